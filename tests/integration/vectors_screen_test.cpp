// The progress screen of an interactive vector-tests run, in tmux: bars drawn
// in place while the cases run, ctrl+c stopping the run after the current case,
// the vector keys cleaned up, the partial summary, CANCELLED.
//
// The form dialog of interactive runs is not part of the build yet, so the
// screen runs in this test's own program: the command line linked in with a
// dialog that submits the values from the flags at once.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "cmd/tolvane/cli/forms.h"
#include "cmd/tolvane/cli/vectors/vectortests.h"
#include "config/config.h"
#include "integration/vectors_fixtures.h"

namespace tolvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kChildVar = "TOLVANE_VECTORS_SCREEN_CHILD";

class submittingDialog : public cli::formDialog {
 public:
  tui::Cmd Init() override { return tui::Quit(); }
  tui::Cmd Update(const tui::Msg&) override { return tui::Quit(); }
  std::string View() override { return ""; }
  void setSubmitCheck(std::function<std::string()> check) override { check_ = std::move(check); }
  void setInitialFocus() override {}
  bool submitted() const override { return !check_ || check_().empty(); }

 private:
  std::function<std::string()> check_;
};

// In the child, the program is the command line: run once every static
// initialiser (the command files' among them) has run.
class childProgram : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!std::getenv(kChildVar)) return;
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string a; std::getline(f, a, '\0');) {
      if (!a.starts_with("--gtest")) args.push_back(a);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // Main makes the run: the dialog goes into it as the command files' own hooks do.
    cli::addRunStep([](cli::CliRun& run) {
      cli::formOpts(run).newDialogModel = [](const std::string&, const std::vector<cli::fieldPtr>&, int) {
        return std::make_unique<submittingDialog>();
      };
    });
    std::fflush(stdout);
    std::exit(cli::Main(static_cast<int>(argv.size()), argv.data()));
  }
};
[[maybe_unused]] ::testing::Environment* const childEnv = ::testing::AddGlobalTestEnvironment(new childProgram);

std::string selfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

class VectorsScreen : public VectorsTest {
 protected:
  void TearDown() override { (void)tolvane::testing::Run({tmux, "-L", socket, "kill-server"}); }

  std::string capture() { return tolvane::testing::Run({tmux, "-L", socket, "capture-pane", "-p", "-t", "vt"}).Stdout; }
  // The pane once `want` shows (up to 20 s).
  std::string waitFor(const std::string& want) {
    std::string pane;
    for (int i = 0; i < 400; ++i) {
      pane = capture();
      if (pane.find(want) != std::string::npos) return pane;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no " << want << " in:\n" << pane;
    return pane;
  }

  std::string tmux = RequireProgram("tmux", "tmux");
  std::string socket = "tolvane-vt-" + std::to_string(getpid());
};

TEST_F(VectorsScreen, CtrlCAbortsAfterTheCurrentCase) {
  seedCache();
  std::string folder = tmp.File("local-keys");
  config::KeyringConfig kr;
  kr.Name = "local";
  kr.Type = "file";
  kr.Path = folder;
  ASSERT_TRUE(config::DefaultStore().SaveKeyring(kr));

  std::string cmd = "env " + std::string(kChildVar) + "=1 TOLVANE_INTERACTIVE=1 TOLVANE_HOME=" + home +
                    " TMPDIR=" + tmpdir + " NO_COLOR=1 " + selfPath() +
                    " vector-tests --offline --keyring local --algo RSA --algo EdDSA --repeat 40; echo EXIT=$?; sleep 60";
  ASSERT_EQ(tolvane::testing::Run({tmux, "-L", socket, "new-session", "-d", "-s", "vt", "-x", "130", "-y", "40", cmd}).ExitCode, 0);

  std::string pane = waitFor("Signature Known Answer Tests (NIST ACVP + Wycheproof)");
  EXPECT_THAT(pane, HasSubstr("/3720 matched"));  // RSA: 93 cases, 40 passes
  EXPECT_THAT(pane, HasSubstr("   0/280  matched 0    validated 0     skipped 0    failed 0"));  // EdDSA, not yet
  EXPECT_THAT(pane, HasSubstr("  skipped   = not supported by this key/provider"));
  ASSERT_EQ(tolvane::testing::Run({tmux, "-L", socket, "send-keys", "-t", "vt", "C-c"}).ExitCode, 0);

  pane = waitFor("EXIT=");
  EXPECT_THAT(pane, HasSubstr("EXIT=7"));
  // The screen erased itself; the partial summary follows, EdDSA never ran.
  EXPECT_THAT(pane, Not(HasSubstr("skipped   = not supported")));
  EXPECT_THAT(pane, HasSubstr("  RSA      matched "));
  EXPECT_THAT(pane, HasSubstr("  EdDSA    matched 0     validated 0      skipped 0     failed 0"));
  EXPECT_THAT(pane, HasSubstr("⚠ vector tests aborted after "));
  EXPECT_EQ(listDir(folder), std::vector<std::string>{});
  EXPECT_EQ(listDir(tmpdir), std::vector<std::string>{});
}

}  // namespace
}  // namespace tolvane::testing
