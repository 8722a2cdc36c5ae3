/*
 * Builds certificates in memory and checks what ParseCertificate takes from them. selfSigned makes
 * real ones through OpenSSL for EC and RSA keys, while the ML-DSA and Ed25519 ones are put
 * together with the DER builder and carry filler keys and signatures, which is enough because
 * parsing does not verify them. One test goes further and checks a certificate's signature with
 * the key read from it. The last one feeds in cut and altered bytes, where cuts must fail and
 * alterations must merely return.
 */
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "crypto/der/der.h"
#include "crypto/x509.h"
#include "support/status_matchers.h"
#include "xverify/test_util.h"
#include "xverify/xverify.h"

using tolvane::testing::IsOk;
using tolvane::testing::StatusIs;

namespace tolvane::keyring::xverify {
namespace {

namespace der = crypto::der;
using Kind = crypto::PublicKey::Kind;

base::Bytes selfSigned(EVP_PKEY* key, const char* cn) {
  crypto::X509Ptr x(X509_new());
  // X.509 counts versions from zero, so 2 stands for v3.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0x1234);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  // This is the certificate's own name object, not a copy, so the entries added below land in the
  // certificate. X509_set_issuer_name does copy, which is why it comes after them.
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("SE"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Org"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key);
  // Signing comes last, because the signature covers all the fields set above.
  EXPECT_GT(X509_sign(x.get(), key, EVP_sha256()), 0);
  return crypto::CertDER(x.get());
}

TEST(XVerifyParseCertificate, ExtraCurveKeyAndTrailingBytes) {
  auto k = testutil::GenEC("brainpoolP384r1");
  base::Bytes der = selfSigned(k.get(), "Brainpool Signer");
  base::Bytes withTail = der;
  withTail.insert(withTail.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  auto c = ParseCertificate(withTail);
  ASSERT_THAT(c, IsOk());
  // The four extra bytes are accepted but are not part of Raw.
  EXPECT_EQ(c->Raw, der);
  EXPECT_EQ(c->Subject.CommonName, "Brainpool Signer");
  EXPECT_EQ(c->Subject.Country, std::vector<std::string>{"SE"});
  EXPECT_EQ(c->Issuer.Organization, std::vector<std::string>{"Org"});
  ASSERT_EQ(c->Subject.Names.size(), 3u);
  // Names keeps the order in which selfSigned added the entries: C, O, CN.
  EXPECT_EQ(c->Subject.Names[2].Type, "2.5.4.3");
  EXPECT_EQ(c->SerialNumber, (base::Bytes{0x12, 0x34}));
  // The 86400 seconds given to the end date, as a duration.
  EXPECT_EQ(c->NotAfter - c->NotBefore, std::chrono::hours(24));
  EXPECT_EQ(c->PublicKey.kind(), Kind::ECExtra);
  EXPECT_EQ(c->PublicKey.ParamSet(), "brainpoolP384r1");
  EXPECT_EQ(c->RawSubject, c->RawIssuer);

  // The certificate's own signature verifies with the key read from it.
  const unsigned char* p = der.data();
  crypto::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(x);
  // The signature covers just this inner part of the certificate. Verify takes a digest and not a
  // message, so the part is hashed here with the same SHA-256 that selfSigned signs with.
  base::Bytes tbsBytes = crypto::EncodeDER(i2d_re_X509_tbs, x.get());
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, x.get());
  base::Bytes sigBytes(sig->data, sig->data + sig->length);
  base::Bytes digest = crypto::Digest(crypto::Hash::SHA256, tbsBytes).value();
  EXPECT_THAT(Verify(c->PublicKey, CKM_ECDSA, crypto::Hash::SHA256, digest, sigBytes), IsOk());
}

TEST(XVerifyParseCertificate, PlatformKinds) {
  auto rsa = testutil::GenRSA();
  auto c = ParseCertificate(selfSigned(rsa.get(), "RSA Signer"));
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->PublicKey.kind(), Kind::RSA);
  EXPECT_EQ(KeyTypeName(c->PublicKey), "");
  EXPECT_EQ(c->Subject.CommonName, "RSA Signer");
}

// A certificate with an ML-DSA key, which OpenSSL's reader cannot give a key for.
TEST(XVerifyParseCertificate, MLDSAKeyByHand) {
  // The size of an ML-DSA-65 public key. The content is arbitrary, as the parser stores the bytes
  // and does no arithmetic with them.
  base::Bytes pk(1952, 0x42);
  auto t0 = base::FromUnix(1700000000);
  der::Builder b;
  // Puts two attributes into one set, so the parser must go on within a set and not stop after its
  // first entry.
  auto name = [](der::Builder& n, std::string_view cn) {
    n.Sequence([&](der::Builder& rdns) {
      rdns.Set([&](der::Builder& set) {
        set.Sequence([&](der::Builder& atv) {
          atv.OIDValue(der::oid::CommonName);
          // The length has to be given, since the text starts with a zero byte and would otherwise
          // count as empty. Read as two-byte characters it is "PQ".
          atv.String(der::kBMPString, std::string("\0P\0Q", 4));
        });
        set.Sequence([&](der::Builder& atv) {
          atv.OIDValue(der::OID{2, 5, 4, 5});
          atv.String(der::kPrintableString, cn);
        });
      });
    });
  };
  b.Sequence([&](der::Builder& cert) {
    cert.Sequence([&](der::Builder& tbs) {
      tbs.Explicit(0, [](der::Builder& v) { v.Integer(2); });
      // A negative serial number must survive; its one content byte is 0xFB, that is 256 - 5 =
      // 251.
      tbs.Integer(-5);
      tbs.Sequence([](der::Builder& a) { a.OIDValue(der::oid::MLDSA65); });
      name(tbs, "issuer-serial");
      tbs.Sequence([&](der::Builder& v) {
        v.UTCTime(t0);
        // UTCTime has a two-digit year that ends at 2049, so the year 2100 needs the other form.
        // Together the two dates cover both time types.
        v.GeneralizedTime(base::FromUnix(4102444800));  // 2100-01-01
      });
      name(tbs, "subject-serial");
      tbs.Sequence([&](der::Builder& spki) {
        spki.Sequence([](der::Builder& a) { a.OIDValue(der::oid::MLDSA65); });
        spki.BitString(pk);
      });
      // Extensions follow the key. The parser stops reading before them, and this makes sure that
      // their presence is no error.
      tbs.Explicit(3, [](der::Builder& e) { e.Sequence([](der::Builder&) {}); });
    });
    cert.Sequence([](der::Builder& a) { a.OIDValue(der::oid::MLDSA65); });
    cert.BitString(base::Bytes(3309, 1));
  });
  base::Bytes der = std::move(b).Finish().value();
  auto c = ParseCertificate(der);
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->PublicKey.kind(), Kind::MLDSA);
  EXPECT_EQ(c->PublicKey.Raw(), pk);
  EXPECT_EQ(c->Subject.CommonName, "PQ");
  EXPECT_EQ(c->Subject.SerialNumber, "subject-serial");
  EXPECT_EQ(c->Issuer.SerialNumber, "issuer-serial");
  EXPECT_EQ(c->SerialNumber, (base::Bytes{0xFB}));
  EXPECT_EQ(c->NotBefore, t0);
  EXPECT_EQ(base::ToUnix(c->NotAfter), 4102444800);

  // The outer length now promises more than the 40 bytes present, so both readers fail. The
  // expected prefix shows that the strict reader's error is the one reported.
  base::Bytes broken(der.begin(), der.begin() + 40);
  auto bad = ParseCertificate(broken);
  ASSERT_THAT(bad, StatusIs(::testing::_));
  EXPECT_EQ(bad.error().Message().rfind("xverify: parse certificate: ", 0), 0u);
}

// RFC 8410: an EdDSA key in a certificate names no parameters; one that does
// (a NULL here) is refused, as X.509 readers refuse it.
TEST(XVerifyParseCertificate, EdDSAKeyWithParametersIsRefused) {
  // The round without the NULL must succeed. It shows that the rest of this certificate is
  // acceptable, so the refusal in the second round is due to the parameters alone.
  for (bool withNull : {false, true}) {
    der::Builder b;
    b.Sequence([&](der::Builder& cert) {
      cert.Sequence([&](der::Builder& tbs) {
        tbs.Explicit(0, [](der::Builder& v) { v.Integer(2); });
        tbs.Integer(7);
        tbs.Sequence([](der::Builder& a) { a.OIDValue(der::oid::Ed25519); });
        // An empty sequence is a name without attributes, which parseName accepts.
        tbs.Sequence([](der::Builder&) {});
        tbs.Sequence([&](der::Builder& v) {
          v.UTCTime(base::FromUnix(1700000000));
          v.UTCTime(base::FromUnix(1900000000));
        });
        tbs.Sequence([](der::Builder&) {});
        tbs.Sequence([&](der::Builder& spki) {
          spki.Sequence([&](der::Builder& a) {
            a.OIDValue(der::oid::Ed25519);
            if (withNull) a.Raw(base::Bytes{0x05, 0x00});
          });
          spki.BitString(base::Bytes(32, 0x11));
        });
      });
      cert.Sequence([](der::Builder& a) { a.OIDValue(der::oid::Ed25519); });
      cert.BitString(base::Bytes(64, 1));
    });
    base::Bytes der = std::move(b).Finish().value();
    auto c = ParseCertificate(der);
    if (!withNull) {
      EXPECT_THAT(c, IsOk());
      continue;
    }
    ASSERT_THAT(c, StatusIs(::testing::_));
    EXPECT_THAT(c.error().Message(), ::testing::HasSubstr("algorithm identifier has parameters"));
  }
}

// Outside input: every truncation and single-byte change of a certificate and
// of its key gives a result or an error, never a crash.
TEST(XVerifyParseCertificate, DamagedInputIsAnError) {
  auto k = testutil::GenEC("brainpoolP256r1");
  base::Bytes der = selfSigned(k.get(), "Damaged");
  // Every proper prefix must fail, the empty one included, because the outer length no longer
  // fits.
  for (size_t n = 0; n < der.size(); ++n) {
    EXPECT_THAT(ParseCertificate(base::ByteSpan(der).first(n)), StatusIs(::testing::_)) << n;
  }
  for (size_t i = 0; i < der.size(); ++i) {
    base::Bytes d = der;
    // The outcome is not checked: a changed byte in a name or in the signature can still leave a
    // readable certificate.
    d[i] ^= 0xA5;
    (void)ParseCertificate(d);
  }
  // The curve goes by its parameter set label here, while GenEC above takes OpenSSL's name for the
  // same curve.
  base::Bytes spki = MarshalPKIXPublicKey(ECDSAPublicKey("Brainpool P-256r1",
                                                         testutil::ECPoint(k.get())).value())
                         .value();
  for (size_t i = 0; i < spki.size(); ++i) {
    base::Bytes d = spki;
    d[i] ^= 0x5A;
    (void)PublicKeyFromSPKI(d);
    // The same loop index also serves as a cut length, so each proper prefix of the key is tried
    // and must be refused.
    EXPECT_THAT(PublicKeyFromSPKI(base::ByteSpan(spki).first(i)), StatusIs(::testing::_)) << i;
  }
}

}  // namespace
}  // namespace tolvane::keyring::xverify
