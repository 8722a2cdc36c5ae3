// A time-stamp authority on 127.0.0.1 for tests. Its replies are real RFC 3161
// tokens made by OpenSSL's TS API, signed by a time-stamping certificate under
// a root of its own; the last segment of the URL's path picks a faulty reply.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "base/bytes.h"

namespace tolvane::testing {

class TimestampAuthority {
 public:
  // Writes its root to `dir`/tsa-ca.pem and starts serving.
  explicit TimestampAuthority(const std::string& dir);
  ~TimestampAuthority();
  TimestampAuthority(const TimestampAuthority&) = delete;
  TimestampAuthority& operator=(const TimestampAuthority&) = delete;

  // POST http://127.0.0.1:<port>/<mode>. Any mode not listed answers well;
  // "imprint" and "nonce" answer a request changed in that field, "mods" grants
  // with modifications (status 1), "reject" refuses (status 2), "notoken" grants
  // without a token, "error" is an HTTP 500.
  std::string URL(std::string_view mode = "tsa") const;
  // The root as PEM, for verifiers.
  std::string CAFile() const;
  // Requests served so far, and the Content-Type and Accept of the last one.
  int Requests() const;
  std::string ContentType() const;
  std::string Accept() const;

  // A token over `digest` with `md`, for a request the authority makes itself.
  base::Bytes TokenFor(const EVP_MD* md, base::ByteSpan digest);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace tolvane::testing
