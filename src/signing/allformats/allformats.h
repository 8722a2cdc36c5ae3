// The one registry of format signers that the sign, verify and inspect commands
// work through, in detection order, ending with the refused format "apk".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "signing/signing.h"

namespace tolvane::signing::allformats {

// A new registry of the thirteen rows. Cannot fail; nothing in it is shared.
Registry NewRegistry();

// The format names of the rows, in detection order.
std::vector<Format> RowFormats();

// The refused format: recognised by name, every operation refused.
class notOffered final : public signing::Signer {
 public:
  notOffered(Format format, std::vector<std::string> exts, std::string reason)
      : format_(std::move(format)), exts_(std::move(exts)), reason_(std::move(reason)) {}

  std::optional<Format> DetectFormat(base::ByteSpan header, std::string_view path) const override;
  std::vector<Format> Formats() const override { return {format_}; }
  base::Result<InspectResult> Inspect(const base::Context& ctx, const std::string& path,
                                      const InspectOpts& opts) const override;
  base::Result<SignResult> Sign(const base::Context& ctx, const SignRequest& req, const KeyFunc& key,
                                const SignOpts& opts) const override;
  base::Result<VerifyResult> Verify(const base::Context& ctx, const std::string& path,
                                    const VerifyOpts& opts) const override;

  // The FormatError of every operation: "<format>: <path>: <reason>: input not supported".
  base::Error refuse(const std::string& path) const;

 private:
  Format format_;
  std::vector<std::string> exts_;
  std::string reason_;
};

}  // namespace tolvane::signing::allformats
