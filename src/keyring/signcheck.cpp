// The check of every signature a keyring returns: it must hold under the key's
// public key before anyone writes, prints or hands it on. A service or token
// that answers with a cut, padded, zeroed or foreign signature is caught here,
// whatever the caller (sign, git, the PKCS#11 module, the key storage provider).

#include <openssl/rsa.h>

#include <optional>

#include "base/format.h"
#include "crypto/ossl.h"
#include "crypto/pqc/pqc.h"
#include "crypto/x509.h"
#include "keyring/keyring.h"
#include "xverify/xverify.h"

namespace tolvane::keyring {

namespace {

using Kind = crypto::PublicKey::Kind;

bool between(Mechanism m, Mechanism lo, Mechanism hi) { return m >= lo && m <= hi; }

// The pre-hash of a HASH-ML-DSA or HASH-SLH-DSA mechanism: the one it names, or
// for the generic ones the hash of the options; none for the pure forms.
std::optional<crypto::Hash> preHashOf(Mechanism m, crypto::Hash given) {
  static constexpr crypto::Hash kOrder[] = {
      crypto::Hash::SHA224,   crypto::Hash::SHA256,   crypto::Hash::SHA384,   crypto::Hash::SHA512,
      crypto::Hash::SHA3_224, crypto::Hash::SHA3_256, crypto::Hash::SHA3_384, crypto::Hash::SHA3_512,
      crypto::Hash::SHAKE128, crypto::Hash::SHAKE256,
  };
  if (between(m, CKM_HASH_ML_DSA_SHA224, CKM_HASH_ML_DSA_SHAKE256)) return kOrder[m - CKM_HASH_ML_DSA_SHA224];
  if (between(m, CKM_HASH_SLH_DSA_SHA224, CKM_HASH_SLH_DSA_SHAKE256)) return kOrder[m - CKM_HASH_SLH_DSA_SHA224];
  if ((m == CKM_HASH_ML_DSA || m == CKM_HASH_SLH_DSA) && given != crypto::Hash::None) return given;
  return std::nullopt;
}

// Keyrings differ in what they make of a pre-hash mechanism (the pure form over
// the digest, or the pre-hash form): either holds, both are real checks.
base::Status checkPQC(const crypto::PublicKey& pub, base::ByteSpan data, base::ByteSpan sig, const SignOpts& opts) {
  std::optional<crypto::Hash> ph = preHashOf(opts.Mechanism, opts.HashFunc);
  if (pub.kind() == Kind::MLDSA) {
    auto p = crypto::pqc::MLDSAParamsFromName(pub.ParamSet());
    if (!p) return base::Errorf("no verifier for %s keys", pub.ParamSet());
    auto st = crypto::pqc::MLDSAVerify(*p, pub.Raw(), data, opts.Context, sig);
    if (!st && ph) st = crypto::pqc::MLDSAVerifyPreHash(*p, pub.Raw(), *ph, data, opts.Context, sig);
    return st;
  }
  auto p = crypto::pqc::SLHDSAParamsFromName(pub.ParamSet());
  if (!p) return base::Errorf("no verifier for %s keys", pub.ParamSet());
  auto st = crypto::pqc::SLHDSAVerify(*p, pub.Raw(), data, opts.Context, sig);
  if (!st && ph) st = crypto::pqc::SLHDSAVerifyPreHash(*p, pub.Raw(), *ph, data, opts.Context, sig);
  return st;
}

// CKM_RSA_X_509: the signature raised to e is the data, left-padded to the modulus.
base::Status checkRawRSA(const crypto::PublicKey& pub, base::ByteSpan data, base::ByteSpan sig) {
  const size_t n = static_cast<size_t>(EVP_PKEY_get_size(pub.evp()));
  if (sig.size() != n || data.size() > n) return base::Fail("rsa: signature of the wrong length");
  crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pub.evp(), nullptr));
  base::Bytes out(n);
  size_t outLen = n;
  bool ok = ctx && EVP_PKEY_verify_recover_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1 &&
            EVP_PKEY_verify_recover(ctx.get(), out.data(), &outLen, sig.data(), sig.size()) == 1;
  crypto::ClearOpenSSLErrors();
  if (!ok || outLen != n) return base::Fail("rsa: verification error");
  base::Bytes want(n - data.size(), 0);
  want.insert(want.end(), data.begin(), data.end());
  if (CRYPTO_memcmp(out.data(), want.data(), n) != 0) return base::Fail("rsa: verification error");
  return {};
}

// Forwards every operation; Sign hands out only a signature that holds.
class checkedProvider final : public Provider, public ProviderWrapper {
 public:
  checkedProvider(std::unique_ptr<Provider> inner, std::string keyring)
      : inner_(std::move(inner)), keyring_(std::move(keyring)) {}

  Provider& Inner() override { return *inner_; }

  keyring::Capabilities Capabilities() override { return inner_->Capabilities(); }
  base::Status Close() override { return inner_->Close(); }
  base::Result<base::Bytes> Decrypt(const base::Context& ctx, const CryptokiObjectRef& ref, base::ByteSpan ciphertext,
                                    const DecryptOpts& opts) override {
    return inner_->Decrypt(ctx, ref, ciphertext, opts);
  }
  base::Status DeleteObject(const base::Context& ctx, const CryptokiObjectRef& ref) override {
    return inner_->DeleteObject(ctx, ref);
  }
  base::Result<base::Bytes> DeriveKey(const base::Context& ctx, const CryptokiObjectRef& ref,
                                      const crypto::PublicKey& peer, const DeriveOpts& opts) override {
    return inner_->DeriveKey(ctx, ref, peer, opts);
  }
  base::Result<CryptokiObject> GenerateKey(const base::Context& ctx, const GenerateKeyOpts& opts) override {
    return inner_->GenerateKey(ctx, opts);
  }
  base::Result<CryptokiObject> GetObject(const base::Context& ctx, const CryptokiObjectRef& ref) override {
    return inner_->GetObject(ctx, ref);
  }
  base::Result<CryptokiObject> ImportKey(const base::Context& ctx, const ImportKeyOpts& opts) override {
    return inner_->ImportKey(ctx, opts);
  }
  base::Result<std::vector<CryptokiObject>> ListObjects(const base::Context& ctx) override {
    return inner_->ListObjects(ctx);
  }
  std::string Name() override { return inner_->Name(); }
  bool Supports(const Feature& feature) override { return inner_->Supports(feature); }
  base::Status Verify(const base::Context& ctx, const CryptokiObjectRef& ref, base::ByteSpan data,
                      base::ByteSpan signature, const SignOpts& opts) override {
    return inner_->Verify(ctx, ref, data, signature, opts);
  }

  base::Result<base::Bytes> Sign(const base::Context& ctx, const CryptokiObjectRef& ref, base::ByteSpan data,
                                 const SignOpts& opts) override {
    auto sig = inner_->Sign(ctx, ref, data, opts);
    if (!sig) return sig;
    // The object as the keyring lists it; a remote keyring answers from the
    // listing it already holds, so this costs no request.
    auto obj = inner_->GetObject(ctx, ref);
    if (!obj) {
      return base::Errorf("keyring %q: the signature could not be checked: %w", keyring_, obj.error());
    }
    if (auto st = CheckObjectSignature(*obj, data, *sig, opts); !st) {
      return base::ErrorfIs(ErrInvalidSignature,
                            "keyring %q: the signature returned for key %q does not verify with the key's public "
                            "key (%v); nothing was signed with it",
                            keyring_, obj->Label, st.error());
    }
    return sig;
  }

 private:
  std::unique_ptr<Provider> inner_;
  std::string keyring_;
};

}  // namespace

base::Status CheckSignature(const crypto::PublicKey& pub, base::ByteSpan data, base::ByteSpan signature,
                            const SignOpts& opts) {
  switch (pub.kind()) {
    case Kind::MLDSA:
    case Kind::SLHDSA:
      return checkPQC(pub, data, signature, opts);
    case Kind::RSA:
      if (opts.Mechanism == CKM_RSA_X_509 && pub.evp()) return checkRawRSA(pub, data, signature);
      return xverify::Verify(pub, opts.Mechanism, opts.HashFunc, data, signature);
    case Kind::ECDSA:
    case Kind::ECExtra:
    case Kind::Ed25519:
    case Kind::Ed448:
      return xverify::Verify(pub, opts.Mechanism, opts.HashFunc, data, signature);
    case Kind::None:
      break;
  }
  return base::Fail("the key has no public key to check a signature with");
}

base::Status CheckObjectSignature(const CryptokiObject& obj, base::ByteSpan data, base::ByteSpan signature,
                                  const SignOpts& opts) {
  crypto::PublicKey certKey;
  if (obj.Certificate) certKey = crypto::CertPublicKey(obj.Certificate.get());
  const crypto::PublicKey& pub = obj.PublicKey.empty() ? certKey : obj.PublicKey;
  if (auto st = CheckSignature(pub, data, signature, opts); !st) return st;
  // The certificate is what a verifier of the signed file goes by.
  if (!obj.PublicKey.empty() && !certKey.empty() && !certKey.Equal(obj.PublicKey)) {
    if (auto st = CheckSignature(certKey, data, signature, opts); !st) {
      return base::Errorf("the key's certificate names another key: %w", st.error());
    }
  }
  return {};
}

std::unique_ptr<Provider> NewCheckedProvider(std::unique_ptr<Provider> inner, std::string keyringName) {
  if (!inner) return inner;
  return std::make_unique<checkedProvider>(std::move(inner), std::move(keyringName));
}

}  // namespace tolvane::keyring
