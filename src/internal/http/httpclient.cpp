#include "internal/http/httpclient.h"
#include "internal/http/httputil_internal.h"

#include <memory>

#include <curl/curl.h>

#include "base/format.h"
#include "base/strings.h"
#include "platform/lazylib/lazylib.h"

namespace tolvane::keyring::zolhsm {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

base::Result<URLParts> splitURL(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) {
    if (auto st = platform::lazylib::Require(platform::lazylib::Library::Curl); !st) return base::Fail(st.error());
    return base::Errorf("parse request URL: out of memory");
  }
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return base::Errorf("parse request URL: %s", curl_url_strerror(rc));
  }
  URLParts p;
  auto get = [&](CURLUPart part, std::string& out) {
    char* v = nullptr;
    if (curl_url_get(u.get(), part, &v, 0) == CURLUE_OK && v) out = v;
    curl_free(v);
  };
  get(CURLUPART_SCHEME, p.scheme);
  get(CURLUPART_HOST, p.host);
  get(CURLUPART_PORT, p.port);
  get(CURLUPART_PATH, p.path);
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
