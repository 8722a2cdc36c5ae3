// What a misconfigured or hostile remote service can make the command line do:
// no credential ever goes to a plain http address (the fake's plain listener
// receives nothing), loopback http is announced, and the exit classes and
// messages of the failures the service causes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/file.h"
#include "base/strings.h"
#include "cli_keyring_fixtures.h"
#include "support/fakezolhsm.h"

namespace tolvane::clitest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tolvane::testing::FakeZolhsm;

// Requests of `fake` that carried any credential.
std::vector<std::string> credentialed(const FakeZolhsm& fake) {
  std::vector<std::string> out;
  for (const auto& q : fake.Requests()) {
    // One match is enough and a request is listed once however many it has. Bodies are searched
    // for the field name alone, so a password or refresh_token field counts whatever its value.
    if (!q.Header("Authorization").empty() || !q.Header("Kmzo-Api-Key").empty() ||
        q.Body.find("password") != std::string::npos || q.Body.find("refresh_token") != std::string::npos) {
      out.push_back(q.Method + " " + q.Path);
    }
  }
  return out;
}

// Each test gets a fresh Home and a fresh plain listener, so keyring files and logged requests do
// not carry over between tests.
class CliRemoteSafety : public ::testing::Test {
 protected:
  // Writes the keyring file directly, so the address checks of keyring add are not run. The token
  // can sit in the file because Home is in file mode by default. It returns void because
  // ASSERT_TRUE needs that.
  void writeKeyring(const std::string& name, const std::string& host, const std::string& zolauth = "") {
    ASSERT_TRUE(base::MkdirAll(h.ConfigHome() + "/keyrings", 0700));
    base::Json kr = base::Json::object();
    kr["name"] = name;
    kr["type"] = "zolhsm";
    kr["host"] = host;
    kr["authMethod"] = "apikey";
    kr["token"] = "api-key-1";
    // Left out rather than written empty, so the file reads as a keyring that has no authorization
    // address.
    if (!zolauth.empty()) kr["zolauth"] = zolauth;
    tolvane::testing::WriteText(h.KeyringFile(name), kr.dump(), 0600);
  }

  // Must stay declared before plain, whose initializer takes its folder from h.path(). Members are
  // destroyed in reverse order, so the listener is gone before the temporary folder is.
  Home h;
  // The plain listener: it stands as the proxy of every http address, so a
  // request to any of them would reach it.
  FakeZolhsm plain{FakeZolhsm::Options{.HTTPS = false, .Dir = h.path()}};
};

TEST_F(CliRemoteSafety, NoCredentialTravelsToAPlainHTTPServiceAddress) {
  plain.AddAPIKey("api-key-1");
  // Home unsets both spellings; these entries are applied after its own and hold only for the runs
  // they are passed to. No real service stands behind svc.example, a reserved name, so the proxy
  // is where a request would show up.
  std::map<std::string, std::optional<std::string>> proxied = {{"http_proxy", plain.URL()},
                                                               {"HTTP_PROXY", plain.URL()}};
  RunResult r = h.Run({"keyring", "add", "--type", "zolhsm", "--host", "http://svc.example:18080", "--auth-method",
                       "apikey", "--token-stdin", "-y", "--name", "clear"},
                      "api-key-1\n", proxied);
  EXPECT_EQ(r.ExitCode, 2) << r.Stdout << r.Stderr;
  EXPECT_THAT(r.Stderr, HasSubstr("plain http would send credentials unencrypted"));
  EXPECT_FALSE(base::PathExists(h.KeyringFile("clear"))) << "nothing saved";

  // A keyring file written by hand (or by an older version) is refused at use.
  writeKeyring("old", "http://svc.example:18080");
  r = h.Run({"keys", "--keyring", "old"}, "", proxied);
  EXPECT_NE(r.ExitCode, 0);
  r = h.Run({"sign", "--format", "raw", "--keyring", "old", "--key", "RSA signing key", "--data", "00"}, "", proxied);
  EXPECT_NE(r.ExitCode, 0);
  EXPECT_THAT(credentialed(plain), ::testing::IsEmpty());
  // Stricter than the check above: it also rules out a request without the key, such as the
  // discovery GET that an add can send first. The list above names the requests when it fails.
  EXPECT_EQ(plain.Requests().size(), 0u);
}

TEST_F(CliRemoteSafety, ADiscoveredPlainHTTPAuthorizationAddressNeverGetsThePassword) {
  FakeZolhsm tls{FakeZolhsm::Options{.HTTPS = true, .Dir = h.path()}};
  // Holds for every later run in this test. Without it the handshake would fail before the
  // discovery record is read, and the plain address in it would never be put to the test.
  h.SetEnv("SSL_CERT_FILE", tls.CAFile());
  // Both services know alice, so a sign-in at the plain one could succeed too. The exit code
  // cannot tell where the password went; the request log can.
  for (FakeZolhsm* f : {&tls, &plain}) f->AddUser("alice", "pw-alice");
  base::Json rec = base::Json::object();
  rec["zolauth"] = plain.AuthURL() + "/";
  rec["supportsKmzoApiKey"] = true;
  tls.SetDiscovery(FakeZolhsm::Discovery::JSON, rec);
  RunResult r = h.Run({"keyring", "add", "--type", "zolhsm", "--host", tls.URL(), "--username", "alice",
                       "--password-stdin", "--name", "pw"},
                      "pw-alice\n");
  // The bad discovery address does not fail the add: sign-in falls back to the authorization path
  // on the host the user gave, as the stored zolauth below shows.
  EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  EXPECT_THAT(credentialed(plain), ::testing::IsEmpty()) << "the password went to the plain listener";
  auto kr = base::ParseJSON(tolvane::testing::ReadText(h.KeyringFile("pw")));
  ASSERT_TRUE(kr) << r.Stderr;
  EXPECT_EQ((*kr).value("zolauth", ""), tls.URL() + "/zolauth/") << "the plain address is not stored";

  // A plain address saved by an older version never gets the refresh token.
  (*kr)["zolauth"] = plain.AuthURL() + "/";
  tolvane::testing::WriteText(h.KeyringFile("pw"), kr->dump(), 0600);
  // Makes the stored access token useless, so the next run needs the refresh token. With a valid
  // one, keys could succeed without contacting the authorization address.
  tls.ExpireAccessTokens();
  r = h.Run({"keys", "--keyring", "pw"});
  EXPECT_NE(r.ExitCode, 0);
  EXPECT_THAT(r.Stderr, HasSubstr("sign in again"));
  EXPECT_THAT(credentialed(plain), ::testing::IsEmpty()) << "the refresh token went to the plain listener";
}

TEST_F(CliRemoteSafety, LoopbackHTTPIsAnnouncedOnceInTextAndJSON) {
  plain.AddAPIKey("api-key-1");
  RunResult r = h.Run({"keyring", "add", "--type", "zolhsm", "--host", plain.URL(), "--auth-method", "apikey",
                       "--token-stdin", "-y", "--name", "dev"},
                      "api-key-1\n");
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  const std::string notice = "is plain http: the credentials sent to it travel unencrypted";
  EXPECT_THAT(r.Stderr, HasSubstr(notice));
  // Equal first and last positions mean one occurrence. This relies on the check above, since two
  // failed searches would be equal as well.
  EXPECT_EQ(r.Stderr.find(notice), r.Stderr.rfind(notice)) << "once: " << r.Stderr;
  RunResult jr;
  base::Json j = h.RunJSON({"keys", "--keyring", "dev"}, &jr);
  ASSERT_EQ(jr.ExitCode, 0) << jr.Stderr;
  ASSERT_TRUE(j.contains("warnings")) << j.dump();
  EXPECT_THAT(j["warnings"][0].get<std::string>(), HasSubstr(notice));
}

TEST_F(CliRemoteSafety, AHostileLabelReachesTheTerminalWithoutItsControlBytes) {
  plain.AddAPIKey("api-key-1");
  // ESC ] 0 up to BEL sets a window title, ESC [2J clears the screen, and c2 9b is the UTF-8 form
  // of U+009B, a one-character CSI. The literal is split before 1m because a hex escape takes in
  // every hex digit that follows it.
  plain.SetLabel("p256", "evil\x1b]0;PWNED\x07\x1b[2J\xc2\x9b" "1m key");
  writeKeyring("k", plain.URL());
  for (std::vector<std::string> args : {std::vector<std::string>{"keys", "--keyring", "k"},
                                        std::vector<std::string>{"keys", "show", "p256:k1", "--keyring", "k"}}) {
    RunResult r = h.Run(args);
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    std::string all = r.Stdout + r.Stderr;
    EXPECT_EQ(all.find('\x1b'), std::string::npos) << args[1] << ": ESC reached the terminal";
    EXPECT_EQ(all.find('\x07'), std::string::npos) << args[1] << ": BEL reached the terminal";
    // Searched as the two-byte pair, because 9b alone can be a continuation byte of an ordinary
    // UTF-8 character.
    EXPECT_EQ(all.find("\xc2\x9b"), std::string::npos) << args[1] << ": C1 CSI reached the terminal";
    // The doubled backslashes stand for single printed ones: control characters appear as visible
    // text and the rest of the label is unchanged.
    EXPECT_THAT(r.Stdout, HasSubstr("evil\\x1b]0;PWNED\\x07\\x1b[2J\\u009b1m key")) << r.Stdout;
  }
  // --json keeps the label as it is, escaped by JSON.
  RunResult jr;
  base::Json j = h.RunJSON({"keys", "--keyring", "k"}, &jr);
  bool found = false;
  // j is already parsed, so the JSON escapes are undone and the comparison is with the raw label.
  for (const auto& o : j["data"]) found = found || o.value("label", "") == "evil\x1b]0;PWNED\x07\x1b[2J\xc2\x9b" "1m key";
  EXPECT_TRUE(found) << jr.Stdout;
}

TEST_F(CliRemoteSafety, AListingOf800KeysWithCertificatesWorks) {
  plain.AddAPIKey("api-key-1");
  plain.AddListedKeys(800);
  writeKeyring("big", plain.URL());
  RunResult jr;
  base::Json j = h.RunJSON({"keys", "--keyring", "big"}, &jr);
  ASSERT_EQ(jr.ExitCode, 0) << jr.Stderr;
  size_t bulk = 0;
  // Only the added keys have this prefix; the listing also holds the fake's own keys, which must
  // not count towards the 800.
  for (const auto& o : j["data"]) bulk += o.value("label", "").starts_with("Bulk key ") ? 1 : 0;
  EXPECT_GE(bulk, 800u);
  // The answer is well past the 1 MiB that other answers may have.
  httplib::Client peek(plain.URL());
  // Asks the service directly, so the size is that of the raw answer and not of the program's
  // output. The limit is 1048576 bytes, about 1,311 for each of 800 keys.
  auto body = peek.Post("/zolhsm/api/getobjects", {{"Kmzo-Api-Key", "api-key-1"}}, "{}", "application/json");
  ASSERT_TRUE(body);
  EXPECT_GT(body->body.size(), size_t{1} << 20);
}

TEST_F(CliRemoteSafety, AnAPIKeyKeyringIsCheckedAtAddAndNotSavedWhenTLSFails) {
  FakeZolhsm tls{FakeZolhsm::Options{.HTTPS = true, .Dir = h.path()}};
  // The key is valid here, so a refused key cannot be the cause of the failure.
  tls.AddAPIKey("api-key-1");
  // Its root is not trusted here: the add fails before anything is saved or sent with the key.
  RunResult r = h.Run({"keyring", "add", "--type", "zolhsm", "--host", tls.URL(), "--auth-method", "apikey",
                       "--token-stdin", "-y", "--name", "bad"},
                      "api-key-1\n");
  EXPECT_EQ(r.ExitCode, 5) << r.Stderr;
  EXPECT_THAT(r.Stderr, HasSubstr("keyring not saved"));
  EXPECT_FALSE(base::PathExists(h.KeyringFile("bad")));
  EXPECT_THAT(credentialed(tls), ::testing::IsEmpty());
}

TEST_F(CliRemoteSafety, DeviceSignInWithoutATerminalSaysSo) {
  // Run with and without -y, since answering yes in advance must neither change the message nor
  // stand in for a terminal.
  for (std::vector<std::string> extra : {std::vector<std::string>{"-y"}, std::vector<std::string>{}}) {
    std::vector<std::string> args = {"keyring", "add", "--type", "zolhsm", "--host", plain.URL(), "--auth-method",
                                     "device", "--name", "dev"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = h.Run(args);
    EXPECT_EQ(r.ExitCode, 2) << r.Stderr;
    EXPECT_THAT(r.Stderr, HasSubstr("device sign-in needs an interactive terminal"));
    EXPECT_THAT(r.Stderr, Not(HasSubstr("provide --username/--password"))) << "not the hint of every other method";
  }
  // Covers both runs: the refusal comes before a device code is requested.
  EXPECT_EQ(plain.Count("/zolauth/authorize/device"), 0);
}

TEST_F(CliRemoteSafety, ServiceFailuresHaveTheirExitClassAndSayWhatHappened) {
  plain.AddAPIKey("api-key-1");
  writeKeyring("k", plain.URL());
  struct Case {
    const char* what;
    FakeZolhsm::Fault fault;
    int exit;
    std::string says;
  };
  // Undecodable JSON with status 200 shares exit 5 with 503 and 429, while the redirect exits 1. A
  // 307 asks the client to repeat the POST, body included, at another address.
  for (const Case& c : std::initializer_list<Case>{
           {"503", {.Status = 503, .Body = "down", .ContentType = "text/plain"}, 5, "unexpected status 503"},
           {"429", {.Status = 429, .Body = "slow down", .ContentType = "text/plain"}, 5, "unexpected status 429"},
           {"undecodable", {.Status = 200, .Body = "{not json", .ContentType = "application/json"}, 5,
            "decode response"},
           {"redirect", {.Status = 307, .Body = "", .ContentType = "text/plain"}, 1, "redirects are not followed"}}) {
    plain.Inject("/zolhsm/api/getobjects", c.fault);
    RunResult r = h.Run({"keys", "--keyring", "k"});
    EXPECT_EQ(r.ExitCode, c.exit) << c.what << ": " << r.Stderr;
    EXPECT_THAT(r.Stderr, HasSubstr(c.says)) << c.what;
    // The checks above are EXPECT, so a failing case still gets here and leaves no fault behind
    // for the next one.
    plain.ClearFaults();
  }
}

}  // namespace
}  // namespace tolvane::clitest
