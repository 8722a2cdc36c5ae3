// Signing, verification and decryption on sessions. The driver lock is held only
// to read or change a session; the provider always runs without it, so the work
// of different sessions proceeds in parallel.
#include <mutex>
#include <optional>

#include "base/format.h"
#include "drivers/pkcs11/internal.h"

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
  // CKM_SHA1/SHA224_RSA_PKCS_PSS are not hashed here: their parameters would not be applied.
  if (m != CKM_RSA_PKCS_PSS && own == crypto::Hash::None) return invalid("parameters that are not applied");
  if (given->Hash == crypto::Hash::None || (own != crypto::Hash::None && given->Hash != own)) {
    return invalid("the parameters name another hash");
  }
  if (!pub.empty() && given->SaltLen > pssMaxSalt(pub, given->Hash)) {
    return invalid(base::Sprintf("a salt of %d bytes does not fit the key", uint64_t{given->SaltLen}));
  }
  return std::optional<PSSParams>(given);
}

// The key type a mechanism works with; none for a mechanism the driver does not
// know, which the keyring then judges itself.
std::optional<CK_ULONG> keyTypeOf(Mechanism m) {
  switch (m) {
    case CKM_RSA_PKCS:
    case CKM_RSA_X_509:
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
    case CKM_SHA512_RSA_PKCS_PSS:
    case CKM_RSA_PKCS_OAEP: return CKK_RSA;
    case CKM_ECDSA:
    case CKM_ECDSA_SHA1:
    case CKM_ECDSA_SHA224:
    case CKM_ECDSA_SHA256:
    case CKM_ECDSA_SHA384:
    case CKM_ECDSA_SHA512:
    case CKM_ECDH1_DERIVE: return CKK_EC;
    case CKM_EDDSA: return CKK_EC_EDWARDS;
    case CKM_ML_DSA: return CKK_ML_DSA;
    case CKM_SLH_DSA: return CKK_SLH_DSA;
    default: return std::nullopt;
  }
}

// A key of another type would be used with the mechanism the keyring finds
// for it, and the host handed a signature of a kind it did not ask for.
base::Status checkKeyType(Mechanism m, const p11Object& o) {
  auto want = keyTypeOf(m);
  if (!want || *want == keyType(o.src)) return {};
  return base::Errorf("%s: %w", keyring::MechanismName(m), ErrKeyTypeInconsistent);
}

// What one signing or verification needs, copied out of the session.
struct opState {
  std::shared_ptr<keyring::Provider> provider;
  CryptokiObjectRef key;
  Mechanism mech = 0;
  crypto::PublicKey pub;
  std::optional<PSSParams> pss;
};

// The data as the provider takes it: the digest for the hash-and-sign
// mechanisms; the host's digest, of the parameters' hash, for CKM_RSA_PKCS_PSS.
base::Result<std::pair<base::Bytes, crypto::Hash>> prepare(const opState& st, base::ByteSpan data) {
  crypto::Hash h = hashThenSignHash(st.mech);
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
  return st.provider->Verify(ctx, st.key, in->first, sig, signOpts(st, in->second));
}

}  // namespace

// ---- Signing

base::Status Driver::SignInitByHandle(uint64_t id, Mechanism mech, uint64_t keyHandle,
                                      const std::optional<PSSParams>& pss) {
  std::unique_lock lock(mu_);
  session* s = findSession(id);
  if (s == nullptr) return base::Fail(ErrKeyNotFound);
  const p11Object* o = resolveHandle(*s, keyHandle);
  if (o == nullptr) return base::Fail(ErrKeyNotFound);
  if (auto st = checkKeyType(mech, *o); !st) return st;
  auto applied = pssFor(mech, pss, o->src.PublicKey);
  if (!applied) return base::Fail(applied.error());
  s->signKey = refOf(*o);
  s->signMech = mech;
  s->signPSS = *applied;
  s->signPub = o->src.PublicKey;
  s->signBuf.clear();
  return {};
}

base::Result<base::Bytes> Driver::Sign(const base::Context& ctx, uint64_t id, base::ByteSpan data) {
  opState st;
  {
    std::shared_lock lock(mu_);
    const session* s = findSession(id);
    if (s == nullptr || !s->signKey) return base::Fail(ErrKeyNotFound);
    st = opState{s->provider, *s->signKey, s->signMech, s->signPub, s->signPSS};
  }
  return signWith(ctx, st, data);
}

base::Result<base::Bytes> Driver::SignDigest(const base::Context& ctx, uint64_t id, base::ByteSpan digest) {
  opState st;
  {
    std::shared_lock lock(mu_);
    const session* s = findSession(id);
    if (s == nullptr || !s->signKey) return base::Fail(ErrKeyNotFound);
    st = opState{s->provider, *s->signKey, s->signMech, s->signPub, s->signPSS};
  }
  crypto::Hash h = hashThenSignHash(st.mech);
  if (h == crypto::Hash::None || digest.size() != crypto::HashSize(h)) {
    return base::Errorf("%s: digest of %d bytes: %w", keyring::MechanismName(st.mech),
                        static_cast<uint64_t>(digest.size()), ErrDataLenRange);
  }
  return signPrepared(ctx, st, base::Bytes(digest.begin(), digest.end()), h);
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
    std::shared_lock lock(mu_);
    const session* s = findSession(id);
    if (s == nullptr) return base::Fail(ErrKeyNotFound);
    const p11Object* o = resolveHandle(*s, keyHandle);
    if (o == nullptr) return base::Fail(ErrKeyNotFound);
    if (auto st = checkKeyType(mech, *o); !st) return st;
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
    std::shared_lock lock(mu_);
    const session* s = findSession(id);
    if (s == nullptr || !s->verifyKey) return base::Fail(ErrKeyNotFound);
    st = opState{s->provider, *s->verifyKey, s->verifyMech, s->verifyPub, s->verifyPSS};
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
  {
    std::shared_lock lock(mu_);
    const session* s = findSession(id);
    if (s == nullptr) return base::Fail(ErrKeyNotFound);
    const p11Object* o = resolveHandle(*s, keyHandle);
    if (o == nullptr) return base::Fail(ErrKeyNotFound);
    if (auto st = checkKeyType(mech, *o); !st) return st;
    ref = refOf(*o);
  }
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
