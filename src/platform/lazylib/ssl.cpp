// The libssl functions the project calls, loaded on first call. They are called
// only on a TLS context that libcurl made, by when libcurl has brought libssl in:
// a program that sends no request does not load it.

#include <cstdlib>

#include <openssl/ssl.h>

#include "platform/lazylib/forward.h"

namespace {
constexpr auto kSSL = ::tolvane::platform::lazylib::Library::SSL;
}  // namespace

extern "C" {

TOLVANE_LAZY(kSSL, long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg), 0)

// A context without the library cannot exist; should it, the run stops rather
// than go on with a peer check left unset.
void SSL_CTX_set_verify(SSL_CTX* ctx, int mode, SSL_verify_cb callback) {
  static const auto real = ::tolvane::platform::lazylib::lookup<void (*)(SSL_CTX*, int, SSL_verify_cb)>(
      kSSL, "SSL_CTX_set_verify");
  if (!real) std::abort();
  real(ctx, mode, callback);
}

void SSL_CTX_set_cert_verify_callback(SSL_CTX* ctx, int (*cb)(X509_STORE_CTX*, void*), void* arg) {
  using Real = void (*)(SSL_CTX*, int (*)(X509_STORE_CTX*, void*), void*);
  static const auto real = ::tolvane::platform::lazylib::lookup<Real>(kSSL, "SSL_CTX_set_cert_verify_callback");
  if (!real) std::abort();
  real(ctx, cb, arg);
}

}  // extern "C"
