// Values that shells complete for the flags of the command tree: keyring
// names, key labels and key kinds from the live configuration, and fixed lists
// (formats, keyring types, sign-in methods, trace categories, algorithm
// families). Every function answers "no file completion" and leaves filtering
// by the typed prefix to the shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/core/cli.h"
#include "cmd/tolvane/cli/picklists.h"

namespace tolvane::cli {

using command::Completions;

// Keyrings, every one or those whose provider can sign, create keys, import keys.
Completions completeKeyringNames(Command& cmd, const std::vector<std::string>& args, std::string_view toComplete);
Completions completeSigningKeyrings(Command& cmd, const std::vector<std::string>& args, std::string_view toComplete);
Completions completeKeyCreationKeyrings(Command& cmd, const std::vector<std::string>& args,
                                        std::string_view toComplete);
Completions completeKeyImportKeyrings(Command& cmd, const std::vector<std::string>& args,
                                      std::string_view toComplete);
// The objects (all, or those that may sign) and the key kinds of the keyring
// named on the line being completed; nothing when none is named.
Completions completeKeyNames(Command& cmd, const std::vector<std::string>& args, std::string_view toComplete);
Completions completeSigningKeyNames(Command& cmd, const std::vector<std::string>& args, std::string_view toComplete);
Completions completeAlgorithm(Command& cmd, const std::vector<std::string>& args, std::string_view toComplete);
// The twelve signature formats (not auto-detection), described.
Completions completeFormat(Command& cmd, const std::vector<std::string>& args, std::string_view toComplete);
Completions completeKeyringType(Command& cmd, const std::vector<std::string>& args, std::string_view toComplete);
Completions completeGitFormat(Command& cmd, const std::vector<std::string>& args, std::string_view toComplete);
Completions completeAuthMethod(Command& cmd, const std::vector<std::string>& args, std::string_view toComplete);
Completions completeTraceCategory(Command& cmd, const std::vector<std::string>& args, std::string_view toComplete);
Completions completeVectorAlgo(Command& cmd, const std::vector<std::string>& args, std::string_view toComplete);

// "name\ttype — place" for each keyring that `filter` (when given) accepts.
// A keyring that cannot be opened, or does not answer within pickListTimeout,
// is left out; no trust question is ever asked.
std::vector<std::string> keyringCompletions(CliRun& run, const capFilter& filter = {});
// "value\tdescription" (or "value") per option with a value.
std::vector<std::string> selOptionsToCompletions(const std::vector<selOption>& options);
// The text of the command's --keyring, else of its --name; empty when neither
// is typed. The keyring in use is not consulted.
std::string keyringFromFlags(Command& cmd);

// Attaches the functions above to the flags of the command tree (and the four
// shells' scripts to the completion command); run by Execute after every
// command file has added its commands. Commands or flags that are missing are
// skipped.
void registerCompletions(CliRun& run);
// The key storage provider commands' part, called at the end of registerCompletions.
void registerPlatformCompletions(Command& root);

}  // namespace tolvane::cli
