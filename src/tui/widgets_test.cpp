/*
 * Drives the terminal widgets through key messages and checks both their state and the text they
 * draw. The list, text input and viewport get their messages directly, while the file picker and
 * the spinner sit inside small models run by a Driver, because their work comes back as commands
 * that something must execute. A test keeps one widget through a long sequence, so a step starts
 * from the cursor, page or filter the steps before it left behind. Drawn text is mostly compared
 * after style codes are stripped.
 */
#include "tui/widgets.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "support/support.h"

namespace tolvane::tui {
namespace {

std::vector<ListItem> names(std::initializer_list<const char*> ns) {
  std::vector<ListItem> out;
  for (const char* n : ns) out.push_back({n, std::string("about ") + n, ""});
  return out;
}

std::string Strip(const std::string& s) { return style::Strip(s); }

// Each string is one key press, so a filter text is sent letter by letter while "down" or "enter"
// is a single named key.
void keys(List& l, std::initializer_list<std::string> ks) {
  for (const std::string& k : ks) l.Update(KeyMsg{k});
}

TEST(List, FilterIsTypedAppliedAndDropped) {
  List l(names({"alpha", "beta", "gamma", "alphabet"}), 40, 20);
  EXPECT_EQ(l.filterState(), FilterState::Unfiltered);
  keys(l, {"/", "a", "l"});
  EXPECT_EQ(l.filterState(), FilterState::Filtering);
  // Visible holds indexes into the full item list: "al" occurs in alpha (0) and alphabet (3).
  EXPECT_EQ(l.Visible(), (std::vector<int>{0, 3}));
  // The move is made within the filtered rows, so one "down" goes from item 0 straight to item 3.
  keys(l, {"down", "enter"});
  EXPECT_EQ(l.filterState(), FilterState::FilterApplied);
  ASSERT_NE(l.SelectedItem(), nullptr);
  EXPECT_EQ(l.SelectedItem()->Title, "alphabet");
  keys(l, {"esc"});
  EXPECT_EQ(l.filterState(), FilterState::Unfiltered);
  EXPECT_EQ(l.Visible().size(), 4u);
  EXPECT_EQ(l.SelectedItem()->Title, "alphabet") << "the highlighted item stays";
  keys(l, {"/", "z", "esc"});
  EXPECT_EQ(l.filterState(), FilterState::Unfiltered);
  EXPECT_EQ(l.FilterValue(), "");
  keys(l, {"/", "enter"});
  EXPECT_EQ(l.filterState(), FilterState::Unfiltered) << "an empty filter is none";
  keys(l, {"/", "Z", "Z", "enter"});
  EXPECT_TRUE(l.IsFiltered());
  // An applied filter without matches leaves no selection, so index and item must both say so, and
  // the view must still draw.
  EXPECT_EQ(l.Index(), -1);
  EXPECT_EQ(l.SelectedItem(), nullptr);
  EXPECT_NE(Strip(l.View()), "");
  // Words match anywhere, in any case.
  l.ResetFilter();
  // The text "BE a" is split at the blank and both words must occur: beta and alphabet contain
  // "be" and "a", alpha lacks "be".
  keys(l, {"/", "B", "E", " ", "a", "enter"});
  EXPECT_EQ(l.Visible(), (std::vector<int>{1, 3}));
}

TEST(List, PagesAndHeight) {
  std::vector<ListItem> items;
  for (int i = 0; i < 10; ++i) items.push_back({"item " + std::to_string(i), "", ""});
  List l(items, 60, 10);
  l.ShowDescription = false;
  l.Spacing = 0;
  l.ShowStatusBar = false;
  EXPECT_EQ(l.PerPage(), 5);  // 10 rows less title (2) and the bottom (3)
  EXPECT_EQ(l.TotalPages(), 2);
  // "down" moves to row 1 of page 0, and "right" keeps the row on the next page: 5 + 1 = 6.
  keys(l, {"down", "right"});
  EXPECT_EQ(l.Page(), 1);
  EXPECT_EQ(l.Index(), 6);
  keys(l, {"right"});
  EXPECT_EQ(l.Index(), 6) << "no page after the last";
  keys(l, {"pgup", "home"});
  EXPECT_EQ(l.Index(), 0);
  keys(l, {"end"});
  EXPECT_EQ(l.Index(), 9);
  std::string v = Strip(l.View());
  // The second page is full with items 5 to 9, and the view fills exactly the height of 10 given
  // to the list.
  EXPECT_EQ(base::Split(v, "\n").size(), 10u);
  EXPECT_NE(v.find("│ item 9"), std::string::npos) << v;
  EXPECT_EQ(v.find("item 4"), std::string::npos) << v;
  EXPECT_NE(v.find("↑/↓ move · ←/→ page · / filter"), std::string::npos) << v;
  // Selecting by index has to bring the page along: item 2 lies on page 0.
  l.Select(2);
  EXPECT_EQ(l.Page(), 0);
}

// A label from a service or a token is drawn as text: its ESC, BEL and C1 CSI
// are written out, so it cannot retitle the window or clear the screen.
TEST(List, HostileItemTextIsEscaped) {
  // The literal is split after \x9b because a hex escape takes all hex digits that follow, and
  // "31" would be swallowed. The two bytes C2 9B are U+009B in UTF-8.
  List l({{"k\x1b]0;PWNED\x07\x1b[2J", "by \xc2\x9b" "31m\x7f", ""}, {"plain", "", ""}}, 60, 12);
  l.Title = "t\x1b[2J";
  // The view is searched unstripped, since stripping could itself remove the sequences looked for.
  const std::string v = l.View();
  EXPECT_EQ(v.find('\x1b'), std::string::npos) << v;
  EXPECT_EQ(v.find('\x07'), std::string::npos) << v;
  EXPECT_EQ(v.find("\xc2\x9b"), std::string::npos) << v;
  EXPECT_EQ(v.find('\x7f'), std::string::npos) << v;
  EXPECT_NE(v.find("k\\x1b]0;PWNED\\x07\\x1b[2J"), std::string::npos) << v;
  EXPECT_NE(v.find("by \\u009b31m\\x7f"), std::string::npos) << v;
  EXPECT_NE(v.find("t\\x1b[2J"), std::string::npos) << v;
  EXPECT_EQ(l.SelectedItem()->Title, "k\x1b]0;PWNED\x07\x1b[2J") << "the item itself is kept as given";
}

TEST(TextInput, EditsMasksAndScrolls) {
  TextInput t;
  t.Focus();
  for (const char* k : {"h", "é", "l", "l", "o"}) t.Update(KeyMsg{k});
  EXPECT_EQ(t.Value(), "héllo");
  // The cursor goes from 5 to 3, and backspace removes the "l" before it. Position counts
  // characters: "hé" is 2, though it takes three bytes.
  for (const char* k : {"left", "left", "backspace"}) t.Update(KeyMsg{k});
  EXPECT_EQ(t.Value(), "hélo");
  EXPECT_EQ(t.Position(), 2);
  // "delete" at the start drops the "h", then " w" is typed at the end; ctrl+w removes the word
  // "w" but keeps the blank before it.
  for (const char* k : {"ctrl+a", "delete", "end", " ", "w", "ctrl+w"}) t.Update(KeyMsg{k});
  EXPECT_EQ(t.Value(), "élo ");
  t.Update(KeyMsg{"ctrl+u"});
  EXPECT_EQ(t.Value(), "");
  EXPECT_FALSE(t.Update(KeyMsg{"alt+x"})) << "not an editing key";

  TextInput pw;
  pw.Echo = EchoMode::Password;
  pw.SetValue("secret");
  // Six bullets stand for six characters, and the last blank is the cursor cell behind the text.
  EXPECT_EQ(style::Strip(pw.View()), "•••••• ");
  // The value already has six characters, so the next one typed is dropped.
  pw.CharLimit = 6;
  pw.Focus();
  pw.Update(KeyMsg{"x"});
  EXPECT_EQ(pw.Value(), "secret");

  TextInput narrow;
  narrow.Width = 5;
  narrow.SetValue("abcdefghij");
  narrow.Focus();
  // With the cursor behind "j", its cell takes one of the five columns and four letters remain.
  EXPECT_EQ(style::Strip(narrow.View()), "ghij ");
  narrow.Update(KeyMsg{"home"});
  EXPECT_EQ(style::Strip(narrow.View()), "abcde");
  TextInput empty;
  empty.Placeholder = "file name";
  empty.Width = 12;
  EXPECT_EQ(style::Strip(empty.View()), "file name   ");
}

TEST(Viewport, ScrollsAndCuts) {
  Viewport v(6, 3);
  std::string body;
  for (int i = 0; i < 10; ++i) body += "line " + std::to_string(i) + " long\n";
  v.SetContent(body + "\tx");
  EXPECT_EQ(v.TotalLines(), 11);
  v.Update(KeyMsg{"down"});
  EXPECT_EQ(v.YOffset(), 1);
  // A page is the height of 3, so the offset goes from 1 to 4; the end is 11 - 3 = 8.
  v.Update(KeyMsg{"pgdown"});
  EXPECT_EQ(v.YOffset(), 4);
  v.Update(KeyMsg{"end"});
  EXPECT_EQ(v.YOffset(), 8);
  EXPECT_TRUE(v.AtBottom());
  // Lines are cut to 6 columns, and the expanded tab alone fills them, so the "x" is out of sight.
  EXPECT_EQ(v.View(), "line 8\nline 9\n      ");
  v.Update(KeyMsg{"x"});
  EXPECT_EQ(v.YOffset(), 8);
  // All 11 lines fit into 20 rows, so the old offset of 8 must fall back to 0.
  v.SetSize(20, 20);
  EXPECT_EQ(v.YOffset(), 0);
}

TEST(FilePicker, ReadsSortsFiltersAndChooses) {
  testing::TempDir d;
  ASSERT_EQ(mkdir(d.File("sub").c_str(), 0700), 0);
  testing::WriteText(d.File("b.txt"), "x");
  testing::WriteText(d.File("a.PEM"), "x");
  testing::WriteText(d.File(".hidden"), "x");
  testing::WriteText(d.File("sub/inner.pem"), "x");
  ReadDirMsg r = ReadDir(d.path(), false);
  std::vector<std::string> got;
  for (const FileEntry& e : r.Entries) got.push_back(e.Name);
  // Folders come before files, the dot file is left out, and inner.pem is absent because a read
  // does not descend.
  EXPECT_EQ(got, (std::vector<std::string>{"sub", "a.PEM", "b.txt"}));
  EXPECT_EQ(ReadDir(d.path(), true).Entries.size(), 4u);
  EXPECT_FALSE(ReadDir(d.File("missing"), false).Error.empty());

  // Passes the picker's commands on to the Driver, which has to run them for a folder to be read.
  struct Host : Model {
    FilePicker fp;
    Cmd Init() override { return fp.Init(); }
    Cmd Update(const Msg& m) override { return fp.Update(m); }
    std::string View() override { return fp.View(); }
  } h;
  h.fp.CurrentDirectory = d.path();
  h.fp.AllowedTypes = {".pem"};
  h.fp.AutoHeight = false;
  h.fp.Height = 5;
  Driver drv(h);
  EXPECT_EQ(h.fp.Entries().size(), 3u);
  std::string v = style::Strip(h.fp.View());
  EXPECT_NE(v.find("❯ sub/"), std::string::npos) << v;
  drv.Keys({"down", "down", "enter"});
  EXPECT_EQ(h.fp.Chosen(), "") << "b.txt is not of an allowed kind";
  // The type ".pem" accepts "a.PEM", so the suffix is compared without regard to case.
  drv.Keys({"up", "enter"});
  EXPECT_EQ(h.fp.Chosen(), d.File("a.PEM"));
  drv.Keys({"home", "enter"});  // a folder that may not be chosen opens
  EXPECT_EQ(h.fp.CurrentDirectory, d.File("sub"));
  drv.Keys({"left"});
  EXPECT_EQ(h.fp.CurrentDirectory, d.path());
  EXPECT_EQ(h.fp.Highlighted(), d.File("sub")) << "back on the folder we came from";
  // With folders allowed as a choice, the same key that opened "sub" before now chooses it.
  h.fp.DirAllowed = true;
  drv.Keys({"enter"});
  EXPECT_EQ(h.fp.Chosen(), d.File("sub"));
}

TEST(Driver, HoldsFuncsAndFiresTicks) {
  struct M : Model {
    Spinner sp{Spinner::Dot()};
    std::string got;
    Cmd Init() override { return Batch({sp.Tick(), Cmd::Func([] { return Msg(std::string("loaded")); })}); }
    Cmd Update(const Msg& m) override {
      if (const auto* s = m.As<std::string>()) {
        got = *s;
        return Quit();
      }
      return sp.Update(m);
    }
    std::string View() override { return sp.Frame(); }
  } m;
  Driver d(m, false);
  // Has to be set before Start, or the function from Init would run at once instead of being held.
  d.HoldFuncs = true;
  d.Start();
  // The spinner's tick is not counted among the held functions; it waits for FireTicks.
  EXPECT_EQ(d.Held(), 1u);
  EXPECT_EQ(m.sp.Frame(), "⣾");
  d.FireTicks();
  EXPECT_EQ(m.sp.Frame(), "⣽");
  // Running the held function delivers "loaded" to Update, which stores it and answers with Quit.
  d.RunHeld();
  EXPECT_EQ(m.got, "loaded");
  EXPECT_TRUE(d.Quit());
  EXPECT_EQ(Spinner::Dot().Frames.size(), 8u);
  EXPECT_EQ(Spinner::Dot().Interval, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace tolvane::tui
