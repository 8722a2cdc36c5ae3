// The integrations command: one view of every integration of this machine
// (git signing, the PKCS#11 module, the GnuPG smart-card daemon, the key
// storage provider) with its state, as a list, as JSON or in a browser that
// runs the command groups' own handlers. Also the suggestions offered after
// a keyring is added.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cli/core/cli.h"
#include "cmd/tolvane/cli/forms.h"
#include "cmd/tolvane/cli/pkcs11/pkcs11cmd.h"
#include "keyring/keyring.h"

namespace tolvane::cli {

// One integration's state; the command's JSON is a list of these. Details is
// left out of the JSON when empty.
struct integrationInfo {
  std::string Name;
  std::string Type;  // "git", "pkcs11", "gpg-scdaemon", "ksp"
  std::string Status;
  std::string Details;

  bool operator==(const integrationInfo&) const = default;
  base::Json ToJSON() const;
};

// The integrations command's record and views in a run.
struct IntegrationsOptions {
  Command* integrationsCmd = nullptr;

  // The pkcs11 status view: whether the module is installed and where
  // (replaceable in tests).
  std::function<void(CliRun& run)> pkcs11StatusPrinter = printPkcs11Status;
};
inline IntegrationsOptions& integrationsOpts(CliRun& run) { return run.group<IntegrationsOptions>(); }

integrationInfo gitIntegration();
integrationInfo pkcs11Integration();
integrationInfo gpgIntegration();
integrationInfo kspIntegration();
// Every integration, in that order.
std::vector<integrationInfo> listIntegrations();
// "configured", "enabled", "installed" and "ready" get the success mark.
bool integrationStatusOK(std::string_view status);
void printIntegrationList(const std::vector<integrationInfo>& list);

[[nodiscard]] base::Status runIntegrations(Command& cmd, const std::vector<std::string>& args);
// The browser: the list, an integration's status view and its actions, until
// the user leaves; fails only when a screen fails.
[[nodiscard]] base::Status browseIntegrationsScreen(CliRun& run);
void showIntegrationStatus(CliRun& run, const std::string& type);
std::vector<selOption> integrationMenuFor(const std::string& type);
// Runs one menu action through the command group's handler; an unknown one does nothing.
[[nodiscard]] base::Status runIntegrationAction(CliRun& run, const std::string& action, const std::string& type);
[[nodiscard]] base::Status runPlatformAction(CliRun& run, const std::string& action);
// Actions that print their own results: the menu returns without the status view.
bool actionShowsResults(const std::string& action);

// The keyring's objects, or none when it cannot be loaded, opened or listed.
std::optional<std::vector<keyring::CryptokiObject>> listKeyringObjects(CliRun& run, const std::string& keyringName);
// After keyring add: offers (interactive) or prints the integrations that fit.
void suggestDriversAfterAdd(CliRun& run, const std::string& keyringName);
// The same for objects already listed (none: the listing failed).
void suggestDriversAfterAdd(CliRun& run, const std::string& keyringName,
                            const std::optional<std::vector<keyring::CryptokiObject>>& objs);

// The integrations command (CommandsFunc "integrations"), for the program's
// list in main.cpp.
void integrationsCommands(CliRun& run, Command& root);

}  // namespace tolvane::cli
