// A password read from standard input (--password-stdin) instead of from the
// command line, and the check that a full-screen terminal program may run.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/core/cli.h"

namespace tolvane::cli {

// Adds --password-stdin to `cmd` and makes `target` (the variable of its
// --password) receive what standard input holds.
void withPasswordStdin(Command& cmd, base::SecretString* target);
// The pre-run step: for a command with --password-stdin set, reads standard
// input to its end into the target, without the trailing CR and LF characters.
// USAGE when --password was given too, the read fails, or nothing remains.
// Nothing of the secret is echoed, traced or put in an error text.
[[nodiscard]] base::Status applyPasswordStdin(Command& cmd);
// Reads standard input to its end into `target`, trailing CR and LF dropped;
// USAGE (naming `flag`) when the read fails or nothing remains.
[[nodiscard]] base::Status readStdinSecret(std::string_view flag, std::string_view what, base::SecretString* target);
// UNSUPPORTED "<what> needs an interactive terminal" (with the ways to script
// instead) under --yes, --json, a true CI, or without a console on standard input.
[[nodiscard]] base::Status requireInteractive(CliRun& run, std::string_view what);
// False for an empty text, "0", "no", "off", "false" (trimmed, any case).
bool truthyEnv(std::string_view value);

}  // namespace tolvane::cli
