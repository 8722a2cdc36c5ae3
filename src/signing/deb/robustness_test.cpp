// The ar reader over damaged packages: each call returns members or an error, and
// no member reaches past the input.
#include <gtest/gtest.h>

#include "signing/deb/deb.h"
#include "support/mutate.h"

namespace tolvane::signing::deb {
namespace {

TEST(DebRobustness, MutatedArchivesAreReadOrRefused) {
  auto member = [](std::string name, std::string data) {
    char hdr[61];
    std::snprintf(hdr, sizeof hdr, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", (name + "/").c_str(), "0", "0", "0", "100644",
                  data.size());
    std::string m = std::string(hdr, 60) + data;
    if (data.size() % 2) m += '\n';
    return m;
  };
  // Lengths 33 and 51 are odd and 4 and 100 even, so mutations hit members with and without
  // padding.
  std::string seed = "!<arch>\n" + member("debian-binary", "2.0\n") + member("control.tar.xz", std::string(33, 'c')) +
                     member("data.tar.zst", std::string(100, 'd')) + member("_gpgorigin", std::string(51, 's'));
  tolvane::testing::ForEachMutation(
      base::AsBytes(seed), 0x646562, tolvane::testing::RobustnessIterations(3000),
      [&](const tolvane::testing::Mutation& m) {
        auto ms = ParseAr(m.data);
        // A refusal is as good an outcome as a list of members; only what was accepted is checked
        // further.
        if (!ms) return;
        size_t total = 0;
        for (const ArMember& a : *ms) {
          EXPECT_GE(a.Data.data(), m.data.data()) << m.what;
          EXPECT_LE(a.Data.data() + a.Data.size(), m.data.data() + m.data.size()) << m.what;
          total += a.raw.size();
        }
        // If raw spans overlapped or were counted twice, their sum could exceed the input.
        EXPECT_LE(total, m.data.size()) << m.what;
        // A mutation may have renamed or removed a required member, so an error is allowed here.
        if (auto c = signableContent(*ms)) {
          EXPECT_LE(c->size(), m.data.size()) << m.what;
        }
        size_t written = 0;
        EXPECT_TRUE(WriteAr([&](base::ByteSpan b) {
          written += b.size();
          return base::Status{};
        }, *ms));
        // The writer may add one padding byte per member: the unmutated seed has 438 bytes and
        // four members, which gives a limit of 442.
        EXPECT_LE(written, m.data.size() + ms->size()) << m.what;
      },
      /*der=*/false, /*words=*/false);
}

}  // namespace
}  // namespace tolvane::signing::deb
