// Authenticode signatures of Windows Installer packages (compound files): the
// content hash over every stream and storage class identifier, the signature
// stream at the root, and the `Signer` of the "msi" format. Packages are read
// from the file on demand and rebuilt stream by stream, so their size costs no
// memory.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/hash.h"
#include "signing/msi/cfb/cfb.h"
#include "signing/signing.h"

namespace tolvane::signing::msi {

// Root stream names, decoded.
inline const std::string kSignatureStream = "\x05" "DigitalSignature";
inline const std::string kSignatureExStream = "\x05" "MsiDigitalSignatureEx";

// Root storage class identifiers (as stored: little-endian fields) of an
// installer package {000C1084-...}, a patch {000C1086-...} and a transform
// {000C1082-...}, each -0000-0000-C000-000000000046.
inline constexpr std::array<uint8_t, 16> kCLSIDPackage{0x84, 0x10, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                       0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
inline constexpr std::array<uint8_t, 16> kCLSIDPatch{0x86, 0x10, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                     0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
inline constexpr std::array<uint8_t, 16> kCLSIDTransform{0x82, 0x10, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                         0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// "{000C1084-0000-0000-C000-000000000046}" for the stored bytes.
std::string FormatCLSID(const std::array<uint8_t, 16>& clsid);

// Whether `name` (decoded) is one of the two signature streams of the root.
bool isSignatureStream(const std::string& name);

// The MSI content hash: every stream's bytes, children of each storage in raw
// name byte order, then the storage's class identifier; at the root the
// signature streams are left out. `prefix` is hashed first (the extended
// signature's metadata digest). SHA-256 is what signing uses.
[[nodiscard]] base::Result<base::Bytes> ContentHash(const cfb::CFB& c, crypto::Hash hash = crypto::Hash::SHA256,
                                                    base::ByteSpan prefix = {});
// The order of the content hash: unsigned bytes, a prefix first.
int hashCompareNames(base::ByteSpan a, base::ByteSpan b);

// The first root child in tree order that is a stream named U+0005
// "DigitalSignature", or -1.
int64_t signatureIndex(const cfb::CFB& c);
inline bool HasSignature(const cfb::CFB& c) { return signatureIndex(c) >= 0; }
// The signature stream's bytes, or nothing without one.
[[nodiscard]] base::Result<std::optional<base::Bytes>> GetSignatureStream(const cfb::CFB& c);
// The directory index of the root's U+0005 "MsiDigitalSignatureEx" stream, or -1.
int64_t signatureExIndex(const cfb::CFB& c);
// The name of the first storage (by directory index, the root aside) that has no
// children.
std::optional<std::string> emptyStorage(const cfb::CFB& c);

// The package rebuilt with `pkcs7` as its only signature stream, written to `out`.
[[nodiscard]] base::Status WriteMSIWithSignature(const cfb::CFB& c, base::ByteSpan pkcs7, cfb::Sink& out);
// The same in memory.
[[nodiscard]] base::Result<base::Bytes> WriteMSIWithSignature(const cfb::CFB& c, base::ByteSpan pkcs7);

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

}  // namespace tolvane::signing::msi
