// Debian binary packages: an ar reader and writer that carry every member byte for
// byte, and the `Signer` of the "deb" format, which appends the detached OpenPGP
// signature "_gpgorigin" over debian-binary, the control and the data archive.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "signing/signing.h"

namespace tolvane::signing::deb {

// One member of an ar archive. A member that was read keeps `raw` (header,
// content and the padding byte that followed, as they stood) and is written back
// from it; a new member has no `raw` and is encoded afresh.
struct ArMember {
  std::string Name;
  int64_t Size = 0;
  base::ByteSpan Data;  // points into the archive's bytes, or the caller's buffer for a new member
  base::ByteSpan raw;
};

using Writer = std::function<base::Status(base::ByteSpan)>;

// Reads a whole archive; the members point into `data`, which must outlive them.
[[nodiscard]] base::Result<std::vector<ArMember>> ParseAr(base::ByteSpan data);
[[nodiscard]] base::Status WriteAr(const Writer& w, const std::vector<ArMember>& members);
[[nodiscard]] base::Status writeArEntry(const Writer& w, const ArMember& m);
// debian-binary, then the first control.tar* and the first data.tar* content.
[[nodiscard]] base::Result<base::Bytes> signableContent(const std::vector<ArMember>& members);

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

}  // namespace tolvane::signing::deb
