// Text helpers: Unicode white-space trimming, ASCII case mapping and comparison,
// splitting and joining.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane::base {

// True for the code points Unicode calls white space.
bool IsSpaceRune(char32_t r);
// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);
// `s` without leading and trailing characters from `cutset` (bytes).
std::string_view Trim(std::string_view s, std::string_view cutset);

std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// Equal under ASCII case folding; other bytes must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);
bool HasPrefixFold(std::string_view s, std::string_view prefix);
bool ContainsFold(std::string_view s, std::string_view sub);

// Splits at every `sep`; an empty `s` gives one empty field (as strings.Split).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Splits at runs of Unicode white space, dropping empty fields.
std::vector<std::string> Fields(std::string_view s);
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// `s` as one word for a POSIX shell: unchanged when it is not empty and holds
// only characters no shell treats specially, else in single quotes.
std::string ShellQuote(std::string_view s);
// `s` in single quotes, whatever it holds.
std::string ShellQuoteAlways(std::string_view s);

// `s` with its terminal control characters written out (ESC as \x1b, BEL as
// \x07, DEL, the C1 controls as \u0080...), so text from a service, a token or
// a file cannot move the cursor, retitle or clear the terminal. Line feeds
// and tabs stay when `keepLines`.
std::string EscapeControls(std::string_view s, bool keepLines = false);

}  // namespace tolvane::base
