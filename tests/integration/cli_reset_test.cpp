// reset as a user runs it: in a temporary home it removes exactly what tolvane
// wrote (keyrings, settings, trace, git signing in a real repository, left-over
// temporary files) and stops the PKCS#11 daemon serving that home, leaving the
// key folder outside it alone; homes it could not own (a foreign file, $HOME,
// the current folder, the root) are refused with nothing removed; in the
// default home the keyring secrets leave the real Secret Service (secret-tool
// on a private session bus) while the user's certificate stores and registry
// hive there stay. In process, with scripted git records, a record
// that cannot be removed is one of the collected errors.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"
#include "cli/core/cli.h"
#include "cli/core/cli_keyhooks.h"
#include "cli_keyring_fixtures.h"

namespace tolvane::clitest {
namespace {

using tolvane::testing::ReadText;
using tolvane::testing::WriteText;

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.insert(n);
  }
  ::closedir(d);
  return out;
}

bool alive(pid_t pid) {
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// A daemon of the built program in the fixture's environment, detached; its pid
// once its pipe is there.
pid_t startDaemon(const Home& h, const std::string& args, const std::string& pipePrefix) {
  RunResult r = h.RunProgram({"sh", "-c", "\"$0\" " + args + " >/dev/null 2>&1 & echo $!", program()});
  pid_t pid = static_cast<pid_t>(std::atoi(r.Stdout.c_str()));
  EXPECT_GT(pid, 0) << r.Stderr;
  for (int i = 0; i < 600; ++i) {
    for (const std::string& n : entries(h.File("run/tolvane"))) {
      if (n.starts_with(pipePrefix) && !n.ends_with(".lock")) return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "no daemon pipe";
  return pid;
}

TEST(CliReset, RemovesExactlyWhatTolvaneWrote) {
  tolvane::testing::RequireProgram("git", "git");
  Home h;
  std::string keys = h.File("keys");
  ASSERT_EQ(h.Run({"keyring", "add", "--type", "file", "--path", keys, "--name", "k1"}).ExitCode, 0);
  ASSERT_EQ(h.Run({"generate", "-a", "ECDSA P-256", "-l", "release"}).ExitCode, 0);
  std::string repo = h.File("repo");
  ASSERT_EQ(h.RunProgram({"git", "init", "-q", repo}).ExitCode, 0);
  RunResult r = h.Run({"git", "setup", "--repo", repo, "--keyring", "k1", "--key", "release", "--yes"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  std::string home = h.ConfigHome();
  // What tolvane's writers may leave behind: a service-account key and a
  // temporary file of the atomic writer.
  WriteText(home + "/svc-1.pem", "-----BEGIN EC PRIVATE KEY-----\n", 0600);
  WriteText(home + "/.settings.json.tmp0a1b2c3d4e", "{}", 0600);
  for (const char* e : {"keyrings", "settings.json", "trace.jsonl", "git-instances"}) {
    ASSERT_TRUE(entries(home).count(e)) << e;
  }

  // Not confirmed: nothing changes.
  std::set<std::string> before = entries(home);
  base::Json env = h.RunJSON({"reset"}, &r);
  EXPECT_EQ(r.ExitCode, 8);
  EXPECT_EQ(env["error"]["code"], "NOTHING_DONE");
  EXPECT_EQ(entries(home), before);

  pid_t daemon = startDaemon(h, "pkcs11 daemon --idle 5m", "tolvane-pkcs11-");
  ASSERT_TRUE(alive(daemon));

  r = h.Run({"reset", "--yes"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  EXPECT_TRUE(contains(r.Stdout, "Stopped the PKCS#11 daemon.")) << r.Stdout;
  EXPECT_TRUE(contains(r.Stdout, "Removed git signing from 1 repository.")) << r.Stdout;
  EXPECT_TRUE(contains(r.Stdout, "✓ Removed " + home + "\n")) << r.Stdout;
  EXPECT_TRUE(r.Stdout.ends_with("✓ Reset complete. No client state remains.\n")) << r.Stdout;
  EXPECT_FALSE(base::PathExists(home));
  EXPECT_FALSE(alive(daemon)) << "the daemon would go on serving the removed keyring";
  if (alive(daemon)) ::kill(daemon, SIGTERM);
  // Outside the home: the keys stay, git's own configuration loses the signing.
  EXPECT_EQ(entries(keys), (std::set<std::string>{"release.p12"}));
  EXPECT_NE(h.RunProgram({"git", "-C", repo, "config", "--local", "tolvane.key"}).ExitCode, 0);
  EXPECT_NE(h.RunProgram({"git", "-C", repo, "config", "--local", "gpg.format"}).ExitCode, 0);

  // A home that is not there: nothing to remove, success.
  env = h.RunJSON({"reset", "--yes"}, &r);
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(env["data"], base::Json::parse("{\"reset\":true,\"removed\":\"" + home + "\"}"));
}

TEST(CliReset, RefusesHomesItCouldNotOwn) {
  Home h;
  ASSERT_EQ(h.Run({"keyring", "add", "--type", "file", "--path", h.File("keys"), "--name", "k1"}).ExitCode, 0);
  std::string home = h.ConfigHome();
  WriteText(home + "/notes.txt", "mine");
  std::set<std::string> before = entries(home);
  std::set<std::string> top = entries(h.path());

  struct Case {
    std::string name, tolvaneHome, dir, want;
  };
  for (const Case& c : std::vector<Case>{
           {"foreign entry", home, "", "holds entries that tolvane did not write: notes.txt"},
           {"$HOME", h.path(), "", "is your home folder"},
           {"current folder", home, home, "is the current folder"},
           {"dot", ".", "", "the configuration home is the current folder"},
           {"root", "/", "", "is the root folder"},
       }) {
    RunResult r;
    std::map<std::string, std::optional<std::string>> extra = {{"TOLVANE_HOME", c.tolvaneHome}};
    tolvane::testing::RunOptions o;
    std::vector<std::string> args = {program(), "reset", "--yes", "--json"};
    if (!c.dir.empty()) {
      // Run from inside the folder.
      r = h.RunProgram({"sh", "-c", "cd \"$1\" && exec \"$0\" reset --yes --json", program(), c.dir}, "", extra);
    } else {
      r = h.RunProgram(args, "", extra);
    }
    EXPECT_EQ(r.ExitCode, 2) << c.name << "\n" << r.Stdout << r.Stderr;
    auto env = base::ParseJSON(r.Stdout);
    ASSERT_TRUE(env.has_value()) << c.name << r.Stdout;
    EXPECT_EQ((*env)["error"]["code"], "USAGE") << c.name;
    EXPECT_TRUE(contains((*env)["error"]["message"].get<std::string>(), c.want)) << c.name << "\n" << r.Stdout;
    EXPECT_EQ(entries(home), before) << c.name;
    EXPECT_EQ(entries(h.path()), top) << c.name;
  }
}

// ---------------------------------------------------------------------------
// The default home and the real Secret Service.

constexpr const char* kInner = "TOLVANE_CLI_RESET_INNER";

TEST(CliReset, SecretServiceEntriesLeaveWithTheDefaultHome) {
  if (std::getenv(kInner)) {
    Home h(/*fileMode=*/false);
    for (const char* v : {"HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) h.SetEnv(v, std::getenv(v));
    std::string home = std::string(std::getenv("XDG_CONFIG_HOME")) + "/tolvane";
    RunResult r = h.Run({"keyring", "add", "--type", "file", "--path", h.File("keys"), "--name", "vault",
                         "--password-stdin"},
                        "store-pw\n");
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    std::string target = "tolvane:" + home + "|vault:password";
    ASSERT_TRUE(contains(tolvane::testing::SecretTool({"search", "target", target}), "store-pw"));
    ASSERT_EQ(h.Run({"generate", "-a", "ECDSA P-256", "-l", "sealed"}).ExitCode, 0);
    // The user's own certificate stores and registry hive lie here too; they stay.
    ASSERT_TRUE(base::MkdirAll(home + "/certstores", 0700));
    ASSERT_TRUE(base::MkdirAll(home + "/registry", 0700));
    WriteText(home + "/registry/HKCU.json", "{}", 0600);

    r = h.Run({"reset", "--yes"});
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
    EXPECT_TRUE(contains(r.Stdout, "Reset complete. No client state remains.")) << r.Stdout;
    EXPECT_EQ(tolvane::testing::SecretTool({"search", "--all", "target", target}), "");
    EXPECT_EQ(tolvane::testing::SecretTool({"lookup", "target", target}), "");
    EXPECT_EQ(entries(home), (std::set<std::string>{"certstores", "registry"}));
    EXPECT_EQ(ReadText(home + "/registry/HKCU.json"), "{}");
    return;
  }
  tolvane::testing::TempDir tmp;
  auto r = tolvane::testing::RunInPrivateKeyring(tmp, kInner, "CliReset.SecretServiceEntriesLeaveWithTheDefaultHome");
  EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  EXPECT_TRUE(contains(r.Stdout, "[  PASSED  ] 1 test")) << r.Stdout;
}

// ---------------------------------------------------------------------------
// In process, with git records that the test scripts.

TEST(CliReset, AFailedGitRecordRemovalIsCollected) {
  tolvane::testing::TempDir tmp;
  tolvane::testing::ScopedEnv env;
  env.Set("TOLVANE_HOME", tmp.File("home"));
  env.Set("XDG_CONFIG_HOME", tmp.File("config"));
  env.Set("XDG_RUNTIME_DIR", tmp.File("run"));
  env.Set("HOME", tmp.path());
  (void)base::MkdirAll(tmp.File("home/keyrings"), 0700);
  (void)base::MkdirAll(tmp.File("run"), 0700);
  std::vector<std::string> asked;
  cli::setGitRecordHooks(
      [] {
        cli::gitSigningRecord r;
        r.Repo = "/srv/repo";
        r.Keyring = "k1";
        r.Key = "release";
        return base::Result<std::vector<cli::gitSigningRecord>>(std::vector<cli::gitSigningRecord>{r});
      },
      [&](const cli::gitSigningRecord& r) -> base::Status {
        asked.push_back(r.Repo);
        return base::Fail(std::string("config is locked"));
      });

  std::optional<cli::CliRun> cliRun;
  cliRun.emplace();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  base::Status st = cli::Execute(*cliRun, {"reset", "--yes", "--json"});
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  cli::setGitRecordHooks({}, {});

  EXPECT_EQ(asked, (std::vector<std::string>{"/srv/repo"}));
  EXPECT_EQ(cli::ExitCode(st), 1);
  auto j = base::ParseJSON(out);
  ASSERT_TRUE(j.has_value()) << out;
  EXPECT_EQ((*j)["error"]["message"], "reset completed with 1 error");
  EXPECT_EQ((*j)["data"]["reset"], false);
  EXPECT_EQ((*j)["data"]["errors"],
            base::Json::parse(R"(["remove git signing for /srv/repo: config is locked"])"));
  EXPECT_TRUE(contains(err, "✗ remove git signing for /srv/repo: config is locked")) << err;
  EXPECT_FALSE(base::PathExists(tmp.File("home"))) << "the other steps ran";

  // In text the count covers only the removals that worked.
  cli::setGitRecordHooks(
      [] {
        cli::gitSigningRecord r;
        r.Global = true;
        return base::Result<std::vector<cli::gitSigningRecord>>(std::vector<cli::gitSigningRecord>{r});
      },
      [](const cli::gitSigningRecord&) -> base::Status { return base::Fail(std::string("no global config")); });
  cliRun.emplace();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  st = cli::Execute(*cliRun, {"reset", "--yes"});
  out = ::testing::internal::GetCapturedStdout();
  err = ::testing::internal::GetCapturedStderr();
  cli::setGitRecordHooks({}, {});
  EXPECT_EQ(cli::ExitCode(st), 1);
  EXPECT_TRUE(contains(out, "Removed git signing from 0 repositories.")) << out;
  EXPECT_TRUE(contains(err, "✗ remove git signing for global: no global config")) << err;
}

}  // namespace
}  // namespace tolvane::clitest
