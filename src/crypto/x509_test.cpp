/*
 * Exercises the certificate helpers on certificates built in memory from generated keys: the texts
 * read out of one certificate, the wording of key types, and the input forms the parsers take or
 * refuse. makeCert supplies DER, which goes back through the parsers before an accessor reads it,
 * so encoding and field access are checked together. Each test builds its own keys, and the tests
 * share no state.
 */
#include "crypto/x509.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "base/encoding.h"
#include "support/testkeys.h"

namespace tolvane::crypto {
namespace {

using tolvane::testing::GenerateKey;

// A certificate made with OpenSSL's own API, so the helpers are judged against
// an encoding we did not write.
base::Bytes makeCert(EVP_PKEY* key, long serial, bool withSKI) {
  X509Ptr c = tolvane::testing::MakeCert(
      key, {.Serial = serial, .Organization = "Example, Inc.", .SubjectKeyID = withSKI});
  return CertDER(c.get());
}

TEST(X509Helpers, IdentityTexts) {
  PKeyPtr k = GenerateKey("P-256");
  base::Bytes der = makeCert(k.get(), -5, true);
  auto cert = ParseCertificate(der);
  ASSERT_TRUE(cert);
  X509* c = cert->get();
  EXPECT_EQ(SubjectCommonName(c), "Test Signer");
  EXPECT_EQ(IssuerCommonName(c), "Test CA");
  // RFC 2253 lists the name's parts in reverse, so CN comes before O, and a comma inside a value
  // is escaped with one backslash, doubled here by the C++ literal.
  EXPECT_EQ(SubjectRFC2253(c), "CN=Test Signer,O=Example\\, Inc.");
  EXPECT_EQ(IssuerRFC2253(c), "CN=Test CA");
  EXPECT_EQ(SerialDecimal(c), "-5");
  // DER integers are two's complement: -5 in one byte is 256 - 5 = 251, or 0xfb.
  EXPECT_EQ(base::HexEncode(SerialContent(c)), "fb");
  EXPECT_EQ(NotBeforeDate(c), "2023-11-14");
  EXPECT_EQ(NotAfterDate(c), "2027-01-15");
  // The same instant as the date above: 1800000000 is 08:00 UTC on 2027-01-15.
  EXPECT_EQ(base::ToUnix(*NotAfter(c)), 1800000000);
  EXPECT_EQ(CertKeyType(c), "ECDSA P-256");
  EXPECT_EQ(CertFingerprint(c).size(), 64u);
  EXPECT_EQ(CertFingerprint(c), Fingerprint(der));
  EXPECT_EQ(CertFingerprint(c), base::HexEncode(*Digest(Hash::SHA256, der)));
  ASSERT_TRUE(SubjectKeyID(c));
  EXPECT_EQ(SubjectKeyID(c)->size(), 20u);
  // 0x30 is the DER tag of a SEQUENCE, the outer form of an encoded name.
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
  cases.push_back({GenerateKey("RSA"), "RSA 2048"});
  cases.push_back({GenerateKey("P-384"), "ECDSA P-384"});
  cases.push_back({GenerateKey("EC:secp256k1"), "ECDSA secp256k1"});
  cases.push_back({GenerateKey("EC:brainpoolP256r1"), "ECDSA brainpoolP256r1"});
  cases.push_back({GenerateKey("ED25519"), "Ed25519"});
  cases.push_back({GenerateKey("ED448"), "Ed448"});
  for (const Case& c : cases) {
    EXPECT_EQ(KeyTypeText(PublicKey::FromEVP(c.key.get())), c.want);
  }
  EXPECT_EQ(KeyTypeText(PublicKey::FromRaw(PublicKey::Kind::MLDSA, "ML-DSA-65", {})), "ML-DSA");
  EXPECT_EQ(KeyTypeText(PublicKey()), "0");
}

TEST(X509Helpers, ParsingForms) {
  PKeyPtr k = GenerateKey("ED25519");
  // Both certificates share one key, so the serial tells them apart below.
  base::Bytes a = makeCert(k.get(), 1, false), b = makeCert(k.get(), 2, false);
  std::string pem;
  for (const base::Bytes& der : {a, b}) {
    auto c = ParseCertificate(der);
    BIOPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), c->get());
    pem += MemBIOText(bio.get());
  }
  auto all = ParseCertificatesPEM(base::AsBytes(pem));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(SerialDecimal((*all)[1].get()), "2");
  // With two certificates in the PEM text the first is returned; the next line feeds the same
  // function bare DER.
  EXPECT_EQ(SerialDecimal(ParseCertificateAny(base::AsBytes(pem))->get()), "1");
  EXPECT_EQ(SerialDecimal(ParseCertificateAny(b)->get()), "2");

  base::Bytes trailing = a;
  trailing.push_back(0);
  EXPECT_FALSE(ParseCertificate(trailing));
  // An empty SEQUENCE is well-formed DER but has none of a certificate's fields.
  EXPECT_FALSE(ParseCertificate(base::Bytes{0x30, 0x00}));
  EXPECT_FALSE(ParseCertificatesPEM(base::AsBytes("no certificate here")));
}

}  // namespace
}  // namespace tolvane::crypto
