// A public key of any kind the system handles, and the signing-key interface
// (DigestSigner) that key callbacks return and signature builders call.
#pragma once

#include <memory>
#include <string>

#include <openssl/types.h>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/hash.h"
#include "crypto/ossl.h"

namespace tolvane::crypto {

// A signature that was checked and does not verify. The keyring's and the
// verifiers' "invalid signature" value is this one, so a verification failure
// of any layer is recognised by identity.
inline const base::Error ErrInvalidSignature("invalid signature");

// A cheap-to-copy public key value. RSA, ECDSA on every curve OpenSSL knows
// (NIST, Brainpool, secp256k1), Ed25519 and Ed448 live in an EVP_PKEY; ML-DSA,
// SLH-DSA and ECDSA on the extra curves OpenSSL lacks are raw encodings with the
// name of their parameter set or curve.
class PublicKey {
 public:
  enum class Kind { None, RSA, ECDSA, Ed25519, Ed448, MLDSA, SLHDSA, ECExtra };

  PublicKey() = default;
  // Takes a reference to `key` (RSA, EC, Ed25519 or Ed448); other kinds give an empty key.
  static PublicKey FromEVP(EVP_PKEY* key);
  // ML-DSA / SLH-DSA: `raw` is the FIPS 204/205 public key encoding and `paramSet`
  // its name ("ML-DSA-65", "SLH-DSA-SHA2-128s"). ECExtra: `raw` is the
  // uncompressed point 04||X||Y and `paramSet` the curve name.
  static PublicKey FromRaw(Kind kind, std::string paramSet, base::Bytes raw);

  Kind kind() const { return kind_; }
  bool empty() const { return kind_ == Kind::None; }
  // The OpenSSL key (RSA, ECDSA, Ed25519, Ed448), else null.
  EVP_PKEY* evp() const { return evp_.get(); }
  const std::string& ParamSet() const { return paramSet_; }
  const base::Bytes& Raw() const { return raw_; }

  // Same kind and same key material.
  bool Equal(const PublicKey& other) const;

 private:
  Kind kind_ = Kind::None;
  std::shared_ptr<EVP_PKEY> evp_;
  std::string paramSet_;
  base::Bytes raw_;
};

// RSA-OAEP with SHA-256 for the label hash and MGF1, the padding the key
// storage provider and PKCS#11 hosts ask for.
base::Result<base::Bytes> EncryptOAEPSHA256(EVP_PKEY* pub, base::ByteSpan msg);

// The signing-key interface: the public key (possibly empty when the key cannot
// report one) and a signature over `digest`, which `hash` produced (Hash::None:
// the bytes are the whole message). RSA keys return PKCS#1 v1.5 over the
// DigestInfo of `hash`; ECDSA keys the DER SEQUENCE of r and s; other kinds what
// they produce over the bytes given.
class DigestSigner {
 public:
  virtual ~DigestSigner() = default;
  virtual PublicKey Public() const = 0;
  virtual base::Result<base::Bytes> Sign(base::ByteSpan digest, Hash hash) = 0;
};

}  // namespace tolvane::crypto
