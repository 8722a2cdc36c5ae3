// The git runner: every configuration read and write, the top-level lookup and
// the author identity, each one git child run with a time limit.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/format.h"
#include "base/strings.h"
#include "drivers/git/internal.h"
#include "internal/childproc/childproc.h"

namespace tolvane::drivers::git {

namespace {

// Output beyond this is drained but not kept: configuration values are short.
constexpr size_t kMaxOutput = 4 << 20;

struct Pipe {
  base::File r, w;
};

base::Result<Pipe> makePipe() {
  int fds[2];
  // Close-on-exec keeps these descriptors out of other children started meanwhile; a stray copy of
  // a write end would hold back the end of file that runCommand waits for.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Errorf("pipe: %s", std::strerror(errno));
  return Pipe{base::File(fds[0]), base::File(fds[1])};
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// git's own output is only kept in the error text.
base::Result<RunOutput> runGit(const std::vector<std::string>& args, bool combine = false) {
  return runCommand(hiddenCommand("git", args), combine);
}

}  // namespace

platform::Command hiddenCommand(const std::string& name, const std::vector<std::string>& args) {
  platform::Command cmd;
  cmd.Path = name;
  cmd.Args.push_back(name);
  cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
  cmd.Stdin = -1;
  internal::childproc::Hide(cmd);
  return cmd;
}

// Drains both streams in one poll loop until each ends, then collects the exit code. Reading them
// in turn could deadlock, with the child stuck on a full pipe that nobody reads. A non-zero exit
// is still a successful result, so callers test ExitCode themselves.
base::Result<RunOutput> runCommand(platform::Command cmd, bool combine) {
  auto out = makePipe();
  if (!out) return base::Fail(out.error());
  std::optional<Pipe> err;
  if (!combine) {
    auto p = makePipe();
    if (!p) return base::Fail(p.error());
    err = std::move(*p);
  }
  cmd.Stdout = out->w.fd();
  cmd.Stderr = combine ? out->w.fd() : err->w.fd();
  auto child = platform::Start(cmd);
  // The parent's write ends must go before reading starts: while one is open here, read never
  // reports end of file and the loop would run into the deadline.
  out->w.reset();
  if (err) err->w.reset();
  if (!child) return base::Fail(child.error());

  RunOutput res;
  std::string* sinks[2] = {&res.Stdout, &res.Stderr};
  int fds[2] = {out->r.fd(), err ? err->r.fd() : -1};
  const auto deadline = std::chrono::steady_clock::now() + childTimeout;
  char buf[8192];
  for (;;) {
    pollfd pfd[2];
    nfds_t n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      pfd[n].fd = fds[i];
      pfd[n].events = POLLIN;
      pfd[n].revents = 0;
      which[n++] = i;
    }
    if (n == 0) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      (void)child->Kill();
      (void)child->Wait();
      return base::Errorf("%s did not finish within %s", cmd.Path,
                          base::FormatDuration(std::chrono::duration_cast<base::Duration>(childTimeout)));
    }
    // Waits at most a second at a time. An expired wait sets no revents, so the loop simply comes
    // back to the deadline test.
    int rc = ::poll(pfd, n, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("poll: %s", std::strerror(errno));
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (pfd[k].revents == 0) continue;
      // Leads from the poll slot back to the stream: once stdout has ended, slot 0 stands for
      // stderr, which is index 1.
      int i = which[k];
      ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        fds[i] = -1;
        continue;
      }
      std::string& s = *sinks[i];
      // The cap holds for each stream by itself. With 4,190,208 bytes held and 8,192 read, 4,096
      // are kept and later output is dropped.
      if (s.size() < kMaxOutput) s.append(buf, std::min(static_cast<size_t>(got), kMaxOutput - s.size()));
    }
  }
  auto code = child->Wait();
  if (!code) return base::Fail(code.error());
  res.ExitCode = *code;
  return res;
}

// An unset key, an empty value and a failed git run all give an empty string.
std::string gitConfigGet(const std::string& repo, const std::string& key) {
  auto r = runGit({"-C", repo, "config", "--get", key});
  if (!r || r->ExitCode != 0) return "";
  return trimmed(r->Stdout);
}

// Asks for several keys in one git run through an alternation such as
// ^(tolvane\.key|gpg\.format)$, whose anchors keep tolvane.key from also matching tolvane.keyring.
// Each requested key is in the result, empty if unset. git prints section and variable names in
// lower case, so keys must be passed that way to be found again.
std::map<std::string, std::string> gitConfigGetEach(const std::string& repo, const std::vector<std::string>& keys) {
  std::map<std::string, std::string> out;
  std::string pattern;
  for (const auto& k : keys) {
    out[k] = "";
    std::string quoted;
    for (char c : k) {
      if (c == '.') quoted += '\\';
      quoted += c;
    }
    pattern += (pattern.empty() ? "" : "|") + quoted;
  }
  // -z: "name\nvalue\0" per entry ("name\0" for a key without a value), in the
  // order git reads them, so the last one of a name is the one --get gives.
  auto r = runGit({"-C", repo, "config", "-z", "--get-regexp", "^(" + pattern + ")$"});
  if (!r || r->ExitCode != 0) return out;
  std::string_view rest = r->Stdout;
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t nl = entry.find('\n');
    std::string name(entry.substr(0, nl));
    if (auto it = out.find(name); it != out.end()) {
      it->second = nl == std::string_view::npos ? "" : trimmed(entry.substr(nl + 1));
    }
  }
  return out;
}

std::string gitConfigScope(const std::string& repo, const std::string& key) {
  auto r = runGit({"-C", repo, "config", "--show-scope", "--get", key});
  if (!r || r->ExitCode != 0) return "";
  std::string s = trimmed(r->Stdout);
  // git prints the scope, a tab and the value, so the text is cut at the tab and "global" remains.
  if (size_t tab = s.find('\t'); tab != std::string::npos) s.resize(tab);
  return s;
}

// The repository lookup already covers the global settings, so the second run serves an empty repo
// or a lookup that failed. A key set to an empty value in the repository exits with 0 and ends the
// search there.
std::string gitConfigInherited(const std::string& repo, const std::string& key) {
  if (!repo.empty()) {
    auto r = runGit({"-C", repo, "config", "--get", key});
    if (r && r->ExitCode == 0) return trimmed(r->Stdout);
  }
  auto r = runGit({"config", "--global", "--get", key});
  if (!r || r->ExitCode != 0) return "";
  return trimmed(r->Stdout);
}

base::Status gitConfigSet(const std::string& repo, const std::string& scope, const std::string& key,
                          const std::string& value) {
  // "--" keeps a value that begins with "-" (a key label, a user name) a value.
  auto r = runGit({"-C", repo, "config", scope, "--", key, value}, true);
  if (!r) return base::Errorf("%w: %s", r.error(), "");
  if (r->ExitCode != 0) {
    // The run was combined, so Stdout also holds git's own error text.
    return base::Errorf("%w: %s", base::Error(base::Sprintf("exit status %d", r->ExitCode)), trimmed(r->Stdout));
  }
  return {};
}

base::Status gitConfigUnset(const std::string& repo, const std::string& scope, const std::string& key) {
  auto r = runGit({"-C", repo, "config", scope, "--unset", key}, true);
  // git refuses an absent key with a non-zero exit: nothing to undo.
  if (!r) return base::Errorf("%w: %s", r.error(), "");
  return {};
}

// Gives the one path a repository is recorded under: from /src/app/sub git answers /src/app, so
// Install and Remove agree whichever folder they are called from. An empty repo means the current
// directory.
base::Result<std::string> TopLevel(const std::string& repo) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(repo.empty() ? "." : repo, ec);
  if (ec) return base::Errorf("git: resolve %q: %w", repo, base::Error(ec.message()));
  auto r = runGit({"-C", abs.string(), "rev-parse", "--show-toplevel"});
  if (!r || r->ExitCode != 0) return base::Errorf("git: %q is not a git repository", repo);
  return trimmed(r->Stdout);
}

std::pair<std::string, std::string> AuthorIdentity(const std::string& repo) {
  return {gitConfigInherited(repo, "user.name"), gitConfigInherited(repo, "user.email")};
}

// An exact, lower-case match. An empty string is not valid, which is what sends signFormat on to
// its next source.
bool ValidFormat(std::string_view f) { return f == "openpgp" || f == "x509"; }

}  // namespace tolvane::drivers::git
