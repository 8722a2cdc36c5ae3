// Raw mode and the signal handlers of a running screen. The handlers only use
// async-signal-safe calls (tcsetattr, write, sigaction, sigprocmask, raise) on
// state prepared before they were installed.

#include "tui/terminal.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "tui/tui.h"

namespace tolvane::tui {

bool WindowSize(int fd, int& width, int& height) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return false;
  width = ws.ws_col;
  height = ws.ws_row;
  return true;
}

namespace internal {

namespace {

constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kAltOn = "\x1b[?1049h";
constexpr std::string_view kAltOff = "\x1b[?1049l";

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGTSTP, SIGCONT, SIGWINCH};
constexpr size_t kNumSignals = sizeof kSignals / sizeof kSignals[0];

// What the handlers read. Written before they are installed, except the erase
// sequence, which the loop swaps between two buffers.
struct State {
  std::atomic<bool> active{false};
  int inFd = -1;
  int outFd = -1;
  int wakeFd = -1;
  bool alt = false;
  bool raw = false;
  termios saved{};
  termios rawModes{};
  std::atomic<bool> rawOn{false};
  std::atomic<bool> erased{false};
  char erase[2][128] = {};
  std::atomic<size_t> eraseLen[2] = {0, 0};
  std::atomic<int> eraseIdx{0};
  struct sigaction old[kNumSignals] = {};
};

State g;

void rawWrite(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}
void rawWrite(int fd, std::string_view s) { rawWrite(fd, s.data(), s.size()); }

bool foreground(int fd) { return tcgetpgrp(fd) == getpgrp(); }

int slotOf(int sig) {
  for (size_t i = 0; i < kNumSignals; ++i) {
    if (kSignals[i] == sig) return static_cast<int>(i);
  }
  return -1;
}

// Leaves the terminal as it was found: modes, the drawn lines, the cursor.
void restoreForSignal() {
  if (g.rawOn.exchange(false)) tcsetattr(g.inFd, TCSANOW, &g.saved);
  int idx = g.eraseIdx.load();
  rawWrite(g.outFd, g.erase[idx], g.eraseLen[idx].load());
  g.erased = true;
  rawWrite(g.outFd, kShowCursor);
  if (g.alt) rawWrite(g.outFd, kAltOff);
}

void takeUpAgain() {
  if (g.alt) rawWrite(g.outFd, kAltOn);
  rawWrite(g.outFd, kHideCursor);
  if (g.raw && foreground(g.inFd) && tcsetattr(g.inFd, TCSANOW, &g.rawModes) == 0) g.rawOn = true;
}

void onSignal(int sig) {
  int savedErrno = errno;
  switch (sig) {
    case SIGWINCH:
      rawWrite(g.wakeFd, "W", 1);
      break;
    case SIGCONT:
      takeUpAgain();
      rawWrite(g.wakeFd, "C", 1);
      break;
    case SIGTSTP: {
      restoreForSignal();
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      struct sigaction mine {};
      sigaction(SIGTSTP, &dfl, &mine);
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGTSTP);
      sigprocmask(SIG_UNBLOCK, &set, nullptr);
      raise(SIGTSTP);  // stops here, unless the process group is orphaned
      sigaction(SIGTSTP, &mine, nullptr);
      // Continued (SIGCONT's handler did this already) or never stopped: take
      // the terminal up again either way.
      takeUpAgain();
      rawWrite(g.wakeFd, "C", 1);
      break;
    }
    default: {
      // SIGINT, SIGTERM: restore, then let the earlier disposition act once the
      // handler returns (by default the process ends by this signal).
      restoreForSignal();
      int slot = slotOf(sig);
      if (slot >= 0) sigaction(sig, &g.old[slot], nullptr);
      raise(sig);
      break;
    }
  }
  errno = savedErrno;
}

}  // namespace

void writeAll(int fd, std::string_view s) { rawWrite(fd, s); }

base::Result<std::unique_ptr<TerminalSession>> TerminalSession::Begin(int inFd, int outFd, bool altScreen,
                                                                     int wakeFd) {
  if (g.active.exchange(true)) return base::Fail(std::string("another terminal screen is running"));
  std::unique_ptr<TerminalSession> s(new TerminalSession());
  g.inFd = inFd;
  g.outFd = outFd;
  g.wakeFd = wakeFd;
  g.alt = altScreen;
  g.raw = false;
  g.eraseLen[0] = g.eraseLen[1] = 0;
  g.eraseIdx = 0;
  g.erased = false;
  // Raw mode only on a terminal of which we are the foreground: a background
  // job that changed the modes would be stopped by SIGTTOU.
  if (inFd >= 0 && isatty(inFd) == 1 && foreground(inFd) && tcgetattr(inFd, &g.saved) == 0) {
    g.rawModes = g.saved;
    g.rawModes.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    g.rawModes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    g.rawModes.c_cflag |= CS8;
    g.rawModes.c_cc[VMIN] = 1;
    g.rawModes.c_cc[VTIME] = 0;
    g.raw = true;
  }
  for (size_t i = 0; i < kNumSignals; ++i) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(kSignals[i], &sa, &g.old[i]);
    // A signal the process was told to ignore stays ignored (nohup, jobs of a
    // non-interactive shell).
    if (g.old[i].sa_handler == SIG_IGN && kSignals[i] != SIGWINCH && kSignals[i] != SIGCONT) {
      sigaction(kSignals[i], &g.old[i], nullptr);
    }
  }
  if (g.raw) {
    if (tcsetattr(inFd, TCSANOW, &g.rawModes) != 0) {
      g.raw = false;
    } else {
      g.rawOn = true;
    }
  }
  s->raw_ = g.raw;
  if (altScreen) rawWrite(outFd, kAltOn);
  rawWrite(outFd, kHideCursor);
  return s;
}

void TerminalSession::setEraseSequence(std::string_view seq) {
  int next = 1 - g.eraseIdx.load();
  size_t n = std::min(seq.size(), sizeof g.erase[next]);
  memcpy(g.erase[next], seq.data(), n);
  g.eraseLen[next] = n;
  g.eraseIdx = next;
}

bool TerminalSession::takeErased() { return g.erased.exchange(false); }

TerminalSession::~TerminalSession() {
  if (g.rawOn.exchange(false)) tcsetattr(g.inFd, TCSANOW, &g.saved);
  rawWrite(g.outFd, kShowCursor);
  if (g.alt) rawWrite(g.outFd, kAltOff);
  for (size_t i = 0; i < kNumSignals; ++i) sigaction(kSignals[i], &g.old[i], nullptr);
  g.active = false;
}

}  // namespace internal
}  // namespace tolvane::tui
