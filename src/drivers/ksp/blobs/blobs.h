// Public keys in the byte layouts the provider library hands to its hosts: the
// CNG RSA and ECC public key blobs, the CryptoAPI RSA public key blob, and the
// reading of a peer's CNG ECC public key blob into an uncompressed point.
#pragma once

#include <optional>

#include <openssl/types.h>

#include "base/bytes.h"
#include "base/error.h"

namespace tolvane::drivers::ksp::blobs {

inline constexpr uint32_t kRSA1Magic = 0x31415352;  // "RSA1"
inline constexpr uint32_t kECS1Magic = 0x31534345;  // P-256
inline constexpr uint32_t kECS3Magic = 0x33534345;  // P-384
inline constexpr uint32_t kECS5Magic = 0x35534345;  // P-521

// magic(4) | bitLen(4) | cbExp(4) | cbMod(4) | 0(4) | 0(4) | exponent | modulus,
// both big-endian in their shortest form. `pub` must be an RSA key.
base::Bytes rsaPublicBlob(const EVP_PKEY* pub);
// magic(4) | c(4) | X(c) | Y(c), big-endian, padded to c = ceil(curve bits / 8).
// The ECDSA magics serve every curve key, agreement keys included; a curve other
// than P-256/384/521 gets magic 0. `pub` must be an EC key.
base::Bytes ecdsaPublicBlob(const EVP_PKEY* pub);
// 04 || X || Y from a CNG ECC public key blob; the magic is not examined.
[[nodiscard]] base::Result<base::Bytes> EccPointFromBlob(base::ByteSpan blob);
// type 6 | version 2 | reserved(2) | 0x2400(4) | "RSA1"(4) | bitLen(4) | exponent(4)
// | modulus little-endian. None when the exponent does not fit 32 bits.
std::optional<base::Bytes> RSACAPIPublicKeyBlob(const EVP_PKEY* pub);
// The CryptoAPI blob of the certificate's RSA key; none for another key or a
// certificate that does not parse.
std::optional<base::Bytes> cspPublicKeyBlob(base::ByteSpan certDER);

}  // namespace tolvane::drivers::ksp::blobs
