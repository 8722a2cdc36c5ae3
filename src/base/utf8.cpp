/*
 * Decodes and encodes UTF-8 one code point at a time, and builds validation, counting, cleaning
 * and the UTF-16 conversions on those two steps. The loops over UTF-8 advance by the length the
 * decoder returns, which is at least 1 for non-empty input, so they always end. Bad input never
 * stops a conversion; it turns into U+FFFD.
 */
#include "base/utf8.h"

namespace tolvane::base {

std::pair<char32_t, size_t> Utf8DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char c = p[0];
  if (c < 0x80) return {c, 1};
  size_t need;
  char32_t r;
  char32_t min;
  // Lead bytes c0 and c1 could only start overlong forms, and those above f4 only values past
  // U+10FFFF, so they are refused here.
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1, r = c & 0x1f, min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 2, r = c & 0x0f, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3, r = c & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  // Only one byte is consumed on failure, so decoding resumes at the next byte and a valid
  // character after a broken one is kept.
  if (s.size() < need + 1) return {kRuneError, 1};
  for (size_t i = 1; i <= need; ++i) {
    if ((p[i] & 0xc0) != 0x80) return {kRuneError, 1};
    // For example e2 82 ac goes from 2 to 0x82 to 0x20ac, with length 3.
    r = (r << 6) | (p[i] & 0x3f);
  }
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return {kRuneError, 1};
  return {r, need + 1};
}

void Utf8AppendRune(std::string& out, char32_t r) {
  if (r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

bool Utf8Valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = Utf8DecodeRune(s.substr(i));
    // The length tells an error from a real U+FFFD in the text, which takes three bytes.
    if (r == kRuneError && n == 1) return false;
    i += n;
  }
  return true;
}

size_t Utf8RuneCount(std::string_view s) {
  size_t i = 0, count = 0;
  while (i < s.size()) {
    i += Utf8DecodeRune(s.substr(i)).second;
    ++count;
  }
  return count;
}

std::string Utf8Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = Utf8DecodeRune(s.substr(i));
    if (r == kRuneError && n == 1) {
      // Each bad byte gets its own replacement: a lone e2 82 becomes two U+FFFD, so the result can
      // outgrow the reserved size.
      Utf8AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = Utf8DecodeRune(s.substr(i));
    i += n;
    if (r >= 0x10000) {
      // U+1F600 leaves 0xf600, which splits into d83d and de00.
      r -= 0x10000;
      out += static_cast<char16_t>(0xd800 + (r >> 10));
      out += static_cast<char16_t>(0xdc00 + (r & 0x3ff));
    } else {
      out += static_cast<char16_t>(r);
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // A high surrogate at the very end, or without a low one after it, falls to the branch below.
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.size() && s[i + 1] >= 0xdc00 && s[i + 1] <= 0xdfff) {
      c = 0x10000 + ((c - 0xd800) << 10) + (s[i + 1] - 0xdc00);
      ++i;
    } else if (c >= 0xd800 && c <= 0xdfff) {
      c = kRuneError;
    }
    Utf8AppendRune(out, c);
  }
  return out;
}

std::vector<uint8_t> Utf8ToUtf16LE(std::string_view s) {
  std::u16string u = Utf8ToUtf16(s);
  std::vector<uint8_t> out;
  out.reserve(u.size() * 2);
  for (char16_t c : u) {
    // Shifts fix the byte order as low byte first, whatever the host's own order.
    out.push_back(static_cast<uint8_t>(c & 0xff));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

std::string Utf16LEToUtf8(std::span<const uint8_t> b) {
  std::u16string u;
  u.reserve(b.size() / 2);
  for (size_t i = 0; i + 1 < b.size(); i += 2) u += static_cast<char16_t>(b[i] | (b[i + 1] << 8));
  std::string out = Utf16ToUtf8(u);
  if (b.size() % 2) Utf8AppendRune(out, kRuneError);
  return out;
}

}  // namespace tolvane::base
