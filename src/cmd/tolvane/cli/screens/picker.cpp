// The list picker (with an optional Actions menu and keyring switching) and
// the detail view, and the four functions that run them.

#include "cmd/tolvane/cli/screens/dialog.h"
#include "cli/core/styles.h"
#include "cmd/tolvane/cli/parts.h"

namespace tolvane::cli {

namespace {

bool isKey(const tui::Msg& m, std::string_view k) {
  const auto* key = m.As<tui::KeyMsg>();
  return key != nullptr && key->Key == k;
}

std::string R(const tui::style::Style& s, std::string_view text) { return s.Render(text); }

// The screens' width rule: the box of a terminal that reports no width is
// laid out for 80 columns.
int boxInner(int winW) { return clampInner(winW > 0 ? winW : 80); }
// What the box leaves for its content.
int contentWidth(int inner) { return inner - 2 * dlgBorder.padH(); }

// A list of options as the screens show them: one line each without any
// description, else two lines and a blank one between.
tui::List optionList(const std::vector<selOption>& opts, int width, int height, int& perItem) {
  std::vector<tui::ListItem> items;
  // A single option with a description switches the whole list to the taller layout, so rows keep
  // one common height.
  bool desc = false;
  for (const selOption& o : opts) {
    items.push_back({o.Label, o.Desc, o.Label});
    desc = desc || !o.Desc.empty();
  }
  // Handed back for listHeight: title, description and blank line make 3 rows, so 4 such options
  // need 12.
  perItem = desc ? 3 : 1;
  tui::List l(std::move(items), width, height);
  l.ShowDescription = desc;
  l.Spacing = desc ? 1 : 0;
  return l;
}

}  // namespace

// ---------------------------------------------------------------------------
// The list picker.

listPickerModel::listPickerModel(const DialogOptions& dlg, std::string title, const std::vector<selOption>& opts,
                                 std::vector<selOption> menu)
    : dlg(&dlg), title(std::move(title)), menu(std::move(menu)) {
  auto [w, h] = terminalSize();
  winW = w;
  winH = tuiHeight(dlg, h);
  // Kept in the same order as the rows of list, because Update and updateMenu use the list's index
  // to look up the value here.
  for (const selOption& o : opts) items.push_back({o.Label, o.Value, o.Desc});
  // Built without a size first, since listHeight() needs the listPerItem that this call fills in.
  list = optionList(opts, 0, 0, listPerItem);
  list.SetSize(contentWidth(clampInner(w)), listHeight(static_cast<int>(opts.size())));
  // The parameter of the same name was moved from above, so the member must be named through this.
  // The menu test below needs it for the same reason: the bare name would be the moved-from
  // vector.
  list.Title = this->title;
  list.FilteringEnabled = true;
  list.ShowStatusBar = false;
  if (this->menu.empty()) list.ExtraHelp = "enter choose · q back";
}

// Takes the smaller of what the items need and what the window allows. In 24 rows without a
// keyring line, room is 18: three one-line items need 9 and get 9, twenty need 26 and get 18. The
// keyring line and its blank cost two more rows, and room never drops below 8.
int listPickerModel::listHeight(int n) const {
  int room = std::max(winH - (switchable ? 8 : 6), 8);
  int need = n * std::max(listPerItem, 1) + 6;
  return std::min(need, room);
}

// The menu is built anew at each opening, so it does not remember the row chosen last time.
// Filtering is off, which leaves letters free for keys such as q.
void listPickerModel::openMenu() {
  int per = 1;
  menuList = optionList(menu, contentWidth(boxInner(winW)), 0, per);
  menuList.SetSize(contentWidth(boxInner(winW)), listHeight(static_cast<int>(menu.size())));
  menuList.Title = "Actions";
  menuList.FilteringEnabled = false;
  menuList.ShowStatusBar = false;
  menuList.ExtraHelp = "enter choose · esc back";
  menuOpen = true;
}

// Each way out passes through here. Setting quitting makes view() return nothing, and runPicker
// reads action from the model once the program has ended.
tui::Cmd listPickerModel::end(pickAction a) {
  action = a;
  quitting = true;
  return tui::Quit();
}

tui::Cmd listPickerModel::Update(const tui::Msg& msg) {
  // Handled before the menu test, so the list behind an open menu is resized too and fits when the
  // menu closes.
  if (const auto* ws = msg.As<tui::WindowSizeMsg>()) {
    winW = ws->Width;
    winH = tuiHeight(*dlg, ws->Height);
    int w = contentWidth(clampInner(ws->Width));
    list.SetSize(w, listHeight(static_cast<int>(items.size())));
    if (menuOpen) menuList.SetSize(w, listHeight(static_cast<int>(menu.size())));
    return {};
  }
  const auto* k = msg.As<tui::KeyMsg>();
  if (!k) return list.Update(msg);
  const std::string& key = k->Key;
  // Tested before the menu and the filter, so it aborts from either of them.
  if (key == "ctrl+c") return end(pickAborted);
  if (menuOpen) return updateMenu(msg);
  // While a filter is being typed, "a", "q", the arrows and enter belong to the filter text and
  // must fall through to the list.
  const bool typing = list.SettingFilter();
  if (key == "a" && !menu.empty() && !typing) {
    openMenu();
    return {};
  }
  if (key == "q" && !typing) return end(pickBack);
  // With a filter set, esc goes to the list instead, so it does not close the screen while only
  // part of the rows is showing.
  if (key == "esc" && list.filterState() == tui::FilterState::Unfiltered) return end(pickBack);
  if ((key == "left" || key == "right") && switchable && !typing) {
    // The picker does not load another keyring itself. It closes and reports the direction,
    // leaving value empty.
    return end(key == "left" ? pickPrevKeyring : pickNextKeyring);
  }
  if (key == "enter" && !typing) {
    // The index must count over the whole list and not the filtered rows, because items holds them
    // all. It is negative when no row is selected.
    if (int g = list.GlobalIndex(); g >= 0) {
      value = items[static_cast<size_t>(g)].value;
      return end(pickChosen);
    }
    // With no row selected the screen still closes; action passes through unchanged and value
    // stays empty.
    return end(action);
  }
  return list.Update(msg);
}

// Esc and q close only the menu here and return to the list, while in the list itself they end the
// picker.
tui::Cmd listPickerModel::updateMenu(const tui::Msg& msg) {
  if (isKey(msg, "esc") || isKey(msg, "q")) {
    menuOpen = false;
    return {};
  }
  if (isKey(msg, "enter")) {
    int m = menuList.GlobalIndex();
    if (m < 0) return {};
    chosen = menu[static_cast<size_t>(m)].Value;
    // Two answers go back: chosen is the action, value the list row it applies to. If the list has
    // no selected row, value stays empty and the action is reported alone.
    if (int g = list.GlobalIndex(); g >= 0) value = items[static_cast<size_t>(g)].value;
    return end(pickChosen);
  }
  return menuList.Update(msg);
}

std::string listPickerModel::view() const {
  if (quitting) return "";
  auto border = dlgBorder.Width(boxInner(winW));
  if (menuOpen) return border.Render(menuList.View());
  // Without a menu or keyrings the list draws its own help line, set as ExtraHelp in the
  // constructor, so none is added here.
  if (menu.empty() && !switchable) return border.Render(list.View());
  std::string s;
  if (switchable) {
    s += R(dlgLabel, "Keyring:  ") + R(dlgHint, "‹ ") + R(dlgValue, switchLabel) + R(dlgHint, " ›") + "\n\n";
  }
  std::string hint = "enter choose · q back";
  // Parts are put in front, so with both features the line reads "‹/› keyring · a actions · enter
  // choose · q back".
  if (!menu.empty()) hint = "a actions · " + hint;
  if (switchable) hint = "‹/› keyring · " + hint;
  s += list.View() + "\n" + R(dlgHint, hint);
  return border.Render(s);
}

// ---------------------------------------------------------------------------
// The detail view.

detailViewModel::detailViewModel(const DialogOptions& dlg, std::string title, std::string body,
                                 std::vector<selOption> menu)
    : dlg(&dlg), title(std::move(title)), body(std::move(body)), menu(std::move(menu)) {
  auto [w, h] = terminalSize();
  winW = w;
  // If the terminal reports no size, the viewport waits for the first WindowSizeMsg. Until then
  // ready is false and view() draws nothing.
  if (w > 0 && h > 0) sizeViewport(w, tuiHeight(dlg, h));
}

void detailViewModel::sizeViewport(int w, int h) {
  int vw = contentWidth(clampInner(w));
  // A height of 24 leaves 13 rows of text. A height of 12 would leave 1 and is raised to 3.
  int vh = std::max(h - 11, 3);
  // The first call creates the viewport and loads the body; later calls only resize it, so the
  // text is not loaded again.
  if (!ready) {
    vp = tui::Viewport(vw, vh);
    vp.SetContent(body);
    ready = true;
    return;
  }
  vp.SetSize(vw, vh);
}

void detailViewModel::moveFocus(int d) {
  int n = menu.empty() ? 2 : 3;
  // Adding n keeps the left operand from going negative: from button 0 with d = -1 and n = 3 the
  // result is 2, the last button. This holds for steps no larger than n.
  focus = (focus + d + n) % n;
}

void detailViewModel::openMenu() {
  int per = 1;
  // The menu takes over the viewport's size, since view() draws it in place of the text; a resize
  // therefore updates both.
  menuList = optionList(menu, vp.Width(), vp.Height(), per);
  menuList.Title = "Actions";
  menuList.FilteringEnabled = false;
  menuList.ShowStatusBar = false;
  menuList.ExtraHelp = "enter choose · esc back";
  menuOpen = true;
}

tui::Cmd detailViewModel::end(pickAction a) {
  action = a;
  quitting = true;
  return tui::Quit();
}

tui::Cmd detailViewModel::Update(const tui::Msg& msg) {
  if (isKey(msg, "ctrl+c")) return end(pickAborted);
  if (const auto* ws = msg.As<tui::WindowSizeMsg>()) {
    winW = ws->Width;
    sizeViewport(ws->Width, tuiHeight(*dlg, ws->Height));
    // The viewport was resized just above, so its new size is the one to copy.
    if (menuOpen) menuList.SetSize(vp.Width(), vp.Height());
    return {};
  }
  const auto* k = msg.As<tui::KeyMsg>();
  if (!k) return vp.Update(msg);
  const std::string& key = k->Key;
  if (menuOpen) {
    if (key == "esc" || key == "q") {
      menuOpen = false;
      return {};
    }
    if (key == "enter") {
      int m = menuList.GlobalIndex();
      if (m < 0) return {};
      // Only the menu entry is recorded, as this screen has no list row to report with it.
      chosen = menu[static_cast<size_t>(m)].Value;
      return end(pickChosen);
    }
    return menuList.Update(msg);
  }
  if (key == " " || key == "enter") {
    // These numbers follow the order of the labels in view(): 0 is Back, 1 is Done, 2 is Actions.
    // moveFocus() reaches 2 only when there is a menu, so openMenu() below has entries to show.
    if (focus == 0) return end(pickBack);
    if (focus == 1) return end(pickDone);
    openMenu();
    return {};
  }
  if (key == "a") {
    if (!menu.empty()) openMenu();
    return {};
  }
  if (key == "h" || key == "left" || key == "shift+tab") {
    moveFocus(-1);
  } else if (key == "l" || key == "right" || key == "tab") {
    moveFocus(1);
  } else if (key == "q" || key == "esc") {
    return end(pickBack);
  } else if (key == "up" || key == "k" || key == "down" || key == "j" || key == "pgup" || key == "pgdown") {
    // Of the keys, only these scroll the text; those not named in this chain are ignored.
    return vp.Update(msg);
  }
  return {};
}

std::string detailViewModel::view() const {
  if (quitting || !ready) return "";
  auto border = dlgBorder.Width(boxInner(winW));
  if (menuOpen) return border.Render(menuList.View());
  std::vector<std::string> labels = {"Back", "Done"};
  // Added last, so Back and Done keep the indexes 0 and 1 that Update tests for.
  if (!menu.empty()) labels.push_back("Actions ▾");
  std::string hint = menu.empty() ? "↑/↓ scroll · ←/→ select · enter choose · q back"
                                  : "↑/↓ scroll · ←/→ select · a actions · enter choose · q back";
  std::string s = R(dlgTitle, title) + "\n\n" + vp.View() + "\n\n" + tui::Buttons(labels, focus, dlgBtn, dlgBtnFcs, 2) +
                  "\n\n" + R(dlgHint, hint);
  return border.Render(s);
}

// ---------------------------------------------------------------------------
// Entry functions.

namespace {

// The program takes ownership of the model and hands back the final one, from which the answers
// are copied. A failed run comes back as an error, while cancelling is a normal result told apart
// by action.
base::Result<menuPickResult> runPicker(CliRun& run, std::unique_ptr<listPickerModel> m) {
  auto final = formOpts(run).runProgram(std::move(m));
  if (!final) return base::Fail(final.error());
  menuPickResult r;
  const auto* p = dynamic_cast<const listPickerModel*>(final->get());
  // A final model of another type gives a default result and no error.
  if (p == nullptr) return r;
  r.value = p->value;
  r.menuChoice = p->chosen;
  r.action = p->action;
  return r;
}

}  // namespace

// The screens behind the slots of every command.
void pickerScreenStep(CliRun& run) {
  ScreenHooks& h = screenHooks(run);
  // Only an empty slot is filled, so a screen installed earlier stays in place and a second call
  // changes nothing.
  if (!h.listPickerScreen) {
    // run is captured by reference, so it must outlive the stored function.
    h.listPickerScreen = [&run](const std::string& title, const std::vector<selOption>& opts) {
      return runListPicker(run, title, opts);
    };
  }
  if (!h.detailViewScreen) {
    h.detailViewScreen = [&run](const std::string& title, const std::string& body, const std::vector<selOption>& menu) {
      return runDetailView(run, title, body, menu);
    };
  }
}

base::Result<pickResult> runListPicker(CliRun& run, const std::string& title, const std::vector<selOption>& opts) {
  // Set before the screen runs, so it holds even when the picker fails or is aborted.
  run.usedInteractivePrompt = true;
  auto r = runPicker(run, std::make_unique<listPickerModel>(dialogOpts(run), title, opts));
  if (!r) return base::Fail(r.error());
  // The menu choice is left out: this picker is built without a menu, so it would be empty.
  pickResult out;
  out.value = r->value;
  out.action = r->action;
  return out;
}

base::Result<menuPickResult> selectFromListMenu(CliRun& run, const std::string& title,
                                                const std::vector<selOption>& opts,
                                                const std::vector<selOption>& menu) {
  run.usedInteractivePrompt = true;
  return runPicker(run, std::make_unique<listPickerModel>(dialogOpts(run), title, opts, menu));
}

base::Result<menuPickResult> selectFromKeyList(CliRun& run, const std::string& title,
                                               const std::vector<selOption>& opts,
                                               const std::vector<selOption>& menu, const std::string& keyringLabel) {
  run.usedInteractivePrompt = true;
  auto m = std::make_unique<listPickerModel>(dialogOpts(run), title, opts, menu);
  // Turns on the keyring line in view() and lets left and right end the picker with
  // pickPrevKeyring or pickNextKeyring. Only the label is passed in, so showing another keyring
  // takes a new call with its options.
  m->switchable = true;
  m->switchLabel = keyringLabel;
  return runPicker(run, std::move(m));
}

base::Result<detailResult> runDetailView(CliRun& run, const std::string& title, const std::string& body,
                                         const std::vector<selOption>& menu) {
  auto final = formOpts(run).runProgram(std::make_unique<detailViewModel>(dialogOpts(run), title, body, menu));
  if (!final) return base::Fail(final.error());
  detailResult r;
  // Set before the cast, so a final model of another type reads as Back.
  r.action = pickBack;
  const auto* d = dynamic_cast<const detailViewModel*>(final->get());
  if (d == nullptr) return r;
  r.menuAction = d->chosen;
  r.action = d->action;
  return r;
}

}  // namespace tolvane::cli
