// A program on a real terminal: a tmux server of its own (its own socket, no
// configuration) runs a shell script in one window; the test sends keys as a
// user types them and reads the screen as the user sees it.
#pragma once

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "support/support.h"

namespace tolvane::testing {

class Tmux {
 public:
  // A window of w × h, once Start runs a script in it; dir() is the script's
  // working folder.
  Tmux(int w, int h) : w_(w), h_(h) {
    tmux_ = RequireProgram("tmux", "tmux");
    static int n = 0;
    socket_ = "tolvane-test-" + std::to_string(getpid()) + "-" + std::to_string(++n);
  }
  // Runs `script` (sh, in dir()). It ends by printing kDone, then waits, so the
  // screen stays readable.
  void Start(const std::string& script) {
    std::string file = dir_.File("run.sh");
    WriteText(file, script + "\necho " + std::string(kDone) + "\nexec sleep 600\n", 0700);
    RunResult r = tmux({"new-session", "-d", "-s", "main", "-c", dir_.path(), "-x", std::to_string(w_), "-y",
                        std::to_string(h_), "sh " + file});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  }
  ~Tmux() { tmux({"kill-server"}); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  static constexpr std::string_view kDone = "SCRIPT-DONE";

  // tmux key names ("Enter", "Down", "BTab", "Escape", "C-c"), one at a time
  // with a pause, so an Escape is never read as the start of a sequence.
  void Keys(const std::vector<std::string>& keys) {
    for (const std::string& k : keys) {
      tmux({"send-keys", "-t", target(), k});
      std::this_thread::sleep_for(std::chrono::milliseconds(70));
    }
  }
  // Literal text.
  void Type(const std::string& text) {
    tmux({"send-keys", "-t", target(), "-l", text});
    std::this_thread::sleep_for(std::chrono::milliseconds(70));
  }
  void Resize(int w, int h) {
    RunResult r = tmux({"resize-window", "-t", target(), "-x", std::to_string(w), "-y", std::to_string(h)});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  }
  // The screen as text, trailing blank lines dropped.
  std::string Capture() {
    std::string s = tmux({"capture-pane", "-p", "-t", target()}).Stdout;
    while (s.ends_with("\n\n")) s.pop_back();
    return s;
  }
  // The screen with the lines scrolled off its top before it.
  std::string CaptureAll() { return tmux({"capture-pane", "-p", "-S", "-", "-t", target()}).Stdout; }
  // Waits until the screen shows `text` (or `gone` stops showing it).
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return waitUntil([&](const std::string& s) { return s.find(text) != std::string::npos; }, limit);
  }
  bool WaitGone(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return waitUntil([&](const std::string& s) { return s.find(text) == std::string::npos; }, limit);
  }
  bool WaitDone() { return WaitFor(std::string(kDone), std::chrono::seconds(30)); }
  // Waits until `ok` holds for the screen, e.g. once a resize is redrawn.
  template <typename F>
  bool WaitUntil(F ok, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return waitUntil(ok, limit);
  }
  const TempDir& dir() const { return dir_; }

 private:
  std::string target() const { return "main"; }
  RunResult tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {tmux_, "-L", socket_, "-f", "/dev/null"});
    RunOptions o;
    o.Timeout = std::chrono::seconds(10);
    return Run(args, o);
  }
  template <typename F>
  bool waitUntil(F ok, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (ok(Capture())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    return false;
  }

  TempDir dir_;
  int w_, h_;
  std::string tmux_;
  std::string socket_;
};

// Lines of a captured screen.
inline std::vector<std::string> ScreenLines(const std::string& s) { return base::Split(s, "\n"); }

}  // namespace tolvane::testing
