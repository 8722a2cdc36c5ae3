// Caller detection over real processes: a stand-in gpg started by a shell.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "drivers/gpg/gpg.h"
#include "platform/proc.h"
#include "support/proc.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::IsOk;

namespace tolvane::drivers::gpg {
namespace {

TEST(GPGCaller, BaseNames) {
  EXPECT_EQ(processBaseName("C:\\Program Files\\Git\\usr\\bin\\bash.exe"), "bash");
  EXPECT_EQ(processBaseName("/usr/bin/Explorer.EXE"), "explorer");
  EXPECT_EQ(processBaseName("gpg"), "gpg");
  // Only the last path component loses its ".exe"; the one in the directory name is left alone.
  EXPECT_EQ(processBaseName("/opt/x.exe/tool"), "tool");
}

TEST(GPGCaller, ParentOrGPGItself) {
  struct Case {
    std::string_view parentExe, parentCmd;
    bool wantGPG;
  };
  // gpg itself is expected when the parent is a shell, gpg-agent or has no command line. The two
  // git rows differ only in that command line, so they isolate the last condition.
  for (const Case& c : std::initializer_list<Case>{
           {"C:\\Program Files\\Git\\usr\\bin\\bash.exe", "bash -c x", true},
           {"C:\\Tools\\signtool-wrapper.exe", "signtool-wrapper sign a.exe", false},
           {"C:\\Windows\\Explorer.EXE", "explorer", true},
           {"/usr/bin/gpg-agent", "gpg-agent --daemon", true},
           {"/usr/bin/tmux: server", "tmux", true},
           {"/usr/bin/git", "", true},
           {"/usr/bin/git", "git commit -S", false},
       }) {
    keyring::CallerInfo got = callerFor("/usr/bin/gpg", "gpg -bsau KEY", c.parentExe, c.parentCmd);
    if (c.wantGPG) {
      EXPECT_EQ(got.Executable, "/usr/bin/gpg") << c.parentExe;
      EXPECT_EQ(got.CommandLine, "gpg -bsau KEY") << c.parentExe;
    } else {
      EXPECT_EQ(got.Executable, c.parentExe);
      EXPECT_EQ(got.CommandLine, c.parentCmd);
    }
  }
}

// A copy of sh named gpg, kept running; its arguments hold a passphrase.
struct FakeGPG {
  // Declared before the child so that it is destroyed after it: members go in reverse order.
  tolvane::testing::TempDir dir;
  std::string exe;
  std::optional<platform::Child> child;

  FakeGPG(const std::vector<std::string>& launcher, const std::string& parentScript) {
    ::chmod(dir.path().c_str(), 0755);  // another user runs it too
    // The copy's own path is what the tests compare with, so a real gpg running on the machine
    // cannot be mistaken for it.
    exe = dir.File("gpg");
    auto sh = base::ReadFile("/bin/sh");
    EXPECT_TRUE(sh);
    EXPECT_TRUE(base::WriteFile(exe, *sh));
    ::chmod(exe.c_str(), 0755);
    platform::Command cmd;
    std::vector<std::string> args = launcher;
    // After "-c" and the script, sh takes "parent" as $0 and the path of the copy as $1, which the
    // script then runs. A launcher, if given, comes first and starts the shell.
    args.insert(args.end(), {"/bin/sh", "-c", parentScript, "parent", exe});
    cmd.Path = args[0];
    cmd.Args = args;
    auto c = platform::Start(cmd);
    EXPECT_THAT(c, IsOk());
    if (c) child.emplace(std::move(*c));
  }

  // The gpg under the shell, once it runs.
  pid_t gpgPid() {
    // Polls every 10 ms, for 3,000 rounds or about 30 seconds, since the processes start in their
    // own time.
    for (int i = 0; i < 3000; i++) {
      for (pid_t p : {childOf(child->Pid()), childOf(childOf(child->Pid()))}) {
        auto img = platform::ProcessImagePath(p);
        auto args = platform::ProcessArgs(p);
        // A freshly forked child still shows the shell's image, so the path has to match the copy
        // before the pid counts. The pid is kept in gpg_ for the destructor.
        if (img && *img == exe && args && args->size() > 3) return gpg_ = p;
      }
      ::usleep(10000);
    }
    ADD_FAILURE() << "the stand-in gpg did not start";
    return 0;
  }

  // Returns 0 when there is no child or no snapshot; with several children the last one listed
  // wins.
  static pid_t childOf(pid_t parent) {
    pid_t found = 0;
    auto snap = platform::ProcessSnapshot();
    if (!snap) return 0;
    for (const auto& e : *snap) {
      if (e.ParentPid == parent) found = e.Pid;
    }
    return found;
  }

  ~FakeGPG() {
    // Killing the shell would leave its child looping, so the gpg is killed by its own pid. The
    // test for 0 matters because kill(0, ...) signals the caller's whole process group.
    if (gpg_ > 0) ::kill(gpg_, SIGKILL);
    if (child) (void)child->Kill();
  }

  pid_t gpg_ = 0;
};

// The closing ":" gives the shell something left to do, so it stays as the parent instead of
// replacing itself with its last command. The words after the inner script are plain arguments
// that the loop ignores but the process list shows.
const std::string kScript = "\"$1\" -c 'while :; do sleep 1; done' gpg --batch --passphrase hunter2 -bsau KEY; :";

TEST(GPGCaller, ShellParentReportsGPGWithMaskedCommandLine) {
  FakeGPG g({}, kScript);
  pid_t gpg = g.gpgPid();
  ASSERT_GT(gpg, 0);
  auto c = callerAmong({gpg});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Executable, g.exe);
  EXPECT_EQ(c->CommandLine.find("hunter2"), std::string::npos) << c->CommandLine;
  EXPECT_NE(c->CommandLine.find("--passphrase ***"), std::string::npos) << c->CommandLine;
}

TEST(GPGCaller, OtherUsersGPGIsPassedOver) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  if (tolvane::testing::RequireProgram("setpriv", "util-linux").empty()) return;
  // The user id 65534 differs from root's 0, under which this test and the second gpg run.
  FakeGPG other({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, kScript);
  FakeGPG mine({}, kScript);
  pid_t theirs = other.gpgPid(), ours = mine.gpgPid();
  ASSERT_GT(theirs, 0);
  ASSERT_GT(ours, 0);
  EXPECT_FALSE(callerAmong({theirs}));
  // The foreign process comes first in the list, so this shows that the search goes on past it
  // instead of giving up.
  auto c = callerAmong({theirs, ours});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Executable, mine.exe);
}

TEST(GPGCaller, NoCandidateNoCaller) {
  EXPECT_FALSE(callerAmong({}));
  EXPECT_FALSE(callerAmong({::getpid()}));
  // No process has this pid, so its user cannot be looked up and it is skipped.
  EXPECT_FALSE(callerAmong({999999999}));
}

}  // namespace
}  // namespace tolvane::drivers::gpg
