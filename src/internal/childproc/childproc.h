// internal/childproc/childproc.h
//
// Keeps console windows out of sight: children started without one, and the
// program leaving its own console. On Linux both mean a new session (setsid).
#pragma once

#include "platform/proc.h"

namespace tolvane::internal::childproc {

// Gives `cmd` start attributes when it has none, sets the hidden-window attribute and
// adds CREATE_NO_WINDOW to the creation flags already there.
void Hide(platform::Command& cmd);
// Detaches the program from its console; the outcome is ignored.
void HideOwnConsole();

}  // namespace tolvane::internal::childproc
