/*
 * Chooses the proxy for a request target from three sources: an explicit setting, the environment
 * variables and the Internet Settings in the registry. chooseProxy combines them into a function
 * that the transport can call for each target, and that function sends loopback hosts direct
 * before it asks any source. The registry is read while chooseProxy runs; the environment is
 * parsed at the first lookup and then kept in a cache guarded by envMu. NO_PROXY is turned into
 * rules by parseNoProxy, which useProxy tests against the target's host and port.
 */
#include "internal/http/systemproxy.h"
#include "internal/http/httputil_internal.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/modules/http.h"

#include "base/env.h"
#include "base/strings.h"
#include "platform/registry.h"

namespace tolvane::keyring::zolhsm {

namespace {

constexpr std::string_view kInternetSettings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// One NO_PROXY entry.
struct NoProxyRule {
  bool all = false;
  // CIDR or single address
  bool isIP = false;
  // AF_INET or AF_INET6 when isIP is set. An IPv4 address fills only the first four bytes of addr.
  int family = 0;
  unsigned char addr[16] = {};
  int prefix = 0;
  // domain
  std::string domain;  // with a leading "."
  // True when the entry had no leading "." or "*.": the domain itself then matches as well as its
  // subdomains.
  bool matchHost = false;
  // Compared as text with the target's port; an empty one matches every port.
  std::string port;
};

struct EnvProxyConfig {
  std::string httpProxy, httpsProxy;
  std::vector<NoProxyRule> noProxy;
};

std::mutex envMu;
// An empty optional means that the environment has not been read yet. Callers hold envMu.
std::optional<EnvProxyConfig>& envCache() {
  static std::optional<EnvProxyConfig> c;
  return c;
}

// An empty first variable counts as unset, so the second name is still tried.
std::string firstEnv(std::string_view a, std::string_view b) {
  if (auto v = base::LookupEnv(a); v && !v->empty()) return *v;
  return base::Getenv(b);
}

// `out` must have room for 16 bytes, the size of an IPv6 address. On failure `family` keeps its
// old value.
bool parseIP(std::string_view text, int& family, unsigned char* out) {
  std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), out) == 1) {
    family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), out) == 1) {
    family = AF_INET6;
    return true;
  }
  return false;
}

bool prefixMatch(const unsigned char* a, const unsigned char* b, int bits) {
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(a, b, full) != 0) return false;
  // Must come before the masked comparison: for a /128 prefix `full` is 16, one past the end of
  // the address.
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

// Lower-cases each entry because useProxy compares with a lower-case host. An entry that cannot be
// parsed is dropped without affecting the others.
std::vector<NoProxyRule> parseNoProxy(std::string_view text) {
  std::vector<NoProxyRule> rules;
  for (const std::string& raw : base::Split(text, ",")) {
    std::string p = base::ToLowerASCII(base::TrimSpace(raw));
    if (p.empty()) continue;
    NoProxyRule r;
    if (p == "*") {
      r.all = true;
      rules.push_back(r);
      continue;
    }
    if (size_t slash = p.find('/'); slash != std::string::npos) {
      std::string ip = p.substr(0, slash);
      int bits = -1;
      std::string_view num = std::string_view(p).substr(slash + 1);
      if (auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), bits);
          ec != std::errc() || end != num.data() + num.size()) {
        bits = -1;
      }
      // parseIP has to run first, because the upper limit of the prefix depends on the family it
      // sets.
      if (parseIP(ip, r.family, r.addr) && bits >= 0 && bits <= (r.family == AF_INET ? 32 : 128)) {
        r.isIP = true;
        r.prefix = bits;
        rules.push_back(r);
      }
      continue;
    }
    std::string host = p;
    // host:port, [v6]:port, or a bare v6 literal
    if (host.starts_with('[')) {
      // For "[::1]:8080" the bracket closes at index 4, which gives the port "8080" and the host
      // "::1".
      size_t close = host.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < host.size() && host[close + 1] == ':') r.port = host.substr(close + 2);
      host = host.substr(1, close - 1);
    } else if (std::count(host.begin(), host.end(), ':') == 1) {
      // Exactly one colon means host:port; two or more mean a bare IPv6 literal, which must not be
      // split.
      size_t colon = host.find(':');
      r.port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    // A single address becomes a rule with the full prefix length, so useProxy needs no separate
    // case for it.
    if (parseIP(host, r.family, r.addr)) {
      r.isIP = true;
      r.prefix = r.family == AF_INET ? 32 : 128;
      rules.push_back(r);
      continue;
    }
    if (host.starts_with("*.")) host = host.substr(1);
    // Reached by an entry such as ":8080", which has a port but no host.
    if (host.empty()) continue;
    if (host[0] != '.') {
      r.matchHost = true;
      host = "." + host;
    }
    r.domain = host;
    rules.push_back(r);
  }
  return rules;
}

const EnvProxyConfig& envConfig() {
  std::lock_guard lk(envMu);
  auto& c = envCache();
  if (!c) {
    EnvProxyConfig e;
    e.httpProxy = std::string(base::TrimSpace(firstEnv("HTTP_PROXY", "http_proxy")));
    e.httpsProxy = std::string(base::TrimSpace(firstEnv("HTTPS_PROXY", "https_proxy")));
    e.noProxy = parseNoProxy(firstEnv("NO_PROXY", "no_proxy"));
    c = std::move(e);
  }
  return *c;
}

bool useProxy(const EnvProxyConfig& c, const ProxyTarget& t) {
  std::string host = base::ToLowerASCII(t.Host);
  if (isLoopbackHost(host)) return false;
  int family = 0;
  unsigned char addr[16] = {};
  bool isIP = parseIP(host, family, addr);
  for (const NoProxyRule& r : c.noProxy) {
    if (r.all) return false;
    // A rule with another port is skipped, not decisive; a later rule can still exclude the host.
    if (!r.port.empty() && r.port != t.Port) continue;
    if (r.isIP) {
      if (isIP && family == r.family && prefixMatch(addr, r.addr, r.prefix)) return false;
      continue;
    }
    if (isIP) continue;
    // The leading dot keeps the match on label borders: the entry "example.com" is stored as
    // ".example.com" and covers "api.example.com" and, through matchHost, "example.com", but not
    // "notexample.com".
    if (host.ends_with(r.domain) || (r.matchHost && host == r.domain.substr(1))) return false;
  }
  return true;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  int family = 0;
  unsigned char addr[16] = {};
  if (!parseIP(h, family, addr)) return false;
  if (family == AF_INET) return addr[0] == 127;
  static const unsigned char v6loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char v4mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(addr, v6loop, 16) == 0) return true;
  return std::memcmp(addr, v4mapped, 12) == 0 && addr[12] == 127;
}

std::string ensureProxyScheme(std::string_view text) {
  std::string s(base::TrimSpace(text));
  if (!s.empty() && s.find("://") == std::string::npos) s = "http://" + s;
  return s;
}

std::string parseProxyServer(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return "";
  if (s.find('=') == std::string_view::npos) return ensureProxyScheme(s);
  std::string http, https;
  for (const std::string& entry : base::Split(s, ";")) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = base::ToLowerASCII(base::TrimSpace(std::string_view(entry).substr(0, eq)));
    std::string value(base::TrimSpace(std::string_view(entry).substr(eq + 1)));
    if (name == "http") http = value;
    if (name == "https") https = value;
  }
  if (!https.empty()) return ensureProxyScheme(https);
  if (!http.empty()) return ensureProxyScheme(http);
  return "";
}

std::string systemProxy() {
  auto key = platform::RegistryKey::Open(platform::Hive::CurrentUser, kInternetSettings);
  if (!key) return "";
  auto enable = key->GetInteger("ProxyEnable");
  // The switch decides before the server is read, so an address left in ProxyServer has no effect
  // while it is 0.
  if (!enable || *enable == 0) return "";
  auto server = key->GetString("ProxyServer");
  if (!server) return "";
  return parseProxyServer(*server);
}

bool validProxyURL(std::string_view url) {
  auto u = platform::http::ParseURL(url);
  if (!u || u->Host.empty()) return false;
  std::string sc = base::ToLowerASCII(u->Scheme);
  return sc == "http" || sc == "https" || sc == "socks5" || sc == "socks5h" || sc == "socks4";
}

std::optional<std::string> systemProxyURL() {
  std::string p = systemProxy();
  if (p.empty()) return std::nullopt;
  p = ensureProxyScheme(p);
  if (!validProxyURL(p)) return std::nullopt;
  return p;
}

std::optional<std::string> envProxy(const ProxyTarget& t) {
  const EnvProxyConfig& c = envConfig();
  std::string p;
  // Neither variable stands in for the other: with only HTTPS_PROXY set, an http target gets no
  // proxy from the environment.
  if (t.Scheme == "https") p = c.httpsProxy;
  if (t.Scheme == "http") p = c.httpProxy;
  if (p.empty() || !useProxy(c, t)) return std::nullopt;
  p = ensureProxyScheme(p);
  if (!validProxyURL(p)) return std::nullopt;
  return p;
}

// Makes the next lookup read the environment again. envConfig hands out a reference into this
// cache, so no lookup may be running during the reset.
void resetEnvProxyForTesting() {
  std::lock_guard lk(envMu);
  envCache().reset();
}

// Returns one setting without regard to a target or NO_PROXY, and reads the variables directly
// instead of through the cache. A variable's text comes back trimmed, but with no scheme added and
// no validity check.
std::string DetectProxy() {
  for (std::string_view name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    std::string v(base::TrimSpace(base::Getenv(name)));
    if (!v.empty()) return v;
  }
  return systemProxy();
}

ProxyFunc chooseProxy(std::string_view explicitURL) {
  ProxyFunc pick;
  if (!base::TrimSpace(explicitURL).empty()) {
    std::string p = ensureProxyScheme(explicitURL);
    if (validProxyURL(p)) {
      pick = [p](const ProxyTarget&) { return std::optional<std::string>(p); };
    } else {
      // An explicit proxy that does not parse leaves the environment's.
      pick = [](const ProxyTarget& t) { return envProxy(t); };
    }
  } else if (auto sys = systemProxyURL()) {
    std::string s = *sys;
    // Captures a copy of the text, since the returned function outlives this call.
    pick = [s](const ProxyTarget& t) {
      if (auto e = envProxy(t)) return e;
      return std::optional<std::string>(s);
    };
  } else {
    pick = [](const ProxyTarget& t) { return envProxy(t); };
  }
  return [pick](const ProxyTarget& t) -> std::optional<std::string> {
    // Tested here so that it holds for every source; the function for an explicit proxy does not
    // look at the target at all.
    if (isLoopbackHost(t.Host)) return std::nullopt;
    return pick(t);
  };
}

}  // namespace tolvane::keyring::zolhsm
