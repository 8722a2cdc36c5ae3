// The contract between key stores and everything that uses keys: the `Provider`
// interface with its key objects and option records, mechanism numbers and names,
// the keyring error values, the caller identity carried in the request context,
// the optional provider operations, and the logging `KeyRing` wrapper.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/types.h>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "crypto/hash.h"
#include "crypto/pubkey.h"
#include "xverify/mechanism.h"

namespace tolvane::keyring {

// The mechanism's CKM_ name, or "0x%08x" for a number outside the table.
std::string MechanismName(Mechanism m);
// The number of a CKM_ name in the table (exact comparison).
std::optional<Mechanism> MechanismFromName(std::string_view name);
// The 62 entries of the name table, in table order.
const std::vector<std::pair<Mechanism, std::string_view>>& MechanismTable();

// A key's algorithm and size: "RSA 2048", "ECDSA P-256", "ed25519", "ML-DSA65",
// "SLH-DSA-SHA2-128s", "Brainpool P-256r1", "SEC P-256k1", ...; "" when unknown.
using KeyParameterSet = std::string;

// The kind of a key object: "keypair", "publickey" or "certificate".
using ObjectType = std::string;
inline constexpr std::string_view ObjectTypeKeyPair = "keypair";
inline constexpr std::string_view ObjectTypePublicKey = "publickey";
inline constexpr std::string_view ObjectTypeCertificate = "certificate";

// The name of an optional provider feature (none are defined).
using Feature = std::string;

// {"signing", "encipherment", "derivation"}, all always written.
struct KeyUsage {
  bool Signing = false;
  bool Encipherment = false;
  bool Derivation = false;

  base::Json ToJSON() const;
};

// A parsed certificate, shared and never changed after it was made.
using CertificatePtr = std::shared_ptr<X509>;

// One key object as a provider reports it; a copy owned by the caller.
// JSON: {"id", "keyContext"?, "label", "type", "keyParam"?, "usage", "exportable",
// "imported", "locked", "fingerprint"?} (? = omitted when empty); the public key,
// certificate and chain are not written.
struct CryptokiObject {
  std::string ID;
  std::string KeyContext;
  std::string Label;
  ObjectType Type;
  KeyParameterSet KeyParam;
  KeyUsage Usage;
  bool Exportable = false;
  bool Imported = false;
  bool Locked = false;
  std::string Fingerprint;
  crypto::PublicKey PublicKey;  // empty: none
  CertificatePtr Certificate;   // null: none
  std::vector<CertificatePtr> CertChain;  // the chain without the leaf

  base::Json ToJSON() const;
};

// A reference to one object by ID, label or fingerprint; each provider resolves
// it by its own rule. JSON: {"id"?, "label"?, "fingerprint"?}.
struct CryptokiObjectRef {
  std::string ID;
  std::string Label;
  std::string Fingerprint;

  base::Json ToJSON() const;
};

// Options of Sign and Verify; which fields a provider honours is its own choice.
struct SignOpts {
  keyring::Mechanism Mechanism = 0;
  keyring::Mechanism ClientMechanism = 0;  // what the requesting application named; 0: not given
  crypto::Hash HashFunc = crypto::Hash::None;  // None: the data is signed unchanged
  bool Deterministic = false;
  base::Bytes Context;  // ML-DSA / SLH-DSA context string; empty: none
  // RSA-PSS salt in bytes that the caller asks for (signing) or accepts only
  // (verification); none: the provider's own choice.
  std::optional<uint32_t> SaltLength;

  crypto::Hash Hash() const { return HashFunc; }
};

struct DecryptOpts {
  keyring::Mechanism Mechanism = 0;
  crypto::Hash HashFunc = crypto::Hash::None;  // the OAEP hash
};

struct DeriveOpts {
  keyring::Mechanism Mechanism = 0;
};

struct GenerateKeyOpts {
  std::string Label;
  KeyParameterSet KeyParam;
  KeyUsage Usage;
  bool Exportable = false;
};

struct ImportKeyOpts {
  std::string Label;     // empty: derived from the file
  std::string FilePath;  // the key file
  std::string Password;  // empty: the keyring's own. Never logged.
};

// What a provider can do. JSON in field order; the three mechanism lists are
// omitted when empty, "supportedParameterSets" is always written.
struct Capabilities {
  bool KeyCreation = false;
  bool KeyImport = false;
  bool KeyExport = false;
  bool Sign = false;
  bool SignCSR = false;
  bool Decrypt = false;
  bool Derive = false;
  std::vector<Mechanism> SigningMechanisms;
  std::vector<Mechanism> DecryptionMechanisms;
  std::vector<Mechanism> DerivationMechanisms;
  std::vector<KeyParameterSet> SupportedParameterSets;

  base::Json ToJSON() const;
};

// A provider's failure: "<provider>: <op>: <cause>". Unwraps to its cause.
struct ProviderError : base::ErrorDetail {
  ProviderError(std::string provider, std::string op, base::Error err)
      : Provider(std::move(provider)), Op(std::move(op)), Err(std::move(err)) {}

  std::string Provider;  // "file", "pkcs11", "zolhsm"
  std::string Op;        // lower camel case: "sign", "resolve", "generateKey", ...
  base::Error Err;

  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
};

// A ProviderError as an error value (`return base::Fail(NewProviderError(...))`).
base::Error NewProviderError(std::string provider, std::string op, base::Error cause);

inline const base::Error ErrKeyNotFound("key not found");
inline const base::Error ErrNotAuthenticated("not authenticated");
inline const base::Error ErrUnsupported("unsupported operation");
inline const base::Error ErrInvalidKey("invalid key");
inline const base::Error& ErrInvalidSignature = crypto::ErrInvalidSignature;
inline const base::Error ErrNotExportable("key is not exportable");
inline const base::Error ErrNotConfigured("not configured");

// The program on whose behalf a request runs, when that is another program.
struct CallerInfo {
  std::string Executable;
  std::string CommandLine;
};

// A child of `ctx` that carries `info`.
base::Context WithCallerInfo(const base::Context& ctx, CallerInfo info);
// The CallerInfo `ctx` carries, or none.
std::optional<CallerInfo> CallerInfoFromContext(const base::Context& ctx);
inline std::optional<CallerInfo> CallerInfoFrom(const base::Context& ctx) { return CallerInfoFromContext(ctx); }

// A key store. Operations in slot order. The data of Sign and Verify is a digest
// for RSA and ECDSA keys (HashFunc names its hash, or None for a block the caller
// formed) and the whole message for EdDSA, ML-DSA and SLH-DSA keys. An operation a
// provider lacks fails with a ProviderError whose cause is ErrUnsupported.
class Provider {
 public:
  virtual ~Provider() = default;

  virtual keyring::Capabilities Capabilities() = 0;
  // Releases what the provider holds.
  virtual base::Status Close() = 0;
  virtual base::Result<base::Bytes> Decrypt(const base::Context& ctx, const CryptokiObjectRef& ref,
                                            base::ByteSpan ciphertext, const DecryptOpts& opts) = 0;
  virtual base::Status DeleteObject(const base::Context& ctx, const CryptokiObjectRef& ref) = 0;
  // The shared secret with `peer`.
  virtual base::Result<base::Bytes> DeriveKey(const base::Context& ctx, const CryptokiObjectRef& ref,
                                              const crypto::PublicKey& peer, const DeriveOpts& opts) = 0;
  virtual base::Result<CryptokiObject> GenerateKey(const base::Context& ctx, const GenerateKeyOpts& opts) = 0;
  virtual base::Result<CryptokiObject> GetObject(const base::Context& ctx, const CryptokiObjectRef& ref) = 0;
  virtual base::Result<CryptokiObject> ImportKey(const base::Context& ctx, const ImportKeyOpts& opts) = 0;
  virtual base::Result<std::vector<CryptokiObject>> ListObjects(const base::Context& ctx) = 0;
  // "file", "pkcs11" or "zolhsm".
  virtual std::string Name() = 0;
  virtual base::Result<base::Bytes> Sign(const base::Context& ctx, const CryptokiObjectRef& ref,
                                         base::ByteSpan data, const SignOpts& opts) = 0;
  virtual bool Supports(const Feature& feature) = 0;
  // Succeeds only when the signature holds.
  virtual base::Status Verify(const base::Context& ctx, const CryptokiObjectRef& ref, base::ByteSpan data,
                              base::ByteSpan signature, const SignOpts& opts) = 0;
};

// Optional provider operations. A provider offers one by also deriving from its
// interface; callers ask with Offers<T>(provider).

struct CertChainDER {
  base::Bytes Leaf;                // the leaf certificate
  std::vector<base::Bytes> Chain;  // the further chain certificates
};

class CertChainProvider {
 public:
  virtual ~CertChainProvider() = default;
  virtual base::Result<CertChainDER> CertificateChainDER(const base::Context& ctx,
                                                         const CryptokiObjectRef& ref) = 0;
};

class CertPresence {
 public:
  virtual ~CertPresence() = default;
  virtual bool CertificatePresent(const CryptokiObjectRef& ref) = 0;
};

class GPGKeyProvider {
 public:
  virtual ~GPGKeyProvider() = default;
  // The object's OpenPGP transferable public key as packets without armour; empty: none.
  virtual base::Result<base::Bytes> GPGPublicKey(const base::Context& ctx, const CryptokiObjectRef& ref) = 0;
};

class GPGPresence {
 public:
  virtual ~GPGPresence() = default;
  virtual bool GPGAvailable(const CryptokiObjectRef& ref) = 0;
};

class PKSProvider {
 public:
  virtual ~PKSProvider() = default;
  // The address of the store's OpenPGP key server.
  virtual base::Result<std::string> PublicKeyServerURL(const base::Context& ctx) = 0;
};

class TimestampAdvertiser {
 public:
  virtual ~TimestampAdvertiser() = default;
  // The address of the store's time-stamp server; may be empty.
  virtual base::Result<std::string> TimestampURL(const base::Context& ctx) = 0;
};

class KeyStorer {
 public:
  virtual ~KeyStorer() = default;
  // Replaces the referenced key's material with `key` (borrowed).
  virtual base::Status StoreKey(const base::Context& ctx, const CryptokiObjectRef& ref, EVP_PKEY* key) = 0;
  // Same, from a PKCS#8 PrivateKeyInfo.
  virtual base::Status StoreRawKey(const base::Context& ctx, const CryptokiObjectRef& ref,
                                   base::ByteSpan pkcs8) = 0;
};

class PublicKeyImporter {
 public:
  virtual ~PublicKeyImporter() = default;
  // A new "publickey" object.
  virtual base::Result<CryptokiObject> ImportPublicKey(const base::Context& ctx, const crypto::PublicKey& key,
                                                       std::string_view label) = 0;
};

// A provider that stands in front of another one and forwards to it.
class ProviderWrapper {
 public:
  virtual ~ProviderWrapper() = default;
  virtual Provider& Inner() = 0;
};

// The optional interface T when `p` (or the provider a wrapper holds) offers
// it, else null.
template <typename T>
T* Offers(Provider& p) {
  if (auto* t = dynamic_cast<T*>(&p)) return t;
  if (auto* w = dynamic_cast<ProviderWrapper*>(&p)) return Offers<T>(w->Inner());
  return nullptr;
}
template <typename T>
T* Offers(Provider* p) {
  return p ? Offers<T>(*p) : nullptr;
}

// Whether `signature` over `data` holds under `pub`, read as `opts` say (the
// data as Provider::Sign takes it). RSA follows the mechanism (PKCS#1 v1.5,
// PSS with any salt, CKM_RSA_X_509); ML-DSA and SLH-DSA use the context, and
// the pre-hash form where the mechanism names one.
base::Status CheckSignature(const crypto::PublicKey& pub, base::ByteSpan data, base::ByteSpan signature,
                            const SignOpts& opts);
// CheckSignature with the object's public key (its certificate's when it has
// none), and with the certificate's key too when that is another one.
base::Status CheckObjectSignature(const CryptokiObject& obj, base::ByteSpan data, base::ByteSpan signature,
                                  const SignOpts& opts);
// `inner` whose Sign returns only signatures that CheckObjectSignature accepts;
// any other fails with an ErrInvalidSignature error naming `keyringName`, and
// the signature is not handed out. Offers<T> looks through it.
std::unique_ptr<Provider> NewCheckedProvider(std::unique_ptr<Provider> inner, std::string keyringName);

// A provider with a structured logger: the key operations write a debug line
// before the call and an error line on failure, and return exactly what the
// provider returned. It does not close the provider; its owner does.
class KeyRing {
 public:
  KeyRing(std::shared_ptr<keyring::Provider> provider, base::Logger logger);

  const std::shared_ptr<keyring::Provider>& Provider() const { return provider_; }

  base::Result<std::vector<CryptokiObject>> ListObjects(const base::Context& ctx) const;
  base::Result<CryptokiObject> GetObject(const base::Context& ctx, const CryptokiObjectRef& ref) const;
  base::Result<base::Bytes> Sign(const base::Context& ctx, const CryptokiObjectRef& ref, base::ByteSpan data,
                                 const SignOpts& opts) const;
  base::Status Verify(const base::Context& ctx, const CryptokiObjectRef& ref, base::ByteSpan data,
                      base::ByteSpan signature, const SignOpts& opts) const;
  base::Result<base::Bytes> Decrypt(const base::Context& ctx, const CryptokiObjectRef& ref,
                                    base::ByteSpan ciphertext, const DecryptOpts& opts) const;
  base::Result<base::Bytes> DeriveKey(const base::Context& ctx, const CryptokiObjectRef& ref,
                                      const crypto::PublicKey& peer, const DeriveOpts& opts) const;

  // Forwarded unchanged, without log lines.
  keyring::Capabilities Capabilities() const;
  base::Status Close() const;
  base::Result<CryptokiObject> GenerateKey(const base::Context& ctx, const GenerateKeyOpts& opts) const;
  base::Result<CryptokiObject> ImportKey(const base::Context& ctx, const ImportKeyOpts& opts) const;
  base::Status DeleteObject(const base::Context& ctx, const CryptokiObjectRef& ref) const;

 private:
  std::shared_ptr<keyring::Provider> provider_;
  base::Logger logger_;
};

KeyRing NewKeyRing(std::shared_ptr<Provider> provider, base::Logger logger);

// The signing options for a key of `paramSet` (case ignored): SLH-DSA and ML-DSA
// sign the message (no hash), RSA and ECDSA of every size and curve SHA-256,
// EdDSA no hash; anything else, "" included, RSA with SHA-256.
SignOpts DefaultSignOpts(std::string_view paramSet);
// The form of a hash-and-sign mechanism that takes a digest made by the caller
// (CKM_SHA384_RSA_PKCS gives CKM_RSA_PKCS, CKM_ECDSA_SHA256 CKM_ECDSA); other
// mechanisms unchanged. With it the hash in SignOpts names the digest's hash.
Mechanism RawSignMechanism(Mechanism m);

// A keyring key as the signing key of the signature builders: every digest goes
// to the provider with `opts`, the mechanism in its digest-taking form and the
// builder's hash, when it names one, in place of the default. Holds no key
// material. The provider must outlive it, unless it is given shared: the signer
// then keeps it open (the key a key callback returns outlives the call).
class ProviderSigner : public crypto::DigestSigner {
 public:
  ProviderSigner(base::Context ctx, Provider& provider, CryptokiObjectRef ref, SignOpts opts)
      : ctx_(std::move(ctx)), provider_(provider), ref_(std::move(ref)), signOpts_(std::move(opts)) {}
  ProviderSigner(base::Context ctx, std::shared_ptr<Provider> provider, CryptokiObjectRef ref, SignOpts opts)
      : ProviderSigner(std::move(ctx), *provider, std::move(ref), std::move(opts)) {
    held_ = std::move(provider);
  }
  // Looked up anew on every call; empty when the lookup fails.
  crypto::PublicKey Public() const override;
  base::Result<base::Bytes> Sign(base::ByteSpan digest, crypto::Hash hash) override;

 private:
  std::shared_ptr<Provider> held_;
  base::Context ctx_;
  Provider& provider_;
  CryptokiObjectRef ref_;
  SignOpts signOpts_;
};

// The raw DER of the certificate's issuer name, one 0x00 byte and the serial
// number in decimal; "" for no certificate.
std::string CertIdentityKey(const X509* cert);

}  // namespace tolvane::keyring
