// Secrets planted in every sign-in flow and service request never reach the
// trace log, an error text or the program's output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pkcs12.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "config/config.h"
#include "crypto/memsigner.h"
#include "integration/zolhsm_fixtures.h"
#include "keyring/keyring.h"
#include "support/status_matchers.h"
#include "support/testkeys.h"
#include "trace/trace.h"

using tolvane::testing::IsOk;

namespace tolvane {
namespace {

using ::testing::HasSubstr;
using namespace keyring::zolhsm;
using testing::ZolhsmTest;

// Gathers every secret and every error text along the way, then searches the trace, the errors and
// both output streams for each secret. A new step has to add its secrets to the list, or they are
// not looked for.
TEST_F(ZolhsmTest, NoSecretReachesTheTraceErrorsOrOutput) {
  // The command line's client: traced, like every request it makes.
  SetSharedHTTPClient(NewHTTPClient(config::DefaultStore(), nullptr));
  // The planted values are distinctive enough that finding one in a log cannot be chance.
  const std::string password = "pw-Planted-7f3a9e";
  const std::string apiKey = "ak-Planted-91c2d4";
  const std::string pin = "Pin-Planted-5521";
  fake.AddUser("ann", password);
  fake.AddAPIKey(apiKey);
  std::vector<std::string> secrets = {password, apiKey, pin};
  std::vector<std::string> errors;
  // Only failures leave a text behind, so a call that succeeds does not change the count checked
  // later.
  auto keep = [&](const auto& r) {
    if (!r) errors.push_back(r.error().Message());
  };

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();

  auto signedIn = AuthenticatePassword(bg, fake.AuthURL(), "ann", password);
  ASSERT_THAT(signedIn, IsOk());
  // Tokens are issued while the test runs, so they join the list as soon as they are known.
  secrets.push_back(signedIn->AccessToken);
  secrets.push_back(signedIn->RefreshToken);
  // Servers that echo what they were sent, as JSON and as text.
  fake.Inject("/zolauth/authorize/oauth",
              testing::FakeStatus(500, R"({"error":"server_error","request":{"password":")" + password + R"("}})"));
  // The password is right; the failure comes from the injected answer, which sends the password
  // back inside its JSON.
  keep(AuthenticatePassword(bg, fake.AuthURL(), "ann", password));
  fake.Inject("/zolauth/authorize/token", testing::FakeStatus(400, "unknown refresh token " + signedIn->RefreshToken));
  keep(RefreshToken(bg, fake.AuthURL(), signedIn->RefreshToken));
  fake.Inject("/zolauth/authorize/oauth", testing::FakeStatus(401, "bad password " + password));
  keep(AuthenticatePassword(bg, fake.AuthURL(), "ann", password));

  // A service client that renews after a 401, then fails with an echo of its token.
  Config cfg;
  cfg.URL = fake.URL();
  cfg.Token = signedIn->AccessToken;
  cfg.RefreshToken = signedIn->RefreshToken;
  cfg.ZolAuthURL = fake.AuthURL();
  std::string renewed;
  // Renewal happens inside the client, so this callback is the only place where the test learns
  // the new tokens.
  cfg.OnTokenRefresh = [&](const std::string& t, const std::string& r) {
    renewed = t;
    secrets.push_back(t);
    secrets.push_back(r);
  };
  Client c(cfg);
  fake.ExpireAccessTokens();
  keep(c.GetObjects(bg, {}));
  // Three errors so far, all from the echoing servers above. The listing met an expired token,
  // renewed it and succeeded, so it added none.
  ASSERT_TRUE(errors.size() == 3u) << base::JoinStrings(errors, "\n");
  // Must follow the renewal, because the token is empty until the callback has run.
  fake.Inject("/zolhsm/api/getobjects", testing::FakeStatus(500, "token " + renewed));

  // A daemon's caller with a PIN on its command line; a PKCS#12 blob with its password.
  base::Context caller = keyring::WithCallerInfo(bg, keyring::CallerInfo{"/bin/sh", "pkcs11-tool --pin " + pin});
  // Meets the injected failure, and the request is made on behalf of a caller whose command line
  // holds the PIN.
  keep(c.GetObjects(caller, {}));
  auto key = testing::GenerateKey("P-256");
  auto cert = testing::MakeCert(key.get());
  std::unique_ptr<PKCS12, crypto::Deleter<PKCS12_free>> p12(
      PKCS12_create(pin.c_str(), "k", key.get(), cert.get(), nullptr, 0, 0, 0, 0, 0));
  base::Bytes blob = crypto::EncodeDER(i2d_PKCS12, p12.get());
  // Forty characters from the middle of the base64 text, beginning at byte 30 of the container,
  // past its opening structure.
  secrets.push_back(base::Base64Encode(blob).substr(40, 40));
  HsmStoreObjectRequest store;
  store.KeyId = "p256";
  store.PrivateKey = base::SecretBytes(base::ByteSpan(blob));
  store.PrivateKeyPassword = pin;
  // The request is moved into the call, so it must not be used afterwards. Its password is the PIN
  // already on the list.
  keep(c.StoreObject(caller, std::move(store)));
  EXPECT_EQ(fake.Stores(), 1);

  // API-key access, and one refused.
  Config ak;
  ak.URL = fake.URL();
  ak.AuthMethod = kAuthAPIKey;
  ak.Token = apiKey;
  Client byKey(ak);
  keep(byKey.GetCertificateChain(bg, "rsa-2048"));
  // The earlier call with this key is left to succeed; this one is refused with the key in the
  // text.
  fake.Inject("/zolhsm/api/getchain", testing::FakeStatus(403, "key " + apiKey + " is not allowed"));
  keep(byKey.GetCertificateChain(bg, "rsa-2048"));

  // A service account whose key is stored as PEM text.
  auto sa = GenerateServiceAccountKey();
  ASSERT_TRUE(sa);
  // The PEM is searched for line by line, since a log may break or escape its line ends. Boundary
  // lines are not secret, and short ones could match by chance.
  for (const std::string& line : base::Split(sa->PEM.view(), "\n")) {
    if (line.size() > 20 && !line.starts_with("-----")) secrets.push_back(line);
  }
  fake.RegisterServiceAccount("svc", sa->Signer->Public().evp());
  auto jwt = AuthenticateJWT(bg, fake.URL(), "svc", *sa->Signer);
  ASSERT_TRUE(jwt);
  secrets.push_back(jwt->AccessToken);

  // The device flow's code, and revocation with the bearer token.
  auto info = StartDeviceFlow(bg, fake.AuthURL());
  ASSERT_TRUE(info);
  secrets.push_back(info->DeviceCode);
  // Makes the polling wait return at once.
  setPollSleeperForTesting([](const base::Context&, std::chrono::milliseconds) { return base::Status{}; });
  fake.SetDeviceScript({"weird_error"});
  keep(PollDeviceFlow(bg, fake.AuthURL(), info->DeviceCode, 1, 60));
  std::string toRevoke = fake.IssueAccessToken();
  secrets.push_back(toRevoke);
  fake.Inject("/zolauth/revoke/token", testing::FakeStatus(500, "cannot revoke " + toRevoke));
  keep(RevokeToken(bg, fake.AuthURL(), toRevoke));

  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string traceText = testing::ReadText(trace::FilePath());
  // A search of an empty trace would find nothing and pass, so these two checks first prove that
  // requests, the store among them, were recorded.
  ASSERT_THAT(traceText, HasSubstr("\"source\":\"http\""));
  ASSERT_THAT(traceText, HasSubstr("/zolhsm/api/storeobject"));
  // Three from the sign-in flows, then one each from the listing, the refused API key, the device
  // poll and the revocation.
  EXPECT_GE(errors.size(), 7u);
  std::string allErrors = base::JoinStrings(errors, "\n");
  EXPECT_THAT(allErrors, HasSubstr("[REDACTED]"));
  // Runs after the capture has ended, so this output is not part of the text searched below.
  if (getenv("SHOWERR")) std::cerr << allErrors << "\n" << traceText << "\n";
  for (const std::string& s : secrets) {
    // Guards the search itself: an empty string is found in any text, and a very short one might
    // be.
    ASSERT_GE(s.size(), 8u);
    EXPECT_EQ(traceText.find(s), std::string::npos) << "trace holds " << s;
    EXPECT_EQ(allErrors.find(s), std::string::npos) << "errors hold " << s << "\n" << allErrors;
    EXPECT_EQ(out.find(s), std::string::npos) << "stdout holds " << s;
    EXPECT_EQ(err.find(s), std::string::npos) << "stderr holds " << s;
  }
}

}  // namespace
}  // namespace tolvane
