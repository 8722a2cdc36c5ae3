// The module library's location and the quoting of its path.
#include "drivers/pkcs11/module.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/env.h"
#include "base/file.h"
#include "base/strings.h"
#include "platform/proc.h"

namespace tolvane::drivers::pkcs11 {

namespace {

// stat follows symbolic links, so a link to a library counts as a file. A path that is missing or
// can't be reached gives false.
bool isFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Links are resolved so that the search starts at the real binary: /usr/bin/t linked to
// /opt/t/bin/t gives /opt/t/bin. If resolving fails the unresolved path is used.
std::string executableDir() {
  auto exe = platform::ProcessImagePath(::getpid());
  if (!exe || exe->empty()) return ".";
  std::error_code ec;
  auto resolved = std::filesystem::canonical(*exe, ec);
  std::string path = ec ? *exe : resolved.string();
  return base::DirName(path);
}

}  // namespace

std::string ModulePath() {
  if (std::string env = base::Getenv("TOLVANE_PKCS11_LIB"); !env.empty()) return env;
  const std::string dir = executableDir();
  const std::string name(kModuleFileName);
  // In order of preference. For /opt/t/bin these lie in /opt/t/bin, /opt/t/bin/lib and /opt/t/lib;
  // normalising removes the ".." from the last.
  const std::string candidates[] = {
      base::JoinPath(dir, name),
      base::JoinPath(dir, "lib", name),
      std::filesystem::path(base::JoinPath(dir, "..", "lib", name)).lexically_normal().string(),
  };
  for (const std::string& c : candidates) {
    if (isFile(c)) return c;
  }
  return candidates[0];
}

std::string QuoteArg(std::string_view s) {
  if (s.find_first_of(" \t\"'") == std::string_view::npos) return std::string(s);
  return "\"" + base::ReplaceAll(s, "\"", "\\\"") + "\"";
}

std::string ConfigFilePath(std::string_view path) { return base::ReplaceAll(path, "\\", "/"); }

}  // namespace tolvane::drivers::pkcs11
