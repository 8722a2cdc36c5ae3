/*
 * Builds and checks the binary parts of an embedded signature. BuildCodeDirectory hashes the code
 * page by page together with the attached blobs, and buildSuperBlob packs that directory, the
 * requirements and the CMS data into one block. In the other direction, cdhash identifies a signed
 * image by its directory, and verifyCodeDirectory recomputes page hashes against the stored slots.
 * Building and checking both hash through hashPages, which spreads pages over workers.
 */
#include "signing/apple/codedir.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

#include "base/format.h"
#include "base/parallel.h"
#include "signing/signing.h"

namespace tolvane::signing::apple {
namespace {

// Must agree with the page shift of 12 that BuildCodeDirectory stores, since 2^12 is 4096 and
// verifiers take the page size from there.
constexpr uint32_t kPage = 4096;

// Integers in these blobs are big-endian whatever the host, so they are written byte by byte.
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

// Code read at a time when verifying: whole pages of up to this size each.
constexpr uint64_t kVerifyChunk = 4 << 20;

struct mdFree {
  void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};
struct mdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// One SHA-256 context used for page after page. The one-shot SHA256() looks
// the algorithm up again for every call, under a lock: a fifth or more of the
// time a 4096-byte page took.
class pageDigest {
 public:
  // The fetched algorithm may be null, in which case begin falls back to EVP_sha256(). A context
  // holds the state of one running digest, so an object must not be shared between workers.
  pageDigest() : fetched_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {}
  void begin() { EVP_DigestInit_ex2(ctx_.get(), fetched_ ? fetched_.get() : EVP_sha256(), nullptr); }
  void update(base::ByteSpan b) { EVP_DigestUpdate(ctx_.get(), b.data(), b.size()); }
  void finish(uint8_t* out) { EVP_DigestFinal_ex(ctx_.get(), out, nullptr); }
  void hash(base::ByteSpan b, uint8_t* out) {
    begin();
    update(b);
    finish(out);
  }

 private:
  std::unique_ptr<EVP_MD, mdFree> fetched_;
  std::unique_ptr<EVP_MD_CTX, mdCtxFree> ctx_;
};

// The bytes of page i: [size·i, min(limit, size·(i+1), data end)); empty past the limit.
base::ByteSpan page(base::ByteSpan data, uint64_t limit, uint64_t i, uint64_t size = kPage) {
  uint64_t start = size * i;
  uint64_t end = std::min<uint64_t>({limit, start + size, data.size()});
  if (end <= start) return {};
  return data.subspan(start, end - start);
}

}  // namespace

// An empty requirement set: magic, a length of 12 and a count of 0. The same bytes are hashed into
// slot 2 and stored in the super blob, so both must come from here.
base::Bytes makeEmptyRequirements() { return {0xFA, 0xDE, 0x0C, 0x01, 0, 0, 0, 0x0C, 0, 0, 0, 0}; }

base::Bytes BuildCodeDirectory(base::ByteSpan data, uint32_t codeSize, std::string_view identifier,
                               const CodeDirOpts& o) {
  // Special slots are counted by the highest one in use, not by how many are filled: entitlements
  // in slot 5 also reserve slots 3 and 4. Slot 2 is always filled, so the count is at least 2.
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

  // Special hashes lie before hashOffset and page hashes after it. With identifier "com.a", no
  // team, CodeRes as the highest slot and 10000 bytes of code, the strings pad to 8 bytes,
  // hashOffset is 88 + 8 + 96 = 192, and 3 page slots make 288 bytes in all.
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
  // Hash size 32, hash type 2 (SHA-256), platform 0 and page shift 12. verifyCodeDirectory reads
  // the first and last of these, cdhash the type.
  h[36] = 32, h[37] = 2, h[38] = 0, h[39] = 12;
  putBE32(h + 48, teamOffset);
  putBE64(h + 64, o.ExecSegBase);
  putBE64(h + 72, o.ExecSegLimit);
  putBE64(h + 80, o.ExecSegFlags);
  if (v5) putBE32(h + 88, o.Runtime);
  std::copy(strings.begin(), strings.end(), cd.begin() + headerLen);

  // Special slot n counts backwards from hashOffset: with hashOffset 192, slot 1 is at 160 and
  // slot 3 at 96. Slots without a blob keep the zeros they were created with.
  auto slot = [&](uint32_t n) { return cd.data() + hashOffset - 32 * n; };
  if (o.InfoPlist) sha256(*o.InfoPlist, slot(1));
  sha256(makeEmptyRequirements(), slot(2));
  if (o.CodeRes) sha256(*o.CodeRes, slot(3));
  if (o.Entitlements) sha256(*o.Entitlements, slot(5));
  if (o.EntitlementsDER) sha256(*o.EntitlementsDER, slot(7));

  // Pages past the end of the data keep a zero slot.
  const uint64_t pages = std::min<uint64_t>(codeSlots, (data.size() + kPage - 1) / kPage);
  hashPages(size_t(pages), [&](size_t i) { return std::make_pair(page(data, codeSize, i), cd.data() + hashOffset + 32 * i); });
  return cd;
}

void hashPages(size_t n, const std::function<std::pair<base::ByteSpan, uint8_t*>(size_t)>& page) {
  // The callback gives the input and the 32-byte output place for a page. It runs on several
  // workers at once, so it must not change shared state, and the output places must not overlap.
  if (n == 0) return;
  // Contiguous runs of at least 64 pages a worker, each with its own context.
  const size_t workers = std::clamp<size_t>((n + 63) / 64, 1, base::ParallelWorkers());
  base::ParallelFor(
      workers,
      [&](size_t w) {
        pageDigest d;
        // Each run ends where the next begins, so no page is missed or hashed twice: 130 pages
        // over 3 workers split at 43 and 86.
        for (size_t i = n * w / workers; i < n * (w + 1) / workers; ++i) {
          auto [in, out] = page(i);
          d.hash(in, out);
        }
      },
      workers);
}

base::Bytes buildSuperBlob(base::ByteSpan codeDir, base::ByteSpan cms, const CodeDirOpts& o) {
  std::vector<std::pair<uint32_t, base::ByteSpan>> entries;
  // `entries` holds views, not copies, so this local has to live until the blobs are copied below.
  base::Bytes req = makeEmptyRequirements();
  entries.emplace_back(0, codeDir);
  entries.emplace_back(2, req);
  if (o.Entitlements) entries.emplace_back(5, *o.Entitlements);
  if (o.EntitlementsDER) entries.emplace_back(7, *o.EntitlementsDER);
  if (!cms.empty()) entries.emplace_back(0x10000, cms);
  // A 12-byte header and 8 bytes of index per blob come before the data: with three blobs the
  // first starts at offset 36. Blobs are copied as given, with no header or padding added, so each
  // must arrive complete.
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
  // The sum is taken in 64 bits, since two 32-bit values could wrap round and pass the test.
  if (uint64_t(off) + size > f.data.size()) return base::Errorf("code signature extends beyond the file");
  base::ByteSpan sb = f.data.subspan(off, size);
  std::optional<base::ByteSpan> best;
  // Slot 0 is the main directory and the others hold alternates. The highest accepted hash type
  // wins, so SHA-256 (2) is preferred to SHA-1 (1), and on a tie the earlier slot stays.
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
    // A cdhash is 20 bytes for either type, so the SHA-256 digest is cut to its first 20.
    std::copy(full, full + 20, out.begin());
  }
  return out;
}

base::Status verifyCodeDirectory(base::ByteSpan cd, base::ByteSpan codeData) {
  return verifyCodeDirectory(cd, codeData.size(), [&](uint64_t off, size_t len) -> base::Result<base::ByteSpan> {
    return codeData.subspan(size_t(off), len);
  });
}

// `read` is called from this thread for one range at a time, and the span it returns must stay
// valid until that range has been hashed. Ranges do not go past the code limit or `codeLen`.
base::Status verifyCodeDirectory(base::ByteSpan cd, uint64_t codeLen, const codeReader& read) {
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
  // With a page shift of 0 the whole code is one page; the minimum of 1 avoids a division by zero
  // when the limit is 0.
  const uint64_t pageSize = pageShift == 0 ? std::max<uint64_t>(limit, 1) : uint64_t(1) << pageShift;
  const uint64_t pages = std::min<uint64_t>(count, (codeLen + pageSize - 1) / pageSize);
  // The first failing slot is the one reported. Slots from `fit` on have their
  // hash past the directory's end; a hash that is not SHA-256 fails at once.
  uint64_t fit = pages;
  if (hashOffset + hashSize > cd.size()) {
    fit = 0;
  } else if (hashSize > 0) {
    // With hashOffset 192 and a directory of 256 bytes, only 2 hashes fit. Of 3 pages, slots 0 and
    // 1 are compared first and slot 2 is then reported as out of bounds.
    fit = std::min<uint64_t>(pages, (cd.size() - hashOffset) / hashSize);
  }
  auto outOfBounds = [](uint64_t i) { return base::Errorf("hash offset out of bounds at slot %d", i); };
  auto mismatch = [&](uint64_t i) {
    return base::Errorf("page hash mismatch at slot %d (page offset 0x%X)", i, pageSize * i);
  };
  if (pages == 0) return {};
  if (hashSize != 32) return fit == 0 ? outOfBounds(0) : mismatch(0);

  // Page i holds [pageSize·i, min(limit, pageSize·(i+1), codeLen)); past the
  // limit, nothing.
  const uint64_t dataEnd = std::min(limit, codeLen);
  auto same = [&](uint64_t i, const uint8_t* got) {
    return std::equal(got, got + 32, cd.begin() + ptrdiff_t(hashOffset + 32 * i));
  };
  if (pageSize <= kVerifyChunk) {
    // A chunk holds whole pages: 1024 of 4096 bytes or 256 of 16 KiB. The digest buffer is sized
    // for one chunk and reused.
    const uint64_t perChunk = kVerifyChunk / pageSize;
    std::vector<uint8_t> got(size_t(32 * std::min(perChunk, fit)));
    for (uint64_t first = 0; first < fit; first += perChunk) {
      const uint64_t n = std::min(perChunk, fit - first);
      const uint64_t start = first * pageSize, end = std::min(dataEnd, (first + n) * pageSize);
      base::ByteSpan chunk;
      if (end > start) {
        auto v = read(start, size_t(end - start));
        if (!v) return base::Fail(v.error());
        chunk = *v;
      }
      hashPages(size_t(n), [&](size_t j) {
        // The last page may be short, and a page wholly past the end becomes an empty span, whose
        // slot must then hold the hash of no data.
        const uint64_t ps = start + pageSize * j, pe = std::min(end, ps + pageSize);
        base::ByteSpan in = pe > ps ? chunk.subspan(size_t(ps - start), size_t(pe - ps)) : base::ByteSpan{};
        return std::make_pair(in, got.data() + 32 * j);
      });
      // Compared in slot order after the parallel hashing, so the lowest mismatch is reported
      // whichever worker finished first.
      for (uint64_t j = 0; j < n; ++j) {
        if (!same(first + j, got.data() + 32 * j)) return mismatch(first + j);
      }
    }
  } else {
    // Pages larger than a chunk are hashed as they are read.
    pageDigest d;
    uint8_t got[32];
    for (uint64_t i = 0; i < fit; ++i) {
      const uint64_t ps = pageSize * i, pe = std::min(dataEnd, ps + pageSize);
      d.begin();
      // One digest runs across all pieces of the page, so memory use stays at a chunk even for 16
      // MiB pages.
      for (uint64_t at = ps; at < pe; at += kVerifyChunk) {
        auto v = read(at, size_t(std::min(kVerifyChunk, pe - at)));
        if (!v) return base::Fail(v.error());
        d.update(*v);
      }
      d.finish(got);
      if (!same(i, got)) return mismatch(i);
    }
  }
  // Reached only when all slots that fit have matched, so an earlier page mismatch takes
  // precedence over a truncated directory.
  if (fit < pages) return outOfBounds(fit);
  return {};
}

}  // namespace tolvane::signing::apple
