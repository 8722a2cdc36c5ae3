/*
 * Runs ReadLineBy and WriteBy over real socket pairs, covering line ends, the size limit and the
 * deadline. Small writes finish before the read starts because the kernel buffers them; larger or
 * slow ones need a second thread, which must be joined before the pair goes away.
 */
#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>

#include "internal/pipesec/pipesec.h"

namespace tolvane::internal::pipesec {
namespace {

using namespace std::chrono_literals;

struct Pair {
  platform::PipeConn a, b;
};

Pair connected() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {*platform::PipeConn::FromSocket(base::File(fds[0])), *platform::PipeConn::FromSocket(base::File(fds[1]))};
}

Deadline in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

TEST(ReadLineBy, LinesEndsAndLimits) {
  {
    auto p = connected();
    ASSERT_TRUE(WriteBy(p.a, "one\ntwo\n", in(1s)).has_value());
    EXPECT_EQ(*ReadLineBy(p.b, in(1s)), "one");
  }
  {
    auto p = connected();
    ASSERT_TRUE(WriteBy(p.a, "no line feed", in(1s)).has_value());
    ASSERT_TRUE(p.a.CloseWrite().has_value());
    EXPECT_EQ(*ReadLineBy(p.b, in(1s), 100, /*eofEndsLine=*/true), "no line feed");
  }
  {
    auto p = connected();
    ASSERT_TRUE(WriteBy(p.a, "cut", in(1s)).has_value());
    ASSERT_TRUE(p.a.CloseWrite().has_value());
    auto r = ReadLineBy(p.b, in(1s));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(platform::ErrPipeEOF));
  }
  {
    auto p = connected();
    ASSERT_TRUE(p.a.CloseWrite().has_value());
    auto r = ReadLineBy(p.b, in(1s), 100, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "EOF");
  }
  {
    auto p = connected();
    // The 300001 bytes may not fit the socket buffer, so they are written from a second thread.
    // The reader gives up once it holds more than 100000 bytes, and closing its end makes a
    // blocked writer fail at once instead of waiting out its 2 seconds.
    std::thread w([&] { (void)WriteBy(p.a, std::string(300000, 'x') + "\n", in(2s)); });
    auto r = ReadLineBy(p.b, in(2s), 100000);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(platform::ErrPipeLineTooLong));
    p.b.Close();
    w.join();
  }
}

// Ten bytes 50 ms apart last about 500 ms, so a time-out restarted by each byte would never fire.
// The read must end at its 200 ms deadline, and the 400 ms bound leaves room for a slow scheduler.
TEST(ReadLineBy, TheDeadlineIsAbsolute) {
  auto p = connected();
  std::thread trickle([&] {
    for (int i = 0; i < 10; ++i) {
      if (!WriteBy(p.a, "x", in(1s))) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = ReadLineBy(p.b, in(200ms));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(platform::ErrPipeTimeout));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms);
  trickle.join();
}

TEST(WriteBy, GivesUpOnAReaderThatNeverReads) {
  auto p = connected();
  // 8 MiB is more than the socket buffers take, so the write stalls partway and runs into the
  // deadline.
  auto st = WriteBy(p.a, std::string(8 << 20, 'x'), in(200ms));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(platform::ErrPipeTimeout));
}

}  // namespace
}  // namespace tolvane::internal::pipesec
