// The pieces of the vector package that its tests reach: the cache file names,
// the name tables and hexadecimal rules of the readers, and the post-quantum
// key wrapping.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/hash.h"
#include "crypto/pubkey.h"
#include "vectors/vectors.h"

namespace tolvane::vectors {

// The cache file of `url` of `src` inside CacheDir().
std::string cacheFile(const Source& src, std::string_view url);
// One file through the cache: the cached bytes, else a download that is cached.
[[nodiscard]] base::Result<base::Bytes> fetchURL(const base::Context& ctx, std::string_view url,
                                                 const FetchOptions& opts, const Source& src);

// Name tables of the readers.
[[nodiscard]] base::Result<crypto::Hash> mapHash(std::string_view name);
[[nodiscard]] base::Result<crypto::Hash> rsaSignHash(std::string_view name);
// The OpenSSL group name of a curve ("prime256v1"), or an error.
[[nodiscard]] base::Result<std::string> mapCurve(std::string_view name);
// The FIPS 204 name of a parameter set ("ML-DSA-65"), or an error.
[[nodiscard]] base::Result<std::string> mapMLDSAParams(std::string_view name);

// Hexadecimal texts: trimmed, one "0x" or "0X" dropped, odd lengths padded.
std::string cleanHex(std::string_view s);
[[nodiscard]] base::Result<base::Bytes> decodeHex(std::string_view s);
[[nodiscard]] base::Result<base::Bytes> decodeHexAllowEmpty(std::string_view s);

// DER PKCS#8 (OneAsymmetricKey, version 0, no attributes) of a raw private key
// of a parameter set named exactly as in the identifier table.
[[nodiscard]] base::Result<base::Bytes> mldsaPKCS8(std::string_view set, base::ByteSpan raw);
[[nodiscard]] base::Result<base::Bytes> slhdsaPKCS8(std::string_view set, base::ByteSpan raw);
// The object identifier of a parameter set (dotted), or nothing.
std::optional<std::string> pqcOID(std::string_view set);
[[nodiscard]] base::Result<crypto::PublicKey> slhdsaPublicKey(std::string_view set, base::ByteSpan raw);
[[nodiscard]] base::Status verifySLHDSA(const crypto::PublicKey& pub, base::ByteSpan msg, base::ByteSpan ctx,
                                        base::ByteSpan sig);
[[nodiscard]] base::Status verifySLHDSAPreHash(const crypto::PublicKey& pub, crypto::Hash h, base::ByteSpan msg,
                                               base::ByteSpan ctx, base::ByteSpan sig);

// The twelve SLH-DSA parameter-set names of the identifier table.
bool isSLHDSASet(std::string_view name);

}  // namespace tolvane::vectors
