/*
 * Implements the helpers that tests use to isolate themselves and to run outside programs. TempDir
 * and ScopedEnv undo their work in their destructors, and ScopedHome combines the two. Run is the
 * centre: it starts a child with its own pipes and process group, feeds and drains it in one poll
 * loop until both outputs close or time runs out, then reaps it. RunInPrivateKeyring builds on it,
 * using RequireProgram for its checks and PrivateSessionEnv for the child's environment.
 */
#include "support/support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/file.h"

extern char** environ;

namespace tolvane::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tolvane-test-XXXXXX";
  // mkdtemp overwrites the X characters in place, so it needs a writable, zero-terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) {
    // path_ stays empty on failure, which tells the destructor that there is nothing to remove.
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  if (!path_.empty()) (void)base::RemoveAll(path_);
}

std::string TempDir::File(const std::string& name) const { return path_ + "/" + name; }

ScopedEnv::~ScopedEnv() {
  // Undoing in reverse matters when a name was set twice. With A=1, Set(A, 2) and Set(A, 3) save 1
  // and then 2; going backwards restores 2 and finally 1.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::Set(const std::string& name, std::optional<std::string> value) {
  const char* old = std::getenv(name.c_str());
  // The old value is copied at once, because the setenv below may invalidate the pointer from
  // getenv.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

ScopedHome::ScopedHome() {
  env_.Set("TOLVANE_HOME", dir_.path());
  env_.Set("XDG_CONFIG_HOME", dir_.path());
}

namespace {

std::string findOnPath(const std::string& program) {
  // A name with a slash is taken as a path and PATH is not searched, as in a shell.
  if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0 ? program : "";
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // An empty PATH entry stands for the current folder.
    std::string p = (dir.empty() ? "." : dir) + "/" + program;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

}  // namespace

// A program that cannot be started leaves ExitCode at -1 and the reason in Error; no test failure
// is recorded here.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts) {
  RunResult res;
  if (argv.empty()) {
    res.Error = "no program";
    return res;
  }
  std::string exe = findOnPath(argv[0]);
  if (exe.empty()) {
    res.Error = argv[0] + ": not found";
    return res;
  }
  int in[2], out[2], err[2];
  // Close-on-exec leaves the child only the copies made by dup2. If it also inherited the write
  // end of its own stdin, it would never see end of file there.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    res.Error = std::strerror(errno);
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!opts.Dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.Dir.c_str());

  // Merging through a map gives each name one entry, with the options overriding the inherited
  // value or, for nullopt, erasing it.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : opts.Env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> envStrs;
  for (const auto& [k, v] : env) envStrs.push_back(k + "=" + v);
  // These arrays point into envStrs and argCopy, so both must be complete before the pointers are
  // taken: a later push_back could move the strings.
  std::vector<char*> envp, args;
  for (auto& s : envStrs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (auto& s : argCopy) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child leads a new process group whose ID is its pid, so the kill(-pid) on time-out also
  // reaches the children it started in that group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop the child's ends; while it held a write end of the output pipes, they
  // would never report end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    res.Error = std::strerror(rc);
    return res;
  }
  // If the child exits without reading its input, the write below then fails with EPIPE instead of
  // killing the test program. The setting is process-wide and stays after Run returns.
  signal(SIGPIPE, SIG_IGN);
  size_t inOff = 0;
  int inFd = in[1];
  if (opts.Stdin.empty()) {
    close(inFd);
    inFd = -1;
  } else {
    // A blocking write of a large input could hang while the child itself waits for its output to
    // be read.
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + opts.Timeout;
  int outFd = out[0], errFd = err[0];
  // The loop waits for end of file on both outputs, not for the child's exit, so a background
  // process that keeps them open holds it until the deadline.
  while (outFd >= 0 || errFd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.TimedOut = true;
      kill(-pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    int iOut = -1, iErr = -1, iIn = -1;
    if (outFd >= 0) iOut = n, fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) iErr = n, fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) iIn = n, fds[n++] = {inFd, POLLOUT, 0};
    // Each wait is capped at one second and at the time left: 250 ms left means waiting 250 ms at
    // most. An interrupted poll leaves revents at zero, so the round does nothing.
    int pr = poll(fds, n, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (pr < 0 && errno != EINTR) break;
    char buf[65536];
    auto drain = [&](int idx, int& fd, std::string& dst) {
      // A closed pipe may report POLLHUP without POLLIN; the read then returns 0, and setting fd
      // to -1 takes the pipe out of the next round.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) {
        dst.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(fd);
        fd = -1;
      }
    };
    drain(iOut, outFd, res.Stdout);
    drain(iErr, errFd, res.Stderr);
    if (iIn >= 0 && (fds[iIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(inFd, opts.Stdin.data() + inOff, opts.Stdin.size() - inOff);
      if (w > 0) inOff += static_cast<size_t>(w);
      // On a real error, such as EPIPE, the rest of the input counts as sent, so the pipe is
      // closed below and output is still collected.
      if (w < 0 && errno != EAGAIN && errno != EINTR) inOff = opts.Stdin.size();
      if (inOff >= opts.Stdin.size()) {
        close(inFd);
        inFd = -1;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal, or one that timed out, keeps ExitCode at -1.
  if (!res.TimedOut && WIFEXITED(status)) res.ExitCode = WEXITSTATUS(status);
  return res;
}

namespace {

// The packages scripts/setup.sh installs: the words of its packages=( ... ) and
// of each packages+=( ... ), comments left out (as cmake/check_packages.cmake reads them).
const std::set<std::string>& setupPackages() {
  // The script is parsed once per process, on first use.
  static const std::set<std::string> listed = [] {
    std::set<std::string> out;
    std::istringstream in(ReadText(SourceDir() + "/scripts/setup.sh"));
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
      line = line.substr(0, line.find('#'));
      bool one = false;
      if (line.starts_with("packages=(")) {
        inside = true;
        line.erase(0, 10);
      } else if (size_t at = line.find("packages+=("); at != std::string::npos) {
        one = true;
        // The marker is 11 characters long. For "packages+=(a b)", at is 0 and the bracket is at
        // 14, so 3 characters are taken: "a b".
        line = line.substr(at + 11, line.find(')', at) - at - 11);
      } else if (!inside) {
        continue;
      }
      // Words before the closing bracket still count, even on the line that opened the list.
      if (size_t close = line.find(')'); !one && close != std::string::npos) {
        line.erase(close);
        inside = false;
      }
      std::istringstream words(line);
      for (std::string w; words >> w;) out.insert(w);
    }
    return out;
  }();
  return listed;
}

}  // namespace

std::string RequireProgram(const std::string& program, const std::string& package) {
  // A package installed by hand must not hide a missing install step.
  if (!setupPackages().contains(package)) {
    ADD_FAILURE() << "the Debian package " << package << " (of " << program
                  << ") is not in scripts/setup.sh's packages list";
    return "";
  }
  std::string p = findOnPath(program);
  if (p.empty()) {
    ADD_FAILURE() << program << " is not installed: scripts/setup.sh should install the Debian package "
                  << package;
  }
  return p;
}

std::string SourceDir() { return TOLVANE_SOURCE_DIR; }
std::string DataPath(const std::string& name) { return SourceDir() + "/tests/data/" + name; }
std::string BuiltProgram(const std::string& relPath) { return std::string(TOLVANE_BINARY_DIR) + "/" + relPath; }

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened yields an empty string and no test failure.
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteText(const std::string& path, const std::string& text, int mode) {
  auto st = base::WriteFile(path, text, static_cast<mode_t>(mode));
  if (!st) ADD_FAILURE() << st.error().Message();
}

std::string SelfExe() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

RunOptions PrivateSessionEnv(const TempDir& tmp, const std::string& innerVar, const std::string& which,
                             std::chrono::seconds timeout) {
  RunOptions o;
  std::string run = tmp.File("run");
  (void)base::MkdirAll(run, 0700);
  o.Env = {{innerVar, which},
           {"HOME", tmp.path()},
           {"XDG_RUNTIME_DIR", run},
           {"XDG_DATA_HOME", tmp.File("data")},
           {"XDG_CONFIG_HOME", tmp.File("config")},
           {"TOLVANE_HOME", std::nullopt},
           {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
           {"DISPLAY", std::nullopt},
           {"WAYLAND_DISPLAY", std::nullopt}};
  o.Timeout = timeout;
  return o;
}

RunResult RunInPrivateKeyring(const TempDir& tmp, const std::string& innerVar, const std::string& test,
                              std::chrono::seconds timeout) {
  // These checks record failures but do not stop the run that follows.
  RequireProgram("dbus-run-session", "dbus");
  RequireProgram("gnome-keyring-daemon", "gnome-keyring");
  RequireProgram("secret-tool", "libsecret-tools");
  // The shell receives SelfExe() as $0. The && starts the test program only if the keyring daemon
  // command succeeded, and exec puts it in the shell's place.
  return Run({"dbus-run-session", "--", "sh", "-c",
              "echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec \"$0\" "
              "--gtest_filter=" + test,
              SelfExe()},
             PrivateSessionEnv(tmp, innerVar, "1", timeout));
}

// The exit code is dropped, and standard output comes first whatever the order of printing. A
// program that did not start gives an empty string.
std::string SecretTool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"secret-tool"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = Run(argv);
  return r.Stdout + r.Stderr;
}

}  // namespace tolvane::testing
