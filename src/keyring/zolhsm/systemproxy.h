// keyring/zolhsm/systemproxy.h
//
// Proxy choice for the HTTPS clients: the explicit proxy, the conventional
// environment variables with NO_PROXY, and the user's Internet Settings proxy
// from the registry stand-in. Loopback hosts never go through a proxy.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::keyring::zolhsm {

// The parts of a request URL that proxy choice looks at.
struct ProxyTarget {
  std::string Scheme;  // "http" or "https", lower case
  std::string Host;    // without brackets or port
  std::string Port;    // "" when the URL has none
};

// Gives the proxy URL for a request, or nothing for a direct connection.
using ProxyFunc = std::function<std::optional<std::string>(const ProxyTarget&)>;

// The proxy that the environment or the Internet Settings name, "" when none.
std::string DetectProxy();

// The proxy function of a new client, chosen now: `explicitURL` (a keyring's
// own proxy setting; "" for none) when it is a valid proxy URL, else the
// environment's and then the Internet Settings' proxy. Each client holds its
// own choice; nothing process-wide remembers an explicit proxy.
ProxyFunc chooseProxy(std::string_view explicitURL = "");

// Exactly "localhost", or an IP literal in 127.0.0.0/8 or ::1.
bool isLoopbackHost(std::string_view host);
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
// Forgets the environment read by envProxy (tests).
void resetEnvProxyForTesting();

// A URL that a proxy setting may name: scheme http, https or socks5/socks5h/socks4,
// a host, optionally a port; nothing else is accepted.
bool validProxyURL(std::string_view url);

}  // namespace tolvane::keyring::zolhsm
