// Signing, verification and decryption on sessions. The driver lock is held only
// to read or change a session; the provider always runs without it, so the work
// of different sessions proceeds in parallel.
#include <algorithm>
#include <mutex>
#include <optional>

#include <openssl/evp.h>

#include "base/format.h"
#include "drivers/pkcs11/internal.h"
#include "xverify/xverify.h"

namespace tolvane::drivers::pkcs11 {

using keyring::CryptokiObjectRef;
using keyring::ErrKeyNotFound;

namespace {

CryptokiObjectRef refOf(const p11Object& o) {
  CryptokiObjectRef r;
  r.ID = o.src.ID;
  r.Label = o.src.Label;
  return r;
}

bool refMatchesObject(const CryptokiObjectRef& ref, const keyring::CryptokiObject& o) {
  if (ref.ID.empty() && ref.Label.empty() && ref.Fingerprint.empty()) return false;
  if (!ref.ID.empty() && ref.ID != o.ID) return false;
  if (!ref.Label.empty() && ref.Label != o.Label) return false;
  if (!ref.Fingerprint.empty() && ref.Fingerprint != o.Fingerprint) return false;
  return true;
}

bool isPSS(Mechanism m) {
  return m == CKM_RSA_PKCS_PSS || m == CKM_SHA1_RSA_PKCS_PSS || m == CKM_SHA224_RSA_PKCS_PSS ||
         m == CKM_SHA256_RSA_PKCS_PSS || m == CKM_SHA384_RSA_PKCS_PSS || m == CKM_SHA512_RSA_PKCS_PSS;
}

// What a PSS operation applies: the host's parameters, checked against the
// mechanism and the key; without them, for a hash-and-sign mechanism, its hash
// and a salt as long as it; none otherwise.
base::Result<std::optional<PSSParams>> pssFor(Mechanism m, const std::optional<PSSParams>& given,
                                              const crypto::PublicKey& pub) {
  auto invalid = [m](std::string_view why) {
    return base::Errorf("%s: %s: %w", keyring::MechanismName(m), why, ErrMechanismParamInvalid);
  };
  crypto::Hash own = hashThenSignHash(m);
  if (!given) {
    if (!isPSS(m) || own == crypto::Hash::None) return std::optional<PSSParams>();
    return std::optional<PSSParams>(PSSParams{own, static_cast<uint32_t>(crypto::HashSize(own))});
  }
  if (!isPSS(m)) return invalid("PSS parameters with a mechanism that is not PSS");
  if (given->Hash == crypto::Hash::None || (own != crypto::Hash::None && given->Hash != own)) {
    return invalid("the parameters name another hash");
  }
  if (!pub.empty() && given->SaltLen > pssMaxSalt(pub, given->Hash)) {
    return invalid(base::Sprintf("a salt of %d bytes does not fit the key", uint64_t{given->SaltLen}));
  }
  return std::optional<PSSParams>(given);
}

// What the driver does for a host: the mechanisms it implements for signing and
// verification (each exactly as PKCS#11 defines it) and for decryption, each
// with the key type it takes. Anything else is no mechanism of this token.
std::optional<CK_ULONG> signKeyTypeOf(Mechanism m) {
  switch (m) {
    case CKM_RSA_PKCS:
    case CKM_SHA1_RSA_PKCS:
    case CKM_SHA224_RSA_PKCS:
    case CKM_SHA256_RSA_PKCS:
    case CKM_SHA384_RSA_PKCS:
    case CKM_SHA512_RSA_PKCS:
    case CKM_RSA_PKCS_PSS:
    case CKM_SHA1_RSA_PKCS_PSS:
    case CKM_SHA224_RSA_PKCS_PSS:
    case CKM_SHA256_RSA_PKCS_PSS:
    case CKM_SHA384_RSA_PKCS_PSS:
    case CKM_SHA512_RSA_PKCS_PSS: return CKK_RSA;
    case CKM_ECDSA:
    case CKM_ECDSA_SHA1:
    case CKM_ECDSA_SHA224:
    case CKM_ECDSA_SHA256:
    case CKM_ECDSA_SHA384:
    case CKM_ECDSA_SHA512: return CKK_EC;
    case CKM_EDDSA: return CKK_EC_EDWARDS;
    case CKM_ML_DSA: return CKK_ML_DSA;
    case CKM_SLH_DSA: return CKK_SLH_DSA;
    default: return std::nullopt;
  }
}

std::optional<CK_ULONG> decryptKeyTypeOf(Mechanism m) {
  switch (m) {
    case CKM_RSA_PKCS:
    case CKM_RSA_PKCS_OAEP: return CKK_RSA;
    default: return std::nullopt;
  }
}

}  // namespace

bool ImplementsSign(Mechanism m) { return signKeyTypeOf(m).has_value(); }
bool ImplementsDecrypt(Mechanism m) { return decryptKeyTypeOf(m).has_value(); }

namespace {

bool listed(const std::vector<Mechanism>& list, Mechanism m) {
  return std::find(list.begin(), list.end(), m) != list.end();
}

// The gate of every C_SignInit, C_VerifyInit and C_DecryptInit: a mechanism the
// slot does not list for that use is refused before any key is touched, and a
// listed one only goes with a key of its type.
base::Status checkMechanism(keyring::Provider& p, Mechanism m, bool decrypt, const p11Object& o) {
  keyring::Capabilities c = p.Capabilities();
  auto want = decrypt ? decryptKeyTypeOf(m) : signKeyTypeOf(m);
  if (!want || !listed(decrypt ? c.DecryptionMechanisms : c.SigningMechanisms, m)) {
    return base::Errorf("mechanism 0x%x (%s): %w", uint64_t{m}, keyring::MechanismName(m), ErrMechanismInvalid);
  }
  if (*want != keyType(o.src)) return base::Errorf("%s: %w", keyring::MechanismName(m), ErrKeyTypeInconsistent);
  return {};
}

// A handle names the key material its search found: once the keyring holds
// other material (or none) under the object's ID and label, the handle fails.
base::Status stillHolds(const base::Context& ctx, keyring::Provider& p, const CryptokiObjectRef& ref,
                        const crypto::PublicKey& pub) {
  auto now = p.GetObject(ctx, ref);
  if (!now || (!pub.empty() && !now->PublicKey.Equal(pub)) || (pub.empty() && !now->PublicKey.empty())) {
    return base::Errorf("key %q: %w", ref.Label.empty() ? ref.ID : ref.Label, ErrKeyHandleInvalid);
  }
  return {};
}


// The data as the provider takes it: the digest for the hash-and-sign
// mechanisms; the host's digest, of the parameters' hash, for CKM_RSA_PKCS_PSS.
base::Result<std::pair<base::Bytes, crypto::Hash>> prepare(const opState& st, base::ByteSpan data) {
  crypto::Hash h = hashThenSignHash(st.mech);
  if (st.mech == CKM_RSA_PKCS && st.pub.evp() != nullptr) {
    // PKCS#1 v1.5 padding takes at least 11 bytes of the modulus.
    size_t k = static_cast<size_t>(EVP_PKEY_get_size(st.pub.evp()));
    if (data.size() + 11 > k) {
      return base::Errorf("%s: %d bytes for a key of %d: %w", keyring::MechanismName(st.mech),
                          static_cast<uint64_t>(data.size()), static_cast<uint64_t>(k), ErrDataLenRange);
    }
  }
  if (h == crypto::Hash::None) {
    if (st.pss && data.size() != crypto::HashSize(st.pss->Hash)) {
      return base::Errorf("%s: digest of %d bytes: %w", keyring::MechanismName(st.mech),
                          static_cast<uint64_t>(data.size()), ErrDataLenRange);
    }
    return std::pair{base::Bytes(data.begin(), data.end()), st.pss ? st.pss->Hash : h};
  }
  auto digest = crypto::Digest(h, data);
  if (!digest) return base::Fail(digest.error());
  return std::pair{std::move(*digest), h};
}

keyring::SignOpts signOpts(const opState& st, crypto::Hash h) {
  keyring::SignOpts o;
  o.Mechanism = st.mech;
  o.ClientMechanism = st.mech;
  o.HashFunc = h;
  if (st.pss) o.SaltLength = st.pss->SaltLen;
  return o;
}

// Signs what prepare() made of the data: the digest for a hash-and-sign mechanism.
base::Result<base::Bytes> signPrepared(const base::Context& ctx, const opState& st, const base::Bytes& in,
                                       crypto::Hash h) {
  auto sig = st.provider->Sign(ctx, st.key, in, signOpts(st, h));
  if (!sig) return sig;
  if (st.pss && !pssSaltIs(st.pub, h, in, *sig, st.pss->SaltLen)) {
    // The host's verifier expects the salt length it asked for; a keyring
    // that salts otherwise would hand it a signature it rejects.
    return base::Errorf("%s: the keyring's RSA-PSS signature does not use a salt of %d bytes",
                        keyring::MechanismName(st.mech), uint64_t{st.pss->SaltLen});
  }
  if (isECDSAMechanism(st.mech)) {
    size_t n = ecdsaFieldLen(st.pub);
    if (n > 0) return ecdsaSigToRaw(*sig, n);
  }
  return sig;
}

base::Result<base::Bytes> signWith(const base::Context& ctx, const opState& st, base::ByteSpan data) {
  auto in = prepare(st, data);
  if (!in) return base::Fail(in.error());
  return signPrepared(ctx, st, in->first, in->second);
}

base::Status verifyWith(const base::Context& ctx, const opState& st, base::ByteSpan data, base::ByteSpan signature) {
  auto in = prepare(st, data);
  if (!in) return base::Fail(in.error());
  base::Bytes sig(signature.begin(), signature.end());
  if (isECDSAMechanism(st.mech)) sig = ecdsaRawToDER(signature, ecdsaFieldLen(st.pub));
  if (st.pub.empty()) return st.provider->Verify(ctx, st.key, in->first, sig, signOpts(st, in->second));
  // The handle's own public key judges, so a verification needs nothing of the
  // keyring (a token keyring cannot verify) and never uses a key that replaced it.
  if (st.pss) {
    if (!pssSaltIs(st.pub, in->second, in->first, sig, st.pss->SaltLen)) {
      return base::Errorf("%s: %w", keyring::MechanismName(st.mech), crypto::ErrInvalidSignature);
    }
    return {};
  }
  if (auto ok = keyring::xverify::Verify(st.pub, st.mech, in->second, in->first, sig); !ok) {
    return base::Errorf("%s: %w: %w", keyring::MechanismName(st.mech), crypto::ErrInvalidSignature, ok.error());
  }
  return {};
}

}  // namespace

// ---- Signing

base::Status Driver::SignInitByHandle(uint64_t id, Mechanism mech, uint64_t keyHandle,
                                      const std::optional<PSSParams>& pss) {
  std::shared_ptr<keyring::Provider> provider;
  p11Object obj;
  {
    std::unique_lock lock(mu_);
    session* s = findSession(id);
    if (s == nullptr) return base::Fail(ErrKeyNotFound);
    // A new C_SignInit ends whatever the session was signing, also when it fails.
    s->signKey.reset();
    s->signBuf.clear();
    const p11Object* o = resolveHandle(*s, keyHandle);
    if (o == nullptr) return base::Fail(ErrKeyNotFound);
    if (auto st = checkMechanism(*s->provider, mech, false, *o); !st) return st;
    provider = s->provider;
    obj = *o;
  }
  auto applied = pssFor(mech, pss, obj.src.PublicKey);
  if (!applied) return base::Fail(applied.error());
  if (auto st = stillHolds(base::Context::Background(), *provider, refOf(obj), obj.src.PublicKey); !st) return st;
  std::unique_lock lock(mu_);
  session* s = findSession(id);
  if (s == nullptr) return base::Fail(ErrKeyNotFound);
  s->signKey = refOf(obj);
  s->signMech = mech;
  s->signPSS = *applied;
  s->signPub = obj.src.PublicKey;
  s->signBuf.clear();
  return {};
}

// The session's signing operation, ended: C_Sign and C_SignFinal finish it
// whatever their outcome (a length query is answered by the module itself).
base::Result<opState> Driver::takeSignOp(uint64_t id) {
  std::unique_lock lock(mu_);
  session* s = findSession(id);
  if (s == nullptr || !s->signKey) return base::Fail(ErrKeyNotFound);
  opState st{s->provider, *s->signKey, s->signMech, s->signPub, s->signPSS};
  s->signKey.reset();
  s->signBuf.clear();
  return st;
}

base::Result<base::Bytes> Driver::Sign(const base::Context& ctx, uint64_t id, base::ByteSpan data) {
  auto st = takeSignOp(id);
  if (!st) return base::Fail(st.error());
  if (auto held = stillHolds(ctx, *st->provider, st->key, st->pub); !held) return base::Fail(held.error());
  return signWith(ctx, *st, data);
}

base::Result<base::Bytes> Driver::SignDigest(const base::Context& ctx, uint64_t id, base::ByteSpan digest) {
  auto st = takeSignOp(id);
  if (!st) return base::Fail(st.error());
  crypto::Hash h = hashThenSignHash(st->mech);
  if (h == crypto::Hash::None || digest.size() != crypto::HashSize(h)) {
    return base::Errorf("%s: digest of %d bytes: %w", keyring::MechanismName(st->mech),
                        static_cast<uint64_t>(digest.size()), ErrDataLenRange);
  }
  if (auto held = stillHolds(ctx, *st->provider, st->key, st->pub); !held) return base::Fail(held.error());
  return signPrepared(ctx, *st, base::Bytes(digest.begin(), digest.end()), h);
}

base::Status Driver::SignUpdate(uint64_t id, base::ByteSpan part) {
  std::unique_lock lock(mu_);
  session* s = findSession(id);
  if (s == nullptr || !s->signKey) return base::Fail(ErrKeyNotFound);
  s->signBuf.insert(s->signBuf.end(), part.begin(), part.end());
  return {};
}

base::Result<base::Bytes> Driver::SignFinal(const base::Context& ctx, uint64_t id) {
  base::Bytes data;
  {
    std::unique_lock lock(mu_);
    if (session* s = findSession(id)) data = std::exchange(s->signBuf, {});
  }
  return Sign(ctx, id, data);
}

// ---- Verification

base::Status Driver::VerifyInitByHandle(uint64_t id, Mechanism mech, uint64_t keyHandle,
                                        const std::optional<PSSParams>& pss) {
  CryptokiObjectRef ref;
  {
    std::unique_lock lock(mu_);
    session* s = findSession(id);
    if (s == nullptr) return base::Fail(ErrKeyNotFound);
    s->verifyKey.reset();
    s->verifyBuf.clear();
    const p11Object* o = resolveHandle(*s, keyHandle);
    if (o == nullptr) return base::Fail(ErrKeyNotFound);
    if (auto st = checkMechanism(*s->provider, mech, false, *o); !st) return st;
    // The handle's own key judges the salt, whatever the last search found.
    if (auto applied = pssFor(mech, pss, o->src.PublicKey); !applied) return base::Fail(applied.error());
    ref = refOf(*o);
  }
  return VerifyInit(id, mech, ref, pss);
}

base::Status Driver::VerifyInit(uint64_t id, Mechanism mech, const CryptokiObjectRef& key,
                                const std::optional<PSSParams>& pss) {
  std::unique_lock lock(mu_);
  session* s = findSession(id);
  if (s == nullptr) return base::Fail(ErrKeyNotFound);
  crypto::PublicKey pub;
  for (const p11Object& o : s->objects) {
    if (refMatchesObject(key, o.src) && !o.src.PublicKey.empty()) {
      pub = o.src.PublicKey;
      break;
    }
  }
  auto applied = pssFor(mech, pss, pub);
  if (!applied) return base::Fail(applied.error());
  s->verifyKey = key;
  s->verifyMech = mech;
  s->verifyPSS = *applied;
  s->verifyBuf.clear();
  s->verifyPub = std::move(pub);
  return {};
}

base::Status Driver::Verify(const base::Context& ctx, uint64_t id, base::ByteSpan data, base::ByteSpan signature) {
  opState st;
  {
    // C_Verify and C_VerifyFinal end the operation, whatever their verdict.
    std::unique_lock lock(mu_);
    session* s = findSession(id);
    if (s == nullptr || !s->verifyKey) return base::Fail(ErrKeyNotFound);
    st = opState{s->provider, *s->verifyKey, s->verifyMech, s->verifyPub, s->verifyPSS};
    s->verifyKey.reset();
    s->verifyBuf.clear();
  }
  return verifyWith(ctx, st, data, signature);
}

base::Status Driver::VerifyUpdate(uint64_t id, base::ByteSpan part) {
  std::unique_lock lock(mu_);
  session* s = findSession(id);
  if (s == nullptr || !s->verifyKey) return base::Fail(ErrKeyNotFound);
  s->verifyBuf.insert(s->verifyBuf.end(), part.begin(), part.end());
  return {};
}

base::Status Driver::VerifyFinal(const base::Context& ctx, uint64_t id, base::ByteSpan signature) {
  base::Bytes data;
  {
    std::unique_lock lock(mu_);
    if (session* s = findSession(id)) data = std::exchange(s->verifyBuf, {});
  }
  return Verify(ctx, id, data, signature);
}

// ---- Decryption

base::Status Driver::DecryptInitByHandle(uint64_t id, Mechanism mech, uint64_t keyHandle) {
  CryptokiObjectRef ref;
  std::shared_ptr<keyring::Provider> provider;
  crypto::PublicKey pub;
  {
    std::shared_lock lock(mu_);
    const session* s = findSession(id);
    if (s == nullptr) return base::Fail(ErrKeyNotFound);
    const p11Object* o = resolveHandle(*s, keyHandle);
    if (o == nullptr) return base::Fail(ErrKeyNotFound);
    if (auto st = checkMechanism(*s->provider, mech, true, *o); !st) return st;
    ref = refOf(*o);
    provider = s->provider;
    pub = o->src.PublicKey;
  }
  if (auto st = stillHolds(base::Context::Background(), *provider, ref, pub); !st) return st;
  return DecryptInit(id, mech, ref);
}

base::Status Driver::DecryptInit(uint64_t id, Mechanism mech, const CryptokiObjectRef& key) {
  std::unique_lock lock(mu_);
  session* s = findSession(id);
  if (s == nullptr) return base::Fail(ErrKeyNotFound);
  s->decryptKey = key;
  s->decryptMech = mech;
  return {};
}

base::Result<base::SecretBytes> Driver::Decrypt(const base::Context& ctx, uint64_t id, base::ByteSpan ciphertext) {
  std::shared_ptr<keyring::Provider> provider;
  CryptokiObjectRef key;
  Mechanism mech = 0;
  {
    std::shared_lock lock(mu_);
    const session* s = findSession(id);
    if (s == nullptr || !s->decryptKey) return base::Fail(ErrKeyNotFound);
    provider = s->provider;
    key = *s->decryptKey;
    mech = s->decryptMech;
  }
  keyring::DecryptOpts opts;
  opts.Mechanism = mech;
  // OAEP: SHA-256 for the label hash and MGF1, empty label; other mechanisms ignore it.
  opts.HashFunc = crypto::Hash::SHA256;
  auto plain = provider->Decrypt(ctx, key, ciphertext, opts);
  if (!plain) return base::Fail(plain.error());
  base::SecretBytes out(*plain);
  base::Cleanse(plain->data(), plain->size());
  return out;
}

}  // namespace tolvane::drivers::pkcs11
