/*
 * Reads facts about processes from /proc, and starts, waits for and kills children. The queries
 * build a /proc/PID path and cut one field out of what it yields, so an answer can be stale once
 * returned; the snapshot runs the parent and name queries over every numeric directory. Start
 * turns a Command into posix_spawn arguments and hands back a Child that owns the pid. A positive
 * pid means the child is still to be reaped; a successful wait, a move or a release sets it to -1,
 * and the destructor then does nothing.
 */
#include "platform/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/file.h"
#include "base/format.h"

extern char** environ;

namespace tolvane::platform {

namespace {

// /proc/PID/cmdline is bounded by the kernel's argument limit; this is well above it.
constexpr size_t kMaxProcFile = 4 << 20;

std::string procPath(pid_t pid, const char* leaf) { return base::Sprintf("/proc/%d/%s", static_cast<int64_t>(pid), leaf); }

// Reads until read() returns 0 instead of asking for the size first, because files under /proc/PID
// report a size of zero.
base::Result<std::string> readProcFile(pid_t pid, const char* leaf) {
  std::string path = procPath(pid, leaf);
  auto f = base::File::Open(path, O_RDONLY);
  if (!f) return base::Fail(f.error());
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(f->fd(), buf, sizeof(buf));
    if (n < 0) {
      // A signal arrived before any byte was read, so nothing is lost by trying again.
      if (errno == EINTR) continue;
      return base::Fail(base::PathErr("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxProcFile) return base::Errorf("read %s: larger than %d bytes", path, kMaxProcFile);
  }
  return out;
}

// The whole text must be a positive number: "1234" gives 1234, while "self", "12a", "0" and a
// number too big for pid_t give nullopt.
std::optional<pid_t> parsePid(std::string_view s) {
  pid_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

// Gives "" when both sources fail, as when the process has ended. The comm fallback can be a
// shortened name, since the kernel keeps only 15 characters of it.
std::string exeName(pid_t pid) {
  if (auto path = ProcessImagePath(pid)) {
    std::string_view p = *path;
    // The kernel adds this 10-character suffix when the executable was unlinked while running:
    // "/usr/bin/foo (deleted)" becomes "foo".
    if (p.ends_with(" (deleted)")) p.remove_suffix(10);
    return std::string(p.substr(p.rfind('/') + 1));
  }
  auto comm = readProcFile(pid, "comm");
  if (!comm) return "";
  std::string c = *comm;
  if (!c.empty() && c.back() == '\n') c.pop_back();
  return c;
}

}  // namespace

base::Result<std::string> ProcessImagePath(pid_t pid) {
  std::string link = procPath(pid, "exe");
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return base::Fail(base::PathErr("readlink", link, errno));
  // readlink cuts a long target silently and adds no NUL, so a completely filled buffer counts as
  // cut off. The longest target accepted is 4095 bytes.
  if (static_cast<size_t>(n) >= buf.size()) return base::Errorf("readlink %s: target too long", link);
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// A kernel thread or a zombie has an empty cmdline, which gives an empty list and no error.
base::Result<std::vector<std::string>> ProcessArgs(pid_t pid) {
  auto raw = readProcFile(pid, "cmdline");
  if (!raw) return base::Fail(raw.error());
  std::vector<std::string> args;
  std::string_view rest = *raw;
  // Each argument ends with a NUL; a process that rewrote its arguments may leave
  // the last one unterminated.
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    // "sh\0-c\0\0" gives "sh", "-c" and "": an empty argument is kept, and the final NUL adds no
    // extra one. With no NUL left, substr takes all of the rest.
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return args;
}

base::Result<pid_t> ProcessParent(pid_t pid) {
  auto stat = readProcFile(pid, "stat");
  if (!stat) return base::Fail(stat.error());
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so look
  // after the last ')'.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return base::Errorf("/proc/%d/stat: malformed", static_cast<int64_t>(pid));
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // " S 1234 ..."
  size_t a = rest.find_first_not_of(' ');
  if (a == std::string_view::npos) return base::Errorf("/proc/%d/stat: malformed", static_cast<int64_t>(pid));
  size_t b = rest.find(' ', a);
  if (b == std::string_view::npos) return base::Errorf("/proc/%d/stat: malformed", static_cast<int64_t>(pid));
  // For "42 (sh) S 7 42", rest is " S 7 42", a is 1 and b is 2, so tail is "7 42" and the parent
  // is 7.
  std::string_view tail = rest.substr(b + 1);
  std::string_view ppidText = tail.substr(0, tail.find(' '));
  // Zero is a valid result here, unlike in parsePid: process 1 has parent 0.
  pid_t ppid = 0;
  auto [p, ec] = std::from_chars(ppidText.data(), ppidText.data() + ppidText.size(), ppid);
  if (ec != std::errc() || p != ppidText.data() + ppidText.size()) {
    return base::Errorf("/proc/%d/stat: malformed parent", static_cast<int64_t>(pid));
  }
  return ppid;
}

base::Result<uid_t> ProcessUID(pid_t pid) {
  auto status = readProcFile(pid, "status");
  if (!status) return base::Fail(status.error());
  // "Uid:\t<real>\t<effective>\t<saved>\t<fs>"
  size_t at = status->find("\nUid:");
  if (at == std::string::npos) return base::Errorf("/proc/%d/status: no Uid line", static_cast<int64_t>(pid));
  // Skips the 5 characters of "\nUid:". Searching with the newline ties the match to the start of
  // a line.
  std::string_view rest = std::string_view(*status).substr(at + 5);
  size_t a = rest.find_first_not_of(" \t");
  if (a == std::string_view::npos) return base::Errorf("/proc/%d/status: malformed Uid", static_cast<int64_t>(pid));
  rest = rest.substr(a);
  std::string_view text = rest.substr(0, rest.find_first_of(" \t\n"));
  uid_t uid = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  if (ec != std::errc() || p != text.data() + text.size()) {
    return base::Errorf("/proc/%d/status: malformed Uid", static_cast<int64_t>(pid));
  }
  return uid;
}

base::Result<std::vector<ProcessEntry>> ProcessSnapshot() {
  DIR* d = ::opendir("/proc");
  if (!d) return base::Fail(base::PathErr("open", "/proc", errno));
  // Identifiers are gathered first and the directory closed before any process is examined.
  std::vector<pid_t> pids;
  while (dirent* e = ::readdir(d)) {
    if (auto pid = parsePid(e->d_name)) pids.push_back(*pid);
  }
  ::closedir(d);
  std::sort(pids.begin(), pids.end());
  std::vector<ProcessEntry> out;
  out.reserve(pids.size());
  for (pid_t pid : pids) {
    auto ppid = ProcessParent(pid);
    if (!ppid) continue;  // ended meanwhile
    // A process that ends after its parent was read still gets an entry, possibly with an empty
    // name.
    out.push_back({pid, *ppid, exeName(pid)});
  }
  return out;
}

// ---- children ----

namespace {

void killAndReap(pid_t pid) {
  // For kill, 0 means the caller's whole process group and -1 every process it may signal, so an
  // empty Child must never get that far.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  // Blocks until the killed child is reaped, so no zombie stays behind. An error other than EINTR
  // ends the loop.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Child& Child::operator=(Child&& o) noexcept {
  // The child held so far is killed before the new one is taken over; without this test,
  // self-assignment would kill the child being kept.
  if (this != &o) {
    killAndReap(pid_);
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

Child::~Child() { killAndReap(pid_); }

base::Result<int> Child::WaitStatus() {
  if (pid_ <= 0) return base::Errorf("wait: no child");
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &status, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return base::Errorf("wait %d: %s", static_cast<int64_t>(pid_), std::strerror(errno));
  // Once reaped, the number may be reused by an unrelated process, so it is dropped at once. A
  // failed wait keeps it.
  pid_ = -1;
  return status;
}

base::Result<int> Child::Wait() {
  auto st = WaitStatus();
  if (!st) return base::Fail(st.error());
  int status = *st;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Only sends the signal. The child still has to be waited for, and its pid stays reserved until
// then.
base::Status Child::Kill(int sig) {
  if (pid_ <= 0) return base::Errorf("kill: no child");
  if (::kill(pid_, sig) != 0) return base::Errorf("kill %d: %s", static_cast<int64_t>(pid_), std::strerror(errno));
  return {};
}

// Reaping becomes the caller's concern; the destructor will no longer touch the process.
pid_t Child::Release() {
  pid_t p = pid_;
  pid_ = -1;
  return p;
}

base::Result<Child> Start(const Command& cmd) {
  if (cmd.Path.empty()) return base::Errorf("start: no program");
  std::vector<std::string> args = cmd.Args.empty() ? std::vector<std::string>{cmd.Path} : cmd.Args;
  std::vector<char*> argv;
  // Pointers are taken only once args is complete, since growing the vector would move the
  // strings. args must outlive the spawn call.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy;
  std::vector<char*> envp;
  if (cmd.Env) {
    envCopy = *cmd.Env;
    for (auto& e : envCopy) envp.push_back(e.data());
    // An Env holding no entries yields just this terminator, an empty environment, which differs
    // from nullopt.
    envp.push_back(nullptr);
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  const int fds[3] = {cmd.Stdin, cmd.Stdout, cmd.Stderr};
  for (int i = 0; i < 3; i++) {
    if (fds[i] >= 0) {
      // The duplicate lacks the close-on-exec flag, so the child keeps it even when the caller's
      // descriptor is close-on-exec.
      posix_spawn_file_actions_adddup2(&fa, fds[i], i);
    } else {
      posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // Runs in the child before exec, so a relative Path containing '/' is resolved against Dir.
  if (!cmd.Dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.Dir.c_str());

  // Blocked and ignored signals survive exec. An empty mask and default actions keep our own
  // signal setup from leaking into the child.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (cmd.Attrs && (cmd.Attrs->HideWindow || (cmd.Attrs->CreationFlags & (kCreateNoWindow | kDetachedProcess)))) {
    flags |= POSIX_SPAWN_SETSID;
  }
  // The mask and the default set have no effect unless their flags are set here.
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = 0;
  char** env = cmd.Env ? envp.data() : environ;
  bool search = cmd.Path.find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, cmd.Path.c_str(), &fa, &attr, argv.data(), env)
                  : posix_spawn(&pid, cmd.Path.c_str(), &fa, &attr, argv.data(), env);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return base::Errorf("start %s: %s", cmd.Path, std::strerror(rc));
  return Child(pid);
}

}  // namespace tolvane::platform
