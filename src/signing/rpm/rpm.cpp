/*
 * Splits an RPM package into lead, signature header, main header and payload, checks the digests
 * it carries and writes it back with new signatures. Parse and ParseReader both run parseInto,
 * while ParseHead reads a file only up to its payload and passes those bytes to ParseReader. The
 * signature header is decoded into index entries and a data store; the main header stays a span of
 * raw bytes and is decoded again by the digest checks that need it. Values are mostly reached
 * through entryData, which checks an entry against the store before copying. RebuildWithSignatures
 * feeds the kept entries and the new signatures to marshalHeader, then writes the other pieces
 * unchanged.
 */
#include "signing/rpm/rpm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "crypto/hash.h"

namespace tolvane::signing::rpm {
namespace {

constexpr uint8_t kLeadMagic[4] = {0xED, 0xAB, 0xEE, 0xDB};
// The last byte is the header version, compared together with the magic, so a header ending in 02
// is refused as a bad magic.
constexpr uint32_t kHeaderMagic = 0x8EADE801;

constexpr uint32_t TagRegion = 62;
constexpr uint32_t TagDSA = 267;
constexpr uint32_t TagRSA = 268;
constexpr uint32_t TagSHA256Sig = 278;
constexpr uint32_t TagReserved = 999;
constexpr uint32_t TagPGP = 1002;
constexpr uint32_t TagGPG = 1005;
constexpr uint32_t TagReservedSpace = 1008;
constexpr uint32_t TypeBin = 7;
constexpr uint32_t TypeInt32 = 4;
constexpr uint32_t TypeString = 6;
constexpr uint32_t TypeStringArray = 8;

// Digests of the signature header (hex texts of the main header's hashes, the
// MD5 of header and payload as 16 raw bytes) and of the main header (the hex
// digest of the payload as stored, and its OpenPGP hash algorithm number).
constexpr uint32_t TagSHA1Header = 269;
constexpr uint32_t TagSHA256Header = 273;
constexpr uint32_t TagMD5 = 1004;
constexpr uint32_t TagPayloadDigest = 5092;
constexpr uint32_t TagPayloadDigestAlgo = 5093;

// These tags count as signatures for HasSignature and are dropped by RebuildWithSignatures. A tag
// added here is therefore also removed from packages when they are signed again.
bool isSignatureTag(uint32_t tag) {
  return tag == TagDSA || tag == TagRSA || tag == TagSHA256Sig || tag == TagPGP || tag == TagGPG;
}

inline const base::Error ErrEndOfInput("end of input");
inline const base::Error ErrUnexpectedEnd("unexpected end of input");

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void putBE32(base::Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v >> 24));
  b.push_back(uint8_t(v >> 16));
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

// Reads fields from the package's bytes; a field past the end fails the way a
// stream read would, and nothing is ever sized from the input before this check.
struct cursor {
  base::ByteSpan in;
  size_t pos = 0;

  // take moves pos only after checking the length, so pos stays at or below in.size() and this
  // subtraction cannot wrap.
  size_t left() const { return in.size() - pos; }
  base::Result<base::ByteSpan> take(uint64_t n) {
    // An empty field succeeds even at the end of the input, which lets a header with an empty data
    // store be the last thing read.
    if (n == 0) return base::ByteSpan();
    // Nothing left and too little left are separate errors: a 96-byte file fails on the next
    // header with "end of input", a 50-byte one fails in the lead with "unexpected end of input".
    if (left() == 0) return base::Fail(ErrEndOfInput);
    // The comparison is made in 64 bits, before n is narrowed to size_t below.
    if (n > left()) return base::Fail(ErrUnexpectedEnd);
    base::ByteSpan out = in.subspan(pos, size_t(n));
    pos += size_t(n);
    return out;
  }
};

// Decodes one header at the cursor and leaves the cursor just after its data store, before any
// padding. On failure h may be partly filled, so callers drop it. The four reserved bytes at
// offset 4 are not looked at.
base::Status readHeader(cursor& c, header& h) {
  auto intro = c.take(16);
  if (!intro) return base::Errorf("read intro: %w", intro.error());
  if (uint32_t m = be32(intro->data()); m != kHeaderMagic) return base::Errorf("invalid header magic 0x%08X", m);
  h.NIndex = be32(intro->data() + 8);
  h.HSize = be32(intro->data() + 12);
  h.Entries.clear();
  // The declared count is capped by what the input can hold: with 160 bytes left, at most 10
  // entries are reserved whatever NIndex says.
  h.Entries.reserve(std::min<uint64_t>(h.NIndex, c.left() / 16));
  // A missing entry ends the read with an error, so on success Entries.size() equals NIndex, and
  // StoredSize matches the bytes consumed.
  for (uint32_t i = 0; i < h.NIndex; ++i) {
    auto e = c.take(16);
    if (!e) return base::Errorf("read index entry %d: %w", i, e.error());
    const uint8_t* p = e->data();
    // The offset is read as signed, so 0xFFFFFFF0 becomes -16; users of an entry have to refuse
    // negative values before indexing the store.
    h.Entries.push_back(indexEntry{be32(p), be32(p + 4), static_cast<int32_t>(be32(p + 8)), be32(p + 12)});
  }
  auto data = c.take(h.HSize);
  if (!data) return base::Errorf("read data section: %w", data.error());
  h.Data.assign(data->begin(), data->end());
  return {};
}

// Returns the first entry when a tag is repeated. The pointer leads into h.Entries and holds only
// while that vector is alive and unchanged.
const indexEntry* findEntry(const header& h, uint32_t tag) {
  for (const indexEntry& e : h.Entries) {
    if (e.Tag == tag) return &e;
  }
  return nullptr;
}

// The first string of a STRING or STRING_ARRAY entry.
base::Result<std::string> firstString(const header& h, const indexEntry& e) {
  // Checking the type first matters because entryData guarantees a zero byte only for string
  // values. An array holding "x" and "yz" gives "x".
  if (e.Type != TypeString && e.Type != TypeStringArray) return base::Errorf("tag %d is not a string", e.Tag);
  auto v = h.entryData(e);
  if (!v) return base::Fail(v.error());
  auto end = std::find(v->begin(), v->end(), uint8_t(0));
  return std::string(v->begin(), end);
}

struct hashAlgo {
  crypto::Hash hash;
  const char* name;
};

// OpenPGP hash algorithm numbers, which the payload digest uses.
std::optional<hashAlgo> openPGPHash(uint32_t id) {
  // Numbers outside this list give nullopt, which PayloadDigestOf turns into ErrUnsupportedInput
  // instead of a mismatch.
  switch (id) {
    case 1: return hashAlgo{crypto::Hash::MD5, "MD5"};
    case 2: return hashAlgo{crypto::Hash::SHA1, "SHA1"};
    case 8: return hashAlgo{crypto::Hash::SHA256, "SHA256"};
    case 9: return hashAlgo{crypto::Hash::SHA384, "SHA384"};
    case 10: return hashAlgo{crypto::Hash::SHA512, "SHA512"};
    case 11: return hashAlgo{crypto::Hash::SHA224, "SHA224"};
    default: return std::nullopt;
  }
}

// "" when the digest of `data` is `want`, else why not.
std::string compareDigest(const char* what, const hashAlgo& a, base::ByteSpan data, base::ByteSpan want) {
  auto got = crypto::Digest(a.hash, data);
  if (!got) return base::Sprintf("%s %s digest: %s", what, a.name, got.error().Message());
  // Both ranges are given with their ends, so a stored digest of the wrong length is a mismatch
  // and is not read past its end.
  if (!std::equal(got->begin(), got->end(), want.begin(), want.end())) {
    return base::Sprintf("%s %s digest: BAD (the package was changed after it was built)", what, a.name);
  }
  return "";
}

std::string compareHexDigest(const char* what, const hashAlgo& a, base::ByteSpan data, std::string_view hex) {
  auto want = base::HexDecode(hex);
  // Text that decodes to nothing is reported as malformed here, so it does not come out as a
  // changed package.
  if (!want || want->empty()) return base::Sprintf("%s %s digest: not a hex digest", what, a.name);
  return compareDigest(what, a, data, *want);
}

// The region entry that leads a header, as the package manager checks it: the
// tag's own index entry points at a 16-byte trailer inside the data store,
// whose negative offset counts the entries of the region. "" when it holds or
// the header has no region.
std::string checkRegion(const header& h, const char* which) {
  // An empty index has no first entry to look at, and front() on it would be undefined.
  if (h.Entries.empty()) return "";
  const indexEntry& e = h.Entries.front();
  // Only the first entry can be the region; a region tag found later in the index is not examined
  // here.
  if (e.Tag != TagRegion && e.Tag != 63 && e.Tag != 64) return "";
  if (e.Type != TypeBin || e.Count != 16) {
    return base::Sprintf("%s region tag: BAD (type %d, count %d)", which, e.Type, e.Count);
  }
  // The sign is tested before the cast: an offset of -1 as an unsigned 64-bit number plus 16 wraps
  // to 15 and would pass the size test.
  if (e.Offset < 0 || uint64_t(e.Offset) + 16 > h.Data.size()) {
    return base::Sprintf("%s region offset: BAD (%d outside the %d-byte data)", which, e.Offset, h.Data.size());
  }
  const uint8_t* t = h.Data.data() + e.Offset;
  const int32_t trailerOffset = static_cast<int32_t>(be32(t + 8));
  // Widened before negating, because the lowest 32-bit value has no positive counterpart. A
  // trailer offset of -96 stands for 96 / 16 = 6 index entries, the region's own included.
  const int64_t entries = -int64_t(trailerOffset) / 16;
  // The trailer repeats the tag, type and count of the region's index entry. Its offset has to be
  // a negative multiple of 16 and may cover fewer entries than the index has, but not more.
  if (be32(t) != e.Tag || be32(t + 4) != TypeBin || be32(t + 12) != 16 || trailerOffset >= 0 || trailerOffset % 16 != 0 ||
      entries > int64_t(h.NIndex)) {
    return base::Sprintf("%s region trailer: BAD", which);
  }
  return "";
}

}  // namespace

// Has three outcomes: an error when the digest cannot be used, an empty optional when the main
// header names none, and otherwise the expected bytes with their algorithm. The payload is not
// read, so this also works on the package inside a Head.
base::Result<std::optional<PayloadDigest>> RPM::PayloadDigestOf() const {
  header main;
  cursor c{MainHeader};
  if (auto st = readHeader(c, main); !st) return base::Errorf("main header: %w", st.error());
  const indexEntry* e = findEntry(main, TagPayloadDigest);
  if (!e) return std::optional<PayloadDigest>();
  auto hex = firstString(main, *e);
  if (!hex) return base::Errorf("payload digest: %w", hex.error());
  const indexEntry* algoEntry = findEntry(main, TagPayloadDigestAlgo);
  // Requiring one INT32 means entryData below yields exactly four bytes, as be32 needs. A digest
  // without a usable algorithm entry is refused rather than given a default.
  if (!algoEntry || algoEntry->Type != TypeInt32 || algoEntry->Count != 1) {
    return base::Errorf("payload digest names no algorithm");
  }
  auto algoBytes = main.entryData(*algoEntry);
  if (!algoBytes) return base::Errorf("payload digest algorithm: %w", algoBytes.error());
  const uint32_t algo = be32(algoBytes->data());
  auto a = openPGPHash(algo);
  // This error kind is what lets CheckDigests tell an algorithm it cannot compute from a digest
  // that does not hold.
  if (!a) return base::ErrorfIs(ErrUnsupportedInput, "payload digest algorithm %d is not supported", algo);
  auto want = base::HexDecode(*hex);
  if (!want || want->empty()) return base::Errorf("payload %s digest: not a hex digest", a->name);
  return std::optional<PayloadDigest>(PayloadDigest{a->hash, a->name, std::move(*want)});
}

// Takes the finished digest, not the payload, so a caller that hashes the payload in pieces can
// use it too.
std::string PayloadDigest::Compare(base::ByteSpan got) const {
  if (!std::equal(got.begin(), got.end(), Want.begin(), Want.end())) {
    return base::Sprintf("payload %s digest: BAD (the package was changed after it was built)", Name);
  }
  return "";
}

// Runs the checks in a fixed order and stops at the first failure: main header, payload digest,
// regions, then the signature header's digests. A changed payload is thus reported by its own
// digest before the header+payload MD5 is reached.
DigestCheck RPM::CheckDigests() const {
  DigestCheck r;
  {
    header main;
    cursor c{MainHeader};
    // Reading the main header separately keeps PayloadDigest false when the header is unreadable,
    // since nothing is then known about what it names.
    if (auto st = readHeader(c, main); !st) {
      r.Failure = "main header: " + st.error().Message();
      return r;
    }
  }
  auto pd = PayloadDigestOf();
  if (!pd) {
    // The header reads, so the failure is of a digest it names.
    r.PayloadDigest = true;
    r.Failure = pd.error().Message();
    // Cause is set only for an unsupported algorithm; a malformed digest leaves it empty and
    // counts as an ordinary failure.
    if (pd.error().Is(ErrUnsupportedInput)) r.Cause = pd.error();
    return r;
  }
  if (*pd) {
    r.PayloadDigest = true;
    auto got = crypto::Digest((*pd)->Hash, Payload);
    if (!got) {
      r.Failure = base::Sprintf("payload %s digest: %s", (*pd)->Name, got.error().Message());
      return r;
    }
    if (r.Failure = (*pd)->Compare(*got); !r.Failure.empty()) return r;
  }
  // r is passed on so that PayloadDigest stays set in the result while Failure is overwritten by
  // the remaining checks.
  return CheckHeaderDigests(true, r);
}

DigestCheck RPM::CheckHeaderDigests(bool withPayload, DigestCheck r) const {
  if (r.Failure = checkRegion(SigHeader, "signature"); !r.Failure.empty()) return r;
  {
    header main;
    cursor c{MainHeader};
    if (auto st = readHeader(c, main); !st) {
      r.Failure = "main header: " + st.error().Message();
      return r;
    }
    if (r.Failure = checkRegion(main, "header"); !r.Failure.empty()) return r;
  }
  struct sigDigest {
    uint32_t tag;
    hashAlgo algo;
    bool wholePackage;
  };
  // Order decides which failure is named when several digests are wrong: SHA-256, then SHA-1, then
  // MD5.
  for (const sigDigest& d : {sigDigest{TagSHA256Header, {crypto::Hash::SHA256, "SHA256"}, false},
                             sigDigest{TagSHA1Header, {crypto::Hash::SHA1, "SHA1"}, false},
                             sigDigest{TagMD5, {crypto::Hash::MD5, "MD5"}, true}}) {
    const indexEntry* e = findEntry(SigHeader, d.tag);
    // An absent digest is not a failure. The MD5 is skipped without the payload because a Head's
    // package has an empty Payload, and hashing the header alone would give a false mismatch.
    if (!e || (d.wholePackage && !withPayload)) continue;
    const char* what = d.wholePackage ? "header+payload" : "header";
    base::ByteSpan data = d.wholePackage ? HeaderPayloadBytes() : HeaderBytes();
    // The entry's type, not its tag, decides the encoding: BIN is compared as raw bytes, anything
    // else has to be a string of hex digits.
    if (e->Type == TypeBin) {
      auto v = SigHeader.entryData(*e);
      if (!v) {
        r.Failure = base::Sprintf("%s %s digest: %s", what, d.algo.name, v.error().Message());
        return r;
      }
      r.Failure = compareDigest(what, d.algo, data, *v);
    } else {
      auto hex = firstString(SigHeader, *e);
      if (!hex) {
        r.Failure = base::Sprintf("%s %s digest: %s", what, d.algo.name, hex.error().Message());
        return r;
      }
      r.Failure = compareHexDigest(what, d.algo, data, *hex);
    }
    if (!r.Failure.empty()) return r;
  }
  return r;
}

// INT16, INT32 and INT64 values start at multiples of 2, 4 and 8 in the data store; other types
// may start anywhere. An INT32 after 3 bytes of data therefore gets one zero byte before it.
uint32_t typeAlign(uint32_t type) {
  switch (type) {
    case 3: return 2;
    case 4: return 4;
    case 5: return 8;
    default: return 1;
  }
}

// Writes the 16 bytes in the order readHeader takes them. The region trailer has the same layout,
// so marshalHeader uses this for it too, and an offset of -96 is stored as 0xFFFFFFA0.
void appendIndexEntry(base::Bytes& b, const indexEntry& e) {
  putBE32(b, e.Tag);
  putBE32(b, e.Type);
  putBE32(b, static_cast<uint32_t>(e.Offset));
  putBE32(b, e.Count);
}

// Returns a copy of the value, with the closing zero byte of strings included. An empty or partly
// stored value is an error, so callers always get at least one byte on success.
base::Result<base::Bytes> header::entryData(const indexEntry& e) const {
  const uint64_t size = Data.size();
  // An offset equal to the size passes here and fails further down, where a value of at least one
  // byte no longer fits.
  if (e.Offset < 0 || uint64_t(e.Offset) > size) {
    return base::Errorf("rpm: signature tag %d offset %d outside the %d-byte data", e.Tag, e.Offset, size);
  }
  const uint64_t off = uint64_t(e.Offset);
  uint64_t n = 0;
  // Sizes are computed in 64 bits: a count of 0x20000001 INT64 values needs 0x100000008 bytes,
  // which 32 bits would cut to 8 and accept.
  switch (e.Type) {
    case 1:
    case 2:
    case 7: n = e.Count; break;
    case 3: n = 2 * uint64_t(e.Count); break;
    case 4: n = 4 * uint64_t(e.Count); break;
    case 5: n = 8 * uint64_t(e.Count); break;
    case 6:
    case 8:
    case 9: {
      if (e.Type == 6 && e.Count != 1) return base::Errorf("rpm: signature tag %d is a string with count %d", e.Tag, e.Count);
      // Each string holds at least its zero byte, so the walk ends by the data's end.
      uint64_t pos = off;
      // Steps over Count strings one at a time. For "x" and "yz" pos moves from off to off + 2 and
      // then off + 5, so n is 5.
      for (uint32_t i = 0; i < e.Count; ++i) {
        auto it = std::find(Data.begin() + ptrdiff_t(pos), Data.end(), uint8_t(0));
        if (it == Data.end()) return base::Errorf("rpm: signature tag %d has an unterminated string", e.Tag);
        pos = uint64_t(it - Data.begin()) + 1;
      }
      n = pos - off;
      break;
    }
    default: return base::Errorf("rpm: signature tag %d has unknown type %d", e.Tag, e.Type);
  }
  // n is compared with the room left after off, which cannot wrap because off was already found to
  // be within the data.
  if (n == 0 || n > size - off) return base::Errorf("rpm: signature tag %d value of %d bytes does not fit the data", e.Tag, n);
  return base::Bytes(Data.begin() + ptrdiff_t(off), Data.begin() + ptrdiff_t(off + n));
}

namespace {

// Fills r from bytes. MainHeader and Payload become spans into bytes, so the caller has to store
// the owner of those bytes in r as well.
base::Status parseInto(RPM& r, base::ByteSpan bytes) {
  cursor c{bytes};
  auto lead = c.take(96);
  if (!lead) return base::Errorf("rpm: read lead: %w", lead.error());
  if (!std::equal(std::begin(kLeadMagic), std::end(kLeadMagic), lead->begin())) return base::Errorf("rpm: invalid lead magic");
  r.Lead.assign(lead->begin(), lead->end());
  if (auto st = readHeader(c, r.SigHeader); !st) return base::Errorf("rpm: signature header: %w", st.error());
  // A signature header of 77 bytes needs (8 - 5) % 8 = 3 bytes of padding; the outer remainder
  // turns 8 into 0 when it is already aligned. What the padding contains is not checked.
  if (uint64_t pad = (8 - r.SigHeader.StoredSize() % 8) % 8; pad > 0) {
    if (auto p = c.take(pad); !p) return base::Errorf("rpm: read padding: %w", p.error());
  }
  base::ByteSpan rest = c.in.subspan(c.pos);
  if (rest.size() < 16) return base::Errorf("rpm: truncated main header");
  if (uint32_t m = be32(rest.data()); m != kHeaderMagic) return base::Errorf("rpm: invalid main header magic 0x%08X", m);
  // The main header is only measured, in 64 bits so that large counts cannot wrap. Its entries are
  // not decoded here, so a package can parse and still fail a later check.
  uint64_t mainLen = 16 + 16 * uint64_t(be32(rest.data() + 8)) + be32(rest.data() + 12);
  if (mainLen > rest.size()) return base::Errorf("rpm: truncated main header data");
  // The two spans have to touch, because HeaderPayloadBytes joins them by adding their lengths.
  r.MainHeader = rest.subspan(0, size_t(mainLen));
  r.Payload = rest.subspan(size_t(mainLen));
  return {};
}

}  // namespace

base::Result<RPM> ParseReader(std::shared_ptr<const base::Bytes> data) {
  RPM r;
  // The owner is stored before parsing, so the spans refer to shared bytes that stay in place when
  // r is moved or copied. data must not be null.
  r.file = std::move(data);
  if (auto st = parseInto(r, *r.file); !st) return base::Fail(st.error());
  return r;
}

base::Result<RPM> Parse(const std::string& path) {
  auto m = base::MappedFile::Open(path);
  if (!m) return base::Fail(m.error());
  RPM r;
  // The mapping moves to its shared owner first, and its bytes are taken from there, so the spans
  // belong to the object r keeps.
  r.mapped = std::make_shared<const base::MappedFile>(std::move(*m));
  if (auto st = parseInto(r, r.mapped->bytes()); !st) return base::Fail(st.error());
  return r;
}

namespace {

// Appends up to `n` bytes read at `off`; fewer only where the file ends.
base::Status appendAt(int fd, const std::string& path, base::Bytes& buf, uint64_t off, uint64_t n) {
  size_t at = buf.size();
  // Room is made for all n bytes at once, so the caller has to limit n; ParseHead caps it by the
  // file's size.
  buf.resize(at + size_t(n));
  size_t got = 0;
  while (got < n) {
    ssize_t k = ::pread(fd, buf.data() + at + got, size_t(n) - got, off_t(off + got));
    // A read interrupted by a signal is repeated; other errors are returned with the path.
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return base::Fail(base::PathErr("read", path, errno));
    if (k == 0) break;
    got += size_t(k);
  }
  // Cuts off the unread tail, so the buffer's size tells the caller how much the file really gave.
  buf.resize(at + got);
  return {};
}

}  // namespace

base::Result<Head> ParseHead(const std::string& path) {
  auto f = base::File::Open(path, O_RDONLY);
  if (!f) return base::Fail(f.error());
  struct stat st {};
  if (::fstat(f->fd(), &st) != 0) return base::Fail(base::PathErr("stat", path, errno));
  const uint64_t size = st.st_size > 0 ? uint64_t(st.st_size) : 0;
  // Everything before the payload, read in the steps its own lengths give; a
  // length past the file's end reads to the end, so ParseReader below sees
  // what it would have seen in the whole file and fails the same way.
  base::Bytes head;
  // Caps each read at what the file still has after the bytes in head. For a 100-byte file the
  // first request of 112 reads 100, and the length tests below then skip the later steps.
  auto take = [&](uint64_t n) { return appendAt(f->fd(), path, head, head.size(), std::min(n, size - std::min<uint64_t>(size, head.size()))); };
  if (auto s = take(96 + 16); !s) return base::Fail(s.error());
  if (head.size() == 96 + 16) {
    // The index count and data size stand at offsets 8 and 12 of the intro after the 96-byte lead.
    // The magic is not tested yet; ParseReader does that on the collected bytes.
    uint64_t sigLen = 16 * uint64_t(be32(head.data() + 96 + 8)) + be32(head.data() + 96 + 12);
    uint64_t end = 96 + 16 + sigLen;
    // Alignment counts from the start of the signature header. With 3 entries and 13 data bytes,
    // end is 173, the header is 77 bytes long and end becomes 176.
    end += (8 - (end - 96) % 8) % 8;
    // Fetches the rest of the signature header, its padding and the main header's intro, which is
    // needed to learn how long the main header is.
    if (auto s = take(end + 16 - head.size()); !s) return base::Fail(s.error());
    if (head.size() == end + 16) {
      uint64_t mainLen = 16 * uint64_t(be32(head.data() + end + 8)) + be32(head.data() + end + 12);
      if (auto s = take(mainLen); !s) return base::Fail(s.error());
    }
  }
  // Taken before head is moved away. It cannot exceed size because each read was capped, so the
  // payload size below does not wrap.
  const uint64_t headLen = head.size();
  auto pkg = ParseReader(std::make_shared<const base::Bytes>(std::move(head)));
  if (!pkg) return base::Fail(pkg.error());
  Head h;
  h.Package = std::move(*pkg);
  h.File = std::move(*f);
  h.PayloadOffset = headLen;
  h.PayloadSize = size - headLen;
  return h;
}

bool RPM::HasSignature() const {
  // Looks at tags alone: an entry whose value is malformed still makes the package count as
  // signed.
  return std::any_of(SigHeader.Entries.begin(), SigHeader.Entries.end(),
                     [](const indexEntry& e) { return isSignatureTag(e.Tag); });
}

std::optional<base::Bytes> RPM::GetSignatureTag(uint32_t tag) const {
  for (const indexEntry& e : SigHeader.Entries) {
    // Unusable entries are passed over instead of ending the search, so a later entry with the
    // same tag can still be returned. Unlike entryData, an entry with count 0 gives an empty value
    // here.
    if (e.Tag != tag || e.Type != TypeBin || e.Offset < 0) continue;
    if (uint64_t(e.Offset) + e.Count > SigHeader.Data.size()) continue;
    auto begin = SigHeader.Data.begin() + e.Offset;
    return base::Bytes(begin, begin + e.Count);
  }
  return std::nullopt;
}

base::ByteSpan RPM::HeaderPayloadBytes() const {
  // A parsed package has at least the 16-byte intro here; this covers an RPM value that was not
  // filled by a parse.
  if (MainHeader.empty()) return Payload;
  return base::ByteSpan(MainHeader.data(), MainHeader.size() + Payload.size());
}

// Keeps entries in the order given and trusts each count to match its data, so sorting and sizing
// are the caller's work. The result is not padded to 8 bytes.
base::Bytes marshalHeader(const std::vector<headerEntry>& entries, bool withRegion) {
  std::vector<indexEntry> index;
  base::Bytes store;
  // The region has to come first in the index, but its offset is known only after all values are
  // stored, so 0 holds the place until then.
  if (withRegion) index.push_back(indexEntry{TagRegion, TypeBin, 0, 16});
  for (const headerEntry& e : entries) {
    uint32_t align = typeAlign(e.typ);
    while (store.size() % align != 0) store.push_back(0);
    index.push_back(indexEntry{e.tag, e.typ, static_cast<int32_t>(store.size()), e.count});
    store.insert(store.end(), e.data.begin(), e.data.end());
  }
  if (withRegion) {
    index[0].Offset = static_cast<int32_t>(store.size());
    // The count includes the region's own entry: five values plus the region give 6 entries and an
    // offset of -96.
    indexEntry trailer{TagRegion, TypeBin, -16 * static_cast<int32_t>(index.size()), 16};
    appendIndexEntry(store, trailer);
  }
  base::Bytes out;
  out.reserve(16 + 16 * index.size() + store.size());
  putBE32(out, kHeaderMagic);
  putBE32(out, 0);
  putBE32(out, static_cast<uint32_t>(index.size()));
  putBE32(out, static_cast<uint32_t>(store.size()));
  for (const indexEntry& e : index) appendIndexEntry(out, e);
  out.insert(out.end(), store.begin(), store.end());
  return out;
}

// Builds the complete new signature header before the first write, so a package refused for its
// header leaves nothing written. Old signatures are dropped, other entries keep their values, and
// the caller supplies the signature bytes ready made.
base::Status RPM::RebuildWithSignatures(const Writer& w, base::ByteSpan headerSig, base::ByteSpan headerPayloadSig,
                                        bool isRSA) const {
  std::vector<headerEntry> entries;
  entries.push_back(headerEntry{isRSA ? TagRSA : TagDSA, TypeBin, uint32_t(headerSig.size()),
                                base::Bytes(headerSig.begin(), headerSig.end())});
  entries.push_back(headerEntry{isRSA ? TagPGP : TagGPG, TypeBin, uint32_t(headerPayloadSig.size()),
                                base::Bytes(headerPayloadSig.begin(), headerPayloadSig.end())});
  bool region = false;
  // As rpm reads a header, no value begins before the end of the one the index
  // lists before it: values that overlap would each be copied out whole, which
  // could make the new header many times the size of the old one.
  uint64_t prevEnd = 0;
  for (size_t i = 0; i < SigHeader.Entries.size(); ++i) {
    const indexEntry& e = SigHeader.Entries[i];
    // The old region entry is checked but not copied, since marshalHeader writes a fresh one with
    // a trailer that fits the new index.
    if (i == 0 && e.Tag == TagRegion) {
      if (e.Type != TypeBin || e.Count != 16) {
        return base::Errorf("rpm: signature header region tag has type %d count %d", e.Type, e.Count);
      }
      region = true;
      continue;
    }
    // Skipped before the value is read, so a malformed old signature cannot block its own
    // replacement, and its position does not count in the overlap test.
    if (isSignatureTag(e.Tag)) continue;
    auto v = SigHeader.entryData(e);
    if (!v) return base::Fail(v.error());
    if (uint64_t(e.Offset) < prevEnd) return base::Errorf("rpm: signature tag %d overlaps the value before it", e.Tag);
    prevEnd = uint64_t(e.Offset) + v->size();
    entries.push_back(headerEntry{e.Tag, e.Type, e.Count, std::move(*v)});
  }
  // Puts the new signatures among the kept entries by tag. Stability keeps entries with equal tags
  // in their old order.
  std::stable_sort(entries.begin(), entries.end(), [](const headerEntry& a, const headerEntry& b) { return a.tag < b.tag; });

  base::Bytes hdr = marshalHeader(entries, region);
  // Reserved space absorbs the growth, so the main header keeps its place.
  auto reserved = std::find_if(entries.begin(), entries.end(), [](const headerEntry& e) {
    return (e.tag == TagReservedSpace || e.tag == TagReserved) && e.typ == TypeBin;
  });
  // The first reserved entry after sorting is used, so tag 999 is chosen over 1008 when both are
  // present. A header that did not grow is left as built.
  if (reserved != entries.end() && hdr.size() > SigHeader.StoredSize()) {
    uint64_t growth = hdr.size() - SigHeader.StoredSize();
    // At least one byte has to remain, because entryData refuses an empty value. Two 300-byte
    // signatures in an unsigned header add 2 * 16 + 600 = 632 bytes when alignment is unchanged,
    // so a reserve of 4096 becomes 3464.
    if (reserved->count > growth) {
      reserved->count -= uint32_t(growth);
      reserved->data.resize(reserved->count);
      hdr = marshalHeader(entries, region);
    }
  }

  // Pieces go out in file order and the first failed write stops the rest, leaving earlier pieces
  // written.
  if (auto st = w(Lead); !st) return base::Errorf("rpm: write lead: %w", st.error());
  if (auto st = w(hdr); !st) return base::Errorf("rpm: write signature header: %w", st.error());
  static const uint8_t zeros[8] = {};
  // Padding follows the new header's length, so it can differ from the original padding, which
  // parsing does not keep.
  if (size_t pad = (8 - hdr.size() % 8) % 8; pad > 0) {
    if (auto st = w(base::ByteSpan(zeros, pad)); !st) return base::Errorf("rpm: write padding: %w", st.error());
  }
  if (auto st = w(MainHeader); !st) return base::Errorf("rpm: write main header: %w", st.error());
  if (auto st = w(Payload); !st) return base::Errorf("rpm: write payload: %w", st.error());
  return {};
}

}  // namespace tolvane::signing::rpm
