// The vector readers over damaged documents: each call returns cases or an
// error, and every case that is not skipped can still be judged.
#include <gtest/gtest.h>

#include "base/file.h"
#include "support/mutate.h"
#include "support/support.h"
#include "vectors/vectors.h"

namespace tolvane::vectors {
namespace {

using tolvane::testing::ForEachMutation;
using tolvane::testing::Mutation;
using tolvane::testing::RobustnessIterations;

void readAll(const Source& src, base::ByteSpan data) {
  auto cases = ParseSource(src, data);
  if (!cases) return;
  for (const Case& c : *cases) {
    (void)c.Digest();
    if (c.SkipReason.empty() && !c.ExpectedSig.empty() && !c.PubKey.empty()) (void)c.Validate(c.ExpectedSig);
  }
}

TEST(VectorReaderRobustness, DamagedDocuments) {
  struct Seed {
    const char* file;
    size_t source;
    size_t keep;  // bytes of the file used as the seed (the large files are cut)
  };
  uint64_t rng = 46;
  int n = RobustnessIterations(60);
  for (const Seed& s : std::initializer_list<Seed>{{"RSA-rsa_pkcs1_4096_sig_gen_test.json", 0, 0},
                                                   {"ECDSA-siggen.json", 1, 0},
                                                   {"EdDSA-siggen.json", 2, 0},
                                                   {"ML-DSA-siggen.json", 3, 0}}) {
    SCOPED_TRACE(s.file);
    auto data = base::ReadFile(testing::DataPath(std::string("vectors/cache/") + s.file));
    ASSERT_TRUE(data);
    const Source& src = Sources().at(s.source);
    ASSERT_TRUE(ParseSource(src, *data));
    ForEachMutation(*data, ++rng, n, [&](const Mutation& m) {
      SCOPED_TRACE(m.what);
      readAll(src, m.data);
    });
  }
}

TEST(VectorReaderRobustness, DeepNestingIsRefused) {
  std::string deep(100000, '[');
  EXPECT_FALSE(Parse("ECDSA", base::AsBytes(deep)));
  EXPECT_FALSE(ParseSource(Sources()[0], base::AsBytes(deep)));
}

}  // namespace
}  // namespace tolvane::vectors
