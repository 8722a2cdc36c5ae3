// The program on whose behalf gpg asked gpg-agent for a key: found in the
// process list, since the request itself comes from gpg-agent.
#include <unistd.h>

#include <set>

#include "base/strings.h"
#include "drivers/gpg/gpg.h"
#include "internal/procinfo/mask.h"
#include "internal/procinfo/procinfo.h"
#include "platform/proc.h"

namespace tolvane::drivers::gpg {

namespace {

// Programs that only pass a request on: the gpg below them is the better name.
const std::set<std::string, std::less<>>& knownShells() {
  static const std::set<std::string, std::less<>> s = {
      "bash", "zsh",  "sh",      "dash",    "fish",       "tcsh",    "csh",        "ksh",     "login",
      "sshd", "tmux: server",    "screen",  "systemd",    "init",    "powershell", "pwsh",    "cmd",
      "conhost", "windowsterminal", "explorer"};
  return s;
}

}  // namespace

std::string processBaseName(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  std::string base = base::ToLowerASCII(cut == std::string_view::npos ? path : path.substr(cut + 1));
  if (base.ends_with(".exe")) base.resize(base.size() - 4);
  return base;
}

keyring::CallerInfo callerFor(std::string_view gpgExe, std::string_view gpgCmdLine, std::string_view parentExe,
                              std::string_view parentCmdLine) {
  std::string parent = processBaseName(parentExe);
  keyring::CallerInfo c;
  if (knownShells().contains(parent) || parent == "gpg-agent" || parentCmdLine.empty()) {
    c.Executable = std::string(gpgExe);
    c.CommandLine = std::string(gpgCmdLine);
  } else {
    c.Executable = std::string(parentExe);
    c.CommandLine = std::string(parentCmdLine);
  }
  return c;
}

std::optional<keyring::CallerInfo> callerAmong(const std::vector<pid_t>& candidates) {
  const pid_t self = ::getpid();
  const uid_t me = ::getuid();
  for (pid_t pid : candidates) {
    if (pid == self) continue;
    // Another user's gpg is not asking on our behalf, and its command line is not ours to pass on.
    auto uid = platform::ProcessUID(pid);
    if (!uid || *uid != me) continue;
    internal::procinfo::CommandInfo gpg = internal::procinfo::Command(pid);
    if (gpg.CmdLine.empty()) continue;
    std::string gpgCmd = internal::procinfo::MaskCommandLine(gpg.CmdLine);
    pid_t ppid = internal::procinfo::Parent(pid);
    if (ppid <= 1) {
      keyring::CallerInfo c;
      c.Executable = gpg.Exe;
      c.CommandLine = gpgCmd;
      return c;
    }
    internal::procinfo::CommandInfo parent = internal::procinfo::Command(ppid);
    std::string parentCmd = parent.CmdLine.empty() ? "" : internal::procinfo::MaskCommandLine(parent.CmdLine);
    return callerFor(gpg.Exe, gpgCmd, parent.Exe, parentCmd);
  }
  return std::nullopt;
}

std::optional<keyring::CallerInfo> discoverGPGCaller() {
  return callerAmong(internal::procinfo::Find({"gpg", "gpg2"}));
}

}  // namespace tolvane::drivers::gpg
