// Detached daemons: fork twice, so the daemon is nobody's child but init's, and
// report a failed exec through a close-on-exec pipe.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "internal/childproc/childproc.h"

extern char** environ;

namespace tolvane::internal::childproc {

base::Status StartDetached(const std::string& path, const std::vector<std::string>& args) {
  if (path.empty() || path[0] != '/') return base::Errorf("start %q: not an absolute path", path);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::Errorf("start %s: pipe: %s", path, std::strerror(errno));
  pid_t mid = ::fork();
  if (mid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return base::Errorf("start %s: fork: %s", path, std::strerror(e));
  }
  if (mid == 0) {
    // Only async-signal-safe calls from here to exec: the caller may have threads.
    ::close(report[0]);
    ::setsid();
    pid_t daemon = ::fork();
    if (daemon != 0) ::_exit(daemon < 0 ? 1 : 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &dfl, nullptr);
    if (report[1] != 3) {
      if (::dup3(report[1], 3, O_CLOEXEC) < 0) ::_exit(127);
    }
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    // Whatever the caller left open without close-on-exec stays with it.
    ::close_range(4, ~0U, 0);
    ::execve(path.c_str(), argv.data(), environ);
    int e = errno;
    [[maybe_unused]] ssize_t n = ::write(3, &e, sizeof(e));
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(mid, &status, 0);
  } while (w < 0 && errno == EINTR);
  int execErr = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &execErr, sizeof(execErr));
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A caller that reaps every child itself (or ignores SIGCHLD) leaves no status here.
  if (w == mid && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
    return base::Errorf("start %s: the daemon's process was not created", path);
  }
  if (n == static_cast<ssize_t>(sizeof(execErr))) return base::Errorf("start %s: %s", path, std::strerror(execErr));
  return {};
}

}  // namespace tolvane::internal::childproc
