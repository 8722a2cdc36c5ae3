// Authenticode signatures of PE images (PE32 and PE32+): the header fields that
// signing rewrites, the image digest, the certificate table, the optional header's
// checksum, and the `Signer` of the "authenticode" format. Files are read in
// chunks, never whole, so images of any size sign in bounded memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/source.h"
#include "signing/signing.h"

namespace tolvane::signing::pe {

// Random access to the bytes of an image: a caller's buffer or an open file.
using ImageSource = base::Source;

// The fields of an image that signing reads and rewrites. Offsets are from the
// start of the file.
struct PEFile {
  // The whole image when parsed from memory (the caller's buffer, not copied);
  // empty when read from a file.
  base::ByteSpan Data;
  uint64_t Size = 0;
  bool Is64 = false;
  uint64_t PEHeaderOffset = 0;
  uint64_t ChecksumOffset = 0;   // PEHeaderOffset + 88
  uint64_t CertTableOffset = 0;  // the certificate data-directory entry: + 152 (PE32), + 168 (PE32+)
  uint32_t CertTableRVA = 0;     // the table's file offset; 0 when unsigned
  uint32_t CertTableSize = 0;
  std::shared_ptr<const ImageSource> Source;

  // Both words of the certificate entry are set.
  bool HasSignature() const { return CertTableRVA != 0 && CertTableSize != 0; }
  // A non-zero byte lies after the certificate table.
  base::Result<bool> DataAfterCertTable() const;
  // How many bytes, of any value, lie after the certificate table.
  uint64_t BytesAfterCertTable() const;
  // The 32-byte Authenticode SHA-256 digest of the image.
  base::Result<base::Bytes> AuthenticodeHash() const;
  // The new image with `pkcs7DER` stored as the certificate table and the
  // checksum fixed. The whole image is built in memory: meant for small images;
  // the signer streams instead.
  base::Result<base::Bytes> InjectSignature(base::ByteSpan pkcs7DER) const;
  // The CMS bytes of the WIN_CERTIFICATE at the table start (with its padding),
  // when its header and declared length lie within the file.
  base::Result<std::optional<base::Bytes>> SignatureBytes() const;
};

// Parses the headers of an image held in memory; `data` must outlive the result.
base::Result<PEFile> ParsePE(base::ByteSpan data);
// Opens the image at `path` and parses its headers; the body is read on demand.
base::Result<PEFile> OpenPE(const std::string& path);

// The optional header's checksum of a whole image (with its checksum field read
// as zero).
uint32_t ImageChecksum(base::ByteSpan image, uint64_t checksumOffset);

class Signer final : public signing::Signer {
 public:
  std::optional<Format> DetectFormat(base::ByteSpan header, std::string_view path) const override;
  std::vector<Format> Formats() const override;
  base::Result<InspectResult> Inspect(const base::Context& ctx, const std::string& path,
                                      const InspectOpts& opts) const override;
  base::Result<SignResult> Sign(const base::Context& ctx, const SignRequest& req, const KeyFunc& key,
                                const SignOpts& opts) const override;
  base::Result<VerifyResult> Verify(const base::Context& ctx, const std::string& path,
                                    const VerifyOpts& opts) const override;
};

}  // namespace tolvane::signing::pe
