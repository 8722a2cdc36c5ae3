// Reading ZIP archives: the end record (zip64 too), the central directory, each
// entry's local header and data descriptor, and the entries' bytes as streams.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/format.h"
#include "base/module.h"
#include "base/zip/flate.h"
#include "base/zip/internal.h"
#include "base/zip/zip.h"

namespace tolvane::base::zip {

using namespace detail;

namespace {

// Opens an archive from its end backwards and streams the entries' contents. Reader::Open finds
// the end record, loads the whole central directory, turns its records into entries and then holds
// each one against its local header; the data offset and end offset found there feed the final
// overlap check. Content is read only later: Reader::Open on an entry gives a checking and
// inflating stream, OpenRaw gives the stored bytes, and ReadAll drains the checking stream into
// memory. The streams borrow the source and do not own it, so the source has to stay alive while
// they are in use.
constexpr SourceNames kNames{"zip", "archive"};

Failure formatErr(std::string_view what) { return Errorf("zip: not a valid zip file: %s", what); }

// The end record: the last signature from which a whole record (its comment
// included) fits before the end of the file.
Result<EndOfArchive> readEnd(const Source& src) {
  uint64_t size = src.Size();
  if (size < kEndLen) return formatErr("too short for an end record");
  // The comment length is a 16-bit field, so a record whose comment ends the file starts at most
  // 22 + 65535 bytes before the end.
  uint64_t tailLen = std::min<uint64_t>(size, kEndLen + kMax16);
  Bytes tail(static_cast<size_t>(tailLen));
  if (auto st = src.ReadAt(size - tailLen, tail); !st) return Fail(st.error());
  std::optional<size_t> at;
  // The search runs backwards from the last place where 22 bytes fit: in a tail of 100 bytes the
  // first i tried is 78. Decrementing inside the condition lets i reach 0 without wrapping.
  for (size_t i = tail.size() - kEndLen + 1; i-- > 0;) {
    if (le32(&tail[i]) != kEndSig) continue;
    if (i + kEndLen + le16(&tail[i + 20]) > tail.size()) continue;
    at = i;
    break;
  }
  if (!at) return formatErr("no end-of-central-directory record");
  const uint8_t* r = &tail[*at];
  EndOfArchive e;
  e.EndRecordOffset = size - tailLen + *at;
  uint16_t disk = le16(r + 4), cdDisk = le16(r + 6);
  uint64_t diskEntries = le16(r + 8);
  e.Entries = le16(r + 10);
  e.CentralSize = le32(r + 12);
  e.CentralOffset = le32(r + 16);
  e.Comment.assign(r + kEndLen, r + kEndLen + le16(r + 20));

  // A zip64 locator directly in front of the end record.
  if (e.EndRecordOffset >= kZip64LocatorLen) {
    uint8_t loc[kZip64LocatorLen];
    if (auto st = src.ReadAt(e.EndRecordOffset - kZip64LocatorLen, loc); !st) return Fail(st.error());
    if (le32(loc) == kZip64LocatorSig) {
      uint64_t recOff = le64(loc + 8);
      uint64_t locOff = e.EndRecordOffset - kZip64LocatorLen;
      if (le32(loc + 4) != 0 || le32(loc + 16) > 1) {
        return ErrorfIs(ErrUnsupported, "zip: multi-disk archives are not supported");
      }
      // recOff is a number taken from the file. Testing recOff > locOff first keeps the
      // subtraction from wrapping, and the second test makes the 56-byte record end no later than
      // the locator starts.
      if (recOff > locOff || locOff - recOff < kZip64EndLen) return formatErr("zip64 end record outside the archive");
      uint8_t rec[kZip64EndLen];
      if (auto st = src.ReadAt(recOff, rec); !st) return Fail(st.error());
      if (le32(rec) != kZip64EndSig) return formatErr("bad zip64 end record signature");
      e.Zip64 = true;
      e.Zip64RecordOffset = recOff;
      // disk is 16 bits wide. Clamping instead of cutting keeps a disk number such as 0x10000 from
      // turning into 0 and passing the single-disk test below.
      disk = le32(rec + 16) > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(le32(rec + 16));
      cdDisk = le32(rec + 20) > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(le32(rec + 20));
      diskEntries = le64(rec + 24);
      e.Entries = le64(rec + 32);
      e.CentralSize = le64(rec + 40);
      e.CentralOffset = le64(rec + 48);
    }
  }
  if (disk != 0 || cdDisk != 0 || diskEntries != e.Entries) {
    return ErrorfIs(ErrUnsupported, "zip: multi-disk archives are not supported");
  }
  // The directory has to end before the first of the end records. Comparing CentralSize with the
  // remaining room avoids the sum of offset and size, which could overflow with 64-bit values.
  uint64_t limit = e.Zip64 ? e.Zip64RecordOffset : e.EndRecordOffset;
  if (e.CentralOffset > limit || e.CentralSize > limit - e.CentralOffset) {
    return Errorf("zip: not a valid zip file: the central directory (%d bytes at %d) lies outside the archive",
                  e.CentralSize, e.CentralOffset);
  }
  // Each record takes at least 46 bytes: a count the directory cannot hold is
  // refused before anything is sized by it.
  if (e.Entries > e.CentralSize / kCentralLen) {
    return Errorf("zip: not a valid zip file: %d entries cannot fit a central directory of %d bytes", e.Entries,
                  e.CentralSize);
  }
  return e;
}

// The values of a zip64 extra field for the fields that hold their maximum.
Status applyZip64(ByteSpan extra, uint64_t* usize, uint64_t* csize, uint64_t* offset, bool wantDisk,
                  std::string_view name) {
  // A null pointer means that the calling record has no such value: local headers hold no offset,
  // so readLocal passes null for it.
  bool needU = usize && *usize == kMax32, needC = csize && *csize == kMax32, needO = offset && *offset == kMax32;
  if (!needU && !needC && !needO && !wantDisk) return {};
  auto field = FindExtra(extra, kZip64ExtraID);
  if (!field) {
    if (!needU && !needC && !needO) return {};
    return Errorf("zip: entry %q: sizes or offset need a zip64 field, which it lacks", name);
  }
  size_t pos = 0;
  // The field holds only the values whose 32-bit slots are at their maximum, in the order
  // uncompressed size, compressed size, offset. So pos moves only for a value that is needed: when
  // just the offset is at its maximum, it sits at byte 0 of the field, not at byte 16.
  auto take = [&](uint64_t* v, bool need) -> bool {
    if (!need) return true;
    if (pos + 8 > field->size()) return false;
    *v = le64(field->data() + pos);
    pos += 8;
    return true;
  };
  if (!take(usize, needU) || !take(csize, needC) || !take(offset, needO)) {
    return Errorf("zip: entry %q: its zip64 field is too short", name);
  }
  return {};
}

// The names of both headers are compared byte for byte.
Status readLocal(const Source& src, Entry& e, uint64_t areaEnd) {
  // Fills in LocalExtra, LocalFlags, DataOffset and EndOffset, which the overlap check and the
  // content streams rely on. areaEnd is where the central directory starts, and the header, data
  // and descriptor must all end by then.
  const FileHeader& h = e.Header;
  if (e.LocalOffset > areaEnd || areaEnd - e.LocalOffset < kLocalLen) {
    return Errorf("zip: entry %q: its local header lies outside the archive", h.Name);
  }
  uint8_t fixed[kLocalLen];
  if (auto st = src.ReadAt(e.LocalOffset, fixed); !st) return st;
  if (le32(fixed) != kLocalSig) return Errorf("zip: entry %q: bad local header signature", h.Name);
  uint64_t nameLen = le16(fixed + 26), extraLen = le16(fixed + 28);
  uint64_t varStart = e.LocalOffset + kLocalLen;
  // The check above leaves varStart at or below areaEnd, so this subtraction cannot wrap.
  if (nameLen + extraLen > areaEnd - varStart) {
    return Errorf("zip: entry %q: its local header lies outside the archive", h.Name);
  }
  Bytes var(static_cast<size_t>(nameLen + extraLen));
  if (auto st = src.ReadAt(varStart, var); !st) return st;
  if (AsText(ByteSpan(var).first(static_cast<size_t>(nameLen))) != h.Name) {
    return Errorf("zip: entry %q: the local header names it %q", h.Name,
                  AsText(ByteSpan(var).first(static_cast<size_t>(nameLen))));
  }
  e.Header.LocalExtra.assign(var.begin() + static_cast<ptrdiff_t>(nameLen), var.end());
  e.LocalFlags = le16(fixed + 6);
  e.DataOffset = varStart + nameLen + extraLen;
  // Once this holds, DataOffset + CompressedSize is at most areaEnd, so the sum below cannot
  // overflow.
  if (h.CompressedSize > areaEnd - e.DataOffset) {
    return Errorf("zip: entry %q: its %d stored bytes at %d run past the entries' area", h.Name, h.CompressedSize,
                  e.DataOffset);
  }
  uint64_t dataEnd = e.DataOffset + h.CompressedSize;
  if (le16(fixed + 8) != h.Method) {
    return Errorf("zip: entry %q: the local header says method %d, the directory %d", h.Name, le16(fixed + 8),
                  h.Method);
  }
  // How the data reads is said alike in both headers: readers go by either.
  constexpr uint16_t kDataFlags = kFlagEncrypted | kFlagsNotRead;
  // The XOR leaves the bits in which the two headers differ, and the mask ignores differences in
  // the other flags.
  if ((e.LocalFlags ^ h.Flags) & kDataFlags) {
    return Errorf("zip: entry %q: the local header's flags 0x%04X contradict the directory's 0x%04X", h.Name,
                  e.LocalFlags, h.Flags);
  }
  // Only the low byte counts, and it holds the version times ten: 45 is printed as 4.5. Both
  // headers are tested because they may name different versions.
  for (uint16_t version : {h.ReaderVersion, le16(fixed + 4)}) {
    if ((version & 0xFF) > kMaxReaderVersion) {
      return ErrorfIs(ErrUnsupported, "zip: entry %q needs version %d.%d of the format to extract (4.6 is read)",
                      h.Name, (version & 0xFF) / 10, (version & 0xFF) % 10);
    }
  }
  // Without a descriptor the local header must already carry the final CRC-32 and sizes, and the
  // entry ends right after its data.
  if ((e.LocalFlags & kFlagDataDescriptor) == 0) {
    uint64_t cs = le32(fixed + 18), us = le32(fixed + 22);
    if (auto st = applyZip64(e.Header.LocalExtra, &us, &cs, nullptr, false, h.Name); !st) return st;
    if (le32(fixed + 14) != h.CRC32 || cs != h.CompressedSize || us != h.UncompressedSize) {
      return Errorf("zip: entry %q: the local header's CRC-32 or sizes contradict the central directory", h.Name);
    }
    e.EndOffset = dataEnd;
    return {};
  }
  // A data descriptor: signature optional, sizes of 4 or 8 bytes. The form whose
  // values match the directory is the one written.
  uint8_t d[24] = {};
  // The longest form takes 4 + 4 + 8 + 8 = 24 bytes. Close to the directory there may be fewer
  // left, and then only those are read and the longer forms are skipped.
  size_t avail = static_cast<size_t>(std::min<uint64_t>(sizeof d, areaEnd - dataEnd));
  if (auto st = src.ReadAt(dataEnd, std::span<uint8_t>(d, avail)); !st) return st;
  // The four layouts are 16 and 24 bytes with a signature, then 12 and 20 without. The unsigned
  // forms are tried even when the first four bytes equal the signature, since a CRC-32 may happen
  // to have that value.
  for (size_t sig : {size_t{4}, size_t{0}}) {
    if (sig == 4 && (avail < 4 || le32(d) != kDescriptorSig)) continue;
    for (size_t width : {size_t{4}, size_t{8}}) {
      size_t len = sig + 4 + 2 * width;
      if (len > avail) continue;
      const uint8_t* p = d + sig;
      uint64_t cs = width == 4 ? le32(p + 4) : le64(p + 4);
      uint64_t us = width == 4 ? le32(p + 8) : le64(p + 12);
      if (le32(p) == h.CRC32 && cs == h.CompressedSize && us == h.UncompressedSize) {
        e.EndOffset = dataEnd + len;
        return {};
      }
    }
  }
  return Errorf("zip: entry %q: its data descriptor is missing or contradicts the central directory", h.Name);
}

// Hands out a fixed range of the source just as it is stored. A read of 0 bytes means that the
// range is used up or that out was empty.
class RawReader final : public EntryReader {
 public:
  RawReader(const Source& src, uint64_t offset, uint64_t n) : src_(src), off_(offset), left_(n) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), left_));
    if (n == 0) return size_t{0};
    if (auto st = src_.ReadAt(off_, out.first(n)); !st) return Fail(st.error());
    // The position moves only after a successful read, so off_ and left_ keep describing the same
    // unread range.
    off_ += n;
    left_ -= n;
    return n;
  }

 private:
  const Source& src_;
  uint64_t off_, left_;
};

// The content of a stored or deflated entry, checked against its length and
// CRC-32 at the end.
class ContentReader final : public EntryReader {
 public:
  // Keeps references to the source and to the entry's header, so both must outlive this reader.
  // init has to succeed before the first Read, because a deflated entry is read through z_, which
  // init sets.
  ContentReader(const Source& src, const Entry& e) : raw_(src, e.DataOffset, e.Header.CompressedSize), h_(e.Header) {}

  Status init() {
    if (h_.Method == kDeflate) {
      auto z = Flate::Open(Flate::Kind::RawInflate);
      if (!z) {
        if (z.error().Is(ErrModuleUnavailable)) return Errorf("zip: %q: %w", h_.Name, z.error());
        return Errorf("zip: %q: cannot start inflating", h_.Name);
      }
      z_.emplace(std::move(*z));
      in_.resize(64 << 10);
    } else if (h_.CompressedSize != h_.UncompressedSize) {
      return Errorf("zip: %q: a stored entry whose sizes differ (%d and %d)", h_.Name, h_.CompressedSize,
                    h_.UncompressedSize);
    }
    return {};
  }

  // Callers must read until they get 0 to have the content checked. A stored entry is verified on
  // the read that delivers its last byte, but a deflated one only on the following read, which
  // yields nothing. A failed check returns an error in place of the count.
  Result<size_t> Read(std::span<uint8_t> out) override {
    if (done_ || out.empty()) return size_t{0};
    size_t n = 0;
    if (h_.Method == kStore) {
      auto r = raw_.Read(out);
      if (!r) return r;
      n = *r;
    } else {
      auto r = inflateSome(out);
      if (!r) return r;
      n = *r;
    }
    // total_ grows only after this test, so it stays at or below the declared size and the
    // subtraction cannot wrap.
    if (n > h_.UncompressedSize - total_) {
      return Errorf("zip: %q: the content is longer than its declared %d bytes", h_.Name, h_.UncompressedSize);
    }
    auto crc = CRC32(crc_, ByteSpan(out.data(), n));
    if (!crc) return Errorf("zip: %q: %w", h_.Name, crc.error());
    crc_ = *crc;
    total_ += n;
    if (n == 0 || (h_.Method == kStore && total_ == h_.UncompressedSize)) {
      if (total_ != h_.UncompressedSize) {
        return Errorf("zip: %q: the content ends after %d of its declared %d bytes", h_.Name, total_,
                      h_.UncompressedSize);
      }
      if (crc_ != h_.CRC32) return Errorf("zip: %q: checksum error", h_.Name);
      done_ = true;
    }
    return n;
  }

 private:
  Result<size_t> inflateSome(std::span<uint8_t> out) {
    // Bytes may arrive together with the end of the stream; the next call then returns 0 here,
    // which triggers the final checks in Read.
    if (streamEnd_) return size_t{0};
    // Never more than one byte past the declared size, which is enough to tell.
    uint64_t room = h_.UncompressedSize - total_ + 1;
    // With 10 bytes declared and 4 already made, room is 7, and a seventh byte makes Read report
    // content that is too long. room is at least 1 and out is not empty, so want is never 0: a
    // result of 0 can only mean that the deflate stream has ended.
    const size_t want = static_cast<size_t>(std::min<uint64_t>({out.size(), room, 1u << 30}));
    size_t made = 0;
    while (made < want) {
      if (inPos_ == inLen_) {
        auto r = raw_.Read(in_);
        if (!r) return Fail(r.error());
        if (*r == 0) {
          // Bytes already inflated are handed over first. The next call again finds no input, has
          // made nothing, and reports the early end.
          if (made != 0) break;
          return Errorf("zip: %q: the compressed data ends early", h_.Name);
        }
        inPos_ = 0;
        inLen_ = *r;
      }
      Flate::Step st = z_->Run(ByteSpan(in_.data() + inPos_, inLen_ - inPos_), out.subspan(made, want - made));
      inPos_ += st.read;
      made += st.written;
      if (st.code == Flate::Code::End) {
        streamEnd_ = true;
        break;
      }
      // No progress with all input used up only means that the inflater needs the next block. With
      // input still left it is an error, caught by the line below.
      if (st.code == Flate::Code::NoProgress && inPos_ == inLen_) continue;
      if (st.code != Flate::Code::Ok) return Errorf("zip: %q: bad deflate data", h_.Name);
    }
    return made;
  }

  RawReader raw_;
  const FileHeader& h_;
  std::optional<Flate> z_;
  // streamEnd_ is set when the inflater reports its end, done_ only after the length and CRC-32
  // have matched.
  bool streamEnd_ = false, done_ = false;
  Bytes in_;
  // in_ from inPos_ up to inLen_ holds compressed bytes that were read but not yet inflated; they
  // carry over to the next call.
  size_t inPos_ = 0, inLen_ = 0;
  uint64_t total_ = 0;
  uint32_t crc_ = 0;
};

}  // namespace

// A trailing slash decides at once. Otherwise the high byte of CreatorVersion tells how
// ExternalAttrs is laid out: 0x0314 gives 3, and attributes of 0x41ED0000 then give the mode
// 040755, a directory.
bool FileHeader::IsDir() const {
  if (!Name.empty() && Name.back() == '/') return true;
  switch (CreatorVersion >> 8) {
    case 3:   // Unix
    case 19:  // macOS
      return ((ExternalAttrs >> 16) & S_IFMT) == S_IFDIR;
    case 0:   // MS-DOS
    case 11:  // NTFS
    case 14:  // VFAT
      return (ExternalAttrs & 0x10) != 0;
    default:
      return false;
  }
}

// Walks fields of a 2-byte id, a 2-byte length and the data, and returns the data of the first
// match. The result is a view into extra and is valid only as long as those bytes are. A field
// that claims more than is left ends the search, so matches behind it are not found.
std::optional<ByteSpan> FindExtra(ByteSpan extra, uint16_t id) {
  size_t pos = 0;
  while (pos + 4 <= extra.size()) {
    uint16_t fid = le16(&extra[pos]);
    size_t len = le16(&extra[pos + 2]);
    if (len > extra.size() - pos - 4) return std::nullopt;
    if (fid == id) return extra.subspan(pos + 4, len);
    pos += 4 + len;
  }
  return std::nullopt;
}

// Drops every field with this id, not just the first, and copies the others in their order.
Bytes RemoveExtra(ByteSpan extra, uint16_t id) {
  Bytes out;
  size_t pos = 0;
  while (pos + 4 <= extra.size()) {
    uint16_t fid = le16(&extra[pos]);
    size_t len = le16(&extra[pos + 2]);
    if (len > extra.size() - pos - 4) break;
    if (fid != id) out.insert(out.end(), extra.begin() + pos, extra.begin() + pos + 4 + len);
    pos += 4 + len;
  }
  // A malformed tail is kept as it stood.
  out.insert(out.end(), extra.begin() + pos, extra.end());
  return out;
}

Result<std::shared_ptr<const Source>> OpenFileSource(const std::string& path) {
  return base::OpenFileSource(path, kNames);
}

std::shared_ptr<const Source> MemorySource(ByteSpan data) { return base::MemorySource(data, kNames); }

Result<Reader> Reader::OpenFile(const std::string& path) {
  auto src = OpenFileSource(path);
  if (!src) return Fail(src.error());
  return Open(std::move(*src));
}

Result<Reader> Reader::OpenBytes(ByteSpan data) { return Open(MemorySource(data)); }

Result<Reader> Reader::Open(std::shared_ptr<const Source> src) {
  Reader r;
  r.src_ = std::move(src);
  const Source& s = *r.src_;
  auto end = readEnd(s);
  if (!end) return Fail(end.error());
  r.end_ = std::move(*end);
  const EndOfArchive& e = r.end_;

  // readEnd has shown that the directory lies inside the source, so this allocation is never
  // larger than the archive itself.
  Bytes cd(static_cast<size_t>(e.CentralSize));
  if (auto st = s.ReadAt(e.CentralOffset, cd); !st) return Fail(st.error());
  r.entries_.reserve(static_cast<size_t>(e.Entries));
  size_t pos = 0;
  while (pos < cd.size()) {
    if (cd.size() - pos < kCentralLen || le32(&cd[pos]) != kCentralSig) {
      return Errorf("zip: not a valid zip file: bad central directory record at %d", e.CentralOffset + pos);
    }
    const uint8_t* p = &cd[pos];
    size_t n = le16(p + 28), m = le16(p + 30), k = le16(p + 32);
    // n, m and k are the lengths of the name, the extra field and the comment, which follow the 46
    // fixed bytes in this order. The check has to come before the assignments below, which read
    // that far past p.
    if (n + m + k > cd.size() - pos - kCentralLen) {
      return Errorf("zip: not a valid zip file: central directory record at %d runs past the directory",
                    e.CentralOffset + pos);
    }
    Entry en;
    FileHeader& h = en.Header;
    h.CreatorVersion = le16(p + 4);
    h.ReaderVersion = le16(p + 6);
    h.Flags = le16(p + 8);
    h.Method = le16(p + 10);
    h.ModifiedTime = le16(p + 12);
    h.ModifiedDate = le16(p + 14);
    h.CRC32 = le32(p + 16);
    h.CompressedSize = le32(p + 20);
    h.UncompressedSize = le32(p + 24);
    uint64_t disk = le16(p + 34);
    h.InternalAttrs = le16(p + 36);
    h.ExternalAttrs = le32(p + 38);
    en.LocalOffset = le32(p + 42);
    h.Name.assign(reinterpret_cast<const char*>(p + kCentralLen), n);
    h.Extra.assign(p + kCentralLen + n, p + kCentralLen + n + m);
    h.Comment.assign(reinterpret_cast<const char*>(p + kCentralLen + n + m), k);
    // Needs h.Extra and the 32-bit values in place, as it replaces those at their maximum with the
    // 64-bit ones from the extra field.
    if (auto st = applyZip64(h.Extra, &h.UncompressedSize, &h.CompressedSize, &en.LocalOffset, false, h.Name); !st) {
      return Fail(st.error());
    }
    if (disk != 0 && disk != kMax16) return ErrorfIs(ErrUnsupported, "zip: multi-disk archives are not supported");
    en.CentralOffset = e.CentralOffset + pos;
    en.CentralLength = kCentralLen + n + m + k;
    pos += en.CentralLength;
    r.entries_.push_back(std::move(en));
  }
  // Writers without zip64 keep only the low 16 bits of a larger count.
  uint64_t count = r.entries_.size();
  // For example, 65537 records pass without zip64 when the end record says 1, as 65537 & 0xFFFF is
  // 1. A zip64 count has to match exactly.
  if (e.Zip64 ? count != e.Entries : (count & kMax16) != e.Entries) {
    return Errorf("zip: not a valid zip file: the directory holds %d records, the end record says %d", count,
                  e.Entries);
  }

  for (Entry& en : r.entries_) {
    if (auto st = readLocal(s, en, e.CentralOffset); !st) return Fail(st.error());
  }
  // No two entries share bytes (overlapping entries are a known decompression bomb).
  std::vector<const Entry*> order;
  // These pointers stay valid because nothing is added to entries_ from here on.
  order.reserve(r.entries_.size());
  for (const Entry& en : r.entries_) order.push_back(&en);
  std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) { return a->LocalOffset < b->LocalOffset; });
  for (size_t i = 1; i < order.size(); ++i) {
    // Checking neighbours is enough: an entry that reaches into any later one also reaches into
    // the next, which starts no later. Two records that share a local header fail as well, since
    // every entry ends at least 30 bytes after its start.
    if (order[i - 1]->EndOffset > order[i]->LocalOffset) {
      return Errorf("zip: not a valid zip file: entries %q and %q overlap", order[i - 1]->Header.Name,
                    order[i]->Header.Name);
    }
  }
  return r;
}

// Looks at neither flags nor method, so the stored bytes of an entry can be copied even when Open
// refuses to decode it.
Result<std::unique_ptr<EntryReader>> Reader::OpenRaw(const Entry& e) const {
  return std::unique_ptr<EntryReader>(std::make_unique<RawReader>(*src_, e.DataOffset, e.Header.CompressedSize));
}

Result<std::unique_ptr<EntryReader>> Reader::Open(const Entry& e) const {
  // Refusing here and not while the archive is opened leaves the other entries of such an archive
  // readable.
  if (e.Header.Flags & kFlagEncrypted) {
    return ErrorfIs(ErrUnsupported, "zip: %q: encrypted entries are not supported", e.Header.Name);
  }
  if (e.Header.Flags & kFlagsNotRead) {
    return ErrorfIs(ErrUnsupported, "zip: %q: flags 0x%04X (patched data, strong encryption or a masked header) are "
                    "not supported", e.Header.Name, e.Header.Flags);
  }
  if (e.Header.Method != kStore && e.Header.Method != kDeflate) {
    return ErrorfIs(ErrUnsupported, "zip: %q: unsupported compression method %d", e.Header.Name, e.Header.Method);
  }
  auto c = std::make_unique<ContentReader>(*src_, e);
  if (auto st = c->init(); !st) return Fail(st.error());
  return std::unique_ptr<EntryReader>(std::move(c));
}

Result<Bytes> Reader::ReadAll(const Entry& e, size_t maxBytes) const {
  auto rd = Open(e);
  if (!rd) return Fail(rd.error());
  Bytes out;
  size_t chunk = 64 << 10;
  for (;;) {
    size_t have = out.size();
    // Asks for at most one byte over the limit: with maxBytes at 100 the first read wants 101
    // bytes, and getting them all means the entry is too large. have never exceeds maxBytes here,
    // because a larger result has already returned an error.
    size_t want = std::min(chunk, maxBytes - have + 1);
    out.resize(have + want);
    auto n = (*rd)->Read(std::span<uint8_t>(out.data() + have, want));
    if (!n) return Fail(n.error());
    out.resize(have + *n);
    if (out.size() > maxBytes) return Errorf("zip: %q: %w (more than %d bytes)", e.Header.Name, ErrTooLarge, maxBytes);
    // Only a read of 0 ends the loop, so the stream's length and CRC-32 checks have passed before
    // any data is returned.
    if (*n == 0) return out;
    // The step doubles from 64 KiB up to 16 MiB, so small entries take little memory and large
    // ones need fewer reads.
    chunk = std::min<size_t>(chunk * 2, 16 << 20);
  }
}

}  // namespace tolvane::base::zip
