// keyring add: a keyring configuration from flags (the scripted road) or from
// a type menu and one dialog per type (the wizard), both ending in one save
// step that names, checks and saves the keyring. A token obtained by the
// sign-in and not saved is revoked; a replaced keyring's token is revoked only
// once its successor is safely saved.

#include <charconv>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "cmd/tolvane/cli/forms.h"
#include "cmd/tolvane/cli/keyringcmds.h"
#include "cmd/tolvane/cli/keyringcmds_internal.h"
#include "cmd/tolvane/cli/picklists.h"
#include "cmd/tolvane/cli/pkcs11cmd.h"
#include "cmd/tolvane/cli/screenhooks.h"
#include "cmd/tolvane/cli/spinner.h"
#include "cmd/tolvane/cli/core/stdin_secret.h"
#include "keyring/file/file.h"
#include "keyring/zolhsm/systemproxy.h"

namespace tolvane::cli {

namespace {

constexpr std::string_view kTypes = "file, zolhsm, pkcs11, keychain (macOS only)";

class uint64Value : public command::Value {
 public:
  explicit uint64Value(uint64_t* t) : t_(t) {}
  base::Status Set(std::string_view text) override {
    std::string_view digits = text;
    int base = 10;
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
      digits.remove_prefix(2);
      base = 16;
    }
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
      return base::Errorf("strconv.ParseUint: parsing %q: invalid syntax", text);
    }
    *t_ = v;
    return {};
  }
  std::string String() const override { return std::to_string(*t_); }
  std::string_view Type() const override { return "uint"; }

 private:
  uint64_t* t_;
};

// The existing keyring of that name, or none (any load failure counts as none).
std::optional<config::KeyringConfig> savedKeyring(const std::string& name) {
  auto kr = config::DefaultStore().LoadKeyring(name);
  if (!kr) return std::nullopt;
  return std::move(*kr);
}

// The name came from the command line (--name, or the first argument).
bool addNameFromArgs = false;

bool nameFlagGiven() {
  if (addNameFromArgs) return true;
  if (!addHelpCmd) return false;
  const command::Flag* f = addHelpCmd->Flags().Lookup("name");
  return f && f->Changed;
}

// The replaced keyring, or none when the name is new.
base::Result<std::optional<config::KeyringConfig>> chooseKeyringName() {
  bool ask = !nameFlagGiven();
  while (true) {
    if (ask && isInteractive()) {
      form f;
      f.title = "Name this keyring";
      f.fields = {textField("Name", &addName, true)};
      f.help = addHelpCmd;
      auto r = f.confirm();
      if (!r) return base::Fail(r.error());
    }
    if (addName.empty()) return base::Fail("--name is required");
    auto existing = savedKeyring(addName);
    if (!existing) return std::optional<config::KeyringConfig>();
    if (!isInteractive()) {
      // Replacing a keyring drops its secrets: a script says so with --yes.
      if (!assumeYes) {
        return withHint(codedErrorf(kCodeNothingDone, "keyring %q already exists; pass --yes to replace it", addName),
                        {(commandPath.empty() ? std::string("tolvane keyring add") : commandPath) + " ... --yes"});
      }
      return existing;
    }
    bool replace = false;
    form f;
    f.title = base::Sprintf("Keyring %q already exists", addName);
    f.fields = {boolField("Replace it", &replace)};
    f.help = addHelpCmd;
    auto r = f.confirm();
    if (!r) return base::Fail(r.error());
    if (replace) return existing;
    addName.clear();
    ask = true;
  }
}

config::KeyringConfig buildConfig() {
  config::KeyringConfig kr;
  kr.Name = addName;
  kr.Type = addType;
  kr.Host = addHost;
  kr.Token = addToken;
  kr.RefreshToken = addRefreshTk;
  kr.ClientID = addClientID;
  kr.KeyFile = addKeyFile;
  kr.PrivateKey = addPrivateKey;
  kr.ZolAuth = addZolAuth;
  kr.Timestamp = addTimestamp;
  kr.AuthMethod = addAuthMethod;
  if (addType == "file") {
    // Stored absolute: a relative folder would name another folder from
    // wherever the next command runs.
    kr.Path = config::ExpandPath(addPath);
    if (!kr.Path.empty() && kr.Path[0] != '/') kr.Path = config::canonicalDir(kr.Path);
    kr.Password = addPassword;
  }
  if (addType == "pkcs11") {
    kr.Password = addPassword;
    kr.LibraryPath = addLibrary;
    kr.SlotID = addSlot;
    kr.TokenLabel = addTokenLabel;
  }
  if (addType == "zolhsm") kr.Proxy = keyring::zolhsm::DetectProxy();
  return kr;
}

void progressLine(std::string_view text) {
  if (jsonOutput) return;
  std::fputs(std::string(text).c_str(), stdout);
  std::fflush(stdout);
}

base::Status localDialog(form& f) {
  auto r = f.prompt();
  if (!r) return base::Fail(r.error());
  if (!*r) return errCancelled();
  return addKeyring();
}

base::Status addFileKeyringInteractive() {
  form f;
  f.title = "Add local folder keyring";
  auto pw = passwordField("Password", &addPassword);
  pw->place = "(leave empty if none)";
  f.fields = {dirField("Folder", &addPath, true), pw, boolField("Populate with test keys", &addPopulate)};
  f.help = addHelpCmd;
  return localDialog(f);
}

base::Status addPkcs11KeyringInteractive() {
  form f;
  f.title = "Add PKCS#11 token";
  auto label = textField("Token label", &addTokenLabel, false);
  label->place = "(optional — defaults to first slot)";
  auto pin = passwordField("PIN", &addPassword);
  pin->place = "(optional)";
  f.fields = {fileField("Library", &addLibrary, {".so", ".dylib", ".dll"}), label, pin};
  f.help = addHelpCmd;
  return localDialog(f);
}

// The type menu, then the dialogs of the chosen type.
base::Status runKeyringAddInteractive() {
  auto picked = selectFromList("Add keyring — choose a type",
                               {{"Sablewick", "zolhsm", "Cloud or on-prem HSM"},
                                {"Local Folder", "file", "PKCS#12, PEM, PKCS#8 key files"},
                                {"PKCS#11 Token", "pkcs11", "Hardware token or HSM"}});
  if (!picked) return base::Fail(picked.error());
  if (picked->action != pickChosen || picked->value.empty()) return errCancelled();
  addType = picked->value;
  if (addType == "zolhsm") return addZolhsmKeyringInteractive();
  if (addType == "file") return addFileKeyringInteractive();
  return addPkcs11KeyringInteractive();
}

base::Status runKeyringAdd(Command& cmd, const std::vector<std::string>& args) {
  addHelpCmd = &cmd;
  // "keyring add --type file --path DIR NAME": a name given as the argument.
  addNameFromArgs = false;
  if (addName.empty() && !args.empty() && !base::TrimSpace(args.front()).empty()) {
    addName = args.front();
    addNameFromArgs = true;
  }
  warnSecretFlags(cmd);
  // An API key never has to be on the command line: standard input or the
  // environment give it.
  if (addTokenStdin) {
    if (!addToken.empty()) return codedErrorf(kCodeUsage, "--token and --token-stdin are mutually exclusive");
    if (auto st = readStdinSecret("token-stdin", "token", &addToken); !st) return st;
  } else if (addToken.empty() && addAuthMethod == "apikey") {
    if (auto tok = config::lookupEnvSecret("TOLVANE_TOKEN", addName)) addToken = *tok;
  }
  if (addAuthMethod == "apikey" && addToken.empty() && !isInteractive()) {
    return withHint(codedErrorf(kCodeError, "--token required for API key authentication"),
                    {"TOLVANE_TOKEN=<key> tolvane keyring add --type zolhsm --auth-method apikey ...",
                     "tolvane keyring add --type zolhsm --auth-method apikey --token-stdin ... < key.txt"});
  }
  if (addType.empty() && isInteractive()) return runKeyringAddInteractive();
  if (!addType.empty()) return addKeyring();
  return withHint(codedErrorf(kCodeUsage, "--type is required in non-interactive mode; one of: %s", kTypes),
                  {"tolvane keyring add --help   # the flags each type needs"});
}

}  // namespace

void resetAddState() {
  addRefreshTk.clear();
  addZolAuth.clear();
  addTimestamp.clear();
  base::Cleanse(addPrivateKey.data(), addPrivateKey.size());
  addPrivateKey.clear();
  addSignedIn = false;
}

void warnSecretFlags(Command& cmd) {
  for (auto [flag, what, instead] : std::initializer_list<std::tuple<const char*, const char*, const char*>>{
           {"password", "password", "--password-stdin or TOLVANE_PASSWORD"},
           {"pass", "password", "--password-stdin or TOLVANE_PASSWORD"},
           {"token", "token", "--token-stdin or TOLVANE_TOKEN"},
       }) {
    const command::Flag* f = cmd.Flags().Lookup(flag);
    if (!f || !f->Changed) continue;
    std::string ways = instead;
    // keyring import's password opens a key file: only standard input stands in for it.
    if (&cmd == keyringImportCmd) ways = "--password-stdin";
    printWarn(base::Sprintf("--%s puts the %s on the command line, where other users of this machine can read it; "
                            "use %s instead",
                            flag, what, ways));
  }
}

std::string defaultKeyringName() {
  if (addType == "file") return addPath.empty() ? "local" : config::DefaultNameFromPath(addPath);
  if (addType == "pkcs11") {
    if (addLibrary.empty()) return "pkcs11";
    std::string base = addLibrary;
    if (auto sep = base.find_last_of("/\\"); sep != std::string::npos) base = base.substr(sep + 1);
    if (auto dot = base.rfind('.'); dot != std::string::npos) base = base.substr(0, dot);
    if (base.size() >= 3 && base.starts_with("lib")) base = base.substr(3);
    return base;
  }
  if (addType == "zolhsm") {
    std::string_view h = addHost;
    h = base::TrimPrefix(h, "https://");
    h = base::TrimPrefix(h, "http://");
    if (auto colon = h.find(':'); colon != std::string_view::npos && colon != 0) h = h.substr(0, colon);
    if (h == kCloudServiceHost) return "Sablecloud";
    return std::string(h.substr(0, h.find('.')));
  }
  if (addType == "keychain") return "system-keychain";
  return "keyring";
}

base::Status checkAddFields() {
  if (addType == "keychain") {
    return codedErrorf(kCodeUnsupported, "keychain keyrings are not available on this platform");
  }
  if (addType != "file" && addType != "pkcs11" && addType != "zolhsm") {
    return withHint(codedErrorf(kCodeUsage, "unknown keyring type %q; one of: %s", addType, kTypes),
                    {"tolvane keyring add --help   # the flags each type needs"});
  }
  if (addType == "file" && base::TrimSpace(addPath).empty()) {
    return withHint(codedErrorf(kCodeUsage, "--path is required for a file keyring"),
                    {"tolvane keyring add --type file --path <folder> <name>"});
  }
  if (addType == "pkcs11" && base::TrimSpace(addLibrary).empty()) {
    return withHint(codedErrorf(kCodeUsage, "--library is required for a pkcs11 keyring"),
                    {"tolvane keyring add --type pkcs11 --library <module.so> ..."});
  }
  if (addType == "zolhsm" && base::TrimSpace(addHost).empty()) {
    return withHint(codedErrorf(kCodeUsage, "--host is required for a zolhsm keyring"),
                    {"tolvane keyring add --type zolhsm --host <hostname> ..."});
  }
  return {};
}

std::string storedToken(const config::Store& store, const config::KeyringConfig& kr) {
  if (!kr.envSecrets.contains("token")) return kr.Token;
  // The environment stands in for the stored token here; the stored one is
  // in the file, else in the credential store.
  if (auto raw = store.loadRaw(kr.Name); raw && !raw->Token.empty()) return raw->Token;
  if (const auto& creds = store.creds()) {
    if (auto got = creds->Get(store.accountFor(kr.Name + ":token")); got && got->Found) return got->Secret;
  }
  return "";
}

void cleanupKeyring(const config::KeyringConfig& existing, const std::string& keepToken) {
  if (existing.Type != "zolhsm" || existing.ZolAuth.empty()) return;
  std::string token = storedToken(config::DefaultStore(), existing);
  // A replacement that keeps the same token still needs it.
  if (token.empty() || token == keepToken) return;
  progressLine(base::Sprintf("Revoking existing token for %q...\n", existing.Name));
  auto st = revokeToken(base::Context::Background(), existing.ZolAuth, token);
  base::Cleanse(token.data(), token.size());
  if (!st) {
    progressLine(base::Sprintf("Warning: failed to revoke token: %v\n", st.error()));
  } else {
    progressLine("Token revoked.\n");
  }
}

void abandonAddCredentials() {
  if (!addSignedIn || addType != "zolhsm" || addAuthMethod == "apikey") return;
  if (addToken.empty() || addZolAuth.empty()) return;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  (void)revokeToken(ctx, addZolAuth, addToken);
  cancel();
  addSignedIn = false;
}

base::Status addKeyring() {
  if (auto st = checkAddFields(); !st) return st;
  // Every way out before the save revokes what this run's sign-in obtained.
  bool saved = false;
  struct Abandon {
    bool& saved;
    ~Abandon() {
      if (!saved) abandonAddCredentials();
    }
  } abandon{saved};

  if (addType == "zolhsm" && addToken.empty()) {
    if (auto st = authenticateZolhsmScripted(); !st) return st;
  }
  if (addName.empty()) addName = defaultKeyringName();
  auto replaced = chooseKeyringName();
  if (!replaced) return base::Fail(replaced.error());

  config::KeyringConfig kr = buildConfig();
  if (kr.Type == "file") {
    // The keyring's folder exists from here on; opening the keyring later
    // never makes one.
    if (auto st = base::MkdirAll(kr.Path, 0700); !st) return base::Errorf("create keyring folder: %w", st.error());
  }
  if (auto st = config::DefaultStore().SaveKeyring(kr); !st) return wrapSaveConfigErr(st);
  saved = true;
  addSignedIn = false;
  if (*replaced) cleanupKeyring(**replaced, addToken);

  bool populated = false;
  if (addPopulate && addType == "file") {
    std::string path = kr.Path;
    std::string password = addPassword;
    auto st = withSpinner("Generating test keys…", [&](const base::Context&) {
      return keyring::file::PopulateTestKeys(path, password);
    });
    base::Cleanse(password.data(), password.size());
    if (!st) return base::Errorf("populate test keys: %w", st.error());
    populated = true;
    printSuccess("Generated test keys for all supported key types");
  }

  addName = kr.Name;
  printSuccess(base::Sprintf("Added keyring %q", addName));
  restartKeyringDaemons();
  if (jsonOutput) {
    base::Json o = base::Json::object();
    o["added"] = addName;
    o["host"] = kr.Host;
    o["path"] = kr.Path;
    o["populated"] = populated;
    o["type"] = addType;
    printJSON(std::move(o));
    return {};
  }
  if (afterKeyringAdded) afterKeyringAdded(addName);
  return {};
}

TOLVANE_CLI_COMMANDS(keyring_add) {
  auto& add = keyringGroup(root).AddCommand("add [name]", "Add a keyring");
  keyringAddCmd = &add;
  auto& f = add.Flags();
  f.String("name", 0, &addName, "", "name for the keyring");
  f.String("type", 0, &addType, "", "keyring type: file, zolhsm, pkcs11, keychain (macOS only)");
  f.String("path", 0, &addPath, "", "path for file keyring");
  f.String("password", 'p', &addPassword, "", "password (file keyring or zolhsm OAuth)");
  f.String("host", 0, &addHost, "", "hostname for zolhsm keyring");
  f.String("token", 0, &addToken, "", "auth token for zolhsm keyring");
  f.Bool("token-stdin", 0, &addTokenStdin, false, "read the zolhsm auth token (API key) from standard input");
  f.String("username", 'u', &addUsername, "", "username for zolhsm OAuth");
  f.String("client-id", 0, &addClientID, "", "client ID for zolhsm service account");
  f.String("key-file", 0, &addKeyFile, "", "private key PEM file for zolhsm service account");
  f.String("auth-method", 0, &addAuthMethod, "",
           "authentication method: device, password, jwt, apikey (default: auto-detect)");
  f.Bool("trust-cert", 0, &addTrustCert, false, "automatically trust untrusted server certificates");
  f.Bool("create", 0, &addCreate, false, "create new keyring directory");
  f.Bool("populate", 0, &addPopulate, false, "generate test keys of all supported types (file keyrings)");
  f.String("library", 0, &addLibrary, "", "PKCS#11 shared library path");
  f.Var(std::make_unique<uint64Value>(&addSlot), "slot", 0, "PKCS#11 slot ID");
  f.String("token-label", 0, &addTokenLabel, "", "PKCS#11 token label (alternative to --slot)");
  f.String("user", 0, &addUsername, "", "alias for --username").Hidden = true;
  f.String("pass", 0, &addPassword, "", "alias for --password").Hidden = true;
  withPasswordStdin(add, &addPassword);
  add.Run = runKeyringAdd;
}

}  // namespace tolvane::cli
