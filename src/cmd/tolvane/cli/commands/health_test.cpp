/*
 * Checks the health command from its small pieces up to a whole keyring check. Expiry warnings,
 * latency text, the summary error and the JSON form are tested on values made in memory, with a
 * fixed time for the certificates. The last two tests run checkKeyringHealth under a temporary
 * home, on a file keyring whose folder is missing and then present, and on a PKCS#11 library that
 * does not exist.
 */
#include "cmd/tolvane/cli/commands/health.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "cmd/tolvane/cli/picklists.h"
#include "config/config.h"
#include "internal/http/httputil.h"
#include "support/support.h"
#include "support/testkeys.h"

namespace tolvane::cli {
namespace {

using namespace std::chrono_literals;

// The key is static, so it is generated once and shared by all the certificates. The end time is
// stored in whole seconds. release() gives up the certificate and X509_free becomes the new
// owner's deleter, so it is freed once.
keyring::CryptokiObject withCertEnding(const std::string& label, base::Time notAfter) {
  static crypto::PKeyPtr key = tolvane::testing::GenerateKey("P-256");
  tolvane::testing::CertOptions co;
  co.NotBefore = 1600000000;
  co.NotAfter = base::ToUnix(notAfter);
  keyring::CryptokiObject o;
  o.Label = label;
  o.Certificate = keyring::CertificatePtr(tolvane::testing::MakeCert(key.get(), co).release(), X509_free);
  return o;
}

// Days are hours / 24 with the fraction cut off. -5h gives -0.2, which becomes 0 and still reads
// as "expires in 0 days"; -74h gives -3.08 and reads as 3 days ago. The limit is below 30, so 29
// days and 23 hours warns and exactly 30 days does not.
TEST(CertWarnings, DaysAreTruncatedTowardZero) {
  const base::Time now = base::FromUnix(1750000000);
  struct Case {
    base::Duration left;
    std::string want;  // "" for none
  };
  for (const Case& c : std::initializer_list<Case>{
           {24h * 10 + 12h, "k: certificate expires in 10 days"},
           {-(24h * 3 + 2h), "k: certificate expired 3 days ago"},
           {-5h, "k: certificate expires in 0 days"},
           {24h * 29 + 23h, "k: certificate expires in 29 days"},
           {24h * 30, ""},
           {24h * 400, ""},
       }) {
    auto got = certWarnings({withCertEnding("k", now + c.left)}, now);
    std::vector<std::string> want;
    if (!c.want.empty()) want.push_back(c.want);
    EXPECT_EQ(got, want) << std::chrono::duration_cast<std::chrono::hours>(c.left).count() << "h";
  }
  // Objects without a certificate give nothing; the others keep list order.
  keyring::CryptokiObject bare;
  bare.Label = "bare";
  EXPECT_EQ(certWarnings({withCertEnding("b", now + 48h), bare, withCertEnding("a", now - 48h)}, now),
            (std::vector<std::string>{"b: certificate expires in 2 days", "a: certificate expired 2 days ago"}));
}

// Halves round up: 500us is (500000 + 500000) / 1000000 = 1 ms, while 400us gives 0.9, cut to 0.
// In the same way 152500us becomes 153ms.
TEST(FormatLatency, RoundedToTheMillisecond) {
  struct Case {
    base::Duration d;
    std::string want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {0ns, "0s"},
           {400us, "0s"},
           {500us, "1ms"},
           {153400us, "153ms"},
           {152500us, "153ms"},
           {1204ms, "1.204s"},
           {123500ms, "2m3.5s"},
           {3600s, "1h0m0s"},
       }) {
    EXPECT_EQ(formatLatency(c.d), c.want) << c.d.count();
  }
}

healthResult result(std::string name, std::optional<base::Error> err) {
  healthResult r;
  r.Name = std::move(name);
  r.Provider = "file";
  r.Status = err ? "error" : "ok";
  // The message must be copied before err is moved from on the next line.
  if (err) r.Error = err->Message();
  r.err = std::move(err);
  return r;
}

// No results at all count as healthy. Otherwise the total includes the healthy keyrings, hence "2
// of 3", while the class and the hint come from "b" alone, the first failure in list order.
TEST(Unhealthy, NamesTheFailuresInOrderWithTheFirstOnesClass) {
  EXPECT_TRUE(unhealthy({}));
  EXPECT_TRUE(unhealthy({result("a", std::nullopt)}));
  // The class is that of the first failure's identity (a refused connection), whatever its text.
  base::Error refused = base::Error::From(keyring::zolhsm::RequestError(
      "POST", "https://hsm.example/", 7, false, base::Error("Could not connect to server")));
  base::Status st = unhealthy({result("b", refused), result("c", std::nullopt),
                               result("a", base::Error("keyring \"a\" not found", {config::ErrKeyringNotFound}))});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "2 of 3 keyrings are unhealthy: b, a");
  EXPECT_EQ(classify(st.error()), "NETWORK");
  EXPECT_EQ(hintFor(st.error()), std::vector<std::string>{"tolvane health --name b --json"});
}

// keyCount is written even when it is 0; empty texts and lists are left out. The keys appear in
// the order ToJSON sets them, and the comparison is on the exact text.
TEST(HealthResult, JSONLeavesOutWhatIsNotSet) {
  healthResult ok = result("files", std::nullopt);
  EXPECT_EQ(base::EncodeJSON(ok.ToJSON(), {false, true}),
            R"({"name":"files","provider":"file","status":"ok","keyCount":0})");
  ok.KeyCount = 2;
  ok.Latency = "3ms";
  ok.CertWarnings = {"k: certificate expires in 1 days"};
  EXPECT_EQ(base::EncodeJSON(ok.ToJSON(), {false, true}),
            R"({"name":"files","provider":"file","status":"ok","keyCount":2,"latency":"3ms",)"
            R"("certWarnings":["k: certificate expires in 1 days"]})");
  EXPECT_EQ(base::EncodeJSON(result("x", base::Error("boom <1>")).ToJSON(), {false, true}),
            R"({"name":"x","provider":"file","status":"error","keyCount":0,"error":"boom \u003c1\u003e"})");
}

// The folder is looked for before the provider is built, because building would create it.
// Checking for "/no", the topmost missing part, shows that no parent was made either.
TEST(CheckKeyringHealth, AMissingFileKeyringFolderIsUnhealthyAndNotCreated) {
  tolvane::testing::ScopedHome home;
  CliRun run;
  config::KeyringConfig cfg;
  cfg.Name = "gone";
  cfg.Type = "file";
  cfg.Path = home.path() + "/no/such/keys";
  healthResult r = checkKeyringHealth(run, config::DefaultStore(), cfg);
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.Error, "folder missing");
  EXPECT_EQ(r.Provider, "file");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(classify(*r.err), "NOT_FOUND");
  EXPECT_FALSE(base::PathExists(home.path() + "/no"));

  // An existing empty folder is a healthy, empty keyring.
  ASSERT_TRUE(base::MkdirAll(cfg.Path, 0700));
  r = checkKeyringHealth(run, config::DefaultStore(), cfg);
  EXPECT_EQ(r.Status, "ok") << r.Error;
  // checkProvider leaves Name empty, so this holds only because the worker fills it in from the
  // configuration afterwards.
  EXPECT_EQ(r.Name, "gone");
  EXPECT_EQ(r.KeyCount, 0);
  // Holds however fast the listing is, since a duration under half a millisecond is written as
  // "0s" and not as an empty text.
  EXPECT_FALSE(r.Latency.empty());
}

// The folder check applies only to the "file" type, so this failure comes from building the
// provider. No provider exists to give its name, and Provider keeps the configured type.
TEST(CheckKeyringHealth, AMissingModuleFileIsNotFound) {
  tolvane::testing::ScopedHome home;
  CliRun run;
  config::KeyringConfig cfg;
  cfg.Name = "hsm";
  cfg.Type = "pkcs11";
  cfg.LibraryPath = home.path() + "/libnothing.so";
  healthResult r = checkKeyringHealth(run, config::DefaultStore(), cfg);
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.Provider, "pkcs11");
  EXPECT_EQ(r.Error, "pkcs11: failed to load library " + cfg.LibraryPath + ": no such file");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(classify(*r.err), "NOT_FOUND");
}

}  // namespace
}  // namespace tolvane::cli
