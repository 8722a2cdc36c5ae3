// The bare gpg command in process with a scripted list picker: the validate view,
// then the actions menu until the user leaves it; "Validate" shows the view once,
// any other action is followed by it.
#include <deque>
#include <optional>

#include <gtest/gtest.h>

#include "cli/core/cli.h"
#include "cmd/tolvane/cli/forms.h"
#include "cmd/tolvane/cli/screenhooks.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::IsOk;

namespace tolvane::cli {
namespace {

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(GpgMenu, ValidateViewThenActionsUntilTheUserLeaves) {
  tolvane::testing::RequireProgram("gpg", "gnupg");
  tolvane::testing::ScopedHome home;
  tolvane::testing::TempDir gnupg;
  tolvane::testing::ScopedEnv env;
  env.Set("GNUPGHOME", gnupg.path());
  env.Set("TOLVANE_INTERACTIVE", "1");
  env.Set("NO_COLOR", "1");
  std::optional<CliRun> cliRun;
  cliRun.emplace();
  formOpts(*cliRun).stdinIsTerminal = [] { return true; };
  std::deque<std::string> picks = {"gpg-validate", "gpg-sync"};
  std::vector<std::vector<selOption>> shown;
  screenHooks(*cliRun).listPickerScreen = [&](const std::string& title, const std::vector<selOption>& opts) -> base::Result<pickResult> {
    EXPECT_EQ(title, "Actions");
    shown.push_back(opts);
    if (picks.empty()) return pickResult{"", pickBack};
    std::string v = picks.front();
    picks.pop_front();
    return pickResult{v, pickChosen};
  };

  ::testing::internal::CaptureStdout();
  base::Status st = Execute(*cliRun, {"gpg"});
  std::string out = ::testing::internal::GetCapturedStdout();
  formOpts(*cliRun).stdinIsTerminal = stdinIsConsole;
  screenHooks(*cliRun).listPickerScreen = nullptr;
  cliRun.reset();

  ASSERT_THAT(st, IsOk());
  ASSERT_EQ(shown.size(), 3u) << "the menu repeats until the user leaves it";
  EXPECT_EQ(shown[0], (std::vector<selOption>{{"Add keyring…", "gpg-install", ""},
                                              {"Sync keys", "gpg-sync", ""},
                                              {"Validate", "gpg-validate", ""},
                                              {"Validate and test", "gpg-validate-sv", ""},
                                              {"Remove…", "gpg-remove", ""}}));
  // The view at the start, once for "Validate", once after "Sync keys".
  EXPECT_EQ(count(out, "GPG scdaemon\n"), 3u) << out;
}

}  // namespace
}  // namespace tolvane::cli
