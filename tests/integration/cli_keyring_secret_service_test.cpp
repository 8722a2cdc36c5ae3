// Keyring commands in the default home, whose secrets go to the real Secret
// Service: a private session bus with gnome-keyring's secrets component, and
// secret-tool as the independent reader. The runs happen in a child of this
// program started inside that session.

#include <unistd.h>

#include <climits>

#include <gtest/gtest.h>

#include "cli_keyring_fixtures.h"
#include "support/fakezolhsm.h"
#include "support/softhsm.h"

namespace tolvane::clitest {
namespace {

constexpr const char* kInner = "TOLVANE_CLI_KEYRING_INNER";

TEST(CliKeyringSecretService, SecretsLiveInTheStoreAndLeaveWithTheKeyring) {
  if (std::getenv(kInner)) {
    Home h(/*fileMode=*/false);
    // The session's own bus and runtime folder, not the fixture's.
    for (const char* v : {"HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) h.SetEnv(v, std::getenv(v));
    std::string dir = h.File("keys");
    RunResult r = h.Run({"keyring", "add", "--type", "file", "--path", dir, "--name", "vault", "--password-stdin"},
                        "store-pw\n");
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    std::string home = std::string(std::getenv("XDG_CONFIG_HOME")) + "/tolvane";
    std::string file = tolvane::testing::ReadText(home + "/keyrings/vault.json");
    EXPECT_FALSE(contains(file, "store-pw")) << file;
    std::string account = home + "|vault:password";
    EXPECT_EQ(tolvane::testing::SecretTool({"lookup", "target", "tolvane:" + account}), "store-pw");

    RunResult jr;
    base::Json list = h.RunJSON({"keyring"}, &jr);
    EXPECT_EQ(list["data"][0]["secretsSet"], base::Json::parse(R"(["password"])"));
    EXPECT_FALSE(contains(jr.Stdout + jr.Stderr, "store-pw"));

    // The stored password protects the keys the keyring makes and opens.
    r = h.Run({"generate", "-a", "ECDSA P-256", "-l", "sealed"});
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_EQ(labels(h.RunJSON({"keys"})), (std::vector<std::string>{"sealed"}));

    // The token from the sign-in, and a token PIN, go to the store as well.
    tolvane::testing::FakeZolhsm fake({.HTTPS = false, .Dir = h.File("fake")});
    fake.AddUser("bob", "pw-bob");
    r = h.Run({"keyring", "add", "--type", "zolhsm", "--host", fake.URL(), "--username", "bob", "--password-stdin",
               "--name", "remote"},
              "pw-bob\n");
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    std::string token = tolvane::testing::SecretTool({"lookup", "target", "tolvane:" + home + "|remote:token"});
    EXPECT_TRUE(fake.TokenValid(token));
    EXPECT_FALSE(contains(tolvane::testing::ReadText(home + "/keyrings/remote.json"), token));
    EXPECT_EQ(h.Run({"keys", "--keyring", "remote"}).ExitCode, 0);

    tolvane::testing::SoftHSM hsm;
    ASSERT_TRUE(hsm.InitToken("ss", "4321"));
    ASSERT_TRUE(hsm.GenerateKeyPair("ss", "4321", "EC:prime256v1", "01", "token-key"));
    r = h.Run({"keyring", "add", "--type", "pkcs11", "--library", hsm.Module(), "--token-label", "ss", "--name", "hsm",
               "--password-stdin"},
              "4321\n");
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_EQ(tolvane::testing::SecretTool({"lookup", "target", "tolvane:" + home + "|hsm:password"}), "4321");
    EXPECT_EQ(labels(h.RunJSON({"keys", "--keyring", "hsm"})), (std::vector<std::string>{"token-key"}));

    r = h.Run({"keyring", "rm", "vault", "--yes"});
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_EQ(tolvane::testing::SecretTool({"lookup", "target", "tolvane:" + account}), "") << "the secret left with the keyring";
    std::string trace = tolvane::testing::ReadText(home + "/trace.jsonl");
    EXPECT_FALSE(contains(trace, "store-pw"));
    return;
  }
  tolvane::testing::TempDir tmp;
  auto r = tolvane::testing::RunInPrivateKeyring(tmp, kInner, "CliKeyringSecretService.SecretsLiveInTheStoreAndLeaveWithTheKeyring");
  EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  EXPECT_TRUE(contains(r.Stdout, "[  PASSED  ] 1 test")) << r.Stdout;
}

}  // namespace
}  // namespace tolvane::clitest
