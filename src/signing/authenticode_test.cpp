/*
 * Runs the Authenticode builder and reader against each other with a generated P-256 key, and
 * feeds hand-made entries to the two reports. Signatures built over a fixed 32-byte digest are
 * read back with a check that stands in for a cabinet's, so no cabinet file is needed. The digest
 * cache and the builder's error prefix each have a small test of their own.
 */
#include "signing/authenticode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/selfsigned.h"
#include "crypto/x509.h"
#include "signing/cms/cms.h"
#include "signing/spc/spc.h"
#include "support/status_matchers.h"
#include "support/testkeys.h"

using tolvane::testing::IsOk;

namespace tolvane::signing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr SignerConventions kCabLike = AuthenticodeSignerConventions({
    .Format = "cab",
    .EphemeralCommonName = "ephemeral-cab-signer",
});

// The certificate is self-signed by the same key, so it verifies what the key signs; Chain stays
// empty.
SigningIdentity identity(std::string_view cn) {
  SigningIdentity id;
  id.Key = std::shared_ptr<crypto::DigestSigner>(testing::GenerateSigner("P-256"));
  id.Cert = std::move(*crypto::ParseCertificate(*crypto::SelfSignedCert(*id.Key, cn)));
  return id;
}

// Each failing case breaks one step, and `verified` and `computed` show how far the check got:
// only a signature that verifies yields a certificate and has the file digest asked for.
TEST(ReadAuthenticodeSignatures, ChecksInOrderAndNamesTheStepThatFailed) {
  const base::Bytes digest(32, 0xAB), other(32, 0xCD);
  SigningIdentity id = identity("Unit Signer");
  auto indirect = spc::MarshalCABIndirectData(digest);
  ASSERT_THAT(indirect, IsOk());
  // With an empty URL no time-stamp service is contacted.
  auto sig = BuildAuthenticodeSignature(base::Context::Background(), kCabLike, id, *indirect, "");
  ASSERT_THAT(sig, IsOk());
  // A signature of plain data, as other formats make.
  const uint8_t data[] = {1, 2, 3};
  cms::SignedData plain = cms::NewSignedData(data);
  plain.AddSigner(id.Cert.get(), id.Key.get());
  auto plainSig = plain.Finish();
  ASSERT_THAT(plainSig, IsOk());
  // Half of the signature's bytes, so the outer structure promises more than is there.
  base::Bytes cut(sig->begin(), sig->begin() + static_cast<std::ptrdiff_t>(sig->size() / 2));

  struct Case {
    std::string name;
    base::Bytes sig;
    base::Bytes fileDigest;
    std::string failure;  // a part of it; "" when the signature holds
    bool verified;        // a certificate speaks for it
  };
  for (const Case& c : std::vector<Case>{
           {"holds", *sig, digest, "", true},
           {"file changed", *sig, other, "cab: the file changed", true},
           {"not indirect data", *plainSig, digest, "cab: the signed content is", false},
           {"cut short", cut, digest, "", false},
       }) {
    // Counter and cache are new for each case; a shared cache would answer later cases with the
    // first one's digest.
    int computed = 0;
    AuthenticodeDigests digests([&](crypto::Hash h) -> base::Result<base::Bytes> {
      ++computed;
      EXPECT_EQ(h, crypto::Hash::SHA256) << c.name;
      return c.fileDigest;
    });
    AuthenticodeFileCheck check = [&](const spc::IndirectData& in, crypto::Hash h) {
      return CompareAuthenticodeDigest(digests, in, h, "cab: the file changed");
    };
    std::vector<AuthenticodeSignature> all = ReadAuthenticodeSignatures("cab", c.sig, check);
    // Bytes that do not parse leave the nested signatures unread, and say so.
    ASSERT_EQ(all.size(), c.name == "cut short" ? 2u : 1u) << c.name;
    // The second entry is readWithNested's report that it could not list the nested signatures,
    // hence the label without a number.
    if (all.size() == 2) {
      EXPECT_EQ(all[1].Where, "signature, nested");
      EXPECT_TRUE(all[1].Failure.has_value());
    }
    const AuthenticodeSignature& s = all[0];
    EXPECT_EQ(s.Where, "signature") << c.name;
    EXPECT_EQ(s.Cert.has_value(), c.verified) << c.name;
    if (c.verified) {
      EXPECT_EQ(s.Cert->Subject.CommonName, "Unit Signer") << c.name;
    }
    EXPECT_EQ(computed, c.verified ? 1 : 0) << c.name;
    if (c.name == "holds") {
      // The message is evaluated only when the expectation fails, that is, when Failure holds a
      // value.
      EXPECT_FALSE(s.Failure.has_value()) << *s.Failure;
      EXPECT_EQ(s.DigestAlgorithm, "SHA-256");
      continue;
    }
    ASSERT_TRUE(s.Failure.has_value()) << c.name;
    // An empty `failure`, as in the cut case, matches any message; there only the presence of a
    // failure is tested.
    EXPECT_THAT(*s.Failure, HasSubstr(c.failure)) << c.name;
  }
}

TEST(AuthenticodeDigests, EachHashComputedOnce) {
  int computed = 0;
  AuthenticodeDigests digests([&](crypto::Hash h) -> base::Result<base::Bytes> {
    ++computed;
    return base::Bytes(crypto::HashSize(h), 0);
  });
  for (crypto::Hash h : {crypto::Hash::SHA256, crypto::Hash::SHA512, crypto::Hash::SHA256, crypto::Hash::SHA512}) {
    ASSERT_TRUE(digests.Get(h));
  }
  // Four calls over two hashes: the second round is answered from the cache.
  EXPECT_EQ(computed, 2);
}

TEST(BuildAuthenticodeSignature, FailureNamesTheFormat) {
  SigningIdentity id = identity("Unit Signer");
  // Without a certificate the CMS cannot be finished, which gives the builder an error to prefix.
  id.Cert.reset();
  const uint8_t indirect[] = {0x30, 0x00};
  auto sig = BuildAuthenticodeSignature(base::Context::Background(), kCabLike, id, indirect, "");
  ASSERT_FALSE(sig);
  EXPECT_THAT(sig.error().Message(), StartsWith("cab: build CMS: "));
}

TEST(DescribeAuthenticodeResult, WholeSignaturesDecideAndNestedOnesAreNoted) {
  std::vector<AuthenticodeSignature> all(3);
  all[0].Where = "signature";
  all[0].Timestamp = "2026-01-31T12:00:00Z";
  all[1].Where = "signature, nested 1";
  all[1].Nested = all[2].Nested = true;
  all[1].Failure = "cab: SHA-1 Authenticode digests are not accepted";
  all[2].Where = "signature, nested 2";
  VerifyResult r;
  DescribeAuthenticodeResult(r, all, kCabLike);
  // The second entry fails but is nested, so it goes to the notes and the lead alone decides.
  EXPECT_TRUE(r.Valid);
  EXPECT_EQ(r.Timestamp, "2026-01-31T12:00:00Z");
  EXPECT_EQ(r.Signer, "");  // no certificate verified the first
  // A nested signature that fails is named beside the verdict.
  EXPECT_EQ(r.Error, "");
  EXPECT_THAT(r.Notes, ::testing::ElementsAre(
                           "signature, nested 1: not valid: cab: SHA-1 Authenticode digests are not accepted"));

  all[0].Failure = "cab: the cabinet does not match its signature (digests differ)";
  // A new result each time, as the function appends to Notes and does not clear Cause.
  r = VerifyResult{};
  DescribeAuthenticodeResult(r, all, kCabLike);
  EXPECT_FALSE(r.Valid);
  EXPECT_EQ(r.Error, "cab: the cabinet does not match its signature (digests differ)");

  // Another whole signature of the file (a second PE entry) that fails makes
  // the file not valid, the first's identity still shown.
  std::vector<AuthenticodeSignature> entries(2);
  entries[0].Where = "entry 1";
  entries[1].Where = "entry 2";
  entries[1].Failure = "pe: certificate-table entry 2 (4 bytes at 1032) runs past the table";
  r = VerifyResult{};
  DescribeAuthenticodeResult(r, entries, kCabLike);
  EXPECT_FALSE(r.Valid);
  // An entry that was checked and failed leaves Cause unset.
  EXPECT_FALSE(r.Cause);
  EXPECT_EQ(r.Error, "other signatures not valid: entry 2: pe: certificate-table entry 2 (4 bytes at 1032) runs past "
                     "the table");
  // Not checked rather than broken: exit 9's cause.
  entries[1].Unsupported = true;
  r = VerifyResult{};
  DescribeAuthenticodeResult(r, entries, kCabLike);
  EXPECT_FALSE(r.Valid);
  ASSERT_TRUE(r.Cause);
  EXPECT_TRUE(r.Cause->Is(ErrUnsupportedInput));

  // `all` still has the failure given to its first entry above, so that entry is not valid but
  // keeps its time-stamp.
  base::Json list = AuthenticodeSignatureList(all);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["timestamp"], "2026-01-31T12:00:00Z");
  EXPECT_EQ(list[0]["valid"], false);
  EXPECT_FALSE(list[1].contains("timestamp"));
  EXPECT_EQ(list[2]["valid"], true);
  EXPECT_FALSE(list[2].contains("error"));
}

}  // namespace
}  // namespace tolvane::signing
