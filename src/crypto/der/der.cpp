/*
 * Turns values into DER bytes and parses such bytes back, refusing encodings that are not minimal.
 * On the writing side, Builder calls end in TLV or Raw, which append to one buffer and record
 * where each element starts; a nested structure is first written by a child Builder and then
 * wrapped, because its length must be known before its header. On the reading side, parseAt checks
 * a header without moving, and the typed reads advance only after the content has passed as well.
 * Elements and child Readers are views into the caller's bytes, not copies.
 */
#include "crypto/der/der.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/format.h"

namespace tolvane::crypto::der {

namespace {

// Empty text counts as not digits, which is how Parse refuses "1..2" and the time parser a lone
// "." as fraction.
bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks nothing: the caller must have run isDigits over the range. Callers ask for at most four
// digits, so the int cannot overflow.
int digits(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + (s[pos + i] - '0');
  return v;
}

struct CivilTime {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

// Rounds down instead of toward zero, so times before 1970 come out right: one second before the
// epoch is day -1 at 23:59:59, not day 0 with a negative time. Fractions of a second are lost.
CivilTime toCivil(base::Time t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto days = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss<std::chrono::seconds> hms{secs - days};
  return CivilTime{static_cast<int>(ymd.year()),
                   static_cast<unsigned>(ymd.month()),
                   static_cast<unsigned>(ymd.day()),
                   static_cast<unsigned>(hms.hours().count()),
                   static_cast<unsigned>(hms.minutes().count()),
                   static_cast<unsigned>(hms.seconds().count())};
}

base::Result<base::Time> fromCivil(int year, int month, int day, int hour, int minute, int second,
                                   int64_t nanos = 0) {
  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                  std::chrono::day{static_cast<unsigned>(day)}};
  // ok() refuses dates such as 30 February or month 0. Second 60 is refused, so leap seconds do
  // not parse. Negative values need no test because the callers pass parsed digits.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) {
    return base::Fail("der: invalid time");
  }
  // base::Time counts nanoseconds in 64 bits (years 1678..2262) while
  // GeneralizedTime reaches 0000..9999: certificates without an end say
  // 99991231235959Z. FromUnix saturates what lies outside.
  int64_t secs = static_cast<int64_t>(std::chrono::sys_days{ymd}.time_since_epoch().count()) * 86400 +
                 hour * 3600 + minute * 60 + second;
  return base::FromUnix(secs, nanos);
}

}  // namespace

// ---------------------------------------------------------------------------
// OID

base::Result<OID> OID::FromArcs(std::span<const uint64_t> arcs) {
  if (arcs.size() < 2) return base::Fail("der: object identifier needs at least two arcs");
  if (arcs[0] > 2) return base::Fail("der: object identifier first arc above 2");
  if (arcs[0] < 2 && arcs[1] > 39) return base::Fail("der: object identifier second arc above 39");
  // The first two arcs share one number, arcs[0] * 40 + arcs[1]. The first arc adds at most 80, so
  // this bound keeps the sum from wrapping.
  if (arcs[1] > UINT64_MAX - 80) return base::Fail("der: object identifier arc out of range");
  OID o;
  // The whole size is added up before anything is written, because appendArc stores into the fixed
  // buffer without a bounds check.
  size_t need = 0;
  // Bytes needed at seven bits each: 127 takes one, 128 two, 113549 three.
  auto size7 = [](uint64_t v) {
    size_t n = 1;
    while (v >>= 7) ++n;
    return n;
  };
  need += size7(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) need += size7(arcs[i]);
  if (need > kMaxEncoded) return base::Fail("der: object identifier too long");
  o.appendArc(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) o.appendArc(arcs[i]);
  return o;
}

base::Result<OID> OID::Parse(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  size_t start = 0;
  while (true) {
    size_t dot = dotted.find('.', start);
    // After a trailing dot, start equals the text's length, where substr still works and returns
    // an empty part; so "1.2." is refused by the digit check below.
    std::string_view part = dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!isDigits(part) || (part.size() > 1 && part[0] == '0')) {
      return base::Errorf("der: invalid object identifier %q", dotted);
    }
    uint64_t v = 0;
    // The digits are already verified, so what can fail here is a value above 2^64-1.
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || p != part.data() + part.size()) {
      return base::Errorf("der: invalid object identifier %q", dotted);
    }
    arcs.push_back(v);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  auto o = FromArcs(arcs);
  // Replaces the specific reason from FromArcs with a message that quotes the text the caller
  // passed.
  if (!o) return base::Errorf("der: invalid object identifier %q", dotted);
  return o;
}

base::Result<OID> OID::FromEncoded(base::ByteSpan content) {
  if (content.empty()) return base::Fail("der: empty object identifier");
  if (content.size() > kMaxEncoded) return base::Fail("der: object identifier too long");
  uint64_t v = 0;
  // True when the next byte starts a new arc. Bytes with the top bit set continue the arc, so 86
  // 48 gives 6 * 128 + 72 = 840.
  bool fresh = true;
  for (uint8_t b : content) {
    // A leading 0x80 carries only zero bits. Accepting it would give one identifier several
    // encodings, and operator== compares the encoded bytes.
    if (fresh && b == 0x80) return base::Fail("der: non-minimal object identifier");
    // Tested before the shift: if one of the top seven bits is set, shifting would lose it.
    if (v > (UINT64_MAX >> 7)) return base::Fail("der: object identifier arc out of range");
    v = (v << 7) | (b & 0x7F);
    fresh = (b & 0x80) == 0;
    if (fresh) v = 0;
  }
  // The last byte still had its continuation bit set, so the final arc is incomplete.
  if (!fresh) return base::Fail("der: truncated object identifier");
  OID o;
  std::copy(content.begin(), content.end(), o.buf_.begin());
  o.len_ = content.size();
  return o;
}

std::vector<uint64_t> OID::Arcs() const {
  std::vector<uint64_t> out;
  uint64_t v = 0;
  bool first = true;
  for (size_t i = 0; i < len_; ++i) {
    v = (v << 7) | (buf_[i] & 0x7F);
    if ((buf_[i] & 0x80) == 0) {
      // Undoes the packing of the first two arcs. Under 0 and 1 the second arc stays below 40, so
      // 0..39, 40..79 and 80 upwards cannot overlap: 42 gives 1.2, and 88 37 (1079) gives 2.999.
      if (first) {
        if (v < 40) {
          out.push_back(0);
          out.push_back(v);
        } else if (v < 80) {
          out.push_back(1);
          out.push_back(v - 40);
        } else {
          out.push_back(2);
          out.push_back(v - 80);
        }
        first = false;
      } else {
        out.push_back(v);
      }
      v = 0;
    }
  }
  return out;
}

std::string OID::String() const {
  std::string s;
  for (uint64_t a : Arcs()) {
    if (!s.empty()) s += '.';
    s += std::to_string(a);
  }
  return s;
}

base::Bytes OID::DER() const { return der::TLV(kOID, Encoded()); }

// ---------------------------------------------------------------------------
// Writer

void AppendLength(base::Bytes& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  // Collects the bytes lowest first and writes them out in reverse: 300 becomes 2C 01 here and 82
  // 01 2C in the output. Values below 128 have already returned, so k is at least 1 and the
  // reserved byte 0x80 is never produced.
  uint8_t tmp[sizeof(size_t)];
  size_t k = 0;
  while (n != 0) {
    tmp[k++] = static_cast<uint8_t>(n & 0xFF);
    n >>= 8;
  }
  out.push_back(static_cast<uint8_t>(0x80 | k));
  while (k > 0) out.push_back(tmp[--k]);
}

// The content must not be a view into `out`, because appending the tag or length may reallocate
// the buffer under it.
void AppendTLV(base::Bytes& out, uint8_t tag, base::ByteSpan content) {
  out.push_back(tag);
  AppendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

base::Bytes TLV(uint8_t tag, base::ByteSpan content) {
  base::Bytes out;
  // Room for the tag and up to five length bytes, enough for content below 2^32 bytes; anything
  // larger just reallocates.
  out.reserve(content.size() + 6);
  AppendTLV(out, tag, content);
  return out;
}

base::Bytes IntegerContent(int64_t v) {
  base::Bytes b(8);
  uint64_t u = static_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i) {
    b[static_cast<size_t>(i)] = static_cast<uint8_t>(u & 0xFF);
    u >>= 8;
  }
  // Drop a leading byte while the next one carries the same sign.
  size_t skip = 0;
  // Stopping at 7 keeps one byte, so 0 gives 00 and -1 gives FF. The sign test keeps 128 as 00 80,
  // since 80 alone would read as -128, while -129 becomes FF 7F.
  while (skip < 7 && ((b[skip] == 0x00 && (b[skip + 1] & 0x80) == 0) ||
                      (b[skip] == 0xFF && (b[skip + 1] & 0x80) != 0))) {
    ++skip;
  }
  return base::Bytes(b.begin() + static_cast<ptrdiff_t>(skip), b.end());
}

base::Bytes UnsignedIntegerContent(base::ByteSpan magnitude) {
  size_t i = 0;
  while (i < magnitude.size() && magnitude[i] == 0) ++i;
  base::Bytes out;
  if (i == magnitude.size()) {
    out.push_back(0);
    return out;
  }
  // 00 00 7F shrinks to 7F, but 00 80 keeps one zero, or it would read back as negative.
  if (magnitude[i] & 0x80) out.push_back(0);
  out.insert(out.end(), magnitude.begin() + static_cast<ptrdiff_t>(i), magnitude.end());
  return out;
}

// Duplicates are kept. The sort is not stable, which does not matter because equal elements are
// identical bytes.
void SortSetOf(std::vector<base::Bytes>& elements) {
  std::sort(elements.begin(), elements.end(), [](const base::Bytes& a, const base::Bytes& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  });
}

// Must run before the element's bytes are appended, since the offset passed in is the buffer's
// size at that moment. SetOf cuts its members at these offsets, so an append without a note would
// join two members into one.
void Builder::noteElement(size_t start) { starts_.push_back(start); }

Builder& Builder::Integer(int64_t v) { return TLV(kInteger, IntegerContent(v)); }

Builder& Builder::UnsignedInteger(base::ByteSpan magnitude) {
  return TLV(kInteger, UnsignedIntegerContent(magnitude));
}

Builder& Builder::OIDValue(const OID& oid) {
  // Only the first error is kept. The element is still appended so that chained calls go on, but
  // Finish will not return the bytes.
  if (oid.empty() && !err_) err_ = base::Error("der: empty object identifier");
  return TLV(kOID, oid.Encoded());
}

Builder& Builder::OctetString(base::ByteSpan content) { return TLV(kOctetString, content); }

Builder& Builder::BitString(base::ByteSpan bits, uint8_t unusedBits) {
  if ((unusedBits > 7 || (bits.empty() && unusedBits != 0)) && !err_) {
    err_ = base::Error("der: invalid bit string padding");
  }
  base::Bytes c;
  c.reserve(bits.size() + 1);
  // The count of unused bits precedes the data. Masking it with 7 keeps the shift below in range
  // even when the check above has recorded an error.
  c.push_back(unusedBits & 7);
  c.insert(c.end(), bits.begin(), bits.end());
  // DER wants the unused bits to be zero, so whatever the caller left there is cleared: with 3
  // unused bits the mask is F8.
  if (!bits.empty() && unusedBits) c.back() &= static_cast<uint8_t>(0xFF << (unusedBits & 7));
  return TLV(kBitString, c);
}

Builder& Builder::Null() { return TLV(kNull, {}); }

Builder& Builder::Boolean(bool v) {
  uint8_t b = v ? 0xFF : 0x00;
  // Pointing at a local is fine because TLV copies the byte before returning.
  return TLV(kBoolean, base::ByteSpan(&b, 1));
}

Builder& Builder::String(uint8_t tag, std::string_view text) { return TLV(tag, base::AsBytes(text)); }

Builder& Builder::UTCTime(base::Time t) {
  CivilTime c = toCivil(t);
  // Two digits can only name a hundred years. Outside them no element is written at all, and the
  // sticky error makes Finish fail.
  if (c.year < 1950 || c.year > 2049) {
    if (!err_) err_ = base::Errorf("der: year %d outside UTCTime", c.year);
    return *this;
  }
  char buf[16];
  // 1950 is written as 50 and 2049 as 49, matching the split at 50 in ParseUTCTime.
  std::snprintf(buf, sizeof buf, "%02d%02u%02u%02u%02u%02uZ", static_cast<int>(c.year % 100), c.month, c.day,
                c.hour, c.minute, c.second);
  return TLV(kUTCTime, base::AsBytes(std::string_view(buf)));
}

Builder& Builder::GeneralizedTime(base::Time t) {
  CivilTime c = toCivil(t);
  // Keeps the year to exactly four digits, without a sign, so that the text has the fixed width
  // ParseGeneralizedTime expects.
  if (c.year < 0 || c.year > 9999) {
    if (!err_) err_ = base::Errorf("der: year %d outside GeneralizedTime", c.year);
    return *this;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u%02u%02u%02uZ", static_cast<int>(c.year), c.month, c.day, c.hour,
                c.minute, c.second);
  return TLV(kGeneralizedTime, base::AsBytes(std::string_view(buf)));
}

Builder& Builder::Time(base::Time t) {
  CivilTime c = toCivil(t);
  if (c.year >= 1950 && c.year <= 2049) return UTCTime(t);
  return GeneralizedTime(t);
}

Builder& Builder::TLV(uint8_t tag, base::ByteSpan content) {
  noteElement(out_.size());
  AppendTLV(out_, tag, content);
  return *this;
}

Builder& Builder::Raw(base::ByteSpan der) {
  // Each complete element in `der` counts as a member for SET OF sorting.
  Reader r(der);
  size_t off = out_.size();
  bool split = true;
  // Offsets are gathered apart from starts_ and merged only if all of `der` parses; otherwise a
  // half-read input would leave some members split and the rest glued to the last one. Empty input
  // adds no member.
  std::vector<size_t> starts;
  while (!r.empty()) {
    auto e = r.Read();
    if (!e) {
      split = false;
      break;
    }
    // The element is a view into `der`, so the pointer difference is its offset there. With 10
    // bytes already written, elements of 3 and 5 bytes start at 10 and 13.
    starts.push_back(off + static_cast<size_t>(e->full.data() - der.data()));
  }
  if (split) {
    starts_.insert(starts_.end(), starts.begin(), starts.end());
  } else {
    noteElement(off);
  }
  out_.insert(out_.end(), der.begin(), der.end());
  return *this;
}

Builder& Builder::nested(uint8_t tag, const Fn& fn, bool sort) {
  Builder child;
  fn(child);
  // The first error wins, and each level passes it upwards, so a failure deep inside reaches the
  // outermost Finish.
  if (child.err_ && !err_) err_ = child.err_;
  base::Bytes content;
  if (sort) {
    std::vector<base::Bytes> members;
    // A member runs from its start to the next start, or to the end of the buffer for the last:
    // starts 0 and 3 in 8 bytes give 0..3 and 3..8. This holds because TLV and Raw, the two places
    // that append, both note their elements.
    for (size_t i = 0; i < child.starts_.size(); ++i) {
      size_t a = child.starts_[i];
      size_t b = i + 1 < child.starts_.size() ? child.starts_[i + 1] : child.out_.size();
      members.emplace_back(child.out_.begin() + static_cast<ptrdiff_t>(a),
                           child.out_.begin() + static_cast<ptrdiff_t>(b));
    }
    SortSetOf(members);
    content.reserve(child.out_.size());
    for (const auto& m : members) content.insert(content.end(), m.begin(), m.end());
  } else {
    content = std::move(child.out_);
  }
  return TLV(tag, content);
}

Builder& Builder::Sequence(const Fn& fn) { return nested(kSequence, fn, false); }
Builder& Builder::Set(const Fn& fn) { return nested(kSet, fn, false); }
Builder& Builder::SetOf(const Fn& fn) { return nested(kSet, fn, true); }
// Encodes just like ImplicitConstructed. The difference lies in what `fn` writes: a complete inner
// element here, only the members of the replaced SEQUENCE or SET there.
Builder& Builder::Explicit(unsigned n, const Fn& fn) { return nested(ContextConstructed(n), fn, false); }
Builder& Builder::ImplicitConstructed(unsigned n, const Fn& fn) {
  return nested(ContextConstructed(n), fn, false);
}
Builder& Builder::ImplicitPrimitive(unsigned n, base::ByteSpan content) {
  return TLV(ContextPrimitive(n), content);
}
Builder& Builder::Constructed(uint8_t tag, const Fn& fn) { return nested(tag, fn, false); }

base::Status Builder::status() const {
  if (err_) return base::Fail(*err_);
  return {};
}

// Callable only on an rvalue, because it moves the buffer out and leaves the builder spent.
base::Result<base::Bytes> Builder::Finish() && {
  if (err_) return base::Fail(*err_);
  return std::move(out_);
}

// ---------------------------------------------------------------------------
// Reader

base::Result<Element> Reader::parseAt(size_t pos) const {
  // Looks at the element without moving pos_, so callers can check the content first and advance
  // afterwards. That is what leaves the position unchanged after a failed read.
  base::ByteSpan d = data_.subspan(pos);
  if (d.empty()) return base::Fail("der: unexpected end of data");
  if (d.size() < 2) return base::Fail("der: truncated element");
  uint8_t tag = d[0];
  // Five set low bits mean that the tag number continues in further bytes. The separate error kind
  // lets callers tell this from malformed data.
  if ((tag & 0x1F) == 0x1F) return base::ErrorfIs(base::ErrUnsupported, "der: high tag number not supported");
  size_t hdr = 2;
  size_t len = d[1];
  // Must come before the long form, where 0x80 would count as zero length bytes.
  if (len == 0x80) return base::Fail("der: indefinite length");
  if (len & 0x80) {
    size_t n = len & 0x7F;
    if (n > sizeof(size_t) || n > 4) return base::Fail("der: length too large");
    if (d.size() < 2 + n) return base::Fail("der: truncated length");
    // Together with the check after the loop this enforces the shortest form: 82 00 90 has a spare
    // zero, and 81 7F should have been the single byte 7F. 82 01 2C passes as 300.
    if (d[2] == 0) return base::Fail("der: non-minimal length");
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | d[2 + i];
    if (len < 0x80) return base::Fail("der: non-minimal length");
    hdr += n;
  }
  // The header bytes are known to be present, so the subtraction cannot underflow, whereas hdr +
  // len could wrap where size_t has 32 bits.
  if (len > d.size() - hdr) return base::Fail("der: length exceeds data");
  Element e;
  e.tag = tag;
  e.headerLen = hdr;
  e.content = d.subspan(hdr, len);
  e.full = d.subspan(0, hdr + len);
  return e;
}

std::optional<uint8_t> Reader::PeekTag() const {
  if (empty()) return std::nullopt;
  return data_[pos_];
}

// Steps over the whole element, nested content included, without checking what is inside.
base::Result<Element> Reader::Read() {
  auto e = parseAt(pos_);
  if (!e) return e;
  pos_ += e->full.size();
  return e;
}

base::Result<Element> Reader::Read(uint8_t tag) {
  auto t = PeekTag();
  if (!t) return base::Fail("der: unexpected end of data");
  if (*t != tag) return base::Errorf("der: expected tag %#x, got %#x", tag, *t);
  return Read();
}

base::Result<std::optional<Element>> Reader::ReadOptional(uint8_t tag) {
  // The end of the data also counts as absent. Once the tag matches, though, a broken element is
  // an error, not a missing one.
  if (!Peek(tag)) return std::optional<Element>();
  auto e = Read();
  if (!e) return base::Fail(e.error());
  return std::optional<Element>(*e);
}

base::Status Reader::Skip() {
  auto e = Read();
  if (!e) return base::Fail(e.error());
  return {};
}

base::Result<Reader> Reader::Child(const Element& e) const {
  // The outermost reader has depth 0 and children may go down to kMaxDepth, which bounds the
  // recursion of code that descends one Child at a time.
  if (depth_ + 1 > kMaxDepth) return base::Fail("der: nesting too deep");
  return Reader(e.content, depth_ + 1);
}

// Afterwards this reader stands behind the element, and the returned one walks the content on its
// own. Bytes left unread in the child go unnoticed here, so call Finish on the child to refuse
// them.
base::Result<Reader> Reader::Enter(uint8_t tag) {
  auto e = Read(tag);
  if (!e) return base::Fail(e.error());
  auto c = Child(*e);
  if (!c) {
    // Read has already advanced, so a refusal for depth must step back over the element to leave
    // the position as it was.
    pos_ -= e->full.size();
    return c;
  }
  return c;
}

base::Status CheckInteger(base::ByteSpan c) {
  if (c.empty()) return base::Fail("der: empty integer");
  // The first byte is redundant when it merely repeats the sign bit of the second: 00 7F and FF 80
  // are refused, 00 80 and FF 7F are needed.
  if (c.size() > 1 && ((c[0] == 0x00 && (c[1] & 0x80) == 0) || (c[0] == 0xFF && (c[1] & 0x80) != 0))) {
    return base::Fail("der: non-minimal integer");
  }
  return {};
}

base::Result<int64_t> ParseInt64(base::ByteSpan c) {
  if (auto st = CheckInteger(c); !st) return base::Fail(st.error());
  // The content is known to be minimal, so more than eight bytes really means a value outside
  // int64.
  if (c.size() > 8) return base::Fail("der: integer too large");
  // Starting from all ones extends the sign of short negative values: FF 7F yields -129 instead of
  // 65407.
  uint64_t v = (c[0] & 0x80) ? UINT64_MAX : 0;
  for (uint8_t b : c) v = (v << 8) | b;
  return static_cast<int64_t>(v);
}

base::Result<base::ByteSpan> Reader::ReadIntegerBytes() {
  // Uses parseAt instead of Read so that a wrong tag or bad content returns before pos_ moves.
  auto e = parseAt(pos_);
  if (!e) return base::Fail(e.error());
  if (e->tag != kInteger) return base::Errorf("der: expected tag %#x, got %#x", kInteger, e->tag);
  if (auto st = CheckInteger(e->content); !st) return base::Fail(st.error());
  pos_ += e->full.size();
  return e->content;
}

base::Result<int64_t> Reader::ReadInt64() {
  auto e = parseAt(pos_);
  if (!e) return base::Fail(e.error());
  if (e->tag != kInteger) return base::Errorf("der: expected tag %#x, got %#x", kInteger, e->tag);
  auto v = ParseInt64(e->content);
  if (!v) return v;
  pos_ += e->full.size();
  return v;
}

base::Result<base::ByteSpan> Reader::ReadUnsignedInteger() {
  size_t save = pos_;
  auto c = ReadIntegerBytes();
  if (!c) return c;
  // CheckInteger has refused empty content, so the first byte exists. ReadIntegerBytes has already
  // advanced, hence the saved position.
  if ((*c)[0] & 0x80) {
    pos_ = save;
    return base::Fail("der: negative integer");
  }
  // Removes the sign byte, so 00 80 gives 80. Zero stays a single 00 and is never returned as an
  // empty span.
  if (c->size() > 1 && (*c)[0] == 0) return c->subspan(1);
  return c;
}

base::Result<OID> Reader::ReadOID() {
  auto e = parseAt(pos_);
  if (!e) return base::Fail(e.error());
  if (e->tag != kOID) return base::Errorf("der: expected tag %#x, got %#x", kOID, e->tag);
  auto o = OID::FromEncoded(e->content);
  if (!o) return o;
  pos_ += e->full.size();
  return o;
}

base::Result<base::ByteSpan> Reader::ReadOctetString() {
  auto e = Read(kOctetString);
  if (!e) return base::Fail(e.error());
  return e->content;
}

base::Result<bool> Reader::ReadBoolean() {
  auto e = parseAt(pos_);
  if (!e) return base::Fail(e.error());
  if (e->tag != kBoolean) return base::Errorf("der: expected tag %#x, got %#x", kBoolean, e->tag);
  // DER knows just these two values; other nonzero bytes, which BER also reads as true, are
  // refused.
  if (e->content.size() != 1 || (e->content[0] != 0x00 && e->content[0] != 0xFF)) {
    return base::Fail("der: invalid boolean");
  }
  pos_ += e->full.size();
  return e->content[0] == 0xFF;
}

base::Status Reader::ReadNull() {
  auto e = parseAt(pos_);
  if (!e) return base::Fail(e.error());
  if (e->tag != kNull) return base::Errorf("der: expected tag %#x, got %#x", kNull, e->tag);
  if (!e->content.empty()) return base::Fail("der: invalid null");
  pos_ += e->full.size();
  return {};
}

base::Result<BitString> Reader::ReadBitString() {
  auto e = parseAt(pos_);
  if (!e) return base::Fail(e.error());
  if (e->tag != kBitString) return base::Errorf("der: expected tag %#x, got %#x", kBitString, e->tag);
  base::ByteSpan c = e->content;
  // The first byte counts the unused bits, at most 7, and must be 0 when no data follows. The
  // unused bits themselves must be zero: with a count of 3 the mask is 7, so a last byte A8 passes
  // and AC fails.
  if (c.empty() || c[0] > 7 || (c.size() == 1 && c[0] != 0) ||
      (c.size() > 1 && (c.back() & ((1u << c[0]) - 1)) != 0)) {
    return base::Fail("der: invalid bit string");
  }
  pos_ += e->full.size();
  return BitString{c.subspan(1), c[0]};
}

base::Result<base::Time> ParseUTCTime(std::string_view s) {
  // The length is tested first, so s[12] exists. Seconds and the Z are required; forms with a
  // numeric zone offset are refused.
  if (s.size() != 13 || s[12] != 'Z' || !isDigits(s.substr(0, 12))) return base::Fail("der: invalid UTCTime");
  int yy = digits(s, 0, 2);
  int year = yy < 50 ? 2000 + yy : 1900 + yy;
  auto t = fromCivil(year, digits(s, 2, 2), digits(s, 4, 2), digits(s, 6, 2), digits(s, 8, 2), digits(s, 10, 2));
  if (!t) return base::Fail("der: invalid UTCTime");
  return t;
}

base::Result<base::Time> ParseGeneralizedTime(std::string_view s) {
  // Fifteen characters are the fourteen digits plus Z; whatever lies between them is the fraction.
  if (s.size() < 15 || s.back() != 'Z' || !isDigits(s.substr(0, 14))) {
    return base::Fail("der: invalid GeneralizedTime");
  }
  std::string_view frac = s.substr(14, s.size() - 15);
  int64_t nanos = 0;
  if (!frac.empty()) {
    // A fraction is ".digits" without trailing zeros.
    if (frac[0] != '.' || !isDigits(frac.substr(1)) || frac.back() == '0') {
      return base::Fail("der: invalid GeneralizedTime");
    }
    std::string_view f = frac.substr(1);
    int64_t scale = 100000000;
    // Each digit is worth a tenth of the one before: ".25" gives 200000000 + 50000000 nanoseconds.
    // Digits after the ninth are accepted but dropped.
    for (size_t i = 0; i < f.size() && i < 9; ++i, scale /= 10) nanos += (f[i] - '0') * scale;
  }
  auto t = fromCivil(digits(s, 0, 4), digits(s, 4, 2), digits(s, 6, 2), digits(s, 8, 2), digits(s, 10, 2),
                     digits(s, 12, 2), nanos);
  if (!t) return base::Fail("der: invalid GeneralizedTime");
  return t;
}

base::Result<base::Time> Reader::ReadTime() {
  auto e = parseAt(pos_);
  if (!e) return base::Fail(e.error());
  // Starts out as the failure for a tag that is neither time type. Only a successful parse
  // replaces it with a value and lets the position move.
  base::Result<base::Time> t = base::Fail("der: expected a time");
  if (e->tag == kUTCTime) {
    t = ParseUTCTime(base::AsText(e->content));
  } else if (e->tag == kGeneralizedTime) {
    t = ParseGeneralizedTime(base::AsText(e->content));
  }
  if (t) pos_ += e->full.size();
  return t;
}

base::Result<std::string_view> Reader::ReadString(uint8_t tag) {
  auto e = Read(tag);
  if (!e) return base::Fail(e.error());
  return base::AsText(e->content);
}

// Readers do not check this by themselves; a caller that wants nothing left over has to ask.
base::Status Reader::Finish() const {
  if (!empty()) return base::Fail("der: trailing data");
  return {};
}

base::Result<Element> ParseElement(base::ByteSpan der) {
  // The reader can be local because the returned element points into `der`, which must stay alive
  // as long as the element is used.
  Reader r(der);
  auto e = r.Read();
  if (!e) return e;
  if (!r.empty()) return base::Fail("der: trailing data");
  return e;
}

base::Result<Element> ParseFirst(base::ByteSpan der) {
  Reader r(der);
  return r.Read();
}

}  // namespace tolvane::crypto::der
