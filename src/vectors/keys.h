// OpenSSL keys of the vectors: RSA public keys from their numbers, ECDSA
// private keys from scalar and point, Ed25519 keys from their seed, the public
// half of a private key, and a reader of DER PKCS#8.
#pragma once

#include <memory>
#include <string>

#include <openssl/types.h>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/pubkey.h"

namespace tolvane::vectors {

using SharedKey = std::shared_ptr<EVP_PKEY>;

[[nodiscard]] base::Result<SharedKey> rsaPublicKey(base::ByteSpan n, base::ByteSpan e);
// `group` is the OpenSSL curve name; qx and qy are padded to the curve's size.
[[nodiscard]] base::Result<SharedKey> ecPrivateKey(const std::string& group, base::ByteSpan d, base::ByteSpan qx,
                                                   base::ByteSpan qy);
[[nodiscard]] base::Result<SharedKey> ed25519FromSeed(base::ByteSpan seed);
// A key that holds only the public half of `key`.
[[nodiscard]] base::Result<crypto::PublicKey> publicHalf(EVP_PKEY* key);
[[nodiscard]] base::Result<SharedKey> parsePKCS8(base::ByteSpan der);
// "RSA", "EC", "ED25519", ... of an OpenSSL key.
std::string keyKind(EVP_PKEY* key);

}  // namespace tolvane::vectors
