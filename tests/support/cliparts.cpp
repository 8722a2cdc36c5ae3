// The command-line library's parts (cmd/tolvane/cli/parts.h), installed at
// start-up for tests that run its commands in-process, as the program's
// main.cpp installs them: every command file, screen and registry step of the
// library, the completions and the time-stamp client.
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
           {"keyring_rm", keyringRmCommands},
           {"keys", keysCommands},
           {"ksp", kspCommands},
           {"ksp_daemon", kspDaemonCommands},
           {"ksp_providers", kspProvidersCommands},
           {"mcp", mcpCommands},
           {"pkcs11", pkcs11Commands},
           {"pkcs11_daemon", pkcs11DaemonCommands},
           {"pkcs11_selftest", pkcs11SelftestCommands},
           {"remove", removeCommands},
           {"reset", resetCommands},
           {"schema", schemaCommands},
           {"sign", signCommands},
           {"trace", traceCommands},
           {"tui", tuiCommands},
           {"vectortests", vectorTestsCommands},
           {"verify", verifyCommands},
       }) {
    addCommandsAtStartup(name, add);
  }
  for (RunStep step : {browserScreenStep, dialogScreenStep, kspDriverStep, pickerScreenStep, traceViewerScreenStep}) {
    addRunStep(step);
  }
  addSetupStep(registerCompletions);
  useConfiguredTimestampClient();
  return true;
}();

}  // namespace
}  // namespace tolvane::cli
