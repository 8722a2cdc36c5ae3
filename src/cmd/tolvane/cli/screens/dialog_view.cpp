// The form dialog's editors for file, folder, save-as, text and password
// fields, and its drawing in every mode.

#include <sys/stat.h>

#include "base/bytes.h"
#include "base/strings.h"
#include "cli/core/styles.h"
#include "cmd/tolvane/cli/screens/dialog.h"

namespace tolvane::cli {

namespace {

using tui::style::DisplayWidth;

bool isKey(const tui::Msg& m, std::string_view k) {
  const auto* key = m.As<tui::KeyMsg>();
  return key != nullptr && key->Key == k;
}

// stat follows symbolic links, so a link to a folder counts as a folder. A path that is missing or
// can't be read gives false, the same as a plain file.
bool isDir(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Trailing slashes go first, so "/a/b/" gives "b". The loop keeps one character, so "/" reaches
// the substr call and gives an empty string.
std::string lastElement(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// Measures screen columns and not bytes, so labels with multi-byte characters still line up. Text
// already wider than w comes back uncut; callers that need a limit must truncate first.
std::string padTo(std::string s, int w) {
  int have = DisplayWidth(s);
  if (have < w) s.append(static_cast<size_t>(w - have), ' ');
  return s;
}

// Every line of a block cut to `w` columns.
std::string cutBlock(const std::string& s, int w) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    // A view into s, so s must stay unchanged during the loop. With no further newline the line
    // runs to the end of the string.
    std::string_view line(s.data() + start, (nl == std::string::npos ? s.size() : nl) - start);
    out += tui::style::Cut(line, 0, w);
    // Leaving before the newline is added keeps the line count the same: "a\n" gives "a", a
    // newline and an empty last line.
    if (nl == std::string::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

std::string R(const tui::style::Style& s, std::string_view text) { return s.Render(text); }

}  // namespace

// A name holding a slash or starting with "~" counts as a path of its own and skips the browsed
// folder. A bare name lands in the folder the browser shows now, so moving there changes where the
// same name is saved.
std::string dialogModel::resolveSavePath(const std::string& name) const {
  if (name.starts_with("/") || name.starts_with("~") || name.find('/') != std::string::npos) {
    return expandPathLocal(name);
  }
  std::string dir = fp.CurrentDirectory;
  // The slash is added only where needed: "/tmp" and "a.txt" give "/tmp/a.txt", while "/" gives
  // "/a.txt". With no current folder the name is used as it is.
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// ---------------------------------------------------------------------------
// File and folder browser.

tui::Cmd dialogModel::openFile(int p) {
  const field& f = *fields[static_cast<size_t>(p)];
  // A new picker carries no choice over from an earlier field. updateFile takes a non-empty
  // Chosen() as a pick, so a leftover one would be committed at the first message.
  fp = tui::FilePicker();
  fp.DirAllowed = f.kind == fieldFolder;
  fp.FileAllowed = f.kind == fieldFile;
  fp.AllowedTypes = f.exts;
  fp.CurrentDirectory = startDir(f.str ? *f.str : "");
  fp.AutoHeight = false;
  fp.Height = fileHeight();
  mode = modeFile;
  // updateFile commits to this index later, and view() takes the title from it.
  activeIdx = p;
  return fp.Init();
}

// The two leaving keys are tested before the picker sees them, and leaving that way commits
// nothing. All other messages, not only keys, go to the picker.
tui::Cmd dialogModel::updateFile(const tui::Msg& msg) {
  if (isKey(msg, "q") || isKey(msg, "esc")) {
    backToNav();
    return {};
  }
  tui::Cmd c = fp.Update(msg);
  if (!fp.Chosen().empty()) {
    // Path and field index are copied before backToNav() ends the browsing state, so commit() does
    // not depend on what that call resets.
    std::string path = fp.Chosen();
    int p = activeIdx;
    backToNav();
    commit(p, path);
    return {};
  }
  return c;
}

// ---------------------------------------------------------------------------
// Save-as.

tui::Cmd dialogModel::openSave(int p) {
  const field& f = *fields[static_cast<size_t>(p)];
  std::string cur = f.str ? *f.str : "";
  std::string proposed;
  // An existing value proposes its last part as the name: "/home/me/out.txt" fills in "out.txt".
  // If the value is a folder, the name stays empty and only the browser's start is taken from it.
  if (!cur.empty()) {
    std::string full = expandPathLocal(cur);
    if (!isDir(full)) proposed = lastElement(full);
  }
  fp = tui::FilePicker();
  fp.FileAllowed = true;
  fp.DirAllowed = false;
  fp.CurrentDirectory = startDir(cur);
  fp.AutoHeight = false;
  // Two rows fewer than in openFile, because view() draws the name row and one more blank line
  // below the listing here.
  fp.Height = std::max(1, fileHeight() - 2);
  // 0 means enter saves the typed name, 1 means enter acts on the listing. updateSave switches
  // between them by the kind of key pressed.
  saveFocus = 0;
  confirming = false;
  pendingPath.clear();
  ti = tui::TextInput();
  ti.Prompt = "› ";
  ti.Placeholder = "file name";
  ti.SetValue(proposed);
  ti.CursorEnd();
  ti.Focus();
  // The row is the marker, "File name ", the prompt and the text.
  ti.Width = std::max(1, std::min(inner - 12, listWidth() - 14));
  mode = modeSave;
  activeIdx = p;
  return tui::Batch({fp.Init(), ti.Blink()});
}

// The overwrite question comes first and takes all input while it is open. After that, movement
// keys drive the listing, enter follows saveFocus, and the remaining keys except esc edit the
// name.
tui::Cmd dialogModel::updateSave(const tui::Msg& msg) {
  const auto* k = msg.As<tui::KeyMsg>();
  if (confirming) {
    if (!k) return {};
    if (k->Key == "y" || k->Key == "Y" || k->Key == "enter") {
      std::string path = pendingPath;
      int p = activeIdx;
      backToNav();
      commit(p, path);
    } else if (k->Key == "n" || k->Key == "N" || k->Key == "esc") {
      // Only the question closes. The mode stays modeSave, so the next key is handled by the name
      // and listing code below.
      confirming = false;
    }
    return {};
  }
  // Messages that aren't keys go to both parts, since the listing and the cursor blink were both
  // started in openSave and each needs its own replies.
  if (!k) return tui::Batch({fp.Update(msg), ti.Update(msg)});
  const std::string& key = k->Key;
  if (key == "up" || key == "down" || key == "left" || key == "right" || key == "home" || key == "end" ||
      key == "pgup" || key == "pgdown") {
    // The listing keeps the enter key until the user types again. Left and right are in this
    // group, so they move through folders and not through the typed name.
    saveFocus = 1;
    return fp.Update(msg);
  }
  if (key == "esc") {
    backToNav();
    return {};
  }
  if (key == "enter" && saveFocus == 1) {
    tui::Cmd c = fp.Update(msg);
    // Enter on the listing either picks an entry or changes what is shown. A picked entry is
    // already on disk, so it goes straight to the overwrite question without the fileExists()
    // test.
    if (!fp.Chosen().empty()) {
      pendingPath = fp.Chosen();
      confirming = true;
      return {};
    }
    return c;
  }
  if (key == "enter") {
    // Spaces around the name are dropped, so a name of spaces only counts as empty and enter does
    // nothing.
    std::string name(base::TrimSpace(ti.Value()));
    if (name.empty()) return {};
    std::string path = resolveSavePath(name);
    if (fileExists(path)) {
      // The resolved path is kept, so a later "y" commits exactly the path that was tested, even
      // though the name is not read again.
      pendingPath = path;
      confirming = true;
      return {};
    }
    int p = activeIdx;
    backToNav();
    commit(p, path);
    return {};
  }
  saveFocus = 0;
  return ti.Update(msg);
}

// ---------------------------------------------------------------------------
// Text and password input.

tui::Cmd dialogModel::openText(int p) {
  const field& f = *fields[static_cast<size_t>(p)];
  // A new input also resets the echo mode; otherwise a text field opened after a password field
  // would stay masked.
  ti = tui::TextInput();
  ti.Prompt = "› ";
  if (!f.place.empty()) ti.Placeholder = f.place;
  if (f.str) ti.SetValue(*f.str);
  if (f.kind == fieldPassword) ti.Echo = tui::EchoMode::Password;
  ti.CursorEnd();
  ti.Focus();
  // The floor of 1 keeps the width positive when the box is very narrow.
  ti.Width = std::max(1, std::min(inner - 4, listWidth() - 2));
  mode = modeText;
  activeIdx = p;
  return ti.Blink();
}

// Esc leaves without commit(), so the field keeps the value it had before the editor opened.
tui::Cmd dialogModel::updateText(const tui::Msg& msg) {
  if (isKey(msg, "esc")) {
    backToNav();
    return {};
  }
  if (isKey(msg, "enter")) {
    std::string v = ti.Value();
    int p = activeIdx;
    backToNav();
    commit(p, v);
    // Must come after commit(), which still reads v. Text and password fields both pass through
    // here, so it runs for either.
    base::Cleanse(v.data(), v.size());
    return {};
  }
  return ti.Update(msg);
}

// ---------------------------------------------------------------------------
// Drawing.

std::pair<std::string, bool> dialogModel::rawRowValue(const field& f) const {
  const std::string* s = f.str;
  switch (f.kind) {
    case fieldPassword:
      // A fixed run of dots, so the row does not give away how long the password is.
      if (s && !s->empty()) return {"••••••", false};
      return {"(none)", true};
    case fieldSelect:
      if (s) {
        for (const selOption& o : f.options) {
          // The options are searched before the empty test, so an option whose Value is empty
          // still shows its label. A value that matches no option is shown as it is.
          if (o.Value == *s) return {o.Label, false};
        }
        if (!s->empty()) return {*s, false};
      }
      return {"(choose)", true};
    case fieldToggle:
      return {f.boolp && *f.boolp ? "[✓]" : "[ ]", false};
    case fieldKeyPicker:
      if (s && !s->empty()) {
        // With a keyring "work" and a key "alice" the row reads "work / alice"; without a keyring
        // it is just "alice".
        if (f.keyringStr && !f.keyringStr->empty()) return {*f.keyringStr + " / " + *s, false};
        return {*s, false};
      }
      return {"(choose)", true};
    default:
      if (s && !s->empty()) return {*s, false};
      return {f.place.empty() ? "(empty)" : f.place, true};
  }
}

// An empty result means no glyph; navView then writes two spaces so the column keeps its width.
std::string dialogModel::indicator(const field& f) {
  switch (f.kind) {
    case fieldSelect:
    case fieldKeyPicker:
      return "▾";
    case fieldFile:
    case fieldFolder:
    case fieldSave:
      return "›";
    default:
      return "";
  }
}

std::string dialogModel::focusHint() {
  const std::string nav = "↑/↓ move · q/esc cancel";
  // Indexes below okIndex() are rows of the form and may be used on fields; the buttons must not
  // reach that lookup.
  if (focus >= 0 && focus < okIndex()) {
    const field& f = *fields[static_cast<size_t>(focus)];
    std::string action = "enter edit";
    switch (f.kind) {
      case fieldSelect:
      case fieldKeyPicker:
        action = "enter choose";
        break;
      case fieldToggle:
        action = "enter toggle";
        break;
      case fieldFile:
      case fieldFolder:
      case fieldSave:
        action = "enter browse";
        break;
      default:
        break;
    }
    return action + " · del clear · " + nav;
  }
  if (focus == okIndex()) {
    // While something stops the form from being submitted, the reason takes the place of "enter
    // confirm". Cancel skips this test.
    if (std::string reason = submitReason(); !reason.empty()) return reason + " · " + nav;
  }
  return "enter confirm · " + nav;
}

std::string dialogModel::box(const std::string& content) const {
  return dlgBorder.Width(inner).Render(content);
}

std::string dialogModel::view() {
  if (quitting) return "";
  const int pathW = listWidth();
  // An index outside the form gives a null field and an empty title instead of a read past the end
  // of fields.
  const field* active = activeIdx >= 0 && activeIdx < okIndex() ? fields[static_cast<size_t>(activeIdx)].get() : nullptr;
  const std::string label = active ? active->label : "";

  switch (mode) {
    case modeList:
      if (loading) return box(R(dlgTitle, label) + "\n\n" + spinner.Frame() + " " + R(dlgHint, "Loading…"));
      return box(list.View());
    case modeKeyPicker: {
      std::string s = R(dlgLabel, "Keyring:  ") + R(dlgHint, "‹ ") +
                      R(dlgValue, keyScopes.empty() ? "" : keyScopes[static_cast<size_t>(keyScopeIdx)].Label) +
                      R(dlgHint, " ›");
      if (loading) {
        s += "\n\n" + spinner.Frame() + " " + R(dlgHint, "Loading keys…");
      } else {
        s += "\n\n" + list.View() + "\n" + R(dlgHint, "‹/› keyring · enter choose · q cancel");
      }
      return box(s);
    }
    case modeFile:
      return box(R(dlgTitle, label) + "\n" + R(dlgHint, truncPathLeft(fp.CurrentDirectory, pathW)) + "\n\n" +
                 cutBlock(fp.View(), pathW) + "\n" + R(dlgHint, "→ open · ← up · enter select · q quit · esc cancel"));
    case modeSave:
      if (confirming) {
        return box(R(dlgTitle, label) + "\n\n" + "Overwrite " + R(dlgValue, lastElement(pendingPath)) + "?\n" +
                   R(dlgHint, truncPathLeft(pendingPath, pathW)) + "\n\n" +
                   R(dlgHint, "y overwrite · n go back · esc cancel"));
      }
      return box(R(dlgTitle, label) + "\n" + R(dlgHint, truncPathLeft(fp.CurrentDirectory, pathW)) + "\n\n" +
                 cutBlock(fp.View(), pathW) + "\n" + (saveFocus == 0 ? R(dlgFocus, "❯ ") : "  ") +
                 R(dlgLabel, "File name ") + ti.View() + "\n\n" +
                 R(dlgHint, "type name · ↑/↓ browse · → open · enter save · esc cancel"));
    case modeText:
      return box(R(dlgTitle, label) + "\n\n" + ti.View() + "\n\n" + R(dlgHint, "enter accept · esc cancel"));
    case modeNav:
      break;
  }

  // A short window takes the blank lines out first, then the key hint, so the
  // box's bottom border stays on the screen (a sign form at 60x16).
  for (int compact = 0; compact < 3; ++compact) {
    std::string out = navView(compact);
    // A text with 15 newlines has 16 lines and fits a window of 16. A height of 0 or less counts
    // as unknown and keeps the roomy form; the tightest form is returned even if it is still too
    // tall.
    if (winH <= 0 || compact == 2 || static_cast<int>(std::count(out.begin(), out.end(), '\n')) + 1 <= winH) return out;
  }
  return navView(2);
}

std::string dialogModel::navView(int compact) {
  const std::string gap = compact > 0 ? "\n" : "\n\n";
  std::string s = R(dlgTitle, title) + gap;
  int L = 0;
  for (const fieldPtr& f : fields) L = std::max(L, DisplayWidth(f->label));
  // The 6 columns are the marker, the gap after the label and the glyph, two each. With inner 60,
  // padding 2 and a widest label of 10, values get 60 - 4 - 10 - 6 = 40. The floor of 4 holds when
  // long labels use up the row.
  const int V = std::max(inner - 2 * dlgBorder.padH() - L - 6, 4);
  for (size_t i = 0; i < fields.size(); ++i) {
    const field& f = *fields[i];
    if (f.kind == fieldHeading) {
      if (i > 0) s += "\n";
      s += "  " + R(dlgHeading, f.label) + "\n";
      continue;
    }
    if (f.spaceBefore) s += "\n";
    const bool focused = static_cast<int>(i) == focus;
    const bool disabled = f.disabled();
    // A disabled row shows no marker even when the focus is on it.
    s += focused && !disabled ? R(dlgFocus, "❯ ") : "  ";
    s += R(disabled ? dlgMissing : dlgLabel, padTo(f.label, L));
    s += "  ";
    auto [value, placeholder] = rawRowValue(f);
    // Cut first, then padded, so each value fills exactly V columns and the glyphs after it line
    // up.
    s += R(disabled || placeholder ? dlgMissing : dlgValue, padTo(truncateWidth(value, V), V));
    std::string glyph = indicator(f);
    if (glyph.empty() || disabled) {
      s += "  ";
    } else {
      s += " " + R(focused ? dlgFocus : dlgHint, glyph);
    }
    s += "\n";
    if (!f.note.empty()) s += "    " + (f.noteWarn ? R(dlgWarn, "⚠ " + f.note) : R(dlgHint, f.note)) + "\n";
  }
  const bool ready = canSubmit();
  s += compact > 0 ? "  " : "\n  ";
  // Not being ready wins over focus, so OK stays dim even while it is selected.
  s += R(!ready ? dlgBtnDim : focus == okIndex() ? dlgBtnFcs : dlgBtn, "OK");
  s += "  ";
  s += R(focus == cancelIndex() ? dlgBtnFcs : dlgBtn, "Cancel");
  if (compact < 2) s += gap + R(dlgHint, focusHint());
  return box(s);
}

}  // namespace tolvane::cli
