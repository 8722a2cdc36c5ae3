// OpenDocument signatures: one W3C XML signature in
// META-INF/documentsignatures.xml that references every file entry of the
// archive by its SHA-256 digest, made with an RSA or ECDSA key; verification
// checks the digests and the signature value over the canonical SignedInfo.
// The `Signer` of the "odf" format.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "signing/signing.h"

namespace tolvane::signing::odf {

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

}  // namespace tolvane::signing::odf
