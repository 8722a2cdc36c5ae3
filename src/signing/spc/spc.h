// The Authenticode SpcIndirectDataContent: the DER an Authenticode signature signs
// in place of the file. It names the kind of file (PE image, cabinet, MSI package)
// and carries the file's SHA-256 Authenticode digest.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/der/der.h"
#include "crypto/hash.h"

namespace tolvane::signing::spc {

inline constexpr crypto::der::OID OIDIndirectDataContent{1, 3, 6, 1, 4, 1, 311, 2, 1, 4};
inline constexpr crypto::der::OID OIDPEImageDataObjID{1, 3, 6, 1, 4, 1, 311, 2, 1, 15};
inline constexpr crypto::der::OID OIDCABDataObjID{1, 3, 6, 1, 4, 1, 311, 2, 1, 25};
inline constexpr crypto::der::OID OIDSPCSipInfo{1, 3, 6, 1, 4, 1, 311, 2, 1, 30};
inline constexpr crypto::der::OID OIDSHA256{2, 16, 840, 1, 101, 3, 4, 2, 1};

// The MSI subject interface package 000C10F1-0000-0000-C000-000000000046 as stored
// (little-endian fields).
inline constexpr std::array<uint8_t, 16> MSISipGUID{0xF1, 0x10, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                    0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// The DER of the indirect data for a PE image, a cabinet and an MSI package. The
// hash (normally a 32-byte SHA-256 digest) is written unchanged; the algorithm
// identifier always names SHA-256.
base::Result<base::Bytes> MarshalIndirectData(base::ByteSpan hash);
base::Result<base::Bytes> MarshalCABIndirectData(base::ByteSpan hash);
base::Result<base::Bytes> MarshalMSIIndirectData(base::ByteSpan hash);

// The hash of an Authenticode digest algorithm: SHA-256, SHA-384 or SHA-512.
// SHA-1 digests fail with "SHA-1 Authenticode digests are not accepted", any
// other algorithm as unsupported: a verifier then reports why, not a mismatch.
base::Result<crypto::Hash> AuthenticodeDigestHash(const crypto::der::OID& alg);

// What a verifier needs of an indirect data: the data kind, and the DigestInfo.
struct IndirectData {
  crypto::der::OID DataType;
  crypto::der::OID DigestAlgorithm;
  base::Bytes Digest;
};

// Reads an indirect data given as the content octets of its SEQUENCE (what a
// SignedData's eContent holds and its message digest covers).
base::Result<IndirectData> ParseIndirectDataContent(base::ByteSpan content);

// SPC_RFC3161_OBJID: the unsigned attribute under which Authenticode verifiers
// look for an RFC 3161 time-stamp token. They ignore id-aa-timeStampToken.
inline constexpr crypto::der::OID OIDSpcRFC3161Timestamp{1, 3, 6, 1, 4, 1, 311, 3, 3, 1};

// The CMS signature with the first signer's id-aa-timeStampToken attribute
// moved to OIDSpcRFC3161Timestamp (an unsigned attribute: the signature still
// holds); unchanged when it has none.
base::Result<base::Bytes> MoveTimestampToAuthenticode(base::ByteSpan cmsDER);

struct AuthenticodeTimestamp {
  bool Found = false;
  base::Bytes Token;      // DER of the token's ContentInfo, unchecked
  base::Bytes Signature;  // the first signer's signature value, which it stamps
};
// The first signer's token under OIDSpcRFC3161Timestamp; Found is false on any failure.
AuthenticodeTimestamp FindAuthenticodeTimestamp(base::ByteSpan cmsDER);

// SPC_NESTED_SIGNATURE_OBJID: the unsigned attribute of the first signer that
// carries further whole signatures (dual signing), each a ContentInfo.
inline constexpr crypto::der::OID OIDSpcNestedSignature{1, 3, 6, 1, 4, 1, 311, 2, 4, 1};
// The DER of each nested signature, in order; none when the attribute is absent.
base::Result<std::vector<base::Bytes>> NestedSignatures(base::ByteSpan cmsDER);

}  // namespace tolvane::signing::spc
