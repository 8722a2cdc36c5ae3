// OpenSSL objects owned by std::unique_ptr with their free functions, and the
// error that drains OpenSSL's error queue into one text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/bytes.h"
#include "base/error.h"

namespace tolvane::crypto {

template <auto Fn>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Fn(p);
  }
};

using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MDCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using BNCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;
using ECGroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP_free>>;
using ECPointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT_free>>;
using ECDSASigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;

// An error "<what>: <OpenSSL's reasons>" (or just `what` when the queue is empty);
// the queue is cleared.
base::Error OpenSSLError(std::string_view what);
// Drops whatever OpenSSL queued.
void ClearOpenSSLErrors();

// The DER that OpenSSL's `i2d` function writes for `obj`; empty when it writes none.
template <typename T, typename F>
base::Bytes EncodeDER(F i2d, T* obj) {
  unsigned char* p = nullptr;
  int n = i2d(obj, &p);
  base::Bytes out;
  if (n > 0 && p) out.assign(p, p + n);
  OPENSSL_free(p);
  return out;
}

// Everything a memory BIO holds, as text ("" for none).
std::string MemBIOText(BIO* bio);

// DER of a public key as SubjectPublicKeyInfo, and back.
base::Result<base::Bytes> MarshalPKIX(EVP_PKEY* key);
base::Result<PKeyPtr> ParsePKIX(base::ByteSpan der);

// Random bytes from OpenSSL's generator.
base::Status RandomBytes(std::span<uint8_t> out);

// Makes OpenSSL's generator a Hash-DRBG over SHA-256 in place of its CTR-DRBG
// over AES-256, whose set-up builds OpenSSL's whole cipher table (about 6% of a
// small signing run, for its one nonce). Both are SP 800-90A generators of
// 256-bit strength over the same seed source. For a program of our own only,
// before its first use of OpenSSL: the choice is process-wide, and a "random"
// section of OpenSSL's configuration, read later, still decides. False when
// the generator was set up already.
bool PreferHashDRBG();

}  // namespace tolvane::crypto
