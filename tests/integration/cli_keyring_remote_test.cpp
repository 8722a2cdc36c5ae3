// keyring add, keys and keyring rm against the local fake of the remote signing
// service: the API-key, password, service-account (JWT) and device roads, and
// the token's fate when an add does not finish, when a keyring is replaced,
// and when it is removed.

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"
#include "cli_keyring_fixtures.h"
#include "support/fakezolhsm.h"

namespace tolvane::clitest {
namespace {

using tolvane::testing::FakeZolhsm;

class CliKeyringRemote : public ::testing::Test {
 protected:
  CliKeyringRemote() : fake(FakeZolhsm::Options{.HTTPS = false, .Dir = h.File("fake")}) {}

  RunResult add(std::vector<std::string> args, const std::string& in = "") {
    args.insert(args.begin(), {"keyring", "add", "--type", "zolhsm", "--host", fake.URL()});
    return h.Run(args, in);
  }
  int revocations() const { return fake.Count("/zolauth/revoke/token"); }
  base::Json keyringJSON(const std::string& name) const {
    auto j = base::ParseJSON(tolvane::testing::ReadText(h.KeyringFile(name)));
    return j ? *j : base::Json();
  }

  Home h;
  FakeZolhsm fake;
};

TEST_F(CliKeyringRemote, APIKeyRoadChecksTheAddressWithoutTheKeyThenSaves) {
  fake.AddAPIKey("key-123");
  fake.ClearLog();
  RunResult r = add({"--auth-method", "apikey", "--token", "key-123", "--name", "api"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  // No sign-in: discovery (without the key) reaches the address before the
  // save, then the key listing of the integration suggestions.
  std::vector<std::string> paths;
  for (const auto& q : fake.Requests()) paths.push_back(q.Method + " " + q.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"GET /zolhsm/api/ishsm", "POST /zolhsm/api/getobjects"}));
  EXPECT_EQ(fake.Requests()[0].Header("Kmzo-Api-Key"), "") << "discovery carries no credential";
  EXPECT_TRUE(contains(r.Stderr, "--token puts the token on the command line")) << r.Stderr;
  EXPECT_TRUE(contains(r.Stderr, "use --token-stdin or TOLVANE_TOKEN instead")) << r.Stderr;
  EXPECT_FALSE(contains(r.Stderr, "key-123"));
  base::Json kr = keyringJSON("api");
  EXPECT_EQ(kr["authMethod"], "apikey");
  EXPECT_EQ(kr["host"], fake.URL());

  RunResult jr;
  base::Json list = h.RunJSON({"keyring"}, &jr);
  EXPECT_EQ(list["data"][0]["secretsSet"], base::Json::parse(R"(["token"])"));
  EXPECT_FALSE(contains(jr.Stdout, "key-123"));

  base::Json keys = h.RunJSON({"keys"}, &jr);
  ASSERT_EQ(jr.ExitCode, 0) << jr.Stderr;
  EXPECT_GE(keys["data"].size(), 7u);
  // A certificate alone that may sign is a certificate, not a key.
  r = h.Run({"keys"});
  EXPECT_TRUE(contains(r.Stdout, "· Fake Service Root  cert · ")) << r.Stdout;
  EXPECT_TRUE(contains(r.Stdout, "· RSA signing key  key+cert · RSA 2048")) << r.Stdout;
  r = h.Run({"keys", "show", "Fake Service Root"});
  EXPECT_TRUE(contains(r.Stdout, "Type:            Public Key, Certificate\n")) << r.Stdout;

  r = add({"--auth-method", "apikey", "--name", "api2"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_TRUE(contains(r.Stderr, "--token required for API key authentication")) << r.Stderr;
  r = h.Run({"keyring", "add", "--type", "zolhsm", "--host", fake.URL(), "--name", "x"});
  EXPECT_TRUE(contains(r.Stderr, "provide --username/--password for OAuth")) << r.Stderr;
}

TEST_F(CliKeyringRemote, PasswordRoadKeepsTheTokensAsSecrets) {
  fake.AddUser("alice", "pw-alice");
  RunResult r = add({"--username", "alice", "--password-stdin", "--name", "pw"}, "pw-alice\n");
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout,
            "Authenticating...\nAuthentication successful.\n\n  ✓ Added keyring \"pw\"\n"
            "\nSet up integrations to use this keyring:\n"
            "  tolvane ksp install --keyring pw   # recommended: a signing certificate is available for Authenticode\n"
            "  tolvane gpg install --keyring pw   # recommended: a signing key without a certificate was found\n"
            "  tolvane git install --keyring pw\n");
  base::Json kr = keyringJSON("pw");
  ASSERT_TRUE(kr.contains("token"));
  EXPECT_TRUE(fake.TokenValid(kr["token"]));
  EXPECT_EQ(kr["zolauth"], fake.URL() + "/zolauth/");
  EXPECT_FALSE(kr.contains("authMethod"));
  RunResult jr;
  base::Json list = h.RunJSON({"keyring"}, &jr);
  EXPECT_EQ(list["data"][0]["secretsSet"], base::Json::parse(R"(["token","refreshToken"])"));
  EXPECT_FALSE(contains(jr.Stdout, kr["token"].get<std::string>()));
  std::string trace = tolvane::testing::ReadText(h.ConfigHome() + "/trace.jsonl");
  EXPECT_FALSE(contains(trace, "pw-alice"));
  EXPECT_FALSE(contains(trace, kr["token"].get<std::string>()));

  // Under --json neither progress line reaches standard output.
  base::Json j = h.RunJSON({"keyring", "add", "--type", "zolhsm", "--host", fake.URL(), "--username", "alice",
                            "--password-stdin", "--name", "pw2"},
                           &jr, "pw-alice\n");
  EXPECT_EQ(jr.ExitCode, 0) << jr.Stderr;
  EXPECT_EQ(j["data"]["added"], "pw2");

  r = add({"--username", "alice", "--name", "nopw"});
  EXPECT_TRUE(contains(r.Stderr, "--password required (or run interactively to be prompted)")) << r.Stderr;
}

TEST_F(CliKeyringRemote, AnAddThatDoesNotFinishRevokesItsNewToken) {
  fake.AddUser("alice", "pw-alice");
  std::string old = fake.IssueAccessToken();
  ASSERT_EQ(add({"--token", old, "--name", "team"}).ExitCode, 0);
  // The old keyring knows where to revoke.
  base::Json kr = keyringJSON("team");
  kr["zolauth"] = fake.URL() + "/zolauth/";
  tolvane::testing::WriteText(h.KeyringFile("team"), kr.dump(), 0600);

  // An existing name without --yes: nothing replaced, the sign-in's token revoked.
  RunResult r = add({"--username", "alice", "--password-stdin", "--name", "team"}, "pw-alice\n");
  EXPECT_EQ(r.ExitCode, 8) << r.Stderr;
  EXPECT_EQ(revocations(), 1);
  EXPECT_TRUE(fake.TokenValid(old)) << "the existing keyring's token stays";
  EXPECT_EQ(keyringJSON("team")["token"], old);

  // A save that fails (the file's place is taken by a folder): the new token is
  // revoked, the replaced keyring's is not.
  std::string yaml = h.ConfigHome() + "/keyrings/team.yaml";
  ASSERT_EQ(::rename(h.KeyringFile("team").c_str(), yaml.c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(h.KeyringFile("team"), 0700));
  r = add({"--username", "alice", "--password-stdin", "--name", "team", "--yes"}, "pw-alice\n");
  EXPECT_NE(r.ExitCode, 0);
  EXPECT_TRUE(contains(r.Stderr, "save config: ")) << r.Stderr;
  EXPECT_EQ(revocations(), 2);
  EXPECT_TRUE(fake.TokenValid(old)) << "a failed save revokes nothing it was to replace";
  ASSERT_EQ(::rmdir(h.KeyringFile("team").c_str()), 0);
  ASSERT_EQ(::rename(yaml.c_str(), h.KeyringFile("team").c_str()), 0);

  // Replaced with --yes: the old token is revoked once the new keyring is saved.
  r = add({"--username", "alice", "--password-stdin", "--name", "team", "--yes"}, "pw-alice\n");
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_TRUE(contains(r.Stdout, "Revoking existing token for \"team\"...\nToken revoked.\n")) << r.Stdout;
  EXPECT_FALSE(fake.TokenValid(old));
  std::string fresh = keyringJSON("team")["token"];
  EXPECT_TRUE(fake.TokenValid(fresh));
  EXPECT_EQ(h.Run({"keys", "--keyring", "team"}).ExitCode, 0);
}

TEST_F(CliKeyringRemote, KeyringRmRevokesOnlyTheStoredTokenAndOnlyWhenTheFileCanGo) {
  std::string stored = fake.IssueAccessToken(), shared = fake.IssueAccessToken();
  ASSERT_EQ(add({"--token", stored, "--name", "ci"}).ExitCode, 0);
  base::Json kr = keyringJSON("ci");
  kr["zolauth"] = fake.URL() + "/zolauth/";
  tolvane::testing::WriteText(h.KeyringFile("ci"), kr.dump(), 0600);

  // A file that cannot be removed: nothing is undone, no token revoked.
  if (tolvane::testing::Run({"chattr", "+i", h.KeyringFile("ci")}).ExitCode == 0) {
    RunResult r = h.Run({"keyring", "rm", "ci", "--yes"});
    (void)tolvane::testing::Run({"chattr", "-i", h.KeyringFile("ci")});
    EXPECT_NE(r.ExitCode, 0);
    EXPECT_EQ(revocations(), 0) << r.Stdout << r.Stderr;
    EXPECT_TRUE(fake.TokenValid(stored));
    EXPECT_TRUE(base::PathExists(h.KeyringFile("ci")));
  } else {
    ADD_FAILURE() << "chattr +i is not available here: the unremovable-file case did not run";
  }

  // TOLVANE_TOKEN stands in for the token in this run; the stored one is revoked.
  RunResult r = h.Run({"keyring", "rm", "ci", "--yes"}, "", {{"TOLVANE_TOKEN", shared}});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_TRUE(contains(r.Stdout, "Revoking existing token for \"ci\"...\nToken revoked.\n")) << r.Stdout;
  EXPECT_FALSE(fake.TokenValid(stored));
  EXPECT_TRUE(fake.TokenValid(shared)) << "a token shared through the environment is never revoked";
  EXPECT_FALSE(base::PathExists(h.KeyringFile("ci")));
}

EVP_PKEY* readKey(const std::string& path) {
  std::string pem = tolvane::testing::ReadText(path);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return k;
}

TEST_F(CliKeyringRemote, ServiceAccountRoadKeepsItsKeyInTheHomeOnly) {
  // A client ID that reaches out of the home is made safe as a file name.
  RunResult r = add({"--client-id", "../../svc/a", "--name", "sa"});
  EXPECT_NE(r.ExitCode, 0) << "this service account is not registered yet";
  std::string keyPath = h.ConfigHome() + "/svc-a.pem";
  EXPECT_TRUE(contains(r.Stdout, "Generating ECDSA P-256 key pair...\nPrivate key saved to: " + keyPath + "\n"))
      << r.Stdout;
  ASSERT_TRUE(base::PathExists(keyPath));
  EXPECT_EQ(fileMode(keyPath), 0600);
  EXPECT_FALSE(base::PathExists(h.path() + "/svc"));
  EXPECT_FALSE(base::PathExists(h.KeyringFile("sa")));

  // Another run for the same client never replaces that key.
  std::string before = tolvane::testing::ReadText(keyPath);
  r = add({"--client-id", "../../svc/a", "--name", "sa"});
  EXPECT_EQ(r.ExitCode, 2) << r.Stderr;
  EXPECT_TRUE(contains(r.Stderr, "save key: " + keyPath + " already exists")) << r.Stderr;
  EXPECT_TRUE(contains(r.Stderr, "--key-file " + keyPath)) << r.Stderr;
  EXPECT_EQ(tolvane::testing::ReadText(keyPath), before);

  // With the key registered, the kept key file signs in, and the keyring records it.
  EVP_PKEY* k = readKey(keyPath);
  ASSERT_NE(k, nullptr);
  fake.RegisterServiceAccount("../../svc/a", k);
  EVP_PKEY_free(k);
  r = add({"--client-id", "../../svc/a", "--key-file", keyPath, "--name", "sa"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_TRUE(contains(r.Stdout, "Authentication successful.\n")) << r.Stdout;
  base::Json kr = keyringJSON("sa");
  EXPECT_EQ(kr["keyFile"], keyPath);
  EXPECT_EQ(kr["clientId"], "../../svc/a");
  EXPECT_TRUE(fake.TokenValid(kr["token"]));

  r = add({"--client-id", "x", "--key-file", h.File("nokey.pem"), "--name", "sb"});
  EXPECT_NE(r.ExitCode, 0);
  EXPECT_TRUE(contains(r.Stderr, "load key: ")) << r.Stderr;
}

TEST_F(CliKeyringRemote, DeviceRoadInAnInteractiveRun) {
  tolvane::testing::RequireProgram("script", "bsdutils");
  // A stand-in browser that records the address it was given.
  std::string bin = h.File("bin");
  ASSERT_TRUE(base::MkdirAll(bin, 0700));
  tolvane::testing::WriteText(bin + "/xdg-open", "#!/bin/sh\necho \"$1\" > " + h.File("opened") + "\n", 0755);
  fake.SetDeviceInterval(1);
  fake.SetDeviceScript({"authorization_pending"});
  std::string cmd = program() + " keyring add --type zolhsm --host " + fake.URL() +
                    " --auth-method device --name dev";
  // "q" closes the integration suggestions that follow the add.
  RunResult r = h.RunProgram({"script", "-qec", cmd, "/dev/null"}, "q",
                      {{"TOLVANE_INTERACTIVE", "1"}, {"PATH", bin + ":/usr/bin:/bin"}, {"TERM", "dumb"}});
  EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  EXPECT_TRUE(contains(r.Stdout, "Connected to Sablewick.")) << r.Stdout;
  EXPECT_TRUE(contains(r.Stdout, "Your authorization code: ")) << r.Stdout;
  EXPECT_TRUE(contains(r.Stdout, "Authorization successful.")) << r.Stdout;
  EXPECT_TRUE(contains(r.Stdout, "Added keyring \"dev\"")) << r.Stdout;
  EXPECT_TRUE(contains(r.Stdout, "Recommended integrations")) << r.Stdout;
  EXPECT_TRUE(base::PathExists(h.File("opened"))) << "the verification address went to the browser";
  base::Json kr = keyringJSON("dev");
  ASSERT_TRUE(kr.is_object());
  EXPECT_TRUE(fake.TokenValid(kr.value("token", "")));
}

}  // namespace
}  // namespace tolvane::clitest
