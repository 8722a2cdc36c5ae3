#include "base/interrupt.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

namespace tolvane::base {

namespace {

constexpr int kSlots = 64;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

struct State {
  // Guards the slots and the moment a commit lands, against the thread that
  // acts on a signal.
  std::mutex mu;
  const std::string* slots[kSlots] = {};
  bool landed = false;
  std::atomic<bool> interrupted{false};
  std::atomic<bool> installed{false};
  int wake[2] = {-1, -1};
  int exitCode = 1;
  std::function<void()> onInterrupt;
  bool haveModes = false;
  termios modes{};
};

// Never destroyed: the signal thread may still use it while the process exits.
State& state() {
  static State* s = new State();
  return *s;
}

void onSignal(int sig) {
  int saved = errno;
  char c = static_cast<char>(sig);
  ssize_t n;
  do {
    n = ::write(state().wake[1], &c, 1);
  } while (n < 0 && errno == EINTR);
  errno = saved;
}

// Puts back the terminal modes found at start (a prompt or a screen may have
// switched echo or canonical mode off), but only from the foreground: a
// background job would be stopped by SIGTTOU.
void restoreTerminal(State& s) {
  if (!s.haveModes || ::tcgetpgrp(STDIN_FILENO) != ::getpgrp()) return;
  termios now{};
  if (::tcgetattr(STDIN_FILENO, &now) != 0) return;
  if (now.c_lflag == s.modes.c_lflag && now.c_iflag == s.modes.c_iflag && now.c_oflag == s.modes.c_oflag) return;
  (void)::tcsetattr(STDIN_FILENO, TCSANOW, &s.modes);
}

void act(State& s, int taken) {
  std::unique_lock lk(s.mu);
  s.interrupted = true;
  // The work's result is on disk already: let the run report it. A second
  // signal ends it all the same.
  if (s.landed && taken == 1) return;
  for (const std::string*& p : s.slots) {
    if (p) ::unlink(p->c_str());
    p = nullptr;
  }
  restoreTerminal(s);
  if (s.onInterrupt) s.onInterrupt();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(s.exitCode);
}

void serve(State& s) {
  int taken = 0;
  while (true) {
    char c;
    ssize_t n = ::read(s.wake[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    act(s, ++taken);
  }
}

}  // namespace

void InstallInterruptHandlers(int exitCode, std::function<void()> onInterrupt) {
  State& s = state();
  if (s.installed.exchange(true)) return;
  if (::pipe2(s.wake, O_CLOEXEC) != 0) return;
  s.exitCode = exitCode;
  s.onInterrupt = std::move(onInterrupt);
  if (::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &s.modes) == 0) s.haveModes = true;
  std::thread(serve, std::ref(s)).detach();
  for (int sig : kSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;  // nohup, background jobs
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(sig, &sa, nullptr);
  }
}

bool Interrupted() { return state().interrupted.load(); }

namespace interrupt {

namespace {
int registerLocked(State& s, const std::string* path) {
  for (int i = 0; i < kSlots; ++i) {
    if (!s.slots[i]) {
      s.slots[i] = path;
      return i;
    }
  }
  return -1;  // more open at once than slots: that one is only removed by its owner
}
}  // namespace

int RegisterTemp(const std::string* path) {
  State& s = state();
  std::lock_guard lk(s.mu);
  return registerLocked(s, path);
}

void UnregisterTemp(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  State& s = state();
  std::lock_guard lk(s.mu);
  s.slots[slot] = nullptr;
}

CommitSection::CommitSection() {
  state().mu.lock();
  refused_ = state().interrupted.load();
}

CommitSection::~CommitSection() { state().mu.unlock(); }

void CommitSection::Landed() { state().landed = true; }

int CommitSection::Register(const std::string* path) { return registerLocked(state(), path); }

void CommitSection::Forget(int slot) {
  if (slot >= 0 && slot < kSlots) state().slots[slot] = nullptr;
}

}  // namespace interrupt
}  // namespace tolvane::base
