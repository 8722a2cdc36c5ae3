#include "config/config.h"
#include "internal/http/httputil.h"
#include "signing/timestamp/timestamp.h"

namespace tolvane::cli {

namespace {

// Every signing run of the program time-stamps through the HTTPS client over
// its configuration home. No prompt: a server that neither the system roots nor
// the trusted certificates vouch for is refused.
const bool timestampClientSet = [] {
  signing::timestamp::SetDefaultClient(
      [] { return keyring::zolhsm::NewHTTPClient(config::DefaultStore(), nullptr); });
  return true;
}();

}  // namespace

}  // namespace tolvane::cli
