// For tests: a compound file built from a tree written out in code, through the
// package's own writer (streams are served from a scratch buffer). Patching
// helpers reach the directory of a file that writer made.
#pragma once

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "signing/msi/cfb/cfb.h"

namespace tolvane::signing::msi::cfb::testing {

struct Node {
  std::string name;
  bool storage = false;
  base::Bytes data;
  std::vector<Node> kids;
  std::array<uint8_t, 16> clsid{};
};

inline Node Stream(std::string name, base::Bytes data) { return Node{std::move(name), false, std::move(data), {}, {}}; }
inline Node Storage(std::string name, std::vector<Node> kids, std::array<uint8_t, 16> clsid = {}) {
  return Node{std::move(name), true, {}, std::move(kids), clsid};
}

// The file holding `root`'s children (the root entry gets `root.clsid`).
inline base::Bytes Build(const Node& root) {
  CFB c;
  c.sectorSize = 512;
  c.version3 = true;
  auto blob = std::make_shared<base::Bytes>(512, 0);
  auto add = [&](const Node& n, auto& self) -> uint32_t {
    uint32_t idx = static_cast<uint32_t>(c.dirs.size());
    dirEntry e;
    e.NameRaw = stringToUTF16LE(n.name);
    e.NameLen = static_cast<uint16_t>(e.NameRaw.size());
    e.Name = n.name;
    e.ObjType = idx == 0 ? kTypeRoot : (n.storage ? kTypeStorage : kTypeStream);
    e.CLSID = n.clsid;
    c.dirs.push_back(e);
    if (idx == 0 || n.storage) {
      std::vector<uint32_t> kids;
      for (const Node& k : n.kids) kids.push_back(self(k, self));
      c.children[idx] = kids;
    } else {
      streamRef ref;
      ref.Size = n.data.size();
      for (size_t off = 0; off < n.data.size(); off += 512) {
        ref.Sectors.push_back(static_cast<uint32_t>(blob->size() / 512 - 1));
        base::Bytes sec(512, 0);
        std::copy(n.data.begin() + off, n.data.begin() + std::min(n.data.size(), off + 512), sec.begin());
        blob->insert(blob->end(), sec.begin(), sec.end());
      }
      c.streams[idx] = std::move(ref);
    }
    return idx;
  };
  add(root, add);
  c.fileSize = blob->size();
  struct Owned : Source {
    std::shared_ptr<base::Bytes> b;
    std::shared_ptr<const Source> s;
    uint64_t Size() const override { return s->Size(); }
    base::Status ReadAt(uint64_t o, std::span<uint8_t> out) const override { return s->ReadAt(o, out); }
  };
  auto owned = std::make_shared<Owned>();
  owned->b = blob;
  owned->s = MemorySource(*blob);
  c.data = owned;
  struct Vec : Sink {
    base::Bytes out;
    base::Status Write(base::ByteSpan d) override {
      out.insert(out.end(), d.begin(), d.end());
      return {};
    }
  } sink;
  RebuildPlan plan;
  if (!Rebuild(c, plan, sink)) return {};
  return std::move(sink.out);
}

inline uint32_t Get32(const base::Bytes& f, size_t at) {
  return f[at] | (f[at + 1] << 8) | (f[at + 2] << 16) | (static_cast<uint32_t>(f[at + 3]) << 24);
}
inline void Put32(base::Bytes& f, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// The offset of directory entry `i` in a file of 512-byte sectors whose
// directory is contiguous (as the writer lays it out).
inline size_t EntryOffset(const base::Bytes& f, uint32_t i) { return (Get32(f, 48) + 1) * 512 + 128 * i; }
// Offsets inside an entry.
inline constexpr size_t kLeft = 68, kRight = 72, kChild = 76, kStart = 116, kSize = 120, kType = 66;
// The offset of FAT entry `n`, for FAT sectors the header lists.
inline size_t FATOffset(const base::Bytes& f, uint32_t n) { return (Get32(f, 76 + 4 * (n / 128)) + 1) * 512 + 4 * (n % 128); }

// The file ranges [from, to) that hold the bytes of each stream of a parsed file
// whose name `skip` does not refuse.
inline std::vector<std::pair<size_t, size_t>> StreamRanges(const CFB& c,
                                                           const std::function<bool(const std::string&)>& skip) {
  std::vector<std::pair<size_t, size_t>> out;
  std::vector<uint32_t> miniChain;
  for (uint32_t s = c.dirs[0].StartSector; s < c.fat.size() && miniChain.size() < c.fat.size(); s = c.fat[s]) {
    miniChain.push_back(s);
  }
  for (const auto& [idx, ref] : c.streams) {
    if (skip && skip(c.dirs[idx].Name)) continue;
    uint64_t left = ref.Size;
    for (uint32_t s : ref.Sectors) {
      uint64_t unit = ref.InMini ? kMiniSectorSize : c.sectorSize;
      uint64_t n = std::min(left, unit);
      uint64_t at;
      if (ref.InMini) {
        uint64_t inMini = static_cast<uint64_t>(s) * kMiniSectorSize;
        at = (miniChain[inMini / c.sectorSize] + 1ull) * c.sectorSize + inMini % c.sectorSize;
      } else {
        at = (s + 1ull) * c.sectorSize;
        n = std::min<uint64_t>(n, c.fileSize - at);
      }
      out.emplace_back(static_cast<size_t>(at), static_cast<size_t>(at + n));
      left -= n;
    }
  }
  return out;
}

}  // namespace tolvane::signing::msi::cfb::testing
