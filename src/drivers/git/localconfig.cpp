// git's settings read in this process for a plain repository: the signing
// program runs once a commit, and a git child on the way costs more than the
// signature. The files are read in git's order and parsed by git's grammar;
// whatever git could read differently (includes, another repository named by
// the environment, settings from the environment, a linked worktree, a git of
// unknown layout, text git would refuse) is left to git itself.

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "base/file.h"
#include "base/strings.h"
#include "drivers/git/internal.h"

extern char** environ;

namespace tolvane::drivers::git {

namespace {

constexpr size_t kMaxConfigFile = 1 << 20;

// git's character classes: ASCII only, and its space is " \t\n\r".
bool gitSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool gitAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool keyChar(int c) { return gitAlpha(c) || (c >= '0' && c <= '9') || c == '-'; }
char lowerASCII(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// One configuration file, read the way git reads it: "\r\n" is a line end, the
// end of the text reads as a line end, and a name or value is built character
// by character with the same escapes and the same whitespace rules.
class configText {
 public:
  using Setting = std::function<void(const std::string& name, const std::optional<std::string>& value)>;

  explicit configText(std::string_view text) : s_(text) {}

  // Every setting in file order; false for text git rejects.
  bool parse(const Setting& fn) {
    if (s_.starts_with("\xEF\xBB\xBF")) {
      pos_ = 3;
    } else if (s_.starts_with("\xEF")) {
      return false;  // a partial byte-order mark
    }
    bool comment = false;
    std::string var;
    size_t baseLen = 0;
    for (;;) {
      int c = next();
      if (c == '\n') {
        if (eof_) return true;
        comment = false;
        continue;
      }
      if (comment || gitSpace(c)) continue;
      if (c == '#' || c == ';') {
        comment = true;
        continue;
      }
      if (c == '[') {
        var.clear();
        if (!baseVar(var) || var.empty()) return false;
        var.push_back('.');
        baseLen = var.size();
        continue;
      }
      if (!gitAlpha(c)) return false;
      var.resize(baseLen);
      var.push_back(lowerASCII(c));
      if (!value(var, fn)) return false;
    }
  }

 private:
  int next() {
    if (pos_ >= s_.size()) {
      eof_ = true;
      return '\n';
    }
    int c = static_cast<unsigned char>(s_[pos_++]);
    if (c == '\r' && pos_ < s_.size() && s_[pos_] == '\n') {
      ++pos_;
      return '\n';
    }
    return c;
  }

  // "[section]", "[section.sub]" or "[section "sub"]"; the name up to the
  // subsection in lower case.
  bool baseVar(std::string& name) {
    for (;;) {
      int c = next();
      if (eof_) return false;
      if (c == ']') return true;
      if (gitSpace(c)) return extendedBaseVar(name, c);
      if (!keyChar(c) && c != '.') return false;
      name.push_back(lowerASCII(c));
    }
  }

  bool extendedBaseVar(std::string& name, int c) {
    do {
      if (c == '\n') return false;
      c = next();
    } while (gitSpace(c));
    if (c != '"') return false;
    name.push_back('.');
    for (;;) {
      c = next();
      if (c == '\n') return false;
      if (c == '"') break;
      if (c == '\\') {
        c = next();
        if (c == '\n') return false;
      }
      name.push_back(static_cast<char>(c));
    }
    return next() == ']';
  }

  bool value(std::string& name, const Setting& fn) {
    int c;
    for (;;) {
      c = next();
      if (eof_ || !keyChar(c)) break;
      name.push_back(lowerASCII(c));
    }
    while (c == ' ' || c == '\t') c = next();
    std::optional<std::string> v;
    if (c != '\n') {
      if (c != '=') return false;
      v.emplace();
      if (!valueText(*v)) return false;
    }
    fn(name, v);
    return true;
  }

  // Outside quotes a run of whitespace inside the value reads as that many
  // spaces and a comment ends it; within them everything counts.
  bool valueText(std::string& out) {
    bool quote = false, comment = false;
    size_t space = 0;
    for (;;) {
      int c = next();
      if (c == '\n') return !quote;
      if (comment) continue;
      if (gitSpace(c) && !quote) {
        if (!out.empty()) ++space;
        continue;
      }
      if (!quote && (c == ';' || c == '#')) {
        comment = true;
        continue;
      }
      out.append(space, ' ');
      space = 0;
      if (c == '\\') {
        c = next();
        switch (c) {
          case '\n': continue;
          case 't': c = '\t'; break;
          case 'b': c = '\b'; break;
          case 'n': c = '\n'; break;
          case '\\':
          case '"': break;
          default: return false;
        }
        out.push_back(static_cast<char>(c));
        continue;
      }
      if (c == '"') {
        quote = !quote;
        continue;
      }
      out.push_back(static_cast<char>(c));
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// Variables git sets for the programs it runs, or that change nothing of what
// it reads as configuration. Any other GIT_ variable may (GIT_DIR,
// GIT_CONFIG_PARAMETERS, GIT_CONFIG_GLOBAL, ...): git then reads for itself.
bool harmlessGitVariable(std::string_view name) {
  static constexpr std::string_view kExact[] = {
      "GIT_EXEC_PATH", "GIT_PREFIX",       "GIT_INDEX_FILE",  "GIT_CONFIG_NOSYSTEM", "GIT_REFLOG_ACTION",
      "GIT_EDITOR",    "GIT_SEQUENCE_EDITOR", "GIT_PAGER",     "GIT_ASKPASS",         "GIT_TERMINAL_PROMPT",
      "GIT_SSH",       "GIT_SSH_COMMAND",  "GIT_SSL_CAINFO", "GIT_SSL_CAPATH",      "GIT_SSL_NO_VERIFY",
  };
  for (std::string_view e : kExact) {
    if (name == e) return true;
  }
  for (std::string_view p : {"GIT_AUTHOR_", "GIT_COMMITTER_", "GIT_TRACE"}) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

// GIT_CONFIG_NOSYSTEM as git reads a boolean; none for a value of another kind.
std::optional<bool> noSystemValue(const char* v) {
  if (!v) return false;
  std::string s = base::ToLowerASCII(v);
  if (s == "1" || s == "true" || s == "yes" || s == "on") return true;
  if (s == "0" || s == "false" || s == "no" || s == "off") return false;
  return std::nullopt;
}

// The git that running "git" would start: the first executable regular file
// of that name along PATH, as execvp looks.
std::optional<std::string> gitOnPath() {
  const char* path = std::getenv("PATH");
  for (const std::string& dir : base::Split(path ? path : "/bin:/usr/bin", ":")) {
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/git";
    struct stat st {};
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
  }
  return std::nullopt;
}

// The system file of a git installed below /usr, whose configuration folder
// is /etc; a git elsewhere may look anywhere.
std::optional<std::string> systemConfigOf(const std::string& gitPath) {
  char* real = ::realpath(gitPath.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string r = real;
  std::free(real);
  for (std::string_view known : {"/usr/bin/git", "/usr/lib/git-core/git", "/usr/libexec/git-core/git"}) {
    if (r == known) return std::string("/etc/gitconfig");
  }
  return std::nullopt;
}

enum class Read { Ok, Missing, Unusable };

// A missing file is no file to git; one that cannot be read, or is not a
// regular file, is left to git to judge.
Read readConfigFile(const std::string& path, std::string& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? Read::Missing : Read::Unusable;
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxConfigFile) return Read::Unusable;
  auto data = base::ReadFileLimited(path, kMaxConfigFile);
  if (!data) return Read::Unusable;
  out.assign(reinterpret_cast<const char*>(data->data()), data->size());
  // git keeps values as C strings: a NUL cuts what it prints.
  if (out.find('\0') != std::string::npos) return Read::Unusable;
  return Read::Ok;
}

bool ownedByUs(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

// `gitDir` is a repository's folder as git recognises one: a HEAD that names a
// branch or holds an object ID, and the objects and refs folders.
bool isGitDirectory(const std::string& gitDir) {
  std::string head;
  struct stat st {};
  if (::lstat((gitDir + "/HEAD").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (readConfigFile(gitDir + "/HEAD", head) != Read::Ok) return false;
  std::string_view h = head;
  if (h.starts_with("ref:")) {
    h.remove_prefix(4);
    while (!h.empty() && (h.front() == ' ' || h.front() == '\t')) h.remove_prefix(1);
    if (!h.starts_with("refs/")) return false;
  } else {
    if (h.size() < 40) return false;
    for (char c : h.substr(0, 40)) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
  }
  return ::access((gitDir + "/objects").c_str(), X_OK) == 0 && ::access((gitDir + "/refs").c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::map<std::string, std::string>> readConfigDirect(const std::string& dir,
                                                                   const std::vector<std::string>& keys) {
  for (char** e = environ; e && *e; ++e) {
    std::string_view var = *e;
    var = var.substr(0, var.find('='));
    if (var.starts_with("GIT_") && !harmlessGitVariable(var)) return std::nullopt;
  }
  // git takes root working in a folder of another user's, through sudo, for
  // that user: let git decide.
  if (::geteuid() == 0 && std::getenv("SUDO_UID")) return std::nullopt;
  const std::optional<bool> noSystem = noSystemValue(std::getenv("GIT_CONFIG_NOSYSTEM"));
  if (!noSystem) return std::nullopt;
  const std::optional<std::string> git = gitOnPath();
  if (!git) return std::nullopt;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;

  std::vector<std::string> files;
  if (!*noSystem) {
    auto sys = systemConfigOf(*git);
    if (!sys) return std::nullopt;
    files.push_back(*sys);
  }
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  files.push_back(xdg && *xdg ? std::string(xdg) + "/git/config" : std::string(home) + "/.config/git/config");
  files.push_back(std::string(home) + "/.gitconfig");

  // Only a repository whose folder is "<dir>/.git" itself, of this user's, with
  // no shared common folder: the one git finds first from `dir`.
  char* realDir = ::realpath(dir.c_str(), nullptr);
  if (!realDir) return std::nullopt;
  const std::string top = realDir;
  std::free(realDir);
  const std::string gitDir = top + "/.git";
  struct stat st {};
  if (::lstat(gitDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if (!ownedByUs(top) || !ownedByUs(gitDir)) return std::nullopt;
  if (::lstat((gitDir + "/commondir").c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
  if (!isGitDirectory(gitDir)) return std::nullopt;
  const size_t localIndex = files.size();
  files.push_back(gitDir + "/config");

  std::map<std::string, std::string> out;
  for (const auto& k : keys) out[k] = "";
  for (size_t i = 0; i < files.size(); ++i) {
    std::string text;
    Read r = readConfigFile(files[i], text);
    if (r == Read::Unusable) return std::nullopt;
    if (r == Read::Missing) continue;
    const bool local = i == localIndex;
    bool plain = true;
    auto setting = [&](const std::string& name, const std::optional<std::string>& value) {
      // Includes name more files, and a repository format or extension may
      // change what git reads at all.
      if (name.starts_with("include.") || name.starts_with("includeif.")) plain = false;
      if (local && name.starts_with("extensions.")) plain = false;
      if (local && name == "core.repositoryformatversion" && value != "0" && value != "1") plain = false;
      if (auto it = out.find(name); it != out.end()) it->second = std::string(base::TrimSpace(value.value_or("")));
    };
    if (!configText(text).parse(setting) || !plain) return std::nullopt;
  }
  return out;
}

}  // namespace tolvane::drivers::git
