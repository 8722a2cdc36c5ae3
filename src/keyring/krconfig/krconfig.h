// The one way a keyring configuration becomes a working Provider: a file, a
// PKCS#11 or a remote keyring. A remote keyring's renewed tokens and changed
// service addresses are saved back into its keyring file. Every build is traced.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "internal/http/httputil.h"
#include "keyring/keyring.h"
#include "keyring/zolhsm/client.h"
#include "keyring/zolhsm/records.h"

namespace tolvane::keyring::krconfig {

struct Options {
  // Decides on a remote server certificate that fails verification; empty refuses.
  zolhsm::TrustPromptFunc TrustPrompt;
  // Refuse the "keychain" type with its own message.
  bool DisallowKeychain = false;
  // The home whose keyring files the remote keyring's callbacks update, and
  // over which its HTTPS client keeps trusted certificates; none: DefaultStore().
  std::optional<config::Store> Store;
};

// Builds the provider of `cfg` by its type ("file", "pkcs11", "zolhsm"; the
// type is compared exactly) and records the "build" trace event whatever the
// outcome. A remote keyring is always built (no request is sent): a wrong
// address or token shows at the first request. Its HTTPS client takes the
// keyring's own proxy setting, else the environment's; no other client sees it.
// Every signature the provider returns is checked against the key's public key
// first (NewCheckedProvider): one that does not hold is an error naming the keyring.
base::Result<std::unique_ptr<Provider>> Build(const config::KeyringConfig& cfg, const Options& opts = {});

// ---- The remote keyring's callbacks, exposed for tests.

// After a renewal: loads keyring `name` afresh from `store`, takes `token` (and
// `refreshToken` when not empty) and saves it. A failed load or save is traced
// ("token-refresh-save") and warned about on standard error once per process:
// a rotated refresh token that is not saved is lost.
void saveRefreshedToken(const config::Store& store, const std::string& name, const std::string& token,
                        const std::string& refreshToken);
// After discovery: loads keyring `name` afresh and saves it only when the
// record's non-empty time-stamp or authorization address differs ("options-refresh-save").
void saveRefreshedOptions(const config::Store& store, const std::string& name, const zolhsm::HsmServiceOptions& o);

// Forgets that the once-per-process warnings were written (tests).
void resetWarningsForTesting();

}  // namespace tolvane::keyring::krconfig
