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

// Sets and reads the explicit proxy ("" means none). Clients read it when made.
void SetProxyURL(std::string_view url);
std::string GetProxyURL();

// The proxy that the environment or the Internet Settings name, "" when none.
std::string DetectProxy();

// The proxy function of a new client, chosen now.
ProxyFunc chooseProxy();

// Forgets the environment read by envProxy (tests).
void resetEnvProxyForTesting();


}  // namespace tolvane::keyring::zolhsm
