/*
 * Reads environment variables and derives the user's folders from them. Lookups go through
 * LookupEnv, and Getenv folds unset into empty, so an empty HOME or XDG_CONFIG_HOME falls through
 * to the next source just as an unset one does.
 */
#include "base/env.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/format.h"
#include "base/strings.h"

namespace tolvane::base {

std::optional<std::string> LookupEnv(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // copy.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string Getenv(std::string_view name) { return LookupEnv(name).value_or(""); }

std::string GetenvTrimmed(std::string_view name) { return std::string(TrimSpace(Getenv(name))); }

bool IsTrueValue(std::string_view value) {
  std::string v = ToLowerASCII(TrimSpace(value));
  // Any other text counts as true, so "disabled" or "n" turns a switch on.
  return !(v.empty() || v == "0" || v == "no" || v == "off" || v == "false");
}

bool EnvTrue(std::string_view name) { return IsTrueValue(Getenv(name)); }

Result<std::string> UserHomeDir() {
  std::string home = Getenv("HOME");
  if (!home.empty()) return home;
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* res = nullptr;
  // getpwuid_r returns 0 with a null res when the user has no entry, so both are tested. pw_dir
  // points into buf and must be copied before returning.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir && *res->pw_dir) {
    return std::string(res->pw_dir);
  }
  return Errorf("$HOME is not defined");
}

Result<std::string> UserConfigDir() {
  std::string x = Getenv("XDG_CONFIG_HOME");
  if (!x.empty()) {
    if (x[0] != '/') return Errorf("path in $XDG_CONFIG_HOME is relative");
    return x;
  }
  auto home = UserHomeDir();
  if (!home) return Errorf("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return *home + "/.config";
}

}  // namespace tolvane::base
