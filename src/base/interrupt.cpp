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
  // Atomic, so that a handler acting without that thread can read them.
  std::atomic<const std::string*> slots[kSlots] = {};
  std::atomic<bool> landed{false};
  std::atomic<bool> interrupted{false};
  std::atomic<bool> installed{false};
  // A thread acts on the signals (there is something to say on one); without
  // it the handler acts itself, with calls that are safe in a handler.
  std::atomic<bool> helper{false};
  // For the handler that acts itself: signals taken; threads changing the
  // slots or landing a file; handlers about to end the process (a count, as
  // one on another thread may look and step back meanwhile); a signal that
  // came while a thread was busy, for the last one to leave to act on.
  std::atomic<int> taken{0};
  std::atomic<int> busy{0};
  std::atomic<int> acting{0};
  std::atomic<bool> deferred{false};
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
  for (auto& slot : s.slots) {
    if (const std::string* p = slot.exchange(nullptr)) ::unlink(p->c_str());
  }
  restoreTerminal(s);
  if (s.onInterrupt) s.onInterrupt();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(s.exitCode);
}

// The handler's own way of acting: no lock, no allocation, no stdio. A thread
// busy with the slots or a landing finishes first and acts when it leaves.
void actInHandler(State& s) {
  s.interrupted = true;
  const int taken = s.taken.fetch_add(1) + 1;
  s.deferred = true;
  s.acting.fetch_add(1);
  if (s.busy.load() > 0) {
    s.acting.fetch_sub(1);
    return;
  }
  // Nobody is busy, so the signal is ours to act on, unless a thread leaving
  // took it between the two loads.
  if (!s.deferred.exchange(false) || (s.landed && taken == 1)) {
    s.acting.fetch_sub(1);
    return;
  }
  for (auto& slot : s.slots) {
    if (const std::string* p = slot.load()) ::unlink(p->c_str());
  }
  restoreTerminal(s);
  ::_exit(s.exitCode);
}

void onSignal(int sig) {
  int saved = errno;
  State& s = state();
  if (!s.helper.load()) {
    actInHandler(s);
    errno = saved;
    return;
  }
  char c = static_cast<char>(sig);
  ssize_t n;
  do {
    n = ::write(s.wake[1], &c, 1);
  } while (n < 0 && errno == EINTR);
  errno = saved;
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

// Around every change of the slots and every landing, for the handler that
// acts itself: it never reads a slot while one changes, and one that is ending
// the process is left to end it.
void enterBusy(State& s) {
  s.busy.fetch_add(1);
  while (s.acting.load() > 0) {
  }
}

void leaveBusy(State& s) {
  if (s.busy.fetch_sub(1) == 1 && s.deferred.exchange(false)) act(s, s.taken.load());
}

}  // namespace

void InstallInterruptHandlers(int exitCode, std::function<void()> onInterrupt) {
  State& s = state();
  if (!s.installed.exchange(true)) {
    s.exitCode = exitCode;
    if (::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &s.modes) == 0) s.haveModes = true;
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
  // Something to say on a signal needs a thread to say it from, and only then
  // is one started: a run without one stays on its own thread.
  if (!onInterrupt || s.helper.load()) return;
  if (::pipe2(s.wake, O_CLOEXEC) != 0) return;
  s.onInterrupt = std::move(onInterrupt);
  std::thread(serve, std::ref(s)).detach();
  s.helper = true;
}

bool Interrupted() { return state().interrupted.load(); }

namespace interrupt {

namespace {
int registerLocked(State& s, const std::string* path) {
  for (int i = 0; i < kSlots; ++i) {
    if (!s.slots[i].load()) {
      s.slots[i] = path;
      return i;
    }
  }
  return -1;  // more open at once than slots: that one is only removed by its owner
}
}  // namespace

int RegisterTemp(const std::string* path) {
  State& s = state();
  enterBusy(s);
  int slot;
  {
    std::lock_guard lk(s.mu);
    slot = registerLocked(s, path);
  }
  leaveBusy(s);
  return slot;
}

void UnregisterTemp(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  State& s = state();
  enterBusy(s);
  {
    std::lock_guard lk(s.mu);
    s.slots[slot] = nullptr;
  }
  leaveBusy(s);
}

CommitSection::CommitSection() {
  enterBusy(state());
  state().mu.lock();
  refused_ = state().interrupted.load();
}

CommitSection::~CommitSection() {
  state().mu.unlock();
  leaveBusy(state());
}

void CommitSection::Landed() { state().landed = true; }

int CommitSection::Register(const std::string* path) { return registerLocked(state(), path); }

void CommitSection::Forget(int slot) {
  if (slot >= 0 && slot < kSlots) state().slots[slot] = nullptr;
}

}  // namespace interrupt
}  // namespace tolvane::base
