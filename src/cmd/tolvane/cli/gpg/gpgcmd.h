// The gpg command group over the GnuPG smart-card daemon driver: the group
// (CommandsFunc "gpg") and the integration's entries in a run's registries and
// its reset step (RunStep), for the program's list in main.cpp.
#pragma once

#include "cli/core/cli.h"

namespace tolvane::cli {

void gpgCommands(CliRun& run, Command& root);
void gpgDriverStep(CliRun& run);

}  // namespace tolvane::cli
