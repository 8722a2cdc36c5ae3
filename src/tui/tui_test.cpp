/*
 * Exercises key decoding, cutting text to a width, the program loop and the spinner through their
 * public interface, without a real terminal. The loop tests pass -1 as the input descriptor and a
 * pipe as the output, so drawn bytes gather in the pipe and can be compared after Run has
 * returned. Their models must end the run themselves, on a tick, a command's result or a sent
 * "stop", because no key can do it.
 */
#include "tui/tui.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace tolvane::tui {
namespace {

// Each case gets a fresh decoder, so bytes held back by one row cannot leak into the next.
TEST(KeyDecoder, NamesWhatTerminalsSend) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"a", {"a"}},
           {" ", {" "}},
           {"é€", {"é", "€"}},
           {"\x03", {"ctrl+c"}},
           {"\r", {"enter"}},
           {"\t", {"tab"}},
           {"\x7f", {"backspace"}},
           {"\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
           {"\x1bOA\x1bOH\x1bOF", {"up", "home", "end"}},
           {"\x1b[H\x1b[F\x1b[1~\x1b[4~", {"home", "end", "home", "end"}},
           {"\x1b[3~\x1b[5~\x1b[6~", {"delete", "pgup", "pgdown"}},
           {"\x1b[Z", {"shift+tab"}},
           {"\x1b[1;5A\x1b[1;2C\x1b[3;3~", {"ctrl+up", "shift+right", "alt+delete"}},
           {"\x1b" "x", {"alt+x"}},
           {"\x1b\x1b[A", {"esc", "up"}},
           {"\x1b[15~", {"f5"}},
           {"\x1b[99X", {}},  // unknown sequences are dropped whole
       }) {
    KeyDecoder d;
    std::vector<std::string> got;
    for (const KeyMsg& k : d.Feed(c.in)) got.push_back(k.Key);
    // The flush completes cases such as two ESC bytes before "[A", and shows that the unknown
    // sequence was dropped: if it were merely held back, it would turn up here as unexpected keys.
    for (const KeyMsg& k : d.Flush()) got.push_back(k.Key);
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.in);
  }
}

TEST(KeyDecoder, HoldsBackAnUnfinishedSequenceAndALoneEsc) {
  KeyDecoder d;
  EXPECT_TRUE(d.Feed("\x1b").empty());
  EXPECT_TRUE(d.Pending());
  // These bytes complete the held ESC to the sequence for "down", so one key comes out instead of
  // three.
  auto k = d.Feed("[B");
  ASSERT_EQ(k.size(), 1u);
  EXPECT_EQ(k[0].Key, "down");
  EXPECT_TRUE(d.Feed("\xc3").empty());  // half of "é"
  k = d.Feed("\xa9");
  ASSERT_EQ(k.size(), 1u);
  EXPECT_EQ(k[0].Key, "é");
  EXPECT_TRUE(d.Feed("\x1b").empty());
  // No more bytes follow, so only the flush can settle that this ESC was the key itself.
  k = d.Flush();
  ASSERT_EQ(k.size(), 1u);
  EXPECT_EQ(k[0].Key, "esc");
  EXPECT_FALSE(d.Pending());
}

TEST(CutToWidth, CountsColumnsAndKeepsStyles) {
  EXPECT_EQ(CutToWidth("abcdef", 3), "abc");
  EXPECT_EQ(CutToWidth("abc", 10), "abc");
  EXPECT_EQ(CutToWidth("\x1b[31mabcdef\x1b[0m", 2), "\x1b[31mab\x1b[0m");
  // Each of these characters is two columns wide: two take 4 of the 5 columns, and a third would
  // need 6, so the result may be narrower than asked.
  EXPECT_EQ(CutToWidth("日本語", 5), "日本");
  EXPECT_EQ(CutToWidth("⠋ x", 2), "⠋ ");
}

// Counts its ticks and custom messages; quits on "stop".
struct Counter : Model {
  int ticks = 0;
  std::vector<std::string> got;
  int width = 0;
  // When false, the first tick schedules no other and only "stop" ends the run, which leaves the
  // timing to the senders.
  bool quitOnTicks = true;
  Cmd Init() override { return tick(); }
  Cmd tick() {
    return Tick(std::chrono::milliseconds(5), [](auto) { return Msg(std::string("tick")); });
  }
  Cmd Update(const Msg& m) override {
    if (const auto* s = m.As<std::string>()) {
      if (*s == "tick") {
        // Ticks form a chain, each scheduling the next; the third returns Quit instead, so ticks
        // stays at 3.
        if (++ticks == 3 && quitOnTicks) return Quit();
        return quitOnTicks ? tick() : Cmd();
      }
      got.push_back(*s);
      if (*s == "stop") return Quit();
    }
    if (const auto* w = m.As<WindowSizeMsg>()) width = w->Width;
    return {};
  }
  // Becomes empty on the tick that quits, so the final draw has to erase the two lines drawn
  // before.
  std::string View() override { return ticks >= 3 ? "" : "line " + std::to_string(ticks) + "\nsecond"; }
};

// What the program draws, read from a pipe.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  int writeEnd() const { return fds_[1]; }
  // Call once the program has finished drawing. Nothing reads the pipe before that, so the output
  // has to fit the pipe's buffer, which these few short frames do.
  std::string drain() {
    // Reading reports the end only when no write end is open; without this close the loop below
    // would block forever.
    close(fds_[1]);
    // Keeps the destructor from closing the same number twice, by which time it could belong to
    // another descriptor.
    fds_[1] = -1;
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(Program, DrawsInPlaceAndErasesItself) {
  Pipe out;
  Counter m;
  ProgramOptions o;
  o.InputFd = -1;
  o.OutputFd = out.writeEnd();
  Program p(m, o);
  ASSERT_TRUE(p.Run());
  std::string s = out.drain();
  EXPECT_EQ(m.ticks, 3);
  // The output must begin by hiding the cursor and end by showing it again.
  EXPECT_TRUE(s.starts_with("\x1b[?25l")) << ::testing::PrintToString(s);
  EXPECT_TRUE(s.ends_with("\x1b[?25h")) << ::testing::PrintToString(s);
  // Each frame goes back to the block's first line and clears what was there.
  EXPECT_NE(s.find("line 0\x1b[K\r\nsecond\x1b[K\x1b[J"), std::string::npos) << ::testing::PrintToString(s);
  // After a two-line frame the cursor is on the second line, so one step up reaches the first.
  EXPECT_NE(s.find("\r\x1b[1Aline 1\x1b[K"), std::string::npos) << ::testing::PrintToString(s);
  // The last view is empty: the two lines are erased and nothing follows.
  EXPECT_TRUE(s.ends_with("\r\x1b[1A\x1b[J\x1b[?25h")) << ::testing::PrintToString(s);
}

TEST(Program, SendWaitsUntilTakenAndReturnsAtOnceAfterTheEnd) {
  Pipe out;
  Counter m;
  m.quitOnTicks = false;
  ProgramOptions o;
  o.InputFd = -1;
  o.OutputFd = out.writeEnd();
  Program p(m, o);
  Sender s = p.sender();
  // Sent before the loop runs: the send waits for it.
  auto early = std::async(std::launch::async, [&] { return s.Send(std::string("early")); });
  // Still waiting after 50 ms means the send did not return early, as Run has not been called yet.
  EXPECT_EQ(early.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  std::thread sender([&] {
    EXPECT_TRUE(s.Send(std::string("a")));
    EXPECT_TRUE(s.Send(std::string("stop")));
  });
  ASSERT_TRUE(p.Run());
  sender.join();
  EXPECT_TRUE(early.get());
  EXPECT_EQ(m.got.back(), "stop");
  // Only the presence of "a" is checked, since "early" comes from another thread and their order
  // is not fixed.
  EXPECT_NE(std::find(m.got.begin(), m.got.end(), "a"), m.got.end());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.Send(std::string("late")));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  // A program that never runs releases its senders when destroyed.
  Sender orphan;
  {
    Counter m2;
    Program never(m2, o);
    // The copied handle outlives the program, which is destroyed at the end of this block.
    orphan = never.sender();
  }
  EXPECT_FALSE(orphan.Send(std::string("x")));
}

TEST(Program, FuncCommandsDeliverTheirMessageAndOnlyOneScreenRunsAtATime) {
  struct Fetch : Model {
    Program* inner = nullptr;
    std::string result;
    base::Status nested;
    Cmd Init() override {
      // Init is called from within the outer Run, so the inner Run starts while a screen is
      // already active and must return an error.
      if (inner) nested = inner->Run();
      return Cmd::Func([] { return Msg(std::string("fetched")); });
    }
    Cmd Update(const Msg& m) override {
      if (const auto* s = m.As<std::string>()) {
        result = *s;
        return Quit();
      }
      return {};
    }
    std::string View() override { return ""; }
  };
  Pipe out;
  ProgramOptions o;
  o.InputFd = -1;
  o.OutputFd = out.writeEnd();
  Fetch other;
  Program second(other, o);
  Fetch m;
  m.inner = &second;
  Program p(m, o);
  ASSERT_TRUE(p.Run());
  EXPECT_EQ(m.result, "fetched");
  ASSERT_FALSE(m.nested);
  EXPECT_EQ(m.nested.error().Message(), "another terminal screen is running");
}

TEST(Spinner, TurnsOnItsOwnTicksOnly) {
  Spinner a, b;
  EXPECT_EQ(a.Frame(), "⠋");
  // The tag matches a fresh spinner, so only the foreign ID can be the reason for ignoring this
  // tick.
  EXPECT_FALSE(a.Update(SpinnerTickMsg{b.id(), 0}));
  EXPECT_EQ(a.Frame(), "⠋");
  EXPECT_TRUE(a.Update(SpinnerTickMsg{a.id(), 0}));
  EXPECT_EQ(a.Frame(), "⠙");
  // A stale tick of the chain already taken changes nothing.
  EXPECT_FALSE(a.Update(SpinnerTickMsg{a.id(), 0}));
  EXPECT_EQ(a.Frame(), "⠙");
  EXPECT_EQ(Spinner::Frames().size(), 10u);
  // A twelfth of a second in nanoseconds, so the ten frames take about 0.83 s per turn.
  EXPECT_EQ(Spinner::kInterval.count(), 83'333'333);
}

}  // namespace
}  // namespace tolvane::tui
