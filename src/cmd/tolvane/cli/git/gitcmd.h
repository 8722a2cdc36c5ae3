// The git command group's handlers and flag values, which the integrations
// menus and the integration entries drive: they set or clear the values, then
// run a handler with no arguments.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/core/cli.h"
#include "drivers/git/git.h"

namespace tolvane::cli {

// The git commands' flag values and records in a run: menus and the
// integration entries set them before they run a handler.
struct GitOptions {
  std::vector<std::string> gitInstallRepos;  // install --repo, every value as given
  bool gitGlobal = false;                   // install and rm --global
  std::string gitKeyring;
  std::string gitKey;
  std::string gitFormat;
  std::string gitUserName;
  std::string gitUserEmail;
  std::string gitRepo;  // rm --repo
  bool gitRemoveAll = false;
  std::string gitRemoveChoice;  // the repository chosen in the rm form
  std::string gitImportFile;
  bool gitImportFromGPG = false;
  bool gitImportIssuer = false;
  bool gitTest = false;  // validate --test

  Command* gitCmd = nullptr;
  Command* gitInstallCmd = nullptr;
  Command* gitListCmd = nullptr;
  Command* gitRemoveCmd = nullptr;
  Command* gitImportKeysCmd = nullptr;
};
inline GitOptions& gitOpts(CliRun& run) { return run.group<GitOptions>(); }

[[nodiscard]] base::Status runGitList(Command& cmd, const std::vector<std::string>& args);
[[nodiscard]] base::Status runGitInstall(Command& cmd, const std::vector<std::string>& args);
[[nodiscard]] base::Status runGitRemove(Command& cmd, const std::vector<std::string>& args);
[[nodiscard]] base::Status runGitImportKeys(Command& cmd, const std::vector<std::string>& args);
// Signs and verifies a test commit in a scratch repository with the first
// record's settings; a failed step is an error.
[[nodiscard]] base::Status runGitSignAndVerify(CliRun& run);
// The action menu of the bare git command; returns when the user leaves it.
[[nodiscard]] base::Status browseGitActions(CliRun& run);

void printGitInstalled(CliRun& run, const drivers::git::Instance& inst);
void printGitInstalledGlobal(CliRun& run, const drivers::git::Instance& inst);
// The repository's local configuration still names a keyring.
bool gitRepoConfigured(const std::string& repo);

// The git command group (CommandsFunc "git") and the integration's entries
// in a run's registries (RunStep), for the program's list in main.cpp.
void gitCommands(CliRun& run, Command& root);
void gitDriverStep(CliRun& run);

}  // namespace tolvane::cli
