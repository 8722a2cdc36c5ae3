// The GnuPG installations of this machine and the one way GnuPG tools are
// started: without a window, waited for, from a folder that PATH names
// absolutely (never the current folder).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "base/encoding.h"
#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "drivers/gpg/gpg.h"
#include "internal/childproc/childproc.h"
#include "platform/proc.h"

namespace tolvane::drivers::gpg {

namespace {

// What a tool may print before the rest is dropped.
constexpr size_t kMaxToolOutput = 16 << 20;

// stat follows symbolic links, so a link to a program counts. The regular-file test is needed
// because folders usually carry the execute bit too and would pass access().
bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// Owns both ends of a pipe and closes them on any return. Code that closes an end by hand must set
// it to -1, or the destructor would close that number again, perhaps after it was given to another
// file.
struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

}  // namespace

base::Json GPGInstance::ToJSON() const {
  base::Json o = base::Json::object();
  o["binDir"] = BinDir;
  o["homeDir"] = HomeDir;
  o["gpg"] = GPG;
  o["gpgconf"] = GPGConf;
  return o;
}

// Undoes gpgconf's percent escapes, as in "a%3ab" to "a:b". A broken escape anywhere returns the
// whole input unchanged rather than a half-decoded path.
std::string gpgconfDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two digits must follow the percent sign: in "a%3" the sign is at 1 and 1 + 2 reaches the
    // size 3, so the text comes back as it was.
    if (i + 2 >= s.size()) return std::string(s);
    auto hex = base::HexDecode(s.substr(i + 1, 2));
    if (!hex || hex->size() != 1) return std::string(s);
    out += static_cast<char>((*hex)[0]);
    // Skips the two digits; the loop's own step passes the percent sign.
    i += 2;
  }
  return out;
}

std::string cygpathToWindows(std::string_view path) {
  std::string out(path);
  if (out.size() >= 3 && out[0] == '/' && out[2] == '/') {
    char d = static_cast<char>(std::toupper(static_cast<unsigned char>(out[1])));
    if (d >= 'A' && d <= 'Z') out = std::string(1, d) + ":" + out.substr(2);
  }
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// The environment and the home folder are passed in, so the result depends on the arguments alone.
// Unset and empty values are skipped, and no folder is checked for existence.
std::vector<std::string> gpgHomeDirsWindows(const std::function<std::optional<std::string>(std::string_view)>& env,
                                            const std::optional<std::string>& userHome) {
  std::vector<std::string> out;
  for (std::string_view var : {"APPDATA", "LOCALAPPDATA"}) {
    if (auto v = env(var); v && !v->empty()) out.push_back(*v + "\\gnupg");
  }
  if (userHome && !userHome->empty()) out.push_back(*userHome + "\\.gnupg");
  return out;
}

std::vector<std::string> gpgCandidateHomes() { return {}; }

std::vector<std::string> gpgSearchDirs() { return {"/usr/bin", "/usr/local/bin"}; }

// An empty PATH entry means the current folder to a shell, so it is dropped along with relative
// ones: ":bin:/usr/bin" leaves just "/usr/bin".
std::vector<std::string> safePathDirs(std::string_view pathVar) {
  std::vector<std::string> out;
  for (const std::string& d : base::Split(pathVar, ":")) {
    if (d.empty() || d[0] != '/') continue;
    out.push_back(d);
  }
  return out;
}

// The order of `names` outranks the file ending: for gpg and gpg2 it tries gpg.exe, gpg, gpg2.exe,
// gpg2. A relative folder gives "", which keeps the absolute-path rule even for callers that skip
// safePathDirs.
std::string findBinaryIn(const std::string& dir, const std::vector<std::string>& names) {
  if (dir.empty() || dir[0] != '/') return "";
  for (const std::string& n : names) {
    for (const std::string& cand : {base::JoinPath(dir, n + ".exe"), base::JoinPath(dir, n)}) {
      if (isExecutableFile(cand)) return cand;
    }
  }
  return "";
}

std::string lookPath(std::string_view name) {
  for (const std::string& d : safePathDirs(base::LookupEnv("PATH").value_or(""))) {
    if (std::string p = findBinaryIn(d, {std::string(name)}); !p.empty()) return p;
  }
  return "";
}

// PATH comes first, so the fixed folders matter when the daemon runs with a bare or empty PATH.
std::string findGPGConfBin() {
  if (std::string p = lookPath("gpgconf"); !p.empty()) return p;
  for (const std::string& d : gpgSearchDirs()) {
    if (std::string p = findBinaryIn(d, {"gpgconf"}); !p.empty()) return p;
  }
  return "";
}

// Lists PATH hits before the fixed folders, and FindGPG and FindGPGConf take the front entry, so
// this order decides which installation is used. Nothing is cached: a call starts gpgconf again
// for each distinct installation that has one.
std::vector<GPGInstance> FindAllGPG() {
  std::vector<GPGInstance> out;
  std::set<std::string> seen;
  auto probe = [&](const std::string& dir) {
    std::string gpg = findBinaryIn(dir, {"gpg", "gpg2"});
    if (gpg.empty()) return;
    // Duplicates are recognised by the resolved path, so gpg and a gpg2 linked to it count once.
    // If realpath fails, the unresolved path serves as the key.
    char* real = ::realpath(gpg.c_str(), nullptr);
    std::string abs = real ? real : gpg;
    std::free(real);
    if (!seen.insert(abs).second) return;
    GPGInstance inst;
    inst.BinDir = dir;
    inst.GPG = gpg;
    // Taken from the same folder as gpg, so that the home folder asked for below belongs to this
    // installation. It stays empty when that folder has no gpgconf.
    inst.GPGConf = findBinaryIn(dir, {"gpgconf"});
    if (!inst.GPGConf.empty()) {
      if (auto r = runToolCmd(hiddenCommand(inst.GPGConf, {"--list-dirs"}))) {
        for (const std::string& line : base::Split(r->Stdout, "\n")) {
          size_t colon = line.find(':');
          // The output is one name:value pair per line, split at the first colon; a colon inside a
          // value arrives escaped and is restored by gpgconfDecode.
          if (colon == std::string::npos) continue;
          if (base::TrimSpace(std::string_view(line).substr(0, colon)) != "homedir") continue;
          inst.HomeDir = gpgconfDecode(base::TrimSpace(std::string_view(line).substr(colon + 1)));
        }
      }
    }
    if (inst.HomeDir.empty()) inst.HomeDir = GnupgHome();
    out.push_back(std::move(inst));
  };
  for (std::string_view name : {"gpg", "gpg2"}) {
    if (std::string p = lookPath(name); !p.empty()) probe(base::DirName(p));
  }
  for (const std::string& d : gpgSearchDirs()) probe(d);
  return out;
}

std::string FindGPG() {
  auto all = FindAllGPG();
  return all.empty() ? "" : all.front().GPG;
}

// Can be empty although gpg was found, since the front installation may lack gpgconf.
std::string FindGPGConf() {
  auto all = FindAllGPG();
  return all.empty() ? "" : all.front().GPGConf;
}

// Only fills in the command; nothing starts until it is given to runToolCmd.
ToolCmd hiddenCommand(std::string program, std::vector<std::string> args) {
  ToolCmd c;
  c.Program = std::move(program);
  c.Args = std::move(args);
  return c;
}

// The bare name is a fallback that runToolCmd looks up again, so a missing gpg shows as its
// not-found error.
ToolCmd GPGCmd(std::vector<std::string> args) {
  std::string p = FindGPG();
  return hiddenCommand(p.empty() ? "gpg" : p, std::move(args));
}

ToolCmd GPGConfCmd(std::vector<std::string> args) {
  std::string p = FindGPGConf();
  return hiddenCommand(p.empty() ? "gpgconf" : p, std::move(args));
}

// Looks beside the chosen gpg first, so that both tools come from one installation.
ToolCmd GPGSMCmd(std::vector<std::string> args) {
  std::string gpg = FindGPG();
  std::string sm = gpg.empty() ? "" : findBinaryIn(base::DirName(gpg), {"gpgsm"});
  return hiddenCommand(sm.empty() ? "gpgsm" : sm, std::move(args));
}

ToolCmd GPGConnectAgentCmd(std::vector<std::string> args) {
  return hiddenCommand("gpg-connect-agent", std::move(args));
}

// Starts the tool, feeds it Stdin, gathers its output and waits without a time limit. With
// `combined`, stderr lands in Stdout and Stderr stays empty. A non-zero exit is returned as an
// error, so a caller that wants the output of a failed tool must pass `keep`; it is left untouched
// when the tool could not be started or waited for.
base::Result<ToolResult> runToolCmd(const ToolCmd& tc, bool combined, ToolResult* keep) {
  // A bare name is looked up here, through the safe PATH entries only.
  std::string path = tc.Program;
  if (path.find('/') == std::string::npos) {
    path = lookPath(tc.Program);
    if (path.empty()) {
      for (const std::string& d : gpgSearchDirs()) {
        if (path = findBinaryIn(d, {tc.Program}); !path.empty()) break;
      }
    }
    if (path.empty()) return base::ErrorfIs(base::ErrNotExist, "%s: executable file not found in $PATH", tc.Program);
  }
  Pipe in, out, err;
  int fds[2];
  // Close-on-exec keeps our ends out of the child. A child that inherited the write end of its own
  // stdin would not see the end of its input.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::PathErr("pipe", path, errno));
  in.r = fds[0], in.w = fds[1];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::PathErr("pipe", path, errno));
  out.r = fds[0], out.w = fds[1];
  if (!combined) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::PathErr("pipe", path, errno));
    err.r = fds[0], err.w = fds[1];
  }
  platform::Command cmd;
  cmd.Path = path;
  cmd.Args = {path};
  cmd.Args.insert(cmd.Args.end(), tc.Args.begin(), tc.Args.end());
  cmd.Stdin = in.r;
  cmd.Stdout = out.w;
  cmd.Stderr = combined ? out.w : err.w;
  internal::childproc::Hide(cmd);
  auto child = platform::Start(cmd);
  ::close(in.r), in.r = -1;
  ::close(out.w), out.w = -1;
  // The parent's copies of the child's ends must go before the loop: while a write end is open
  // here, reading the output would not reach its end. This comes before the check for a failed
  // start, as both outcomes need it.
  if (err.w >= 0) ::close(err.w), err.w = -1;
  if (!child) return base::Fail(child.error());

  // A tool that ends before reading all its input must not end us with SIGPIPE.
  sigset_t pipeSet, oldSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
  ToolResult res;
  size_t written = 0;
  // With no input the tool sees end of file at once. Otherwise writes must not block: a tool stuck
  // on a full output pipe and a parent stuck on a full input pipe would wait for each other
  // forever.
  if (tc.Stdin.empty()) ::close(in.w), in.w = -1;
  else ::fcntl(in.w, F_SETFL, O_NONBLOCK);
  char buf[8192];
  // Runs until both outputs are closed, whether or not all the input was taken.
  while (out.r >= 0 || err.r >= 0) {
    pollfd p[3];
    int n = 0;
    // An index of -1 means the pipe is not polled in this round, as its end here is already
    // closed.
    int iOut = -1, iErr = -1, iIn = -1;
    if (out.r >= 0) p[iOut = n++] = {out.r, POLLIN, 0};
    if (err.r >= 0) p[iErr = n++] = {err.r, POLLIN, 0};
    if (in.w >= 0) p[iIn = n++] = {in.w, POLLOUT, 0};
    if (::poll(p, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, Pipe& pp, std::string& dst) {
      // A hang-up is read as well, since data may still be waiting in the pipe; the read that
      // returns 0 is what closes it.
      if (idx < 0 || !(p[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t k = ::read(pp.r, buf, sizeof buf);
      if (k < 0 && errno == EINTR) return;
      if (k <= 0) {
        ::close(pp.r), pp.r = -1;
        return;
      }
      // Reading goes on past the limit so the tool does not stall on a full pipe. The size is
      // tested before the append, so the text may exceed 16 MiB by up to 8191 bytes.
      if (dst.size() < kMaxToolOutput) dst.append(buf, static_cast<size_t>(k));
    };
    drain(iOut, out, res.Stdout);
    drain(iErr, err, res.Stderr);
    if (iIn >= 0 && (p[iIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t k = ::write(in.w, tc.Stdin.data() + written, tc.Stdin.size() - written);
      if (k > 0) written += static_cast<size_t>(k);
      // Closing the pipe tells the tool its input is complete. A tool that stopped reading gives
      // EPIPE and also ends the writing, while EAGAIN and EINTR leave the rest for the next round.
      if ((k < 0 && errno != EAGAIN && errno != EINTR) || written == tc.Stdin.size()) ::close(in.w), in.w = -1;
    }
  }
  // A tool may close its outputs and still read. Without this close it could wait for more input
  // while Wait below waits for it.
  if (in.w >= 0) ::close(in.w), in.w = -1;
  timespec zero{0, 0};
  // Takes a SIGPIPE left pending by a failed write before the old mask returns; otherwise it would
  // be delivered the moment it is unblocked.
  while (::sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
  }
  ::pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
  auto rc = child->Wait();
  if (!rc) return base::Fail(rc.error());
  res.Exit = *rc;
  // Filled before the exit status is judged, so the output of a failed tool reaches the caller.
  if (keep) *keep = res;
  if (*rc != 0) return base::Errorf("%s: exit status %d", base::BaseName(path), *rc);
  return res;
}

}  // namespace tolvane::drivers::gpg
