// The warning box with Cancel and Continue, and the banner that the terminal
// interface puts above every screen.

#include <unistd.h>

#include "cli/core/styles.h"
#include "cmd/tolvane/cli/screens/dialog.h"

namespace tolvane::cli {

// Gives 0 when the size of standard output can't be read; renderBanner and warnTextWidth both
// treat 0 as an unknown width.
int consoleWidth() {
  int w = 0, h = 0;
  return tui::WindowSize(STDOUT_FILENO, w, h) ? w : 0;
}

std::string renderBanner(const DialogOptions& o) {
  int w = o.termWidth ? o.termWidth() : 0;
  return (w > 0 ? dlgBanner.Width(w) : dlgBanner).Render(o.tuiBanner);
}

// Counts the lines of the rendered text, not of the raw warnings, so a warning that wraps at the
// current width takes its real number of rows. Two line breaks in the rendering give 3.
int bannerHeight(const DialogOptions& o) {
  if (o.tuiBanner.empty()) return 0;
  std::string b = renderBanner(o);
  return static_cast<int>(std::count(b.begin(), b.end(), '\n')) + 1;
}

// An empty view stays empty: a box that is done draws nothing, and the banner has to go with it.
std::string withBanner(const DialogOptions& o, const std::string& view) {
  if (o.tuiBanner.empty() || view.empty()) return view;
  return renderBanner(o) + "\n" + view;
}

int tuiHeight(const DialogOptions& o, int height) { return height - bannerHeight(o); }

tui::Cmd confirmModel::Update(const tui::Msg& msg) {
  const auto* k = msg.As<tui::KeyMsg>();
  if (!k || done) return {};
  const std::string& key = k->Key;
  if (key == "h" || key == "l" || key == "left" || key == "right" || key == "tab" || key == "shift+tab") {
    // With two buttons, 0 for Cancel and 1 for Continue, a move either way is the same flip.
    focus = 1 - focus;
  } else if (key == "enter") {
    confirmed = focus == 1;
    done = true;
    return tui::Quit();
  } else if (key == "q" || key == "esc" || key == "ctrl+c") {
    // `confirmed` isn't touched here, so leaving is no consent even while Continue has the focus.
    done = true;
    return tui::Quit();
  }
  return {};
}

// The clamp keeps the text readable: 80 columns give 72, 40 give 36 rather than 32, and 120 give
// 84.
int warnTextWidth(int termW) { return termW <= 0 ? 60 : std::clamp(termW - 8, 36, 84); }

std::string confirmModel::view() const {
  if (done) return "";
  std::string text = tui::style::Style().Width(warnTextWidth(terminalWidth())).Render(body);
  std::string buttons = tui::Buttons({"Cancel", "Continue"}, focus, dlgBtn, dlgBtnFcs, 2);
  std::string hint = gitDim.Render("←/→ move · enter select · esc cancel");
  std::string content = dlgWarnTitle.Render("Warning:") + "\n\n" + text + "\n\n" + buttons + "\n" + hint;
  return "\n" + dlgBorder.Render(content) + "\n";
}

// A screen that fails to run is returned as an error, apart from the plain false of a cancelled
// box.
base::Result<bool> confirmWarn(CliRun& run, const std::string& body) {
  auto final = formOpts(run).runProgram(std::make_unique<confirmModel>(dialogOpts(run), body));
  if (!final) return base::Fail(final.error());
  const auto* box = dynamic_cast<const confirmModel*>(final->get());
  return box != nullptr && box->confirmed;
}

}  // namespace tolvane::cli
