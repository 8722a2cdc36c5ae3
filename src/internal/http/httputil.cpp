/*
 * Sends HTTP requests through the platform's transport, with certificate checks, proxy choice and
 * size limits decided here. A client wraps a tracing layer, which logs a scrubbed account of each
 * exchange, around the transport that performs it. For each request that transport keeps one
 * Exchange on its stack, whose callbacks collect the response and record why a handshake was
 * refused. Handshakes go to a VerifyHook, which tries the pool for the host and port, then a
 * pinned leaf, then the prompt. A thread-local scope tells the prompt functions which server is
 * being asked about.
 */
#include "internal/http/httputil.h"
#include "internal/http/httputil_internal.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "base/utf8.h"
#include "crypto/ossl.h"
#include "internal/tlsconfig/tlsconfig.h"
#include "platform/modules/http.h"
#include "trace/trace.h"

namespace tolvane::keyring::zolhsm {

namespace {

// ---------------------------------------------------------------------------
// Verification helpers.

bool isIPLiteral(const std::string& host) {
  std::unique_ptr<ASN1_OCTET_STRING, crypto::Deleter<ASN1_OCTET_STRING_free>> ip(a2i_IPADDRESS(host.c_str()));
  // A host name is an ordinary answer here, so the error OpenSSL queues for it is dropped before
  // later calls can mistake it for their own.
  if (!ip) ERR_clear_error();
  return ip != nullptr;
}

// The first failure of a chain check as an X509_V_ code, with the depth in the chain where it
// occurred; 0 is the leaf.
struct VerifyOutcome {
  int code = X509_V_OK;
  int depth = 0;
  bool ok() const { return code == X509_V_OK; }
};

// Verifies `leaf` with `intermediates` against `store` as a TLS server
// certificate for `host`.
VerifyOutcome verifyChain(X509_STORE* store, X509* leaf, STACK_OF(X509) * intermediates, const std::string& host,
                          bool partial) {
  VerifyOutcome out;
  std::unique_ptr<X509_STORE_CTX, crypto::Deleter<X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf, intermediates) != 1) {
    ERR_clear_error();
    out.code = X509_V_ERR_UNSPECIFIED;
    return out;
  }
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Lets the chain end at any certificate in the store, even one that is not self-signed. The
  // trust-on-first-use check needs this, since its anchor may be an intermediate or the leaf.
  if (partial) X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // Without a name to compare, OpenSSL would skip the host check and accept a chain issued for any
  // server, so an empty host is a mismatch.
  if (host.empty()) {
    out.code = X509_V_ERR_HOSTNAME_MISMATCH;
    return out;
  }
  // Addresses are matched against the certificate's IP entries and names against its DNS names, so
  // the two need different setters.
  if (isIPLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    out.code = X509_STORE_CTX_get_error(ctx.get());
    out.depth = X509_STORE_CTX_get_error_depth(ctx.get());
    // A failed verification must never be reported with the OK code, or ok() would turn it into
    // success.
    if (out.code == X509_V_OK) out.code = X509_V_ERR_UNSPECIFIED;
  }
  ERR_clear_error();
  return out;
}

// Failures that say only that the chain ends in an issuer nobody vouches for.
bool unknownIssuer(int code) {
  switch (code) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return true;
    default:
      return false;
  }
}

// The name check for a pinned leaf, which did not pass the chain check. OpenSSL answers 1 for a
// match, 0 for none and negative values for errors, so only 1 counts.
bool matchesHost(X509* cert, const std::string& host) {
  if (host.empty()) return false;
  int r = isIPLiteral(host) ? X509_check_ip_asc(cert, host.c_str(), 0)
                            : X509_check_host(cert, host.c_str(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
  ERR_clear_error();
  return r == 1;
}

// X509_cmp_current_time returns 0 when it cannot read a time, and both strict comparisons then
// fail, so a malformed date counts as outside the validity period.
bool withinValidity(X509* cert) {
  return X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 && X509_cmp_current_time(X509_get0_notAfter(cert)) > 0;
}

// Frees the stack but not the certificates in it, which are borrowed from the handshake.
void freeX509Stack(STACK_OF(X509) * s) { sk_X509_free(s); }
using X509StackPtr = std::unique_ptr<STACK_OF(X509), crypto::Deleter<freeX509Stack>>;

std::string dateUTC(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  char buf[32];
  // struct tm counts years from 1900 and months from 0: tm_year 130 with tm_mon 0 is printed as
  // 2030-01.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

// ---------------------------------------------------------------------------
// Transport plumbing.

// State of one exchange, reached from the transport's callbacks.
struct Exchange {
  // Borrowed, like the context below; both outlive the exchange, which ends with RoundTrip.
  VerifyHook* hook = nullptr;
  std::string host;  // for verification
  std::string port;  // with the host, the scope of a certificate trusted on first use
  const base::Context* ctx = nullptr;
  // Keeps the hook's own reason for refusing, since the transport's result alone would not carry
  // it.
  std::optional<base::Error> tlsErr;
  Response resp;
  size_t limit = kDefaultMaxResponseBytes;
  bool cut = false;
};

// Decides on the chain of every handshake in place of OpenSSL's own check.
int certVerifyCallback(X509_STORE_CTX* x, Exchange* ex) {
  std::vector<X509*> presented;
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(x)) {
    for (int i = 0; i < sk_X509_num(chain); i++) presented.push_back(sk_X509_value(chain, i));
  }
  // Verify expects the leaf first, so when no list was presented the certificate under check
  // stands in for it.
  if (presented.empty()) {
    if (X509* leaf = X509_STORE_CTX_get0_cert(x)) presented.push_back(leaf);
  }
  auto st = ex->hook->Verify(presented, ex->host, ex->port);
  if (!st) {
    ex->tlsErr = st.error();
    X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509_STORE_CTX_set_error(x, X509_V_OK);
  return 1;
}

size_t writeCallback(Exchange* ex, const char* data, size_t len) {
  // The body never grows past the limit, so this cannot wrap. With a limit of 100 and 90 bytes
  // held, a block of 16 adds 10 and stops the transfer; a block of exactly 10 fits and is not a
  // cut.
  size_t room = ex->limit - ex->resp.Body.size();
  if (len > room) {
    ex->resp.Body.insert(ex->resp.Body.end(), data, data + room);
    ex->cut = true;
    return 0;  // ends the transfer
  }
  ex->resp.Body.insert(ex->resp.Body.end(), data, data + len);
  return len;
}

size_t headerCallback(Exchange* ex, const char* data, size_t len) {
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new response (after 1xx or a proxy's CONNECT answer): forget earlier headers.
    ex->resp.Header.clear();
    return len;
  }
  size_t colon = line.find(':');
  // Lines without a colon, such as the blank one that ends the headers, are skipped, and past 1000
  // entries further headers are dropped. The full length is still returned, so neither case stops
  // the transfer.
  if (colon != std::string_view::npos && ex->resp.Header.size() < 1000) {
    ex->resp.Header.emplace_back(std::string(base::TrimSpace(line.substr(0, colon))),
                                 std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  return len;
}

bool cancelled(const Exchange* ex) { return ex->ctx && ex->ctx->Done(); }

// Brackets belong to the URL's syntax, not to the address: "[::1]" becomes "::1", the form the IP
// check and certificate matching accept.
std::string bareHost(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// ---------------------------------------------------------------------------
// Redaction.

bool isResultKey(std::string_view k) { return k == "ResultData" || k == "resultData"; }
// Only these exact spellings are matched; other capitalisations pass through unshortened.
bool isLargeKey(std::string_view k) {
  return k == "Data" || k == "data" || k == "VerifyData" || k == "verifyData" || k == "PublicKey" || k == "publicKey";
}

// Signature and decryption results shown by their length, large inputs and
// public keys cut to 64 bytes, at every depth; secrets are the trace's to redact.
base::Json shorten(const base::Json& v) {
  if (v.is_object()) {
    base::Json o = base::Json::object();
    for (const auto& [k, val] : v.items()) {
      // A result of 344 characters becomes "[REDACTED 344 chars]". An empty one stays visible,
      // which shows that the service returned nothing.
      if (isResultKey(k) && val.is_string() && !val.get_ref<const std::string&>().empty()) {
        o[k] = base::Sprintf("[REDACTED %d chars]", val.get_ref<const std::string&>().size());
      } else if (isLargeKey(k) && val.is_string() && val.get_ref<const std::string&>().size() > 64) {
        // 100 characters become the first 64 and "..."; a value of exactly 64 is kept whole.
        o[k] = val.get_ref<const std::string&>().substr(0, 64) + "...";
      } else {
        o[k] = shorten(val);
      }
    }
    return o;
  }
  if (v.is_array()) {
    base::Json a = base::Json::array();
    for (const auto& e : v) a.push_back(shorten(e));
    return a;
  }
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------

base::Error verifyError(int code, int depth) {
  (void)depth;
  return base::Error(base::Sprintf("x509: certificate verify failed: %s", X509_verify_cert_error_string(code)));
}

namespace {
// Prompt functions receive only the certificate, so Verify leaves the "host:port" here for the
// length of the call. Being per thread, it does not mix up handshakes running at once.
thread_local std::string promptScope;
}  // namespace

std::string TrustPromptScope() { return promptScope; }

VerifyHook::VerifyHook(std::shared_ptr<const config::TrustStore> store, TrustPromptFunc prompt)
    : store_(std::move(store)), prompt_(std::move(prompt)) {
  system_ = config::CertPool::System();
}

// Returns the pool cached for `scope`, loading it on first use. A null pool, for no store or a
// failed load, is cached as well, so the store is not asked again; Verify then falls back to the
// system pool.
config::CertPoolPtr VerifyHook::Pool(const std::string& scope) const {
  std::lock_guard lk(mu_);
  auto it = pools_.find(scope);
  if (it != pools_.end()) return it->second;
  config::CertPoolPtr pool;
  if (store_) {
    if (auto p = store_->LoadTrustedCertPool(scope)) pool = *p;
  }
  pools_[scope] = pool;
  return pool;
}

base::Status VerifyHook::Verify(const std::vector<X509*>& presented, const std::string& host,
                                const std::string& port) {
  if (presented.empty() || !presented[0]) return base::Fail(std::string("no peer certificates"));
  X509* leaf = presented[0];
  X509StackPtr intermediates(sk_X509_new_null());
  for (size_t i = 1; i < presented.size(); i++) sk_X509_push(intermediates.get(), presented[i]);

  // What a user accepted for one server anchors that server alone.
  const std::string scope = host + ":" + (port.empty() ? std::string("443") : port);
  config::CertPoolPtr pool = Pool(scope);
  if (!pool) pool = system_;
  auto store = pool->Store();
  if (!store) return base::Fail(store.error());
  // No partial chains here: an intermediate in the pool does not end a chain unless it is
  // self-signed.
  VerifyOutcome first = verifyChain(store->get(), leaf, intermediates.get(), host, false);
  if (first.ok()) return {};

  // A pinned leaf still has to name this host and be within its validity.
  if (store_ && store_->IsTrusted(leaf, scope) && matchesHost(leaf, host) && withinValidity(leaf)) return {};

  base::Error verr = verifyError(first.code, first.depth);
  if (!prompt_) return base::Fail(verr);

  // Trust on first use is only for a chain whose one fault is its unknown
  // issuer: with the certificate in question as anchor, everything else
  // (signatures, host name, validity) must hold.
  X509* candidate = presented.size() >= 2 ? presented.back() : leaf;
  // An expired certificate or a wrong host name ends here with the first error, and the user is
  // never asked to overlook it.
  if (!unknownIssuer(first.code)) return base::Fail(verr);
  {
    // The pool starts empty, so only the candidate can anchor this second check. It can still find
    // faults that the unknown issuer hid in the first, and those are then the ones reported.
    auto anchor = config::CertPool::Empty()->With(candidate)->Store();
    if (!anchor) return base::Fail(verr);
    VerifyOutcome second = verifyChain(anchor->get(), leaf, intermediates.get(), host, true);
    if (!second.ok()) return base::Fail(verifyError(second.code, second.depth));
  }

  promptScope = scope;
  bool accepted = prompt_(candidate);
  promptScope.clear();
  if (!accepted) return base::Errorf("certificate not trusted by user: %w", verr);
  // Failing to save only warns: the user has agreed, so the certificate still counts for this
  // hook's lifetime through the pool updated below.
  if (store_) {
    if (auto st = store_->SaveTrustedCert(candidate, scope); !st) {
      std::fputs(base::Sprintf("warning: %v\n", st.error().Message()).c_str(), stderr);
    }
  }
  // Locked only after the prompt has returned, so other handshakes can read their pools while the
  // user decides.
  std::lock_guard lk(mu_);
  config::CertPoolPtr& cell = pools_[scope];
  // Pool may have cached null for this scope. Starting from the system pool keeps its issuers
  // valid beside the new one.
  if (!cell) cell = system_;
  cell = cell->With(candidate);
  return {};
}

CurlTransport::CurlTransport(std::shared_ptr<VerifyHook> hook, ProxyFunc proxy, std::chrono::milliseconds timeout)
    : hook_(std::move(hook)), proxy_(std::move(proxy)), timeout_(timeout) {
  // The transport comes with the client; a missing one is reported by each
  // request.
  (void)platform::http::Ready();
}

base::Result<Response> CurlTransport::RoundTrip(const base::Context& ctx, const Request& req) {
  auto parts = splitURL(req.URL);
  if (!parts) return base::Fail(parts.error());
  const std::string shown = shownURL(*parts);
  // An ended context is reported before anything is sent, wrapped so that callers can still
  // recognise its cause.
  if (auto e = ctx.Err()) return base::Errorf("%s %q: %w", req.Method, shown, *e);

  Exchange ex;
  ex.hook = hook_.get();
  ex.host = bareHost(parts->host);
  ex.port = parts->port.empty() ? (parts->scheme == "https" ? "443" : "80") : parts->port;
  ex.ctx = &ctx;
  ex.limit = req.MaxResponseBytes ? req.MaxResponseBytes : kDefaultMaxResponseBytes;

  // The shorter of the client's time-out and the context's deadline.
  auto timeout = timeout_;
  bool deadlineFirst = false;
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - base::Now());
    if (left < timeout) {
      // With 5 s left against a 30 s time-out, 5000 ms is used and a time-out is later reported as
      // the context's deadline. A deadline that has just passed gives 1 ms, never zero or a
      // negative number.
      timeout = std::max(left, std::chrono::milliseconds(1));
      deadlineFirst = true;
    }
  }

  // The callbacks below hold references to `ex` and the post data is a view of the request's body,
  // so both must stay in place until Perform returns.
  platform::http::Exchange hx;
  hx.URL = req.URL;
  hx.TimeoutMs = static_cast<long>(timeout.count());
  hx.OnBody = [&ex](std::string_view d) { return writeCallback(&ex, d.data(), d.size()); };
  hx.OnHeader = [&ex](std::string_view d) { return headerCallback(&ex, d.data(), d.size()); };
  hx.Cancelled = [&ex] { return cancelled(&ex); };
  hx.TLSMinVersion = internal::tlsconfig::NewTransport().TLS.MinVersion;
  hx.BeforeTLS = [] {
    internal::tlsconfig::FirstTLSUse();
    return true;
  };
  hx.VerifyChain = [&ex](X509_STORE_CTX* x) { return certVerifyCallback(x, &ex) == 1; };

  std::string proxy;
  if (proxy_) {
    if (auto p = proxy_(ProxyTarget{parts->scheme, bareHost(parts->host), parts->port})) proxy = *p;
  }
  // The transport reads no proxy variable of its own: the choice above is the
  // only one.
  hx.Proxy = proxy;
  // https through a proxy goes by a CONNECT tunnel, so the TLS handshake, and with it the hook's
  // check, is with the server itself.
  hx.Tunnel = !proxy.empty() && parts->scheme == "https";

  std::string method = req.Method.empty() ? "GET" : req.Method;
  if (method == "HEAD") {
    hx.Head = true;
  } else if (req.Body || method == "POST" || method == "PUT" || method == "PATCH") {
    hx.Post = true;
    if (req.Body) hx.PostData = std::string_view(reinterpret_cast<const char*>(req.Body->data()), req.Body->size());
    // PUT and PATCH, or another method with a body, use the POST machinery with the method's name
    // replaced; DELETE without a body takes the plain branch below.
    if (method != "POST") hx.CustomMethod = method;
  } else if (method != "GET") {
    hx.CustomMethod = method;
  }

  auto add = [&](std::string line) { hx.Headers.push_back(std::move(line)); };
  bool hasContentType = false;
  for (const auto& [k, v] : req.Header) {
    // A line break in a name or value would let it start a header of its own, and a colon would
    // end the name early, so the request is refused before sending.
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
      return base::Errorf("%s %q: invalid header %q", method, shown, k);
    }
    if (base::EqualFoldASCII(k, "Content-Type")) hasContentType = true;
    // libcurl's header syntax: "Name;" sends a header with an empty value, while "Name:" would
    // remove it. The two lines added after the loop rely on that removal.
    add(v.empty() ? k + ";" : k + ": " + v);
  }
  // No header the caller did not ask for: no form content type, no Expect.
  if (!hasContentType) add("Content-Type:");
  add("Expect:");

  auto out = platform::http::Perform(hx);
  if (!out) return base::Errorf("%s %q: %w", method, shown, out.error());
  const int rc = out->Code;
  // A transfer that writeCallback stopped at the limit also ends with a non-zero code, but it is a
  // success with a truncated body.
  if (rc != 0 && !(out->WriteStopped && ex.cut)) {
    auto fail = [&](base::Error cause, int code, bool timeout) {
      return base::Fail(base::Error::From(RequestError(method, shown, code, timeout, std::move(cause))));
    };
    // The order matters: a refused certificate or an ended context also surfaces as a general
    // transport failure, so the more exact cause is looked for first.
    if (ex.tlsErr) return fail(*ex.tlsErr, 0, false);
    if (auto e = ctx.Err()) return base::Errorf("%s %q: %w", method, shown, *e);
    if (out->TimedOut && deadlineFirst) return fail(base::ErrDeadlineExceeded, rc, true);
    return fail(base::Error(out->Error), rc, out->TimedOut);
  }
  ex.resp.StatusCode = static_cast<int>(out->Status);
  ex.resp.Truncated = ex.cut;
  return std::move(ex.resp);
}

// Logs each exchange, failed ones included, and returns the inner transport's result unchanged.
// Bodies go through sanitizeJSONBody, the query is left out, and an Authorization header is
// recorded only as present.
base::Result<Response> tracingTransport::RoundTrip(const base::Context& ctx, const Request& req) {
  base::Time start = base::Now();
  base::Json args = base::Json::object();
  args["method"] = req.Method;
  std::string path, host;
  if (auto p = splitURL(req.URL)) {
    path = p->path;
    host = p->port.empty() ? p->host : p->host + ":" + p->port;
  }
  args["path"] = path;
  args["host"] = host;
  if (req.Body) args["body"] = sanitizeJSONBody(*req.Body);
  if (!HeaderValue(req.Header, "Authorization").empty()) args["auth"] = "[REDACTED]";

  auto resp = base_->RoundTrip(ctx, req);
  base::Duration dur = base::Now() - start;

  base::Json result = nullptr;
  if (resp) {
    result = base::Json::object();
    result["status"] = resp->StatusCode;
    result["body"] = sanitizeJSONBody(resp->Body);
  }
  std::optional<base::Error> err;
  if (!resp) err = resp.error();
  trace::Log("http", req.Method + " " + path, args, result, dur, err);
  return resp;
}

std::shared_ptr<HTTPClient> NewHTTPClient(std::shared_ptr<const config::TrustStore> store, TrustPromptFunc prompt,
                                          std::string_view proxy) {
  auto hook = std::make_shared<VerifyHook>(std::move(store), std::move(prompt));
  auto curlT = std::make_shared<CurlTransport>(std::move(hook), chooseProxy(proxy), kRequestTimeout);
  // Tracing is the outer layer, so it also records requests that the inner transport refuses
  // before sending.
  return std::make_shared<HTTPClient>(std::make_shared<tracingTransport>(std::move(curlT)));
}

std::shared_ptr<HTTPClient> NewHTTPClient(const config::Store& store, TrustPromptFunc prompt, std::string_view proxy) {
  return NewHTTPClient(config::SharedTrustStoreOf(store), std::move(prompt), proxy);
}

std::string sanitizeJSONBody(base::ByteSpan body) {
  auto parsed = base::ParseJSON(base::AsText(body), 64);
  if (!parsed || !parsed->is_object()) {
    // Sign-in requests carry their secrets as forms: not even their first bytes
    // may reach the trace.
    if (auto form = trace::ScrubForm(base::AsText(body))) return base::EncodeJSON(*form, {.Indent = false});
    // Any other body (an error page, a server echoing what it was sent) may hold
    // a secret in its text: only its size is recorded.
    return base::Sprintf("%d bytes", body.size());
  }
  // If shortening, scrubbing or encoding throws, the size is recorded instead, so a body that
  // cannot be shown does not fail the request being traced.
  try {
    return base::EncodeJSON(trace::Scrub(shorten(*parsed)), {.Indent = false});
  } catch (...) {
    return base::Sprintf("%d bytes", body.size());
  }
}

// Builds the text only; DefaultTrustPrompt writes it. The closing note on scope appears only while
// Verify is asking, when promptScope is set.
std::string trustPromptText(X509* cert) {
  std::string out;
  out += "\nThe server's certificate is not trusted by your system.\n\n";
  out += base::Sprintf("  Subject:     %s\n", config::CertSubject(cert));
  out += base::Sprintf("  Issuer:      %s\n", config::CertIssuer(cert));
  out += base::Sprintf("  Valid:       %s to %s\n", dateUTC(X509_get0_notBefore(cert)), dateUTC(X509_get0_notAfter(cert)));
  out += base::Sprintf("  Fingerprint: SHA-256:%s\n", config::CertFingerprintFormatted(cert));
  if (!promptScope.empty()) {
    out += base::Sprintf("\n  Trusting it makes it an issuer trusted for %s only (not for other servers, ports or "
                         "time-stamp servers).\n",
                         promptScope);
  }
  out += "\n";
  return out;
}

bool DefaultTrustPrompt(X509* cert) {
  // The confirmation needs a terminal on both ends; without one the answer is no,
  // and nothing is written: standard output may carry a JSON envelope.
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return false;
  std::fputs(trustPromptText(cert).c_str(), stdout);
  std::fflush(stdout);
  std::fputs(base::Sprintf("Trust this certificate?\nIt will be saved for future connections%s.\n[y/N] ",
                           promptScope.empty() ? "" : " to " + promptScope + " only")
                 .c_str(),
             stdout);
  std::fflush(stdout);
  // Read through stdio: linking iostream's streams in sets them and a locale up
  // at every start of the program, for this prompt alone.
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n = ::getline(&buf, &cap, stdin);
  std::string line = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  // getline may allocate even when it fails, so the buffer is freed before the result is looked
  // at.
  std::free(buf);
  if (n < 0) return false;
  // " Yes" with its newline becomes "yes" and is accepted; an empty line or the end of input means
  // no.
  std::string a = base::ToLowerASCII(base::TrimSpace(line));
  return a == "y" || a == "yes";
}

// Accepts whatever it is asked about, but Verify calls it only for chains whose sole fault is the
// unknown issuer, so a wrong host name or an expired certificate still fails.
bool ScriptedTrustAll(X509* cert) {
  // Standard error: under --json standard output carries only the envelope.
  std::string line = base::Sprintf("Auto-trusting certificate: %s (SHA-256:%s)%s\n", config::CertSubject(cert),
                                   config::CertFingerprintFormatted(cert),
                                   promptScope.empty() ? "" : " for " + promptScope + " only");
  std::fputs(line.c_str(), stderr);
  return true;
}

namespace {
// Guards the notices below, whose being non-empty also marks the warning as given.
std::mutex insecureMu;
std::vector<std::string> insecureNotices;
}  // namespace

// Once per process: the user should know that this run's credentials travel
// unencrypted, even where that is allowed.
void announcePlainLoopback(std::string_view url) {
  // Held through the write, so two threads arriving together give one warning. A later call with a
  // different URL adds nothing.
  std::lock_guard lk(insecureMu);
  if (!insecureNotices.empty()) return;
  std::string text = base::Sprintf(
      "%s is plain http: the credentials sent to it travel unencrypted (plain http is accepted for loopback "
      "addresses only, for local development)",
      RedactURL(std::string(url)));
  insecureNotices.push_back(text);
  std::string line = "warning: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Returns a copy made under the lock, so the caller can read it while another thread adds the
// notice.
std::vector<std::string> InsecureNotices() {
  std::lock_guard lk(insecureMu);
  return insecureNotices;
}

}  // namespace tolvane::keyring::zolhsm
