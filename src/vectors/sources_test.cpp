/*
 * Checks the table of vector sources and the cache rules of Load, without a download that can
 * succeed. The table test compares algorithm order, displayed addresses and cache file names. The
 * fixture tests point HTTPS at a dead local port, put chosen files into the cache directory of the
 * test's home and look at which cases or error texts come back. Order matters inside a test,
 * because the early checks rely on an empty cache and the later ones on what seed has copied in.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/file.h"
#include "internal/http/systemproxy.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "vectors/internal.h"

using tolvane::testing::IsOk;

namespace tolvane::vectors {
namespace {

using ::testing::HasSubstr;

const Source& src(size_t i) { return Sources().at(i); }

TEST(VectorSources, TableNamesAndDisplay) {
  ASSERT_EQ(Sources().size(), 5u);
  std::vector<std::string> algos;
  for (const Source& s : Sources()) algos.push_back(s.Algo);
  EXPECT_EQ(algos, (std::vector<std::string>{"RSA", "ECDSA", "EdDSA", "ML-DSA", "SLH-DSA"}));
  EXPECT_EQ(DisplaySource(src(0)),
            "https://raw.githubusercontent.com/google/wycheproof/master/testvectors_v1/ (3 files)");
  EXPECT_EQ(DisplaySource(src(1)),
            "https://raw.githubusercontent.com/usnistgov/ACVP-Server/master/gen-val/json-files/"
            "ECDSA-SigGen-FIPS186-5/internalProjection.json");

  testing::ScopedHome home;
  std::vector<std::string> names;
  for (const Source& s : Sources()) {
    // A source with one file fills URL and leaves URLs empty, so it is treated as a list of one.
    // RSA gives three names and the other four sources one each, seven in all.
    std::vector<std::string> urls = s.URLs.empty() ? std::vector<std::string>{s.URL} : s.URLs;
    for (const std::string& u : urls) names.push_back(base::BaseName(cacheFile(s, u)));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"RSA-rsa_pkcs1_2048_sig_gen_test.json", "RSA-rsa_pkcs1_3072_sig_gen_test.json",
                                             "RSA-rsa_pkcs1_4096_sig_gen_test.json", "ECDSA-siggen.json",
                                             "EdDSA-siggen.json", "ML-DSA-siggen.json", "SLH-DSA-siggen.json"}));
  EXPECT_EQ(CacheDir(), home.path() + "/vector-cache");
  // Without a URLs list the cache name is built from algorithm and format, so "y.json" leaves no
  // trace in it.
  Source one;
  one.Algo = "RSA";
  one.Format = kFormatWycheproof;
  EXPECT_EQ(base::BaseName(cacheFile(one, "https://x/y.json")), "RSA-wycheproof-siggen.json");
}

class VectorCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every download goes to a proxy port nobody listens on: no network here.
    env.Set("HTTPS_PROXY", "http://127.0.0.1:1");
    // An exemption in either spelling could let a request go past the proxy to the real host.
    env.Set("NO_PROXY", std::nullopt);
    env.Set("no_proxy", std::nullopt);
    keyring::zolhsm::resetEnvProxyForTesting();
  }
  void TearDown() override { keyring::zolhsm::resetEnvProxyForTesting(); }

  void seed(const std::string& name) {
    ASSERT_TRUE(base::MkdirAll(CacheDir(), 0700));
    auto data = base::ReadFile(testing::DataPath("vectors/cache/" + name));
    ASSERT_TRUE(data);
    ASSERT_TRUE(base::WriteFile(CacheDir() + "/" + name, *data, 0600));
  }

  testing::ScopedHome home;
  testing::ScopedEnv env;
  base::Context bg = base::Context::Background();
};

TEST_F(VectorCache, OfflineAndRefreshRules) {
  FetchOptions both;
  both.Refresh = both.Offline = true;
  EXPECT_EQ(fetchURL(bg, src(1).URL, both, src(1)).error().Message(), "--refresh and --offline are mutually exclusive");

  FetchOptions offline;
  offline.Offline = true;
  auto none = Load(bg, offline, src(1));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "offline: no cached vectors for ECDSA (expected " + CacheDir() + "/ECDSA-siggen.json)");
  // All three RSA files are missing, so the error joins three texts. The expected piece spans the
  // end of the first and the start of the second, which checks file order and separator at once.
  auto rsa = Load(bg, offline, src(0));
  ASSERT_FALSE(rsa);
  EXPECT_THAT(rsa.error().Message(), HasSubstr("RSA-rsa_pkcs1_2048_sig_gen_test.json); offline: no cached vectors for RSA"));

  // Two of three files cached: their cases, and the missing file named.
  seed("RSA-rsa_pkcs1_2048_sig_gen_test.json");
  seed("RSA-rsa_pkcs1_4096_sig_gen_test.json");
  auto two = Load(bg, offline, src(0));
  ASSERT_THAT(two, IsOk());
  // The two seeded files give 67 cases; the third adds an error text and does not fail the load.
  EXPECT_EQ(two->Cases.size(), 43u + 24u);
  ASSERT_EQ(two->FileErrors.size(), 1u);
  EXPECT_THAT(two->FileErrors[0], HasSubstr("RSA-rsa_pkcs1_3072_sig_gen_test.json"));

  // A refresh that cannot download keeps the cached copy; without one, the fetch error.
  seed("ECDSA-siggen.json");
  FetchOptions refresh;
  refresh.Refresh = true;
  auto cached = Load(bg, refresh, src(1));
  ASSERT_THAT(cached, IsOk());
  EXPECT_EQ(cached->Cases.size(), 8u);
  // Nothing is cached for EdDSA here, so there is no copy to fall back on.
  auto failed = Load(bg, refresh, src(2));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr("fetch https://raw.githubusercontent.com/usnistgov/"));
}

TEST_F(VectorCache, BrokenCachedFileIsTheReadersError) {
  ASSERT_TRUE(base::MkdirAll(CacheDir(), 0700));
  ASSERT_TRUE(base::WriteFile(CacheDir() + "/EdDSA-siggen.json", std::string_view("[]"), 0600));
  FetchOptions offline;
  offline.Offline = true;
  // The cache lookup succeeds, so the message is the reader's; with one failed file it arrives
  // without prefix or separator.
  auto r = Load(bg, offline, src(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no testGroups in ACVP document (schema mismatch?)");
}

}  // namespace
}  // namespace tolvane::vectors
