#include <gtest/gtest.h>

#include "crypto/memsigner.h"
#include "crypto/x509.h"
#include "signing/cms/cms.h"
#include "signing/cms/test_util.h"
#include "support/support.h"
#include "support/testkeys.h"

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
  ASSERT_TRUE(out) << out.error().Message();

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
  ASSERT_TRUE(cert) << cert.error().Message();
  EXPECT_EQ(cert->Subject.CommonName, "real");
}

}  // namespace
}  // namespace tolvane::signing::cms
