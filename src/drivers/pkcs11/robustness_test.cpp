// The driver's readers of outside bytes: ECDSA signatures from keyrings (DER)
// and from hosts (r||s), and attribute templates. Damage never crashes, and a
// conversion either succeeds with the fixed length or gives the input back.
#include <gtest/gtest.h>

#include "drivers/pkcs11/fake_test.h"
#include "support/mutate.h"

namespace tolvane::drivers::pkcs11 {
namespace {

TEST(Robustness, ECDSASignatureForms) {
  base::Bytes raw(64);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(0x80 + i);
  base::Bytes der = ecdsaRawToDER(raw, 32);
  ASSERT_EQ(ecdsaSigToRaw(der, 32), raw);
  testing::ForEachMutation(der, 35, testing::RobustnessIterations(2000), [&](const testing::Mutation& m) {
    base::Bytes out = ecdsaSigToRaw(m.data, 32);
    EXPECT_TRUE(out.size() == 64 || out == m.data) << m.what;
    base::Bytes back = ecdsaRawToDER(m.data, 0);
    EXPECT_TRUE(back == m.data || back[0] == 0x30) << m.what;
  });
  testing::ForEachMutation(raw, 36, testing::RobustnessIterations(500), [&](const testing::Mutation& m) {
    base::Bytes out = ecdsaRawToDER(m.data, 32);
    if (m.data.size() == 64) {
      EXPECT_EQ(ecdsaSigToRaw(out, 32), m.data) << m.what;
    } else {
      EXPECT_EQ(out, m.data) << m.what;
    }
  }, /*der=*/false);
}

TEST(Robustness, TemplatesOfAnyShape) {
  auto objs = expandObjects({makeObject("k", "key", "P-256", true)});
  base::Bytes seed = ckULong(CKO_PRIVATE_KEY);
  testing::ForEachMutation(seed, 37, testing::RobustnessIterations(300), [&](const testing::Mutation& m) {
    AttrValue a;
    a.Type = CKA_CLASS;
    a.Value = m.data;
    size_t n = 0;
    for (const auto& o : objs) n += matchesTemplate({a}, o) ? 1 : 0;
    EXPECT_EQ(n, m.data == seed ? 1u : (m.data == ckULong(CKO_PUBLIC_KEY) || m.data == ckULong(CKO_CERTIFICATE)) ? 1u : 0u)
        << m.what;
  }, /*der=*/false);
}

}  // namespace
}  // namespace tolvane::drivers::pkcs11
