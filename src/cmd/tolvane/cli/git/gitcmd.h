// cli/git/gitcmd.h
//
// The git command group's handlers and flag values, which the integrations
// menus and the integration entries drive: they set or clear the values, then
// run a handler with no arguments.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/tolvane/cli/core/cli.h"
#include "drivers/git/git.h"

namespace tolvane::cli {

extern std::vector<std::string> gitInstallRepos;  // install --repo, every value as given
extern bool gitGlobal;                            // install and rm --global
extern std::string gitKeyring;
extern std::string gitKey;
extern std::string gitFormat;
extern std::string gitUserName;
extern std::string gitUserEmail;
extern std::string gitRepo;  // rm --repo
extern bool gitRemoveAll;
extern std::string gitRemoveChoice;  // the repository chosen in the rm form
extern std::string gitImportFile;
extern bool gitImportFromGPG;
extern bool gitImportIssuer;
extern bool gitTest;  // validate --test

extern Command* gitCmd;
extern Command* gitInstallCmd;
extern Command* gitListCmd;
extern Command* gitRemoveCmd;
extern Command* gitImportKeysCmd;

[[nodiscard]] base::Status runGitList(Command& cmd, const std::vector<std::string>& args);
[[nodiscard]] base::Status runGitInstall(Command& cmd, const std::vector<std::string>& args);
[[nodiscard]] base::Status runGitRemove(Command& cmd, const std::vector<std::string>& args);
[[nodiscard]] base::Status runGitImportKeys(Command& cmd, const std::vector<std::string>& args);
// Signs and verifies a test commit in a scratch repository with the first
// record's settings; a failed step is an error.
[[nodiscard]] base::Status runGitSignAndVerify();
// The action menu of the bare git command; returns when the user leaves it.
[[nodiscard]] base::Status browseGitActions();

void printGitInstalled(const drivers::git::Instance& inst);
void printGitInstalledGlobal(const drivers::git::Instance& inst);
// The repository's local configuration still names a keyring.
bool gitRepoConfigured(const std::string& repo);

}  // namespace tolvane::cli
