/*
 * Creates certificates with in-memory keys, reads them back through ParseCertificate and lets
 * OpenSSL judge signature, names, times and extensions, so the DER writer is checked by an
 * independent reader. The first test runs the defaults over each key kind in its table, the second
 * sets the options and crosses the 2050 time format change. The last covers the name matching of
 * PureSignatureOID alone, without any key material.
 */
#include "crypto/selfsigned.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "crypto/memsigner.h"
#include "crypto/x509.h"
#include "support/status_matchers.h"
#include "support/testkeys.h"

using tolvane::testing::IsOk;

namespace tolvane::crypto {
namespace {

using tolvane::testing::GenerateKey;

TEST(SelfSignedCert, OpenSSLAcceptsEveryKeyKind) {
  struct Case {
    std::string_view key, sigAlg, keyType;
  };
  // The clock is fixed at a time with a fraction, so the exact comparison with 1700000000 below
  // also shows that the start is cut to whole seconds.
  base::ScopedClock clock([] { return base::FromUnix(1700000000, 123456789); });
  for (const Case& c : std::initializer_list<Case>{
           {"RSA", "sha256WithRSAEncryption", "RSA 2048"},
           {"P-256", "ecdsa-with-SHA256", "ECDSA P-256"},
           {"P-384", "ecdsa-with-SHA384", "ECDSA P-384"},
           {"P-521", "ecdsa-with-SHA512", "ECDSA P-521"},
           {"ED25519", "ED25519", "Ed25519"},
           {"ED448", "ED448", "Ed448"},
       }) {
    auto signer = NewMemorySigner(GenerateKey(c.key));
    ASSERT_TRUE(signer) << c.key;
    auto der = SelfSignedCert(*signer, "tolvane");
    ASSERT_THAT(der, IsOk()) << c.key;
    auto cert = ParseCertificate(*der);
    ASSERT_THAT(cert, IsOk()) << c.key;
    EXPECT_EQ(X509_verify(cert->get(), signer->Public().evp()), 1) << c.key;
    EXPECT_EQ(OBJ_nid2ln(X509_get_signature_nid(cert->get())), std::string(c.sigAlg)) << c.key;
    EXPECT_EQ(CertKeyType(cert->get()), c.keyType);
    EXPECT_EQ(SubjectCommonName(cert->get()), "tolvane");
    EXPECT_EQ(IssuerCommonName(cert->get()), "tolvane");
    EXPECT_EQ(SerialDecimal(cert->get()), "1");
    EXPECT_EQ(X509_get_version(cert->get()), 2);
    EXPECT_EQ(base::ToUnix(*NotBefore(cert->get())), 1700000000);
    // The default lifetime is 3650 days of 86400 seconds, which makes 315360000.
    EXPECT_EQ(base::ToUnix(*NotAfter(cert->get())), 1700000000 + 315360000);
    EXPECT_EQ(X509_get_key_usage(cert->get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
    int crit = -1;
    // The decoded extension is a new object that the caller must free. crit becomes 1 when
    // critical, 0 when not and -1 when the extension is absent.
    ASN1_BIT_STRING_free(static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(cert->get(), NID_key_usage, &crit, nullptr)));
    EXPECT_EQ(crit, 1);
  }
}

TEST(SelfSignedCert, OptionsAndTimesPast2049) {
  auto signer = NewMemorySigner(GenerateKey("P-256"));
  SelfSignedOptions o;
  // 0x8001 is 32769. Its top bit is set, so without a leading zero octet in the INTEGER it would
  // read back as -32767.
  o.Serial = {0x80, 0x01};
  o.NotBefore = base::FromUnix(2524608000 - 3600);  // an hour before 2050
  // Validity runs from 23:00 on 31 December 2049 to 01:00 on 1 January 2050. X.509 uses UTCTime
  // through 2049 and GeneralizedTime from 2050 on, so the two ends need different types.
  o.Lifetime = std::chrono::hours(2);
  o.CodeSigningEKU = true;
  o.KeyUsageCritical = false;
  auto der = SelfSignedCert(*signer, "Ünïcode name", o);
  ASSERT_TRUE(der);
  auto cert = ParseCertificate(*der);
  ASSERT_TRUE(cert);
  EXPECT_EQ(SerialDecimal(cert->get()), "32769");
  EXPECT_EQ(SubjectCommonName(cert->get()), "Ünïcode name");
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(cert->get())), V_ASN1_UTCTIME);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(cert->get())), V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(NotAfterDate(cert->get()), "2050-01-01");
  EXPECT_NE(X509_get_extended_key_usage(cert->get()) & XKU_CODE_SIGN, 0u);
  EXPECT_EQ(X509_verify(cert->get(), signer->Public().evp()), 1);
}

TEST(PureSignatureOID, MatchesParameterSetsLoosely) {
  // The raw key can stay empty because only kind and parameter-set name are looked at.
  EXPECT_EQ(*PureSignatureOID(PublicKey::FromRaw(PublicKey::Kind::MLDSA, "ML-DSA-65", {})), der::oid::MLDSA65);
  EXPECT_EQ(*PureSignatureOID(PublicKey::FromRaw(PublicKey::Kind::MLDSA, "ML-DSA44", {})), der::oid::MLDSA44);
  EXPECT_EQ(*PureSignatureOID(PublicKey::FromRaw(PublicKey::Kind::SLHDSA, "SLH-DSA-Shake-256f", {})),
            der::oid::SLHDSA_SHAKE_256f);
  EXPECT_EQ(*PureSignatureOID(PublicKey::FromRaw(PublicKey::Kind::SLHDSA, "SLH-DSA-SHA2-128s", {})),
            der::oid::SLHDSA_SHA2_128s);
  EXPECT_FALSE(PureSignatureOID(PublicKey::FromRaw(PublicKey::Kind::MLDSA, "HASH-ML-DSA-65", {})));
  EXPECT_FALSE(PureSignatureOID(PublicKey::FromRaw(PublicKey::Kind::ECExtra, "secp256k1", {})));
}

}  // namespace
}  // namespace tolvane::crypto
