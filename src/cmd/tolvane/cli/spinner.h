// Long operations behind a one-line spinner on standard error. The action runs
// on a task of its own with a context that ctrl+c cancels; when standard error
// is not a terminal it simply runs in line.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "tui/tui.h"

namespace tolvane::cli {

// Takes a status text for the spinner line; safe from the action's task.
using statusReporter = std::function<void(const std::string& status)>;
using progressAction = std::function<base::Status(const base::Context& ctx, const statusReporter& report)>;
using spinnerAction = std::function<base::Status(const base::Context& ctx)>;

// Runs `action` while a spinner titled `title` turns on standard error, and
// returns its outcome. ctrl+c cancels `ctx` and closes the spinner; the call
// still waits for the action, and a failure after ctrl+c is CANCELLED. Without
// a terminal on standard error the action runs on this task with a context
// that is never cancelled and a reporter that drops every text.
[[nodiscard]] base::Status withSpinnerProgress(std::string_view title, const progressAction& action);
[[nodiscard]] base::Status withSpinner(std::string_view title, const spinnerAction& action);

// Closes a running spinner and returns once it is gone; the action goes on.
// Does nothing outside a spinner or after it has ended. Call it from the
// action's task (a prompt that needs the terminal), never from the screen's.
void stopSpinner();

// A new status for the spinner line.
struct spinnerStatusMsg {
  std::string status;
};
// Ends the spinner screen.
struct spinnerDoneMsg {};

// The spinner screen.
class spinnerModel : public tui::Model {
 public:
  explicit spinnerModel(std::string title) : title(std::move(title)) {}

  tui::Cmd Init() override { return sp.Tick(); }
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() override;

  tui::Spinner sp;
  std::string title;
  std::string status;
  bool quitting = false;
  // Set by ctrl+c; `onInterrupt` then runs once.
  bool interrupted = false;
  std::function<void()> onInterrupt;
};

}  // namespace tolvane::cli
