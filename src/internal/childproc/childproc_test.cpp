/*
 * Checks that hiding a command keeps its existing flags, and that both hiding and detaching lead
 * to a new session, seen through getsid.
 */
#include "internal/childproc/childproc.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/status_matchers.h"

using tolvane::testing::IsOk;

namespace tolvane::internal::childproc {
namespace {

TEST(Hide, AddsAttributesAndKeepsFlags) {
  platform::Command bare;
  bare.Path = "sleep";
  Hide(bare);
  ASSERT_TRUE(bare.Attrs.has_value());
  EXPECT_TRUE(bare.Attrs->HideWindow);
  EXPECT_EQ(bare.Attrs->CreationFlags, 0x08000000u);

  platform::Command withFlags;
  withFlags.Attrs = platform::StartAttrs{false, 0x10};
  Hide(withFlags);
  EXPECT_TRUE(withFlags.Attrs->HideWindow);
  // The flags are combined by OR: 0x10 with 0x08000000 gives 0x08000010.
  EXPECT_EQ(withFlags.Attrs->CreationFlags, 0x08000010u);
}

TEST(Hide, ChildStartsOutsideOurTerminalSession) {
  platform::Command cmd;
  cmd.Path = "sleep";
  cmd.Args = {"sleep", "10"};
  Hide(cmd);
  auto child = platform::Start(cmd);
  ASSERT_THAT(child, IsOk());
  // A session's id is the pid of the process that created it, so equality shows the child leads
  // its own.
  EXPECT_EQ(::getsid(child->Pid()), child->Pid());
  EXPECT_NE(::getsid(child->Pid()), ::getsid(0));
}

TEST(HideOwnConsole, LeavesTheSession) {
  // Detaching changes the calling process for good, so a forked copy does it and reports by exit
  // code.
  pid_t pid = ::fork();
  if (pid == 0) {
    pid_t before = ::getsid(0);
    HideOwnConsole();
    ::_exit(::getsid(0) == ::getpid() && before != ::getpid() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace tolvane::internal::childproc
