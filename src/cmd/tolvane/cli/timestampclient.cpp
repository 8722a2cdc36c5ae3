#include "cmd/tolvane/cli/parts.h"
#include "config/config.h"
#include "internal/http/httputil.h"
#include "signing/timestamp/timestamp.h"

namespace tolvane::cli {

// Every signing run of the program time-stamps through the HTTPS client over
// its configuration home. No prompt: a server that neither the system roots nor
// the trusted certificates vouch for is refused.
void useConfiguredTimestampClient() {
  signing::timestamp::SetDefaultClient(
      [] { return keyring::zolhsm::NewHTTPClient(config::DefaultStore(), nullptr); });
}

}  // namespace tolvane::cli
