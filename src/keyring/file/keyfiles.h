// The key files of the file keyring: format detection, PKCS#12 / PEM / PKCS#8
// reading and writing, the own PEM layouts for SLH-DSA keys and for EC keys on
// the non-standard curves, certificates for keys, and the private key value.
// Internal to the package (the tests use it too).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "crypto/hash.h"
#include "crypto/ossl.h"
#include "crypto/pqc/pqc.h"
#include "crypto/pubkey.h"
#include "keyring/keyring.h"

namespace tolvane::keyring::file {

// A private key of a kind the file keyring handles. RSA, ECDSA (NIST and the
// four non-standard curves) and Ed25519 are OpenSSL keys; ML-DSA and SLH-DSA are
// the FIPS encodings, held in cleansed buffers.
struct PrivateKey {
  enum class Kind { RSA, ECDSA, Ed25519, MLDSA, SLHDSA, Other };
  Kind kind = Kind::Other;
  std::shared_ptr<EVP_PKEY> evp;  // RSA, ECDSA, Ed25519 (and Other platform kinds)
  crypto::pqc::MLDSAParams ml = crypto::pqc::MLDSAParams::MLDSA44;
  crypto::pqc::SLHDSAParams slh = crypto::pqc::SLHDSAParams::SHA2_128s;
  base::SecretBytes seed;  // ML-DSA xi, when known
  base::SecretBytes priv;  // ML-DSA expanded key / SLH-DSA SK.seed||SK.prf||PK.seed||PK.root
  base::Bytes pub;         // the FIPS public key

  // ECDSA signing contexts, set up once and kept for the next signature:
  // making one costs OpenSSL look-ups by name each time. They hold the key, so
  // they go with it.
  mutable std::mutex signMu;
  mutable std::vector<crypto::PKeyCtxPtr> signCtxs;

  static std::shared_ptr<const PrivateKey> FromEVP(crypto::PKeyPtr key);
};
using PrivateKeyPtr = std::shared_ptr<const PrivateKey>;

// What one key file holds: the key, the certificate whose public key is the
// key's (or none) and the file's other certificates in file order.
struct KeyFile {
  PrivateKeyPtr Key;
  CertificatePtr Certificate;
  std::vector<CertificatePtr> Chain;
};

// ---- non-standard curves and SLH-DSA parameter identifiers ----

struct ECCurveDef {
  std::string_view kp;         // "Brainpool P-256r1"
  std::string_view curveName;  // OpenSSL's and the standard name, "brainpoolP256r1"
  std::string_view oid;        // dotted
};
const std::vector<ECCurveDef>& nonStdECCurves();
const ECCurveDef* nonStdCurveByKP(std::string_view kp);
const ECCurveDef* nonStdCurveByName(std::string_view name);

struct SLHDSAParamDef {
  std::string_view kp;  // "SLH-DSA-SHA2-128f"
  uint8_t id;           // the own PEM layout's identifier
  crypto::pqc::SLHDSAParams params;
};
const std::vector<SLHDSAParamDef>& slhdsaParams();

// ---- detection and decoding ----

// Key files are small; anything larger is not read at all.
inline constexpr int64_t kMaxKeyFileSize = 4 << 20;

// "pkcs12", "pem", "pkcs8" or "jwk".
std::string detectFormat(std::string_view path, base::ByteSpan data);
// Decodes by `format`.
base::Result<KeyFile> decodeByFormat(std::string_view format, base::ByteSpan data, const std::string& password);
// Decodes by content alone.
base::Result<KeyFile> DecodeKeyFile(base::ByteSpan data, const std::string& password);
base::Result<KeyFile> decodePKCS12(base::ByteSpan data, const std::string& password);
base::Result<KeyFile> decodePEM(base::ByteSpan data);
base::Result<PrivateKeyPtr> decodePKCS8(base::ByteSpan data);
base::Status decodeJWK(base::ByteSpan data);

base::Result<PrivateKeyPtr> parseSLHDSAPEM(base::ByteSpan block);
base::Result<base::SecretBytes> marshalSLHDSAPEM(const PrivateKey& key);
base::Result<PrivateKeyPtr> parseNonStdECPEM(base::ByteSpan block);
base::Result<base::SecretBytes> marshalNonStdECPEM(const PrivateKey& key);

// PKCS#8 PrivateKeyInfo DER of a key (ML-DSA in the seed-only form).
base::Result<base::SecretBytes> marshalPKCS8(const PrivateKey& key);

// ---- raw PKCS#12 ----

struct RawPKCS12 {
  struct Cert {
    base::Bytes DER;
    base::Bytes LocalKeyID;
  };
  base::SecretBytes KeyPKCS8;
  base::Bytes KeyLocalID;
  std::vector<Cert> Certs;  // in file order
};
base::Result<RawPKCS12> readPKCS12(base::ByteSpan data, const std::string& password);
// The modern profile: one shrouded key bag, the certificate then the chain in an
// encrypted safe.
base::Result<base::Bytes> encodePKCS12(base::ByteSpan keyPKCS8, base::ByteSpan certDER,
                                       const std::vector<base::Bytes>& chain, const std::string& password);

// ---- keys ----

crypto::PublicKey extractPublicKey(const PrivateKey& key);
// Whether the public half a key file holds is its private key's (RSA: modulus
// and exponent; EC: the point). Refused keys would sign what nothing verifies.
base::Status checkKeyPair(const PrivateKey& key);
KeyParameterSet detectKeyParamFromPublic(const crypto::PublicKey& pub);
KeyParameterSet detectKeyParam(const PrivateKey& key);
bool isNonStdECKey(const crypto::PublicKey& pub);
// The key of a parameter set from the random source; unknown sets fail with
// "%w: key parameter set %q" and ErrUnsupported.
base::Result<PrivateKeyPtr> generateKeyPair(std::string_view kp);
// A name of the key's kind for messages ("RSA", "ML-DSA", ...).
std::string keyKindName(const PrivateKey& key);

// A signature over `message` as the key's default certificate signature
// algorithm makes it (SHA-256 for RSA, the curve's hash for ECDSA).
base::Result<base::Bytes> signMessage(const PrivateKey& key, base::ByteSpan message);
// The AlgorithmIdentifier DER of the signatures signMessage makes.
base::Result<base::Bytes> certSignatureAlgorithm(const PrivateKey& key);

// ---- certificates ----

struct CertTemplate {
  base::Bytes Serial;  // unsigned big-endian
  std::string CommonName;
  std::string Organization;  // "" for none
  base::Time NotBefore, NotAfter;
  bool IsCA = false;
  bool KeyEncipherment = false;
  bool CodeSigningOnly = false;   // EKU code signing only (else code signing + e-mail)
  bool SubjectKeyID = false;
};
// A certificate for `subjectKey` signed by `issuerKey` (the same key for a
// self-signed one) under `issuerCert`'s name (null: self-issued). SLH-DSA keys and
// keys on the non-standard curves are refused.
base::Result<base::Bytes> createCertificate(const CertTemplate& t, const crypto::PublicKey& subjectKey,
                                            const PrivateKey& issuerKey, const X509* issuerCert);
// The "tolvane ephemeral" certificate of a generated key.
base::Result<CertificatePtr> selfSignedCert(const PrivateKey& key);
base::Result<CertificatePtr> parseCertificate(base::ByteSpan der);
base::Bytes certDER(const X509* cert);
// The public key a certificate carries, read for every key kind.
crypto::PublicKey certPublicKey(const X509* cert);

// ---- writing ----

// Writes `data` to a temporary file beside `path` with mode 0600 and renames it
// into place; `replace` false refuses an existing file.
base::Status writeKeyFile(const std::string& path, base::ByteSpan data, bool replace);
// Returns the path written: PKCS#12 with a self-signed certificate where one can
// be made, else PEM beside it.
base::Result<std::string> writePKCS12(const std::string& path, const PrivateKey& key, const std::string& password,
                                      bool replace);
base::Status writePKCS8PEM(const std::string& path, const PrivateKey& key, bool replace);
// The PEM text of one block.
base::SecretBytes pemBlock(std::string_view type, base::ByteSpan der);

}  // namespace tolvane::keyring::file
