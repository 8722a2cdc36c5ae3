// keyring add: a keyring configuration from flags (the scripted road) or from
// a type menu and one dialog per type (the wizard), both ending in one save
// step that names, checks and saves the keyring. A token obtained by the
// sign-in and not saved is revoked; a replaced keyring's token is revoked only
// once its successor is safely saved.

#include <charconv>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "cli/core/stdin_secret.h"
#include "cmd/tolvane/cli/commands/keyringcmds.h"
#include "cmd/tolvane/cli/commands/keyringcmds_internal.h"
#include "cmd/tolvane/cli/forms.h"
#include "cmd/tolvane/cli/parts.h"
#include "cmd/tolvane/cli/picklists.h"
#include "cmd/tolvane/cli/pkcs11/pkcs11cmd.h"
#include "cmd/tolvane/cli/screenhooks.h"
#include "cmd/tolvane/cli/spinner.h"
#include "internal/http/systemproxy.h"
#include "keyring/file/file.h"
#include "keyring/pkcs11/pkcs11.h"
#include "keyring/zolhsm/client.h"

namespace tolvane::cli {

namespace {

// Shown in both the missing-type and unknown-type errors, so the two messages list the same
// values. checkAddFields names the same types one by one and must change with it.
constexpr std::string_view kTypes = "file, zolhsm, pkcs11, keychain (macOS only)";

// Flag value for an unsigned 64-bit number in decimal or hex. It writes through a pointer it does
// not own, so the target must outlive the flag; the slot flag points it into the keyring options.
class uint64Value : public command::Value {
 public:
  explicit uint64Value(uint64_t* t) : t_(t) {}
  base::Status Set(std::string_view text) override {
    std::string_view digits = text;
    int base = 10;
    // from_chars does not take a 0x prefix itself, so it is cut off and the base switched: "0x1F"
    // is parsed as "1F" in base 16 and gives 31, while "31" stays decimal.
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
      digits.remove_prefix(2);
      base = 16;
    }
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    // The whole text must be used up. A bare "0x" leaves no digits, "12a" stops before the end,
    // "-1" has no unsigned reading and a number over 64 bits sets ec; each is refused before the
    // target is written, so the old value stays.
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

// Tells a name the user gave from one filled in by default. It cannot look at opts.addName,
// because addKeyring puts the default name there before chooseKeyringName runs; hence the argument
// marker and the flag's Changed bit.
bool nameFlagGiven(const KeyringOptions& opts) {
  if (opts.addNameFromArgs) return true;
  if (!opts.addHelpCmd) return false;
  const command::Flag* f = opts.addHelpCmd->Flags().Lookup("name");
  return f && f->Changed;
}

// The replaced keyring, or none when the name is new.
base::Result<std::optional<config::KeyringConfig>> chooseKeyringName(CliRun& run) {
  KeyringOptions& opts = keyringOpts(run);
  // A name given by the user is not asked for again. A default name is offered in the form, where
  // it can be edited.
  bool ask = !nameFlagGiven(opts);
  while (true) {
    if (ask && isInteractive(run)) {
      form f(run);
      f.title = "Name this keyring";
      f.fields = {textField("Name", &opts.addName, true)};
      f.help = opts.addHelpCmd;
      auto r = f.confirm();
      if (!r) return base::Fail(r.error());
    }
    // Reached without a terminal, or when the form left the field empty. An empty name must stop
    // here, since the lookup and the save below both go by name.
    if (opts.addName.empty()) return base::Fail("--name is required");
    auto existing = savedKeyring(opts.addName);
    // An empty optional is success with nothing to replace. Only the error side of the Result
    // stops the add.
    if (!existing) return std::optional<config::KeyringConfig>();
    if (!isInteractive(run)) {
      // Replacing a keyring drops its secrets: a script says so with --yes.
      if (!run.assumeYes) {
        return withHint(codedErrorf(kCodeNothingDone, "keyring %q already exists; pass --yes to replace it", opts.addName),
                        {(run.commandPath.empty() ? std::string("tolvane keyring add") : run.commandPath) + " ... --yes"});
      }
      // The old configuration is handed back whole, because addKeyring needs its address and token
      // for the revocation after the new one is saved.
      return existing;
    }
    bool replace = false;
    form f(run);
    f.title = base::Sprintf("Keyring %q already exists", opts.addName);
    f.fields = {boolField("Replace it", &replace)};
    f.help = opts.addHelpCmd;
    auto r = f.confirm();
    if (!r) return base::Fail(r.error());
    if (replace) return existing;
    // Declining the replacement starts another round. Setting ask matters when the name came from
    // a flag or argument: without it the next round would skip the form and fail on the empty
    // name.
    opts.addName.clear();
    ask = true;
  }
}

// Copies the add state into the record that is saved. The password is copied just for file and
// pkcs11 keyrings, so a password used to sign in to a zolhsm service does not end up in its
// configuration.
config::KeyringConfig buildConfig(const KeyringOptions& opts) {
  config::KeyringConfig kr;
  kr.Name = opts.addName;
  kr.Type = opts.addType;
  kr.Host = opts.addHost;
  kr.Token = opts.addToken.str();
  kr.RefreshToken = opts.addRefreshTk.str();
  kr.ClientID = opts.addClientID;
  // A service account key is carried in one of two ways: the scripted sign-in records the path of
  // a key file, the wizard puts the PEM text itself in addPrivateKey.
  kr.KeyFile = opts.addKeyFile;
  kr.PrivateKey = opts.addPrivateKey.str();
  kr.ZolAuth = opts.addZolAuth;
  kr.Timestamp = opts.addTimestamp;
  kr.AuthMethod = opts.addAuthMethod;
  if (opts.addType == "file") {
    // Stored absolute: a relative folder would name another folder from
    // wherever the next command runs.
    kr.Path = config::ExpandPath(opts.addPath);
    if (!kr.Path.empty() && kr.Path[0] != '/') kr.Path = config::canonicalDir(kr.Path);
    kr.Password = opts.addPassword.str();
  }
  if (opts.addType == "pkcs11") {
    // For this type the password field holds the token's PIN, which checkPkcs11Token tries before
    // the save.
    kr.Password = opts.addPassword.str();
    kr.LibraryPath = opts.addLibrary;
    kr.SlotID = opts.addSlot;
    kr.TokenLabel = opts.addTokenLabel;
  }
  // The proxy is detected while adding and becomes part of the saved keyring.
  if (opts.addType == "zolhsm") kr.Proxy = keyring::zolhsm::DetectProxy();
  return kr;
}

// Progress text goes to standard output, which in JSON mode must hold the result object alone, so
// it is dropped there. The flush makes a line visible before the network call that follows it.
void progressLine(const CliRun& run, std::string_view text) {
  if (run.jsonOutput) return;
  std::fputs(EscapeControls(text, true).c_str(), stdout);
  std::fflush(stdout);
}

// Shared end of the file and PKCS#11 dialogs. The form's fields point straight into the options,
// so once it is submitted addKeyring finds the answers where the flags would have put them. A
// closed form is a cancellation and saves nothing.
base::Status localDialog(CliRun& run, form& f) {
  auto r = f.prompt();
  if (!r) return base::Fail(r.error());
  if (!*r) return errCancelled();
  return addKeyring(run);
}

base::Status addFileKeyringInteractive(CliRun& run) {
  KeyringOptions& opts = keyringOpts(run);
  form f(run);
  f.title = "Add local folder keyring";
  auto pw = passwordField("Password", &opts.addPassword);
  pw->place = "(leave empty if none)";
  // The password is optional here, and the same value later protects the generated test keys when
  // the last box is ticked.
  f.fields = {dirField("Folder", &opts.addPath, true), pw, boolField("Populate with test keys", &opts.addPopulate)};
  f.help = opts.addHelpCmd;
  return localDialog(run, f);
}

base::Status addPkcs11KeyringInteractive(CliRun& run) {
  KeyringOptions& opts = keyringOpts(run);
  form f(run);
  f.title = "Add PKCS#11 token";
  auto label = textField("Token label", &opts.addTokenLabel, false);
  // An empty label together with no --slot makes checkPkcs11Token ask for the only token present.
  label->place = "(optional — the only token when there is one)";
  auto pin = passwordField("PIN", &opts.addPassword);
  pin->place = "(optional)";
  f.fields = {fileField("Library", &opts.addLibrary, {".so", ".dylib", ".dll"}), label, pin};
  f.help = opts.addHelpCmd;
  return localDialog(run, f);
}

// The type menu, then the dialogs of the chosen type.
base::Status runKeyringAddInteractive(CliRun& run) {
  // The middle value of each entry is the same word --type accepts, so the steps after the menu do
  // not care which road was taken. The keychain type is left out because checkAddFields refuses
  // it.
  auto picked = selectFromList(run, "Add keyring — choose a type",
                               {{"Sablewick", "zolhsm", "Cloud or on-prem HSM"},
                                {"Local Folder", "file", "PKCS#12, PEM, PKCS#8 key files"},
                                {"PKCS#11 Token", "pkcs11", "Hardware token or HSM"}});
  if (!picked) return base::Fail(picked.error());
  if (picked->action != pickChosen || picked->value.empty()) return errCancelled();
  KeyringOptions& opts = keyringOpts(run);
  opts.addType = picked->value;
  if (opts.addType == "zolhsm") return addZolhsmKeyringInteractive(run);
  if (opts.addType == "file") return addFileKeyringInteractive(run);
  // The menu offers three values and two are handled above, so what remains is pkcs11. A new menu
  // entry needs its own branch before this line.
  return addPkcs11KeyringInteractive(run);
}

base::Status runKeyringAdd(Command& cmd, const std::vector<std::string>& args) {
  CliRun& run = runOf(cmd);
  KeyringOptions& opts = keyringOpts(run);
  // Kept for more than help text: nameFlagGiven and checkPkcs11Token look up flags on this command
  // to see whether they were really given.
  opts.addHelpCmd = &cmd;
  // "keyring add --type file --path DIR NAME": a name given as the argument.
  opts.addNameFromArgs = false;
  // The --name flag wins over the argument. A blank argument counts as none, so the name then
  // comes from the default or the form.
  if (opts.addName.empty() && !args.empty() && !base::TrimSpace(args.front()).empty()) {
    opts.addName = args.front();
    opts.addNameFromArgs = true;
  }
  warnSecretFlags(run, cmd);
  // An API key never has to be on the command line: standard input or the
  // environment give it.
  if (opts.addTokenStdin) {
    // Refused before anything is read, so a script that passes both gets a usage error and does
    // not wait on standard input.
    if (!opts.addToken.empty()) return codedErrorf(kCodeUsage, "--token and --token-stdin are mutually exclusive");
    if (auto st = readStdinSecret("token-stdin", "token", &opts.addToken); !st) return st;
  } else if (opts.addToken.empty() && opts.addAuthMethod == "apikey") {
    if (auto tok = config::lookupEnvSecret("TOLVANE_TOKEN", opts.addName)) opts.addToken = *tok;
  }
  // With a terminal the missing key is not an error yet, since the wizard can still ask for it.
  // Without one nothing later can supply it.
  if (opts.addAuthMethod == "apikey" && opts.addToken.empty() && !isInteractive(run)) {
    return withHint(codedErrorf(kCodeError, "--token required for API key authentication"),
                    {"TOLVANE_TOKEN=<key> tolvane keyring add --type zolhsm --auth-method apikey ...",
                     "tolvane keyring add --type zolhsm --auth-method apikey --token-stdin ... < key.txt"});
  }
  // The wizard opens only when no type was given. With --type set, the flags are taken as they are
  // and addKeyring asks just for what the sign-in or the name still lacks.
  if (opts.addType.empty() && isInteractive(run)) return runKeyringAddInteractive(run);
  if (!opts.addType.empty()) return addKeyring(run);
  return withHint(codedErrorf(kCodeUsage, "--type is required in non-interactive mode; one of: %s", kTypes),
                  {"tolvane keyring add --help   # the flags each type needs"});
}

// A PKCS#11 keyring is saved only over a module that loads from a safe place,
// one token it names without doubt, and a PIN that token accepted: one login
// here, and the token pinned by its serial.
base::Status checkPkcs11Token(CliRun& run, config::KeyringConfig& kr) {
  KeyringOptions& opts = keyringOpts(run);
  auto lib = keyring::pkcs11::ResolveModulePath(config::ExpandPath(kr.LibraryPath));
  if (!lib) return base::Fail(wrapCoded(lib.error()));
  // The resolved path replaces the given one, so the keyring is saved with the very module that
  // was tested here.
  kr.LibraryPath = *lib;
  keyring::pkcs11::Config pc;
  pc.LibraryPath = kr.LibraryPath;
  pc.SlotID = kr.SlotID;
  pc.TokenLabel = kr.TokenLabel;
  pc.PIN = kr.Password;
  // A PIN from the environment goes into the login only. kr.Password stays empty, so that PIN is
  // not written into the saved keyring.
  if (pc.PIN.empty()) {
    if (auto env = config::lookupEnvSecret("TOLVANE_PASSWORD", kr.Name)) pc.PIN = *env;
  }
  const command::Flag* slot = opts.addHelpCmd ? opts.addHelpCmd->Flags().Lookup("slot") : nullptr;
  // Slot 0 is both the default and a valid slot number, so the value cannot show whether a slot
  // was chosen. Changed can: "--slot 0" selects slot 0, while no slot and no label asks for the
  // single token present.
  pc.OnlyToken = kr.TokenLabel.empty() && !(slot && slot->Changed);
  // The PIN was given for this very command.
  pc.AllowFinalTry = true;
  pc.Warn = [](const std::string& text) { printWarn(text); };
  keyring::pkcs11::TokenIdentity token;
  auto p = keyring::pkcs11::New(pc, &token);
  // New has had its use of the PIN by now. This copy is wiped before the result is looked at, so
  // the failure path leaves none behind either.
  base::Cleanse(pc.PIN.data(), pc.PIN.size());
  if (!p) {
    std::vector<std::string> hints;
    // An unsafe module folder is the one failure that knows its own remedy, so its commands are
    // passed on as hints.
    if (const auto* u = p.error().As<config::UnsafeDirError>()) hints = u->FixCommands();
    return base::Fail(wrapCoded(p.error(), hints));
  }
  // Same condition as the hook call at the end of addKeyring: in JSON mode or without a hook
  // nobody would use the list, so the token is not read.
  if (!run.jsonOutput && opts.afterKeyringAdded) {
    // The suggestions after the add judge these objects: no second login for them.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto objs = (*p)->ListObjects(ctx);
    cancel();
    // Set even when the listing failed. The flag says the read was tried, and the empty addObjects
    // then says it gave nothing; a failed listing does not stop the add.
    opts.addObjectsRead = true;
    opts.addObjects.reset();
    if (objs) opts.addObjects = std::move(*objs);
  }
  (void)(*p)->Close();
  kr.TokenSerial = token.Serial;
  // The slot is overwritten only when the token was found by being the only one. A slot the user
  // chose, or one given along with a label, stays as it was.
  if (pc.OnlyToken) kr.SlotID = token.Slot;
  return {};
}

}  // namespace

// Clears the state that steps of an add fill in and no flag of the command sets. Left over, a
// refresh token, private key or sign-in mark from one add could be saved with, or revoked by, the
// next.
void resetAddState(KeyringOptions& opts) {
  opts.addRefreshTk.clear();
  opts.addZolAuth.clear();
  opts.addTimestamp.clear();
  opts.addPrivateKey.clear();
  opts.addSignedIn = false;
  opts.addObjectsRead = false;
  opts.addObjects.reset();
}

void warnSecretFlags(CliRun& run, Command& cmd) {
  for (auto [flag, what, instead] : std::initializer_list<std::tuple<const char*, const char*, const char*>>{
           {"password", "password", "--password-stdin or TOLVANE_PASSWORD"},
           {"pass", "password", "--password-stdin or TOLVANE_PASSWORD"},
           {"token", "token", "--token-stdin or TOLVANE_TOKEN"},
       }) {
    const command::Flag* f = cmd.Flags().Lookup(flag);
    // Changed is set by the command line, so a password typed in a dialog or read from standard
    // input or the environment brings no warning. Flags the command does not have are skipped,
    // which lets several commands share this list.
    if (!f || !f->Changed) continue;
    std::string ways = instead;
    // keyring import's password opens a key file: only standard input stands in for it.
    if (&cmd == keyringOpts(run).keyringImportCmd) ways = "--password-stdin";
    printWarn(base::Sprintf("--%s puts the %s on the command line, where other users of this machine can read it; "
                            "use %s instead",
                            flag, what, ways));
  }
}

// Derives a name from what identifies the keyring: its folder, its module file or its host.
// addKeyring calls it after the sign-in or address check, when addHost is already normalized.
std::string defaultKeyringName(const KeyringOptions& opts) {
  if (opts.addType == "file") return opts.addPath.empty() ? "local" : config::DefaultNameFromPath(opts.addPath);
  if (opts.addType == "pkcs11") {
    if (opts.addLibrary.empty()) return "pkcs11";
    // The folder, the last extension and a leading "lib" are dropped in turn:
    // "/usr/lib/libsofthsm2.so" becomes "libsofthsm2.so", then "libsofthsm2", then "softhsm2".
    // Both slash kinds count as separators.
    std::string base = opts.addLibrary;
    if (auto sep = base.find_last_of("/\\"); sep != std::string::npos) base = base.substr(sep + 1);
    if (auto dot = base.rfind('.'); dot != std::string::npos) base = base.substr(0, dot);
    if (base.size() >= 3 && base.starts_with("lib")) base = base.substr(3);
    return base;
  }
  if (opts.addType == "zolhsm") {
    std::string_view h = opts.addHost;
    h = base::TrimPrefix(h, "https://");
    h = base::TrimPrefix(h, "http://");
    if (auto colon = h.find(':'); colon != std::string_view::npos && colon != 0) h = h.substr(0, colon);
    // Compared before the domain is cut off, as the full host name is needed to recognize the
    // cloud service.
    if (h == kCloudServiceHost) return "Sablecloud";
    return std::string(h.substr(0, h.find('.')));
  }
  if (opts.addType == "keychain") return "system-keychain";
  return "keyring";
}

// The checks that need neither network nor token, run first by addKeyring so that a missing field
// costs no sign-in. Blank text counts as missing.
base::Status checkAddFields(const KeyringOptions& opts) {
  if (opts.addType == "keychain") {
    return codedErrorf(kCodeUnsupported, "keychain keyrings are not available on this platform");
  }
  if (opts.addType != "file" && opts.addType != "pkcs11" && opts.addType != "zolhsm") {
    return withHint(codedErrorf(kCodeUsage, "unknown keyring type %q; one of: %s", opts.addType, kTypes),
                    {"tolvane keyring add --help   # the flags each type needs"});
  }
  if (opts.addType == "file" && base::TrimSpace(opts.addPath).empty()) {
    return withHint(codedErrorf(kCodeUsage, "--path is required for a file keyring"),
                    {"tolvane keyring add --type file --path <folder> <name>"});
  }
  if (opts.addType == "pkcs11" && base::TrimSpace(opts.addLibrary).empty()) {
    return withHint(codedErrorf(kCodeUsage, "--library is required for a pkcs11 keyring"),
                    {"tolvane keyring add --type pkcs11 --library <module.so> ..."});
  }
  if (opts.addType == "zolhsm" && base::TrimSpace(opts.addHost).empty()) {
    return withHint(codedErrorf(kCodeUsage, "--host is required for a zolhsm keyring"),
                    {"tolvane keyring add --type zolhsm --host <hostname> ..."});
  }
  // Every request of the keyring carries a credential: no address where it would travel in clear.
  if (opts.addType == "zolhsm") {
    // The check sees the normalized address but leaves opts.addHost as typed, the options being
    // const here. The sign-in and the address check normalize it for good.
    if (auto st = keyring::zolhsm::CheckSecureURL(keyring::zolhsm::NormalizeURL(opts.addHost)); !st) {
      return base::Fail(NewCodedError(kCodeUsage, "", st.error(),
                                      {"tolvane keyring add --type zolhsm --host https://<hostname> ..."}));
    }
  }
  return {};
}

// Finds the token that belongs to the keyring itself. Revoking kr.Token blindly could end a token
// the user merely supplied through the environment, which the keyring does not own.
std::string storedToken(const config::Store& store, const config::KeyringConfig& kr) {
  if (!kr.envSecrets.contains("token")) return kr.Token;
  // The environment stands in for the stored token here; the stored one is
  // in the file, else in the credential store.
  if (auto raw = store.loadRaw(kr.Name); raw && !raw->Token.empty()) return raw->Token;
  if (const auto& creds = store.creds()) {
    // The account is built from the keyring name and a suffix, so keyring "work" is looked up
    // under "work:token". A failed or empty lookup gives an empty token, and cleanupKeyring then
    // revokes nothing.
    if (auto got = creds->Get(store.accountFor(kr.Name + ":token")); got && got->Found) return got->Secret;
  }
  return "";
}

// Revokes the stored token of a keyring that is being replaced or removed. Only a zolhsm keyring
// with a recorded sign-in address qualifies, since the revocation is sent to that address.
void cleanupKeyring(CliRun& run, const config::KeyringConfig& existing, const std::string& keepToken) {
  if (existing.Type != "zolhsm" || existing.ZolAuth.empty()) return;
  std::string token = storedToken(config::DefaultStore(), existing);
  // A replacement that keeps the same token still needs it.
  if (token.empty() || token == keepToken) return;
  progressLine(run, base::Sprintf("Revoking existing token for %q...\n", existing.Name));
  auto st = keyringOpts(run).revokeToken(base::Context::Background(), existing.ZolAuth, token);
  base::Cleanse(token.data(), token.size());
  // A failed revocation is only reported. When a keyring is replaced its successor is already
  // saved, and an unreachable service must not turn that into an error.
  if (!st) {
    progressLine(run, base::Sprintf("Warning: failed to revoke token: %v\n", st.error()));
  } else {
    progressLine(run, "Token revoked.\n");
  }
}

// Undoes a sign-in whose token was not saved. addSignedIn is the proof that this run obtained the
// token: one given by flag, environment or standard input is the user's and is left valid.
void abandonAddCredentials(KeyringOptions& opts) {
  if (!opts.addSignedIn || opts.addType != "zolhsm" || opts.addAuthMethod == "apikey") return;
  if (opts.addToken.empty() || opts.addZolAuth.empty()) return;
  // Bounded to ten seconds, and the result ignored, because this runs on the way out of a failure
  // or cancellation that should still reach the user.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  (void)opts.revokeToken(ctx, opts.addZolAuth, opts.addToken.view());
  cancel();
  opts.addSignedIn = false;
}

base::Status addKeyring(CliRun& run) {
  KeyringOptions& opts = keyringOpts(run);
  if (auto st = checkAddFields(opts); !st) return st;
  // Every way out before the save revokes what this run's sign-in obtained.
  bool saved = false;
  // The destructor runs on each return below, so a new early exit is covered without extra code.
  // It sits before the sign-in and holds a reference to saved, thus seeing the value at the moment
  // of leaving.
  struct Abandon {
    bool& saved;
    KeyringOptions& opts;
    ~Abandon() {
      if (!saved) abandonAddCredentials(opts);
    }
  } abandon{saved, opts};

  // An empty token means nobody has signed in yet. The wizard arrives with its token already set
  // and, like a token given by flag, goes through the address check instead.
  if (opts.addType == "zolhsm" && opts.addToken.empty()) {
    if (auto st = authenticateZolhsmScripted(run); !st) return st;
  } else if (opts.addType == "zolhsm") {
    if (auto st = checkZolhsmAddress(run); !st) return st;
  }
  // A script may give no name at all and gets the default. If that name is taken,
  // chooseKeyringName still demands --yes before replacing.
  if (opts.addName.empty()) opts.addName = defaultKeyringName(opts);
  auto replaced = chooseKeyringName(run);
  if (!replaced) return base::Fail(replaced.error());

  config::KeyringConfig kr = buildConfig(opts);
  if (kr.Type == "pkcs11") {
    // Runs on the record about to be saved and changes it: the resolved module, the token's serial
    // and perhaps the slot are filled in here.
    if (auto st = checkPkcs11Token(run, kr); !st) return st;
  }
  if (kr.Type == "file") {
    // The keyring's folder exists from here on; opening the keyring later
    // never makes one.
    if (auto st = base::MkdirAll(kr.Path, 0700); !st) return base::Errorf("create keyring folder: %w", st.error());
  }
  if (auto st = config::DefaultStore().SaveKeyring(kr); !st) return wrapSaveConfigErr(st);
  // From here the keyring owns the token. Without these two lines the guard above would revoke the
  // credential that was just saved.
  saved = true;
  opts.addSignedIn = false;
  // The new token is passed along so that adding the same token again does not revoke it under its
  // new owner.
  if (*replaced) cleanupKeyring(run, **replaced, opts.addToken.str());

  bool populated = false;
  // Comes after the save, so if generating fails the command reports an error while the keyring
  // itself stays configured.
  if (opts.addPopulate && opts.addType == "file") {
    std::string path = kr.Path;
    const std::string& password = opts.addPassword.str();
    auto st = withSpinner("Generating test keys…", [&](const base::Context&) {
      return keyring::file::PopulateTestKeys(path, password);
    });
    if (!st) return base::Errorf("populate test keys: %w", st.error());
    populated = true;
    printSuccess(run, "Generated test keys for all supported key types");
  }

  opts.addName = kr.Name;
  printSuccess(run, base::Sprintf("Added keyring %q", opts.addName));
  restartKeyringDaemons();
  if (run.jsonOutput) {
    // Holds the place and type of the keyring but no token, password or key. The return also skips
    // the suggestions, which would add text after the object.
    base::Json o = base::Json::object();
    o["added"] = opts.addName;
    o["host"] = kr.Host;
    o["path"] = kr.Path;
    o["populated"] = populated;
    o["type"] = opts.addType;
    printJSON(run, std::move(o));
    return {};
  }
  if (opts.afterKeyringAdded) opts.afterKeyringAdded(opts.addName);
  return {};
}

// Registers the command and binds its flags directly to the shared options, so the dialogs and the
// flags fill the same fields.
void keyringAddCommands(CliRun& run, Command& root) {
  auto& add = keyringGroup(root).AddCommand("add [name]", "Add a keyring");
  add.Args = command::MaximumNArgs(1);
  KeyringOptions& opts = keyringOpts(run);
  opts.keyringAddCmd = &add;
  auto& f = add.Flags();
  f.String("name", 0, &opts.addName, "", "name for the keyring");
  f.String("type", 0, &opts.addType, "", "keyring type: file, zolhsm, pkcs11, keychain (macOS only)");
  f.String("path", 0, &opts.addPath, "", "path for file keyring");
  f.Secret("password", 'p', &opts.addPassword, "password (file keyring or zolhsm OAuth)");
  f.String("host", 0, &opts.addHost, "", "hostname for zolhsm keyring");
  f.Secret("token", 0, &opts.addToken, "auth token for zolhsm keyring");
  f.Bool("token-stdin", 0, &opts.addTokenStdin, false, "read the zolhsm auth token (API key) from standard input");
  f.String("username", 'u', &opts.addUsername, "", "username for zolhsm OAuth");
  f.String("client-id", 0, &opts.addClientID, "", "client ID for zolhsm service account");
  f.String("key-file", 0, &opts.addKeyFile, "", "private key PEM file for zolhsm service account");
  f.String("auth-method", 0, &opts.addAuthMethod, "",
           "authentication method: device, password, jwt, apikey (default: auto-detect)");
  // Stored with the pick options and not with the keyring options like the other flags here.
  f.Bool("trust-cert", 0, &pickOpts(run).addTrustCert, false, "automatically trust untrusted server certificates");
  f.Bool("create", 0, &opts.addCreate, false, "create new keyring directory");
  f.Bool("populate", 0, &opts.addPopulate, false, "generate test keys of all supported types (file keyrings)");
  f.String("library", 0, &opts.addLibrary, "", "PKCS#11 shared library path");
  f.Var(std::make_unique<uint64Value>(&opts.addSlot), "slot", 0, "PKCS#11 slot ID");
  f.String("token-label", 0, &opts.addTokenLabel, "", "PKCS#11 token label (alternative to --slot)");
  // The hidden aliases write to the same fields as their long forms. When both are given, the one
  // parsed last stands.
  f.String("user", 0, &opts.addUsername, "", "alias for --username").Hidden = true;
  f.Secret("pass", 0, &opts.addPassword, "alias for --password").Hidden = true;
  withPasswordStdin(add, &opts.addPassword);
  add.Run = runKeyringAdd;
}

}  // namespace tolvane::cli
