// Every terminal style of the command line, its screens and the command groups:
// constant data, fixed at build time. Colours are palette numbers (0 black,
// 1 red, 2 green, 3 yellow, 6 cyan, 7 light grey, 8 dark grey, 12 bright blue,
// 15 bright white); whether they show is the styling package's decision.
#pragma once

#include "tui/style/style.h"

namespace tolvane::cli {

using tui::style::Style;

// The framework's screens and marks.
inline constexpr Style dlgWarnTitle = Style().Bold().Fg(0).Bg(3).Padding(0, 1);
inline constexpr Style dlgBorder = Style().RoundedBorder(12).Padding(1, 2);
inline constexpr Style dlgTitle = Style().Bold().Fg(0).Bg(12).Padding(0, 1);
inline constexpr Style dlgLabel = Style().Fg(8);
inline constexpr Style dlgHeading = Style().Bold().Fg(7);
inline constexpr Style dlgValue = Style().Fg(15);
inline constexpr Style dlgFocus = Style().Bold().Fg(12);
inline constexpr Style dlgHint = Style().Fg(8);
inline constexpr Style dlgBanner = Style().Fg(3);
inline constexpr Style dlgBtn = Style().Padding(0, 2);
inline constexpr Style dlgBtnFcs = Style().Bold().Fg(0).Bg(12).Padding(0, 2);
inline constexpr Style dlgBtnDim = Style().Fg(8).Padding(0, 2);
inline constexpr Style dlgMissing = Style().Italic().Fg(8);
inline constexpr Style dlgWarn = Style().Fg(3);
inline constexpr Style okStyle = Style().Bold().Fg(2);
inline constexpr Style errStyle = Style().Bold().Fg(1);
inline constexpr Style warnStyle = Style().Bold().Fg(3);

// The trace viewer and trace text.
inline constexpr Style traceStyle = Style().Fg(8);
inline constexpr Style traceOp = Style().Bold().Fg(12);
inline constexpr Style traceErr = Style().Fg(1);
inline constexpr Style traceSrc = Style().Fg(6).Width(8);
inline constexpr Style tvBorderLeft = Style().RoundedBorder(8);
inline constexpr Style tvBorderRight = Style().RoundedBorder(8);
inline constexpr Style tvBorderFocus = Style().RoundedBorder(12);
inline constexpr Style tvSelected = Style().Fg(0).Bg(12);
inline constexpr Style tvDim = Style().Fg(8);
inline constexpr Style tvSrc = Style().Fg(6);
inline constexpr Style tvOpStyle = Style().Bold().Fg(15);
inline constexpr Style tvErrStyle = Style().Fg(1);
inline constexpr Style tvKeyStyle = Style().Fg(8);
inline constexpr Style tvValStyle = Style().Fg(15);
inline constexpr Style tvHintStyle = Style().Fg(8);

// The command groups' output.
inline constexpr Style gitGreen = Style().Fg(2);
inline constexpr Style gitDim = Style().Fg(8);
inline constexpr Style gitHeader = Style().Bold().Fg(12);
inline constexpr Style gitLabel = Style().Fg(8).Width(10);
inline constexpr Style intGreen = Style().Fg(2);
inline constexpr Style intDim = Style().Fg(8);
inline constexpr Style intHeader = Style().Bold().Fg(12);
inline constexpr Style p11Header = Style().Bold().Fg(12);
inline constexpr Style p11Dim = Style().Fg(8);
inline constexpr Style p11Green = Style().Fg(2);
inline constexpr Style p11Label = Style().Fg(8).Width(14);
inline constexpr Style vecValidatedStyle = warnStyle;
// The result views of sign, verify and inspect.
inline constexpr Style resultGreen = Style().Fg(2);
inline constexpr Style resultYellow = Style().Fg(3);
inline constexpr Style resultRed = Style().Fg(1);

// The dim text of the error block's hints and the repeat tip.
inline constexpr Style dimStyle = Style().Fg(8);

}  // namespace tolvane::cli
