// GnuPG homes, the lines of scdaemon.conf the daemon reads, and the installed
// gpg's version.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

// A configuration line of 64 KiB or more ends reading.
constexpr size_t kMaxConfigLine = 64 * 1024;
// What a tool may print before the rest is ignored.
constexpr size_t kMaxToolOutput = 1 << 20;

struct Lines {
  std::vector<std::string> Lines;
  std::optional<base::Error> Err;  // set when reading stopped early
};

// The lines of `path`, split at line feeds with a CR before the LF dropped and
// a last line without a line feed kept.
base::Result<Lines> readLines(const std::string& path) {
  auto data = base::ReadFileLimited(path, 16 * 1024 * 1024);
  if (!data) return base::Fail(data.error());
  Lines out;
  std::string_view text = base::AsText(*data);
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (line.size() >= kMaxConfigLine) {
      out.Err = base::Errorf("%s: line too long", path);
      break;
    }
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.Lines.emplace_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

// The value of a line that has `key`, or nothing.
std::optional<std::string> valueFor(std::string_view line, std::string_view key) {
  if (configKey(line) != key) return std::nullopt;
  std::string_view t = base::TrimSpace(line);
  size_t sp = t.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  return std::string(base::TrimSpace(t.substr(sp + 1)));
}

// gpgconf writes ":" and "%" in paths as percent escapes.
std::string gpgconfDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = base::HexDecode(s.substr(i + 1, 2));
      if (hex && hex->size() == 1) {
        out += static_cast<char>((*hex)[0]);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Runs `name` with `args` without a window and gives what it wrote on standard
// output, or an error when it could not start or failed.
base::Result<std::string> runTool(const std::string& name, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::PathErr("pipe", name, errno));
  platform::Command cmd;
  cmd.Path = name;
  cmd.Args = {name};
  cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
  cmd.Stdout = fds[1];
  internal::childproc::Hide(cmd);
  auto child = platform::Start(cmd);
  ::close(fds[1]);
  if (!child) {
    ::close(fds[0]);
    return base::Fail(child.error());
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < kMaxToolOutput) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  auto rc = child->Wait();
  if (!rc) return base::Fail(rc.error());
  if (*rc != 0) return base::Errorf("%s exited with status %d", name, *rc);
  return out;
}

}  // namespace

std::string configKey(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  if (t.empty() || t.starts_with('#')) return "";
  return base::ToLowerASCII(t.substr(0, t.find(' ')));
}

std::string readConfigValue(const std::string& path, std::string_view key) {
  auto lines = readLines(path);
  if (!lines || lines->Err) return "";
  for (const auto& l : lines->Lines) {
    if (auto v = valueFor(l, key)) return *v;
  }
  return "";
}

std::vector<std::string> readConfigValues(const std::string& path, std::string_view key) {
  auto lines = readLines(path);
  if (!lines || lines->Err) return {};
  std::vector<std::string> out;
  for (const auto& l : lines->Lines) {
    if (auto v = valueFor(l, key)) out.push_back(*v);
  }
  return out;
}

std::vector<std::string> ReadKeyringsFromSCDConf(const std::string& gnupgHome) {
  return readConfigValues(base::JoinPath(gnupgHome, "scdaemon.conf"), "tolvane-keyring");
}

SCDConf ReadSCDConfAll(const std::string& gnupgHome) {
  SCDConf c;
  c.Keyrings = ReadKeyringsFromSCDConf(gnupgHome);
  c.ConfigHome = readConfigValue(base::JoinPath(gnupgHome, "scdaemon.conf"), "tolvane-home");
  return c;
}

std::string GnupgHome() {
  if (auto v = base::LookupEnv("GNUPGHOME"); v && !v->empty()) return *v;
  if (auto out = runTool("gpgconf", {"--list-dirs", "homedir"})) {
    std::string dir = gpgconfDecode(base::TrimSpace(*out));
    if (!dir.empty()) return dir;
  }
  auto home = base::UserHomeDir();
  if (home && !home->empty()) return base::JoinPath(*home, ".gnupg");
  return ".gnupg";
}

std::string HomedirFromArgs(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == "--homedir" && i + 1 < args.size()) return args[i + 1];
    if (args[i].starts_with("--homedir=")) return args[i].substr(10);
  }
  return GnupgHome();
}

std::string gpgVersion() {
  auto out = runTool("gpg", {"--version"});
  if (!out) return "2.4.0";
  std::string_view first = std::string_view(*out).substr(0, out->find('\n'));
  size_t sp = first.rfind(' ');
  if (sp == std::string_view::npos) return "2.4.0";
  return std::string(base::TrimSpace(first.substr(sp + 1)));
}

}  // namespace tolvane::drivers::gpg
