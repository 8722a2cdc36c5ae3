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

}  // namespace

base::Status Rebuild(const CFB& src, const RebuildPlan& plan, Sink& sink) {
  if (src.dirs.empty()) return base::Errorf("msi: the source has no directory");
  static const std::vector<uint32_t> kNone;
  auto childrenOf = [&](uint32_t i) -> const std::vector<uint32_t>& {
    auto it = src.children.find(i);
    return it == src.children.end() ? kNone : it->second;
  };

  // The tree, depth first from the root: a storage's children follow it before
  // its next sibling.
  std::vector<dirEntry> dirs{src.dirs[0]};
  std::vector<std::vector<uint32_t>> kids(1);
  std::vector<streamData> streams;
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
    uint32_t idx = static_cast<uint32_t>(dirs.size());
    kids[f.newStorage].push_back(idx);
    dirs.push_back(e);
    kids.emplace_back();
    if (e.ObjType == kTypeStorage) {
      uint32_t parent = idx;
      stack.push_back({c, parent, 0});
    } else {
      auto s = src.streams.find(c);
      streams.push_back({idx, false, c, s == src.streams.end() ? 0 : s->second.Size});
    }
  }
  if (!plan.NewStreamName.empty()) {
    dirEntry e;
    e.NameRaw = stringToUTF16LE(plan.NewStreamName);
    if (e.NameRaw.size() > 64) return base::Errorf("msi: stream name %q is too long", plan.NewStreamName);
    e.NameLen = static_cast<uint16_t>(e.NameRaw.size());
    e.Name = plan.NewStreamName;
    e.ObjType = kTypeStream;
    uint32_t idx = static_cast<uint32_t>(dirs.size());
    kids[0].push_back(idx);
    dirs.push_back(std::move(e));
    kids.emplace_back();
    streams.push_back({idx, true, 0, plan.NewStream.size()});
  }

  for (dirEntry& e : dirs) {
    e.LeftSibling = e.RightSibling = e.ChildID = kNoEntry;
    e.Color = 1;
    if (e.ObjType == kTypeStorage) {
      e.StartSector = 0;
      e.StreamSize = 0;
    }
  }
  for (size_t i = 0; i < dirs.size(); ++i) {
    std::vector<uint32_t>& list = kids[i];
    if (list.empty()) continue;
    std::stable_sort(list.begin(), list.end(), [&](uint32_t a, uint32_t b) {
      return compareNames(dirs[a].NameRaw, dirs[b].NameRaw) < 0;
    });
    dirs[i].ChildID = linkSiblings(dirs, list, 0, list.size(), 0, floorLog2(list.size()));
  }

  // Layout. `fat` gathers the chain entries of every sector in order.
  std::vector<uint32_t> fat;
  std::vector<uint32_t> miniFAT;
  auto chain = [](std::vector<uint32_t>& table, uint64_t count) {
    uint32_t first = static_cast<uint32_t>(table.size());
    for (uint64_t i = 0; i < count; ++i) table.push_back(i + 1 < count ? first + static_cast<uint32_t>(i) + 1 : kEndOfChain);
    return first;
  };
  uint64_t total = 0;
  for (const streamData& s : streams) {
    dirEntry& e = dirs[s.dirIdx];
    if (s.size > 0xFFFFFFFF) {
      return base::Errorf("msi: stream %q is %d bytes, more than a version 3 compound file holds", e.Name, s.size);
    }
    total += s.size;
    if (total > kMaxSectors * kSector) return base::Errorf("msi: the streams do not fit a version 3 compound file");
  }
  for (const streamData& s : streams) {
    dirEntry& e = dirs[s.dirIdx];
    e.StreamSize = s.size;
    if (s.size == 0) {
      e.StartSector = kEndOfChain;
    } else if (s.size >= kMiniStreamCutoff) {
      e.StartSector = chain(fat, ceilDiv(s.size, kSector));
    }
  }
  for (const streamData& s : streams) {
    if (s.size > 0 && s.size < kMiniStreamCutoff) dirs[s.dirIdx].StartSector = chain(miniFAT, ceilDiv(s.size, kMiniSectorSize));
  }
  const uint64_t miniLen = static_cast<uint64_t>(miniFAT.size()) * kMiniSectorSize;
  uint32_t firstMiniFAT = kEndOfChain;
  uint64_t K = 0;
  dirs[0].StreamSize = miniLen;
  dirs[0].StartSector = kEndOfChain;
  if (miniLen > 0) {
    dirs[0].StartSector = chain(fat, ceilDiv(miniLen, kSector));
    K = ceilDiv(miniFAT.size() * 4, kSector);
    firstMiniFAT = chain(fat, K);
  }
  const uint64_t D = fat.size();
  const uint64_t R = ceilDiv(128 * dirs.size(), kSector);
  chain(fat, R);
  uint64_t F = 0, X = 0;
  for (;;) {
    uint64_t f2 = ceilDiv(D + R + F + X, kEntriesPerFATSector);
    uint64_t x2 = f2 <= kHeaderDIFAT ? 0 : ceilDiv(f2 - kHeaderDIFAT, kEntriesPerDIFAT);
    if (f2 == F && x2 == X) break;
    F = f2;
    X = x2;
  }
  const uint64_t sectors = D + R + F + X;
  if (sectors >= kMaxSectors) return base::Errorf("msi: the streams do not fit a version 3 compound file");
  fat.insert(fat.end(), F, kFATSect);
  fat.insert(fat.end(), X, kDIFATSect);
  fat.resize(F * kEntriesPerFATSector, kFreeSect);

  // Header.
  Buffered out(sink);
  {
    uint8_t h[kSector] = {};
    std::copy(cfbMagic.begin(), cfbMagic.end(), h);
    put16(h + 24, 0x003E);
    put16(h + 26, 3);
    put16(h + 28, 0xFFFE);
    put16(h + 30, 9);
    put16(h + 32, 6);
    put32(h + 44, static_cast<uint32_t>(F));
    put32(h + 48, static_cast<uint32_t>(D));
    put32(h + 56, static_cast<uint32_t>(kMiniStreamCutoff));
    put32(h + 60, firstMiniFAT);
    put32(h + 64, static_cast<uint32_t>(K));
    put32(h + 68, X > 0 ? static_cast<uint32_t>(D + R + F) : kEndOfChain);
    put32(h + 72, static_cast<uint32_t>(X));
    for (uint32_t i = 0; i < kHeaderDIFAT; ++i) {
      put32(h + 76 + 4 * i, i < F ? static_cast<uint32_t>(D + R + i) : kFreeSect);
    }
    if (auto st = out.Write(h); !st) return st;
  }

  auto copyStream = [&](const streamData& s) -> base::Status {
    if (s.fromPlan) return out.Write(plan.NewStream);
    uint64_t n = 0;
    auto st = src.ReadStream(s.srcIdx, [&](base::ByteSpan piece) -> base::Status {
      n += piece.size();
      return out.Write(piece);
    });
    if (!st) return st;
    if (n != s.size) return base::Errorf("msi: stream %q changed while it was copied", dirs[s.dirIdx].Name);
    return {};
  };
  for (const streamData& s : streams) {
    if (s.size < kMiniStreamCutoff) continue;
    if (auto st = copyStream(s); !st) return st;
    if (auto st = out.Fill(0, ceilDiv(s.size, kSector) * kSector - s.size); !st) return st;
  }
  if (miniLen > 0) {
    for (const streamData& s : streams) {
      if (s.size == 0 || s.size >= kMiniStreamCutoff) continue;
      if (auto st = copyStream(s); !st) return st;
      if (auto st = out.Fill(0, ceilDiv(s.size, kMiniSectorSize) * kMiniSectorSize - s.size); !st) return st;
    }
    if (auto st = out.Fill(0, ceilDiv(miniLen, kSector) * kSector - miniLen); !st) return st;
    base::Bytes mf(static_cast<size_t>(K * kSector), 0xFF);
    for (size_t i = 0; i < miniFAT.size(); ++i) put32(mf.data() + 4 * i, miniFAT[i]);
    if (auto st = out.Write(mf); !st) return st;
  }
  {
    uint8_t e[128];
    for (const dirEntry& d : dirs) {
      encodeEntry(d, e);
      if (auto st = out.Write(e); !st) return st;
    }
    dirEntry empty;
    empty.LeftSibling = empty.RightSibling = empty.ChildID = kNoEntry;
    empty.Color = 0;
    encodeEntry(empty, e);
    for (uint64_t i = dirs.size(); i < R * (kSector / 128); ++i) {
      if (auto st = out.Write(e); !st) return st;
    }
  }
  {
    uint8_t w[4];
    for (uint32_t v : fat) {
      put32(w, v);
      if (auto st = out.Write(w); !st) return st;
    }
  }
  for (uint64_t d = 0; d < X; ++d) {
    uint8_t sec[kSector];
    for (uint32_t l = 0; l < kEntriesPerDIFAT; ++l) {
      uint64_t j = kHeaderDIFAT + kEntriesPerDIFAT * d + l;
      put32(sec + 4 * l, j < F ? static_cast<uint32_t>(D + R + j) : kFreeSect);
    }
    put32(sec + 4 * kEntriesPerDIFAT, d + 1 < X ? static_cast<uint32_t>(D + R + F + d + 1) : kEndOfChain);
    if (auto st = out.Write(sec); !st) return st;
  }
  return out.Flush();
}

}  // namespace tolvane::signing::msi::cfb
