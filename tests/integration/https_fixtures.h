// Local peers for the HTTPS and time-stamp tests: certificates made on the fly,
// an HTTPS (or plain HTTP) server on 127.0.0.1 (from tests/support), a client
// environment of the test's own, and a CONNECT proxy that knows a few made-up
// host names and sends them to 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "internal/http/systemproxy.h"
#include "support/connectproxy.h"
#include "support/localserver.h"
#include "support/pki.h"
#include "support/support.h"

namespace tolvane::testing {

// Points the configuration home and the user's registry into `tmp` and clears
// every proxy and certificate variable, so the HTTP client sees only what the
// test sets up. Gives the home folder.
inline std::string IsolateHTTPClient(const TempDir& tmp, ScopedEnv& env) {
  std::string home = tmp.File("home");
  EXPECT_TRUE(base::MkdirAll(home, 0700));
  env.Set("TOLVANE_HOME", home);
  env.Set("TOLVANE_REGISTRY_HKCU", tmp.File("hkcu.json"));
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                        "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    env.Set(v, std::nullopt);
  }
  keyring::zolhsm::resetEnvProxyForTesting();
  return home;
}


}  // namespace tolvane::testing
