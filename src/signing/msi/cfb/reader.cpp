// The compound file reader. Every chain is walked once, and only sector numbers
// are kept: a stream's bytes stay in the file. A chain that loops, or a sector
// that two chains share (entries pointing at one chain), is refused, so no
// input makes the reader hold or read more than its own size.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/format.h"
#include "signing/msi/cfb/cfb.h"

namespace tolvane::signing::msi::cfb {

namespace {

constexpr base::SourceNames kNames{"cfb", "compound file"};

// This much is read whatever the sector size; in a file of 4096-byte sectors the header still
// occupies one whole sector.
constexpr size_t kHeaderSize = 512;
// The FAT sector numbers the header has room for: from offset 76 to 512 there are 436 bytes, 4 for
// each.
constexpr size_t kHeaderDIFAT = 109;
// A multiple of both sector sizes, so a full piece ends on a sector boundary.
constexpr size_t kPieceSize = 1 << 20;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const uint8_t* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

// Carries no "msi:" prefix: the callers wrap it and say which chain was being followed.
base::Error chainError(uint32_t start, uint32_t at) {
  return base::Errorf("sector chain from %d loops or leaves the FAT at %#x", start, at).error();
}

// Serves one parse: Parse fills c_ step by step and moves it out at the end. The ownership tables
// run through all steps, so a sector claimed by one chain is known to the chains walked later.
class Parser {
 public:
  explicit Parser(std::shared_ptr<const Source> src) {
    c_.data = std::move(src);
    c_.fileSize = c_.data->Size();
  }

  // The order matters: the FAT is needed to follow any chain, the directory's root entry leads to
  // the mini stream, and the tree walk checks small streams against both the mini FAT and the mini
  // stream.
  base::Result<CFB> Parse() {
    if (c_.fileSize < kHeaderSize) return base::Errorf("msi: file too small");
    uint8_t h[kHeaderSize];
    if (auto st = c_.data->ReadAt(0, h); !st) return base::Fail(st.error());
    if (!std::equal(cfbMagic.begin(), cfbMagic.end(), h)) return base::Errorf("msi: invalid OLE magic");
    uint16_t shift = le16(h + 30);
    if (shift != 9 && shift != 12) return base::Errorf("msi: sector shift %d is neither 9 nor 12", shift);
    c_.sectorSize = 1u << shift;
    c_.version3 = le16(h + 26) == 3;
    // Example with 512-byte sectors: 1200 bytes give 1711 / 512 - 1 = 2 sectors, the second of
    // them 176 bytes long. The size check above keeps the subtraction from going below zero.
    const uint64_t ss = c_.sectorSize;
    // Sector n lies at (n + 1) * ss and must start inside the file.
    nSectors_ = (c_.fileSize + ss - 1) / ss - 1;
    owner_.assign(static_cast<size_t>(nSectors_), 0);

    if (auto st = readFAT(h); !st) return base::Fail(st.error());
    if (auto st = readDirectories(le32(h + 48)); !st) return base::Fail(st.error());
    // Later steps use entry 0 without checking, so both an empty directory and another type of
    // first entry end the parse here.
    if (c_.dirs.empty() || c_.dirs[0].ObjType != kTypeRoot) {
      return base::Errorf("msi: first directory entry is not the root");
    }
    // The root entry's start sector is where the mini stream begins. Its whole chain is loaded,
    // and the size in the root entry is not consulted.
    hasMini_ = c_.dirs[0].StartSector != kEndOfChain;
    if (hasMini_) {
      auto chain = chainBytes(c_.dirs[0].StartSector);
      if (!chain) return base::Errorf("msi: mini stream: %w", chain.error());
      c_.miniStream = std::move(*chain);
    }
    if (uint32_t first = le32(h + 60); first != kEndOfChain) {
      auto chain = chainBytes(first);
      if (!chain) return base::Errorf("msi: mini FAT: %w", chain.error());
      c_.miniFAT.reserve(chain->size() / 4);
      for (size_t i = 0; i + 4 <= chain->size(); i += 4) c_.miniFAT.push_back(le32(chain->data() + i));
    }
    // A mini sector needs both a mini FAT entry and 64 bytes in the mini stream. readStream tests
    // both before it uses this table, so the smaller count is enough.
    miniOwner_.assign(std::min<size_t>(c_.miniFAT.size(), c_.miniStream.size() / kMiniSectorSize), 0);
    if (auto st = readTree(); !st) return base::Fail(st.error());
    return std::move(c_);
  }

 private:
  // The bytes of sector n present in the file (all of it but for a last sector
  // that the end of the file cuts short).
  base::Result<uint64_t> sectorBytes(uint64_t n) const {
    uint64_t off = (n + 1) * c_.sectorSize;
    // Must come before the subtraction below, which would wrap for a sector past the end.
    if (n >= nSectors_) return base::Errorf("sector %d is past the end of the file", n);
    return std::min<uint64_t>(c_.sectorSize, c_.fileSize - off);
  }

  // Appends to `out`. `n` is what sectorBytes gave for the sector, so a last sector cut short by
  // the end of the file is not read beyond it.
  base::Status readInto(uint64_t sector, uint64_t n, base::Bytes& out) const {
    size_t at = out.size();
    out.resize(at + n);
    return c_.data->ReadAt((sector + 1) * c_.sectorSize, std::span<uint8_t>(out.data() + at, n));
  }

  base::Status readFAT(const uint8_t* h) {
    const uint32_t fatCount = le32(h + 44);
    std::vector<uint32_t> fatSectors;
    // The count limits how many slots are looked at; slots marked free are skipped.
    for (size_t i = 0; i < kHeaderDIFAT && i < fatCount; ++i) {
      uint32_t s = le32(h + 76 + 4 * i);
      if (s != kFreeSect) fatSectors.push_back(s);
    }
    // The last 4 bytes of a DIFAT sector link to the next one, leaving 127 numbers in 512 bytes or
    // 1023 in 4096.
    const uint32_t perDIFAT = c_.sectorSize / 4 - 1;
    std::vector<bool> seenDIFAT(static_cast<size_t>(nSectors_));
    uint32_t s = le32(h + 68);
    // Ends at the declared number of DIFAT sectors or at an end-of-chain or free mark, whichever
    // comes first.
    for (uint32_t walked = 0; walked < le32(h + 72) && s < kEndOfChain; ++walked) {
      auto n = sectorBytes(s);
      if (!n) return base::Errorf("msi: DIFAT: %w", n.error());
      // The link to the next sector is at the very end, so a partial DIFAT sector cannot be used.
      // A partial FAT sector is accepted below and gives fewer entries.
      if (*n < c_.sectorSize) return base::Errorf("msi: DIFAT sector %d is cut short by the end of the file", s);
      if (seenDIFAT[s]) return base::Errorf("msi: DIFAT: the chain of DIFAT sectors loops back to sector %d", s);
      seenDIFAT[s] = true;
      base::Bytes sec;
      if (auto st = readInto(s, *n, sec); !st) return base::Errorf("msi: DIFAT: %w", st.error());
      for (uint32_t i = 0; i < perDIFAT && fatSectors.size() < fatCount; ++i) {
        uint32_t e = le32(sec.data() + 4 * i);
        if (e != kFreeSect) fatSectors.push_back(e);
      }
      s = le32(sec.data() + 4 * perDIFAT);
    }
    // A FAT sector listed twice would let a small file declare a huge FAT.
    std::vector<bool> seenFAT(static_cast<size_t>(nSectors_));
    for (uint32_t fs : fatSectors) {
      auto n = sectorBytes(fs);
      if (!n) return base::Errorf("msi: FAT: %w", n.error());
      if (seenFAT[fs]) return base::Errorf("msi: FAT: sector %d is listed twice", fs);
      seenFAT[fs] = true;
      base::Bytes sec;
      if (auto st = readInto(fs, *n, sec); !st) return base::Errorf("msi: FAT: %w", st.error());
      // The position in `fat` is the sector number, so the FAT sectors must be appended in the
      // order listed: with 128 entries in each, entry 5 of the third describes sector 2 * 128 + 5
      // = 261.
      for (size_t i = 0; i + 4 <= sec.size(); i += 4) c_.fat.push_back(le32(sec.data() + i));
    }
    return {};
  }

  // Walks the chain from `start` to its end, checking every sector; keeps the
  // sectors needed for the first `want` bytes in `kept` and reports how many
  // bytes the whole chain holds. In a sound file no sector belongs to two
  // chains; refusing that bounds what all chains together read by the file's size.
  base::Result<uint64_t> walkChain(uint32_t start, uint64_t want, std::vector<uint32_t>* kept) {
    // Numbers start at 1, because 0 in owner_ means that no chain has claimed the sector.
    ++chains_;
    uint64_t holds = 0, steps = 0;
    for (uint32_t s = start; s != kEndOfChain; s = c_.fat[s], ++steps) {
      // Also catches a chain that runs into a free, FAT or DIFAT mark: those values are far above
      // any FAT index.
      if (s >= c_.fat.size() || steps >= c_.fat.size()) return base::Fail(chainError(start, s));
      auto n = sectorBytes(s);
      if (!n) return base::Fail(n.error());
      // The chain's own number is tested first, to tell a loop from a sector shared with an
      // earlier chain.
      if (owner_[s] == chains_) return base::Fail(chainError(start, s));
      if (owner_[s] != 0) return base::Errorf("sector %d belongs to another chain as well", s);
      owner_[s] = chains_;
      // For 5000 bytes in full 512-byte sectors the first 10 are kept. The rest of the chain is
      // still checked and claimed.
      if (kept && holds < want) kept->push_back(s);
      holds += *n;
    }
    return holds;
  }

  base::Result<base::Bytes> chainBytes(uint32_t start) {
    std::vector<uint32_t> sectors;
    auto holds = walkChain(start, UINT64_MAX, &sectors);
    if (!holds) return base::Fail(holds.error());
    base::Bytes out;
    out.reserve(static_cast<size_t>(*holds));
    for (uint32_t s : sectors) {
      // The result is used unchecked because walkChain has already accepted each of these sectors.
      if (auto st = readInto(s, *sectorBytes(s), out); !st) return base::Fail(st.error());
    }
    return out;
  }

  base::Status readDirectories(uint32_t first) {
    auto chain = chainBytes(first);
    if (!chain) return base::Errorf("msi: directory: %w", chain.error());
    const base::Bytes& d = *chain;
    // Entries are 128 bytes; a partial one at the end is dropped.
    size_t count = d.size() / 128;
    c_.dirs.resize(count);
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* e = d.data() + 128 * i;
      // The entry stays all zero. Its zero links are not followed, since an entry of this type is
      // refused when something links to it.
      if (e[66] == kTypeEmpty) continue;
      dirEntry& de = c_.dirs[i];
      de.NameLen = le16(e + 64);
      // The name field is the 64 bytes before this length, so a longer name would run into the
      // other fields.
      if (de.NameLen % 2 != 0 || de.NameLen > 64) {
        return base::Errorf("msi: directory entry %d has a name length of %d bytes", i, de.NameLen);
      }
      de.NameRaw.assign(e, e + de.NameLen);
      de.Name = utf16LEToString(de.NameRaw);
      de.ObjType = e[66];
      de.Color = e[67];
      de.LeftSibling = le32(e + 68);
      de.RightSibling = le32(e + 72);
      de.ChildID = le32(e + 76);
      std::copy(e + 80, e + 96, de.CLSID.begin());
      de.StateBits = le32(e + 96);
      de.CreateTime = le64(e + 100);
      de.ModifyTime = le64(e + 108);
      de.StartSector = le32(e + 116);
      de.StreamSize = le64(e + 120);
    }
    return {};
  }

  // The children of `storage` in sibling-tree order, marking each linked. The
  // walk keeps its own stack: a degenerate tree is as deep as the directory.
  base::Result<std::vector<uint32_t>> siblings(uint32_t storage) {
    std::vector<uint32_t> out;
    struct Frame {
      uint32_t node;
      // 0: the left subtree is still to come; 1: the node itself and then its right subtree; 2:
      // done. For B with left A and right C this gives A, B, C.
      int stage;
    };
    std::vector<Frame> stack;
    auto visit = [&](uint32_t link) -> base::Status {
      if (link == kNoEntry) return {};
      // linked_ covers the whole directory, not one storage, so an entry has a single place in the
      // tree and a cycle ends here.
      if (link >= c_.dirs.size() || linked_[link]) {
        return base::Errorf("msi: directory entry %d is linked twice or does not exist", link);
      }
      linked_[link] = true;
      const dirEntry& e = c_.dirs[link];
      if (e.ObjType != kTypeStorage && e.ObjType != kTypeStream) {
        return base::Errorf("msi: directory entry %d of type %d is linked into the tree", link, e.ObjType);
      }
      stack.push_back({link, 0});
      return {};
    };
    if (auto st = visit(c_.dirs[storage].ChildID); !st) return base::Fail(st.error());
    while (!stack.empty()) {
      Frame& f = stack.back();
      // Copied, and the stage below is advanced before visit is called, because visit may push
      // onto the stack and leave `f` dangling.
      uint32_t node = f.node;
      if (f.stage == 0) {
        f.stage = 1;
        if (auto st = visit(c_.dirs[node].LeftSibling); !st) return base::Fail(st.error());
      } else if (f.stage == 1) {
        f.stage = 2;
        out.push_back(node);
        if (auto st = visit(c_.dirs[node].RightSibling); !st) return base::Fail(st.error());
      } else {
        stack.pop_back();
      }
    }
    return out;
  }

  base::Status readTree() {
    linked_.assign(c_.dirs.size(), false);
    // A link back to the root is thereby refused as a second link.
    linked_[0] = true;
    // Depth first, as a recursive walk would go, with an explicit stack.
    struct Frame {
      uint32_t storage;
      size_t next;
    };
    std::vector<Frame> stack;
    auto enter = [&](uint32_t storage) -> base::Status {
      auto kids = siblings(storage);
      if (!kids) return base::Fail(kids.error());
      c_.children[storage] = std::move(*kids);
      stack.push_back({storage, 0});
      return {};
    };
    if (auto st = enter(0); !st) return st;
    while (!stack.empty()) {
      Frame& f = stack.back();
      // This reference survives entering a child: inserting into a map does not move its other
      // elements.
      const std::vector<uint32_t>& kids = c_.children[f.storage];
      if (f.next == kids.size()) {
        stack.pop_back();
        continue;
      }
      // Moves on before enter, which may reallocate the stack and invalidate `f`.
      uint32_t child = kids[f.next++];
      if (c_.dirs[child].ObjType == kTypeStorage) {
        if (auto st = enter(child); !st) return st;
      } else if (auto st = readStream(child); !st) {
        return st;
      }
    }
    return {};
  }

  base::Status readStream(uint32_t idx) {
    const dirEntry& e = c_.dirs[idx];
    streamRef ref;
    // Version 3 uses just the low 32 bits of the size; the high word may hold anything.
    ref.Size = c_.version3 ? (e.StreamSize & 0xFFFFFFFF) : e.StreamSize;
    // An empty stream has no chain to check, so its start sector is not looked at.
    if (ref.Size == 0) {
      c_.streams[idx] = std::move(ref);
      return {};
    }
    uint64_t holds = 0;
    if (ref.Size >= kMiniStreamCutoff) {
      auto h = walkChain(e.StartSector, ref.Size, &ref.Sectors);
      if (!h) return base::Errorf("msi: stream %q: %w", e.Name, h.error());
      holds = *h;
    } else {
      if (!hasMini_) {
        return base::Errorf("msi: stream %q is %d bytes, so in the mini stream, but the file has none", e.Name,
                            ref.Size);
      }
      ref.InMini = true;
      ++miniChains_;
      // Stops as soon as the stream's size is covered, so links after the last needed mini sector
      // are not followed, unlike in walkChain. A bad number just ends the loop, and the size check
      // below reports the shortage.
      for (uint32_t s = e.StartSector; holds < ref.Size && s < c_.miniFAT.size(); s = c_.miniFAT[s]) {
        if (static_cast<uint64_t>(s) * kMiniSectorSize + kMiniSectorSize > c_.miniStream.size()) break;
        if (miniOwner_[s] == miniChains_) {
          return base::Errorf("msi: stream %q: mini sector chain from %d loops at %#x", e.Name, e.StartSector, s);
        }
        if (miniOwner_[s] != 0) {
          return base::Errorf("msi: stream %q: mini sector %d belongs to another stream as well", e.Name, s);
        }
        miniOwner_[s] = miniChains_;
        ref.Sectors.push_back(s);
        // Counts what the stream uses, not what the sector holds: 100 bytes are 64 + 36.
        holds += std::min<uint64_t>(kMiniSectorSize, ref.Size - holds);
      }
    }
    if (holds < ref.Size) return base::Errorf("msi: stream %q is %d bytes but its sectors hold %d", e.Name, ref.Size, holds);
    c_.streams[idx] = std::move(ref);
    return {};
  }

  CFB c_;
  uint64_t nSectors_ = 0;
  bool hasMini_ = false;
  // The chain (numbered from 1) that holds each sector: a sector met again is a
  // loop within one chain, or a sector two chains share.
  std::vector<uint32_t> owner_, miniOwner_;
  uint32_t chains_ = 0, miniChains_ = 0;
  std::vector<bool> linked_;
};

}  // namespace

std::shared_ptr<const Source> MemorySource(base::ByteSpan data) { return base::MemorySource(data, kNames); }

base::Result<std::shared_ptr<const Source>> FileSource(const std::string& path) {
  return base::OpenFileSource(path, kNames);
}

base::Result<CFB> ParseCFB(base::ByteSpan data) { return ParseCFB(MemorySource(data)); }

base::Result<CFB> ParseCFB(std::shared_ptr<const Source> src) { return Parser(std::move(src)).Parse(); }

base::Status CFB::ReadStream(uint32_t index, const std::function<base::Status(base::ByteSpan)>& fn) const {
  auto it = streams.find(index);
  // `fn` is not called for an empty stream either.
  if (it == streams.end() || it->second.Size == 0) return {};
  const streamRef& ref = it->second;
  base::Bytes buf;
  // Small streams are below 4096 bytes, so they are gathered and handed over in a single call.
  if (ref.InMini) {
    buf.reserve(static_cast<size_t>(ref.Size));
    for (uint32_t s : ref.Sectors) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kMiniSectorSize, ref.Size - buf.size()));
      const uint8_t* p = miniStream.data() + static_cast<size_t>(s) * kMiniSectorSize;
      buf.insert(buf.end(), p, p + n);
    }
    return fn(buf);
  }
  // Runs of consecutive sectors are read at once, up to a piece.
  uint64_t left = ref.Size;
  size_t i = 0;
  while (left > 0 && i < ref.Sectors.size()) {
    uint32_t first = ref.Sectors[i];
    uint64_t off = (static_cast<uint64_t>(first) + 1) * sectorSize;
    uint64_t n = 0;
    size_t j = i;
    // Sectors 7, 8, 9 and 20 with 2000 bytes left: the first run stops after 9 and gives 1536
    // bytes, the second gives the remaining 464 from sector 20.
    while (j < ref.Sectors.size() && ref.Sectors[j] == first + (j - i) && n + sectorSize <= kPieceSize && n < left) {
      n += std::min<uint64_t>(sectorSize, fileSize - ((static_cast<uint64_t>(ref.Sectors[j]) + 1) * sectorSize));
      ++j;
      // A sector cut short by the end of the file ends the run.
      if (n % sectorSize != 0) break;
    }
    n = std::min(n, left);
    // The buffer is reused for the next run, so `fn` must not keep the span it is given.
    buf.resize(static_cast<size_t>(n));
    if (auto st = data->ReadAt(off, buf); !st) return st;
    // The first failure ends the reading; pieces already handed over are not taken back.
    if (auto st = fn(buf); !st) return st;
    left -= n;
    i = j;
  }
  return {};
}

base::Result<base::Bytes> CFB::StreamBytes(uint32_t index) const {
  base::Bytes out;
  auto st = ReadStream(index, [&](base::ByteSpan p) -> base::Status {
    out.insert(out.end(), p.begin(), p.end());
    return {};
  });
  if (!st) return base::Fail(st.error());
  return out;
}

uint64_t CFB::BytesAfterLastSector() const {
  uint64_t inFile = (fileSize + sectorSize - 1) / sectorSize - 1;
  uint64_t end = sectorSize;  // the header's place
  // Searches backwards from the last sector that has a FAT entry and starts inside the file. If
  // none is in use, `end` stays just after the header.
  for (uint64_t s = std::min<uint64_t>(fat.size(), inFile); s > 0; --s) {
    if (fat[s - 1] != kFreeSect) {
      end = (s + 1) * sectorSize;
      break;
    }
  }
  // `end` may lie past the end of the file when the last used sector is cut short; the result is
  // then 0.
  return fileSize > end ? fileSize - end : 0;
}

}  // namespace tolvane::signing::msi::cfb
