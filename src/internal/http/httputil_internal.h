// The pieces of the HTTPS client files that their own sources and tests share:
// the tracing transport, the trace form of bodies, the trust question's text,
// verification errors and the steps of proxy choice.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/http/httputil.h"
#include "internal/http/systemproxy.h"

namespace tolvane::keyring::zolhsm {

// A request URL split by libcurl: scheme (lower case) http or https, a host.
struct URLParts {
  std::string scheme, host, port, path;
};
base::Result<URLParts> splitURL(const std::string& url);
// The URL without user information, query or fragment.
std::string shownURL(const URLParts& p);

// Records each exchange in the trace log (source "http") with secrets redacted.
class tracingTransport : public RoundTripper {
 public:
  explicit tracingTransport(std::shared_ptr<RoundTripper> base) : base_(std::move(base)) {}
  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) override;

 private:
  std::shared_ptr<RoundTripper> base_;
};

// What the question shows of the certificate.
std::string trustPromptText(X509* cert);

// The trace form of a body: a JSON object or a URL-encoded form as an object
// scrubbed by trace::Scrub, else the size and first bytes.
std::string sanitizeJSONBody(base::ByteSpan body);

// The "x509: ..." error of an OpenSSL verification code.
base::Error verifyError(int code, int depth);

// Exactly "localhost", or an IP literal in 127.0.0.0/8 or ::1.
bool isLoopbackHost(std::string_view host);
// Writes, once per process, that `url` (plain http to a loopback host) carries
// credentials in clear, and keeps the text for InsecureNotices.
void announcePlainLoopback(std::string_view url);
// Trimmed; "http://" in front of a non-empty text without "://".
std::string ensureProxyScheme(std::string_view text);
std::string parseProxyServer(std::string_view text);
// The Internet Settings proxy ("" when disabled, missing or unreadable).
std::string systemProxy();
// systemProxy as a URL, or nothing.
std::optional<std::string> systemProxyURL();
// The environment's proxy for `t` (HTTPS_PROXY/https_proxy, HTTP_PROXY/http_proxy,
// NO_PROXY/no_proxy), read once per process.
std::optional<std::string> envProxy(const ProxyTarget& t);

// A URL that a proxy setting may name: scheme http, https or socks5/socks5h/socks4,
// a host, optionally a port; nothing else is accepted.
bool validProxyURL(std::string_view url);

}  // namespace tolvane::keyring::zolhsm
