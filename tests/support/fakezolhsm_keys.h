// The key half of the fake remote signing service (internal to it): the keys it
// holds, their object and chain records, and the sign, decrypt, derive and
// store operations over them with OpenSSL and the in-house ML-DSA.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"
#include "crypto/ossl.h"

namespace tolvane::testing::fakehsm {

struct HeldKey {
  std::string keyId, keyContext, label;
  // "RSA", "P-256", "P-384", "P-521", "brainpoolP256r1", "Ed25519", "cert", or the
  // FIPS name of an ML-DSA or SLH-DSA set ("ML-DSA-65", "SLH-DSA-SHA2-128f").
  std::string kind;
  int env = 0;
  base::Bytes id;
  crypto::PKeyPtr pkey;                 // all kinds but ML-DSA and "cert"
  base::Bytes mldsaPub;                 // ML-DSA and SLH-DSA: the raw FIPS keys
  base::SecretBytes mldsaPriv;
  std::vector<crypto::X509Ptr> chain;   // leaf, intermediates..., root; empty when none
  base::Bytes gpg;                      // transferable public key, empty when none
};

// The key set, made once per process and copied for each fake (fresh keys
// per test would make each test slower by the RSA generation).
std::vector<std::shared_ptr<HeldKey>> MakeKeys();

// `n` keys "bulk-1".."bulk-n" ("Bulk key N"), all over one RSA key with a
// certificate of its own each, for listings of many keys.
std::vector<std::shared_ptr<HeldKey>> MakeListedKeys(int n);


// getobjects with every key, and getchain of one.
base::Json ObjectsResponse(const std::vector<std::shared_ptr<HeldKey>>& keys);
base::Json ChainResponse(const HeldKey& key);

struct OpResult {
  bool ok = false;
  std::string error;
  base::Bytes result;
};
OpResult Sign(const HeldKey& key, const base::Json& req, bool ecdsaRaw);
// Sign by a key of the same kind (and size or curve) that is not `key`.
OpResult SignWithOtherKey(const HeldKey& key, const base::Json& req, bool ecdsaRaw);
OpResult Decrypt(const HeldKey& key, const base::Json& req);
OpResult Derive(const HeldKey& key, const base::Json& req);
// Replaces the key's material from a PKCS#12 (with "PrivateKeyPassword") or
// PKCS#8 blob (ML-DSA and SLH-DSA included); the key takes the stored key's kind.
OpResult Store(HeldKey& key, const base::Json& req);

// Every object key of `v` in lower case, at any depth.
base::Json LowerKeys(const base::Json& v);

// The SubjectPublicKeyInfo PEM of a key (empty for ML-DSA).
std::string PublicPEM(const HeldKey& key);

}  // namespace tolvane::testing::fakehsm
