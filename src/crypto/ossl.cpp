#include "crypto/ossl.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "base/format.h"

namespace tolvane::crypto {

base::Error OpenSSLError(std::string_view what) {
  std::string reasons;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!reasons.empty()) reasons += "; ";
    const char* r = ERR_reason_error_string(e);
    reasons += r ? r : buf;
  }
  if (reasons.empty()) return base::Error(std::string(what));
  return base::Error(std::string(what) + ": " + reasons);
}

void ClearOpenSSLErrors() { ERR_clear_error(); }

base::Result<base::Bytes> MarshalPKIX(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  int n = i2d_PUBKEY(key, &out);
  if (n <= 0) return base::Fail(OpenSSLError("marshal public key"));
  base::Bytes b(out, out + n);
  OPENSSL_free(out);
  return b;
}

base::Result<PKeyPtr> ParsePKIX(base::ByteSpan der) {
  const unsigned char* p = der.data();
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!k) return base::Fail(OpenSSLError("parse public key"));
  if (p != der.data() + der.size()) {
    EVP_PKEY_free(k);
    return base::Errorf("parse public key: trailing data");
  }
  return PKeyPtr(k);
}

base::Status RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return base::Fail(OpenSSLError("random"));
  return {};
}

}  // namespace tolvane::crypto
