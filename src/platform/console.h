// The program's own console. On Linux "detaching from the console" is leaving the
// controlling terminal's session (setsid), so closing the terminal does not end us.
#pragma once

namespace tolvane::platform {

// Starts a new session without a controlling terminal. Best effort: a process that
// already leads its process group cannot, and stays where it is.
void DetachConsole();

}  // namespace tolvane::platform
