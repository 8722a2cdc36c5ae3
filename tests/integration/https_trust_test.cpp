// The shared HTTPS client against local TLS servers: trust on first use and its
// limits, pinned certificates, proxies and what reaches the trace log.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "config/trust.h"
#include "integration/https_fixtures.h"
#include "internal/http/httputil.h"
#include "platform/registry.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "trace/trace.h"

using tolvane::testing::IsOk;
using tolvane::testing::StatusIs;

namespace tolvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using keyring::zolhsm::NewHTTPClient;
using testing::IssueCert;
using testing::IssueOptions;
using testing::KeyCert;
using testing::LocalServer;

class HTTPSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = testing::IsolateHTTPClient(tmp, env);
  }
  void TearDown() override {
    keyring::zolhsm::resetEnvProxyForTesting();
  }

  std::shared_ptr<const config::TrustStore> Store() {
    config::TrustHome h;
    h.BaseDir = home;
    h.FileMode = true;
    return std::make_shared<const config::TrustStore>(h);
  }

  // A server presenting `chain` whose leaf key is `key`, answering GET / with "ok".
  std::unique_ptr<LocalServer> Serve(const std::vector<X509*>& chain, EVP_PKEY* key) {
    auto s = std::make_unique<LocalServer>(tmp.path(), chain, key);
    (*s)->Get("/", [](const httplib::Request&, httplib::Response& r) { r.set_content("ok", "text/plain"); });
    s->Start();
    return s;
  }

  static base::Result<keyring::zolhsm::Response> Get(keyring::zolhsm::HTTPClient& c, const std::string& url) {
    keyring::zolhsm::Request req;
    req.URL = url;
    return c.Do(base::Context::Background(), req);
  }

  static std::string URL(const LocalServer& s, const std::string& host = "127.0.0.1") {
    return "https://" + host + ":" + std::to_string(s.port()) + "/";
  }

  std::string PemPath(X509* c) { return base::JoinPath(home, "trusted_certs", config::CertFingerprint(c) + ".pem"); }

  testing::TempDir tmp;
  testing::ScopedEnv env;
  std::string home;
};

keyring::zolhsm::TrustPromptFunc NeverAsk() {
  return [](X509*) {
    ADD_FAILURE() << "the prompt must not be asked";
    return true;
  };
}

TEST_F(HTTPSTest, UnknownCertificateRefusedWithoutPrompt) {
  KeyCert leaf = IssueCert({.cn = "self", .sans = {"IP:127.0.0.1"}, .eku = "serverAuth"});
  auto srv = Serve({leaf.cert.get()}, leaf.key.get());
  auto client = NewHTTPClient(Store(), nullptr);
  auto r = Get(*client, URL(*srv));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("x509: certificate verify failed: self-signed certificate"));
  EXPECT_FALSE(base::PathExists(PemPath(leaf.cert.get())));
}

TEST_F(HTTPSTest, AcceptedOnceThenTrustedByANewClientWithoutPrompt) {
  KeyCert leaf = IssueCert({.cn = "self", .sans = {"IP:127.0.0.1"}, .eku = "serverAuth"});
  auto srv = Serve({leaf.cert.get()}, leaf.key.get());
  int asked = 0;
  std::string askedAbout;
  auto client = NewHTTPClient(Store(), [&](X509* c) {
    asked++;
    askedAbout = config::CertFingerprint(c);
    return true;
  });
  auto r = Get(*client, URL(*srv));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(base::AsText(r->Body), "ok");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(askedAbout, config::CertFingerprint(leaf.cert.get()));

  // The same client goes on without asking.
  ASSERT_TRUE(Get(*client, URL(*srv)).has_value());
  EXPECT_EQ(asked, 1);

  struct stat st {};
  ASSERT_EQ(stat(PemPath(leaf.cert.get()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(base::PathExists(base::JoinPath(home, "trusted_certs", "manifest.json")));

  // A client made afterwards verifies it through the trust store.
  auto later = NewHTTPClient(Store(), NeverAsk());
  auto r2 = Get(*later, URL(*srv));
  EXPECT_THAT(r2, IsOk());
  auto plain = NewHTTPClient(Store(), nullptr);
  EXPECT_TRUE(Get(*plain, URL(*srv)).has_value());
}

TEST_F(HTTPSTest, PrivateCASavesTheRootAndAWrongHostIsNotOffered) {
  KeyCert root = IssueCert({.cn = "Private Root", .ca = true});
  KeyCert leaf = IssueCert({.cn = "svc", .sans = {"IP:127.0.0.1"}, .eku = "serverAuth"}, &root);
  auto srv = Serve({leaf.cert.get(), root.cert.get()}, leaf.key.get());
  std::string askedAbout;
  auto client = NewHTTPClient(Store(), [&](X509* c) {
    askedAbout = config::CertFingerprint(c);
    return true;
  });
  auto r = Get(*client, URL(*srv));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(askedAbout, config::CertFingerprint(root.cert.get()));
  EXPECT_TRUE(base::PathExists(PemPath(root.cert.get())));
  EXPECT_FALSE(base::PathExists(PemPath(leaf.cert.get())));

  // Another leaf of the trusted root whose name is not this host: refused, no question.
  KeyCert other = IssueCert({.cn = "other", .sans = {"DNS:other.example"}, .eku = "serverAuth"}, &root);
  auto srv2 = Serve({other.cert.get(), root.cert.get()}, other.key.get());
  auto fresh = NewHTTPClient(Store(), NeverAsk());
  auto r2 = Get(*fresh, URL(*srv2));
  ASSERT_FALSE(r2.has_value());
  EXPECT_THAT(r2.error().Message(), HasSubstr("certificate verify failed"));
}

TEST_F(HTTPSTest, ARootAcceptedForOneServerIsTrustedForThatServerAlone) {
  KeyCert root = IssueCert({.cn = "Scoped Root", .ca = true});
  KeyCert leafA = IssueCert({.cn = "a", .sans = {"IP:127.0.0.1"}, .eku = "serverAuth"}, &root);
  KeyCert leafB = IssueCert({.cn = "b", .sans = {"IP:127.0.0.1"}, .eku = "serverAuth"}, &root);
  auto a = Serve({leafA.cert.get(), root.cert.get()}, leafA.key.get());
  auto b = Serve({leafB.cert.get(), root.cert.get()}, leafB.key.get());
  std::string asked;
  auto client = NewHTTPClient(Store(), [&](X509*) {
    asked = keyring::zolhsm::TrustPromptScope();
    return true;
  });
  ASSERT_THAT(Get(*client, URL(*a)), IsOk());
  EXPECT_EQ(asked, "127.0.0.1:" + std::to_string(a->port())) << "the prompt knows where the trust applies";

  // A later run (a keyring's client, or the time-stamp client, which has no
  // prompt): A is trusted, B on another port is not, though its chain ends in
  // the same stored root.
  int refusals = 0;
  keyring::zolhsm::TrustPromptFunc refuse = [&](X509*) {
    refusals++;
    return false;
  };
  for (auto prompt : {refuse, keyring::zolhsm::TrustPromptFunc()}) {
    auto later = NewHTTPClient(Store(), prompt);
    EXPECT_THAT(Get(*later, URL(*a)), IsOk());
    auto rb = Get(*later, URL(*b));
    ASSERT_FALSE(rb.has_value()) << "a root accepted for A was trusted for B";
    EXPECT_THAT(rb.error().Message(), HasSubstr("certificate verify failed"));
  }
  EXPECT_EQ(refusals, 1) << "B is a new question, A is not";
  // The client that accepted it asks again for B rather than stretch it.
  asked.clear();
  EXPECT_THAT(Get(*client, URL(*b)), IsOk());
  EXPECT_EQ(asked, "127.0.0.1:" + std::to_string(b->port()));
}

TEST_F(HTTPSTest, OnlyAnUnknownIssuerIsOfferedToThePrompt) {
  struct Case {
    std::string name;
    IssueOptions opts;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"wrong host", {.cn = "x", .sans = {"DNS:other.example"}, .eku = "serverAuth"}, "IP address mismatch"},
           {"expired", {.cn = "x", .sans = {"IP:127.0.0.1"}, .notBeforeSecs = -7200, .notAfterSecs = -3600, .eku = "serverAuth"},
            "certificate has expired"},
           {"not yet valid", {.cn = "x", .sans = {"IP:127.0.0.1"}, .notBeforeSecs = 3600, .notAfterSecs = 7200, .eku = "serverAuth"},
            "certificate is not yet valid"},
           {"client-only", {.cn = "x", .sans = {"IP:127.0.0.1"}, .eku = "clientAuth"}, "unsuitable certificate purpose"},
       }) {
    KeyCert leaf = IssueCert(c.opts);
    auto srv = Serve({leaf.cert.get()}, leaf.key.get());
    auto client = NewHTTPClient(Store(), NeverAsk());
    auto r = Get(*client, URL(*srv));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want)) << c.name;
    EXPECT_FALSE(base::PathExists(PemPath(leaf.cert.get()))) << c.name;
  }
}

TEST_F(HTTPSTest, PinnedLeafMustStillMatchHostAndValidity) {
  // A leaf of an unknown CA, stored as trusted on its own: its chain cannot be
  // built, so only the pinned-leaf rule can let it pass.
  KeyCert root = IssueCert({.cn = "Unknown Root", .ca = true});
  struct Case {
    std::string name;
    IssueOptions opts;
    bool pass;
  };
  for (const Case& c : std::vector<Case>{
           {"matching", {.cn = "pin", .sans = {"IP:127.0.0.1"}, .eku = "serverAuth"}, true},
           {"wrong host", {.cn = "pin", .sans = {"DNS:other.example"}, .eku = "serverAuth"}, false},
           {"expired", {.cn = "pin", .sans = {"IP:127.0.0.1"}, .notBeforeSecs = -7200, .notAfterSecs = -60, .eku = "serverAuth"}, false},
       }) {
    KeyCert leaf = IssueCert(c.opts, &root);
    ASSERT_TRUE(Store()->SaveTrustedCert(leaf.cert.get()));
    ASSERT_TRUE(Store()->IsTrusted(leaf.cert.get()));
    auto srv = Serve({leaf.cert.get()}, leaf.key.get());
    auto client = NewHTTPClient(Store(), nullptr);
    auto r = Get(*client, URL(*srv));
    EXPECT_EQ(r.has_value(), c.pass) << c.name << ": " << (r ? "" : r.error().Message());
  }
}

TEST_F(HTTPSTest, SystemRootsStillCountAfterAnAcceptedCertificate) {
  // SSL_CERT_FILE stands in for the system's roots here.
  KeyCert publicRoot = IssueCert({.cn = "Public Root", .ca = true});
  testing::WriteText(tmp.File("roots.pem"), testing::CertPEM(publicRoot.cert.get()));
  env.Set("SSL_CERT_FILE", tmp.File("roots.pem"));
  KeyCert publicLeaf = IssueCert({.cn = "public", .sans = {"IP:127.0.0.1"}, .eku = "serverAuth"}, &publicRoot);
  KeyCert self = IssueCert({.cn = "self", .sans = {"IP:127.0.0.1"}, .eku = "serverAuth"});
  auto pub = Serve({publicLeaf.cert.get()}, publicLeaf.key.get());

  int asked = 0;
  auto client = NewHTTPClient(Store(), [&](X509*) { return ++asked > 0; });
  ASSERT_TRUE(Get(*client, URL(*pub)).has_value());
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(base::PathExists(base::JoinPath(home, "trusted_certs")));

  auto priv = Serve({self.cert.get()}, self.key.get());
  ASSERT_TRUE(Get(*client, URL(*priv)).has_value());
  EXPECT_EQ(asked, 1);
  auto again = Get(*client, URL(*pub));
  EXPECT_THAT(again, IsOk());
  EXPECT_EQ(asked, 1);
}

TEST_F(HTTPSTest, PromptSayingNoRefusesAndSavesNothing) {
  KeyCert leaf = IssueCert({.cn = "self", .sans = {"IP:127.0.0.1"}, .eku = "serverAuth"});
  auto srv = Serve({leaf.cert.get()}, leaf.key.get());
  auto client = NewHTTPClient(Store(), [](X509*) { return false; });
  auto r = Get(*client, URL(*srv));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("certificate not trusted by user: x509: certificate verify failed: self-signed"));
  EXPECT_FALSE(base::PathExists(PemPath(leaf.cert.get())));
}

TEST_F(HTTPSTest, ScriptedTrustAllAnnouncesOnStandardError) {
  KeyCert leaf = IssueCert({.cn = "scripted.example", .sans = {"IP:127.0.0.1"}, .eku = "serverAuth"});
  auto srv = Serve({leaf.cert.get()}, leaf.key.get());
  auto client = NewHTTPClient(Store(), keyring::zolhsm::ScriptedTrustAll);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto r = Get(*client, URL(*srv));
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(out, "");
  // The announcement names the one server the certificate is trusted for.
  EXPECT_EQ(err, "Auto-trusting certificate: CN=scripted.example (SHA-256:" +
                     config::CertFingerprintFormatted(leaf.cert.get()) + ") for 127.0.0.1:" +
                     std::to_string(srv->port()) + " only\n");
}

TEST_F(HTTPSTest, TamperedTrustListIsReportedAndItsCertificatesStayTrusted) {
  KeyCert leaf = IssueCert({.cn = "self", .sans = {"IP:127.0.0.1"}, .eku = "serverAuth"});
  auto srv = Serve({leaf.cert.get()}, leaf.key.get());
  ASSERT_TRUE(Get(*NewHTTPClient(Store(), [](X509*) { return true; }), URL(*srv)).has_value());
  EXPECT_EQ(Store()->TrustWarning(), "");

  std::string manifest = base::JoinPath(home, "trusted_certs", "manifest.json");
  std::string text = testing::ReadText(manifest);
  text.replace(text.find("{}"), 2, "{},\"" + std::string(64, 'a') + "\":{}");
  testing::WriteText(manifest, text, 0600);

  EXPECT_EQ(Store()->TrustWarning(),
            "trusted certificates: 1 can't be checked (trust list modified) — details: tolvane trace --cat http");
  EXPECT_TRUE(Get(*NewHTTPClient(Store(), nullptr), URL(*srv)).has_value());
  std::string trace = testing::ReadText(trace::FilePath());
  EXPECT_THAT(trace, HasSubstr("trusted certificate warning"));
  EXPECT_THAT(trace, HasSubstr("trust list was modified outside tolvane"));
}

TEST_F(HTTPSTest, ProxyUsedForARemoteNameAndNeverForLoopback) {
  // "tsa.test" is made up; only the proxy knows it (as 127.0.0.1).
  KeyCert leaf = IssueCert({.cn = "tsa.test", .sans = {"DNS:tsa.test", "DNS:localhost", "IP:127.0.0.1"}, .eku = "serverAuth"});
  ASSERT_TRUE(Store()->SaveTrustedCert(leaf.cert.get()));
  auto srv = Serve({leaf.cert.get()}, leaf.key.get());
  testing::ConnectProxy proxy({"tsa.test"});
  std::string target = "tsa.test:" + std::to_string(srv->port());

  env.Set("HTTPS_PROXY", proxy.URL());
  keyring::zolhsm::resetEnvProxyForTesting();
  auto client = NewHTTPClient(Store(), nullptr);
  auto r = Get(*client, URL(*srv, "tsa.test"));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(proxy.Targets(), std::vector<std::string>{target});
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto d = Get(*client, URL(*srv, host));
    EXPECT_THAT(d, IsOk()) << host;
  }
  EXPECT_EQ(proxy.Targets().size(), 1u);

  // The explicit proxy, given without a scheme, when the environment names none.
  env.Set("HTTPS_PROXY", std::nullopt);
  keyring::zolhsm::resetEnvProxyForTesting();
  std::string explicitProxy = "127.0.0.1:" + std::to_string(proxy.port());
  ASSERT_TRUE(Get(*NewHTTPClient(Store(), nullptr, explicitProxy), URL(*srv, "tsa.test")).has_value());
  EXPECT_EQ(proxy.Targets().size(), 2u);

  // The user's Internet Settings proxy from the registry.
  const char* key = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  ASSERT_TRUE(platform::RegistryKey::SetInteger(platform::Hive::CurrentUser, key, "ProxyEnable", 1));
  ASSERT_TRUE(platform::RegistryKey::SetString(platform::Hive::CurrentUser, key, "ProxyServer",
                                               "http=127.0.0.1:9;https=127.0.0.1:" + std::to_string(proxy.port())));
  auto viaSettings = NewHTTPClient(Store(), nullptr);
  ASSERT_TRUE(Get(*viaSettings, URL(*srv, "tsa.test")).has_value());
  ASSERT_TRUE(Get(*viaSettings, URL(*srv)).has_value());
  EXPECT_EQ(proxy.Targets().size(), 3u);
}

TEST_F(HTTPSTest, NoSecretReachesTheTraceLog) {
  KeyCert leaf = IssueCert({.cn = "self", .sans = {"IP:127.0.0.1"}, .eku = "serverAuth"});
  ASSERT_TRUE(Store()->SaveTrustedCert(leaf.cert.get()));
  LocalServer srv(tmp.path(), {leaf.cert.get()}, leaf.key.get());
  std::string version, gotBody;
  srv->Post("/sign", [&](const httplib::Request& req, httplib::Response& res) {
    version = req.version;
    gotBody = req.body;
    base::Json j = {{"access_token", "SECRET-AT"},
                    {"session", {{"refresh_token", "SECRET-RT"}, {"id_token", "SECRET-ID"}}},
                    {"ResultData", std::string(344, 'Q')},
                    {"keyId", "key-1"}};
    res.set_content(j.dump(), "application/json");
  });
  srv.Start();
  std::string body = R"({"password":"SECRET-PW","keys":[{"pin":"SECRET-PIN","token":"SECRET-TOK"}],)"
                     R"("client_secret":"SECRET-CS","keyId":"key-1"})";
  keyring::zolhsm::Request req;
  req.Method = "POST";
  req.URL = URL(srv) + "sign?code=1";
  req.Header = {{"Authorization", "Bearer SECRET-BEARER"}, {"Content-Type", "application/json"}};
  req.Body = base::ToBytes(body);
  auto r = NewHTTPClient(Store(), nullptr)->Do(base::Context::Background(), req);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(version, "HTTP/1.1");
  EXPECT_EQ(gotBody, body);  // what is sent is unchanged

  // A failing request: its error names the URL without the query.
  keyring::zolhsm::Request bad;
  bad.URL = "http://user:SECRET-USERINFO@127.0.0.1:1/x?access_token=SECRET-QUERY";
  auto failed = NewHTTPClient(Store(), nullptr)->Do(base::Context::Background(), bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Message(), HasSubstr("GET \"http://127.0.0.1:1/x\": "));
  EXPECT_THAT(failed.error().Message(), Not(HasSubstr("SECRET-")));

  std::string trace = testing::ReadText(trace::FilePath());
  EXPECT_THAT(trace, Not(HasSubstr("SECRET-")));
  EXPECT_THAT(trace, HasSubstr(R"("op":"POST /sign")"));
  EXPECT_THAT(trace, HasSubstr(R"("auth":"[REDACTED]")"));
  EXPECT_THAT(trace, HasSubstr("[REDACTED 344 chars]"));
  EXPECT_THAT(trace, HasSubstr("key-1"));
}

TEST_F(HTTPSTest, CancellingTheContextEndsTheRequest) {
  LocalServer srv;
  srv->Get("/slow", [](const httplib::Request&, httplib::Response& r) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    r.set_content("late", "text/plain");
  });
  srv.Start();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c();
  });
  auto start = std::chrono::steady_clock::now();
  keyring::zolhsm::Request req;
  req.URL = "http://127.0.0.1:" + std::to_string(srv.port()) + "/slow";
  auto r = NewHTTPClient(Store(), nullptr)->Do(ctx, req);
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r, StatusIs(base::ErrCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST_F(HTTPSTest, OneClientServesConcurrentRequests) {
  KeyCert leaf = IssueCert({.cn = "self", .sans = {"IP:127.0.0.1"}, .eku = "serverAuth"});
  auto srv = Serve({leaf.cert.get()}, leaf.key.get());
  std::atomic<int> asked{0};
  auto client = NewHTTPClient(Store(), [&](X509*) {
    asked++;
    return true;
  });
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; i++) {
    ts.emplace_back([&] {
      for (int j = 0; j < 3; j++) {
        if (Get(*client, URL(*srv))) ok++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 18);
  // Handshakes that failed at the same time each asked; later ones did not.
  EXPECT_GE(asked, 1);
  EXPECT_LE(asked, 6);
  EXPECT_TRUE(Store()->IsTrusted(leaf.cert.get()));
}

TEST_F(HTTPSTest, TimeOutsEndASlowRequest) {
  LocalServer srv;
  srv->Get("/slow", [](const httplib::Request&, httplib::Response& r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    r.set_content("late", "text/plain");
  });
  srv.Start();
  keyring::zolhsm::Request req;
  req.URL = "http://127.0.0.1:" + std::to_string(srv.port()) + "/slow";

  // The client's own time-out (30 seconds in NewHTTPClient, shortened here).
  auto hook = std::make_shared<keyring::zolhsm::VerifyHook>(Store(), nullptr);
  keyring::zolhsm::CurlTransport transport(hook, keyring::zolhsm::chooseProxy(), std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  auto r = transport.RoundTrip(base::Context::Background(), req);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("timed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));

  // The context's deadline, when it comes first.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  start = std::chrono::steady_clock::now();
  auto r2 = NewHTTPClient(Store(), nullptr)->Do(ctx, req);
  cancel();
  ASSERT_FALSE(r2.has_value());
  EXPECT_THAT(r2, StatusIs(base::ErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

}  // namespace
}  // namespace tolvane
