// Test helpers: OpenSSL keys and signatures to check the package against.
#pragma once

#include <string>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "crypto/ossl.h"
#include "crypto/pubkey.h"
#include "support/testkeys.h"

namespace tolvane::keyring::xverify::testutil {

// EXPECT_TRUE is used because gtest's ASSERT macros cannot stand in a function that returns a
// value. A failed generation marks the test failed, names the curve and still returns the null
// key.
inline crypto::PKeyPtr GenEC(const char* curve) {
  crypto::PKeyPtr k = tolvane::testing::GenerateKey(std::string("EC:") + curve);
  EXPECT_TRUE(k) << curve;
  return k;
}

inline crypto::PKeyPtr GenRSA(unsigned bits = 2048) {
  crypto::PKeyPtr k(EVP_RSA_gen(bits));
  EXPECT_TRUE(k);
  return k;
}

inline crypto::PKeyPtr GenRaw(const char* type) {
  crypto::PKeyPtr k = tolvane::testing::GenerateKey(type);
  EXPECT_TRUE(k) << type;
  return k;
}

// 04||X||Y of an EC key.
inline base::Bytes ECPoint(EVP_PKEY* k) {
  // 200 bytes hold the largest NIST point: P-521 needs 1 + 66 + 66 = 133, P-256 needs 65. The call
  // reports the true length, and the buffer is cut to it.
  base::Bytes out(200);
  size_t len = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(),
                                            out.size(), &len),
            1);
  out.resize(len);
  return out;
}

// ECDSA (DER) or RSA over a digest, with the given padding for RSA.
inline base::Bytes SignDigest(EVP_PKEY* k, base::ByteSpan digest, int rsaPadding = 0,
                              const EVP_MD* md = nullptr) {
  crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
  EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
  // Zero leaves the padding alone. EC keys need that, since OpenSSL refuses the padding call for
  // them.
  if (rsaPadding) {
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), rsaPadding), 1);
    if (rsaPadding == RSA_PKCS1_PSS_PADDING) {
      EXPECT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md), 1);
      // The salt is 20 bytes whatever the digest; Verify reads the length out of the signature, so
      // it need not know this.
      EXPECT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), 20), 1);
    }
  }
  // For PKCS#1 v1.5 the digest choice puts a DigestInfo around the hash; with null md the bytes
  // are padded as given.
  if (md) {
    EXPECT_EQ(EVP_PKEY_CTX_set_signature_md(ctx.get(), md), 1);
  }
  size_t len = 0;
  // With a null buffer the call gives only an upper bound. A DER ECDSA signature can come out
  // shorter, hence the second resize.
  EXPECT_EQ(EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()), 1);
  base::Bytes sig(len);
  EXPECT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()), 1);
  sig.resize(len);
  return sig;
}

// Ed25519 / Ed448 over a message.
inline base::Bytes SignMessage(EVP_PKEY* k, base::ByteSpan msg) {
  crypto::MDCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 and Ed448 hash internally, so the digest must be null here.
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k), 1);
  size_t len = 0;
  EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &len, msg.data(), msg.size()), 1);
  base::Bytes sig(len);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()), 1);
  sig.resize(len);
  return sig;
}

// The error's text, or "<no error>".
inline std::string ErrText(const base::Result<crypto::PublicKey>& r) {
  return r ? std::string("<no error>") : r.error().Message();
}

inline base::Bytes Sha(crypto::Hash h, std::string_view s) {
  return crypto::Digest(h, base::AsBytes(s)).value();
}

}  // namespace tolvane::keyring::xverify::testutil
