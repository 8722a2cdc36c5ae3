/*
 * Converts bytes to and from hexadecimal and base64 text. Encoding cannot report an error, while
 * decoding returns either all the bytes or an error, with no partial output. The two base64
 * alphabets differ only in their last two characters, so one encoder and one decoder serve both by
 * choosing a table.
 */
#include "base/encoding.h"

#include <algorithm>
#include <iterator>

#include "base/format.h"

namespace tolvane::base {

namespace {

// The high nibble comes first: 0xab takes digits 10 and 11 and gives "ab".
std::string hexWith(ByteSpan b, const char* digits) {
  std::string out;
  out.resize(b.size() * 2);
  for (size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = digits[b[i] >> 4];
    out[2 * i + 1] = digits[b[i] & 15];
  }
  return out;
}

// Returns -1 for a character that is not a hex digit; callers must test for it before shifting.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::string HexEncode(ByteSpan b) { return hexWith(b, "0123456789abcdef"); }
std::string HexEncodeUpper(ByteSpan b) { return hexWith(b, "0123456789ABCDEF"); }

Result<Bytes> HexDecode(std::string_view s) {
  if (s.size() % 2) return Errorf("encoding/hex: odd length hex string");
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexVal(s[2 * i]), lo = hexVal(s[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? s[2 * i] : s[2 * i + 1];
      return Errorf("encoding/hex: invalid byte: %q", std::string(1, bad));
    }
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string Base64Encode(ByteSpan b, Base64Alphabet a, bool pad) {
  const char* t = a == Base64Alphabet::URL ? kURL : kStd;
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = b[i] << 16 | b[i + 1] << 8 | b[i + 2];
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  size_t rest = b.size() - i;
  // A leftover byte sits at the top of the 24-bit group, so the shifts stay the same: "f" (0x66)
  // gives indexes 25 and 32, "Zg", and the low bits are zero.
  if (rest == 1) {
    uint32_t v = b[i] << 16;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = b[i] << 16 | b[i + 1] << 8;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

Result<Bytes> Base64Decode(std::string_view s, Base64Alphabet a) {
  const char* t = a == Base64Alphabet::URL ? kURL : kStd;
  int rev[256];
  std::fill(std::begin(rev), std::end(rev), -1);
  // The unsigned cast keeps a byte above 127 from becoming a negative index where char is signed.
  for (int i = 0; i < 64; ++i) rev[static_cast<unsigned char>(t[i])] = i;
  size_t n = s.size();
  size_t padCount = 0;
  // Strips at most two '='; a third stays in the text and fails the table lookup or the length
  // check.
  while (n > 0 && s[n - 1] == '=' && padCount < 2) {
    --n;
    ++padCount;
  }
  if (padCount && (s.size() % 4 != 0)) return Errorf("illegal base64 data at input byte %d", s.size() - padCount);
  // One leftover character carries 6 bits, too few for a byte.
  if (n % 4 == 1) return Errorf("illegal base64 data at input byte %d", n);
  Bytes out;
  out.reserve(n / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    int v = rev[static_cast<unsigned char>(s[i])];
    if (v < 0) return Errorf("illegal base64 data at input byte %d", i);
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      // Drops the bits already written, so acc holds under 8 bits between characters and cannot
      // overflow.
      acc &= (1u << bits) - 1;
    }
  }
  if (padCount && (n % 4) + padCount != 4) return Errorf("illegal base64 data at input byte %d", n);
  // Leftover bits must be zero, so that each byte string has one spelling per padding style:
  // "Zh==" yields 'f' but leaves 0001 and is refused, while "Zg==" leaves 0000.
  if (acc != 0) return Errorf("illegal base64 data at input byte %d", n - 1);
  return out;
}

}  // namespace tolvane::base
