/*
 * Obtains, renews and revokes access tokens over HTTP, and loads, creates and uses the private
 * keys that sign service-account assertions. Each function that returns tokens builds a Request,
 * hands it to Exchange::send, turns an unexpected status into an error through Exchange::status
 * and reads the tokens with Exchange::decodeAuth. StartDeviceFlow must come before PollDeviceFlow,
 * which needs the device code it returns. AuthenticateJWT signs its assertion through buildJWT,
 * where jwsAlg decides the hash and the signature layout. The shared HTTP client and the poll
 * sleeper are process-wide, each guarded by its own mutex.
 */
#include "keyring/zolhsm/auth.h"

#include "platform/modules/http.h"
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <shared_mutex>
#include <thread>

#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "base/utf8.h"
#include "crypto/memsigner.h"
#include "internal/http/httputil_internal.h"
#include "internal/http/systemproxy.h"
#include "keyring/keyring.h"
#include "keyring/zolhsm/client.h"
#include "platform/browser.h"

namespace tolvane::keyring::zolhsm {

namespace {

// Guards the pointer returned by sharedHTTPClient(), not the client behind it. The accessor does
// no locking, so GetSharedHTTPClient and SetSharedHTTPClient take this mutex around it.
std::shared_mutex sharedHTTPClientMu;
std::shared_ptr<HTTPClient>& sharedHTTPClient() {
  // A function-local static is built on first call, so it works whatever order other static
  // objects are initialised in. It starts null, which flowClient treats as "no shared client set".
  static std::shared_ptr<HTTPClient> c;
  return c;
}

// The flows' client: the shared one, else one with the system's roots and the
// environment's proxies, without trust on first use and without tracing.
std::shared_ptr<HTTPClient> flowClient() {
  // Looked up again for each request, so a client installed with SetSharedHTTPClient while a
  // device flow is polling serves the next poll.
  if (auto c = GetSharedHTTPClient()) return c;
  ProxyFunc proxy = [](const ProxyTarget& t) -> std::optional<std::string> {
    // nullopt means a direct connection: a loopback host names this machine, and a proxy elsewhere
    // would resolve it to itself.
    if (isLoopbackHost(t.Host)) return std::nullopt;
    return envProxy(t);
  };
  return std::make_shared<HTTPClient>(
      std::make_shared<CurlTransport>(std::make_shared<VerifyHook>(nullptr, nullptr), proxy, kRequestTimeout));
}

// Joins base and path with exactly one slash between them, given a path that starts with one:
// "base//" and "/revoke/token" give "base/revoke/token". A path or query already in the base is
// kept as it is.
std::string endpoint(std::string_view base, std::string_view path) {
  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + std::string(path);
}

// Overwrites the characters in place and leaves the length unchanged, so a wiped string is not
// empty and must not be used as a value afterwards.
void wipe(std::string& s) {
  if (!s.empty()) base::Cleanse(s.data(), s.size());
}

// One exchange of a flow, with the flow's words for each failing step.
struct Exchange {
  const char* flow;
  // Takes the request by value because it destroys the contents: after the exchange the body and
  // header values are overwritten. A caller that wants to send again must build a new Request. Any
  // HTTP status counts as success here; checking it is the caller's part.
  base::Result<Response> send(const base::Context& ctx, Request req) const {
    auto st = CheckSecureURL(req.URL);
    if (!st) return base::Errorf("%s: create request: %w", flow, st.error());
    req.MaxResponseBytes = kMaxRecordBytes;
    auto resp = flowClient()->Do(ctx, req);
    // Runs before the result is examined, so a request that failed in transport is cleared as
    // well. Every header value is overwritten, not just credentials.
    if (req.Body) base::Cleanse(req.Body->data(), req.Body->size());
    for (auto& [k, v] : req.Header) base::Cleanse(v.data(), v.size());
    if (!resp) return base::Errorf("%s: request: %w", flow, resp.error());
    // A body cut off at the limit is reported as an error, since parsing its first part would give
    // a misleading JSON error or incomplete data.
    if (resp->Truncated) {
      return base::Errorf("%s: read response: %w",
                          flow, base::Error(base::Sprintf("response body exceeds %d bytes", kMaxRecordBytes)));
    }
    return resp;
  }
  // Builds the error for a status the flow did not expect. A 401 carries ErrNotAuthenticated as a
  // cause, so callers can tell refused credentials from a failing server; a 503 carries no cause.
  // The secret goes to quoteBody together with the body being quoted.
  base::Error status(const Response& r, std::string_view secret = {}) const {
    // The token endpoint refuses bad credentials and grants with 400, 401 or 403.
    std::vector<base::Error> causes;
    if (r.StatusCode == 400 || r.StatusCode == 401 || r.StatusCode == 403) {
      causes.push_back(keyring::ErrNotAuthenticated);
    }
    return base::Error(base::Sprintf("%s: server returned %d: %s", flow, r.StatusCode, quoteBody(r.Body, {secret})),
                       std::move(causes));
  }
  base::Result<AuthResult> decodeAuth(const Response& r, const char* method) const {
    auto j = base::ParseJSON(base::AsText(r.Body), 64);
    if (!j) return base::Errorf("%s: decode response: %w", flow, j.error());
    // A list or a bare string is valid JSON too, but has no named fields to read.
    if (!j->is_object()) return base::Errorf("%s: decode response: %w", flow, base::Error("json: not an object"));
    AuthResult a;
    // All four reads run while the list is being built, before the loop starts; the loop then
    // reports the first failure in list order. Tokens already stored in `a` are wiped by its
    // destructor on that early return.
    for (auto st : {base::GetString(*j, "access_token", a.AccessToken), base::GetString(*j, "refresh_token", a.RefreshToken),
                    base::GetInt64(*j, "expires_in", a.ExpiresIn), base::GetString(*j, "token_type", a.TokenType)}) {
      if (!st) return base::Errorf("%s: decode response: %w", flow, st.error());
    }
    // Set from the flow that ran, not from the response.
    a.AuthMethod = method;
    return a;
  }
};

Request formRequest(std::string url, const std::map<std::string, std::string>& form) {
  Request req;
  req.Method = "POST";
  req.URL = std::move(url);
  req.Header.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  // The form may contain a device code or a signed assertion. The text copy is wiped here, and the
  // copy in req.Body is overwritten by Exchange::send.
  std::string body = encodeForm(form);
  req.Body = base::ToBytes(body);
  wipe(body);
  return req;
}

Request jsonRequest(std::string url, const std::map<std::string, std::string>& fields) {
  Request req;
  req.Method = "POST";
  req.URL = std::move(url);
  req.Header.emplace_back("Content-Type", "application/json");
  std::string body = base::EncodeJSON(base::SortedObject(fields), {.Indent = false});
  req.Body = base::ToBytes(body);
  wipe(body);
  return req;
}

// Waits in slices of at most 50 ms and looks at the context before each, so cancelling a 5 s poll
// interval takes effect after about one slice instead of at its end. The context is checked first
// even for a zero wait. The steady clock keeps changes of the system time from stretching or
// shortening the wait.
base::Status defaultSleep(const base::Context& ctx, std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (true) {
    if (auto e = ctx.Err()) return base::Fail(*e);
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return {};
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
  }
}

// Guards pollSleeper(), which does no locking itself.
std::mutex sleeperMu;
PollSleeper& pollSleeper() {
  static PollSleeper s = defaultSleep;
  return s;
}

}  // namespace

// Each copy of a result wipes its own two tokens when it dies. Strings that callers copy out of it
// are theirs to clear.
AuthResult::~AuthResult() {
  wipe(AccessToken);
  wipe(RefreshToken);
}

std::shared_ptr<HTTPClient> GetSharedHTTPClient() {
  // The pointer is copied while the lock is held, so the caller keeps its client alive even if
  // another thread replaces it straight afterwards. Readers do not block one another.
  std::shared_lock lk(sharedHTTPClientMu);
  return sharedHTTPClient();
}

void SetSharedHTTPClient(std::shared_ptr<HTTPClient> client) {
  std::unique_lock lk(sharedHTTPClientMu);
  // Passing null removes the shared client, and flowClient then builds one per request. Requests
  // already running keep the client they obtained.
  sharedHTTPClient() = std::move(client);
}

void setPollSleeperForTesting(PollSleeper sleeper) {
  std::lock_guard lk(sleeperMu);
  // An empty function restores the real wait; storing it as it is would make the next poll throw
  // std::bad_function_call.
  pollSleeper() = sleeper ? std::move(sleeper) : PollSleeper(defaultSleep);
}

std::string encodeForm(const std::map<std::string, std::string>& values) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const auto& [k, v] : values) {
    // Even an empty key with an empty value writes "=", so `out` is non-empty from the second pair
    // on and the separator is never missed.
    if (!out.empty()) out += '&';
    for (const std::string* s : {&k, &v}) {
      // Works on bytes, so a character of several UTF-8 bytes becomes several escapes. The
      // unsigned type matters: a negative char would make c >> 4 an index before the start of
      // kHex. For '&', 0x26, the two halves are 2 and 6, giving "%26"; "a b&c" becomes "a+b%26c".
      for (unsigned char c : *s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
          out += static_cast<char>(c);
        } else if (c == ' ') {
          out += '+';
        } else {
          out += '%';
          out += kHex[c >> 4];
          out += kHex[c & 15];
        }
      }
      // Comparing addresses tells the key's pass from the value's. An '=' inside either one is
      // escaped as "%3D", so this is the only bare one in a pair.
      if (s == &k) out += '=';
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Device authorization.

base::Status validateVerificationURL(std::string_view url) {
  // The address comes from the server and is meant to be shown to a user or opened in a browser,
  // so it is checked before it leaves StartDeviceFlow. The cheap checks on length and characters
  // come before parsing; 2000 bytes pass and 2001 fail.
  if (url.empty()) return base::Fail(std::string("no verification URL in server response"));
  if (url.size() > 2000) return base::Errorf("verification URL too long (%d bytes)", url.size());
  for (size_t i = 0; i < url.size();) {
    auto [r, n] = base::Utf8DecodeRune(url.substr(i));
    if (r < 0x20 || r == 0x7F) return base::Fail(std::string("verification URL contains control characters"));
    // Advances by at least one byte even when the decoder reports zero, or the loop would not end.
    i += n ? n : 1;
  }
  std::string text(url);
  auto u = platform::http::ParseURL(text, true);
  if (!u) return base::Errorf("invalid verification URL: %w", u.error());
  const std::string& scheme = u->Scheme;
  // The scheme is compared without regard to case, so "HTTPS" is accepted.
  if (base::ToLowerASCII(scheme) != "https") return base::Errorf("verification URL must use https, got %q", scheme);
  if (u->Host.empty()) return base::Fail(std::string("verification URL has no host"));
  // Text before an '@' can be mistaken for the host, so an address with a user name or password is
  // refused.
  if (u->User || u->Password) {
    return base::Fail(std::string("verification URL must not contain embedded credentials"));
  }
  return {};
}

base::Result<DeviceFlowInfo> StartDeviceFlow(const base::Context& ctx, std::string_view authURL) {
  const Exchange ex{"device flow"};
  auto resp = ex.send(ctx, formRequest(endpoint(authURL, "/authorize/device"),
                                       {{"client_id", std::string(kOAuthClientID)}, {"scope", std::string(kOAuthScope)}}));
  if (!resp) return base::Fail(resp.error());
  if (resp->StatusCode != 200) return base::Fail(ex.status(*resp));
  auto j = base::ParseJSON(base::AsText(resp->Body), 64);
  if (!j) return base::Errorf("device flow: decode response: %w", j.error());
  if (!j->is_object()) return base::Errorf("device flow: decode response: %w", base::Error("json: not an object"));
  DeviceFlowInfo info;
  for (auto st : {base::GetString(*j, "device_code", info.DeviceCode), base::GetString(*j, "user_code", info.UserCode),
                  base::GetString(*j, "verification_uri", info.VerificationURI),
                  base::GetString(*j, "verification_uri_complete", info.VerificationURIComplete),
                  base::GetInt64(*j, "interval", info.Interval), base::GetInt64(*j, "expires_in", info.ExpiresIn)}) {
    if (!st) return base::Errorf("device flow: decode response: %w", st.error());
  }
  // Replaces only zero. A negative interval is returned as received, and PollDeviceFlow applies
  // its own default to anything below one.
  if (info.Interval == 0) info.Interval = 5;
  // The complete address wins when the server sends one, and the check applies to the address
  // chosen here.
  const std::string& shown = info.VerificationURIComplete.empty() ? info.VerificationURI : info.VerificationURIComplete;
  if (auto st = validateVerificationURL(shown); !st) return base::Errorf("device flow: %w", st.error());
  return info;
}

// Waits, asks, and repeats while the service answers authorization_pending or slow_down. Any other
// answer ends the flow, and so does a transport error, which is not retried.
base::Result<AuthResult> PollDeviceFlow(const base::Context& ctx, std::string_view authURL,
                                        std::string_view deviceCode, int64_t interval, int64_t expiresIn) {
  const Exchange ex{"device poll"};
  if (interval <= 0) interval = 5;
  const auto lifetime = expiresIn > 0 ? std::chrono::seconds(expiresIn) : kDefaultDeviceFlowLifetime;
  const auto deadline = std::chrono::steady_clock::now() + lifetime;
  std::chrono::milliseconds waited{0};
  PollSleeper sleep;
  {
    // Copied under the lock and called without it, so a long wait does not block
    // setPollSleeperForTesting. A replacement takes effect from the next flow, not in this one.
    std::lock_guard lk(sleeperMu);
    sleep = pollSleeper();
  }
  while (true) {
    // The codes are dead after their lifetime: polling longer only waits.
    auto wait = std::chrono::milliseconds(std::chrono::seconds(interval));
    // Gives up before a wait that would end too late, not after it. With a lifetime of 12 s and an
    // interval of 5 s there are at most two polls, after 5 s and 10 s, as a third would need 15 s.
    // The clock also counts time spent in requests, while `waited` counts requested waits, so the
    // loop still ends when a replaced sleeper returns at once.
    if (waited + wait > lifetime || std::chrono::steady_clock::now() + wait > deadline) {
      return base::ErrorfIs(keyring::ErrNotAuthenticated,
                            "device flow: authorization expired (no approval within %d seconds)",
                            static_cast<int64_t>(lifetime.count()));
    }
    if (auto st = sleep(ctx, wait); !st) return base::Fail(st.error());
    waited += wait;
    // Built anew in each round because send overwrites the body it was given.
    auto resp = ex.send(ctx, formRequest(endpoint(authURL, "/authorize/token"),
                                         {{"client_id", std::string(kOAuthClientID)},
                                          {"device_code", std::string(deviceCode)},
                                          {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}}));
    if (!resp) return base::Fail(resp.error());
    if (resp->StatusCode == 200) return ex.decodeAuth(*resp, "device");
    // Stays empty when the body is not a JSON object or its "error" field cannot be read. No
    // branch below matches then, and the answer is reported by its status.
    std::string code;
    if (auto j = base::ParseJSON(base::AsText(resp->Body), 64); j && j->is_object()) {
      if (!base::GetString(*j, "error", code)) code.clear();
    }
    if (code == "authorization_pending") continue;
    if (code == "slow_down") {
      // The increase lasts for the rest of this flow: after one slow_down an interval of 5 s is 10
      // s, after two it is 15 s.
      interval += 5;
      continue;
    }
    if (code == "access_denied") {
      return base::Fail(
          base::Error("device flow: access denied by user", std::vector<base::Error>{keyring::ErrNotAuthenticated}));
    }
    if (code == "expired_token") {
      return base::Fail(
          base::Error("device flow: authorization expired", std::vector<base::Error>{keyring::ErrNotAuthenticated}));
    }
    return base::Fail(ex.status(*resp, deviceCode));
  }
}

// ---------------------------------------------------------------------------
// Password, refresh, revocation.

base::Result<AuthResult> AuthenticatePassword(const base::Context& ctx, std::string_view authURL,
                                              std::string_view username, std::string_view password) {
  const Exchange ex{"password auth"};
  std::map<std::string, std::string> fields{{"client_id", std::string(kOAuthClientID)},
                                            {"password", std::string(password)},
                                            {"scope", std::string(kOAuthScope)},
                                            {"username", std::string(username)}};
  auto resp = ex.send(ctx, jsonRequest(endpoint(authURL, "/authorize/oauth"), fields));
  // Folds a bad status into `resp`, so both kinds of failure and success pass through the wipe
  // below before the function returns.
  if (resp && resp->StatusCode != 200) resp = base::Fail(ex.status(*resp, password));
  wipe(fields["password"]);
  if (!resp) return base::Fail(resp.error());
  return ex.decodeAuth(*resp, "password");
}

// The same sequence as the password exchange, with the refresh token as the credential. Whether
// the result holds a new refresh token depends on the response; the old one is not carried over
// into it.
base::Result<AuthResult> RefreshToken(const base::Context& ctx, std::string_view authURL,
                                      std::string_view refreshToken) {
  const Exchange ex{"token refresh"};
  std::map<std::string, std::string> fields{{"client_id", std::string(kOAuthClientID)},
                                            {"refresh_token", std::string(refreshToken)}};
  auto resp = ex.send(ctx, jsonRequest(endpoint(authURL, "/authorize/token"), fields));
  if (resp && resp->StatusCode != 200) resp = base::Fail(ex.status(*resp, refreshToken));
  wipe(fields["refresh_token"]);
  if (!resp) return base::Fail(resp.error());
  return ex.decodeAuth(*resp, "refresh");
}

base::Status RevokeToken(const base::Context& ctx, std::string_view authURL, std::string_view accessToken) {
  Request req;
  req.Method = "GET";
  req.URL = endpoint(authURL, "/revoke/token");
  // The token travels in a header, not in the URL. This function sends the request itself instead
  // of using Exchange, so it has to repeat the URL check, the size limit and the wiping of
  // headers.
  req.Header.emplace_back("Authorization", "Bearer " + std::string(accessToken));
  if (auto st = CheckSecureURL(req.URL); !st) return base::Errorf("revoke token: %w", st.error());
  req.MaxResponseBytes = kMaxRecordBytes;
  auto resp = flowClient()->Do(ctx, req);
  for (auto& [k, v] : req.Header) wipe(v);
  if (!resp) return base::Errorf("revoke token: %w", resp.error());
  if (resp->StatusCode != 200) {
    return base::Errorf("revoke token: server returned %d: %s", resp->StatusCode, quoteBody(resp->Body, {accessToken}));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Service accounts.

base::Result<std::string> jwsAlg(const crypto::PublicKey& pub) {
  using K = crypto::PublicKey::Kind;
  // The result is both the "alg" header and the switch buildJWT uses to pick hash and signature
  // size, so a new algorithm here needs a matching branch there.
  switch (pub.kind()) {
    case K::RSA:
      return std::string("RS256");
    case K::Ed25519:
      return std::string("EdDSA");
    case K::ECDSA: {
      char name[80] = {};
      size_t len = 0;
      // Reads the curve's name from the OpenSSL key. The same curve may be reported under its
      // OpenSSL name or its NIST name, hence the pairs compared below.
      if (EVP_PKEY_get_utf8_string_param(pub.evp(), "group", name, sizeof name, &len) != 1) {
        crypto::ClearOpenSSLErrors();
        return base::Errorf("jwt: curve %s has no JWS algorithm; use P-256, P-384 or P-521", "unknown");
      }
      std::string curve(name, len);
      if (curve == "prime256v1" || curve == "P-256") return std::string("ES256");
      if (curve == "secp384r1" || curve == "P-384") return std::string("ES384");
      if (curve == "secp521r1" || curve == "P-521") return std::string("ES512");
      return base::Errorf("jwt: curve %s has no JWS algorithm; use P-256, P-384 or P-521", curve);
    }
    case K::Ed448:
      return base::Errorf("jwt: no JWS algorithm for %s keys", "Ed448");
    case K::MLDSA:
      return base::Errorf("jwt: no JWS algorithm for %s keys", "ML-DSA");
    case K::SLHDSA:
      return base::Errorf("jwt: no JWS algorithm for %s keys", "SLH-DSA");
    case K::ECExtra:
      return base::Errorf("jwt: curve %s has no JWS algorithm; use P-256, P-384 or P-521", pub.ParamSet());
    case K::None:
      break;
  }
  return base::Errorf("jwt: no JWS algorithm for %s keys", "unknown");
}

// DER stores r and s as integers of varying length, while JWS wants two fields of fixed width.
// With size 32, an r of 31 bytes gets one leading zero byte and the result is 64 bytes long
// whatever the values.
base::Result<base::Bytes> ecdsaJWS(base::ByteSpan der, size_t size) {
  const unsigned char* p = der.data();
  crypto::ECDSASigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  // d2i moves p past what it consumed, so the second test rejects extra bytes after the signature.
  if (!sig || p != der.data() + der.size()) {
    crypto::ClearOpenSSLErrors();
    return base::Fail(std::string("jwt: malformed ECDSA signature"));
  }
  const BIGNUM *r = nullptr, *s = nullptr;
  // r and s point into `sig` and are not freed separately.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  base::Bytes out(2 * size);
  // BN_bn2binpad pads on the left and returns -1 when the number does not fit, which means that
  // `size` does not match the key's curve.
  if (BN_bn2binpad(r, out.data(), static_cast<int>(size)) < 0 ||
      BN_bn2binpad(s, out.data() + size, static_cast<int>(size)) < 0) {
    return base::Fail(std::string("jwt: ECDSA signature too long for the curve"));
  }
  return out;
}

base::Result<std::string> buildJWT(std::string_view clientID, std::string_view audience, crypto::DigestSigner& key) {
  auto alg = jwsAlg(key.Public());
  if (!alg) return base::Fail(alg.error());
  base::Json header = base::Json::object();
  header["alg"] = *alg;
  header["typ"] = "JWT";
  // 16 random bytes, 32 hex digits, give each assertion its own identifier, even when two are made
  // in the same second.
  base::Bytes jtiBytes(16);
  if (auto st = crypto::RandomBytes(jtiBytes); !st) return base::Errorf("jwt sign: %w", st.error());
  int64_t iat = base::ToUnix(base::Now());
  base::Json claims = base::Json::object();
  claims["aud"] = std::string(audience);
  // Valid for five minutes from the local clock: an iat of 1000 gives an exp of 1300. A clock that
  // is far off can therefore make a server reject the assertion.
  claims["exp"] = iat + 300;
  claims["iat"] = iat;
  claims["iss"] = std::string(clientID);
  claims["jti"] = base::HexEncode(jtiBytes);
  claims["sub"] = std::string(clientID);
  // Encoded once, and the same text is both signed and returned. Encoding the JSON a second time
  // for the output could change a byte and invalidate the signature.
  std::string input = base::Base64URLEncode(base::AsBytes(base::EncodeJSON(header, {.Indent = false}))) + "." +
                      base::Base64URLEncode(base::AsBytes(base::EncodeJSON(claims, {.Indent = false})));

  base::Result<base::Bytes> sig = base::Bytes{};
  if (*alg == "EdDSA") {
    // Ed25519 hashes internally, so it is given the whole message instead of a digest.
    sig = key.Sign(base::AsBytes(input), crypto::Hash::None);
  } else {
    // SHA-256 serves RS256 and ES256. For RS256 `size` stays 0, which leaves the signature as Sign
    // returned it; only ECDSA signatures need converting from DER.
    crypto::Hash h = crypto::Hash::SHA256;
    size_t size = 0;
    if (*alg == "ES256") size = 32;
    if (*alg == "ES384") h = crypto::Hash::SHA384, size = 48;
    // A 521-bit number needs 66 bytes, as 65 bytes hold only 520 bits. An ES512 signature is thus
    // 132 bytes, not 128.
    if (*alg == "ES512") h = crypto::Hash::SHA512, size = 66;
    auto digest = crypto::Digest(h, base::AsBytes(input));
    if (!digest) return base::Errorf("jwt sign: %w", digest.error());
    sig = key.Sign(*digest, h);
    if (sig && size) sig = ecdsaJWS(*sig, size);
  }
  if (!sig) return base::Errorf("jwt sign: %w", sig.error());
  return input + "." + base::Base64URLEncode(*sig);
}

base::Result<AuthResult> AuthenticateJWT(const base::Context& ctx, std::string_view serviceURL,
                                         std::string_view clientID, crypto::DigestSigner& key) {
  const Exchange ex{"jwt auth"};
  std::string url = serviceURL.empty() ? std::string(kCloudTokenEndpoint)
                                       : endpoint(serviceURL, "/v1/oauth/token/serviceaccount");
  // The assertion names the one endpoint it is meant for, so another service
  // that receives it cannot use it.
  auto jwt = buildJWT(clientID, url, key);
  if (!jwt) return base::Errorf("jwt auth: build token: %w", jwt.error());
  std::map<std::string, std::string> form{{"assertion", *jwt},
                                          {"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}};
  auto resp = ex.send(ctx, formRequest(url, form));
  // Must run before the two wipes below, because status reads the assertion while it builds the
  // error.
  if (resp && resp->StatusCode != 200) resp = base::Fail(ex.status(*resp, *jwt));
  wipe(form["assertion"]);
  wipe(*jwt);
  if (!resp) return base::Fail(resp.error());
  return ex.decodeAuth(*resp, "jwt");
}

// ---------------------------------------------------------------------------
// Keys.

namespace {

// Reasons parseKey can fail, kept apart from any wording so that ParsePrivateKeyPEM and
// LoadPrivateKeyPEM can each phrase the error with their own prefix.
enum class KeyFault { None, NoBlock, Type, NotSigning, Parser };

// `signer` is set exactly when `fault` is None. `detail` is filled for Type and Parser only.
struct ParsedKey {
  std::shared_ptr<crypto::DigestSigner> signer;
  KeyFault fault = KeyFault::None;
  std::string detail;  // the PEM type, or the parser's error
};

ParsedKey parseKey(base::ByteSpan pem) {
  ParsedKey out;
  crypto::BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Text before the first BEGIN line is skipped, and blocks after the first are not read. Empty
  // input ends here as NoBlock.
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    crypto::ClearOpenSSLErrors();
    out.fault = KeyFault::NoBlock;
    return out;
  }
  std::string type(name);
  OPENSSL_free(name);
  OPENSSL_free(header);
  // The d2i calls advance p, so `data` keeps the start of the buffer for the release further down.
  const unsigned char* p = data;
  crypto::PKeyPtr key;
  if (type == "EC PRIVATE KEY") {
    key.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
    if (!key) out.detail = "x509: failed to parse EC private key";
  } else if (type == "RSA PRIVATE KEY") {
    key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
    if (!key) out.detail = "x509: failed to parse PKCS#1 RSA private key";
  } else if (type == "PRIVATE KEY") {
    // PKCS#8 wraps the key together with its algorithm, so it is unpacked in two steps and the key
    // type comes from the content, not from the PEM label.
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, crypto::Deleter<PKCS8_PRIV_KEY_INFO_free>> p8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
    if (p8) key.reset(EVP_PKCS82PKEY(p8.get()));
    if (!key) out.detail = "x509: failed to parse PKCS#8 private key";
  } else {
    // An "ENCRYPTED PRIVATE KEY" block lands here as well, as nothing in this function takes a
    // passphrase.
    out.fault = KeyFault::Type;
    out.detail = type;
  }
  // The buffer holds the decoded private key, so it is cleared before being freed. This has to
  // follow the parsing, which reads from it, and is reached on every branch above. The PEM name
  // and header are released with a plain free.
  OPENSSL_clear_free(data, static_cast<size_t>(len));
  // Failed parses leave entries in the thread's OpenSSL error queue, which a later, unrelated call
  // could report as its own.
  crypto::ClearOpenSSLErrors();
  if (out.fault != KeyFault::None) return out;
  if (!key) {
    out.fault = KeyFault::Parser;
    return out;
  }
  out.signer = std::shared_ptr<crypto::DigestSigner>(crypto::NewMemorySigner(std::move(key)));
  if (!out.signer) out.fault = KeyFault::NotSigning;
  return out;
}

}  // namespace

base::Result<std::shared_ptr<crypto::DigestSigner>> ParsePrivateKeyPEM(base::ByteSpan pem) {
  ParsedKey k = parseKey(pem);
  switch (k.fault) {
    case KeyFault::None:
      return k.signer;
    case KeyFault::NoBlock:
      return base::Fail(std::string("parse key: no PEM block found"));
    case KeyFault::Type:
      return base::ErrorfIs(ErrUnsupported, "parse key: unsupported PEM type %q", k.detail);
    case KeyFault::NotSigning:
      return base::Fail(std::string("parse key: not a signing key"));
    case KeyFault::Parser:
      break;
  }
  // The parser's text already starts with "x509:", and is returned here without the "parse key:"
  // prefix.
  return base::Fail(k.detail);
}

base::Result<std::shared_ptr<crypto::DigestSigner>> LoadPrivateKeyPEM(const std::string& path) {
  auto data = base::ReadFileLimited(path, kMaxRecordBytes);
  if (!data) return base::Errorf("load key: %w", data.error());
  base::SecretBytes pem{base::ByteSpan(*data)};
  // The file's contents now live in `pem`, so the plain buffer is cleared before parsing, ahead of
  // every return below.
  base::Cleanse(data->data(), data->size());
  ParsedKey k = parseKey(pem);
  switch (k.fault) {
    case KeyFault::None:
      return k.signer;
    case KeyFault::NoBlock:
      return base::Fail(std::string("load key: no PEM block found"));
    case KeyFault::Type:
      return base::ErrorfIs(ErrUnsupported, "load key: unsupported PEM type %q", k.detail);
    case KeyFault::NotSigning:
      return base::Fail(std::string("load key: not a signing key"));
    case KeyFault::Parser:
      break;
  }
  return base::Errorf("load key: %w", base::Error(k.detail));
}

base::Result<ServiceAccountKey> GenerateServiceAccountKey() {
  crypto::PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return base::Errorf("generate key: %w", crypto::OpenSSLError("EC key generation failed"));
  // Uses a secure-memory BIO, because the PEM text written to it is an unencrypted private key.
  // The traditional format yields the "EC PRIVATE KEY" label that parseKey accepts, so the text
  // can be loaded again.
  crypto::BIOPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Errorf("marshal key: %w", crypto::OpenSSLError("SEC 1 encoding failed"));
  }
  char* p = nullptr;
  // p points into memory owned by `bio`, so the PEM bytes have to be taken before it goes out of
  // scope.
  long n = BIO_get_mem_data(bio.get(), &p);
  ServiceAccountKey out;
  out.PEM = base::SecretBytes(base::ByteSpan(reinterpret_cast<const uint8_t*>(p), static_cast<size_t>(n)));
  // Comes last because it gives `key` away; the PEM encoding above still needs it.
  out.Signer = std::shared_ptr<crypto::DigestSigner>(crypto::NewMemorySigner(std::move(key)));
  return out;
}

// Passes the address on without checking it. For device sign-in, the checks were made in
// StartDeviceFlow on the address it selected.
base::Status OpenBrowser(const std::string& url) { return platform::OpenURL(url); }

}  // namespace tolvane::keyring::zolhsm
