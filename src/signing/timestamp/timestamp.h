// The RFC 3161 client: asks a time-stamp authority for a token over the hash of
// a signature value, and checks a token found in a signed file against the
// signature it stamps.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "crypto/der/der.h"
#include "crypto/hash.h"
#include "internal/http/httpclient.h"
#include "signing/cms/cms.h"

namespace tolvane::signing::timestamp {

// id-ct-TSTInfo, the content type of a token.
// The time-stamp server answered with an HTTP status other than 200: a failure
// of the service, as a refused connection is.
inline const base::Error ErrTSAStatus("time-stamp server returned an HTTP error");

inline constexpr crypto::der::OID oidCTTSTInfo{1, 2, 840, 113549, 1, 9, 16, 1, 4};

struct Stamp {
  base::Bytes Token;  // the token's DER, as the authority sent it
  base::Time GenTime;
};

// The HTTPS client a request goes through. Null (the default) takes one from
// the default-client slot for each request; tests, daemons and other
// configuration homes pass their own.
using HTTPClientPtr = std::shared_ptr<const keyring::zolhsm::HTTPClient>;

// Fills the default-client slot: the program sets the client over its
// configuration home (without a trust prompt) at start-up, so that signing
// links no configuration store. Set once, before any request.
void SetDefaultClient(std::function<HTTPClientPtr()> make);

// Posts a request over `hash` of `signature` (None means SHA-256) to the
// authority at `url` and returns its token once its imprint and nonce match
// what was asked.
base::Result<Stamp> Request(const base::Context& ctx, std::string_view url, crypto::Hash hash, base::ByteSpan signature,
                            HTTPClientPtr client = nullptr);

cms::Timestamper Timestamper(const base::Context& ctx, std::string_view url, crypto::Hash hash,
                             HTTPClientPtr client = nullptr);
cms::Timestamper TimestamperForURL(const base::Context& ctx, std::string_view url, HTTPClientPtr client = nullptr);

// The token's genTime, without any check of its signature.
base::Result<base::Time> ParseToken(base::ByteSpan tokenDER);
// Checks the token's signature and that its imprint covers `signature`; gives
// the stamped time.
base::Result<base::Time> VerifyToken(base::ByteSpan tokenDER, base::ByteSpan signature);

}  // namespace tolvane::signing::timestamp
