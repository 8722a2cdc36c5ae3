// UTF-8 and UTF-16 at the level of code points: decoding with the replacement
// rune for bad input, encoding, validation, and UTF-8 <-> UTF-16LE.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::base {

inline constexpr char32_t kRuneError = 0xFFFD;

// The first code point of `s` and its length in bytes. Bad input (a stray or
// truncated sequence, an overlong form, a surrogate, a value past U+10FFFF) gives
// {kRuneError, 1}; an empty text gives {kRuneError, 0}.
std::pair<char32_t, size_t> Utf8DecodeRune(std::string_view s);

// Appends the UTF-8 form of `r`; surrogates and values past U+10FFFF become U+FFFD.
void Utf8AppendRune(std::string& out, char32_t r);

bool Utf8Valid(std::string_view s);
size_t Utf8RuneCount(std::string_view s);
// `s` with every bad sequence replaced by U+FFFD.
std::string Utf8Sanitize(std::string_view s);

// UTF-8 to UTF-16 code units (surrogate pairs past U+FFFF, U+FFFD for bad input).
std::u16string Utf8ToUtf16(std::string_view s);
// UTF-16 code units to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view s);

// The same, over little-endian bytes. An odd trailing byte becomes U+FFFD.
std::vector<uint8_t> Utf8ToUtf16LE(std::string_view s);
std::string Utf16LEToUtf8(std::span<const uint8_t> b);

}  // namespace tolvane::base
