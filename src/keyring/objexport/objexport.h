// What a user exports of a key object: its public key as PEM, its certificate
// chain as one PEM record a certificate, and its OpenPGP public key in armour,
// each with label and value pairs for display. Certificates and OpenPGP keys
// the object does not carry come from its provider's optional interfaces.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "crypto/pubkey.h"
#include "keyring/keyring.h"
#include "signing/openpgp/openpgp.h"

namespace tolvane::keyring::objexport {

inline const base::Error ErrNoPublicKey("objexport: object has no public key");
inline const base::Error ErrNoCertificate("objexport: object has no certificate");
inline const base::Error ErrNoGPG("objexport: provider does not support GPG public keys");
inline const base::Error ErrNoGPGDocument("this object does not have a GPG public key");

// JSON of every record: its keys in field order, every key always written.
struct Property {
  std::string Label;
  std::string Value;

  base::Json ToJSON() const;
};

struct PublicKeyExport {
  std::vector<Property> Properties;
  std::string PEM;  // "PUBLIC KEY": the DER SubjectPublicKeyInfo

  base::Json ToJSON() const;
};

struct CertExport {
  int Index = 0;     // place in the chain, from 0
  std::string Role;  // "leaf", "intermediate" or "root"
  std::vector<Property> Properties;
  std::string PEM;  // "CERTIFICATE"
  bool Parseable = false;  // OpenSSL's X.509 layer read it (key included)

  base::Json ToJSON() const;
};

struct GPGExport {
  std::vector<Property> Properties;
  std::string Armored;

  base::Json ToJSON() const;
};

// The object's public key, else its certificate's; ErrNoPublicKey without either.
base::Result<PublicKeyExport> PublicKey(const CryptokiObject& object);

// The object's certificate and chain (or what the provider's CertChainProvider
// gives), empty and repeated certificates dropped; ErrNoCertificate when none is left.
base::Result<std::vector<CertExport>> Certificates(const base::Context& ctx, Provider& provider,
                                                   const CryptokiObject& object);

// The OpenPGP public key of `ref` from the provider, in armour.
base::Result<GPGExport> GPGKey(const base::Context& ctx, Provider& provider, const CryptokiObjectRef& ref);

// Whether an export would find something, asked without fetching it.
bool HasCertificate(Provider& provider, const CryptokiObject& object);
bool HasGPG(Provider& provider, const CryptokiObject& object);
// The provider offers GPGKeyProvider.
bool SupportsGPG(Provider& provider);

// The records' PEM texts joined in order.
std::string ConcatPEM(const std::vector<CertExport>& certs);

// ---- Pieces exposed for tests.

std::vector<Property> publicKeyProperties(const crypto::PublicKey& key);

struct CertInfo {
  std::vector<Property> Properties;
  std::string Role;
  bool Parseable = false;
};
CertInfo certProperties(int index, base::ByteSpan der);

// "RSA 2048", "ECDSA P-256", "Ed25519", "ML-DSA", ...; "" for no key.
std::string certKeyType(const crypto::PublicKey& key);
// The names of the set key-usage bits (X.509 bit 0 is 1, ... bit 6 is 64).
std::string keyUsageString(uint32_t bits);

// The first key of armoured or binary bytes, or none.
std::optional<signing::openpgp::Entity> firstEntity(base::ByteSpan data);

struct NormalizedGPG {
  std::string Armored;
  std::optional<signing::openpgp::Entity> Key;
};
NormalizedGPG normalizeGPG(base::ByteSpan data);
std::vector<Property> gpgProperties(const std::optional<signing::openpgp::Entity>& key);

}  // namespace tolvane::keyring::objexport
