// The processes that have a file mapped (a loaded shared library), from
// /proc/PID/maps: stand-in for the Restart Manager's list of a file's users.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace tolvane::platform {

struct FileUser {
  pid_t Pid = 0;
  std::string Name;  // the executable's file name, as ProcessSnapshot gives it
};

// Every process with a mapping of the file at `path` (the same device and inode,
// so a file replaced since is not this one), by ascending identifier. Processes
// whose maps cannot be read (another account's, for a non-root caller) are not
// seen. A path that cannot be examined is an error.
[[nodiscard]] base::Result<std::vector<FileUser>> ProcessesMappingFile(const std::string& path);

// Whether one /proc/PID/maps line maps the file of that device and inode.
bool mapsLineMaps(std::string_view line, dev_t dev, ino_t ino);

}  // namespace tolvane::platform
