// --password-stdin and the interactive-terminal requirement.

#include "cli/core/stdin_secret.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "base/bytes.h"
#include "base/env.h"
#include "base/strings.h"

namespace tolvane::cli {

namespace {

constexpr std::string_view kFlag = "password-stdin";

// A growing buffer that cleanses every copy it leaves behind.
class secretBuffer {
 public:
  ~secretBuffer() { wipe(); }
  char* room(size_t want) {
    if (buf_.size() - len_ < want) {
      std::vector<char> bigger(std::max(buf_.size() * 2, len_ + want));
      std::copy(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(len_), bigger.begin());
      wipe();
      buf_.swap(bigger);
    }
    return buf_.data() + len_;
  }
  void grow(size_t n) { len_ += n; }
  size_t size() const { return len_; }
  // Drops trailing carriage returns and line feeds, in any number and order.
  std::string_view trimmed() const {
    size_t n = len_;
    while (n > 0 && (buf_[n - 1] == '\r' || buf_[n - 1] == '\n')) --n;
    return {buf_.data(), n};
  }

 private:
  void wipe() {
    if (!buf_.empty()) base::Cleanse(buf_.data(), buf_.size());
  }
  std::vector<char> buf_;
  size_t len_ = 0;
};

}  // namespace

void withPasswordStdin(Command& cmd, base::SecretString* target) {
  // The flag's own storage: the value is read back through the flag.
  CliRun& run = runOf(cmd);
  bool& value = run.passwordStdinValues.emplace_back(false);
  cmd.Flags().Bool(std::string(kFlag), 0, &value, false,
                   "read the password from standard input (use instead of --password in scripts and CI)");
  run.stdinSecretTargets[&cmd] = target;
}

base::Status applyPasswordStdin(Command& cmd) {
  CliRun& run = runOf(cmd);
  auto it = run.stdinSecretTargets.find(&cmd);
  if (it == run.stdinSecretTargets.end() || !it->second) return {};
  const command::Flag* f = cmd.Flags().Lookup(kFlag);
  if (!f || !f->Val || f->Val->String() != "true") return {};
  base::SecretString* target = it->second;
  if (!target->empty()) return codedErrorf(kCodeUsage, "--password and --%s are mutually exclusive", kFlag);
  if (const command::Flag* t = cmd.Flags().Lookup("token-stdin"); t && t->Val && t->Val->String() == "true") {
    return codedErrorf(kCodeUsage, "--%s and --token-stdin both read standard input; give one", kFlag);
  }
  return readStdinSecret(kFlag, "password", target);
}

base::Status readStdinSecret(std::string_view flag, std::string_view what, base::SecretString* target) {
  secretBuffer in;
  while (true) {
    char* p = in.room(4096);
    ssize_t n = ::read(STDIN_FILENO, p, 4096);
    if (n > 0) {
      in.grow(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    return codedErrorf(kCodeUsage, "read %s from stdin: %v", what, std::string(strerror(errno)));
  }
  std::string_view pw = in.trimmed();
  if (pw.empty() && in.size() == 0) {
    return codedErrorf(kCodeUsage, "--%s was given but standard input was empty", flag);
  }
  // A line was read, and it held no password: say that, not "empty input".
  if (pw.empty()) return codedErrorf(kCodeUsage, "--%s read an empty %s from standard input", flag, what);
  target->assign(pw);
  return {};
}

bool truthyEnv(std::string_view value) {
  std::string v = base::ToLowerASCII(base::TrimSpace(value));
  return !(v.empty() || v == "0" || v == "no" || v == "off" || v == "false");
}

base::Status requireInteractive(CliRun& run, std::string_view what) {
  if (!run.assumeYes && !run.jsonOutput && !truthyEnv(base::Getenv("CI")) && isatty(STDIN_FILENO) == 1) return {};
  return withHint(codedErrorf(kCodeUnsupported, "%s needs an interactive terminal", what),
                  {"tolvane schema        # the commands to script instead",
                   "tolvane mcp           # drive tolvane as MCP tools"});
}

}  // namespace tolvane::cli
