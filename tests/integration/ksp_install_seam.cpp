// Linked only into the test build of the program (tolvane-machine-seam): the
// machine folders come from TOLVANE_TEST_MACHINE_ROOT, so a test as root can
// install the provider without touching this machine's own. The program that
// ships has no such setting.
#include <cstdlib>
#include <string>

#include "platform/machine.h"

namespace {

[[maybe_unused]] const bool seamed = [] {
  const char* root = std::getenv("TOLVANE_TEST_MACHINE_ROOT");
  if (root && *root) {
    tolvane::platform::SetMachineDirsForTest(std::string(root) + "/etc", std::string(root) + "/lib");
  }
  return true;
}();

}  // namespace
