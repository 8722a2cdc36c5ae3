/*
 * Checks the service client from its smallest helpers up to whole requests, without a network. The
 * first tests feed literal addresses, error texts and response bodies to free functions and
 * compare the exact output, so a change of wording there breaks them. The process test compares
 * descriptions of a real executable with values computed independently. The client tests share
 * StubTransport: each puts it under an HTTPClient, sets its answer before the first call, and then
 * reads either the recorded request or the error made from the canned response.
 */
#include "keyring/zolhsm/client.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/file.h"
#include "crypto/hash.h"
#include "keyring/keyring.h"
#include "support/status_matchers.h"

using tolvane::testing::IsOk;

namespace tolvane::keyring::zolhsm {
namespace {

// The cases fix three steps: outer blanks are trimmed, a missing scheme becomes https, and the
// rest is cut at the first slash after the host. The last two cases show that the slash decides:
// "?x=1" straight after the host stays, while the same text after "/" goes.
TEST(NormalizeURL, KeepsSchemeHostAndPortOnly) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"  https://hsm.example.com/some/path/  ", "https://hsm.example.com"},
           {"hsm.example.com:8443", "https://hsm.example.com:8443"},
           {"hsm.example.com/zolhsm/api", "https://hsm.example.com"},
           {"http://127.0.0.1:9000/", "http://127.0.0.1:9000"},
           {"https://h.example.com?x=1", "https://h.example.com?x=1"},
           {"https://h.example.com/?x=1", "https://h.example.com"},
       }) {
    EXPECT_EQ(NormalizeURL(c.in), c.want) << c.in;
  }
}

TEST(CheckSecureURL, PlainHTTPOnlyForLoopbackHosts) {
  for (std::string_view ok : {"https://hsm.example.com", "http://127.0.0.1:8080", "http://localhost:1",
                              "http://[::1]:80", "http://127.3.4.5", "HTTPS://Upper.Example.com"}) {
    EXPECT_TRUE(CheckSecureURL(ok)) << ok;
  }
  // The expected message ends the address at "/zolauth/", so the token in the query must not reach
  // the error text.
  auto st = CheckSecureURL("http://hsm.example.com/zolauth/?token=secret");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "insecure address \"http://hsm.example.com/zolauth/\": plain http would send credentials unencrypted; use "
            "https (http is accepted only for localhost and loopback addresses)");
  // "localhost.example.com" guards against matching the name by prefix; the last two cases have no
  // host to judge at all.
  for (std::string_view bad : {"http://localhost.example.com", "http://10.0.0.1", "ftp://h.example.com", "", "https://"}) {
    EXPECT_FALSE(CheckSecureURL(bad)) << bad;
  }
}

TEST(CheckDiscoveredAuthURL, AdmitsTheServiceHostAndItsParentDomainOnly) {
  struct Case {
    std::string_view service, auth;
    bool ok;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://hsm.example.com", "https://auth.example.com/zolauth/", true},
           {"https://hsm.example.com", "https://hsm.example.com:9443/zolauth", true},
           {"https://hsm.example.com", "https://a.b.example.com/", true},
           {"https://hsm.example.com", "https://example.com/", true},
           {"https://hsm.example.com", "https://example.net/", false},
           {"https://hsm.example.com", "https://evilexample.com/", false},
           {"https://hsm.example.com", "http://auth.example.com/", false},
           {"https://example.com", "https://auth.example.com/", true},
           {"https://example.com", "https://other.com/", false},
           {"https://10.1.2.3", "https://10.1.2.4/", false},
           {"http://127.0.0.1:5000", "http://127.0.0.1:6000/zolauth", true},
           {"http://127.0.0.1:5000", "https://auth.example.com/", false},
       }) {
    EXPECT_EQ(CheckDiscoveredAuthURL(c.service, c.auth).has_value(), c.ok) << c.service << " " << c.auth;
  }
  auto st = CheckDiscoveredAuthURL("https://hsm.example.com", "https://example.net/zolauth/");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "authorization address \"https://example.net/zolauth/\" is not in the service's domain \"example.com\"");
}

// A page with a title is replaced by that title, one without by a stock sentence, and XML counts
// as a page too. The status in front of it survives, and an error with no markup comes back
// unchanged.
TEST(CleanHTTPError, ReplacesAWebPageByASentence) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"zolhsm: unexpected status 400: <html><head><title>Request Error</title></head></html>",
            "zolhsm: unexpected status 400 Request Error (see the ZOLHsm service help page for the required request "
            "format)"},
           {"zolhsm: unexpected status 502: <!DOCTYPE html><p>Bad gateway</p>",
            "zolhsm: unexpected status 502 the server rejected the request"},
           {"zolhsm: unexpected status 500:  <?xml version=\"1.0\"?><fault/>",
            "zolhsm: unexpected status 500 the server rejected the request"},
           {"zolhsm: storeobject: key not found", "zolhsm: storeobject: key not found"},
       }) {
    EXPECT_EQ(cleanHTTPError(base::Error(std::string(c.in))).Message(), c.want) << c.in;
  }
  // The errors here are built from bare text, so the text alone must tell a 401 from other
  // statuses.
  EXPECT_TRUE(isUnauthorized(base::Error("zolhsm: unauthorized (401)")));
  EXPECT_FALSE(isUnauthorized(base::Error("zolhsm: unexpected status 403: no")));
}

TEST(QuoteBody, ShortSanitisedAndWithoutSecrets) {
  EXPECT_EQ(quoteBody(base::AsBytes("not found\n")), "not found ");
  // The literal is split after \x7f because a hex escape takes every hex digit that follows, and
  // "b" is one. Each control byte turns into one space, hence two blanks.
  EXPECT_EQ(quoteBody(base::AsBytes("a\x01\x7f" "b")), "a  b");
  std::string big(5000, 'x');
  std::string got = quoteBody(base::AsBytes(big));
  EXPECT_EQ(got, std::string(256, 'x') + "...");
  // A cut never splits a UTF-8 sequence.
  std::string wide = std::string(255, 'a') + "\xc3\xa9" + "zz";
  // The two-byte character occupies bytes 256 and 257, so a cut at 256 would halve it; the quote
  // falls back to 255 bytes.
  EXPECT_EQ(quoteBody(base::AsBytes(wide)), std::string(255, 'a') + "...");
  // Secret values are dropped by their JSON names while the error code stays, since that is what a
  // user needs to see.
  std::string echoed = quoteBody(base::AsBytes(R"({"error":"invalid_grant","password":"hunter2","refresh_token":"rt"})"));
  EXPECT_EQ(echoed.find("hunter2"), std::string::npos) << echoed;
  EXPECT_EQ(echoed.find("\"rt\""), std::string::npos) << echoed;
  EXPECT_NE(echoed.find("invalid_grant"), std::string::npos) << echoed;
}

// Uses /bin/sh as a file that can be expected to exist and be readable; its size and hash are
// worked out here from the whole content, whereas the code under test reads it in pieces.
TEST(ProcessInfo, DescribesTheCallerWithThisProgramsUserAndMachine) {
  const std::string exe = "/bin/sh";
  auto bytes = base::ReadFile(exe);
  ASSERT_TRUE(bytes);
  ProcessInfo p = NewProcessInfo(exe, "jarsigner -storepass hunter2 -keypass=x app.jar");
  EXPECT_EQ(p.Executable, exe);
  // Covers both spellings of a secret option: the value as the next word and the value after "=".
  EXPECT_EQ(p.CommandLine, "jarsigner -storepass *** -keypass=*** app.jar");
  EXPECT_EQ(p.ExecutableSize, static_cast<int64_t>(bytes->size()));
  EXPECT_EQ(p.ExecutableHash, base::HexEncode(*crypto::Digest(crypto::Hash::SHA256, *bytes)));
  EXPECT_EQ(p.Username, currentProcessInfo().Username);
  EXPECT_EQ(p.Machine, currentProcessInfo().Machine);
  EXPECT_FALSE(p.Username.empty());

  // An unreadable executable is not an error: the description is still made, with size 0 and an
  // empty hash.
  ProcessInfo missing = NewProcessInfo("/nonexistent/tool", "tool");
  EXPECT_EQ(missing.ExecutableSize, 0);
  EXPECT_EQ(missing.ExecutableHash, "");

  const ProcessInfo& self = currentProcessInfo();
  // Ties the test to the name of its own binary; renaming the build target means changing this
  // string and the one below.
  EXPECT_NE(self.Executable.find("tolvane_keyring_zolhsm_test"), std::string::npos);
  EXPECT_GT(self.ExecutableSize, 0);
  EXPECT_EQ(self.ExecutableHash.size(), 64u);
  EXPECT_NE(self.CommandLine.find("tolvane_keyring_zolhsm_test"), std::string::npos);
}

// A transport that answers from a table and remembers what it was asked.
class StubTransport : public RoundTripper {
 public:
  // Must be set before the first request, since calling an empty std::function throws.
  std::function<Response(const Request&)> answer;
  // Holds copies in order of arrival, taken before the answer is computed. There is no lock, so
  // requests must come from one thread.
  std::vector<Request> seen;
  base::Result<Response> RoundTrip(const base::Context&, const Request& req) override {
    seen.push_back(req);
    return answer(req);
  }
};

Response respond(int status, std::string body) {
  Response r;
  r.StatusCode = status;
  r.Body = base::ToBytes(body);
  return r;
}

// The value 7 is neither of the two known methods: the request must still go out, but with neither
// credential header. The configured path "/x" must be gone from the requested address.
TEST(Client, SendsTheTokenAsTheConfiguredHeader) {
  auto t = std::make_shared<StubTransport>();
  t->answer = [](const Request&) { return respond(200, R"({"Success":true})"); };
  for (AuthMethod m : {kAuthBearer, kAuthAPIKey, 7}) {
    Config cfg;
    cfg.URL = "https://hsm.example.com/x";
    cfg.Token = "tok";
    cfg.AuthMethod = m;
    cfg.HTTPClient = std::make_shared<HTTPClient>(t);
    Client c(cfg);
    // The transport is shared by the three rounds, so the record is emptied for seen[0] to be this
    // round's request.
    t->seen.clear();
    ASSERT_TRUE(c.GetObjects(base::Context::Background(), {}));
    ASSERT_EQ(t->seen.size(), 1u);
    const Request& r = t->seen[0];
    EXPECT_EQ(r.URL, "https://hsm.example.com/zolhsm/api/getobjects");
    EXPECT_EQ(HeaderValue(r.Header, "Content-Type"), "application/json");
    EXPECT_EQ(HeaderValue(r.Header, "Authorization"), m == kAuthBearer ? "Bearer tok" : "");
    EXPECT_EQ(HeaderValue(r.Header, "Kmzo-Api-Key"), m == kAuthAPIKey ? "tok" : "");
    EXPECT_EQ(r.MaxResponseBytes, kMaxListingBytes) << "the listing is bounded by its entries";
  }
}

TEST(Client, ReportsOversizedAndUnexpectedAnswers) {
  auto t = std::make_shared<StubTransport>();
  Config cfg;
  cfg.URL = "https://hsm.example.com";
  cfg.HTTPClient = std::make_shared<HTTPClient>(t);
  Client c(cfg);
  t->answer = [](const Request&) {
    // The body is also broken JSON. Expecting the size error proves that Truncated is looked at
    // before parsing, and that the flag decides, as the body has just 100 bytes.
    Response r = respond(200, std::string(100, '{'));
    r.Truncated = true;
    return r;
  };
  auto r = c.GetObjects(base::Context::Background(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "zolhsm: read response: response body exceeds 33554432 bytes");
  t->answer = [](const Request&) { return respond(500, "boom " + std::string(1000, 'y')); };
  r = c.GetObjects(base::Context::Background(), {});
  ASSERT_FALSE(r);
  // The quoted body is held to 256 bytes: 5 for "boom " and 251 of the filler.
  EXPECT_EQ(r.error().Message(), "zolhsm: unexpected status 500: boom " + std::string(251, 'y') + "...");
}

// The caller travels in the context, not in the request, and must replace this process in the
// ProcessInfo that is sent, with its PIN masked.
TEST(Client, CallerInfoInTheContextNamesTheCallerInProcessInfo) {
  auto t = std::make_shared<StubTransport>();
  // "AQI=" is Base64 for the bytes 1 and 2, which the result must hold decoded.
  t->answer = [](const Request&) { return respond(200, R"({"Success":true,"ResultData":"AQI="})"); };
  Config cfg;
  cfg.URL = "https://hsm.example.com";
  cfg.HTTPClient = std::make_shared<HTTPClient>(t);
  Client c(cfg);
  base::Context ctx = WithCallerInfo(base::Context::Background(), CallerInfo{"/bin/sh", "sh -c 'x' --pin 1234"});
  HsmCryptoRequest req;
  req.KeyId = "k";
  req.Data = base::Bytes{1};
  auto r = c.CryptoOperation(ctx, "sign", std::move(req));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->ResultData, (base::Bytes{1, 2}));
  auto body = base::ParseJSON(base::AsText(*t->seen[0].Body));
  ASSERT_TRUE(body);
  const base::Json& pi = (*body)["ProcessInfo"];
  EXPECT_EQ(pi["Executable"], "/bin/sh");
  EXPECT_EQ(pi["CommandLine"], "sh -c 'x' --pin ***");
  EXPECT_EQ(pi["ExecutableHash"].get<std::string>().size(), 64u);
  EXPECT_EQ(pi["Username"], currentProcessInfo().Username);
  EXPECT_EQ((*body)["ClientInfo"]["ClientLibraryName"], "tolvane");

  // The operation name is checked against known ones, so a relative path cannot lead the call to
  // another endpoint.
  auto bad = c.CryptoOperation(ctx, "../getobjects", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "zolhsm: unknown operation \"../getobjects\"");
}

}  // namespace
}  // namespace tolvane::keyring::zolhsm
