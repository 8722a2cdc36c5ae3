// Public keys and certificates of every kind the system handles, including those
// OpenSSL's X.509 layer will not read for us (ECDSA on the Brainpool and SEC extra
// curves, Ed448 with odd encodings, ML-DSA, SLH-DSA), and the one signature check
// for all of them by PKCS#11 mechanism number and hash choice.
//
// Key representation in crypto::PublicKey:
//   RSA, NIST ECDSA, Ed25519, Ed448   Kind::RSA/ECDSA/Ed25519/Ed448 over an EVP_PKEY
//   platform-form ECDSA on Brainpool  Kind::ECDSA over an EVP_PKEY on that curve
//     P-256r1/384r1/512r1, secp256k1  (the file keyring's keys)
//   ECPublicKey (18 extra curves)     Kind::ECExtra, ParamSet() = curve name
//                                     ("brainpoolP256r1"), Raw() = 04||X||Y
//   ML-DSA                            Kind::MLDSA, "ML-DSA-44/65/87", FIPS 204 encoding
//   SLH-DSA                           Kind::SLHDSA, "SLH-DSA-SHA2-128s" ..., PK.seed||PK.root
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "crypto/hash.h"
#include "crypto/pubkey.h"
#include "xverify/mechanism.h"

namespace tolvane::keyring::xverify {

// Earlier spellings of mechanisms of the one table (xverify/mechanism.h).
inline constexpr Mechanism kCKM_RSA_PKCS = CKM_RSA_PKCS;
inline constexpr Mechanism kCKM_RSA_PKCS_PSS = CKM_RSA_PKCS_PSS;
inline constexpr Mechanism kCKM_SHA1_RSA_PKCS_PSS = CKM_SHA1_RSA_PKCS_PSS;
inline constexpr Mechanism kCKM_SHA256_RSA_PKCS = CKM_SHA256_RSA_PKCS;
inline constexpr Mechanism kCKM_SHA256_RSA_PKCS_PSS = CKM_SHA256_RSA_PKCS_PSS;
inline constexpr Mechanism kCKM_SHA384_RSA_PKCS_PSS = CKM_SHA384_RSA_PKCS_PSS;
inline constexpr Mechanism kCKM_SHA512_RSA_PKCS_PSS = CKM_SHA512_RSA_PKCS_PSS;
inline constexpr Mechanism kCKM_SHA224_RSA_PKCS_PSS = CKM_SHA224_RSA_PKCS_PSS;
inline constexpr Mechanism kCKM_ML_DSA = CKM_ML_DSA;
inline constexpr Mechanism kCKM_SLH_DSA = CKM_SLH_DSA;
inline constexpr Mechanism kCKM_ECDSA = CKM_ECDSA;
inline constexpr Mechanism kCKM_EDDSA = CKM_EDDSA;

// Checks `signature` over `data` with `pub`. `data` is the digest for RSA and ECDSA
// keys (made by `hash`) and the whole message for Ed25519, Ed448, ML-DSA and
// SLH-DSA keys. Only RSA keys look at `mechanism` (PSS or PKCS#1 v1.5); ECDSA
// signatures must be DER; Ed448, ML-DSA and SLH-DSA are checked with the empty
// context. No error when the signature holds.
base::Status Verify(const crypto::PublicKey& pub, uint64_t mechanism, crypto::Hash hash,
                    base::ByteSpan data, base::ByteSpan signature);

// ---- Extra curves ----

// One short Weierstrass curve of the extra-curve table. Records are built once,
// shared by every key on them and never changed.
struct wCurve;

// The standard name ("brainpoolP256r1", "secp256k1") of a table curve, its
// coordinate length in bytes and its named-curve OID in dotted text.
const std::string& CurveName(const wCurve& c);
int CurveByteLen(const wCurve& c);
const std::string& CurveOID(const wCurve& c);

// The table curve of a parameter-set name ("Brainpool P-256r1", "SEC P-256k1")
// or of a curve name ("brainpoolP256r1"), or null. Builds the table on first use.
const wCurve* CurveByParam(std::string_view paramSet);
const wCurve* CurveByName(std::string_view curveName);
// Every table curve, in table order.
std::vector<const wCurve*> AllCurves();

// An ECDSA public key on one of the extra curves. Made only from a point that
// lies on its curve.
class ECPublicKey {
 public:
  const wCurve& curve() const { return *curve_; }
  // Affine coordinates, big-endian, left-padded to the curve's byte length.
  const base::Bytes& X() const { return x_; }
  const base::Bytes& Y() const { return y_; }

  // The curve's byte length times 8.
  int BitSize() const;
  // ECDSA verification of a DER signature over `digest`.
  base::Status verify(base::ByteSpan digest, base::ByteSpan derSig) const;

  // As a crypto::PublicKey (Kind::ECExtra), and back from one.
  crypto::PublicKey ToPublicKey() const;
  static base::Result<ECPublicKey> FromPublicKey(const crypto::PublicKey& pub);
  // Decodes an uncompressed point on `curve`.
  static base::Result<ECPublicKey> FromPoint(const wCurve& curve, base::ByteSpan point);

 private:
  ECPublicKey(const wCurve* c, base::Bytes x, base::Bytes y)
      : curve_(c), x_(std::move(x)), y_(std::move(y)) {}
  const wCurve* curve_;
  base::Bytes x_, y_;
};

// ---- Public keys ----

// Reads a DER SubjectPublicKeyInfo of any supported kind.
base::Result<crypto::PublicKey> PublicKeyFromSPKI(base::ByteSpan der);
// DER SubjectPublicKeyInfo of `pub`.
base::Result<base::Bytes> MarshalPKIXPublicKey(const crypto::PublicKey& pub);

// An ECDSA key from a parameter-set name ("ECDSA P-256", "SEC P-224r1",
// "Brainpool P-384r1", ...) and an uncompressed point, bare or inside a DER
// OCTET STRING: the OpenSSL key for NIST names, else an ECPublicKey (Kind::ECExtra).
base::Result<crypto::PublicKey> ECDSAPublicKey(std::string_view paramSet, base::ByteSpan point);
// Ed448 key from 57 bytes, bare or inside a DER OCTET STRING.
base::Result<crypto::PublicKey> Ed448PublicKeyFromBytes(base::ByteSpan b);
// ML-DSA key of a parameter set named loosely ("ML-DSA65", "ml-dsa-65",
// "HASH-ML-DSA-65"), bare or inside a DER OCTET STRING.
base::Result<crypto::PublicKey> MLDSAPublicKeyFromBytes(std::string_view paramSet,
                                                        base::ByteSpan b);
// SLH-DSA key of a parameter set ("SLH-DSA-SHA2-128s", "HASH-SLH-DSA-Shake-256f"),
// bare or inside a DER OCTET STRING.
base::Result<crypto::PublicKey> SLHDSAPublicKeyFromBytes(std::string_view paramSet,
                                                         base::ByteSpan b);

// "ECDSA brainpoolP256r1" for an ECPublicKey, "Ed448", "ML-DSA", "SLH-DSA";
// empty for the kinds callers name themselves (RSA, Ed25519, platform ECDSA).
std::string KeyTypeName(const crypto::PublicKey& pub);
// Bit size of an extra-curve key (0 for other kinds).
int BitSize(const crypto::PublicKey& pub);

// ---- Certificates ----

struct AttributeTypeAndValue {
  std::string Type;  // dotted OID
  std::string Value;
};

// A distinguished name: every attribute in order, and the common ones by name.
struct Name {
  std::vector<std::string> Country, Organization, OrganizationalUnit, Locality, Province,
      StreetAddress, PostalCode;
  std::string SerialNumber, CommonName;
  std::vector<AttributeTypeAndValue> Names;
};

// The fields the system needs of an X.509 certificate of any key kind. No
// signature, validity or chain check is made when reading one.
struct Certificate {
  base::Bytes Raw;           // DER of the whole certificate
  base::Bytes RawIssuer;     // DER of the issuer Name
  base::Bytes RawSubject;    // DER of the subject Name
  Name Subject;
  Name Issuer;
  base::Bytes SerialNumber;  // content octets of the serial INTEGER (two's complement)
  base::Time NotBefore;
  base::Time NotAfter;
  crypto::PublicKey PublicKey;
};

base::Result<Certificate> ParseCertificate(base::ByteSpan der);

}  // namespace tolvane::keyring::xverify
