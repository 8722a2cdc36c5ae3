/*
 * Drives the trace viewer without a terminal, from log text on disk to the text on the screen.
 * Tests in the fixture write a log into a temporary home, build a model on it and hand it to a
 * driver that sends window sizes, keys and timer ticks. They then compare the model's public
 * fields and the drawn rows with styles stripped. Order matters: the log must be written before
 * the model is built, since the constructor reads it, and later changes show only after a tick.
 * The remaining tests check the text helpers and the start-up hook on their own.
 */
#include "cmd/tolvane/cli/screens/traceview.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "cmd/tolvane/cli/screenhooks.h"
#include "cmd/tolvane/cli/screens/dialog.h"
#include "cmd/tolvane/cli/tracetext.h"
#include "support/mutate.h"
#include "support/support.h"
#include "tui/style/style.h"

namespace tolvane::cli {
namespace {

using base::Json;

// A log of our own in a throw-away home, times in UTC, no banner.
class TraceViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TZ has to be set before tzset(), which reads it; the expected clock times below are the UTC
    // times of the log lines.
    env_.Set("TZ", "UTC");
    env_.Set("NO_COLOR", "1");
    tzset();
    // A banner would take rows from the window and shift every row index the tests use.
    dialogOpts(run).tuiBanner.clear();
  }
  void TearDown() override { tzset(); }

  // One line of the log; `extra` is added to the object as it stands (",\"k\":...").
  static std::string line(int sec, const std::string& op, const std::string& extra = "",
                          const std::string& source = "http") {
    // op and extra go into the JSON unescaped, so a caller has to pass text that is already valid
    // there. The seconds fill two digits, so sec should stay within 0 to 59.
    return base::Sprintf(R"({"ts":"2025-03-14T09:26:%02d.589Z","pid":7,"source":"%s","op":"%s"%s})", sec, source, op,
                         extra) +
           "\n";
  }
  void writeLog(const std::string& text) { ASSERT_TRUE(base::WriteFile(trace::FilePath(), text, 0600)); }
  void appendLog(const std::string& text) { writeLog(tolvane::testing::ReadText(trace::FilePath()) + text); }
  void writeOps(int n) {
    std::string text;
    // The seconds wrap at 60 to stay valid, while the number in the name keeps each entry
    // distinct.
    for (int i = 0; i < n; ++i) text += line(i % 60, base::Sprintf("op%d", i));
    writeLog(text);
  }

  // Row 0 is the top border of the list pane when there is no banner, so the first entry shown is
  // row 1.
  static std::vector<std::string> rows(tui::Driver& d) { return base::Split(tui::style::Strip(d.View()), "\n"); }
  static bool has(const std::string& s, const std::string& sub) { return s.find(sub) != std::string::npos; }
  static std::string detail(const traceViewModel& m) { return tui::style::Strip(m.detailRaw); }

  // Members are built in this order, so the temporary home and the environment are in place before
  // run exists.
  tolvane::testing::ScopedHome home_;
  tolvane::testing::ScopedEnv env_;
  CliRun run;
};

TEST_F(TraceViewTest, EmptyLogShowsNothingSelected) {
  traceViewModel m(dialogOpts(run), {}, false);
  tui::Driver d(m);
  EXPECT_EQ(d.View(), "");  // nothing before the first window size
  d.Size(80, 24);
  std::string v = d.View();
  EXPECT_TRUE(has(v, "No entry selected")) << v;
  EXPECT_TRUE(has(v, "  0 entries · ↑↓ navigate · n/p next/prev · e expand · tab pane · f follow · q quit")) << v;
  // With no entries the last index works out as -1, so "end" and "pgdown" in particular depend on
  // being held at 0.
  for (const char* k : {"up", "down", "j", "k", "end", "G", "pgdown", "pgup", "n", "p", "home"}) {
    d.Key(k);
    EXPECT_EQ(m.cursor, 0) << k;
  }
  // The whole screen is the window's height.
  EXPECT_EQ(rows(d).size(), 24u);
}

TEST_F(TraceViewTest, LayoutRowsAndHint) {
  std::string text;
  text += line(1, "GET /a");
  text += line(2, std::string(100, 'x'), R"(,"err":"boom")", "keyring");
  text += line(3, "last", "", "sign");
  writeLog(text);
  traceViewModel m(dialogOpts(run), {}, true);
  tui::Driver d(m);
  d.Size(80, 30);
  EXPECT_EQ(m.cursor, 2);  // the newest
  // 80 - 4 columns; below, 30 / 3 rows for the list and 30 - 10 - 5 for the detail pane.
  EXPECT_EQ(m.listWidth(), 76);
  EXPECT_EQ(m.listHeight(), 10);
  EXPECT_EQ(m.detailHeight(), 15);
  auto r = rows(d);
  ASSERT_EQ(r.size(), 30u);
  // The text is 23 columns: 8 for the time, a space, the source padded to 7, a space and 6 for
  // "GET /a".
  EXPECT_EQ(r[1], "│09:26:01 http    GET /a" + std::string(76 - 23, ' ') + "│");
  // Cut to listWidth - 20 columns and an ellipsis; the error mark after it.
  EXPECT_EQ(r[2], "│09:26:02 keyring " + std::string(56, 'x') + "… ✗│");
  // The selected row spans the whole width.
  EXPECT_EQ(r[3], "│09:26:03 sign    last" + std::string(76 - 21, ' ') + "│");
  EXPECT_EQ(r.back(), "  3 entries · ↑↓ navigate · n/p next/prev · e expand · tab pane · f follow · q quit [FOLLOW]");
  // Selecting the failed row keeps its mark inside the highlight, padded to the width.
  d.Key("up");
  r = rows(d);
  EXPECT_EQ(r[2], "│09:26:02 keyring " + std::string(56, 'x') + "… ✗│");
  // The 76 columns of the list and one border on each side.
  EXPECT_EQ(tui::style::DisplayWidth(r[2]), 78);
  EXPECT_FALSE(m.follow);  // "up" that moved ended follow mode
  d.Key("tab");
  EXPECT_TRUE(has(rows(d).back(), "  3 entries · ↑↓ scroll · n/p next/prev · ←→ h-scroll · e expand · tab pane · q quit"));
}

TEST_F(TraceViewTest, DetailText) {
  writeLog(line(5, "POST /sign",
                R"(,"dur":"12ms","err":"denied","args":{"path":"/v1","method":"POST","n":1048576},)"
                R"("result":{"status":403,"body":"{\"a\":1}"})"));
  traceViewModel m(dialogOpts(run), {}, false);
  tui::Driver d(m);
  d.Size(100, 40);
  // The log has path before method, and the pane shows method first, so the order does not come
  // from the log line. The body is a string that holds JSON and becomes a section; its three lines
  // are below the limit of ten, so they show whole although it is closed. No blank line follows
  // the last group.
  EXPECT_EQ(detail(m),
            "POST /sign\n"
            "2025-03-14 09:26:05.589\n"
            "Duration: 12ms\n"
            "PID: 7  Source: http\n"
            "Error: denied\n"
            "\n"
            "Request\n"
            "  method: POST\n"
            "  path: /v1\n"
            "  n: 1.048576e+06\n"
            "\n"
            "Response\n"
            "  status: 403\n"
            "  body: ▶\n"
            "    {\n"
            "      \"a\": 1\n"
            "    }\n");
}

TEST_F(TraceViewTest, MovesAndFollowMode) {
  writeOps(40);
  traceViewModel m(dialogOpts(run), {}, true);
  tui::Driver d(m);
  d.Size(80, 30);  // listHeight 10
  struct Step {
    const char* key;
    int cursor;
    bool follow;
  };
  // The steps run on one model and each starts where the one before ended, so a step cannot be
  // moved or dropped alone. "pgup" goes from 39 to 29 and "pgdown" from 0 to 10, one list height
  // each.
  for (const Step& s : std::initializer_list<Step>{
           {"n", 39, true},   // the newest: nothing
           {"p", 38, false},  // moved: follow off
           {"f", 39, true},   // on again: to the newest
           {"k", 38, false},
           {"f", 39, true},
           {"pgup", 29, false},
           {"f", 39, true},
           {"home", 0, false},
           {"p", 0, false},  // the oldest: nothing
           {"f", 39, true},
           {"g", 0, false},
           {"f", 39, true},
           {"down", 39, true},  // these leave follow mode alone
           {"j", 39, true},
           {"end", 39, true},
           {"G", 39, true},
           {"pgdown", 39, true},
           {"f", 39, false},  // off: the cursor stays
           {"g", 0, false},
           {"pgdown", 10, false},
           {"j", 11, false},
           {"n", 12, false},
           {"G", 39, false},
       }) {
    d.Key(s.key);
    EXPECT_EQ(m.cursor, s.cursor) << s.key;
    EXPECT_EQ(m.follow, s.follow) << s.key;
    // Together these two say that the cursor lies within the rows shown, from listOff up to but
    // not including listOff + listHeight().
    EXPECT_LE(m.listOff, m.cursor) << s.key;
    EXPECT_GT(m.listOff + m.listHeight(), m.cursor) << s.key;
  }
  d.Key("g");
  EXPECT_TRUE(has(rows(d)[1], "op0"));
  EXPECT_TRUE(has(detail(m), "op0"));
}

TEST_F(TraceViewTest, RefreshFollowsNewEntriesAndClears) {
  writeOps(3);
  traceViewModel m(dialogOpts(run), {}, true);
  tui::Driver d(m);
  d.Size(80, 24);
  appendLog(line(50, "fresh"));
  EXPECT_EQ(m.entries.size(), 3u);  // not before the timer
  // The tick makes the model read the log again; follow mode then takes the cursor from 2 to the
  // new entry at 3.
  d.FireTicks();
  EXPECT_EQ(m.entries.size(), 4u);
  EXPECT_EQ(m.cursor, 3);
  EXPECT_TRUE(has(detail(m), "fresh"));

  // Without follow mode the cursor stays.
  d.Key("f");
  // "f" turned follow mode off with the cursor still on the newest entry, so this moves it well
  // away from the end before the next entry arrives.
  d.Key("g");
  appendLog(line(51, "later"));
  d.FireTicks();
  EXPECT_EQ(m.entries.size(), 5u);
  EXPECT_EQ(m.cursor, 0);
  EXPECT_TRUE(has(d.View(), "5 entries"));

  // A log rewritten with as many entries, but others, shows them.
  std::string text;
  // Five entries again, so the size alone shows no change. The names differ at both ends, and that
  // is what makes the refresh take them.
  for (int i = 0; i < 5; ++i) text += line(i, base::Sprintf("again%d", i));
  writeLog(text);
  d.FireTicks();
  EXPECT_EQ(m.entries.back().Op, "again4");
  EXPECT_TRUE(has(d.View(), "again0"));

  ASSERT_TRUE(trace::Clear());
  d.FireTicks();
  EXPECT_TRUE(m.entries.empty());
  EXPECT_EQ(m.cursor, 0);
  EXPECT_TRUE(has(d.View(), "No entry selected"));
  EXPECT_TRUE(has(d.View(), "0 entries"));
  // The timer keeps going.
  writeOps(2);
  // The entries come back only if the ticks on the empty log asked for a next one as well.
  d.FireTicks();
  EXPECT_EQ(m.entries.size(), 2u);
}

TEST_F(TraceViewTest, CategoriesFilter) {
  writeLog(line(1, "a", "", "http") + line(2, "b", "", "sign") + line(3, "c", "", "git"));
  traceViewModel m(dialogOpts(run), {"http", "git"}, false);
  ASSERT_EQ(m.entries.size(), 2u);
  // Index 1 is "c", so the "sign" entry between the two was left out and the order of the log was
  // kept.
  EXPECT_EQ(m.entries[1].Op, "c");
}

std::string jsonList(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(i);
  return s + "]";
}

TEST_F(TraceViewTest, SectionsOpenAndClose) {
  // Re-indented, a list of 8 numbers has 10 lines, one of 9 has 11.
  Json args = {{"ten", jsonList(8)}, {"eleven", jsonList(9)}, {"plain", "x"}};
  Json result = {{"body", "{}"}};
  // The second entry is there so that the model starts on it and "up" is a real move to the one
  // with sections.
  writeLog(line(1, "with sections", ",\"args\":" + args.dump() + ",\"result\":" + result.dump()) + line(2, "other"));
  traceViewModel m(dialogOpts(run), {}, false);
  tui::Driver d(m);
  d.Size(100, 30);  // the detail pane scrolls
  d.Key("up");
  ASSERT_EQ(m.cursor, 0);
  // "ten", "eleven" and "body" hold JSON text. "plain" holds a bare word, so it is shown as a
  // value and has no section.
  EXPECT_EQ(m.detailSections().size(), 3u);
  std::string s = detail(m);
  EXPECT_TRUE(has(s, "  eleven: ▶\n    [\n      0,\n")) << s;
  // The ten lines shown are the opening bracket and the numbers 0 to 8, so the one line counted is
  // the closing bracket.
  EXPECT_TRUE(has(s, "      8\n    … 1 more lines (e to expand)\n  plain: x\n")) << s;
  EXPECT_TRUE(has(s, "  ten: ▶\n    [\n      0,\n")) << s;
  EXPECT_TRUE(has(s, "      7\n    ]\n")) << s;  // ten lines: whole
  EXPECT_TRUE(has(s, "Response\n  body: ▶\n    {}\n")) << s;

  d.Key("e");  // all open
  s = detail(m);
  EXPECT_TRUE(has(s, "  eleven: ▼\n")) << s;
  EXPECT_TRUE(has(s, "      8\n    ]\n")) << s;
  EXPECT_FALSE(has(s, "more lines")) << s;
  EXPECT_TRUE(has(s, "  body: ▼\n")) << s;
  d.Key("e");  // all closed
  EXPECT_TRUE(has(detail(m), "  eleven: ▶\n"));
  EXPECT_TRUE(has(detail(m), "more lines"));

  // Enter on a section's header line toggles that one; elsewhere nothing.
  d.Key("enter");
  ASSERT_EQ(m.focus, 1);
  d.Key("enter");  // the top line is the operation
  // Looking up a missing key with [] stores false for it, which the viewer treats the same as no
  // entry.
  EXPECT_TRUE(m.expanded.empty() || !m.expanded["→ eleven"]);
  // Finds the header's line number in the detail text. Each "down" scrolls by one line, so that
  // many presses bring it to the top of the pane, where a toggle looks.
  int header = 0;
  for (std::string l : base::Split(detail(m), "\n")) {
    if (l == "  eleven: ▶") break;
    ++header;
  }
  for (int i = 0; i < header; ++i) d.Key("down");
  // Fails if the viewport stopped early because the text was too short to scroll that far; the
  // toggle below would then hit another line.
  ASSERT_EQ(m.vp.YOffset(), header);
  d.Key(" ");
  EXPECT_TRUE(m.expanded["→ eleven"]);
  EXPECT_TRUE(has(detail(m), "  eleven: ▼\n"));
  EXPECT_TRUE(has(detail(m), "  ten: ▶\n"));
  // Some open: "e" opens all.
  d.Key("e");
  for (const auto& [k, v] : m.detailSections()) EXPECT_TRUE(m.expanded[k]) << k;

  // A refresh keeps them; a move resets them.
  appendLog(line(3, "third"));
  // The third entry makes the refresh rebuild the detail text, so this shows that the open state
  // outlives a real rebuild.
  d.FireTicks();
  EXPECT_EQ(m.entries.size(), 3u);
  EXPECT_TRUE(m.expanded["→ eleven"]);
  d.Key("n");
  EXPECT_TRUE(m.expanded.empty());
  // Coming back to the first entry finds it closed, since the state was dropped on leaving and is
  // not kept for each entry.
  d.Key("p");
  EXPECT_TRUE(has(detail(m), "  eleven: ▶\n"));
}

TEST_F(TraceViewTest, NoSectionsMeansEChangesNothing) {
  writeOps(1);
  traceViewModel m(dialogOpts(run), {}, false);
  tui::Driver d(m);
  d.Size(80, 24);
  std::string before = m.detailRaw;
  d.Key("e");
  EXPECT_TRUE(m.expanded.empty());
  // The text is built again by the key press, and must come out the same.
  EXPECT_EQ(m.detailRaw, before);
}

TEST_F(TraceViewTest, HorizontalScroll) {
  // The value has 60 characters, and with "  wide: " before it the line is 68 columns, 12 more
  // than the pane.
  writeLog(line(1, "op", R"(,"args":{"wide":")" + std::string(30, 'a') + std::string(30, 'b') + R"("})"));
  traceViewModel m(dialogOpts(run), {}, false);
  tui::Driver d(m);
  d.Size(60, 30);  // detail 56 wide: the value line is cut at first
  d.Key("tab");
  d.Key("left");
  EXPECT_EQ(m.hScroll, 0);
  for (int i = 0; i < 2; ++i) d.Key("right");
  EXPECT_EQ(m.hScroll, 16);
  std::string v = tui::style::Strip(d.View());
  // "  wide: " is 8 columns: 16 in, the line shows from its ninth "a" on.
  EXPECT_TRUE(has(v, "│" + std::string(22, 'a') + std::string(30, 'b') + std::string(4, ' ') + "│")) << v;
  // Lines no wider than the offset are empty ("op" is two columns).
  EXPECT_FALSE(has(v, "│op ")) << v;
  d.Key("h");
  EXPECT_EQ(m.hScroll, 8);
  for (int i = 0; i < 20; ++i) d.Key("l");
  // 8 from before and 20 steps of 8.
  EXPECT_EQ(m.hScroll, 168);  // no upper bound
  // "abc" is exactly as wide as the offset and becomes empty, and the newline at the end is kept.
  EXPECT_EQ(hScrollContent("abc\nabcdefgh\n", 3), "\ndefgh\n");
  // A refresh keeps the offset; a move resets it.
  appendLog(line(2, "next"));
  d.FireTicks();
  EXPECT_EQ(m.hScroll, 168);
  d.Key("n");
  EXPECT_EQ(m.hScroll, 0);
}

TEST(HScrollContent, KeepsStylesOfWhatStays) {
  std::string s = "\x1b[31mred text\x1b[0m";
  std::string cut = hScrollContent(s, 4);
  EXPECT_EQ(tui::style::Strip(cut), "text");
  // The colour starts in the part that is cut away, so its sequence has to be carried over for the
  // rest to stay red.
  EXPECT_NE(cut.find("\x1b[31m"), std::string::npos);
}

TEST(PrettyJSON, FourSpacesOrUnchanged) {
  // Keys keep the order they have in the text, "b" before "a", and an empty list stays on one
  // line.
  EXPECT_EQ(prettyJSON(R"({"b":1,"a":[]})"), "    {\n      \"b\": 1,\n      \"a\": []\n    }");
  EXPECT_EQ(prettyJSON("{not json"), "{not json");
  // Six characters are the four spaces, the bracket and the newline.
  EXPECT_EQ(tui::style::Strip(jsonPreview(jsonList(9), 10)).substr(0, 6), "    [\n");
}

TEST_F(TraceViewTest, QuitEndsWithAnEmptyView) {
  writeOps(2);
  for (const char* k : {"q", "esc", "ctrl+c"}) {
    traceViewModel m(dialogOpts(run), {}, false);
    tui::Driver d(m);
    d.Size(80, 24);
    d.Key(k);
    EXPECT_TRUE(d.Quit()) << k;
    EXPECT_EQ(d.View(), "") << k;
    // The runner reads the cursor after the program ends to print the selected entry, so quitting
    // must not reset it.
    EXPECT_EQ(m.cursor, 1) << k;
  }
}

TEST_F(TraceViewTest, BannerTakesItsRows) {
  writeOps(1);
  dialogOpts(run).termWidth = [] { return 80; };
  dialogOpts(run).tuiBanner = "a warning";
  traceViewModel m(dialogOpts(run), {}, false);
  tui::Driver d(m);
  d.Size(80, 24);
  // The one-line banner takes a row from the model's height, 24 - 1, while the whole screen below
  // still fills 24 rows.
  EXPECT_EQ(m.winH, 23);
  EXPECT_EQ(rows(d).size(), 24u);
  EXPECT_EQ(rows(d)[0].substr(0, 9), "a warning");
  dialogOpts(run).tuiBanner.clear();
  dialogOpts(run).termWidth = consoleWidth;
}

TEST_F(TraceViewTest, DamagedLogsNeverBreakTheScreenOrTheText) {
  // The body holds an escape sequence inside nested JSON, so both the section text and the plain
  // values get control characters to deal with.
  Json args = {{"body", R"({"a":[1,{"b":null}],"c":"\u001b[2J"})"}, {"n", 1048576}, {"list", Json::array({1, "x"})}};
  std::string seed = line(1, "GET /a", ",\"args\":" + args.dump() + R"(,"result":{"status":200,"body":"[]"})") +
                     line(2, "op\\u001b]0;t\\u0007", R"(,"err":"e\nf","dur":"1ms")", "keyring") + line(3, "last");
  writeLog(seed);
  // The unchanged seed must read as three entries, or the mutations would start from a log that is
  // already broken.
  ASSERT_EQ(trace::Read(0, {})->size(), 3u);
  tolvane::testing::ForEachMutation(
      base::AsBytes(seed), 30, tolvane::testing::RobustnessIterations(300),
      [&](const tolvane::testing::Mutation& mu) {
        writeLog(std::string(base::AsText(mu.data)));
        traceViewModel m(dialogOpts(run), {}, true);
        tui::Driver d(m);
        d.Size(70, 24);
        // The keys go through both panes: opening and closing sections, scrolling both ways,
        // toggling at the top line and changing the entry.
        for (const char* k : {"e", "tab", "right", "down", " ", "enter", "p", "e", "left", "n", "tab", "G"}) d.Key(k);
        d.FireTicks();
        std::string v = d.View();
        // Whatever the log holds, the screen may not grow past the window, as it would if a line
        // break from an entry reached a row.
        EXPECT_LE(rows(d).size(), 24u) << mu.what;
        for (const trace::Entry& e : m.entries) {
          std::string text = traceEntryText(e, false);
          // The printed form of an entry is checked too, with its second argument false, so that
          // an escape byte found there comes from the log.
          EXPECT_EQ(text.find('\x1b'), std::string::npos) << mu.what;
        }
      },
      false, true);
}

TEST(TraceViewerSlot, FilledAtStartUp) {
  CliRun run;
  // Nothing in this test sets the hook, so building a CliRun has to be enough to have it filled.
  EXPECT_TRUE(static_cast<bool>(screenHooks(run).traceViewerScreen));
}

}  // namespace
}  // namespace tolvane::cli
