// A child process on a terminal of its own (forkpty): the test types into it,
// reads what it draws, asks stty about the terminal's modes from outside, and
// collects what the child reports on a separate pipe.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "support/support.h"

namespace tolvane::testing {

class PtyChild {
 public:
  // `body` runs in the child with standard input, output and error on the new
  // terminal; it may write results to `report`. Its result is the exit code.
  explicit PtyChild(std::function<int(int report)> body, int cols = 80, int rows = 24) {
    int rep[2];
    EXPECT_EQ(pipe2(rep, O_CLOEXEC), 0);
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    std::fflush(nullptr);
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      close(rep[0]);
      int code = body(rep[1]);
      std::fflush(nullptr);
      _exit(code);
    }
    EXPECT_GT(pid_, 0);
    close(rep[1]);
    report_ = rep[0];
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    char* name = ptsname(master_);
    slavePath_ = name ? name : "";
    // Held open so the terminal and its modes outlive the child.
    slave_ = open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~PtyChild() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {master_, slave_, report_}) {
      if (fd >= 0) close(fd);
    }
  }
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  // Reads until `needle` shows (in what was read since `from`) or the time is up.
  bool ReadUntil(std::string_view needle, size_t from = 0,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (out_.find(needle, from) != std::string::npos) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pump(static_cast<int>(std::min<int64_t>(left.count(), 100)));
    }
  }
  // Takes whatever arrives for `ms` milliseconds.
  void Drain(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) pump(20);
  }
  const std::string& Output() const { return out_; }
  void Write(std::string_view s) { EXPECT_EQ(write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

  // The exit code, or minus the signal that ended the child; -1000 on time-out.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        ended_ = true;
        Drain(50);
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return -WTERMSIG(status);
      }
      pump(20);
    }
    return -1000;
  }
  // All the child reported (read once it has ended).
  std::string Report() {
    std::string s;
    char buf[1024];
    ssize_t n;
    while ((n = read(report_, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }
  // `stty -g` of the child's terminal, asked from outside.
  std::string Stty() const {
    RunResult r = Run({"stty", "-g", "-F", slavePath_});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    return r.Stdout;
  }
  pid_t pid() const { return pid_; }

 private:
  void pump(int ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return;
    char buf[4096];
    ssize_t n;
    while ((n = read(master_, buf, sizeof buf)) > 0) out_.append(buf, static_cast<size_t>(n));
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int slave_ = -1;
  int report_ = -1;
  bool ended_ = false;
  std::string slavePath_;
  std::string out_;
};

// Blocks the child until the test writes a line (the terminal is still in its
// first modes, so the test can take them).
inline void WaitForGo() {
  char c;
  while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
  }
}

inline void Report(int fd, const std::string& line) {
  std::string s = line + "\n";
  [[maybe_unused]] ssize_t n = write(fd, s.data(), s.size());
}

}  // namespace tolvane::testing
