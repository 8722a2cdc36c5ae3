/*
 * Polls a child process's arguments until the first equals the expected string.
 */
#include "support/proc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/proc.h"

namespace tolvane::testing {

void WaitForExec(pid_t pid, const std::string& arg0) {
  // 3000 sleeps of 10 ms: about 30 seconds before failing.
  for (int i = 0; i < 3000; i++) {
    auto args = platform::ProcessArgs(pid);
    if (args && !args->empty() && (*args)[0] == arg0) return;
    ::usleep(10000);
  }
  ADD_FAILURE() << "child " << pid << " did not start " << arg0;
}

}  // namespace tolvane::testing
