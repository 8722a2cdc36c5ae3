/*
 * Turns a keyring configuration into a Provider and keeps its file up to date afterwards. Build
 * times and traces buildProvider, which picks the provider by Type, and wraps a success in
 * NewCheckedProvider. Providers that learn something later, such as a renewed token, changed
 * service addresses or a refused PIN, report it through callbacks set here. Each callback holds
 * its own store and keyring name, loads the record afresh, changes only its own fields and saves,
 * so edits made since the build survive.
 */
#include "keyring/krconfig/krconfig.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "base/file.h"
#include "base/format.h"
#include "base/timeutil.h"
#include "keyring/file/file.h"
#include "keyring/pkcs11/pkcs11.h"
#include "keyring/zolhsm/auth.h"
#include "keyring/zolhsm/provider.h"
#include "trace/trace.h"

namespace tolvane::keyring::krconfig {

namespace {

// Process-wide and shared by all keyrings: after one keyring's warning, a later failure of another
// is only traced. The atomic exchange lets just one thread see false.
std::atomic<bool> warnedTokenSave{false};
std::atomic<bool> warnedOptionsSave{false};

// The newline is joined on first so that the line goes out in one fwrite and lines of several
// threads do not mix.
void warnLine(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

base::Duration since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start);
}

// The service-account key of the configuration, or null. A key that cannot be
// read leaves the keyring without JWT sign-in; the user is told which setting
// holds it, since nothing else would show why that sign-in never happens.
std::shared_ptr<crypto::DigestSigner> serviceAccountKey(const config::KeyringConfig& cfg) {
  // What the warning names as the key's place: the setting or the file path, not the key text,
  // which is a secret.
  std::string source;
  base::Result<std::shared_ptr<crypto::DigestSigner>> key = nullptr;
  // The inline key wins when both settings are filled; KeyFile is then not read.
  if (!cfg.PrivateKey.empty()) {
    source = "the \"privateKey\" setting";
    key = zolhsm::ParsePrivateKeyPEM(base::AsBytes(cfg.PrivateKey));
  } else if (!cfg.KeyFile.empty()) {
    source = cfg.KeyFile;
    key = zolhsm::LoadPrivateKeyPEM(cfg.KeyFile);
  } else {
    return nullptr;
  }
  if (key) return *key;
  trace::Log("keyring", "service-account-key", trace::Args("name", cfg.Name, "keyFile", cfg.KeyFile), nullptr,
             base::Duration::zero(), key.error());
  warnLine(base::Sprintf("warning: keyring %q: service-account key %s not usable (%v); signing in with it is not possible",
                         cfg.Name, source, key.error()));
  return nullptr;
}

// Fills the client configuration without failing: a bad service-account key only leaves JWTSigner
// null.
std::unique_ptr<Provider> buildRemote(const config::KeyringConfig& cfg, const Options& opts,
                                      const config::Store& store) {
  zolhsm::Config zc;
  zc.URL = cfg.Host;
  // Only the exact text "apikey" selects the API key; an empty or other value means bearer.
  zc.AuthMethod = cfg.AuthMethod == "apikey" ? zolhsm::kAuthAPIKey : zolhsm::kAuthBearer;
  zc.Token = cfg.Token;
  zc.RefreshToken = cfg.RefreshToken;
  zc.ZolAuthURL = cfg.ZolAuth;
  zc.HTTPClient = zolhsm::NewHTTPClient(store, opts.TrustPrompt, cfg.Proxy);
  std::string name = cfg.Name;
  // Store and name are captured by value because the callbacks run after this function has
  // returned, when the references it was given may be gone.
  zc.OnTokenRefresh = [store, name](const std::string& token, const std::string& refreshToken) {
    saveRefreshedToken(store, name, token, refreshToken);
  };
  zc.OnOptionsRefresh = [store, name](const zolhsm::HsmServiceOptions& o) { saveRefreshedOptions(store, name, o); };
  zc.JWTSigner = serviceAccountKey(cfg);
  zc.JWTClientID = cfg.ClientID;
  return zolhsm::New(std::move(zc));
}

// The token refused the keyring's PIN: kept in the keyring's file so that no
// later command, completion or daemon tries it again.
void savePINRefused(const config::Store& store, const std::string& name, const std::string& note) {
  base::Status st;
  if (auto kr = store.LoadKeyring(name); !kr) {
    st = base::Fail(kr.error());
  } else {
    kr->PINRefused = note;
    st = store.SaveKeyring(*kr);
  }
  // A failed load or save ends here in the trace; no warning line is written for it.
  trace::Log("keyring", "pin-refused-save", trace::Args("name", name), nullptr, base::Duration::zero(),
             st ? std::nullopt : std::optional<base::Error>(st.error()));
}

// Errors made here wrap ErrNotConfigured or ErrUnsupported, so callers can tell them apart with Is
// whatever the text says.
base::Result<std::unique_ptr<Provider>> buildProvider(const config::KeyringConfig& cfg, const Options& opts) {
  const std::string& t = cfg.Type;
  if (t == "file") {
    // Must come before the look at Path[0] below, which needs a non-empty path.
    if (cfg.Path.empty()) return base::Errorf("keyring %q: %w: path not set", cfg.Name, ErrNotConfigured);
    // A relative folder (stored by older versions) names another folder from
    // wherever the command runs: never make an empty keyring there.
    if (cfg.Path[0] != '/' && !base::PathExists(cfg.Path)) {
      return base::Errorf("keyring %q: %w: folder %s does not exist here (a relative path; add the keyring again "
                          "with an absolute --path)",
                          cfg.Name, ErrNotConfigured, cfg.Path);
    }
    // The provider's own error is passed on as it is, without the keyring's name in front.
    auto p = file::Provider::New(cfg.Path, cfg.Password);
    if (!p) return base::Fail(p.error());
    return std::unique_ptr<Provider>(std::move(*p));
  }
  if (t == "pkcs11") {
    if (cfg.LibraryPath.empty()) {
      return base::Errorf("keyring %q: %w: library path not set", cfg.Name, ErrNotConfigured);
    }
    pkcs11::Config pc;
    pc.LibraryPath = cfg.LibraryPath;
    pc.SlotID = cfg.SlotID;
    pc.PIN = cfg.Password;
    pc.TokenLabel = cfg.TokenLabel;
    pc.TokenSerial = cfg.TokenSerial;
    pc.PINRefused = cfg.PINRefused;
    pc.Warn = [name = cfg.Name](const std::string& text) {
      warnLine(base::Sprintf("warning: keyring %q: %s", name, text));
    };
    // The optional store is captured as it is and DefaultStore() is called only when a PIN is
    // refused, so building a PKCS#11 keyring does not probe the credential store.
    pc.OnPINRefused = [store = opts.Store, name = cfg.Name](const std::string& note) {
      savePINRefused(store ? *store : config::DefaultStore(), name, note);
    };
    return pkcs11::New(pc);
  }
  // Only the remote keyring uses the home; the default one probes the
  // credential store, which the other types do not need.
  if (t == "zolhsm") return buildRemote(cfg, opts, opts.Store ? *opts.Store : config::DefaultStore());
  if (t == "keychain") {
    // Both ways refuse; the option only chooses the message.
    if (opts.DisallowKeychain) {
      return base::Errorf("keyring %q: %w: the keychain provider is not usable here", cfg.Name, ErrUnsupported);
    }
    return base::Errorf("keyring %q: %w: keychain provider not available on this platform", cfg.Name, ErrUnsupported);
  }
  return base::Errorf("keyring %q: %w: unknown provider type %q", cfg.Name, ErrNotConfigured, t);
}

}  // namespace

base::Result<std::unique_ptr<Provider>> Build(const config::KeyringConfig& cfg, const Options& opts) {
  auto start = std::chrono::steady_clock::now();
  auto p = buildProvider(cfg, opts);
  std::optional<base::Error> err;
  if (!p) err = p.error();
  // Traced before the failure return, so failed builds are recorded too, with their error.
  trace::Log("keyring", "build", trace::Args("name", cfg.Name, "type", cfg.Type), nullptr, since(start), err);
  if (!p) return p;
  // Every user of a keyring gets only signatures that hold under the key.
  return NewCheckedProvider(std::move(*p), cfg.Name);
}

void saveRefreshedToken(const config::Store& store, const std::string& name, const std::string& token,
                        const std::string& refreshToken) {
  auto start = std::chrono::steady_clock::now();
  base::Status st;
  if (auto kr = store.LoadKeyring(name); !kr) {
    // Nothing can be saved; with a rotating service the new refresh token is
    // gone, so this is reported like a failed save.
    st = base::Fail(kr.error());
  } else {
    kr->Token = token;
    // An empty value means that the renewal brought no new refresh token; the stored one stays.
    if (!refreshToken.empty()) kr->RefreshToken = refreshToken;
    st = store.SaveKeyring(*kr);
  }
  trace::Log("keyring", "token-refresh-save", trace::Args("name", name), nullptr, since(start),
             st ? std::nullopt : std::optional<base::Error>(st.error()));
  // The status is tested first so that a successful save does not use up the one warning.
  if (!st && !warnedTokenSave.exchange(true)) {
    warnLine(base::Sprintf(
        "warning: keyring %q: the renewed sign-in token could not be saved (%v); the next run may have to sign in again",
        name, st.error()));
  }
}

void saveRefreshedOptions(const config::Store& store, const std::string& name, const zolhsm::HsmServiceOptions& o) {
  auto kr = store.LoadKeyring(name);
  // Unlike a lost token, this is dropped without trace or warning.
  if (!kr) return;
  bool changed = false;
  // Empty means not given, so it never clears a stored value. With an equal Timestamp and an empty
  // ZolAuth, changed stays false and the file is not written.
  if (!o.Timestamp.empty() && o.Timestamp != kr->Timestamp) {
    kr->Timestamp = o.Timestamp;
    changed = true;
  }
  if (!o.ZolAuth.empty() && o.ZolAuth != kr->ZolAuth) {
    kr->ZolAuth = o.ZolAuth;
    changed = true;
  }
  if (!changed) return;
  // Started only now, so the traced duration covers the save and not the load.
  auto start = std::chrono::steady_clock::now();
  base::Status st = store.SaveKeyring(*kr);
  trace::Log("keyring", "options-refresh-save", trace::Args("name", name), nullptr, since(start),
             st ? std::nullopt : std::optional<base::Error>(st.error()));
  if (!st && !warnedOptionsSave.exchange(true)) {
    warnLine(base::Sprintf("warning: keyring %q: the service's addresses could not be saved (%v)", name, st.error()));
  }
}

void resetWarningsForTesting() {
  warnedTokenSave = false;
  warnedOptionsSave = false;
}

}  // namespace tolvane::keyring::krconfig
