// The current user's certificate stores (MY, Root, CA), one JSON file each under
// the user's config folder, with the two certificate properties that key binding
// uses: the key provider information and the friendly name. Stand-in for the
// CryptoAPI system stores; nothing but tolvane reads them on Linux.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace tolvane::platform {

// CRYPT_KEY_PROV_INFO: which provider holds a certificate's key, and under which name.
struct KeyProvInfo {
  std::string ContainerName;
  std::string ProvName;
  uint32_t ProvType = 0;
  uint32_t Flags = 0;
  uint32_t KeySpec = 0;
};

struct StoredCert {
  base::Bytes DER;
  std::optional<KeyProvInfo> KeyProv;
  std::string FriendlyName;  // empty: none
};

enum class AddMode {
  ReplaceExisting,  // a certificate of the same bytes is replaced, properties and all
  New,              // a certificate of the same bytes already there: ErrCertExists
};

// CRYPT_E_EXISTS.
inline const base::Error ErrCertExists("certstore: the certificate is already in the store");

// The file of a store; names compare without regard to case ("my" is "MY").
[[nodiscard]] base::Result<std::string> CertStorePath(std::string_view store);
// The store's certificates in store order; a missing store is empty. Entries the
// reader does not understand are skipped (and kept by every change).
[[nodiscard]] base::Result<std::vector<StoredCert>> ListCerts(std::string_view store);
[[nodiscard]] base::Status AddCert(std::string_view store, const StoredCert& cert, AddMode mode);
// Removes the certificates that `match` picks in one replacement of the store;
// how many.
[[nodiscard]] base::Result<size_t> RemoveCerts(std::string_view store,
                                               const std::function<bool(const StoredCert&)>& match);

}  // namespace tolvane::platform
