/*
 * Calls setsid and discards the result, so callers see no failure.
 */
#include "platform/console.h"

#include <unistd.h>

namespace tolvane::platform {

void DetachConsole() { [[maybe_unused]] pid_t sid = ::setsid(); }

}  // namespace tolvane::platform
