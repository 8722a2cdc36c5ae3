// Keeps console windows out of sight: children started without one, and the
// program leaving its own console. On Linux both mean a new session (setsid).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/proc.h"

namespace tolvane::internal::childproc {

// Gives `cmd` start attributes when it has none, sets the hidden-window attribute and
// adds CREATE_NO_WINDOW to the creation flags already there.
void Hide(platform::Command& cmd);
// Detaches the program from its console; the outcome is ignored.
void HideOwnConsole();

// Starts `path` (absolute) with `args` as a daemon of its own and does not wait
// for it: a new session, descriptors 0-2 on /dev/null, every other descriptor of
// the caller closed, the caller's environment and folder. An intermediate child is
// reaped before this returns, so the caller (which may be any program that loaded
// one of our libraries) is left with no zombie. Fails when the program cannot be
// executed.
[[nodiscard]] base::Status StartDetached(const std::string& path, const std::vector<std::string>& args);

// What a captured child left behind.
struct Captured {
  // The exit status, or -1 when the child did not exit by itself (a signal,
  // or stopped here).
  int ExitCode = -1;
  int Signal = 0;  // the signal that ended it, else 0
  std::string Stdout;
  std::string Stderr;
  // The child was killed because one stream passed the limit ("standard
  // output" or "standard error"); what it wrote up to the limit is kept.
  std::string Overflow;
  // The child was killed because the context ended.
  bool Cancelled = false;
};

// Runs `cmd` to its end with its standard output and standard error each read
// through a pipe (poll, so neither can fill up and stall the child) into
// memory, at most `maxOutput` bytes each. The child is killed when a stream
// passes that limit or when `ctx` ends; both are reported in the result, not as
// failures. Standard input is whatever `cmd` names (/dev/null by default).
// Fails only when the child cannot be started or waited for.
// `cancelSignal` is what an ended context sends: SIGKILL stops the child at
// once; another signal lets it end by itself, its output still read, and only
// a child that outlives kCancelGrace after it is killed.
[[nodiscard]] base::Result<Captured> RunCaptured(platform::Command cmd, const base::Context& ctx, size_t maxOutput,
                                                 int cancelSignal = 9);

}  // namespace tolvane::internal::childproc
