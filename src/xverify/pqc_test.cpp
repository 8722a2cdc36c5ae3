/*
 * Runs real post-quantum signatures through the whole public-key path: generate a pair, build a
 * PublicKey from its bytes, marshal it, read it back, and verify with the result. Signing uses the
 * pqc library directly, while checking goes through Verify, so the two sides must agree on the
 * message form and on an empty context. Failure cases change one thing at a time: the message, the
 * context or the signature length.
 */
#include <gtest/gtest.h>

#include "crypto/pqc/pqc.h"
#include "support/status_matchers.h"
#include "xverify/test_util.h"
#include "xverify/xverify.h"

using tolvane::testing::IsOk;
using tolvane::testing::StatusIs;

namespace tolvane::keyring::xverify {
namespace {

namespace pqc = crypto::pqc;
using Kind = crypto::PublicKey::Kind;

using testutil::ErrText;

// Keys made by the post-quantum library go out as SubjectPublicKeyInfo and come
// back able to verify what the private key signed.
TEST(XVerifyPostQuantum, KeysRoundTripThroughSPKIAndVerify) {
  const base::Bytes msg = base::ToBytes("signed attributes");
  for (pqc::MLDSAParams p : {pqc::MLDSAParams::MLDSA44, pqc::MLDSAParams::MLDSA65,
                             pqc::MLDSAParams::MLDSA87}) {
    SCOPED_TRACE(std::string(pqc::Name(p)));
    auto kp = pqc::MLDSAGenerate(p);
    ASSERT_THAT(kp, IsOk());
    auto pub = MLDSAPublicKeyFromBytes(pqc::Name(p), kp->PublicKey);
    ASSERT_THAT(pub, IsOk()) << ErrText(pub);
    auto der = MarshalPKIXPublicKey(*pub);
    ASSERT_THAT(der, IsOk());
    auto back = PublicKeyFromSPKI(*der);
    ASSERT_THAT(back, IsOk()) << ErrText(back);
    EXPECT_EQ(back->kind(), Kind::MLDSA);
    EXPECT_EQ(back->ParamSet(), pqc::Name(p));
    auto sig = pqc::MLDSASign(p, kp->PrivateKey.span(), msg, {});
    ASSERT_THAT(sig, IsOk());
    // Verifies with the key read back from DER, not with the original, so a loss anywhere in the
    // encoding would show up as a bad signature.
    EXPECT_THAT(Verify(*back, CKM_ML_DSA, crypto::Hash::None, msg, *sig), IsOk());
    base::Bytes other = msg;
    other.push_back('!');
    EXPECT_THAT(Verify(*back, CKM_ML_DSA, crypto::Hash::None, other, *sig), StatusIs(::testing::_));
  }
  // The f sets sign much faster than the s sets; one from each hash family covers both the SHA2
  // and SHAKE code.
  for (pqc::SLHDSAParams p : {pqc::SLHDSAParams::SHA2_128f, pqc::SLHDSAParams::SHAKE_128f}) {
    SCOPED_TRACE(std::string(pqc::Name(p)));
    auto kp = pqc::SLHDSAGenerate(p);
    ASSERT_THAT(kp, IsOk());
    auto pub = SLHDSAPublicKeyFromBytes(pqc::Name(p), kp->PublicKey);
    ASSERT_THAT(pub, IsOk()) << ErrText(pub);
    auto der = MarshalPKIXPublicKey(*pub);
    ASSERT_THAT(der, IsOk());
    auto back = PublicKeyFromSPKI(*der);
    ASSERT_THAT(back, IsOk()) << ErrText(back);
    EXPECT_EQ(back->kind(), Kind::SLHDSA);
    EXPECT_TRUE(back->Equal(*pub));
    auto sig = pqc::SLHDSASign(p, kp->PrivateKey.span(), msg, {});
    ASSERT_THAT(sig, IsOk());
    // The mechanism names EdDSA, yet the check succeeds because the key's kind selects SLH-DSA.
    EXPECT_THAT(Verify(*back, CKM_EDDSA, crypto::Hash::None, msg, *sig), IsOk());
    // The same key and message signed under the context "ctx" must fail, because the context is
    // part of what is signed and Verify supplies an empty one.
    auto withCtx = pqc::SLHDSASign(p, kp->PrivateKey.span(), msg, base::AsBytes("ctx"));
    auto st = Verify(*back, CKM_EDDSA, crypto::Hash::None, msg, *withCtx);
    ASSERT_THAT(st, StatusIs(::testing::_));
    EXPECT_EQ(st.error().Message(), "xverify: SLH-DSA signature invalid");
  }
}

// Verify always uses the empty context and the pure form, whatever mechanism
// the caller names.
TEST(XVerifyPostQuantum, MLDSAContextAndMechanism) {
  const pqc::MLDSAParams p = pqc::MLDSAParams::MLDSA65;
  auto kp = pqc::MLDSAGenerate(p);
  ASSERT_THAT(kp, IsOk());
  // The hyphen before 65 is missing on purpose: the loose name must still lead to a key that
  // verifies.
  auto pub = MLDSAPublicKeyFromBytes("ML-DSA65", kp->PublicKey);
  ASSERT_THAT(pub, IsOk()) << ErrText(pub);
  const base::Bytes msg = base::ToBytes("message");
  auto withCtx = pqc::MLDSASign(p, kp->PrivateKey.span(), msg, base::AsBytes("context"));
  ASSERT_THAT(withCtx, IsOk());
  EXPECT_THAT(Verify(*pub, CKM_ML_DSA, crypto::Hash::None, msg, *withCtx), StatusIs(::testing::_));
  auto plain = pqc::MLDSASign(p, kp->PrivateKey.span(), msg, {});
  ASSERT_THAT(plain, IsOk());
  // 0x1F and 0x24 are CKM_HASH_ML_DSA and CKM_HASH_ML_DSA_SHA256. Even with those and Hash::SHA256
  // the full message is passed and the pure signature holds.
  for (uint64_t mech : {CKM_ML_DSA, uint64_t{0x1F}, uint64_t{0x24}}) {
    EXPECT_THAT(Verify(*pub, mech, crypto::Hash::SHA256, msg, *plain), IsOk()) << mech;
  }
  // ML-DSA signatures have a fixed size per set, 3309 bytes for ML-DSA-65, so 3308 must be
  // refused.
  base::Bytes truncated(plain->begin(), plain->end() - 1);
  EXPECT_THAT(Verify(*pub, CKM_ML_DSA, crypto::Hash::None, msg, truncated), StatusIs(::testing::_));
}

}  // namespace
}  // namespace tolvane::keyring::xverify
