// Authenticode signatures of cabinet files: the header fields signing reads and
// rewrites, the signature reserve, the cabinet's Authenticode digest, and the
// `Signer` of the "cab" format. Files are read in chunks, never whole, so
// cabinets of any size sign and verify in bounded memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/source.h"
#include "crypto/hash.h"
#include "signing/signing.h"

namespace tolvane::signing::cab {

// Random access to the bytes of a cabinet: a caller's buffer or an open file.
using Source = base::Source;

// CFHEADER flags.
inline constexpr uint16_t kFlagPrevCabinet = 0x0001;
inline constexpr uint16_t kFlagNextCabinet = 0x0002;
inline constexpr uint16_t kFlagReservePresent = 0x0004;

// A parsed cabinet header. Offsets are from the start of the file.
struct CAB {
  uint64_t Size = 0;
  uint16_t Flags = 0;
  uint16_t CFolders = 0;
  // The header reserve's size (cbCFHeader), 0 without flag 0x0004.
  uint16_t ReserveSize = 0;
  // From a signature reserve; both 0 when there is none.
  uint32_t SigPos = 0;
  uint32_t SigLen = 0;
  std::shared_ptr<const Source> Src;

  bool HasReserve() const { return (Flags & kFlagReservePresent) != 0; }
  bool HasSignature() const { return SigPos != 0 && SigLen != 0; }
  // The reserve and a recorded signature lie inside the file, the signature
  // after the reserve: what hashing and reading the signature rely on.
  base::Status CheckLayout() const;
  // The Authenticode digest of a cabinet with a reserve, under `hash`.
  base::Result<base::Bytes> AuthenticodeHash(crypto::Hash hash = crypto::Hash::SHA256) const;
  // The recorded signature bytes (the DER with its padding).
  base::Result<base::Bytes> SignatureBytes() const;
  // How many bytes follow the recorded signature; nothing signs them.
  uint64_t BytesAfterSignature() const;
};

// Reads the header of a cabinet in memory; `data` must outlive the result.
base::Result<CAB> Parse(base::ByteSpan data);
// Opens the cabinet at `path` and reads its header; the rest is read on demand.
base::Result<CAB> OpenCAB(const std::string& path);

// The cabinet with a 20-byte signature reserve in place of any header reserve
// (and without an earlier signature), its stored offsets moved to match.
base::Result<base::Bytes> PrepareForSigning(base::ByteSpan data);
// The prepared cabinet with `der` recorded in its reserve and appended, padded
// with zeros to a multiple of 8.
base::Result<base::Bytes> InjectSignature(base::ByteSpan prepared, base::ByteSpan der);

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

}  // namespace tolvane::signing::cab
