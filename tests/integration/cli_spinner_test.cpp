// The spinner on a real terminal: frames on standard error erased at the end,
// ctrl+c cancelling a blocked action with the terminal's modes restored (as
// stty reads them), and SIGTERM restoring them before the process dies.
#include <fcntl.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "cli/core/cli.h"
#include "cmd/tolvane/cli/spinner.h"
#include "integration/pty_fixtures.h"

namespace tolvane {
namespace {

using testing::PtyChild;

// The test judges the styled frames, which CI=true and NO_COLOR would turn off
// (CI runs the suite with CI=true).
const bool kColourSwitchesOff = [] {
  ::unsetenv("CI");
  ::unsetenv("NO_COLOR");
  return true;
}();

// Standard output goes nowhere: everything on the terminal is standard error
// (and the terminal's echo of the test's "go").
void quietStdout() {
  int fd = open("/dev/null", O_WRONLY);
  dup2(fd, STDOUT_FILENO);
  close(fd);
}

TEST(CliSpinner, CtrlCCancelsABlockedActionAndRestoresTheTerminal) {
  tolvane::testing::RequireProgram("stty", "coreutils");
  PtyChild child([](int rep) {
    quietStdout();
    testing::WaitForGo();
    base::Status st = cli::withSpinnerProgress("Loading keys…", [&](const base::Context& ctx,
                                                                     const cli::statusReporter& report) {
      report("step one");
      // A call that only ends when its context does.
      while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return base::Status(base::Errorf("list keys: %w", *ctx.Err()));
    });
    testing::Report(rep, "CLASS " + cli::classify(st));
    testing::Report(rep, "EXIT " + std::to_string(cli::ExitCode(st)));
    return 0;
  });
  std::string before = child.Stty();
  child.Write("go\n");
  // The status follows the title in the dim style.
  ASSERT_TRUE(child.ReadUntil("Loading keys…\x1b[90m · step one\x1b[0m")) << ::testing::PrintToString(child.Output().substr(0, 300));
  ASSERT_TRUE(child.ReadUntil("⠙", 0, std::chrono::seconds(3))) << "the frame moves on";
  std::string raw = child.Stty();
  EXPECT_NE(raw, before) << "raw mode while the spinner runs";
  size_t mark = child.Output().size();
  child.Write("\x03");
  ASSERT_EQ(child.Wait(), 0) << child.Output();
  std::string report = child.Report();
  EXPECT_NE(report.find("CLASS CANCELLED\nEXIT 7\n"), std::string::npos) << report;
  EXPECT_EQ(child.Stty(), before);
  // The line is erased and the cursor shown; nothing is drawn after that.
  std::string tail = child.Output().substr(mark);
  EXPECT_TRUE(tail.ends_with("\r\x1b[J\x1b[?25h")) << ::testing::PrintToString(tail);
  EXPECT_NE(child.Output().find("  \x1b[94m⠋\x1b[0m Loading keys…"), std::string::npos)
      << ::testing::PrintToString(child.Output().substr(0, 200));
}

TEST(CliSpinner, FinishedActionLeavesNothingAndKeysDoNotStopIt) {
  PtyChild child([](int rep) {
    quietStdout();
    testing::WaitForGo();
    base::Status st = cli::withSpinner("Working…", [](const base::Context& ctx) {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      return ctx.Done() ? base::Status(base::Fail(std::string("cancelled?"))) : base::Status();
    });
    testing::Report(rep, st ? "OK" : "FAIL " + st.error().Message());
    return 0;
  });
  std::string before = child.Stty();
  child.Write("go\n");
  ASSERT_TRUE(child.ReadUntil("Working…"));
  child.Write("q\x1b[A ");  // other keys change nothing
  ASSERT_EQ(child.Wait(), 0);
  EXPECT_EQ(child.Report(), "OK\n");
  EXPECT_EQ(child.Stty(), before);
  EXPECT_TRUE(child.Output().ends_with("\r\x1b[J\x1b[?25h")) << ::testing::PrintToString(child.Output());
}

TEST(CliSpinner, SigtermRestoresTheTerminalBeforeTheProcessEnds) {
  PtyChild child([](int) {
    quietStdout();
    testing::WaitForGo();
    (void)cli::withSpinner("Hanging…", [](const base::Context&) {
      std::this_thread::sleep_for(std::chrono::seconds(30));  // deaf to its context
      return base::Status();
    });
    return 3;
  });
  std::string before = child.Stty();
  child.Write("go\n");
  ASSERT_TRUE(child.ReadUntil("Hanging…"));
  EXPECT_NE(child.Stty(), before);
  kill(child.pid(), SIGTERM);
  EXPECT_EQ(child.Wait(), -SIGTERM);
  EXPECT_EQ(child.Stty(), before);
  EXPECT_TRUE(child.Output().ends_with("\r\x1b[J\x1b[?25h")) << ::testing::PrintToString(child.Output());
}

}  // namespace
}  // namespace tolvane
