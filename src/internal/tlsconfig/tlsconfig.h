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
#include "base/format.h"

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
  // Inline: the program reaches libcurl only through its HTTP module, so only
  // a caller that links libcurl itself uses this.
  base::Status Apply(CURL* curl) const;
  // Sets the minimum version on an OpenSSL context (after FirstTLSUse). Inline
  // like Apply: the program's own contexts are set up in its HTTP module.
  base::Status ConfigureSSLContext(SSL_CTX* ctx) const;
};

Transport NewTransport();

// Runs `hook` once, before the next TLS context is set up (ConfigureSSLContext),
// so that what concerns TLS (the trust notice) is said only by a run that uses
// it. A later call replaces a hook not yet run.
void OnFirstTLSUse(std::function<void()> hook);

// Runs that hook if it has not run; for whoever sets up a TLS context.
void FirstTLSUse();

inline base::Status Transport::ConfigureSSLContext(SSL_CTX* ctx) const {
  if (!ctx) return base::Errorf("tlsconfig: no SSL context");
  FirstTLSUse();
  if (SSL_CTX_set_min_proto_version(ctx, TLS.MinVersion) != 1) {
    return base::Errorf("tlsconfig: cannot set minimum TLS version %#x", TLS.MinVersion);
  }
  return {};
}

namespace detail {

inline base::Status setopt(CURL* curl, CURLoption opt, long value, const char* name) {
  CURLcode rc = curl_easy_setopt(curl, opt, value);
  if (rc != CURLE_OK) return base::Errorf("tlsconfig: %s: %s", name, curl_easy_strerror(rc));
  return {};
}

}  // namespace detail

inline base::Status Transport::Apply(CURL* curl) const {
  if (!curl) return base::Errorf("tlsconfig: no curl handle");
  long ver = 0;
  switch (TLS.MinVersion) {
    case 0x0303: ver = CURL_SSLVERSION_TLSv1_2; break;
    case 0x0304: ver = CURL_SSLVERSION_TLSv1_3; break;
    default:
      return base::ErrorfIs(base::ErrUnsupported, "tlsconfig: unsupported minimum TLS version %#x", TLS.MinVersion);
  }
  // "At least this version"; the maximum stays the library's.
  if (auto st = detail::setopt(curl, CURLOPT_SSLVERSION, ver, "CURLOPT_SSLVERSION"); !st) return st;
  if (auto st = detail::setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L, "CURLOPT_SSL_VERIFYPEER"); !st) return st;
  if (auto st = detail::setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L, "CURLOPT_SSL_VERIFYHOST"); !st) return st;
  if (auto st = detail::setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(ConnectTimeout.count()),
                               "CURLOPT_CONNECTTIMEOUT");
      !st) {
    return st;
  }
  if (auto st = detail::setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L, "CURLOPT_TCP_KEEPALIVE"); !st) return st;
  if (auto st = detail::setopt(curl, CURLOPT_TCP_KEEPIDLE, static_cast<long>(KeepAlive.count()),
                               "CURLOPT_TCP_KEEPIDLE");
      !st) {
    return st;
  }
  return detail::setopt(curl, CURLOPT_TCP_KEEPINTVL, static_cast<long>(KeepAlive.count()), "CURLOPT_TCP_KEEPINTVL");
}

}  // namespace tolvane::internal::tlsconfig
