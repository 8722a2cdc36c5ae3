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

std::string MemBIOText(BIO* bio) {
  char* p = nullptr;
  long n = bio ? BIO_get_mem_data(bio, &p) : 0;
  return n > 0 && p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

base::Result<base::Bytes> MarshalPKIX(EVP_PKEY* key) {
  base::Bytes b = EncodeDER(i2d_PUBKEY, key);
  if (b.empty()) return base::Fail(OpenSSLError("marshal public key"));
  return b;
}

base::Result<PKeyPtr> ParsePKIX(base::ByteSpan der) {
  const unsigned char* p = der.data();
  PKeyPtr k(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!k) return base::Fail(OpenSSLError("parse public key"));
  if (p != der.data() + der.size()) return base::Errorf("parse public key: trailing data");
  return k;
}

base::Status RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return base::Fail(OpenSSLError("random"));
  return {};
}

}  // namespace tolvane::crypto
