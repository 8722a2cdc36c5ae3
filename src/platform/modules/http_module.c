/* libtolvane-http.so: the HTTP transport over libcurl. */

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <string.h>

#include "platform/modules/abi.h"

/* Keeps the entry function visible to the loader even when the module is built with hidden
   symbols. */
#define EXPORT __attribute__((visibility("default")))

/* Cuts a long text to fit and still ends it: a 256-byte buffer keeps at most 255 characters. */
static void copy_text(char* dst, size_t size, const char* src) {
  if (!dst || size == 0) return;
  snprintf(dst, size, "%s", src ? src : "");
}

/* Returns 0, libcurl's positive URL code or -1 when out of memory; `error` is filled in both
   failures. */
static int parse_url(const char* url, int any_scheme, void* user, void (*part)(void* user, int which, const char* value),
                     char* error, size_t error_size) {
  static const struct {
    CURLUPart curl;
    int ours;
  } parts[] = {
      {CURLUPART_SCHEME, TOLVANE_URL_SCHEME}, {CURLUPART_HOST, TOLVANE_URL_HOST},
      {CURLUPART_PORT, TOLVANE_URL_PORT},     {CURLUPART_PATH, TOLVANE_URL_PATH},
      {CURLUPART_USER, TOLVANE_URL_USER},     {CURLUPART_PASSWORD, TOLVANE_URL_PASSWORD},
  };
  CURLU* u = curl_url();
  if (!u) {
    copy_text(error, error_size, "out of memory");
    return -1;
  }
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url, any_scheme ? CURLU_NON_SUPPORT_SCHEME : 0);
  if (rc != CURLUE_OK) {
    copy_text(error, error_size, curl_url_strerror(rc));
    curl_url_cleanup(u);
    return (int)rc;
  }
  for (size_t i = 0; i < sizeof parts / sizeof parts[0]; i++) {
    char* v = NULL;
    /* An absent part makes curl_url_get fail and is skipped; with flags 0 no default port is made
       up. The text lives only until curl_free, so `part` must copy it. */
    if (curl_url_get(u, parts[i].curl, &v, 0) == CURLUE_OK && v) part(user, parts[i].ours, v);
    curl_free(v);
  }
  curl_url_cleanup(u);
  return 0;
}

/* The argument of each libcurl callback below. It sits on perform's stack, which is enough because
   the handle is cleaned up before perform returns. */
struct callbacks {
  const struct tolvane_http_request* req;
  int write_stopped;
};

static size_t write_cb(char* data, size_t size, size_t n, void* arg) {
  struct callbacks* cb = arg;
  size_t len = size * n;
  size_t took = cb->req->on_body(cb->req->user, data, len);
  /* libcurl reports a short count as a general write error, so this flag tells the caller that
     on_body stopped it. If 4096 bytes are offered and 1000 taken, write_stopped becomes 1. */
  if (took != len) cb->write_stopped = 1;
  return took;
}

/* A short count ends the transfer here too, but leaves write_stopped at 0. */
static size_t header_cb(char* data, size_t size, size_t n, void* arg) {
  struct callbacks* cb = arg;
  return cb->req->on_header(cb->req->user, data, size * n);
}

static int progress_cb(void* arg, curl_off_t a, curl_off_t b, curl_off_t c, curl_off_t d) {
  (void)a, (void)b, (void)c, (void)d;
  struct callbacks* cb = arg;
  return cb->req->on_progress(cb->req->user) ? 1 : 0;
}

/* OpenSSL goes on with the handshake only when this is positive. */
static int verify_cb(X509_STORE_CTX* x, void* arg) {
  struct callbacks* cb = arg;
  return cb->req->verify_chain(cb->req->user, x);
}

/* libcurl calls this after its own setup of a new TLS context and before the handshake, so what is
   set here overrides the options given in perform. An error code returned here fails the
   connection before anything is sent over TLS. */
static CURLcode tls_cb(CURL* h, void* sslctx, void* arg) {
  (void)h;
  struct callbacks* cb = arg;
  SSL_CTX* ctx = sslctx;
  if (cb->req->before_tls(cb->req->user) != 0) return CURLE_SSL_CIPHER;
  if (SSL_CTX_set_min_proto_version(ctx, cb->req->tls_min_version) != 1) return CURLE_SSL_CIPHER;
  /* The caller's check replaces OpenSSL's own and runs on every handshake. */
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
  SSL_CTX_set_cert_verify_callback(ctx, verify_cb, cb);
  /* A resumed session brings no certificate chain, so verify_cb would not run for it. */
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return CURLE_OK;
}

/* Sets up one handle, runs it to the end and throws it away, so no connection or setting carries
   over to the next request. */
static void perform(const struct tolvane_http_request* req, struct tolvane_http_outcome* out) {
  memset(out, 0, sizeof *out);
  CURL* c = curl_easy_init();
  if (!c) {
    out->code = CURLE_FAILED_INIT;
    copy_text(out->error, sizeof out->error, "cannot start a transfer");
    return;
  }
  struct callbacks cb = {req, 0};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, req->url);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_1_1);
  /* Keeps libcurl from using signals for its time limits, which would disturb a program with
     several threads. */
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  /* libcurl writes here during the transfer, so the buffer must outlive the handle. */
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, req->timeout_ms);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, (long)CURL_SSLVERSION_TLSv1_2);
  /* Verification is the caller's, installed on each new TLS context. */
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, tls_cb);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &cb);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &cb);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &cb);
  /* libcurl skips progress_cb, and with it the cancel check, unless this is 0. */
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress_cb);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &cb);
  /* Empty texts turn off libcurl's own reading of the proxy variables. */
  curl_easy_setopt(c, CURLOPT_PROXY, req->proxy);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  if (req->proxy[0]) curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, req->tunnel ? 1L : 0L);
  if (req->head) {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req->post) {
    /* The explicit size lets a body hold NUL bytes. CURLOPT_POSTFIELDS does not copy, so post_data
       must stay valid until the transfer ends; it also makes the method POST. */
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)req->post_size);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req->post_data);
  }
  /* Replaces only the method word: a "PUT" with `post` set still sends the body as above. */
  if (req->custom_method) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req->custom_method);

  struct curl_slist* headers = NULL;
  for (size_t i = 0; i < req->header_count; i++) {
    struct curl_slist* n = curl_slist_append(headers, req->headers[i]);
    if (n) headers = n;
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(c);
  out->code = (int)rc;
  out->timed_out = rc == CURLE_OPERATION_TIMEDOUT;
  out->write_stopped = cb.write_stopped;
  /* errbuf stays empty for some failures; the general text for the code then fills in. */
  if (rc != CURLE_OK) copy_text(out->error, sizeof out->error, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  /* Stays 0 when no response came, as after a refused connection. */
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out->status);
  curl_easy_cleanup(c);
  /* The handle only borrows the list, so it is freed after the handle. */
  curl_slist_free_all(headers);
}

EXPORT const struct tolvane_http_v1* tolvane_http_module_v1(void) {
  /* The order must match the fields of tolvane_http_v1. The table is static, so the pointer stays
     good after the return. */
  static const struct tolvane_http_v1 table = {parse_url, perform};
  /* The loader calls this once, under its lock. */
  static int initialised;
  /* A failed start leaves the flag at 0 and hands out no table. */
  if (!initialised) {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return NULL;
    initialised = 1;
  }
  return &table;
}
