// A DigestSigner over a private key held in memory by OpenSSL: the reference
// behaviour that every other signing key of the system matches.
#pragma once

#include <memory>

#include "crypto/ossl.h"
#include "crypto/pubkey.h"

namespace tolvane::crypto {

// Signs with `key` (RSA, EC, Ed25519 or Ed448):
//   RSA      PKCS#1 v1.5 over the DigestInfo of `hash` (the digest's length must
//            match); Hash::None pads the given bytes as they are (a DigestInfo the
//            caller built).
//   ECDSA    the DER SEQUENCE of r and s over the given digest.
//   EdDSA    pure Ed25519/Ed448 over the given bytes, whatever `hash` says.
// Null when `key` is null or of another kind.
std::unique_ptr<DigestSigner> NewMemorySigner(PKeyPtr key);

}  // namespace tolvane::crypto
