/*
 * Runs more chunks than there are buffers through a WriteBehind, first with writes that succeed
 * and then with one that fails, and checks what was written and which error Drain reports.
 */
#include "base/writebehind.h"

#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "base/format.h"

namespace tolvane::base {
namespace {

TEST(WriteBehind, WritesEveryBufferAndReportsTheFirstFailure) {
  std::map<uint64_t, std::string> written;
  {
    WriteBehind w(2, 8, [&](ByteSpan data, uint64_t off) -> Status {
      written[off] = std::string(data.begin(), data.end());
      return {};
    });
    ASSERT_TRUE(w.ok());
    for (uint64_t i = 0; i < 20; ++i) {
      uint8_t* b = w.Acquire();
      std::memcpy(b, "chunk", 5);
      b[5] = static_cast<uint8_t>('a' + i);
      ASSERT_TRUE(w.Submit(b, 6, i * 6));
    }
    // Drain joins the writer thread, so the map it fills can then be read without a lock.
    ASSERT_TRUE(w.Drain());
  }
  ASSERT_EQ(written.size(), 20u);
  // The last chunk has i = 19, and 'a' + 19 is 't'.
  EXPECT_EQ(written[19 * 6], "chunkt");

  int calls = 0;
  WriteBehind w(2, 8, [&](ByteSpan, uint64_t off) -> Status {
    ++calls;
    if (off == 8) return Errorf("write failed at %d", off);
    return {};
  });
  bool refused = false;
  // Buffers keep coming back after the failure, so the reader never waits forever.
  for (uint64_t i = 0; i < 50 && !refused; ++i) refused = !w.Submit(w.Acquire(), 8, i * 8);
  auto st = w.Drain();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write failed at 8");
  // The calls are offset 0, which succeeds, and offset 8, which fails.
  EXPECT_EQ(calls, 2) << "nothing is written after the first failure";
}

}  // namespace
}  // namespace tolvane::base
