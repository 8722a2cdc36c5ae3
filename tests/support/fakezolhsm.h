// A local stand-in for the remote signing service and its authorization
// service, on 127.0.0.1 (https with a certificate of its own root, or plain
// http). It holds real keys, so every signature it returns verifies, and it can
// be told to misbehave. Requests are logged as they arrived.
//
// Service (under URL()):
//   GET  /zolhsm/api/ishsm           discovery: JSON record, a 200 web page or 404
//   POST /zolhsm/api/getobjects      every key: private, public and certificate records
//   POST /zolhsm/api/getchain        leaf with "Intermediates" and "Root" (rsa-2048)
//   POST /zolhsm/api/getgpgpublickey OpenPGP key of the keys of environment 1
//   POST /zolhsm/api/storeobject     replaces a key's material (PKCS#12 + password, or PKCS#8)
//   POST /zolhsm/api/{sign,decrypt,derive}
//   POST /v1/oauth/token/serviceaccount   JWT bearer grant (form: assertion, grant_type)
// Authorization service (under AuthURL()):
//   POST /authorize/device   POST /authorize/token (device poll as a form, refresh as JSON)
//   POST /authorize/oauth (password, JSON)   GET /revoke/token (bearer)
// API requests other than discovery need "Authorization: Bearer <issued token>"
// or "Kmzo-Api-Key: <added key>", else 401. Request JSON is read with keys
// matched without regard to case.
//
// Keys (KeyId, KeyContext, kind, environment): "rsa-2048" (RSA 2048, certificate
// under an intermediate and a root; decrypts), "p256"/"k1" (P-256, self-signed
// certificate, OpenPGP key, env 1; derives), "p384" (P-384; derives), "bp256"
// (brainpoolP256r1; derives), "ed25519" (Ed25519, OpenPGP key, env 1),
// "mldsa65" (ML-DSA-65, pure and pre-hash), and "root-ca" (a certificate alone).
// A stored key of another kind (also ML-DSA and SLH-DSA PKCS#8) changes the
// kind of the key it replaces.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/json.h"

namespace tolvane::testing {

class FakeZolhsm {
 public:
  struct Options {
    bool HTTPS = true;
    // Where the https certificate files go; required for HTTPS.
    std::string Dir;
    // More host names the https certificate names (made-up names that only a
    // test's proxy resolves).
    std::vector<std::string> DNSNames{};
  };
  explicit FakeZolhsm(Options o);
  ~FakeZolhsm();
  FakeZolhsm(const FakeZolhsm&) = delete;
  FakeZolhsm& operator=(const FakeZolhsm&) = delete;

  // "https://127.0.0.1:<port>" (or http), without a trailing "/".
  std::string URL() const;
  // URL() + "/zolauth".
  std::string AuthURL() const;
  // The absolute URL service-account assertions must name as "aud".
  std::string TokenEndpoint() const;
  // The root of the server's certificate (PEM file), for https clients.
  std::string CAFile() const;

  // ---- discovery
  enum class Discovery { JSON, HTML, NotFound };
  // The record answered in JSON mode; by default {"timestamp":..., "pks":...,
  // "supportsServiceAccounts":true, "supportsKmzoApiKey":true} without "zolauth".
  void SetDiscovery(Discovery mode, base::Json record = nullptr);

  // ---- credentials
  // A new access token that the service accepts.
  std::string IssueAccessToken();
  // A new refresh token that the token endpoint accepts.
  std::string IssueRefreshToken();
  void AddAPIKey(const std::string& key);
  void AddUser(const std::string& name, const std::string& password);
  // Every access token issued so far stops working (API calls answer 401).
  void ExpireAccessTokens();
  // A refresh answers a new refresh token (and the old one dies).
  void SetRotateRefreshToken(bool rotate);
  // Assertions from `clientID` are checked against `publicKey`.
  void RegisterServiceAccount(const std::string& clientID, EVP_PKEY* publicKey);
  // Status of a successful revocation: 200 (default) or 204.
  void SetRevokeStatus(int status);
  // Answers of the device poll before it succeeds, each an RFC 8628 error code
  // ("authorization_pending", "slow_down", "access_denied", "expired_token", or
  // any other text, answered as {"error": text} with status 400).
  void SetDeviceScript(std::vector<std::string> steps);
  // Replaces the device authorization answer (tests of its checks); its
  // "device_code", when it has one, is the code polls must carry.
  void SetDeviceAnswer(base::Json answer);
  // The "interval" of the device authorization answer (default 5 seconds).
  void SetDeviceInterval(int seconds);
  // Renewals answered by the token endpoint (refresh grants and service-account
  // assertions that succeeded).
  int Renewals() const;
  // The last service-account assertion received.
  std::string LastAssertion() const;
  // Whether `token` is an access token the service accepts now.
  bool TokenValid(const std::string& token) const;

  // ---- faults
  struct Fault {
    int Times = 1;  // requests it applies to; -1: every one
    std::chrono::milliseconds Delay{0};  // before answering; alone it changes nothing else
    int Status = 0;                      // answer this status with Body
    std::string Body{};
    std::string ContentType = "application/json";
    bool TryLater = false;  // {"Success":false,"TryLater":true}
    std::string Error{};    // {"Success":false,"Error":Error}
  };
  // For one path as the log shows it ("/zolhsm/api/sign", "/zolauth/authorize/token")
  // or "*" for every path. A later fault on the same path waits its turn.
  void Inject(const std::string& path, Fault f);
  void ClearFaults();

  // ---- answers
  // ECDSA signatures as fixed-width r||s instead of DER.
  void SetECDSARaw(bool raw);
  // Object listings with every key in lower case.
  void SetLowercaseKeys(bool lower);
  // What a sign answer carries: the honest signature, one made by another key of
  // the same kind, the honest one cut in half, with 16 bytes more, or all zeros.
  enum class SignatureMode { Honest, OtherKey, Truncated, Padded, Zeros };
  void SetSignatureMode(SignatureMode mode);
  // Key labels as listed: keyID -> label (e.g. with terminal control bytes).
  void SetLabel(const std::string& keyID, const std::string& label);
  // `n` more RSA keys, each with a certificate, listed after the usual ones.
  void AddListedKeys(int n);

  // ---- keys, to check what the service returns
  std::vector<std::string> KeyIDs() const;
  // SubjectPublicKeyInfo PEM ("" for ML-DSA); the raw ML-DSA public key.
  std::string PublicKeyPEM(const std::string& keyID) const;
  std::string MLDSAPublicKey(const std::string& keyID) const;
  // Certificates of a key as DER, leaf first; empty when none.
  std::vector<std::string> ChainDER(const std::string& keyID) const;
  // Storeobject requests that replaced a key's material.
  int Stores() const;

  // ---- request log
  struct LoggedRequest {
    std::string Method;
    std::string Path;
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body{};
    int Status = 0;
    // The first header named `name` (any case), or "".
    std::string Header(std::string_view name) const;
  };
  std::vector<LoggedRequest> Requests() const;
  std::vector<LoggedRequest> Requests(std::string_view path) const;
  int Count(std::string_view path) const;
  void ClearLog();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace tolvane::testing
