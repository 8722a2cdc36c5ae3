// Elevation and the installed library's users. There is no consent prompt to
// raise here: a root process runs the step itself (or a child of itself), and
// any other account gets the error that says how to run it.
#include <unistd.h>

#include "base/format.h"
#include "drivers/ksp/ksp.h"
#include "platform/filemap.h"
#include "platform/proc.h"

namespace tolvane::drivers::ksp {

bool IsElevated() { return ::geteuid() == 0; }

base::Result<int> RunElevated(const std::vector<std::string>& args) {
  if (!IsElevated()) return base::Fail(ErrElevationUnavailable);
  auto exe = platform::ProcessImagePath(::getpid());
  if (!exe) return base::Fail(exe.error());
  platform::Command cmd;
  cmd.Path = *exe;
  cmd.Args = {*exe};
  cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
  cmd.Stdin = STDIN_FILENO;
  cmd.Stdout = STDOUT_FILENO;
  cmd.Stderr = STDERR_FILENO;
  auto child = platform::Start(cmd);
  if (!child) return base::Fail(child.error());
  return child->Wait();
}

base::Result<std::vector<DLLUser>> processesUsingFile(const std::string& path) {
  auto users = platform::ProcessesMappingFile(path);
  if (!users) return base::Fail(users.error());
  std::vector<DLLUser> out;
  for (const auto& u : *users) {
    DLLUser d;
    d.PID = static_cast<uint32_t>(u.Pid);
    d.Name = u.Name;
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<DLLUser> ProcessesUsingDLL() {
  auto users = processesUsingFile(installedDLLPath());
  return users ? std::move(*users) : std::vector<DLLUser>{};
}

}  // namespace tolvane::drivers::ksp
