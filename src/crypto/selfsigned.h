// The throw-away self-signed certificate that formats make for a bare key, built
// with the DER writer so that any DigestSigner can sign it.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "crypto/der/der.h"
#include "crypto/pubkey.h"

namespace tolvane::crypto {

struct SelfSignedOptions {
  // Big-endian magnitude of the serial number.
  base::Bytes Serial = {1};
  // Start of validity (default: now); both ends are cut to whole seconds.
  std::optional<base::Time> NotBefore;
  base::Duration Lifetime = std::chrono::hours(24 * 3650);
  // Key usage digitalSignature is always present; marked critical when set.
  bool KeyUsageCritical = true;
  // Adds extended key usage codeSigning.
  bool CodeSigningEKU = false;
  // The SubjectPublicKeyInfo to certify; empty derives it from the key's Public
  // (every kind but the extra curves, whose callers pass it).
  base::Bytes SPKI;
};

// A version 3 certificate with subject and issuer the one common name (a
// PrintableString when its characters allow, else UTF8String), signed by `key`:
//   RSA        sha256WithRSAEncryption, the key signs the SHA-256 digest
//   ECDSA      ecdsa-with-SHA384 on P-384, -SHA512 on P-521, else -SHA256, over that digest
//   Ed25519, Ed448, ML-DSA, SLH-DSA   their own identifier over the whole
//              to-be-signed certificate (Hash::None)
// Returns the certificate's DER.
base::Result<base::Bytes> SelfSignedCert(DigestSigner& key, std::string_view commonName,
                                         const SelfSignedOptions& opts = {});

// The algorithm identifier OID of a key kind that uses one OID for its keys and
// signatures (Ed25519, Ed448, the ML-DSA and SLH-DSA parameter sets), matched
// loosely on the parameter-set name ("ML-DSA-65", "ML-DSA65", "SLH-DSA-Shake-128s").
std::optional<der::OID> PureSignatureOID(const PublicKey& key);

// DER SubjectPublicKeyInfo of RSA, EC, Ed25519, Ed448, ML-DSA and SLH-DSA keys.
base::Result<base::Bytes> MarshalSPKI(const PublicKey& key);

}  // namespace tolvane::crypto
