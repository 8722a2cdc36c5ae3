// NuGet author signatures: a CMS signature over a short text naming the SHA-256
// of the unsigned package, appended to the package as the stored entry
// ".signature.p7s" without moving any existing byte; and the `Signer` of the
// "nuget" format.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "signing/signing.h"

namespace tolvane::signing::nuget {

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

}  // namespace tolvane::signing::nuget
