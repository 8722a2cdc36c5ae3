/*
 * Checks the Authenticode DER helpers: the indirect data marshalled for the PE, cabinet and MSI
 * forms, its parser, the handling of time-stamps and nested signatures, and the choice of digest
 * hash. The marshalling tests compare output with fixed lengths and hex prefixes. The time-stamp
 * and nested-signature tests share signedData, which builds a CMS skeleton whose signature value
 * is just four bytes, so they exercise structure and not cryptography.
 */
#include "signing/spc/spc.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "support/status_matchers.h"

using tolvane::testing::IsOk;

namespace tolvane::signing::spc {
namespace {

// `n` counts bytes, so the result has up to twice as many hex digits. Clamping to the buffer's
// size makes a short buffer show up as a failed comparison, not as a read past its end.
std::string hexPrefix(const base::Bytes& b, size_t n) { return base::HexEncode(base::ByteSpan(b).first(std::min(n, b.size()))); }

TEST(IndirectData, ThreeFormsOverAZeroHash) {
  const base::Bytes zero(32, 0);
  // `len` is the whole encoding and `prefix` its leading bytes in hex. The two must agree: the PE
  // prefix starts 30 69, and 0x69 is 105 content bytes, which with the two header bytes gives 107.
  struct Case {
    const char* name;
    base::Result<base::Bytes> (*fn)(base::ByteSpan);
    size_t len;
    std::string prefix;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"pe", MarshalIndirectData, 107,
            "30693034060a2b0601040182370201" "0f3026030207" "00a020a21e801c003c"},
           {"cab", MarshalCABIndirectData, 99, "3061302c060a2b060104018237020119301e801c003c"},
           {"msi", MarshalMSIIndirectData, 105,
            "30673032060a2b06010401823702011e3024020101" "0410f1100c0000000000c000000000000046"
            "020100020100020100020100020100"},
       }) {
    auto der = c.fn(zero);
    ASSERT_TRUE(der.has_value()) << c.name;
    EXPECT_EQ(der->size(), c.len) << c.name;
    EXPECT_EQ(hexPrefix(*der, c.prefix.size() / 2), c.prefix) << c.name;
    // Every form ends in the same DigestInfo.
    EXPECT_EQ(hexPrefix(base::Bytes(der->end() - 51, der->end()), 19), "3031300d060960864801650304020105000420")
        << c.name;
  }
}

TEST(IndirectData, PEFormCarriesTheObsoleteName) {
  auto der = MarshalIndirectData(base::Bytes(32, 0));
  ASSERT_TRUE(der.has_value());
  // The name starts after 28 bytes: the outer header (2), the inner header (2), the type OID (12),
  // the next SEQUENCE header (2), the BIT STRING (4) and three nested tag headers (6). Its own 28
  // bytes are 14 big-endian UTF-16 units, which spell <<<Obsolete>>>.
  EXPECT_EQ(base::HexEncode(base::ByteSpan(*der).subspan(28, 28)),
            "003c003c003c004f00620073006f006c006500740065003e003e003e");
}

TEST(IndirectData, LongerHashChangesOnlyTheDigest) {
  base::Bytes h(48, 0xAB);
  auto der = MarshalIndirectData(h);
  ASSERT_TRUE(der.has_value());
  // Sixteen more digest bytes give 123 in all, and the outer length becomes 0x79, or 121. That is
  // still below 128, so the length keeps its one-byte form and no header grows.
  EXPECT_EQ(der->size(), 107u + 16);
  EXPECT_EQ(hexPrefix(*der, 2), "3079");
  // The parser takes the content of the outer SEQUENCE, so its two header bytes are cut off first.
  auto parsed = ParseIndirectDataContent(base::ByteSpan(*der).subspan(2));
  ASSERT_THAT(parsed, IsOk());
  EXPECT_EQ(parsed->DataType, OIDPEImageDataObjID);
  // The marshaller is given no algorithm, so a 48-byte hash is still labelled SHA-256.
  EXPECT_EQ(parsed->DigestAlgorithm, OIDSHA256);
  EXPECT_EQ(parsed->Digest, h);
}

TEST(IndirectData, ParseRefusesGarbage) {
  // The SEQUENCE announces five content bytes but two follow.
  const uint8_t junk[] = {0x30, 0x05, 0x06, 0x01};
  EXPECT_FALSE(ParseIndirectDataContent(junk).has_value());
  EXPECT_FALSE(ParseIndirectDataContent({}).has_value());
}

namespace der = crypto::der;

// A SignedData with one SignerInfo, a certificate field and, when `stamped`, a
// token (any element will do) under id-aa-timeStampToken.
// `values` is how many values each attribute of type `attr` holds (one
// attribute, one value, by default).
base::Bytes signedData(bool stamped, const der::OID& attr = der::oid::TimeStampToken,
                       const std::vector<int>& values = {1}) {
  // The order of elements matters, because findUnsignedAttr walks them by position: three skips
  // after the SignedData header, then the optional [0] and [1], then the SET of SignerInfos.
  der::Builder b;
  b.Sequence([&](der::Builder& ci) {
    ci.OIDValue(der::oid::SignedData);
    ci.Explicit(0, [&](der::Builder& e) {
      e.Sequence([&](der::Builder& sd) {
        sd.Integer(1);
        sd.Set([](der::Builder& algs) { algs.Sequence([](der::Builder& a) { a.OIDValue(der::oid::SHA256); }); });
        sd.Sequence([](der::Builder& encap) { encap.OIDValue(OIDIndirectDataContent); });
        sd.ImplicitConstructed(0, [](der::Builder& certs) { certs.Sequence([](der::Builder& c) { c.Integer(7); }); });
        sd.Set([&](der::Builder& infos) {
          infos.Sequence([&](der::Builder& si) {
            si.Integer(1);
            si.Sequence([](der::Builder& sid) {
              sid.Sequence([](der::Builder&) {});
              sid.Integer(5);
            });
            si.Sequence([](der::Builder& a) { a.OIDValue(der::oid::SHA256); });
            si.Sequence([](der::Builder& a) { a.OIDValue(der::oid::ECDSAWithSHA256); });
            const uint8_t sig[] = {1, 2, 3, 4};
            // findUnsignedAttr takes the OCTET STRING directly inside the SignerInfo as the
            // signature value, which is how these four bytes come back in `ts.Signature`.
            si.OctetString(sig);
            // Without a stamp the [1] field is left out altogether, not written empty.
            if (stamped) {
              si.ImplicitConstructed(1, [&](der::Builder& attrs) {
                for (int n : values) {
                  attrs.Sequence([&](der::Builder& a) {
                    a.OIDValue(attr);
                    a.Set([&](der::Builder& v) {
                      for (int i = 0; i < n; ++i) v.Sequence([](der::Builder& t) { t.OIDValue(der::oid::TSTInfo); });
                    });
                  });
                }
              });
            }
          });
        });
      });
    });
  });
  return *std::move(b).Finish();
}

TEST(AuthenticodeTimestamp, MovesTheTokenToTheAuthenticodeAttribute) {
  base::Bytes in = signedData(true);
  // A token under the plain CMS attribute does not count as an Authenticode one.
  EXPECT_FALSE(FindAuthenticodeTimestamp(in).Found);
  auto out = MoveTimestampToAuthenticode(in);
  ASSERT_THAT(out, IsOk());
  // The new OID is one byte shorter; every enclosing length follows.
  EXPECT_EQ(out->size(), in.size() - 1);
  ASSERT_TRUE(der::ParseElement(*out).has_value());
  AuthenticodeTimestamp ts = FindAuthenticodeTimestamp(*out);
  ASSERT_TRUE(ts.Found);
  // The token comes back as a whole element, header included.
  EXPECT_EQ(ts.Token, der::TLV(der::kSequence, der::oid::TSTInfo.DER()));
  EXPECT_EQ(ts.Signature, (base::Bytes{1, 2, 3, 4}));
  // Exactly what a signer writing that attribute itself would have written.
  EXPECT_EQ(*out, signedData(true, OIDSpcRFC3161Timestamp));

  // With nothing to move, the input is returned byte for byte and is no error.
  base::Bytes plain = signedData(false);
  EXPECT_EQ(*MoveTimestampToAuthenticode(plain), plain);
  // An empty SEQUENCE passes the tag check and then fails on the missing content type. The finder
  // below folds such errors into `Found` being false.
  EXPECT_FALSE(MoveTimestampToAuthenticode(base::Bytes{0x30, 0x00}).has_value());
  EXPECT_FALSE(FindAuthenticodeTimestamp(base::Bytes{0x04, 0x01, 0x00}).Found);
}

// Nested signatures under every nested-signature attribute, each value one.
TEST(NestedSignatures, EveryAttributeAndEveryValue) {
  // Each inner list gives the values per attribute: {2, 1} is two attributes holding three
  // signatures. The lookup with `nth` 0 yields two, `nth` 1 yields one, and `nth` 2 finds nothing
  // and ends the loop.
  for (const auto& [values, want] : std::vector<std::pair<std::vector<int>, size_t>>{
           {{1}, 1}, {{2}, 2}, {{2, 1}, 3}, {{1, 1, 1}, 3}}) {
    auto nested = NestedSignatures(signedData(true, OIDSpcNestedSignature, values));
    ASSERT_THAT(nested, IsOk());
    EXPECT_EQ(nested->size(), want) << values.size() << " attributes";
  }
  EXPECT_TRUE(NestedSignatures(signedData(false))->empty());
}

TEST(AuthenticodeDigestHash, SHA2AcceptedSHA1RefusedWithItsReason) {
  EXPECT_EQ(*AuthenticodeDigestHash(der::oid::SHA256), crypto::Hash::SHA256);
  EXPECT_EQ(*AuthenticodeDigestHash(der::oid::SHA384), crypto::Hash::SHA384);
  EXPECT_EQ(*AuthenticodeDigestHash(der::oid::SHA512), crypto::Hash::SHA512);
  auto sha1 = AuthenticodeDigestHash(der::oid::SHA1);
  ASSERT_FALSE(sha1);
  // VerifyIndirectData puts this text after the format's name, so the wording reaches its callers.
  EXPECT_EQ(sha1.error().Message(), "SHA-1 Authenticode digests are not accepted");
  // A signature algorithm's OID stands in for an unknown digest; the message must show it in
  // dotted form.
  auto other = AuthenticodeDigestHash(der::oid::ECDSAWithSHA256);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "unsupported Authenticode digest algorithm 1.2.840.10045.4.3.2");
}

}  // namespace
}  // namespace tolvane::signing::spc
