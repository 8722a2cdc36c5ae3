// The configuration home: stores, folder checks, keyring files with their
// secrets, and settings.json with the keyring in use.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/config.h"
#include "trace/trace.h"

namespace tolvane::config {

namespace {

constexpr std::string_view kHomeEnv = "TOLVANE_HOME";
constexpr std::string_view kScdaemonSource = "tolvane-home in scdaemon.conf";
// The order is the precedence. Lookups by name take the first extension that has a file, and
// SaveKeyring writes ".json" alone, so a saved "j.json" hides an older "j.yml" from loads although
// both stay in the listing.
constexpr std::string_view kExts[] = {".json", ".yaml", ".yml"};

struct SecretRef {
  const char* key;
  const char* suffix;
  std::string KeyringConfig::*member;
};
// Each row ties one secret together: the key recorded in envSecrets and unreadable, the suffix of
// its credential store account, and the field it lives in. Loading, saving and removing all loop
// over this table, so a secret left out of it would be written to the file in clear and never
// reach the store.
const SecretRef kSecretRefs[] = {
    {"password", ":password", &KeyringConfig::Password},
    {"token", ":token", &KeyringConfig::Token},
    {"refreshToken", ":refreshToken", &KeyringConfig::RefreshToken},
    {"privateKey", ":privateKey", &KeyringConfig::PrivateKey},
};

// What SaveKeyring needs to undo one change in the credential store: the account, and the value it
// held before. When existed is false there was no earlier entry, and undoing means deleting.
struct VaultWrite {
  std::string account;
  std::string prior;
  bool existed = false;
};

void warn(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// An UnsafeDirError message starts with the folder's path, so the source joins it with a space:
// "TOLVANE_HOME /x has an unsafe owner or permissions". Other errors get the usual colon. Both
// forms wrap err, so callers can still test for its type.
base::Error homeError(std::string_view source, const base::Error& err) {
  if (err.As<UnsafeDirError>()) return base::Errorf("%s %w", source, err);
  return base::Errorf("%s: %w", source, err);
}

// Every skip is traced, but each distinct message reaches stderr once per process, whichever Store
// met it. The set is shared by all threads and guarded by mu, which is released before the write
// to stderr.
void warnSkippedKeyring(const base::Error& err) {
  static std::mutex mu;
  static std::set<std::string> warned;
  trace::Log("keyring", "keyring file skipped", nullptr, nullptr, base::Duration::zero(), err);
  {
    std::lock_guard<std::mutex> l(mu);
    if (!warned.insert(err.Message()).second) return;
  }
  warn(base::Sprintf("warning: skipping keyring: %v", err));
}

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string fileStem(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace

// Homes.

Store DefaultStore() {
  // Chooses the home without checking any folder. With TOLVANE_HOME set it returns before the
  // credential store is looked up, leaving creds_ empty and secrets in the files. Otherwise a
  // failed lookup isn't fatal: the error is kept in credsErr_ and SaveKeyring gives it as the
  // reason if a secret can't be stored.
  Store s;
  std::string home = base::GetenvTrimmed(kHomeEnv);
  if (!home.empty()) {
    s.BaseDir = home;
    s.homeSource_ = std::string(kHomeEnv);
    s.fileMode_ = true;
    return s;
  }
  auto dir = base::UserConfigDir();
  s.BaseDir = base::JoinPath(dir ? *dir : std::string("."), "tolvane");
  auto creds = credstore::Default();
  if (creds) {
    s.creds_ = *creds;
  } else {
    s.credsErr_ = creds.error();
  }
  return s;
}

base::Result<Store> StoreForConfigHome(std::string_view configHome) {
  Store def = DefaultStore();
  // Both sides are made canonical, so a symlink to the default home, or a path with "/./" in it,
  // still selects the default store and keeps its credential store instead of falling into file
  // mode.
  if (configHome.empty() || canonicalDir(configHome) == canonicalDir(def.BaseDir)) {
    if (auto st = def.checkDirs(); !st) return base::Fail(st.error());
    return def;
  }
  std::string dir = canonicalDir(configHome);
  // This folder was named explicitly, so it must exist; checkDirs below uses the "IfExists"
  // checks, which would let a missing one pass.
  if (auto st = checkPrivate(dir); !st) return base::Fail(homeError(kScdaemonSource, st.error()));
  Store s;
  s.BaseDir = dir;
  s.homeSource_ = std::string(kScdaemonSource);
  s.fileMode_ = true;
  if (auto st = s.checkDirs(); !st) return base::Fail(st.error());
  return s;
}

base::Status CheckConfigDir() { return DefaultStore().checkDirs(); }

std::string HomeOverrideWarning(const Store& s) {
  auto o = s.HomeOverride();
  if (!o.Set) return "";
  return base::Sprintf("%s is set: keyrings and trusted TLS certificates are loaded from %s", o.Source, o.Folder);
}

HomeOverrideInfo Store::HomeOverride() const {
  if (homeSource_.empty()) return {BaseDir, "", false};
  return {BaseDir, homeSource_, true};
}

std::string Store::KeyringsDir() const { return base::JoinPath(BaseDir, "keyrings"); }

base::Status Store::checkKeyringsDir() const {
  if (auto st = checkPrivateIfExists(BaseDir); !st) return st;
  return checkPrivateIfExists(KeyringsDir());
}

base::Status Store::checkTrustStore() const {
  if (auto st = checkPrivateIfExists(BaseDir); !st) return st;
  return checkPrivateIfExists(base::JoinPath(BaseDir, "trusted_certs"));
}

// Stops at the first failure, keyrings before trusted certificates. The source is put in front
// when the home was chosen by a setting, so the user learns which setting leads to the bad folder.
base::Status Store::checkDirs() const {
  auto st = checkKeyringsDir();
  if (st) st = checkTrustStore();
  if (!st && !homeSource_.empty()) return base::Fail(homeError(homeSource_, st.error()));
  return st;
}

// The canonical folder is part of the account, so two homes never share entries while two paths to
// one home do: "/home/u/.config/tolvane" and a link to it both give
// "/home/u/.config/tolvane|build:password".
std::string Store::accountFor(std::string_view suffix) const {
  return canonicalDir(BaseDir) + "|" + std::string(suffix);
}

// Reading keyrings.

void Store::rehydrateSecrets(KeyringConfig& kr) const {
  if (!creds_) return;
  for (const auto& ref : kSecretRefs) {
    std::string& field = kr.*ref.member;
    // A secret held in the file wins over the credential store, whose entry isn't even read.
    if (!field.empty()) continue;
    auto got = creds_->Get(accountFor(kr.Name + ref.suffix));
    if (!got) {
      // The flag is set and tested in one step, so a locked store that fails for all four secrets
      // yields one warning instead of four.
      if (!guards_->warnReadOnce.exchange(true)) {
        warn(base::Sprintf(
            "warning: could not read the OS credential store (%v); stored secrets are unavailable in this session",
            got.error()));
      }
      // Remembered so that a later SaveKeyring can tell "could not be read" from "cleared by the
      // user" and leaves the stored entry in place.
      kr.unreadable.insert(ref.key);
      continue;
    }
    if (got->Found) field = std::move(got->Secret);
  }
}

namespace {

void applyEnvSecrets(KeyringConfig& kr) {
  if (auto pw = lookupEnvSecret("TOLVANE_PASSWORD", kr.Name)) {
    kr.Password = *pw;
    kr.envSecrets.insert("password");
  }
  if (auto tok = lookupEnvSecret("TOLVANE_TOKEN", kr.Name)) {
    kr.Token = *tok;
    kr.envSecrets.insert("token");
    // A refresh token from the file or the store belongs to another token than the one given here.
    // It is marked as environment-supplied as well, so that saving this configuration keeps the
    // refresh token on disk instead of erasing it.
    kr.RefreshToken.clear();
    kr.envSecrets.insert("refreshToken");
  }
}

base::Result<KeyringConfig> decodeFile(const base::Bytes& data) {
  return UnmarshalKeyringConfig(base::AsText(data));
}

}  // namespace

// Gives what the file itself holds, with nothing added from the credential store or the
// environment. SaveKeyring depends on that to know which secrets were already in clear on disk.
base::Result<KeyringConfig> Store::loadRaw(std::string_view name) const {
  std::string base = base::JoinPath(KeyringsDir(), SanitizeKeyringName(name));
  for (std::string_view ext : kExts) {
    auto data = readFileLocked(base + std::string(ext));
    if (!data) continue;
    return decodeFile(*data);
  }
  return base::Fail(base::Error(base::Sprintf("keyring %q not found", name), {ErrKeyringNotFound}));
}

base::Result<KeyringConfig> Store::LoadKeyring(std::string_view name) const {
  if (auto st = checkKeyringsDir(); !st) return base::Errorf("load keyring: %w", st.error());
  std::string base = base::JoinPath(KeyringsDir(), SanitizeKeyringName(name));
  for (std::string_view ext : kExts) {
    std::string path = base + std::string(ext);
    if (auto st = checkPrivateSecretIfExists(path); !st) return base::Errorf("load keyring: %w", st.error());
    auto data = readFileLocked(path, kMaxConfigFileSize);
    // Just a missing file moves on to the next extension. A ".json" that exists but can't be read
    // or parsed is an error, so an older ".yaml" never silently stands in for it.
    if (!data && data.error().Is(base::ErrNotExist)) continue;
    if (!data) return base::Errorf("read keyring config %s: %w: %w", path, ErrBadConfigFile, data.error());
    auto kr = decodeFile(*data);
    if (!kr) return base::Errorf("parse keyring config %s: %w: %w", path, ErrBadConfigFile, kr.error());
    // The environment is applied last because it overrides both other sources; rehydrateSecrets
    // fills nothing but empty fields and would not replace them.
    rehydrateSecrets(*kr);
    applyEnvSecrets(*kr);
    return kr;
  }
  return base::Fail(base::Error(base::Sprintf("keyring %q not found", name), {ErrKeyringNotFound}));
}

base::Result<std::vector<KeyringConfig>> Store::ListKeyrings(std::vector<Unreadable>* unreadable) const {
  if (auto st = checkKeyringsDir(); !st) return base::Errorf("list keyrings: %w", st.error());
  std::vector<KeyringConfig> out;
  std::string dir = KeyringsDir();
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return out;
    return base::Errorf("read keyrings dir: %w", base::PathErr("open", dir, errno));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  // readdir gives no order of its own; sorting makes the listing the same from run to run.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string path = base::JoinPath(dir, n);
    if (base::IsDir(path)) continue;
    auto dot = n.rfind('.');
    std::string ext = dot == std::string::npos ? "" : n.substr(dot);
    if (ext != ".json" && ext != ".yaml" && ext != ".yml") continue;
    // A file with unsafe permissions is warned about and left out here, and isn't added to
    // unreadable, which collects the files that fail to be read or parsed.
    if (auto st = checkPrivateSecretIfExists(path); !st) {
      warnSkippedKeyring(st.error());
      continue;
    }
    auto data = readFileLocked(path, kMaxConfigFileSize);
    if (!data && data.error().Is(base::ErrNotExist)) continue;
    // Left out of the list; a caller that asks for them (a listing shown to the
    // user) names them, since a keyring that silently drops out looks like one
    // never added.
    std::optional<base::Error> bad;
    if (!data) bad = base::Errorf("read keyring config %s: %w: %w", path, ErrBadConfigFile, data.error());
    base::Result<KeyringConfig> kr = base::Fail("");
    if (data) {
      kr = decodeFile(*data);
      if (!kr) bad = base::Errorf("parse keyring config %s: %w: %w", path, ErrBadConfigFile, kr.error());
    }
    if (bad) {
      trace::Log("keyring", "keyring file skipped", nullptr, nullptr, base::Duration::zero(), *bad);
      if (unreadable) unreadable->push_back({fileStem(n), *bad});
      continue;
    }
    // Must come before rehydrateSecrets, which builds the account from kr->Name. With an empty
    // name the lookup would ask for ":password" instead of "noname:password".
    if (kr->Name.empty()) kr->Name = fileStem(n);
    rehydrateSecrets(*kr);
    applyEnvSecrets(*kr);
    out.push_back(std::move(*kr));
  }
  return out;
}

bool Store::keyringFileExists(std::string_view name) const {
  std::string base = base::JoinPath(KeyringsDir(), SanitizeKeyringName(name));
  for (std::string_view ext : kExts) {
    if (isRegularFile(base + std::string(ext))) return true;
  }
  return false;
}

bool Store::KeyringExists(std::string_view name) const { return keyringFileExists(name); }

// Saving keyrings.

base::Status Store::SaveKeyring(KeyringConfig& kr) const {
  // The caller's object is changed too, so after the call it carries the name the file was saved
  // under: "  My Keyring " becomes "My-Keyring".
  kr.Name = SanitizeKeyringName(base::TrimSpace(kr.Name));
  if (kr.Name.empty()) return base::Fail("keyring name is required");
  std::string dir = KeyringsDir();
  if (auto st = base::MkdirAll(dir, 0700); !st) return base::Errorf("create keyrings dir: %w", st.error());
  if (auto st = checkKeyringsDir(); !st) return base::Errorf("save keyring: %w", st.error());

  const std::string name = kr.Name;
  const std::string target = base::JoinPath(dir, name + ".json");
  // All clearing below happens on this copy, so the caller keeps its secrets in memory after
  // saving.
  KeyringConfig disk = kr;
  disk.SecretsSet.clear();

  std::optional<KeyringConfig> prev;
  if (auto p = loadRaw(name)) prev = std::move(*p);
  // Secrets the old file already had in clear. Writing these again exposes nothing new, so they
  // need no permission; a secret that isn't in this set does.
  std::set<std::string> diskedBefore;
  if (prev) {
    for (const auto& ref : kSecretRefs) {
      if (!((*prev).*ref.member).empty()) diskedBefore.insert(ref.key);
    }
  }

  // Secrets from the environment never reach the file; whatever the file held stays.
  for (const auto& ref : kSecretRefs) {
    if (!disk.envSecrets.contains(ref.key)) continue;
    disk.*ref.member = prev ? (*prev).*ref.member : std::string();
  }

  std::vector<VaultWrite> writes;
  std::optional<base::Error> setErr;
  std::vector<std::string> newDiskedFields;
  for (const auto& ref : kSecretRefs) {
    if (disk.envSecrets.contains(ref.key)) continue;
    std::string& value = disk.*ref.member;
    std::string account = accountFor(name + ref.suffix);
    if (!value.empty()) {
      if (creds_) {
        VaultWrite w{account, "", false};
        // The old value has to be read before Set replaces it, or the undo below would have
        // nothing to restore.
        if (auto prior = creds_->Get(account); prior && prior->Found) {
          w.prior = prior->Secret;
          w.existed = true;
        }
        if (auto st = creds_->Set(account, value); st) {
          writes.push_back(std::move(w));
          // The store has the secret now. It is wiped and emptied in the copy so that the file is
          // written without it.
          base::Cleanse(value.data(), value.size());
          value.clear();
        } else {
          if (!setErr) setErr = st.error();
          if (!diskedBefore.contains(ref.key)) newDiskedFields.push_back(ref.key);
        }
      } else if (!diskedBefore.contains(ref.key)) {
        newDiskedFields.push_back(ref.key);
      }
    } else if (creds_ && !disk.unreadable.contains(ref.key)) {
      // An empty value that was readable means the user removed the secret, so its entry goes too.
      // The deletion is recorded for undo if there was an entry to bring back.
      VaultWrite w{account, "", false};
      if (auto prior = creds_->Get(account); prior && prior->Found) {
        w.prior = prior->Secret;
        w.existed = true;
      }
      if (auto st = creds_->Delete(account); st && w.existed) writes.push_back(std::move(w));
    }
  }

  // File mode was chosen by the user and may hold secrets in clear. Elsewhere a secret new to the
  // file needs permission, and without it the store is put back as it was before the error is
  // returned and no file is written.
  if (!newDiskedFields.empty() && !fileMode_) {
    base::Error reason = credsErr_ ? *credsErr_ : setErr ? *setErr : credstore::ErrUnavailable;
    if (!plaintextSecretsAllowed()) {
      for (const auto& w : writes) {
        if (w.existed) {
          (void)creds_->Set(w.account, w.prior);
        } else {
          (void)creds_->Delete(w.account);
        }
      }
      return base::Errorf(
          "%w: %v. Not writing %s to %s. Fix the OS credential store, %sor set %s=1 to allow plaintext on-disk storage",
          ErrSecretsNotPersisted, reason, base::JoinStrings(newDiskedFields, ", "), dir,
          envSupplyHint(newDiskedFields), "TOLVANE_ALLOW_PLAINTEXT_SECRETS");
    }
    if (!guards_->warnOnce.exchange(true)) {
      warn(base::Sprintf("warning: secure credential storage unavailable (%v); storing secrets in %s", reason, dir));
    }
  }

  std::string encoded = MarshalKeyringConfig(disk);
  // Has to be asked before the write creates the file. Saving over an existing ".json" must not
  // change which keyring is in use.
  bool isNew = !base::PathExists(target);
  auto st = writeFileLocked(target, encoded);
  // The text may contain secrets, so it is wiped before the result is looked at, on failure as
  // well as success.
  base::Cleanse(encoded.data(), encoded.size());
  if (!st) return base::Errorf("write keyring config: %w", st.error());
  if (isNew) claimKeyringInUse(name);
  return {};
}

// Removing keyrings.

base::Status Store::RemoveKeyring(std::string_view name) const {
  // The file's own name: its secrets were placed under it, whatever "name" the
  // file holds now.
  const std::string fileName = SanitizeKeyringName(name);
  std::string reported(name);
  if (auto kr = LoadKeyring(name)) {
    reported = fileName;
    if (creds_) {
      for (const auto& ref : kSecretRefs) (void)creds_->Delete(accountFor(fileName + ref.suffix));
    }
  }
  std::string base = base::JoinPath(KeyringsDir(), fileName);
  // Removes the first match and stops. With "j.json" and "j.yml" both present the ".yml" file
  // remains and is what the next load finds.
  for (std::string_view ext : kExts) {
    if (::unlink((base + std::string(ext)).c_str()) == 0) {
      repointKeyringInUse(reported);
      return {};
    }
  }
  return base::Fail(base::Error(base::Sprintf("keyring %q not found", name), {ErrKeyringNotFound}));
}

base::Status Store::RemoveKeyringSecrets() const {
  if (!creds_) return {};
  auto list = ListKeyrings();
  if (!list) return base::Fail(list.error());
  // One failed deletion doesn't stop the others; the failures are joined into one error at the
  // end.
  std::vector<base::Error> errs;
  for (const auto& kr : *list) {
    for (const auto& ref : kSecretRefs) {
      if (auto st = creds_->Delete(accountFor(kr.Name + ref.suffix)); !st) {
        errs.push_back(base::Errorf("keyring %q: %w", kr.Name, st.error()));
      }
    }
  }
  if (errs.empty()) return {};
  return base::Fail(base::Join(std::move(errs)));
}

// Settings and the keyring in use.

Settings Store::LoadSettings() const { return ReadSettings().value_or(Settings{}); }

// A missing file is the normal state of a new home and gives empty settings. A file that exists
// but is unreadable, malformed or of the wrong type is an error here, while LoadSettings turns
// that into empty settings too.
base::Result<Settings> Store::ReadSettings() const {
  Settings s;
  const std::string path = base::JoinPath(BaseDir, "settings.json");
  if (!base::PathExists(path)) return s;
  auto data = base::ReadFileLimited(path, kMaxConfigFileSize);
  if (!data) return base::Errorf("read settings %s: %w: %w", path, ErrBadConfigFile, data.error());
  auto j = base::ParseJSON(base::AsText(*data), 64, base::kMaxPeerMembers);
  if (!j) return base::Errorf("parse settings %s: %w: %w", path, ErrBadConfigFile, j.error());
  if (!j->is_object()) return base::Errorf("parse settings %s: %w: not a JSON object", path, ErrBadConfigFile);
  if (j->contains("defaultKeyring") && !(*j)["defaultKeyring"].is_string()) {
    return base::Errorf("parse settings %s: %w: defaultKeyring is not a string", path, ErrBadConfigFile);
  }
  std::string v;
  if (base::GetString(*j, "defaultKeyring", v)) s.DefaultKeyring = v;
  return s;
}

base::Status Store::SaveSettings(const Settings& set) const {
  if (auto st = base::MkdirAll(BaseDir, 0700); !st) return base::Errorf("create config dir: %w", st.error());
  base::Json o = base::Json::object();
  if (!set.DefaultKeyring.empty()) o["defaultKeyring"] = set.DefaultKeyring;
  std::string data = base::EncodeJSON(o) + "\n";

  if (auto st = base::WriteFileAtomic(base::JoinPath(BaseDir, "settings.json"), data, 0600); !st) {
    return base::Errorf("write %s: %w", "settings.json", st.error());
  }
  return {};
}

base::Result<std::string> Store::SetDefaultKeyring(std::string_view name) const {
  std::string trimmed(base::TrimSpace(name));
  Settings s = LoadSettings();
  if (trimmed.empty()) {
    s.DefaultKeyring.clear();
    if (auto st = SaveSettings(s); !st) return base::Fail(st.error());
    return std::string();
  }
  // Loading first refuses a name with no usable keyring before anything is written. An empty name
  // was handled above and clears the choice.
  auto kr = LoadKeyring(trimmed);
  if (!kr) return base::Errorf("set default keyring: %w", kr.error());
  s.DefaultKeyring = kr->Name;
  if (auto st = SaveSettings(s); !st) return base::Fail(st.error());
  return kr->Name;
}

std::string Store::KeyringInUse() const { return KeyringInUse(LoadSettings()); }

// Settings may name a keyring whose file is gone. That counts as none in use, but the settings are
// left as they are.
std::string Store::KeyringInUse(const Settings& s) const {
  if (s.DefaultKeyring.empty() || !keyringFileExists(s.DefaultKeyring)) return "";
  return s.DefaultKeyring;
}

// Runs after the new file is written, so a list of one means the new keyring stands alone. Beside
// others the choice is left to the user.
void Store::claimKeyringInUse(const std::string& name) const {
  if (!KeyringInUse().empty()) return;
  auto list = ListKeyrings();
  if (list && list->size() == 1) (void)SetDefaultKeyring(name);
}

// Runs after the file is gone, so the list holds what remains. A single survivor takes over; with
// none or several the choice is cleared.
void Store::repointKeyringInUse(const std::string& removed) const {
  Settings s = LoadSettings();
  if (s.DefaultKeyring != removed) return;
  auto list = ListKeyrings();
  if (!list || list->size() != 1) {
    (void)SetDefaultKeyring("");
    return;
  }
  (void)SetDefaultKeyring((*list)[0].Name);
}

}  // namespace tolvane::config
