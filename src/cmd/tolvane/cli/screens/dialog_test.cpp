// The form dialog through runProgram, with keys played by a headless driver:
// navigation, activation, option lists with their filter states, the key
// picker, the file, save-as and text editors, late loader results, and what
// a row shows.

#include "cmd/tolvane/cli/screens/dialog.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"
#include "cli/core/cli.h"
#include "cmd/tolvane/cli/picklists.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "tui/style/style.h"

using tolvane::testing::IsOk;

namespace tolvane::cli {
namespace {

using tolvane::testing::ScopedEnv;
using tolvane::testing::TempDir;

// Standard input, output and error are not consoles while it lives, so
// terminalSize() reports nothing, whoever runs the test.
class NoConsole {
 public:
  // Keeps a duplicate of each standard descriptor in saved_, indexed by descriptor number, then
  // points 0, 1 and 2 at /dev/null. Anything the test prints while the object lives is lost, so
  // keep its scope small.
  NoConsole() {
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) {
      // The duplicate has to come first: dup2 closes the old target, and without a copy there
      // would be nothing to restore from.
      saved_[fd] = dup(fd);
      dup2(null, fd);
    }
    // Descriptors 0 to 2 hold their own references to /dev/null by now, so the first one can go.
    close(null);
  }
  // Puts the three descriptors back and closes the duplicates, so repeated use does not use up
  // descriptors.
  ~NoConsole() {
    for (int fd = 0; fd < 3; ++fd) {
      dup2(saved_[fd], fd);
      close(saved_[fd]);
    }
  }

 private:
  int saved_[3] = {-1, -1, -1};
};

// Runs every screen handed to runProgram in a driver: a window of w × h,
// then `play` (or the keys in `keys`).
class Screens : public ::testing::Test {
 protected:
  // Wires the screen hooks of this CliRun to the real dialog, list picker and detail view, and
  // replaces only the step that would take over a terminal. The tests therefore go through the
  // same entry points as a command, such as form::run or selectFromList, and end up in the driver
  // below.
  void SetUp() override {
    formOpts(run).newDialogModel = [this](const std::string& title, const std::vector<fieldPtr>& fields, int inner) {
      return newFormDialog(run, title, fields, inner);
    };
    screenHooks(run).listPickerScreen = [this](const std::string& title, const std::vector<selOption>& opts) {
      return runListPicker(run, title, opts);
    };
    screenHooks(run).detailViewScreen = [this](const std::string& title, const std::string& body,
                                               const std::vector<selOption>& menu) {
      return runDetailView(run, title, body, menu);
    };
    // Stands in for the terminal loop. It starts the model, sends the window size, plays the
    // input, then records the final view and whether the model asked to quit. The same model is
    // handed back, because the callers read the outcome from its final state.
    formOpts(run).runProgram = [this](std::unique_ptr<tui::Model> m) -> base::Result<std::unique_ptr<tui::Model>> {
      ++runs;
      tui::Driver d(*m, false);
      // Set before Start, so that a function the model hands out at any point is kept back until
      // RunHeld when a test asks for it.
      d.HoldFuncs = hold;
      d.Start();
      d.Size(w, h);
      // A play function wins over keys. A test that uses both has to run its key cases before it
      // assigns play.
      if (play) {
        play(d, *m);
      } else {
        for (const std::string& k : keys) d.Key(k);
      }
      lastView = d.View();
      quitAsked = d.Quit();
      return m;
    };
  }
  // Undoes what SetUp and single tests replace: the program runner, the banner text and the width
  // function.
  void TearDown() override {
    formOpts(run).runProgram = runProgramDefault;
    dialogOpts(run).tuiBanner.clear();
    dialogOpts(run).termWidth = consoleWidth;
  }

  CliRun run;

  // Shows `f` and returns whether it was submitted.
  bool show(form& f) {
    // A run that fails is reported here and then reads as not submitted, so callers can test a
    // plain bool.
    auto r = f.run();
    EXPECT_THAT(r, IsOk());
    return r && *r;
  }

  // Defaults for a test that sets nothing. GoogleTest builds a new fixture object for each test,
  // so changes to these members do not carry over to the next one.
  int w = 100, h = 30;
  bool hold = false;
  std::vector<std::string> keys;
  std::function<void(tui::Driver&, tui::Model&)> play;
  std::string lastView;
  bool quitAsked = false;
  int runs = 0;
};

// The cast is to a reference, so a model of another type throws std::bad_cast instead of being
// read as a dialog.
dialogModel& dlg(tui::Model& m) { return dynamic_cast<dialogModel&>(m); }

TEST_F(Screens, InitialFocusAndMovingSkipsHeadingsAndDisabledRows) {
  std::string a = "set", b, c;
  bool t = false;
  auto disabled = textField("Off", &c, false);
  // The row is turned off through a function, not a fixed flag. It sits between B and T so that
  // moves in both directions have to pass over it.
  disabled->disabledFunc = [] { return true; };
  form f(run);
  f.title = "Sign file";
  f.fields = {headingField("Input"), textField("A", &a, true), textField("B", &b, true), disabled,
              boolField("T", &t)};
  struct Case {
    std::vector<std::string> keys;
    int want;
  };
  // Positions: 0 heading, 1 A, 2 B, 3 disabled, 4 T, 5 OK, 6 Cancel.
  for (const Case& c : std::vector<Case>{
           {{}, 2},  // the first required row that is empty
           {{"down"}, 4},
           {{"tab", "tab"}, 5},
           {{"j", "j", "j"}, 6},
           {{"down", "down", "down", "down"}, 1},  // wraps from Cancel over the heading
           {{"up"}, 1},
           {{"up", "up"}, 6},
           {{"shift+tab", "k", "left"}, 5},
           {{"right"}, 4},
       }) {
    // No row has the position -1, so a run in which play was never called cannot match an expected
    // focus.
    int got = -1;
    play = [&](tui::Driver& d, tui::Model& m) {
      for (const std::string& k : c.keys) d.Key(k);
      got = dlg(m).focus;
    };
    // None of the cases presses enter, so the form ends unsubmitted and the same form can be shown
    // again. Traced for shift+tab, k, left: focus starts on B at 2, goes to A at 1, over the
    // heading to Cancel at 6, then to OK at 5.
    EXPECT_FALSE(show(f));
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.keys);
  }
  // The fields hold pointers to the strings, so filling b changes the form's own row. With A and B
  // both set, no required row is empty and the focus falls to OK.
  b = "filled";
  dialogModel full(dialogOpts(run), "x", f.fields, 72);
  full.setInitialFocus();
  EXPECT_EQ(full.focus, full.okIndex());
}

// The sign form's six rows at 60x16: the blank lines give way first, so the
// whole box, its bottom border too, is on the screen.
TEST_F(Screens, AShortWindowKeepsTheWholeBox) {
  std::string file, kr, key, format, out, ts;
  bool force = false;
  form f(run);
  f.title = "Sign file";
  f.fields = {fileField("File", &file, {}), keyField("Key", &kr, &key, nullptr, nullptr, true),
              selectField("Format", &format, signingFormatOptions(), false), saveFileField("Output", &out),
              textField("Timestamp URL", &ts, false), boolField("Replace existing signature", &force)};
  // The roomy height runs first as the plain case; 16 rows is the one that forces the layout to
  // give up its blank lines.
  for (int height : {30, 16}) {
    SCOPED_TRACE(height);
    w = 60;
    h = height;
    keys = {};
    play = [&](tui::Driver& d, tui::Model&) {
      // Styling is stripped before splitting, so the checks see only the characters drawn. Blank
      // rows at the end are dropped next, since they are not part of the box.
      std::vector<std::string> rows = base::Split(tui::style::Strip(d.View()), "\n");
      while (!rows.empty() && base::TrimSpace(rows.back()).empty()) rows.pop_back();
      // A failed ASSERT leaves only this lambda, not the test; the checks after show still run.
      ASSERT_FALSE(rows.empty());
      EXPECT_LE(static_cast<int>(rows.size()), height);
      // The last row drawn is the border: no field, button or hint on it.
      EXPECT_EQ(rows.back().find_first_of("abcdefghijklmnopqrstuvwxyzOK"), std::string::npos) << rows.back();
      // The toggle is the last field, so finding its label shows that the rows were not cut to
      // make the box fit.
      EXPECT_NE(tui::style::Strip(d.View()).find("Replace existing signature"), std::string::npos);
      d.Key("esc");
    };
    EXPECT_FALSE(show(f));
  }
}

TEST_F(Screens, EndingsAndSubmitReasons) {
  std::string file, key = "k";
  form f(run);
  f.title = "Sign file";
  f.fields = {textField("File", &file, true), textField("Key", &key, true)};
  std::string checked;
  // The check reads the variable by reference each time it is called. It is empty during the
  // cases, which means no objection, and gets a reason further down.
  f.submitCheck = [&] { return checked; };
  struct Case {
    const char* what;
    std::vector<std::string> keys;
    bool submitted;
    bool quits;
  };
  // File is empty and Key is set, so each case starts on File at 0; OK is 2 and Cancel is 3. One
  // up therefore wraps to Cancel. In the last case the enter that stores "a" also moves the focus
  // to Key, which is why a single tab reaches OK.
  for (const Case& c : std::vector<Case>{
           {"enter on OK with a blank required row does nothing", {"tab", "tab", "enter"}, false, false},
           {"esc", {"esc"}, false, true},
           {"q", {"q"}, false, true},
           {"ctrl+c in an editor", {"enter", "ctrl+c"}, false, true},
           {"the Cancel button", {"up", "enter"}, false, true},
           {"filled in place, OK submits", {"enter", "a", "enter", "tab", "enter"}, true, true},
       }) {
    // The editor writes through the bound pointer, so a value stored by one case would otherwise
    // change the starting focus of the next.
    file.clear();
    keys = c.keys;
    EXPECT_EQ(show(f), c.submitted) << c.what;
    EXPECT_EQ(quitAsked, c.quits) << c.what;
  }
  // The value left by the last case also matters below: with both required rows filled, the next
  // showing starts on OK.
  EXPECT_EQ(file, "a");
  // The submit check holds OK back and its reason is the hint.
  checked = "already signed — enable Replace existing signature";
  // The form has no empty row here, so the reason given by submitCheck is the one thing that stops
  // OK. Enter must leave the dialog open, and the reason stands in front of the usual key hint.
  play = [&](tui::Driver& d, tui::Model& m) {
    EXPECT_EQ(dlg(m).focus, dlg(m).okIndex());
    d.Key("enter");
    EXPECT_FALSE(d.Quit());
    EXPECT_NE(tui::style::Strip(d.View()).find(checked + " · ↑/↓ move · q/esc cancel"), std::string::npos);
  };
  EXPECT_FALSE(show(f));
}

TEST_F(Screens, ClearingToggleAndKeyRows) {
  std::string keyring = "alpha", key = "release";
  bool t = false;
  int selected = 0;
  // The loaders can be null because this test clears the key row and never opens its picker.
  auto kf = keyField("Key", &keyring, &key, nullptr, nullptr, true);
  kf->onSelect = [&] { ++selected; };
  form f(run);
  f.fields = {kf, boolField("Force", &t)};
  play = [&](tui::Driver& d, tui::Model& m) {
    EXPECT_EQ(dlg(m).focus, 2) << "every required row is set";
    // From OK at 2, two ups reach the key row. One backspace empties both the keyring and the key,
    // and onSelect runs once for the pair, not once per string.
    d.Keys({"up", "up", "backspace"});
    EXPECT_EQ(keyring, "");
    EXPECT_EQ(key, "");
    EXPECT_EQ(selected, 1);
    d.Keys({"down", " "});
    EXPECT_TRUE(t);
    EXPECT_EQ(dlg(m).focus, 1) << "a toggle does not move the focus";
    d.Keys({"enter"});
    EXPECT_FALSE(t);
    // Clearing keys on a button must neither touch a field nor call onSelect, so the count stays
    // at 1.
    d.Keys({"down", "ctrl+u", "delete"});  // on OK: nothing
    EXPECT_EQ(selected, 1);
  };
  show(f);
}

TEST_F(Screens, OptionListSelectsTheValueAndKeepsFilterStates) {
  std::string format = "pdf";
  // The entry Queue is there for its letter: q closes an open list, but has to be text while a
  // filter is being typed.
  std::vector<selOption> opts = {{"Auto-detect", "", "Detect from the file contents"},
                                 {"PE", "pe", "Certificate Table signature"},
                                 {"PDF", "pdf", "CMS in ByteRange"},
                                 {"Queue", "q", ""}};
  form f(run);
  f.fields = {selectField("Format", &format, opts, false)};
  play = [&](tui::Driver& d, tui::Model& m) {
    dialogModel& x = dlg(m);
    // The row is not required, so the focus starts on OK and one up is needed to reach it.
    d.Keys({"up", "enter"});
    ASSERT_EQ(x.mode, modeList);
    EXPECT_EQ(x.list.Index(), 2) << "opens on the current value";
    // The options carry descriptions, which makes an entry three rows high; the list without
    // descriptions in ListHeightsFollowTheWindow uses one row per entry. The last option has an
    // empty description and does not change this.
    EXPECT_EQ(x.listPerItem, 3);
    d.Keys({"/", "q"});
    EXPECT_TRUE(x.list.SettingFilter());
    EXPECT_EQ(x.list.FilterValue(), "q") << "q is typed into the filter";
    // Esc undoes one level at a time: this one drops the filter and keeps the list open, the next
    // one closes the list, and the bound value is untouched by either.
    d.Key("esc");
    EXPECT_EQ(x.list.filterState(), tui::FilterState::Unfiltered);
    EXPECT_EQ(x.mode, modeList);
    d.Key("esc");
    EXPECT_EQ(x.mode, modeNav);
    EXPECT_EQ(format, "pdf");
    // An applied filter: esc clears it first; enter chooses among the matches.
    d.Keys({"enter", "/", "p", "e", "enter"});
    EXPECT_TRUE(x.list.IsFiltered());
    d.Key("esc");
    EXPECT_EQ(x.list.filterState(), tui::FilterState::Unfiltered);
    EXPECT_EQ(x.mode, modeList);
    // The first enter applies the filter and the second takes the highlighted match. Only the
    // second writes the value and closes the list.
    d.Keys({"/", "p", "e", "enter", "enter"});
    EXPECT_EQ(x.mode, modeNav);
    EXPECT_EQ(format, "pe");
    EXPECT_EQ(x.focus, x.okIndex()) << "a choice moves on";
    // A filter matching nothing: enter closes without a change.
    x.focus = 0;
    // The first enter after zz applies the filter and leaves no entry to highlight, so the second
    // has nothing to store. It must still close the list and keep "pe".
    d.Keys({"enter", "/", "z", "z", "enter", "enter"});
    EXPECT_EQ(x.mode, modeNav);
    EXPECT_EQ(format, "pe");
  };
  show(f);
}

TEST_F(Screens, ListHeightsFollowTheWindow) {
  std::string v;
  std::vector<selOption> many, few = {{"a", "a", ""}, {"b", "b", ""}, {"c", "c", ""}};
  for (int i = 0; i < 30; ++i) many.push_back({"o" + std::to_string(i), std::to_string(i), ""});
  // The model is built and driven directly here, because the test has to look at it between two
  // window sizes. Both fields share one string, which is harmless as nothing is chosen.
  dialogModel m(dialogOpts(run), "t", {selectField("S", &v, many, false), selectField("F", &v, few, false)}, 72);
  tui::Driver d(m);
  d.Size(80, 24);
  d.Key("enter");
  // None of the options has a description, so an entry takes a single row.
  EXPECT_EQ(m.listPerItem, 1);
  EXPECT_EQ(m.list.Height(), 18);
  EXPECT_EQ(m.list.Width(), m.inner - 4);
  // The three options need less than the window offers, so this list is 11 rows high where the one
  // with 30 options got 18.
  d.Keys({"esc", "down", "enter"});
  EXPECT_EQ(m.list.Height(), 11);
  d.Size(80, 40);  // a resize re-lays the open list
  // The short list was not limited by the window before, so a taller window gives it no more rows.
  // The width is still 80 columns, which is why inner stays at 72.
  EXPECT_EQ(m.list.Height(), 11);
  EXPECT_EQ(m.inner, 72);
}

TEST_F(Screens, LateLoaderResultsAreDropped) {
  std::string sel, text;
  int loads = 0;
  // The counter shows when the loader really runs, as opposed to when the list is opened.
  auto dyn = dynSelectField("Keyring", &sel, nullptr, [&] {
    ++loads;
    return std::vector<selOption>{{"alpha", "alpha", ""}};
  });
  form f(run);
  f.fields = {dyn, textField("Name", &text, false)};
  // Keeps the loader's function back in the driver, so the test can change the dialog's state
  // before the result arrives.
  hold = true;
  play = [&](tui::Driver& d, tui::Model& m) {
    dialogModel& x = dlg(m);
    d.Key("enter");
    EXPECT_TRUE(x.loading);
    EXPECT_NE(tui::style::Strip(d.View()).find("Loading…"), std::string::npos);
    d.Keys({"x", "esc"});  // while loading only q and esc act
    EXPECT_EQ(x.mode, modeNav);
    // Moves on to the text editor while the first load is still pending, so its result will arrive
    // in a mode that has no list.
    d.Keys({"down", "enter"});
    EXPECT_EQ(x.mode, modeText);
    // The loader runs now and its result is delivered, but the list it was meant for was left with
    // esc. It must neither change the mode nor fill listItems.
    d.RunHeld();
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(x.mode, modeText);
    EXPECT_TRUE(x.listItems.empty());
    // Another field's result is not taken either.
    d.Keys({"esc", "up", "enter"});
    // The open list belongs to field 0 and this message names field 1. Taking it would offer one
    // row the options of another, so the dialog stays in its loading state.
    d.Send(optionsLoadedMsg{1, {{"beta", "beta", ""}}});
    EXPECT_TRUE(x.loading);
    // This is the result of the second opening, for the row that is still open, so it is taken and
    // ends the loading state.
    d.RunHeld();
    EXPECT_FALSE(x.loading);
    ASSERT_EQ(x.listItems.size(), 1u);
    EXPECT_EQ(x.listItems[0].label, "alpha");
    d.Key("enter");
    EXPECT_EQ(sel, "alpha");
    EXPECT_EQ(loads, 2) << "the loader runs on every opening";
  };
  show(f);
}

TEST_F(Screens, KeyPickerScopesAndChoices) {
  std::string keyring = "beta", key;
  auto rings = [] {
    return std::vector<selOption>{{"Alpha ring", "alpha", ""}, {"Beta ring", "beta", ""}, {"Gamma ring", "gamma", ""}};
  };
  // Gamma has no keys, which gives one empty scope, and alpha mixes a key with a description and
  // one without.
  auto keysFor = [](const std::string& kr) {
    if (kr == "alpha") return std::vector<selOption>{{"a1", "a1", "RSA 3072"}, {"a2", "a2", ""}};
    if (kr == "beta") return std::vector<selOption>{{"b1", "b1", "P-256"}};
    return std::vector<selOption>{};
  };
  form f(run);
  f.fields = {keyField("Key", &keyring, &key, rings, keysFor, true)};
  play = [&](tui::Driver& d, tui::Model& m) {
    dialogModel& x = dlg(m);
    // The key is empty and required, so the dialog starts on this row and enter opens the picker
    // at once.
    d.Key("enter");
    ASSERT_EQ(x.mode, modeKeyPicker);
    EXPECT_FALSE(x.loading);
    // Scope 0 is All keyrings and the rings follow in loader order: alpha 1, beta 2, gamma 3.
    EXPECT_EQ(x.keyScopeIdx, 2) << "starts in the bound keyring";
    ASSERT_EQ(x.listItems.size(), 1u);
    EXPECT_EQ(x.listItems[0].desc, "P-256");
    d.Key("right");
    EXPECT_EQ(x.keyScopeIdx, 3);
    d.Key("right");
    EXPECT_EQ(x.keyScopeIdx, 0) << "wraps to All keyrings";
    // All keyrings joins the keys of every ring: a1 and a2 from alpha, b1 from beta and none from
    // gamma. The description then has to name the ring, which a single scope does not need.
    ASSERT_EQ(x.listItems.size(), 3u);
    EXPECT_EQ(x.listItems[0].desc, "Alpha ring · RSA 3072");
    EXPECT_EQ(x.listItems[1].desc, "Alpha ring") << "no key description: the keyring label alone";
    // From 0 the first left wraps to gamma at 3 and the second reaches beta at 2.
    d.Keys({"left", "left"});
    EXPECT_EQ(x.keyScopeIdx, 2) << "left twice from All keyrings";
    d.Keys({"left", "left"});  // back to All keyrings
    EXPECT_EQ(x.keyScopeIdx, 0);
    std::string screen = tui::style::Strip(d.View());
    EXPECT_NE(screen.find("Keyring:  ‹ All keyrings ›"), std::string::npos) << screen;
    // A filter being typed takes left and right.
    d.Keys({"/", "a", "left"});
    EXPECT_EQ(x.keyScopeIdx, 0);
    // Esc drops the filter, down goes from a1 to a2, and enter stores both strings. The keyring
    // comes from the chosen key, since the scope was still All keyrings and the old value was
    // beta.
    d.Keys({"esc", "down", "enter"});
    EXPECT_EQ(keyring, "alpha");
    EXPECT_EQ(key, "a2");
    EXPECT_EQ(x.mode, modeNav);
    EXPECT_NE(tui::style::Strip(d.View()).find("alpha / a2"), std::string::npos);
    // Reopened, the chosen key is highlighted; a late result for another field is dropped.
    d.Keys({"up", "enter"});
    EXPECT_EQ(x.keyScopeIdx, 1);
    EXPECT_EQ(x.list.Index(), 1);
    // The message carries an empty list for field 5, while field 0 is open. Were it taken, the two
    // keys on show would vanish.
    d.Send(keysLoadedMsg{5, {}});
    EXPECT_EQ(x.listItems.size(), 2u);
    d.Key("q");
    EXPECT_EQ(x.mode, modeNav);
    EXPECT_EQ(key, "a2");
  };
  show(f);
}

TEST_F(Screens, FileBrowserStartsWhereTheValuePointsAndChooses) {
  TempDir home;
  // Points the home folder at the temporary one, so "~" and the fallback for an empty value give
  // known paths and never reach the real home of whoever runs the test.
  ScopedEnv env("HOME", home.path());
  std::string docs = home.File("Documents");
  ASSERT_EQ(mkdir(docs.c_str(), 0700), 0);
  testing::WriteText(docs + "/b.pem", "x");
  testing::WriteText(docs + "/c.txt", "x");
  EXPECT_EQ(startDir(home.File("nowhere/at/all/a.pem")), home.path());
  // The file a.pem does not exist, but its folder does, and that is enough to open the browser
  // there.
  EXPECT_EQ(startDir("~/Documents/a.pem"), docs);
  // A value that is itself a folder is opened, not replaced by its parent.
  EXPECT_EQ(startDir(docs), docs);
  EXPECT_EQ(startDir(""), home.path());

  std::string path = "~/Documents/a.pem";
  form f(run);
  f.fields = {fileField("Certificate", &path, {".pem"})};
  play = [&](tui::Driver& d, tui::Model& m) {
    dialogModel& x = dlg(m);
    d.Keys({"up", "enter"});
    ASSERT_EQ(x.mode, modeFile);
    EXPECT_EQ(x.fp.CurrentDirectory, docs);
    EXPECT_EQ(x.fp.Height, 20);
    // Down goes from b.pem to c.txt. Enter on a file whose ending is not allowed leaves the
    // browser open and the value as it was.
    d.Keys({"down", "enter"});  // c.txt is not of an allowed kind
    EXPECT_EQ(x.mode, modeFile);
    d.Keys({"up", "enter"});
    EXPECT_EQ(x.mode, modeNav);
    // The stored path is absolute, even though the value started with "~".
    EXPECT_EQ(path, docs + "/b.pem");
    // Up and back in: left goes up, right opens, q leaves unchanged.
    d.Keys({"up", "enter", "left"});
    EXPECT_EQ(x.fp.CurrentDirectory, home.path());
    d.Key("q");
    EXPECT_EQ(x.mode, modeNav);
    EXPECT_EQ(path, docs + "/b.pem");
  };
  show(f);
}

TEST_F(Screens, SaveAsProposesNamesAndAsksBeforeOverwriting) {
  TempDir dir;
  ScopedEnv env("HOME", dir.path());
  testing::WriteText(dir.File("out.sig"), "old");
  std::string sub = dir.File("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  std::string out = dir.File("new.sig");
  form f(run);
  f.fields = {saveFileField("Output", &out)};
  play = [&](tui::Driver& d, tui::Model& m) {
    dialogModel& x = dlg(m);
    d.Keys({"up", "enter"});
    ASSERT_EQ(x.mode, modeSave);
    // The old value is split in two: its last part is proposed as the name and its folder becomes
    // the browser's folder.
    EXPECT_EQ(x.ti.Value(), "new.sig");
    EXPECT_EQ(x.fp.CurrentDirectory, dir.path());
    // A fresh name is stored in the browser's folder without a question.
    d.Keys({"ctrl+u", "a", ".", "s", "i", "g", "enter"});
    EXPECT_EQ(x.mode, modeNav);
    EXPECT_EQ(out, dir.File("a.sig"));
    // An existing file asks; n goes back, y stores.
    d.Keys({"up", "enter"});
    d.Keys({"ctrl+u", "o", "u", "t", ".", "s", "i", "g", "enter"});
    EXPECT_TRUE(x.confirming);
    std::string screen = tui::style::Strip(d.View());
    EXPECT_NE(screen.find("Overwrite out.sig?"), std::string::npos) << screen;
    // Going back keeps the typed name, which is why a bare enter on the next line is enough to
    // bring the question up again.
    d.Key("n");
    EXPECT_FALSE(x.confirming);
    EXPECT_EQ(x.mode, modeSave);
    d.Keys({"enter", "y"});
    EXPECT_EQ(out, dir.File("out.sig"));
    // An empty name does nothing; down moves the marker to the browser and a letter back.
    d.Keys({"up", "enter", "ctrl+u", " ", "enter"});
    EXPECT_EQ(x.mode, modeSave);
    d.Key("down");
    EXPECT_EQ(x.saveFocus, 1);
    // The letter is not lost when the marker moves back. It is appended to the blank typed before,
    // which gives " z".
    d.Key("z");
    EXPECT_EQ(x.saveFocus, 0);
    EXPECT_EQ(x.ti.Value(), " z");
    d.Key("esc");
    EXPECT_EQ(out, dir.File("out.sig"));
  };
  show(f);

  // A folder proposes nothing and opens the browser in it; a name with "/"
  // is taken against the working folder.
  out = sub;
  play = [&](tui::Driver& d, tui::Model& m) {
    dialogModel& x = dlg(m);
    d.Keys({"up", "enter"});
    EXPECT_EQ(x.ti.Value(), "");
    EXPECT_EQ(x.fp.CurrentDirectory, sub);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The browser stands in sub, so a result below the working folder shows that a name with a
    // slash ignores the browser's folder.
    EXPECT_EQ(x.resolveSavePath("sub/out.sig"), std::string(cwd) + "/sub/out.sig");
    EXPECT_EQ(x.resolveSavePath("a\\b.sig"), sub + "/a\\b.sig") << "a backslash is an ordinary character";
    EXPECT_EQ(x.resolveSavePath("~/x.sig"), dir.File("x.sig"));
    // Choosing an existing file in the browser asks too.
    d.Keys({"left"});
    d.Keys({"down", "enter"});
    EXPECT_TRUE(x.confirming);
    // The chosen path waits in pendingPath while the question is open; enter answers yes, as y
    // does, and only then is it in the bound string.
    EXPECT_EQ(x.pendingPath, dir.File("out.sig"));
    d.Key("enter");
    EXPECT_EQ(out, dir.File("out.sig"));
  };
  show(f);
}

TEST_F(Screens, TextAndPasswordInput) {
  std::string name = "old";
  base::SecretString pw;
  form f(run);
  f.fields = {textField("Name", &name, false), passwordField("Password", &pw)};
  play = [&](tui::Driver& d, tui::Model& m) {
    dialogModel& x = dlg(m);
    // The editor opens with the old text and typing goes to its end, so blank, x, blank turns
    // "old" into "old x ". The blanks at the ends are kept.
    d.Keys({"up", "up", "enter", " ", "x", " ", "enter"});
    EXPECT_EQ(name, "old x ") << "stored as typed";
    EXPECT_EQ(x.focus, 1);
    d.Keys({"enter", "s", "3", "enter"});
    EXPECT_EQ(pw, "s3");
    d.Keys({"enter", "q"});  // q is a letter here
    EXPECT_EQ(tui::style::Strip(x.ti.View()).find("s3"), std::string::npos) << "masked";
    d.Key("esc");
    EXPECT_EQ(pw, "s3");
  };
  show(f);
}

TEST_F(Screens, RowValuesAndLayout) {
  std::string one = "a", fmt = "pdf", empty, key = "k", kr;
  // Passwords of 1 and 40 characters must give the same six dots, so that the row does not show
  // the length; only an empty one looks different.
  base::SecretString onePw("a"), forty(std::string(40, 'p')), none;
  std::vector<selOption> opts = {{"Auto", "", ""}, {"PDF", "pdf", ""}};
  // The model has no fields of its own, since rawRowValue works on the field it is given.
  dialogModel m(dialogOpts(run), "t", {}, 72);
  struct Case {
    fieldPtr f;
    std::string want;
    // True when the text stands for a missing value and is not the value itself. An empty string
    // bound to a select is no such case if an option has the empty value: it shows that option's
    // label, here Auto.
    bool placeholder;
  };
  // A field's own place text is shown instead of the general "(empty)".
  auto withPlace = textField("Timestamp URL", &empty, false);
  withPlace->place = "none";
  for (const Case& c : std::vector<Case>{
           {passwordField("P", &onePw), "••••••", false},
           {passwordField("P", &forty), "••••••", false},
           {passwordField("P", &none), "(none)", true},
           {selectField("F", &fmt, opts, false), "PDF", false},
           {selectField("F", &empty, opts, false), "Auto", false},
           {selectField("F", &empty, {}, false), "(choose)", true},
           {selectField("F", &one, {}, false), "a", false},
           {keyField("K", &kr, &key, nullptr, nullptr, true), "k", false},
           {textField("T", &empty, false), "(empty)", true},
           {withPlace, "none", true},
       }) {
    auto [v, p] = m.rawRowValue(*c.f);
    EXPECT_EQ(v, c.want) << c.f->label;
    EXPECT_EQ(p, c.placeholder) << c.f->label;
  }
  // The fields read the string through a pointer, so the keyring is set only after the cases that
  // need it empty. With a keyring the row shows both parts.
  kr = "alpha";
  EXPECT_EQ(m.rawRowValue(*keyField("K", &kr, &key, nullptr, nullptr, true)).first, "alpha / k");

  // A 26-column label in 72 columns leaves 36 for the value: a 50-column path
  // shows its first 35 columns and "…".
  std::string path(50, 'x');
  dialogModel l(dialogOpts(run), "Sign", {fileField(std::string(26, 'L'), &path, {})}, 72);
  l.setInitialFocus();
  std::string screen = tui::style::Strip(l.view());
  // The mark counts towards the 36 columns, so 35 letters remain; the next check makes sure that a
  // 36th is not drawn.
  EXPECT_NE(screen.find(std::string(35, 'x') + "… ›"), std::string::npos) << screen;
  EXPECT_EQ(screen.find(std::string(36, 'x')), std::string::npos);
  // The result includes the mark in its width: 4 columns are three letters and "…". Text that fits
  // exactly is not marked, and a width of 0 gives an empty string.
  EXPECT_EQ(truncateWidth("abcdef", 4), "abc…");
  EXPECT_EQ(truncateWidth("abc", 3), "abc");
  EXPECT_EQ(truncateWidth("abc", 0), "");
  // Paths lose their beginning, because the end tells files apart: "…" plus the last 11 characters
  // make 12.
  EXPECT_EQ(truncPathLeft("/home/user/projects/release", 12), "…cts/release");
  // The result stays between 30 and 96. In between, 100 columns give 92, that is 8 less than the
  // window.
  EXPECT_EQ(clampInner(0), 30);
  EXPECT_EQ(clampInner(100), 92);
  EXPECT_EQ(clampInner(200), 96);
  // Every line of the box is inner + 2 columns wide.
  for (const std::string& line : base::Split(screen, "\n")) EXPECT_EQ(tui::style::DisplayWidth(line), 74) << line;
}

TEST_F(Screens, QuitDrawsNothing) {
  std::string v;
  form f(run);
  f.fields = {textField("A", &v, false)};
  keys = {"esc"};
  // The final view is read after esc has ended the dialog, so an empty string means that the box
  // is gone from the last drawing.
  show(f);
  EXPECT_EQ(lastView, "");
}

// ---------------------------------------------------------------------------
// The banner and the warning box.

TEST_F(Screens, BannerHeightAndPlacement) {
  // Without a banner the helpers change nothing: the full height is left to the screen and the
  // view passes through as it is.
  EXPECT_EQ(bannerHeight(dialogOpts(run)), 0);
  EXPECT_EQ(tuiHeight(dialogOpts(run), 24), 24);
  EXPECT_EQ(withBanner(dialogOpts(run), "view"), "view");
  dialogOpts(run).termWidth = [] { return 40; };
  dialogOpts(run).tuiBanner = "first warning\nsecond warning";
  EXPECT_EQ(bannerHeight(dialogOpts(run)), 2);
  // The banner's two rows are taken from the window's 24, so that banner and screen together still
  // fit.
  EXPECT_EQ(tuiHeight(dialogOpts(run), 24), 22);
  // Each line is padded to the 40 columns of the console: 13 characters and 27 blanks, then 14 and
  // 26.
  EXPECT_EQ(tui::style::Strip(withBanner(dialogOpts(run), "view")), "first warning" + std::string(27, ' ') + "\nsecond warning" +
                                                        std::string(26, ' ') + "\nview");
  EXPECT_EQ(withBanner(dialogOpts(run), ""), "") << "an ended screen still draws nothing";
  // Two words of 30 with a blank between make 61 columns, which at a width of 40 break into two
  // rows. Counting only line breaks would give 1 and make the screen a row too tall.
  dialogOpts(run).tuiBanner = std::string(30, 'w') + " " + std::string(30, 'w');
  EXPECT_EQ(bannerHeight(dialogOpts(run)), 2) << "a long line wraps and counts";
  // A width of 0 means that the size is not known. The text is then neither wrapped nor padded,
  // and only its own lines count.
  dialogOpts(run).termWidth = [] { return 0; };
  EXPECT_EQ(bannerHeight(dialogOpts(run)), 1);
  EXPECT_EQ(renderBanner(dialogOpts(run)), dialogOpts(run).tuiBanner);
}

TEST_F(Screens, WarningBoxDefaultsToCancel) {
  struct Case {
    std::vector<std::string> keys;
    bool want;
  };
  // Cancel has the focus at first and the two buttons wrap, so h goes left from Cancel to
  // Continue. Esc, q and ctrl+c answer no even when the focus is on Continue, and x is ignored.
  for (const Case& c : std::vector<Case>{
           {{"enter"}, false},
           {{"tab", "enter"}, true},
           {{"l", "enter"}, true},
           {{"right", "left", "enter"}, false},
           {{"shift+tab", "esc"}, false},
           {{"tab", "q"}, false},
           {{"tab", "ctrl+c"}, false},
           {{"h", "x", "enter"}, true},
       }) {
    keys = c.keys;
    auto r = confirmWarn(run, "This replaces the key.");
    // This tests that the screen ran, not what was answered: a refusal is a successful result that
    // holds false.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want) << ::testing::PrintToString(c.keys);
    EXPECT_EQ(lastView, "");
  }
  // An unknown width of 0 falls back to 60, a narrow console gives its width less 4, and a wide
  // one stops at 84.
  EXPECT_EQ(warnTextWidth(0), 60);
  EXPECT_EQ(warnTextWidth(40), 36);
  EXPECT_EQ(warnTextWidth(200), 84);
  // A word of 100 letters is longer than the widest text line of 84; the title, the buttons and
  // the hint must still come out whole.
  confirmModel box(dialogOpts(run), std::string(100, 'a') + " " + std::string(10, 'b'));
  std::string screen = tui::style::Strip(box.view());
  EXPECT_NE(screen.find("Warning:"), std::string::npos);
  EXPECT_NE(screen.find("  Cancel      Continue  "), std::string::npos);
  EXPECT_NE(screen.find("←/→ move · enter select · esc cancel"), std::string::npos);
}

TEST_F(Screens, AScreenThatCannotRunIsAnError) {
  // Replaces the driver for this test alone, so each screen fails before it is shown. The error
  // has to reach the caller and not be mistaken for a cancelled choice.
  formOpts(run).runProgram = [](std::unique_ptr<tui::Model>) -> base::Result<std::unique_ptr<tui::Model>> {
    return base::Fail(std::string("no console"));
  };
  EXPECT_FALSE(confirmWarn(run, "x"));
  auto p = selectFromList(run, "t", {{"a", "a", ""}});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "no console");
  // The flag is set although no screen could run: it records that a prompt was attempted.
  EXPECT_TRUE(run.usedInteractivePrompt);
  EXPECT_FALSE(showDetail(run, "t", "b", {}));
  // Another final state than the screen handed over reads as nothing chosen.
  formOpts(run).runProgram = [this](std::unique_ptr<tui::Model>) -> base::Result<std::unique_ptr<tui::Model>> {
    return std::unique_ptr<tui::Model>(std::make_unique<confirmModel>(dialogOpts(run), "other"));
  };
  auto q = selectFromList(run, "t", {{"a", "a", ""}});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->action, pickBack);
  EXPECT_EQ(q->value, "");
}

// ---------------------------------------------------------------------------
// The list picker and the detail view.

std::vector<selOption> numbered(int n, bool desc) {
  std::vector<selOption> out;
  for (int i = 0; i < n; ++i) out.push_back({"item" + std::to_string(i), "v" + std::to_string(i), desc ? "d" : ""});
  return out;
}

TEST_F(Screens, ListPickerKeys) {
  std::vector<selOption> menu = {{"Delete", "delete", ""}, {"Export", "export", ""}};
  struct Case {
    const char* what;
    std::vector<selOption> opts;
    bool withMenu;
    bool keyList;
    std::vector<std::string> keys;
    // The two are separate results: value is the highlighted list entry and choice the menu entry
    // picked for it. Over an empty list a menu choice still counts, with value left empty.
    std::string value, choice;
    pickAction act;
  };
  auto three = numbered(3, true);
  // With a filter, one enter applies it and a second one chooses. In the case with twelve entries,
  // q is typed as text and matches nothing; the filter is then reopened, emptied with backspace
  // and set to 11, which leaves item11 and so v11.
  for (const Case& c : std::vector<Case>{
           {"enter chooses", three, false, false, {"enter"}, "v0", "", pickChosen},
           {"moving first", three, false, false, {"down", "down", "enter"}, "v2", "", pickChosen},
           {"q", three, false, false, {"q"}, "", "", pickBack},
           {"esc", three, false, false, {"esc"}, "", "", pickBack},
           {"ctrl+c", three, true, false, {"a", "ctrl+c"}, "", "", pickAborted},
           {"enter on an empty list", {}, false, false, {"enter"}, "", "", pickBack},
           {"a filter matching nothing", three, false, false, {"/", "z", "enter", "enter"}, "", "", pickBack},
           {"q and enter act on a filter being typed", numbered(12, false), false, false,
            {"/", "q", "enter", "/", "backspace", "1", "1", "enter", "enter"}, "v11", "", pickChosen},
           {"esc clears an applied filter first", three, false, false, {"/", "2", "enter", "esc", "enter"}, "v2", "",
            pickChosen},
           {"a without a menu goes to the list", three, false, false, {"a", "enter"}, "v0", "", pickChosen},
           {"a menu entry", three, true, false, {"down", "a", "down", "enter"}, "v1", "export", pickChosen},
           {"the menu closes with esc", three, true, false, {"a", "esc", "q"}, "", "", pickBack},
           {"a typed a is a filter", three, true, false, {"/", "a", "enter", "enter"}, "", "", pickBack},
           {"a menu entry over an empty list", {}, true, false, {"a", "enter"}, "", "delete", pickChosen},
           {"previous keyring", three, false, true, {"left"}, "", "", pickPrevKeyring},
           {"next keyring", three, true, true, {"right"}, "", "", pickNextKeyring},
           {"left and right edit a filter", three, false, true, {"/", "1", "left", "right", "enter", "enter"}, "v1",
            "", pickChosen},
       }) {
    keys = c.keys;
    // Starts as a successful empty result, because the plain picker has no menu choice and fills
    // in only the value and the action.
    base::Result<menuPickResult> r = menuPickResult{};
    // The key list is tested first since it can come with or without a menu; an empty menu means
    // no actions.
    if (c.keyList) {
      r = selectFromKeyList(run, "Keys", c.opts, c.withMenu ? menu : std::vector<selOption>{}, "alpha");
    } else if (c.withMenu) {
      r = selectFromListMenu(run, "Pick", c.opts, menu);
    } else if (auto plain = selectFromList(run, "Pick", c.opts)) {
      r->value = plain->value;
      r->action = plain->action;
    } else {
      r = base::Fail(plain.error());
    }
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->value, c.value) << c.what;
    EXPECT_EQ(r->menuChoice, c.choice) << c.what;
    EXPECT_EQ(r->action, c.act) << c.what;
    EXPECT_EQ(lastView, "") << c.what;
  }
  EXPECT_TRUE(run.usedInteractivePrompt);
}

TEST_F(Screens, ListPickerPagesHeightsAndHeader) {
  h = 20;
  play = [&](tui::Driver& d, tui::Model& m) {
    auto& p = dynamic_cast<listPickerModel&>(m);
    // Thirty entries at 9 a page make several pages, so the next keys can show a page turn.
    EXPECT_EQ(p.list.Height(), 14) << "window less 6";
    EXPECT_EQ(p.list.PerPage(), 9);
    d.Key("right");
    EXPECT_EQ(p.list.Page(), 1) << "without keyring switching right turns the page";
    d.Key("left");
    EXPECT_EQ(p.list.Page(), 0);
    std::string screen = tui::style::Strip(d.View());
    EXPECT_EQ(screen.find("Keyring:"), std::string::npos);
    // The hint names the actions key only when the picker was given a menu.
    EXPECT_EQ(screen.find("a actions"), std::string::npos);
    d.Key("q");
  };
  ASSERT_TRUE(selectFromList(run, "Pick", numbered(30, false)));

  play = [&](tui::Driver& d, tui::Model& m) {
    auto& p = dynamic_cast<listPickerModel&>(m);
    // The window is still 20 rows high, so this is the 14 of the plain picker less the keyring
    // line and its blank row.
    EXPECT_EQ(p.list.Height(), 12) << "the key list's header takes two rows";
    std::string screen = tui::style::Strip(d.View());
    EXPECT_NE(screen.find("Keyring:  ‹ alpha ›"), std::string::npos) << screen;
    EXPECT_NE(screen.find("‹/› keyring · a actions · enter choose · q back"), std::string::npos) << screen;
    d.Key("a");
    // The list behind the menu has to follow the resize too, or it would have the old size once
    // the menu closes. It gets 40 less 8 rows, while the menu is sized by its single entry and
    // needs 7.
    d.Size(120, 40);  // a resize while the menu is open lays out both lists
    EXPECT_EQ(p.list.Width(), clampInner(120) - 4);
    EXPECT_EQ(p.menuList.Width(), clampInner(120) - 4);
    EXPECT_EQ(p.list.Height(), 40 - 8);
    EXPECT_EQ(p.menuList.Height(), 1 + 6);
    screen = tui::style::Strip(d.View());
    EXPECT_NE(screen.find("Actions"), std::string::npos);
    // Pressed while the menu is open, it ends the whole picker and not just the menu, hence
    // pickAborted below.
    d.Key("ctrl+c");
  };
  auto r = selectFromKeyList(run, "Keys", numbered(30, false), {{"Delete", "delete", ""}}, "alpha");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->action, pickAborted);
}

TEST_F(Screens, DetailViewButtonsAndScrolling) {
  std::string body;
  // Fifty lines are more than the viewport's 19, so there is something to scroll.
  for (int i = 0; i < 50; ++i) body += "line " + std::to_string(i) + "\n";
  struct Case {
    const char* what;
    bool withMenu;
    std::vector<std::string> keys;
    pickAction act;
    std::string chosen;
  };
  std::vector<selOption> menu = {{"Export", "export", ""}};
  // Done has the focus at first, with Back to its left and, when there is a menu, Actions to its
  // right. Right, right, l therefore goes to Actions, wraps to Back and ends on Done. Closing the
  // menu with esc returns to the button that had the focus before.
  for (const Case& c : std::vector<Case>{
           {"enter at once is Done", false, {"enter"}, pickDone, ""},
           {"left then enter is Back", false, {"left", "enter"}, pickBack, ""},
           {"two buttons wrap", false, {"tab", "tab", " "}, pickDone, ""},
           {"a without a menu does nothing", false, {"a", "enter"}, pickDone, ""},
           {"q", false, {"q"}, pickBack, ""},
           {"ctrl+c", true, {"a", "ctrl+c"}, pickAborted, ""},
           {"three buttons with a menu", true, {"right", "right", "l", "enter"}, pickDone, ""},
           {"the Actions button", true, {"right", "enter", "enter"}, pickChosen, "export"},
           {"a opens the menu, esc closes it", true, {"a", "esc", "h", "enter"}, pickBack, ""},
       }) {
    keys = c.keys;
    auto r = showDetail(run, "Key details", body, c.withMenu ? menu : std::vector<selOption>{});
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->action, c.act) << c.what;
    EXPECT_EQ(r->menuAction, c.chosen) << c.what;
  }
  EXPECT_FALSE(run.usedInteractivePrompt) << "the detail view is no prompt";

  play = [&](tui::Driver& d, tui::Model& m) {
    auto& v = dynamic_cast<detailViewModel&>(m);
    // The frame around the text takes 11 rows: 30 give 19 here, and 24 give 13 in the next test.
    EXPECT_EQ(v.vp.Height(), 19);
    EXPECT_EQ(v.vp.Width(), clampInner(100) - 4);
    // Keys that a pager might use for jumping must not move the text.
    d.Keys({"x", "G", "end", "f", "b"});
    EXPECT_EQ(v.vp.YOffset(), 0) << "other keys do not scroll";
    d.Keys({"j", "down"});
    EXPECT_EQ(v.vp.YOffset(), 2);
    // A page is the viewport's full height: 2 + 19 = 21. On the way back, k gives 20 and pgup
    // gives 1.
    d.Key("pgdown");
    EXPECT_EQ(v.vp.YOffset(), 21);
    d.Keys({"k", "pgup"});
    EXPECT_EQ(v.vp.YOffset(), 1);
    std::string screen = tui::style::Strip(d.View());
    EXPECT_NE(screen.find("line 1 "), std::string::npos);
    EXPECT_EQ(screen.find("line 0 "), std::string::npos);
    EXPECT_NE(screen.find("  Back      Done      Actions ▾  "), std::string::npos) << screen;
    EXPECT_NE(screen.find("↑/↓ scroll · ←/→ select · a actions · enter choose · q back"), std::string::npos);
    d.Key("q");
  };
  ASSERT_TRUE(showDetail(run, "Key details", body, menu));
}

TEST_F(Screens, DetailViewWaitsForTheTerminalSize) {
  // Declared outside the block so that the models outlive NoConsole, while their constructors run
  // inside it and find no size.
  std::unique_ptr<detailViewModel> made;
  std::unique_ptr<listPickerModel> p;
  {
    // Closed again before the checks below, so that a failure message still reaches the real
    // output.
    NoConsole quiet;
    made = std::make_unique<detailViewModel>(dialogOpts(run), "t", "body", std::vector<selOption>{});
    p = std::make_unique<listPickerModel>(dialogOpts(run), "t", numbered(2, false));
  }
  detailViewModel& v = *made;
  // Without a size there is no viewport to lay out, so the view stays empty until the first size
  // message arrives.
  EXPECT_FALSE(v.ready);
  EXPECT_EQ(v.View(), "");
  tui::Driver d(v);
  d.Size(80, 24);
  EXPECT_TRUE(v.ready);
  EXPECT_EQ(v.vp.Height(), 13);
  EXPECT_NE(tui::style::Strip(v.View()).find("body"), std::string::npos);
  // The picker of a console without a size is 30 columns wide.
  EXPECT_EQ(p->list.Width(), 26);
}

}  // namespace
}  // namespace tolvane::cli
