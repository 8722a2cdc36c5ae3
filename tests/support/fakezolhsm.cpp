/*
 * Runs an in-process HTTP or HTTPS fake of a key service together with its OAuth sign-in
 * endpoints. Each request enters State::handle, which plays an injected fault or passes it to
 * route, and then logs it with the status it got. The sign-in handlers put the tokens they issue
 * into sets in State, and api() accepts key operations only with such a token or a registered API
 * key. One mutex guards the changing state: handlers run with it already held and must not lock it
 * again, while the public methods that set or read that state take it themselves.
 */
#include "support/fakezolhsm.h"

#include <openssl/rand.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "crypto/hash.h"
#include "support/fakezolhsm_keys.h"
#include "support/localserver.h"
#include "support/pki.h"

namespace tolvane::testing {

namespace {

using fakehsm::HeldKey;

// Twelve random bytes become 24 hex digits, so "at-" yields a 27-character token that will not
// collide with earlier ones.
std::string randomText(std::string_view prefix) {
  uint8_t b[12];
  RAND_bytes(b, sizeof b);
  return std::string(prefix) + base::HexEncode(base::ByteSpan(b, sizeof b));
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form encoding: "a%2Fb+c" becomes "a/b c", as 2 << 4 | 15 is 47, the slash. An incomplete
// or non-hex escape such as "%4" or "%zz" is copied unchanged.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) << 4 | hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits before unescaping, so an encoded "&" or "=" inside a value survives. Parts without "="
// are dropped, and a repeated name keeps its last value.
std::map<std::string, std::string> parseForm(std::string_view body) {
  std::map<std::string, std::string> out;
  for (const std::string& part : base::Split(body, "&")) {
    size_t eq = part.find('=');
    if (eq == std::string::npos) continue;
    out[unescape(std::string_view(part).substr(0, eq))] = unescape(std::string_view(part).substr(eq + 1));
  }
  return out;
}

// A missing member and one that is not a string both read as empty, so callers need a single check
// for either.
std::string jsonStr(const base::Json& j, std::string_view k) {
  const base::Json* v = base::FindKeyFold(j, k);
  return v && v->is_string() ? v->get<std::string>() : "";
}

void reply(httplib::Response& res, int status, const base::Json& body) {
  res.status = status;
  res.set_content(base::EncodeJSON(body, {.Indent = false}), "application/json");
}

base::Json oauthError(std::string_view code, std::string_view description = {}) {
  base::Json o = base::Json::object();
  o["error"] = std::string(code);
  if (!description.empty()) o["error_description"] = std::string(description);
  return o;
}

// The service's own error shape. api() sends it with status 200 when an operation fails, so a
// client has to look at Success and not just at the HTTP status.
base::Json failure(std::string_view why) {
  base::Json o = base::Json::object();
  o["Success"] = false;
  o["Error"] = std::string(why);
  return o;
}

base::Json success() {
  base::Json o = base::Json::object();
  o["Success"] = true;
  return o;
}

// The JWS algorithm a registered key must use.
std::string algFor(EVP_PKEY* k) {
  switch (EVP_PKEY_get_id(k)) {
    case EVP_PKEY_RSA:
      return "RS256";
    case EVP_PKEY_ED25519:
      return "EdDSA";
    case EVP_PKEY_EC: {
      char name[80] = {};
      size_t len = 0;
      EVP_PKEY_get_utf8_string_param(k, "group", name, sizeof name, &len);
      std::string g(name, len);
      if (g == "prime256v1") return "ES256";
      if (g == "secp384r1") return "ES384";
      if (g == "secp521r1") return "ES512";
      return "";
    }
    default:
      return "";
  }
}

// Checks a JWS signature over the encoded text. For EdDSA md stays null, because Ed25519 takes no
// separate digest and works only through the one-shot EVP_DigestVerify.
bool verifyJWS(EVP_PKEY* key, const std::string& alg, std::string_view input, base::Bytes sig) {
  const EVP_MD* md = nullptr;
  size_t half = 0;
  if (alg == "RS256") md = EVP_sha256();
  if (alg == "ES256") md = EVP_sha256(), half = 32;
  if (alg == "ES384") md = EVP_sha384(), half = 48;
  // 521 bits round up to 66 bytes for each number, so an ES512 signature must be exactly 132
  // bytes.
  if (alg == "ES512") md = EVP_sha512(), half = 66;
  if (half) {
    if (sig.size() != 2 * half) return false;
    // JWS carries an ECDSA signature as r and s side by side at fixed width, while OpenSSL
    // verifies the DER form, so it is rebuilt here.
    crypto::ECDSASigPtr es(ECDSA_SIG_new());
    // ECDSA_SIG_set0 takes ownership of both numbers; es frees them, and nothing else may.
    ECDSA_SIG_set0(es.get(), BN_bin2bn(sig.data(), static_cast<int>(half), nullptr),
                   BN_bin2bn(sig.data() + half, static_cast<int>(half), nullptr));
    sig = crypto::EncodeDER(i2d_ECDSA_SIG, es.get());
  }
  crypto::MDCtxPtr ctx(EVP_MD_CTX_new());
  bool ok = EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(input.data()),
                             input.size()) == 1;
  // A failed verification leaves entries in the thread's OpenSSL error queue, where a later call
  // on this thread could mistake them for its own.
  crypto::ClearOpenSSLErrors();
  return ok;
}

}  // namespace

// Everything the request handlers share with the public methods. opts, srv and the certificates
// are set up in the constructor and read without the lock; the fields below mu need it.
struct FakeZolhsm::State {
  Options opts;
  KeyCert ca, leaf;
  std::unique_ptr<LocalServer> srv;

  mutable std::mutex mu;
  std::vector<std::shared_ptr<HeldKey>> keys;
  Discovery discovery = Discovery::JSON;
  // Null means that discover() builds a default record from the current URL.
  base::Json record;
  std::set<std::string> access, apiKeys, refresh;
  std::map<std::string, std::string> users;
  std::map<std::string, crypto::PKeyPtr> accounts;
  bool rotate = false;
  int revokeStatus = 200;
  // Errors still to be given to device-code polls, one per poll, before tokens are issued.
  std::deque<std::string> deviceScript;
  base::Json deviceAnswer;
  // Only the latest device sign-in is tracked: a new one replaces this code, and a successful poll
  // clears it.
  std::string deviceCode;
  int deviceInterval = 5;
  // renewals counts accepted refresh-token and service-account grants, not device or password
  // sign-ins. stores counts only successful storeobject calls.
  int renewals = 0, stores = 0;
  std::string lastAssertion;
  std::map<std::string, std::deque<Fault>> faults;
  bool ecdsaRaw = false, lower = false;
  SignatureMode sigMode = SignatureMode::Honest;
  std::vector<LoggedRequest> log;

  std::string url() const {
    return std::string(opts.HTTPS ? "https" : "http") + "://127.0.0.1:" + std::to_string(srv->port());
  }
  std::string tokenEndpoint() const { return url() + "/v1/oauth/token/serviceaccount"; }

  // An empty KeyContext matches any context, so the first key with the ID wins. Callers must hold
  // mu.
  std::shared_ptr<HeldKey> find(const base::Json& req) {
    std::string id = jsonStr(req, "KeyId"), ctx = jsonStr(req, "KeyContext");
    for (auto& k : keys) {
      if (k->keyId == id && (ctx.empty() || ctx == k->keyContext)) return k;
    }
    return nullptr;
  }

  // Faults queued for the exact path go before those under "*". With Times 2 a fault is returned
  // twice, going 2 to 1 to 0, and is then removed. With Times 0 or less it never runs out and
  // hides whatever is queued behind it.
  std::optional<Fault> takeFault(const std::string& path) {
    for (const std::string& p : {path, std::string("*")}) {
      auto it = faults.find(p);
      if (it == faults.end() || it->second.empty()) continue;
      // Copied first, since the next line may remove the entry from the queue.
      Fault f = it->second.front();
      if (it->second.front().Times > 0 && --it->second.front().Times == 0) it->second.pop_front();
      return f;
    }
    return std::nullopt;
  }

  bool authorized(const httplib::Request& req) {
    std::string auth = req.get_header_value("Authorization");
    if (auth.starts_with("Bearer ") && access.count(auth.substr(7))) return true;
    std::string key = req.get_header_value("Kmzo-Api-Key");
    return !key.empty() && apiKeys.count(key);
  }

  // Registers what it issues, so the access token works in api() at once. Callers must hold mu.
  base::Json tokens(bool withRefresh) {
    base::Json o = base::Json::object();
    std::string at = randomText("at-");
    access.insert(at);
    o["access_token"] = at;
    o["token_type"] = "Bearer";
    o["expires_in"] = 3600;
    if (withRefresh) {
      std::string rt = randomText("rt-");
      refresh.insert(rt);
      o["refresh_token"] = rt;
    }
    return o;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    std::optional<Fault> fault;
    {
      std::lock_guard lk(mu);
      fault = takeFault(req.path);
    }
    // Sleeps with the lock released, so one delayed answer doesn't stall other requests or the
    // test's own calls. A fault that has only a delay then falls through to route() and gets the
    // normal answer.
    if (fault && fault->Delay.count() > 0) std::this_thread::sleep_for(fault->Delay);
    {
      std::lock_guard lk(mu);
      // A status takes precedence over TryLater and Error when a fault sets several of them.
      if (fault && fault->Status) {
        res.status = fault->Status;
        res.set_content(fault->Body, fault->ContentType);
      } else if (fault && (fault->TryLater || !fault->Error.empty())) {
        base::Json o = failure(fault->Error);
        // failure() always adds Error, so it is taken out again when the fault names none, leaving
        // Success and TryLater.
        if (fault->Error.empty()) o.erase("Error");
        if (fault->TryLater) o["TryLater"] = true;
        reply(res, 200, o);
      } else {
        route(req, res);
      }
      LoggedRequest l;
      l.Method = req.method;
      l.Path = req.path;
      for (const auto& [k, v] : req.headers) {
        // httplib adds these entries itself to describe the connection; the client did not send
        // them.
        if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
        l.Headers.emplace_back(k, v);
      }
      l.Body = req.body;
      // Logged after the answer is made, so the entry holds the final status, including one from
      // an injected fault.
      l.Status = res.status;
      log.push_back(std::move(l));
    }
  }

  // The operation name is what follows the 12 characters of "/zolhsm/api/", so "/zolhsm/api/sign"
  // calls api() with "sign". Discovery needs no credentials. A known path with the wrong method
  // also ends in the 404 below.
  void route(const httplib::Request& req, httplib::Response& res) {
    const std::string& p = req.path;
    if (p == "/zolhsm/api/ishsm" && req.method == "GET") return discover(res);
    if (p.starts_with("/zolhsm/api/") && req.method == "POST") return api(p.substr(12), req, res);
    if (p == "/v1/oauth/token/serviceaccount" && req.method == "POST") return serviceAccount(req, res);
    if (p == "/zolauth/authorize/device" && req.method == "POST") return device(req, res);
    if (p == "/zolauth/authorize/token" && req.method == "POST") return token(req, res);
    if (p == "/zolauth/authorize/oauth" && req.method == "POST") return password(req, res);
    if (p == "/zolauth/revoke/token" && req.method == "GET") return revoke(req, res);
    res.status = 404;
    res.set_content("<html><body><h1>404 Not Found</h1></body></html>", "text/html");
  }

  void discover(httplib::Response& res) {
    if (discovery == Discovery::HTML) {
      res.status = 200;
      res.set_content("<!DOCTYPE html><html><head><title>Welcome</title></head><body>It works</body></html>",
                      "text/html");
      return;
    }
    if (discovery == Discovery::NotFound) {
      res.status = 404;
      res.set_content("404 page not found", "text/plain");
      return;
    }
    base::Json r = record;
    if (r.is_null()) {
      r = base::Json::object();
      r["timestamp"] = url() + "/tsa";
      r["pks"] = url() + "/pks";
      r["supportsServiceAccounts"] = true;
      r["supportsKmzoApiKey"] = true;
    }
    reply(res, 200, r);
  }

  // Checks run in a fixed order: credentials, body, then key. An unknown operation on an unknown
  // key is therefore answered "key not found" and not 404.
  void api(const std::string& op, const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req)) {
      res.status = 401;
      res.set_content("{\"message\":\"Unauthorized\"}", "application/json");
      return;
    }
    auto body = base::ParseJSON(req.body, 64);
    if (!body || !body->is_object()) return reply(res, 400, failure("request is not a JSON object"));
    // Handled before the key lookup because a listing request names no key.
    if (op == "getobjects") {
      base::Json o = fakehsm::ObjectsResponse(keys);
      return reply(res, 200, lower ? fakehsm::LowerKeys(o) : o);
    }
    auto key = find(*body);
    if (!key) return reply(res, 200, failure("key not found"));
    if (op == "getchain") return reply(res, 200, fakehsm::ChainResponse(*key));
    if (op == "getgpgpublickey") {
      base::Json o = success();
      // Left out for a key without OpenPGP data, while the answer still reports success.
      if (!key->gpg.empty()) o["PublicKey"] = base::Base64Encode(key->gpg);
      return reply(res, 200, o);
    }
    fakehsm::OpResult r;
    if (op == "sign") {
      r = sigMode == SignatureMode::OtherKey ? fakehsm::SignWithOtherKey(*key, *body, ecdsaRaw)
                                             : fakehsm::Sign(*key, *body, ecdsaRaw);
      // The damaged modes change only a successful result. A 256-byte signature becomes 128 bytes
      // when truncated and 272 when padded. Zeros keeps the length, so a length check alone can't
      // tell it from a real one.
      if (r.ok && sigMode == SignatureMode::Truncated) r.result.resize(r.result.size() / 2);
      if (r.ok && sigMode == SignatureMode::Padded) r.result.insert(r.result.end(), 16, 0);
      if (r.ok && sigMode == SignatureMode::Zeros) r.result.assign(r.result.size(), 0);
    } else if (op == "decrypt") {
      r = fakehsm::Decrypt(*key, *body);
    } else if (op == "derive") {
      r = fakehsm::Derive(*key, *body);
    } else if (op == "storeobject") {
      r = fakehsm::Store(*key, *body);
      if (r.ok) stores++;
      // Returns here because a store has no ResultData to send.
      return reply(res, 200, r.ok ? success() : failure(r.error));
    } else {
      res.status = 404;
      res.set_content("unknown operation", "text/plain");
      return;
    }
    if (!r.ok) return reply(res, 200, failure(r.error));
    base::Json o = success();
    o["ResultData"] = base::Base64Encode(r.result);
    reply(res, 200, o);
  }

  bool goodClient(const std::string& id, const std::string& scope) {
    return id == "JcbqxxuAxkzymtq" && scope == "marrowby";
  }

  void device(const httplib::Request& req, httplib::Response& res) {
    auto form = parseForm(req.body);
    if (req.get_header_value("Content-Type") != "application/x-www-form-urlencoded" ||
        !goodClient(form["client_id"], form["scope"])) {
      return reply(res, 400, oauthError("invalid_client"));
    }
    deviceCode = randomText("dc-");
    // An answer set by the test replaces the default one whole. If it carries a device_code, that
    // code is adopted below so that token() recognises the client's later polls.
    base::Json o = deviceAnswer;
    if (o.is_null()) {
      // The page the user opens; the client never fetches it, so it is https
      // even when the fake speaks http.
      std::string page = "https://127.0.0.1:" + std::to_string(srv->port()) + "/device";
      o = base::Json::object();
      o["device_code"] = deviceCode;
      o["user_code"] = "WDJB-MJHT";
      o["verification_uri"] = page;
      o["verification_uri_complete"] = page + "?user_code=WDJB-MJHT";
      o["expires_in"] = 600;
      o["interval"] = deviceInterval;
    } else if (std::string dc = jsonStr(o, "device_code"); !dc.empty()) {
      deviceCode = dc;
    }
    reply(res, 200, o);
  }

  // The content type picks the grant: a form body is a device-code poll, and anything else is read
  // as a JSON refresh request.
  void token(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Content-Type") == "application/x-www-form-urlencoded") {
      auto form = parseForm(req.body);
      if (form["grant_type"] != "urn:ietf:params:oauth:grant-type:device_code" ||
          form["client_id"] != "JcbqxxuAxkzymtq") {
        return reply(res, 400, oauthError("unsupported_grant_type"));
      }
      // The test for empty matters: deviceCode is empty before any sign-in and after a finished
      // one, and a poll without a code would otherwise match it.
      if (form["device_code"].empty() || form["device_code"] != deviceCode) {
        return reply(res, 400, oauthError("invalid_grant", "unknown device code"));
      }
      // Each poll uses up one step. With the script "authorization_pending", "slow_down" the first
      // two polls get those errors and the third gets tokens.
      if (!deviceScript.empty()) {
        std::string step = deviceScript.front();
        deviceScript.pop_front();
        return reply(res, 400, oauthError(step));
      }
      // A code works once; polling with it again gives invalid_grant.
      deviceCode.clear();
      return reply(res, 200, tokens(true));
    }
    auto body = base::ParseJSON(req.body, 16);
    if (!body || !body->is_object() || jsonStr(*body, "client_id") != "JcbqxxuAxkzymtq") {
      return reply(res, 400, oauthError("invalid_request"));
    }
    std::string rt = jsonStr(*body, "refresh_token");
    if (!refresh.count(rt)) return reply(res, 400, oauthError("invalid_grant", "refresh token not known"));
    renewals++;
    // Without rotation the answer has no refresh_token and the client must keep the one it has.
    // With rotation the old one is erased and a new one is sent, so using the old one again fails.
    if (!rotate) {
      base::Json o = tokens(false);
      return reply(res, 200, o);
    }
    refresh.erase(rt);
    reply(res, 200, tokens(true));
  }

  void password(const httplib::Request& req, httplib::Response& res) {
    auto body = base::ParseJSON(req.body, 16);
    if (!body || !body->is_object() || !goodClient(jsonStr(*body, "client_id"), jsonStr(*body, "scope"))) {
      return reply(res, 400, oauthError("invalid_request"));
    }
    auto it = users.find(jsonStr(*body, "username"));
    // An unknown user and a wrong password get the same answer.
    if (it == users.end() || it->second != jsonStr(*body, "password")) {
      return reply(res, 401, oauthError("invalid_grant", "wrong user name or password"));
    }
    reply(res, 200, tokens(true));
  }

  void revoke(const httplib::Request& req, httplib::Response& res) {
    std::string auth = req.get_header_value("Authorization");
    // The erase both checks and revokes the token, so a second revocation gets 401. The token is
    // gone even when revokeStatus reports a failure.
    if (!auth.starts_with("Bearer ") || !access.erase(auth.substr(7))) {
      return reply(res, 401, oauthError("invalid_token"));
    }
    res.status = revokeStatus;
  }

  void serviceAccount(const httplib::Request& req, httplib::Response& res) {
    auto form = parseForm(req.body);
    if (req.get_header_value("Content-Type") != "application/x-www-form-urlencoded" ||
        form["grant_type"] != "urn:ietf:params:oauth:grant-type:jwt-bearer") {
      return reply(res, 400, oauthError("unsupported_grant_type"));
    }
    // Kept before it is checked, so LastAssertion() also shows a refused one.
    lastAssertion = form["assertion"];
    std::string why = checkAssertion(lastAssertion);
    if (!why.empty()) return reply(res, 400, oauthError("invalid_grant", why));
    renewals++;
    reply(res, 200, tokens(false));
  }

  // Returns the reason for refusal, or an empty string when the assertion is accepted. The first
  // check that fails decides the text, which the client receives as error_description.
  std::string checkAssertion(const std::string& jwt) {
    auto parts = base::Split(jwt, ".");
    if (parts.size() != 3) return "not a JWS compact serialisation";
    auto h = base::Base64URLDecode(parts[0]);
    auto c = base::Base64URLDecode(parts[1]);
    auto sig = base::Base64URLDecode(parts[2]);
    if (!h || !c || !sig) return "bad base64url";
    auto header = base::ParseJSON(base::AsText(*h), 8);
    auto claims = base::ParseJSON(base::AsText(*c), 8);
    if (!header || !claims || !header->is_object() || !claims->is_object()) return "bad JSON";
    if ((*header)["typ"] != "JWT") return "typ is not JWT";
    std::string iss = jsonStr(*claims, "iss");
    auto acct = accounts.find(iss);
    if (acct == accounts.end()) return "unknown client";
    std::string alg = jsonStr(*header, "alg");
    // The algorithm must follow from the registered key and is not the assertion's choice; an EC
    // P-256 key accepts only ES256.
    if (alg != algFor(acct->second.get())) return "algorithm does not match the registered key";
    if (jsonStr(*claims, "sub") != iss) return "sub differs from iss";
    // The endpoint includes scheme and port, so an assertion made for another instance on a
    // different port is refused.
    if (jsonStr(*claims, "aud") != tokenEndpoint()) return "audience is not this token endpoint";
    if (jsonStr(*claims, "jti").size() != 32) return "bad jti";
    const base::Json* iat = base::FindKeyFold(*claims, "iat");
    const base::Json* exp = base::FindKeyFold(*claims, "exp");
    if (!iat || !exp || !iat->is_number_integer() || !exp->is_number_integer()) return "iat and exp must be numbers";
    // The lifetime must match exactly: with iat 1000 only exp 1300 passes.
    if (exp->get<int64_t>() - iat->get<int64_t>() != 300) return "lifetime is not 300 seconds";
    int64_t now = base::ToUnix(base::Now());
    // With now at 1000, an iat of 1060 passes and 1061 does not, while an exp of 1000 is still
    // accepted.
    if (iat->get<int64_t>() > now + 60 || exp->get<int64_t>() < now) return "assertion is not current";
    // The signature covers the two encoded parts as they were received, joined by the dot, not the
    // decoded JSON.
    if (!verifyJWS(acct->second.get(), alg, parts[0] + "." + parts[1], *sig)) return "signature does not verify";
    return "";
  }
};

FakeZolhsm::FakeZolhsm(Options o) : s_(std::make_unique<State>()) {
  s_->opts = std::move(o);
  s_->keys = fakehsm::MakeKeys();
  if (s_->opts.HTTPS) {
    s_->ca = IssueCert({.cn = "Fake Service TLS Root", .ca = true});
    std::vector<std::string> sans = {"IP:127.0.0.1", "DNS:localhost"};
    for (const std::string& n : s_->opts.DNSNames) sans.push_back("DNS:" + n);
    s_->leaf = IssueCert({.cn = "127.0.0.1", .sans = sans, .eku = "serverAuth"}, &s_->ca);
    (void)base::WriteFile(CAFile(), CertPEM(s_->ca.cert.get()), 0600);
    s_->srv = std::make_unique<LocalServer>(s_->opts.Dir, std::vector<X509*>{s_->leaf.cert.get(), s_->ca.cert.get()},
                                            s_->leaf.key.get());
  } else {
    s_->srv = std::make_unique<LocalServer>();
  }
  // The handlers keep a plain pointer to State, so State must outlive the running server.
  State* s = s_.get();
  auto h = [s](const httplib::Request& req, httplib::Response& res) { s->handle(req, res); };
  // Answers go out in more than one write; without this each request waits for a delayed ACK.
  (*s_->srv)->set_tcp_nodelay(true);
  (*s_->srv)->Get(".*", h);
  (*s_->srv)->Post(".*", h);
  // Started last, once the handlers are in place, so that no request can arrive before there is
  // something to answer it.
  s_->srv->Start();
}

// Stops the server before State is destroyed, since its handlers use the mutex and data there.
FakeZolhsm::~FakeZolhsm() { s_->srv->Stop(); }

std::string FakeZolhsm::URL() const { return s_->url(); }
std::string FakeZolhsm::AuthURL() const { return s_->url() + "/zolauth"; }
std::string FakeZolhsm::TokenEndpoint() const { return s_->tokenEndpoint(); }
std::string FakeZolhsm::CAFile() const { return s_->opts.Dir + "/fake-zolhsm-ca.pem"; }

// The record counts only in JSON mode, and a null one brings back the default.
void FakeZolhsm::SetDiscovery(Discovery mode, base::Json record) {
  std::lock_guard lk(s_->mu);
  s_->discovery = mode;
  s_->record = std::move(record);
}

// Gives a token that api() accepts without any sign-in request, so the log and the renewal count
// stay as they were.
std::string FakeZolhsm::IssueAccessToken() {
  std::lock_guard lk(s_->mu);
  std::string t = randomText("at-");
  s_->access.insert(t);
  return t;
}

std::string FakeZolhsm::IssueRefreshToken() {
  std::lock_guard lk(s_->mu);
  std::string t = randomText("rt-");
  s_->refresh.insert(t);
  return t;
}

void FakeZolhsm::AddAPIKey(const std::string& key) {
  std::lock_guard lk(s_->mu);
  s_->apiKeys.insert(key);
}

void FakeZolhsm::AddUser(const std::string& name, const std::string& password) {
  std::lock_guard lk(s_->mu);
  s_->users[name] = password;
}

// Refresh tokens and API keys stay valid, so a client can still renew, or go on working with its
// API key.
void FakeZolhsm::ExpireAccessTokens() {
  std::lock_guard lk(s_->mu);
  s_->access.clear();
}

void FakeZolhsm::SetRotateRefreshToken(bool rotate) {
  std::lock_guard lk(s_->mu);
  s_->rotate = rotate;
}

void FakeZolhsm::RegisterServiceAccount(const std::string& clientID, EVP_PKEY* publicKey) {
  std::lock_guard lk(s_->mu);
  // PKeyPtr releases one reference when it is destroyed. Taking an extra one here leaves the
  // caller's own reference intact.
  EVP_PKEY_up_ref(publicKey);
  s_->accounts[clientID] = crypto::PKeyPtr(publicKey);
}

void FakeZolhsm::SetRevokeStatus(int status) {
  std::lock_guard lk(s_->mu);
  s_->revokeStatus = status;
}

// Replaces any steps left over from an earlier script; an empty list makes the next valid poll
// succeed.
void FakeZolhsm::SetDeviceScript(std::vector<std::string> steps) {
  std::lock_guard lk(s_->mu);
  s_->deviceScript.assign(steps.begin(), steps.end());
}

void FakeZolhsm::SetDeviceAnswer(base::Json answer) {
  std::lock_guard lk(s_->mu);
  s_->deviceAnswer = std::move(answer);
}

// Used only in the default device answer; one set through SetDeviceAnswer carries its own interval
// or none.
void FakeZolhsm::SetDeviceInterval(int seconds) {
  std::lock_guard lk(s_->mu);
  s_->deviceInterval = seconds;
}

int FakeZolhsm::Renewals() const {
  std::lock_guard lk(s_->mu);
  return s_->renewals;
}

std::string FakeZolhsm::LastAssertion() const {
  std::lock_guard lk(s_->mu);
  return s_->lastAssertion;
}

bool FakeZolhsm::TokenValid(const std::string& token) const {
  std::lock_guard lk(s_->mu);
  return s_->access.count(token) > 0;
}

// Adds to the path's queue, so several faults on one path play in the order they were injected.
// The path "*" applies to any request whose own path has none waiting.
void FakeZolhsm::Inject(const std::string& path, Fault f) {
  std::lock_guard lk(s_->mu);
  s_->faults[path].push_back(std::move(f));
}

void FakeZolhsm::ClearFaults() {
  std::lock_guard lk(s_->mu);
  s_->faults.clear();
}

void FakeZolhsm::SetECDSARaw(bool raw) {
  std::lock_guard lk(s_->mu);
  s_->ecdsaRaw = raw;
}

void FakeZolhsm::SetLowercaseKeys(bool lower) {
  std::lock_guard lk(s_->mu);
  s_->lower = lower;
}

void FakeZolhsm::SetSignatureMode(SignatureMode mode) {
  std::lock_guard lk(s_->mu);
  s_->sigMode = mode;
}

// Goes on after a match, because keys in different contexts may share an ID. An unknown ID changes
// nothing.
void FakeZolhsm::SetLabel(const std::string& keyID, const std::string& label) {
  std::lock_guard lk(s_->mu);
  for (auto& k : s_->keys) {
    if (k->keyId != keyID) continue;
    k->label = label;
  }
}

void FakeZolhsm::AddListedKeys(int n) {
  // Made before the lock is taken, so requests are not held up meanwhile.
  auto more = fakehsm::MakeListedKeys(n);
  std::lock_guard lk(s_->mu);
  s_->keys.insert(s_->keys.end(), more.begin(), more.end());
}

std::vector<std::string> FakeZolhsm::KeyIDs() const {
  std::lock_guard lk(s_->mu);
  std::vector<std::string> out;
  for (const auto& k : s_->keys) out.push_back(k->keyId);
  return out;
}

// Returns an empty string for an unknown ID, so a test should check for that before using the
// result.
std::string FakeZolhsm::PublicKeyPEM(const std::string& keyID) const {
  std::lock_guard lk(s_->mu);
  for (const auto& k : s_->keys) {
    if (k->keyId == keyID) return fakehsm::PublicPEM(*k);
  }
  return "";
}

std::string FakeZolhsm::MLDSAPublicKey(const std::string& keyID) const {
  std::lock_guard lk(s_->mu);
  for (const auto& k : s_->keys) {
    if (k->keyId == keyID) return base::ToString(k->mldsaPub);
  }
  return "";
}

// Gives one DER string per certificate, in the order the key holds its chain. The result is empty
// for an unknown ID as well as for a key without certificates.
std::vector<std::string> FakeZolhsm::ChainDER(const std::string& keyID) const {
  std::lock_guard lk(s_->mu);
  std::vector<std::string> out;
  for (const auto& k : s_->keys) {
    if (k->keyId != keyID) continue;
    for (const auto& c : k->chain) out.push_back(base::ToString(crypto::EncodeDER(i2d_X509, c.get())));
  }
  return out;
}

int FakeZolhsm::Stores() const {
  std::lock_guard lk(s_->mu);
  return s_->stores;
}

// Ignores case and returns the first match. An absent header and an empty one look the same.
std::string FakeZolhsm::LoggedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

// Returns a copy, so the caller can read it without the lock while further requests are being
// logged.
std::vector<FakeZolhsm::LoggedRequest> FakeZolhsm::Requests() const {
  std::lock_guard lk(s_->mu);
  return s_->log;
}

std::vector<FakeZolhsm::LoggedRequest> FakeZolhsm::Requests(std::string_view path) const {
  std::lock_guard lk(s_->mu);
  std::vector<LoggedRequest> out;
  for (const auto& l : s_->log) {
    if (l.Path == path) out.push_back(l);
  }
  return out;
}

// Takes no lock itself: Requests() does, and locking mu twice on one thread would deadlock.
int FakeZolhsm::Count(std::string_view path) const { return static_cast<int>(Requests(path).size()); }

// Clears only the log; Renewals() and Stores() go on counting from their earlier values.
void FakeZolhsm::ClearLog() {
  std::lock_guard lk(s_->mu);
  s_->log.clear();
}

}  // namespace tolvane::testing
