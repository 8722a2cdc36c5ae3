// The reader over damaged and hostile DER: every call returns a value or an
// error, spans stay inside the input, and nesting is bounded.
#include <gtest/gtest.h>

#include "crypto/der/der.h"
#include "crypto/x509.h"
#include "support/mutate.h"
#include "support/status_matchers.h"
#include "support/testkeys.h"

using tolvane::testing::StatusIs;

namespace tolvane::crypto::der {
namespace {

using tolvane::testing::ForEachMutation;
using tolvane::testing::Mutation;
using tolvane::testing::RobustnessIterations;

// Both ends are compared, so an empty span just past the last byte of the outer one still counts
// as inside.
bool inside(base::ByteSpan inner, base::ByteSpan outer) {
  return inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size();
}

// Reads every element the reader can reach, with every typed read tried on a
// copy first. Recursion follows Child, so kMaxDepth bounds it.
void walk(Reader r, base::ByteSpan all, int& budget) {
  // The budget is shared by reference across the recursion, so it limits the elements of the whole
  // walk, not of one level. Running out ends the walk without a failure.
  while (!r.empty() && budget-- > 0) {
    uint8_t tag = *r.PeekTag();
    {
      // Typed reads advance the reader when they succeed, so they run on a copy and leave r at
      // this element for the plain Read below.
      Reader c = r;
      switch (tag) {
        case kInteger: {
          (void)Reader(c).ReadInt64();
          (void)Reader(c).ReadUnsignedInteger();
          auto v = c.ReadIntegerBytes();
          if (v) {
            EXPECT_TRUE(inside(*v, all));
          }
          break;
        }
        case kOID: {
          auto o = c.ReadOID();
          if (o) {
            EXPECT_LE(o->Encoded().size(), OID::kMaxEncoded);
          }
          if (o) (void)o->String();
          break;
        }
        case kBoolean: (void)c.ReadBoolean(); break;
        case kNull: (void)c.ReadNull(); break;
        case kBitString: {
          auto b = c.ReadBitString();
          if (b) {
            EXPECT_TRUE(inside(b->bytes, all));
            EXPECT_LT(b->unusedBits, 8);
          }
          break;
        }
        case kOctetString: (void)c.ReadOctetString(); break;
        case kUTCTime:
        case kGeneralizedTime: (void)c.ReadTime(); break;
        // Passes the element's own tag, so a tag mismatch is not what makes the read fail.
        default: (void)c.ReadString(tag); break;
      }
    }
    size_t before = r.remaining();
    auto e = r.Read();
    // Without a valid header there is no telling where the next element starts, so this level ends
    // here.
    if (!e) {
      EXPECT_EQ(r.remaining(), before) << "a failed read moved the reader";
      EXPECT_THAT(e, StatusIs(::testing::_, ::testing::StartsWith("der: ")));
      return;
    }
    // Header and content must make up the element exactly, and the reader must move by just that
    // much; otherwise the next read would start in the wrong place.
    EXPECT_EQ(e->headerLen + e->content.size(), e->full.size());
    EXPECT_TRUE(inside(e->full, all));
    EXPECT_TRUE(inside(e->content, e->full));
    EXPECT_EQ(r.remaining(), before - e->full.size());
    // An implicit tag hides the type of the content, so every content parser gets a try. Their
    // results are dropped, since refusing is as good as accepting here.
    if ((tag & 0xC0) == kContextSpecific && !e->constructed()) {
      (void)ParseInt64(e->content);
      (void)CheckInteger(e->content);
      std::string_view text(reinterpret_cast<const char*>(e->content.data()), e->content.size());
      (void)ParseUTCTime(text);
      (void)ParseGeneralizedTime(text);
      (void)OID::FromEncoded(e->content);
    }
    if (e->constructed()) {
      auto child = r.Child(*e);
      if (!child) {
        // The depth limit is the only reason a child may be refused, so r itself must already be
        // at kMaxDepth. It has moved past the element, and the loop goes on with the siblings.
        EXPECT_EQ(r.depth() + 1, kMaxDepth + 1) << child.error().Message();
        continue;
      }
      EXPECT_EQ(child->depth(), r.depth() + 1);
      walk(*child, all, budget);
    }
  }
  (void)r.Finish();
}

void readAll(base::ByteSpan in) {
  int budget = 100000;
  walk(Reader(in), in, budget);
  auto one = ParseElement(in);
  // ParseFirst allows bytes after the element and ParseElement does not, so whatever the second
  // accepts the first must accept too.
  auto first = ParseFirst(in);
  if (one) {
    EXPECT_EQ(one->full.size(), in.size());
    ASSERT_TRUE(first.has_value());
  }
  if (first) {
    EXPECT_LE(first->full.size(), in.size());
  }
}

base::Bytes sampleStructure() {
  Builder b;
  b.Sequence([](Builder& s) {
    s.Integer(-129);
    s.Integer(INT64_MAX);
    // Nine bytes with the top bit set: too wide for ReadInt64, and in need of a leading zero.
    s.UnsignedInteger(base::Bytes{0x80, 0, 0, 0, 0, 0, 0, 0, 1});
    s.OIDValue(oid::SHA256WithRSA);
    s.OIDValue(oid::BrainpoolP512r1);
    s.Boolean(true);
    s.Null();
    s.BitString(base::Bytes{0xF0, 0x0F}, 3);
    // 200 is above 127, so the mutations also get a long-form length (81 c8) to damage.
    s.OctetString(base::Bytes(200, 0x41));
    s.String(kUTF8String, "r\xC3\xA4ksm\xC3\xB6rg\xC3\xA5s");
    s.UTCTime(base::FromUnix(1700000000));
    s.GeneralizedTime(base::FromUnix(4102444800));
    s.SetOf([](Builder& set) {
      set.Integer(3);
      set.Integer(1);
    });
    s.Explicit(0, [](Builder& e) { e.Sequence([](Builder& in) { in.Explicit(1, [](Builder& x) { x.Null(); }); }); });
    // These bytes are also valid INTEGER content, 256, and the next member is valid
    // GeneralizedTime text, so the untyped branch of walk has something to accept.
    s.ImplicitPrimitive(2, base::Bytes{0x01, 0x00});
    s.ImplicitPrimitive(3, base::AsBytes("20231114221320.5Z"));
  });
  return *std::move(b).Finish();
}

TEST(DerRobustness, MutatedInputReadsOrFails) {
  crypto::PKeyPtr key = tolvane::testing::GenerateKey("P-256");
  ASSERT_TRUE(key);
  crypto::X509Ptr cert = tolvane::testing::MakeCert(key.get(), {.SubjectKeyID = true});
  ASSERT_TRUE(cert);
  std::vector<base::Bytes> seeds = {sampleStructure(), crypto::CertDER(cert.get())};
  int n = RobustnessIterations(3000);
  for (size_t i = 0; i < seeds.size(); ++i) {
    ForEachMutation(seeds[i], 0xD0E5 + i, n, [](const Mutation& m) {
      // Adds the description of the mutation to any failure reported from inside the walk.
      SCOPED_TRACE(m.what);
      readAll(m.data);
    });
  }
}

TEST(DerRobustness, RandomBytesReadOrFail) {
  // The seed is fixed, so a failing input comes up again on the next run.
  std::mt19937_64 rng(20261227);
  int n = RobustnessIterations(3000);
  for (int i = 0; i < n; ++i) {
    base::Bytes b(rng() % 96);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    // Mostly constructed tags, so that the walk goes down.
    if (!b.empty() && (rng() & 1)) b[0] = 0x30;
    readAll(b);
  }
}

TEST(DerRobustness, DeepNestingIsRefusedNotRecursed) {
  // Definite lengths a thousand levels deep.
  base::Bytes deep;
  for (int i = 0; i < 1000; ++i) deep = TLV(kSequence, deep);
  readAll(deep);
  Reader r(deep);
  base::Status st;
  for (;;) {
    auto c = r.ReadSequence();
    if (!c) {
      st = base::Fail(c.error());
      break;
    }
    // r changes only after a successful read, so when the loop stops it is the deepest reader that
    // was allowed.
    r = *c;
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "der: nesting too deep");
  EXPECT_EQ(r.depth(), kMaxDepth);

  // Indefinite lengths and lengths past the input, nested a hundred thousand deep.
  for (base::Bytes head : {base::Bytes{0x30, 0x80}, base::Bytes{0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF},
                           base::Bytes{0xA0, 0x81, 0xFF}}) {
    base::Bytes b;
    // The first two heads are refused at once. The third claims 255 bytes, which is 85 further
    // heads; the first of those again claims 255 with only 252 left, so the walk goes down one
    // level, fails there and resumes at the next outer element.
    for (int i = 0; i < 100000; ++i) b.insert(b.end(), head.begin(), head.end());
    readAll(b);
  }
}

TEST(DerRobustness, HugeDeclaredLengthsAreRefused) {
  struct Case {
    base::Bytes in;
    std::string want;
  };
  // Four length bytes are accepted as a form and then fail against the data, while five or more
  // are refused whatever their value. An empty message means that only the failure is checked.
  for (const Case& c : std::vector<Case>{
           {{0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, "der: length exceeds data"},
           {{0x04, 0x88, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "der: length too large"},
           {{0x04, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00}, "der: length too large"},
           {{0x30, 0x80, 0x00, 0x00}, ""},
           {{0x1F, 0x81, 0x00}, ""},
       }) {
    auto e = ParseElement(c.in);
    ASSERT_FALSE(e.has_value()) << base::HexEncode(c.in);
    if (!c.want.empty()) {
      EXPECT_EQ(e.error().Message(), c.want);
    }
  }
}

// Found by the mutations: years past base::Time's range overflowed its 64-bit
// nanosecond count. Certificates without an end date say 99991231235959Z.
TEST(DerRobustness, TimesPastTheClocksRangeSaturate) {
  struct Case {
    std::string_view text;
    base::Time want;
  };
  // A signed 64-bit nanosecond count reaches about 9223372036 seconds either side of 1970, from
  // September 1677 to late on 2262-04-11. Midnight of 2262-04-12 is 9223372800 and saturates,
  // while 2262-04-11 and 1678 must still come out exact.
  for (const Case& c : std::initializer_list<Case>{
           {"99991231235959Z", base::Time::max()},
           {"99991231235959.999999999Z", base::Time::max()},
           {"22620412000000Z", base::Time::max()},
           {"00000101000000Z", base::Time::min()},
           {"16770101000000.5Z", base::Time::min()},
           {"22620411000000.5Z", base::FromUnix(9223286400, 500000000)},
           {"16780101000000Z", base::FromUnix(-9214560000)},
       }) {
    auto t = ParseGeneralizedTime(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(*t, c.want) << c.text;
  }
  // The X.509 validity form of the same instant, as read from a certificate.
  Builder b;
  // Goes through the tag and header as well, to show that ReadTime saturates like the bare text
  // parser.
  b.TLV(kGeneralizedTime, base::AsBytes("99991231235959Z"));
  Reader r(b.bytes());
  auto t = r.ReadTime();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, base::Time::max());
}

}  // namespace
}  // namespace tolvane::crypto::der
