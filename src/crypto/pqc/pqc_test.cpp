// Behaviour of the interfaces around the algorithms: names, exact lengths,
// contexts, pre-hash framing, external mu, the internal interface, hedged
// signing and private-key checks.
#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "crypto/hash.h"
#include "crypto/pqc/pqc.h"
#include "support/status_matchers.h"

using tolvane::testing::IsOk;

namespace tolvane::crypto::pqc {
namespace {

// Exercises the public ML-DSA and SLH-DSA functions around the algorithms themselves, using keys
// made from fixed seeds and, for a few tests, fresh random ones. The fixtures MLDSAKey and
// SLHDSAKey derive their key pair in SetUp, and their tests run once for each parameter set listed
// at the instantiation. Messages framed by hand are fed to the internal interfaces, and the result
// must equal what the pure and pre-hash interfaces produce deterministically. Expected errors are
// compared as whole strings, so rewording a message in the library breaks these tests.
const MLDSAParams kAllMLDSA[] = {MLDSAParams::MLDSA44, MLDSAParams::MLDSA65, MLDSAParams::MLDSA87};
const base::Bytes kMsg = base::ToBytes("message to sign");

// Gives a plain, writable copy of a private key, which the tests then corrupt one byte at a time.
base::Bytes copyOf(const base::SecretBytes& s) { return base::Bytes(s.span().begin(), s.span().end()); }

// Builds M' independently of the library: domain 0 with an empty oidHex for the pure form, domain
// 1 with an encoded OID for pre-hash. With the context "pre" and SHA-256 that is 01 03, 3 context
// bytes, 11 OID bytes and 32 digest bytes, 48 in all. The context must fit the single length byte.
base::Bytes frame(uint8_t domain, base::ByteSpan ctx, std::string_view oidHex, base::ByteSpan msg) {
  base::Bytes m = {domain, static_cast<uint8_t>(ctx.size())};
  m.insert(m.end(), ctx.begin(), ctx.end());
  base::Bytes oid = base::HexDecode(oidHex).value();
  m.insert(m.end(), oid.begin(), oid.end());
  m.insert(m.end(), msg.begin(), msg.end());
  return m;
}

// The ASSERT leaves only this helper, which keeps error() from being read on success; the calling
// test carries on.
void expectError(const base::Status& st, std::string_view want) {
  ASSERT_FALSE(st.has_value()) << "no error, want " << want;
  EXPECT_EQ(st.error().Message(), want);
}

template <typename T>
void expectError(const base::Result<T>& r, std::string_view want) {
  ASSERT_FALSE(r.has_value()) << "no error, want " << want;
  EXPECT_EQ(r.error().Message(), want);
}

TEST(Names, RoundTrip) {
  for (MLDSAParams p : kAllMLDSA) EXPECT_EQ(MLDSAParamsFromName(Name(p)), p);
  EXPECT_EQ(Name(MLDSAParams::MLDSA65), "ML-DSA-65");
  // Relies on SLHDSAParams having 12 values numbered from 0 without gaps; a new set needs a higher
  // bound here.
  for (int i = 0; i < 12; i++) {
    auto p = static_cast<SLHDSAParams>(i);
    EXPECT_EQ(SLHDSAParamsFromName(Name(p)), p);
  }
  EXPECT_EQ(Name(SLHDSAParams::SHAKE_192f), "SLH-DSA-SHAKE-192f");
  // Every name goes through both parsers. The near misses differ in case, in number or by a
  // missing suffix, so a lenient match would show up.
  for (std::string_view bad : {"", "ml-dsa-65", "ML-DSA-66", "SLH-DSA-SHA2-128S", "SLH-DSA-SHA2-128"}) {
    EXPECT_FALSE(MLDSAParamsFromName(bad).has_value()) << bad;
    EXPECT_FALSE(SLHDSAParamsFromName(bad).has_value()) << bad;
  }
}

// Each test gets a new fixture and so an untouched key, the same on every run because the seed is
// fixed. If key generation fails in SetUp, the fatal assertion keeps the test body from running.
class MLDSAKey : public ::testing::TestWithParam<MLDSAParams> {
 protected:
  void SetUp() override {
    auto kp = MLDSAKeyGen(GetParam(), base::Bytes(32, 7));
    ASSERT_THAT(kp, IsOk());
    kp_ = std::move(*kp);
  }
  MLDSAParams p() const { return GetParam(); }
  MLDSAKeyPair kp_;
};

TEST_P(MLDSAKey, LengthsAreExact) {
  const size_t pk = MLDSAPublicKeySize(p()), sk = MLDSAPrivateKeySize(p()), sig = MLDSASignatureSize(p());
  // Builds the exact text expected: want("seed", 31, 32) gives "ml-dsa: invalid seed length 31
  // (want 32)".
  auto want = [](std::string_view what, size_t got, size_t w) {
    return "ml-dsa: invalid " + std::string(what) + " length " + std::to_string(got) + " (want " + std::to_string(w) +
           ")";
  };
  // A genuine signature, so that in the verification calls below the altered length is the only
  // thing wrong.
  base::Bytes good = MLDSASign(p(), kp_.PrivateKey, kMsg, {}).value();
  ASSERT_EQ(good.size(), sig);
  expectError(MLDSAKeyGen(p(), base::Bytes(31)), want("seed", 31, 32));
  expectError(MLDSASign(p(), base::Bytes(sk - 1), kMsg, {}), want("private key", sk - 1, sk));
  expectError(MLDSASign(p(), base::Bytes(sk + 1), kMsg, {}), want("private key", sk + 1, sk));
  expectError(MLDSAPublicFromPrivate(p(), base::Bytes(12)), want("private key", 12, sk));
  expectError(MLDSAVerify(p(), base::Bytes(12), kMsg, {}, good), want("public key", 12, pk));
  expectError(MLDSAVerify(p(), base::Bytes(pk + 1), kMsg, {}, good), want("public key", pk + 1, pk));
  base::Bytes longer = good;
  // The signature stays intact with one zero byte after it; trailing data must be refused, not
  // ignored.
  longer.push_back(0);
  expectError(MLDSAVerify(p(), kp_.PublicKey, kMsg, {}, longer), want("signature", sig + 1, sig));
  expectError(MLDSAVerify(p(), kp_.PublicKey, kMsg, {}, base::ByteSpan(good).first(sig - 1)),
              want("signature", sig - 1, sig));
  expectError(MLDSASignMu(p(), kp_.PrivateKey, base::Bytes(63)), want("mu", 63, 64));
  expectError(MLDSAVerifyMu(p(), kp_.PublicKey, base::Bytes(65), good), want("mu", 65, 64));
  expectError(MLDSASignInternal(p(), kp_.PrivateKey, kMsg, base::Bytes(16)), want("rnd", 16, 32));
}

TEST_P(MLDSAKey, ContextUpTo255Bytes) {
  // 255 is the largest length the one-byte field in M' can hold, so the two contexts sit on either
  // side of the limit.
  base::Bytes ctx255(255, 'c'), ctx256(256, 'c');
  auto sig = MLDSASign(p(), kp_.PrivateKey, kMsg, ctx255);
  ASSERT_THAT(sig, IsOk());
  EXPECT_TRUE(MLDSAVerify(p(), kp_.PublicKey, kMsg, ctx255, *sig).has_value());
  expectError(MLDSASign(p(), kp_.PrivateKey, kMsg, ctx256), "ml-dsa: context too long (256 bytes, at most 255)");
  // The signature was made for ctx255 and could not verify here anyway; the expected text shows
  // that the context length is reported instead.
  expectError(MLDSAVerify(p(), kp_.PublicKey, kMsg, ctx256, *sig), "ml-dsa: context too long (256 bytes, at most 255)");
  // Has the length SHA-256 requires, which leaves the context as the only bad input.
  base::Bytes digest(32, 1);
  expectError(MLDSASignPreHash(p(), kp_.PrivateKey, Hash::SHA256, digest, ctx256),
              "ml-dsa: context too long (256 bytes, at most 255)");
}

TEST_P(MLDSAKey, HedgedAndDeterministic) {
  // Both calls leave out the deterministic flag, so each draws its own rnd; the signatures must
  // differ and yet both verify.
  auto a = MLDSASign(p(), kp_.PrivateKey, kMsg, {});
  auto b = MLDSASign(p(), kp_.PrivateKey, kMsg, {});
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(MLDSAVerify(p(), kp_.PublicKey, kMsg, {}, *a).has_value());
  EXPECT_TRUE(MLDSAVerify(p(), kp_.PublicKey, kMsg, {}, *b).has_value());
  auto d1 = MLDSASign(p(), kp_.PrivateKey, kMsg, {}, true);
  auto d2 = MLDSASign(p(), kp_.PrivateKey, kMsg, {}, true);
  ASSERT_TRUE(d1 && d2);
  EXPECT_EQ(*d1, *d2);
  // All lengths are right, so the error has to be the verdict on the signature and must wrap
  // ErrSignatureInvalid.
  auto st = MLDSAVerify(p(), kp_.PublicKey, base::ToBytes("other message"), {}, *d1);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "ml-dsa: signature invalid");
  EXPECT_TRUE(st.error().Is(ErrSignatureInvalid));
}

TEST_P(MLDSAKey, InternalAndExternalMuMatchPure) {
  base::Bytes ctx = base::ToBytes("ctx");
  base::Bytes pure = MLDSASign(p(), kp_.PrivateKey, kMsg, ctx, true).value();
  base::Bytes mprime = frame(0, ctx, "", kMsg);
  // Deterministic signing uses an rnd of 32 zero bytes, so passing the same rnd with M' framed by
  // hand must give the same signature.
  EXPECT_EQ(MLDSASignInternal(p(), kp_.PrivateKey, mprime, base::Bytes(32, 0)).value(), pure);
  EXPECT_TRUE(MLDSAVerifyInternal(p(), kp_.PublicKey, mprime, pure).has_value());
  // The internal interface takes its input as M' and adds no framing, so the bare message must
  // fail.
  EXPECT_FALSE(MLDSAVerifyInternal(p(), kp_.PublicKey, kMsg, pure).has_value());
  base::Bytes mu = MLDSAComputeMu(p(), kp_.PublicKey, kMsg, ctx).value();
  // Third route to the same bytes: mu computed from the public key replaces both the message and
  // the context.
  EXPECT_EQ(MLDSASignMu(p(), kp_.PrivateKey, mu, true).value(), pure);
  EXPECT_TRUE(MLDSAVerifyMu(p(), kp_.PublicKey, mu, pure).has_value());
  mu[0] ^= 1;
  EXPECT_FALSE(MLDSAVerifyMu(p(), kp_.PublicKey, mu, pure).has_value());
}

TEST_P(MLDSAKey, PublicFromPrivate) {
  EXPECT_EQ(MLDSAPublicFromPrivate(p(), kp_.PrivateKey).value(), kp_.PublicKey);
  base::Bytes badTr = copyOf(kp_.PrivateKey);
  // The expanded key begins with rho (32 bytes) and K (32 bytes), so byte 64 is the first of tr.
  // The secret vectors remain valid, and only the consistency check can notice the change.
  badTr[64] ^= 1;
  expectError(MLDSAPublicFromPrivate(p(), badTr), "ml-dsa: private key inconsistent (t0 or tr do not match the key)");
  // All-ones bits in the first s1 coefficient decode outside [-eta, eta].
  base::Bytes badS1 = copyOf(kp_.PrivateKey);
  // s1 starts at byte 32 + 32 + 64 = 128. With eta = 2 a coefficient takes 3 bits and all ones
  // decode to 2 - 7 = -5; with eta = 4 it takes 4 bits and they decode to 4 - 15 = -11.
  badS1[128] = 0xff;
  expectError(MLDSAPublicFromPrivate(p(), badS1), "ml-dsa: invalid private key");
  // Signing must apply the same range check, not only the recovery of the public key.
  expectError(MLDSASign(p(), badS1, kMsg, {}), "ml-dsa: invalid private key");
}

TEST_P(MLDSAKey, GeneratedKeysSign) {
  auto kp = MLDSAGenerate(p());
  ASSERT_THAT(kp, IsOk());
  EXPECT_EQ(kp->PublicKey.size(), MLDSAPublicKeySize(p()));
  EXPECT_EQ(kp->PrivateKey.size(), MLDSAPrivateKeySize(p()));
  EXPECT_NE(kp->PublicKey, kp_.PublicKey);
  auto sig = MLDSASign(p(), kp->PrivateKey, kMsg, {});
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(MLDSAVerify(p(), kp->PublicKey, kMsg, {}, *sig).has_value());
  // Guards against a verifier that ignores which key it is given.
  EXPECT_FALSE(MLDSAVerify(p(), kp_.PublicKey, kMsg, {}, *sig).has_value());
}

// Dropping the 7 characters of "ML-DSA-" leaves 44, 65 or 87; GoogleTest does not allow dashes in
// parameter names.
INSTANTIATE_TEST_SUITE_P(Sets, MLDSAKey, ::testing::ValuesIn(kAllMLDSA),
                         [](const auto& info) { return std::string(Name(info.param)).substr(7); });

// The oid is the hex of the full DER encoding, tag 06 and length 09 included, because those bytes
// go into M' as well.
struct PreHashCase {
  Hash hash;
  std::string_view oid;
};

// The entries differ only in their last byte, so a mix-up of two hashes shows up only through the
// framing comparison. Both schemes run through this table.
const PreHashCase kPreHashes[] = {
    {Hash::SHA224, "0609608648016503040204"},     {Hash::SHA256, "0609608648016503040201"},
    {Hash::SHA384, "0609608648016503040202"},     {Hash::SHA512, "0609608648016503040203"},
    {Hash::SHA512_224, "0609608648016503040205"}, {Hash::SHA512_256, "0609608648016503040206"},
    {Hash::SHA3_224, "0609608648016503040207"},   {Hash::SHA3_256, "0609608648016503040208"},
    {Hash::SHA3_384, "0609608648016503040209"},   {Hash::SHA3_512, "060960864801650304020a"},
    {Hash::SHAKE128, "060960864801650304020b"},   {Hash::SHAKE256, "060960864801650304020c"},
};

TEST(MLDSAPreHash, EveryHashFramesItsOID) {
  const MLDSAParams p = MLDSAParams::MLDSA44;
  auto kp = MLDSAKeyGen(p, base::Bytes(32, 9)).value();
  base::Bytes ctx = base::ToBytes("pre");
  for (const PreHashCase& c : kPreHashes) {
    SCOPED_TRACE(ToString(c.hash));
    base::Bytes digest = Digest(c.hash, kMsg).value();
    // Matters most for SHAKE128 and SHAKE256, which have no natural output length; HashSize fixes
    // the one used for pre-hashing.
    ASSERT_EQ(digest.size(), HashSize(c.hash));
    auto sig = MLDSASignPreHash(p, kp.PrivateKey, c.hash, digest, ctx, true);
    ASSERT_THAT(sig, IsOk());
    base::Bytes mprime = frame(1, ctx, c.oid, digest);
    // Compares the library's own framing, OID included, with the one built by hand; a wrong OID
    // byte would change the signature.
    EXPECT_EQ(MLDSASignInternal(p, kp.PrivateKey, mprime, base::Bytes(32, 0)).value(), *sig);
    EXPECT_TRUE(MLDSAVerifyPreHash(p, kp.PublicKey, c.hash, digest, ctx, *sig).has_value());
    // The same digest signed as a pre-hash must not pass as a pure message: the domain byte is 1
    // instead of 0, and the pure form has no OID.
    EXPECT_FALSE(MLDSAVerify(p, kp.PublicKey, digest, ctx, *sig).has_value());
    base::Bytes shortDigest(digest.begin(), digest.end() - 1);
    expectError(MLDSAVerifyPreHash(p, kp.PublicKey, c.hash, shortDigest, ctx, *sig),
                "ml-dsa: invalid " + ToString(c.hash) + " digest length " + std::to_string(shortDigest.size()) +
                    " (want " + std::to_string(digest.size()) + ")");
  }
  // 20 bytes is the right length for SHA-1 but not for MD5, and the same error is expected for
  // both, so the hash must be judged before the digest length.
  for (Hash h : {Hash::None, Hash::SHA1, Hash::MD5}) {
    expectError(MLDSASignPreHash(p, kp.PrivateKey, h, base::Bytes(20), {}),
                "ml-dsa: pre-hash " + ToString(h) + " not supported");
  }
}

// SLH-DSA on the fast sets only; the known-answer file covers the rest.
class SLHDSAKey : public ::testing::TestWithParam<SLHDSAParams> {
 protected:
  // The seed length n depends on the set, 16 bytes for the 128-bit ones. Different fill bytes keep
  // the three seeds apart within the key.
  void SetUp() override {
    const size_t n = SLHDSASeedSize(GetParam());
    auto kp = SLHDSAKeyGen(GetParam(), base::Bytes(n, 1), base::Bytes(n, 2), base::Bytes(n, 3));
    ASSERT_THAT(kp, IsOk());
    kp_ = std::move(*kp);
  }
  SLHDSAParams p() const { return GetParam(); }
  SLHDSAKeyPair kp_;
};

TEST_P(SLHDSAKey, LengthsAndContext) {
  const size_t n = SLHDSASeedSize(p()), sig = SLHDSASignatureSize(p());
  auto want = [](std::string_view what, size_t got, size_t w) {
    return "slh-dsa: invalid " + std::string(what) + " length " + std::to_string(got) + " (want " +
           std::to_string(w) + ")";
  };
  // In each of these three calls exactly one seed has the wrong length, and the message must name
  // that one. An empty seed counts as a wrong length too.
  expectError(SLHDSAKeyGen(p(), base::Bytes(n - 1), base::Bytes(n), base::Bytes(n)), want("SK.seed", n - 1, n));
  expectError(SLHDSAKeyGen(p(), base::Bytes(n), base::Bytes(n + 1), base::Bytes(n)), want("SK.prf", n + 1, n));
  expectError(SLHDSAKeyGen(p(), base::Bytes(n), base::Bytes(n), base::Bytes(0)), want("PK.seed", 0, n));
  // The private key is four n-byte parts; with n = 16 this passes 63 bytes where 64 are wanted.
  expectError(SLHDSASign(p(), base::Bytes(4 * n - 1), kMsg, {}), want("private key", 4 * n - 1, 4 * n));
  expectError(SLHDSASignInternal(p(), kp_.PrivateKey, kMsg, base::Bytes(n + 1)), want("opt_rand", n + 1, n));
  base::Bytes good = SLHDSASign(p(), kp_.PrivateKey, kMsg, {}).value();
  ASSERT_EQ(good.size(), sig);
  expectError(SLHDSAVerify(p(), base::Bytes(2 * n + 1), kMsg, {}, good), want("public key", 2 * n + 1, 2 * n));
  base::Bytes longer = good;
  longer.push_back(0);
  expectError(SLHDSAVerify(p(), kp_.PublicKey, kMsg, {}, longer), want("signature", sig + 1, sig));
  expectError(SLHDSASign(p(), kp_.PrivateKey, kMsg, base::Bytes(256)),
              "slh-dsa: context too long (256 bytes, at most 255)");
  expectError(SLHDSAVerify(p(), kp_.PublicKey, kMsg, base::Bytes(256), good),
              "slh-dsa: context too long (256 bytes, at most 255)");
  base::Bytes ctx255(255, 'x');
  base::Bytes withCtx = SLHDSASign(p(), kp_.PrivateKey, kMsg, ctx255).value();
  EXPECT_TRUE(SLHDSAVerify(p(), kp_.PublicKey, kMsg, ctx255, withCtx).has_value());
}

TEST_P(SLHDSAKey, HedgedDeterministicAndInternal) {
  base::Bytes ctx = base::ToBytes("ctx");
  base::Bytes a = SLHDSASign(p(), kp_.PrivateKey, kMsg, ctx).value();
  base::Bytes b = SLHDSASign(p(), kp_.PrivateKey, kMsg, ctx).value();
  EXPECT_NE(a, b);
  EXPECT_TRUE(SLHDSAVerify(p(), kp_.PublicKey, kMsg, ctx, a).has_value());
  EXPECT_TRUE(SLHDSAVerify(p(), kp_.PublicKey, kMsg, ctx, b).has_value());
  base::Bytes det = SLHDSASign(p(), kp_.PrivateKey, kMsg, ctx, true).value();
  base::Bytes mprime = frame(0, ctx, "", kMsg);
  // PK.seed is the first n bytes of the public key and serves as opt_rand in deterministic
  // signing, where ML-DSA uses zero bytes. Passing it explicitly must therefore reproduce det.
  base::ByteSpan pkSeed = base::ByteSpan(kp_.PublicKey).first(SLHDSASeedSize(p()));
  EXPECT_EQ(SLHDSASignInternal(p(), kp_.PrivateKey, mprime, pkSeed).value(), det);
  EXPECT_TRUE(SLHDSAVerifyInternal(p(), kp_.PublicKey, mprime, det).has_value());
  // The bare message is well-formed input that lacks the two header bytes and the context, so the
  // result is a failed verification and not an input error.
  auto st = SLHDSAVerifyInternal(p(), kp_.PublicKey, kMsg, det);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "slh-dsa: signature invalid");
  EXPECT_TRUE(st.error().Is(ErrSignatureInvalid));
}

TEST_P(SLHDSAKey, PreHash) {
  for (const PreHashCase& c : kPreHashes) {
    SCOPED_TRACE(ToString(c.hash));
    base::Bytes digest = Digest(c.hash, kMsg).value();
    base::Bytes sig = SLHDSASignPreHash(p(), kp_.PrivateKey, c.hash, digest, {}, true).value();
    base::ByteSpan pkSeed = base::ByteSpan(kp_.PublicKey).first(SLHDSASeedSize(p()));
    // With an empty context M' starts with 01 00, directly followed by the OID.
    EXPECT_EQ(SLHDSASignInternal(p(), kp_.PrivateKey, frame(1, {}, c.oid, digest), pkSeed).value(), sig);
    EXPECT_TRUE(SLHDSAVerifyPreHash(p(), kp_.PublicKey, c.hash, digest, {}, sig).has_value());
    EXPECT_FALSE(SLHDSAVerify(p(), kp_.PublicKey, digest, {}, sig).has_value());
  }
  expectError(SLHDSASignPreHash(p(), kp_.PrivateKey, Hash::SHA256, base::Bytes(31), {}),
              "slh-dsa: invalid SHA-256 digest length 31 (want 32)");
  // The one-byte signature is wrong as well, yet the hash is what must be reported, so that check
  // has to come before the signature length check.
  expectError(SLHDSAVerifyPreHash(p(), kp_.PublicKey, Hash::SHA1, base::Bytes(20), {}, base::Bytes(1)),
              "slh-dsa: pre-hash SHA-1 not supported");
}

TEST_P(SLHDSAKey, PublicFromPrivateAndGenerate) {
  EXPECT_EQ(SLHDSAPublicFromPrivate(p(), kp_.PrivateKey).value(), kp_.PublicKey);
  base::Bytes bad = copyOf(kp_.PrivateKey);
  // The last byte belongs to PK.root. The seeds are unchanged, so the root recomputed from them no
  // longer matches the stored one.
  bad.back() ^= 1;
  expectError(SLHDSAPublicFromPrivate(p(), bad), "slh-dsa: private key inconsistent (PK.root does not match the seeds)");
  auto kp = SLHDSAGenerate(p());
  ASSERT_THAT(kp, IsOk());
  EXPECT_EQ(kp->PublicKey.size(), SLHDSAPublicKeySize(p()));
  EXPECT_EQ(kp->PrivateKey.size(), SLHDSAPrivateKeySize(p()));
  base::Bytes sig = SLHDSASign(p(), kp->PrivateKey, kMsg, {}).value();
  EXPECT_TRUE(SLHDSAVerify(p(), kp->PublicKey, kMsg, {}, sig).has_value());
  // The signature comes from the freshly generated key and must not verify under the fixture's
  // key.
  EXPECT_FALSE(SLHDSAVerify(p(), kp_.PublicKey, kMsg, {}, sig).has_value());
}

INSTANTIATE_TEST_SUITE_P(FastSets, SLHDSAKey,
                         ::testing::Values(SLHDSAParams::SHA2_128f, SLHDSAParams::SHA2_192f, SLHDSAParams::SHAKE_128f),
                         [](const auto& info) {
                           std::string name(Name(info.param));
                           // Turns "SLH-DSA-SHA2-128f" into "SLH_DSA_SHA2_128f", since GoogleTest
                           // accepts only letters, digits and underscores in parameter names.
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace tolvane::crypto::pqc
