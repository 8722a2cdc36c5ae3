// Known answers for SLH-DSA: key pairs from fixed seeds and deterministic
// signatures for all twelve parameter sets.
#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "crypto/pqc/pqc.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::IsOk;
using tolvane::testing::StatusIs;

namespace tolvane::crypto::pqc {
namespace {

// Parsed once on first use and then shared by the tests and the name generator. A file that cannot
// be read or parsed is replaced by an empty object.
const base::Json& katFile() {
  static const base::Json file = [] {
    auto text = base::ReadFileString(testing::DataPath("pqc/slh_dsa_kat.json"));
    if (!text) return base::Json::object();
    auto j = base::ParseJSON(*text);
    return j ? *j : base::Json::object();
  }();
  return file;
}

// Bad hex marks the test as failed but does not stop it; the caller goes on with empty bytes.
base::Bytes hexField(const base::Json& obj, const char* key) {
  auto b = base::HexDecode(obj[key].get<std::string>());
  EXPECT_TRUE(b.has_value()) << key;
  return b ? *b : base::Bytes{};
}

bool slowSet(SLHDSAParams p) { return Name(p).back() == 's'; }

// Re-signing with the small "s" sets costs seconds; the default run re-signs
// the first of their three signatures and verifies all of them. The CTest
// label `slow` runs this binary again with TOLVANE_PQC_SLOW=1 to re-sign
// everything.
bool resignAll() { return base::EnvTrue("TOLVANE_PQC_SLOW"); }

// The parameter is an index into the file's testGroups array.
class SLHDSAKnownAnswers : public ::testing::TestWithParam<size_t> {};

TEST_P(SLHDSAKnownAnswers, KeysAndDeterministicSignatures) {
  const base::Json& file = katFile();
  // Must agree with the range of 12 given to the instantiation below, or groups would be skipped
  // or indexed past the end.
  ASSERT_EQ(file["testGroups"].size(), 12u);
  const base::Json& g = file["testGroups"][GetParam()];
  auto p = SLHDSAParamsFromName(g["parameterSet"].get<std::string>());
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(SLHDSASeedSize(*p), g["n"].get<size_t>());
  EXPECT_EQ(SLHDSAPublicKeySize(*p), g["publicKeyBytes"].get<size_t>());
  EXPECT_EQ(SLHDSAPrivateKeySize(*p), g["secretKeyBytes"].get<size_t>());
  EXPECT_EQ(SLHDSASignatureSize(*p), g["signatureBytes"].get<size_t>());

  const base::Json& kg = g["keyGen"];
  auto kp = SLHDSAKeyGen(*p, hexField(kg, "skSeed"), hexField(kg, "skPrf"), hexField(kg, "pkSeed"));
  ASSERT_THAT(kp, IsOk());
  ASSERT_EQ(kp->PublicKey, hexField(kg, "pk"));
  ASSERT_EQ(base::Bytes(kp->PrivateKey.span().begin(), kp->PrivateKey.span().end()), hexField(kg, "sk"));

  int n = 0;
  for (const base::Json& s : g["signatures"]) {
    SCOPED_TRACE(::testing::Message() << Name(*p) << " tcId " << s["tcId"]);
    base::Bytes msg = hexField(s, "message"), ctx = hexField(s, "context"), want = hexField(s, "signature");
    // The counter advances only for "s" sets, because the first condition short-circuits for the
    // fast ones, which are always re-signed.
    if (!slowSet(*p) || n++ == 0 || resignAll()) {
      auto sig = SLHDSASign(*p, kp->PrivateKey, msg, ctx, true);
      ASSERT_THAT(sig, IsOk());
      EXPECT_EQ(*sig, want);
    }
    // Uses the expected signature from the file, so verification is covered even when re-signing
    // is skipped.
    EXPECT_TRUE(SLHDSAVerify(*p, kp->PublicKey, msg, ctx, want).has_value());
    // Picks a context sure to differ from the signed one: a non-empty one if it was empty, and an
    // empty one otherwise.
    base::Bytes other = ctx.empty() ? base::ToBytes("context") : base::Bytes{};
    auto st = SLHDSAVerify(*p, kp->PublicKey, msg, other, want);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st, StatusIs(ErrSignatureInvalid));
    // Flips one bit in the first byte, in byte 16, in the middle and in the last byte. Byte 16 is
    // the start of the FORS part when n is 16 and still within R for larger n; the last byte
    // belongs to the top layer's authentication path.
    for (size_t bit : {size_t{0}, size_t{8 * 16 + 3}, want.size() * 4 + 1, want.size() * 8 - 1}) {
      base::Bytes bad = want;
      bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      EXPECT_FALSE(SLHDSAVerify(*p, kp->PublicKey, msg, ctx, bad).has_value()) << "bit " << bit;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, SLHDSAKnownAnswers, ::testing::Range<size_t>(0, 12),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string name = "group" + std::to_string(info.param);
                           const base::Json& groups = katFile()["testGroups"];
                           // If the file has fewer groups than the range, the name stays "group"
                           // plus the index.
                           if (info.param < groups.size()) name = groups[info.param]["parameterSet"];
                           for (char& c : name) {
                             // GoogleTest accepts only letters, digits and underscores in
                             // parameter names, so the dashes are replaced.
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace tolvane::crypto::pqc
