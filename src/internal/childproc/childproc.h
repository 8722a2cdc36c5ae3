// internal/childproc/childproc.h
//
// Keeps console windows out of sight: children started without one, and the
// program leaving its own console. On Linux both mean a new session (setsid).
#pragma once

#include <string>
#include <vector>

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

}  // namespace tolvane::internal::childproc
