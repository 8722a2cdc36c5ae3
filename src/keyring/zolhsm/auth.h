// Sign-in to the remote signing service: the device authorization grant, the
// password exchange, refresh and revocation at the authorization service, the
// service-account JWT bearer grant, service-account keys, opening the browser,
// and the process-wide HTTPS client the flows and service clients share.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "crypto/pubkey.h"
#include "internal/http/httputil.h"

namespace tolvane::keyring::zolhsm {

// The public client of the authorization service and the scope it asks for.
inline constexpr std::string_view kOAuthClientID = "JcbqxxuAxkzymtq";
inline constexpr std::string_view kOAuthScope = "marrowby";
// The token endpoint of the service-account flow when no base address is given.
inline constexpr std::string_view kCloudTokenEndpoint = "https://api.sablewick.cloud/v1/oauth/token/serviceaccount";
// How long device-flow polling lasts when the service names no lifetime.
inline constexpr std::chrono::seconds kDefaultDeviceFlowLifetime{15 * 60};

struct AuthResult {
  std::string AccessToken;   // "access_token"
  std::string RefreshToken;  // "refresh_token"
  int64_t ExpiresIn = 0;     // "expires_in"
  std::string TokenType;     // "token_type"
  std::string AuthMethod;    // "device", "password", "refresh" or "jwt"
  ~AuthResult();
  AuthResult() = default;
  AuthResult(const AuthResult&) = default;
  AuthResult(AuthResult&&) = default;
  AuthResult& operator=(const AuthResult&) = default;
  AuthResult& operator=(AuthResult&&) = default;
};

struct DeviceFlowInfo {
  std::string DeviceCode;               // "device_code"
  std::string UserCode;                 // "user_code"
  std::string VerificationURI;          // "verification_uri"
  std::string VerificationURIComplete;  // "verification_uri_complete"
  int64_t Interval = 0;                 // "interval"; 0 becomes 5
  int64_t ExpiresIn = 0;                // "expires_in"
};

std::shared_ptr<HTTPClient> GetSharedHTTPClient();
void SetSharedHTTPClient(std::shared_ptr<HTTPClient> client);

base::Result<DeviceFlowInfo> StartDeviceFlow(const base::Context& ctx, std::string_view authURL);
// Polls every `interval` seconds (the first request after the first wait) until
// the user approves or refuses, the codes expire, `expiresIn` seconds pass
// (0: kDefaultDeviceFlowLifetime), or `ctx` ends.
base::Result<AuthResult> PollDeviceFlow(const base::Context& ctx, std::string_view authURL,
                                        std::string_view deviceCode, int64_t interval, int64_t expiresIn = 0);
base::Result<AuthResult> AuthenticatePassword(const base::Context& ctx, std::string_view authURL,
                                              std::string_view username, std::string_view password);
base::Result<AuthResult> RefreshToken(const base::Context& ctx, std::string_view authURL,
                                      std::string_view refreshToken);
[[nodiscard]] base::Status RevokeToken(const base::Context& ctx, std::string_view authURL,
                                       std::string_view accessToken);
// `serviceURL` empty: the cloud token endpoint.
base::Result<AuthResult> AuthenticateJWT(const base::Context& ctx, std::string_view serviceURL,
                                         std::string_view clientID, crypto::DigestSigner& key);

// A new P-256 key and its "EC PRIVATE KEY" PEM text.
struct ServiceAccountKey {
  std::shared_ptr<crypto::DigestSigner> Signer;
  base::SecretBytes PEM;
};
base::Result<ServiceAccountKey> GenerateServiceAccountKey();
// The first PEM block: "EC PRIVATE KEY", "RSA PRIVATE KEY" or "PRIVATE KEY".
base::Result<std::shared_ptr<crypto::DigestSigner>> ParsePrivateKeyPEM(base::ByteSpan pem);
base::Result<std::shared_ptr<crypto::DigestSigner>> LoadPrivateKeyPEM(const std::string& path);

// Starts the desktop's URL handler on `url` without waiting for it; an error
// when it cannot start (the caller then prints the address).
[[nodiscard]] base::Status OpenBrowser(const std::string& url);

// ---------------------------------------------------------------------------
// Pieces exposed for tests.

// The signed assertion: header, claims and signature, base64url without "=".
base::Result<std::string> buildJWT(std::string_view clientID, std::string_view audience, crypto::DigestSigner& key);
// "RS256", "ES256", "ES384", "ES512" or "EdDSA" for the key's kind.
base::Result<std::string> jwsAlg(const crypto::PublicKey& pub);
// A DER ECDSA signature as r||s, each left-filled to `size` bytes.
base::Result<base::Bytes> ecdsaJWS(base::ByteSpan der, size_t size);
[[nodiscard]] base::Status validateVerificationURL(std::string_view url);
// "k=v&..." with keys in byte order, as HTML forms encode them.
std::string encodeForm(const std::map<std::string, std::string>& values);

// The wait between device polls; tests replace it to run without sleeping.
using PollSleeper = std::function<base::Status(const base::Context&, std::chrono::milliseconds)>;
void setPollSleeperForTesting(PollSleeper sleeper);

}  // namespace tolvane::keyring::zolhsm
