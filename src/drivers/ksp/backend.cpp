// One keyring opened for the key storage provider: which objects Windows sees,
// and how the provider's signature kinds, padding and hash names become keyring
// operations.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>

#include "base/format.h"
#include "base/strings.h"
#include "config/config.h"
#include "crypto/ossl.h"
#include "crypto/x509.h"
#include "drivers/ksp/ksp.h"
#include "keyring/keyring.h"
#include "keyring/krconfig/krconfig.h"

namespace tolvane::drivers::ksp {

namespace {

using crypto::Hash;
using keyring::CryptokiObjectRef;

// Only the ID is filled in. Labels take no part in the lookup.
CryptokiObjectRef byID(const std::string& objID) {
  CryptokiObjectRef ref;
  ref.ID = objID;
  return ref;
}

// The curve's OpenSSL group of an EC key, or null.
crypto::ECGroupPtr groupOf(EVP_PKEY* key) {
  // A key without a named group, such as an RSA key, fails here and gives null.
  char name[80] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof(name), &len) != 1) {
    crypto::ClearOpenSSLErrors();
    return nullptr;
  }
  // The name may be OpenSSL's own, such as "prime256v1", or the NIST one, such as "P-256".
  // OBJ_txt2nid knows the first kind, EC_curve_nist2nid the second.
  int nid = OBJ_txt2nid(name);
  if (nid == NID_undef) nid = EC_curve_nist2nid(name);
  crypto::ECGroupPtr g(nid == NID_undef ? nullptr : EC_GROUP_new_by_curve_name(nid));
  // OpenSSL's error queue belongs to the thread. Entries left by a failed lookup would turn up in
  // the error report of a later, unrelated call.
  crypto::ClearOpenSSLErrors();
  return g;
}

// The peer's uncompressed point (04 || X || Y, each the field's size) as a key on
// the same curve as `own`; anything else, off-curve points included, is refused.
base::Result<crypto::PublicKey> peerKeyOn(EVP_PKEY* own, base::ByteSpan point) {
  // The refusals share one text, so the caller does not learn which check failed.
  auto bad = [] { return base::Fail("ksp: deriveKey: invalid peer public key"); };
  crypto::ECGroupPtr group = groupOf(own);
  if (!group) return bad();
  // Rounds the field's bits up to whole bytes: 256 bits give 32 and a point of 65 bytes, 521 bits
  // give 66 and a point of 133.
  size_t fieldBytes = (static_cast<size_t>(EC_GROUP_get_degree(group.get())) + 7) / 8;
  // The length is compared first, so point[0] is not read when the point is empty.
  if (point.size() != 1 + 2 * fieldBytes || point[0] != 0x04) return bad();
  crypto::ECPointPtr p(EC_POINT_new(group.get()));
  // EC_POINT_is_on_curve answers 0 for off the curve and -1 for an error, so only 1 may pass.
  if (!p || EC_POINT_oct2point(group.get(), p.get(), point.data(), point.size(), nullptr) != 1 ||
      EC_POINT_is_on_curve(group.get(), p.get(), nullptr) != 1) {
    crypto::ClearOpenSSLErrors();
    return bad();
  }
  char name[80] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(own, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof(name), &len) != 1) {
    crypto::ClearOpenSSLErrors();
    return bad();
  }
  // The array only points at name and at the peer's bytes, so both have to stay alive until
  // EVP_PKEY_fromdata has run. A length of 0 for the group name makes OpenSSL measure the string
  // itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_end(),
  };
  crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    crypto::ClearOpenSSLErrors();
    return bad();
  }
  // EVP_PKEY_fromdata hands over a new key, which is owned and freed through this pointer.
  crypto::PKeyPtr key(raw);
  return crypto::PublicKey::FromEVP(key.get());
}

// A DER SEQUENCE of two INTEGERs in its one canonical form.
bool isDERSignature(base::ByteSpan sig) {
  // d2i_ECDSA_SIG moves p past what it parsed. If p does not end at the end of sig, bytes follow
  // the SEQUENCE and the input is refused.
  const unsigned char* p = sig.data();
  crypto::ECDSASigPtr parsed(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
  crypto::ClearOpenSSLErrors();
  if (!parsed || p != sig.data() + sig.size()) return false;
  // Parsing alone may accept looser encodings. Encoding the result again and comparing the bytes
  // leaves only the canonical one.
  return crypto::EncodeDER(i2d_ECDSA_SIG, parsed.get()) == base::Bytes(sig.begin(), sig.end());
}

// The provider library turns DER into the r||s that Windows callers expect, so
// the daemon always answers DER: a keyring's r||s is converted here, once.
base::Bytes ecdsaAsDER(base::Bytes sig) {
  // An empty or odd-sized answer cannot be two equal halves, and DER needs no work. These go back
  // unchanged.
  if (sig.empty() || sig.size() % 2 != 0 || isDERSignature(sig)) return sig;
  size_t half = sig.size() / 2;
  crypto::ECDSASigPtr es(ECDSA_SIG_new());
  // r and s are big-endian and of equal width, so 64 bytes split into 32 and 32. Leading zeros
  // vanish in the BIGNUM, and the DER encoder adds a zero byte where the top bit is set.
  BIGNUM* r = BN_bin2bn(sig.data(), static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(sig.data() + half, static_cast<int>(half), nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds. On the failure path they are still
  // ours and must be freed; BN_free accepts null.
  if (!es || !r || !s || ECDSA_SIG_set0(es.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    crypto::ClearOpenSSLErrors();
    return sig;
  }
  base::Bytes der = crypto::EncodeDER(i2d_ECDSA_SIG, es.get());
  return der.empty() ? sig : der;
}

}  // namespace

// Tells the hash from the digest's size alone, so a 32-byte digest is taken as SHA-256 whatever
// produced it. Other sizes, such as 28, are an error.
base::Result<crypto::Hash> hashForDigestLen(size_t n) {
  switch (n) {
    case 20: return Hash::SHA1;
    case 32: return Hash::SHA256;
    case 48: return Hash::SHA384;
    case 64: return Hash::SHA512;
    default: return base::Errorf("ksp: unexpected digest length %d", static_cast<uint64_t>(n));
  }
}

// Kind 0 is ECDSA, 1 is PKCS #1 with a hash, 2 is PSS and 3 is PKCS #1 without a named hash. Only
// kinds 1 and 2 check the digest's length, because they need the hash it stands for.
base::Result<keyring::SignOpts> signOptsFor(SignAlgo algo, size_t digestLen, std::optional<int64_t> saltLen) {
  keyring::SignOpts o;
  // A salt length makes sense for PSS only. The range check comes before the cast below, which
  // would otherwise turn -1 into a huge unsigned value.
  if (saltLen && (algo != 2 || *saltLen < 0 || *saltLen > INT32_MAX)) {
    return base::ErrorfIs(keyring::ErrUnsupported, "ksp: a salt length of %d with sign algorithm %d", *saltLen, algo);
  }
  if (saltLen) o.SaltLength = static_cast<uint32_t>(*saltLen);
  switch (algo) {
    case 0: o.Mechanism = keyring::CKM_ECDSA; return o;
    case 1:
    case 2: {
      auto h = hashForDigestLen(digestLen);
      if (!h) return base::Fail(h.error());
      o.Mechanism = algo == 1 ? keyring::CKM_RSA_PKCS : keyring::CKM_RSA_PKCS_PSS;
      o.HashFunc = *h;
      return o;
    }
    // HashFunc stays unset, so input of a length that fits no known hash, such as 36 bytes, gets
    // through here.
    case 3: o.Mechanism = keyring::CKM_RSA_PKCS; return o;
    default: return base::ErrorfIs(keyring::ErrUnsupported, "ksp: unsupported sign algorithm %d", algo);
  }
}

// Names match without regard to case. Empty padding means OAEP and an empty OAEP hash means
// SHA-256. With "pkcs1" the hash name is not looked at, so even an unknown one is accepted.
base::Result<keyring::DecryptOpts> decryptOptsFor(std::string_view padding, std::string_view oaepHash) {
  keyring::DecryptOpts o;
  if (base::EqualFoldASCII(padding, "pkcs1")) {
    o.Mechanism = keyring::CKM_RSA_PKCS;
    return o;
  }
  if (!padding.empty() && !base::EqualFoldASCII(padding, "oaep")) {
    return base::ErrorfIs(keyring::ErrUnsupported, "ksp: unsupported padding %q", padding);
  }
  o.Mechanism = keyring::CKM_RSA_PKCS_OAEP;
  std::string h = base::ToUpperASCII(oaepHash);
  if (h == "SHA1") {
    o.HashFunc = Hash::SHA1;
  } else if (h.empty() || h == "SHA256") {
    o.HashFunc = Hash::SHA256;
  } else if (h == "SHA384") {
    o.HashFunc = Hash::SHA384;
  } else if (h == "SHA512") {
    o.HashFunc = Hash::SHA512;
  } else {
    // Never another hash than the one asked for: "SHA-1" is not SHA-256.
    return base::ErrorfIs(keyring::ErrUnsupported, "ksp: unsupported OAEP hash %q", oaepHash);
  }
  return o;
}

// An empty Type means that the key is not offered: a missing key, one without a size, or a kind
// other than RSA and ECDSA. A P-384 key gives {"ECDSA", 384}.
KeyTypeSize keyTypeAndSize(const crypto::PublicKey& pub) {
  using K = crypto::PublicKey::Kind;
  if (!pub.evp()) return {};
  int bits = EVP_PKEY_get_bits(pub.evp());
  if (bits <= 0) return {};
  if (pub.kind() == K::RSA) return {"RSA", bits};
  if (pub.kind() == K::ECDSA) return {"ECDSA", bits};
  return {};
}

// kr_ is built from the member provider_, as the parameter has been moved from by then. Members
// are initialised in the order of their declaration, so provider_ has to be declared before kr_.
Backend::Backend(std::string keyringName, std::shared_ptr<keyring::Provider> provider)
    : keyringName_(std::move(keyringName)),
      provider_(std::move(provider)),
      kr_(std::make_shared<keyring::KeyRing>(provider_, base::Logger())) {}

base::Result<Backend> Backend::Open(const std::string& name) {
  config::Store store = config::DefaultStore();
  auto cfg = store.LoadKeyring(name);
  if (!cfg) return base::Errorf("ksp: load keyring %q: %w", name, cfg.error());
  // No trust prompt: nobody is there to answer one.
  auto p = keyring::krconfig::Build(*cfg);
  if (!p) return base::Fail(p.error());
  return Backend(name, std::shared_ptr<keyring::Provider>(std::move(*p)));
}

base::Result<std::vector<KeyObject>> Backend::Objects(const base::Context& ctx) const {
  auto objs = kr_->ListObjects(ctx);
  if (!objs) return base::Errorf("ksp: list objects: %w", objs.error());
  std::vector<KeyObject> out;
  for (const auto& o : *objs) {
    // Without a certificate there is nothing to show Windows, and a key that cannot sign is left
    // out too.
    if (!o.Certificate || !o.Usage.Signing) continue;
    // The certificate's key is what Windows sees and checks signatures with.
    KeyTypeSize ts = keyTypeAndSize(crypto::CertPublicKey(o.Certificate.get()));
    if (ts.Type.empty()) continue;
    KeyObject k;
    k.ID = o.ID;
    k.Label = o.Label;
    k.CertDER = crypto::CertDER(o.Certificate.get());
    // ChainDER stays unset when there is no chain, which differs from an empty list. A null link
    // becomes an empty entry, so the positions of the others do not shift.
    if (!o.CertChain.empty()) {
      std::vector<base::Bytes> chain;
      for (const auto& c : o.CertChain) chain.push_back(c ? crypto::CertDER(c.get()) : base::Bytes{});
      k.ChainDER = std::move(chain);
    }
    k.KeyType = ts.Type;
    k.KeySizeBits = ts.Bits;
    k.KeyParameterSet = o.KeyParam;
    out.push_back(std::move(k));
  }
  return out;
}

// The options are settled first, so a bad algorithm or digest length fails before the keyring is
// asked. An empty certSHA256 skips the certificate comparison.
base::Result<base::Bytes> Backend::Sign(const base::Context& ctx, const std::string& objID, SignAlgo algo,
                                        base::ByteSpan digest, std::optional<int64_t> saltLen,
                                        base::ByteSpan certSHA256) const {
  auto opts = signOptsFor(algo, digest.size(), saltLen);
  if (!opts) return base::Fail(opts.error());
  if (!certSHA256.empty()) {
    // A key replaced under the same ID has another certificate: the caller's
    // handle named the old one, and another key must not sign for it.
    auto obj = provider_->GetObject(ctx, byID(objID));
    // A failed lookup and an object without a certificate both end up as an error in now, and the
    // caller gets the same key-changed answer as for a different certificate.
    auto now = obj && obj->Certificate ? crypto::Digest(crypto::Hash::SHA256, crypto::CertDER(obj->Certificate.get()))
                                       : base::Result<base::Bytes>(base::Fail("no certificate"));
    if (!now || !std::equal(now->begin(), now->end(), certSHA256.begin(), certSHA256.end())) {
      return base::Errorf("ksp: sign with %q: %s", objID, kKeyChangedText);
    }
  }
  auto sig = kr_->Sign(ctx, byID(objID), digest, *opts);
  if (!sig) return base::Errorf("ksp: sign with %q: %w", objID, sig.error());
  if (algo == 0) return ecdsaAsDER(std::move(*sig));
  return sig;
}

base::Result<base::Bytes> Backend::Decrypt(const base::Context& ctx, const std::string& objID,
                                           base::ByteSpan ciphertext, std::string_view padding,
                                           std::string_view oaepHash) const {
  // Unknown padding or hash names are refused here, before the keyring sees the ciphertext.
  auto opts = decryptOptsFor(padding, oaepHash);
  if (!opts) return base::Fail(opts.error());
  auto plain = kr_->Decrypt(ctx, byID(objID), ciphertext, *opts);
  if (!plain) return base::Errorf("ksp: decrypt with %q: %w", objID, plain.error());
  return plain;
}

base::Result<base::Bytes> Backend::DeriveKey(const base::Context& ctx, const std::string& objID,
                                             base::ByteSpan peerPublicKey) const {
  auto obj = provider_->GetObject(ctx, byID(objID));
  if (!obj) return base::Errorf("ksp: get object %q: %w", objID, obj.error());
  // The object's own public key comes first and the certificate is the fallback. Objects does it
  // the other way and goes by the certificate alone.
  crypto::PublicKey own = obj->PublicKey;
  if (own.empty() && obj->Certificate) own = crypto::CertPublicKey(obj->Certificate.get());
  if (own.kind() != crypto::PublicKey::Kind::ECDSA || !own.evp()) {
    return base::Errorf("ksp: deriveKey: key %q is not ECDSA", objID);
  }
  // The peer's point is checked against our key's curve before the private key is used with it.
  auto peer = peerKeyOn(own.evp(), peerPublicKey);
  if (!peer) return base::Fail(peer.error());
  keyring::DeriveOpts opts;
  opts.Mechanism = keyring::CKM_ECDH1_DERIVE;
  auto secret = kr_->DeriveKey(ctx, byID(objID), *peer, opts);
  if (!secret) return base::Errorf("ksp: deriveKey with %q: %w", objID, secret.error());
  return secret;
}

base::Status Backend::Close() const {
  if (!provider_) return {};
  return provider_->Close();
}

}  // namespace tolvane::drivers::ksp
