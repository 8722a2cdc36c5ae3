#include "internal/tlsconfig/tlsconfig.h"

#include <mutex>

#include "base/format.h"

namespace tolvane::internal::tlsconfig {

namespace {

struct firstUse {
  std::mutex mu;
  bool done = false;
  std::function<void()> hook;
};

firstUse& firstUseState() {
  static firstUse* s = new firstUse();
  return *s;
}

void runFirstUse() {
  firstUse& s = firstUseState();
  std::function<void()> hook;
  {
    std::lock_guard lk(s.mu);
    if (s.done) return;
    s.done = true;
    hook = std::move(s.hook);
  }
  if (hook) hook();
}

base::Result<long> curlSSLVersion(uint16_t v) {
  switch (v) {
    case 0x0303: return CURL_SSLVERSION_TLSv1_2;
    case 0x0304: return CURL_SSLVERSION_TLSv1_3;
    default: return base::ErrorfIs(base::ErrUnsupported, "tlsconfig: unsupported minimum TLS version %#x", v);
  }
}

template <typename T>
base::Status setopt(CURL* curl, CURLoption opt, T value, const char* name) {
  CURLcode rc = curl_easy_setopt(curl, opt, value);
  if (rc != CURLE_OK) return base::Errorf("tlsconfig: %s: %s", name, curl_easy_strerror(rc));
  return {};
}

}  // namespace

Transport NewTransport() { return Transport{}; }

base::Status Transport::Apply(CURL* curl) const {
  if (!curl) return base::Errorf("tlsconfig: no curl handle");
  auto ver = curlSSLVersion(TLS.MinVersion);
  if (!ver) return base::Fail(ver.error());
  // "At least this version"; the maximum stays the library's.
  if (auto st = setopt(curl, CURLOPT_SSLVERSION, *ver, "CURLOPT_SSLVERSION"); !st) return st;
  if (auto st = setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L, "CURLOPT_SSL_VERIFYPEER"); !st) return st;
  if (auto st = setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L, "CURLOPT_SSL_VERIFYHOST"); !st) return st;
  if (auto st = setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(ConnectTimeout.count()), "CURLOPT_CONNECTTIMEOUT");
      !st) {
    return st;
  }
  if (auto st = setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L, "CURLOPT_TCP_KEEPALIVE"); !st) return st;
  if (auto st = setopt(curl, CURLOPT_TCP_KEEPIDLE, static_cast<long>(KeepAlive.count()), "CURLOPT_TCP_KEEPIDLE"); !st) {
    return st;
  }
  return setopt(curl, CURLOPT_TCP_KEEPINTVL, static_cast<long>(KeepAlive.count()), "CURLOPT_TCP_KEEPINTVL");
}

void OnFirstTLSUse(std::function<void()> hook) {
  firstUse& s = firstUseState();
  std::lock_guard lk(s.mu);
  s.hook = std::move(hook);
  s.done = false;
}

base::Status Transport::ConfigureSSLContext(SSL_CTX* ctx) const {
  if (!ctx) return base::Errorf("tlsconfig: no SSL context");
  runFirstUse();
  if (SSL_CTX_set_min_proto_version(ctx, TLS.MinVersion) != 1) {
    return base::Errorf("tlsconfig: cannot set minimum TLS version %#x", TLS.MinVersion);
  }
  return {};
}

}  // namespace tolvane::internal::tlsconfig
