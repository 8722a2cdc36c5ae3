#include "keyring/zolhsm/client.h"

#include "platform/modules/http.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "internal/http/httputil_internal.h"
#include "internal/http/systemproxy.h"
#include "keyring/keyring.h"
#include "keyring/zolhsm/auth.h"
#include "trace/trace.h"

namespace tolvane::keyring::zolhsm {

namespace {

constexpr std::string_view kClientLibraryName = "tolvane";
// The protocol version of this client, not the release version.
constexpr std::string_view kClientLibraryVersion = "0.1.0";
constexpr size_t kQuoteLimit = 256;

struct URLParts {
  std::string scheme, host;
};

std::optional<URLParts> parseURL(std::string_view url) {
  auto u = platform::http::ParseURL(url);
  if (!u) return std::nullopt;
  URLParts p;
  p.scheme = u->Scheme;
  p.host = u->Host;
  p.scheme = base::ToLowerASCII(p.scheme);
  p.host = base::ToLowerASCII(p.host);
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  if (p.host.empty()) return std::nullopt;
  return p;
}

bool isIPLiteral(const std::string& host) {
  return host.find(':') != std::string::npos ||
         std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

std::string cutText(std::string s) {
  if (s.size() <= kQuoteLimit) return s;
  size_t n = kQuoteLimit;
  // Do not end inside a UTF-8 sequence.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return s.substr(0, n) + "...";
}

// A text of the service (an "Error" member) as error texts show it.
std::string shortText(std::string_view s) {
  std::string t = base::Utf8Sanitize(s);
  for (char& c : t) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return cutText(std::move(t));
}

template <typename T>
base::Result<T> decodeAs(const base::Json& j) {
  T out{};
  if (auto st = FromJSON(j, out); !st) return base::ErrorfIs(ErrServiceFailure, "zolhsm: decode response: %w", st.error());
  return out;
}

base::Error unauthorizedError() { return base::Error("zolhsm: unauthorized (401)", {ErrNotAuthenticated}); }

}  // namespace

// ---------------------------------------------------------------------------
// Addresses.

std::string NormalizeURL(std::string_view text) {
  std::string s(base::TrimSpace(text));
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.find("://") == std::string::npos) s = "https://" + s;
  size_t start = s.find("://") + 3;
  if (size_t slash = s.find('/', start); slash != std::string::npos) s.resize(slash);
  return s;
}

base::Status CheckSecureURL(std::string_view url) {
  auto p = parseURL(url);
  if (!p) return base::Errorf("invalid address %q", RedactURL(std::string(url)));
  if (p->scheme == "https") return {};
  if (p->scheme == "http") {
    if (isLoopbackHost(p->host)) {
      announcePlainLoopback(url);
      return {};
    }
    return base::Errorf(
        "insecure address %q: plain http would send credentials unencrypted; use https (http is accepted only for "
        "localhost and loopback addresses)",
        RedactURL(std::string(url)));
  }
  return base::ErrorfIs(ErrUnsupported, "unsupported scheme %q in address %q", p->scheme, RedactURL(std::string(url)));
}

base::Status CheckDiscoveredAuthURL(std::string_view serviceURL, std::string_view authURL) {
  auto svc = parseURL(serviceURL);
  auto auth = parseURL(authURL);
  if (svc && auth && svc->scheme == "https" && auth->scheme != "https") {
    return base::Errorf("authorization address %q is plain http while the service uses https",
                        RedactURL(std::string(authURL)));
  }
  if (auto st = CheckSecureURL(authURL); !st) return st;
  if (!svc || !auth) return base::Errorf("invalid address %q", RedactURL(std::string(authURL)));
  if (auth->host == svc->host) return {};
  // The parent domain of a name of three or more labels; an IP address or a
  // two-label name admits only names beneath itself.
  std::string parent = svc->host;
  if (!isIPLiteral(svc->host)) {
    if (std::count(svc->host.begin(), svc->host.end(), '.') >= 2) parent = svc->host.substr(svc->host.find('.') + 1);
    if (auth->host.size() > parent.size() && auth->host.ends_with("." + parent)) return {};
    if (auth->host == parent) return {};
  }
  return base::Errorf("authorization address %q is not in the service's domain %q", RedactURL(std::string(authURL)),
                      parent);
}

// ---------------------------------------------------------------------------
// Errors.

bool isUnauthorized(const base::Error& err) { return err.Message().find("unauthorized (401)") != std::string::npos; }

base::Error cleanHTTPError(const base::Error& err) {
  const std::string& msg = err.Message();
  std::string lower = base::ToLowerASCII(msg);
  size_t pos = std::string::npos;
  for (std::string_view mark : {"<html", "<!doctype html", "<?xml"}) pos = std::min(pos, lower.find(mark));
  if (pos == std::string::npos) return err;
  std::string before(base::TrimSpace(std::string_view(msg).substr(0, pos)));
  while (!before.empty() && (before.back() == ':' || before.back() == ' ')) before.pop_back();
  const char* why = lower.find("request error") != std::string::npos
                        ? "Request Error (see the ZOLHsm service help page for the required request format)"
                        : "the server rejected the request";
  return base::Error(base::Sprintf("%s %s", before, why));
}

std::string quoteBody(base::ByteSpan body, std::initializer_list<std::string_view> secrets) {
  std::string text(base::AsText(body));
  for (std::string_view s : secrets) {
    // A server that echoes the request must not put its secret into an error.
    if (s.size() >= 4) text = base::ReplaceAll(text, s, "[REDACTED]");
  }
  if (auto j = base::ParseJSON(text, 64); j && j->is_object()) return cutText(sanitizeJSONBody(base::AsBytes(text)));
  return shortText(text);
}

// ---------------------------------------------------------------------------
// The client.

Client::Client(Config cfg)
    : baseURL_(NormalizeURL(cfg.URL)),
      onOptionsRefresh_(std::move(cfg.OnOptionsRefresh)),
      authMethod_(cfg.AuthMethod),
      token_(std::move(cfg.Token)),
      refreshToken_(std::move(cfg.RefreshToken)),
      zolAuthURL_(std::move(cfg.ZolAuthURL)),
      jwtSigner_(std::move(cfg.JWTSigner)),
      jwtClientID_(std::move(cfg.JWTClientID)),
      onTokenRefresh_(std::move(cfg.OnTokenRefresh)) {
  httpClient_ = cfg.HTTPClient;
  if (!httpClient_) httpClient_ = GetSharedHTTPClient();
  if (!httpClient_) {
    // Neither trust on first use nor tracing: the system's roots and the
    // environment's proxies only.
    ProxyFunc proxy = [](const ProxyTarget& t) -> std::optional<std::string> {
      if (isLoopbackHost(t.Host)) return std::nullopt;
      return envProxy(t);
    };
    httpClient_ = std::make_shared<HTTPClient>(
        std::make_shared<CurlTransport>(std::make_shared<VerifyHook>(nullptr, nullptr), proxy, kRequestTimeout));
  }
  clientInfo_.ClientLibraryName = kClientLibraryName;
  clientInfo_.ClientLibraryVersion = kClientLibraryVersion;
  processInfo_ = currentProcessInfo();
}

std::shared_ptr<Client> NewClient(Config cfg) { return std::make_shared<Client>(std::move(cfg)); }

base::Result<HsmServiceOptions> Client::Discover(const base::Context& ctx) {
  auto opts = IsHsm(ctx);
  if (!opts) return base::Errorf("zolhsm: not a Sablewick instance or unreachable: %w", opts.error());
  return opts;
}

base::Result<HsmServiceOptions> Client::IsHsm(const base::Context& ctx) {
  std::unique_lock lk(optionsMu_);
  if (options_) return *options_;
  auto fetched = fetchOptions(ctx);
  if (!fetched) return fetched;
  options_ = *fetched;
  lk.unlock();
  if (onOptionsRefresh_) onOptionsRefresh_(*fetched);
  return fetched;
}

base::Result<HsmServiceOptions> Client::fetchOptions(const base::Context& ctx) {
  if (auto st = CheckSecureURL(baseURL_); !st) return base::Errorf("zolhsm: create ishsm request: %w", st.error());
  Request req;
  req.Method = "GET";
  req.URL = baseURL_ + "/zolhsm/api/ishsm";
  req.MaxResponseBytes = kMaxRecordBytes;
  HsmServiceOptions opts;
  auto j = doJSON(ctx, req);
  if (j) {
    auto decoded = decodeAs<HsmServiceOptions>(*j);
    if (!decoded) {
      j = base::Fail(decoded.error());
    } else {
      opts = std::move(*decoded);
    }
  }
  // A 200 answer that is not the record (a web server's page): a service
  // without options.
  if (!j && j.error().Message().find("decode response") == std::string::npos) return base::Fail(j.error());
  const std::string fallback = baseURL_ + "/zolauth/";
  if (opts.ZolAuth.empty()) {
    opts.ZolAuth = fallback;
  } else if (auto st = CheckDiscoveredAuthURL(baseURL_, opts.ZolAuth); !st) {
    // The record came without credentials, possibly over a certificate taken
    // on first use: an address outside the service's domain would receive
    // passwords and refresh tokens.
    trace::Log("keyring", "zolhsm:discover", trace::Args("zolauth", RedactURL(opts.ZolAuth), "used", fallback),
               nullptr, base::Duration::zero(),
               base::Errorf("ignoring the discovered authorization address: %w", st.error()));
    opts.ZolAuth = fallback;
  }
  return opts;
}

void Client::ClearOptions() {
  std::lock_guard lk(optionsMu_);
  options_.reset();
}

ProcessInfo Client::processInfoForCtx(const base::Context& ctx) const {
  if (auto caller = CallerInfoFromContext(ctx)) return NewProcessInfo(caller->Executable, caller->CommandLine);
  return processInfo_;
}

template <typename R>
void Client::fillDescriptions(const base::Context& ctx, R& req) const {
  std::shared_lock lk(mu_);
  if (req.ClientInfo.empty()) req.ClientInfo = clientInfo_;
  if (req.ProcessInfo.empty()) req.ProcessInfo = processInfoForCtx(ctx);
}

base::Result<HsmObjectsResponse> Client::GetObjects(const base::Context& ctx, HsmObjectsRequest req) {
  fillDescriptions(ctx, req);
  auto j = post(ctx, "/zolhsm/api/getobjects", ToJSON(req));
  if (!j) return base::Fail(j.error());
  if (j->is_object()) {
    for (const auto& [k, v] : j->items()) {
      if (v.is_array() && v.size() > kMaxListedObjects) {
        return base::Errorf("zolhsm: getobjects: %d entries in %q, more than the %d a listing may hold", v.size(), k,
                            kMaxListedObjects);
      }
    }
  }
  auto resp = decodeAs<HsmObjectsResponse>(*j);
  if (!resp) return resp;
  if (!resp->Success) return base::Errorf("zolhsm: getobjects: %s", shortText(resp->Error));
  return resp;
}

base::Result<GpgPublicKeyResponse> Client::GetGPGPublicKey(const base::Context& ctx, const std::string& keyID,
                                                           const std::string& keyContext) {
  GpgPublicKeyRequest req;
  req.KeyId = keyID;
  req.KeyContext = keyContext;
  {
    std::shared_lock lk(mu_);
    req.ClientInfo = clientInfo_;
  }
  req.ProcessInfo = processInfoForCtx(ctx);
  auto j = post(ctx, "/zolhsm/api/getgpgpublickey", ToJSON(req));
  if (!j) return base::Fail(j.error());
  auto resp = decodeAs<GpgPublicKeyResponse>(*j);
  if (!resp) return resp;
  if (!resp->Success) return base::Errorf("zolhsm: getgpgpublickey: %s", shortText(resp->Error));
  return resp;
}

base::Result<HsmChainResponse> Client::GetCertificateChain(const base::Context& ctx, const std::string& keyID) {
  HsmChainRequest req;
  req.KeyId = keyID;
  fillDescriptions(ctx, req);
  auto j = post(ctx, "/zolhsm/api/getchain", ToJSON(req));
  if (!j) return base::Fail(j.error());
  auto resp = decodeAs<HsmChainResponse>(*j);
  if (!resp) return resp;
  if (!resp->Success) return base::Errorf("zolhsm: getchain: %s", shortText(resp->Error));
  return resp;
}

base::Status Client::StoreObject(const base::Context& ctx, HsmStoreObjectRequest req) {
  fillDescriptions(ctx, req);
  base::Json body = ToJSON(req);
  auto j = post(ctx, "/zolhsm/api/storeobject", body);
  // The encoded key material leaves memory with the body.
  if (auto* pk = body.contains("PrivateKey") ? &body["PrivateKey"] : nullptr; pk && pk->is_string()) {
    std::string& s = pk->get_ref<std::string&>();
    base::Cleanse(s.data(), s.size());
  }
  if (!j) return base::Fail(cleanHTTPError(j.error()));
  auto resp = decodeAs<HsmStoreObjectResponse>(*j);
  if (!resp) return base::Fail(resp.error());
  if (!resp->Success) return base::Errorf("zolhsm: storeobject: %s", shortText(resp->Error));
  return {};
}

base::Result<HsmCryptoResponse> Client::CryptoOperation(const base::Context& ctx, const std::string& operation,
                                                        HsmCryptoRequest req) {
  if (operation != "sign" && operation != "decrypt" && operation != "derive") {
    return base::Errorf("zolhsm: unknown operation %q", operation);
  }
  fillDescriptions(ctx, req);
  auto j = post(ctx, "/zolhsm/api/" + operation, ToJSON(req));
  if (!j) return base::Fail(j.error());
  auto resp = decodeAs<HsmCryptoResponse>(*j);
  if (!resp) return resp;
  if (!resp->Success) {
    if (resp->TryLater) return base::Errorf("zolhsm: %s: server busy, try later", operation);
    return base::Errorf("zolhsm: %s: %s", operation, shortText(resp->Error));
  }
  return resp;
}

base::Result<base::Json> Client::post(const base::Context& ctx, const std::string& path, const base::Json& body) {
  std::string sent;
  auto first = doPost(ctx, path, body, &sent);
  if (first || !isUnauthorized(first.error())) return first;

  std::unique_lock refresh(refreshMu_);
  std::string refreshToken, authURL, clientID;
  std::shared_ptr<crypto::DigestSigner> signer;
  {
    std::shared_lock lk(mu_);
    // Compared with the token this request carried: a renewal that finished
    // before this task got here must not be repeated.
    if (token_ != sent) {
      lk.unlock();
      refresh.unlock();
      return doPost(ctx, path, body, nullptr);
    }
    refreshToken = refreshToken_;
    authURL = zolAuthURL_;
    signer = jwtSigner_;
    clientID = jwtClientID_;
  }

  std::function<void(const std::string&, const std::string&)> callback;
  std::string newToken, newRefresh;
  if (signer && !clientID.empty()) {
    auto res = AuthenticateJWT(ctx, baseURL_, clientID, *signer);
    if (!res) return first;
    {
      std::unique_lock lk(mu_);
      token_ = res->AccessToken;
      newToken = token_;
      callback = onTokenRefresh_;
    }
    refresh.unlock();
    if (callback) callback(newToken, "");
    ClearOptions();
  } else if (!refreshToken.empty() && !authURL.empty()) {
    // A plain http authorization address saved for an https service (by an
    // older discovery) would receive the refresh token in clear.
    if (baseURL_.starts_with("https://") && !base::ToLowerASCII(authURL).starts_with("https://")) {
      return base::Errorf("%w; the token was not renewed: the saved authorization address %q is plain http while "
                          "the service uses https (sign in again: tolvane keyring add --type zolhsm --host %s --yes)",
                          first.error(), RedactURL(authURL), baseURL_);
    }
    auto res = RefreshToken(ctx, authURL, refreshToken);
    if (!res) {
      return base::Errorf("%w; the token could not be renewed (%v): sign in again with tolvane keyring add --type "
                          "zolhsm --host %s --yes",
                          first.error(), res.error(), baseURL_);
    }
    {
      std::unique_lock lk(mu_);
      token_ = res->AccessToken;
      if (!res->RefreshToken.empty()) refreshToken_ = res->RefreshToken;
      newToken = token_;
      newRefresh = refreshToken_;
      callback = onTokenRefresh_;
    }
    refresh.unlock();
    if (callback) callback(newToken, newRefresh);
  } else {
    return first;
  }
  base::Cleanse(refreshToken.data(), refreshToken.size());
  return doPost(ctx, path, body, nullptr);
}

base::Result<base::Json> Client::doPost(const base::Context& ctx, const std::string& path, const base::Json& body,
                                        std::string* tokenSent) {
  std::string text, token;
  try {
    text = base::EncodeJSON(body, {.Indent = false, .EscapeHTML = true});
  } catch (const std::exception& e) {
    return base::Errorf("zolhsm: marshal request: %w", base::Error(e.what()));
  }
  if (auto st = CheckSecureURL(baseURL_); !st) return base::Errorf("zolhsm: create request: %w", st.error());
  Request req;
  req.Method = "POST";
  req.URL = baseURL_ + path;
  req.Header.emplace_back("Content-Type", "application/json");
  req.MaxResponseBytes = path == "/zolhsm/api/getobjects" ? kMaxListingBytes : kMaxRecordBytes;
  req.Body = base::ToBytes(text);
  base::Cleanse(text.data(), text.size());
  {
    std::shared_lock lk(mu_);
    if (authMethod_ == kAuthBearer) {
      req.Header.emplace_back("Authorization", "Bearer " + token_);
    } else if (authMethod_ == kAuthAPIKey) {
      req.Header.emplace_back("Kmzo-Api-Key", token_);
    }
    if (tokenSent) *tokenSent = token_;
    token = token_;
  }
  auto r = doJSON(ctx, req, token);
  base::Cleanse(token.data(), token.size());
  base::Cleanse(req.Body->data(), req.Body->size());
  for (auto& [k, v] : req.Header) base::Cleanse(v.data(), v.size());
  return r;
}

base::Result<base::Json> Client::doJSON(const base::Context& ctx, const Request& req, std::string_view secret) {
  auto resp = httpClient_->Do(ctx, req);
  if (!resp) return base::Errorf("zolhsm: http request: %w", resp.error());
  if (resp->Truncated) {
    return base::Errorf("zolhsm: read response: %w",
                        base::Error(base::Sprintf("response body exceeds %d bytes", req.MaxResponseBytes)));
  }
  if (resp->StatusCode == 401) return base::Fail(unauthorizedError());
  if (resp->StatusCode == 200) {
    auto j = base::ParseJSON(base::AsText(resp->Body), 64);
    if (!j) return base::ErrorfIs(ErrServiceFailure, "zolhsm: decode response: %w", j.error());
    return j;
  }
  const int sc = resp->StatusCode;
  if (sc >= 300 && sc < 400) {
    // Never followed: a redirect would carry the credential to another address.
    std::string to = HeaderValue(resp->Header, "Location");
    return base::Errorf("zolhsm: unexpected status %d: the service redirects to %s; redirects are not followed (use "
                        "that address as the keyring's host if it is the service)",
                        sc, to.empty() ? std::string("no address") : base::Quote(RedactURL(to).empty() ? to : RedactURL(to)));
  }
  if (sc >= 500 || sc == 429) {
    return base::ErrorfIs(ErrServiceFailure, "zolhsm: unexpected status %d: %s", sc, quoteBody(resp->Body, {secret}));
  }
  return base::Errorf("zolhsm: unexpected status %d: %s", sc, quoteBody(resp->Body, {secret}));
}

}  // namespace tolvane::keyring::zolhsm
