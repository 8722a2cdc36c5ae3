// The ZIP reader over damaged archives: every open either fails with an error
// or gives entries that lie inside the archive, and reading any entry ends in
// data or an error, never past its declared size.
#include <gtest/gtest.h>

#include "base/zip/zip.h"
#include "support/mutate.h"
#include "support/status_matchers.h"

namespace tolvane::base::zip {
namespace {

using tolvane::testing::ForEachMutation;
using tolvane::testing::Mutation;
using tolvane::testing::RobustnessIterations;

// Builds small valid archives, damages them in many ways and runs each result through the reader
// and back through the writer. The seeds hold a directory, a deflated entry and a stored one, in
// four variants: with or without a data descriptor, and with or without zip64 records. For zip64
// the writer is given a start offset of 5 GiB, and a source that adds the same shift makes those
// offsets resolve.
Bytes seedArchive(bool descriptors, bool zip64) {
  Bytes out;
  BufferSink sink(out);
  Writer w(sink, zip64 ? (5ull << 30) : 0);
  EXPECT_TRUE(w.SetComment(AsBytes("seed")));
  FileHeader h;
  h.Name = "dir/";
  EXPECT_TRUE(w.Add(h, {}));
  std::string text;
  for (int i = 0; i < 40; ++i) text += "compressible line " + std::to_string(i) + "\n";
  h.Name = "dir/deflated.txt";
  h.Method = kDeflate;
  h.Extra = {0x55, 0x54, 0x05, 0x00, 0x01, 1, 2, 3, 4};
  if (descriptors) {
    auto e = w.Create(h);
    EXPECT_THAT(e, ::tolvane::testing::IsOk());
    EXPECT_TRUE((*e)->Write(AsBytes(text)));
  } else {
    EXPECT_TRUE(w.Add(h, AsBytes(text)));
  }
  h.Name = "stored.bin";
  h.Method = kStore;
  h.Extra.clear();
  EXPECT_TRUE(w.Add(h, AsBytes("stored bytes of the seed archive")));
  EXPECT_TRUE(w.Close());
  return out;
}

// The writer's start offset only moves the numbers; the bytes start at 0 here.
class ShiftedSource final : public Source {
 public:
  // Positions below shift read as zeros. So the archive appears to begin at 5 GiB, past what 32
  // bits can hold, while only the seed's own bytes are in memory.
  ShiftedSource(ByteSpan data, uint64_t shift) : data_(data), shift_(shift) {}
  uint64_t Size() const override { return shift_ + data_.size(); }
  Status ReadAt(uint64_t off, std::span<uint8_t> out) const override {
    for (size_t i = 0; i < out.size(); ++i) {
      uint64_t at = off + i;
      out[i] = at < shift_ ? 0 : (at - shift_ < data_.size() ? data_[static_cast<size_t>(at - shift_)] : 0);
    }
    if (off + out.size() > Size()) return Fail("past the end");
    return {};
  }

 private:
  ByteSpan data_;
  uint64_t shift_;
};

// A refused archive is a valid outcome. For an accepted one the offsets must be in order, and
// content that reads without error must have its declared size. The raw copy at the end ignores
// its results, since damaged headers may be refused there too.
void readEverything(const std::shared_ptr<const Source>& src) {
  auto r = Reader::Open(src);
  if (!r) return;
  for (const Entry& e : r->Entries()) {
    EXPECT_LE(e.EndOffset, src->Size());
    EXPECT_LE(e.DataOffset + e.Header.CompressedSize, e.EndOffset);
    auto data = r->ReadAll(e, 1 << 20);
    if (data) {
      EXPECT_EQ(data->size(), e.Header.UncompressedSize);
    }
    Bytes out;
    BufferSink sink(out);
    Writer w(sink);
    auto ew = w.CreateRaw(e.Header);
    if (ew) (void)(*ew)->CopyFrom(*src, e.DataOffset, e.Header.CompressedSize);
    (void)w.Close();
  }
}

TEST(ZipRobustness, MutatedArchivesAreReadOrRefused) {
  int n = RobustnessIterations(1500);
  // Goes up by one per variant, so each of the four gets its own number.
  uint64_t rng = 0x21F0;
  for (bool descriptors : {false, true}) {
    for (bool zip64 : {false, true}) {
      SCOPED_TRACE(std::string(descriptors ? "descriptors" : "sizes in headers") + (zip64 ? ", zip64" : ""));
      Bytes seed = seedArchive(descriptors, zip64);
      uint64_t shift = zip64 ? (5ull << 30) : 0;
      // The undamaged seed has to open first; otherwise every mutation could be refused for a
      // reason unrelated to the damage.
      ASSERT_THAT(Reader::Open(std::make_shared<ShiftedSource>(seed, shift)), ::tolvane::testing::IsOk());
      ForEachMutation(
          seed, rng++, n,
          [&](const Mutation& m) {
            SCOPED_TRACE(m.what);
            readEverything(std::make_shared<ShiftedSource>(m.data, shift));
          },
          /*der=*/false, /*words=*/true, /*step=*/1);
    }
  }
}

}  // namespace
}  // namespace tolvane::base::zip
