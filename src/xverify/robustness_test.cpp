// The tolerant certificate and key readers over damaged input: each call
// returns a value or an error.
#include <gtest/gtest.h>

#include "crypto/ossl.h"
#include "crypto/pqc/pqc.h"
#include "crypto/x509.h"
#include "support/mutate.h"
#include "support/status_matchers.h"
#include "support/testkeys.h"
#include "xverify/xverify.h"

using tolvane::testing::IsOk;

namespace tolvane::keyring::xverify {
namespace {

namespace pqc = crypto::pqc;
using tolvane::testing::ForEachMutation;
using tolvane::testing::Mutation;
using tolvane::testing::RobustnessIterations;

// Drives a key that survived parsing through the functions that look inside it. Results are
// dropped because an error is as good as a value here; the test asks only that each call returns.
void useKey(const crypto::PublicKey& pub) {
  (void)KeyTypeName(pub);
  (void)BitSize(pub);
  (void)MarshalPKIXPublicKey(pub);
}

TEST(XVerifyRobustness, MutatedCertificatesAndKeys) {
  std::vector<std::pair<std::string, base::Bytes>> certs, spkis;
  for (std::string_view kind : {"P-256", "EC:brainpoolP384r1", "ED25519", "ED448", "RSA"}) {
    crypto::PKeyPtr key = tolvane::testing::GenerateKey(kind);
    ASSERT_TRUE(key) << kind;
    crypto::X509Ptr cert = tolvane::testing::MakeCert(key.get(), {.Organization = "Robust", .SubjectKeyID = true});
    ASSERT_TRUE(cert) << kind;
    base::Bytes der = crypto::CertDER(cert.get());
    // The undamaged certificate must parse first; otherwise the mutations would start from input
    // that was already rejected.
    auto parsed = ParseCertificate(der);
    ASSERT_THAT(parsed, IsOk()) << kind;
    auto spki = MarshalPKIXPublicKey(parsed->PublicKey);
    ASSERT_THAT(spki, IsOk()) << kind;
    certs.emplace_back(std::string(kind), der);
    spkis.emplace_back(std::string(kind), *spki);
  }
  // The post-quantum keys join only the SPKI list, so certificates are mutated for the five
  // classical kinds alone.
  auto ml = pqc::MLDSAGenerate(pqc::MLDSAParams::MLDSA44);
  ASSERT_THAT(ml, IsOk());
  auto mlPub = MLDSAPublicKeyFromBytes(pqc::Name(pqc::MLDSAParams::MLDSA44), ml->PublicKey);
  ASSERT_THAT(mlPub, IsOk());
  spkis.emplace_back("ML-DSA-44", *MarshalPKIXPublicKey(*mlPub));
  auto slh = pqc::SLHDSAGenerate(pqc::SLHDSAParams::SHA2_128f);
  ASSERT_THAT(slh, IsOk());
  auto slhPub = SLHDSAPublicKeyFromBytes(pqc::Name(pqc::SLHDSAParams::SHA2_128f), slh->PublicKey);
  ASSERT_THAT(slhPub, IsOk());
  spkis.emplace_back("SLH-DSA", *MarshalPKIXPublicKey(*slhPub));

  int n = RobustnessIterations(1000);
  // A fixed start, raised before each use, gives every input its own repeatable number: 0x58E1 to
  // 0x58E5 for the five certificates, then 0x58E6 to 0x58EC for the seven SPKIs. Adding a kind
  // shifts the numbers that follow.
  uint64_t rng = 0x58E0;
  for (const auto& [name, der] : certs) {
    SCOPED_TRACE(name);
    ForEachMutation(der, ++rng, n, [](const Mutation& m) {
      SCOPED_TRACE(m.what);
      auto c = ParseCertificate(m.data);
      // Refusal is an accepted outcome; the return ends only this mutation, not the test.
      if (!c) return;
      // Size bounds that hold for any accepted certificate: it cannot be longer than its input,
      // nor its issuer or subject longer than the certificate. A misread length would break them.
      EXPECT_LE(c->Raw.size(), m.data.size());
      EXPECT_LE(c->RawIssuer.size(), c->Raw.size());
      EXPECT_LE(c->RawSubject.size(), c->Raw.size());
      useKey(c->PublicKey);
    });
  }
  for (const auto& [name, der] : spkis) {
    SCOPED_TRACE(name);
    ForEachMutation(der, ++rng, n, [](const Mutation& m) {
      SCOPED_TRACE(m.what);
      auto k = PublicKeyFromSPKI(m.data);
      // No property of the key is asserted, since a mutation may leave a valid key that differs
      // from the original.
      if (k) useKey(*k);
    });
  }
}

}  // namespace
}  // namespace tolvane::keyring::xverify
