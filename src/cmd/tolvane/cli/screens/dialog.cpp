// The form dialog: its messages, moving between rows and buttons, what
// activating each kind of field does, when the form may be submitted, the
// option lists of select fields (loaded in the background) and the key picker
// over all keyrings.

#include "cmd/tolvane/cli/screens/dialog.h"

#include <sys/stat.h>

#include "base/env.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cli/core/styles.h"
#include "cmd/tolvane/cli/parts.h"

namespace tolvane::cli {

namespace {

// A field with no string behind it counts as blank, like one holding only white space;
// setInitialFocus and submitReason both rest on this.
bool blank(const std::string* s) { return s == nullptr || base::TrimSpace(*s).empty(); }

bool isKey(const tui::Msg& m, std::string_view k) {
  const auto* key = m.As<tui::KeyMsg>();
  return key != nullptr && key->Key == k;
}

// One described item is enough: makeList then gives the whole list the taller rows.
bool anyDesc(const std::vector<dialogItem>& items) {
  for (const dialogItem& i : items) {
    if (!i.desc.empty()) return true;
  }
  return false;
}

}  // namespace

// The form dialog for every interactive form of this program.
void dialogScreenStep(CliRun& run) {
  FormOptions& o = formOpts(run);
  // A factory that is already set stays, so running this step again replaces nothing.
  if (!o.newDialogModel) {
    o.newDialogModel = [&run](const std::string& title, const std::vector<fieldPtr>& fields, int inner) {
      return newFormDialog(run, title, fields, inner);
    };
  }
}

std::unique_ptr<formDialog> newFormDialog(CliRun& run, const std::string& title, const std::vector<fieldPtr>& fields,
                                          int inner) {
  return std::make_unique<dialogModel>(dialogOpts(run), title, fields, inner);
}

// ---------------------------------------------------------------------------
// Plumbing shared by the screens.

int clampInner(int width) { return std::clamp(width - 8, 30, 96); }

// One column is kept for the "…", so runes are taken while they fit in w - 1: "abcdefg" at w = 5
// gives "abcd…". A double-width rune that would cross the limit is left out whole, and the result
// is then a column narrower than w.
std::string truncateWidth(std::string_view s, int w) {
  if (w <= 0) return "";
  if (tui::style::DisplayWidth(s) <= w) return std::string(s);
  std::string out;
  int used = 0;
  while (!s.empty()) {
    auto [r, n] = base::Utf8DecodeRune(s);
    // A decode that reports no bytes must still move on, or the loop would never end.
    if (n == 0) n = 1;
    int rw = tui::style::RuneWidth(r);
    if (used + rw > w - 1) break;
    out.append(s.substr(0, n));
    used += rw;
    s.remove_prefix(n);
  }
  return out + "…";
}

// The mirror of truncateWidth: "abcdefg" at w = 5 loses "abc" and gives "…defg".
std::string truncPathLeft(std::string_view s, int w) {
  if (w <= 0) return "";
  if (tui::style::DisplayWidth(s) <= w) return std::string(s);
  // Characters dropped from the front until the rest fits beside the "…".
  while (!s.empty() && tui::style::DisplayWidth(s) > w - 1) {
    auto [r, n] = base::Utf8DecodeRune(s);
    s.remove_prefix(n ? n : 1);
  }
  return "…" + std::string(s);
}

namespace {

// stat follows symbolic links, so a link to a folder counts as a folder; a path that cannot be
// read counts as none.
bool isDir(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0;
}

// "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives an empty string, which
// startDir takes as no parent.
std::string dirOf(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string homeOrDot() {
  auto home = base::UserHomeDir();
  return home && !home->empty() ? *home : ".";
}

}  // namespace

// Tries the path itself, then its parent, then the home folder. An existing file gives the folder
// it is in, and a name not created yet, such as "/tmp/new.key", still opens "/tmp" when that is a
// folder.
std::string startDir(const std::string& cur) {
  if (!cur.empty()) {
    std::string p = expandPathLocal(cur);
    if (exists(p)) return isDir(p) ? p : dirOf(p);
    std::string parent = dirOf(p);
    if (!parent.empty() && parent != "." && isDir(parent)) return parent;
  }
  return homeOrDot();
}

bool fileExists(const std::string& path) {
  std::string p = expandPathLocal(path);
  return exists(p) && !isDir(p);
}

// ---------------------------------------------------------------------------
// The dialog.

dialogModel::dialogModel(const DialogOptions& dlg, std::string title, std::vector<fieldPtr> fields, int inner)
    : dlg(&dlg), title(std::move(title)), fields(std::move(fields)), inner(inner) {
  auto [w, h] = terminalSize();
  winW = w;
  // winH holds the height left under the banner, here and after a resize, so the list and file
  // heights need not subtract it again.
  winH = h - bannerHeight(dlg);
}

// Lands on the first required field still blank, or on OK when there is none, so a complete form
// takes a single Enter. Toggles are passed over because either state is an answer.
void dialogModel::setInitialFocus() {
  for (size_t i = 0; i < fields.size(); ++i) {
    const field& f = *fields[i];
    if (!f.required || f.kind == fieldToggle || f.kind == fieldHeading || f.disabled()) continue;
    if (blank(f.str)) {
      focus = static_cast<int>(i);
      return;
    }
  }
  focus = okIndex();
}

// An empty result means the form may be submitted. The caller's own check runs only once the
// required fields are filled, so it need not handle blank ones among them.
std::string dialogModel::submitReason() const {
  for (const fieldPtr& fp : fields) {
    const field& f = *fp;
    if (!f.required || f.kind == fieldToggle || f.kind == fieldHeading || f.disabled()) continue;
    if (blank(f.str)) return "set required fields first";
  }
  return submitCheck ? submitCheck() : "";
}

// Positions outside the rows, the two buttons among them, count as focusable; this is what lets
// moveFocus find a stop even when every field is disabled.
bool dialogModel::fieldFocusable(int pos) const {
  if (pos < 0 || pos >= okIndex()) return true;
  const field& f = *fields[static_cast<size_t>(pos)];
  return f.kind != fieldHeading && !f.disabled();
}

// The ring is the rows plus OK and Cancel. Adding m keeps a backward step from going negative:
// with 3 rows m is 5, and going back from row 0 gives (0 - 1 + 5) % 5 = 4, Cancel.
void dialogModel::moveFocus(int step) {
  int m = okIndex() + 2;
  for (int i = 0; i < m; ++i) {
    focus = (focus + step + m) % m;
    if (fieldFocusable(focus)) return;
  }
}

// A key picker holds a keyring and a key, and both are emptied together. onSelect comes last so
// that it sees the cleared values.
void dialogModel::clearField(int pos) {
  if (pos < 0 || pos >= okIndex()) return;
  field& f = *fields[static_cast<size_t>(pos)];
  if (f.str) f.str->clear();
  if (f.boolp) *f.boolp = false;
  if (f.kind == fieldKeyPicker && f.keyringStr) f.keyringStr->clear();
  if (f.onSelect) f.onSelect();
}

// onSelect runs before the focus moves, since advanceFocusFrom asks disabled() of the later fields
// and the callback may have changed the answer.
void dialogModel::commit(int pos, const std::string& value) {
  field& f = *fields[static_cast<size_t>(pos)];
  if (f.str) *f.str = value;
  if (f.onSelect) f.onSelect();
  advanceFocusFrom(pos);
}

// Takes apart the value buildKeyList put together, at the first separator; without one the whole
// text is the keyring and the key becomes empty. Both parts are stored before onSelect runs, so it
// never sees a new keyring with the old key.
void dialogModel::commitKey(int pos, const std::string& encoded) {
  field& f = *fields[static_cast<size_t>(pos)];
  size_t sep = encoded.find(kKeySep);
  std::string keyring = sep == std::string::npos ? encoded : encoded.substr(0, sep);
  std::string key = sep == std::string::npos ? "" : encoded.substr(sep + 1);
  if (f.keyringStr) *f.keyringStr = keyring;
  if (f.str) *f.str = key;
  if (f.onSelect) f.onSelect();
  advanceFocusFrom(pos);
}

// Unlike moveFocus this does not wrap: after the last usable row the focus goes to OK, even if
// earlier rows are still blank.
void dialogModel::advanceFocusFrom(int pos) {
  for (int i = pos + 1; i < okIndex(); ++i) {
    if (fieldFocusable(i)) {
      focus = i;
      return;
    }
  }
  focus = okIndex();
}

int dialogModel::listWidth() const { return inner - 2 * dlgBorder.padH(); }

// Four one-line items ask for 4 + 8 = 12 lines; twenty ask for 28 but get 18 in a window of 24.
// The cap itself stays at 8 or more, however small the window.
int dialogModel::listHeightFor(int count) const {
  return std::min(count * std::max(listPerItem, 1) + 8, std::max(winH - 6, 8));
}

tui::Cmd dialogModel::quit(bool submit) {
  if (submit) {
    submitted_ = true;
  } else {
    cancelled = true;
  }
  quitting = true;
  return tui::Quit();
}

// Clearing `loading` also makes Update drop a loader result that arrives after the user has left.
void dialogModel::backToNav() {
  mode = modeNav;
  loading = false;
  confirming = false;
  // A password typed here must not outlive the editor.
  ti = tui::TextInput();
}

tui::Cmd dialogModel::Update(const tui::Msg& msg) {
  if (const auto* ws = msg.As<tui::WindowSizeMsg>()) {
    winW = ws->Width;
    winH = tuiHeight(*dlg, ws->Height);
    inner = clampInner(ws->Width);
    if (mode == modeList || mode == modeKeyPicker) {
      list.SetSize(listWidth(), listHeightFor(static_cast<int>(listItems.size())));
    } else if (mode == modeFile) {
      fp.Height = fileHeight();
    }
    return {};
  }
  // Handled ahead of the modes, so no open list, browser or input can swallow it.
  if (isKey(msg, "ctrl+c")) return quit(false);
  if (const auto* k = msg.As<keysLoadedMsg>()) {
    // The load runs in the background, so its result counts only if the picker is still waiting
    // and for the same field.
    if (mode == modeKeyPicker && loading && k->idx == activeIdx) {
      loading = false;
      keyEntries = k->entries;
      buildKeyList();
    }
    return {};
  }
  // Ticks are passed on only while something loads; afterwards the animation stops by itself.
  if (msg.Is<tui::SpinnerTickMsg>()) return loading ? spinner.Update(msg) : tui::Cmd();
  if (const auto* o = msg.As<optionsLoadedMsg>()) {
    if (mode == modeList && loading && o->idx == activeIdx) {
      loading = false;
      buildList(o->idx, o->opts);
    }
    return {};
  }
  switch (mode) {
    case modeList:
      return updateList(msg);
    case modeFile:
      return updateFile(msg);
    case modeSave:
      return updateSave(msg);
    case modeText:
      return updateText(msg);
    case modeKeyPicker:
      return updateKeyPicker(msg);
    case modeNav:
      break;
  }
  return updateNav(msg);
}

tui::Cmd dialogModel::updateNav(const tui::Msg& msg) {
  const auto* k = msg.As<tui::KeyMsg>();
  if (!k) return {};
  const std::string& key = k->Key;
  if (key == "tab" || key == "down" || key == "right" || key == "j") {
    moveFocus(1);
  } else if (key == "shift+tab" || key == "up" || key == "left" || key == "k") {
    moveFocus(-1);
  } else if (key == "enter" || key == " ") {
    return activate();
  } else if (key == "ctrl+u" || key == "delete" || key == "backspace") {
    if (focus < okIndex()) clearField(focus);
  } else if (key == "esc" || key == "q") {
    return quit(false);
  }
  return {};
}

tui::Cmd dialogModel::activate() {
  // OK does nothing while submitReason has something to say; the dialog stays open.
  if (focus == okIndex()) return canSubmit() ? quit(true) : tui::Cmd();
  if (focus == cancelIndex()) return quit(false);
  if (focus < 0 || focus > okIndex()) return {};
  field& f = *fields[static_cast<size_t>(focus)];
  if (f.kind == fieldHeading || f.disabled()) return {};
  switch (f.kind) {
    case fieldText:
    case fieldPassword:
      return openText(focus);
    case fieldSelect:
      return openList(focus);
    case fieldToggle:
      if (f.boolp) *f.boolp = !*f.boolp;
      return {};
    case fieldFile:
    case fieldFolder:
      return openFile(focus);
    case fieldSave:
      return openSave(focus);
    case fieldKeyPicker:
      return openKeyPicker(focus);
    case fieldHeading:
      break;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Option lists.

tui::Cmd dialogModel::openList(int p) {
  mode = modeList;
  activeIdx = p;
  const field& f = *fields[static_cast<size_t>(p)];
  if (f.optsFunc) {
    loading = true;
    listItems.clear();
    spinner = tui::Spinner(tui::Spinner::Dot());
    // The loader is copied into the command, which runs in the background and so holds no
    // reference to the field.
    auto loader = f.optsFunc;
    return tui::Batch({spinner.Tick(), tui::Cmd::Func([loader, p] { return tui::Msg(optionsLoadedMsg{p, loader()}); })});
  }
  loading = false;
  buildList(p, f.options);
  return {};
}

void dialogModel::makeList(std::vector<dialogItem> items, int selected, const std::string& listTitle) {
  // Three lines per item are its label, its description and a blank line; listHeightFor multiplies
  // by this figure, so it must be set before the height is asked for.
  listPerItem = anyDesc(items) ? 3 : 1;
  std::vector<tui::ListItem> li;
  for (const dialogItem& i : items) li.push_back({i.label, i.desc, i.label});
  // Keeps the order of the rows handed to the list, because GlobalIndex is later used as an index
  // into listItems.
  listItems = std::move(items);
  list = tui::List(std::move(li), listWidth(), listHeightFor(static_cast<int>(listItems.size())));
  list.Title = listTitle;
  list.FilteringEnabled = true;
  list.ShowDescription = listPerItem == 3;
  list.Spacing = listPerItem == 3 ? 1 : 0;
  list.ExtraHelp = "enter choose · esc back";
  list.Select(selected);
}

void dialogModel::buildList(int p, const std::vector<selOption>& opts) {
  const field& f = *fields[static_cast<size_t>(p)];
  std::vector<dialogItem> items;
  int selected = 0;
  for (size_t i = 0; i < opts.size(); ++i) {
    items.push_back({opts[i].Label, opts[i].Value, opts[i].Desc});
    // Starts on the field's current value; a value not among the options leaves the first row
    // selected.
    if (f.str && opts[i].Value == *f.str) selected = static_cast<int>(i);
  }
  makeList(std::move(items), selected, f.label);
}

tui::Cmd dialogModel::updateList(const tui::Msg& msg) {
  if (loading) {
    if (isKey(msg, "q") || isKey(msg, "esc")) backToNav();
    return {};
  }
  // With a filter in use, Esc goes to the list instead of closing it.
  if (isKey(msg, "esc") && list.filterState() == tui::FilterState::Unfiltered) {
    backToNav();
    return {};
  }
  if (isKey(msg, "enter") && !list.SettingFilter()) {
    int g = list.GlobalIndex();
    int p = activeIdx;
    // A negative index means no row is highlighted; Enter then closes the list and leaves the
    // field as it was.
    std::string v = g >= 0 ? listItems[static_cast<size_t>(g)].value : "";
    backToNav();
    if (g >= 0) commit(p, v);
    return {};
  }
  if (isKey(msg, "q") && !list.SettingFilter()) {
    backToNav();
    return {};
  }
  return list.Update(msg);
}

// ---------------------------------------------------------------------------
// The key picker.

tui::Cmd dialogModel::openKeyPicker(int p) {
  mode = modeKeyPicker;
  activeIdx = p;
  const field& f = *fields[static_cast<size_t>(p)];
  // The empty value of this first entry stands for no restriction in buildKeyList. It is there
  // even without a keyringList, so keyScopeIdx 0 is valid in every case.
  keyScopes = {selOption{"All keyrings", "", ""}};
  if (f.keyringList) {
    for (selOption& o : f.keyringList()) keyScopes.push_back(std::move(o));
  }
  keyScopeIdx = 0;
  if (f.keyringStr && !f.keyringStr->empty()) {
    for (size_t i = 0; i < keyScopes.size(); ++i) {
      if (keyScopes[i].Value == *f.keyringStr) keyScopeIdx = static_cast<int>(i);
    }
  }
  keyEntries.clear();
  listItems.clear();
  loading = true;
  spinner = tui::Spinner(tui::Spinner::Dot());
  // Leaves out "All keyrings", which is no keyring to ask for keys. The keys of all the others are
  // fetched at once, so switching scope later only filters keyEntries.
  std::vector<selOption> scopes(keyScopes.begin() + 1, keyScopes.end());
  auto keysFor = f.keysFor;
  return tui::Batch({spinner.Tick(), tui::Cmd::Func([scopes, keysFor, p] {
                       std::vector<keyEntry> entries;
                       for (const selOption& s : scopes) {
                         if (!keysFor) break;
                         for (const selOption& k : keysFor(s.Value)) {
                           entries.push_back({s.Value, s.Label, k.Label, k.Value, k.Desc});
                         }
                       }
                       return tui::Msg(keysLoadedMsg{p, std::move(entries)});
                     })});
}

void dialogModel::buildKeyList() {
  const field& f = *fields[static_cast<size_t>(activeIdx)];
  const std::string& scope = keyScopes[static_cast<size_t>(keyScopeIdx)].Value;
  std::vector<dialogItem> items;
  int selected = 0;
  for (const keyEntry& e : keyEntries) {
    if (!scope.empty() && e.keyring != scope) continue;
    dialogItem it;
    it.label = e.label;
    // The value carries the keyring too, as the same key value may occur in several keyrings.
    it.value = e.keyring + kKeySep + e.value;
    if (scope.empty()) {
      it.desc = e.keyringLabel;
      if (!e.desc.empty()) it.desc += " · " + e.desc;
    } else {
      it.desc = e.desc;
    }
    bool boundKeyring = f.keyringStr && !f.keyringStr->empty();
    // With a keyring set, both parts must match; without one, the key value alone decides.
    if (f.str && e.value == *f.str && (!boundKeyring || e.keyring == *f.keyringStr)) {
      // The row's place among those shown, not in keyEntries, so it is read before the row is
      // added.
      selected = static_cast<int>(items.size());
    }
    items.push_back(std::move(it));
  }
  makeList(std::move(items), selected, "Key");
  list.ExtraHelp.clear();  // the picker draws its own hint line
}

tui::Cmd dialogModel::updateKeyPicker(const tui::Msg& msg) {
  if (loading) {
    if (isKey(msg, "q") || isKey(msg, "esc")) backToNav();
    return {};
  }
  if ((isKey(msg, "q") && !list.SettingFilter()) ||
      (isKey(msg, "esc") && list.filterState() == tui::FilterState::Unfiltered)) {
    backToNav();
    return {};
  }
  // While a filter is being typed, or with no keyring to switch to, the arrows go on to the list.
  if ((isKey(msg, "left") || isKey(msg, "right")) && !list.SettingFilter() && keyScopes.size() >= 2) {
    int n = static_cast<int>(keyScopes.size());
    // Wraps at both ends: with 3 scopes, left from 0 gives (0 - 1 + 3) % 3 = 2.
    keyScopeIdx = (keyScopeIdx + (isKey(msg, "left") ? -1 : 1) + n) % n;
    buildKeyList();
    return {};
  }
  if (isKey(msg, "enter") && !list.SettingFilter()) {
    int g = list.GlobalIndex();
    int p = activeIdx;
    std::string v = g >= 0 ? listItems[static_cast<size_t>(g)].value : "";
    backToNav();
    if (g >= 0) commitKey(p, v);
    return {};
  }
  return list.Update(msg);
}

}  // namespace tolvane::cli
