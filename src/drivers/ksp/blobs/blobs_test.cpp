/*
 * Checks the key blobs byte by byte against freshly generated keys. The helpers make RSA and EC
 * keys, wrap them in self-signed certificates and read numbers straight from OpenSSL, so the
 * expected bytes do not come from the encoders under test. ECC blobs are also read back into
 * points and compared with OpenSSL's own encoding. The remaining cases feed in short, oversized
 * and non-RSA input.
 */
#include "drivers/ksp/blobs/blobs.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "crypto/ossl.h"
#include "crypto/memsigner.h"
#include "crypto/selfsigned.h"
#include "support/status_matchers.h"

using tolvane::testing::IsOk;

namespace {

namespace blobs = tolvane::drivers::ksp::blobs;
namespace base = tolvane::base;
namespace crypto = tolvane::crypto;

uint32_t le32(const base::Bytes& b, size_t off) {
  return static_cast<uint32_t>(b[off]) | static_cast<uint32_t>(b[off + 1]) << 8 |
         static_cast<uint32_t>(b[off + 2]) << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}

crypto::PKeyPtr ecKey(const char* curve) { return crypto::PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve)); }

// The signer takes over a PKeyPtr of its own, so a reference is added first; without it, k and the
// signer would both release the same one.
base::Result<base::Bytes> certFor(const crypto::PKeyPtr& k) {
  EVP_PKEY_up_ref(k.get());
  auto signer = crypto::NewMemorySigner(crypto::PKeyPtr(k.get()));
  return crypto::SelfSignedCert(*signer, "blob test");
}

crypto::PKeyPtr rsaKey(size_t bits) {
  return crypto::PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits));
}

// A pad of 0 means the shortest form; any other value fixes the output length, with zeros in
// front.
base::Bytes bn(const EVP_PKEY* k, const char* name, size_t pad = 0) {
  BIGNUM* v = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(k, name, &v), 1);
  crypto::BNPtr owned(v);
  base::Bytes out(pad ? pad : static_cast<size_t>(BN_num_bytes(v)));
  BN_bn2binpad(v, out.data(), static_cast<int>(out.size()));
  return out;
}

TEST(KeyBlobs, RSA2048CNGAndCryptoAPILayouts) {
  auto k = rsaKey(2048);
  ASSERT_TRUE(k);
  base::Bytes n = bn(k.get(), OSSL_PKEY_PARAM_RSA_N);

  base::Bytes cng = blobs::rsaPublicBlob(k.get());
  // 24 header bytes, 3 for the exponent 65537 and 256 for a 2048-bit modulus, 283 in all.
  ASSERT_EQ(cng.size(), 24u + 3 + 256);
  EXPECT_EQ(le32(cng, 0), blobs::kRSA1Magic);
  EXPECT_EQ(le32(cng, 4), 2048u);
  EXPECT_EQ(le32(cng, 8), 3u);
  EXPECT_EQ(le32(cng, 12), 256u);
  EXPECT_EQ(le32(cng, 16), 0u);
  EXPECT_EQ(le32(cng, 20), 0u);
  EXPECT_EQ(base::Bytes(cng.begin() + 24, cng.begin() + 27), (base::Bytes{1, 0, 1}));
  EXPECT_EQ(base::Bytes(cng.begin() + 27, cng.end()), n);

  auto capi = blobs::RSACAPIPublicKeyBlob(k.get());
  ASSERT_TRUE(capi.has_value());
  ASSERT_EQ(capi->size(), 20u + 256);
  // Type 6, version 2 and two reserved bytes, then 0x2400 in little-endian order as 00 24 00 00.
  EXPECT_EQ(base::Bytes(capi->begin(), capi->begin() + 8), (base::Bytes{6, 2, 0, 0, 0, 0x24, 0, 0}));
  EXPECT_EQ(base::AsText(base::ByteSpan(*capi).subspan(8, 4)), "RSA1");
  EXPECT_EQ(le32(*capi, 12), 2048u);
  EXPECT_EQ(le32(*capi, 16), 65537u);
  // The modulus is stored little-endian at the end, so reading from the back gives the big-endian
  // n again.
  EXPECT_EQ(base::Bytes(capi->rbegin(), capi->rbegin() + 256), n);
}

TEST(KeyBlobs, ECCBlobsPerCurveAndBackToThePoint) {
  struct Case {
    const char* curve;
    size_t size;
    const char* magic;
    uint32_t c;
  };
  // Each size is 8 + 2c: 8 + 2 * 32 = 72, 8 + 2 * 48 = 104 and 8 + 2 * 66 = 140.
  for (const Case& tc : {Case{"P-256", 72, "ECS1", 32}, Case{"P-384", 104, "ECS3", 48}, Case{"P-521", 140, "ECS5", 66}}) {
    SCOPED_TRACE(tc.curve);
    auto k = ecKey(tc.curve);
    ASSERT_TRUE(k);
    base::Bytes b = blobs::ecdsaPublicBlob(k.get());
    ASSERT_EQ(b.size(), tc.size);
    EXPECT_EQ(base::AsText(base::ByteSpan(b).first(4)), tc.magic);
    EXPECT_EQ(le32(b, 4), tc.c);

    auto point = blobs::EccPointFromBlob(b);
    ASSERT_TRUE(point.has_value());
    // The point OpenSSL encodes for the same key.
    size_t len = 0;
    // With a null buffer the call reports just the length, which sizes the buffer for the second
    // call.
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(k.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &len), 1);
    base::Bytes want(len);
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(k.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, want.data(), len, &len), 1);
    EXPECT_EQ(*point, want);
  }
}

TEST(KeyBlobs, ECCBlobReadingRefusesShortInput) {
  EXPECT_EQ(blobs::EccPointFromBlob(base::Bytes(7)).error().Message(), "ecc blob too short (7 bytes)");
  // One byte less than the 8 + 2 * 32 = 72 that a declared length of 32 needs.
  base::Bytes b(71);
  b[4] = 32;
  EXPECT_EQ(blobs::EccPointFromBlob(b).error().Message(), "ecc blob bad cbKey 32 (len 71)");
  // Long enough for a P-256 blob, so the zero length field alone causes the refusal.
  base::Bytes zero(72);
  EXPECT_EQ(blobs::EccPointFromBlob(zero).error().Message(), "ecc blob bad cbKey 0 (len 72)");
  // A huge declared size is compared with the input before anything is allocated.
  base::Bytes huge(8, 0xFF);
  // In 64 bits the needed size is 8 + 2 * 4294967295 = 8589934598. In 32 bits it would wrap to 6
  // and pass the check against 8 bytes.
  EXPECT_EQ(blobs::EccPointFromBlob(huge).error().Message(), "ecc blob bad cbKey 4294967295 (len 8)");
  // Bytes after X and Y are ignored.
  base::Bytes longer(8 + 64 + 5, 1);
  longer[4] = 32;
  // The buffer is filled with ones, so the upper length bytes must be cleared or c would be read
  // as 0x01010120.
  longer[5] = longer[6] = longer[7] = 0;
  auto p = blobs::EccPointFromBlob(longer);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->size(), 65u);
  EXPECT_EQ((*p)[0], 0x04);
}

TEST(KeyBlobs, CryptoAPIBlobOnlyForRSACertificates) {
  auto ec = ecKey("P-256");
  auto ecCert = certFor(ec);
  ASSERT_THAT(ecCert, IsOk());
  EXPECT_FALSE(blobs::cspPublicKeyBlob(*ecCert).has_value());
  // The outer DER header is well formed, but its three bytes of content are no certificate.
  EXPECT_FALSE(blobs::cspPublicKeyBlob(base::Bytes{0x30, 0x03, 1, 2, 3}).has_value());

  auto rsa = rsaKey(2048);
  auto rsaCert = certFor(rsa);
  ASSERT_TRUE(rsaCert.has_value());
  EXPECT_EQ(blobs::cspPublicKeyBlob(*rsaCert), blobs::RSACAPIPublicKeyBlob(rsa.get()));
}

}  // namespace
