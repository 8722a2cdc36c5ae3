// The CMS readers over damaged signatures: each call returns a value or an
// error, and a signature whose signed bytes were changed never verifies.
#include <gtest/gtest.h>

#include "crypto/der/der.h"
#include "signing/cms/cms.h"
#include "signing/cms/test_util.h"
#include "support/mutate.h"
#include "support/status_matchers.h"

using tolvane::testing::IsOk;

namespace tolvane::signing::cms {
namespace {

namespace der = crypto::der;
using tolvane::testing::ForEachMutation;
using tolvane::testing::Mutation;
using tolvane::testing::RobustnessIterations;

using tolvane::testing::ByteRange;
using tolvane::testing::ChangedAny;
using tolvane::testing::RangeOf;

// The bytes the signer's signature covers, and the signature value. A carried
// eContent is left out: the readers here check the content they are given.
std::vector<ByteRange> signedRanges(base::ByteSpan cms) {
  std::vector<ByteRange> out;
  der::Reader top(cms);
  auto ci = top.ReadSequence();
  if (!ci || !ci->ReadOID()) return {};
  auto wrap = ci->Enter(der::ContextConstructed(0));
  if (!wrap) return {};
  auto sd = wrap->ReadSequence();
  if (!sd || !sd->Skip() || !sd->Skip()) return {};
  auto encap = sd->ReadSequence();
  if (!encap || !encap->ReadOID()) return {};
  (void)sd->ReadOptional(der::ContextConstructed(0));
  (void)sd->ReadOptional(der::ContextConstructed(1));
  auto infos = sd->ReadSet();
  if (!infos) return {};
  auto si = infos->ReadSequence();
  if (!si || !si->Skip() || !si->Skip() || !si->Skip()) return {};
  auto attrs = si->Read(der::ContextConstructed(0));
  if (!attrs || !si->Skip()) return {};
  auto sig = si->Read(der::kOctetString);
  if (!sig) return {};
  // RangeOf can place these within cms because the reader's spans point into that same buffer.
  out.push_back(RangeOf(attrs->content, cms));
  out.push_back(RangeOf(sig->content, cms));
  return out;
}

// Built once and kept for the whole run, so spans taken from it stay valid.
const base::Bytes& content() {
  static const base::Bytes c = base::ToBytes("the bytes that were signed, detached");
  return c;
}

// Calls every reader on `m`; fails the test when damage to signed bytes verifies.
void readAll(const Mutation& m, base::ByteSpan seed, const std::vector<ByteRange>& ranges,
             const crypto::PublicKey& pub) {
  // Damage outside these ranges, in the unsigned token for example, may leave a signature that
  // rightly verifies, so refusal is demanded only when a covered byte changed.
  bool hitSigned = ChangedAny(m, seed, ranges);

  auto ber = berToDER(m.data);
  if (ber) {
    // Holds while contents stay below 64 KiB: an indefinite length costs three bytes, 80 and the
    // closing 00 00, and DER needs at most three (82 and two octets) up to 65535. Larger seeds
    // could break this bound.
    EXPECT_LE(ber->size(), m.data.size());
  }
  auto v = VerifyDetached(m.data, content());
  auto any = VerifyDetachedAny(m.data, content());
  // Uses the key from the test identity, so the result does not hang on a certificate the mutation
  // may have damaged.
  auto sig = VerifySignature(m.data, pub);
  if (hitSigned) {
    EXPECT_FALSE(v.has_value()) << "damaged signed bytes verified";
    EXPECT_FALSE(any.has_value()) << "damaged signed bytes verified";
    EXPECT_FALSE(sig.has_value()) << "damaged signed bytes verified";
  }
  for (const auto& c : ParseSignerCerts(m.data)) EXPECT_NE(c.get(), nullptr);
  auto ts = ExtractTimestamp(m.data);
  if (ts.Found) {
    EXPECT_LE(ts.Token.size(), m.data.size());
  }
  auto ec = EContent(m.data);
  if (ec) {
    EXPECT_LE(ec->Content.size(), m.data.size());
  }
}

TEST(CMSRobustness, MutatedSignaturesAreReadOrRefused) {
  struct Seed {
    std::string name;
    testutil::Identity id;
    bool detached, ski, timestamp;
  };
  std::vector<Seed> seeds;
  seeds.push_back({"P-256 detached with token", testutil::makeIdentity("P-256"), true, false, true});
  seeds.push_back({"RSA", testutil::makeIdentity("RSA"), true, false, false});
  seeds.push_back({"P-384 attached", testutil::makeIdentity("P-384"), false, false, false});
  int n = RobustnessIterations(400);
  uint64_t rng = 0xC3500;
  for (Seed& s : seeds) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(s.id.cert && s.id.signer);
    auto sd = NewSignedData(content());
    // Both pointers stay owned by the seed, which lives past Finish, as AddSigner requires of the
    // key.
    sd.AddSigner(s.id.cert.get(), s.id.signer.get());
    sd.SetDetached(s.detached);
    sd.SetUseSubjectKeyID(s.ski);
    if (s.timestamp) {
      // The token is carried unchecked; any SignedData stands in for one.
      sd.SetTimestamper([&s](base::ByteSpan signature) -> base::Result<base::Bytes> {
        auto tok = NewSignedData(signature);
        tok.AddSigner(s.id.cert.get(), s.id.signer.get());
        return tok.Finish();
      });
    }
    auto der = sd.Finish();
    ASSERT_THAT(der, IsOk());
    crypto::PublicKey pub = s.id.signer->Public();
    std::vector<ByteRange> ranges = signedRanges(*der);
    // signedRanges gives an empty list when its walk fails. Without this check no mutation would
    // count as a hit, and the refusal checks would silently test nothing.
    ASSERT_EQ(ranges.size(), 2u);
    {
      // The undamaged signature has to verify first, or readers that refuse everything would pass.
      ASSERT_TRUE(VerifyDetached(*der, content()).has_value());
    }
    ASSERT_TRUE(VerifySignature(*der, pub).has_value());
    base::Bytes seed = *der;
    ForEachMutation(seed, ++rng, n, [&](const Mutation& m) {
      SCOPED_TRACE(m.what);
      readAll(m, seed, ranges, pub);
    });
    // The same signature with indefinite lengths, as streaming encoders write it.
    base::Bytes ber = testutil::toIndefinite(seed);
    auto back = berToDER(ber);
    ASSERT_THAT(back, IsOk());
    // Exact equality is possible because the seed already has DER lengths and the conversion
    // changes nothing but lengths.
    EXPECT_EQ(*back, seed);
    ForEachMutation(ber, ++rng, n / 2, [&](const Mutation& m) {
      SCOPED_TRACE("indefinite: " + m.what);
      // The ranges were measured in the DER seed and do not fit the offsets here, so none are
      // passed and only the size and null checks apply.
      readAll(m, ber, {}, pub);
    });
  }
}

TEST(CMSRobustness, HostileBERIsRefused) {
  struct Case {
    std::string name;
    base::Bytes in;
    std::string want;
  };
  auto repeat = [](base::Bytes unit, size_t times, base::Bytes tail = {}) {
    base::Bytes b;
    for (size_t i = 0; i < times; ++i) b.insert(b.end(), unit.begin(), unit.end());
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // Each opening has its end marker, so only the depth limit can refuse this. The outermost
  // element is level 0, so the 66th nested one, at level 65, is the first to fail.
  base::Bytes closedDeep = repeat({0x30, 0x80}, 100000, repeat({0x00, 0x00}, 100000));
  // An empty want accepts any message. The definite nesting already fails at its first element,
  // which claims 4294967280 bytes where 5994 remain; the nine-octet length fails because
  // convertElement takes four octets at most.
  for (const Case& c : std::vector<Case>{
           {"indefinite nesting", repeat({0x30, 0x80}, 100000), "ber2der: nesting deeper than 64 levels"},
           {"closed indefinite nesting", closedDeep, "ber2der: nesting deeper than 64 levels"},
           {"definite nesting", repeat({0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xF0}, 1000), ""},
           {"huge length", {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, ""},
           {"length in nine octets", {0x04, 0x89, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, ""},
           {"empty", {}, ""},
       }) {
    auto r = berToDER(c.in);
    ASSERT_FALSE(r.has_value()) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
    }
    EXPECT_FALSE(VerifyDetached(c.in, content()).has_value()) << c.name;
    EXPECT_FALSE(VerifyDetachedAny(c.in, content()).has_value()) << c.name;
    // Must hold for the fallback byte scan too, since none of these inputs parses as a structure.
    EXPECT_TRUE(ParseSignerCerts(c.in).empty()) << c.name;
    EXPECT_FALSE(ExtractTimestamp(c.in).Found) << c.name;
    EXPECT_FALSE(EContent(c.in).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace tolvane::signing::cms
