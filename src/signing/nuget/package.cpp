// The package side of NuGet signing: the end record, the appended signature
// entry and its exact inverse.


#include "base/format.h"
#include "base/strings.h"
#include "base/zip/flate.h"
#include "signing/internal/zipcopy/zipcopy.h"
#include "signing/nuget/internal.h"
#include "signing/signing.h"

namespace tolvane::signing::nuget {

namespace zip = base::zip;

namespace {

// The fixed parts of the three zip records, without name, extra field or comment. With the 14-byte
// name ".signature.p7s" the new local header takes 30 + 14 = 44 bytes and its central record 46 +
// 14 = 60.
constexpr size_t kEOCDSize = 22;
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kCentralHeaderSize = 46;
// 1980-01-01 in MS-DOS form.
constexpr uint16_t kDOSDate1980 = 0x0021;
// A signature is a few kilobytes; anything far larger is not one.
constexpr size_t kMaxSignature = 16u << 20;

// Reads little-endian with no bounds check, so the caller must know that at + 1 lies inside d.
uint16_t u16(base::ByteSpan d, size_t at) { return static_cast<uint16_t>(d[at] | (d[at + 1] << 8)); }
uint32_t u32(base::ByteSpan d, size_t at) {
  // The bytes are widened to unsigned before the shifts; as a plain int, a top byte of 0x80 or
  // more would be shifted into the sign bit.
  return static_cast<uint32_t>(d[at]) | (static_cast<uint32_t>(d[at + 1]) << 8) |
         (static_cast<uint32_t>(d[at + 2]) << 16) | (static_cast<uint32_t>(d[at + 3]) << 24);
}

// Letter case is ignored, so ".SIGNATURE.P7S" counts as a signature too. Detecting, reading,
// stripping and rebuilding share this test and so agree on which entry is meant.
bool isSigName(std::string_view name) { return base::EqualFoldASCII(name, kSignatureName); }

void writeEOCD(base::Bytes& out, uint16_t disk, uint16_t cdDisk, uint16_t onDisk, uint16_t total, uint32_t cdSize,
               uint32_t cdOffset, base::ByteSpan comment) {
  writeU32(out, 0x06054B50);
  writeU16(out, disk);
  writeU16(out, cdDisk);
  writeU16(out, onDisk);
  writeU16(out, total);
  writeU32(out, cdSize);
  writeU32(out, cdOffset);
  writeU16(out, static_cast<uint16_t>(comment.size()));
  out.insert(out.end(), comment.begin(), comment.end());
}

}  // namespace

void writeU16(base::Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void writeU32(base::Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

base::Result<size_t> findEOCD(base::ByteSpan data) {
  if (data.size() >= kEOCDSize) {
    // Scans from the last place a 22-byte record fits down to offset 0. The index starts one too
    // high because it is decremented before use, which lets the loop end at 0 without unsigned
    // wrap-around.
    for (size_t i = data.size() - kEOCDSize + 1; i-- > 0;) {
      if (data[i] != 0x50 || data[i + 1] != 0x4B || data[i + 2] != 0x05 || data[i + 3] != 0x06) continue;
      // A match whose comment would run past the data is passed over and the scan goes on toward
      // the front.
      if (i + kEOCDSize + u16(data, i + 20) <= data.size()) return i;
    }
  }
  return base::Fail("nuget: EOCD not found");
}

// Sign calls this before it asks for a key, and appendZipEntry calls it again for the offsets, so
// both refuse the same packages.
base::Result<endOfCentralDir> readEndOfCentralDir(base::ByteSpan data) {
  auto at = findEOCD(data);
  if (!at) return base::Fail(at.error());
  size_t i = *at;
  endOfCentralDir e;
  e.entries = u16(data, i + 10);
  e.cdSize = u32(data, i + 12);
  e.cdOffset = u32(data, i + 16);
  base::ByteSpan comment = data.subspan(i + kEOCDSize, u16(data, i + 20));
  e.comment.assign(comment.begin(), comment.end());
  // The Zip64 locator is 20 bytes long and sits directly before the end record. The test on i
  // comes first because i - 20 would wrap for a record nearer the start.
  if (i >= 20 && u32(data, i - 20) == 0x07064B50) {
    return base::Errorf("Zip64 packages cannot be signed: %w", ErrUnsupportedInput);
  }
  // A count of 0xFFFF is the Zip64 marker, so the count after adding one must stay below it: 65533
  // entries become 65534 and fit, while 65534 would become 65535.
  if (e.entries >= 0xFFFE) {
    return base::Errorf("package has %d entries; adding the signature would need Zip64, which tolvane does not "
                        "write: %w",
                        e.entries, ErrUnsupportedInput);
  }
  return e;
}

// The sum is where the new end record will start, so the new directory offset and size are below
// the limit as well. 0xFFFFFFFF itself is refused because it marks Zip64: 0xFFFFFFF0 + 0xE passes,
// 0xFFFFFFF0 + 0xF does not.
base::Status fitsZip32(uint64_t cdOffset, uint64_t cdSize, uint64_t added) {
  if (cdOffset + cdSize + added < 0xFFFFFFFFull) return {};
  return base::Errorf("the signed package would need Zip64, which tolvane does not write: %w", ErrUnsupportedInput);
}

// Puts the new local entry where the central directory began and moves the directory behind it.
// Entries before that point keep their offsets, so the old directory records can be copied
// unchanged.
base::Result<base::Bytes> appendZipEntry(base::ByteSpan pkg, std::string_view name, base::ByteSpan data) {
  auto eocd = readEndOfCentralDir(pkg);
  if (!eocd) return base::Fail(eocd.error());
  // Added in 64 bits, since two 32-bit fields could wrap to a small sum. The copies below rely on
  // this range being inside pkg.
  if (pkg.size() < uint64_t{eocd->cdOffset} + eocd->cdSize) {
    return base::Errorf("the central directory (%d bytes at %d) lies outside the package", eocd->cdSize,
                        eocd->cdOffset);
  }
  // Both sizes are narrowed to their field widths below, so larger values must be stopped here.
  if (name.size() > 0xFFFF || data.size() > 0xFFFFFFFFull) {
    return base::Errorf("the signed package would need Zip64, which tolvane does not write: %w",
                        ErrUnsupportedInput);
  }
  auto crc32 = base::zip::CRC32(0, data);
  if (!crc32) return base::Fail(crc32.error());
  const uint32_t crc = *crc32;
  const uint32_t n = static_cast<uint32_t>(data.size());
  const uint16_t nameLen = static_cast<uint16_t>(name.size());

  // local: sig | need 20 | flags 0 | stored | time 0 | date 1980-01-01 | crc | n | n | name len | 0 | name | data
  base::Bytes local;
  local.reserve(kLocalHeaderSize + name.size());
  writeU32(local, 0x04034B50);
  writeU16(local, 20);
  writeU16(local, 0);
  writeU16(local, zip::kStore);
  writeU16(local, 0);
  writeU16(local, kDOSDate1980);
  writeU32(local, crc);
  writeU32(local, n);
  writeU32(local, n);
  writeU16(local, nameLen);
  writeU16(local, 0);
  local.insert(local.end(), name.begin(), name.end());

  base::Bytes central;
  central.reserve(kCentralHeaderSize + name.size());
  writeU32(central, 0x02014B50);
  writeU16(central, 20);
  writeU16(central, 20);
  writeU16(central, 0);
  writeU16(central, zip::kStore);
  writeU16(central, 0);
  writeU16(central, kDOSDate1980);
  writeU32(central, crc);
  writeU32(central, n);
  writeU32(central, n);
  writeU16(central, nameLen);
  writeU16(central, 0);  // extra
  writeU16(central, 0);  // comment
  writeU16(central, 0);  // disk
  writeU16(central, 0);  // internal attributes
  writeU32(central, 0);  // external attributes
  // The new entry's local header starts at the old directory offset.
  writeU32(central, eocd->cdOffset);
  central.insert(central.end(), name.begin(), name.end());

  // For a signature of 2000 bytes this is 44 + 2000 = 2044, and the directory grows by 60. The
  // check must precede the 32-bit casts in the writeEOCD call.
  const uint64_t localLen = local.size() + data.size();
  if (auto st = fitsZip32(eocd->cdOffset, eocd->cdSize, localLen + central.size()); !st) {
    return base::Fail(st.error());
  }

  base::Bytes out;
  out.reserve(static_cast<size_t>(eocd->cdOffset + localLen + eocd->cdSize + central.size() + kEOCDSize +
                                  eocd->comment.size()));
  out.insert(out.end(), pkg.begin(), pkg.begin() + eocd->cdOffset);
  out.insert(out.end(), local.begin(), local.end());
  out.insert(out.end(), data.begin(), data.end());
  base::ByteSpan cd = pkg.subspan(eocd->cdOffset, eocd->cdSize);
  out.insert(out.end(), cd.begin(), cd.end());
  out.insert(out.end(), central.begin(), central.end());
  // Cannot overflow: readEndOfCentralDir lets through at most 65533 entries.
  const uint16_t total = static_cast<uint16_t>(eocd->entries + 1);
  writeEOCD(out, 0, 0, total, total, static_cast<uint32_t>(eocd->cdSize + central.size()),
            static_cast<uint32_t>(eocd->cdOffset + localLen), eocd->comment);
  return out;
}

bool hasSig(const zip::Reader& r) {
  for (const zip::Entry& e : r.Entries()) {
    if (isSigName(e.Header.Name)) return true;
  }
  return false;
}

// A missing, unreadable or empty entry gives the same empty result, so Verify asks hasSig first to
// tell "not signed" from a signature it cannot read.
base::Bytes extractSig(const zip::Reader& r) {
  for (const zip::Entry& e : r.Entries()) {
    if (!isSigName(e.Header.Name)) continue;
    auto data = r.ReadAll(e, kMaxSignature);
    return data ? std::move(*data) : base::Bytes{};
  }
  return {};
}

// Writes a new archive without any entry of the signature name, keeping the order of the others
// and the comment. Sign hashes this output, not the file it was made from.
base::Result<base::Bytes> stripSignature(const zip::Reader& r) {
  base::Bytes out;
  zip::BufferSink sink(out);
  zip::Writer w(sink);
  if (auto st = w.SetComment(r.Comment()); !st) return base::Fail(st.error());
  for (const zip::Entry& e : r.Entries()) {
    if (isSigName(e.Header.Name)) continue;
    if (auto st = internal::zipcopy::Entry(w, r, e); !st) return base::Fail(st.error());
  }
  if (auto st = w.Close(); !st) return base::Fail(st.error());
  return out;
}

// Undoes appendZipEntry byte for byte, because the hash in the signature covers the exact unsigned
// package. Any layout that function would not produce is refused rather than repaired.
base::Result<base::Bytes> rebuildUnsigned(base::ByteSpan pkg, const zip::Reader& r) {
  const zip::EndOfArchive& end = r.End();
  if (end.Zip64) return base::Fail("nuget: a zip64 package is not the form these signatures are appended to");
  const zip::Entry* sig = nullptr;
  for (const zip::Entry& e : r.Entries()) {
    if (isSigName(e.Header.Name)) {
      sig = &e;
      break;
    }
  }
  if (!sig) return base::Fail("not signed");
  const uint64_t cdEnd = end.CentralOffset + end.CentralSize;
  // The search above stops at the first match, so a package with two signature entries fails here
  // as well.
  if (sig != &r.Entries().back() || sig->CentralOffset + sig->CentralLength != cdEnd) {
    return base::Fail("nuget: the signature entry is not the last central-directory record");
  }
  // A gap between the signature data and the directory would be dropped from the rebuilt package
  // and so escape the hash.
  if (sig->EndOffset != end.CentralOffset) {
    return base::Fail("nuget: the signature entry does not end where the central directory begins");
  }
  // Bytes between the central directory and the end record, or after the end
  // record and its comment, would be covered by nothing.
  const uint64_t fileEnd = end.EndRecordOffset + kEOCDSize + end.Comment.size();
  if (end.EndRecordOffset != cdEnd || fileEnd != pkg.size()) {
    // One byte appended to the file gives 0 + 1 = 1. The conditional keeps the unsigned
    // subtraction from wrapping when the file is not longer than expected.
    uint64_t extra = (end.EndRecordOffset - cdEnd) + (pkg.size() > fileEnd ? pkg.size() - fileEnd : 0);
    return base::Errorf("nuget: %d bytes of the package lie outside the signed package", extra);
  }
  const size_t eocdAt = static_cast<size_t>(end.EndRecordOffset);
  // Both counts are lowered by one below, and 0 would wrap to 65535.
  if (u16(pkg, eocdAt + 8) == 0 || u16(pkg, eocdAt + 10) == 0) {
    return base::Fail("nuget: the end record counts no entries");
  }
  base::Bytes out;
  out.reserve(static_cast<size_t>(sig->LocalOffset + (sig->CentralOffset - end.CentralOffset)) + kEOCDSize +
              end.Comment.size());
  // Keeps what precedes the signature's local header, then the directory records that precede its
  // own record.
  out.insert(out.end(), pkg.begin(), pkg.begin() + static_cast<long>(sig->LocalOffset));
  out.insert(out.end(), pkg.begin() + static_cast<long>(end.CentralOffset),
             pkg.begin() + static_cast<long>(sig->CentralOffset));
  // The directory offset goes back to the signature's LocalOffset, since that is where the
  // directory stood before. Disk numbers are copied from the file so that the rebuilt record
  // repeats them.
  writeEOCD(out, u16(pkg, eocdAt + 4), u16(pkg, eocdAt + 6), static_cast<uint16_t>(u16(pkg, eocdAt + 8) - 1),
            static_cast<uint16_t>(u16(pkg, eocdAt + 10) - 1),
            static_cast<uint32_t>(end.CentralSize - sig->CentralLength), static_cast<uint32_t>(sig->LocalOffset),
            end.Comment);
  return out;
}

}  // namespace tolvane::signing::nuget
