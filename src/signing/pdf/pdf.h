// PDF signatures by incremental update: an invisible signature field whose
// dictionary holds a fixed 8192-byte hole for a detached CMS value (subfilter
// adbe.pkcs7.detached) over every byte of the file but the hole, and the
// `Signer` of the "pdf" format. The existing bytes are never changed; signing
// copies and hashes them in chunks, so documents of any size sign in bounded
// memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/ossl.h"
#include "crypto/pubkey.h"
#include "signing/signing.h"

namespace tolvane::signing::pdf {

// Hexadecimal digits of the hole, and the bytes it spans with "<" and ">".
inline constexpr size_t kContentsHexDigits = 16384;
inline constexpr size_t kHoleSize = kContentsHexDigits + 2;

// The two signed ranges of a file.
struct ByteRange {
  int64_t Offset1 = 0;
  int64_t Length1 = 0;
  int64_t Offset2 = 0;
  int64_t Length2 = 0;
  bool operator==(const ByteRange&) const = default;
};

// The file begins "%PDF-" with a version "<digits>.<digits>" within 20 bytes.
bool IsPDF(base::ByteSpan data);
// Some "/Type /Sig..." and some "/Contents <hex>" occur in the file.
bool IsSigned(base::ByteSpan data);
// The last "/ByteRange [a b c d]" of the file.
[[nodiscard]] base::Result<ByteRange> FindByteRange(base::ByteSpan data);
// The last "/Contents <hex>" of the file, decoded.
[[nodiscard]] base::Result<base::Bytes> ExtractContents(base::ByteSpan data);

struct PreparedFile {
  base::Bytes File;
  ByteRange Range;
};
// The file with the update appended and the hole still zero.
[[nodiscard]] base::Result<PreparedFile> PrepareForSigning(base::ByteSpan data);
// A copy of `prepared` with `cms` written into the hole.
[[nodiscard]] base::Result<base::Bytes> InjectSignature(base::ByteSpan prepared, const ByteRange& r,
                                                        base::ByteSpan cms);
// The bytes of the first range and then the second, each cut to the file.
base::Bytes HashByteRange(base::ByteSpan file, const ByteRange& r);

// ---- The same in pieces, for files too large to hold ----

// IsSigned over a file fed in consecutive chunks.
class SignedScanner {
 public:
  void Feed(base::ByteSpan chunk);
  bool Signed() const { return sigDict_ && contents_; }

 private:
  int sigState_ = 0, contentsState_ = 0;
  bool sigDict_ = false, contents_ = false;
};

// The bytes appended by the update (a line feed first when the input does not
// end with one) and the ranges of the whole new file. `inputSHA256` is the
// SHA-256 of `data`, which names the new revision in /ID. The document is read
// only where the update needs it, so `data` may be a mapping of a large file.
struct Update {
  base::Bytes Tail;
  ByteRange Range;
};
[[nodiscard]] base::Result<Update> PrepareUpdate(base::ByteSpan data, base::ByteSpan inputSHA256);
// Writes `cms` into the hole of a buffer holding the file from offset `at` on.
[[nodiscard]] base::Status InjectInto(base::Bytes& buf, uint64_t at, uint64_t fileSize, const ByteRange& r,
                                      base::ByteSpan cms);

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

// The key-type text of a certificate, and the throw-away certificate for a bare key.
std::string pdfCertKeyType(const X509* cert);
base::Result<crypto::X509Ptr> generateEphemeralCert(crypto::DigestSigner& key);

}  // namespace tolvane::signing::pdf
