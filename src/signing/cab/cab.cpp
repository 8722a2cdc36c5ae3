// Cabinet headers: reading, the Authenticode digest, and the prepared layout
// with its 20-byte signature reserve.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/format.h"
#include "signing/cab/cab.h"
#include "signing/cab/internal.h"

namespace tolvane::signing::cab {

using namespace internal;

namespace {

constexpr base::SourceNames kNames{"cab", "cabinet"};

// Allocates `n` bytes before reading, so a length taken from the file has to be bounded first, as
// SignatureBytes does.
base::Result<base::Bytes> readAt(const Source& src, uint64_t offset, uint64_t n) {
  base::Bytes b(static_cast<size_t>(n));
  if (auto st = src.ReadAt(offset, b); !st) return base::Fail(st.error());
  return b;
}

base::Result<CAB> parseFrom(std::shared_ptr<const Source> src) {
  CAB c;
  c.Size = src->Size();
  c.Src = std::move(src);
  if (c.Size < 36) return base::Errorf("cab: file too small");
  // 52 bytes take in the 36 fixed ones, the 4 bytes of reserve sizes and the first 12 of the
  // reserve, where a signature's marker, position and length lie.
  auto head = readAt(*c.Src, 0, std::min<uint64_t>(c.Size, 52));
  if (!head) return base::Fail(head.error());
  const uint8_t* p = head->data();
  if (std::memcmp(p, "MSCF", 4) != 0) return base::Errorf("cab: invalid magic");
  c.Flags = le16(p + 30);
  c.CFolders = le16(p + 26);
  if (c.HasReserve()) {
    if (c.Size < 40) return base::Errorf("cab: truncated reserve header");
    c.ReserveSize = le16(p + 36);
    // The Size test keeps the reads at 40 to 51 inside `head`, which is shorter for a smaller
    // file. Position and length are stored as found; CheckLayout judges them later.
    if (c.ReserveSize >= 20 && c.Size >= 52 && le32(p + 40) == kSignatureReserveMarker) {
      c.SigPos = le32(p + 44);
      c.SigLen = le32(p + 48);
    }
  }
  return c;
}

base::Error tooLarge(uint64_t size) {
  return base::Errorf("%w: the signed cabinet would be %d bytes, past the 4 GiB that its 32-bit offsets can address",
                      ErrUnsupportedInput, size)
      .error();
}

}  // namespace

base::Result<CAB> Parse(base::ByteSpan data) { return parseFrom(base::MemorySource(data, kNames)); }

base::Result<CAB> OpenCAB(const std::string& path) {
  auto src = base::OpenFileSource(path, kNames);
  if (!src) return base::Fail(src.error());
  return parseFrom(std::move(*src));
}

base::Status CAB::CheckLayout() const {
  uint64_t reserveEnd = 40 + uint64_t{ReserveSize};
  if (HasReserve() && reserveEnd > Size) return base::Errorf("cab: header reserve extends past end of file");
  // SigPos is tested against Size first, so the subtraction cannot wrap. With Size 1000 and SigPos
  // 900, a length of 100 is accepted and 101 is not.
  if (HasSignature() && (SigPos < reserveEnd || SigPos > Size || SigLen > Size - SigPos)) {
    return base::Errorf("cab: signature at %d (%d bytes) is outside the file", SigPos, SigLen);
  }
  return {};
}

// Must skip the same header bytes as hashPreparedHead, or a file just signed would not match its
// own digest.
base::Result<base::Bytes> CAB::AuthenticodeHash(crypto::Hash hash) const {
  if (!HasReserve()) return base::Errorf("cab: the cabinet has no header reserve");
  if (auto st = CheckLayout(); !st) return base::Fail(st.error());
  auto h = crypto::Hasher::New(hash);
  if (!h) return base::Fail(h.error());
  uint64_t reserveEnd = 40 + uint64_t{ReserveSize};
  uint64_t end = HasSignature() ? SigPos : Size;
  // Left out: reserved1 (4..7), iCabinet and the reserve sizes (34..39), and the
  // first 16 bytes of the reserve, which hold the signature's place and size.
  struct Range {
    uint64_t from, to;
  };
  // With a 20-byte reserve, reserveEnd is 60 and these are 0-4, 8-34, 56-60 and 60 to `end`. A
  // reserve of 16 bytes or less leaves the third range empty.
  Range ranges[] = {{0, 4}, {8, 34}, {56, ReserveSize > 16 ? reserveEnd : 56}, {reserveEnd, end}};
  base::Bytes buf;
  for (const Range& r : ranges) {
    for (uint64_t off = r.from; off < r.to;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kChunkSize, r.to - off));
      if (buf.size() < n) buf.resize(n);
      if (auto st = Src->ReadAt(off, std::span(buf.data(), n)); !st) return base::Fail(st.error());
      h->Update(base::ByteSpan(buf.data(), n));
      off += n;
    }
  }
  return h->Finish();
}

// The length includes the zero padding that InjectSignature adds, so the bytes returned can run
// past the end of the DER.
base::Result<base::Bytes> CAB::SignatureBytes() const {
  if (auto st = CheckLayout(); !st) return base::Fail(st.error());
  if (SigLen > kMaxSignatureSize) return base::Errorf("cab: signature of %d bytes is too large", SigLen);
  return readAt(*Src, SigPos, SigLen);
}

uint64_t CAB::BytesAfterSignature() const {
  // Summed in 64 bits so that two 32-bit values cannot wrap and pass the test.
  if (!HasSignature() || uint64_t{SigPos} + SigLen > Size) return 0;
  return Size - SigPos - SigLen;
}

namespace internal {

// Works out the new header and which part of the old file follows it, without copying the body.
// The head is 60 bytes with an empty 20-byte reserve, then the folder table with shifted offsets;
// source bytes CopyFrom to CopyTo go after it unchanged.
base::Result<Plan> planPrepare(const CAB& c) {
  const uint64_t L = c.Size;
  // Spanned cabinets also keep name strings between the reserve and the folder table, which the
  // offsets below do not allow for.
  if (c.Flags & (kFlagPrevCabinet | kFlagNextCabinet)) {
    return base::Errorf(
        "%w: the cabinet is part of a multi-volume set (flags 0x%04X); Authenticode signing of spanned cabinets is "
        "not supported",
        ErrUnsupportedInput, c.Flags);
  }
  auto fixed = readAt(*c.Src, 0, 36);
  if (!fixed) return base::Fail(fixed.error());
  const uint32_t cbCabinet = le32(fixed->data() + 8);
  uint64_t oldReserve = 0, end = L;
  if (c.HasReserve()) {
    auto sizes = readAt(*c.Src, 36, 4);
    if (!sizes) return base::Fail(sizes.error());
    const uint16_t cb = le16(sizes->data());
    // Per-folder reserves would make folder entries longer than the 8 bytes assumed from here on.
    if ((*sizes)[2] != 0 || (*sizes)[3] != 0) {
      return base::Errorf(
          "%w: the cabinet reserves %d bytes in each folder entry and %d in each data block; signing needs a "
          "cabinet without per-folder or per-data reserves",
          ErrUnsupportedInput, (*sizes)[2], (*sizes)[3]);
    }
    if (L < 40 + uint64_t{cb}) return base::Errorf("cab: header reserve extends past end of file");
    auto reserve = readAt(*c.Src, 40, cb);
    if (!reserve) return base::Fail(reserve.error());
    size_t mustBeZeroFrom = 0;
    if (cb >= 20 && le32(reserve->data()) == kSignatureReserveMarker) {
      uint64_t off = le32(reserve->data() + 4), len = le32(reserve->data() + 8);
      if (off < 40 + uint64_t{cb} || off > L || len > L - off) {
        return base::Errorf("cab: signature at %d (%d bytes) is outside the file", off, len);
      }
      // Cuts off the old signature and any padding before it: with cbCabinet 1000 and the
      // signature at 1008, `end` is 1000. The lower bound keeps `end` out of the reserve when
      // cbCabinet is too small.
      end = std::min<uint64_t>(off, std::max<uint64_t>(cbCabinet, 40 + uint64_t{cb}));
      mustBeZeroFrom = 20;
    }
    if (std::any_of(reserve->begin() + static_cast<std::ptrdiff_t>(mustBeZeroFrom), reserve->end(),
                    [](uint8_t b) { return b != 0; })) {
      return base::Errorf("%w: the %d-byte header reserve holds data that signing would overwrite",
                          ErrUnsupportedInput, cb);
    }
    // What lies between the fixed header and the folder table: 24 for a 20-byte reserve, 0 for
    // none.
    oldReserve = 4 + uint64_t{cb};
  }
  const uint64_t foldersEnd = 36 + oldReserve + 8 * uint64_t{c.CFolders};
  if (end < foldersEnd) return base::Errorf("cab: folder table extends past end of cabinet");

  Plan plan;
  plan.CopyFrom = foldersEnd;
  plan.CopyTo = end;
  plan.Head = std::move(*fixed);
  plan.Head.resize(kPreparedHeaderSize, 0);
  putLE16(plan.Head.data() + 36, 20);
  auto folders = readAt(*c.Src, 36 + oldReserve, 8 * uint64_t{c.CFolders});
  if (!folders) return base::Fail(folders.error());
  plan.Head.insert(plan.Head.end(), folders->begin(), folders->end());
  // Taken after the insert, which may reallocate Head.
  uint8_t* h = plan.Head.data();
  putLE16(h + 30, static_cast<uint16_t>(c.Flags | kFlagReservePresent));

  // Signed arithmetic, since a large old reserve can exceed the stated size. A 1000-byte cabinet
  // without a reserve becomes 1024; one with a 20-byte reserve stays at 1000.
  const int64_t cabinet = static_cast<int64_t>(std::min<uint64_t>(cbCabinet, end)) - static_cast<int64_t>(oldReserve) +
                          static_cast<int64_t>(kPreparedHeaderSize - 36);
  if (cabinet <= 60) return base::Errorf("cab: invalid cbCabinet");
  if (cabinet > int64_t{0xFFFFFFFF}) return base::Fail(tooLarge(static_cast<uint64_t>(cabinet)));
  putLE32(h + 8, static_cast<uint32_t>(cabinet));

  // Everything after the folder table moves by the change in header size.
  const int64_t shift = static_cast<int64_t>(kPreparedHeaderSize - 36) - static_cast<int64_t>(oldReserve);
  // Checks an offset against the old layout, then rewrites it for the new one. With one folder and
  // no reserve, foldersEnd is 44 and a file table at 44 moves to 68. As `v` is at least
  // foldersEnd, the result cannot be negative even when a larger old reserve makes `shift`
  // negative.
  auto move = [&](uint8_t* field, const std::string& what) -> base::Status {
    uint64_t v = le32(field);
    if (v < foldersEnd || v > end) return base::Errorf("cab: %s offset %d is outside the cabinet", what, v);
    int64_t moved = static_cast<int64_t>(v) + shift;
    if (moved > int64_t{0xFFFFFFFF}) return base::Fail(tooLarge(static_cast<uint64_t>(moved)));
    putLE32(field, static_cast<uint32_t>(moved));
    return {};
  };
  if (auto st = move(h + 16, "coffFiles"); !st) return base::Fail(st.error());
  for (uint16_t i = 0; i < c.CFolders; ++i) {
    if (auto st = move(h + kPreparedHeaderSize + 8 * uint64_t{i}, base::Sprintf("folder %d data", i)); !st) {
      return base::Fail(st.error());
    }
  }
  return plan;
}

// `head` must already carry its final size, flags and offsets, because those bytes are hashed.
void hashPreparedHead(crypto::Hasher& h, base::ByteSpan head) {
  h.Update(head.subspan(0, 4));
  h.Update(head.subspan(8, 26));
  // The reserve is 20 bytes: only its last 4 are hashed.
  h.Update(head.subspan(56));
}

}  // namespace internal

// A signature already present lies past CopyTo and is dropped, so a signed cabinet can be signed
// anew.
base::Result<base::Bytes> PrepareForSigning(base::ByteSpan data) {
  auto c = Parse(data);
  if (!c) return base::Fail(c.error());
  auto plan = planPrepare(*c);
  if (!plan) return base::Fail(plan.error());
  base::Bytes out = std::move(plan->Head);
  out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(plan->CopyFrom),
             data.begin() + static_cast<std::ptrdiff_t>(plan->CopyTo));
  return out;
}

// Changes only bytes 40 to 51, which the digest leaves out, and appends the rest, so a digest
// taken over `prepared` still holds. cbCabinet is hashed and therefore stays as it is, not
// counting the signature. `prepared` must come from PrepareForSigning, as only its length is
// tested.
base::Result<base::Bytes> InjectSignature(base::ByteSpan prepared, base::ByteSpan der) {
  if (prepared.size() < kPreparedHeaderSize) return base::Errorf("cab: file too small for signature injection");
  uint64_t padded = roundUp8(der.size());
  if (prepared.size() + padded > 0xFFFFFFFF) return base::Fail(tooLarge(prepared.size() + padded));
  base::Bytes out(prepared.begin(), prepared.end());
  putLE32(out.data() + 40, kSignatureReserveMarker);
  putLE32(out.data() + 44, static_cast<uint32_t>(prepared.size()));
  putLE32(out.data() + 48, static_cast<uint32_t>(padded));
  out.insert(out.end(), der.begin(), der.end());
  out.resize(prepared.size() + padded, 0);
  return out;
}

}  // namespace tolvane::signing::cab
