/*
 * Holds a key in one of two forms, a counted OpenSSL handle or raw bytes with a set name, compares
 * keys within one form, and encrypts a message to an RSA key.
 */
#include "crypto/pubkey.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace tolvane::crypto {

PublicKey PublicKey::FromEVP(EVP_PKEY* key) {
  PublicKey k;
  if (!key) return k;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: k.kind_ = Kind::RSA; break;
    case EVP_PKEY_EC: k.kind_ = Kind::ECDSA; break;
    case EVP_PKEY_ED25519: k.kind_ = Kind::Ed25519; break;
    case EVP_PKEY_ED448: k.kind_ = Kind::Ed448; break;
    default: return k;
  }
  // The caller keeps its own reference; this extra one belongs to the shared_ptr, whose deleter
  // gives it back when the last copy goes.
  EVP_PKEY_up_ref(key);
  k.evp_ = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  return k;
}

PublicKey PublicKey::FromRaw(Kind kind, std::string paramSet, base::Bytes raw) {
  PublicKey k;
  k.kind_ = kind;
  k.paramSet_ = std::move(paramSet);
  k.raw_ = std::move(raw);
  return k;
}

bool PublicKey::Equal(const PublicKey& o) const {
  if (kind_ != o.kind_) return false;
  if (evp_ || o.evp_) {
    if (!evp_ || !o.evp_) return false;
    return EVP_PKEY_eq(evp_.get(), o.evp_.get()) == 1;
  }
  return paramSet_ == o.paramSet_ && raw_ == o.raw_;
}

base::Result<base::Bytes> EncryptOAEPSHA256(EVP_PKEY* pub, base::ByteSpan msg) {
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new(pub, nullptr));
  size_t n = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &n, msg.data(), msg.size()) != 1) {
    return base::Fail(OpenSSLError("encrypt"));
  }
  base::Bytes out(n);
  // The call with a null output only reports the largest size, 256 for a 2048-bit key. This one
  // writes the ciphertext and sets n to its real length, hence the resize.
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &n, msg.data(), msg.size()) != 1) {
    return base::Fail(OpenSSLError("encrypt"));
  }
  out.resize(n);
  return out;
}

}  // namespace tolvane::crypto
