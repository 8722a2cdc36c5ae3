// The full-screen trace viewer: the entries of the trace log in a list pane
// with a cursor and the selected entry in a detail pane below it, its JSON
// arguments and results as sections that open and close. The log is read again
// every 500 ms, so entries other processes write appear while it runs.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "trace/trace.h"
#include "tui/tui.h"
#include "tui/widgets.h"

namespace tolvane::cli {

class CliRun;
struct DialogOptions;

// The viewer's timer message.
struct tickMsg {
  std::chrono::steady_clock::time_point at;
};

// How much of the log one read takes at most: the newest bytes, twice the size
// at which writers trim it, so a log waiting for its trim still shows whole.
inline constexpr int64_t kTraceViewWindow = 2 * trace::kTrimAbove;
inline constexpr std::chrono::milliseconds kTraceViewRefresh{500};

class traceViewModel : public tui::Model {
 public:
  // Reads the log at once (newTraceViewModel); the cursor is on the newest entry.
  // `dlg` is the banner of the run it is shown in; it outlives the model.
  traceViewModel(const DialogOptions& dlg, std::vector<std::string> cats, bool follow);

  tui::Cmd Init() override;
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() override;
  std::string view() const;

  // Geometry from the window size.
  int listWidth() const;
  int listHeight() const;
  int detailWidth() const;
  int detailHeight() const;
  // Section key ("→ key", "← key") to JSON text, for the selected entry.
  std::unordered_map<std::string, std::string> detailSections() const;

  const DialogOptions* dlg;
  std::vector<trace::Entry> entries;
  std::vector<std::string> cats;
  bool follow = false;
  int cursor = 0;
  int listOff = 0;
  tui::Viewport vp;
  bool vpReady = false;
  int focus = 0;  // 0 the list pane, 1 the detail pane
  int winW = 0;
  int winH = 0;
  int hScroll = 0;
  std::string detailRaw;
  std::unordered_map<std::string, bool> expanded;
  bool quitting = false;

 private:
  int count() const { return static_cast<int>(entries.size()); }
  bool cursorValid() const { return cursor >= 0 && cursor < count(); }
  void refresh();
  void ensureVisible();
  void updateDetail();
  void applyHScroll();
  void toggleAll();
  void moved();
  tui::Cmd updateList(const std::string& key);
  tui::Cmd updateDetailKeys(const tui::Msg& msg, const std::string& key);
  std::string listRow(int i) const;

  // The section whose header is each line of detailRaw ("" for other lines).
  std::vector<std::string> lineSection_;
};

// JSON text re-indented (two spaces a level) with four spaces before every
// line; `s` unchanged when it is not JSON. `width` is not used.
std::string prettyJSON(std::string_view s, int width = 0);
// The lines of prettyJSON(s) dimmed; past `maxLines`, the first `maxLines` and
// a line that counts the rest.
std::string jsonPreview(std::string_view s, int maxLines);
// Every line without its first `offset` columns (styles kept); a line no wider
// than that becomes empty.
std::string hScrollContent(std::string_view content, int offset);

// Runs the viewer on the alternate screen; the selected entry is printed after.
[[nodiscard]] base::Status runTraceViewerScreen(CliRun& run, const std::vector<std::string>& cats, bool follow);

}  // namespace tolvane::cli
