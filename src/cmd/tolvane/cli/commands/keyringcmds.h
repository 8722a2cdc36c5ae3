// Keyring and key management on the command line: the keyring group with its
// listings, keys and keys show, keyring use, keyring add with the remote
// sign-in, generate, keyring import, remove and keyring rm. The flag values
// live in the run so the keyring browser can reset and preset them before it runs a
// handler; the key helpers are shared with the browser and the export commands.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/core/cli.h"
#include "cli/core/cli_keyhooks.h"
#include "cmd/tolvane/cli/keytext.h"
#include "config/config.h"
#include "keyring/keyring.h"
#include "keyring/zolhsm/auth.h"
#include "keyring/zolhsm/records.h"

namespace tolvane::cli {

// ---------------------------------------------------------------------------
// Flag values and the remembered add state of a run.

// The keyring commands' flag values, records and hooks in a run.
struct KeyringOptions {
  // keyring, keyring list, keyring show; browseKey is also keys' --key.
  std::string browseKeyring, browseKey;
  // keys, keys show.
  std::string keysKeyring;
  // keyring use --none.
  bool keyringUseNone = false;

  // keyring add.
  std::string addName, addType, addPath, addHost, addUsername, addClientID, addKeyFile, addAuthMethod, addLibrary,
      addTokenLabel;
  base::SecretString addPassword, addToken;
  bool addCreate = false, addPopulate = false, addTokenStdin = false;
  uint64_t addSlot = 0;
  // Left by the sign-in for the save step.
  std::string addZolAuth, addTimestamp;
  base::SecretString addRefreshTk, addPrivateKey;
  // The access token in addToken came from this run's sign-in (not from --token
  // or an API key): only such a token is revoked when the add does not finish.
  bool addSignedIn = false;
  // What add's own check of a PKCS#11 token listed while logged in (none: the
  // listing failed); the suggestions after the add use it instead of logging
  // in again. addObjectsRead false: nothing was listed.
  bool addObjectsRead = false;
  std::optional<std::vector<keyring::CryptokiObject>> addObjects;
  // The command whose usage a cancelled dialog prints (keyring add, or the
  // keyring command when the browser runs the handler).
  Command* addHelpCmd = nullptr;
  // The name came from the command line (--name, or the first argument).
  bool addNameFromArgs = false;

  // generate, remove, keyring import, keyring rm.
  std::string genName, genAlgo, genLabel;
  bool genSign = true, genEncipher = false, genDerive = false;
  std::string removeName, removeKey;
  std::string impName, impFile, impLabel;
  base::SecretString impPassword;
  std::string rmName;

  Command* keyringCmd = nullptr;
  Command* keyringAddCmd = nullptr;
  Command* generateCmd = nullptr;
  Command* removeCmd = nullptr;
  Command* keyringImportCmd = nullptr;
  Command* keysCmd = nullptr;

  // Hooks that later parts of the program fill when a run is made; empty, they
  // do nothing (or, for the browser, the plain listing stands in).
  // The interactive keyring browser of the keyring command.
  std::function<base::Status()> keyringBrowser;
  // After a keyring is added outside --json: the integration suggestions.
  std::function<void(const std::string& keyring)> afterKeyringAdded;

  // Revokes an access token at the authorization service (replaceable in tests).
  std::function<base::Status(const base::Context&, std::string_view authURL, std::string_view token)> revokeToken =
      keyring::zolhsm::RevokeToken;
};
inline KeyringOptions& keyringOpts(CliRun& run) { return run.group<KeyringOptions>(); }

// Clears the remembered sign-in state (the browser, before it runs keyring add).
void resetAddState(KeyringOptions& opts);


// ---------------------------------------------------------------------------
// Key helpers.

// The object holds a private key: its type is "keypair".
bool holdsPrivateKey(const keyring::CryptokiObject& o);
// The label, or the ID when the label is empty.
std::string keyLabelOf(const keyring::CryptokiObject& o);
// "key+cert", "key", "cert", "pubkey" or the type text.
std::string objectTypeLabel(const keyring::CryptokiObject& o);
// "Public Key, Private Key, Certificate" as far as they apply.
std::string objectTypeLong(const keyring::CryptokiObject& o);
// "CN=…, expires=YYYY-MM-DD, sign, encrypt, exportable", else the fingerprint (cut to 16).
std::string objectDetails(const keyring::CryptokiObject& o);
// The detail text of one object; only the first keyring name is used.
std::string formatObjectDetail(const keyring::CryptokiObject& o, const std::vector<std::string>& keyrings);

// Opens the keyring and lists its objects behind the "Loading keys…" spinner.
base::Result<std::vector<keyring::CryptokiObject>> listKeyObjects(CliRun& run, const std::string& keyringName);
// Opens the keyring and looks the key up as resolveKeyText does.
base::Result<keyring::CryptokiObject> loadKeyObject(CliRun& run, const std::string& keyringName, const std::string& key);
// A hidden --name flag with the help "alias for --keyring", bound to `value`.
void addKeyringNameAlias(Command& cmd, std::string* value);

// Deletes the key that `key` names from the keyring, by its ID. `removed` and
// `all` (when given) receive the deleted object and the keyring's objects as
// they were before.
[[nodiscard]] base::Status deleteKeyFromRing(CliRun& run, const std::string& keyringName, const std::string& key,
                                             keyring::CryptokiObject* removed = nullptr,
                                             std::vector<keyring::CryptokiObject>* all = nullptr);
// Drops the git signing records that named the removed key with this text.
void cleanupIntegrationsForKey(CliRun& run, const std::string& keyringName, const std::string& key);
// Drops the git signing records that named the removed key `o` by any of its
// texts: the typed one, its ID, its fingerprint, and its label when no other
// key of the keyring (`all`, before the removal) carried that label.
void cleanupIntegrationsForRemovedKey(CliRun& run, const std::string& keyringName, const std::string& typed,
                                      const keyring::CryptokiObject& o,
                                      const std::vector<keyring::CryptokiObject>& all);

bool algoSupportsEncipherment(std::string_view algorithm);
bool algoSupportsDerivation(std::string_view algorithm);
// Drops the usages the generate command's algorithm does not allow.
void coerceUsageForAlgo(KeyringOptions& opts);

// ---------------------------------------------------------------------------
// Keyrings and the keyring in use.

// --keyring, else the keyring in use, else a USAGE or NOT_FOUND error naming
// the configured keyrings.
base::Result<std::string> requireKeyring(const std::string& named);
// Warns when TOLVANE_KEYRING names another keyring than `chosen`.
void warnKeyringEnvOverrides(const std::string& chosen);
// The access token stored for this keyring (file or credential store), never
// one the environment put in place of it.
std::string storedToken(const config::Store& store, const config::KeyringConfig& kr);

// ---------------------------------------------------------------------------
// keyring add and its remote sign-in.

std::string defaultKeyringName(const KeyringOptions& opts);
// The type and the values it needs, before anything is signed in or saved.
[[nodiscard]] base::Status checkAddFields(const KeyringOptions& opts);
// Revokes the stored token of a remote keyring that was replaced or removed.
void cleanupKeyring(CliRun& run, const config::KeyringConfig& existing, const std::string& keepToken = "");
// Revokes a token this run's sign-in obtained and did not save.
void abandonAddCredentials(KeyringOptions& opts);
[[nodiscard]] base::Status addKeyring(CliRun& run);

struct authMethodInfo {
  std::string Key;
  std::string Name;
};
std::vector<authMethodInfo> detectAuthMethods(const keyring::zolhsm::HsmServiceOptions& o);
void storeAuthResult(KeyringOptions& opts, const keyring::zolhsm::AuthResult& r);
void initZolhsmHTTPClient(CliRun& run);
[[nodiscard]] base::Status authenticateZolhsmScripted(CliRun& run);
// Before a remote keyring with a given token is saved: the address is reached
// and its TLS certificate checked (discovery carries no credential). A failure
// to connect refuses the add.
[[nodiscard]] base::Status checkZolhsmAddress(CliRun& run);
[[nodiscard]] base::Status addZolhsmKeyringInteractive(CliRun& run);
// The file name (in the home) of a generated service-account key: the client
// ID made safe as a file name, plus ".pem"; empty when nothing is left of it.
std::string serviceAccountKeyFileName(std::string_view clientID);

// The host of the maker's cloud signing service; its keyrings are named "Sablecloud".
inline constexpr std::string_view kCloudServiceHost = "api.sablewick.cloud";

// Warns that a secret was given on the command line, naming the ways to keep
// it off (flags "password", "pass", "token" of `cmd` that were set).
void warnSecretFlags(CliRun& run, Command& cmd);

}  // namespace tolvane::cli
