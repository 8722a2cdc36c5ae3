/*
 * Checks what the HTTPS client shows and accepts: how request and response bodies and URLs look
 * once secrets are removed, which request URLs pass, and what the certificate prompts write. The
 * body tests call sanitizeJSONBody directly and compare exact text, while the TracingTransport
 * test goes end to end, sending a request through tracingTransport and reading the log file back.
 * There fixedTransport takes the place of the network. The prompt tests build their certificate
 * with datedCert and capture the standard streams around the call.
 */
#include "internal/http/httputil.h"
#include "internal/http/httputil_internal.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/file.h"
#include "support/support.h"
#include "support/testkeys.h"
#include "trace/trace.h"

namespace tolvane::keyring::zolhsm {
namespace {

TEST(SanitizeJSONBody, RedactsSecretsAtAnyDepth) {
  struct Case {
    std::string_view in, want;
  };
  // A secret's value is replaced whatever its type, so a number, a null and an array all become
  // "[REDACTED]". ResultData is the exception: three characters become "[REDACTED 3 chars]" and an
  // empty string stays empty. The name must match as a whole, which is why "tokenType" keeps its
  // value next to a redacted "Token".
  for (const Case& c : std::initializer_list<Case>{
           {R"({"password":"hunter2","keyId":"k1"})", R"({"keyId":"k1","password":"[REDACTED]"})"},
           {R"({"b":1,"a":{"refresh_token":"r","id_token":"i"}})", R"({"a":{"id_token":"[REDACTED]","refresh_token":"[REDACTED]"},"b":1})"},
           {R"({"list":[{"token":"t"},{"client_secret":"s"}]})", R"({"list":[{"token":"[REDACTED]"},{"client_secret":"[REDACTED]"}]})"},
           {R"({"PIN":1234,"pin":null,"ApiKey":["x"]})", R"({"ApiKey":"[REDACTED]","PIN":"[REDACTED]","pin":"[REDACTED]"})"},
           {R"({"access_token":"a","AccessToken":"b","device_code":"c","DeviceCode":"d"})",
            R"({"AccessToken":"[REDACTED]","DeviceCode":"[REDACTED]","access_token":"[REDACTED]","device_code":"[REDACTED]"})"},
           {R"({"PrivateKey":"p","privateKey":"q","PrivateKeyPassword":"r","RefreshToken":"s","refreshToken":"t","apiKey":"u","Password":"v"})",
            R"({"Password":"[REDACTED]","PrivateKey":"[REDACTED]","PrivateKeyPassword":"[REDACTED]","RefreshToken":"[REDACTED]","apiKey":"[REDACTED]","privateKey":"[REDACTED]","refreshToken":"[REDACTED]"})"},
           {R"({"ResultData":"","resultData":"abc"})", R"({"ResultData":"","resultData":"[REDACTED 3 chars]"})"},
           {R"({"inner":{"ResultData":"abcd"}})", R"({"inner":{"ResultData":"[REDACTED 4 chars]"}})"},
           {R"({"Token":"t","tokenType":"Bearer"})", R"({"Token":"[REDACTED]","tokenType":"Bearer"})"},
           {R"({"x":"<&>"})", R"({"x":"\u003c\u0026\u003e"})"},
       }) {
    EXPECT_EQ(sanitizeJSONBody(base::AsBytes(c.in)), c.want) << c.in;
  }
}

TEST(SanitizeJSONBody, SignatureResultsShowOnlyTheirLength) {
  std::string body = R"({"ResultData":")" + std::string(344, 'A') + R"("})";
  EXPECT_EQ(sanitizeJSONBody(base::AsBytes(body)), R"({"ResultData":"[REDACTED 344 chars]"})");
}

TEST(SanitizeJSONBody, LargeInputsAreCutTo64Bytes) {
  // The two lengths sit on either side of the limit: 65 characters are cut to 64 and gain "...",
  // while exactly 64 pass unchanged. The number under VerifyData shows that a value that is not a
  // string is left as it is.
  std::string long65(65, 'x'), exact64(64, 'y');
  std::string body = R"({"Data":")" + long65 + R"(","publicKey":")" + exact64 + R"(","VerifyData":5})";
  EXPECT_EQ(sanitizeJSONBody(base::AsBytes(body)),
            R"({"Data":")" + std::string(64, 'x') + R"(...","VerifyData":5,"publicKey":")" + exact64 + R"("})");
}

TEST(SanitizeJSONBody, FormBodiesHaveTheirSecretsRedacted) {
  struct Case {
    std::string_view in, want;
  };
  // Names and values are decoded before they are written as JSON: "a+b" becomes "a b" and
  // "urn%3Ajwt" becomes "urn:jwt". The object is then redacted like a JSON body.
  for (const Case& c : std::initializer_list<Case>{
           {"client_secret=s3cr%2Bt&grant_type=password&password=hunter2&username=a+b",
            R"({"client_secret":"[REDACTED]","grant_type":"password","password":"[REDACTED]","username":"a b"})"},
           {"refresh_token=abc", R"({"refresh_token":"[REDACTED]"})"},
           {"assertion=eyJhbGciOi.x.y&grant_type=urn%3Ajwt", R"({"assertion":"[REDACTED]","grant_type":"urn:jwt"})"},
       }) {
    std::string got = sanitizeJSONBody(base::AsBytes(c.in));
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(got.find("hunter2"), std::string::npos);
    // Searches for the part of the secret in front of its escape, so a leak is found in the raw
    // spelling "s3cr%2Bt" as well as in the decoded "s3cr+t".
    EXPECT_EQ(got.find("s3cr"), std::string::npos);
  }
  // Not a form: a bad escape, a part without "=", text with blanks.
  for (std::string_view in : {"a=%zz", "a=1&b", "x = y"}) {
    // Each of these inputs is five bytes long, so each must give "5 bytes". One bad part rejects
    // the whole form; the valid "a=1" in "a=1&b" is not shown either.
    EXPECT_EQ(sanitizeJSONBody(base::AsBytes(in)), std::to_string(in.size()) + " bytes") << in;
  }
}

TEST(SanitizeJSONBody, NonObjectsShowOnlyTheirSize) {
  // Not even their first bytes: a server echoing "bad password pw-…" as text
  // would otherwise put part of the password into the trace.
  for (std::string_view in : {"", "not json", "[1,2]", "\"password\"", "{\"password\":", "bad password pw-7781"}) {
    // Covers valid JSON that is no object ("[1,2]" gives "5 bytes"), a cut-off object and the
    // empty body, which gives "0 bytes".
    EXPECT_EQ(sanitizeJSONBody(base::AsBytes(in)), std::to_string(in.size()) + " bytes") << in;
  }
}

// Answers every request with a fixed body.
class fixedTransport : public RoundTripper {
 public:
  explicit fixedTransport(std::string body) : body_(std::move(body)) {}
  // Ignores the context and the request and always succeeds with status 200, so what the test
  // finds in the log depends only on the two bodies of the case.
  base::Result<Response> RoundTrip(const base::Context&, const Request&) override {
    Response r;
    r.StatusCode = 200;
    r.Body = base::Bytes(body_.begin(), body_.end());
    return r;
  }

 private:
  std::string body_;
};

// Every secret below carries "LEAK"; none may reach trace.jsonl, whatever the
// case or spelling of its name, its depth, or the body's encoding.
TEST(TracingTransport, NoSecretReachesTheTraceLog) {
  struct Case {
    std::string_view request, response;
  };
  // The names vary in case and separators ("clientSecret", "Refresh-Token", "Id_Token") and appear
  // in JSON and form bodies, on the request and the response side. A new secret name belongs here
  // with a value that starts with "LEAK".
  for (const Case& c : std::initializer_list<Case>{
           {R"({"clientSecret":"LEAK1","keyId":"k1"})", R"({"ok":true})"},
           {R"({"secret":"LEAK2"})", R"({"Secret":"LEAK3"})"},
           {R"({"Pin":"LEAK4","PASSWORD":"LEAK5"})", "{}"},
           {R"({"outer":{"list":[{"ClientSecret":"LEAK6"},{"Refresh-Token":"LEAK7"}]}})", "{}"},
           {"grant_type=client_credentials&secret=LEAK8&client_id=app", R"({"accessToken":"LEAK9","Id_Token":"LEAK10"})"},
           {"clientSecret=LEAK11&Password=LEAK12", R"({"data":{"passphrase":"LEAK13"}})"},
       }) {
    // Declared inside the loop so that each case has its own home, which must still exist when the
    // log is read below.
    testing::ScopedHome home;
    tracingTransport t(std::make_shared<fixedTransport>(std::string(c.response)));
    Request req;
    req.Method = "POST";
    req.URL = "https://signer.example/api/sign";
    req.Body = base::Bytes(c.request.begin(), c.request.end());
    ASSERT_TRUE(t.RoundTrip(base::Context::Background(), req)) << c.request;
    auto log = base::ReadFileString(trace::FilePath());
    // An ASSERT rather than an EXPECT, because the lines below dereference the log.
    ASSERT_TRUE(log) << c.request;
    EXPECT_EQ(log->find("LEAK"), std::string::npos) << c.request << " -> " << *log;
    // Keeps the check above from passing on an empty log: every case carries at least one secret,
    // so a recorded exchange must contain the marker.
    EXPECT_NE(log->find("[REDACTED]"), std::string::npos) << *log;
  }
}

TEST(HeaderValue, FoldsCase) {
  Headers h = {{"Content-Type", "a"}, {"content-type", "b"}};
  // With two entries whose names differ only in case, the first one in the list wins; a missing
  // name gives an empty string.
  EXPECT_EQ(HeaderValue(h, "CONTENT-TYPE"), "a");
  EXPECT_EQ(HeaderValue(h, "Accept"), "");
}

TEST(RedactURL, DropsUserInformationQueryAndFragment) {
  struct Case {
    std::string in, want;
  };
  // The scheme comes out in lower case, an explicit port stays even when it is the default 443,
  // and an empty path becomes "/". A URL that is not http or https, or does not parse, gives an
  // empty string, so none of its text is shown.
  for (const Case& c : std::initializer_list<Case>{
           {"https://tsa.example/x", "https://tsa.example/x"},
           {"HTTP://user:pw@127.0.0.1:8080/a/b?token=t#frag", "http://127.0.0.1:8080/a/b"},
           {"https://[::1]:443?k=v", "https://[::1]:443/"},
           {"ftp://user:pw@host/x", ""},
           {"not a url", ""},
       }) {
    EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
  }
}

TEST(CheckRequestURL, RefusesOtherSchemesAndMissingHosts) {
  EXPECT_TRUE(CheckRequestURL("https://tsa.example/x"));
  EXPECT_TRUE(CheckRequestURL("http://127.0.0.1:8080"));
  for (const char* bad : {"ftp://host/x", "file:///etc/passwd", "https://", "not a url"}) {
    EXPECT_FALSE(CheckRequestURL(bad)) << bad;
  }
}

// Makes a certificate with fixed names and dates, so the prompt texts can be compared literally.
// Subject and issuer differ so that swapped lines would show. The key is new on each call and the
// fingerprint changes with it, so tests must compute the expected fingerprint from the same
// certificate.
crypto::X509Ptr datedCert() {
  // 2024-01-02T03:04:05Z to 2035-12-31T23:59:59Z
  crypto::PKeyPtr key = testing::GenerateKey("P-256");
  return testing::MakeCert(key.get(), {.CommonName = "leaf.example",
                                       .IssuerCommonName = "Some CA",
                                       .NotBefore = 1704164645,
                                       .NotAfter = 2082758399});
}

TEST(DefaultTrustPrompt, SaysNoAndWritesNothingWithoutATerminal) {
  auto c = datedCert();
  ::testing::internal::CaptureStdout();
  bool yes = DefaultTrustPrompt(c.get());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(yes);  // the tests run without a terminal
  EXPECT_EQ(out, "");
  // The prompt wrote nothing, so its text is checked through trustPromptText. The validity shows
  // only the days; the times of day in datedCert are dropped.
  EXPECT_EQ(trustPromptText(c.get()),
            "\nThe server's certificate is not trusted by your system.\n\n"
            "  Subject:     CN=leaf.example\n"
            "  Issuer:      CN=Some CA\n"
            "  Valid:       2024-01-02 to 2035-12-31\n"
            "  Fingerprint: SHA-256:" +
                config::CertFingerprintFormatted(c.get()) + "\n\n");
}

TEST(ScriptedTrustAll, WritesOnlyToStandardError) {
  auto c = datedCert();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Both streams are captured before this call, which proves that the announcement goes to
  // standard error and leaves standard output empty.
  EXPECT_TRUE(ScriptedTrustAll(c.get()));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Auto-trusting certificate: CN=leaf.example (SHA-256:" + config::CertFingerprintFormatted(c.get()) + ")\n");
}

TEST(VerifyHook, NoPeerCertificates) {
  // A null store and an empty prompt are enough here, since an empty chain must be refused before
  // either is needed.
  VerifyHook hook(nullptr, nullptr);
  auto st = hook.Verify({}, "host");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no peer certificates");
}

}  // namespace
}  // namespace tolvane::keyring::zolhsm
