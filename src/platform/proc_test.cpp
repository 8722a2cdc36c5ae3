/*
 * Runs real programs (sh, sleep, true, setpriv) and compares what Start, Child and the /proc
 * queries report with what is known about them. Tests that inspect a new program's arguments or
 * user first poll with waitForExec. Children left running are killed by the Child destructor, so
 * the ten-second sleeps never run their course.
 */
#include "platform/proc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fcntl.h>

#include "base/file.h"
#include "support/status_matchers.h"

using tolvane::testing::IsOk;

namespace tolvane::platform {
namespace {

Command cmdOf(std::string path, std::vector<std::string> args = {}) {
  Command c;
  c.Path = std::move(path);
  c.Args = std::move(args);
  return c;
}

// The link /proc/PID/exe names the resolved file, so the expected path must have its symbolic
// links resolved too.
std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : "";
}

// posix_spawn returns once the child's exec has begun, a moment before the kernel
// fills in the new program's arguments.
void waitForExec(pid_t pid, const std::string& arg0) {
  // Gives up after 3000 polls of 10 ms, about 30 seconds. The failure is not fatal, so the calling
  // test goes on.
  for (int i = 0; i < 3000; i++) {
    auto args = ProcessArgs(pid);
    if (args && !args->empty() && (*args)[0] == arg0) return;
    ::usleep(10000);
  }
  ADD_FAILURE() << "child " << pid << " did not start " << arg0;
}

TEST(Start, WaitGivesExitCode) {
  Command cmd = cmdOf("sh", {"sh", "-c", "exit 3"});
  auto child = Start(cmd);
  ASSERT_THAT(child, IsOk());
  EXPECT_EQ(*child->Wait(), 3);
  // A program that cannot be executed is reported by Start itself, not by a later exit code.
  EXPECT_FALSE(Start(cmdOf("/nonexistent/prog")).has_value());
}

TEST(Start, PassesDescriptorsEnvAndFolder) {
  int p[2];
  // Close-on-exec keeps the original pipe ends out of the child, which gets only its duplicate on
  // descriptor 1.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  base::File r(p[0]), w(p[1]);
  Command cmd = cmdOf("/bin/sh", {"sh", "-c", "printf '%s|%s' \"$PROBE\" \"$(pwd)\""});
  cmd.Env = std::vector<std::string>{"PROBE=hello", "PATH=/usr/bin:/bin"};
  cmd.Dir = "/tmp";
  cmd.Stdout = w.fd();
  auto child = Start(cmd);
  ASSERT_THAT(child, IsOk());
  // Our write end must be closed before reading; while it is open, ReadAll would never see the end
  // of the pipe.
  w.reset();
  auto out = r.ReadAll();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(std::string(out->begin(), out->end()), "hello|/tmp");
  EXPECT_EQ(*child->Wait(), 0);
}

TEST(Start, WindowlessChildGetsItsOwnSession) {
  for (bool hidden : {false, true}) {
    Command cmd = cmdOf("sleep", {"sleep", "10"});
    if (hidden) cmd.Attrs = StartAttrs{true, kCreateNoWindow};
    auto child = Start(cmd);
    ASSERT_THAT(child, IsOk());
    // A session leader's session identifier equals its own pid; a child without the attributes
    // stays in the session of the test.
    EXPECT_EQ(::getsid(child->Pid()) == child->Pid(), hidden);
  }
}

TEST(ProcessInfo, ArgsParentAndImageOfAChild) {
  // The trailing ":" keeps a shell from replacing itself with sleep as its last command, so the
  // image stays sh. The last two arguments check that spaces and an empty string survive.
  Command cmd = cmdOf("sh", {"sh", "-c", "sleep 10; :", "two words", ""});
  auto child = Start(cmd);
  ASSERT_THAT(child, IsOk());
  waitForExec(child->Pid(), "sh");
  auto args = ProcessArgs(child->Pid());
  ASSERT_THAT(args, IsOk());
  EXPECT_EQ(*args, cmd.Args);
  EXPECT_EQ(*ProcessParent(child->Pid()), getpid());
  auto exe = ProcessImagePath(child->Pid());
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(*exe, realPath("/bin/sh"));

  auto snap = ProcessSnapshot();
  ASSERT_TRUE(snap.has_value());
  bool seen = false;
  for (size_t i = 0; i < snap->size(); i++) {
    if (i > 0) {
      // Strictly less, so a duplicate pid would fail as well as a wrong order.
      EXPECT_LT((*snap)[i - 1].Pid, (*snap)[i].Pid);
    }
    if ((*snap)[i].Pid == child->Pid()) {
      seen = true;
      EXPECT_EQ((*snap)[i].ParentPid, getpid());
      EXPECT_EQ((*snap)[i].ExeName, realPath("/bin/sh").substr(realPath("/bin/sh").rfind('/') + 1));
    }
  }
  EXPECT_TRUE(seen);
}

TEST(ProcessInfo, EndedProcessHasNone) {
  auto child = Start(cmdOf("true"));
  ASSERT_TRUE(child.has_value());
  pid_t pid = child->Pid();
  // Waiting reaps the child, which removes its /proc directory; a zombie would still have one.
  ASSERT_EQ(*child->Wait(), 0);
  EXPECT_FALSE(ProcessArgs(pid).has_value());
  EXPECT_FALSE(ProcessParent(pid).has_value());
  EXPECT_FALSE(ProcessImagePath(pid).has_value());
  EXPECT_FALSE(ProcessUID(pid).has_value());
}

TEST(ProcessInfo, RealUserOfAProcess) {
  EXPECT_EQ(*ProcessUID(getpid()), getuid());
  EXPECT_EQ(*ProcessUID(1), 0u);
  // Only root can switch to another user, so the rest is left out for other accounts.
  if (getuid() != 0) return;
  // A child that dropped to another user reports that user.
  Command cmd = cmdOf("setpriv", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "10"});
  auto child = Start(cmd);
  ASSERT_THAT(child, IsOk());
  // setpriv changes the user and then execs sleep under the same pid, so seeing "sleep" means the
  // switch has happened.
  waitForExec(child->Pid(), "sleep");
  EXPECT_EQ(*ProcessUID(child->Pid()), 65534u);
}

}  // namespace
}  // namespace tolvane::platform
