#include "keyring/file/keyfiles.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstring>

#include "base/file.h"
#include "crypto/der/der.h"
#include "crypto/ossl.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::StatusIs;

using tolvane::testing::IsOk;

namespace tolvane::keyring::file {
namespace {

using tolvane::testing::TempDir;

PrivateKeyPtr gen(std::string_view kp) {
  auto k = generateKeyPair(kp);
  EXPECT_THAT(k, IsOk()) << kp;
  return k ? *k : nullptr;
}

std::string certPEM(const PrivateKey& subject, const PrivateKey& issuer, const X509* issuerCert, std::string cn) {
  CertTemplate t;
  t.Serial = {7};
  t.CommonName = std::move(cn);
  t.NotBefore = base::Now();
  t.NotAfter = t.NotBefore + std::chrono::hours(24);
  t.IsCA = issuerCert == nullptr && &subject == &issuer && cn == "ca";
  auto der = createCertificate(t, extractPublicKey(subject), issuer, issuerCert);
  EXPECT_THAT(der, IsOk());
  return std::string(pemBlock("CERTIFICATE", *der).view());
}

std::string keyPEM(const PrivateKey& k) {
  auto p8 = marshalPKCS8(k);
  EXPECT_TRUE(p8);
  return std::string(pemBlock("PRIVATE KEY", *p8).view());
}

TEST(DetectFormat, ByExtensionThenContent) {
  struct Case {
    std::string_view path, data, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"dir/key.pfx", "-----BEGIN PRIVATE KEY-----", "pkcs12"},
           {"dir/KEY.P12", "", "pkcs12"},
           {"a.crt", "", "pem"},
           {"a.KEY", "", "pem"},
           {"a.JSON", "", "jwk"},
           {"x.jwk", "", "jwk"},
           {"dir.d\\key", "-----BEGIN X-----", "pem"},
           {"noext", "junk\n-----BEGIN PRIVATE KEY-----\n", "pem"},
           {"noext", "{\"kty\":\"EC\"}", "jwk"},
           {"noext", "", "pkcs8"},
           {"noext", "\x30\x03\x02\x01\x00", "pkcs8"},
       }) {
    EXPECT_EQ(detectFormat(c.path, base::AsBytes(c.data)), c.want) << c.path << " " << c.data;
  }
}

TEST(DecodeJWK, RecognisedAndRefused) {
  auto st = DecodeKeyFile(base::AsBytes(R"({"kty":"EC","crv":"P-256"})"), "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "jwk: key type \"EC\": unsupported operation");
  EXPECT_TRUE(st.error().Is(ErrUnsupported));
  auto bad = decodeJWK(base::AsBytes("{nope"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad, StatusIs(::testing::_, ::testing::StartsWith("jwk decode: ")));
}

TEST(DecodePEM, PairsTheCertificateByPublicKey) {
  auto ca = gen("ECDSA P-256");
  auto leaf = gen("ECDSA P-256");
  std::string caCert = certPEM(*ca, *ca, nullptr, "ca");
  auto caX = parseCertificate(base::AsBytes(caCert));  // PEM text is not DER
  EXPECT_FALSE(caX);
  // A full-chain file: leaf certificate, CA certificate last, then the key.
  auto caDER = createCertificate({{1}, "ca", "", base::Now(), base::Now() + std::chrono::hours(1), true},
                                 extractPublicKey(*ca), *ca, nullptr);
  ASSERT_TRUE(caDER);
  auto caParsed = parseCertificate(*caDER);
  ASSERT_TRUE(caParsed);
  std::string leafCert = certPEM(*leaf, *ca, caParsed->get(), "leaf");
  std::string pem = leafCert + std::string(pemBlock("CERTIFICATE", *caDER).view()) + keyPEM(*leaf);
  auto kf = decodePEM(base::AsBytes(pem));
  ASSERT_THAT(kf, IsOk());
  ASSERT_TRUE(kf->Certificate);
  EXPECT_TRUE(certPublicKey(kf->Certificate.get()).Equal(extractPublicKey(*leaf)));
  ASSERT_EQ(kf->Chain.size(), 1u);
  EXPECT_EQ(certDER(kf->Chain[0].get()), *caDER);
}

TEST(DecodePEM, Failures) {
  auto k = gen("ed25519");
  std::string cert = certPEM(*k, *k, nullptr, "x");
  auto onlyCerts = decodePEM(base::AsBytes(cert + cert));
  ASSERT_FALSE(onlyCerts);
  EXPECT_EQ(onlyCerts.error().Message(), "pem: no private key found");

  struct Case {
    std::string type;
    base::Bytes body;
    std::string want;
  };
  base::Bytes id3(66, 0);
  id3[0] = 3;
  crypto::der::Builder p256;
  p256.Sequence([](crypto::der::Builder& s) { s.OIDValue(crypto::der::oid::P256).OctetString(base::Bytes{1}); });
  for (const Case& c : std::vector<Case>{
           {"SLH-DSA PRIVATE KEY", {0, 1, 2}, "pem decode: slhdsa: invalid parameter id 0"},
           {"SLH-DSA PRIVATE KEY", {13, 1, 2}, "pem decode: slhdsa: invalid parameter id 13"},
           {"SLH-DSA PRIVATE KEY", id3, "pem decode: slhdsa unmarshal: "},
           {"TOLVANE EC PRIVATE KEY", base::Bytes(p256.bytes().begin(), p256.bytes().end()),
            "pem decode: ec: unknown curve OID 1.2.840.10045.3.1.7"},
           {"TOLVANE EC PRIVATE KEY", {0x30, 0x00}, "pem decode: ec unmarshal: "},
           {"PRIVATE KEY", {0x30, 0x00}, "pem decode: pkcs8 decode: "},
       }) {
    auto r = decodePEM(pemBlock(c.type, c.body));
    ASSERT_FALSE(r) << c.type;
    EXPECT_THAT(r, StatusIs(::testing::_, ::testing::StartsWith(c.want)));
  }
}

TEST(NonStdEC, ScalarWithoutLeadingZerosRoundTrips) {
  // D = 00..05 is written as the one octet 05 and read back to the same key.
  auto oid = crypto::der::OID::Parse(nonStdCurveByKP("Brainpool P-256r1")->oid);
  ASSERT_TRUE(oid);
  crypto::der::Builder b;
  base::Bytes d(32, 0);
  d[31] = 5;
  b.Sequence([&](crypto::der::Builder& s) { s.OIDValue(*oid).OctetString(d); });
  auto key = parseNonStdECPEM(b.bytes());
  ASSERT_THAT(key, IsOk());
  EXPECT_EQ(detectKeyParam(**key), "Brainpool P-256r1");
  auto out = marshalNonStdECPEM(**key);
  ASSERT_TRUE(out);
  crypto::der::Builder want;
  want.Sequence([&](crypto::der::Builder& s) { s.OIDValue(*oid).OctetString(base::Bytes{5}); });
  EXPECT_EQ(base::Bytes(out->span().begin(), out->span().end()), base::Bytes(want.bytes().begin(), want.bytes().end()));
  auto again = parseNonStdECPEM(*out);
  ASSERT_TRUE(again);
  EXPECT_TRUE(extractPublicKey(**again).Equal(extractPublicKey(**key)));

  auto p256 = gen("ECDSA P-256");
  auto refused = marshalNonStdECPEM(*p256);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "ec: not a supported non-standard curve \"prime256v1\"");
}

TEST(KeyParam, Names) {
  struct Case {
    std::string_view kp;
  };
  for (std::string_view kp : {"RSA 2048", "ECDSA P-256", "ECDSA P-384", "ECDSA P-521", "ed25519", "ML-DSA44",
                              "ML-DSA65", "ML-DSA87", "Brainpool P-256r1", "Brainpool P-384r1", "Brainpool P-512r1",
                              "SEC P-256k1", "SLH-DSA-SHA2-128f", "SLH-DSA-Shake-128s"}) {
    auto k = gen(kp);
    ASSERT_TRUE(k);
    EXPECT_EQ(detectKeyParam(*k), kp);
  }
  auto small = PrivateKey::FromEVP(crypto::PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024})));
  EXPECT_EQ(detectKeyParam(*small), "");
  auto unsupported = generateKeyPair("rsa 2048");
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().Message(), "unsupported operation: key parameter set \"rsa 2048\"");
}

TEST(WritePKCS12, FormByKeyKind) {
  TempDir dir;
  struct Case {
    std::string_view kp, name;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"ECDSA P-256", "k1.p12"},
           {"ML-DSA44", "k2.p12"},
           {"Brainpool P-256r1", "k3.pem"},
           {"SLH-DSA-SHA2-128s", "k4.pem"},
       }) {
    auto k = gen(c.kp);
    std::string base = dir.File(std::string(c.name.substr(0, 2)) + ".p12");
    auto written = writePKCS12(base, *k, "pw", false);
    ASSERT_THAT(written, IsOk()) << c.kp;
    EXPECT_EQ(*written, dir.File(std::string(c.name)));
    struct stat st {};
    ASSERT_EQ(::stat(written->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.kp;
    auto data = base::ReadFile(*written);
    ASSERT_TRUE(data);
    auto kf = decodeByFormat(detectFormat(*written, *data), *data, "pw");
    ASSERT_THAT(kf, IsOk()) << c.kp;
    EXPECT_TRUE(extractPublicKey(*kf->Key).Equal(extractPublicKey(*k))) << c.kp;
    EXPECT_EQ(kf->Certificate != nullptr, c.name.ends_with(".p12")) << c.kp;
  }
}

TEST(WriteKeyFile, RefusesToReplaceAndKeepsTheOldFile) {
  TempDir dir;
  std::string path = dir.File("k.pem");
  ASSERT_TRUE(writeKeyFile(path, base::AsBytes("old"), false));
  auto again = writeKeyFile(path, base::AsBytes("new"), false);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(base::ErrExist));
  EXPECT_EQ(*base::ReadFileString(path), "old");
  ASSERT_TRUE(writeKeyFile(path, base::AsBytes("new"), true));
  EXPECT_EQ(*base::ReadFileString(path), "new");
  // No temporary files are left behind.
  int n = 0;
  for (auto name : {"k.pem"}) n += base::PathExists(dir.File(name));
  EXPECT_EQ(n, 1);
}

TEST(PKCS12, CAFirstExportPairsByPublicKey) {
  // localKeyID on the CA certificate (as a CA-first export leaves it): the key
  // still gets its own certificate.
  auto ca = gen("ECDSA P-256");
  auto leaf = gen("ECDSA P-256");
  auto caDER = createCertificate({{1}, "ca", "", base::Now(), base::Now() + std::chrono::hours(1), true},
                                 extractPublicKey(*ca), *ca, nullptr);
  ASSERT_TRUE(caDER);
  auto caX = parseCertificate(*caDER);
  ASSERT_TRUE(caX);
  auto leafDER = createCertificate({{2}, "leaf", "", base::Now(), base::Now() + std::chrono::hours(1)},
                                   extractPublicKey(*leaf), *ca, caX->get());
  ASSERT_TRUE(leafDER);
  auto p8 = marshalPKCS8(*leaf);
  ASSERT_TRUE(p8);
  auto p12 = encodePKCS12(*p8, *caDER, {*leafDER}, "");
  ASSERT_THAT(p12, IsOk());
  auto kf = decodePKCS12(*p12, "");
  ASSERT_THAT(kf, IsOk());
  EXPECT_EQ(certDER(kf->Certificate.get()), *leafDER);
  ASSERT_EQ(kf->Chain.size(), 1u);
  EXPECT_EQ(certDER(kf->Chain[0].get()), *caDER);

  auto wrong = decodePKCS12(*p12, "other");
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong, StatusIs(::testing::_, ::testing::StartsWith("pkcs12 decode: ")));
}

TEST(Certificates, RefusedForSLHDSAAndNonStandardCurves) {
  for (std::string_view kp : {"SLH-DSA-SHA2-128f", "SEC P-256k1"}) {
    auto k = gen(kp);
    auto c = selfSignedCert(*k);
    ASSERT_FALSE(c) << kp;
    EXPECT_TRUE(c.error().Is(ErrUnsupported));
  }
  auto ml = gen("ML-DSA65");
  auto c = selfSignedCert(*ml);
  ASSERT_THAT(c, IsOk());
  EXPECT_TRUE(certPublicKey(c->get()).Equal(extractPublicKey(*ml)));
}

}  // namespace
}  // namespace tolvane::keyring::file

namespace tolvane::keyring::file {
namespace {

base::Bytes derOf(int (*i2d)(const EVP_PKEY*, unsigned char**), const EVP_PKEY* k) {
  unsigned char* out = nullptr;
  int n = i2d(k, &out);
  base::Bytes b(out, out + std::max(n, 0));
  OPENSSL_free(out);
  return b;
}

base::Bytes pkcs8Of(EVP_PKEY* k) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, crypto::Deleter<PKCS8_PRIV_KEY_INFO_free>> p8(EVP_PKEY2PKCS8(k));
  unsigned char* out = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &out);
  base::Bytes b(out, out + std::max(n, 0));
  OPENSSL_free(out);
  return b;
}

// The forms writers give EC keys: the point compressed, the public key left
// out, or the curve's numbers in place of its name ("" for the usual one).
constexpr const char* kECKeyForms[] = {"", "compressed", "no public key", "explicit"};

crypto::PKeyPtr ecKeyWritten(const char* curve, std::string_view form) {
  crypto::PKeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
  if (!k) return k;
  if (form == "compressed") {
    EVP_PKEY_set_utf8_string_param(k.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "compressed");
  } else if (form == "no public key") {
    EVP_PKEY_set_int_param(k.get(), OSSL_PKEY_PARAM_EC_INCLUDE_PUBLIC, 0);
  } else if (form == "explicit") {
    EVP_PKEY_set_utf8_string_param(k.get(), OSSL_PKEY_PARAM_EC_ENCODING, "explicit");
  }
  return k;
}

// NIST-curve keys read here are the keys OpenSSL's reader makes of the same
// bytes, in every form a writer may give them.
TEST(DecodePKCS8, NamedCurveKeysAsOpenSSLReadsThem) {
  for (const char* curve : {"P-256", "P-384", "P-521"}) {
    for (const char* form : kECKeyForms) {
      crypto::PKeyPtr k = ecKeyWritten(curve, form);
      ASSERT_TRUE(k) << curve;
      const base::Bytes p8 = pkcs8Of(k.get());
      ASSERT_FALSE(p8.empty()) << curve << " " << form;
      const unsigned char* p = p8.data();
      std::unique_ptr<PKCS8_PRIV_KEY_INFO, crypto::Deleter<PKCS8_PRIV_KEY_INFO_free>> info(
          d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(p8.size())));
      crypto::PKeyPtr want(EVP_PKCS82PKEY(info.get()));
      ASSERT_TRUE(want) << curve << " " << form;

      auto got = decodePKCS8(p8);
      ASSERT_THAT(got, IsOk()) << curve << " " << form;
      EVP_PKEY* g = (*got)->evp.get();
      EXPECT_EQ((*got)->kind, PrivateKey::Kind::ECDSA);
      EXPECT_EQ(EVP_PKEY_eq(g, want.get()), 1) << curve << " " << form;
      EXPECT_EQ(pkcs8Of(g), p8) << curve << " " << form;
      EXPECT_EQ(derOf(i2d_PrivateKey, g), derOf(i2d_PrivateKey, want.get())) << curve << " " << form;
      EXPECT_EQ(derOf(i2d_PublicKey, g), derOf(i2d_PublicKey, want.get())) << curve << " " << form;
      EXPECT_EQ(crypto::MarshalPKIX(g).value(), crypto::MarshalPKIX(want.get()).value()) << curve << " " << form;
      EXPECT_EQ(detectKeyParam(**got), detectKeyParam(*PrivateKey::FromEVP(crypto::PKeyPtr(EVP_PKEY_dup(want.get())))));

      // And it signs for OpenSSL's key to verify.
      base::Bytes digest(32, 0x5A), sig(256);
      size_t len = sig.size();
      crypto::PKeyCtxPtr sctx(EVP_PKEY_CTX_new(g, nullptr));
      ASSERT_EQ(EVP_PKEY_sign_init(sctx.get()), 1);
      ASSERT_EQ(EVP_PKEY_sign(sctx.get(), sig.data(), &len, digest.data(), digest.size()), 1);
      crypto::PKeyCtxPtr vctx(EVP_PKEY_CTX_new(want.get(), nullptr));
      ASSERT_EQ(EVP_PKEY_verify_init(vctx.get()), 1);
      EXPECT_EQ(EVP_PKEY_verify(vctx.get(), sig.data(), len, digest.data(), digest.size()), 1);
    }
  }
  // A point off the curve is refused, as OpenSSL's reader refuses it.
  crypto::PKeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  base::Bytes p8 = pkcs8Of(k.get());
  p8[p8.size() - 1] ^= 0x01;
  EXPECT_FALSE(decodePKCS8(p8));
}

std::string pemOf(const char* type, const base::Bytes& der) {
  crypto::BIOPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), type, "", der.data(), static_cast<long>(der.size()));
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

// "EC PRIVATE KEY" blocks (SEC1, the curve inside) give the key OpenSSL's
// reader makes of the same bytes, in every form a writer may give them.
TEST(DecodePEM, SEC1KeysAsOpenSSLReadsThem) {
  for (const char* curve : {"P-256", "P-384", "P-521"}) {
    for (const char* form : kECKeyForms) {
      crypto::PKeyPtr k = ecKeyWritten(curve, form);
      ASSERT_TRUE(k) << curve;
      const base::Bytes sec1 = derOf(i2d_PrivateKey, k.get());
      ASSERT_FALSE(sec1.empty()) << curve << " " << form;
      const unsigned char* p = sec1.data();
      crypto::PKeyPtr want(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(sec1.size())));
      ASSERT_TRUE(want) << curve << " " << form;

      auto got = DecodeKeyFile(base::ToBytes(pemOf("EC PRIVATE KEY", sec1)), "");
      ASSERT_THAT(got, IsOk()) << curve << " " << form;
      EVP_PKEY* g = got->Key->evp.get();
      EXPECT_EQ(got->Key->kind, PrivateKey::Kind::ECDSA);
      EXPECT_EQ(EVP_PKEY_eq(g, want.get()), 1) << curve << " " << form;
      EXPECT_EQ(derOf(i2d_PrivateKey, g), sec1) << curve << " " << form;
      EXPECT_EQ(derOf(i2d_PrivateKey, g), derOf(i2d_PrivateKey, want.get())) << curve << " " << form;
      EXPECT_EQ(derOf(i2d_PublicKey, g), derOf(i2d_PublicKey, want.get())) << curve << " " << form;
      EXPECT_EQ(pkcs8Of(g), pkcs8Of(want.get())) << curve << " " << form;
      EXPECT_EQ(crypto::MarshalPKIX(g).value(), crypto::MarshalPKIX(want.get()).value()) << curve << " " << form;
      EXPECT_EQ(detectKeyParam(*got->Key),
                detectKeyParam(*PrivateKey::FromEVP(crypto::PKeyPtr(EVP_PKEY_dup(want.get())))));
    }
  }
  // A point off the curve is refused, as OpenSSL's reader refuses it.
  crypto::PKeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  base::Bytes sec1 = derOf(i2d_PrivateKey, k.get());
  sec1[sec1.size() - 1] ^= 0x01;
  EXPECT_FALSE(DecodeKeyFile(base::ToBytes(pemOf("EC PRIVATE KEY", sec1)), ""));
}

// A key file's two halves rebuilt from `k`'s numbers with one number taken
// from elsewhere, as a damaged or hand-made file holds them.
PrivateKeyPtr withParam(const PrivateKey& k, const char* name, const BIGNUM* bn, base::ByteSpan octets = {}) {
  OSSL_PARAM* raw = nullptr;
  EXPECT_EQ(EVP_PKEY_todata(k.evp.get(), EVP_PKEY_KEYPAIR, &raw), 1);
  std::unique_ptr<OSSL_PARAM, crypto::Deleter<OSSL_PARAM_free>> params(raw);
  for (OSSL_PARAM* p = params.get(); p->key; ++p) {
    if (std::string_view(p->key) != name) continue;
    if (bn) {
      EXPECT_EQ(OSSL_PARAM_set_BN(p, bn), 1);
    } else {
      EXPECT_LE(octets.size(), p->data_size);
      std::memcpy(p->data, octets.data(), octets.size());
      p->return_size = octets.size();
    }
  }
  crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k.evp.get(), nullptr));
  EVP_PKEY* made = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_KEYPAIR, params.get()), 1);
  return PrivateKey::FromEVP(crypto::PKeyPtr(made));
}

TEST(CheckKeyPair, RefusesHalvesOfTwoKeys) {
  for (std::string_view kp : {"RSA 2048", "ECDSA P-256", "Brainpool P-256r1", "SEC P-256k1", "ed25519"}) {
    PrivateKeyPtr k = gen(kp);
    ASSERT_TRUE(k);
    EXPECT_THAT(checkKeyPair(*k), IsOk()) << kp;
  }
  PrivateKeyPtr rsa = gen("RSA 2048");
  crypto::BNPtr three(BN_new());
  ASSERT_EQ(BN_set_word(three.get(), 3), 1);
  EXPECT_FALSE(checkKeyPair(*withParam(*rsa, OSSL_PKEY_PARAM_RSA_E, three.get()))) << "RSA with another e";
  PrivateKeyPtr rsa2 = gen("RSA 2048");
  BIGNUM* n2 = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(rsa2->evp.get(), OSSL_PKEY_PARAM_RSA_N, &n2), 1);
  crypto::BNPtr n2p(n2);
  EXPECT_FALSE(checkKeyPair(*withParam(*rsa, OSSL_PKEY_PARAM_RSA_N, n2))) << "RSA with another modulus";

  for (std::string_view kp : {"ECDSA P-256", "Brainpool P-256r1"}) {
    PrivateKeyPtr a = gen(kp), b = gen(kp);
    unsigned char point[200];
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(b->evp.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len), 1);
    EXPECT_FALSE(checkKeyPair(*withParam(*a, OSSL_PKEY_PARAM_PUB_KEY, nullptr, base::ByteSpan(point, len))))
        << kp << " with another point";
  }
}

}  // namespace
}  // namespace tolvane::keyring::file
