// Apple code signatures: the `Signer` of the "apple" format, which signs thin
// Mach-O images, fat files and .app bundles with an embedded code signature (a
// SHA-256 code directory and a detached CMS signature, optionally time-stamped),
// and verifies every slice, the bound bundle files and the sealed resources.
#pragma once

#include "signing/signing.h"

namespace tolvane::signing::apple {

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

}  // namespace tolvane::signing::apple
