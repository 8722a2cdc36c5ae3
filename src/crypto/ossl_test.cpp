#include "crypto/ossl.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/status_matchers.h"
#include "support/testkeys.h"

using tolvane::testing::IsOk;

namespace tolvane::crypto {
namespace {

using tolvane::testing::GenerateKey;

PKeyPtr openSSLRead(const base::Bytes& der) {
  const unsigned char* p = der.data();
  return PKeyPtr(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

// Every kind read the quick way comes out as the key OpenSSL's own reader
// makes, and is written out again byte for byte.
TEST(ParsePKIX, AgreesWithOpenSSLsReader) {
  for (const char* kind : {"P-256", "P-384", "P-521", "RSA", "Ed25519", "Ed448"}) {
    PKeyPtr k = GenerateKey(kind);
    ASSERT_TRUE(k) << kind;
    auto der = MarshalPKIX(k.get());
    ASSERT_TRUE(der) << kind;
    auto got = ParsePKIX(*der);
    ASSERT_THAT(got, IsOk()) << kind;
    PKeyPtr want = openSSLRead(*der);
    ASSERT_TRUE(want) << kind;
    EXPECT_EQ(EVP_PKEY_eq(got->get(), want.get()), 1) << kind;
    EXPECT_EQ(EVP_PKEY_get_base_id(got->get()), EVP_PKEY_get_base_id(want.get())) << kind;
    EXPECT_EQ(EVP_PKEY_get_bits(got->get()), EVP_PKEY_get_bits(want.get())) << kind;
    auto again = MarshalPKIX(got->get());
    ASSERT_TRUE(again) << kind;
    EXPECT_EQ(*again, *der) << kind;
  }
}

// What the quick way does not take still reads as before, and what OpenSSL
// refuses is refused with its reason.
TEST(ParsePKIX, OthersAndRefusals) {
  PKeyPtr k = GenerateKey("P-256");
  auto der = MarshalPKIX(k.get());
  ASSERT_TRUE(der);

  // A compressed point: OpenSSL's reader, and it is written out compressed.
  PKeyPtr compressedKey(EVP_PKEY_dup(k.get()));
  ASSERT_TRUE(compressedKey);
  ASSERT_EQ(EVP_PKEY_set_utf8_string_param(compressedKey.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                           OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_COMPRESSED),
            1);
  auto compressed = MarshalPKIX(compressedKey.get());
  ASSERT_TRUE(compressed);
  ASSERT_LT(compressed->size(), der->size());
  {
    auto got = ParsePKIX(*compressed);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(EVP_PKEY_eq(got->get(), k.get()), 1);
    auto again = MarshalPKIX(got->get());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *compressed);
  }

  // A point off the curve, trailing bytes, a cut key: refused.
  base::Bytes offCurve = *der;
  offCurve.back() ^= 0x01;
  base::Bytes trailing = *der;
  trailing.push_back(0);
  base::Bytes cut(der->begin(), der->end() - 1);
  for (const auto& [name, bad] : std::initializer_list<std::pair<std::string, base::Bytes>>{
           {"off curve", offCurve}, {"trailing", trailing}, {"cut", cut}}) {
    auto got = ParsePKIX(bad);
    EXPECT_FALSE(got) << name;
    if (!got) {
      EXPECT_NE(got.error().Message().find("parse public key"), std::string::npos) << name;
    }
  }
}

std::string primaryDRBG() {
  EVP_RAND_CTX* primary = RAND_get0_primary(nullptr);
  return primary ? EVP_RAND_get0_name(EVP_RAND_CTX_get0_rand(primary)) : "";
}

// In a fresh process: ends it, naming the check, when `ok` is false.
void require(bool ok, const char* check) {
  if (ok) return;
  std::fprintf(stderr, "failed: %s\n", check);
  std::fflush(stderr);
  _exit(1);
}

// Each case in a fresh process: the choice holds only before the generator is
// set up, and OpenSSL's configuration is read once.
TEST(PreferHashDRBG, ChoosesTheGeneratorUnlessTheConfigurationDoes) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        require(PreferHashDRBG(), "PreferHashDRBG()");
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
        uint8_t b[32];
        require(RandomBytes(b).has_value(), "RandomBytes");
        require(primaryDRBG() == "HASH-DRBG", "primary generator is HASH-DRBG");
        // Once it runs, the generator stays what it is.
        require(!PreferHashDRBG(), "PreferHashDRBG() after the first use is false");
        require(ERR_peek_error() == 0, "no OpenSSL error queued");
        require(RandomBytes(b).has_value(), "RandomBytes after");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  std::string conf = ::testing::TempDir() + "/drbg-" + std::to_string(::getpid()) + ".cnf";
  std::ofstream(conf) << "openssl_conf = init\n[init]\nrandom = random\n[random]\nrandom = CTR-DRBG\n"
                         "cipher = AES-128-CTR\n";
  EXPECT_EXIT(
      {
        ::setenv("OPENSSL_CONF", conf.c_str(), 1);
        require(PreferHashDRBG(), "PreferHashDRBG()");
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
        uint8_t b[32];
        require(RandomBytes(b).has_value(), "RandomBytes");
        require(primaryDRBG() == "CTR-DRBG", "primary generator is the configuration's CTR-DRBG");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::remove(conf.c_str());
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace tolvane::crypto
