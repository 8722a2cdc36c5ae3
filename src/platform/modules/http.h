// The HTTP transport and its URL parser, in libtolvane-http.so (over libcurl).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "base/error.h"

namespace tolvane::platform::http {

struct URLParts {
  std::string Scheme, Host, Port, Path;
  std::optional<std::string> User, Password;
};

// The parts of `url`; `anyScheme` accepts schemes the transport cannot request.
// A URL that does not parse fails with the parser's text alone; a transport
// that cannot be loaded fails with an error that Is base::ErrModuleUnavailable.
base::Result<URLParts> ParseURL(std::string_view url, bool anyScheme = false);

// One request as the transport sends it: HTTP/1.1, TLS 1.2 or later with the
// the chain decided by VerifyChain alone, no proxy but `Proxy`.
struct Exchange {
  std::string URL;
  std::string CustomMethod;  // "" for GET, or POST when Post
  bool Head = false;
  bool Post = false;
  std::string_view PostData;
  std::string Proxy;
  bool Tunnel = false;
  long TimeoutMs = 0;
  std::vector<std::string> Headers;  // "Name: value" lines
  std::function<size_t(std::string_view)> OnBody;    // bytes taken; fewer ends the transfer
  std::function<size_t(std::string_view)> OnHeader;  // each header line as received
  std::function<bool()> Cancelled;
  int TLSMinVersion = 0x0303;
  std::function<bool()> BeforeTLS;                    // false fails the handshake
  std::function<bool(X509_STORE_CTX*)> VerifyChain;   // true accepts the server's chain
};

struct Outcome {
  int Code = 0;  // 0, or the transport's failure code
  bool TimedOut = false;
  bool WriteStopped = false;
  long Status = 0;
  std::string Error;  // the transport's text when Code is not 0
};

// Runs the exchange; fails only when the transport cannot be loaded.
base::Result<Outcome> Perform(const Exchange& ex);

// Loads the transport now.
base::Status Ready();

}  // namespace tolvane::platform::http
