// The keyring behind an outside PKCS#11 module: one read-only session on one
// token, logged in with the keyring's PIN, listing the token's private keys with
// their certificates and public keys, and signing with them. Nothing else.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "keyring/keyring.h"

namespace tolvane::keyring::pkcs11 {

struct Config {
  std::string LibraryPath;  // the module
  uint64_t SlotID = 0;      // used when TokenLabel is empty
  std::string PIN;          // user PIN; empty: no login. Never logged or traced.
  std::string TokenLabel;   // when set, the first slot whose token has this label
};

// Loads the module (shared with every other keyring of the process on the same
// library), finds the slot, opens a session and logs in. Errors are plain
// errors: "pkcs11: failed to load library %s", "pkcs11: initialize: %w",
// "pkcs11: get slots: %w", "pkcs11: token %q not found", "pkcs11: open session: %w",
// "pkcs11: login: %w" (which is also keyring::ErrNotAuthenticated when the
// token refused the PIN). Nothing is left open after a failure.
[[nodiscard]] base::Result<std::unique_ptr<keyring::Provider>> New(const Config& cfg);

}  // namespace tolvane::keyring::pkcs11
