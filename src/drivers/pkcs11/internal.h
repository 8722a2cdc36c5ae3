// The stateless parts of the driver, shared by its files and its tests: the
// objects and attributes a keyring object becomes, template matching, and the
// two ECDSA signature forms.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "crypto/hash.h"
#include "drivers/pkcs11/pkcs11.h"

namespace tolvane::drivers::pkcs11 {

// What one signing or verification needs, copied out of the session.
struct opState {
  std::shared_ptr<keyring::Provider> provider;
  keyring::CryptokiObjectRef key;
  Mechanism mech = 0;
  crypto::PublicKey pub;
  std::optional<PSSParams> pss;
};

// Native CK_ULONG, one-byte CK_BBOOL, YYYYMMDD CK_DATE.
base::Bytes ckULong(CK_ULONG v);
base::Bytes ckBool(bool v);
base::Bytes ckDate(base::Time t);

// Private key, public key, certificate of each keyring object, sorted by ID then label.
std::vector<p11Object> expandObjects(const std::vector<keyring::CryptokiObject>& objects);
// The attribute's value, or none when the object lacks it.
std::optional<base::Bytes> attrOf(const p11Object& o, uint64_t type);
std::vector<AttrValue> objectAttrs(const std::vector<uint64_t>& types, const p11Object& o);
bool matchesTemplate(const std::vector<AttrValue>& tmpl, const p11Object& o);
// CKK_ number of a keyring key.
CK_ULONG keyType(const keyring::CryptokiObject& o);

// Whether the driver signs and verifies (decrypts) with the mechanism as
// PKCS#11 defines it; a slot lists only these, and only when its keyring does.
bool ImplementsSign(Mechanism m);
bool ImplementsDecrypt(Mechanism m);

// The hash the driver applies for a hash-and-sign mechanism, else Hash::None.
crypto::Hash hashThenSignHash(Mechanism m);
bool isECDSAMechanism(Mechanism m);
// Bytes of r and of s in the raw form for this key; 0 when unknown.
size_t ecdsaFieldLen(const crypto::PublicKey& pub);
// DER SEQUENCE { r, s } -> r||s of 2n bytes; anything else unchanged.
base::Bytes ecdsaSigToRaw(base::ByteSpan sig, size_t n);
// r||s -> DER; see the driver's notes on what passes unchanged.
base::Bytes ecdsaRawToDER(base::ByteSpan sig, size_t n);

// The longest RSA-PSS salt an RSA key has room for with `hash`; 0 for other keys.
uint32_t pssMaxSalt(const crypto::PublicKey& pub, crypto::Hash hash);
// True when `sig` is RSASSA-PSS over `digest` with `hash`, MGF1 with it and a
// salt of exactly `saltLen` bytes.
bool pssSaltIs(const crypto::PublicKey& pub, crypto::Hash hash, base::ByteSpan digest, base::ByteSpan sig,
               uint32_t saltLen);

}  // namespace tolvane::drivers::pkcs11
