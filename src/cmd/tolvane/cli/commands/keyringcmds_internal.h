// What the keyring and key command files share among themselves: opening a
// keyring for one operation, the group record, the listing lines and styles.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/core/styles.h"
#include "cmd/tolvane/cli/commands/keyringcmds.h"
#include "config/config.h"
#include "keyring/keyring.h"

namespace tolvane::cli {

inline constexpr Style krHeading = Style().Bold().Fg(12);
inline constexpr Style krDim = Style().Fg(8);
inline constexpr Style krLabel = Style().Fg(8).Width(16);
inline constexpr Style krCommand = Style().Fg(6);
inline constexpr Style krCheck = Style().Fg(2);
inline constexpr Style krInUse = Style().Fg(2);

// A provider closed (its Close error ignored) when the last owner lets go.
base::Result<std::shared_ptr<keyring::Provider>> openProvider(CliRun& run, const config::KeyringConfig& cfg);
// The same with the trust prompt chosen beforehand (for work on a thread of its own).
base::Result<std::shared_ptr<keyring::Provider>> openProvider(const config::KeyringConfig& cfg,
                                                              keyring::zolhsm::TrustPromptFunc trust);

struct openedKeyring {
  config::KeyringConfig cfg;
  std::shared_ptr<keyring::Provider> provider;
};
// The keyring of the default store, loaded and built; load and build errors as they are.
base::Result<openedKeyring> openKeyringByName(CliRun& run, const std::string& name);
base::Result<openedKeyring> openKeyringByName(keyring::zolhsm::TrustPromptFunc trust, const std::string& name);

// The "keyring" group record, made by whichever command file comes first.
Command& keyringGroup(Command& root);

[[nodiscard]] base::Status runKeyringHome(Command& cmd, const std::vector<std::string>& args);
[[nodiscard]] base::Status runKeyringsList(Command& cmd, const std::vector<std::string>& args);
[[nodiscard]] base::Status browseNonInteractive(CliRun& run);
// "  · <label>  <type · algorithm · details>" of the plain key listings.
std::string keyListLine(const keyring::CryptokiObject& o);

}  // namespace tolvane::cli
