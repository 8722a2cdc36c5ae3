// Pick-lists made from the live configuration (keyrings, their keys, the key
// kinds they can create, the signature formats), the keyring a command uses
// when --keyring is missing, and keyring providers built with this command
// line's way of deciding on an untrusted server certificate.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "base/error.h"
#include "cmd/tolvane/cli/forms.h"
#include "config/config.h"
#include "internal/http/httputil.h"
#include "keyring/keyring.h"

namespace tolvane::cli {

// The pick-lists' settings in a run.
struct PickOptions {
  // keyring add's --trust-cert: the command file binds its flag here.
  bool addTrustCert = false;

  // Set while shell completion runs: nothing may ask a question then (standard
  // input may be the terminal the user is typing in) and nothing may be printed
  // beside the answer, so an untrusted server certificate is refused.
  bool neverAskTrust = false;

  // How long one keyring's listing (build, capabilities, objects) may take in a
  // pick-list before it is left out. The listing runs on a thread of its own, so
  // a PKCS#11 call that never returns is abandoned, not waited for.
  std::chrono::milliseconds pickListTimeout{10000};
};
inline PickOptions& pickOpts(CliRun& run) { return run.group<PickOptions>(); }

// What a piece of keyring work that did not finish within pickListTimeout
// fails with (its text says how long it was given).
inline const base::Error ErrNoAnswer("no answer in time");

// One keyring's piece of work under pickListTimeout, on a thread of its own:
// `body` gets a context that is cancelled when the limit passes, and the run's
// trust decision (time spent in that question does not count). Its outcome,
// or a failure wrapping ErrNoAnswer when it did not finish; a failure is traced
// as `op` with the keyring's name and `step`.
using limitedBody =
    std::function<base::Status(const base::Context& ctx, const keyring::zolhsm::TrustPromptFunc& trust)>;
[[nodiscard]] base::Status runLimited(CliRun& run, const std::string& keyring, const std::string& step,
                                      limitedBody body, const std::string& op = "picklist:skip");

// The one-line description of a key object beside its label: subject (common
// name, else the whole subject), parameter set and "expires YYYY-MM-DD",
// joined by " · "; the parameter set alone without a certificate.
std::string keyDescription(const keyring::CryptokiObject& o);

using capFilter = std::function<bool(const keyring::Capabilities&)>;
// The configured keyrings in the store's order, without those of the types in
// `skipTypes`, those whose provider cannot be built in time, and those whose
// capabilities `filter` (when given) refuses. Label and Value are the name,
// Desc "type — host" (else the path, else the type alone). Never fails.
std::vector<selOption> keyringOptions(CliRun& run, const capFilter& filter = {},
                                      const std::vector<std::string>& skipTypes = {});
// All key objects of a keyring (label, else ID), described; empty on any failure.
std::vector<selOption> keyObjectOptions(CliRun& run, const std::string& keyringName);
// Those of them that may sign.
std::vector<selOption> signingKeyOptions(CliRun& run, const std::string& keyringName);
// The key parameter sets the keyring's provider can create.
std::vector<selOption> parameterSetOptions(CliRun& run, const std::string& keyringName);
// The 13 signature formats, "Auto-detect" (empty value) first.
std::vector<selOption> signingFormatOptions();

// TOLVANE_KEYRING (trimmed, made a safe file name) when set, else the keyring
// in use of the settings; empty when none.
std::string keyringInUse();
// A settings.json that cannot be read (so no keyring in use can be told) as
// the misconfiguration it is, naming the file; none when TOLVANE_KEYRING
// decides or the file reads.
[[nodiscard]] base::Status checkSettings();

using keyringLoader = std::function<std::vector<selOption>()>;
using keyLoader = std::function<std::vector<selOption>(const std::string& keyring)>;
// Every text that names a key of the keyring (its label, ID and fingerprint),
// each with the key's label as Label; only signing keys when `signingOnly`.
// For finding a key however a listing printed it, not for pick-lists.
std::vector<selOption> keyReferenceOptions(CliRun& run, const std::string& keyringName, bool signingOnly);
// Fills an empty keyring choice with the keyring in use, when it opens, has
// what `caps` asks (when given) and holds the key `keyText` names (label, ID or
// fingerprint, among its signing keys when `signingOnly`; a keyring that lists
// no key is taken as holding it). Only the keyring in use is opened, and its
// provider is kept for the run's next providerFromConfig of it. A text that
// several of its keys answer to is refused naming them.
[[nodiscard]] base::Status useKeyringInUse(CliRun& run, std::string* v, const std::string& keyText,
                                           const capFilter& caps = {}, bool signingOnly = false);
// Fills an empty keyring choice with the one keyring among `keyringList` that
// holds `keyLabel` by `keysFor` (give it keyReferenceOptions so IDs and
// fingerprints are found); NOT_FOUND when none does, USAGE naming them when
// several do.
[[nodiscard]] base::Status resolveKeyRing(std::string* keyringVar, const std::string& keyLabel,
                                          const keyringLoader& keyringList, const keyLoader& keysFor);

// The provider of a keyring configuration, deciding on an untrusted server
// certificate as this run allows: accept all with --trust-cert, ask in an
// interactive run, else refuse. The caller closes it.
base::Result<std::unique_ptr<keyring::Provider>> providerFromConfig(CliRun& run, const config::KeyringConfig& cfg);
// The settings of keyring `name`: those useKeyringInUse read for it in this run,
// else read now.
base::Result<config::KeyringConfig> keyringConfigFor(CliRun& run, const std::string& name);
// The same with a trust prompt chosen beforehand (for work on a thread of its own).
base::Result<std::unique_ptr<keyring::Provider>> providerFromConfig(const config::KeyringConfig& cfg,
                                                                    keyring::zolhsm::TrustPromptFunc trust);
// The same for a keyring of the default store, by name.
base::Result<std::unique_ptr<keyring::Provider>> providerByName(CliRun& run, const std::string& name);
// The trust decision of this run (empty: refuse).
keyring::zolhsm::TrustPromptFunc cliTrustPrompt(CliRun& run);
// The interactive trust question; closes a running spinner first.
bool promptTrust(X509* cert);

}  // namespace tolvane::cli
