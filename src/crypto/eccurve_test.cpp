#include "crypto/eccurve.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>

#include <gtest/gtest.h>

namespace tolvane::crypto {
namespace {

base::Bytes publicPoint(EVP_PKEY* k) {
  base::Bytes p(1 + 2 * 66);
  size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, p.data(), p.size(), &n) != 1) return {};
  p.resize(n);
  return p;
}

base::Bytes privateScalar(EVP_PKEY* k) {
  BIGNUM* d = nullptr;
  if (EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) return {};
  BNPtr owned(d);
  base::Bytes out(static_cast<size_t>(BN_num_bytes(d)));
  BN_bn2bin(d, out.data());
  return out;
}

// Every curve of the table: its OID and group name find it, and the key made
// from a generated key's numbers is that key, public and private alike.
TEST(NISTCurves, KeysFromTheirNumbersAreOpenSSLsKeys) {
  for (std::string_view group : {"prime256v1", "secp384r1", "secp521r1", "secp224r1"}) {
    const NISTCurve* c = NISTCurveByGroup(group);
    ASSERT_NE(c, nullptr) << group;
    EXPECT_EQ(NISTCurveByOID(c->OID), c) << group;
    PKeyPtr gen(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", std::string(group).c_str()));
    ASSERT_TRUE(gen) << group;
    base::Bytes point = publicPoint(gen.get());
    ASSERT_EQ(point.size(), 1 + 2 * c->CoordBytes) << group;

    PKeyPtr pub = ECKeyFromNumbers(*c, point);
    ASSERT_TRUE(pub) << group;
    EXPECT_EQ(EVP_PKEY_eq(pub.get(), gen.get()), 1) << group;
    PKeyPtr pair = ECKeyFromNumbers(*c, point, privateScalar(gen.get()));
    ASSERT_TRUE(pair) << group;
    EXPECT_EQ(EVP_PKEY_eq(pair.get(), gen.get()), 1) << group;
    EXPECT_EQ(privateScalar(pair.get()), privateScalar(gen.get())) << group;

    // A compressed or cut point is refused, and the error queue stays as it was.
    ERR_clear_error();
    base::Bytes compressed(point.begin(), point.begin() + 1 + static_cast<long>(c->CoordBytes));
    compressed[0] = 0x02;
    EXPECT_FALSE(ECKeyFromNumbers(*c, compressed)) << group;
    base::Bytes offCurve = point;
    offCurve.back() ^= 1;
    EXPECT_FALSE(ECKeyFromNumbers(*c, offCurve)) << group;
    EXPECT_EQ(ERR_peek_error(), 0u) << group;
  }
  EXPECT_EQ(NISTCurveByGroup("brainpoolP256r1"), nullptr);
  EXPECT_EQ(NISTCurveByOID(der::oid::BrainpoolP256r1), nullptr);
}

}  // namespace
}  // namespace tolvane::crypto
