// The fixed root-owned folders that hold machine-wide state: the machine hive's
// folder (HKLM) and the system library folder (System32). They are never taken
// from the environment or a setting; only tests redirect them, in-process.
#pragma once

#include <string>

namespace tolvane::platform {

// "/etc/tolvane": the machine hive lives in its "registry" folder.
std::string MachineConfigDir();
// "/usr/lib/tolvane": where the key storage provider library is installed.
std::string SystemLibraryDir();

// Test seam: this process uses these folders instead; empty texts restore the
// fixed ones.
void SetMachineDirsForTest(std::string configDir, std::string libraryDir);

}  // namespace tolvane::platform
