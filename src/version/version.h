// The release version text that every deliverable carries (the program, its
// daemons and the libraries), fixed at build time.
#pragma once

#include <string_view>

namespace tolvane::version {

extern const std::string_view Version;

}  // namespace tolvane::version
