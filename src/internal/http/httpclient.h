// What callers of the HTTPS client need and nothing of how it is made: the
// request and response records, the transport interface and the client type.
// Time-stamping includes only this; NewHTTPClient (httputil.h) builds the real one.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"

namespace tolvane::keyring::zolhsm {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Checks that `url` can be requested (http or https with a host).
base::Status CheckRequestURL(const std::string& url);

// `url` as errors and traces show it: without user information, query or
// fragment, which may carry credentials; "" when it cannot be requested.
std::string RedactURL(const std::string& url);

// The value of the first header named `name` (ASCII case folded), or "".
std::string HeaderValue(const Headers& h, std::string_view name);

// A service that failed to answer usefully: a server error (5xx), too many
// requests (429), or an answer that cannot be decoded. Callers class it with
// the transport failures (the network exit class).
inline const base::Error ErrServiceFailure("service failure");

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

class HTTPClient {
 public:
  explicit HTTPClient(std::shared_ptr<RoundTripper> transport) : transport_(std::move(transport)) {}
  base::Result<Response> Do(const base::Context& ctx, const Request& req) const;

 private:
  std::shared_ptr<RoundTripper> transport_;
};

inline constexpr std::chrono::milliseconds kRequestTimeout{30000};

}  // namespace tolvane::keyring::zolhsm
