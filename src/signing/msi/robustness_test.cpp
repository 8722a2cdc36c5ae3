// The compound file reader and the MSI signer over damaged packages: every call
// returns a value or an error, quickly and within memory that the file's size
// bounds, and a changed stream byte never verifies.
#include <sys/resource.h>

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "crypto/selfsigned.h"
#include "signing/msi/cfb/cfb_testing.h"
#include "signing/msi/msi.h"
#include "support/mutate.h"
#include "support/support.h"
#include "support/testkeys.h"

namespace tolvane::signing::msi {
namespace {

using ::testing::HasSubstr;
using cfb::testing::Build;
using cfb::testing::EntryOffset;
using cfb::testing::Put32;
using cfb::testing::Storage;
using cfb::testing::Stream;
using tolvane::testing::ForEachMutation;
using tolvane::testing::Mutation;
using tolvane::testing::RobustnessIterations;

// The seed sets the first byte, so streams with different seeds hold different data: seed 3 gives
// 3, 16, 29 and so on, wrapping at 256.
base::Bytes pattern(size_t n, uint8_t seed) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

// Covers the ways a stream can be stored: 9000 bytes fill 18 regular sectors of 512, the shorter
// ones share the mini stream, and the empty one has no sectors.
base::Bytes samplePackage() {
  return Build(Storage("Root Entry",
                       {Stream("\x05SummaryInformation", pattern(200, 1)), Stream("big", pattern(9000, 2)),
                        Stream("small", pattern(70, 3)), Stream("empty", {}),
                        Storage("sub", {Stream("inner", pattern(100, 4))}, {7})},
                       kCLSIDPackage));
}

// This is the peak of the process so far, in KiB on Linux. It never falls, so a difference of two
// readings shows growth beyond the earlier peak.
long maxRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The order of the members matters: cert is made from key during construction. keyFunc captures
// this, so a Fixture must stay where it was built.
struct Fixture {
  tolvane::testing::ScopedHome home;
  tolvane::testing::TempDir tmp;
  std::shared_ptr<crypto::DigestSigner> key{tolvane::testing::GenerateSigner("P-256")};
  base::Bytes cert = *crypto::SelfSignedCert(*key, "MSI Robustness");
  KeyFunc keyFunc = [this](const base::Context&) -> base::Result<KeyResult> { return KeyResult{key, {cert}}; };
  Signer signer;
  base::Context ctx = base::Context::Background();
};

TEST(MSIRobustness, MutatedPackagesAreReadOrRefused) {
  Fixture fx;
  std::string seedPath = fx.tmp.File("seed.msi");
  ASSERT_TRUE(base::WriteFile(seedPath, samplePackage()));
  // Signs in place once; the signed seed is then read back from the same path.
  ASSERT_TRUE(fx.signer.Sign(fx.ctx, {seedPath}, fx.keyFunc, {}).has_value());
  struct Seed {
    std::string name;
    base::Bytes data;
    bool isSigned;
  };
  std::vector<Seed> seeds{{"unsigned", samplePackage(), false}, {"signed", *base::ReadFile(seedPath), true}};

  const int n = RobustnessIterations(300);
  const std::string path = fx.tmp.File("m.msi");
  // A fixed start, raised once per seed, so both seeds get their own number and it is the same in
  // each run.
  uint64_t rng = 0x3510;
  for (const Seed& s : seeds) {
    SCOPED_TRACE(s.name);
    auto parsed = cfb::ParseCFB(s.data);
    ASSERT_TRUE(parsed.has_value());
    // Byte ranges of the intact seed in which a change must make verification fail.
    std::vector<tolvane::testing::ByteRange> streams;
    for (auto [from, to] : cfb::testing::StreamRanges(*parsed, isSignatureStream)) streams.push_back({from, to});
    ForEachMutation(
        s.data, ++rng, n,
        [&](const Mutation& m) {
          SCOPED_TRACE(m.what);
          auto c = cfb::ParseCFB(m.data);
          if (c) {
            // Regular streams may not claim more bytes together than the file has, which would
            // happen if two entries shared a chain. Mini streams are left out because they lie
            // inside the root's own stream.
            uint64_t held = 0;
            for (const auto& [i, ref] : c->streams) {
              if (!ref.InMini) held += ref.Size;
            }
            EXPECT_LE(held, m.data.size());
            (void)ContentHash(*c);
            (void)emptyStorage(*c);
            (void)GetSignatureStream(*c);
            (void)WriteMSIWithSignature(*c, base::Bytes{0x30, 0x00});
          }
          ASSERT_TRUE(base::WriteFile(path, m.data));
          (void)fx.signer.Inspect(fx.ctx, path, {});
          auto v = fx.signer.Verify(fx.ctx, path, {});
          // An error from Verify is an acceptable answer too. A mutation outside the stream ranges
          // may leave the signature valid, so nothing is expected of it.
          if (v && s.isSigned && tolvane::testing::ChangedAny(m, s.data, streams)) {
            EXPECT_FALSE(v->Valid) << "a changed stream verified";
          }
        },
        /*der=*/false, /*words=*/true);
  }
}

// Fields set to values that break naive arithmetic: sizes, starts, links and
// the header's counts.
TEST(MSIRobustness, HugeDeclaredSizesAndNumbers) {
  const base::Bytes good = samplePackage();
  auto c = cfb::ParseCFB(good);
  ASSERT_TRUE(c.has_value());
  // Header offsets in the compound file format: the FAT sector count, the first directory sector,
  // the start and count of the mini FAT, the start and count of the DIFAT, and the first FAT
  // sector listed in the header.
  std::vector<size_t> fields{44, 48, 60, 64, 68, 72, 76};
  for (uint32_t i = 0; i < c->dirs.size(); ++i) {
    size_t e = EntryOffset(good, i);
    // The size is a 64-bit field, so its upper half is set separately at kSize + 4.
    for (size_t off : {cfb::testing::kLeft, cfb::testing::kRight, cfb::testing::kChild, cfb::testing::kStart,
                       cfb::testing::kSize, cfb::testing::kSize + 4}) {
      fields.push_back(e + off);
    }
  }
  for (size_t at : fields) {
    // Besides small and large numbers these include the format's reserved sector values, from
    // 0xFFFFFFFC up to 0xFFFFFFFF, and 0xFFFFFFFA, the largest number a regular sector can have.
    for (uint32_t v : {0u, 1u, 0x7Fu, 0x1000u, 0x7FFFFFFFu, 0xFFFFFFFAu, 0xFFFFFFFCu, 0xFFFFFFFDu, 0xFFFFFFFEu,
                       0xFFFFFFFFu}) {
      // Starts from the good bytes again, so one field is wrong at a time.
      base::Bytes f = good;
      Put32(f, at, v);
      auto r = cfb::ParseCFB(f);
      // Either outcome of the parse is accepted; what counts is that the calls return.
      if (r) (void)ContentHash(*r);
    }
  }
}

// Many entries pointing at one long chain, a FAT that loops, a DIFAT that loops:
// refused at once, without reading or holding more than the file.
TEST(MSIRobustness, SharedChainsAndLoopsAreRefusedQuickly) {
  // 4 MiB make a chain of 8192 sectors of 512 bytes, long enough for repeated walks to show in the
  // time limit.
  std::vector<cfb::testing::Node> kids{Stream("long", pattern(4 << 20, 5))};
  for (int i = 0; i < 30000; ++i) kids.push_back(Stream("e" + std::to_string(i), {}));
  base::Bytes good = Build(Storage("Root Entry", kids, kCLSIDPackage));
  auto c = cfb::ParseCFB(good);
  ASSERT_TRUE(c.has_value());
  uint32_t longIdx = 0;
  for (const auto& [i, ref] : c->streams) {
    if (c->dirs[i].Name == "long") longIdx = i;
  }
  base::Bytes shared = good;
  // Starts at 1 to leave the root alone. The empty streams are then given the long stream's first
  // sector and its size.
  for (uint32_t i = 1; i < c->dirs.size(); ++i) {
    if (i == longIdx || c->dirs[i].ObjType != cfb::kTypeStream) continue;
    Put32(shared, EntryOffset(shared, i) + cfb::testing::kStart, c->dirs[longIdx].StartSector);
    Put32(shared, EntryOffset(shared, i) + cfb::testing::kSize, 4 << 20);
  }
  // A DIFAT sector that names itself as the next one, under counts that do not stop it.
  base::Bytes difatLoop = good;
  // Offset 68 holds the first DIFAT sector, 72 their count and 44 the count of FAT sectors.
  Put32(difatLoop, 68, 0);
  Put32(difatLoop, 72, 0xFFFFFFFF);
  Put32(difatLoop, 44, 0xFFFFFFFF);
  // Sector 0 starts at byte 512, and the last four bytes of a DIFAT sector, at 508 within it, name
  // the next one.
  Put32(difatLoop, 512 + 508, 0);

  // Read after the inputs are built, so their own memory is not charged to the parser.
  long before = maxRSSKiB();
  for (const auto& [name, file, want] :
       std::initializer_list<std::tuple<const char*, const base::Bytes&, const char*>>{
           {"shared chain", shared, "belongs to another chain as well"},
           {"DIFAT loop", difatLoop, "msi: DIFAT: the chain of DIFAT sectors loops back to sector 0"},
       }) {
    auto start = std::chrono::steady_clock::now();
    auto r = cfb::ParseCFB(file);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_THAT(r.error().Message(), HasSubstr(want)) << name;
    EXPECT_LT(took, std::chrono::seconds(2)) << name;
  }
  // 30000 entries each claiming 4 MiB would be over 100 GiB.
  EXPECT_LT(maxRSSKiB() - before, 256 * 1024);
}

}  // namespace
}  // namespace tolvane::signing::msi
