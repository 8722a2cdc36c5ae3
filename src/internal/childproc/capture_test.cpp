/*
 * Runs small shell scripts through RunCaptured and checks the record it returns: separate streams,
 * exit code or signal, the overflow mark and the cancelled mark. The scripts are real children, so
 * the tests cover the pipes, the poll loop and the kill path together.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "internal/childproc/childproc.h"
#include "support/status_matchers.h"

using tolvane::testing::IsOk;

namespace tolvane::internal::childproc {
namespace {

platform::Command shell(const std::string& script) {
  platform::Command cmd;
  cmd.Path = "/bin/sh";
  cmd.Args = {"/bin/sh", "-c", script};
  return cmd;
}

TEST(RunCaptured, KeepsTheStreamsApartAndTheExitCode) {
  auto r = RunCaptured(shell("printf out; printf err >&2; exit 3"), base::Context::Background(), 1024);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->ExitCode, 3);
  EXPECT_EQ(r->Signal, 0);
  EXPECT_EQ(r->Stdout, "out");
  EXPECT_EQ(r->Stderr, "err");
  EXPECT_TRUE(r->Overflow.empty());
  EXPECT_FALSE(r->Cancelled);
}

// The command leaves its standard input unset, so wc counts what a child gets by default: zero
// bytes.
TEST(RunCaptured, StandardInputIsEmpty) {
  auto r = RunCaptured(shell("wc -c"), base::Context::Background(), 1024);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Stdout, "0\n");
}

TEST(RunCaptured, BothStreamsFullAtOnceDoNotStall) {
  // More than a pipe holds on each stream, written alternately.
  auto r = RunCaptured(shell("i=0; while [ $i -lt 200 ]; do head -c 1024 /dev/zero; head -c 1024 /dev/zero >&2; "
                             "i=$((i+1)); done"),
                       base::Context::Background(), 1 << 20);
  // 200 rounds of 1024 bytes make 204800 on each stream, well under the limit of 1048576, so
  // nothing may be cut.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_EQ(r->Stdout.size(), 200u * 1024);
  EXPECT_EQ(r->Stderr.size(), 200u * 1024);
}

TEST(RunCaptured, OutputPastTheLimitKillsTheChild) {
  for (std::string stream : {"", " >&2"}) {
    auto r = RunCaptured(shell("exec yes" + stream), base::Context::Background(), 100000);
    // With exec the shell becomes yes itself, so the signal reported is that of the endless
    // writer.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Overflow, stream.empty() ? "standard output" : "standard error");
    EXPECT_EQ(r->ExitCode, -1);
    EXPECT_EQ(r->Signal, SIGKILL);
    EXPECT_EQ((stream.empty() ? r->Stdout : r->Stderr).size(), 100000u);
  }
}

TEST(RunCaptured, AnEndedContextKillsTheChild) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = RunCaptured(shell("exec sleep 30"), ctx, 1024);
  // Joined before the first ASSERT, because a failed one returns from the test and destroying a
  // joinable thread ends the whole program.
  t.join();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Cancelled);
  EXPECT_EQ(r->Signal, SIGKILL);
  // Five seconds is far below the 30 the child would sleep, so passing shows that it was cut
  // short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(RunCaptured, AProgramThatCannotStartFails) {
  platform::Command cmd;
  cmd.Path = "/nonexistent/program";
  auto r = RunCaptured(cmd, base::Context::Background(), 1024);
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace tolvane::internal::childproc
