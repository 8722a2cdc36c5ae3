// Running a child to its end with both output streams read into memory, a
// bound on each, and the caller's context able to stop it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/format.h"
#include "internal/childproc/childproc.h"

namespace tolvane::internal::childproc {

namespace {

// How often a running child's context is looked at: the context has no
// descriptor to wait on.
constexpr int kCancelCheckMillis = 50;
// How long a child sent a gentler signal than SIGKILL may take to end.
constexpr auto kCancelGrace = std::chrono::seconds(30);

struct Pipe {
  base::File r, w;
};

base::Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Errorf("pipe: %s", std::string(std::strerror(errno)));
  return Pipe{base::File(fds[0]), base::File(fds[1])};
}

}  // namespace

base::Result<Captured> RunCaptured(platform::Command cmd, const base::Context& ctx, size_t maxOutput, int cancelSignal) {
  auto out = makePipe();
  if (!out) return base::Fail(out.error());
  auto err = makePipe();
  if (!err) return base::Fail(err.error());
  cmd.Stdout = out->w.fd();
  cmd.Stderr = err->w.fd();
  auto child = platform::Start(cmd);
  // Our copies of the write ends must go, or the reads below never see the end.
  out->w.reset();
  err->w.reset();
  if (!child) return base::Fail(child.error());

  Captured res;
  base::File* readers[2] = {&out->r, &err->r};
  std::string* sinks[2] = {&res.Stdout, &res.Stderr};
  const char* names[2] = {"standard output", "standard error"};
  bool stop = false;
  char buf[16384];
  std::optional<std::chrono::steady_clock::time_point> killAt;
  while (!stop && (readers[0]->valid() || readers[1]->valid())) {
    if (!res.Cancelled && ctx.Done()) {
      res.Cancelled = true;
      if (cancelSignal == SIGKILL) break;
      (void)child->Kill(cancelSignal);
      killAt = std::chrono::steady_clock::now() + kCancelGrace;
    }
    if (killAt && std::chrono::steady_clock::now() >= *killAt) break;
    pollfd pfd[2];
    int which[2];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (!readers[i]->valid()) continue;
      pfd[n] = {readers[i]->fd(), POLLIN, 0};
      which[n++] = i;
    }
    int rc = ::poll(pfd, n, kCancelCheckMillis);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("poll: %s", std::string(std::strerror(errno)));
    }
    for (nfds_t k = 0; k < n && !stop; ++k) {
      if (pfd[k].revents == 0) continue;
      int i = which[k];
      ssize_t got = ::read(readers[i]->fd(), buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        readers[i]->reset();
        continue;
      }
      std::string& s = *sinks[i];
      size_t room = maxOutput - s.size();
      s.append(buf, std::min(static_cast<size_t>(got), room));
      if (static_cast<size_t>(got) > room) {
        res.Overflow = names[i];
        stop = true;
      }
    }
  }
  // A child that is stopped here is killed before anything else: a stream
  // left unread could otherwise hold it blocked on a write forever.
  if ((res.Cancelled && (cancelSignal == SIGKILL || readers[0]->valid() || readers[1]->valid())) ||
      !res.Overflow.empty()) {
    (void)child->Kill(SIGKILL);
  }
  out->r.reset();
  err->r.reset();
  auto status = child->WaitStatus();
  if (!status) return base::Fail(status.error());
  if (WIFEXITED(*status)) {
    res.ExitCode = WEXITSTATUS(*status);
  } else if (WIFSIGNALED(*status)) {
    res.Signal = WTERMSIG(*status);
  }
  return res;
}

}  // namespace tolvane::internal::childproc
