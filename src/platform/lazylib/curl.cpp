// libcurl, loaded on the first call of any of its functions.

#include <cstdarg>

// The type-checking macros would rename the definitions below.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include "platform/lazylib/forward.h"

namespace {
constexpr auto kCurl = ::tolvane::platform::lazylib::Library::Curl;
}  // namespace

extern "C" {

// Each macro defines libcurl's own symbol. The first call looks up the real function and keeps the
// answer, null included, so a failed lookup is not repeated. The fallbacks are values callers
// already take as failure; the two strerror functions return the load error instead, whatever code
// they are given.
TOLVANE_LAZY(kCurl, CURLcode, curl_global_init, (long flags), (flags), CURLE_FAILED_INIT)
TOLVANE_LAZY(kCurl, CURL*, curl_easy_init, (void), (), nullptr)
TOLVANE_LAZY_VOID(kCurl, curl_easy_cleanup, (CURL * curl), (curl))
TOLVANE_LAZY(kCurl, CURLcode, curl_easy_perform, (CURL * curl), (curl), CURLE_FAILED_INIT)
TOLVANE_LAZY(kCurl, const char*, curl_easy_strerror, (CURLcode code), (code),
             ::tolvane::platform::lazylib::missingText(kCurl))
TOLVANE_LAZY_VOID(kCurl, curl_free, (void* p), (p))
TOLVANE_LAZY(kCurl, curl_slist*, curl_slist_append, (curl_slist * list, const char* s), (list, s), nullptr)
TOLVANE_LAZY_VOID(kCurl, curl_slist_free_all, (curl_slist * list), (list))
TOLVANE_LAZY(kCurl, CURLU*, curl_url, (void), (), nullptr)
TOLVANE_LAZY_VOID(kCurl, curl_url_cleanup, (CURLU * u), (u))
TOLVANE_LAZY(kCurl, CURLUcode, curl_url_get, (CURLU * u, CURLUPart what, char** part, unsigned int flags),
             (u, what, part, flags), CURLUE_BAD_HANDLE)
TOLVANE_LAZY(kCurl, CURLUcode, curl_url_set, (CURLU * u, CURLUPart what, const char* part, unsigned int flags),
             (u, what, part, flags), CURLUE_BAD_HANDLE)
TOLVANE_LAZY(kCurl, const char*, curl_url_strerror, (CURLUcode code), (code),
             ::tolvane::platform::lazylib::missingText(kCurl))

// The value's type follows from the option's number: each option is its type's
// base (long, object pointer, function pointer, curl_off_t, blob) plus an index.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  using Real = CURLcode (*)(CURL*, CURLoption, ...);
  static const auto real = ::tolvane::platform::lazylib::lookup<Real>(kCurl, "curl_easy_setopt");
  if (!real) return CURLE_FAILED_INIT;
  // A variadic argument cannot be passed on unread, and reading it with the wrong type is
  // undefined, so the option number picks the type. CURLOPT_TIMEOUT is 13 and reads a long;
  // CURLOPT_URL is 10002 and reads an object pointer; CURLOPT_WRITEFUNCTION is 20011 and reads a
  // function pointer.
  const long o = static_cast<long>(option);
  va_list ap;
  va_start(ap, option);
  // Stays the answer for a number past the blob range, where no type is known and no argument is
  // read.
  CURLcode rc = CURLE_UNKNOWN_OPTION;
  if (o < CURLOPTTYPE_OBJECTPOINT) {
    rc = real(curl, option, va_arg(ap, long));
  } else if (o < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = real(curl, option, va_arg(ap, void*));
  } else if (o < CURLOPTTYPE_OFF_T) {
    rc = real(curl, option, va_arg(ap, void (*)(void)));
  } else if (o < CURLOPTTYPE_BLOB) {
    rc = real(curl, option, va_arg(ap, curl_off_t));
  } else if (o < CURLOPTTYPE_BLOB + 10000) {
    rc = real(curl, option, va_arg(ap, struct curl_blob*));
  }
  va_end(ap);
  return rc;
}

// Every information item is returned through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  using Real = CURLcode (*)(CURL*, CURLINFO, ...);
  static const auto real = ::tolvane::platform::lazylib::lookup<Real>(kCurl, "curl_easy_getinfo");
  if (!real) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  // One pointer is read, whatever it points to; the real function knows from info what to store
  // there. The pointer is copied out, so the argument list can end before the call.
  void* out = va_arg(ap, void*);
  va_end(ap);
  return real(curl, info, out);
}

}  // extern "C"
