// The parts of the pkcs11 commands a peer cannot judge alone: the attribute
// summary, the local check of test signatures and the worker's output reader.
#include "cmd/tolvane/cli/pkcs11test/pkcs11test.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "crypto/ossl.h"
#include "support/status_matchers.h"

using tolvane::testing::IsOk;

namespace tolvane::cli {
namespace {

namespace p11 = drivers::pkcs11;

p11::AttrValue attr(uint64_t type, base::Bytes v) {
  p11::AttrValue a;
  a.Type = type;
  a.Value = std::move(v);
  return a;
}

TEST(ParseAttrs, ClassesKeyTypesAndSign) {
  struct Case {
    base::Bytes cls, keyType, sign;
    std::string wantClass, wantType;
    bool wantSign;
  };
  // The eight-byte values show that four bytes decide the key type. An empty sign value means not
  // allowed, and an unknown class or type leaves its text empty.
  for (const Case& c : std::initializer_list<Case>{
           {{3, 0, 0, 0, 0, 0, 0, 0}, {0x4A, 0, 0, 0, 0, 0, 0, 0}, {1}, "private-key", "MLDSA", true},
           {{3}, {0x4B, 0, 0, 0}, {0}, "private-key", "SLHDSA", false},
           {{2}, {0x40, 0, 0, 0}, {}, "public-key", "EDDSA", false},
           {{1}, {3}, {}, "certificate", "EC", false},
           {{9}, {0x40}, {}, "", "", false},  // one byte names only RSA and EC
       }) {
    p11Attrs a = parseAttrs({attr(CKA_CLASS, c.cls), attr(CKA_LABEL, {'k'}), attr(CKA_KEY_TYPE, c.keyType),
                             attr(CKA_SIGN, c.sign)});
    EXPECT_EQ(a.cls, c.wantClass);
    EXPECT_EQ(a.keyType, c.wantType);
    EXPECT_EQ(a.canSign, c.wantSign);
    EXPECT_EQ(a.label, "k");
  }
}

// Without a curve this makes a 2048-bit RSA key. The checks are EXPECT and not ASSERT because
// ASSERT returns without a value, which a function with a result cannot do.
crypto::PKeyPtr generate(const char* type, const char* curve = nullptr) {
  crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* k = nullptr;
  EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
  if (curve) EXPECT_EQ(EVP_PKEY_CTX_set_group_name(ctx.get(), curve), 1);
  else EXPECT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048), 1);
  EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &k), 1);
  return crypto::PKeyPtr(k);
}

// Gives the number as unsigned big-endian bytes without leading zeros, the form of CKA_MODULUS.
// OpenSSL allocates the BIGNUM because bn starts as null, so it is freed here.
base::Bytes bnParam(EVP_PKEY* k, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(k, name, &bn);
  base::Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

TEST(VerifyWithPublicAttrs, RSAFromModulusAndExponent) {
  auto key = generate("RSA");
  const std::string msg = "tolvane pkcs11 ipc sign test";
  crypto::MDCtxPtr md(EVP_MD_CTX_new());
  size_t n = 0;
  ASSERT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
  // The first call, with a null buffer, asks for the signature's length and the second one signs.
  ASSERT_EQ(EVP_DigestSign(md.get(), nullptr, &n, reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), 1);
  base::Bytes sig(n);
  ASSERT_EQ(EVP_DigestSign(md.get(), sig.data(), &n, reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), 1);
  p11PublicAttrs pub;
  pub.modulus = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_N);
  pub.exponent = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_E);
  base::Bytes data(msg.begin(), msg.end());
  auto ok = verifyWithPublicAttrs("RSA", pub, data, sig);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->has_value());
  // One flipped bit must give a failure inside the optional: the key was usable, so nullopt would
  // be the wrong answer.
  sig[10] ^= 1;
  auto bad = verifyWithPublicAttrs("RSA", pub, data, sig);
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(bad->has_value());
  // No public half: nothing to check with here.
  EXPECT_FALSE(verifyWithPublicAttrs("RSA", {}, data, sig).has_value());
  // The RSA attributes are filled in here, so this shows that the key type alone rules out the
  // local check.
  EXPECT_FALSE(verifyWithPublicAttrs("MLDSA", pub, data, sig).has_value());
}

TEST(VerifyWithPublicAttrs, ECFromParamsAndPointWithRawSignatures) {
  auto key = generate("EC", "P-256");
  // EVP_PKEY_sign takes a digest as it is, so 32 fixed bytes can stand in for a SHA-256 result.
  base::Bytes digest(32, 0x5a);
  crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  size_t n = 0;
  ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_sign(ctx.get(), nullptr, &n, digest.data(), digest.size()), 1);
  base::Bytes der(n);
  ASSERT_EQ(EVP_PKEY_sign(ctx.get(), der.data(), &n, digest.data(), digest.size()), 1);
  der.resize(n);
  const unsigned char* p = der.data();
  crypto::ECDSASigPtr es(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  // OpenSSL signs in DER, while the function under test takes r||s. BN_bn2binpad pads each number
  // to 32 bytes; a shorter r would otherwise shift s away from the middle, where the signature is
  // split.
  base::Bytes raw(64);
  BN_bn2binpad(ECDSA_SIG_get0_r(es.get()), raw.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(es.get()), raw.data() + 32, 32);

  p11PublicAttrs pub;
  // DER OID of prime256v1, and the point as a DER OCTET STRING.
  pub.ecParams = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
  // The first query gives the size, 65 for an uncompressed P-256 point.
  size_t plen = 0;
  EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &plen);
  base::Bytes point(plen);
  EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), plen, &plen);
  // Tag 0x04 and a single length byte, 0x41 for 65 bytes. DER allows this short form for lengths
  // below 128.
  pub.ecPoint = {0x04, static_cast<uint8_t>(plen)};
  pub.ecPoint.insert(pub.ecPoint.end(), point.begin(), point.end());
  auto ok = verifyWithPublicAttrs("EC", pub, digest, raw);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->has_value()) << ok->error().Message();
  // Byte 40 lies in s, which fills bytes 32 to 63.
  raw[40] ^= 1;
  auto bad = verifyWithPublicAttrs("EC", pub, digest, raw);
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(bad->has_value());
  // The header still announces 65 bytes but three follow, so no key can be built and the answer is
  // nullopt, not a failed signature.
  pub.ecPoint.resize(5);  // a point that does not parse
  EXPECT_FALSE(verifyWithPublicAttrs("EC", pub, digest, raw).has_value());
}

TEST(WorkerOutput, FirstLineIsReadAndBadShapesAreRefused) {
  std::vector<p11SlotResult> slots(2);
  slots[0].SlotID = 1;
  slots[0].Name = "files";
  slots[0].Objects = 5;
  p11KeyResult k;
  k.Label = "mldsa";
  k.KeyParam = "ML-DSA65";
  k.SignOK = true;
  k.VerifyOK = true;
  k.SigLen = 3309;
  slots[0].Keys.push_back(k);
  slots[1].SlotID = 2;
  slots[1].Name = "broken";
  slots[1].Error = "no such library";
  // The second value spans several lines, as the envelope does, so the reader has to stop at the
  // first line break.
  std::string output = p11SlotResultsJSON(slots).dump() + "\n{\n  \"schemaVersion\": 1\n}\n";
  auto j = firstJSONValue(output);
  ASSERT_TRUE(j.has_value());
  auto back = p11SlotResultsFromJSON(*j);
  ASSERT_THAT(back, IsOk());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].Keys.at(0).SigLen, 3309);
  EXPECT_EQ((*back)[0].Keys.at(0).VerifyOK, std::optional<bool>(true));
  // A slot without keys is written as null, and the reader must turn that back into an empty list.
  EXPECT_FALSE((*back)[1].Keys.size());
  EXPECT_EQ((*back)[1].Error, "no such library");
  // Comparing the JSON again covers the remaining fields without an equality operator on the
  // structs.
  EXPECT_EQ(p11SlotResultsJSON(*back), p11SlotResultsJSON(slots));

  // The first two entries are not JSON at all. The others parse but have the wrong shape: a slot
  // that is a number, a text for a number, an object for a list, a number for a bool, and an
  // object around the list.
  for (std::string bad : {"", "{", "[1]", "[{\"slotId\":\"one\"}]", "[{\"keys\":{}}]", "[{\"keys\":[{\"signOk\":3}]}]",
                          "{\"slots\":[]}"}) {
    auto v = firstJSONValue(bad + "\n");
    // A refusal by the first reader is as good as one by the second.
    if (!v) continue;
    EXPECT_FALSE(p11SlotResultsFromJSON(*v).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tolvane::cli
