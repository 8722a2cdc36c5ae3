// Encoders shared by signatures and public keys: packet headers, subpackets,
// MPIs, the hash of an identifier and the digest-to-signature-value step.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/hash.h"
#include "crypto/pubkey.h"
#include "signing/openpgp/openpgp.h"

namespace tolvane::signing::openpgp::internal {

base::Bytes wrapPacket(uint8_t tag, base::ByteSpan body);
base::Bytes buildSubpacket(uint8_t type, base::ByteSpan data);
// A v4 signature packet's body: the hashed part (`trailer`), the issuer key ID as
// the one unhashed subpacket, the digest's first two octets, then the value.
base::Bytes signatureBody(base::ByteSpan trailer, uint64_t issuerKeyID, base::ByteSpan digest, base::ByteSpan value);
// MPI of an unsigned big-endian number (leading zero octets dropped).
base::Bytes encodeMPI(base::ByteSpan number);
// The hash for an identifier, or "openpgp: unsupported hash algorithm %d".
base::Result<crypto::Hash> hashFor(uint8_t hashAlgo);
// Signs `digest` (made by `hash`) and returns the signature MPIs for `pubKeyAlgo`.
base::Result<base::Bytes> signDigest(crypto::DigestSigner& signer, base::ByteSpan digest, crypto::Hash hash,
                                     uint8_t pubKeyAlgo);
// r and s (unsigned, big-endian) from a DER SEQUENCE or raw r||s.
base::Result<std::pair<base::Bytes, base::Bytes>> decodeECDSASig(base::ByteSpan sig);
// The CRC-24 of ASCII armour (RFC 4880 section 6.1).
uint32_t crc24(base::ByteSpan data);
// The hash identifier by curve size in bits.
uint8_t hashAlgoForBits(int bits);
// A short name of a public key's kind, for error texts.
std::string keyKindName(const crypto::PublicKey& pub);
// Whether a public key of this kind can honestly carry `pubKeyAlgo`; an empty key
// (kind unknown) passes.
bool keyFitsAlgo(const crypto::PublicKey& pub, uint8_t pubKeyAlgo);

// The native Ed25519 algorithm (raw 32-octet key, 64-octet signature).
inline constexpr uint8_t kPubKeyAlgoEd25519 = 27;

// Checks the value of a signature body that ReadSignature accepted as `info`:
// `feed` hashes what the signature type covers, then the signature's own
// trailer follows. Nothing about time is looked at here.
base::Status verifySignature(base::ByteSpan body, const SignatureInfo& info,
                             const std::function<void(crypto::Hasher&)>& feed, const crypto::PublicKey& pub);
// The body of the first packet of `sigPacket`, which must be a signature.
base::Result<base::ByteSpan> firstSignatureBody(base::ByteSpan sigPacket);
// When the signature stops speaking for its signer; none: never.
std::optional<base::Time> signatureExpiry(const SignatureInfo& info);
// The data as a binary or a text signature hashes it.
void hashDocument(crypto::Hasher& h, const SignatureInfo& info, base::ByteSpan data);

inline void putU16(base::Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void putU32(base::Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

}  // namespace tolvane::signing::openpgp::internal
