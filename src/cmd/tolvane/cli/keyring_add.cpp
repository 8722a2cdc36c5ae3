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

// Quoted in both errors about --type. The keychain entry is listed although checkAddFields turns
// that type down with an error of its own.
constexpr std::string_view kTypes = "file, zolhsm, pkcs11, keychain (macOS only)";

// Flag value behind --slot. It holds a pointer to a uint64_t it does not own, so the target must
// outlive the flag, and the target is written only once the whole text has parsed.
class uint64Value : public command::Value {
 public:
  explicit uint64Value(uint64_t* t) : t_(t) {}
  base::Status Set(std::string_view text) override {
    std::string_view digits = text;
    int base = 10;
    // from_chars takes no 0x prefix itself, so it is cut off here: "0x1F" becomes "1F" in base 16
    // and gives 31. A leading zero does not mean octal: "010" gives 10.
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
      digits.remove_prefix(2);
      base = 16;
    }
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    // from_chars stops without an error at the first character it cannot use, so "12ab" yields 12
    // and only the end pointer shows the leftover. A sign, a bare "0x" or a value beyond 64 bits
    // is refused too, with the same message.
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

// Looks at how the name was given and not at whether addName is filled, because addKeyring puts a
// default into addName beforehand and an interactive user must still get to confirm or change that
// default.
bool nameFlagGiven() {
  if (addNameFromArgs) return true;
  if (!keyringOpts().addHelpCmd) return false;
  const command::Flag* f = keyringOpts().addHelpCmd->Flags().Lookup("name");
  return f && f->Changed;
}

// The replaced keyring, or none when the name is new.
base::Result<std::optional<config::KeyringConfig>> chooseKeyringName() {
  // A name from the command line skips the form on the first round only. The loop ends with a name
  // that is free, one that may be replaced, or an error.
  bool ask = !nameFlagGiven();
  while (true) {
    if (ask && isInteractive()) {
      form f;
      f.title = "Name this keyring";
      f.fields = {textField("Name", &keyringOpts().addName, true)};
      f.help = keyringOpts().addHelpCmd;
      auto r = f.confirm();
      if (!r) return base::Fail(r.error());
    }
    // A non-interactive run skips the form, so an empty name has to be stopped here, before it is
    // used for a lookup.
    if (keyringOpts().addName.empty()) return base::Fail("--name is required");
    auto existing = savedKeyring(keyringOpts().addName);
    if (!existing) return std::optional<config::KeyringConfig>();
    if (!isInteractive()) {
      // Replacing a keyring drops its secrets: a script says so with --yes.
      if (!currentRun().assumeYes) {
        return withHint(codedErrorf(kCodeNothingDone, "keyring %q already exists; pass --yes to replace it", keyringOpts().addName),
                        {(currentRun().commandPath.empty() ? std::string("tolvane keyring add") : currentRun().commandPath) + " ... --yes"});
      }
      return existing;
    }
    bool replace = false;
    form f;
    f.title = base::Sprintf("Keyring %q already exists", keyringOpts().addName);
    f.fields = {boolField("Replace it", &replace)};
    f.help = keyringOpts().addHelpCmd;
    auto r = f.confirm();
    if (!r) return base::Fail(r.error());
    if (replace) return existing;
    // Refusing the replacement starts another round with an empty field, and ask is switched on so
    // that the form appears even when the refused name came from the command line.
    keyringOpts().addName.clear();
    ask = true;
  }
}

// Copies the options as they stand, so it has to run after the sign-in and chooseKeyringName have
// filled them in. The password is carried over for file and pkcs11 only; one given for a zolhsm
// sign-in does not enter the configuration.
config::KeyringConfig buildConfig() {
  config::KeyringConfig kr;
  kr.Name = keyringOpts().addName;
  kr.Type = keyringOpts().addType;
  kr.Host = keyringOpts().addHost;
  kr.Token = keyringOpts().addToken.str();
  kr.RefreshToken = keyringOpts().addRefreshTk.str();
  kr.ClientID = keyringOpts().addClientID;
  kr.KeyFile = keyringOpts().addKeyFile;
  kr.PrivateKey = keyringOpts().addPrivateKey.str();
  kr.ZolAuth = keyringOpts().addZolAuth;
  kr.Timestamp = keyringOpts().addTimestamp;
  kr.AuthMethod = keyringOpts().addAuthMethod;
  if (keyringOpts().addType == "file") {
    // Stored absolute: a relative folder would name another folder from
    // wherever the next command runs.
    kr.Path = config::ExpandPath(keyringOpts().addPath);
    // The empty test guards the index. With /srv/keys the expanded path is kept as it is, while a
    // relative one such as keys goes through canonicalDir.
    if (!kr.Path.empty() && kr.Path[0] != '/') kr.Path = config::canonicalDir(kr.Path);
    kr.Password = keyringOpts().addPassword.str();
  }
  if (keyringOpts().addType == "pkcs11") {
    kr.Password = keyringOpts().addPassword.str();
    kr.LibraryPath = keyringOpts().addLibrary;
    kr.SlotID = keyringOpts().addSlot;
    kr.TokenLabel = keyringOpts().addTokenLabel;
  }
  // Detected while adding and stored with the keyring; no flag of this command sets it.
  if (keyringOpts().addType == "zolhsm") kr.Proxy = keyring::zolhsm::DetectProxy();
  return kr;
}

// Silent under JSON output, so these notices do not mix with the JSON object. The flush makes a
// notice visible before the network call that follows it, even when stdout is buffered.
void progressLine(std::string_view text) {
  if (currentRun().jsonOutput) return;
  std::fputs(std::string(text).c_str(), stdout);
  std::fflush(stdout);
}

// The fields point straight into keyringOpts(), so an accepted dialog leaves its values where the
// flags would have put them and addKeyring serves both roads. An error and a cancelled dialog are
// told apart; in both cases nothing has been saved yet.
base::Status localDialog(form& f) {
  auto r = f.prompt();
  if (!r) return base::Fail(r.error());
  if (!*r) return errCancelled();
  return addKeyring();
}

base::Status addFileKeyringInteractive() {
  form f;
  f.title = "Add local folder keyring";
  auto pw = passwordField("Password", &keyringOpts().addPassword);
  pw->place = "(leave empty if none)";
  f.fields = {dirField("Folder", &keyringOpts().addPath, true), pw, boolField("Populate with test keys", &keyringOpts().addPopulate)};
  f.help = keyringOpts().addHelpCmd;
  return localDialog(f);
}

// The PIN shares addPassword with the file keyring's password, and buildConfig stores it as
// Password. The dialog has no slot field, so addSlot keeps its value from the flag.
base::Status addPkcs11KeyringInteractive() {
  form f;
  f.title = "Add PKCS#11 token";
  auto label = textField("Token label", &keyringOpts().addTokenLabel, false);
  label->place = "(optional — defaults to first slot)";
  auto pin = passwordField("PIN", &keyringOpts().addPassword);
  pin->place = "(optional)";
  f.fields = {fileField("Library", &keyringOpts().addLibrary, {".so", ".dylib", ".dll"}), label, pin};
  f.help = keyringOpts().addHelpCmd;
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
  keyringOpts().addType = picked->value;
  if (keyringOpts().addType == "zolhsm") return addZolhsmKeyringInteractive();
  if (keyringOpts().addType == "file") return addFileKeyringInteractive();
  // The last branch takes whatever is not zolhsm or file, so a new menu entry needs its own test
  // above or it would get the PKCS#11 dialog.
  return addPkcs11KeyringInteractive();
}

base::Status runKeyringAdd(Command& cmd, const std::vector<std::string>& args) {
  keyringOpts().addHelpCmd = &cmd;
  // "keyring add --type file --path DIR NAME": a name given as the argument.
  addNameFromArgs = false;
  // --name wins over the argument, and a blank argument counts as none. This has to come before
  // the token lookup below, which passes addName along.
  if (keyringOpts().addName.empty() && !args.empty() && !base::TrimSpace(args.front()).empty()) {
    keyringOpts().addName = args.front();
    addNameFromArgs = true;
  }
  warnSecretFlags(cmd);
  // An API key never has to be on the command line: standard input or the
  // environment give it.
  if (keyringOpts().addTokenStdin) {
    // The conflict is reported before standard input is read, so nothing is consumed on a usage
    // error.
    if (!keyringOpts().addToken.empty()) return codedErrorf(kCodeUsage, "--token and --token-stdin are mutually exclusive");
    if (auto st = readStdinSecret("token-stdin", "token", &keyringOpts().addToken); !st) return st;
  } else if (keyringOpts().addToken.empty() && keyringOpts().addAuthMethod == "apikey") {
    // The environment is consulted here only when --auth-method apikey is given and --token is
    // not; with another method the token stays empty and addKeyring starts the sign-in for a
    // zolhsm keyring.
    if (auto tok = config::lookupEnvSecret("TOLVANE_TOKEN", keyringOpts().addName)) keyringOpts().addToken = *tok;
  }
  if (keyringOpts().addAuthMethod == "apikey" && keyringOpts().addToken.empty() && !isInteractive()) {
    return withHint(codedErrorf(kCodeError, "--token required for API key authentication"),
                    {"TOLVANE_TOKEN=<key> tolvane keyring add --type zolhsm --auth-method apikey ...",
                     "tolvane keyring add --type zolhsm --auth-method apikey --token-stdin ... < key.txt"});
  }
  // Only a missing --type opens the wizard. With a type given, even a run on a terminal goes
  // straight to addKeyring, where a missing path, library or host is an error and not a question.
  if (keyringOpts().addType.empty() && isInteractive()) return runKeyringAddInteractive();
  if (!keyringOpts().addType.empty()) return addKeyring();
  return withHint(codedErrorf(kCodeUsage, "--type is required in non-interactive mode; one of: %s", kTypes),
                  {"tolvane keyring add --help   # the flags each type needs"});
}

}  // namespace

// Forgets the sign-in's results without revoking anything. With addSignedIn false,
// abandonAddCredentials returns at once, so a token that still has to be revoked must be dealt
// with before this call. addToken itself is left alone.
void resetAddState() {
  keyringOpts().addRefreshTk.clear();
  keyringOpts().addZolAuth.clear();
  keyringOpts().addTimestamp.clear();
  keyringOpts().addPrivateKey.clear();
  keyringOpts().addSignedIn = false;
}

// Works for commands with different flag sets: a flag the command does not define is skipped, and
// so is one the user did not set. It only warns; the value given is still used.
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
    if (&cmd == keyringOpts().keyringImportCmd) ways = "--password-stdin";
    printWarn(base::Sprintf("--%s puts the %s on the command line, where other users of this machine can read it; "
                            "use %s instead",
                            flag, what, ways));
  }
}

// Derives a suggestion from the type and its main option. addKeyring calls it when no name was
// given, and the result still passes through chooseKeyringName, which handles a clash with an
// existing keyring.
std::string defaultKeyringName() {
  if (keyringOpts().addType == "file") return keyringOpts().addPath.empty() ? "local" : config::DefaultNameFromPath(keyringOpts().addPath);
  if (keyringOpts().addType == "pkcs11") {
    if (keyringOpts().addLibrary.empty()) return "pkcs11";
    std::string base = keyringOpts().addLibrary;
    // Takes the library's file name and strips the last extension and a leading "lib":
    // /usr/lib/libsofthsm2.so becomes libsofthsm2.so, then libsofthsm2, then softhsm2. Both slash
    // styles count as separators. Only the last extension goes, so libfoo.so.2 gives foo.so.
    if (auto sep = base.find_last_of("/\\"); sep != std::string::npos) base = base.substr(sep + 1);
    if (auto dot = base.rfind('.'); dot != std::string::npos) base = base.substr(0, dot);
    if (base.size() >= 3 && base.starts_with("lib")) base = base.substr(3);
    return base;
  }
  if (keyringOpts().addType == "zolhsm") {
    std::string_view h = keyringOpts().addHost;
    h = base::TrimPrefix(h, "https://");
    h = base::TrimPrefix(h, "http://");
    if (auto colon = h.find(':'); colon != std::string_view::npos && colon != 0) h = h.substr(0, colon);
    if (h == kCloudServiceHost) return "Sablecloud";
    return std::string(h.substr(0, h.find('.')));
  }
  if (keyringOpts().addType == "keychain") return "system-keychain";
  return "keyring";
}

// Runs first in addKeyring, so a missing option is reported before any sign-in or write. Values
// made only of spaces count as missing. keychain is tested ahead of the unknown types to get its
// own error code.
base::Status checkAddFields() {
  if (keyringOpts().addType == "keychain") {
    return codedErrorf(kCodeUnsupported, "keychain keyrings are not available on this platform");
  }
  if (keyringOpts().addType != "file" && keyringOpts().addType != "pkcs11" && keyringOpts().addType != "zolhsm") {
    return withHint(codedErrorf(kCodeUsage, "unknown keyring type %q; one of: %s", keyringOpts().addType, kTypes),
                    {"tolvane keyring add --help   # the flags each type needs"});
  }
  if (keyringOpts().addType == "file" && base::TrimSpace(keyringOpts().addPath).empty()) {
    return withHint(codedErrorf(kCodeUsage, "--path is required for a file keyring"),
                    {"tolvane keyring add --type file --path <folder> <name>"});
  }
  if (keyringOpts().addType == "pkcs11" && base::TrimSpace(keyringOpts().addLibrary).empty()) {
    return withHint(codedErrorf(kCodeUsage, "--library is required for a pkcs11 keyring"),
                    {"tolvane keyring add --type pkcs11 --library <module.so> ..."});
  }
  if (keyringOpts().addType == "zolhsm" && base::TrimSpace(keyringOpts().addHost).empty()) {
    return withHint(codedErrorf(kCodeUsage, "--host is required for a zolhsm keyring"),
                    {"tolvane keyring add --type zolhsm --host <hostname> ..."});
  }
  return {};
}

// Returns kr.Token directly unless envSecrets marks it as coming from the environment. An empty
// result means no stored token was found, which cleanupKeyring takes as nothing to revoke.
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
  // Only zolhsm keyrings have a token to revoke here, and the revocation call needs ZolAuth, so a
  // keyring without it is skipped.
  if (existing.Type != "zolhsm" || existing.ZolAuth.empty()) return;
  std::string token = storedToken(config::DefaultStore(), existing);
  // A replacement that keeps the same token still needs it.
  if (token.empty() || token == keepToken) return;
  progressLine(base::Sprintf("Revoking existing token for %q...\n", existing.Name));
  auto st = keyringOpts().revokeToken(base::Context::Background(), existing.ZolAuth, token);
  // Wipes this local copy as soon as the call no longer needs it. A failed revocation is only a
  // warning below, because the new keyring is already saved and the command has done its main job.
  base::Cleanse(token.data(), token.size());
  if (!st) {
    progressLine(base::Sprintf("Warning: failed to revoke token: %v\n", st.error()));
  } else {
    progressLine("Token revoked.\n");
  }
}

// Revokes only a token that this run's sign-in obtained: addSignedIn must be set, and an API key
// is left alone because the user supplied it and may use it elsewhere.
void abandonAddCredentials() {
  if (!keyringOpts().addSignedIn || keyringOpts().addType != "zolhsm" || keyringOpts().addAuthMethod == "apikey") return;
  if (keyringOpts().addToken.empty() || keyringOpts().addZolAuth.empty()) return;
  // The time limit keeps an unreachable server from holding up a command that is already on its
  // way out. The result is dropped so that the caller's own error stays the one reported.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  (void)keyringOpts().revokeToken(ctx, keyringOpts().addZolAuth, keyringOpts().addToken.view());
  cancel();
  // Makes a second call do nothing, so the same token is not revoked twice.
  keyringOpts().addSignedIn = false;
}

// Common end of the flags and the dialogs. The order matters: check the fields, sign in, settle
// the name, save, and only then revoke the replaced keyring's token and generate test keys. A
// failure before the save therefore leaves the old keyring's token working.
base::Status addKeyring() {
  if (auto st = checkAddFields(); !st) return st;
  // Every way out before the save revokes what this run's sign-in obtained.
  bool saved = false;
  // The destructor runs on each return below. It holds saved by reference, so setting that
  // variable after the save is enough to switch the revocation off.
  struct Abandon {
    bool& saved;
    ~Abandon() {
      if (!saved) abandonAddCredentials();
    }
  } abandon{saved};

  // A token already present, from a flag, standard input, the environment or the wizard, skips
  // this sign-in.
  if (keyringOpts().addType == "zolhsm" && keyringOpts().addToken.empty()) {
    if (auto st = authenticateZolhsmScripted(); !st) return st;
  }
  // The default is filled in before the name is settled, so an interactive form opens with a
  // suggestion and a script can leave out --name.
  if (keyringOpts().addName.empty()) keyringOpts().addName = defaultKeyringName();
  // Two layers: the outer Result fails on a cancelled form or a refused replacement, while an
  // empty optional inside it means the name is new.
  auto replaced = chooseKeyringName();
  if (!replaced) return base::Fail(replaced.error());

  config::KeyringConfig kr = buildConfig();
  if (kr.Type == "file") {
    // The keyring's folder exists from here on; opening the keyring later
    // never makes one.
    if (auto st = base::MkdirAll(kr.Path, 0700); !st) return base::Errorf("create keyring folder: %w", st.error());
  }
  if (auto st = config::DefaultStore().SaveKeyring(kr); !st) return wrapSaveConfigErr(st);
  // Set right after the save and before anything else that can fail. From here the token belongs
  // to a stored keyring, and revoking it on a later error would leave that keyring unusable.
  saved = true;
  keyringOpts().addSignedIn = false;
  // The old configuration was loaded before the save overwrote it, so its ZolAuth is still at
  // hand. The new token is passed along so that it is not revoked when both keyrings share it.
  if (*replaced) cleanupKeyring(**replaced, keyringOpts().addToken.str());

  bool populated = false;
  if (keyringOpts().addPopulate && keyringOpts().addType == "file") {
    std::string path = kr.Path;
    const std::string& password = keyringOpts().addPassword.str();
    auto st = withSpinner("Generating test keys…", [&](const base::Context&) {
      return keyring::file::PopulateTestKeys(path, password);
    });
    // The command fails here, but the keyring stays saved; only the test keys are in doubt.
    if (!st) return base::Errorf("populate test keys: %w", st.error());
    populated = true;
    printSuccess("Generated test keys for all supported key types");
  }

  keyringOpts().addName = kr.Name;
  printSuccess(base::Sprintf("Added keyring %q", keyringOpts().addName));
  restartKeyringDaemons();
  // JSON output ends the command here, so afterKeyringAdded runs only in the other mode. path is
  // empty for types other than file, since buildConfig fills it for those alone.
  if (currentRun().jsonOutput) {
    base::Json o = base::Json::object();
    o["added"] = keyringOpts().addName;
    o["host"] = kr.Host;
    o["path"] = kr.Path;
    o["populated"] = populated;
    o["type"] = keyringOpts().addType;
    printJSON(std::move(o));
    return {};
  }
  if (keyringOpts().afterKeyringAdded) keyringOpts().afterKeyringAdded(keyringOpts().addName);
  return {};
}

// Flags write directly into keyringOpts(), the same fields the dialogs use. Some names are also
// looked up as text: nameFlagGiven asks for "name" and warnSecretFlags for "password", "pass" and
// "token", so renaming one here means changing it there too.
TOLVANE_CLI_COMMANDS(keyring_add) {
  auto& add = keyringGroup(root).AddCommand("add [name]", "Add a keyring");
  keyringOpts().keyringAddCmd = &add;
  auto& f = add.Flags();
  f.String("name", 0, &keyringOpts().addName, "", "name for the keyring");
  f.String("type", 0, &keyringOpts().addType, "", "keyring type: file, zolhsm, pkcs11, keychain (macOS only)");
  f.String("path", 0, &keyringOpts().addPath, "", "path for file keyring");
  f.Secret("password", 'p', &keyringOpts().addPassword, "password (file keyring or zolhsm OAuth)");
  f.String("host", 0, &keyringOpts().addHost, "", "hostname for zolhsm keyring");
  f.Secret("token", 0, &keyringOpts().addToken, "auth token for zolhsm keyring");
  f.Bool("token-stdin", 0, &keyringOpts().addTokenStdin, false, "read the zolhsm auth token (API key) from standard input");
  f.String("username", 'u', &keyringOpts().addUsername, "", "username for zolhsm OAuth");
  f.String("client-id", 0, &keyringOpts().addClientID, "", "client ID for zolhsm service account");
  f.String("key-file", 0, &keyringOpts().addKeyFile, "", "private key PEM file for zolhsm service account");
  f.String("auth-method", 0, &keyringOpts().addAuthMethod, "",
           "authentication method: device, password, jwt, apikey (default: auto-detect)");
  f.Bool("trust-cert", 0, &pickOpts().addTrustCert, false, "automatically trust untrusted server certificates");
  f.Bool("create", 0, &keyringOpts().addCreate, false, "create new keyring directory");
  f.Bool("populate", 0, &keyringOpts().addPopulate, false, "generate test keys of all supported types (file keyrings)");
  f.String("library", 0, &keyringOpts().addLibrary, "", "PKCS#11 shared library path");
  f.Var(std::make_unique<uint64Value>(&keyringOpts().addSlot), "slot", 0, "PKCS#11 slot ID");
  f.String("token-label", 0, &keyringOpts().addTokenLabel, "", "PKCS#11 token label (alternative to --slot)");
  // The hidden aliases share their target with the full flag, so the rest of the command need not
  // know which spelling was used.
  f.String("user", 0, &keyringOpts().addUsername, "", "alias for --username").Hidden = true;
  f.Secret("pass", 0, &keyringOpts().addPassword, "alias for --password").Hidden = true;
  withPasswordStdin(add, &keyringOpts().addPassword);
  add.Run = runKeyringAdd;
}

}  // namespace tolvane::cli
