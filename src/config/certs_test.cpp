#include "config/certs.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "crypto/hash.h"

namespace tolvane::config {
namespace {

crypto::X509Ptr selfSigned(const std::string& cn) {
  crypto::PKeyPtr key(EVP_EC_gen("P-256"));
  crypto::X509Ptr c(X509_new());
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c.get()), "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Ex, Inc"), -1, -1, 0);
  X509_set_issuer_name(c.get(), X509_get_subject_name(c.get()));
  X509_set_pubkey(c.get(), key.get());
  X509_sign(c.get(), key.get(), EVP_sha256());
  return c;
}

TEST(CertFingerprint, BothForms) {
  auto c = selfSigned("fp");
  base::Bytes der = crypto::CertDER(c.get());
  std::string hex = base::HexEncode(*crypto::Digest(crypto::Hash::SHA256, der));
  EXPECT_EQ(CertFingerprint(c.get()), hex);
  std::string f = CertFingerprintFormatted(c.get());
  ASSERT_EQ(f.size(), 95u);
  for (size_t i = 0; i < 32; i++) {
    EXPECT_EQ(f.substr(i * 3, 2), base::ToUpperASCII(hex.substr(i * 2, 2)));
    if (i < 31) {
      EXPECT_EQ(f[i * 3 + 2], ':');
    }
  }
}

TEST(CertSubject, RFC2253Order) {
  auto c = selfSigned("été");
  EXPECT_EQ(CertSubject(c.get()), "O=Ex\\, Inc,CN=été");
}

TEST(CertPEM, RoundTripSkippingOtherBlocks) {
  auto a = selfSigned("a"), b = selfSigned("b");
  std::string pem = EncodeCertPEM(a.get());
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  for (const std::string& line : base::Split(pem, "\n")) EXPECT_LE(line.size(), 64u);
  std::string mixed = pem + "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" +
                      "-----BEGIN X509 CERTIFICATE-----\n" + pem.substr(28, pem.size() - 28 - 26) +
                      "-----END X509 CERTIFICATE-----\n" + EncodeCertPEM(b.get());
  auto certs = ParseCertsPEM(base::AsBytes(mixed));
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_TRUE(SameCert(certs[0].get(), a.get()));
  EXPECT_TRUE(SameCert(certs[1].get(), b.get()));
  EXPECT_TRUE(ParseCertsPEM(base::AsBytes("garbage")).empty());
}

TEST(CertPool, WithMakesANewPool) {
  auto a = selfSigned("a");
  auto empty = CertPool::Empty();
  auto one = empty->With(a.get());
  EXPECT_TRUE(empty->Added().empty());
  ASSERT_EQ(one->Added().size(), 1u);
  EXPECT_FALSE(one->HasSystemRoots());
  EXPECT_TRUE(CertPool::System()->With(a.get())->HasSystemRoots());
  auto store = one->Store();
  ASSERT_TRUE(store.has_value());
  auto again = one->Store();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(store->get(), again->get());  // built once
}

}  // namespace
}  // namespace tolvane::config
