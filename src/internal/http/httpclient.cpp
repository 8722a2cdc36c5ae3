/*
 * Splits request URLs into scheme, host, port and path, refusing those that are not http or https
 * with a host. The check, the redacted form and the transports share this split, so they agree on
 * what can be requested. The client itself only hands requests to its transport.
 */
#include "internal/http/httpclient.h"
#include "internal/http/httputil_internal.h"

#include <memory>

#include "base/format.h"
#include "base/module.h"
#include "base/strings.h"
#include "platform/modules/http.h"

namespace tolvane::keyring::zolhsm {

base::Result<URLParts> splitURL(const std::string& url) {
  auto u = platform::http::ParseURL(url);
  if (!u) {
    // Passed on unwrapped, so that callers can still tell a missing module from a bad URL.
    if (u.error().Is(base::ErrModuleUnavailable)) return base::Fail(u.error());
    return base::Errorf("parse request URL: %s", u.error().Message());
  }
  URLParts p;
  p.scheme = u->Scheme;
  p.host = u->Host;
  p.port = u->Port;
  p.path = u->Path;
  p.scheme = base::ToLowerASCII(p.scheme);
  if (p.scheme != "http" && p.scheme != "https") {
    return base::ErrorfIs(base::ErrUnsupported, "unsupported protocol scheme %q", p.scheme);
  }
  if (p.host.empty()) return base::Errorf("parse request URL: no host in request URL");
  return p;
}

std::string shownURL(const URLParts& p) {
  return p.scheme + "://" + p.host + (p.port.empty() ? "" : ":" + p.port) + p.path;
}

base::Status CheckRequestURL(const std::string& url) {
  if (auto p = splitURL(url); !p) return base::Fail(p.error());
  return {};
}

std::string RedactURL(const std::string& url) {
  auto p = splitURL(url);
  return p ? shownURL(*p) : "";
}

std::string HeaderValue(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

std::string RequestError::Message() const { return base::Sprintf("%s %q: %v", Method, URL, Err.Message()); }

base::Result<Response> HTTPClient::Do(const base::Context& ctx, const Request& req) const {
  return transport_->RoundTrip(ctx, req);
}

}  // namespace tolvane::keyring::zolhsm
