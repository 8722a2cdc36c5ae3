// The pkcs11 command's action menu with scripted screens: the configuration
// pick-list, the validations it starts and the status shown between them.
#include <deque>

#include <gmock/gmock.h>
#include <optional>

#include <gtest/gtest.h>

#include "cmd/tolvane/cli/forms.h"
#include "cmd/tolvane/cli/pkcs11/pkcs11cmd.h"
#include "cmd/tolvane/cli/screenhooks.h"
#include "support/support.h"

namespace tolvane::testing {
namespace {

using namespace tolvane::cli;  // NOLINT: the command line's own names
using ::testing::HasSubstr;

class Pkcs11Menu : public ::testing::Test {
 protected:
  std::optional<CliRun> cliRun;
  ScopedHome home;
  ScopedEnv env;
  std::deque<std::string> picks;
  std::vector<std::string> screens;
  std::vector<selOption> lastOptions;

  void SetUp() override {
    env.Set("TOLVANE_INTERACTIVE", "1");
    env.Set("NO_COLOR", "1");
    env.Set("TOLVANE_PKCS11_LIB", "/nonexistent/libtolvane-pkcs11.so");
    cliRun.emplace();
    formOpts(*cliRun).stdinIsTerminal = [] { return true; };
    screenHooks(*cliRun).listPickerScreen = [this](const std::string& title, const std::vector<selOption>& opts) -> base::Result<pickResult> {
      screens.push_back(title);
      if (title == "Generate config for") lastOptions = opts;
      if (picks.empty()) return pickResult{"", pickBack};
      std::string v = picks.front();
      picks.pop_front();
      return pickResult{v, pickChosen};
    };
  }
  void TearDown() override {
    screenHooks(*cliRun).listPickerScreen = nullptr;
    formOpts(*cliRun).stdinIsTerminal = stdinIsConsole;
  }
};

TEST_F(Pkcs11Menu, ConfigPickListThenValidationThenBack) {
  picks = {"pkcs11-config", "ssh", "pkcs11-validate-sv"};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  base::Status st = Execute(*cliRun, {"pkcs11"});
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(st.has_value()) << err;
  EXPECT_EQ(screens, (std::vector<std::string>{"Actions", "Generate config for", "Actions", "Actions"}));
  ASSERT_EQ(lastOptions.size(), 5u);
  EXPECT_EQ(lastOptions[0], (selOption{"Java / jarsigner", "jarsigner", "PKCS#11 provider configuration file"}));
  EXPECT_EQ(lastOptions[4], (selOption{"pkcs11-tool", "pkcs11-tool", "OpenSC testing tool"}));
  EXPECT_THAT(out, HasSubstr("ssh-add -s /nonexistent/libtolvane-pkcs11.so\n"));
  // The status again after the configuration, and the test's heading.
  EXPECT_THAT(out, HasSubstr("  PKCS#11 module\n"));
  EXPECT_THAT(out, HasSubstr("PKCS#11 module — test"));
  // The validation's failure is shown and the menu went on; --test was cleared again.
  EXPECT_THAT(err, HasSubstr("Library not found: /nonexistent/libtolvane-pkcs11.so"));
  EXPECT_FALSE(pkcs11Opts(*cliRun).p11Test);
}

}  // namespace
}  // namespace tolvane::testing
