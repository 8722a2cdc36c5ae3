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

// Lines read before an early stop stay here beside Err, so a caller has to test both the Result
// and Err before it uses them.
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
    // The length is measured before the CR is dropped, so a line of 65535 bytes still passes and
    // one of 65536 stops the reading.
    if (line.size() >= kMaxConfigLine) {
      out.Err = base::Errorf("%s: line too long", path);
      break;
    }
    // A CR at the very end of the file, with no LF behind it, stays part of the line.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.Lines.emplace_back(line);
    // Without a line feed there is nothing left to cut off. "a\nb" gives two lines here, while
    // "a\n" gives one, because the text is then empty when the loop tests it again.
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

// The value of a line that has `key`, or nothing.
std::optional<std::string> valueFor(std::string_view line, std::string_view key) {
  // configKey lower-cases the line's word but `key` is compared as given, so callers must pass it
  // in lower case.
  if (configKey(line) != key) return std::nullopt;
  std::string_view t = base::TrimSpace(line);
  size_t sp = t.find(' ');
  // A keyword without a value counts as no match, so a later line with the same key can still
  // supply one.
  if (sp == std::string_view::npos) return std::nullopt;
  return std::string(base::TrimSpace(t.substr(sp + 1)));
}

}  // namespace

// Returns "" for a blank line or a comment, which matches no real key.
std::string configKey(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  if (t.empty() || t.starts_with('#')) return "";
  return base::ToLowerASCII(t.substr(0, t.find(' ')));
}

// The first line with a value wins. A missing file, an over-long line anywhere in it and an absent
// key all give "", even when the key stood before the over-long line.
std::string readConfigValue(const std::string& path, std::string_view key) {
  auto lines = readLines(path);
  if (!lines || lines->Err) return "";
  for (const auto& l : lines->Lines) {
    if (auto v = valueFor(l, key)) return *v;
  }
  return "";
}

// Keeps file order and duplicates; a file whose reading stopped early gives an empty list, not the
// part that was read.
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
  if (std::string conf = findGPGConfBin(); !conf.empty()) {
    if (auto out = runToolCmd(hiddenCommand(conf, {"--list-dirs", "homedir"}))) {
      std::string dir = gpgconfDecode(base::TrimSpace(out->Stdout));
      if (!dir.empty()) return dir;
    }
  }
  auto home = base::UserHomeDir();
  if (home && !home->empty()) return base::JoinPath(*home, ".gnupg");
  return ".gnupg";
}

std::string HomedirFromArgs(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); i++) {
    // A trailing --homedir without a value is passed over, and the first usable form in the list
    // wins.
    if (args[i] == "--homedir" && i + 1 < args.size()) return args[i + 1];
    // "--homedir=" is 10 characters long, so "--homedir=/x" gives "/x".
    if (args[i].starts_with("--homedir=")) return args[i].substr(10);
  }
  return GnupgHome();
}

std::string gpgVersion() {
  // The gpg that gpg-agent's caller finds on PATH.
  std::string gpg = lookPath("gpg");
  if (gpg.empty()) return "2.4.0";
  auto res = runToolCmd(hiddenCommand(gpg, {"--version"}));
  if (!res) return "2.4.0";
  const std::string* out = &res->Stdout;
  std::string_view first = std::string_view(*out).substr(0, out->find('\n'));
  // The version is the last word of the first line: "gpg (GnuPG) 2.4.0" gives "2.4.0". When gpg is
  // absent, fails or prints a line without a space, the fixed text above stands in.
  size_t sp = first.rfind(' ');
  if (sp == std::string_view::npos) return "2.4.0";
  return std::string(base::TrimSpace(first.substr(sp + 1)));
}

}  // namespace tolvane::drivers::gpg
