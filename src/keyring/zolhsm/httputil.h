// keyring/zolhsm/httputil.h
//
// The system's HTTPS clients: made by NewHTTPClient over a configuration home,
// with trust on first use for servers whose chain ends in an unknown issuer,
// proxy choice, HTTP/1.1, TLS 1.2 or later, a 30-second time-out per request,
// cancellation through the request context and traced, redacted exchanges.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/x509.h>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "config/certs.h"
#include "config/config.h"
#include "config/trust.h"
#include "keyring/zolhsm/systemproxy.h"

namespace tolvane::keyring::zolhsm {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Checks that `url` can be requested (http or https with a host).
base::Status CheckRequestURL(const std::string& url);

// `url` as errors and traces show it: without user information, query or
// fragment, which may carry credentials; "" when it cannot be requested.
std::string RedactURL(const std::string& url);

// The value of the first header named `name` (ASCII case folded), or "".
std::string HeaderValue(const Headers& h, std::string_view name);

struct Request {
  std::string Method = "GET";
  std::string URL;
  Headers Header;
  // The body; none sends no body (a POST then has an empty one).
  std::optional<base::Bytes> Body;
  // Bytes of the response body kept at most; a longer body is cut there.
  // 0 means kDefaultMaxResponseBytes.
  size_t MaxResponseBytes = 0;
};

inline constexpr size_t kDefaultMaxResponseBytes = 64u << 20;

struct Response {
  int StatusCode = 0;
  Headers Header;
  base::Bytes Body;
  // The body was longer than the request's limit and was cut.
  bool Truncated = false;
};

// Sends one request and reads the whole response.
// A request that failed in transport: resolving, connecting, TLS (the
// verification hook's refusal included), sending or receiving. Its text is
// "METHOD "url": cause"; TransportCode is libcurl's CURLcode (0 when the
// verification hook refused the server), Timeout whether time ran out.
struct RequestError : base::ErrorDetail {
  RequestError(std::string method, std::string url, int code, bool timeout, base::Error err)
      : Method(std::move(method)), URL(std::move(url)), TransportCode(code), Timeout(timeout), Err(std::move(err)) {}

  std::string Method;
  std::string URL;
  int TransportCode = 0;
  bool Timeout = false;
  base::Error Err;

  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override { return {Err}; }
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) = 0;
};

// Decides on a server certificate that fails verification: true trusts it.
// An empty function refuses.
using TrustPromptFunc = std::function<bool(X509* cert)>;

// The TLS verification of one client: the pool cell, the trust store and the prompt.
class VerifyHook {
 public:
  VerifyHook(std::shared_ptr<const config::TrustStore> store, TrustPromptFunc prompt);

  // Decides on the chain a server presented (leaf first) for `host`.
  base::Status Verify(const std::vector<X509*>& presented, const std::string& host);

  config::CertPoolPtr Pool() const;

 private:
  mutable std::mutex mu_;
  config::CertPoolPtr pool_;    // null: the system's roots
  config::CertPoolPtr system_;  // the system's roots, loaded once per client
  std::shared_ptr<const config::TrustStore> store_;
  TrustPromptFunc prompt_;
};

// The transport over libcurl.
class CurlTransport : public RoundTripper {
 public:
  CurlTransport(std::shared_ptr<VerifyHook> hook, ProxyFunc proxy, std::chrono::milliseconds timeout);
  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) override;

 private:
  std::shared_ptr<VerifyHook> hook_;
  ProxyFunc proxy_;
  std::chrono::milliseconds timeout_;
};

class HTTPClient {
 public:
  explicit HTTPClient(std::shared_ptr<RoundTripper> transport) : transport_(std::move(transport)) {}
  base::Result<Response> Do(const base::Context& ctx, const Request& req) const;

 private:
  std::shared_ptr<RoundTripper> transport_;
};

inline constexpr std::chrono::milliseconds kRequestTimeout{30000};

// A client over the trusted certificates of a configuration home. `proxy` is
// this client's explicit proxy (a remote keyring's setting); "" leaves the
// environment's and the Internet Settings' proxies (see chooseProxy).
std::shared_ptr<HTTPClient> NewHTTPClient(const config::Store& store, TrustPromptFunc prompt,
                                          std::string_view proxy = "");
std::shared_ptr<HTTPClient> NewHTTPClient(std::shared_ptr<const config::TrustStore> store, TrustPromptFunc prompt,
                                          std::string_view proxy = "");

// The interactive question on the terminal; without a terminal on both ends it
// answers no and writes nothing.
bool DefaultTrustPrompt(X509* cert);
// Accepts every certificate, announcing each on standard error.
bool ScriptedTrustAll(X509* cert);


}  // namespace tolvane::keyring::zolhsm
