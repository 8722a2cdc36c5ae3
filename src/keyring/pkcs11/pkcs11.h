// The keyring behind an outside PKCS#11 module: one read-only session on one
// token, logged in with the keyring's PIN, listing the token's private keys with
// their certificates and public keys, and signing with them. Nothing else.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "keyring/keyring.h"

namespace tolvane::keyring::pkcs11 {

struct Config {
  std::string LibraryPath;  // the module, absolute
  uint64_t SlotID = 0;      // used when neither TokenSerial nor TokenLabel is set
  std::string PIN;          // user PIN; empty: no login. Never logged or traced.
  std::string TokenLabel;   // when set, the one token with this label
  // When set, the token with this serial in whatever slot; with a label, the
  // token of that label must have it.
  std::string TokenSerial;
  // No slot, label or serial given: the one token present.
  bool OnlyToken = false;
  // The token refused this PIN before (the note OnPINRefused was given): it is
  // not tried again.
  std::string PINRefused;
  // Called when the token refuses the PIN (wrong, locked, expired), with a note
  // to keep and give back as PINRefused.
  std::function<void(const std::string& note)> OnPINRefused;
  // A PIN typed for this very command may spend the token's last try; a stored
  // one never does.
  bool AllowFinalTry = false;
  // Where warnings go (a PIN retry count running low); none: standard error.
  std::function<void(const std::string&)> Warn;
};

// The token a keyring opened.
struct TokenIdentity {
  uint64_t Slot = 0;
  std::string Label, Serial;
};

// Checks the module's path (see config::checkLoadable), loads it (shared with
// every other keyring of the process on the same library), finds the token,
// reads its flags, opens a session and logs in once. Errors: "pkcs11: failed to
// load library %s: <why>" (base::ErrNotExist for a missing file, else
// keyring::ErrNotConfigured), "pkcs11: refusing to load %s: %w" (unsafe path,
// ErrNotConfigured), "pkcs11: initialize: %w", "pkcs11: get slots: %w", token
// not found (base::ErrNotExist), ambiguous label (ErrNotConfigured),
// "pkcs11: open session: %w", and every PIN failure (ErrNotAuthenticated).
// Nothing is left open after a failure. `token`, when given, receives the token.
[[nodiscard]] base::Result<std::unique_ptr<keyring::Provider>> New(const Config& cfg, TokenIdentity* token = nullptr);

// The absolute path to keep for a module named as typed: a relative path
// against the working folder, a bare name as the loader would find it
// (LD_LIBRARY_PATH, then the system library folders), resolved to the real
// file. A module not found is base::ErrNotExist.
[[nodiscard]] base::Result<std::string> ResolveModulePath(const std::string& library);

}  // namespace tolvane::keyring::pkcs11
