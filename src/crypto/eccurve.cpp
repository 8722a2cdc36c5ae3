/*
 * Makes OpenSSL EC keys directly from a public point and an optional private scalar, for a fixed
 * table of four curves. A caller finds its row by OID or group name and passes it to
 * ECKeyFromNumbers, which wraps the actual construction in an error-queue mark. The lookups return
 * pointers into the static table, so callers must not free them.
 */
#include "crypto/eccurve.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>

#include <string>

namespace tolvane::crypto {

namespace {

const NISTCurve kCurves[] = {
    {"prime256v1", der::oid::P256, 32},
    {"secp384r1", der::oid::P384, 48},
    {"secp521r1", der::oid::P521, 66},
    {"secp224r1", der::oid::P224, 28},
};

PKeyPtr fromNumbers(const NISTCurve& c, base::ByteSpan point, base::ByteSpan scalar) {
  // For P-256 this is 1 + 2 * 32 = 65 bytes. The size is tested first, so an empty point is never
  // indexed.
  if (point.size() != 1 + 2 * c.CoordBytes || point[0] != 0x04) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>> bld(OSSL_PARAM_BLD_new());
  // A string_view need not end in a null byte, which OpenSSL expects.
  const std::string group(c.Group);
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group.c_str(), 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return nullptr;
  }
  // The builder keeps a pointer to the number until the parameters are made.
  BNPtr d;
  if (!scalar.empty()) {
    d.reset(BN_secure_new());
    if (!d || !BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), d.get()) ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1) {
      return nullptr;
    }
  }
  std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* k = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &k, scalar.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return nullptr;
  }
  return PKeyPtr(k);
}

}  // namespace

const NISTCurve* NISTCurveByOID(const der::OID& oid) {
  for (const NISTCurve& c : kCurves) {
    if (c.OID == oid) return &c;
  }
  return nullptr;
}

const NISTCurve* NISTCurveByGroup(std::string_view group) {
  for (const NISTCurve& c : kCurves) {
    if (c.Group == group) return &c;
  }
  return nullptr;
}

PKeyPtr ECKeyFromNumbers(const NISTCurve& c, base::ByteSpan point, base::ByteSpan scalar) {
  ERR_set_mark();
  PKeyPtr k = fromNumbers(c, point, scalar);
  // Drops the errors raised since the mark and keeps those queued earlier.
  ERR_pop_to_mark();
  return k;
}

}  // namespace tolvane::crypto
