// The byte patterns that find a PDF header, signatures and their ranges,
// scanned by hand: a signature's hex run is long, and a backtracking matcher
// would recurse over it.

#include <charconv>
#include <cstring>

#include "base/format.h"
#include "signing/pdf/internal.h"
#include "signing/pdf/patterns.h"
#include "signing/pdf/pdf.h"

namespace tolvane::signing::pdf {

namespace {

// The white space of the patterns: tab, line feed, form feed, carriage return, space.
bool isPatSpace(uint8_t c) { return c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }
bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }
bool isHex(uint8_t c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// `at` must not exceed the size of `d`, or the unsigned subtraction wraps around.
bool startsWith(base::ByteSpan d, size_t at, std::string_view s) {
  return d.size() - at >= s.size() && std::memcmp(d.data() + at, s.data(), s.size()) == 0;
}

// "/ByteRange\s*\[\s*(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s*\]" at `at`.
std::optional<ByteRangeMatch> byteRangeAt(base::ByteSpan d, size_t at) {
  static constexpr std::string_view kKey = "/ByteRange";
  if (!startsWith(d, at, kKey)) return std::nullopt;
  size_t p = at + kKey.size();
  while (p < d.size() && isPatSpace(d[p])) ++p;
  if (p >= d.size() || d[p] != '[') return std::nullopt;
  ++p;
  ByteRangeMatch m;
  m.at = at;
  std::string_view nums[4];
  for (int i = 0; i < 4; ++i) {
    size_t sp = p;
    while (p < d.size() && isPatSpace(d[p])) ++p;
    // White space is optional before the first number but required between numbers.
    if (i > 0 && p == sp) return std::nullopt;
    size_t start = p;
    while (p < d.size() && isDigit(d[p])) ++p;
    if (p == start) return std::nullopt;
    // Keeps just the text for now; conversion waits until the closing bracket proves the match.
    nums[i] = std::string_view(reinterpret_cast<const char*>(d.data()) + start, p - start);
  }
  while (p < d.size() && isPatSpace(d[p])) ++p;
  if (p >= d.size() || d[p] != ']') return std::nullopt;
  m.end = p + 1;
  // Maps the numbers to the fields in written order: "[0 840 960 240]" gives Offset1 0, Length1
  // 840, Offset2 960 and Length2 240.
  int64_t* out[4] = {&m.range.Offset1, &m.range.Length1, &m.range.Offset2, &m.range.Length2};
  for (int i = 0; i < 4; ++i) {
    auto [e, ec] = std::from_chars(nums[i].data(), nums[i].data() + nums[i].size(), *out[i]);
    (void)e;
    // The texts are all digits, so the only possible error is a number too large for 64 bits. The
    // match is still returned with the flag set, and the affected field is then not usable.
    if (ec != std::errc()) m.overflow = true;
  }
  return m;
}

// "/Contents\s*<([0-9A-Fa-f]*)>" at `at`.
std::optional<ContentsMatch> contentsAt(base::ByteSpan d, size_t at) {
  static constexpr std::string_view kKey = "/Contents";
  if (!startsWith(d, at, kKey)) return std::nullopt;
  size_t p = at + kKey.size();
  while (p < d.size() && isPatSpace(d[p])) ++p;
  if (p >= d.size() || d[p] != '<') return std::nullopt;
  ContentsMatch m;
  m.at = at;
  // `open` and `close` are the offsets of the angle brackets themselves, with the digits strictly
  // between them.
  m.open = p;
  ++p;
  while (p < d.size() && isHex(d[p])) ++p;
  // White space inside the digits ends the attempt, and so does a second '<', which would open a
  // dictionary. An empty "<>" matches.
  if (p >= d.size() || d[p] != '>') return std::nullopt;
  m.close = p;
  return m;
}

// Tries the matcher at each slash from front to back and keeps the latest success. Both patterns
// begin with a slash, so memchr can skip everything between.
template <typename M>
std::optional<M> lastMatch(base::ByteSpan d, std::optional<M> (*at)(base::ByteSpan, size_t)) {
  std::optional<M> last;
  const uint8_t* p = d.data();
  const uint8_t* end = d.data() + d.size();
  while (p < end) {
    const void* slash = std::memchr(p, '/', static_cast<size_t>(end - p));
    if (!slash) break;
    size_t off = static_cast<size_t>(static_cast<const uint8_t*>(slash) - d.data());
    if (auto m = at(d, off)) last = m;
    p = static_cast<const uint8_t*>(slash) + 1;
  }
  return last;
}

}  // namespace

// Incremental updates append to a PDF, so the last match normally belongs to the newest revision.
std::optional<ByteRangeMatch> lastByteRange(base::ByteSpan data) { return lastMatch<ByteRangeMatch>(data, byteRangeAt); }

// Matches come in file order, including those flagged as overflowing, so callers have to check the
// flag.
std::vector<ByteRangeMatch> allByteRanges(base::ByteSpan data) {
  std::vector<ByteRangeMatch> out;
  const uint8_t* p = data.data();
  const uint8_t* end = data.data() + data.size();
  while (p < end) {
    const void* slash = std::memchr(p, '/', static_cast<size_t>(end - p));
    if (!slash) break;
    size_t off = static_cast<size_t>(static_cast<const uint8_t*>(slash) - data.data());
    if (auto m = byteRangeAt(data, off)) out.push_back(*m);
    p = static_cast<const uint8_t*>(slash) + 1;
  }
  return out;
}
std::optional<ContentsMatch> lastContents(base::ByteSpan data) { return lastMatch<ContentsMatch>(data, contentsAt); }

// The header must stand at offset 0: "%PDF-", digits, a dot and a digit, as in "%PDF-1.7". Looking
// at no more than 20 bytes bounds the run of digits.
bool IsPDF(base::ByteSpan data) {
  base::ByteSpan d = data.subspan(0, std::min<size_t>(data.size(), 20));
  if (!startsWith(d, 0, "%PDF-")) return false;
  size_t p = 5, s = p;
  while (p < d.size() && isDigit(d[p])) ++p;
  if (p == s || p >= d.size() || d[p] != '.') return false;
  ++p;
  return p < d.size() && isDigit(d[p]);
}

// The scanners below carry their state across chunks. Each pattern starts with
// "/" and, for /Contents, holds no other "/", so a failed attempt restarts at
// the byte that failed; "/Type\s*/Sig" restarts at its second "/" when only
// that "/" was matched.
void SignedScanner::Feed(base::ByteSpan chunk) {
  static constexpr std::string_view kType = "/Type";  // states 0..5, then 5 = in \s*
  static constexpr std::string_view kSig = "/Sig";    // states 6..9 = matched 1..4 of it
  static constexpr std::string_view kContents = "/Contents";  // states 0..9, 9 = in \s*, 10 = in hex
  for (size_t i = 0; i < chunk.size(); ++i) {
    // Both idle: only a "/" can start a match, so skip to the next one.
    if ((sigDict_ || sigState_ == 0) && (contents_ || contentsState_ == 0)) {
      const void* slash = std::memchr(chunk.data() + i, '/', chunk.size() - i);
      // Nothing is half matched at this point, so the rest of the chunk can be dropped without
      // losing state.
      if (!slash) return;
      i = static_cast<size_t>(static_cast<const uint8_t*>(slash) - chunk.data());
    }
    const uint8_t c = chunk[i];
    if (!sigDict_) {
      for (;;) {
        int& st = sigState_;
        if (st < 5) {
          if (c == static_cast<uint8_t>(kType[static_cast<size_t>(st)])) {
            ++st;
          } else if (st > 0) {
            st = 0;
            // Tests the same byte again from state 0, since it may itself be the slash that starts
            // a match: in "//Type" the second slash does. State 0 always leaves the loop, so this
            // repeats at most once.
            continue;
          }
        } else if (st == 5) {
          if (c == '/') {
            st = 6;
          } else if (!isPatSpace(c)) {
            // No retry is needed here, because a slash was already handled above and no other byte
            // can start a match.
            st = 0;
          }
        } else {
          size_t k = static_cast<size_t>(st - 5);
          if (c == static_cast<uint8_t>(kSig[k])) {
            // For "/Type /Sig" the state reaches 5 after "/Type", stays there over the space, goes
            // to 6 at the slash and to 9 at the "g".
            if (++st == 9) sigDict_ = true;
          } else {
            // In "/Type/Type/Sig" the second slash brings state 6 and the "T" then fails. Going
            // back to state 1 keeps that slash as the start of a new "/Type", and the "T" is
            // tested again.
            st = st == 6 ? 1 : 0;
            continue;
          }
        }
        break;
      }
    }
    if (!contents_) {
      for (;;) {
        int& st = contentsState_;
        if (st < 9) {
          if (c == static_cast<uint8_t>(kContents[static_cast<size_t>(st)])) {
            ++st;
          } else if (st > 0) {
            st = 0;
            continue;
          }
        } else if (st == 9) {
          if (c == '<') {
            st = 10;
          } else if (!isPatSpace(c)) {
            st = 0;
            // The byte may be a slash, as in "/Contents/Contents<", so it is tested again as a
            // possible start.
            continue;
          }
        } else {
          if (c == '>') {
            // The state stays at 10, but this flag keeps the matcher from running again and lets
            // the skip above treat it as idle.
            contents_ = true;
          } else if (!isHex(c)) {
            st = 0;
            continue;
          }
        }
        break;
      }
    }
    if (sigDict_ && contents_) return;
  }
}

// Feeds the buffer as one chunk, so the whole-file answer follows the same rules as the chunked
// scan.
bool IsSigned(base::ByteSpan data) {
  SignedScanner s;
  s.Feed(data);
  return s.Signed();
}

// Judges the last match alone: if its numbers overflow, the call fails and does not fall back to
// an earlier one. The range is returned as written, without comparing it to the size of `data`.
base::Result<ByteRange> FindByteRange(base::ByteSpan data) {
  auto m = lastByteRange(data);
  if (!m) return base::Fail("pdf: no /ByteRange found");
  if (m->overflow) return base::Fail("pdf: /ByteRange holds a number too large for a file offset");
  return m->range;
}

// Decodes the whole run between the brackets, so zero padding after a signature comes back as zero
// bytes.
base::Result<base::Bytes> ExtractContents(base::ByteSpan data) {
  auto m = lastContents(data);
  if (!m) return base::Fail("pdf: no /Contents found");
  return decodeContents(data, *m);
}

// `m` must come from a match over this same `data`, because the digits are not checked again here.
base::Result<base::Bytes> decodeContents(base::ByteSpan data, const ContentsMatch& m) {
  size_t n = m.close - m.open - 1;
  // Stricter than the hex string reader of the parser, which fills in a missing last digit with
  // zero.
  if (n % 2) return base::Fail("pdf: /Contents has an odd number of hexadecimal digits");
  base::Bytes out(n / 2);
  auto hv = [](uint8_t c) -> int {
    if (c <= '9') return c - '0';
    // Setting bit 0x20 turns upper case into lower case, so 'A' and 'a' both give 10.
    return (c | 0x20) - 'a' + 10;
  };
  for (size_t i = 0; i < out.size(); ++i) {
    // Byte i uses the two digits at open + 1 + 2i and open + 2 + 2i. For "<3082>" that gives 0x30
    // and then 0x82.
    out[i] = static_cast<uint8_t>(hv(data[m.open + 1 + 2 * i]) * 16 + hv(data[m.open + 2 + 2 * i]));
  }
  return out;
}

}  // namespace tolvane::signing::pdf
