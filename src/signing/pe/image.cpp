// Header parsing, the image digest, the checksum and the certificate table.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/file.h"
#include "base/format.h"
#include "crypto/hash.h"
#include "signing/pe/internal.h"
#include "signing/pe/pe.h"

namespace tolvane::signing::pe {

namespace {

// Reads the headers of a PE image, computes its Authenticode digest and checksum, and reads or
// writes its certificate table. The three ways to open an image all go through parseHeaders, which
// checks and stores the offsets that the later code uses, and further reads go through the image's
// Source. The digest leaves out the checksum, the certificate directory entry and the table
// itself, which are the parts that signing changes, so it still holds once InjectSignature has
// written them.
constexpr base::SourceNames kNames{"pe", "image"};

// Sum of the 16-bit little-endian words of `p`, which starts at an even offset;
// an odd last byte counts as a word of its own.
uint64_t wordSum(const uint8_t* p, size_t n) {
  // Low and high bytes are summed apart and joined once at the end, as even + odd * 256. The bytes
  // 01 02 03 give even 4 and odd 2, so 516, the same as 0x0201 + 0x0003.
  uint64_t even = 0, odd = 0;
  size_t i = 0;
#if defined(__SSE2__)
  // Even and odd bytes summed apart: the low and high halves of every word.
  const __m128i lowMask = _mm_set1_epi16(0x00FF);
  const __m128i zero = _mm_setzero_si128();
  __m128i accE = zero, accO = zero;
  // _mm_sad_epu8 against zero adds up eight bytes into each 64-bit lane, so the running sums have
  // no carries to handle between blocks.
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    accE = _mm_add_epi64(accE, _mm_sad_epu8(_mm_and_si128(v, lowMask), zero));
    accO = _mm_add_epi64(accO, _mm_sad_epu8(_mm_srli_epi16(v, 8), zero));
  }
  alignas(16) uint64_t e[2], o[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(e), accE);
  _mm_store_si128(reinterpret_cast<__m128i*>(o), accO);
  even = e[0] + e[1];
  odd = o[0] + o[1];
#endif
  // Takes the bytes left over from the 16-byte blocks, or the whole input where SSE2 is not
  // available.
  for (; i + 1 < n; i += 2) {
    even += p[i];
    odd += p[i + 1];
  }
  if (i < n) even += p[i];
  return even + (odd << 8);
}

}  // namespace

// ---- Checksum ----

void ChecksumSum::Add(uint64_t offset, base::ByteSpan data) {
  if (data.empty()) return;
  const uint8_t* p = data.data();
  size_t n = data.size();
  // At an odd offset the first byte is the high half of its word; after it the rest starts on an
  // even offset, as wordSum needs. Only the parity of the offset matters, so pieces can be added
  // in any order.
  if (offset & 1) {
    sum_ += static_cast<uint64_t>(p[0]) << 8;
    ++p;
    --n;
  }
  sum_ += wordSum(p, n);
}

// Swaps bytes already in the sum for others without reading the image again. `was` must be what
// was added at that offset, or the sum no longer matches the data.
void ChecksumSum::Replace(uint64_t offset, base::ByteSpan was, base::ByteSpan now) {
  for (size_t i = 0; i < was.size() && i < now.size(); ++i) {
    unsigned shift = ((offset + i) & 1) ? 8 : 0;
    sum_ -= static_cast<uint64_t>(was[i]) << shift;
    sum_ += static_cast<uint64_t>(now[i]) << shift;
  }
}

uint32_t ChecksumSum::Finish(uint64_t length) const {
  // Gives the same result as folding the carries back into 16 bits, where a nonzero sum never
  // folds to 0: 0x12345 gives 0x2346, and 0x1FFFE gives 0xFFFF where a plain remainder would give
  // 0.
  uint64_t folded = sum_ == 0 ? 0 : (sum_ - 1) % 0xFFFF + 1;
  // The file length is added after the fold, so the result can be wider than 16 bits.
  return static_cast<uint32_t>(folded + length);
}

// Counts the checksum field as zero, so the value stored there does not affect the result. A field
// cut off by the end of the image is replaced only as far as it exists.
uint32_t ImageChecksum(base::ByteSpan image, uint64_t checksumOffset) {
  ChecksumSum s;
  s.Add(0, image);
  if (checksumOffset < image.size()) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(4, image.size() - checksumOffset));
    const uint8_t zeros[4] = {};
    s.Replace(checksumOffset, image.subspan(checksumOffset, n), base::ByteSpan(zeros, n));
  }
  return s.Finish(image.size());
}

// ---- Parsing ----

namespace {

base::Result<PEFile> parseHeaders(std::shared_ptr<const ImageSource> src) {
  PEFile f;
  f.Size = src->Size();
  f.Source = src;
  auto read = [&](uint64_t off, size_t n) -> base::Result<base::Bytes> {
    base::Bytes b(n);
    if (auto st = src->ReadAt(off, b); !st) return base::Fail(st.error());
    return b;
  };
  if (f.Size < 64) return base::Errorf("pe: file too small");
  auto dos = read(0, 64);
  if (!dos) return base::Fail(dos.error());
  if ((*dos)[0] != 'M' || (*dos)[1] != 'Z') return base::Errorf("pe: not a PE file (missing MZ)");
  // The last four bytes of the DOS header hold the offset of the PE header. As a 64-bit value,
  // `pos` cannot wrap in the additions below.
  uint64_t pos = le32(dos->data() + 60);
  if (pos + 4 > f.Size) return base::Errorf("pe: PE header offset out of bounds");
  auto sig = read(pos, 4);
  if (!sig) return base::Fail(sig.error());
  if (uint32_t v = le32(sig->data()); v != 0x00004550) return base::Errorf("pe: invalid PE signature 0x%08X", v);
  if (pos + 26 > f.Size) return base::Errorf("pe: optional header truncated");
  // Reads the 20-byte COFF header and, right after it, the 2-byte magic that opens the optional
  // header.
  auto coff = read(pos + 4, 22);
  if (!coff) return base::Fail(coff.error());
  uint16_t sizeOfOptional = le16(coff->data() + 16);
  uint16_t magic = le16(coff->data() + 20);
  uint64_t dirCountOffset = 0;
  // The offsets count from the PE signature: 4 bytes of signature and 20 of COFF header, then the
  // place in the optional header. In PE32 the directories start at 96 and the fifth lies 32
  // further on, so 24 + 96 + 32 = 152. PE32+ starts them at 112, which gives 168.
  if (magic == 0x010B) {
    f.Is64 = false;
    f.CertTableOffset = pos + 152;
    dirCountOffset = pos + 116;
  } else if (magic == 0x020B) {
    f.Is64 = true;
    f.CertTableOffset = pos + 168;
    dirCountOffset = pos + 132;
  } else {
    return base::Errorf("pe: unknown optional header magic 0x%04X", magic);
  }
  f.PEHeaderOffset = pos;
  // The checksum sits 64 bytes into the optional header in both formats: 24 + 64 = 88.
  f.ChecksumOffset = pos + 88;

  // Without a fifth data directory the certificate entry's bytes belong to the
  // section table; writing them would corrupt the image.
  if (dirCountOffset + 4 > f.Size) return base::Errorf("pe: optional header truncated");
  auto dirCount = read(dirCountOffset, 4);
  if (!dirCount) return base::Fail(dirCount.error());
  if (uint32_t n = le32(dirCount->data()); n < 5) {
    return base::Errorf("pe: the optional header has %d data directories and no certificate table entry: %w", n,
                        ErrUnsupportedInput);
  }
  // The directory count alone does not prove the entry exists; the declared header size must reach
  // past it as well.
  uint64_t optionalEnd = pos + 24 + sizeOfOptional;
  if (optionalEnd < f.CertTableOffset + 8) {
    return base::Errorf("pe: the optional header (%d bytes) ends before the certificate table entry: %w",
                        sizeOfOptional, ErrUnsupportedInput);
  }

  if (f.CertTableOffset + 8 > f.Size) return base::Errorf("pe: certificate table directory entry out of bounds");
  auto entry = read(f.CertTableOffset, 8);
  if (!entry) return base::Fail(entry.error());
  // Despite the name, this value is a file offset: the certificate table is not mapped into
  // memory, and the code below reads at this position directly.
  f.CertTableRVA = le32(entry->data());
  f.CertTableSize = le32(entry->data() + 4);
  if (f.CertTableRVA == 0 || f.CertTableSize == 0) return f;
  // The table must start after its own directory entry, so the digest's runs stay in order. The
  // sum is done in 64 bits because two 32-bit values could wrap.
  if (f.CertTableRVA < f.CertTableOffset + 8 ||
      static_cast<uint64_t>(f.CertTableRVA) + f.CertTableSize > f.Size) {
    return base::Errorf("pe: the certificate table (%d bytes at %d) lies outside the file", f.CertTableSize,
                        f.CertTableRVA);
  }
  return f;
}

}  // namespace

base::Result<PEFile> ParsePE(base::ByteSpan data) {
  auto f = parseHeaders(base::MemorySource(data, kNames));
  // Only this way of opening sets Data, so code meant for any PEFile has to read through Source.
  if (f) f->Data = data;
  return f;
}

base::Result<PEFile> OpenPE(const std::string& path) {
  auto src = base::OpenFileSource(path, kNames);
  if (!src) return base::Fail(src.error());
  return parseHeaders(std::move(*src));
}

base::Result<PEFile> ParsePESource(std::shared_ptr<const ImageSource> src) { return parseHeaders(std::move(src)); }

// ---- Reading the image ----

uint64_t PEFile::BytesAfterCertTable() const {
  if (!HasSignature()) return 0;
  uint64_t end = static_cast<uint64_t>(CertTableRVA) + CertTableSize;
  return end < Size ? Size - end : 0;
}

base::Result<bool> PEFile::DataAfterCertTable() const {
  // Scans what follows the table in chunks. With nothing there, the offset equals Size, the loop
  // does not run and the answer is false.
  uint64_t after = BytesAfterCertTable();
  uint64_t off = Size - after;
  base::Bytes buf(static_cast<size_t>(std::min<uint64_t>(after, kChunkSize)));
  while (off < Size) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), Size - off));
    if (auto st = Source->ReadAt(off, std::span(buf.data(), n)); !st) return base::Fail(st.error());
    if (std::any_of(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n), [](uint8_t b) { return b != 0; })) {
      return true;
    }
    off += n;
  }
  return false;
}

base::Result<std::optional<base::Bytes>> PEFile::SignatureBytes() const {
  // Returns the content of the first table entry only. A header or length that does not fit the
  // file gives no value, whereas a failed read or an oversized signature is an error.
  if (!HasSignature()) return std::nullopt;
  uint64_t pos = CertTableRVA;
  if (pos + 8 > Size) return std::nullopt;
  uint8_t hdr[8];
  if (auto st = Source->ReadAt(pos, hdr); !st) return base::Fail(st.error());
  uint64_t length = le32(hdr);
  if (length < 8 || pos + length > Size) return std::nullopt;
  // The length comes from the file, so it is checked before memory is allocated for it.
  if (length - 8 > kMaxSignatureSize) {
    return base::Errorf("pe: the signature (%d bytes) is larger than %d bytes", length - 8, kMaxSignatureSize);
  }
  base::Bytes sig(static_cast<size_t>(length - 8));
  if (auto st = Source->ReadAt(pos + 8, sig); !st) return base::Fail(st.error());
  return std::optional<base::Bytes>(std::move(sig));
}

namespace {

// Whether the bytes [from, to) of the image are all zero.
base::Result<bool> allZero(const PEFile& f, uint64_t from, uint64_t to) {
  // An empty or reversed range needs no buffer and counts as all zero.
  base::Bytes buf(static_cast<size_t>(std::min<uint64_t>(to > from ? to - from : 0, kChunkSize)));
  for (uint64_t off = from; off < to;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), to - off));
    if (auto st = f.Source->ReadAt(off, std::span(buf.data(), n)); !st) return base::Fail(st.error());
    if (std::any_of(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n), [](uint8_t b) { return b != 0; })) {
      return false;
    }
    off += n;
  }
  return true;
}

}  // namespace

// Lists the table's entries in file order. A malformed entry is returned with `Broken` set and
// ends the list, because the next start cannot be worked out from it; failed reads and exceeded
// limits fail the whole call.
base::Result<std::vector<CertEntry>> certEntries(const PEFile& f) {
  std::vector<CertEntry> out;
  if (!f.HasSignature()) return out;
  const uint64_t end = static_cast<uint64_t>(f.CertTableRVA) + f.CertTableSize;
  uint64_t pos = f.CertTableRVA;
  while (pos + 8 <= end) {
    if (out.size() == kMaxCertEntries) {
      return base::Errorf("pe: the certificate table holds more than %d entries", kMaxCertEntries);
    }
    uint8_t hdr[8];
    if (auto st = f.Source->ReadAt(pos, hdr); !st) return base::Fail(st.error());
    uint64_t length = le32(hdr);
    CertEntry e;
    e.Offset = pos;
    if (length == 0) {
      // Zero padding after the last entry ends the table; anything else in
      // the rest is an entry whose length was lost, never nothing.
      auto zeros = allZero(f, pos, end);
      if (!zeros) return base::Fail(zeros.error());
      if (*zeros) return out;
      e.Broken = base::Sprintf("pe: certificate-table entry %d (at %d) has a length of 0, yet %d bytes of the table "
                               "after it are not all zero",
                               out.size() + 1, pos, end - pos);
      out.push_back(std::move(e));
      return out;
    }
    if (length < 8 || pos + length > end) {
      e.Broken = base::Sprintf("pe: certificate-table entry %d (%d bytes at %d) runs past the table", out.size() + 1,
                               length, pos);
      out.push_back(std::move(e));
      return out;
    }
    if (length - 8 > kMaxSignatureSize) {
      return base::Errorf("pe: the signature (%d bytes) is larger than %d bytes", length - 8, kMaxSignatureSize);
    }
    e.Revision = le16(hdr + 4);
    e.Type = le16(hdr + 6);
    e.Content.resize(static_cast<size_t>(length - 8));
    if (auto st = f.Source->ReadAt(pos + 8, e.Content); !st) return base::Fail(st.error());
    out.push_back(std::move(e));
    // Entries start at multiples of 8 from the table's start, so a length of 13 advances by 16.
    // The last step may pass the end of the table, hence the min below.
    pos += roundUp8(length);
  }
  // Fewer than 8 bytes after the last entry: its padding, zero as written.
  auto zeros = allZero(f, std::min(pos, end), end);
  if (!zeros) return base::Fail(zeros.error());
  if (!*zeros) {
    CertEntry e;
    e.Offset = pos;
    e.Broken = base::Sprintf("pe: the certificate table ends with %d bytes that are neither an entry nor zero padding",
                             end - pos);
    out.push_back(std::move(e));
  }
  return out;
}

// Hashes the image up to the certificate table, or to its end when unsigned. `ctx` and `sink` may
// be null; a sink supplies the read buffers and gets every chunk whole, including the bytes the
// digest skips.
base::Result<base::Bytes> digestImage(const PEFile& f, const base::Context* ctx, ChunkSink* sink, crypto::Hash hash) {
  uint64_t end = f.HasSignature() ? f.CertTableRVA : f.Size;
  if (end < f.ChecksumOffset) return base::Errorf("pe: checksum offset beyond hash boundary");
  if (end < f.ChecksumOffset + 4) return base::Errorf("pe: after checksum beyond hash boundary");
  auto hasher = crypto::Hasher::New(hash);
  if (!hasher) return base::Fail(hasher.error());

  // The hashed runs of [0, end): around the checksum and the certificate entry.
  struct Run {
    uint64_t from, to;
  };
  // With the PE header at 128 in a PE32+ image, the checksum is at 216 and the directory entry at
  // 296, so the runs are [0, 216), [220, 296) and [304, end).
  const Run runs[] = {
      {0, f.ChecksumOffset},
      {f.ChecksumOffset + 4, std::min(f.CertTableOffset, end)},
      {f.CertTableOffset + 8, end},
  };

  // The next chunk is read while this one is hashed.
  base::Bytes local[2];
  // The two buffers take turns, so the one being filled is not the one being hashed. A read starts
  // only after the previous one has been collected, so this index needs no lock.
  int nextLocal = 0;
  struct Read {
    std::span<uint8_t> buf;
    size_t n = 0;
  };
  auto readChunk = [&](uint64_t off) -> base::Result<Read> {
    std::span<uint8_t> buf;
    if (sink) {
      auto b = sink->Acquire();
      if (!b) return base::Fail(b.error());
      buf = *b;
    } else {
      base::Bytes& l = local[nextLocal];
      nextLocal ^= 1;
      // Sized on first use, so an image that fits in one chunk allocates a single buffer.
      if (l.empty()) l.resize(static_cast<size_t>(std::min<uint64_t>(kChunkSize, end)));
      buf = l;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(std::min<size_t>(buf.size(), kChunkSize), end - off));
    if (auto st = f.Source->ReadAt(off, buf.first(n)); !st) return base::Fail(st.error());
    return Read{buf, n};
  };
  // Must be declared after the buffers and readChunk. The future of an async read waits in its
  // destructor, so on an early return the read finishes before the things it uses are destroyed.
  std::future<base::Result<Read>> next;
  // One chunk is read on the calling thread: no thread for a small image.
  const auto readAhead = end > kChunkSize ? std::launch::async : std::launch::deferred;
  if (end > 0) next = std::async(readAhead, readChunk, uint64_t{0});
  for (uint64_t off = 0; off < end;) {
    auto cur = next.get();
    if (!cur) return base::Fail(cur.error());
    // Cancellation is checked once per chunk.
    if (ctx) {
      if (auto err = ctx->Err()) return base::Fail(*err);
    }
    size_t n = cur->n;
    // Starts the next read before hashing this chunk, so that the two overlap.
    if (off + n < end) next = std::async(std::launch::async, readChunk, off + n);
    for (const Run& r : runs) {
      // Hashes the part of each run that falls in this chunk; a run crossing a chunk border is fed
      // in pieces, in file order.
      uint64_t a = std::max(r.from, off), b = std::min(r.to, off + n);
      if (a < b) hasher->Update(base::ByteSpan(cur->buf.data() + (a - off), static_cast<size_t>(b - a)));
    }
    if (sink) {
      if (auto st = sink->Submit(off, cur->buf, n); !st) return base::Fail(st.error());
    }
    off += n;
  }
  // Signing pads the image with zeros to a multiple of 8 before the table, so an unsigned image is
  // hashed as if already padded: 1001 bytes get 7 zeros. Without this the digest would differ once
  // signed.
  if (!f.HasSignature()) {
    static const uint8_t zeros[8] = {};
    hasher->Update(base::ByteSpan(zeros, static_cast<size_t>(roundUp8(end) - end)));
  }
  return hasher->Finish();
}

base::Result<base::Bytes> PEFile::AuthenticodeHash() const { return digestImage(*this, nullptr, nullptr); }

// Gives the size of the signed file: a 1001-byte signature at 4096 takes 8 + 1008 bytes, so 5112.
// The limit exists because the directory entry stores 32-bit values.
base::Result<uint64_t> signedLength(const PEFile& f, uint64_t derLen) {
  uint64_t pos = tablePosition(f);
  uint64_t winLen = 8 + roundUp8(derLen);
  if (pos + winLen > UINT32_MAX) {
    return base::Errorf("pe: a certificate table of %d bytes at %d does not fit a 32-bit directory entry: %w", winLen,
                        pos, ErrUnsupportedInput);
  }
  return pos + winLen;
}

base::Result<base::Bytes> PEFile::InjectSignature(base::ByteSpan pkcs7DER) const {
  auto total = signedLength(*this, pkcs7DER.size());
  if (!total) return base::Fail(total.error());
  uint64_t pos = tablePosition(*this);
  // The buffer starts as zeros, which supplies both the padding before the table that the digest
  // counts and the padding after the signature.
  base::Bytes out(static_cast<size_t>(*total), 0);
  // Bytes from the table's position onward are not copied, so the new table is not mixed with what
  // stood there.
  uint64_t keep = std::min<uint64_t>(pos, Size);
  if (auto st = Source->ReadAt(0, std::span(out.data(), static_cast<size_t>(keep))); !st) return base::Fail(st.error());
  uint8_t* w = out.data() + pos;
  // The entry's length includes its 8-byte header and the padding, and equals the size put in the
  // directory entry, so this one entry fills the table.
  putLE32(w, static_cast<uint32_t>(*total - pos));
  w[4] = kWinCertRevision & 0xFF;
  w[5] = kWinCertRevision >> 8;
  w[6] = kWinCertTypePKCS7 & 0xFF;
  w[7] = kWinCertTypePKCS7 >> 8;
  std::memcpy(w + 8, pkcs7DER.data(), pkcs7DER.size());
  putLE32(out.data() + CertTableOffset, static_cast<uint32_t>(pos));
  putLE32(out.data() + CertTableOffset + 4, static_cast<uint32_t>(*total - pos));
  // Has to come last, since the checksum covers the table and the directory entry written above.
  putLE32(out.data() + ChecksumOffset, ImageChecksum(out, ChecksumOffset));
  return out;
}

}  // namespace tolvane::signing::pe
