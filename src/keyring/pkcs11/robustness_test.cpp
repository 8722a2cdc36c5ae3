// Attribute values a module hands back, damaged: public keys are built or
// refused, never crash, and signatures are re-encoded within bounds.
#include <gtest/gtest.h>

#include "crypto/der/der.h"
#include "keyring/pkcs11/internal.h"
#include "support/mutate.h"
#include "support/testkeys.h"

namespace tolvane::keyring::pkcs11 {
namespace {

namespace der = crypto::der;
using tolvane::testing::ForEachMutation;
using tolvane::testing::Mutation;
using tolvane::testing::RobustnessIterations;

// The SubjectPublicKeyInfo's algorithm parameters and key bits.
std::pair<base::Bytes, base::Bytes> paramsAndPoint(EVP_PKEY* key) {
  auto spki = crypto::MarshalPKIX(key);
  der::Reader r(*spki);
  auto seq = r.ReadSequence();
  auto alg = seq->ReadSequence();
  (void)alg->ReadOID();
  base::Bytes params;
  // ED25519 has no algorithm parameters, so its params stay empty, and the test below takes that
  // as the sign of an Edwards key.
  if (!alg->empty()) {
    auto p = alg->Read();
    // The whole element is copied, tag and length included, because ECParams holds the encoded
    // parameters.
    params.assign(p->full.begin(), p->full.end());
  }
  auto bits = seq->ReadBitString();
  return {params, base::Bytes(bits->bytes.begin(), bits->bytes.end())};
}

TEST(PKCS11Robustness, MutatedPublicKeyAttributes) {
  const int n = RobustnessIterations(400);
  uint64_t rng = 0x9C11;
  for (std::string_view kind : {"P-256", "EC:brainpoolP384r1", "ED25519"}) {
    SCOPED_TRACE(kind);
    auto key = tolvane::testing::GenerateKey(kind);
    ASSERT_TRUE(key);
    auto [params, point] = paramsAndPoint(key.get());
    PublicKeyAttrs base;
    base.KeyType = {static_cast<uint8_t>(params.empty() ? CKK_EC_EDWARDS : CKK_EC)};
    base.ECParams = params;
    // The point travels inside an OCTET STRING: an uncompressed P-256 point of 65 bytes becomes
    // 67, starting 04 41.
    base.ECPoint = der::TLV(der::kOctetString, point);
    // The undamaged attributes must give a key first; otherwise the mutations would only exercise
    // an early refusal.
    ASSERT_FALSE(publicKeyFromAttrs(base).empty());
    // Each run gets its own fixed seed: P-256 uses 0x9C12 here and 0x9C13 for its parameters. The
    // copy of base keeps the damage to one attribute at a time.
    ForEachMutation(base.ECPoint, ++rng, n, [&](const Mutation& m) {
      PublicKeyAttrs a = base;
      a.ECPoint = m.data;
      (void)publicKeyFromAttrs(a);
    });
    if (params.empty()) continue;
    ForEachMutation(params, ++rng, n, [&](const Mutation& m) {
      PublicKeyAttrs a = base;
      a.ECParams = m.data;
      (void)publicKeyFromAttrs(a);
    });
  }
  auto rsa = tolvane::testing::GenerateKey("RSA");
  PublicKeyAttrs r;
  r.KeyType = {CKK_RSA};
  r.PublicExponent = {0x01, 0x00, 0x01};
  // 256 bytes make a 2048-bit modulus with its top bit set; no private key is needed, as only the
  // public key is built.
  r.Modulus.assign(256, 0xC5);
  ForEachMutation(r.Modulus, ++rng, n / 4, [&](const Mutation& m) {
    PublicKeyAttrs a = r;
    a.Modulus = m.data;
    (void)publicKeyFromAttrs(a);
  }, false);
}

TEST(PKCS11Robustness, MutatedSignatures) {
  base::Bytes rs(64);
  for (size_t i = 0; i < rs.size(); ++i) rs[i] = static_cast<uint8_t>(i * 37 + 1);
  // Here r starts with 0x01 and s with 0xA1 (32 * 37 + 1 = 1185, low byte 161), so only s needs a
  // sign byte and the encoding is 71 bytes long.
  const base::Bytes derSig = ecdsaToDER(rs);
  ForEachMutation(derSig, 0x51A, RobustnessIterations(1000), [](const Mutation& m) {
    base::Bytes out = ecdsaToDER(m.data);
    // r||s of n bytes grows by at most the two headers and two sign bytes.
    EXPECT_LE(out.size(), m.data.size() + 8);
  });
}

}  // namespace
}  // namespace tolvane::keyring::pkcs11
