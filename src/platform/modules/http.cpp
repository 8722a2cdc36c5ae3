/*
 * Carries a URL or an Exchange across the C table of the HTTP module and brings the answers back
 * as C++ values. Each public call gets the table first and passes on the load error when there is
 * none. The `user` pointer of a request is the Exchange itself, which the small static functions
 * cast back to reach its std::function members. Texts are lent as plain pointers, so the Exchange
 * must stay unchanged until perform returns.
 */
#include "platform/modules/http.h"

#include "base/module.h"
#include "platform/modules/abi.h"

namespace tolvane::platform::http {

namespace {

base::Result<const tolvane_http_v1*> table() { return base::LoadModuleTable<tolvane_http_v1>(base::Module::HTTP); }

void setPart(void* user, int which, const char* value) {
  auto* p = static_cast<URLParts*>(user);
  switch (which) {
    case TOLVANE_URL_SCHEME: p->Scheme = value; break;
    case TOLVANE_URL_HOST: p->Host = value; break;
    case TOLVANE_URL_PORT: p->Port = value; break;
    case TOLVANE_URL_PATH: p->Path = value; break;
    case TOLVANE_URL_USER: p->User = value; break;
    case TOLVANE_URL_PASSWORD: p->Password = value; break;
    default: break;
  }
}

// The view lies over the transport's buffer, so OnBody must copy what it keeps.
size_t onBody(void* user, const char* data, size_t len) {
  return static_cast<const Exchange*>(user)->OnBody(std::string_view(data, len));
}
size_t onHeader(void* user, const char* data, size_t len) {
  return static_cast<const Exchange*>(user)->OnHeader(std::string_view(data, len));
}
int onProgress(void* user) {
  const auto* ex = static_cast<const Exchange*>(user);
  return ex->Cancelled && ex->Cancelled() ? 1 : 0;
}
// The sense flips here: true, or no function at all, gives 0, and false gives the nonzero that
// fails the handshake.
int beforeTLS(void* user) {
  const auto* ex = static_cast<const Exchange*>(user);
  return !ex->BeforeTLS || ex->BeforeTLS() ? 0 : 1;
}
// Without a check every chain is refused.
int verifyChain(void* user, void* x) {
  const auto* ex = static_cast<const Exchange*>(user);
  return ex->VerifyChain && ex->VerifyChain(static_cast<X509_STORE_CTX*>(x)) ? 1 : 0;
}
// Stands in for an unset OnBody or OnHeader; any smaller count would end the transfer.
size_t takeAll(void*, const char*, size_t len) { return len; }

}  // namespace

base::Status Ready() {
  if (auto t = table(); !t) return base::Fail(t.error());
  return {};
}

base::Result<URLParts> ParseURL(std::string_view url, bool anyScheme) {
  auto t = table();
  if (!t) return base::Fail(t.error());
  URLParts p;
  // A string_view need not end in NUL, and the C parser needs one.
  std::string text(url);
  char err[TOLVANE_MODULE_ERROR_SIZE] = {};
  if ((*t)->parse_url(text.c_str(), anyScheme ? 1 : 0, &p, setPart, err, sizeof err) != 0) {
    return base::Fail(std::string(err));
  }
  return p;
}

base::Result<Outcome> Perform(const Exchange& ex) {
  auto t = table();
  if (!t) return base::Fail(t.error());
  // Points into ex.Headers, and must itself live until perform returns.
  std::vector<const char*> lines;
  lines.reserve(ex.Headers.size());
  for (const std::string& h : ex.Headers) lines.push_back(h.c_str());
  tolvane_http_request req{};
  req.url = ex.URL.c_str();
  req.custom_method = ex.CustomMethod.empty() ? nullptr : ex.CustomMethod.c_str();
  req.head = ex.Head ? 1 : 0;
  req.post = ex.Post ? 1 : 0;
  // An empty view may hold a null pointer, which libcurl would take as a request to read the body
  // from a callback.
  req.post_data = ex.PostData.empty() ? "" : ex.PostData.data();
  req.post_size = static_cast<long long>(ex.PostData.size());
  req.proxy = ex.Proxy.c_str();
  req.tunnel = ex.Tunnel ? 1 : 0;
  req.timeout_ms = ex.TimeoutMs;
  req.headers = lines.data();
  req.header_count = lines.size();
  req.user = const_cast<Exchange*>(&ex);
  req.on_body = ex.OnBody ? onBody : takeAll;
  req.on_header = ex.OnHeader ? onHeader : takeAll;
  req.on_progress = onProgress;
  req.tls_min_version = ex.TLSMinVersion;
  req.before_tls = beforeTLS;
  req.verify_chain = verifyChain;
  tolvane_http_outcome out{};
  (*t)->perform(&req, &out);
  Outcome o;
  o.Code = out.code;
  o.TimedOut = out.timed_out != 0;
  o.WriteStopped = out.write_stopped != 0;
  o.Status = out.status;
  o.Error = out.error;
  return o;
}

}  // namespace tolvane::platform::http
