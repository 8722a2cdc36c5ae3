/*
 * Exercises the certificate stores on real files below a temporary config folder: file names and
 * modes, the two add modes, removal, and entries that do not decode. Some tests write or read the
 * JSON directly, to check what the public functions would hide. The last one feeds altered copies
 * of a valid store to ListCerts and bounds what comes back.
 */
#include "platform/certstore.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "support/mutate.h"
#include "support/support.h"

namespace tolvane::platform {
namespace {

// XDG_CONFIG_HOME points at a fresh folder in each test, so the stores start absent and the user's
// own are not touched.
class CertStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { env.Set("XDG_CONFIG_HOME", tmp.path()); }
  testing::TempDir tmp;
  testing::ScopedEnv env;
};

// Builds a certificate from arbitrary bytes, since the store does not parse DER. Key information
// is attached only when prov is given.
StoredCert cert(std::string der, std::string friendly = "", std::string prov = "") {
  StoredCert c;
  c.DER = base::Bytes(der.begin(), der.end());
  c.FriendlyName = std::move(friendly);
  if (!prov.empty()) {
    KeyProvInfo kp;
    kp.ContainerName = "k-" + der;
    kp.ProvName = prov;
    kp.KeySpec = 0xFFFFFFFF;
    c.KeyProv = kp;
  }
  return c;
}

TEST_F(CertStoreTest, StoresAreFilesOfTheUserNamedWithoutRegardToCase) {
  EXPECT_EQ(*CertStorePath("my"), tmp.File("tolvane/certstores/MY.json"));
  EXPECT_EQ(*CertStorePath("ROOT"), tmp.File("tolvane/certstores/Root.json"));
  EXPECT_FALSE(CertStorePath("../x").has_value());
  // Listing comes before the first add: a missing file reads as empty, and the add then creates
  // file and folders.
  EXPECT_TRUE(ListCerts("CA")->empty());
  ASSERT_TRUE(AddCert("CA", cert("a"), AddMode::New));
  struct stat st {};
  ASSERT_EQ(stat(tmp.File("tolvane/certstores/CA.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(tmp.File("tolvane/certstores").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(CertStoreTest, AddReplacesOrRefusesTheSameBytesAndRemoveTakesWhatMatches) {
  ASSERT_TRUE(AddCert("MY", cert("a", "", "P1"), AddMode::ReplaceExisting));
  ASSERT_TRUE(AddCert("MY", cert("b", "", "P1"), AddMode::ReplaceExisting));
  ASSERT_TRUE(AddCert("MY", cert("a", "", "P2"), AddMode::ReplaceExisting));  // rebinds a in place
  auto all = ListCerts("MY");
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(base::AsText((*all)[0].DER), "a");
  EXPECT_EQ((*all)[0].KeyProv->ProvName, "P2");
  EXPECT_EQ((*all)[0].KeyProv->KeySpec, 0xFFFFFFFFu);
  EXPECT_FALSE((*all)[0].KeyProv->ContainerName.empty());

  ASSERT_TRUE(AddCert("Root", cert("r", "mark"), AddMode::New));
  auto again = AddCert("Root", cert("r"), AddMode::New);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrCertExists));
  EXPECT_EQ((*ListCerts("Root"))[0].FriendlyName, "mark");  // the one there keeps its properties

  auto n = RemoveCerts("MY", [](const StoredCert& c) { return c.KeyProv && c.KeyProv->ProvName == "P2"; });
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(ListCerts("MY")->size(), 1u);
  EXPECT_EQ(*RemoveCerts("CA", [](const StoredCert&) { return true; }), 0u);
  EXPECT_FALSE(base::PathExists(tmp.File("tolvane/certstores/CA.json")));  // removing from none creates none
}

TEST_F(CertStoreTest, EntriesItDoesNotUnderstandAreSkippedAndKept) {
  ASSERT_TRUE(base::MkdirAll(tmp.File("tolvane/certstores"), 0700));
  // Of the four entries, "!!" is not Base64, 7 is not an object and -1 is not an unsigned
  // provType; only "Yg==", the byte "b", decodes. Its absent key fields read as 0 or empty.
  testing::WriteText(tmp.File("tolvane/certstores/MY.json"),
                     R"({"certificates":[{"der":"!!"},7,{"der":"YQ==","keyProvInfo":{"provType":-1}},)"
                     R"({"der":"Yg==","keyProvInfo":{"provName":"P"}}],"other":true})",
                     0600);
  auto all = ListCerts("MY");
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(base::AsText((*all)[0].DER), "b");
  EXPECT_EQ(*RemoveCerts("MY", [](const StoredCert&) { return true; }), 1u);
  auto j = base::ParseJSON(testing::ReadText(tmp.File("tolvane/certstores/MY.json")));
  ASSERT_TRUE(j.has_value());
  // Four entries less the one removed: the three that do not decode must survive, as must the
  // unrelated top-level key.
  EXPECT_EQ((*j)["certificates"].size(), 3u);
  EXPECT_EQ((*j)["other"], true);
}

TEST_F(CertStoreTest, MutatedStoreFilesAreReadOrRefused) {
  ASSERT_TRUE(AddCert("MY", cert("first", "", "Prov"), AddMode::New));
  ASSERT_TRUE(AddCert("MY", cert("second", "tolvane KSP chain"), AddMode::New));
  const std::string path = tmp.File("tolvane/certstores/MY.json");
  auto seed = base::ReadFile(path);
  ASSERT_TRUE(seed.has_value());
  testing::ForEachMutation(
      *seed, 0x6d79, testing::RobustnessIterations(2000),
      [&](const testing::Mutation& m) {
        ASSERT_TRUE(base::WriteFile(path, m.data, 0600));
        auto all = ListCerts("MY");
        if (!all) return;
        size_t total = 0;
        for (const auto& c : *all) total += c.DER.size() + c.FriendlyName.size();
        // Base64 turns four characters into at most three bytes and JSON escapes only shrink when
        // decoded, so more output than input would mean that data was made up or read from
        // elsewhere.
        EXPECT_LE(total, m.data.size()) << m.what;
      },
      /*der=*/false, /*words=*/false);
}

}  // namespace
}  // namespace tolvane::platform
