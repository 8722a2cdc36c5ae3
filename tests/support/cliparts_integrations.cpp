// The integrations command, installed at start-up for tests that run it
// in-process, as the program's main.cpp installs it.
#include "cmd/tolvane/cli/integrations/integrations.h"

namespace tolvane::cli {
namespace {

[[maybe_unused]] const bool installed = [] {
  addCommandsAtStartup("integrations", integrationsCommands);
  return true;
}();

}  // namespace
}  // namespace tolvane::cli
