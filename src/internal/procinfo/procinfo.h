// Other processes: the executable path and command line of a process, its parent,
// and the processes running a given executable. Nothing here reports failures: a
// process that has ended or cannot be read gives empty texts, 0 or an empty list.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/proc.h"

namespace tolvane::internal::procinfo {

struct CommandInfo {
  std::string Exe;      // the full image path
  std::string CmdLine;  // the arguments joined by single spaces
};

// Both texts are empty for pid <= 0; each half fails on its own.
CommandInfo Command(pid_t pid);
// The command line of `pid`; empty on any failure.
std::string readCommandLine(pid_t pid);
// The parent of `pid`; 0 for pid <= 0, a process that is not running, or no snapshot.
pid_t Parent(pid_t pid);
// The processes whose executable name equals one of `names`, ignoring case, with
// or without ".exe" appended to the name; in snapshot order.
std::vector<pid_t> Find(const std::vector<std::string>& names);
// Calls `fn` with each process of a fresh snapshot until it answers false.
void forEachProcess(const std::function<bool(const platform::ProcessEntry&)>& fn);

}  // namespace tolvane::internal::procinfo
