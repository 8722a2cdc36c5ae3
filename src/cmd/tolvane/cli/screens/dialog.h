// The terminal screens of the command line: the form dialog that fills a form
// (option lists, a key picker over all keyrings, file, folder and save-as
// browsers, text and password inputs), the warning box, the banner above every
// screen, the list picker and the detail view. All of them run through
// runProgram, draw in place and leave nothing on the terminal when they end.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/tolvane/cli/forms.h"
#include "cmd/tolvane/cli/screenhooks.h"
#include "tui/widgets.h"

namespace tolvane::cli {

// ---------------------------------------------------------------------------
// Screen plumbing.

// One row of a list on screen; the label is also what its filter matches.
struct dialogItem {
  std::string label;
  std::string value;
  std::string desc;
};

// The inner width of a screen for a terminal `width` columns wide: the width
// less 8, kept within 30..96.
int clampInner(int width);
// `s` cut to `w` columns, "…" in place of what goes (at the end, or for a
// path at the front, so its end stays visible).
std::string truncateWidth(std::string_view s, int w);
std::string truncPathLeft(std::string_view s, int w);

// Standard output's console width, 0 when it has none.
int consoleWidth();
// The banner of a run's screens.
struct DialogOptions {
  // The warning lines a terminal session shows above every screen; empty in
  // every run but one of the terminal interface.
  std::string tuiBanner;
  // The width the banner is laid out in.
  std::function<int()> termWidth = consoleWidth;
};
inline DialogOptions& dialogOpts(CliRun& run) { return run.group<DialogOptions>(); }
std::string renderBanner(const DialogOptions& o);
int bannerHeight(const DialogOptions& o);
// The banner, a line end and `view`; `view` alone without a banner or when it
// is empty (a screen that has ended draws nothing).
std::string withBanner(const DialogOptions& o, const std::string& view);
// A window height less the banner's.
int tuiHeight(const DialogOptions& o, int height);

// ---------------------------------------------------------------------------
// The form dialog.

struct keyEntry {
  std::string keyring;
  std::string keyringLabel;
  std::string label;
  std::string value;
  std::string desc;
};

// Results of the loaders, for the field at `idx`.
struct optionsLoadedMsg {
  int idx = 0;
  std::vector<selOption> opts;
};
struct keysLoadedMsg {
  int idx = 0;
  std::vector<keyEntry> entries;
};

enum dialogMode : int {
  modeNav = 0,        // moving between rows and buttons
  modeList = 1,       // an option list
  modeFile = 2,       // a file or folder browser
  modeSave = 3,       // the save-as browser
  modeText = 4,       // a text or password input
  modeKeyPicker = 5,  // the key picker
};

// What separates the keyring from the key in a key picker's item value.
inline constexpr char kKeySep = '\x1f';

// A leading "~" becomes the home folder; any other path is made absolute and
// clean; unchanged when that fails. (Defined beside the signing commands.)
std::string expandPathLocal(const std::string& path);
// The existing path a browser starts in for a field holding `cur`.
std::string startDir(const std::string& cur);
// `path` (after "~" is expanded) exists and is not a folder.
bool fileExists(const std::string& path);

class dialogModel : public formDialog {
 public:
  // `dlg` is the banner of the run the dialog is shown in; it outlives the dialog.
  dialogModel(const DialogOptions& dlg, std::string title, std::vector<fieldPtr> fields, int inner);

  void setSubmitCheck(std::function<std::string()> check) override { submitCheck = std::move(check); }
  void setInitialFocus() override;
  bool submitted() const override { return submitted_; }

  tui::Cmd Init() override { return {}; }
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() override { return withBanner(*dlg, view()); }

  // Navigation and values.
  std::string submitReason() const;
  bool canSubmit() const { return submitReason().empty(); }
  int okIndex() const { return static_cast<int>(fields.size()); }
  int cancelIndex() const { return okIndex() + 1; }
  bool fieldFocusable(int pos) const;
  void moveFocus(int step);
  void clearField(int pos);
  void commit(int pos, const std::string& value);
  void commitKey(int pos, const std::string& encoded);
  void advanceFocusFrom(int pos);
  int listWidth() const;
  int listHeightFor(int count) const;
  int fileHeight() const { return std::max(winH - 10, 6); }
  // A typed save-as name as a path: "~", absolute and names with "/" stand on
  // their own (against the working folder); others go in the browser's folder.
  std::string resolveSavePath(const std::string& name) const;

  // Drawing.
  std::string view();
  std::string focusHint();
  // The value a row shows, and whether it is a placeholder.
  std::pair<std::string, bool> rawRowValue(const field& f) const;
  static std::string indicator(const field& f);

  const DialogOptions* dlg;
  std::string title;
  std::vector<fieldPtr> fields;
  int focus = 0;
  int inner = 72;
  dialogMode mode = modeNav;
  int activeIdx = 0;
  tui::List list;
  std::vector<dialogItem> listItems;  // what `list` shows, with the values
  tui::FilePicker fp;
  tui::TextInput ti;
  tui::Spinner spinner{tui::Spinner::Dot()};
  bool loading = false;
  int listPerItem = 1;
  int saveFocus = 0;
  bool confirming = false;
  std::string pendingPath;
  std::vector<keyEntry> keyEntries;
  std::vector<selOption> keyScopes;
  int keyScopeIdx = 0;
  int winW = 0;
  int winH = 0;
  std::function<std::string()> submitCheck;
  bool submitted_ = false;
  bool cancelled = false;
  bool quitting = false;

 private:
  tui::Cmd quit(bool submit);
  tui::Cmd updateNav(const tui::Msg& msg);
  tui::Cmd activate();
  tui::Cmd openList(int p);
  void buildList(int p, const std::vector<selOption>& opts);
  void makeList(std::vector<dialogItem> items, int selected, const std::string& listTitle);
  tui::Cmd updateList(const tui::Msg& msg);
  tui::Cmd openKeyPicker(int p);
  void buildKeyList();
  tui::Cmd updateKeyPicker(const tui::Msg& msg);
  tui::Cmd openFile(int p);
  tui::Cmd updateFile(const tui::Msg& msg);
  tui::Cmd openSave(int p);
  tui::Cmd updateSave(const tui::Msg& msg);
  tui::Cmd openText(int p);
  tui::Cmd updateText(const tui::Msg& msg);
  void backToNav();
  std::string box(const std::string& content) const;
  // The fields, buttons and hint; `compact` 1 drops the blank lines, 2 the hint too.
  std::string navView(int compact);
};

// The factory newDialogModel holds in this program, for the dialogs of `run`.
std::unique_ptr<formDialog> newFormDialog(CliRun& run, const std::string& title, const std::vector<fieldPtr>& fields,
                                          int inner);

// ---------------------------------------------------------------------------
// The warning box.

// The width the warning text is wrapped at in a terminal `termW` columns wide.
int warnTextWidth(int termW);

class confirmModel : public tui::Model {
 public:
  confirmModel(const DialogOptions& dlg, std::string body) : dlg(&dlg), body(std::move(body)) {}
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() override { return withBanner(*dlg, view()); }
  std::string view() const;

  const DialogOptions* dlg;
  std::string body;
  int focus = 0;  // 0 Cancel, 1 Continue
  bool confirmed = false;
  bool done = false;
};

// A "Warning:" box with `body`, Cancel (the default) and Continue: whether the
// user chose Continue. Callers decide what a non-interactive run does.
[[nodiscard]] base::Result<bool> confirmWarn(CliRun& run, const std::string& body);

// ---------------------------------------------------------------------------
// The list picker and the detail view.

// The screens end with a pickAction (screenhooks.h): chosen, back (also the
// starting value), aborted (ctrl+c), done, previous or next keyring.

class listPickerModel : public tui::Model {
 public:
  listPickerModel(const DialogOptions& dlg, std::string title, const std::vector<selOption>& opts,
                  std::vector<selOption> menu = {});
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() override { return withBanner(*dlg, view()); }
  std::string view() const;
  int listHeight(int n) const;
  void openMenu();

  const DialogOptions* dlg;
  std::string title;
  tui::List list;
  std::vector<dialogItem> items;
  int listPerItem = 1;
  std::vector<selOption> menu;
  bool menuOpen = false;
  tui::List menuList;
  pickAction action = pickBack;
  std::string value;
  std::string chosen;
  bool quitting = false;
  int winW = 0;
  int winH = 0;
  bool switchable = false;
  std::string switchLabel;

 private:
  tui::Cmd end(pickAction a);
  tui::Cmd updateMenu(const tui::Msg& msg);
};

class detailViewModel : public tui::Model {
 public:
  detailViewModel(const DialogOptions& dlg, std::string title, std::string body, std::vector<selOption> menu = {});
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() override { return withBanner(*dlg, view()); }
  std::string view() const;
  void sizeViewport(int w, int h);
  void moveFocus(int d);
  void openMenu();

  const DialogOptions* dlg;
  std::string title;
  std::string body;
  tui::Viewport vp;
  bool ready = false;
  std::vector<selOption> menu;
  int focus = 1;  // 0 Back, 1 Done, 2 Actions
  bool menuOpen = false;
  tui::List menuList;
  pickAction action = pickBack;
  std::string chosen;
  bool quitting = false;
  int winW = 0;

 private:
  tui::Cmd end(pickAction a);
};

// The screens behind listPickerScreen and detailViewScreen (screenhooks.h),
// which this program puts in every new run. A screen that cannot run fails (read
// as pickAborted); a final state other than the screen handed over reads as
// pickBack with nothing chosen.
[[nodiscard]] base::Result<pickResult> runListPicker(CliRun& run, const std::string& title,
                                                     const std::vector<selOption>& opts);
[[nodiscard]] base::Result<detailResult> runDetailView(CliRun& run, const std::string& title, const std::string& body,
                                                       const std::vector<selOption>& menu);

// How a picker with an Actions menu ended: the highlighted entry's value, the
// chosen menu entry's value and the action.
struct menuPickResult {
  std::string value;
  std::string menuChoice;
  pickAction action = pickBack;
};

[[nodiscard]] base::Result<menuPickResult> selectFromListMenu(CliRun& run, const std::string& title,
                                                              const std::vector<selOption>& opts,
                                                              const std::vector<selOption>& menu);
// The key list of one keyring, with "‹"/"›" to the neighbouring keyrings: the
// caller moves on pickPrevKeyring and pickNextKeyring and calls again.
[[nodiscard]] base::Result<menuPickResult> selectFromKeyList(CliRun& run, const std::string& title,
                                                             const std::vector<selOption>& opts,
                                                             const std::vector<selOption>& menu,
                                                             const std::string& keyringLabel);

}  // namespace tolvane::cli
