/*
 * Runs Verify on signatures made by OpenSSL through the helpers, one group of tests for each
 * family of keys. The RSA tests share one key and vary padding, mechanism and hash, to show which
 * of these decide the result. The ECDSA and EdDSA tests show that mechanism and hash are ignored
 * there, while the form or length of the signature is not. Refusals are often matched by their
 * exact text, so a change of wording in Verify must be made here too.
 */
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include "support/status_matchers.h"
#include "xverify/test_util.h"
#include "xverify/xverify.h"

namespace tolvane::keyring::xverify {
namespace {

using crypto::Hash;
using testutil::Sha;
using testutil::SignDigest;

// The key is made once for the suite because generating a 2048-bit RSA key is slow, and the tests
// only sign and verify with it.
class XVerifyRSA : public ::testing::Test {
 protected:
  // release() hands the key to the raw static pointer, so TearDownTestSuite has to free it.
  static void SetUpTestSuite() { key_ = testutil::GenRSA().release(); }
  static void TearDownTestSuite() { EVP_PKEY_free(key_); }
  static crypto::PublicKey pub() { return crypto::PublicKey::FromEVP(key_); }
  static EVP_PKEY* key_;
};
EVP_PKEY* XVerifyRSA::key_ = nullptr;

TEST_F(XVerifyRSA, PSSMechanismsAndHashes) {
  struct Case {
    Hash signedWith;
    uint64_t mech;
    Hash passed;
    bool ok;
  };
  // The mechanism only selects the padding, so the plain PSS number works with SHA-256 as well.
  // The third row fails because a PSS signature is read as PKCS#1 v1.5, the fourth because hash
  // and digest are SHA-384 while the signature was made with SHA-256.
  for (const Case& c : std::initializer_list<Case>{
           {Hash::SHA256, CKM_SHA256_RSA_PKCS_PSS, Hash::SHA256, true},
           {Hash::SHA256, CKM_RSA_PKCS_PSS, Hash::SHA256, true},
           {Hash::SHA256, CKM_SHA256_RSA_PKCS, Hash::SHA256, false},
           {Hash::SHA256, CKM_RSA_PKCS_PSS, Hash::SHA384, false},
           {Hash::SHA1, CKM_SHA1_RSA_PKCS_PSS, Hash::SHA1, true},
           {Hash::SHA224, CKM_SHA224_RSA_PKCS_PSS, Hash::SHA224, true},
           {Hash::SHA384, CKM_SHA384_RSA_PKCS_PSS, Hash::SHA384, true},
           {Hash::SHA512, CKM_SHA512_RSA_PKCS_PSS, Hash::SHA512, true},
       }) {
    base::Bytes d = Sha(c.signedWith, "pss");
    base::Bytes sig = SignDigest(key_, d, RSA_PKCS1_PSS_PADDING, crypto::HashMD(c.signedWith));
    // The digest is made with the hash that is passed, so its length fits and the SHA-384 row gets
    // past the length check to the real PSS comparison.
    base::Bytes passedDigest = c.passed == c.signedWith ? d : Sha(c.passed, "pss");
    auto st = Verify(pub(), c.mech, c.passed, passedDigest, sig);
    EXPECT_EQ(st.has_value(), c.ok) << "mech " << c.mech << " hash " << crypto::ToString(c.passed)
                                    << (st ? "" : ": " + st.error().Message());
  }
}

// d is the right digest and the signature is good; the refusal comes from Hash::None alone, before
// OpenSSL sees the signature.
TEST_F(XVerifyRSA, PSSWithoutHashFails) {
  base::Bytes d = Sha(Hash::SHA256, "pss");
  base::Bytes sig = SignDigest(key_, d, RSA_PKCS1_PSS_PADDING, EVP_sha256());
  auto st = Verify(pub(), CKM_RSA_PKCS_PSS, Hash::None, d, sig);
  ASSERT_THAT(st, ::tolvane::testing::StatusIs(::testing::_));
  EXPECT_EQ(st.error().Message(), "xverify: RSA-PSS verification needs a hash choice");
}

TEST_F(XVerifyRSA, PKCS1v15WithAndWithoutDigestInfo) {
  base::Bytes d = Sha(Hash::SHA256, "v15");
  base::Bytes sig = SignDigest(key_, d, RSA_PKCS1_PADDING, EVP_sha256());
  // Zero and 0x12345 are not in isPSS's list, so they fall to PKCS#1 v1.5 like the two RSA_PKCS
  // numbers.
  for (uint64_t mech : {uint64_t{0}, CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS, uint64_t{0x12345}}) {
    EXPECT_THAT(Verify(pub(), mech, Hash::SHA256, d, sig), ::tolvane::testing::IsOk()) << mech;
  }
  // The 48-byte digest suits SHA-384, so the refusal comes from the signature itself, whose
  // DigestInfo names SHA-256.
  EXPECT_THAT(Verify(pub(), CKM_RSA_PKCS, Hash::SHA384, Sha(Hash::SHA384, "v15"), sig), ::tolvane::testing::StatusIs(::testing::_));
  EXPECT_THAT(Verify(pub(), CKM_RSA_PKCS_PSS, Hash::SHA256, d, sig), ::tolvane::testing::StatusIs(::testing::_));
  // With no hash choice the payload is compared as it stands.
  base::Bytes payload = base::ToBytes("raw payload without DigestInfo");
  // With no md the 29 payload bytes are padded directly, without a DigestInfo.
  base::Bytes rawSig = SignDigest(key_, payload, RSA_PKCS1_PADDING);
  EXPECT_THAT(Verify(pub(), CKM_RSA_PKCS, Hash::None, payload, rawSig), ::tolvane::testing::IsOk());
  // The reverse mix fails too: the SHA-256 check expects a DigestInfo that rawSig does not hold.
  EXPECT_THAT(Verify(pub(), CKM_RSA_PKCS, Hash::SHA256, d, rawSig), ::tolvane::testing::StatusIs(::testing::_));
}

TEST(XVerifyECDSAVerify, NISTRawRSRefusedDEROK) {
  auto k = testutil::GenEC("prime256v1");
  auto pub = crypto::PublicKey::FromEVP(k.get());
  base::Bytes d = Sha(Hash::SHA256, "ecdsa");
  base::Bytes sig = SignDigest(k.get(), d);
  EXPECT_THAT(Verify(pub, CKM_ECDSA, Hash::SHA256, d, sig), ::tolvane::testing::IsOk());
  // Mechanism and hash choice do not matter for ECDSA.
  EXPECT_THAT(Verify(pub, CKM_RSA_PKCS_PSS, Hash::None, d, sig), ::tolvane::testing::IsOk());

  // d2i_ECDSA_SIG moves the pointer it is given past what it read, so it gets a copy.
  const unsigned char* p = sig.data();
  crypto::ECDSASigPtr s(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
  base::Bytes raw(64);
  // Each number is padded on the left to 32 bytes. An r with a leading zero byte would otherwise
  // come out shorter and shift s.
  BN_bn2binpad(ECDSA_SIG_get0_r(s.get()), raw.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(s.get()), raw.data() + 32, 32);
  auto st = Verify(pub, CKM_ECDSA, Hash::SHA256, d, raw);
  ASSERT_THAT(st, ::tolvane::testing::StatusIs(::testing::_));
  EXPECT_EQ(st.error().Message(), "xverify: ECDSA signature invalid");

  // Extra-curve keys refuse r||s too.
  auto bk = testutil::GenEC("brainpoolP256r1");
  // ECDSAPublicKey gives a Kind::ECExtra key for this name, so the check goes through
  // ECPublicKey::verify and not verifyECDSA.
  auto ext = ECDSAPublicKey("Brainpool P-256r1", testutil::ECPoint(bk.get())).value();
  base::Bytes bsig = SignDigest(bk.get(), d);
  EXPECT_THAT(Verify(ext, CKM_ECDSA, Hash::SHA256, d, bsig), ::tolvane::testing::IsOk());
  // The first byte is 1, not the 0x30 that opens a DER SEQUENCE, so this cannot be read as a DER
  // signature.
  EXPECT_THAT(Verify(ext, CKM_ECDSA, Hash::SHA256, d, base::Bytes(64, 1)), ::tolvane::testing::StatusIs(::testing::_));
}

TEST(XVerifyEdDSAVerify, MechanismAndHashIgnoredLengthsChecked) {
  auto ed = testutil::GenRaw("ED25519");
  auto pub = crypto::PublicKey::FromEVP(ed.get());
  base::Bytes msg = base::ToBytes("whole message");
  base::Bytes sig = testutil::SignMessage(ed.get(), msg);
  for (uint64_t mech : {uint64_t{0}, CKM_EDDSA, CKM_ECDSA, CKM_RSA_PKCS_PSS}) {
    for (Hash h : {Hash::None, Hash::SHA256, Hash::SHA512}) {
      EXPECT_THAT(Verify(pub, mech, h, msg, sig), ::tolvane::testing::IsOk()) << mech;
    }
  }
  // The first 64 bytes are still the good signature; the 65th makes the size check refuse it.
  base::Bytes longer = sig;
  longer.push_back(0);
  EXPECT_EQ(Verify(pub, CKM_EDDSA, Hash::None, msg, longer).error().Message(),
            "xverify: Ed25519 signature invalid");

  auto ed448 = testutil::GenRaw("ED448");
  auto pub448 = crypto::PublicKey::FromEVP(ed448.get());
  base::Bytes sig448 = testutil::SignMessage(ed448.get(), msg);
  EXPECT_THAT(Verify(pub448, CKM_EDDSA, Hash::None, msg, sig448), ::tolvane::testing::IsOk());
  // The signature keeps its 114 bytes and passes the size check, so here the changed message makes
  // the verification itself fail.
  msg.push_back('x');
  EXPECT_EQ(Verify(pub448, CKM_EDDSA, Hash::None, msg, sig448).error().Message(),
            "xverify: Ed448 signature invalid");
}

TEST(XVerify, KindsWithoutVerifier) {
  // Kind::None can still carry a name, and the error shows it. A default-made key is reported as
  // "none".
  auto x25519 = crypto::PublicKey::FromRaw(crypto::PublicKey::Kind::None, "X25519",
                                           base::Bytes(32, 9));
  auto st = Verify(x25519, CKM_EDDSA, Hash::None, base::ToBytes("m"), base::Bytes(64));
  ASSERT_THAT(st, ::tolvane::testing::StatusIs(::testing::_));
  EXPECT_EQ(st.error().Message(), "xverify: no verifier for public key type X25519");
  EXPECT_EQ(Verify(crypto::PublicKey(), 0, Hash::None, {}, {}).error().Message(),
            "xverify: no verifier for public key type none");
}

}  // namespace
}  // namespace tolvane::keyring::xverify
