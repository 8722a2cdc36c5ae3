// tolvane: the code-signing client.
#include <openssl/crypto.h>

#include "cli/core/cli.h"
#include "cmd/tolvane/cli/completion.h"
#include "cmd/tolvane/cli/git/gitcmd.h"
#include "cmd/tolvane/cli/gpg/gpgcmd.h"
#include "cmd/tolvane/cli/integrations/integrations.h"
#include "cmd/tolvane/cli/parts.h"
#include "crypto/ossl.h"
#include "drivers/git/git.h"
#include "drivers/gpg/gpg.h"

namespace {

namespace cli = tolvane::cli;
namespace drivers = tolvane::drivers;

// What the program holds. Nothing installs itself: a command file, screen or
// integration that is not named here is not in the program.
struct CommandFile {
  const char* name;  // the root adds the files' commands in the order of these
  cli::CommandsFunc add;
};

constexpr CommandFile kCommandFiles[] = {
    {"export", cli::exportCommands},
    {"generate", cli::generateCommands},
    {"git", cli::gitCommands},
    {"gpg", cli::gpgCommands},
    {"health", cli::healthCommands},
    {"inspect", cli::inspectCommands},
    {"integrations", cli::integrationsCommands},
    {"keyring", cli::keyringCommands},
    {"keyring_add", cli::keyringAddCommands},
    {"keyring_import", cli::keyringImportCommands},
    {"keyring_rm", cli::keyringRmCommands},
    {"keys", cli::keysCommands},
    {"ksp", cli::kspCommands},
    {"ksp_daemon", cli::kspDaemonCommands},
    {"ksp_providers", cli::kspProvidersCommands},
    {"mcp", cli::mcpCommands},
    {"pkcs11", cli::pkcs11Commands},
    {"pkcs11_daemon", cli::pkcs11DaemonCommands},
    {"pkcs11_selftest", cli::pkcs11SelftestCommands},
    {"remove", cli::removeCommands},
    {"reset", cli::resetCommands},
    {"schema", cli::schemaCommands},
    {"sign", cli::signCommands},
    {"trace", cli::traceCommands},
    {"tui", cli::tuiCommands},
    {"vectortests", cli::vectorTestsCommands},
    {"verify", cli::verifyCommands},
};

// Every run's screens and integration registries.
constexpr cli::RunStep kRunSteps[] = {
    cli::gitDriverStep,         cli::gpgDriverStep,    cli::browserScreenStep, cli::dialogScreenStep,
    cli::kspDriverStep,         cli::pickerScreenStep, cli::traceViewerScreenStep,
};

// Once the tree of a run is made, before it parses.
constexpr cli::FrameworkStep kSetupSteps[] = {cli::registerCompletions};

void installProgram() {
  for (const CommandFile& f : kCommandFiles) cli::addCommandsAtStartup(f.name, f.add);
  for (cli::RunStep step : kRunSteps) cli::addRunStep(step);
  for (cli::FrameworkStep step : kSetupSteps) cli::addSetupStep(step);
  // The start-up modes: git's signing program and GnuPG's smart-card daemon.
  cli::setGitSigningMode(drivers::git::HandleGPG);
  cli::setSCDaemonMode(drivers::gpg::SCDaemonMode);
  drivers::git::InstallKeyRemovalHooks();
  cli::useConfiguredTimestampClient();
}

}  // namespace

int main(int argc, char** argv) {
  // The process ends right after its one run: OpenSSL's freeing of all its
  // tables at exit would only cost time (a signing run spends more on it than
  // on its signature).
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  tolvane::crypto::PreferHashDRBG();
  installProgram();
  return tolvane::cli::Main(argc, argv);
}
