// The RPM reader and rebuild over damaged packages: each call returns a value or
// an error, and nothing sized from the input goes past the input's own length.
#include <gtest/gtest.h>

#include "signing/rpm/rpm.h"
#include "support/mutate.h"

namespace tolvane::signing::rpm {
namespace {

// The entries hold BIN, STRING, STRING_ARRAY, INT32 and INT16 values, so mutations reach the
// different ways entryData sizes a value. Values fill 96 bytes of store and the trailer makes 112,
// so the header is 16 + 7 * 16 + 112 = 240 bytes and needs no padding.
base::Bytes seedPackage() {
  base::Bytes out(96, 0x11);
  out[0] = 0xED, out[1] = 0xAB, out[2] = 0xEE, out[3] = 0xDB;
  std::vector<headerEntry> sig = {
      headerEntry{268, 7, 12, base::Bytes(12, 0x89)},       headerEntry{269, 6, 1, base::ToBytes(std::string("abc") + '\0')},
      headerEntry{273, 8, 2, base::ToBytes(std::string("x\0yz\0", 5))}, headerEntry{1000, 4, 1, base::Bytes{0, 0, 1, 0}},
      headerEntry{1004, 3, 2, base::Bytes{0, 1, 0, 2}},      headerEntry{1008, 7, 64, base::Bytes(64, 0)},
  };
  base::Bytes sh = marshalHeader(sig, true);
  out.insert(out.end(), sh.begin(), sh.end());
  out.resize(out.size() + (8 - sh.size() % 8) % 8, 0);
  base::Bytes mh = marshalHeader({headerEntry{1000, 6, 1, base::ToBytes(std::string("tiny") + '\0')}}, true);
  out.insert(out.end(), mh.begin(), mh.end());
  for (int i = 0; i < 200; ++i) out.push_back(uint8_t(i));
  return out;
}

TEST(RPMRobustness, MutatedPackagesAreReadOrRefused) {
  base::Bytes seed = seedPackage();
  // The unchanged seed has to parse, or the mutations would mostly stop at one early refusal.
  ASSERT_TRUE(ParseReader(std::make_shared<const base::Bytes>(seed)));
  const base::Bytes sigA(300, 0x88), sigB(300, 0x89);
  tolvane::testing::ForEachMutation(
      seed, 0x52504D, tolvane::testing::RobustnessIterations(3000),
      [&](const tolvane::testing::Mutation& m) {
        auto r = ParseReader(std::make_shared<const base::Bytes>(m.data));
        if (!r) return;
        EXPECT_LE(r->SigHeader.Data.size(), m.data.size()) << m.what;
        // Each entry kept was read from 16 bytes of input, so the declared count alone cannot make
        // the list longer than this.
        EXPECT_LE(r->SigHeader.Entries.size() * 16, m.data.size()) << m.what;
        (void)r->HasSignature();
        for (uint32_t tag : {267u, 268u, 1002u, 1005u}) {
          if (auto v = r->GetSignatureTag(tag)) {
            EXPECT_LE(v->size(), r->SigHeader.Data.size()) << m.what;
          }
        }
        for (const auto& e : r->SigHeader.Entries) {
          if (auto v = r->SigHeader.entryData(e)) {
            EXPECT_LE(v->size(), r->SigHeader.Data.size()) << m.what;
          }
        }
        size_t written = 0;
        // The writer only counts, so an error here comes from the rebuild itself and is an
        // accepted outcome.
        auto st = r->RebuildWithSignatures(
            [&](base::ByteSpan b) {
              written += b.size();
              return base::Status{};
            },
            sigA, sigB, true);
        if (st) {
          // Growth is bounded by two index entries of 16 bytes and two signatures of 300; the 64
          // leaves room for a region trailer, alignment and padding.
          EXPECT_LE(written, m.data.size() + 2 * 16 + 2 * 300 + 64) << m.what;
        }
      },
      /*der=*/false, /*words=*/true);
}

}  // namespace
}  // namespace tolvane::signing::rpm
