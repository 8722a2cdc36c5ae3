// PKCS#11 keyrings built from their configuration over a SoftHSM2 token: by
// token label and by slot, listing and signing (checked by openssl over the
// exported public key), the token's refusal of a wrong PIN, and what exports
// find on a token object without certificate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "crypto/hash.h"
#include "keyring/krconfig/krconfig.h"
#include "keyring/objexport/objexport.h"
#include "support/softhsm.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "trace/trace.h"

using tolvane::testing::IsOk;
using tolvane::testing::StatusIs;

namespace tolvane::keyring::krconfig {
namespace {

using ::testing::HasSubstr;
using testing::RequireProgram;
using testing::RunResult;

constexpr const char* kPIN = "2468-pin";

base::Context bg() { return base::Context::Background(); }

// Googletest builds a new fixture for each test, so both tests start from their own token holding
// one EC and one RSA key pair.
class BuildPKCS11 : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so without openssl no
    // token is made.
    if (RequireProgram("openssl", "openssl").empty()) GTEST_SKIP();
    slot = hsm.InitToken("build", kPIN);
    ASSERT_TRUE(slot);
    ASSERT_TRUE(hsm.GenerateKeyPair("build", kPIN, "EC:prime256v1", "0a", "ec key"));
    ASSERT_TRUE(hsm.GenerateKeyPair("build", kPIN, "rsa:2048", "0b", "rsa key"));
  }

  // Sets neither TokenLabel nor SlotID: each test picks one of them, so the two ways of finding
  // the token are tried apart.
  config::KeyringConfig cfg() {
    config::KeyringConfig c;
    c.Name = "token";
    c.Type = "pkcs11";
    c.LibraryPath = hsm.Module();
    c.Password = kPIN;
    return c;
  }

  // Signs with every key and has openssl check each signature over the digest.
  void signEach(Provider& p) {
    auto list = p.ListObjects(bg());
    ASSERT_THAT(list, IsOk());
    // One entry per key pair made in SetUp; another key there means a new count here.
    ASSERT_EQ(list->size(), 2u);
    auto digest = crypto::Digest(crypto::Hash::SHA256, base::AsBytes("a token keyring from its file"));
    ASSERT_TRUE(base::WriteFile(tmp.File("digest"), *digest, 0600));
    // A failed ASSERT in this loop leaves signEach, not the calling test, which goes on to Close.
    for (const CryptokiObject& o : *list) {
      SCOPED_TRACE(o.Label);
      EXPECT_FALSE(objexport::HasCertificate(p, o));
      EXPECT_FALSE(objexport::HasGPG(p, o));
      auto pub = objexport::PublicKey(o);
      ASSERT_THAT(pub, IsOk());
      testing::WriteText(tmp.File("pub.pem"), pub->PEM);
      // Options follow the key's own KeyParam, so one loop serves both EC and RSA.
      SignOpts so = DefaultSignOpts(o.KeyParam);
      auto sig = p.Sign(bg(), CryptokiObjectRef{o.ID, "", ""}, *digest, so);
      ASSERT_THAT(sig, IsOk());
      ASSERT_TRUE(base::WriteFile(tmp.File("sig"), *sig, 0600));
      // The input is already hashed; digest:sha256 names the hash, which openssl needs to rebuild
      // the padded block for RSA.
      RunResult r = testing::Run({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", tmp.File("pub.pem"), "-in",
                                  tmp.File("digest"), "-sigfile", tmp.File("sig"), "-pkeyopt", "digest:sha256"});
      EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
      EXPECT_THAT(r.Stdout, HasSubstr("Signature Verified Successfully"));
    }
  }

  // Members are destroyed in reverse order, so home outlives the token and the temporary
  // directory.
  testing::ScopedHome home;
  testing::SoftHSM hsm;
  testing::TempDir tmp;
  std::optional<uint64_t> slot;
};

TEST_F(BuildPKCS11, ByTokenLabelAndBySlotListsAndSigns) {
  auto byLabel = cfg();
  byLabel.TokenLabel = "build";
  auto p = Build(byLabel);
  ASSERT_THAT(p, IsOk());
  // Name() gives the configured Type, "pkcs11", not the configured Name, "token".
  EXPECT_EQ((*p)->Name(), "pkcs11");
  signEach(**p);
  ASSERT_TRUE((*p)->Close());

  auto bySlot = cfg();
  bySlot.SlotID = *slot;
  auto q = Build(bySlot);
  ASSERT_THAT(q, IsOk());
  signEach(**q);
  ASSERT_TRUE((*q)->Close());
}

TEST_F(BuildPKCS11, AWrongPINIsTheTokensRefusalAndIsTracedWithoutThePIN) {
  auto c = cfg();
  c.TokenLabel = "build";
  c.Password = "9999-wrong";
  auto p = Build(c);
  // The wrong PIN must already fail in Build, not at the first signature.
  ASSERT_FALSE(p);
  EXPECT_THAT(p, StatusIs(ErrNotAuthenticated));
  std::string trace = testing::ReadText(trace::FilePath());
  // Proves the build was traced; on an empty trace the next check would pass without meaning
  // anything.
  EXPECT_THAT(trace, HasSubstr("\"op\":\"build\""));
  EXPECT_THAT(trace, ::testing::Not(HasSubstr("9999-wrong")));
}

}  // namespace
}  // namespace tolvane::keyring::krconfig
