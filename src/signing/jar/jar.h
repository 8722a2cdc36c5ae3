// JAR signatures of JAR and XPI archives: the manifest with a SHA-256 digest of
// every entry, the signature file over it, a CMS signature block over that, all
// under META-INF, and the `Signer` of the "jar" format. Archives are streamed,
// never read whole; entries are digested in parallel.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/zip/zip.h"
#include "signing/signing.h"

namespace tolvane::signing::jar {

// The manifest for signing `archive`: its own manifest (or a new one) with a
// fresh "SHA-256-Digest" for every entry but folders, the manifest and
// signature files, and the digests of vanished entries pruned. A signed entry
// keeps no other digest line but a "SHA256-Digest" (refreshed), since any
// other would be stale.
[[nodiscard]] base::Result<base::Bytes> BuildManifest(const base::zip::Reader& archive);
// The signature file: digests of the whole manifest and of each of its sections.
base::Bytes BuildSignatureFile(base::ByteSpan manifestBytes);
// Some entry is a signature block (META-INF/...RSA, .EC or .DSA at any depth).
bool IsSigned(const base::zip::Reader& archive);

// Writes the signed archive to `w`: the three new META-INF entries, then the
// other META-INF entries, then the rest, copied raw; old manifests and signature
// files are left out; the archive comment is kept. Closes the writer.
[[nodiscard]] base::Status RewriteZIPWithSignature(const base::zip::Reader& archive, base::zip::Writer& w,
                                                   base::ByteSpan manifestBytes, base::ByteSpan sigFile,
                                                   base::ByteSpan sigBlock);
// The same with the signature block under `blockName` in place of SIGNER.RSA.
[[nodiscard]] base::Status RewriteZIPWithSignature(const base::zip::Reader& archive, base::zip::Writer& w,
                                                   base::ByteSpan manifestBytes, base::ByteSpan sigFile,
                                                   base::ByteSpan sigBlock, std::string_view blockName);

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

}  // namespace tolvane::signing::jar
