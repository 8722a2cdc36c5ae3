// The client of the remote signing service: JSON requests over HTTPS to fixed
// paths under the service's address, discovery with a cached record, the access
// token as a bearer token or API-key header, one renewal and one repeat after a
// 401, and the client and process descriptions every request carries.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "crypto/pubkey.h"
#include "internal/http/httputil.h"
#include "keyring/zolhsm/records.h"

namespace tolvane::keyring::zolhsm {

// How the token travels: 0 "Authorization: Bearer <token>", 1 "Kmzo-Api-Key:
// <token>", anything else no credential header.
using AuthMethod = int;
inline constexpr AuthMethod kAuthBearer = 0;
inline constexpr AuthMethod kAuthAPIKey = 1;

// Largest response body the client reads from the service or the sign-in flows.
inline constexpr size_t kMaxRecordBytes = 1u << 20;
// The key listing grows with the service: it is bounded by its entries (each
// list of records at most kMaxListedObjects long) and a body of at most
// kMaxListingBytes, room for those entries with their certificates.
inline constexpr size_t kMaxListedObjects = 10000;
inline constexpr size_t kMaxListingBytes = 32u << 20;

struct Config {
  std::string URL;
  zolhsm::AuthMethod AuthMethod = kAuthBearer;
  std::string Token;
  std::string RefreshToken;
  std::string ZolAuthURL;
  // Null: the process-wide client of SetSharedHTTPClient, else a plain one.
  std::shared_ptr<zolhsm::HTTPClient> HTTPClient;
  // After a renewal: the new token and the new refresh token ("" keeps the old).
  std::function<void(const std::string& token, const std::string& refreshToken)> OnTokenRefresh;
  // After each discovery record fetched from the service.
  std::function<void(const HsmServiceOptions&)> OnOptionsRefresh;
  // Service-account key and client identifier for renewal by signed assertion.
  std::shared_ptr<crypto::DigestSigner> JWTSigner;
  std::string JWTClientID;
};

class Client {
 public:
  explicit Client(Config cfg);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& BaseURL() const { return baseURL_; }

  // IsHsm with its failure reworded as "not a Sablewick instance or unreachable".
  base::Result<HsmServiceOptions> Discover(const base::Context& ctx);
  // The cached discovery record, or a fresh one from "/zolhsm/api/ishsm".
  base::Result<HsmServiceOptions> IsHsm(const base::Context& ctx);
  void ClearOptions();

  base::Result<HsmObjectsResponse> GetObjects(const base::Context& ctx, HsmObjectsRequest req);
  base::Result<GpgPublicKeyResponse> GetGPGPublicKey(const base::Context& ctx, const std::string& keyID,
                                                     const std::string& keyContext);
  base::Result<HsmChainResponse> GetCertificateChain(const base::Context& ctx, const std::string& keyID);
  [[nodiscard]] base::Status StoreObject(const base::Context& ctx, HsmStoreObjectRequest req);
  // `operation` is "sign", "decrypt" or "derive".
  base::Result<HsmCryptoResponse> CryptoOperation(const base::Context& ctx, const std::string& operation,
                                                  HsmCryptoRequest req);

 private:
  base::Result<base::Json> post(const base::Context& ctx, const std::string& path, const base::Json& body);
  base::Result<base::Json> doPost(const base::Context& ctx, const std::string& path, const base::Json& body,
                                  std::string* tokenSent);
  base::Result<base::Json> doJSON(const base::Context& ctx, const Request& req, std::string_view secret = {});
  base::Result<HsmServiceOptions> fetchOptions(const base::Context& ctx);
  ProcessInfo processInfoForCtx(const base::Context& ctx) const;
  template <typename R>
  void fillDescriptions(const base::Context& ctx, R& req) const;

  std::string baseURL_;
  std::shared_ptr<zolhsm::HTTPClient> httpClient_;
  ProcessInfo processInfo_;
  std::function<void(const HsmServiceOptions&)> onOptionsRefresh_;

  mutable std::shared_mutex mu_;  // guards the fields down to onTokenRefresh_
  zolhsm::AuthMethod authMethod_;
  std::string token_;
  std::string refreshToken_;
  std::string zolAuthURL_;
  ClientInfo clientInfo_;
  std::shared_ptr<crypto::DigestSigner> jwtSigner_;
  std::string jwtClientID_;
  std::function<void(const std::string&, const std::string&)> onTokenRefresh_;

  std::mutex refreshMu_;  // one renewal at a time; taken before mu_
  std::mutex optionsMu_;  // held for the whole discovery request
  std::optional<HsmServiceOptions> options_;
};

std::shared_ptr<Client> NewClient(Config cfg);

// Scheme, host and port of a typed service address: trimmed, trailing "/"
// removed, "https://" in front when there is no "://", cut at the first "/"
// after the "://".
std::string NormalizeURL(std::string_view text);

// Refuses an address whose credentials would travel in clear text: plain http
// is accepted only for a loopback host ("localhost", 127.0.0.0/8, ::1), for
// local development; the first such address of the process is announced on
// standard error and kept for InsecureNotices.
[[nodiscard]] base::Status CheckSecureURL(std::string_view url);

// The authorization address a discovery record may name for `serviceURL`: it
// must pass CheckSecureURL, use https when the service does (an answer never
// lowers the protection of the address the user gave), and its host must be
// the service's host or lie under the service host's parent domain
// (hsm.example.com admits auth.example.com).
[[nodiscard]] base::Status CheckDiscoveredAuthURL(std::string_view serviceURL, std::string_view authURL);

// A process description for `executable` and `commandLine` (masked here), with
// this program's user and machine; the executable's size and SHA-256 are cached
// per path for the life of the process.
ProcessInfo NewProcessInfo(const std::string& executable, const std::string& commandLine);
// This program's own description, made once.
const ProcessInfo& currentProcessInfo();

// Tidies an error that carries a web page: the text before the page and a short
// sentence in its place.
base::Error cleanHTTPError(const base::Error& err);
bool isUnauthorized(const base::Error& err);

// A body as error texts may quote it: `secrets` (what the request carried) and
// the secret members of a JSON object redacted, control characters replaced,
// at most 256 bytes followed by "..." when cut.
std::string quoteBody(base::ByteSpan body, std::initializer_list<std::string_view> secrets = {});

}  // namespace tolvane::keyring::zolhsm
