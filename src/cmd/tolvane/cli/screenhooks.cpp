// The screens that commands call, through their start-up slots.

#include "cmd/tolvane/cli/screenhooks.h"

namespace tolvane::cli {

// Commands reach the full-screen views through these four calls. Each one looks up its slot in the
// hooks kept on the run and forwards its arguments, so command code needs no link to the code that
// draws. An empty slot gives a failure that names the screen.
base::Result<pickResult> selectFromList(CliRun& run, const std::string& title, const std::vector<selOption>& options) {
  ScreenHooks& h = screenHooks(run);
  // Calling an empty std::function throws std::bad_function_call, so the slot is tested first and
  // the command gets an ordinary error.
  if (!h.listPickerScreen) return base::Fail(std::string("the list picker is not available in this build"));
  return h.listPickerScreen(title, options);
}

base::Result<detailResult> showDetail(CliRun& run, const std::string& title, const std::string& text,
                                      const std::vector<selOption>& actions) {
  ScreenHooks& h = screenHooks(run);
  if (!h.detailViewScreen) return base::Fail(std::string("the detail view is not available in this build"));
  return h.detailViewScreen(title, text, actions);
}

base::Status runTraceViewer(CliRun& run, const std::vector<std::string>& cats, bool follow) {
  ScreenHooks& h = screenHooks(run);
  if (!h.traceViewerScreen) return base::Fail(std::string("the trace viewer is not available in this build"));
  return h.traceViewerScreen(cats, follow);
}

base::Status browseIntegrations(CliRun& run) {
  ScreenHooks& h = screenHooks(run);
  if (!h.integrationsBrowserScreen) {
    return base::Fail(std::string("the integrations browser is not available in this build"));
  }
  return h.integrationsBrowserScreen();
}

}  // namespace tolvane::cli
