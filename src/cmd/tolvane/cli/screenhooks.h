// cli/screenhooks.h
//
// The list picker and the scrolling detail view as commands call them. The
// screens fill the two slots at start-up; a command that needs one in a build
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

inline listPickerFunc listPickerScreen;
inline detailViewFunc detailViewScreen;

// The full-screen trace viewer (sources to show, follow switch) and the
// integrations browser, filled at start-up by the packages that draw them.
using traceViewerFunc = std::function<base::Status(const std::vector<std::string>& cats, bool follow)>;
using integrationsBrowserFunc = std::function<base::Status()>;
inline traceViewerFunc traceViewerScreen;
inline integrationsBrowserFunc integrationsBrowserScreen;

// Through the slots above.
[[nodiscard]] base::Result<pickResult> selectFromList(const std::string& title, const std::vector<selOption>& options);
[[nodiscard]] base::Result<detailResult> showDetail(const std::string& title, const std::string& text,
                                                    const std::vector<selOption>& actions);
// Runs the trace viewer to its end; prints the selected entry when it closes.
[[nodiscard]] base::Status runTraceViewer(const std::vector<std::string>& cats, bool follow);
// Runs the integrations browser until the user leaves it.
[[nodiscard]] base::Status browseIntegrations();

}  // namespace tolvane::cli
