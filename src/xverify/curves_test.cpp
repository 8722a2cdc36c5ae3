/*
 * Checks the table of extra curves and the ECDSA verification built on it, with OpenSSL as the
 * independent side that makes keys and signatures. A test usually takes a key from GenEC, passes
 * its encoded point through ECPublicKey::FromPoint and then verifies digests signed by SignDigest.
 * Where a single signature value has to be altered, splitSig takes the DER apart and joinSig
 * builds it again. Several tests compare whole error messages, so rewording one in the package
 * means changing it here too.
 */
#include <thread>

#include <openssl/ecdsa.h>
#include <openssl/objects.h>

#include <gtest/gtest.h>

#include "support/status_matchers.h"
#include "xverify/internal.h"
#include "xverify/test_util.h"
#include "xverify/xverify.h"

using tolvane::testing::IsOk;
using tolvane::testing::StatusIs;

namespace tolvane::keyring::xverify {
namespace {

using testutil::ECPoint;
using testutil::GenEC;
using testutil::SignDigest;

// The threads race on first use only if nothing earlier in the process has called AllCurves, so
// keep this test first.
TEST(XVerifyCurves, TableBuiltOnceForConcurrentFirstUsers) {
  std::vector<std::thread> ts;
  std::vector<size_t> seen(8);
  // Each thread writes its own element and the vector is never resized, so no lock is needed. `i`
  // is captured by value because the loop goes on changing it.
  for (size_t i = 0; i < seen.size(); ++i) {
    ts.emplace_back([&seen, i] { seen[i] = AllCurves().size(); });
  }
  for (auto& t : ts) t.join();
  // 18 is the 22 curves of curveByOID in keys.cpp less the four that nistCurve there hands to
  // OpenSSL.
  for (size_t n : seen) EXPECT_EQ(n, 18u);
}

TEST(XVerifyCurves, BasePointsOnCurveWithOrderN) {
  crypto::BNCtxPtr ctx(BN_CTX_new());
  for (const wCurve* c : AllCurves()) {
    SCOPED_TRACE(c->name);
    EXPECT_TRUE(onCurve(*c, c->gx.get(), c->gy.get()));
    EXPECT_EQ(BN_num_bytes(c->p.get()), c->byteLen);
    crypto::ECPointPtr r(EC_POINT_new(c->group.get()));
    // With only the generator's scalar given, this computes n*G, which must be the point at
    // infinity if the table's order fits OpenSSL's group.
    ASSERT_EQ(EC_POINT_mul(c->group.get(), r.get(), c->n.get(), nullptr, nullptr, ctx.get()), 1);
    EXPECT_TRUE(EC_POINT_is_at_infinity(c->group.get(), r.get()));
    // Pointers are compared, so both lookups must return the table's own entry and not a copy.
    EXPECT_EQ(CurveByParam(c->paramSet), c);
    EXPECT_EQ(CurveByName(c->name), c);
    EXPECT_FALSE(c->oid.empty());
  }
  // P-256 is absent under either name because NIST keys stay in OpenSSL form.
  EXPECT_EQ(CurveByParam("ECDSA P-256"), nullptr);
  EXPECT_EQ(CurveByName("prime256v1"), nullptr);
}

// OpenSSL signs on each curve; our verification must agree, including the
// digest cut for orders shorter than the digest (SHA-512 on 160 bits) and the
// 225-bit order of secp224k1.
TEST(XVerifyCurves, VerifiesOpenSSLSignaturesOnEveryCurve) {
  for (const wCurve* c : AllCurves()) {
    SCOPED_TRACE(c->name);
    auto k = GenEC(OBJ_nid2sn(EC_GROUP_get_curve_name(c->group.get())));
    ASSERT_TRUE(k);
    auto pub = ECPublicKey::FromPoint(*c, ECPoint(k.get()));
    ASSERT_THAT(pub, IsOk());
    EXPECT_EQ(pub->BitSize(), c->byteLen * 8);
    for (crypto::Hash h : {crypto::Hash::SHA1, crypto::Hash::SHA256, crypto::Hash::SHA512}) {
      base::Bytes d = testutil::Sha(h, "message " + c->name);
      base::Bytes sig = SignDigest(k.get(), d);
      auto st = pub->verify(d, sig);
      EXPECT_THAT(st, IsOk()) << crypto::ToString(h);
      // The first byte survives the cut to the order's length on every curve, so this flip always
      // changes the integer being verified.
      d[0] ^= 1;
      EXPECT_THAT(pub->verify(d, sig), StatusIs(::testing::_));
    }
  }
}

TEST(XVerifyCurves, HashToIntCutsToOrderBits) {
  const wCurve* k1 = CurveByParam("SEC P-224k1");
  ASSERT_NE(k1, nullptr);
  EXPECT_EQ(BN_num_bits(k1->n.get()), 225);
  base::Bytes d(32, 0xFF);
  crypto::BNPtr e = hashToInt(d, *k1);
  // 29 leading bytes (232 bits) shifted right by 7 leave 225 one-bits.
  EXPECT_EQ(BN_num_bits(e.get()), 225);
  const wCurve* b160 = CurveByParam("Brainpool P-160r1");
  base::Bytes d64(64, 0);
  // Only the top bit is set: keeping the leftmost 160 bits gives 2^159, which is 160 bits long,
  // while keeping the rightmost would give zero.
  d64[0] = 0x80;
  crypto::BNPtr e2 = hashToInt(d64, *b160);
  EXPECT_EQ(BN_num_bits(e2.get()), 160);
}

struct Sig {
  crypto::BNPtr r, s;
};

// Parsing advances `p`, hence the separate pointer. The get0 values belong to `sig`, which is
// freed on return, so they are duplicated.
Sig splitSig(base::ByteSpan der) {
  const unsigned char* p = der.data();
  crypto::ECDSASigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  EXPECT_TRUE(sig);
  return {crypto::BNPtr(BN_dup(ECDSA_SIG_get0_r(sig.get()))),
          crypto::BNPtr(BN_dup(ECDSA_SIG_get0_s(sig.get())))};
}

// ECDSA_SIG_set0 takes ownership of what it is given, so it gets duplicates and the caller keeps
// its own numbers.
base::Bytes joinSig(const BIGNUM* r, const BIGNUM* s) {
  crypto::ECDSASigPtr sig(ECDSA_SIG_new());
  ECDSA_SIG_set0(sig.get(), BN_dup(r), BN_dup(s));
  return crypto::EncodeDER(i2d_ECDSA_SIG, sig.get());
}

TEST(XVerifyCurves, NoLowSRuleAndRangeChecks) {
  const wCurve* c = CurveByParam("Brainpool P-256r1");
  auto k = GenEC("brainpoolP256r1");
  auto pub = ECPublicKey::FromPoint(*c, ECPoint(k.get())).value();
  base::Bytes d = testutil::Sha(crypto::Hash::SHA256, "x");
  Sig sig = splitSig(SignDigest(k.get(), d));
  crypto::BNPtr negS(BN_new());
  // If (r, s) verifies, so does (r, n - s); both must be accepted.
  BN_sub(negS.get(), c->n.get(), sig.s.get());
  EXPECT_TRUE(pub.verify(d, joinSig(sig.r.get(), negS.get())).has_value());
  // s = n is the first value above the valid range 1 to n - 1.
  auto st = pub.verify(d, joinSig(sig.r.get(), c->n.get()));
  ASSERT_THAT(st, StatusIs(::testing::_));
  EXPECT_EQ(st.error().Message(), "xverify: ECDSA signature out of range");

  // r || s instead of DER, and DER with a byte after it.
  base::Bytes raw(64);
  BN_bn2binpad(sig.r.get(), raw.data(), 32);
  BN_bn2binpad(sig.s.get(), raw.data() + 32, 32);
  EXPECT_EQ(pub.verify(d, raw).error().Message(), "xverify: bad ECDSA signature encoding");
  base::Bytes trailing = joinSig(sig.r.get(), sig.s.get());
  trailing.push_back(0);
  EXPECT_EQ(pub.verify(d, trailing).error().Message(), "xverify: bad ECDSA signature encoding");

  // The signature stays well formed and in range, so this reaches the last of the three errors,
  // the failed equation.
  base::Bytes d2 = d;
  d2[5] ^= 0x40;
  EXPECT_EQ(pub.verify(d2, joinSig(sig.r.get(), sig.s.get())).error().Message(),
            "xverify: ECDSA signature invalid");
}

TEST(XVerifyCurves, ZeroDigestVerifies) {
  const wCurve* c = CurveByParam("SEC P-256k1");
  auto k = GenEC("secp256k1");
  auto pub = ECPublicKey::FromPoint(*c, ECPoint(k.get())).value();
  // A zero digest makes the generator's scalar zero, leaving only the public key's term in the
  // verification sum.
  base::Bytes d(32, 0);
  EXPECT_TRUE(pub.verify(d, SignDigest(k.get(), d)).has_value());
}

TEST(XVerifyCurves, PointDecoding) {
  const wCurve* c = CurveByParam("Brainpool P-256r1");
  auto k = GenEC("brainpoolP256r1");
  base::Bytes pt = ECPoint(k.get());
  ASSERT_EQ(pt.size(), 65u);
  // Coordinates each one byte short.
  base::Bytes shortPt{0x04};
  // Skips pt[1] and pt[33], the first bytes of X and Y, which leaves 1 + 31 + 31 = 63 bytes.
  shortPt.insert(shortPt.end(), pt.begin() + 2, pt.begin() + 33);
  shortPt.insert(shortPt.end(), pt.begin() + 34, pt.end());
  EXPECT_EQ(ECPublicKey::FromPoint(*c, shortPt).error().Message(),
            "xverify: bad brainpoolP256r1 point (63 bytes)");
  base::Bytes compressed(pt.begin(), pt.begin() + 33);
  // The prefix carries the parity of Y, so this is a correct compressed point, refused for its
  // form alone.
  compressed[0] = static_cast<uint8_t>(0x02 | (pt[64] & 1));
  EXPECT_EQ(ECPublicKey::FromPoint(*c, compressed).error().Message(),
            "xverify: bad brainpoolP256r1 point (33 bytes)");
  base::Bytes wrongY = pt;
  // Length and prefix stay right, so the curve equation is what rejects it.
  wrongY[64] ^= 1;
  EXPECT_EQ(ECPublicKey::FromPoint(*c, wrongY).error().Message(),
            "xverify: brainpoolP256r1 point not on curve");
  base::Bytes infinity{0x00};
  EXPECT_THAT(ECPublicKey::FromPoint(*c, infinity), StatusIs(::testing::_));
}

}  // namespace
}  // namespace tolvane::keyring::xverify
