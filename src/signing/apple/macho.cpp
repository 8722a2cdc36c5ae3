/*
 * Parses thin and fat Mach-O images, finds their code, segments and signature, checks them before
 * signing and rewrites their load commands for a new signature. parseMachOSpan turns bytes into a
 * MachOFile, whose queries step over the load commands through walk. ImageFile::Open loads headers
 * and signatures and can leave the code on disk, to be fetched through readAt or viewAt.
 * headerReach ties the two together: a query that reads further into the commands must be
 * accounted for there, or it may see zeros instead of the file's bytes.
 */
#include "signing/apple/macho.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/file.h"
#include "base/format.h"
#include "signing/apple/plist.h"
#include "signing/signing.h"

namespace tolvane::signing::apple {
namespace {

constexpr uint32_t LC_SEGMENT = 0x1;
constexpr uint32_t LC_SEGMENT_64 = 0x19;
constexpr uint32_t LC_CODE_SIGNATURE = 0x1D;
constexpr uint32_t kSuperBlobMagic = 0xFADE0CC0;
constexpr uint32_t kCodeDirectoryMagic = 0xFADE0C02;

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
uint32_t be32At(base::ByteSpan b, uint64_t off) { return be32(b.data() + off); }

void putBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

// A name that fills its 16-byte field has no terminator, so the field is taken whole and trailing
// zeros are stripped. The caller has already checked that the field lies inside the image.
std::string segName(base::ByteSpan data, uint64_t off) {
  std::string n(reinterpret_cast<const char*>(data.data() + off + 8), 16);
  while (!n.empty() && n.back() == '\0') n.pop_back();
  return n;
}

// Writes in an image's byte order.
struct writer {
  std::span<uint8_t> b;
  bool bigEndian;
  void u32(uint64_t off, uint32_t v) const {
    // i counts bytes in file order: big-endian shifts by 24, 16, 8, 0 and little-endian by 0, 8,
    // 16, 24. Bounds are not checked here, so callers settle them first.
    for (int i = 0; i < 4; ++i) b[off + size_t(i)] = uint8_t(v >> (bigEndian ? 8 * (3 - i) : 8 * i));
  }
  void u64(uint64_t off, uint64_t v) const {
    for (int i = 0; i < 8; ++i) b[off + size_t(i)] = uint8_t(v >> (bigEndian ? 8 * (7 - i) : 8 * i));
  }
};

// pread until `len` bytes are read; the end of the file before that is a
// file that changed since its size was taken.
base::Status preadFull(int fd, uint8_t* dst, uint64_t off, size_t len, const std::string& path) {
  size_t got = 0;
  while (got < len) {
    ssize_t k = ::pread(fd, dst + got, len - got, off_t(off + got));
    // A signal can interrupt a read before it delivers anything. A short read is no error either:
    // the loop goes on at off + got until the range is full.
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return base::Fail(base::PathErr("read", path, errno));
    if (k == 0) return base::Errorf("read %s: %w", path, ErrFileChanged);
    got += size_t(k);
  }
  return {};
}

// The name becomes one path component under Contents/MacOS, so separators and the two dot names
// are refused, as is a NUL, which would cut the path short in the system call.
bool plainFileName(std::string_view n) {
  if (n.empty() || n == "." || n == ".." || n.find('/') != std::string_view::npos ||
      n.find('\\') != std::string_view::npos || n.find('\0') != std::string_view::npos) {
    return false;
  }
  return true;
}

}  // namespace

// Descriptions for the refusal in existingMetadata. A slot that is neither handled there nor
// listed here is refused too, with its number in place of a description.
const std::map<uint32_t, std::string> unpreservedSlots = {
    {4, "application-specific data"},
    {6, "representation-specific data"},
    {8, "a launch constraint on itself"},
    {9, "a launch constraint on its parent"},
    {10, "a launch constraint on its responsible process"},
    {11, "a library load constraint"},
};

// Reads in the image's own byte order without a bounds check. Callers compare the offset with
// data.size() first; the fixed header fields are covered by the 28-byte minimum in parseMachOSpan.
uint32_t MachOFile::u32(uint64_t off) const {
  const uint8_t* p = data.data() + off;
  if (bigEndian) return be32(p);
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t MachOFile::u64(uint64_t off) const {
  uint64_t lo = u32(off), hi = u32(off + 4);
  return bigEndian ? (lo << 32 | hi) : (hi << 32 | lo);
}

// Calls fn with the offset, type and size of successive load commands until fn returns false, the
// commands run out or a head no longer fits. Just the 8-byte head is known to lie inside the
// image, so fn must check the bounds of what it reads beyond that. fn runs before the size is
// judged, so a command with cmdsize 0 is still visited once.
template <typename F>
void MachOFile::walk(F fn) const {
  // A command holds at least its 8-byte head, so a walk of more steps than the
  // image has bytes only revisits commands: it is cut there, and after a cmdsize of
  // 0, which would meet the same command on every further step.
  const uint64_t steps = std::min<uint64_t>(ncmds, data.size());
  uint32_t off = headerSize;
  for (uint64_t i = 0; i < steps; ++i) {
    if (uint64_t(off) + 8 > data.size()) return;
    uint32_t cmd = u32(off), cmdsize = u32(off + 4);
    if (!fn(off, cmd, cmdsize)) return;
    if (cmdsize == 0) return;
    off += cmdsize;
  }
}

// Returns the furthest end of the commands met and how many were met. The maximum is kept because
// the 32-bit offset in walk can wrap and step backwards.
std::pair<uint64_t, uint64_t> MachOFile::commandsExtent() const {
  uint64_t end = headerSize, met = 0;
  walk([&](uint64_t off, uint32_t, uint32_t cmdsize) {
    end = std::max<uint64_t>(end, off + std::max<uint64_t>(cmdsize, 8));
    ++met;
    return true;
  });
  return {end, met};
}

// Tells how many leading bytes the queries read when the first `known` bytes are loaded. A result
// within `known` means the commands were followed to their end. A larger one asks for at least
// that much, and can grow on the next call, when more commands are visible.
uint64_t MachOFile::headerReach(uint64_t known) const {
  const uint64_t size = data.size();
  // Every read below is guarded by the image's size, so none reaches past it.
  uint64_t reach = std::min<uint64_t>(size, 24);
  const uint32_t end = headerSize + sizeOfCmds;  // wraps as checkSignable's does
  // checkSignable looks at the 16 bytes behind the commands for zero padding, so they count as
  // read.
  if (uint64_t(end) + 16 <= size) reach = std::max<uint64_t>(reach, uint64_t(end) + 16);
  walk([&](uint64_t off, uint32_t cmd, uint32_t) {
    // These lengths match the bounds checks of the queries. A 64-bit segment command at 32 with
    // two sections reaches 32 + 72 + 2 * 80 = 264.
    uint64_t r = off + 8;
    if (cmd == LC_CODE_SIGNATURE) r = off + 16;
    if (cmd == LC_SEGMENT) r = off + 56;
    if (cmd == LC_SEGMENT_64) r = off + 72;
    reach = std::max(reach, std::min(r, size));
    // Bytes beyond `known` may not be loaded and would read as zeros, so the section count is not
    // looked at yet.
    if (reach > known) return false;
    if (cmd == LC_SEGMENT_64 && off + 72 <= size) {
      // firstDataOffset reads section records while whole ones fit the image.
      const uint64_t fit = (size - (off + 72)) / 80;
      reach = std::max(reach, off + 72 + 80 * std::min<uint64_t>(u32(off + 64), fit));
    }
    return reach <= known;
  });
  return reach;
}

// In a sparse image the code was left unread, so it comes from the file, with fileOffset turning
// an offset in the slice into one in the file. The range must lie inside the image; the copy from
// memory does not check it.
base::Status MachOFile::readAt(uint8_t* dst, uint64_t off, size_t len) const {
  if (!file || !file->sparse()) {
    std::copy_n(data.begin() + ptrdiff_t(off), len, dst);
    return {};
  }
  return preadFull(file->fd(), dst, fileOffset + off, len, file->path());
}

// The view points into the image when the bytes are in memory, otherwise into `scratch`, where it
// lasts until that buffer is used again. The buffer grows but never shrinks, so repeated calls can
// share one allocation.
base::Result<base::ByteSpan> MachOFile::viewAt(uint64_t off, size_t len, base::Bytes& scratch) const {
  if (!file || !file->sparse()) return data.subspan(size_t(off), len);
  if (scratch.size() < len) scratch.resize(len);
  if (auto st = readAt(scratch.data(), off, len); !st) return base::Fail(st.error());
  return base::ByteSpan(scratch).first(len);
}

uint32_t MachOFile::cpuType() const { return u32(4); }
bool MachOFile::isExecutable() const { return u32(12) == 2; }

bool MachOFile::HasCodeSignature() const {
  bool found = false;
  walk([&](uint64_t, uint32_t cmd, uint32_t) {
    found = cmd == LC_CODE_SIGNATURE;
    return !found;
  });
  return found;
}

// {0, 0} stands for no signature command. Unlike HasCodeSignature, this wants 16 bytes of the
// command inside the image, so the two can differ on a truncated one.
std::pair<uint32_t, uint32_t> MachOFile::FindCodeSignatureLC() const {
  std::pair<uint32_t, uint32_t> out{0, 0};
  walk([&](uint64_t off, uint32_t cmd, uint32_t) {
    if (cmd == LC_CODE_SIGNATURE && off + 16 <= data.size()) {
      out = {u32(off + 8), u32(off + 12)};
      return false;
    }
    return true;
  });
  return out;
}

// The code ends where the signature starts. Without a signature it ends with __LINKEDIT, for
// example at 0x8000 + 0x1234 = 0x9234, and without either it is the whole image. The walk goes on
// past __LINKEDIT because a signature command found later takes precedence.
uint32_t MachOFile::findCodeSize() const {
  std::optional<uint32_t> sig;
  uint32_t linkEnd = 0;
  walk([&](uint64_t off, uint32_t cmd, uint32_t) {
    if (cmd == LC_CODE_SIGNATURE && off + 12 <= data.size()) {
      sig = u32(off + 8);
      return false;
    }
    if (cmd == LC_SEGMENT_64 && off + 72 <= data.size() && segName(data, off) == "__LINKEDIT") {
      linkEnd = std::max(linkEnd, uint32_t(u64(off + 40) + u64(off + 48)));
    } else if (cmd == LC_SEGMENT && off + 56 <= data.size() && segName(data, off) == "__LINKEDIT") {
      linkEnd = std::max(linkEnd, u32(off + 32) + u32(off + 36));
    }
    return true;
  });
  if (sig) return *sig;
  return linkEnd != 0 ? linkEnd : uint32_t(data.size());
}

// Returns the file offset and file size, not addresses. __TEXT usually starts at offset 0, so a
// missing segment is told by its size of 0.
std::pair<uint64_t, uint64_t> MachOFile::textSegment() const {
  std::pair<uint64_t, uint64_t> out{0, 0};
  walk([&](uint64_t off, uint32_t cmd, uint32_t) {
    if (cmd == LC_SEGMENT_64 && off + 56 <= data.size() && segName(data, off) == "__TEXT") {
      out = {u64(off + 40), u64(off + 48)};
      return false;
    }
    if (cmd == LC_SEGMENT && off + 40 <= data.size() && segName(data, off) == "__TEXT") {
      out = {u32(off + 32), u32(off + 36)};
      return false;
    }
    return true;
  });
  return out;
}

// The lowest file offset that holds content, which limits the room for another load command.
// Segments at offset 0 are skipped because __TEXT covers the header and the commands themselves;
// its sections then give the limit. With no content found, the image size is returned.
uint64_t MachOFile::firstDataOffset() const {
  uint64_t low = data.size();
  walk([&](uint64_t off, uint32_t cmd, uint32_t) {
    if (cmd != LC_SEGMENT_64 || off + 72 > data.size()) return true;
    uint64_t fileoff = u64(off + 40), filesize = u64(off + 48);
    if (fileoff != 0 && filesize != 0 && fileoff < low) low = fileoff;
    uint32_t nsects = u32(off + 64);
    for (uint64_t s = 0; s < nsects; ++s) {
      uint64_t sec = off + 72 + 80 * s;
      if (sec + 80 > data.size()) break;
      uint32_t type = u32(sec + 64) & 0xFF;
      if (type == 1 || type == 12 || type == 18) continue;
      uint64_t size = u64(sec + 40);
      uint32_t foff = u32(sec + 48);
      if (size != 0 && foff != 0 && foff < low) low = foff;
    }
    return true;
  });
  return low;
}

namespace {

// Cuts at the first NUL, where segName strips trailing ones, so bytes behind a terminator stay out
// of the error messages.
std::string fixedName(base::ByteSpan data, uint64_t at) {
  std::string n(reinterpret_cast<const char*>(data.data() + at), 16);
  if (auto z = n.find('\0'); z != std::string::npos) n.resize(z);
  return n;
}

}  // namespace

// Returns the first fault found, where walk just stops quietly at damage. The 32-bit fields are
// widened before they are added, so their sums cannot wrap.
base::Status MachOFile::checkStructure() const {
  // 32-bit images are refused whole as unsupported, not read further.
  if (!is64) return {};
  const uint64_t size = data.size();
  const uint64_t end = uint64_t(headerSize) + sizeOfCmds;
  if (end > size) return base::Errorf("malformed: sizeofcmds %d reaches past the end of the file", sizeOfCmds);
  uint64_t off = headerSize;
  for (uint64_t i = 0; i < ncmds; ++i) {
    if (off + 8 > end) {
      return base::Errorf("malformed: ncmds %d: load command %d lies past sizeofcmds (%d)", ncmds, i, sizeOfCmds);
    }
    const uint32_t cmd = u32(off), cmdsize = u32(off + 4);
    if (cmdsize < 8) return base::Errorf("malformed: load command %d cmdsize %d is less than 8", i, cmdsize);
    if (cmdsize % (is64 ? 8 : 4) != 0) {
      return base::Errorf("malformed: load command %d cmdsize %d is not a multiple of %d", i, cmdsize, is64 ? 8 : 4);
    }
    if (off + cmdsize > end) {
      return base::Errorf("malformed: load command %d cmdsize %d extends past sizeofcmds (%d)", i, cmdsize, sizeOfCmds);
    }
    if (cmd == LC_SEGMENT_64) {
      if (cmdsize < 72) return base::Errorf("malformed: LC_SEGMENT_64 command %d cmdsize %d is less than 72", i, cmdsize);
      const std::string name = fixedName(data, off + 8);
      const uint64_t fileoff = u64(off + 40), filesize = u64(off + 48);
      const uint32_t nsects = u32(off + 64);
      // fileoff is compared first, so size - fileoff cannot go below zero; adding the two 64-bit
      // fields instead could wrap.
      if (fileoff > size || filesize > size - fileoff) {
        return base::Errorf("malformed: segment %s fileoff %d + filesize %d extends past the end of the file (%d bytes)",
                            name, fileoff, filesize, size);
      }
      // Two sections need 72 + 160 = 232 bytes. As the command was found to fit sizeofcmds, this
      // also bounds the section reads in the loop below.
      if (72 + 80 * uint64_t(nsects) > cmdsize) {
        return base::Errorf("malformed: segment %s nsects %d does not fit its cmdsize %d", name, nsects, cmdsize);
      }
      for (uint64_t k = 0; k < nsects; ++k) {
        const uint64_t sec = off + 72 + 80 * k;
        const uint32_t type = u32(sec + 64) & 0xFF;
        if (type == 1 || type == 12 || type == 18) continue;  // zero-fill: no file bytes
        const uint64_t secsize = u64(sec + 40), secoff = u32(sec + 48);
        if (secsize != 0 && (secoff > size || secsize > size - secoff)) {
          return base::Errorf("malformed: section %s,%s offset %d + size %d extends past the end of the file (%d bytes)",
                              fixedName(data, sec + 16), fixedName(data, sec), secoff, secsize, size);
        }
      }
    }
    if (cmd == LC_CODE_SIGNATURE) {
      if (cmdsize != 16) return base::Errorf("malformed: LC_CODE_SIGNATURE cmdsize %d is not 16", cmdsize);
      const uint64_t dataoff = u32(off + 8), datasize = u32(off + 12);
      if (dataoff + datasize > size) {
        return base::Errorf("malformed: LC_CODE_SIGNATURE dataoff %d + datasize %d extends past the end of the file (%d bytes)",
                            dataoff, datasize, size);
      }
      if (dataoff + datasize < size) {
        return base::Errorf("malformed: %d bytes after the code signature are covered by no hash", size - dataoff - datasize);
      }
      if (datasize >= 12 && be32At(data.subspan(size_t(dataoff)), 0) == kSuperBlobMagic) {
        const base::ByteSpan sb = data.subspan(size_t(dataoff), size_t(datasize));
        const uint64_t length = be32At(sb, 4), count = be32At(sb, 8);
        if (length < 12 || length > datasize) {
          return base::Errorf("malformed: code signature SuperBlob length %d does not fit its %d bytes", length, datasize);
        }
        // Index entries take 8 bytes each from offset 12, so a length of 100 allows (100 - 12) / 8
        // = 11 of them. This also bounds the loop below.
        if (count > (length - 12) / 8) {
          return base::Errorf("malformed: code signature SuperBlob count %d does not fit its length %d", count, length);
        }
        for (uint64_t k = 0; k < count; ++k) {
          const uint64_t at = be32At(sb, size_t(12 + 8 * k + 4));
          // A blob may not start inside the index and needs room for its 8-byte head. With a count
          // of 2, offsets start at 12 + 16 = 28.
          if (at < 12 + 8 * count || at + 8 > length) {
            return base::Errorf("malformed: code signature SuperBlob index %d offset %d lies outside the blob", k, at);
          }
        }
      }
    }
    off += cmdsize;
  }
  return {};
}

// A signed image already has its load command, so what matters is whether its metadata can be
// carried over. An unsigned one needs room for a new 16-byte command, and its code has to reach to
// the end of the image.
base::Status MachOFile::checkSignable() const {
  if (!is64) return base::Errorf("%w: 32-bit Mach-O is not supported", ErrUnsupportedInput);
  if (HasCodeSignature()) {
    auto md = existingMetadata();
    if (!md) return base::Fail(md.error());
    return {};
  }
  if (codeSize != data.size()) {
    return base::Errorf("%w: %d bytes follow the __LINKEDIT segment and would be lost", ErrUnsupportedInput,
                        int64_t(data.size()) - int64_t(codeSize));
  }
  uint32_t end = headerSize + sizeOfCmds;
  uint64_t first = firstDataOffset();
  // With commands ending at 0x500 and the first content at 0x508 the room is 8, which is refused.
  // Commands that run into the content count as 0.
  int64_t room = first > end ? int64_t(first - end) : 0;
  if (room < 16) {
    return base::Errorf(
        "%w: only %d bytes free after the load commands, LC_CODE_SIGNATURE needs %d (relink with a larger -headerpad)",
        ErrUnsupportedInput, room, 16);
  }
  // Bytes that no section claims can still be in use, so the 16 that the new command will
  // overwrite must be zero.
  if (uint64_t(end) + 16 > data.size() ||
      !std::all_of(data.begin() + end, data.begin() + end + 16, [](uint8_t b) { return b == 0; })) {
    return base::Errorf("%w: the space after the load commands is not zero padding", ErrUnsupportedInput);
  }
  return {};
}

// Points the load commands at a signature of csSize bytes at csOffset, adding LC_CODE_SIGNATURE if
// there is none. `code` must begin with this image's own header and commands, because the byte
// order and the command count come from the earlier parse.
base::Status MachOFile::updateLoadCommands(std::span<uint8_t> code, uint32_t csOffset, uint32_t csSize) const {
  MachOFile view = *this;
  view.data = code;
  writer w{code, bigEndian};
  // First find every place to write, so a refusal leaves `code` untouched.
  std::vector<uint64_t> linkedits, sigs;
  uint64_t after = headerSize;
  view.walk([&](uint64_t off, uint32_t cmd, uint32_t cmdsize) {
    // Ends up just past the last command met, which is where a new command goes.
    after = uint32_t(off + cmdsize);
    if (cmd == LC_SEGMENT_64 && off + 56 <= code.size() && segName(code, off) == "__LINKEDIT") linkedits.push_back(off);
    if (cmd == LC_CODE_SIGNATURE && off + 16 <= code.size()) sigs.push_back(off);
    return true;
  });
  if (sigs.empty() && after + 16 > code.size()) {
    return base::Errorf("apple: no room inside the image for LC_CODE_SIGNATURE at offset %d", after);
  }
  for (uint64_t off : linkedits) {
    // __LINKEDIT must stretch over the signature. With csOffset 0x9240, csSize 0x500 and fileoff
    // 0x8000 its file size becomes 0x9740 - 0x8000 = 0x1740, and its memory size is that rounded
    // up to 16 KiB, 0x4000.
    uint32_t size = (csOffset + csSize) - uint32_t(view.u64(off + 40));
    w.u64(off + 48, size);
    w.u64(off + 32, (uint64_t(size) + 0x3FFF) & ~uint64_t(0x3FFF));
  }
  for (uint64_t off : sigs) {
    w.u32(off + 8, csOffset);
    w.u32(off + 12, csSize);
  }
  if (sigs.empty()) {
    w.u32(after, LC_CODE_SIGNATURE);
    w.u32(after + 4, 16);
    w.u32(after + 8, csOffset);
    w.u32(after + 12, csSize);
    // The command count and the size of the commands must grow along with the new command, or a
    // reader of the header would stop before it.
    w.u32(16, ncmds + 1);
    w.u32(20, sizeOfCmds + 16);
  }
  return {};
}

// Collects what signing again has to keep. A missing signature, a range that does not fit or
// another superblob magic gives empty metadata without an error; the error is kept for blobs that
// would be lost.
base::Result<signatureMetadata> MachOFile::existingMetadata() const {
  signatureMetadata md;
  auto [off, size] = FindCodeSignatureLC();
  if ((off == 0 && size == 0) || uint64_t(off) + size > data.size() || size < 12) return md;
  base::ByteSpan sb = data.subspan(off, size);
  if (be32At(sb, 0) != kSuperBlobMagic) return md;
  uint32_t count = be32At(sb, 8);
  for (uint64_t i = 0; i < count && 12 + 8 * (i + 1) <= sb.size(); ++i) {
    uint32_t slot = be32At(sb, 12 + 8 * i);
    if (slot == 0) {
      auto cd = FindBlobInSuperBlob(sb, 0);
      if (cd && cd->size() >= 44 && be32At(*cd, 0) == kCodeDirectoryMagic) {
        // The mask leaves out 0x2, the bit set in a directory built with Adhoc, so an ad hoc image
        // does not pass it on to its next signature.
        md.flags = be32At(*cd, 12) & 0x13F01;
        uint32_t version = be32At(*cd, 8);
        // Whether a field is present depends on the version, and the blob may still be cut short,
        // so both are checked. execSegFlags takes bytes 80 to 87, runtime 88 to 91.
        if (version >= 0x20400 && cd->size() >= 88) md.execSegFlags = be64(cd->data() + 80);
        if (version >= 0x20500 && cd->size() >= 92) md.runtime = be32At(*cd, 88);
      }
    } else if (slot == 2 || slot == 0x10000 || (slot >= 0x1000 && slot <= 0x1004)) {
      // Requirements, the CMS signature and alternate code directories are passed over without
      // being recorded: buildSuperBlob writes its own requirements and is given the new CMS blob.
      continue;
    } else if (slot == 5 || slot == 7) {
      if (auto b = FindBlobInSuperBlob(sb, slot)) {
        (slot == 5 ? md.entitlements : md.entitlementsDER) = base::Bytes(b->begin(), b->end());
      }
    } else {
      auto it = unpreservedSlots.find(slot);
      std::string what = it != unpreservedSlots.end() ? it->second : base::Sprintf("an unknown blob in slot %d", slot);
      return base::Errorf("%w: the existing signature carries %s, which re-signing would drop", ErrUnsupportedInput, what);
    }
  }
  return md;
}

// Returns a view into `sb` that includes the blob's 8-byte head, which the length field counts
// too. An entry pointing outside `sb` is passed over, so among duplicates the first one that fits
// wins.
std::optional<base::ByteSpan> FindBlobInSuperBlob(base::ByteSpan sb, uint32_t slotType) {
  if (sb.size() < 12) return std::nullopt;
  uint32_t count = be32At(sb, 8);
  for (uint64_t i = 0; i < count && 12 + 8 * (i + 1) <= sb.size(); ++i) {
    if (be32At(sb, 12 + 8 * i) != slotType) continue;
    uint64_t off = be32At(sb, 12 + 8 * i + 4);
    if (off + 8 > sb.size()) continue;
    uint64_t len = be32At(sb, off + 4);
    if (off + len > sb.size()) continue;
    return sb.subspan(off, len);
  }
  return std::nullopt;
}

bool IsFat(base::ByteSpan d) {
  if (d.size() < 4) return false;
  uint32_t m = be32(d.data());
  return m == 0xCAFEBABE || m == 0xBEBAFECA;
}

// The four bytes are read big-endian whatever the image's order, so a little-endian 64-bit file,
// which begins CF FA ED FE, matches 0xCFFAEDFE.
bool isMachO(base::ByteSpan d) {
  if (d.size() < 4) return false;
  switch (be32(d.data())) {
    case 0xCEFAEDFE:
    case 0xCFFAEDFE:
    case 0xFEEDFACE:
    case 0xFEEDFACF:
    case 0xCAFEBABE:
    case 0xBEBAFECA: return true;
    default: return false;
  }
}

// Records are 20 big-endian bytes each from offset 8. An exaggerated count fails at the first
// record that does not fit, so the data size bounds the vector. Whether the slices lie inside the
// file is left to extractFatSlice and ImageFile::Open.
base::Result<std::vector<FatArch>> ParseFatHeader(base::ByteSpan d) {
  if (d.size() < 8) return base::Errorf("fat header too small");
  uint32_t n = be32(d.data() + 4);
  if (n == 0) return base::Errorf("fat binary has no architectures");
  std::vector<FatArch> out;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t at = 8 + 20 * i;
    if (at + 20 > d.size()) return base::Errorf("fat arch entry truncated");
    const uint8_t* p = d.data() + at;
    out.push_back(FatArch{be32(p), be32(p + 4), be32(p + 8), be32(p + 12), be32(p + 16)});
  }
  return out;
}

base::Result<base::ByteSpan> extractFatSlice(base::ByteSpan d) {
  auto arches = ParseFatHeader(d);
  if (!arches) return base::Fail(arches.error());
  const FatArch& a = arches->front();
  if (uint64_t(a.Offset) + a.Size > d.size()) return base::Errorf("fat slice extends beyond file");
  return d.subspan(a.Offset, a.Size);
}

// Rounds `pos` up to the slice's alignment, but to no less than 4096: from 48, exponent 14 gives
// 16384 and exponent 2 gives 4096. An exponent of 32 or more is not shifted and falls back to
// 4096.
uint64_t fatSliceOffset(uint64_t pos, uint32_t alignExp) {
  uint64_t align = alignExp >= 32 ? 0 : uint64_t(1) << alignExp;
  if (align < 4096) align = 4096;
  return (pos + align - 1) / align * align;
}

std::optional<base::Error> fatSliceTooFar(size_t i, uint64_t off, uint64_t size, uint64_t end) {
  // Offsets and sizes of a fat file are 32 bits wide.
  if (off > UINT32_MAX || size > UINT32_MAX || end > UINT32_MAX) {
    return base::Errorf("apple: fat binary of more than 4 GiB cannot be written (slice %d ends at %d)", i, end);
  }
  return std::nullopt;
}

base::Bytes fatHeader(const std::vector<FatArch>& arches, const std::vector<uint64_t>& offsets,
                      const std::vector<uint64_t>& sizes) {
  base::Bytes out(8 + 20 * arches.size(), 0);
  putBE32(out.data(), 0xCAFEBABE);
  putBE32(out.data() + 4, uint32_t(arches.size()));
  for (size_t i = 0; i < arches.size(); ++i) {
    uint8_t* p = out.data() + 8 + 20 * i;
    putBE32(p, arches[i].CPU);
    putBE32(p + 4, arches[i].SubCPU);
    putBE32(p + 8, uint32_t(offsets[i]));
    putBE32(p + 12, uint32_t(sizes[i]));
    putBE32(p + 16, arches[i].Align);
  }
  return out;
}

// Plans the layout first, so fatSliceTooFar can refuse before the output is allocated and before
// fatHeader narrows the values to 32 bits. For two slices with exponent 14 the header ends at 48;
// a first slice of 5000 bytes goes to 16384 and ends at 21384, and the second goes to 32768. Gaps
// stay zero.
base::Result<base::Bytes> BuildFatBinary(const std::vector<FatArch>& arches, const std::vector<base::Bytes>& slices) {
  if (arches.size() != slices.size()) return base::Errorf("apple: %d fat records for %d slices", arches.size(), slices.size());
  uint64_t pos = 8 + 20 * uint64_t(arches.size());
  std::vector<uint64_t> offsets, sizes;
  for (size_t i = 0; i < arches.size(); ++i) {
    uint64_t off = fatSliceOffset(pos, arches[i].Align);
    offsets.push_back(off);
    sizes.push_back(slices[i].size());
    pos = off + slices[i].size();
    if (auto e = fatSliceTooFar(i, off, slices[i].size(), pos)) return base::Fail(*e);
  }
  base::Bytes out(pos, 0);
  base::Bytes head = fatHeader(arches, offsets, sizes);
  std::copy(head.begin(), head.end(), out.begin());
  for (size_t i = 0; i < arches.size(); ++i) {
    std::copy(slices[i].begin(), slices[i].end(), out.begin() + ptrdiff_t(offsets[i]));
  }
  return out;
}

// A fat file yields its first slice, whatever its CPU. `owner` keeps the bytes alive for as long
// as the result lives; when it is null, the caller has to see to that.
base::Result<MachOFile> parseMachOSpan(const std::string& path, base::ByteSpan data,
                                       std::shared_ptr<const base::Bytes> owner) {
  if (data.size() < 28) return base::Errorf("apple: file too small for Mach-O header");
  if (IsFat(data)) {
    auto slice = extractFatSlice(data);
    if (!slice) return base::Errorf("apple: fat binary: %w", slice.error());
    // A slice that is a fat file again (at offset 0 it is the file itself)
    // would be read again without end.
    if (IsFat(*slice)) return base::Errorf("apple: fat binary: slice is itself a fat binary");
    auto m = parseMachOSpan(path, *slice, owner);
    if (!m) return base::Errorf("apple: fat binary: %w", m.error());
    return m;
  }
  MachOFile f;
  f.path = path;
  f.data = data;
  f.owner = std::move(owner);
  f.magic = be32(data.data());
  switch (f.magic) {
    case 0xCEFAEDFE: f.is64 = false, f.bigEndian = false; break;
    case 0xCFFAEDFE: f.is64 = true, f.bigEndian = false; break;
    case 0xFEEDFACE: f.is64 = false, f.bigEndian = true; break;
    case 0xFEEDFACF: f.is64 = true, f.bigEndian = true; break;
    default: return base::Errorf("apple: not a Mach-O file (magic 0x%08X)", f.magic);
  }
  f.headerSize = f.is64 ? 32 : 28;
  f.ncmds = f.u32(16);
  f.sizeOfCmds = f.u32(20);
  // findCodeSize walks the commands, so the byte order, headerSize and ncmds must be set before
  // it.
  f.codeSize = f.findCodeSize();
  return f;
}

base::Result<MachOFile> parseMachOData(const std::string& path, std::shared_ptr<const base::Bytes> data) {
  // Taken before `data` is moved from. It stays valid because moving the pointer does not move the
  // bytes.
  base::ByteSpan span(*data);
  return parseMachOSpan(path, span, std::move(data));
}

base::Result<MachOFile> ParseMachO(const std::string& path) {
  auto resolved = ResolveAppBundle(path);
  if (!resolved) return base::Fail(resolved.error());
  auto img = ImageFile::Open(*resolved);
  if (!img) return base::Fail(img.error());
  auto m = parseMachOSpan(*resolved, (*img)->Data(), nullptr);
  if (!m) return base::Fail(m.error());
  // The file stands in for an owner and keeps the bytes behind m->data alive. The distance from
  // their start is the slice's offset in the file, 0 for a thin one.
  m->file = *img;
  m->fileOffset = uint64_t(m->data.data() - (*img)->Data().data());
  return m;
}

namespace {
// What is read of each slice before its header says how far its commands reach.
constexpr uint64_t kHeadRead = 64 << 10;
}  // namespace

ImageFile::~ImageFile() {
  if (map_) ::munmap(map_, size_t(size_));
}

base::ByteSpan ImageFile::Data() const {
  if (map_) return base::ByteSpan(map_, size_t(size_));
  return bytes_;
}

// Code can be read from the file long after it was opened, so size and modification time are
// compared with those noted then. Without a mapping the contents are a copy in memory and need no
// check.
base::Status ImageFile::unchanged() const {
  if (!map_) return {};
  struct stat st {};
  if (::fstat(file_.fd(), &st) != 0) return base::Fail(base::PathErr("stat", path_, errno));
  if (uint64_t(st.st_size) != size_ || st.st_mtim.tv_sec != mtime_.tv_sec || st.st_mtim.tv_nsec != mtime_.tv_nsec) {
    return base::Errorf("read %s: %w", path_, ErrFileChanged);
  }
  return {};
}

base::Status ImageFile::load(uint64_t off, uint64_t len) {
  if (whole_) return {};
  // Many slices over the same bytes (a damaged fat header) would read them
  // again and again: past the file's size in all, it is read once, whole.
  loaded_ += len;
  if (loaded_ > size_) {
    // Set before the read has succeeded, which is sound because a failure here makes Open give the
    // object up.
    whole_ = true;
    return preadFull(file_.fd(), map_, 0, size_t(size_), path_);
  }
  return preadFull(file_.fd(), map_ + off, off, size_t(len), path_);
}

// Reads what parsing the slice [base, base+size) reads of it; the queries
// check, through headerReach, that they read nothing that was not loaded.
base::Status ImageFile::loadSlice(uint64_t base, uint64_t size) {
  const base::ByteSpan slice = Data().subspan(size_t(base), size_t(size));
  uint64_t have = std::min(size, kHeadRead);
  if (auto st = load(base, have); !st) return st;
  // A fat file nested in a slice is parsed through to its first slice.
  if (size >= 28 && IsFat(slice)) return load(base, size);
  // Pages not yet loaded are zeros, whose cmdsize of 0 ends the walk, so a partly loaded header
  // can be parsed to learn what is missing. The loaded part at least doubles each round: 65536
  // with a reach of 70000 grows to 131072. The reach stays within the slice, so the loop ends at
  // the latest when the slice is loaded whole.
  for (;;) {
    auto m = parseMachOSpan("", slice, nullptr);
    // No error is raised here; a later parse of the same bytes reports what is wrong.
    if (!m) return {};
    uint64_t reach = m->headerReach(have);
    if (reach <= have) {
      auto [off, len] = m->FindCodeSignatureLC();
      if (len != 0 && uint64_t(off) + len <= size) return load(base + off, len);
      return {};
    }
    // Commands reaching further than the header's room: more is read, up to
    // the whole slice, where they can no longer reach past what is loaded.
    uint64_t more = std::min(size, std::max(2 * have, (reach + 4095) & ~uint64_t(4095)));
    if (auto st = load(base + have, more - have); !st) return st;
    have = more;
  }
}

base::Result<std::shared_ptr<const ImageFile>> ImageFile::Open(const std::string& path) {
  auto f = base::File::Open(path, O_RDONLY);
  if (!f) return base::Fail(f.error());
  std::shared_ptr<ImageFile> img(new ImageFile());
  img->path_ = path;
  img->file_ = std::move(*f);
  struct stat st {};
  if (::fstat(img->file_.fd(), &st) != 0) return base::Fail(base::PathErr("stat", path, errno));
  // Pipes and devices have no usable size, and some pseudo-files report 0, so these are read to
  // their end into bytes_ and map_ stays null.
  if (!S_ISREG(st.st_mode) || st.st_size == 0) {
    auto all = img->file_.ReadAll(path);
    if (!all) return base::Fail(all.error());
    img->bytes_ = std::move(*all);
    img->whole_ = true;
    return std::shared_ptr<const ImageFile>(std::move(img));
  }
  img->size_ = uint64_t(st.st_size);
  img->mtime_ = st.st_mtim;
  // Pages of an anonymous mapping that are never written take no memory, and
  // unlike a mapping of the file, one that shrinks meanwhile cannot fault.
  void* p = ::mmap(nullptr, size_t(img->size_), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return base::Fail(base::PathErr("read", path, errno));
  img->map_ = static_cast<uint8_t*>(p);
  (void)::posix_fadvise(img->file_.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);

  const uint64_t size = img->size_;
  const base::ByteSpan all = img->Data();
  // A damaged fat header just ends the loading, since parsing reports it later. Failed reads are
  // passed on.
  auto st2 = [&]() -> base::Status {
    if (auto s = img->load(0, std::min<uint64_t>(size, 8)); !s) return s;
    if (!IsFat(all)) return img->loadSlice(0, size);
    if (size < 8) return {};
    // Two records need 8 + 40 = 48 bytes; a huge count is held to the file's size.
    const uint64_t records = std::min<uint64_t>(size, 8 + 20 * uint64_t(be32(all.data() + 4)));
    if (auto s = img->load(0, records); !s) return s;
    auto arches = ParseFatHeader(all);
    if (!arches) return {};
    for (const FatArch& a : *arches) {
      if (uint64_t(a.Offset) + a.Size > size) return {};
      if (auto s = img->loadSlice(a.Offset, a.Size); !s) return s;
    }
    return {};
  }();
  // Loading has to be complete by here: the mapping becomes read-only next, and a later load could
  // not store its bytes.
  if (!st2) return base::Fail(st2.error());
  (void)::mprotect(img->map_, size_t(size), PROT_READ);
  return std::shared_ptr<const ImageFile>(std::move(img));
}

// A path that is not a directory is returned as it is. For a bundle Foo.app the executable's name
// defaults to Foo, and a non-empty CFBundleExecutable replaces it. An Info.plist that cannot be
// read leaves the default, while one whose value cannot be extracted is an error.
base::Result<std::string> ResolveAppBundle(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::PathErr("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return path;
  std::string name = base::BaseName(path);
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  if (auto plist = base::ReadFileLimited(base::JoinPath(path, "Contents", "Info.plist"), 16 << 20)) {
    auto exe = infoPlistStringChecked(*plist, "CFBundleExecutable");
    if (!exe) return base::Errorf("not a valid .app bundle: %w", exe.error());
    if (!exe->empty()) name = *exe;
  }
  if (!plainFileName(name)) return base::Errorf("not a valid .app bundle: CFBundleExecutable %q is not a file name", name);
  std::string exe = base::JoinPath(path, "Contents", "MacOS", name);
  auto f = base::File::Open(exe, O_RDONLY);
  if (!f) return base::Errorf("not a valid .app bundle: main executable: %w", f.error());
  uint8_t head[4];
  ssize_t n = ::read(f->fd(), head, sizeof head);
  if (n != 4 || !isMachO(base::ByteSpan(head, 4))) {
    return base::Errorf("not a valid .app bundle: main executable %s is not Mach-O", exe);
  }
  return exe;
}

}  // namespace tolvane::signing::apple
