/*
 * Treats text as bytes and decodes UTF-8 only where white space matters: TrimSpace and Fields put
 * each code point to IsSpaceRune, while case mapping, searching and splitting go by bytes. The
 * trimming functions return views into their argument, which must outlive the result; those that
 * build text return new strings. ShellQuote and EscapeControls make text fit for a command line
 * and a terminal.
 */
#include "base/strings.h"

#include "base/format.h"
#include "base/utf8.h"

namespace tolvane::base {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f:
    case 0x205f: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200a;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto [r, n] = Utf8DecodeRune(s.substr(b));
    // An error rune of length 1 marks a byte that is not valid UTF-8; it is kept as content.
    if (!IsSpaceRune(r) || (r == kRuneError && n == 1)) break;
    b += n;
  }
  size_t e = s.size();
  // For the bytes 61 E3 80 80 (a, then U+3000), st steps back from 3 to 1, the three bytes decode
  // as one space and e becomes 1.
  while (e > b) {
    // Step back to the start of the last code point.
    size_t st = e - 1;
    while (st > b && (static_cast<unsigned char>(s[st]) & 0xc0) == 0x80 && e - st < 4) --st;
    auto [r, n] = Utf8DecodeRune(s.substr(st, e - st));
    // The decoded rune must fill the whole tail. In "a \x80" the step back reaches the space,
    // which decodes with n = 1 out of 2 bytes; without this test the stray byte would be cut off
    // with it.
    if (n != e - st || !IsSpaceRune(r)) break;
    e = st;
  }
  return s.substr(b, e - b);
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  size_t b = s.find_first_not_of(cutset);
  // When all of s is in the cutset, b is npos and substr would throw.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(cutset);
  return s.substr(b, e - b + 1);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes from 0x80 up are left alone, so UTF-8 sequences survive.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

namespace {
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

bool ContainsFold(std::string_view s, std::string_view sub) {
  // An empty sub is found in any text.
  return ToLowerASCII(s).find(ToLowerASCII(sub)) != std::string::npos;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator splits into single bytes, so a multi-byte character is broken up and an
  // empty s gives no fields.
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      // The rest is added even when empty: "a,,b," at "," gives "a", "", "b" and "".
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = Utf8DecodeRune(s.substr(i));
    if (IsSpaceRune(r) && !(r == kRuneError && n == 1)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // Gives the moved-from string a known empty state before it is reused.
      cur.clear();
    } else {
      cur.append(s.substr(i, n));
    }
    i += n;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern would match at start again and again without advancing.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(s.substr(start, at - start));
    out.append(to);
    // Continues after the match in the source, so inserted text is not searched: "a" to "aa" turns
    // "aba" into "aabaa".
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

namespace {
constexpr std::string_view kShellSafe = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
}  // namespace

std::string ShellQuoteAlways(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string ShellQuote(std::string_view s) {
  // An empty word needs its quotes, or the shell would drop the argument.
  if (!s.empty() && s.find_first_not_of(kShellSafe) == std::string_view::npos) return std::string(s);
  return ShellQuoteAlways(s);
}

std::string EscapeControls(std::string_view s, bool keepLines) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) {
      if (keepLines && (c == '\n' || c == '\t')) {
        out.push_back(static_cast<char>(c));
      } else {
        out += Sprintf("\\x%02x", c);
      }
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // A C1 control (U+0080..U+009F): CSI and OSC have one-character forms there.
      out += Sprintf("\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(s[i + 1])));
      i++;
    } else {
      // Backslashes pass unchanged, so the result cannot be turned back into the original text
      // with certainty.
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace tolvane::base
