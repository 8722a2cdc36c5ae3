#include "version/version.h"

namespace tolvane::version {

// Only this file sees the build's definition, so a new version rebuilds one file.
const std::string_view Version = TOLVANE_VERSION;

}  // namespace tolvane::version
