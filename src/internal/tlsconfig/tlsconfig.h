// The HTTPS transport settings that refuse TLS below 1.2. The system's HTTPS client
// is libcurl over OpenSSL, so the policy applies both to a curl handle and to an
// OpenSSL SSL_CTX (for callers that configure the context themselves, e.g. in a
// CURLOPT_SSL_CTX_FUNCTION callback, or use OpenSSL directly).
#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/error.h"

namespace tolvane::internal::tlsconfig {

// The TLS settings: only the minimum version; everything else is the library's
// default (system roots, normal certificate and host name verification).
struct TLSConfig {
  uint16_t MinVersion = 0x0303;  // TLS 1.2
};

// The default transport with its TLS settings replaced. Proxies come from the
// standard environment variables (libcurl's own handling), connections are reused
// per handle.
struct Transport {
  TLSConfig TLS;
  std::chrono::seconds ConnectTimeout{30};
  std::chrono::seconds KeepAlive{30};

  // Sets the minimum version (and keeps verification on) on a curl handle.
  base::Status Apply(CURL* curl) const;
  // Sets the minimum version on an OpenSSL context.
  base::Status ConfigureSSLContext(SSL_CTX* ctx) const;
};

Transport NewTransport();

// Runs `hook` once, before the next TLS context is set up (ConfigureSSLContext),
// so that what concerns TLS (the trust notice) is said only by a run that uses
// it. A later call replaces a hook not yet run.
void OnFirstTLSUse(std::function<void()> hook);

}  // namespace tolvane::internal::tlsconfig
