#include <gtest/gtest.h>

#include "crypto/pqc/pqc.h"
#include "xverify/test_util.h"
#include "xverify/xverify.h"
#include "support/status_matchers.h"

using tolvane::testing::IsOk;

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
    ASSERT_TRUE(pub.has_value()) << ErrText(pub);
    auto der = MarshalPKIXPublicKey(*pub);
    ASSERT_THAT(der, IsOk());
    auto back = PublicKeyFromSPKI(*der);
    ASSERT_TRUE(back.has_value()) << ErrText(back);
    EXPECT_EQ(back->kind(), Kind::MLDSA);
    EXPECT_EQ(back->ParamSet(), pqc::Name(p));
    auto sig = pqc::MLDSASign(p, kp->PrivateKey.span(), msg, {});
    ASSERT_TRUE(sig.has_value());
    EXPECT_TRUE(Verify(*back, CKM_ML_DSA, crypto::Hash::None, msg, *sig).has_value());
    base::Bytes other = msg;
    other.push_back('!');
    EXPECT_FALSE(Verify(*back, CKM_ML_DSA, crypto::Hash::None, other, *sig).has_value());
  }
  for (pqc::SLHDSAParams p : {pqc::SLHDSAParams::SHA2_128f, pqc::SLHDSAParams::SHAKE_128f}) {
    SCOPED_TRACE(std::string(pqc::Name(p)));
    auto kp = pqc::SLHDSAGenerate(p);
    ASSERT_THAT(kp, IsOk());
    auto pub = SLHDSAPublicKeyFromBytes(pqc::Name(p), kp->PublicKey);
    ASSERT_TRUE(pub.has_value()) << ErrText(pub);
    auto der = MarshalPKIXPublicKey(*pub);
    ASSERT_THAT(der, IsOk());
    auto back = PublicKeyFromSPKI(*der);
    ASSERT_TRUE(back.has_value()) << ErrText(back);
    EXPECT_EQ(back->kind(), Kind::SLHDSA);
    EXPECT_TRUE(back->Equal(*pub));
    auto sig = pqc::SLHDSASign(p, kp->PrivateKey.span(), msg, {});
    ASSERT_TRUE(sig.has_value());
    EXPECT_TRUE(Verify(*back, CKM_EDDSA, crypto::Hash::None, msg, *sig).has_value());
    auto withCtx = pqc::SLHDSASign(p, kp->PrivateKey.span(), msg, base::AsBytes("ctx"));
    auto st = Verify(*back, CKM_EDDSA, crypto::Hash::None, msg, *withCtx);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "xverify: SLH-DSA signature invalid");
  }
}

// Verify always uses the empty context and the pure form, whatever mechanism
// the caller names.
TEST(XVerifyPostQuantum, MLDSAContextAndMechanism) {
  const pqc::MLDSAParams p = pqc::MLDSAParams::MLDSA65;
  auto kp = pqc::MLDSAGenerate(p);
  ASSERT_TRUE(kp.has_value());
  auto pub = MLDSAPublicKeyFromBytes("ML-DSA65", kp->PublicKey);
  ASSERT_TRUE(pub.has_value()) << ErrText(pub);
  const base::Bytes msg = base::ToBytes("message");
  auto withCtx = pqc::MLDSASign(p, kp->PrivateKey.span(), msg, base::AsBytes("context"));
  ASSERT_TRUE(withCtx.has_value());
  EXPECT_FALSE(Verify(*pub, CKM_ML_DSA, crypto::Hash::None, msg, *withCtx).has_value());
  auto plain = pqc::MLDSASign(p, kp->PrivateKey.span(), msg, {});
  ASSERT_TRUE(plain.has_value());
  for (uint64_t mech : {CKM_ML_DSA, uint64_t{0x1F}, uint64_t{0x24}}) {
    EXPECT_TRUE(Verify(*pub, mech, crypto::Hash::SHA256, msg, *plain).has_value()) << mech;
  }
  base::Bytes truncated(plain->begin(), plain->end() - 1);
  EXPECT_FALSE(Verify(*pub, CKM_ML_DSA, crypto::Hash::None, msg, truncated).has_value());
}

}  // namespace
}  // namespace tolvane::keyring::xverify
