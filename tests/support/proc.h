// Helpers for tests that start child processes.
#pragma once

#include <sys/types.h>

#include <string>

namespace tolvane::testing {

// Waits (up to two seconds) until the child's first argument reads `arg0`:
// posix_spawn returns once the child's exec has begun, a moment before the
// kernel fills in the new program's arguments. Fails the test otherwise.
void WaitForExec(pid_t pid, const std::string& arg0);

}  // namespace tolvane::testing
