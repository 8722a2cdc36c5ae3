// The parts this test program's tests run in-process, installed at start-up as
// the program's main.cpp installs its own. Not all of them: the framework's
// tests add records of their own in place of tui, trace, keys and ksp.
#include <initializer_list>
#include <utility>

#include "cmd/tolvane/cli/completion.h"
#include "cmd/tolvane/cli/parts.h"

namespace tolvane::cli {
namespace {

[[maybe_unused]] const bool installed = [] {
  for (const auto& [name, add] : std::initializer_list<std::pair<const char*, CommandsFunc>>{
           {"export", exportCommands},
           {"generate", generateCommands},
           {"health", healthCommands},
           {"inspect", inspectCommands},
           {"keyring", keyringCommands},
           {"keyring_add", keyringAddCommands},
           {"keyring_import", keyringImportCommands},
           {"mcp", mcpCommands},
           {"pkcs11", pkcs11Commands},
           {"pkcs11_daemon", pkcs11DaemonCommands},
           {"pkcs11_selftest", pkcs11SelftestCommands},
           {"remove", removeCommands},
           {"schema", schemaCommands},
           {"sign", signCommands},
           {"vectortests", vectorTestsCommands},
           {"verify", verifyCommands},
       }) {
    addCommandsAtStartup(name, add);
  }
  for (RunStep step : {browserScreenStep, dialogScreenStep, pickerScreenStep, traceViewerScreenStep}) addRunStep(step);
  addSetupStep(registerCompletions);
  return true;
}();

}  // namespace
}  // namespace tolvane::cli
