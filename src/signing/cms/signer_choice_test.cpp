#include <gtest/gtest.h>

#include "crypto/memsigner.h"
#include "crypto/x509.h"
#include "signing/cms/cms.h"
#include "signing/cms/test_util.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/testkeys.h"

using tolvane::testing::IsOk;

namespace tolvane::signing::cms {
namespace {

// Two certificates with the same serial from different issuers, the decoy first
// in the certificate set: the signer is the one whose issuer and serial match.
TEST(VerifyDetachedAny, PicksSignerByIssuerAndSerial) {
  testing::ScopedHome home;
  crypto::PKeyPtr realKey = testing::GenerateKey("P-256");
  crypto::PKeyPtr decoyKey = testing::GenerateKey("P-256");
  auto real = testing::MakeCert(realKey.get(), {.Serial = 7, .CommonName = "real", .IssuerCommonName = "CA two"});
  auto decoy = testing::MakeCert(decoyKey.get(), {.Serial = 7, .CommonName = "decoy", .IssuerCommonName = "CA one"});
  auto signer = crypto::NewMemorySigner(std::move(realKey));

  base::Bytes content = base::ToBytes("payload");
  auto sd = NewSignedData(content);
  sd.AddSigner(real.get(), signer.get());
  sd.AddCertificate(decoy.get());
  sd.SetDetached(true);
  auto out = sd.Finish();
  ASSERT_THAT(out, IsOk());

  // Swap the two certificates in place; the set's length is unchanged and the
  // certificates are not covered by the signature.
  base::Bytes realDER = crypto::CertDER(real.get());
  base::Bytes decoyDER = crypto::CertDER(decoy.get());
  size_t at = testutil::find(*out, realDER);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(testutil::find(base::ByteSpan(*out).subspan(at + realDER.size()), decoyDER), 0u);
  base::Bytes swapped(out->begin(), out->begin() + static_cast<long>(at));
  swapped.insert(swapped.end(), decoyDER.begin(), decoyDER.end());
  swapped.insert(swapped.end(), realDER.begin(), realDER.end());
  swapped.insert(swapped.end(), out->begin() + static_cast<long>(at + realDER.size() + decoyDER.size()), out->end());

  auto cert = VerifyDetachedAny(swapped, content);
  ASSERT_THAT(cert, IsOk());
  EXPECT_EQ(cert->Subject.CommonName, "real");
}

// A signer named by subject key identifier, with a certificate of the same
// subject and serial but another key (and so another identifier) carried first.
TEST(VerifyDetachedAny, PicksSignerBySubjectKeyIdentifier) {
  testing::ScopedHome home;
  crypto::PKeyPtr realKey, decoyKey;
  crypto::X509Ptr real, decoy;
  // Certificates of one length, so that they can trade places (ECDSA
  // signatures vary by a byte or two).
  for (int i = 0; i < 50; ++i) {
    realKey = testing::GenerateKey("P-256");
    decoyKey = testing::GenerateKey("P-256");
    real = testing::MakeCert(realKey.get(), {.Serial = 7, .CommonName = "real", .SubjectKeyID = true});
    decoy = testing::MakeCert(decoyKey.get(), {.Serial = 7, .CommonName = "fake", .SubjectKeyID = true});
    if (crypto::CertDER(real.get()).size() == crypto::CertDER(decoy.get()).size()) break;
  }
  auto plain = testing::MakeCert(decoyKey.get(), {.Serial = 8, .CommonName = "no identifier"});
  auto signer = crypto::NewMemorySigner(std::move(realKey));

  base::Bytes content = base::ToBytes("payload");
  auto sd = NewSignedData(content);
  sd.AddSigner(real.get(), signer.get());
  sd.AddCertificate(decoy.get());
  sd.AddCertificate(plain.get());
  sd.SetUseSubjectKeyID(true);
  auto out = sd.Finish();
  ASSERT_THAT(out, IsOk());

  // Put the decoy in the signer's place.
  base::Bytes realDER = crypto::CertDER(real.get());
  base::Bytes decoyDER = crypto::CertDER(decoy.get());
  ASSERT_EQ(realDER.size(), decoyDER.size());
  size_t at = testutil::find(*out, realDER);
  size_t dat = testutil::find(*out, decoyDER);
  ASSERT_NE(at, std::string::npos);
  ASSERT_NE(dat, std::string::npos);
  base::Bytes swapped = *out;
  std::copy(decoyDER.begin(), decoyDER.end(), swapped.begin() + static_cast<long>(at));
  std::copy(realDER.begin(), realDER.end(), swapped.begin() + static_cast<long>(dat));

  auto any = VerifyDetachedAny(swapped, content);
  ASSERT_THAT(any, IsOk());
  EXPECT_EQ(any->Subject.CommonName, "real");
  auto strict = VerifyDetached(swapped, content);
  ASSERT_THAT(strict, IsOk());
  EXPECT_EQ(crypto::SubjectCommonName(strict->get()), "real");
}

}  // namespace
}  // namespace tolvane::signing::cms
