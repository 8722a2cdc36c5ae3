// The completion scripts of bash, zsh, fish and PowerShell for a command tree:
// each asks the program's hidden completion request (with or without
// descriptions) for the words typed so far and acts on the directive line.
#pragma once

#include <cstdio>

#include "base/error.h"
#include "cli/command/command.h"

namespace tolvane::cli::command {

// ScriptFunc generators for Command::RegisterCompletionScript.
[[nodiscard]] base::Status BashCompletionScript(Command& root, std::FILE* out, bool descriptions);
[[nodiscard]] base::Status ZshCompletionScript(Command& root, std::FILE* out, bool descriptions);
[[nodiscard]] base::Status FishCompletionScript(Command& root, std::FILE* out, bool descriptions);
[[nodiscard]] base::Status PowerShellCompletionScript(Command& root, std::FILE* out, bool descriptions);

}  // namespace tolvane::cli::command
