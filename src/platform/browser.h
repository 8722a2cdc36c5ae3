// Opening an address in the user's browser. Windows hands it to the shell's URL
// handler; here the desktop's `xdg-open` is started the same way: by
// posix_spawnp without a shell, in a session of its own, and not waited for.
#pragma once

#include <string>

#include "base/error.h"

namespace tolvane::platform {

// Starts `xdg-open url`. Only a failure to start is reported (no handler
// installed, an address that would read as an option).
[[nodiscard]] base::Status OpenURL(const std::string& url);

}  // namespace tolvane::platform
