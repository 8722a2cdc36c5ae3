// Sign-in to the fake service: the device flow with its scripted answers, the
// password and refresh exchanges, revocation, and the service-account JWT,
// whose signatures openssl checks on its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/encoding.h"
#include "base/file.h"
#include "base/strings.h"
#include "crypto/memsigner.h"
#include "integration/zolhsm_fixtures.h"
#include "keyring/keyring.h"
#include "support/status_matchers.h"
#include "support/testkeys.h"

using tolvane::testing::IsOk;
using tolvane::testing::StatusIs;

namespace tolvane {
namespace {

using ::testing::HasSubstr;
using namespace keyring::zolhsm;
using testing::ZolhsmTest;

// Replaces the wait between device polls with a recorder, so the tests run at once and can check
// the exact schedule in seconds.
class SignInTest : public ZolhsmTest {
 protected:
  void SetUp() override {
    ZolhsmTest::SetUp();
    setPollSleeperForTesting([this](const base::Context& ctx, std::chrono::milliseconds d) -> base::Status {
      // A context that has ended is reported before anything is recorded, as a real wait would do.
      if (auto e = ctx.Err()) return base::Fail(*e);
      waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      return {};
    });
  }
  // The waits asked for, in whole seconds and in order. A test that polls twice clears it in
  // between.
  std::vector<int64_t> waits;
};

TEST_F(SignInTest, DeviceFlowPollsThroughPendingAndSlowDownToSuccess) {
  auto info = StartDeviceFlow(bg, fake.AuthURL());
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->UserCode, "WDJB-MJHT");
  EXPECT_EQ(info->Interval, 5);
  EXPECT_EQ(info->ExpiresIn, 600);
  EXPECT_THAT(info->VerificationURIComplete, HasSubstr("user_code=WDJB-MJHT"));
  auto start = fake.Requests("/zolauth/authorize/device")[0];
  // The device flow sends form fields, whereas the password exchange further down sends JSON.
  EXPECT_EQ(start.Body, "client_id=JcbqxxuAxkzymtq&scope=marrowby");
  EXPECT_EQ(start.Header("Content-Type"), "application/x-www-form-urlencoded");

  // Four answers that ask for patience; with the script used up, the fifth poll succeeds.
  fake.SetDeviceScript({"authorization_pending", "slow_down", "authorization_pending", "slow_down"});
  // The trailing slash is deliberate: the poll must still reach the same path, where its request
  // is looked up below.
  auto r = PollDeviceFlow(bg, fake.AuthURL() + "/", info->DeviceCode, info->Interval, info->ExpiresIn);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->AuthMethod, "device");
  EXPECT_TRUE(fake.TokenValid(r->AccessToken));
  EXPECT_FALSE(r->RefreshToken.empty());
  EXPECT_EQ(r->ExpiresIn, 3600);
  // A wait comes before each poll, and each "slow_down" adds five seconds for good. The answers
  // pending, slow_down, pending, slow_down, success thus give 5, 5, 10, 10, 15.
  EXPECT_EQ(waits, (std::vector<int64_t>{5, 5, 10, 10, 15}));
  auto poll = fake.Requests("/zolauth/authorize/token")[0];
  // The colons in the grant type must be percent-encoded in a form body.
  EXPECT_EQ(poll.Body, "client_id=JcbqxxuAxkzymtq&device_code=" + info->DeviceCode +
                           "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
}

TEST_F(SignInTest, DeviceFlowFailures) {
  // One scripted ending of the flow with the exact text it must produce.
  struct Case {
    std::vector<std::string> script;
    std::string want;
    bool auth;  // the sign-in class (exit 3)
  };
  // The first two endings have wording of their own. The third is an error code without special
  // treatment, so the message carries the status and the raw answer.
  for (const Case& c : std::vector<Case>{
           {{"authorization_pending", "access_denied"}, "device flow: access denied by user", true},
           {{"expired_token"}, "device flow: authorization expired", true},
           {{"invalid_grant"}, R"(device poll: server returned 400: {"error":"invalid_grant"})", true},
       }) {
    auto info = StartDeviceFlow(bg, fake.AuthURL());
    ASSERT_TRUE(info);
    // The script is set anew for each case, after a fresh device code has been issued.
    fake.SetDeviceScript(c.script);
    auto r = PollDeviceFlow(bg, fake.AuthURL(), info->DeviceCode, info->Interval, info->ExpiresIn);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(r.error().Is(keyring::ErrNotAuthenticated), c.auth) << c.want;
  }
}

TEST_F(SignInTest, DevicePollingStopsAtTheCodesLifetime) {
  auto info = StartDeviceFlow(bg, fake.AuthURL());
  ASSERT_TRUE(info);
  // Far more answers than can be used, so that the lifetime ends the polling and not the script.
  fake.SetDeviceScript(std::vector<std::string>(100, "authorization_pending"));
  // Empties the request log so that the count below covers polls of this flow alone.
  fake.ClearLog();
  // With an interval of 5 and a lifetime of 12 seconds, polls fall at 5 and 10. The next would
  // fall at 15, past the end, so it is neither waited for nor sent.
  auto r = PollDeviceFlow(bg, fake.AuthURL(), info->DeviceCode, 5, 12);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "device flow: authorization expired (no approval within 12 seconds)");
  EXPECT_EQ(waits, (std::vector<int64_t>{5, 5}));
  EXPECT_EQ(fake.Count("/zolauth/authorize/token"), 2);

  // Without a lifetime from the service: 15 minutes.
  waits.clear();
  // A lifetime of 0 stands for none given, and 900 seconds are used. At 60 seconds each that is 15
  // waits, the last ending exactly at the limit and still allowed.
  r = PollDeviceFlow(bg, fake.AuthURL(), info->DeviceCode, 60, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "device flow: authorization expired (no approval within 900 seconds)");
  EXPECT_EQ(waits.size(), 15u);
}

TEST_F(SignInTest, ADeviceAnswerWithItsOwnCodeAndInterval) {
  fake.SetDeviceInterval(1);
  auto info = StartDeviceFlow(bg, fake.AuthURL());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Interval, 1);
  // From here on the fixed answer decides, and its interval of 2 takes the place of the 1 set
  // above.
  fake.SetDeviceAnswer(*base::ParseJSON(
      R"({"device_code":"dc-fixed","user_code":"U","verification_uri_complete":"https://a.example.com/x","interval":2})"));
  info = StartDeviceFlow(bg, fake.AuthURL());
  ASSERT_TRUE(info);
  auto r = PollDeviceFlow(bg, fake.AuthURL(), "dc-fixed", info->Interval, 0);
  ASSERT_THAT(r, IsOk());
  // The first poll succeeds, so there is one wait, with the interval from the service's answer.
  EXPECT_EQ(waits, (std::vector<int64_t>{2}));
}

TEST_F(SignInTest, DevicePollingEndsWithTheContext) {
  setPollSleeperForTesting(nullptr);  // the real wait
  auto info = StartDeviceFlow(bg, fake.AuthURL());
  ASSERT_TRUE(info);
  auto [ctx, cancel] = base::Context::WithCancel(bg);
  // The thread gets its own copy of the cancel function and calls it while the poll is in its
  // first wait.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  fake.ClearLog();
  auto began = std::chrono::steady_clock::now();
  auto r = PollDeviceFlow(ctx, fake.AuthURL(), info->DeviceCode, 5, 600);
  // Joined before the first fatal check, because leaving the test with a running thread object
  // would end the program.
  t.join();
  ASSERT_FALSE(r);
  EXPECT_THAT(r, StatusIs(base::ErrCanceled));
  // Two seconds is well under the interval of five, so the wait itself must have been interrupted.
  // No poll was sent, since the first one follows the first wait.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  EXPECT_EQ(fake.Count("/zolauth/authorize/token"), 0);
}

TEST_F(SignInTest, DeviceAuthorizationAnswersAreChecked) {
  struct Case {
    std::string json, want;  // want "" for accepted
    // Compared just for accepted answers; the refused cases leave it at 0.
    int64_t interval = 0;
  };
  // Without an interval, 5 is used; without a complete URL, the plain one is accepted. The refused
  // answers have a URL that is not https, no URL at all, a control character in it, or a code of
  // the wrong type. The \t is a JSON escape inside a raw string, so it turns into a real tab when
  // parsed.
  for (const Case& c : std::vector<Case>{
           {R"({"device_code":"d","user_code":"u","verification_uri_complete":"https://a.example.com/x"})", "", 5},
           {R"({"device_code":"d","user_code":"u","verification_uri":"https://a.example.com/only","interval":7})", "", 7},
           {R"({"device_code":"d","verification_uri":"http://a.example.com/x"})",
            "device flow: verification URL must use https, got \"http\"", 0},
           {R"({"device_code":"d"})", "device flow: no verification URL in server response", 0},
           {R"({"device_code":"d","verification_uri_complete":"https://a.example.com/\tx"})",
            "device flow: verification URL contains control characters", 0},
           {R"({"device_code":7})", "device flow: decode response: json: cannot unmarshal number into field \"device_code\" of type string", 0},
       }) {
    fake.SetDeviceAnswer(*base::ParseJSON(c.json));
    auto info = StartDeviceFlow(bg, fake.AuthURL());
    if (c.want.empty()) {
      ASSERT_THAT(info, IsOk()) << c.json;
      EXPECT_EQ(info->Interval, c.interval);
    } else {
      ASSERT_FALSE(info) << c.json;
      EXPECT_EQ(info.error().Message(), c.want);
    }
  }
  // An answer with an error status is reported with that status and its body, and is not examined
  // as a device answer.
  fake.Inject("/zolauth/authorize/device", testing::FakeStatus(503, "maintenance"));
  EXPECT_EQ(StartDeviceFlow(bg, fake.AuthURL()).error().Message(), "device flow: server returned 503: maintenance");
}

TEST_F(SignInTest, PasswordRefreshAndRevocation) {
  fake.AddUser("ann", "correct horse");
  auto r = AuthenticatePassword(bg, fake.AuthURL(), "ann", "correct horse");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->AuthMethod, "password");
  EXPECT_TRUE(fake.TokenValid(r->AccessToken));
  auto sent = fake.Requests("/zolauth/authorize/oauth")[0];
  // The body is compared as exact text, so the field order counts.
  EXPECT_EQ(sent.Body, R"({"client_id":"JcbqxxuAxkzymtq","password":"correct horse","scope":"marrowby","username":"ann"})");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");

  auto bad = AuthenticatePassword(bg, fake.AuthURL(), "ann", "not-the-one");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            R"(password auth: server returned 401: {"error":"invalid_grant","error_description":"wrong user name or password"})");

  // With rotation on, a refresh replaces the refresh token, so the new one differs and the old one
  // is refused when it is used again below.
  fake.SetRotateRefreshToken(true);
  auto renewed = RefreshToken(bg, fake.AuthURL(), r->RefreshToken);
  ASSERT_THAT(renewed, IsOk());
  EXPECT_EQ(renewed->AuthMethod, "refresh");
  EXPECT_NE(renewed->RefreshToken, r->RefreshToken);
  EXPECT_EQ(fake.Requests("/zolauth/authorize/token")[0].Body,
            R"({"client_id":"JcbqxxuAxkzymtq","refresh_token":")" + r->RefreshToken + R"("})");
  auto stale = RefreshToken(bg, fake.AuthURL(), r->RefreshToken);
  ASSERT_FALSE(stale);
  EXPECT_THAT(stale.error().Message(), HasSubstr("token refresh: server returned 400: "));

  // The token to be revoked also authorises the request. That is why a second attempt with it is
  // answered by 401.
  ASSERT_TRUE(RevokeToken(bg, fake.AuthURL(), renewed->AccessToken));
  EXPECT_FALSE(fake.TokenValid(renewed->AccessToken));
  EXPECT_EQ(fake.Requests("/zolauth/revoke/token")[0].Header("Authorization"), "Bearer " + renewed->AccessToken);
  auto again = RevokeToken(bg, fake.AuthURL(), renewed->AccessToken);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), R"(revoke token: server returned 401: {"error":"invalid_token"})");

  // Even a 204 counts as a failure here. Its body is empty, so the message ends right after the
  // colon.
  fake.SetRevokeStatus(204);
  auto st = RevokeToken(bg, fake.AuthURL(), r->AccessToken);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "revoke token: server returned 204: ");
}

// Each exchange that carries a credential must refuse a plain-http address on another host while
// the request is still being prepared, before anything is sent.
TEST_F(SignInTest, CredentialsNeverTravelOverPlainHTTPToAnotherHost) {
  const std::string far = "http://auth.example.com/zolauth";
  EXPECT_THAT(AuthenticatePassword(bg, far, "ann", "pw").error().Message(),
              HasSubstr("password auth: create request: insecure address"));
  EXPECT_THAT(RefreshToken(bg, far, "rt").error().Message(), HasSubstr("token refresh: create request: insecure address"));
  EXPECT_THAT(RevokeToken(bg, far, "at").error().Message(), HasSubstr("revoke token: insecure address"));
  EXPECT_THAT(StartDeviceFlow(bg, far).error().Message(), HasSubstr("device flow: create request: insecure address"));
  auto key = crypto::NewMemorySigner(testing::GenerateKey("P-256"));
  EXPECT_THAT(AuthenticateJWT(bg, "http://hsm.example.com", "c", *key).error().Message(),
              HasSubstr("jwt auth: create request: insecure address"));

  // Loopback is fine: the plain-http fake signs in.
  testing::FakeZolhsm plain({.HTTPS = false, .Dir = tmp.path()});
  // This second fake has its own users, so the account has to be added again.
  plain.AddUser("ann", "pw");
  EXPECT_TRUE(AuthenticatePassword(bg, plain.AuthURL(), "ann", "pw"));
}

// The JWT's signature, checked by openssl with the key's public half.
void opensslVerifies(const testing::TempDir& tmp, const std::string& jwt, EVP_PKEY* pub, const std::string& alg) {
  std::string openssl = testing::RequireProgram("openssl", "openssl");
  auto parts = base::Split(jwt, ".");
  // A fatal check in a helper leaves only the helper, but that is enough to protect the access to
  // the third part below.
  ASSERT_EQ(parts.size(), 3u);
  // The signature covers the first two parts exactly as transmitted, still encoded and joined by
  // the dot.
  std::string input = parts[0] + "." + parts[1];
  base::Bytes sig = *base::Base64URLDecode(parts[2]);
  testing::WriteText(tmp.File("input"), input);
  crypto::BIOPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(b.get(), pub);
  testing::WriteText(tmp.File("pub.pem"), crypto::MemBIOText(b.get()));
  std::vector<std::string> argv;
  // EdDSA takes the whole message rather than a digest, so it goes through pkeyutl with -rawin;
  // the other algorithms use dgst with their hash.
  if (alg == "EdDSA") {
    argv = {openssl, "pkeyutl", "-verify", "-pubin", "-inkey", tmp.File("pub.pem"), "-rawin", "-in", tmp.File("input"),
            "-sigfile", tmp.File("sig")};
  } else {
    std::string md = alg == "ES384" ? "-sha384" : alg == "ES512" ? "-sha512" : "-sha256";
    if (alg != "RS256") {
      // JWS keeps r||s; openssl wants the DER SEQUENCE.
      size_t half = sig.size() / 2;
      crypto::ECDSASigPtr es(ECDSA_SIG_new());
      // The null argument makes BN_bin2bn allocate each number, and ECDSA_SIG_set0 takes over
      // both, so they are not freed here.
      ECDSA_SIG_set0(es.get(), BN_bin2bn(sig.data(), static_cast<int>(half), nullptr),
                     BN_bin2bn(sig.data() + half, static_cast<int>(half), nullptr));
      sig = crypto::EncodeDER(i2d_ECDSA_SIG, es.get());
    }
    argv = {openssl, "dgst", md, "-verify", tmp.File("pub.pem"), "-signature", tmp.File("sig"), tmp.File("input")};
  }
  // Written only now because the branch above may have replaced the signature with its DER form.
  ASSERT_TRUE(base::WriteFile(tmp.File("sig"), sig));
  auto r = testing::Run(argv);
  EXPECT_EQ(r.ExitCode, 0) << alg << ": " << r.Stdout << r.Stderr;
  // The two openssl commands word their success differently, so either text is accepted.
  EXPECT_THAT(r.Stdout, ::testing::AnyOf(HasSubstr("Verified OK"), HasSubstr("Signature Verified Successfully"))) << alg;
}

TEST_F(SignInTest, ServiceAccountAssertionsVerifyWithOpenSSL) {
  struct Case {
    std::string kind, alg;
    size_t sigLen;
  };
  // The elliptic-curve lengths are two numbers of the field size: 2 × 32, 2 × 48 and, for the 521
  // bits of P-521, 2 × 66 bytes. An RSA signature is as long as its modulus, 256 bytes for 2048
  // bits.
  for (const Case& c : std::vector<Case>{{"RSA", "RS256", 256},
                                         {"P-256", "ES256", 64},
                                         {"P-384", "ES384", 96},
                                         {"P-521", "ES512", 132},
                                         {"ED25519", "EdDSA", 64}}) {
    auto key = crypto::NewMemorySigner(testing::GenerateKey(c.kind));
    std::string id = "svc-" + c.alg;
    fake.RegisterServiceAccount(id, key->Public().evp());
    // The trailing slash must not change the address; the requests are looked up below under the
    // plain path.
    auto r = AuthenticateJWT(bg, fake.URL() + "/", id, *key);
    ASSERT_THAT(r, IsOk()) << c.kind;
    EXPECT_EQ(r->AuthMethod, "jwt");
    EXPECT_TRUE(fake.TokenValid(r->AccessToken));
    std::string jwt = fake.LastAssertion();
    // The middle part of the token holds the claims. The audience must be the token endpoint, not
    // the address the caller passed in.
    auto claims = base::ParseJSON(base::AsText(*base::Base64URLDecode(base::Split(jwt, ".")[1])));
    EXPECT_EQ((*claims)["aud"], fake.TokenEndpoint());
    EXPECT_EQ(base::Base64URLDecode(base::Split(jwt, ".")[2])->size(), c.sigLen);
    // The fake has already accepted the assertion; openssl gives a second, independent verdict.
    opensslVerifies(tmp, jwt, key->Public().evp(), c.alg);
  }
  auto sent = fake.Requests("/v1/oauth/token/serviceaccount")[0];
  EXPECT_TRUE(sent.Body.starts_with("assertion=")) << sent.Body;
  EXPECT_THAT(sent.Body, HasSubstr("&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer"));

  // A key the service does not know for this client is refused by it.
  auto other = crypto::NewMemorySigner(testing::GenerateKey("P-256"));
  // The client is known and the new key is on the same curve, so the signature is the one thing
  // that does not match.
  auto refused = AuthenticateJWT(bg, fake.URL(), "svc-ES256", *other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            R"(jwt auth: server returned 400: {"error":"invalid_grant","error_description":"signature does not verify"})");
  auto bp = crypto::NewMemorySigner(testing::GenerateKey("EC:brainpoolP256r1"));
  // Fails while the token is being built, so it makes no difference that the client "x" was not
  // registered.
  EXPECT_EQ(AuthenticateJWT(bg, fake.URL(), "x", *bp).error().Message(),
            "jwt auth: build token: jwt: curve brainpoolP256r1 has no JWS algorithm; use P-256, P-384 or P-521");
}

}  // namespace
}  // namespace tolvane
