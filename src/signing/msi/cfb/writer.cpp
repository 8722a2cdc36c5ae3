// The compound file writer: a new version 3 file, laid out from scratch.
//
//   header | large streams | mini stream | mini FAT | directory | FAT | DIFAT
//
// The whole layout is computed from the stream sizes first, so the file is then
// written front to back, each stream read from the source as it is copied.

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "signing/msi/cfb/cfb.h"

namespace tolvane::signing::msi::cfb {

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kEntriesPerFATSector = kSector / 4;
constexpr uint32_t kHeaderDIFAT = 109;
constexpr uint32_t kEntriesPerDIFAT = kSector / 4 - 1;
// Sector numbers from here up are special values.
constexpr uint64_t kMaxSectors = 0xFFFFFFFA;
constexpr size_t kBufferSize = 1 << 20;

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  put32(p, static_cast<uint32_t>(v));
  put32(p + 4, static_cast<uint32_t>(v >> 32));
}

uint64_t ceilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// One stream of the new file: its entry, where its bytes come from (a source
// directory index, or the plan's new stream) and its size.
struct streamData {
  uint32_t dirIdx;
  bool fromPlan;
  uint32_t srcIdx;
  uint64_t size;
};

// Collects small writes into large ones.
class Buffered {
 public:
  explicit Buffered(Sink& out) : out_(out) { buf_.reserve(kBufferSize); }
  base::Status Write(base::ByteSpan d) {
    if (buf_.size() + d.size() > kBufferSize) {
      if (auto st = Flush(); !st) return st;
      if (d.size() >= kBufferSize) return out_.Write(d);
    }
    buf_.insert(buf_.end(), d.begin(), d.end());
    return {};
  }
  base::Status Fill(uint8_t value, uint64_t n) {
    const uint8_t block[kSector] = {};
    uint8_t ones[kSector];
    std::memset(ones, value, sizeof ones);
    while (n > 0) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(n, kSector));
      if (auto st = Write(base::ByteSpan(value == 0 ? block : ones, k)); !st) return st;
      n -= k;
    }
    return {};
  }
  base::Status Flush() {
    if (buf_.empty()) return {};
    auto st = out_.Write(buf_);
    buf_.clear();
    return st;
  }

 private:
  Sink& out_;
  base::Bytes buf_;
};

// A balanced tree over `sorted[lo, hi)`; returns its top, or kNoEntry.
uint32_t linkSiblings(std::vector<dirEntry>& dirs, const std::vector<uint32_t>& sorted, size_t lo, size_t hi,
                      int depth, int bottom) {
  if (lo >= hi) return kNoEntry;
  size_t mid = lo + (hi - lo) / 2;
  uint32_t top = sorted[mid];
  dirs[top].LeftSibling = linkSiblings(dirs, sorted, lo, mid, depth + 1, bottom);
  dirs[top].RightSibling = linkSiblings(dirs, sorted, mid + 1, hi, depth + 1, bottom);
  dirs[top].Color = (bottom > 0 && depth == bottom) ? 0 : 1;
  return top;
}

int floorLog2(size_t n) {
  int b = 0;
  while (n > 1) {
    n >>= 1;
    ++b;
  }
  return b;
}

void encodeEntry(const dirEntry& e, uint8_t* p) {
  std::memset(p, 0, 128);
  if (!e.NameRaw.empty()) std::memcpy(p, e.NameRaw.data(), std::min<size_t>(e.NameRaw.size(), 64));
  put16(p + 64, e.NameLen);
  p[66] = e.ObjType;
  p[67] = e.Color;
  put32(p + 68, e.LeftSibling);
  put32(p + 72, e.RightSibling);
  put32(p + 76, e.ChildID);
  std::memcpy(p + 80, e.CLSID.data(), 16);
  put32(p + 96, e.StateBits);
  put64(p + 100, e.CreateTime);
  put64(p + 108, e.ModifyTime);
  put32(p + 116, e.StartSector);
  put64(p + 120, e.StreamSize);
}

// The new file's tree before its layout: the entries in the order they are
// written, each storage's children (indices into `dirs`), and the streams in
// tree order.
struct newTree {
  std::vector<dirEntry> dirs;
  std::vector<std::vector<uint32_t>> kids;
  std::vector<streamData> streams;
};

// The source's tree less what the plan drops, depth first from the root (a
// storage's children follow it before its next sibling), and the plan's new
// stream last at the root.
base::Result<newTree> collectTree(const CFB& src, const RebuildPlan& plan) {
  static const std::vector<uint32_t> kNone;
  auto childrenOf = [&](uint32_t i) -> const std::vector<uint32_t>& {
    auto it = src.children.find(i);
    return it == src.children.end() ? kNone : it->second;
  };
  newTree t;
  t.dirs.push_back(src.dirs[0]);
  t.kids.resize(1);
  struct Frame {
    uint32_t srcStorage, newStorage;
    size_t next;
  };
  std::vector<Frame> stack{{0, 0, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    const std::vector<uint32_t>& list = childrenOf(f.srcStorage);
    if (f.next == list.size()) {
      stack.pop_back();
      continue;
    }
    uint32_t c = list[f.next++];
    const dirEntry& e = src.dirs[c];
    if (f.srcStorage == 0 && plan.DropAtRoot && plan.DropAtRoot(e)) continue;
    uint32_t idx = static_cast<uint32_t>(t.dirs.size());
    t.kids[f.newStorage].push_back(idx);
    t.dirs.push_back(e);
    t.kids.emplace_back();
    if (e.ObjType == kTypeStorage) {
      uint32_t parent = idx;
      stack.push_back({c, parent, 0});
    } else {
      auto s = src.streams.find(c);
      t.streams.push_back({idx, false, c, s == src.streams.end() ? 0 : s->second.Size});
    }
  }
  if (!plan.NewStreamName.empty()) {
    dirEntry e;
    e.NameRaw = stringToUTF16LE(plan.NewStreamName);
    if (e.NameRaw.size() > 64) return base::Errorf("msi: stream name %q is too long", plan.NewStreamName);
    e.NameLen = static_cast<uint16_t>(e.NameRaw.size());
    e.Name = plan.NewStreamName;
    e.ObjType = kTypeStream;
    uint32_t idx = static_cast<uint32_t>(t.dirs.size());
    t.kids[0].push_back(idx);
    t.dirs.push_back(std::move(e));
    t.kids.emplace_back();
    t.streams.push_back({idx, true, 0, plan.NewStream.size()});
  }
  return t;
}

// Drops the source's links and gives each storage a balanced sibling tree of
// its children in directory order.
void linkTree(newTree& t) {
  for (dirEntry& e : t.dirs) {
    e.LeftSibling = e.RightSibling = e.ChildID = kNoEntry;
    e.Color = 1;
    if (e.ObjType == kTypeStorage) {
      e.StartSector = 0;
      e.StreamSize = 0;
    }
  }
  for (size_t i = 0; i < t.dirs.size(); ++i) {
    std::vector<uint32_t>& list = t.kids[i];
    if (list.empty()) continue;
    std::stable_sort(list.begin(), list.end(), [&](uint32_t a, uint32_t b) {
      return compareNames(t.dirs[a].NameRaw, t.dirs[b].NameRaw) < 0;
    });
    t.dirs[i].ChildID = linkSiblings(t.dirs, list, 0, list.size(), 0, floorLog2(list.size()));
  }
}

// Where everything goes, in sectors after the header: D sectors of large
// streams, mini stream and mini FAT (K of them), R of directory, F of FAT and X
// of DIFAT.
struct layout {
  // The chain entry of every sector in order, padded to whole FAT sectors.
  std::vector<uint32_t> fat;
  std::vector<uint32_t> miniFAT;
  uint64_t miniLen = 0;
  uint32_t firstMiniFAT = kEndOfChain;
  uint64_t K = 0, D = 0, R = 0, F = 0, X = 0;
};

// Lays the streams out and sets their entries' start and size; fails when the
// result would not fit a version 3 file.
base::Result<layout> layOut(newTree& t) {
  layout l;
  auto chain = [](std::vector<uint32_t>& table, uint64_t count) {
    uint32_t first = static_cast<uint32_t>(table.size());
    for (uint64_t i = 0; i < count; ++i) {
      table.push_back(i + 1 < count ? first + static_cast<uint32_t>(i) + 1 : kEndOfChain);
    }
    return first;
  };
  uint64_t total = 0;
  for (const streamData& s : t.streams) {
    dirEntry& e = t.dirs[s.dirIdx];
    if (s.size > 0xFFFFFFFF) {
      return base::Errorf("msi: stream %q is %d bytes, more than a version 3 compound file holds", e.Name, s.size);
    }
    total += s.size;
    if (total > kMaxSectors * kSector) return base::Errorf("msi: the streams do not fit a version 3 compound file");
  }
  for (const streamData& s : t.streams) {
    dirEntry& e = t.dirs[s.dirIdx];
    e.StreamSize = s.size;
    if (s.size == 0) {
      e.StartSector = kEndOfChain;
    } else if (s.size >= kMiniStreamCutoff) {
      e.StartSector = chain(l.fat, ceilDiv(s.size, kSector));
    }
  }
  for (const streamData& s : t.streams) {
    if (s.size > 0 && s.size < kMiniStreamCutoff) {
      t.dirs[s.dirIdx].StartSector = chain(l.miniFAT, ceilDiv(s.size, kMiniSectorSize));
    }
  }
  l.miniLen = static_cast<uint64_t>(l.miniFAT.size()) * kMiniSectorSize;
  t.dirs[0].StreamSize = l.miniLen;
  t.dirs[0].StartSector = kEndOfChain;
  if (l.miniLen > 0) {
    t.dirs[0].StartSector = chain(l.fat, ceilDiv(l.miniLen, kSector));
    l.K = ceilDiv(l.miniFAT.size() * 4, kSector);
    l.firstMiniFAT = chain(l.fat, l.K);
  }
  l.D = l.fat.size();
  l.R = ceilDiv(128 * t.dirs.size(), kSector);
  chain(l.fat, l.R);
  // The FAT and DIFAT sectors are themselves listed in the FAT.
  for (;;) {
    uint64_t f2 = ceilDiv(l.D + l.R + l.F + l.X, kEntriesPerFATSector);
    uint64_t x2 = f2 <= kHeaderDIFAT ? 0 : ceilDiv(f2 - kHeaderDIFAT, kEntriesPerDIFAT);
    if (f2 == l.F && x2 == l.X) break;
    l.F = f2;
    l.X = x2;
  }
  const uint64_t sectors = l.D + l.R + l.F + l.X;
  if (sectors >= kMaxSectors) return base::Errorf("msi: the streams do not fit a version 3 compound file");
  l.fat.insert(l.fat.end(), l.F, kFATSect);
  l.fat.insert(l.fat.end(), l.X, kDIFATSect);
  l.fat.resize(l.F * kEntriesPerFATSector, kFreeSect);
  return l;
}

base::Status writeHeader(Buffered& out, const layout& l) {
  uint8_t h[kSector] = {};
  std::copy(cfbMagic.begin(), cfbMagic.end(), h);
  put16(h + 24, 0x003E);
  put16(h + 26, 3);
  put16(h + 28, 0xFFFE);
  put16(h + 30, 9);
  put16(h + 32, 6);
  put32(h + 44, static_cast<uint32_t>(l.F));
  put32(h + 48, static_cast<uint32_t>(l.D));
  put32(h + 56, static_cast<uint32_t>(kMiniStreamCutoff));
  put32(h + 60, l.firstMiniFAT);
  put32(h + 64, static_cast<uint32_t>(l.K));
  put32(h + 68, l.X > 0 ? static_cast<uint32_t>(l.D + l.R + l.F) : kEndOfChain);
  put32(h + 72, static_cast<uint32_t>(l.X));
  for (uint32_t i = 0; i < kHeaderDIFAT; ++i) {
    put32(h + 76 + 4 * i, i < l.F ? static_cast<uint32_t>(l.D + l.R + i) : kFreeSect);
  }
  return out.Write(h);
}

// The large streams, each padded to whole sectors, then the mini stream and
// the mini FAT.
base::Status writeStreams(Buffered& out, const CFB& src, const RebuildPlan& plan, const newTree& t,
                          const layout& l) {
  auto copyStream = [&](const streamData& s) -> base::Status {
    if (s.fromPlan) return out.Write(plan.NewStream);
    uint64_t n = 0;
    auto st = src.ReadStream(s.srcIdx, [&](base::ByteSpan piece) -> base::Status {
      n += piece.size();
      return out.Write(piece);
    });
    if (!st) return st;
    if (n != s.size) return base::Errorf("msi: stream %q changed while it was copied", t.dirs[s.dirIdx].Name);
    return {};
  };
  for (const streamData& s : t.streams) {
    if (s.size < kMiniStreamCutoff) continue;
    if (auto st = copyStream(s); !st) return st;
    if (auto st = out.Fill(0, ceilDiv(s.size, kSector) * kSector - s.size); !st) return st;
  }
  if (l.miniLen == 0) return {};
  for (const streamData& s : t.streams) {
    if (s.size == 0 || s.size >= kMiniStreamCutoff) continue;
    if (auto st = copyStream(s); !st) return st;
    if (auto st = out.Fill(0, ceilDiv(s.size, kMiniSectorSize) * kMiniSectorSize - s.size); !st) return st;
  }
  if (auto st = out.Fill(0, ceilDiv(l.miniLen, kSector) * kSector - l.miniLen); !st) return st;
  base::Bytes mf(static_cast<size_t>(l.K * kSector), 0xFF);
  for (size_t i = 0; i < l.miniFAT.size(); ++i) put32(mf.data() + 4 * i, l.miniFAT[i]);
  return out.Write(mf);
}

// The entries, then empty ones to the end of the last directory sector.
base::Status writeDirectory(Buffered& out, const newTree& t, const layout& l) {
  uint8_t e[128];
  for (const dirEntry& d : t.dirs) {
    encodeEntry(d, e);
    if (auto st = out.Write(e); !st) return st;
  }
  dirEntry empty;
  empty.LeftSibling = empty.RightSibling = empty.ChildID = kNoEntry;
  empty.Color = 0;
  encodeEntry(empty, e);
  for (uint64_t i = t.dirs.size(); i < l.R * (kSector / 128); ++i) {
    if (auto st = out.Write(e); !st) return st;
  }
  return {};
}

base::Status writeFAT(Buffered& out, const layout& l) {
  uint8_t w[4];
  for (uint32_t v : l.fat) {
    put32(w, v);
    if (auto st = out.Write(w); !st) return st;
  }
  return {};
}

// The FAT sectors past the header's 109, each DIFAT sector ending with the
// number of the next.
base::Status writeDIFAT(Buffered& out, const layout& l) {
  for (uint64_t d = 0; d < l.X; ++d) {
    uint8_t sec[kSector];
    for (uint32_t i = 0; i < kEntriesPerDIFAT; ++i) {
      uint64_t j = kHeaderDIFAT + kEntriesPerDIFAT * d + i;
      put32(sec + 4 * i, j < l.F ? static_cast<uint32_t>(l.D + l.R + j) : kFreeSect);
    }
    put32(sec + 4 * kEntriesPerDIFAT, d + 1 < l.X ? static_cast<uint32_t>(l.D + l.R + l.F + d + 1) : kEndOfChain);
    if (auto st = out.Write(sec); !st) return st;
  }
  return {};
}

}  // namespace

base::Status Rebuild(const CFB& src, const RebuildPlan& plan, Sink& sink) {
  if (src.dirs.empty()) return base::Errorf("msi: the source has no directory");
  auto tree = collectTree(src, plan);
  if (!tree) return base::Fail(tree.error());
  linkTree(*tree);
  // Everything is placed before the first byte is written.
  auto l = layOut(*tree);
  if (!l) return base::Fail(l.error());

  Buffered out(sink);
  if (auto st = writeHeader(out, *l); !st) return st;
  if (auto st = writeStreams(out, src, plan, *tree, *l); !st) return st;
  if (auto st = writeDirectory(out, *tree, *l); !st) return st;
  if (auto st = writeFAT(out, *l); !st) return st;
  if (auto st = writeDIFAT(out, *l); !st) return st;
  return out.Flush();
}

}  // namespace tolvane::signing::msi::cfb
