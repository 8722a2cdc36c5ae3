/*
 * Checks the DER reader and builder against exact hex encodings. Values go into a Builder, whose
 * finished bytes are compared as hex, and encodings are then read back through a Reader or
 * ParseElement. Refusal cases start from literal bytes and expect a failed read, in places with
 * its exact message. A Reader works on a span of bytes held elsewhere, so the tests keep each
 * input in a named variable for as long as it is read.
 */
#include "crypto/der/der.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/format.h"

namespace tolvane::crypto::der {
namespace {

std::string hex(base::ByteSpan b) { return base::HexEncode(b); }
// The result is dereferenced without a check, so the argument must be valid hex; the Refusals test
// removes its spacing first.
base::Bytes unhex(std::string_view s) { return *base::HexDecode(s); }

TEST(DerInteger, MinimalEncoding) {
  struct Case {
    int64_t v;
    std::string_view want;
  };
  // The values sit on both sides of each change in length. 127 fits in 7f, but 128 would be 80,
  // which reads as -128, so it gets a leading zero: 0080. Likewise -128 fits in one byte and -129
  // needs ff7f.
  for (const Case& c : std::initializer_list<Case>{
           {0, "020100"},
           {1, "020101"},
           {127, "02017f"},
           {128, "02020080"},
           {255, "020200ff"},
           {256, "02020100"},
           {-1, "0201ff"},
           {-128, "020180"},
           {-129, "0202ff7f"},
           {INT64_MAX, "02087fffffffffffffff"},
           {INT64_MIN, "02088000000000000000"},
       }) {
    Builder b;
    b.Integer(c.v);
    EXPECT_EQ(hex(*std::move(b).Finish()), c.want) << c.v;
    // Reads the expected bytes, not the built ones, so an error shared by builder and reader
    // cannot cancel out.
    base::Bytes in = unhex(c.want);
    Reader r(in);
    auto got = r.ReadInt64();
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(*got, c.v);
  }
}

TEST(DerInteger, UnsignedFromBytes) {
  struct Case {
    std::string_view in, want;
  };
  // Leading zeros are stripped first, then one is put back if the top bit is set: 000080 becomes
  // 80, then 0080. An empty or all-zero magnitude becomes the single byte 00.
  for (const Case& c : std::initializer_list<Case>{
           {"", "020100"},
           {"0000", "020100"},
           {"01", "020101"},
           {"80", "02020080"},
           {"000080", "02020080"},
           {"00017f", "0202017f"},
           {"ffee", "020300ffee"},
       }) {
    Builder b;
    b.UnsignedInteger(unhex(c.in));
    base::Bytes out = *std::move(b).Finish();
    EXPECT_EQ(hex(out), c.want) << c.in;
    Reader r(out);
    auto mag = r.ReadUnsignedInteger();
    ASSERT_TRUE(mag);
  }
  // The content ff is -1, well formed but negative, so only the unsigned read refuses it.
  base::Bytes negIn = unhex("0201ff");
  Reader neg(negIn);
  EXPECT_FALSE(neg.ReadUnsignedInteger());
  EXPECT_EQ(neg.remaining(), 3u);  // a failed read does not advance
}

TEST(DerInteger, ReaderRefusesNonMinimal) {
  // In turn: no content, a needless 00 before 01, a needless ff before 80, and a minimal nine-byte
  // number (2^64) that is too wide for int64_t.
  for (std::string_view in : {"0200", "02020001", "0202ff80", "0209010000000000000000"}) {
    base::Bytes b = unhex(in);
    Reader r(b);
    EXPECT_FALSE(r.ReadInt64()) << in;
  }
}

TEST(DerOID, ParseFormatAndConstants) {
  auto o = OID::Parse("1.2.840.113549.1.7.2");
  ASSERT_TRUE(o);
  EXPECT_EQ(*o, oid::SignedData);
  EXPECT_EQ(hex(o->DER()), "06092a864886f70d010702");
  EXPECT_EQ(oid::Ed448.String(), "1.3.101.113");
  EXPECT_EQ(oid::MLDSA87.String(), "2.16.840.1.101.3.4.3.19");
  EXPECT_EQ(oid::SLHDSA_SHAKE_256f.String(), "2.16.840.1.101.3.4.3.31");
  EXPECT_EQ(OID({2, 999, 3}).String(), "2.999.3");
  // The first two arcs share one number, 2 * 40 + 999 = 1079. In base 128 that is 8 and 55, and
  // the continuation bit on the first byte gives 88 37.
  EXPECT_EQ(hex(OID({2, 999, 3}).Encoded()), "883703");
  EXPECT_EQ(base::Sprintf("%v", oid::SHA256), "2.16.840.1.101.3.4.2.1");

  // The first arc may be at most 2, and the second must be below 40 under arcs 0 and 1. 1.02 has a
  // leading zero, and the last entry ends in 2^64, one past a 64-bit arc.
  for (std::string_view bad : {"", "1", "1.", ".1", "3.1", "1.40", "1.02", "1.2.x", "1..2",
                               "1.2.18446744073709551616"}) {
    EXPECT_FALSE(OID::Parse(bad)) << bad;
  }
  // Encoded forms: 0x80 padding and a truncated last arc are refused.
  for (std::string_view bad : {"0600", "06022a80", "0603808001", "06022a86"}) {
    base::Bytes b = unhex(bad);
    Reader r(b);
    EXPECT_FALSE(r.ReadOID()) << bad;
  }
}

TEST(DerSetOf, SortsMembersByEncoding) {
  Builder b;
  b.SetOf([](Builder& s) {
    s.OctetString(unhex("0102"));
    s.Integer(5);
    s.OctetString(unhex("01"));
    s.Raw(unhex("0201030201ff"));  // two elements in one raw span sort separately
  });
  // Members are ordered as unsigned bytes, not by value, so -1 (0201ff) comes after 5 (020105),
  // and the integers come before the octet strings because tag 02 is below 04.
  EXPECT_EQ(hex(*std::move(b).Finish()), "31100201030201050201ff04010104020102");
  // A prefix sorts first.
  std::vector<base::Bytes> v = {unhex("300302010500"), unhex("3003020105")};
  SortSetOf(v);
  EXPECT_EQ(hex(v[0]), "3003020105");
}

TEST(DerBuilder, NestedTagsAndTimes) {
  base::Time t = base::FromUnix(1700000000);  // 2023-11-14T22:13:20Z
  Builder b;
  b.Sequence([&](Builder& s) {
    s.Explicit(0, [](Builder& e) { e.Null(); });
    s.ImplicitPrimitive(1, unhex("aa"));
    s.Boolean(true);
    s.UTCTime(t);
    s.GeneralizedTime(t);
    // The last bit is declared unused and DER wants it zero, so ff is written as fe.
    s.BitString(unhex("ff"), 1);
  });
  base::Bytes out = *std::move(b).Finish();
  // The sequence length 2e is 46, the sum of the six members: 4 + 3 + 3 + 15 + 17 + 4.
  EXPECT_EQ(hex(out),
            "302e" "a0020500" "8101aa" "0101ff" "170d3233313131343232313332305a"
            "180f32303233313131343232313332305a" "030201fe");

  Reader top(out);
  auto seq = top.ReadSequence();
  ASSERT_TRUE(seq);
  ASSERT_TRUE(seq->Read(ContextConstructed(0)));
  auto imp = seq->Read(ContextPrimitive(1));
  ASSERT_TRUE(imp);
  EXPECT_EQ(imp->headerLen, 2u);
  EXPECT_EQ(hex(imp->full), "8101aa");
  EXPECT_TRUE(*seq->ReadBoolean());
  EXPECT_EQ(*seq->ReadTime(), t);
  EXPECT_EQ(*seq->ReadTime(), t);
  auto bits = seq->ReadBitString();
  ASSERT_TRUE(bits);
  EXPECT_EQ(bits->unusedBits, 1);
  // Finish succeeds only when nothing is left, so this shows that the reads above consumed every
  // member.
  EXPECT_TRUE(seq->Finish());
  EXPECT_TRUE(top.Finish());

  Builder bad;
  // UTCTime has two year digits and ends with 2049. The call itself reports nothing; the error is
  // kept and comes out of Finish.
  bad.UTCTime(base::FromUnix(2524608000));  // 2050-01-01
  EXPECT_FALSE(std::move(bad).Finish());
  Builder any;
  // Time picks the form by date, so the same instant is written as GeneralizedTime, tag 18.
  any.Time(base::FromUnix(2524608000));
  EXPECT_EQ(hex(*std::move(any).Finish()).substr(0, 4), "180f");
}

TEST(DerLength, MinimalLongForm) {
  // 300 is 0x012c and needs two length bytes after 82, which makes a four-byte header. 128 is the
  // first length past the short form and is written 81 80.
  base::Bytes content(300, 0xAB);
  base::Bytes out = TLV(kOctetString, content);
  EXPECT_EQ(hex(base::ByteSpan(out).first(4)), "0482012c");
  base::Bytes small = TLV(kOctetString, base::Bytes(128, 0));
  EXPECT_EQ(hex(base::ByteSpan(small).first(3)), "048180");
  auto e = ParseElement(out);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->headerLen, 4u);
  EXPECT_EQ(e->content.size(), 300u);
}

TEST(DerReader, Refusals) {
  struct Case {
    std::string_view in, err;
  };
  // ParseElement wants one element that fills the input, hence the error for 0400ff. The lengths
  // in 04810100 and 0482000100 are both 1, which has to be written as the single byte 01.
  for (const Case& c : std::initializer_list<Case>{
           {"3080020105 0000", "der: indefinite length"},
           {"04810100", "der: non-minimal length"},
           {"0482000100", "der: non-minimal length"},
           {"0403aabb", "der: length exceeds data"},
           {"04", "der: truncated element"},
           {"0485ffffffffff", "der: length too large"},
           {"048201", "der: truncated length"},
           {"1f0100", "der: high tag number not supported"},
           {"0400ff", "der: trailing data"},
       }) {
    std::string in(c.in);
    std::erase(in, ' ');
    base::Bytes b = unhex(in);
    auto e = ParseElement(b);
    ASSERT_FALSE(e) << c.in;
    EXPECT_EQ(e.error().Message(), c.err) << c.in;
  }
  // DER allows only 00 and ff as BOOLEAN content, so 01 is refused.
  base::Bytes boolIn = unhex("010101"), wrongIn = unhex("0400");
  Reader boolR(boolIn);
  EXPECT_FALSE(boolR.ReadBoolean());
  Reader wrong(wrongIn);
  EXPECT_EQ(wrong.ReadOID().error().Message(), "der: expected tag 0x6, got 0x4");
}

TEST(DerReader, NestingDepthIsBounded) {
  auto nest = [](int levels) {
    base::Bytes b;
    // Wraps from the inside out: the first round makes an empty SEQUENCE, and each later round
    // encloses the one before.
    for (int i = 0; i < levels; ++i) b = TLV(kSequence, b);
    return b;
  };
  auto walk = [](base::ByteSpan data) -> base::Status {
    Reader r(data);
    while (r.Peek(kSequence)) {
      auto c = r.ReadSequence();
      if (!c) return base::Fail(c.error());
      // Each step goes on with the child reader, which carries the depth; starting a new Reader on
      // the content would lose the count.
      r = *c;
    }
    return {};
  };
  EXPECT_TRUE(walk(nest(kMaxDepth)));
  auto st = walk(nest(kMaxDepth + 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "der: nesting too deep");
}

TEST(DerReader, Times) {
  struct Case {
    std::string_view text;
    uint8_t tag;
    int64_t unix;
    bool ok;
  };
  // Two-digit years from 50 are 19xx and those below are 20xx, so the first two rows are the ends
  // of the UTCTime range. A fraction may not end in zero, so .5 passes and .50 fails; the other
  // refusals lack the Z or the seconds, or name month 13 or 30 February.
  for (const Case& c : std::initializer_list<Case>{
           {"500101000000Z", kUTCTime, -631152000, true},
           {"491231235959Z", kUTCTime, 2524607999, true},
           {"20231114221320Z", kGeneralizedTime, 1700000000, true},
           {"20231114221320.5Z", kGeneralizedTime, 1700000000, true},
           {"20231114221320.50Z", kGeneralizedTime, 0, false},
           {"231114221320", kUTCTime, 0, false},
           {"231314221320Z", kUTCTime, 0, false},
           {"2311142213Z", kUTCTime, 0, false},
           {"20230230000000Z", kGeneralizedTime, 0, false},
       }) {
    base::Bytes b = TLV(c.tag, base::AsBytes(c.text));
    Reader r(b);
    auto t = r.ReadTime();
    EXPECT_EQ(t.has_value(), c.ok) << c.text;
    if (t && c.ok) {
      EXPECT_EQ(base::ToUnix(*t), c.unix) << c.text;
    }
  }
}

}  // namespace
}  // namespace tolvane::crypto::der
