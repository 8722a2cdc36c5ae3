// The remote service sign-in of keyring add: discovery of what the service
// offers, then one of the device flow, user name and password, a service
// account's signed assertion, or an API key. It only fills the add state; the
// save step keeps the credential in the keyring.

#include <unistd.h>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "cmd/tolvane/cli/commands/keyringcmds.h"
#include "cmd/tolvane/cli/forms.h"
#include "cmd/tolvane/cli/picklists.h"
#include "cmd/tolvane/cli/spinner.h"
#include "internal/http/httputil.h"
#include "keyring/zolhsm/client.h"

namespace tolvane::cli {

namespace zol = keyring::zolhsm;

namespace {

// Plain lines; the codes, addresses and errors in them are the service's.
void say(const CliRun& run, std::string_view text) {
  // In JSON mode the sign-in stays silent, leaving standard output to the result object of
  // addKeyring.
  if (run.jsonOutput) return;
  std::fputs(EscapeControls(text, true).c_str(), stdout);
  // A device code or a waiting notice has to be on screen before the call that blocks on it.
  std::fflush(stdout);
}

// Asks the service what it offers, using the address alone and no credential, so it can run before
// any sign-in method has been chosen.
base::Result<zol::HsmServiceOptions> discover(const KeyringOptions& opts, const base::Context& ctx) {
  zol::Config c;
  c.URL = opts.addHost;
  auto client = zol::NewClient(std::move(c));
  return client->Discover(ctx);
}

// Resolves a form that must be submitted; closing it is CANCELLED.
base::Status submitted(const KeyringOptions& opts, form& f, bool confirmMode) {
  f.help = opts.addHelpCmd;
  // The form's two modes report alike: an error side for a failed form and a false value for one
  // that was closed. Callers get a single Status and need not tell them apart.
  auto r = confirmMode ? f.confirm() : f.prompt();
  if (!r) return base::Fail(r.error());
  if (!*r) return errCancelled();
  return {};
}

// Makes a path independent of the working directory: "keys/a.pem" given in /home/u becomes
// "/home/u/keys/a.pem". An empty path stays empty, and if the working directory cannot be read the
// expanded path is returned still relative.
std::string absolutePath(const std::string& p) {
  std::string e = config::ExpandPath(p);
  if (e.empty() || e.front() == '/') return e;
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return e;
  return config::cleanPath(std::string(buf) + "/" + e);
}

base::Result<zol::AuthResult> passwordFlow(CliRun& run, const base::Context& ctx, const std::string& authURL) {
  const KeyringOptions& opts = keyringOpts(run);
  std::string user;
  // User and password live only in this call and are not put into the add state, unlike those
  // given by flags.
  base::SecretString password;
  form f(run);
  f.title = "Sign in";
  auto pw = passwordField("Password", &password);
  pw->required = true;
  f.fields = {textField("Username", &user, true), pw};
  if (auto st = submitted(opts, f, false); !st) return base::Fail(st.error());
  say(run, "Authenticating...\n");
  auto r = zol::AuthenticatePassword(ctx, authURL, user, password.str());
  // Cleared before the result is checked, so a refused sign-in drops the password as promptly as
  // an accepted one.
  password.clear();
  if (!r) return base::Fail(r.error());
  say(run, "Authentication successful.\n");
  return r;
}

// The device flow; `fallback` turns a refused start into the password dialog.
base::Result<zol::AuthResult> deviceFlow(CliRun& run, const base::Context& ctx, const std::string& authURL,
                                         bool fallback) {
  say(run, "Starting browser-based authentication...\n");
  auto info = zol::StartDeviceFlow(ctx, authURL);
  if (!info) {
    // With "device" chosen explicitly the failure is final. With the detected "oauth" the user
    // named no particular flow, so the password dialog may take over. Only a refused start falls
    // back; a failure while polling does not.
    if (!fallback) return base::Errorf("device authorization not available: %w", info.error());
    say(run, base::Sprintf("Device authorization not available: %v\n", info.error()));
    say(run, "Falling back to username/password authentication.\n");
    return passwordFlow(run, ctx, authURL);
  }
  say(run, base::Sprintf("\nYour authorization code: %s\n", info->UserCode));
  say(run, "\n");
  // The complete address already carries the user code, which spares typing it. It is optional in
  // the device flow, hence the plain one as a substitute, with the code printed above.
  std::string url = info->VerificationURIComplete.empty() ? info->VerificationURI : info->VerificationURIComplete;
  // A browser that cannot be opened, as on a remote shell, is no failure: the address is printed
  // and can be opened on another device while polling goes on.
  if (auto st = zol::OpenBrowser(url); !st) {
    say(run, base::Sprintf("Open this URL in your browser to authorize:\n  %s\n\n", url));
  } else {
    say(run, "A browser window has been opened. Complete the authorization there.\n");
  }
  say(run, "Waiting for authorization...\n");
  // Five seconds is the standard's default when the service names no polling interval. A zero
  // passed through would leave no pause between requests.
  auto r = zol::PollDeviceFlow(ctx, authURL, info->DeviceCode, info->Interval > 0 ? info->Interval : 5,
                               info->ExpiresIn);
  if (!r) return base::Errorf("authorization failed: %w", r.error());
  say(run, "Authorization successful.\n");
  return r;
}

base::Result<zol::AuthResult> jwtFlowInteractive(CliRun& run, const base::Context& ctx) {
  KeyringOptions& opts = keyringOpts(run);
  // Generating a key is preselected; choosing the existing one opens a second form for its file.
  std::string clientID, keyChoice = "generate";
  form f(run);
  f.title = "Service account";
  f.fields = {textField("Client ID", &clientID, true),
              selectField("Private key",
                          &keyChoice,
                          {{"Generate new key", "generate", "ECDSA P-256 key pair"},
                           {"Use existing key", "existing", "private key PEM file"}},
                          true)};
  if (auto st = submitted(opts, f, false); !st) return base::Fail(st.error());
  std::shared_ptr<crypto::DigestSigner> signer;
  if (keyChoice == "existing") {
    std::string path;
    form k(run);
    k.title = "Service account key";
    k.fields = {fileField("Private key file", &path, {".pem", ".key"})};
    if (auto st = submitted(opts, k, false); !st) return base::Fail(st.error());
    // The file is parsed first, so a file that is not a usable key is refused before its text
    // enters the add state. The second read fetches the PEM text, because the keyring keeps the
    // key itself and not its path.
    auto loaded = zol::LoadPrivateKeyPEM(config::ExpandPath(path));
    if (!loaded) return base::Fail(loaded.error());
    auto text = base::ReadFileString(config::ExpandPath(path));
    if (!text) return base::Errorf("load key: %w", text.error());
    signer = *loaded;
    opts.addPrivateKey = *text;
    // The plain string copy is wiped once the secret field holds the text.
    base::Cleanse(text->data(), text->size());
  } else {
    say(run, "Generating ECDSA P-256 key pair...\n");
    auto key = zol::GenerateServiceAccountKey();
    if (!key) return base::Errorf("key generation: %w", key.error());
    signer = key->Signer;
    opts.addPrivateKey.assign(base::AsText(key->PEM.span()));
    say(run, "Private key will be stored in the OS secret store.\n");
  }
  // Recorded because the saved keyring needs client ID and key together to sign in again. The
  // assertion is sent to the service's own host and not to the OAuth address.
  opts.addClientID = clientID;
  say(run, "Authenticating with service account...\n");
  auto r = zol::AuthenticateJWT(ctx, opts.addHost, clientID, *signer);
  if (!r) return base::Fail(r.error());
  say(run, "Service account authentication successful.\n");
  return r;
}

base::Status apiKeyDialog(CliRun& run, KeyringOptions& opts) {
  // The key is collected in a local and moved over after the form was submitted, so a cancelled
  // dialog leaves the token and method untouched.
  base::SecretString key;
  form f(run);
  f.title = "API Key";
  auto k = passwordField("API Key", &key);
  k->required = true;
  f.fields = {k};
  if (auto st = submitted(opts, f, false); !st) return st;
  opts.addToken = std::move(key);
  // addSignedIn stays false here: the key was issued elsewhere, and an add that fails later must
  // not revoke it.
  opts.addAuthMethod = "apikey";
  return {};
}

// The method: the one given, else the only one detected, else the user's choice.
base::Result<std::string> chooseMethod(CliRun& run, const KeyringOptions& opts, const zol::HsmServiceOptions& o) {
  // Returned without checking it against what the service offers. An unknown word is turned down
  // by dispatchMethod.
  if (!opts.addAuthMethod.empty()) return opts.addAuthMethod;
  auto methods = detectAuthMethods(o);
  if (methods.empty()) return base::Fail("the service offers no sign-in method");
  // Also the preselected entry of the menu, so the order in detectAuthMethods decides the default.
  // The empty case has to be handled before this, as front() needs an element.
  std::string chosen = methods.front().Key;
  if (methods.size() > 1) {
    std::vector<selOption> choices;
    for (const authMethodInfo& m : methods) choices.push_back({m.Name, m.Key, ""});
    form f(run);
    f.title = "Authentication method";
    f.fields = {selectField("Method", &chosen, choices, true)};
    if (auto st = submitted(opts, f, true); !st) return base::Fail(st.error());
  }
  return chosen;
}

base::Status dispatchMethod(CliRun& run, const std::string& method) {
  KeyringOptions& opts = keyringOpts(run);
  auto ctx = base::Context::Background();
  // Only a starting value of the right type; each branch that does not return replaces it.
  base::Result<zol::AuthResult> r = base::Fail("");
  if (method == "jwt") {
    r = jwtFlowInteractive(run, ctx);
  } else if (method == "oauth") {
    // The automatic choice may fall back to a password, while "device" below may not. That is the
    // whole difference between these two methods.
    r = deviceFlow(run, ctx, opts.addZolAuth, true);
  } else if (method == "device") {
    r = deviceFlow(run, ctx, opts.addZolAuth, false);
  } else if (method == "password") {
    r = passwordFlow(run, ctx, opts.addZolAuth);
  } else if (method == "apikey") {
    // Returns directly because a typed key brings no AuthResult, and passing one through
    // storeAuthResult would mark it as obtained by a sign-in.
    return apiKeyDialog(run, opts);
  } else {
    return codedErrorf(kCodeUnsupported, "unsupported auth method: %s", method);
  }
  if (!r) return base::Fail(r.error());
  storeAuthResult(opts, *r);
  return {};
}

// The generated key goes to a new file in the home; an existing one is never
// replaced (it may be another service account's only key).
base::Status saveGeneratedKey(const KeyringOptions& opts, const zol::ServiceAccountKey& key, std::string& pathOut) {
  std::string name = serviceAccountKeyFileName(opts.addClientID);
  // Refused before the folder is touched: a client ID that sanitizes to nothing has no file name
  // of its own.
  if (name.empty()) return base::Errorf("save key: client ID %q gives no file name", opts.addClientID);
  config::Store store = config::DefaultStore();
  (void)base::MkdirAll(store.BaseDir, 0700);
  std::string path = base::JoinPath(store.BaseDir, name);
  base::AtomicOptions o;
  // A private key, so only its owner may read or write the file.
  o.Mode = 0600;
  o.NoReplace = true;
  auto st = base::WriteFileAtomic(path, key.PEM.span(), o);
  if (!st) {
    // The likely cause is an earlier run for the same client ID, so the hint repeats the command
    // with that file as --key-file.
    if (st.error().Is(base::ErrExist)) {
      return withHint(codedErrorf(kCodeUsage, "save key: %s already exists", path),
                      {base::Sprintf("tolvane keyring add --type zolhsm --host %s --client-id %s --key-file %s",
                                     opts.addHost, opts.addClientID, path)});
    }
    return base::Errorf("save key: %w", st.error());
  }
  pathOut = path;
  return {};
}

}  // namespace

std::string serviceAccountKeyFileName(std::string_view clientID) {
  std::string safe = config::SanitizeKeyringName(base::TrimSpace(clientID));
  // The empty result lets the caller refuse. Adding the extension anyway would give each such
  // client ID the same ".pem" file.
  if (safe.empty()) return "";
  return safe + ".pem";
}

// Turns the service's answer into menu entries, in order of preference: with OAuth and API keys
// offered, "oauth" comes first and is the default. No entry at all means the service announced
// nothing usable here.
std::vector<authMethodInfo> detectAuthMethods(const zol::HsmServiceOptions& o) {
  std::vector<authMethodInfo> out;
  if (!o.ZolAuth.empty()) out.push_back({"oauth", "OAuth (via " + o.ZolAuth + ")"});
  if (o.SupportsServiceAccounts) out.push_back({"jwt", "Service Account (JWT)"});
  if (o.SupportsKmzoApiKey) out.push_back({"apikey", "API Key"});
  return out;
}

// Takes over what a sign-in gave. The mark set at the end is what allows abandonAddCredentials to
// revoke this token if the keyring is not saved, so a new flow has to pass its result through
// here.
void storeAuthResult(KeyringOptions& opts, const zol::AuthResult& r) {
  opts.addToken = r.AccessToken;
  // Not every answer includes a refresh token, and an empty one must not wipe a value already
  // held.
  if (!r.RefreshToken.empty()) opts.addRefreshTk = r.RefreshToken;
  opts.addSignedIn = true;
}

void initZolhsmHTTPClient(CliRun& run) {
  // A client that is already set is kept, which makes the call harmless to repeat: the wizard and
  // then addKeyring both come through here in one run.
  if (zol::GetSharedHTTPClient()) return;
  zol::SetSharedHTTPClient(zol::NewHTTPClient(config::DefaultStore(), cliTrustPrompt(run)));
}

// The check for a token that was given or already obtained, since that road skips the scripted
// sign-in. Only whether discovery works matters; what the service offers is not recorded.
base::Status checkZolhsmAddress(CliRun& run) {
  KeyringOptions& opts = keyringOpts(run);
  initZolhsmHTTPClient(run);
  opts.addHost = zol::NormalizeURL(opts.addHost);
  auto o = discover(opts, base::Context::Background());
  if (o) return {};
  const auto* re = o.error().As<zol::RequestError>();
  // Only a RequestError can tell how the connection failed. Other errors do not stop the save.
  if (!re) return {};
  // libcurl's "could not resolve", "could not connect" and "timed out": a
  // service that is not up yet (an offline setup) is saved, and the user told
  // that nothing was checked. Anything else (TLS above all) refuses.
  constexpr int kCouldntResolveHost = 6, kCouldntConnect = 7, kTimedOut = 28;
  if (re->TransportCode == kCouldntResolveHost || re->TransportCode == kCouldntConnect ||
      re->TransportCode == kTimedOut) {
    printWarn(base::Sprintf("%s could not be reached (%v): the address, its certificate and the key were not checked",
                            opts.addHost, o.error()));
    return {};
  }
  return base::Errorf("keyring not saved: the service at %s could not be reached: %w", opts.addHost, o.error());
}

// The sign-in for an add that has no token yet. User name is tried first, then client ID, and only
// then, on a terminal, a method is detected or asked for. Each road ends with the token in the
// options, where addKeyring picks it up.
base::Status authenticateZolhsmScripted(CliRun& run) {
  KeyringOptions& opts = keyringOpts(run);
  initZolhsmHTTPClient(run);
  if (base::TrimSpace(opts.addHost).empty()) {
    return withHint(codedErrorf(kCodeUsage, "--host is required for a zolhsm keyring"),
                    {"tolvane keyring add --type zolhsm --host <hostname> ..."});
  }
  opts.addHost = zol::NormalizeURL(opts.addHost);
  if (opts.addAuthMethod == "apikey") return base::Fail("--token required for API key authentication");
  // The device flow needs someone to open the page and approve, so --yes rules it out as much as a
  // missing terminal does. Checked before any request is sent.
  if (opts.addAuthMethod == "device" && (run.assumeYes || !isInteractive(run))) {
    return withHint(codedErrorf(kCodeUsage, "device sign-in needs an interactive terminal"),
                    {"tolvane keyring add --type zolhsm --host " + opts.addHost +
                         " --auth-method device   # in a terminal, without --yes",
                     "tolvane keyring add --type zolhsm --host " + opts.addHost +
                         " --username <user> --password-stdin   # without a terminal"});
  }
  auto ctx = base::Context::Background();

  // A failure here is passed over, because the service account road below does not depend on
  // discovery. The roads that do need it ask again and report the error themselves.
  if (auto o = discover(opts, ctx)) {
    opts.addTimestamp = o->Timestamp;
    if (opts.addZolAuth.empty()) opts.addZolAuth = o->ZolAuth;
  }

  if (!opts.addUsername.empty()) {
    // Only a missing password opens the form; one from a flag or standard input goes straight on.
    if (opts.addPassword.empty() && isInteractive(run)) {
      form f(run);
      f.title = "Authenticate";
      auto pw = passwordField("Password", &opts.addPassword);
      pw->required = true;
      f.fields = {pw};
      if (auto st = submitted(opts, f, false); !st) return st;
    }
    if (opts.addPassword.empty()) return base::Fail("--password required (or run interactively to be prompted)");
    auto o = discover(opts, ctx);
    if (!o) return base::Errorf("discover: %w", o.error());
    say(run, "Authenticating...\n");
    // Uses the address from the fresh answer, the discovery above having been allowed to fail.
    auto r = zol::AuthenticatePassword(ctx, o->ZolAuth, opts.addUsername, opts.addPassword.str());
    if (!r) return base::Fail(r.error());
    storeAuthResult(opts, *r);
    say(run, "Authentication successful.\n");
    return {};
  }

  if (!opts.addClientID.empty()) {
    if (opts.addKeyFile.empty() && isInteractive(run)) {
      form f(run);
      f.title = "Service account key";
      auto kf = fileField("Private key file", &opts.addKeyFile, {".pem", ".key"});
      // The field is optional on purpose: leaving it empty is how the user asks for a new key
      // pair, and the empty path selects the generating branch below.
      kf->required = false;
      kf->place = "(leave empty to generate a new key pair)";
      f.fields = {kf};
      if (auto st = submitted(opts, f, true); !st) return st;
    }
    std::shared_ptr<crypto::DigestSigner> signer;
    if (!opts.addKeyFile.empty()) {
      // Kept as an absolute path: the keyring signs in again with it from anywhere.
      opts.addKeyFile = absolutePath(opts.addKeyFile);
      auto loaded = zol::LoadPrivateKeyPEM(opts.addKeyFile);
      if (!loaded) return base::Fail(loaded.error());
      signer = *loaded;
    } else {
      say(run, "Generating ECDSA P-256 key pair...\n");
      auto key = zol::GenerateServiceAccountKey();
      if (!key) return base::Errorf("key generation: %w", key.error());
      std::string path;
      // Written before the sign-in, so the key is on disk by the time the service accepts it. If
      // the sign-in then fails the file remains, and a second run with the same client ID is
      // pointed to it by the hint in saveGeneratedKey.
      if (auto st = saveGeneratedKey(opts, *key, path); !st) return st;
      say(run, base::Sprintf("Private key saved to: %s\n", path));
      // Recorded so the keyring can sign in again when its refresh token ends.
      opts.addKeyFile = path;
      signer = key->Signer;
    }
    auto r = zol::AuthenticateJWT(ctx, opts.addHost, opts.addClientID, *signer);
    if (!r) return base::Fail(r.error());
    storeAuthResult(opts, *r);
    say(run, "Authentication successful.\n");
    return {};
  }

  if (isInteractive(run)) {
    // Neither user name nor client ID was given, so the rest depends on what the service offers
    // and a failed discovery ends the add.
    auto o = discover(opts, ctx);
    if (!o) return base::Errorf("failed to connect: %w", o.error());
    say(run, "Connected to Sablewick.\n");
    opts.addZolAuth = o->ZolAuth;
    opts.addTimestamp = o->Timestamp;
    if (!opts.addTimestamp.empty()) say(run, base::Sprintf("Timestamp server: %s\n", opts.addTimestamp));
    // A method given with --auth-method passes straight through, so "password" without --username,
    // for example, still reaches its dialog.
    auto method = chooseMethod(run, opts, *o);
    if (!method) return base::Fail(method.error());
    return dispatchMethod(run, *method);
  }
  return base::Fail(
      "provide --username/--password for OAuth, --client-id/--key-file for service account, or --auth-method apikey "
      "--token KEY for API key");
}

// The wizard's own sign-in: it asks for host and method, fills the add state and hands over to
// addKeyring, which finds a token present and does not sign in again.
base::Status addZolhsmKeyringInteractive(CliRun& run) {
  KeyringOptions& opts = keyringOpts(run);
  initZolhsmHTTPClient(run);
  form f(run);
  f.title = "Add Sablewick keyring";
  auto host = textField("Hostname", &opts.addHost, true);
  host->place = "hsm.example.com";
  auto method = selectField("Authentication", &opts.addAuthMethod,
                            {{"Auto-detect", "", ""},
                             {"Device Authorization (OAuth)", "device", ""},
                             {"Password (OAuth)", "password", ""},
                             {"Service Account (JWT)", "jwt", ""},
                             {"API Key", "apikey", ""}},
                            false);
  f.fields = {host, method};
  if (auto st = submitted(opts, f, false); !st) return st;
  opts.addHost = zol::NormalizeURL(opts.addHost);
  // No discovery is needed to type a key. The address is still tested before the save, by
  // checkZolhsmAddress inside addKeyring.
  if (opts.addAuthMethod == "apikey") {
    if (auto st = apiKeyDialog(run, opts); !st) return st;
    return addKeyring(run);
  }
  // Declared outside because the spinner's callback returns only a status. It is filled on success
  // alone, and the error return below keeps an empty one from being used.
  zol::HsmServiceOptions offered;
  auto st = withSpinner("Connecting to " + opts.addHost + "…", [&](const base::Context& ctx) -> base::Status {
    auto o = discover(opts, ctx);
    if (!o) return base::Fail(o.error());
    offered = *o;
    return {};
  });
  if (!st) return base::Errorf("failed to connect: %w", st.error());
  opts.addZolAuth = offered.ZolAuth;
  opts.addTimestamp = offered.Timestamp;
  auto chosen = chooseMethod(run, opts, offered);
  if (!chosen) return base::Fail(chosen.error());
  if (auto d = dispatchMethod(run, *chosen); !d) {
    // This exit does not pass through addKeyring, whose guard would otherwise do the revoking.
    abandonAddCredentials(opts);
    return d;
  }
  return addKeyring(run);
}

}  // namespace tolvane::cli
