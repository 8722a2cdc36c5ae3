/*
 * Checks tl_digest in two ways: against fixed answers for SHA-256, SHA-384 and SHA-512, then
 * against crypto::Digest for generated data of chosen lengths. Both tests go through digestHex,
 * which turns the digest into lower-case hex so that a mismatch prints readably. The first test
 * also pins the return value for a mechanism that tl_digest does not serve.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "crypto/hash.h"
#include "pkcs11module/module.h"

namespace tolvane::pkcs11module {
namespace {

std::string digestHex(CK_MECHANISM_TYPE h, const std::string& data) {
  // 64 bytes hold the longest digest used here, SHA-512's; the returned length cuts the text to 32
  // bytes for SHA-256 and 48 for SHA-384.
  unsigned char out[64];
  size_t n = tl_digest(h, reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return base::HexEncode(base::ByteSpan(out, n));
}

// The published test vectors of SHA-256, SHA-384 and SHA-512.
TEST(SHA2, KnownAnswers) {
  const std::string abc = "abc";
  const std::string two56 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string two112 =
      "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
  struct Case {
    CK_MECHANISM_TYPE h;
    std::string in, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {CKM_SHA256, abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
           {CKM_SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
           {CKM_SHA256, two56, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
           {CKM_SHA384, abc,
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
           {CKM_SHA384, two112,
            "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
           {CKM_SHA512, abc,
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
            "2a9ac94fa54ca49f"},
           {CKM_SHA512, two112,
            "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd2654"
            "5e96e55b874be909"},
           {CKM_SHA512, std::string(1000000, 'a'),
            "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e"
            "4eadb217ad8cc09b"},
       }) {
    EXPECT_EQ(digestHex(c.h, c.in), c.want) << std::hex << c.h << " of " << c.in.size() << " bytes";
  }
  unsigned char out[64];
  EXPECT_EQ(tl_digest(CKM_SHA_1, nullptr, 0, out), 0u);  // no other hash
}

// Every padding boundary of both block sizes, and 64 KiB either side, against OpenSSL.
TEST(SHA2, BlockBoundariesAgreeWithOpenSSL) {
  // Padding adds one byte and a length field of 8 bytes (SHA-256) or 16 (SHA-384 and SHA-512). So
  // 55 bytes still fit one 64-byte block, 55+1+8=64, while 56 need a second; with 128-byte blocks
  // the step lies between 111 and 112.
  for (size_t n : {size_t{0}, size_t{1}, size_t{55}, size_t{56}, size_t{63}, size_t{64}, size_t{65}, size_t{111},
                   size_t{112}, size_t{119}, size_t{127}, size_t{128}, size_t{129}, size_t{65535}, size_t{65536},
                   size_t{65537}}) {
    std::string data(n, '\0');
    // 131 is odd, so the values repeat only after 256 bytes and neighbouring blocks differ; a
    // block skipped or hashed twice would show. The data starts 7, 138, 13.
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 131 + 7);
    for (auto [mech, hash] : {std::pair{CKM_SHA256, crypto::Hash::SHA256}, std::pair{CKM_SHA384, crypto::Hash::SHA384},
                              std::pair{CKM_SHA512, crypto::Hash::SHA512}}) {
      auto want = crypto::Digest(hash, base::AsBytes(data));
      ASSERT_TRUE(want);
      EXPECT_EQ(digestHex(mech, data), base::HexEncode(*want)) << n << " bytes, " << std::hex << mech;
    }
  }
}

}  // namespace
}  // namespace tolvane::pkcs11module
