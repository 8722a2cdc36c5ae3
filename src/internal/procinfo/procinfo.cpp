/*
 * Answers questions about other processes from the platform layer, turning failures into empty
 * values. Parent and Find each walk a new snapshot through forEachProcess, whose callback decides
 * whether to go on, so two calls may see different processes.
 */
#include "internal/procinfo/procinfo.h"

#include "base/strings.h"

namespace tolvane::internal::procinfo {

CommandInfo Command(pid_t pid) {
  if (pid <= 0) return {};
  CommandInfo info;
  if (auto exe = platform::ProcessImagePath(pid)) info.Exe = std::move(*exe);
  info.CmdLine = readCommandLine(pid);
  return info;
}

std::string readCommandLine(pid_t pid) {
  if (pid <= 0) return "";
  auto args = platform::ProcessArgs(pid);
  if (!args) return "";
  return base::JoinStrings(*args, " ");
}

void forEachProcess(const std::function<bool(const platform::ProcessEntry&)>& fn) {
  auto snap = platform::ProcessSnapshot();
  if (!snap) return;
  for (const auto& e : *snap) {
    if (!fn(e)) return;
  }
}

pid_t Parent(pid_t pid) {
  if (pid <= 0) return 0;
  pid_t parent = 0;
  forEachProcess([&](const platform::ProcessEntry& e) {
    // Answering true moves on to the next process; the match stores its parent and ends the walk.
    if (e.Pid != pid) return true;
    parent = e.ParentPid;
    return false;
  });
  return parent;
}

std::vector<pid_t> Find(const std::vector<std::string>& names) {
  std::vector<std::string> want;
  for (const auto& n : names) {
    std::string lower = base::ToLowerASCII(n);
    want.push_back(lower);
    // "Java" is wanted as "java" and "java.exe", compared with the lower-cased process name.
    want.push_back(lower + ".exe");
  }
  std::vector<pid_t> out;
  forEachProcess([&](const platform::ProcessEntry& e) {
    std::string exe = base::ToLowerASCII(e.ExeName);
    for (const auto& w : want) {
      if (exe == w) {
        out.push_back(e.Pid);
        // Lists a process once, even when several names match it.
        break;
      }
    }
    return true;
  });
  return out;
}

}  // namespace tolvane::internal::procinfo
