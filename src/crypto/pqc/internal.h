// What the ML-DSA and SLH-DSA halves share: SHAKE through OpenSSL with reused
// contexts, the message framing of the pure and pre-hash interfaces, and the
// helper that wipes secret intermediates.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>

#include <openssl/evp.h>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/hash.h"
#include "crypto/ossl.h"

namespace tolvane::crypto::pqc::internal {

// SHAKE128 / SHAKE256 fetched once from the default
// provider: an implicit fetch on every init is what makes EVP slow for
// many small hashes.
const EVP_MD* Shake128();
const EVP_MD* Shake256();

// For the tests of failure paths: after `n` more XOF outputs every one fails,
// as with a provider that stops working (negative, the default: none fails).
inline std::atomic<int> xofFailAfter{-1};
inline void FailXofAfterForTesting(int n) { xofFailAfter.store(n, std::memory_order_relaxed); }
inline bool xofFaultDue() {
  int n = xofFailAfter.load(std::memory_order_relaxed);
  if (n < 0) return false;
  if (n == 0) return true;
  xofFailAfter.store(n - 1, std::memory_order_relaxed);
  return false;
}

// One XOF computation at a time on a context kept for reuse. OpenSSL 3.0 can
// only finish a XOF once, so callers ask for all the output they need up front
// (rejection samplers ask again for more when a rare input runs short).
class Xof {
 public:
  explicit Xof(const EVP_MD* md) : md_(md), ctx_(EVP_MD_CTX_new()), ok_(md_ != nullptr && ctx_ != nullptr) {}
  // False once any step failed (no SHAKE in the loaded providers, out of
  // memory); the output is then garbage and must not be used.
  bool ok() const { return ok_; }
  void Init() { ok_ = ok_ && EVP_DigestInit_ex2(ctx_.get(), md_, nullptr) == 1; }
  void Absorb(const void* p, size_t n) { ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), p, n) == 1; }
  void Absorb(base::ByteSpan b) { Absorb(b.data(), b.size()); }
  void Finish(uint8_t* out, size_t n) {
    ok_ = ok_ && !xofFaultDue() && EVP_DigestFinalXOF(ctx_.get(), out, n) == 1;
    if (!ok_) std::memset(out, 0, n);
  }
  // Hashes the concatenation of `parts` into `out`.
  void Hash(std::span<uint8_t> out, std::initializer_list<base::ByteSpan> parts) {
    Init();
    for (base::ByteSpan p : parts) Absorb(p);
    Finish(out.data(), out.size());
  }

 private:
  const EVP_MD* md_;
  MDCtxPtr ctx_;
  bool ok_;
};

// Wipes a trivially copyable object when it goes out of scope.
template <typename T>
struct Wiped {
  T v{};
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { base::Cleanse(&v, sizeof(v)); }
  T* operator->() { return &v; }
  T& operator*() { return v; }
};

// The DER OID of a pre-hash function, or an error naming `scheme` for a hash
// the pre-hash forms do not allow. Checks that `digest` has the hash's length.
base::Result<base::ByteSpan> PreHashOID(std::string_view scheme, crypto::Hash ph, size_t digestLen);

// The head of M' = domain || len(ctx) || ctx || oid || msg (domain 0: pure,
// 1: pre-hash); the message itself follows it unframed, so callers hash it in
// place instead of copying it.
base::Result<base::Bytes> FramePrefix(std::string_view scheme, uint8_t domain, base::ByteSpan context,
                                      base::ByteSpan oid);

// The "<scheme>: signature invalid" error, wrapping ErrSignatureInvalid.
base::Failure SignatureInvalid(std::string_view scheme);

}  // namespace tolvane::crypto::pqc::internal
