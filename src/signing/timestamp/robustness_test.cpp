// The token readers over damaged RFC 3161 tokens made in-process: each call
// returns a value or an error, and a token whose signed bytes changed never
// verifies.
#include <gtest/gtest.h>

#include "crypto/der/der.h"
#include "crypto/hash.h"
#include "crypto/selfsigned.h"
#include "crypto/x509.h"
#include "signing/cms/cms.h"
#include "signing/timestamp/internal.h"
#include "signing/timestamp/timestamp.h"
#include "support/mutate.h"
#include "support/status_matchers.h"
#include "support/testkeys.h"

using tolvane::testing::IsOk;

namespace tolvane::signing::timestamp {
namespace {

namespace der = crypto::der;
using tolvane::testing::ForEachMutation;
using tolvane::testing::Mutation;
using tolvane::testing::RobustnessIterations;

using tolvane::testing::ByteRange;
using tolvane::testing::ChangedAny;
using tolvane::testing::RangeOf;

// The eContent's octets, the signed attributes' content and the signature value.
std::vector<ByteRange> signedRanges(base::ByteSpan cms) {
  // The result is either three ranges or, when a step fails, none. The test insists on three,
  // since an empty list would leave no mutation to count as a hit.
  std::vector<ByteRange> out;
  der::Reader top(cms);
  auto ci = top.ReadSequence();
  if (!ci || !ci->ReadOID()) return {};
  auto wrap = ci->Enter(der::ContextConstructed(0));
  if (!wrap) return {};
  auto sd = wrap->ReadSequence();
  // Passes over the version and the digest algorithms.
  if (!sd || !sd->Skip() || !sd->Skip()) return {};
  auto encap = sd->ReadSequence();
  if (!encap || !encap->ReadOID()) return {};
  auto ec = encap->Read(der::ContextConstructed(0));
  if (!ec) return {};
  // The digest covers the content octets of the element inside [0]; its tag
  // is not signed (Authenticode embeds a SEQUENCE there).
  auto inner = der::ParseElement(ec->content);
  if (!inner) return {};
  out.push_back(RangeOf(inner->content, cms));
  (void)sd->ReadOptional(der::ContextConstructed(0));
  (void)sd->ReadOptional(der::ContextConstructed(1));
  auto infos = sd->ReadSet();
  if (!infos) return {};
  auto si = infos->ReadSequence();
  // Passes over the version, the signer identifier and the digest algorithm.
  if (!si || !si->Skip() || !si->Skip() || !si->Skip()) return {};
  auto attrs = si->Read(der::ContextConstructed(0));
  if (!attrs || !si->Skip()) return {};
  auto sig = si->Read(der::kOctetString);
  if (!sig) return {};
  // The header is left out because CMS signs these attributes under a SET tag in place of the [0]
  // found in the token.
  out.push_back(RangeOf(attrs->content, cms));
  out.push_back(RangeOf(sig->content, cms));
  return out;
}

// Writes the fields in the order parseTSTInfo reads them, with the optional accuracy, ordering and
// nonce present so that mutations reach those branches too.
base::Bytes tstInfo(base::ByteSpan imprint) {
  der::Builder b;
  b.Sequence([&](der::Builder& s) {
    s.Integer(1);
    s.OIDValue(der::OID{1, 2, 3, 4, 1});
    s.Sequence([&](der::Builder& mi) {
      mi.Sequence([](der::Builder& alg) { alg.OIDValue(der::oid::SHA256); });
      mi.OctetString(imprint);
    });
    s.Integer(123456789);
    s.TLV(der::kGeneralizedTime, base::AsBytes("20261227120000.25Z"));
    s.Sequence([](der::Builder& acc) { acc.Integer(1); });
    s.Boolean(false);
    // The top bit of 0xA5 is set, so the INTEGER needs a leading zero octet and its content is 17
    // octets long.
    s.UnsignedInteger(base::Bytes(16, 0xA5));
  });
  return *std::move(b).Finish();
}

TEST(TimestampRobustness, MutatedTokensAreReadOrRefused) {
  std::unique_ptr<crypto::DigestSigner> key = tolvane::testing::GenerateSigner("P-256");
  ASSERT_TRUE(key);
  auto certDER = crypto::SelfSignedCert(*key, "Robust TSA");
  ASSERT_TRUE(certDER.has_value());
  auto cert = crypto::ParseCertificate(*certDER);
  ASSERT_TRUE(cert.has_value());
  // Any bytes will do as the stamped signature, as long as VerifyToken later hashes the same ones.
  const base::Bytes signature = base::ToBytes("the signature value that was stamped");
  auto imprint = crypto::Digest(crypto::Hash::SHA256, signature);
  ASSERT_TRUE(imprint.has_value());

  auto sd = cms::NewSignedData(tstInfo(*imprint));
  // ParseToken and VerifyToken both refuse a token of another content type.
  sd.SetContentType(der::oid::TSTInfo);
  sd.AddSigner(cert->get(), key.get());
  auto token = sd.Finish();
  ASSERT_THAT(token, IsOk());
  // The undamaged token has to parse and verify first; otherwise the refusals below would prove
  // nothing.
  ASSERT_TRUE(ParseToken(*token).has_value());
  auto good = VerifyToken(*token, signature);
  ASSERT_THAT(good, IsOk());
  // 2026-12-27 12:00:00 UTC is 1798372800, and the fraction .25 is 250000000 nanoseconds.
  EXPECT_EQ(*good, base::FromUnix(1798372800, 250000000));

  std::vector<ByteRange> ranges = signedRanges(*token);
  ASSERT_EQ(ranges.size(), 3u);
  const base::Bytes seed = *token;
  ForEachMutation(seed, 0x75A, RobustnessIterations(1500), [&](const Mutation& m) {
    SCOPED_TRACE(m.what);
    (void)ParseToken(m.data);
    // Runs for each mutation, though a refusal is demanded only where signed bytes changed: damage
    // elsewhere may leave a token that still verifies.
    auto v = VerifyToken(m.data, signature);
    bool hitSigned = ChangedAny(m, seed, ranges);
    if (hitSigned) {
      EXPECT_FALSE(v.has_value()) << "a damaged token verified";
    }
  });

  // The TSTInfo alone.
  const base::Bytes info = tstInfo(*imprint);
  // Without the CMS wrapping, mutations land directly on the parser's fields. Success is allowed,
  // since a changed serial or digest byte can still be well-formed.
  ForEachMutation(info, 0x75B, RobustnessIterations(1500), [](const Mutation& m) {
    SCOPED_TRACE(m.what);
    auto t = parseTSTInfo(m.data);
    if (t) {
      // The digest is copied out of the input, so a longer one would mean a misread length.
      EXPECT_LE(t->ImprintDigest.size(), m.data.size());
    }
  });
}

}  // namespace
}  // namespace tolvane::signing::timestamp
