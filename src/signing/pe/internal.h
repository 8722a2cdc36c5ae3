// The pieces of the PE signer that its files share: the checksum sum, the chunked
// digest pass, and the output file that is built beside the target while the
// image is hashed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "crypto/hash.h"
#include "signing/pe/pe.h"

namespace tolvane::signing::pe {

// Bytes read per chunk of the digest pass.
inline constexpr size_t kChunkSize = 8 << 20;
// Largest signature that Verify reads into memory.
inline constexpr uint64_t kMaxSignatureSize = 16 << 20;

// WIN_CERTIFICATE: dwLength(4) | wRevision=0x0200(2) | wCertificateType=0x0002(2) | DER | zeros to 8
inline constexpr uint16_t kWinCertRevision = 0x0200;
inline constexpr uint16_t kWinCertTypePKCS7 = 0x0002;

inline uint64_t roundUp8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }
inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline void putLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The optional header's checksum, gathered piece by piece in any order. The
// word-by-word sum with a fold after every word equals the plain sum of all
// words reduced modulo 0xFFFF (kept in 1..0xFFFF once any word is non-zero),
// so the bytes can be added in wide accumulators and mended afterwards.
class ChecksumSum {
 public:
  // Adds the bytes at `offset` of the image.
  void Add(uint64_t offset, base::ByteSpan data);
  // Replaces bytes already added at `offset` with `now` (same length).
  void Replace(uint64_t offset, base::ByteSpan was, base::ByteSpan now);
  // The checksum of an image of `length` bytes whose bytes were all added.
  uint32_t Finish(uint64_t length) const;

 private:
  uint64_t sum_ = 0;
};

// Where a digest pass hands the chunks it has read.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  // A buffer for the next chunk, owned by the sink: kChunkSize bytes, or at
  // least the whole image.
  virtual base::Result<std::span<uint8_t>> Acquire() = 0;
  // The first `n` bytes of `buf` (from Acquire) are the image at `offset`.
  virtual base::Status Submit(uint64_t offset, std::span<uint8_t> buf, size_t n) = 0;
};

// The headers of the image that `src` holds.
base::Result<PEFile> ParsePESource(std::shared_ptr<const ImageSource> src);

// The Authenticode digest under `hash`, reading [0, end) in chunks; every chunk
// read goes to `sink` when one is given. `ctx` may cancel between chunks.
base::Result<base::Bytes> digestImage(const PEFile& f, const base::Context* ctx, ChunkSink* sink,
                                      crypto::Hash hash = crypto::Hash::SHA256);

// One WIN_CERTIFICATE of the certificate table.
struct CertEntry {
  uint64_t Offset = 0;  // of its header in the file
  uint16_t Revision = 0;
  uint16_t Type = 0;
  base::Bytes Content;  // after the 8-byte header, as long as dwLength says
  // Why the bytes here are no entry (a length that runs past the table, or is
  // 0 with data after it); the last entry read when set.
  std::optional<std::string> Broken;
};
// Entries read per table at most; real files carry one, UEFI images one per CA.
inline constexpr size_t kMaxCertEntries = 64;
// Every entry of the table, each starting 8-aligned after the one before, up
// to zero padding that fills the rest; the bytes where no entry can be read end
// the list as a Broken one. More than kMaxCertEntries is an error.
base::Result<std::vector<CertEntry>> certEntries(const PEFile& f);

// Where the certificate table goes: at the old table, or at the end rounded to 8.
inline uint64_t tablePosition(const PEFile& f) {
  return f.HasSignature() ? f.CertTableRVA : roundUp8(f.Size);
}
// The image length that a signature of `derLen` bytes gives, or an error when the
// table's offset or size would not fit the 32-bit directory entry.
base::Result<uint64_t> signedLength(const PEFile& f, uint64_t derLen);

// The signed image under construction in a temporary file beside the target.
// Chunks of the digest pass are written (and summed) by a thread of its own,
// with direct I/O where the file system allows it (a large image then costs no
// page cache and is on disk when the digest is done); the target is replaced
// only by Land. Destroying it before Land removes the file.
class StagedImage final : public ChunkSink {
 public:
  static base::Result<std::unique_ptr<StagedImage>> Create(const PEFile& f, const std::string& target,
                                                            base::AtomicOptions ao);
  ~StagedImage() override;

  base::Result<std::span<uint8_t>> Acquire() override;
  base::Status Submit(uint64_t offset, std::span<uint8_t> buf, size_t n) override;

  // Appends the certificate table holding `pkcs7DER` and sets the directory entry
  // and checksum; the file is not yet on disk nor at the target.
  base::Status Finish(base::ByteSpan pkcs7DER);
  // The file as Finish wrote it, from the bytes written where they were kept
  // (the headers and the certificate table) and from the file for the rest.
  // Valid until Land.
  std::shared_ptr<const ImageSource> Written() const;
  // Syncs the file and renames it over the target with mode 0644.
  base::Status Land();

  struct State;

 private:
  explicit StagedImage(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace tolvane::signing::pe
