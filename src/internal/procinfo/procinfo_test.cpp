/*
 * Checks process lookup against real children: the image path, the joined command line and the
 * parent of a process, the search by image name, and the early stop of the process walk. Most
 * tests start programs through platform::Start and, where the image or arguments matter, call
 * WaitForExec before they read, since a child just started may still show the image it was started
 * from. Copies of sleep under chosen names give the name search known targets.
 */
#include "internal/procinfo/procinfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "base/file.h"
#include "support/proc.h"
#include "support/support.h"

namespace tolvane::internal::procinfo {
namespace {

platform::Command cmdOf(std::string path, std::vector<std::string> args) {
  platform::Command c;
  c.Path = std::move(path);
  c.Args = std::move(args);
  return c;
}

// A copy of sleep under another name, so the test can look for that name.
std::string sleepAs(const tolvane::testing::TempDir& tmp, const std::string& sub, const std::string& name) {
  char real[PATH_MAX];
  EXPECT_NE(::realpath("/bin/sleep", real), nullptr);
  auto data = base::ReadFile(real);
  EXPECT_TRUE(data.has_value());
  std::string dir = tmp.File(sub);
  ::mkdir(dir.c_str(), 0700);
  std::string path = dir + "/" + name;
  EXPECT_TRUE(base::WriteFile(path, *data, 0755).has_value());
  return path;
}

using tolvane::testing::WaitForExec;

bool contains(const std::vector<pid_t>& v, pid_t p) { return std::find(v.begin(), v.end(), p) != v.end(); }

TEST(Command, NonPositiveAndEndedGiveEmptyTexts) {
  for (pid_t pid : {0, -1}) {
    auto info = Command(pid);
    EXPECT_EQ(info.Exe, "");
    EXPECT_EQ(info.CmdLine, "");
    EXPECT_EQ(Parent(pid), 0);
  }
  auto child = platform::Start(cmdOf("true", {"true"}));
  ASSERT_TRUE(child.has_value());
  pid_t pid = child->Pid();
  // Wait reaps the child, so the pid read beforehand names no process when it is queried below.
  ASSERT_EQ(*child->Wait(), 0);
  auto info = Command(pid);
  EXPECT_EQ(info.Exe, "");
  EXPECT_EQ(info.CmdLine, "");
  EXPECT_EQ(Parent(pid), 0);
}

TEST(Command, JoinsArgumentsWithSingleSpaces) {
  // The `:` after sleep leaves the shell a second command, so it cannot replace itself with sleep
  // and change its image and arguments. The last two strings only fill the argument list.
  auto child = platform::Start(cmdOf("/bin/sh", {"/bin/sh", "-c", "sleep 10; :", "two words", ""}));
  ASSERT_TRUE(child.has_value());
  WaitForExec(child->Pid(), "/bin/sh");
  auto info = Command(child->Pid());
  char real[PATH_MAX];
  ASSERT_NE(::realpath("/bin/sh", real), nullptr);
  EXPECT_EQ(info.Exe, real);
  // The empty last argument still gets its separator, hence the space at the end. Nothing is
  // quoted, so the text cannot be split back into the arguments.
  EXPECT_EQ(info.CmdLine, "/bin/sh -c sleep 10; : two words ");
  EXPECT_EQ(readCommandLine(child->Pid()), info.CmdLine);
  EXPECT_EQ(Parent(child->Pid()), getpid());
}

// On Linux the image link of another user's process is closed to us while its
// arguments are not: the opposite of what the limited query right gives on Windows.
TEST(Command, OtherUsersProcessKeepsCmdLineButNotExe) {
  std::string want = readCommandLine(getpid());
  ASSERT_FALSE(want.empty());
  // Without root the test cannot switch user, so it takes pid 1 as the other user's process and
  // checks only the image path.
  if (geteuid() != 0) {
    EXPECT_EQ(Command(1).Exe, "");
    return;
  }
  pid_t parent = getpid();
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once the user id is given up, the right to change the group is gone
    // too. Leaving by _exit keeps the forked copy from running the test program's exit handlers.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto info = Command(parent);
    ::_exit(info.Exe.empty() ? (info.CmdLine == want ? 0 : 4) : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: setuid failed, 3: exe was readable, 4: command line differs";
}

TEST(Find, IgnoresCaseAndOptionalExe) {
  tolvane::testing::TempDir tmp;
  auto upper = platform::Start(cmdOf(sleepAs(tmp, "a", "GPG.EXE"), {"GPG.EXE", "10"}));
  auto lower = platform::Start(cmdOf(sleepAs(tmp, "b", "gpg.exe"), {"gpg.exe", "10"}));
  auto bare = platform::Start(cmdOf(sleepAs(tmp, "c", "gpg"), {"gpg", "10"}));
  ASSERT_TRUE(upper.has_value() && lower.has_value() && bare.has_value());
  WaitForExec(upper->Pid(), "GPG.EXE");
  WaitForExec(lower->Pid(), "gpg.exe");
  WaitForExec(bare->Pid(), "gpg");
  struct Case {
    std::vector<std::string> names;
    bool upper, lower, bare;
  };
  // The optional suffix works one way: "gpg" finds all three, while "gpg.exe" does not find the
  // bare gpg. "gp" shows that a prefix is no match.
  for (const Case& c : std::initializer_list<Case>{
           {{"gpg"}, true, true, true},
           {{"GPG"}, true, true, true},
           {{"gpg.exe"}, true, true, false},
           {{"gp"}, false, false, false},
           {{"other", "Gpg.Exe"}, true, true, false},
           {{}, false, false, false},
       }) {
    auto got = Find(c.names);
    std::string label = c.names.empty() ? "<none>" : c.names[0];
    EXPECT_EQ(contains(got, upper->Pid()), c.upper) << label;
    EXPECT_EQ(contains(got, lower->Pid()), c.lower) << label;
    EXPECT_EQ(contains(got, bare->Pid()), c.bare) << label;
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << label;
  }
}

TEST(ForEachProcess, StopsWhenAskedTo) {
  int calls = 0;
  forEachProcess([&](const platform::ProcessEntry&) { return ++calls < 3; });
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace tolvane::internal::procinfo
