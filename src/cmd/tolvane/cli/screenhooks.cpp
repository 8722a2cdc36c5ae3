// The screens that commands call, through their start-up slots.

#include "cmd/tolvane/cli/screenhooks.h"

namespace tolvane::cli {

base::Result<pickResult> selectFromList(const std::string& title, const std::vector<selOption>& options) {
  if (!screenHooks().listPickerScreen) return base::Fail(std::string("the list picker is not available in this build"));
  return screenHooks().listPickerScreen(title, options);
}

base::Result<detailResult> showDetail(const std::string& title, const std::string& text,
                                      const std::vector<selOption>& actions) {
  if (!screenHooks().detailViewScreen) return base::Fail(std::string("the detail view is not available in this build"));
  return screenHooks().detailViewScreen(title, text, actions);
}

base::Status runTraceViewer(const std::vector<std::string>& cats, bool follow) {
  if (!screenHooks().traceViewerScreen) return base::Fail(std::string("the trace viewer is not available in this build"));
  return screenHooks().traceViewerScreen(cats, follow);
}

base::Status browseIntegrations() {
  if (!screenHooks().integrationsBrowserScreen) {
    return base::Fail(std::string("the integrations browser is not available in this build"));
  }
  return screenHooks().integrationsBrowserScreen();
}

}  // namespace tolvane::cli
