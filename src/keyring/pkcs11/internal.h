// The pure parts of the PKCS#11 keyring, shared by its files and its tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/hash.h"
#include "crypto/pubkey.h"
#include "keyring/keyring.h"
#include "keyring/pkcs11/cryptoki/cryptoki.h"

namespace tolvane::keyring::pkcs11 {

// The public-key attributes of a token object; an unreadable one is empty.
struct PublicKeyAttrs {
  base::Bytes KeyType;  // CKA_KEY_TYPE as the module gave it
  base::Bytes Modulus, PublicExponent;
  base::Bytes ECParams, ECPoint;
};

// CKA_KEY_TYPE from up to eight octets, least significant first (0 when empty).
uint64_t keyTypeValue(base::ByteSpan v);

// The point lengths a key on the curve of `ecParams` may have (uncompressed
// and compressed); empty when the curve is unknown.
std::vector<size_t> ecPointLengths(base::ByteSpan ecParams);
// The point in a CKA_EC_POINT value: the content of a DER OCTET STRING when the
// value is exactly one and that content has one of `lengths`, else the value
// as it stands (tokens that give the bare point).
base::Bytes ecPointFromAttribute(base::ByteSpan value, const std::vector<size_t>& lengths);

// The public key the attributes describe (RSA, EC on any curve we know,
// Ed25519), or an empty key.
crypto::PublicKey publicKeyFromAttrs(const PublicKeyAttrs& a);

// The parameter-set name of a key ("RSA 2048", "ECDSA P-256", "Brainpool P-256r1",
// "ed25519", ...), or "" for a kind without one.
KeyParameterSet keyParamOf(const crypto::PublicKey& pub);

// What goes to the token for a signing request: its mechanism and the octets
// given to C_Sign.
struct SignPlan {
  CK_MECHANISM_TYPE Mechanism = 0;
  base::Bytes Data;
};
[[nodiscard]] base::Result<SignPlan> signMechanism(const SignOpts& opts, base::ByteSpan input);

// The DER DigestInfo of `digest` under `hash` (SHA-1, SHA-224, SHA-256,
// SHA-384, SHA-512); an error for any other hash.
[[nodiscard]] base::Result<base::Bytes> digestInfo(crypto::Hash hash, base::ByteSpan digest);

// A token's fixed-width r||s as the DER SEQUENCE of two INTEGERs; input that
// already is one such SEQUENCE, or is empty or of odd length, unchanged.
base::Bytes ecdsaToDER(base::ByteSpan sig);

// The object a reference names: the first whose ID or fingerprint matches, else
// the first whose label matches, else (a reference by name only) the first
// whose ID or fingerprint is that name; nullopt for none.
std::optional<size_t> resolveIndex(const std::vector<CryptokiObject>& objects, const CryptokiObjectRef& ref);

// Lower-case hexadecimal.
std::string hexLower(base::ByteSpan b);

}  // namespace tolvane::keyring::pkcs11
