// The one DER toolkit of the system: a writer that always produces minimal
// encodings (lengths, INTEGERs, SET OF order), a strict reader that hands out raw
// spans of what it reads, and the object identifiers the formats share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/timeutil.h"

namespace tolvane::crypto::der {

// ---------------------------------------------------------------------------
// Tags. Only the low tag-number form (numbers 0..30) is written or read.

inline constexpr uint8_t kBoolean = 0x01;
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kBitString = 0x03;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kOID = 0x06;
inline constexpr uint8_t kEnumerated = 0x0A;
inline constexpr uint8_t kUTF8String = 0x0C;
inline constexpr uint8_t kPrintableString = 0x13;
inline constexpr uint8_t kT61String = 0x14;
inline constexpr uint8_t kIA5String = 0x16;
inline constexpr uint8_t kUTCTime = 0x17;
inline constexpr uint8_t kGeneralizedTime = 0x18;
inline constexpr uint8_t kBMPString = 0x1E;
inline constexpr uint8_t kSequence = 0x30;  // constructed
inline constexpr uint8_t kSet = 0x31;       // constructed

inline constexpr uint8_t kConstructed = 0x20;
inline constexpr uint8_t kContextSpecific = 0x80;

// [n] constructed (0xA0 | n), as EXPLICIT tags and constructed IMPLICIT ones use.
constexpr uint8_t ContextConstructed(unsigned n) { return static_cast<uint8_t>(0xA0 | (n & 0x1F)); }
// [n] primitive (0x80 | n), an IMPLICIT tag over a primitive type.
constexpr uint8_t ContextPrimitive(unsigned n) { return static_cast<uint8_t>(0x80 | (n & 0x1F)); }

// How deep constructed elements may nest in input (Reader) before it is refused.
inline constexpr int kMaxDepth = 64;

// ---------------------------------------------------------------------------
// Object identifiers.

// An OBJECT IDENTIFIER held as its content octets (the base-128 arcs, without tag
// and length). Constants are built at compile time from their arcs:
//   inline constexpr OID kFoo{1, 2, 840, 113549};
// Identifiers whose encoding exceeds kMaxEncoded bytes are refused by the reader.
class OID {
 public:
  static constexpr size_t kMaxEncoded = 64;

  constexpr OID() = default;
  // Arcs of a well-formed identifier (at least two, first 0..2, second below 40
  // unless the first is 2). Meant for constants; use FromArcs for outside input.
  constexpr OID(std::initializer_list<uint64_t> arcs) {
    uint64_t first = 0;
    size_t i = 0;
    for (uint64_t a : arcs) {
      if (i == 0) {
        first = a;
      } else if (i == 1) {
        appendArc(first * 40 + a);
      } else {
        appendArc(a);
      }
      ++i;
    }
  }

  // From dotted text ("1.2.840.113549.1.7.2"); refuses empty arcs, fewer than two
  // arcs, a first arc above 2, a second above 39 under 0 or 1, leading zeros and
  // arcs above 2^64-1.
  static base::Result<OID> Parse(std::string_view dotted);
  static base::Result<OID> FromArcs(std::span<const uint64_t> arcs);
  // From content octets as they appear in DER: no leading 0x80 in a subidentifier,
  // no truncated last subidentifier, every arc within 64 bits.
  static base::Result<OID> FromEncoded(base::ByteSpan content);

  // Dotted decimal, "1.2.840.113549.1.7.2"; "" for an empty identifier.
  std::string String() const;
  std::vector<uint64_t> Arcs() const;
  // The content octets.
  base::ByteSpan Encoded() const { return base::ByteSpan(buf_.data(), len_); }
  // The complete DER element, 06 len content.
  base::Bytes DER() const;
  bool empty() const { return len_ == 0; }

  constexpr bool operator==(const OID& o) const {
    if (len_ != o.len_) return false;
    for (size_t i = 0; i < len_; ++i) {
      if (buf_[i] != o.buf_[i]) return false;
    }
    return true;
  }

 private:
  constexpr void appendArc(uint64_t v) {
    uint8_t tmp[10] = {};
    size_t n = 0;
    do {
      tmp[n++] = static_cast<uint8_t>(v & 0x7F);
      v >>= 7;
    } while (v != 0);
    while (n > 0) {
      --n;
      buf_[len_++] = static_cast<uint8_t>(tmp[n] | (n > 0 ? 0x80 : 0x00));
    }
  }

  std::array<uint8_t, kMaxEncoded> buf_{};
  size_t len_ = 0;
};

inline std::string ToString(const OID& o) { return o.String(); }

namespace oid {
// Digests.
inline constexpr OID SHA1{1, 3, 14, 3, 2, 26};
inline constexpr OID SHA224{2, 16, 840, 1, 101, 3, 4, 2, 4};
inline constexpr OID SHA256{2, 16, 840, 1, 101, 3, 4, 2, 1};
inline constexpr OID SHA384{2, 16, 840, 1, 101, 3, 4, 2, 2};
inline constexpr OID SHA512{2, 16, 840, 1, 101, 3, 4, 2, 3};
inline constexpr OID SHA512_224{2, 16, 840, 1, 101, 3, 4, 2, 5};
inline constexpr OID SHA512_256{2, 16, 840, 1, 101, 3, 4, 2, 6};
inline constexpr OID SHA3_224{2, 16, 840, 1, 101, 3, 4, 2, 7};
inline constexpr OID SHA3_256{2, 16, 840, 1, 101, 3, 4, 2, 8};
inline constexpr OID SHA3_384{2, 16, 840, 1, 101, 3, 4, 2, 9};
inline constexpr OID SHA3_512{2, 16, 840, 1, 101, 3, 4, 2, 10};
inline constexpr OID SHAKE128{2, 16, 840, 1, 101, 3, 4, 2, 11};
inline constexpr OID SHAKE256{2, 16, 840, 1, 101, 3, 4, 2, 12};
inline constexpr OID MD5{1, 2, 840, 113549, 2, 5};

// Public-key algorithms.
inline constexpr OID RSAEncryption{1, 2, 840, 113549, 1, 1, 1};
inline constexpr OID RSAPSS{1, 2, 840, 113549, 1, 1, 10};
inline constexpr OID ECPublicKey{1, 2, 840, 10045, 2, 1};
inline constexpr OID Ed25519{1, 3, 101, 112};
inline constexpr OID Ed448{1, 3, 101, 113};
inline constexpr OID X25519{1, 3, 101, 110};
inline constexpr OID X448{1, 3, 101, 111};

// Signature algorithms.
inline constexpr OID SHA1WithRSA{1, 2, 840, 113549, 1, 1, 5};
inline constexpr OID SHA256WithRSA{1, 2, 840, 113549, 1, 1, 11};
inline constexpr OID SHA384WithRSA{1, 2, 840, 113549, 1, 1, 12};
inline constexpr OID SHA512WithRSA{1, 2, 840, 113549, 1, 1, 13};
inline constexpr OID SHA224WithRSA{1, 2, 840, 113549, 1, 1, 14};
inline constexpr OID ECDSAWithSHA1{1, 2, 840, 10045, 4, 1};
inline constexpr OID ECDSAWithSHA224{1, 2, 840, 10045, 4, 3, 1};
inline constexpr OID ECDSAWithSHA256{1, 2, 840, 10045, 4, 3, 2};
inline constexpr OID ECDSAWithSHA384{1, 2, 840, 10045, 4, 3, 3};
inline constexpr OID ECDSAWithSHA512{1, 2, 840, 10045, 4, 3, 4};

// ML-DSA (FIPS 204).
inline constexpr OID MLDSA44{2, 16, 840, 1, 101, 3, 4, 3, 17};
inline constexpr OID MLDSA65{2, 16, 840, 1, 101, 3, 4, 3, 18};
inline constexpr OID MLDSA87{2, 16, 840, 1, 101, 3, 4, 3, 19};
// SLH-DSA (FIPS 205), in the order of their arcs 20..31.
inline constexpr OID SLHDSA_SHA2_128s{2, 16, 840, 1, 101, 3, 4, 3, 20};
inline constexpr OID SLHDSA_SHA2_128f{2, 16, 840, 1, 101, 3, 4, 3, 21};
inline constexpr OID SLHDSA_SHA2_192s{2, 16, 840, 1, 101, 3, 4, 3, 22};
inline constexpr OID SLHDSA_SHA2_192f{2, 16, 840, 1, 101, 3, 4, 3, 23};
inline constexpr OID SLHDSA_SHA2_256s{2, 16, 840, 1, 101, 3, 4, 3, 24};
inline constexpr OID SLHDSA_SHA2_256f{2, 16, 840, 1, 101, 3, 4, 3, 25};
inline constexpr OID SLHDSA_SHAKE_128s{2, 16, 840, 1, 101, 3, 4, 3, 26};
inline constexpr OID SLHDSA_SHAKE_128f{2, 16, 840, 1, 101, 3, 4, 3, 27};
inline constexpr OID SLHDSA_SHAKE_192s{2, 16, 840, 1, 101, 3, 4, 3, 28};
inline constexpr OID SLHDSA_SHAKE_192f{2, 16, 840, 1, 101, 3, 4, 3, 29};
inline constexpr OID SLHDSA_SHAKE_256s{2, 16, 840, 1, 101, 3, 4, 3, 30};
inline constexpr OID SLHDSA_SHAKE_256f{2, 16, 840, 1, 101, 3, 4, 3, 31};

// Named curves.
inline constexpr OID P256{1, 2, 840, 10045, 3, 1, 7};
inline constexpr OID P384{1, 3, 132, 0, 34};
inline constexpr OID P521{1, 3, 132, 0, 35};
inline constexpr OID P224{1, 3, 132, 0, 33};
inline constexpr OID Secp256k1{1, 3, 132, 0, 10};
inline constexpr OID BrainpoolP256r1{1, 3, 36, 3, 3, 2, 8, 1, 1, 7};
inline constexpr OID BrainpoolP384r1{1, 3, 36, 3, 3, 2, 8, 1, 1, 11};
inline constexpr OID BrainpoolP512r1{1, 3, 36, 3, 3, 2, 8, 1, 1, 13};

// CMS content types (RFC 5652) and the RFC 3161 token content.
inline constexpr OID Data{1, 2, 840, 113549, 1, 7, 1};
inline constexpr OID SignedData{1, 2, 840, 113549, 1, 7, 2};
inline constexpr OID TSTInfo{1, 2, 840, 113549, 1, 9, 16, 1, 4};

// CMS attributes.
inline constexpr OID ContentType{1, 2, 840, 113549, 1, 9, 3};
inline constexpr OID MessageDigest{1, 2, 840, 113549, 1, 9, 4};
inline constexpr OID SigningTime{1, 2, 840, 113549, 1, 9, 5};
inline constexpr OID CounterSignature{1, 2, 840, 113549, 1, 9, 6};
inline constexpr OID SMIMECapabilities{1, 2, 840, 113549, 1, 9, 15};
inline constexpr OID TimeStampToken{1, 2, 840, 113549, 1, 9, 16, 2, 14};
inline constexpr OID SigningCertificate{1, 2, 840, 113549, 1, 9, 16, 2, 12};
inline constexpr OID SigningCertificateV2{1, 2, 840, 113549, 1, 9, 16, 2, 47};

// X.509 names and extensions.
inline constexpr OID CommonName{2, 5, 4, 3};
inline constexpr OID CountryName{2, 5, 4, 6};
inline constexpr OID OrganizationName{2, 5, 4, 10};
inline constexpr OID OrganizationalUnitName{2, 5, 4, 11};
inline constexpr OID SubjectKeyIdentifier{2, 5, 29, 14};
inline constexpr OID KeyUsage{2, 5, 29, 15};
inline constexpr OID BasicConstraints{2, 5, 29, 19};
inline constexpr OID AuthorityKeyIdentifier{2, 5, 29, 35};
inline constexpr OID ExtKeyUsage{2, 5, 29, 37};
inline constexpr OID CodeSigning{1, 3, 6, 1, 5, 5, 7, 3, 3};
inline constexpr OID TimeStamping{1, 3, 6, 1, 5, 5, 7, 3, 8};
}  // namespace oid

// ---------------------------------------------------------------------------
// Writer.

// Appends the minimal DER length of `n` (one byte below 128, else 0x80 | count
// followed by the big-endian bytes).
void AppendLength(base::Bytes& out, size_t n);
// Appends tag, minimal length and content.
void AppendTLV(base::Bytes& out, uint8_t tag, base::ByteSpan content);
base::Bytes TLV(uint8_t tag, base::ByteSpan content);

// Content octets of the minimal two's-complement INTEGER for `v`.
base::Bytes IntegerContent(int64_t v);
// Content octets of the minimal INTEGER for the unsigned big-endian `magnitude`:
// leading zero bytes dropped, one 0x00 put back when the top bit would read as a
// sign; an empty or all-zero magnitude gives 00.
base::Bytes UnsignedIntegerContent(base::ByteSpan magnitude);

// Sorts complete DER encodings into SET OF order: byte by byte, a shorter encoding
// that is a prefix of a longer one first.
void SortSetOf(std::vector<base::Bytes>& elements);

// Builds DER front to back. Each call appends one complete element; nested
// structures are built by a function that receives a child builder:
//
//   der::Builder b;
//   b.Sequence([&](der::Builder& s) {
//     s.Integer(1);
//     s.OIDValue(der::oid::SHA256);
//     s.Explicit(0, [&](der::Builder& e) { e.OctetString(content); });
//   });
//   base::Result<base::Bytes> out = std::move(b).Finish();
//
// A value that cannot be encoded (a time outside its type's range) sets a sticky
// error that Finish reports; the other calls cannot fail.
class Builder {
 public:
  using Fn = std::function<void(Builder&)>;

  Builder& Integer(int64_t v);
  // An unsigned integer from big-endian bytes (serial numbers, RSA moduli, r and s).
  Builder& UnsignedInteger(base::ByteSpan magnitude);
  Builder& OIDValue(const OID& oid);
  Builder& OctetString(base::ByteSpan content);
  // BIT STRING with `unusedBits` (0..7) in the last byte.
  Builder& BitString(base::ByteSpan bits, uint8_t unusedBits = 0);
  Builder& Null();
  // FF for true, 00 for false.
  Builder& Boolean(bool v);
  // A string type (kUTF8String, kPrintableString, kIA5String, ...) holding `text` as is.
  Builder& String(uint8_t tag, std::string_view text);
  // YYMMDDHHMMSSZ in UTC, whole seconds; years 1950..2049 only.
  Builder& UTCTime(base::Time t);
  // YYYYMMDDHHMMSSZ in UTC, whole seconds; years 0..9999 only.
  Builder& GeneralizedTime(base::Time t);
  // UTCTime for 1950..2049, GeneralizedTime otherwise (the X.509 validity rule).
  Builder& Time(base::Time t);
  // Any element from its tag and content octets.
  Builder& TLV(uint8_t tag, base::ByteSpan content);
  // Complete DER appended unchanged; inside SetOf each element it holds sorts as
  // one member (bytes that do not read as DER sort as one).
  Builder& Raw(base::ByteSpan der);

  Builder& Sequence(const Fn& fn);
  // A SET whose members stay in the order written.
  Builder& Set(const Fn& fn);
  // A SET OF: the members written by `fn` are sorted into DER order.
  Builder& SetOf(const Fn& fn);
  // [n] EXPLICIT: a constructed context tag around the elements `fn` writes.
  Builder& Explicit(unsigned n, const Fn& fn);
  // [n] IMPLICIT over a constructed type: the elements `fn` writes become the
  // content of a 0xA0|n element (SEQUENCE/SET content under another tag).
  Builder& ImplicitConstructed(unsigned n, const Fn& fn);
  // [n] IMPLICIT over a primitive type: content octets under 0x80|n.
  Builder& ImplicitPrimitive(unsigned n, base::ByteSpan content);
  // Any constructed tag around what `fn` writes.
  Builder& Constructed(uint8_t tag, const Fn& fn);

  // The bytes written so far (complete elements only).
  base::ByteSpan bytes() const { return out_; }
  size_t size() const { return out_.size(); }
  // The first encoding error, or none.
  base::Status status() const;
  // The encoding, or the first error.
  base::Result<base::Bytes> Finish() &&;

 private:
  void noteElement(size_t start);
  Builder& nested(uint8_t tag, const Fn& fn, bool sort);

  base::Bytes out_;
  std::vector<size_t> starts_;  // offset of every top-level element
  std::optional<base::Error> err_;
};

// ---------------------------------------------------------------------------
// Reader.

// One element as read: its first tag byte, header length and the raw bytes.
struct Element {
  uint8_t tag = 0;
  size_t headerLen = 0;
  base::ByteSpan content;  // the content octets
  base::ByteSpan full;     // tag, length and content

  bool constructed() const { return (tag & kConstructed) != 0; }
};

// A BIT STRING's bytes and the number of unused bits in the last one.
struct BitString {
  base::ByteSpan bytes;
  uint8_t unusedBits = 0;
};

// Strict DER over a span that must outlive the reader and everything it returns.
// Refuses indefinite lengths, lengths in more bytes than needed (or long form for
// values below 128), lengths past the input, high tag numbers, and nesting beyond
// kMaxDepth. A failed read leaves the position unchanged. Errors begin "der: ".
class Reader {
 public:
  explicit Reader(base::ByteSpan data) : data_(data) {}

  bool empty() const { return pos_ >= data_.size(); }
  size_t remaining() const { return data_.size() - pos_; }
  // The unread bytes.
  base::ByteSpan rest() const { return data_.subspan(pos_); }
  int depth() const { return depth_; }

  // The next tag byte, or nothing at the end.
  std::optional<uint8_t> PeekTag() const;
  // True when the next element has this tag.
  bool Peek(uint8_t tag) const { return PeekTag() == tag; }

  // The next element, whatever its tag.
  base::Result<Element> Read();
  // The next element, which must carry `tag`.
  base::Result<Element> Read(uint8_t tag);
  // The next element when it carries `tag`; nothing (and no advance) otherwise.
  base::Result<std::optional<Element>> ReadOptional(uint8_t tag);
  // Skips one element.
  base::Status Skip();

  // A reader over the content of the next element, which must carry the
  // (constructed) `tag`; one level deeper.
  base::Result<Reader> Enter(uint8_t tag);
  base::Result<Reader> ReadSequence() { return Enter(kSequence); }
  base::Result<Reader> ReadSet() { return Enter(kSet); }
  // A reader over an element's content, one level deeper than this reader.
  base::Result<Reader> Child(const Element& e) const;

  // INTEGER as int64 (refuses values that do not fit).
  base::Result<int64_t> ReadInt64();
  // INTEGER content octets, two's complement, checked minimal.
  base::Result<base::ByteSpan> ReadIntegerBytes();
  // A non-negative INTEGER's magnitude: content without the sign byte 00.
  base::Result<base::ByteSpan> ReadUnsignedInteger();
  base::Result<OID> ReadOID();
  base::Result<base::ByteSpan> ReadOctetString();
  base::Result<bool> ReadBoolean();
  base::Status ReadNull();
  base::Result<BitString> ReadBitString();
  // UTCTime (YYMMDDHHMMSSZ, 50..99 as 19xx) or GeneralizedTime
  // (YYYYMMDDHHMMSS[.f]Z), in UTC.
  base::Result<base::Time> ReadTime();
  // The content of a string type, without checking its characters.
  base::Result<std::string_view> ReadString(uint8_t tag);

  // Fails with "der: trailing data" unless everything was read.
  base::Status Finish() const;

 private:
  Reader(base::ByteSpan data, int depth) : data_(data), depth_(depth) {}
  base::Result<Element> parseAt(size_t pos) const;

  base::ByteSpan data_;
  size_t pos_ = 0;
  int depth_ = 0;
};

// Reads the one element that `der` consists of; bytes after it fail with
// "der: trailing data".
base::Result<Element> ParseElement(base::ByteSpan der);
// Reads the first element of `der`; bytes after it are ignored.
base::Result<Element> ParseFirst(base::ByteSpan der);

// Element parsing for the content checks the reader does, exposed for formats
// that read INTEGER, BOOLEAN and time contents found under implicit tags.
base::Result<int64_t> ParseInt64(base::ByteSpan content);
base::Status CheckInteger(base::ByteSpan content);
base::Result<base::Time> ParseUTCTime(std::string_view text);
base::Result<base::Time> ParseGeneralizedTime(std::string_view text);

}  // namespace tolvane::crypto::der
