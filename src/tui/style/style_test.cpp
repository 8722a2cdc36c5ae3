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
    EXPECT_EQ(c.s.Render(c.text, c.color), c.want) << c.what;
  }
}

TEST(Style, ConstantsCompareAsData) {
  constexpr Style warn = Style().Bold().Fg(3);
  constexpr Style copy = warn;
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
    tolvane::testing::ScopedEnv env;
    env.Set("NO_COLOR", c.noColor);
    env.Set("TERM", c.term);
    env.Set("CI", c.ci);
    EXPECT_EQ(colorAllowed(c.terminal), c.want) << c.what;
  }
}

TEST(Style, WidthIgnoresEscapesAndCountsWideRunes) {
  EXPECT_EQ(DisplayWidth("\x1b[1;32m✓\x1b[0m ok"), 4);
  EXPECT_EQ(DisplayWidth("日本"), 4);
  EXPECT_EQ(DisplayWidth("e\u0301"), 1);
  EXPECT_EQ(Strip("\x1b[90m╭─╮\x1b[0m"), "╭─╮");
}

}  // namespace
}  // namespace tolvane::tui::style
