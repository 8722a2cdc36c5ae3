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

// Forgets the environment read by envProxy (tests).
void resetEnvProxyForTesting();


}  // namespace tolvane::keyring::zolhsm
