// The list picker and the scrolling detail view as commands call them. The
// screens fill the two slots of every new run; a command that needs one in a build
// without it fails saying so, and tests put scripted screens in their place.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/tolvane/cli/forms.h"

namespace tolvane::cli {

// How a screen ended.
enum pickAction : int {
  pickChosen = 0,
  pickBack = 1,
  pickAborted = 2,
  pickDone = 3,
  pickPrevKeyring = 4,
  pickNextKeyring = 5,
};

struct pickResult {
  std::string value;  // the chosen entry's value
  pickAction action = pickAborted;
};

struct detailResult {
  std::string menuAction;  // the value of the chosen action
  pickAction action = pickAborted;
};

// A title and entries in; the chosen entry, or the screen's failure.
using listPickerFunc =
    std::function<base::Result<pickResult>(const std::string& title, const std::vector<selOption>& options)>;
// A title, the text to scroll and the entries of its Actions menu in.
using detailViewFunc = std::function<base::Result<detailResult>(
    const std::string& title, const std::string& text, const std::vector<selOption>& actions)>;

// The full-screen trace viewer (sources to show, follow switch) and the
// integrations browser.
using traceViewerFunc = std::function<base::Status(const std::vector<std::string>& cats, bool follow)>;
using integrationsBrowserFunc = std::function<base::Status()>;

// The screens of a run, filled when it is made by the packages that draw them.
struct ScreenHooks {
  listPickerFunc listPickerScreen;
  detailViewFunc detailViewScreen;
  traceViewerFunc traceViewerScreen;
  integrationsBrowserFunc integrationsBrowserScreen;
};
inline ScreenHooks& screenHooks(CliRun& run) { return run.group<ScreenHooks>(); }

// Through the slots above.
[[nodiscard]] base::Result<pickResult> selectFromList(CliRun& run, const std::string& title,
                                                      const std::vector<selOption>& options);
[[nodiscard]] base::Result<detailResult> showDetail(CliRun& run, const std::string& title, const std::string& text,
                                                    const std::vector<selOption>& actions);
// Runs the trace viewer to its end; prints the selected entry when it closes.
[[nodiscard]] base::Status runTraceViewer(CliRun& run, const std::vector<std::string>& cats, bool follow);
// Runs the integrations browser until the user leaves it.
[[nodiscard]] base::Status browseIntegrations(CliRun& run);

}  // namespace tolvane::cli
