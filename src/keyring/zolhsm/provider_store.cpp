// Replacing a service key's material. The service reads a PKCS#12 in the old
// profile (RC2-40 certificate bag, 3DES key bag, SHA-1 MAC) whose password
// travels beside it in the same request: the format gives the key no
// protection of its own on the wire, only TLS does. The password is random per
// request and never traced or logged.
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include <mutex>

#include "base/encoding.h"
#include "base/format.h"
#include "base/timeutil.h"
#include "crypto/memsigner.h"
#include "crypto/ossl.h"
#include "crypto/selfsigned.h"
#include "crypto/x509.h"
#include "keyring/zolhsm/provider.h"
#include "trace/trace.h"

namespace tolvane::keyring::zolhsm {

namespace {

using P12Ptr = std::unique_ptr<PKCS12, crypto::Deleter<PKCS12_free>>;

constexpr int kStoreIterations = 2048;
constexpr int kStoreMACIterations = 1;
constexpr int kSaltLen = 8;

// RC2 lives in OpenSSL's legacy provider; loading it explicitly means loading
// the default one too.
void loadLegacyProvider() {
  static std::once_flag once;
  std::call_once(once, [] {
    OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER_load(nullptr, "legacy");
    crypto::ClearOpenSSLErrors();
  });
}

std::string keyTypeName(EVP_PKEY* key) {
  const char* n = key ? EVP_PKEY_get0_type_name(key) : nullptr;
  return n ? n : "unknown";
}

// The PKCS#12 of `key` with a throw-away self-signed certificate, under
// `password`.
base::Result<base::SecretBytes> buildStoreKeyPFX(EVP_PKEY* key, const std::string& password) {
  if (!key) return base::Errorf("no key to store");
  EVP_PKEY_up_ref(key);
  std::unique_ptr<crypto::DigestSigner> signer = crypto::NewMemorySigner(crypto::PKeyPtr(key));
  if (!signer) return base::Errorf("key of type %s cannot sign", keyTypeName(key));

  crypto::SelfSignedOptions o;
  o.Serial = {1};
  o.NotBefore = base::Now() - std::chrono::hours(1);
  o.Lifetime = std::chrono::hours(25);
  auto der = crypto::SelfSignedCert(*signer, "tolvane vector-test", o);
  if (!der) return base::Errorf("self-signed certificate: %w", der.error());
  auto cert = crypto::ParseCertificate(*der);
  if (!cert) return base::Errorf("self-signed certificate: %w", cert.error());

  loadLegacyProvider();
  // PKCS12_create draws 8-byte salts for both bags. Since OpenSSL 3.0 its own
  // MAC is HMAC-SHA-256, outside the profile the service expects: no MAC there
  // (-1), the SHA-1 one added after.
  P12Ptr p12(PKCS12_create(password.c_str(), nullptr, key, cert->get(), nullptr, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                           NID_pbe_WithSHA1And40BitRC2_CBC, kStoreIterations, -1, 0));
  if (!p12) return base::Errorf("pkcs12 encode: %w", crypto::OpenSSLError("create"));
  if (PKCS12_set_mac(p12.get(), password.c_str(), -1, nullptr, kSaltLen, kStoreMACIterations, EVP_sha1()) != 1) {
    return base::Errorf("pkcs12 encode: %w", crypto::OpenSSLError("mac"));
  }
  base::Bytes blob = crypto::EncodeDER(i2d_PKCS12, p12.get());
  if (blob.empty()) return base::Errorf("pkcs12 encode: %w", crypto::OpenSSLError("encode"));
  base::SecretBytes out{base::ByteSpan(blob)};
  base::Cleanse(blob.data(), blob.size());
  return out;
}

}  // namespace

base::Status Provider::store(const base::Context& ctx, const cachedKey& k, HsmStoreObjectRequest req,
                             std::string_view op, std::string_view traceOp) {
  auto start = base::Now();
  req.KeyId = k.keyID;
  req.KeyContext = k.keyContext;
  auto st = client_->StoreObject(ctx, std::move(req));
  trace::Log("keyring", traceOp, trace::Args("key", k.obj.Label), nullptr, base::Now() - start,
             st ? std::nullopt : std::optional<base::Error>(st.error()));
  if (!st) return base::Fail(NewProviderError("zolhsm", std::string(op), st.error()));
  dropCache();
  return {};
}

base::Status Provider::StoreKey(const base::Context& ctx, const CryptokiObjectRef& ref, EVP_PKEY* key) {
  auto k = resolveRef(ctx, ref);
  if (!k) return base::Fail(k.error());

  HsmStoreObjectRequest req;
  base::SecretBytes rnd(16);
  if (auto st = crypto::RandomBytes(std::span<uint8_t>(rnd.data(), rnd.size())); !st) {
    return base::Fail(NewProviderError("zolhsm", "storeKey", st.error()));
  }
  req.PrivateKeyPassword = base::HexEncode(base::ByteSpan(rnd.data(), rnd.size()));
  auto blob = buildStoreKeyPFX(key, req.PrivateKeyPassword);
  if (!blob) return base::Fail(NewProviderError("zolhsm", "storeKey", blob.error()));
  req.PrivateKey = std::move(*blob);
  return store(ctx, **k, std::move(req), "storeKey", "zolhsm:store-key");
}

base::Status Provider::StoreRawKey(const base::Context& ctx, const CryptokiObjectRef& ref, base::ByteSpan pkcs8) {
  auto k = resolveRef(ctx, ref);
  if (!k) return base::Fail(k.error());
  HsmStoreObjectRequest req;
  req.PrivateKey = base::SecretBytes(pkcs8);
  return store(ctx, **k, std::move(req), "storeRawKey", "zolhsm:store-raw-key");
}

}  // namespace tolvane::keyring::zolhsm
