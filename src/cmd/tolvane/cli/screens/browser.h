// The interactive keyring browser of the keyring command: the configured
// keyrings, the keys of one keyring (with switching to its neighbours), and one
// key's detail with its actions. Menu actions run the other commands' handlers
// in this process after setting their flags back to the defaults.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/core/cli.h"
#include "cmd/tolvane/cli/screenhooks.h"
#include "keyring/keyring.h"

namespace tolvane::cli {

// How the browser ended.
enum browseExit : int {
  browseShowList = 0,  // left normally: the plain listing follows
  browseAborted = 1,   // ctrl+c, or a screen failed
  browseFinished = 2,  // the detail opened by --keyring and --key is done with
};

// How one key detail ended.
enum keyDetailOutcome : int {
  detailBack = 0,
  detailDone = 1,  // the detail text has been printed
  detailAborted = 2,
  detailRemoved = 3,
};

struct browseOutcome {
  browseExit exit = browseShowList;
  std::optional<base::Error> err;
};

// The browser, then the plain listing when it ended with browseShowList; the
// plain listing alone outside interactive runs.
[[nodiscard]] base::Status runKeyringBrowse(Command& cmd, const std::vector<std::string>& args);
// The browser itself (also opened by the terminal interface).
browseOutcome browseKeyringsInteractive(Command& cmd);

// Every local flag of `cmd` back to its default, its changed mark cleared.
void resetFlags(Command& cmd);

// The Actions menus.
std::vector<selOption> keyringLevelMenu();
std::vector<selOption> keyListMenu(CliRun& run, const std::string& keyringName);
std::vector<selOption> keyActionMenu(const keyring::CryptokiObject& o, bool canCert, bool canGPG);
// The keyring's provider capabilities; false when it cannot be loaded or built.
bool keyringCapabilities(CliRun& run, const std::string& keyringName, keyring::Capabilities* out);

// The text that names `o` unambiguously among `all`: its label, or its ID when
// the label is empty or another object carries the same one.
std::string keyTextAmong(const keyring::CryptokiObject& o, const std::vector<keyring::CryptokiObject>& all);

}  // namespace tolvane::cli
