// The system's HTTPS clients: made by NewHTTPClient over a configuration home,
// with trust on first use for servers whose chain ends in an unknown issuer,
// proxy choice, HTTP/1.1, TLS 1.2 or later, a 30-second time-out per request,
// cancellation through the request context and traced, redacted exchanges.
// The request and response records and the client type are in httpclient.h.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/types.h>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "config/certs.h"
#include "config/config.h"
#include "config/trust.h"
#include "internal/http/httpclient.h"
#include "internal/http/systemproxy.h"

namespace tolvane::keyring::zolhsm {

// Decides on a server certificate that fails verification: true trusts it.
// An empty function refuses.
using TrustPromptFunc = std::function<bool(X509* cert)>;

// The TLS verification of one client: the pool cell, the trust store and the prompt.
class VerifyHook {
 public:
  VerifyHook(std::shared_ptr<const config::TrustStore> store, TrustPromptFunc prompt);

  // Decides on the chain a server presented (leaf first) for `host` at
  // `port`. A certificate trusted on first use anchors only that host and
  // port: it is stored for that scope and never trusted for another server.
  base::Status Verify(const std::vector<X509*>& presented, const std::string& host, const std::string& port = "");

  // The anchors for one server ("host:port"); "" for every stored certificate.
  config::CertPoolPtr Pool(const std::string& scope = "") const;

 private:
  mutable std::mutex mu_;
  mutable std::map<std::string, config::CertPoolPtr> pools_;  // by scope; null: the system's roots
  config::CertPoolPtr system_;  // the system's roots, loaded once per client
  std::shared_ptr<const config::TrustStore> store_;
  TrustPromptFunc prompt_;
};

// The transport over libcurl.
class CurlTransport : public RoundTripper {
 public:
  CurlTransport(std::shared_ptr<VerifyHook> hook, ProxyFunc proxy, std::chrono::milliseconds timeout);
  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) override;

 private:
  std::shared_ptr<VerifyHook> hook_;
  ProxyFunc proxy_;
  std::chrono::milliseconds timeout_;
};

// A client over the trusted certificates of a configuration home. `proxy` is
// this client's explicit proxy (a remote keyring's setting); "" leaves the
// environment's and the Internet Settings' proxies (see chooseProxy).
std::shared_ptr<HTTPClient> NewHTTPClient(const config::Store& store, TrustPromptFunc prompt,
                                          std::string_view proxy = "");
std::shared_ptr<HTTPClient> NewHTTPClient(std::shared_ptr<const config::TrustStore> store, TrustPromptFunc prompt,
                                          std::string_view proxy = "");

// The announcements of plain http to a loopback address made in this process
// (at most one, see CheckSecureURL), for a JSON envelope's warnings.
std::vector<std::string> InsecureNotices();

// While a trust prompt runs: the server ("host:port") the certificate would be
// trusted for; "" outside a prompt.
std::string TrustPromptScope();

// The interactive question on the terminal; without a terminal on both ends it
// answers no and writes nothing.
bool DefaultTrustPrompt(X509* cert);
// Accepts every certificate, announcing each on standard error.
bool ScriptedTrustAll(X509* cert);


}  // namespace tolvane::keyring::zolhsm
