/*
 * Checks the style functions against exact output strings, escape bytes included, mostly through
 * tables of cases run in a loop. Rendering is tested with colour passed in as a flag, so the
 * results do not hang on the terminal the tests run in; the rule that picks the flag has its own
 * test with the environment set per case. The remaining tests cover measuring, wrapping, cutting,
 * joining and the width table, which the layout results build on.
 */
#include "tui/style/style.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace tolvane::tui::style {
namespace {

TEST(Style, RendersAttributesAndLayout) {
  struct Case {
    const char* what;
    Style s;
    std::string_view text;
    bool color;
    std::string want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"bold green", Style().Bold().Fg(2), "✓", true, "\x1b[1;32m✓\x1b[0m"},
           {"colour off", Style().Bold().Fg(2), "✓", false, "✓"},
           {"bright colours", Style().Fg(12).Bg(8), "x", true, "\x1b[94;100mx\x1b[0m"},
           {"italic dim", Style().Italic().Fg(8), "x", true, "\x1b[3;90mx\x1b[0m"},
           {"fixed width", Style().Fg(6).Width(8), "http", true, "\x1b[36mhttp    \x1b[0m"},
           {"width, no colour", Style().Width(6), "ab", false, "ab    "},
           {"padding", Style().Padding(0, 2), "OK", false, "  OK  "},
           {"padding with background", Style().Fg(0).Bg(12).Padding(0, 1), "T", true, "\x1b[30;104m T \x1b[0m"},
           {"rows of padding", Style().Padding(1, 1), "a\nbcd", false, "     \n a   \n bcd \n     "},
           {"rounded border", Style().RoundedBorder(12), "hi", false, "╭──╮\n│hi│\n╰──╯"},
           {"coloured border", Style().RoundedBorder(8), "é", true,
            "\x1b[90m╭─╮\x1b[0m\n\x1b[90m│\x1b[0mé\x1b[90m│\x1b[0m\n\x1b[90m╰─╯\x1b[0m"},
       }) {
    // The label names the failing row, since every case reports from this same line.
    EXPECT_EQ(c.s.Render(c.text, c.color), c.want) << c.what;
  }
}

TEST(Style, ConstantsCompareAsData) {
  constexpr Style warn = Style().Bold().Fg(3);
  constexpr Style copy = warn;
  // Checked by the compiler, so a Style that stops being a constant value breaks the build instead
  // of a test run.
  static_assert(copy == warn);
  static_assert(Style().Bold().Fg(3) != Style().Fg(3));
}

TEST(Style, ColourOnlyOnTerminalsAndWhenNoSettingRefusesIt) {
  struct Case {
    const char* what;
    std::optional<std::string> noColor, term, ci;
    bool terminal, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"terminal", std::nullopt, "xterm-256color", std::nullopt, true, true},
           {"not a terminal", std::nullopt, "xterm", std::nullopt, false, false},
           {"NO_COLOR=1", "1", "xterm", std::nullopt, true, false},
           {"NO_COLOR=0 still refuses", "0", "xterm", std::nullopt, true, false},
           {"TERM=dumb", std::nullopt, "dumb", std::nullopt, true, false},
           {"CI=true", std::nullopt, "xterm", "true", true, false},
           {"CI=0 is not CI", std::nullopt, "xterm", "0", true, true},
       }) {
    // Made anew for each case and destroyed at the end of it, before the next one sets its own
    // values.
    tolvane::testing::ScopedEnv env;
    env.Set("NO_COLOR", c.noColor);
    env.Set("TERM", c.term);
    env.Set("CI", c.ci);
    EXPECT_EQ(colorAllowed(c.terminal), c.want) << c.what;
  }
}

TEST(Style, WidthIgnoresEscapesAndCountsWideRunes) {
  // The tick, the space and the two letters make 4; the two sequences add nothing.
  EXPECT_EQ(DisplayWidth("\x1b[1;32m✓\x1b[0m ok"), 4);
  EXPECT_EQ(DisplayWidth("日本"), 4);
  // The combining accent adds no column to the "e" it sits on.
  EXPECT_EQ(DisplayWidth("e\u0301"), 1);
  EXPECT_EQ(Strip("\x1b[90m╭─╮\x1b[0m"), "╭─╮");
}

TEST(Style, WrapsWordsAndKeepsStylesAcrossBreaks) {
  struct Case {
    std::string in;
    int width;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"the quick brown fox", 10, "the quick\nbrown fox"},
           {"fits", 10, "fits"},
           {"abcdefghij", 4, "abcd\nefgh\nij"},
           {"a  b", 2, "a\nb"},
           {"one\ntwo three", 5, "one\ntwo\nthree"},
           {"\x1b[31mred words here\x1b[0m", 9, "\x1b[31mred words\x1b[0m\n\x1b[31mhere\x1b[0m"},
           {"日本語です", 5, "日本\n語で\nす"},
       }) {
    // PrintToString shows the escape bytes in readable form, where the raw text would colour the
    // failure message.
    EXPECT_EQ(Wrap(c.in, c.width), c.want) << ::testing::PrintToString(c.in);
  }
  EXPECT_EQ(Style().Width(10).Render("the quick brown fox", false), "the quick \nbrown fox ");
  // Padding takes 2 of the 6 columns, so the words wrap at 4: "ab cd" needs 5 and breaks. Each row
  // is then filled back to 6.
  EXPECT_EQ(Style().Width(6).Padding(0, 1).Render("ab cd ef", false), " ab   \n cd   \n ef   ");
}

TEST(Style, CutsColumnsWithTheirStyles) {
  EXPECT_EQ(Cut("\x1b[31mabcdef\x1b[0m", 2, 3), "\x1b[31mcde\x1b[0m");
  // Bold begins inside the range, so it is copied where it stands and closed at the end, although
  // the text's own reset lies beyond the cut.
  EXPECT_EQ(Cut("ab\x1b[1mcd\x1b[0mef", 0, 3), "ab\x1b[1mc\x1b[0m");
  EXPECT_EQ(Cut("plain", 1, 10), "lain");
  EXPECT_EQ(Cut("日本語", 1, 3), " 本") << "a wide character cut in two";
  EXPECT_EQ(Cut("abc", 5, 2), "");
}

TEST(Style, JoinsBlocksAndFixesHeights) {
  EXPECT_EQ(JoinHorizontal(Align::Start, {"a\nb", "cc"}), "acc\nb  ");
  // The one-line block has a gap of 1 above it, filled with two blanks as wide as "cc".
  EXPECT_EQ(JoinHorizontal(Align::End, {"a\nb", "cc"}), "a  \nbcc");
  EXPECT_EQ(JoinVertical(Align::Start, {"abcd", "ab"}), "abcd\nab  ");
  EXPECT_EQ(JoinVertical(Align::Center, {"abcd", "ab"}), "abcd\n ab ");
  EXPECT_EQ(Style().Height(3).Render("x", false), "x\n \n ");
  EXPECT_EQ(BlockWidth("ab\n日本語"), 6);
  EXPECT_EQ(BlockHeight("a\nb\nc"), 3);
}

TEST(Style, OwnWidthTable) {
  struct Case {
    char32_t r;
    int want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {U'a', 1}, {U'日', 2}, {U'한', 2}, {0x0301, 0}, {0x200B, 0}, {0xFE0F, 0}, {U'⚠', 1}, {U'✓', 1},
           {U'❯', 1}, {U'…', 1}, {U'─', 1}, {U'⣾', 1}, {0x1F642, 2}, {0x1F510, 2}, {U'Ａ', 2}, {0x07, 0},
       }) {
    // Printed as a hexadecimal code point, because several of these characters are invisible.
    EXPECT_EQ(RuneWidth(c.r), c.want) << std::hex << static_cast<uint32_t>(c.r);
  }
}

}  // namespace
}  // namespace tolvane::tui::style
