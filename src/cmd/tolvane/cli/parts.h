// The parts of the command line that the program's entry installs (main.cpp
// lists them): each command file's function that adds its commands to a run's
// root, the steps that fill each run's screens and integration registries, the
// framework step that attaches completions, and the process-wide time-stamp
// client. Nothing here installs itself.
#pragma once

#include "cli/core/cli.h"

namespace tolvane::cli {

// Command files (CommandsFunc), by the name the root orders them by.
void exportCommands(CliRun& run, Command& root);          // "export"
void generateCommands(CliRun& run, Command& root);        // "generate"
void healthCommands(CliRun& run, Command& root);          // "health"
void inspectCommands(CliRun& run, Command& root);         // "inspect"
void keyringCommands(CliRun& run, Command& root);         // "keyring"
void keyringAddCommands(CliRun& run, Command& root);      // "keyring_add"
void keyringImportCommands(CliRun& run, Command& root);   // "keyring_import"
void keyringRmCommands(CliRun& run, Command& root);       // "keyring_rm"
void keysCommands(CliRun& run, Command& root);            // "keys"
void kspCommands(CliRun& run, Command& root);             // "ksp"
void kspDaemonCommands(CliRun& run, Command& root);       // "ksp_daemon"
void kspProvidersCommands(CliRun& run, Command& root);    // "ksp_providers"
void mcpCommands(CliRun& run, Command& root);             // "mcp"
void pkcs11Commands(CliRun& run, Command& root);          // "pkcs11"
void pkcs11DaemonCommands(CliRun& run, Command& root);    // "pkcs11_daemon"
void pkcs11SelftestCommands(CliRun& run, Command& root);  // "pkcs11_selftest"
void removeCommands(CliRun& run, Command& root);          // "remove"
void resetCommands(CliRun& run, Command& root);           // "reset"
void schemaCommands(CliRun& run, Command& root);          // "schema"
void signCommands(CliRun& run, Command& root);            // "sign"
void traceCommands(CliRun& run, Command& root);           // "trace"
void tuiCommands(CliRun& run, Command& root);             // "tui"
void vectorTestsCommands(CliRun& run, Command& root);     // "vectortests"
void verifyCommands(CliRun& run, Command& root);          // "verify"

// Run steps (RunStep): the screens behind the slots commands call, and the
// key storage provider's entries in the integration registries.
void browserScreenStep(CliRun& run);
void dialogScreenStep(CliRun& run);
void pickerScreenStep(CliRun& run);
void traceViewerScreenStep(CliRun& run);
void kspDriverStep(CliRun& run);

// The framework step (FrameworkStep) that attaches the flags' completions is
// registerCompletions (completion.h).

// Time-stamps every signing run through the HTTPS client over the
// configuration home; once per process, before any run.
void useConfiguredTimestampClient();

}  // namespace tolvane::cli
