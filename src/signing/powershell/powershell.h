// Authenticode signatures of PowerShell scripts, modules and manifests (.ps1,
// .psm1, .psd1): the signature is a base64 comment block at the end of the
// script, in the script's own encoding (UTF-8 or UTF-16LE), and the `Signer`
// of the "powershell" format.
#pragma once

#include "signing/signing.h"

namespace tolvane::signing::powershell {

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

}  // namespace tolvane::signing::powershell
