// The configuration home: one folder per user (or per setting that names
// another) with one file per keyring, settings.json naming the keyring in use,
// and the trusted server certificates. Keyring secrets are kept in the OS
// credential store when the home is the default one, else in the keyring files.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/lockedfile.h"
#include "config/safety.h"
#include "credstore/credstore.h"

namespace tolvane::config {

// No keyring of the name given is configured.
inline const base::Error ErrKeyringNotFound("keyring not found");

inline const base::Error ErrSecretsNotPersisted(
    "secure credential storage unavailable and plaintext fallback not allowed");

// A keyring file or settings.json that cannot be read as one (not JSON, a
// value of the wrong kind, too large, unreadable): a misconfiguration.
inline const base::Error ErrBadConfigFile("invalid configuration file");

// Keyring files and settings.json are a few hundred bytes; anything past this
// bound is not read at all (a link to a device would otherwise never end).
inline constexpr size_t kMaxConfigFileSize = 1 << 20;

// One keyring. Every field but Name and Type is left out of its file when empty.
struct KeyringConfig {
  std::string Name;
  std::string Type;
  std::string Host;
  std::string Path;
  std::string Password;  // secret
  std::string Token;     // secret
  std::string RefreshToken;  // secret
  std::string ZolAuth;
  std::string Timestamp;
  std::string ClientID;
  std::string KeyFile;
  std::string Proxy;
  std::string AuthMethod;
  std::string PrivateKey;  // secret
  std::string LibraryPath;
  uint64_t SlotID = 0;
  std::string TokenLabel;
  // JSON keys of the secrets Redacted removed; never written to a keyring file.
  std::vector<std::string> SecretsSet;

  // In memory only: secret fields (JSON keys) whose value came from the
  // environment, and those whose credential-store read failed at load.
  std::set<std::string> envSecrets;
  std::set<std::string> unreadable;

  // PKCS#11 keyrings, after the rest so that older initialisers keep their
  // meaning. The serial of the token the keyring was added over: it must still
  // be there. Why the token last refused the keyring's PIN (a CKR_ name and
  // when); while set, that PIN is not tried again.
  std::string TokenSerial;
  std::string PINRefused;

  // A copy with SecretsSet naming the secrets that hold a value, and those emptied.
  KeyringConfig Redacted() const;
};

std::vector<KeyringConfig> RedactedAll(const std::vector<KeyringConfig>& list);

// The record as JSON, fields in order, empty ones (but name and type) left out.
base::Json KeyringConfigJSON(const KeyringConfig& kr);
// The keyring file: two-space indent, HTML characters escaped, no final newline.
std::string MarshalKeyringConfig(const KeyringConfig& kr);
// Keys match without regard to case; unknown keys are ignored; a value of the
// wrong kind fails.
base::Result<KeyringConfig> UnmarshalKeyringConfig(std::string_view text);

struct Settings {
  std::string DefaultKeyring;
};

struct HomeOverrideInfo {
  std::string Folder;
  std::string Source;
  bool Set = false;
};

// One configuration home. Copies share the once-only warning guards.
class Store {
 public:
  std::string BaseDir;

  HomeOverrideInfo HomeOverride() const;
  std::string KeyringsDir() const;

  base::Result<KeyringConfig> LoadKeyring(std::string_view name) const;
  // Keyring files that cannot be read or parsed are left out without a message;
  // `unreadable` collects them for a caller that names them.
  struct Unreadable {
    std::string Name;  // the file's name without extension
    base::Error Err;
  };
  base::Result<std::vector<KeyringConfig>> ListKeyrings(std::vector<Unreadable>* unreadable = nullptr) const;
  // Writes `kr` as its sanitized name plus ".json", placing its secrets; kr.Name
  // becomes the sanitized name and the secret values stay in `kr`.
  base::Status SaveKeyring(KeyringConfig& kr) const;
  base::Status RemoveKeyring(std::string_view name) const;
  base::Status RemoveKeyringSecrets() const;
  bool KeyringExists(std::string_view name) const;

  Settings LoadSettings() const;
  // The same, failing with ErrBadConfigFile (naming the file and what is
  // wrong) for a settings.json that cannot be read as one; none is no error.
  base::Result<Settings> ReadSettings() const;
  base::Status SaveSettings(const Settings& s) const;
  base::Result<std::string> SetDefaultKeyring(std::string_view name) const;
  std::string KeyringInUse() const;
  // The same from settings already read.
  std::string KeyringInUse(const Settings& s) const;

  // Folder checks, also run by the trusted-certificate files.
  base::Status checkDirs() const;
  base::Status checkKeyringsDir() const;
  base::Status checkTrustStore() const;

  // The raw file of a keyring: no check, no secrets filled in.
  base::Result<KeyringConfig> loadRaw(std::string_view name) const;
  // The credential-store account of a keyring's secret ("name:password" suffix).
  std::string accountFor(std::string_view suffix) const;

  bool fileMode() const { return fileMode_; }
  const credstore::StoreRef& creds() const { return creds_; }

 private:
  friend Store DefaultStore();
  friend base::Result<Store> StoreForConfigHome(std::string_view configHome);

  struct Guards {
    std::atomic<bool> warnOnce{false};
    std::atomic<bool> warnReadOnce{false};
  };

  void rehydrateSecrets(KeyringConfig& kr) const;
  bool keyringFileExists(std::string_view name) const;
  void claimKeyringInUse(const std::string& name) const;
  void repointKeyringInUse(const std::string& removed) const;

  std::string homeSource_;
  credstore::StoreRef creds_;
  std::optional<base::Error> credsErr_;
  bool fileMode_ = false;
  std::shared_ptr<Guards> guards_ = std::make_shared<Guards>();
};

// The home of TOLVANE_HOME (file mode, no credential store), else "tolvane" in
// the user's configuration folder with the process-wide credential store.
// Checks nothing and never fails.
Store DefaultStore();
// The home named by "tolvane-home" in scdaemon.conf: the default store when it is
// the same folder (or empty), else a file-mode store for that folder, which must
// exist and be safe.
base::Result<Store> StoreForConfigHome(std::string_view configHome);
base::Status CheckConfigDir();
std::string HomeOverrideWarning(const Store& s);

std::string SanitizeKeyringName(std::string_view name);
std::string DefaultNameFromPath(std::string_view path);
std::string ExpandPath(std::string_view path);

// Secrets from the environment.
std::string envSecretName(std::string_view prefix, std::string_view keyringName);
std::optional<std::string> lookupEnvSecret(std::string_view prefix, std::string_view keyringName);
bool plaintextSecretsAllowed();
std::string envSupplyHint(const std::vector<std::string>& fields);

// The home folder made absolute, links resolved and cleaned (case kept: Linux
// folders that differ in case are different folders).
std::string canonicalDir(std::string_view dir);
// Lexical clean of a path: no ".", "..", or repeated separators.
std::string cleanPath(std::string_view p);

}  // namespace tolvane::config
