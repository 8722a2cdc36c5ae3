#include "crypto/x509.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "base/encoding.h"

namespace tolvane::crypto {
namespace {

// A certificate made with OpenSSL's own API, so the helpers are judged against
// an encoding we did not write.
base::Bytes makeCert(EVP_PKEY* key, long serial, bool withSKI) {
  X509Ptr c(X509_new());
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  X509_NAME* subj = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(subj, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Example, Inc."), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subj, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Test Signer"), -1, -1, 0);
  X509_NAME* iss = X509_get_issuer_name(c.get());
  X509_NAME_add_entry_by_txt(iss, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Test CA"), -1, -1, 0);
  ASN1_TIME_set(X509_getm_notBefore(c.get()), 1700000000);
  ASN1_TIME_set(X509_getm_notAfter(c.get()), 1800000000);
  X509_set_pubkey(c.get(), key);
  if (withSKI) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, c.get(), c.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_key_identifier, "hash");
    X509_add_ext(c.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  bool edKey = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519;
  X509_sign(c.get(), key, edKey ? nullptr : EVP_sha256());
  return CertDER(c.get());
}

TEST(X509Helpers, IdentityTexts) {
  PKeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  base::Bytes der = makeCert(k.get(), -5, true);
  auto cert = ParseCertificate(der);
  ASSERT_TRUE(cert);
  X509* c = cert->get();
  EXPECT_EQ(SubjectCommonName(c), "Test Signer");
  EXPECT_EQ(IssuerCommonName(c), "Test CA");
  EXPECT_EQ(SubjectRFC2253(c), "CN=Test Signer,O=Example\\, Inc.");
  EXPECT_EQ(IssuerRFC2253(c), "CN=Test CA");
  EXPECT_EQ(SerialDecimal(c), "-5");
  EXPECT_EQ(base::HexEncode(SerialContent(c)), "fb");
  EXPECT_EQ(NotBeforeDate(c), "2023-11-14");
  EXPECT_EQ(NotAfterDate(c), "2027-01-15");
  EXPECT_EQ(base::ToUnix(*NotAfter(c)), 1800000000);
  EXPECT_EQ(CertKeyType(c), "ECDSA P-256");
  EXPECT_EQ(CertFingerprint(c).size(), 64u);
  EXPECT_EQ(CertFingerprint(c), Fingerprint(der));
  EXPECT_EQ(CertFingerprint(c), base::HexEncode(*Digest(Hash::SHA256, der)));
  ASSERT_TRUE(SubjectKeyID(c));
  EXPECT_EQ(SubjectKeyID(c)->size(), 20u);
  EXPECT_EQ(IssuerDER(c)[0], 0x30);
  EXPECT_EQ(CertKeyAlgorithmOID(c), "1.2.840.10045.2.1");

  auto noSKI = ParseCertificate(makeCert(k.get(), 7, false));
  EXPECT_FALSE(SubjectKeyID(noSKI->get()));
}

TEST(X509Helpers, KeyTypes) {
  struct Case {
    PKeyPtr key;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})), "RSA 2048"});
  cases.push_back({PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384")), "ECDSA P-384"});
  cases.push_back({PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1")), "ECDSA secp256k1"});
  cases.push_back({PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "brainpoolP256r1")), "ECDSA brainpoolP256r1"});
  cases.push_back({PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")), "Ed25519"});
  cases.push_back({PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448")), "Ed448"});
  for (const Case& c : cases) {
    EXPECT_EQ(KeyTypeText(PublicKey::FromEVP(c.key.get())), c.want);
  }
  EXPECT_EQ(KeyTypeText(PublicKey::FromRaw(PublicKey::Kind::MLDSA, "ML-DSA-65", {})), "ML-DSA");
  EXPECT_EQ(KeyTypeText(PublicKey()), "0");
}

TEST(X509Helpers, ParsingForms) {
  PKeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  base::Bytes a = makeCert(k.get(), 1, false), b = makeCert(k.get(), 2, false);
  std::string pem;
  for (const base::Bytes& der : {a, b}) {
    auto c = ParseCertificate(der);
    BIOPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), c->get());
    char* p = nullptr;
    long n = BIO_get_mem_data(bio.get(), &p);
    pem.append(p, static_cast<size_t>(n));
  }
  auto all = ParseCertificatesPEM(base::AsBytes(pem));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(SerialDecimal((*all)[1].get()), "2");
  EXPECT_EQ(SerialDecimal(ParseCertificateAny(base::AsBytes(pem))->get()), "1");
  EXPECT_EQ(SerialDecimal(ParseCertificateAny(b)->get()), "2");

  base::Bytes trailing = a;
  trailing.push_back(0);
  EXPECT_FALSE(ParseCertificate(trailing));
  EXPECT_FALSE(ParseCertificate(base::Bytes{0x30, 0x00}));
  EXPECT_FALSE(ParseCertificatesPEM(base::AsBytes("no certificate here")));
}

}  // namespace
}  // namespace tolvane::crypto
