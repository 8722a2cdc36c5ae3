#include "keyring/zolhsm/auth.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "crypto/memsigner.h"
#include "support/mutate.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/testkeys.h"

using tolvane::testing::IsOk;

namespace tolvane::keyring::zolhsm {
namespace {

std::string pemOf(EVP_PKEY* k, bool traditional) {
  crypto::BIOPtr b(BIO_new(BIO_s_mem()));
  if (traditional) {
    PEM_write_bio_PrivateKey_traditional(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  }
  return crypto::MemBIOText(b.get());
}

std::shared_ptr<crypto::DigestSigner> signerOf(std::string_view kind) {
  return std::shared_ptr<crypto::DigestSigner>(crypto::NewMemorySigner(tolvane::testing::GenerateKey(kind)));
}

TEST(JWT, AlgorithmAndSignatureSizeFollowTheKey) {
  struct Case {
    std::string_view kind, alg;
    size_t sigLen;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"RSA", "RS256", 256}, {"P-256", "ES256", 64}, {"P-384", "ES384", 96},
           {"P-521", "ES512", 132}, {"ED25519", "EdDSA", 64}}) {
    auto key = signerOf(c.kind);
    auto jwt = buildJWT("svc-1", "https://hsm.example.com/v1/oauth/token/serviceaccount", *key);
    ASSERT_THAT(jwt, IsOk()) << c.kind;
    auto parts = base::Split(*jwt, ".");
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(jwt->find('='), std::string::npos);
    auto header = base::Base64URLDecode(parts[0]);
    EXPECT_EQ(base::AsText(*header), R"({"alg":")" + std::string(c.alg) + R"(","typ":"JWT"})") << c.kind;
    auto claims = base::ParseJSON(base::AsText(*base::Base64URLDecode(parts[1])));
    ASSERT_TRUE(claims);
    std::vector<std::string> keys;
    for (const auto& [k, v] : claims->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"aud", "exp", "iat", "iss", "jti", "sub"}));
    EXPECT_EQ((*claims)["exp"].get<int64_t>() - (*claims)["iat"].get<int64_t>(), 300);
    EXPECT_EQ((*claims)["aud"], "https://hsm.example.com/v1/oauth/token/serviceaccount");
    EXPECT_EQ((*claims)["iss"], "svc-1");
    EXPECT_EQ((*claims)["sub"], "svc-1");
    EXPECT_EQ((*claims)["jti"].get<std::string>().size(), 32u);
    EXPECT_EQ(base::Base64URLDecode(parts[2])->size(), c.sigLen) << c.kind;
  }
}

TEST(JWT, KeysWithoutAJWSAlgorithmAreRefused) {
  auto bp = signerOf("EC:brainpoolP256r1");
  auto r = buildJWT("c", "a", *bp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "jwt: curve brainpoolP256r1 has no JWS algorithm; use P-256, P-384 or P-521");
  auto ed448 = signerOf("ED448");
  r = buildJWT("c", "a", *ed448);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "jwt: no JWS algorithm for Ed448 keys");
}

TEST(JWT, ECDSASignaturesAreFixedWidth) {
  // r = 1, s = 0x0102: a short DER SEQUENCE left-filled to 32 bytes each.
  const base::Bytes der = {0x30, 0x07, 0x02, 0x01, 0x01, 0x02, 0x02, 0x01, 0x02};
  auto raw = ecdsaJWS(der, 32);
  ASSERT_TRUE(raw);
  base::Bytes want(64);
  want[31] = 1;
  want[62] = 1;
  want[63] = 2;
  EXPECT_EQ(*raw, want);
  EXPECT_FALSE(ecdsaJWS(base::Bytes{0x30, 0x00, 0x00}, 32));
}

TEST(ServiceAccountKeys, ParseByPEMType) {
  auto ec = tolvane::testing::GenerateKey("P-256");
  auto rsa = tolvane::testing::GenerateKey("RSA");
  for (const std::string& pem : {pemOf(ec.get(), true), pemOf(rsa.get(), true), pemOf(ec.get(), false),
                                 "leading text\n" + pemOf(rsa.get(), false)}) {
    auto k = ParsePrivateKeyPEM(base::AsBytes(pem));
    EXPECT_THAT(k, IsOk()) << pem.substr(0, 40);
  }
  EXPECT_TRUE(pemOf(ec.get(), true).starts_with("-----BEGIN EC PRIVATE KEY-----"));

  struct Case {
    std::string pem, want;
  };
  auto x25519 = tolvane::testing::GenerateKey("X25519");
  crypto::BIOPtr enc(BIO_new(BIO_s_mem()));
  PEM_write_bio_PKCS8PrivateKey(enc.get(), ec.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr, const_cast<char*>("pw"));
  for (const Case& c : std::vector<Case>{
           {"no pem here", "parse key: no PEM block found"},
           {pemOf(x25519.get(), false), "parse key: not a signing key"},
           {crypto::MemBIOText(enc.get()), "parse key: unsupported PEM type \"ENCRYPTED PRIVATE KEY\""},
           {"-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n", "parse key: unsupported PEM type \"CERTIFICATE\""},
           {"-----BEGIN EC PRIVATE KEY-----\nMAA=\n-----END EC PRIVATE KEY-----\n", "x509: failed to parse EC private key"},
       }) {
    auto k = ParsePrivateKeyPEM(base::AsBytes(c.pem));
    ASSERT_FALSE(k) << c.want;
    EXPECT_EQ(k.error().Message(), c.want);
  }

  tolvane::testing::TempDir tmp;
  auto missing = LoadPrivateKeyPEM(tmp.File("none.pem"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("load key: ", 0), 0u);
  tolvane::testing::WriteText(tmp.File("x.pem"), pemOf(x25519.get(), false), 0600);
  EXPECT_EQ(LoadPrivateKeyPEM(tmp.File("x.pem")).error().Message(), "load key: not a signing key");
  tolvane::testing::WriteText(tmp.File("ec.pem"), pemOf(ec.get(), true), 0600);
  EXPECT_TRUE(LoadPrivateKeyPEM(tmp.File("ec.pem")));
}

TEST(ServiceAccountKeys, GeneratedKeysAreP256InSEC1PEM) {
  auto k = GenerateServiceAccountKey();
  ASSERT_TRUE(k);
  EXPECT_TRUE(k->PEM.view().starts_with("-----BEGIN EC PRIVATE KEY-----"));
  auto back = ParsePrivateKeyPEM(k->PEM);
  ASSERT_TRUE(back);
  EXPECT_TRUE((*back)->Public().Equal(k->Signer->Public()));
  EXPECT_EQ(*jwsAlg(k->Signer->Public()), "ES256");
}

TEST(VerificationURL, Checks) {
  struct Case {
    std::string url;
    std::string want;  // "" for accepted
  };
  std::string base = "https://auth.example.com/device?c=";
  for (const Case& c : std::vector<Case>{
           {base + std::string(2000 - base.size(), 'a'), ""},
           {base + std::string(2001 - base.size(), 'a'), "verification URL too long (2001 bytes)"},
           {"HTTPS://auth.example.com/device", ""},
           {"", "no verification URL in server response"},
           {"http://auth.example.com/device", "verification URL must use https, got \"http\""},
           {"https://auth.example.com/de\tvice", "verification URL contains control characters"},
           {"https://auth.example.com/\x7f", "verification URL contains control characters"},
           {"https://user:pw@auth.example.com/", "verification URL must not contain embedded credentials"},
           {"ftp://auth.example.com/", "verification URL must use https, got \"ftp\""},
       }) {
    auto st = validateVerificationURL(c.url);
    if (c.want.empty()) {
      EXPECT_THAT(st, IsOk()) << c.url;
    } else {
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

TEST(Forms, KeysInByteOrderAndEscapedAsFormsAre) {
  EXPECT_EQ(encodeForm({{"scope", "a b"}, {"client_id", "x&y=z"}, {"z", "~.-_*/"}}),
            "client_id=x%26y%3Dz&scope=a+b&z=~.-_%2A%2F");
}

}  // namespace
}  // namespace tolvane::keyring::zolhsm

namespace tolvane::keyring::zolhsm {
namespace {

TEST(ServiceAccountKeys, MutatedPEMNeverCrashes) {
  for (std::string_view kind : {"P-256", "RSA"}) {
    auto key = tolvane::testing::GenerateKey(kind);
    const std::string pem = pemOf(key.get(), true);
    tolvane::testing::ForEachMutation(
        base::AsBytes(pem), 11, tolvane::testing::RobustnessIterations(300),
        [](const tolvane::testing::Mutation& m) { (void)ParsePrivateKeyPEM(m.data); }, /*der=*/false);
  }
}

}  // namespace
}  // namespace tolvane::keyring::zolhsm
