/*
 * Turns raw numbers, seeds and DER into OpenSSL keys, held by shared pointers that free the key
 * with its last owner. RSA and EC keys take the same path: the numbers become BIGNUMs, a parameter
 * builder collects them, and fromData makes the key from the finished array. Ed25519 seeds and
 * PKCS#8 go straight to OpenSSL's own constructors. The builders report failure as an error with a
 * short label.
 */
#include "vectors/keys.h"

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "crypto/ossl.h"

namespace tolvane::vectors {

namespace {

using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, crypto::Deleter<OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, crypto::Deleter<OSSL_PARAM_free>>;

// The bytes are read as an unsigned big-endian number, so leading zeros do not change the value
// and an empty span gives zero.
crypto::BNPtr bn(base::ByteSpan b) {
  return crypto::BNPtr(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

// Takes over the caller's reference. The deleter is passed by hand because a shared_ptr would
// otherwise call delete, which cannot release an EVP_PKEY.
SharedKey share(EVP_PKEY* k) { return SharedKey(k, EVP_PKEY_free); }

base::Result<SharedKey> fromData(const char* type, int selection, OSSL_PARAM* params, std::string_view what) {
  crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 || EVP_PKEY_fromdata(ctx.get(), &key, selection, params) != 1) {
    return base::Fail(crypto::OpenSSLError(what));
  }
  return share(key);
}

// Never shortens: input longer than n comes back at its own length, so ecPrivateKey checks the
// length first. A 31-byte coordinate with n = 32 gets one zero in front.
base::Bytes leftPad(base::ByteSpan b, size_t n) {
  base::Bytes out;
  if (b.size() < n) out.assign(n - b.size(), 0);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

base::Result<SharedKey> rsaPublicKey(base::ByteSpan n, base::ByteSpan e) {
  auto nb = bn(n), eb = bn(e);
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!nb || !eb || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, nb.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, eb.get()) != 1) {
    return base::Fail(crypto::OpenSSLError("rsa key"));
  }
  ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  return fromData("RSA", EVP_PKEY_PUBLIC_KEY, params.get(), "rsa key");
}

base::Result<SharedKey> ecPrivateKey(const std::string& group, base::ByteSpan d, base::ByteSpan qx,
                                     base::ByteSpan qy) {
  // Bytes per coordinate: 521 bits need 66, since 65 bytes hold only 520; 384 bits need 48. Any
  // other group name gets 32.
  size_t size = group == "secp521r1" ? 66 : group == "secp384r1" ? 48 : 32;
  if (qx.size() > size || qy.size() > size) return base::Fail(std::string("ecdsa key: point coordinate too long"));
  // 0x04 marks an uncompressed point, where X and Y follow at full width; with 32-byte coordinates
  // the point is 1 + 32 + 32 = 65 bytes.
  base::Bytes point = {0x04};
  base::Bytes x = leftPad(qx, size), y = leftPad(qy, size);
  point.insert(point.end(), x.begin(), x.end());
  point.insert(point.end(), y.begin(), y.end());
  auto db = bn(d);
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!db || !bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group.c_str(), 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, db.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return base::Fail(crypto::OpenSSLError("ecdsa key"));
  }
  ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  auto key = fromData("EC", EVP_PKEY_KEYPAIR, params.get(), "ecdsa key");
  if (!key) return key;
  // fromdata takes the point as given: make sure it is the scalar's.
  crypto::PKeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) {
    // The error returned here has its own text, so the queue is emptied to keep these entries out
    // of a later OpenSSLError.
    crypto::ClearOpenSSLErrors();
    return base::Fail(std::string("ecdsa key: the point does not belong to the private scalar"));
  }
  return key;
}

base::Result<SharedKey> ed25519FromSeed(base::ByteSpan seed) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (!k) return base::Fail(crypto::OpenSSLError("ed25519 key"));
  return share(k);
}

base::Result<crypto::PublicKey> publicHalf(EVP_PKEY* key) {
  // An SPKI encoding has room for the public fields only, so the round trip through it leaves the
  // private part behind.
  auto spki = crypto::MarshalPKIX(key);
  if (!spki) return base::Fail(spki.error());
  auto pub = crypto::ParsePKIX(*spki);
  if (!pub) return base::Fail(pub.error());
  return crypto::PublicKey::FromEVP(pub->get());
}

base::Result<SharedKey> parsePKCS8(base::ByteSpan der) {
  const unsigned char* p = der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, crypto::Deleter<PKCS8_PRIV_KEY_INFO_free>> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  // d2i moves p past what it consumed; p must land exactly on the end, which refuses bytes
  // trailing the structure.
  if (!info || p != der.data() + der.size()) return base::Fail(crypto::OpenSSLError("invalid PKCS#8 DER"));
  EVP_PKEY* k = EVP_PKCS82PKEY(info.get());
  if (!k) return base::Fail(crypto::OpenSSLError("unusable PKCS#8 key"));
  return share(k);
}

std::string keyKind(EVP_PKEY* key) {
  if (!key) return "none";
  // The name belongs to the key, so it is returned as a copy.
  const char* n = EVP_PKEY_get0_type_name(key);
  return n ? n : "unknown";
}

}  // namespace tolvane::vectors
