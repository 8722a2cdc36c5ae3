// Known answers for ML-DSA: the Wycheproof sign-from-seed and verify files and
// an independent set of deterministic signatures.
#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "crypto/pqc/internal.h"
#include "crypto/pqc/pqc.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::StatusIs;

using tolvane::testing::IsOk;

namespace tolvane::crypto::pqc {
namespace {

// Checks key generation, signing and verification against JSON vector files, byte for byte where a
// file gives the expected bytes. Each file-driven test loads its file, resolves the parameter set,
// derives or reads the key of a group, then runs the cases of that group through the public or
// internal interface. The value-returning helpers record a failure with EXPECT and return a
// fallback, since the fatal ASSERT macros need a void function. One further test uses no file and
// makes SHAKE fail at successive points of signing.
base::Json loadVectors(const std::string& name) {
  auto text = base::ReadFileString(testing::DataPath("pqc/" + name));
  EXPECT_TRUE(text.has_value()) << name;
  if (!text) return base::Json::object();
  auto j = base::ParseJSON(*text);
  EXPECT_TRUE(j.has_value()) << name;
  return j ? *j : base::Json::object();
}

// A missing key gives empty bytes without a failure, so absent and empty fields look alike here;
// callers that must tell them apart ask contains() themselves. Bad hex also gives empty bytes, but
// fails the test.
base::Bytes hexField(const base::Json& obj, const char* key) {
  if (!obj.contains(key)) return {};
  auto b = base::HexDecode(obj[key].get<std::string>());
  EXPECT_TRUE(b.has_value()) << key;
  return b ? *b : base::Bytes{};
}

// Builds M' for the pure form. The length takes one byte, so ctx may have at most 255 bytes: a
// 3-byte context gives 00 03, the context, then the message, while 256 would wrap to 0.
base::Bytes pureMessage(base::ByteSpan ctx, base::ByteSpan msg) {
  base::Bytes m = {0, static_cast<uint8_t>(ctx.size())};
  m.insert(m.end(), ctx.begin(), ctx.end());
  m.insert(m.end(), msg.begin(), msg.end());
  return m;
}

MLDSAParams paramsOf(const base::Json& file) {
  auto p = MLDSAParamsFromName(file["algorithm"].get<std::string>());
  EXPECT_TRUE(p.has_value());
  return p.value_or(MLDSAParams::MLDSA44);
}

class WycheproofSign : public ::testing::TestWithParam<std::string> {};

TEST_P(WycheproofSign, ReproducesEveryCase) {
  base::Json file = loadVectors(GetParam());
  MLDSAParams p = paramsOf(file);
  int cases = 0;
  for (const base::Json& g : file["testGroups"]) {
    base::Bytes seed = hexField(g, "privateSeed");
    // Key generation runs before the seed length is looked at, so that the refusal of a bad seed
    // is itself tested.
    auto kp = MLDSAKeyGen(p, seed);
    if (seed.size() != kMLDSASeedSize) {
      ASSERT_FALSE(kp.has_value()) << "seed of " << seed.size() << " bytes accepted";
      EXPECT_THAT(kp, StatusIs(::testing::_, ::testing::HasSubstr("invalid seed length")));
      for (const base::Json& t : g["tests"]) {
        EXPECT_EQ(t["result"], "invalid") << t["tcId"];
        // These cases skip the signing loop below but still count towards the total compared at
        // the end.
        cases++;
      }
      continue;
    }
    ASSERT_THAT(kp, IsOk());
    // Fatal, because under a wrong key every signature in the group would mismatch as well.
    ASSERT_EQ(kp->PublicKey, hexField(g, "publicKey"));
    for (const base::Json& t : g["tests"]) {
      cases++;
      SCOPED_TRACE(::testing::Message() << GetParam() << " tcId " << t["tcId"] << ": " << t["comment"]);
      base::Bytes msg = hexField(t, "msg"), ctx = hexField(t, "ctx"), mu = hexField(t, "mu");
      base::Bytes rnd = hexField(t, "rnd"), want = hexField(t, "sig");
      bool valid = t["result"] == "valid";
      base::Result<base::Bytes> sig;
      // Without a message only mu is known. MLDSASignMu takes no rnd, so a case that supplied one
      // could not be reproduced through it.
      if (!t.contains("msg")) {
        ASSERT_FALSE(rnd.size()) << "hedged external-mu case";
        sig = MLDSASignMu(p, kp->PrivateKey, mu, true);
      } else if (ctx.size() > 255) {
        // This branch must come before the rnd one: pureMessage would cut the context length to
        // one byte and sign the result, whereas MLDSASign has to refuse the context.
        sig = MLDSASign(p, kp->PrivateKey, msg, ctx, true);
      } else if (!rnd.empty()) {
        // Only the internal interface accepts a given rnd, and it expects M' already framed.
        sig = MLDSASignInternal(p, kp->PrivateKey, pureMessage(ctx, msg), rnd);
      } else {
        sig = MLDSASign(p, kp->PrivateKey, msg, ctx, true);
      }
      if (!valid) {
        // Any error satisfies an invalid case; the text is not compared.
        EXPECT_FALSE(sig.has_value());
        continue;
      }
      ASSERT_THAT(sig, IsOk());
      EXPECT_EQ(*sig, want);
      if (t.contains("msg")) {
        if (!mu.empty()) {
          EXPECT_EQ(MLDSAComputeMu(p, kp->PublicKey, msg, ctx).value(), mu);
        }
        EXPECT_TRUE(MLDSAVerify(p, kp->PublicKey, msg, ctx, want).has_value());
      }
      if (!mu.empty()) {
        EXPECT_TRUE(MLDSAVerifyMu(p, kp->PublicKey, mu, want).has_value());
      }
    }
  }
  // Catches cases that were skipped or never reached.
  EXPECT_EQ(cases, file["numberOfTests"].get<int>());
}

INSTANTIATE_TEST_SUITE_P(Files, WycheproofSign,
                         ::testing::Values("mldsa_44_sign_seed_test.json", "mldsa_65_sign_seed_test.json",
                                           "mldsa_87_sign_seed_test.json"));

TEST(WycheproofVerify, MLDSA44EveryCase) {
  base::Json file = loadVectors("mldsa_44_verify_test.json");
  MLDSAParams p = paramsOf(file);
  int cases = 0;
  for (const base::Json& g : file["testGroups"]) {
    base::Bytes pk = hexField(g, "publicKey");
    for (const base::Json& t : g["tests"]) {
      cases++;
      // Fields go in as decoded, with no length check here, so malformed input has to come back
      // from MLDSAVerify as an error.
      base::Bytes msg = hexField(t, "msg"), ctx = hexField(t, "ctx"), sig = hexField(t, "sig");
      auto st = MLDSAVerify(p, pk, msg, ctx, sig);
      EXPECT_EQ(st.has_value(), t["result"] == "valid")
          << "tcId " << t["tcId"] << ": " << t["comment"] << (st ? "" : ": " + st.error().Message());
    }
  }
  EXPECT_EQ(cases, file["numberOfTests"].get<int>());
}

// A SHAKE failure at any step of signing, the rejection loop included, ends
// with an error; it never loops or yields a signature that does not verify.
TEST(MLDSASign, XofFailureAtAnyStepIsAnError) {
  auto kp = MLDSAKeyGen(MLDSAParams::MLDSA44, base::Bytes(32, 7));
  ASSERT_TRUE(kp);
  const base::Bytes mu(kMLDSAMuSize, 0x5a);
  int failures = 0;
  // Each pass moves the injected failure one step later until signing completes. Deterministic
  // signing keeps the sequence of steps the same from pass to pass, and the bound stops a run that
  // never succeeds.
  for (int n = 0;; ++n) {
    ASSERT_LT(n, 2000) << "signing never completed";
    internal::FailXofAfterForTesting(n);
    auto sig = MLDSASignMu(MLDSAParams::MLDSA44, kp->PrivateKey, mu, /*deterministic=*/true);
    // Switched off before anything else runs, because the verification below needs a working SHAKE
    // too.
    internal::FailXofAfterForTesting(-1);
    if (!sig) {
      EXPECT_EQ(sig.error().Message(), "ml-dsa: SHAKE from OpenSSL failed") << n;
      ++failures;
      continue;
    }
    EXPECT_TRUE(MLDSAVerifyMu(MLDSAParams::MLDSA44, kp->PublicKey, mu, *sig)) << n;
    break;
  }
  // The loop starts at 0 and each earlier pass failed, so failures equals the n that succeeded.
  // ML-DSA-44 has a 4 by 4 matrix: 16 + 1 = 17, so at least 18 failures are required.
  EXPECT_GT(failures, 4 * 4 + 1);  // past the matrix and the mask seed: inside the loop
}

TEST(MLDSAKnownAnswers, KeysAndDeterministicSignatures) {
  base::Json file = loadVectors("ml_dsa_kat.json");
  ASSERT_EQ(file["testGroups"].size(), 3u);
  for (const base::Json& g : file["testGroups"]) {
    auto p = MLDSAParamsFromName(g["parameterSet"].get<std::string>());
    ASSERT_TRUE(p.has_value());
    SCOPED_TRACE(Name(*p));
    EXPECT_EQ(MLDSAPublicKeySize(*p), g["publicKeyBytes"].get<size_t>());
    EXPECT_EQ(MLDSAPrivateKeySize(*p), g["secretKeyBytes"].get<size_t>());
    EXPECT_EQ(MLDSASignatureSize(*p), g["signatureBytes"].get<size_t>());
    auto kp = MLDSAKeyGen(*p, hexField(g["keyGen"], "seed"));
    ASSERT_THAT(kp, IsOk());
    EXPECT_EQ(kp->PublicKey, hexField(g["keyGen"], "pk"));
    EXPECT_EQ(base::Bytes(kp->PrivateKey.span().begin(), kp->PrivateKey.span().end()), hexField(g["keyGen"], "sk"));
    EXPECT_EQ(MLDSAPublicFromPrivate(*p, kp->PrivateKey).value(), kp->PublicKey);
    for (const base::Json& s : g["signatures"]) {
      base::Bytes msg = hexField(s, "message"), ctx = hexField(s, "context"), want = hexField(s, "signature");
      auto sig = MLDSASign(*p, kp->PrivateKey, msg, ctx, true);
      ASSERT_THAT(sig, IsOk());
      EXPECT_EQ(*sig, want) << "tcId " << s["tcId"];
      EXPECT_TRUE(MLDSAVerify(*p, kp->PublicKey, msg, ctx, want).has_value());
      // Always differs from ctx, so a well-formed signature is checked under the wrong context and
      // must give ErrSignatureInvalid, not an input error.
      base::Bytes other = ctx.empty() ? base::ToBytes("x") : base::Bytes{};
      auto st = MLDSAVerify(*p, kp->PublicKey, msg, other, want);
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().Is(ErrSignatureInvalid));
      // First, middle and last bit. For a 2420-byte signature these are bits 0, 9680 and 19359:
      // bit 0 of byte 0, bit 0 of byte 1210 and bit 7 of byte 2419.
      for (size_t bit : {size_t{0}, want.size() * 4, want.size() * 8 - 1}) {
        base::Bytes bad = want;
        bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(MLDSAVerify(*p, kp->PublicKey, msg, ctx, bad).has_value()) << "bit " << bit;
      }
    }
  }
}

}  // namespace
}  // namespace tolvane::crypto::pqc
