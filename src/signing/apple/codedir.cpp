#include "signing/apple/codedir.h"

#include <openssl/sha.h>

#include <algorithm>

#include "base/format.h"
#include "base/parallel.h"
#include "signing/signing.h"

namespace tolvane::signing::apple {
namespace {

constexpr uint32_t kPage = 4096;

void putBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}
void putBE64(uint8_t* p, uint64_t v) {
  putBE32(p, uint32_t(v >> 32));
  putBE32(p + 4, uint32_t(v));
}
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void sha256(base::ByteSpan in, uint8_t* out) { SHA256(in.data(), in.size(), out); }

// The bytes of page i: [size·i, min(limit, size·(i+1), data end)); empty past the limit.
base::ByteSpan page(base::ByteSpan data, uint64_t limit, uint64_t i, uint64_t size = kPage) {
  uint64_t start = size * i;
  uint64_t end = std::min<uint64_t>({limit, start + size, data.size()});
  if (end <= start) return {};
  return data.subspan(start, end - start);
}

}  // namespace

base::Bytes makeEmptyRequirements() { return {0xFA, 0xDE, 0x0C, 0x01, 0, 0, 0, 0x0C, 0, 0, 0, 0}; }

base::Bytes BuildCodeDirectory(base::ByteSpan data, uint32_t codeSize, std::string_view identifier,
                               const CodeDirOpts& o) {
  const uint32_t special = o.EntitlementsDER ? 7 : o.Entitlements ? 5 : o.CodeRes ? 3 : 2;
  const bool v5 = o.Runtime != 0;
  const uint32_t headerLen = v5 ? 96 : 88;

  base::Bytes strings(identifier.begin(), identifier.end());
  strings.push_back(0);
  uint32_t teamOffset = 0;
  if (!o.TeamID.empty()) {
    teamOffset = headerLen + uint32_t(strings.size());
    strings.insert(strings.end(), o.TeamID.begin(), o.TeamID.end());
    strings.push_back(0);
  }
  while (strings.size() % 4 != 0) strings.push_back(0);

  const uint32_t hashOffset = headerLen + uint32_t(strings.size()) + 32 * special;
  const uint32_t codeSlots = uint32_t((uint64_t(codeSize) + kPage - 1) / kPage);
  base::Bytes cd(size_t(hashOffset) + 32 * size_t(codeSlots), 0);
  uint8_t* h = cd.data();
  putBE32(h, 0xFADE0C02);
  putBE32(h + 4, uint32_t(cd.size()));
  putBE32(h + 8, v5 ? 0x20500 : 0x20400);
  putBE32(h + 12, o.Flags | (o.Adhoc ? 0x2 : 0));
  putBE32(h + 16, hashOffset);
  putBE32(h + 20, headerLen);
  putBE32(h + 24, special);
  putBE32(h + 28, codeSlots);
  putBE32(h + 32, codeSize);
  h[36] = 32, h[37] = 2, h[38] = 0, h[39] = 12;
  putBE32(h + 48, teamOffset);
  putBE64(h + 64, o.ExecSegBase);
  putBE64(h + 72, o.ExecSegLimit);
  putBE64(h + 80, o.ExecSegFlags);
  if (v5) putBE32(h + 88, o.Runtime);
  std::copy(strings.begin(), strings.end(), cd.begin() + headerLen);

  auto slot = [&](uint32_t n) { return cd.data() + hashOffset - 32 * n; };
  if (o.InfoPlist) sha256(*o.InfoPlist, slot(1));
  sha256(makeEmptyRequirements(), slot(2));
  if (o.CodeRes) sha256(*o.CodeRes, slot(3));
  if (o.Entitlements) sha256(*o.Entitlements, slot(5));
  if (o.EntitlementsDER) sha256(*o.EntitlementsDER, slot(7));

  // Pages past the end of the data keep a zero slot.
  const uint64_t pages = std::min<uint64_t>(codeSlots, (data.size() + kPage - 1) / kPage);
  base::ParallelFor(pages, [&](size_t i) { sha256(page(data, codeSize, i), cd.data() + hashOffset + 32 * i); });
  return cd;
}

base::Bytes buildSuperBlob(base::ByteSpan codeDir, base::ByteSpan cms, const CodeDirOpts& o) {
  std::vector<std::pair<uint32_t, base::ByteSpan>> entries;
  base::Bytes req = makeEmptyRequirements();
  entries.emplace_back(0, codeDir);
  entries.emplace_back(2, req);
  if (o.Entitlements) entries.emplace_back(5, *o.Entitlements);
  if (o.EntitlementsDER) entries.emplace_back(7, *o.EntitlementsDER);
  if (!cms.empty()) entries.emplace_back(0x10000, cms);
  size_t total = 12 + 8 * entries.size();
  for (const auto& e : entries) total += e.second.size();
  base::Bytes sb(total, 0);
  putBE32(sb.data(), 0xFADE0CC0);
  putBE32(sb.data() + 4, uint32_t(total));
  putBE32(sb.data() + 8, uint32_t(entries.size()));
  size_t at = 12 + 8 * entries.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    putBE32(sb.data() + 12 + 8 * i, entries[i].first);
    putBE32(sb.data() + 16 + 8 * i, uint32_t(at));
    std::copy(entries[i].second.begin(), entries[i].second.end(), sb.begin() + ptrdiff_t(at));
    at += entries[i].second.size();
  }
  return sb;
}

base::Result<std::array<uint8_t, 20>> cdhash(const MachOFile& f) {
  auto [off, size] = f.FindCodeSignatureLC();
  if (off == 0) return base::Fail(ErrNotSigned);
  if (uint64_t(off) + size > f.data.size()) return base::Errorf("code signature extends beyond the file");
  base::ByteSpan sb = f.data.subspan(off, size);
  std::optional<base::ByteSpan> best;
  for (uint32_t slot : {0u, 0x1000u, 0x1001u, 0x1002u, 0x1003u, 0x1004u}) {
    auto b = FindBlobInSuperBlob(sb, slot);
    if (!b || b->size() < 38 || be32(b->data()) != 0xFADE0C02) continue;
    uint8_t type = (*b)[37];
    if (type != 1 && type != 2) continue;
    if (!best || type > (*best)[37]) best = b;
  }
  if (!best) return base::Errorf("%w: signature has no SHA-1 or SHA-256 CodeDirectory", ErrUnsupportedInput);
  std::array<uint8_t, 20> out{};
  if ((*best)[37] == 1) {
    SHA1(best->data(), best->size(), out.data());
  } else {
    uint8_t full[32];
    SHA256(best->data(), best->size(), full);
    std::copy(full, full + 20, out.begin());
  }
  return out;
}

base::Status verifyCodeDirectory(base::ByteSpan cd, base::ByteSpan codeData) {
  if (cd.size() < 44) return base::Errorf("CodeDirectory too small");
  if (uint32_t m = be32(cd.data()); m != 0xFADE0C02) return base::Errorf("bad CodeDirectory magic 0x%08X", m);
  const uint64_t hashOffset = be32(cd.data() + 16), count = be32(cd.data() + 28), limit = be32(cd.data() + 32);
  const uint64_t hashSize = cd[36];
  // The page size is the signer's choice (16 KiB is common for arm64); 0 means
  // one page up to the code limit.
  const uint8_t pageShift = cd[39];
  if (pageShift != 0 && (pageShift < 9 || pageShift > 24)) {
    return base::Errorf("%w: code directory page size 2^%d", ErrUnsupportedInput, pageShift);
  }
  const uint64_t pageSize = pageShift == 0 ? std::max<uint64_t>(limit, 1) : uint64_t(1) << pageShift;
  // Pages are hashed in parallel; the first failing slot is the one reported.
  const uint64_t pages = std::min<uint64_t>(count, (codeData.size() + pageSize - 1) / pageSize);
  std::vector<uint8_t> bad(pages, 0);  // 1: out of bounds, 2: mismatch
  base::ParallelFor(pages, [&](size_t i) {
    uint64_t at = hashOffset + hashSize * i;
    if (at + hashSize > cd.size()) {
      bad[i] = 1;
      return;
    }
    uint8_t got[32];
    sha256(page(codeData, limit, i, pageSize), got);
    if (hashSize != 32 || !std::equal(got, got + 32, cd.begin() + ptrdiff_t(at))) bad[i] = 2;
  });
  for (uint64_t i = 0; i < pages; ++i) {
    if (bad[i] == 1) return base::Errorf("hash offset out of bounds at slot %d", i);
    if (bad[i] == 2) return base::Errorf("page hash mismatch at slot %d (page offset 0x%X)", i, pageSize * i);
  }
  return {};
}

}  // namespace tolvane::signing::apple
