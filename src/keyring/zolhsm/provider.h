// The keyring of type "zolhsm": keys that live in the remote signing service.
// The service's key objects are listed once into a cache that serves lookups;
// sign, decrypt and derive requests go to the service, verification is local.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "crypto/hash.h"
#include "crypto/pubkey.h"
#include "keyring/keyring.h"
#include "keyring/zolhsm/client.h"
#include "keyring/zolhsm/records.h"

namespace tolvane::keyring::zolhsm {

// A reference that names more than one key (a bare key ID shared by several
// key contexts, a label or a fingerprint used twice). The message names the
// candidates by their IDs; nothing is signed with a guess.
inline const base::Error ErrAmbiguousKey("reference matches more than one key");

// One listed key as the cache keeps it.
struct cachedKey {
  CryptokiObject obj;
  std::string keyID;       // the service's "KeyId"
  std::string keyContext;  // the service's "KeyContext"
  base::Bytes certDER;     // the paired certificate; empty when none
  int64_t envType = 0;     // "EnvironmentType"; 1 is the OpenPGP environment
};

// A listing, built whole and never changed after it is published.
struct objectCache {
  std::vector<CryptokiObject> objects;  // key pairs, lone public keys, lone certificates
  std::map<std::string, std::shared_ptr<const cachedKey>> byID;  // by composite key
  // The distinct keys of byID in listing order (where two records share a
  // composite key, the one byID holds), so that lookups are deterministic.
  std::vector<std::shared_ptr<const cachedKey>> keys;
};

class Provider : public keyring::Provider,
                 public CertChainProvider,
                 public CertPresence,
                 public GPGKeyProvider,
                 public GPGPresence,
                 public PKSProvider,
                 public TimestampAdvertiser,
                 public KeyStorer {
 public:
  explicit Provider(std::shared_ptr<Client> client);

  keyring::Capabilities Capabilities() override;
  base::Status Close() override;
  base::Result<base::Bytes> Decrypt(const base::Context& ctx, const CryptokiObjectRef& ref,
                                    base::ByteSpan ciphertext, const DecryptOpts& opts) override;
  base::Status DeleteObject(const base::Context& ctx, const CryptokiObjectRef& ref) override;
  base::Result<base::Bytes> DeriveKey(const base::Context& ctx, const CryptokiObjectRef& ref,
                                      const crypto::PublicKey& peer, const DeriveOpts& opts) override;
  base::Result<CryptokiObject> GenerateKey(const base::Context& ctx, const GenerateKeyOpts& opts) override;
  base::Result<CryptokiObject> GetObject(const base::Context& ctx, const CryptokiObjectRef& ref) override;
  base::Result<CryptokiObject> ImportKey(const base::Context& ctx, const ImportKeyOpts& opts) override;
  // Always asks the service and replaces the cache.
  base::Result<std::vector<CryptokiObject>> ListObjects(const base::Context& ctx) override;
  std::string Name() override;
  base::Result<base::Bytes> Sign(const base::Context& ctx, const CryptokiObjectRef& ref, base::ByteSpan data,
                                 const SignOpts& opts) override;
  bool Supports(const Feature& feature) override;
  base::Status Verify(const base::Context& ctx, const CryptokiObjectRef& ref, base::ByteSpan data,
                      base::ByteSpan signature, const SignOpts& opts) override;

  base::Result<CertChainDER> CertificateChainDER(const base::Context& ctx, const CryptokiObjectRef& ref) override;
  bool CertificatePresent(const CryptokiObjectRef& ref) override;
  base::Result<base::Bytes> GPGPublicKey(const base::Context& ctx, const CryptokiObjectRef& ref) override;
  bool GPGAvailable(const CryptokiObjectRef& ref) override;
  base::Result<std::string> PublicKeyServerURL(const base::Context& ctx) override;
  base::Result<std::string> TimestampURL(const base::Context& ctx) override;
  // Replaces the referenced key's material with `key` (and a throw-away
  // certificate for it), sent as a password-protected PKCS#12 in the profile
  // the service reads. The password travels in the same request: only TLS
  // protects the key on its way.
  base::Status StoreKey(const base::Context& ctx, const CryptokiObjectRef& ref, EVP_PKEY* key) override;
  base::Status StoreRawKey(const base::Context& ctx, const CryptokiObjectRef& ref, base::ByteSpan pkcs8) override;

 private:
  base::Result<std::shared_ptr<const cachedKey>> resolveRef(const base::Context& ctx, const CryptokiObjectRef& ref);
  base::Status store(const base::Context& ctx, const cachedKey& k, HsmStoreObjectRequest req, std::string_view op,
                     std::string_view traceOp);
  void dropCache();

  std::shared_ptr<Client> client_;
  std::shared_mutex mu_;  // guards only the cache reference
  std::shared_ptr<const objectCache> cache_;
};

// A provider over a new client of `cfg`, with an empty cache; no request is made.
std::unique_ptr<Provider> New(Config cfg);

// ---- pieces of the provider, public for the tests

// "KeyId", or "KeyId:KeyContext" when the context is not empty.
std::string compositeKey(std::string_view keyID, std::string_view keyContext);
// The cache of one listing answer (the listing's steps 2 to 5).
std::shared_ptr<const objectCache> buildObjectCache(const HsmObjectsResponse& resp);
// Picks the key a reference names: an exact composite ID, else the one key of
// that bare "KeyId"; else the one key with that fingerprint, else the one with
// that label. Several keys at one step are ErrAmbiguousKey naming them; none is
// ErrKeyNotFound (both bare, the caller wraps them).
base::Result<std::shared_ptr<const cachedKey>> lookupRef(const objectCache& cache, const CryptokiObjectRef& ref);

KeyParameterSet mapKeyParam(const HsmCommonKeyFields& m);
// Empty when the material gives no key.
crypto::PublicKey reconstructPublicKey(const HsmCommonKeyFields& m, std::string_view paramSet);
bool isECKey(const CryptokiObject& obj);

// PKCS#11 digest mechanism and MGF1 identifier of a hash choice (SHA-256 for
// none and for hashes outside SHA-1/224/256/384/512).
uint64_t cryptokiHashMech(crypto::Hash h);
uint64_t cryptokiMGF1(crypto::Hash h);
// The DER prefix of the PKCS#1 v1.5 DigestInfo of SHA-1/224/256/384/512; empty otherwise.
base::ByteSpan pkcs1DigestInfoPrefix(crypto::Hash h);
Mechanism hashThenSignMechanism(Mechanism m, crypto::Hash h);
Mechanism rawMechanism(Mechanism m);
// The crypto request of a signature, without the key fields.
HsmCryptoRequest signRequest(base::ByteSpan data, const SignOpts& opts);

// A DER SEQUENCE of r and s from a raw r||s; DER, empty and odd-length input unchanged.
base::Bytes ecdsaSigToDER(base::ByteSpan sig);
// The DER OCTET STRING around `b` (at most 255 bytes).
base::Bytes wrapOctetString(base::ByteSpan b);

}  // namespace tolvane::keyring::zolhsm
