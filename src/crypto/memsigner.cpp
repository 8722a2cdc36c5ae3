/*
 * Signs with a private key that OpenSSL holds in memory. NewMemorySigner lets through the key
 * types it can serve and moves the key into a MemorySigner, whose Sign chooses by public key kind:
 * RSA and ECDSA share signDigest, which takes a finished digest, while Ed25519 and Ed448 go to
 * signEdDSA, which takes the message itself.
 */
#include "crypto/memsigner.h"

#include <openssl/rsa.h>

#include "base/format.h"
#include "crypto/hash.h"

namespace tolvane::crypto {

namespace {

class MemorySigner final : public DigestSigner {
 public:
  explicit MemorySigner(PKeyPtr key) : key_(std::move(key)), pub_(PublicKey::FromEVP(key_.get())) {}

  PublicKey Public() const override { return pub_; }

  base::Result<base::Bytes> Sign(base::ByteSpan digest, Hash hash) override {
    switch (pub_.kind()) {
      case PublicKey::Kind::Ed25519:
      case PublicKey::Kind::Ed448: return signEdDSA(digest);
      case PublicKey::Kind::RSA: return signDigest(digest, hash, true);
      case PublicKey::Kind::ECDSA: return signDigest(digest, hash, false);
      default: return base::ErrorfIs(base::ErrUnsupported, "memory signer: unsupported key type");
    }
  }

 private:
  base::Result<base::Bytes> signDigest(base::ByteSpan digest, Hash hash, bool rsa) {
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0) return base::Fail(OpenSSLError("memory signer: sign init"));
    if (rsa) {
      if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
        return base::Fail(OpenSSLError("memory signer: set padding"));
      }
    }
    if (hash != Hash::None) {
      const EVP_MD* md = HashMD(hash);
      if (!md) return base::ErrorfIs(base::ErrUnsupported, "memory signer: unsupported hash %v", hash);
      // Checked for ECDSA as well as RSA, before OpenSSL sees the data: SHA-256 wants 32 bytes, so
      // a 20-byte digest stops here with both facts in the error.
      if (digest.size() != HashSize(hash)) {
        return base::Errorf("memory signer: digest length %d does not match %v", digest.size(), hash);
      }
      // ECDSA ignores the digest choice; RSA wraps the digest in its DigestInfo.
      if (rsa && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0) {
        return base::Fail(OpenSSLError("memory signer: set digest"));
      }
    }
    // With a null output the first call gives only the maximum size. A DER-encoded ECDSA signature
    // can come out shorter, so the second call updates n and the buffer is cut to it.
    size_t n = 0;
    if (EVP_PKEY_sign(ctx.get(), nullptr, &n, digest.data(), digest.size()) <= 0) {
      return base::Fail(OpenSSLError("memory signer: sign"));
    }
    base::Bytes sig(n);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &n, digest.data(), digest.size()) <= 0) {
      return base::Fail(OpenSSLError("memory signer: sign"));
    }
    sig.resize(n);
    return sig;
  }

  base::Result<base::Bytes> signEdDSA(base::ByteSpan msg) {
    MDCtxPtr ctx(EVP_MD_CTX_new());
    // The digest argument stays null because Ed25519 and Ed448 hash internally; OpenSSL refuses an
    // explicit digest for them.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) <= 0) {
      return base::Fail(OpenSSLError("memory signer: sign init"));
    }
    size_t n = 0;
    if (EVP_DigestSign(ctx.get(), nullptr, &n, msg.data(), msg.size()) <= 0) {
      return base::Fail(OpenSSLError("memory signer: sign"));
    }
    base::Bytes sig(n);
    if (EVP_DigestSign(ctx.get(), sig.data(), &n, msg.data(), msg.size()) <= 0) {
      return base::Fail(OpenSSLError("memory signer: sign"));
    }
    sig.resize(n);
    return sig;
  }

  // Must stay declared before pub_: members are initialised in declaration order, and pub_ is
  // built from key_.get().
  PKeyPtr key_;
  PublicKey pub_;
};

}  // namespace

std::unique_ptr<DigestSigner> NewMemorySigner(PKeyPtr key) {
  if (!key) return nullptr;
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_EC:
    case EVP_PKEY_ED25519:
    case EVP_PKEY_ED448: return std::make_unique<MemorySigner>(std::move(key));
    default: return nullptr;
  }
}

}  // namespace tolvane::crypto
