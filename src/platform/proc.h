// Processes: a snapshot of the running ones, another process's image path, arguments
// and parent (all read from /proc), and starting children with posix_spawn. Windowless
// and detached children start in a new session (setsid): there is no window to hide.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tolvane::platform {

// One running process as the snapshot sees it.
struct ProcessEntry {
  pid_t Pid = 0;
  pid_t ParentPid = 0;
  // The executable's file name: the base name of /proc/PID/exe, or /proc/PID/comm
  // when the link cannot be read (another user's process, a kernel thread).
  std::string ExeName;
};

// Every process in /proc, by ascending identifier. Processes that end while the
// snapshot is taken are left out.
base::Result<std::vector<ProcessEntry>> ProcessSnapshot();
// The target of /proc/PID/exe.
base::Result<std::string> ProcessImagePath(pid_t pid);
// The arguments in /proc/PID/cmdline (argv, the program name first).
base::Result<std::vector<std::string>> ProcessArgs(pid_t pid);
// The parent identifier in /proc/PID/stat.
base::Result<pid_t> ProcessParent(pid_t pid);
// The real user identifier in /proc/PID/status (the "Uid:" line's first field).
base::Result<uid_t> ProcessUID(pid_t pid);

// Creation flags of the Windows process API that children keep; on Linux both start
// the child in a new session.
inline constexpr uint32_t kCreateNoWindow = 0x08000000;
inline constexpr uint32_t kDetachedProcess = 0x00000008;

// How a child is started, beyond its command.
struct StartAttrs {
  bool HideWindow = false;
  uint32_t CreationFlags = 0;
};

// A prepared child-process command.
struct Command {
  std::string Path;               // looked up on PATH when it holds no '/'
  std::vector<std::string> Args;  // argv; empty means { Path }
  std::optional<std::vector<std::string>> Env;  // "K=V" entries; nullopt inherits ours
  std::string Dir;                // working folder; empty keeps ours
  // Descriptors given to the child as 0, 1 and 2; -1 gives it /dev/null.
  int Stdin = -1;
  int Stdout = -1;
  int Stderr = -1;
  std::optional<StartAttrs> Attrs;
};

// A started child. Destroying it kills and reaps the child unless it was waited
// for or released (a detached daemon outlives its starter).
class Child {
 public:
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t Pid() const { return pid_; }
  // Waits for the end: the exit code, or 128 + the signal that ended it.
  base::Result<int> Wait();
  // Waits for the end: the raw waitpid status, for callers that tell an exit
  // from a signal.
  base::Result<int> WaitStatus();
  // Sends `sig` (SIGKILL by default).
  base::Status Kill(int sig = 9);
  // Forgets the child without waiting.
  pid_t Release();

 private:
  friend base::Result<Child> Start(const Command& cmd);
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

base::Result<Child> Start(const Command& cmd);

}  // namespace tolvane::platform
