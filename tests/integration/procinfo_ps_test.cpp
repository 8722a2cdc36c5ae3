// Process inspection against ps: the command line, parent and executable name that
// procinfo reads for a child this test starts are the ones ps reports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <sstream>

#include "base/file.h"
#include "base/strings.h"
#include "internal/childproc/childproc.h"
#include "internal/procinfo/procinfo.h"
#include "platform/proc.h"
#include "support/proc.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::IsOk;

namespace {

namespace procinfo = tolvane::internal::procinfo;
namespace platform = tolvane::platform;
using tolvane::testing::Run;

struct PsLine {
  pid_t ppid = 0;
  std::string args;
};

PsLine psOf(const std::string& ps, pid_t pid) {
  auto r = Run({ps, "-o", "ppid=,args=", "-p", std::to_string(pid)});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  std::string line(tolvane::base::TrimSpace(r.Stdout));
  size_t sp = line.find(' ');
  PsLine out;
  out.ppid = std::atoi(line.substr(0, sp).c_str());
  out.args = sp == std::string::npos ? "" : std::string(tolvane::base::TrimSpace(line.substr(sp)));
  return out;
}

using tolvane::testing::WaitForExec;

TEST(Procinfo, AgreesWithPsForAChild) {
  std::string ps = tolvane::testing::RequireProgram("ps", "procps");
  tolvane::testing::TempDir tmp;
  // A copy of sleep under a name nothing else runs, so Find has one answer.
  char real[PATH_MAX];
  ASSERT_NE(::realpath("/bin/sleep", real), nullptr);
  std::string exe = tmp.File("tlv-probe");
  ASSERT_TRUE(tolvane::base::WriteFile(exe, *tolvane::base::ReadFile(real), 0755).has_value());

  platform::Command cmd;
  cmd.Path = exe;
  cmd.Args = {exe, "30", "0.5"};
  tolvane::internal::childproc::Hide(cmd);
  auto child = platform::Start(cmd);
  ASSERT_THAT(child, IsOk());
  pid_t pid = child->Pid();
  WaitForExec(pid, exe);

  PsLine want = psOf(ps, pid);
  EXPECT_EQ(want.ppid, getpid());
  EXPECT_EQ(want.args, exe + " 30 0.5");

  auto info = procinfo::Command(pid);
  EXPECT_EQ(info.CmdLine, want.args);
  EXPECT_EQ(info.Exe, exe);
  EXPECT_EQ(procinfo::Parent(pid), want.ppid);

  auto comm = tolvane::testing::Run({ps, "-o", "comm=", "-p", std::to_string(pid)});
  EXPECT_EQ(tolvane::base::TrimSpace(comm.Stdout), "tlv-probe");
  EXPECT_EQ(procinfo::Find({"TLV-PROBE"}), std::vector<pid_t>{pid});
  EXPECT_EQ(procinfo::Find({"tlv-probe.exe"}), std::vector<pid_t>{});

  // Our own entry too: ps and procinfo agree on who started this test.
  PsLine self = psOf(ps, getpid());
  EXPECT_EQ(procinfo::Parent(getpid()), self.ppid);
  EXPECT_EQ(procinfo::Command(getpid()).CmdLine, self.args);

  ASSERT_TRUE(child->Kill().has_value());
  ASSERT_TRUE(child->Wait().has_value());
  EXPECT_EQ(procinfo::Command(pid).CmdLine, "");
  EXPECT_EQ(procinfo::Parent(pid), 0);
  EXPECT_TRUE(procinfo::Find({"tlv-probe"}).empty());
}

}  // namespace
