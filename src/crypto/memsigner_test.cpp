/*
 * Checks the in-memory signer by verifying its signatures with OpenSSL directly, on generated
 * keys. Each signing test keeps a raw pointer to the key before moving it into the signer; the
 * signer owns the key from then on, so the raw pointer is valid only while the signer lives.
 */
#include "crypto/memsigner.h"

#include <gtest/gtest.h>
#include <openssl/rsa.h>

#include "crypto/hash.h"
#include "support/status_matchers.h"
#include "support/testkeys.h"

using tolvane::testing::IsOk;

namespace tolvane::crypto {
namespace {

using tolvane::testing::GenerateKey;

// Verifies over a finished digest, not a message. Padding and digest are set for RSA alone, which
// is why the ECDSA test can pass a null md. A set-up call that fails shows up as a failed
// verification.
bool verifyDigest(EVP_PKEY* k, const EVP_MD* md, base::ByteSpan digest, base::ByteSpan sig) {
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new(k, nullptr));
  EVP_PKEY_verify_init(ctx.get());
  if (EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA) {
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx.get(), md);
  }
  return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
}

TEST(MemorySigner, RSAOverDigestInfo) {
  PKeyPtr k = GenerateKey("RSA");
  EVP_PKEY* raw = k.get();
  auto s = NewMemorySigner(std::move(k));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Public().kind(), PublicKey::Kind::RSA);
  base::Bytes digest = *Digest(Hash::SHA256, base::AsBytes("hello"));
  auto sig = s->Sign(digest, Hash::SHA256);
  ASSERT_THAT(sig, IsOk());
  EXPECT_TRUE(verifyDigest(raw, EVP_sha256(), digest, *sig));

  // Hash::None pads the bytes as given: the caller's own DigestInfo gives the
  // same (deterministic) signature.
  base::Bytes info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                      0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  // The 19 prefix bytes plus the 32-byte digest make 51 bytes, which Sign must pad unchanged under
  // Hash::None.
  size_t prefix = info.size();
  info.resize(prefix + digest.size());
  std::copy(digest.begin(), digest.end(), info.begin() + static_cast<ptrdiff_t>(prefix));
  auto raw2 = s->Sign(info, Hash::None);
  ASSERT_THAT(raw2, IsOk());
  EXPECT_EQ(*raw2, *sig);

  // 20 bytes against the 32 that SHA-256 needs, so the length check must answer before OpenSSL
  // does.
  auto bad = s->Sign(base::Bytes(20, 1), Hash::SHA256);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "memory signer: digest length 20 does not match SHA-256");
}

TEST(MemorySigner, ECDSAGivesDER) {
  for (const char* curve : {"P-256", "P-384", "P-521"}) {
    PKeyPtr k = GenerateKey(curve);
    EVP_PKEY* raw = k.get();
    auto s = NewMemorySigner(std::move(k));
    base::Bytes digest = *Digest(Hash::SHA256, base::AsBytes("hello"));
    auto sig = s->Sign(digest, Hash::SHA256);
    ASSERT_TRUE(sig) << curve;
    // 0x30 is the DER tag of a SEQUENCE, so a raw r and s pair would normally fail here.
    EXPECT_EQ((*sig)[0], 0x30) << curve;
    EXPECT_TRUE(verifyDigest(raw, nullptr, digest, *sig)) << curve;
  }
}

TEST(MemorySigner, EdDSASignsTheMessage) {
  for (const char* type : {"ED25519", "ED448"}) {
    PKeyPtr k = GenerateKey(type);
    EVP_PKEY* raw = k.get();
    auto s = NewMemorySigner(std::move(k));
    ASSERT_TRUE(s) << type;
    base::ByteSpan msg = base::AsBytes("a whole message of any length");
    auto sig = s->Sign(msg, Hash::None);
    ASSERT_TRUE(sig) << type;
    MDCtxPtr ctx(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, raw), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), msg.data(), msg.size()), 1) << type;
  }
}

TEST(MemorySigner, RefusesOtherKeys) {
  EXPECT_EQ(NewMemorySigner(nullptr), nullptr);
  // X25519 is a key agreement type and cannot sign.
  EXPECT_EQ(NewMemorySigner(GenerateKey("X25519")), nullptr);
}

}  // namespace
}  // namespace tolvane::crypto
