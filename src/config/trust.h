// Trusted server certificates: PEM files in the home's "trusted_certs" folder,
// all trusted when their permissions are safe, and the HMAC-signed trust list
// "manifest.json" that reports certificates the system did not add itself.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "base/error.h"
#include "base/format.h"
#include "config/certs.h"
#include "credstore/credstore.h"

namespace tolvane::config {

inline const base::Error errNoTrustKey("trust list key is missing");
inline const base::Error errTrustKeyUnavailable("trust list key is unavailable");
inline const base::Error errTrustListEdited("trust list was modified outside tolvane");
inline const base::Error errTrustListUnreadable("trust list is unreadable");
inline const base::Error errKeyFileList = base::Errorf("%w: the list is signed with the file key", errNoTrustKey);

// What the trust store needs of its configuration home.
struct TrustHome {
  std::string BaseDir;
  // The home made absolute with links resolved; computed from BaseDir when empty.
  std::string CanonicalDir;
  // The OS credential store, or null when the home has none.
  credstore::StoreRef Vault;
  // Secrets stay in files (a home chosen by a setting). With no vault and no
  // file mode the home normally has a credential store that this run cannot use.
  bool FileMode = false;
};

// One scan of the folder.
struct trustScan {
  std::vector<crypto::X509Ptr> certs;
  std::vector<std::string> problems;
  std::optional<base::Error> listErr;
  int unverified = 0;
  int unlisted = 0;
  int unsafe = 0;
};

using FingerprintSet = std::set<std::string>;

class Store;

class TrustStore {
 public:
  explicit TrustStore(TrustHome home);

  // Stores `cert` as trusted and adds its fingerprint to the trust list; with
  // a `scope` ("host:port"), the list records that it is trusted for that
  // server alone (one more scope each time it is accepted for another).
  base::Status SaveTrustedCert(X509* cert, std::string_view scope = "") const;
  // The system's roots plus every trusted certificate; null (no error) when
  // there is no trusted_certs folder. With a `scope`, only the certificates
  // trusted for it: those accepted for that server, and those the list names
  // without any scope (stored by older versions).
  base::Result<CertPoolPtr> LoadTrustedCertPool(std::string_view scope = "") const;
  // Whether this exact certificate is stored as trusted (for `scope`, as above).
  bool IsTrusted(X509* cert, std::string_view scope = "") const;
  // One line summarising the problems of the trust store and of the
  // certificate variables; empty when there are none.
  std::string TrustWarning() const;
  // Deletes the trust-list key from the credential store (none: nothing to do).
  base::Status RemoveTrustManifestKey() const;
  std::string TrustedCertsDir() const;

  const TrustHome& Home() const { return home_; }

  // Internal steps, public for the tests.
  base::Status checkTrustStore() const;
  base::Result<std::optional<trustScan>> scanTrustStore() const;
  bool hasTrustedCertFile(const std::string& fingerprint) const;
  base::Result<std::optional<FingerprintSet>> loadTrustManifest() const;
  base::Result<FingerprintSet> verifyTrustManifest(std::string_view data) const;
  std::optional<FingerprintSet> adoptTrustedCerts() const;
  base::Status updateTrustManifest(bool startOver, const std::function<void(FingerprintSet&)>& change) const;
  base::Result<base::SecretBytes> trustKey(bool create) const;
  std::string trustManifestPath() const;
  std::string trustKeyPath() const;
  std::string trustKeySource() const;
  std::string trustKeyAccount() const;

 private:
  TrustHome home_;
};

// The trust store of a configuration home: its folder, its canonical folder, its
// credential store and its secrets mode.
TrustStore TrustStoreOf(const Store& store);
std::shared_ptr<const TrustStore> SharedTrustStoreOf(const Store& store);

// PEM file contents, read under the lock; any failure gives an empty list.
std::vector<crypto::X509Ptr> readCerts(const std::string& path);
// "MAC" of the trust list: HMAC-SHA-256 over the canonical folder, 0x00 and the
// fingerprint set's compact JSON text with a newline.
base::Bytes trustMAC(base::ByteSpan key, std::string_view canonicalDir, const FingerprintSet& set);
// A trust list entry "<fp>@<host:port>" records a scope of the certificate
// "<fp>"; the fingerprint part of any entry.
std::string entryFingerprint(const std::string& entry);
// The compact JSON object of the set: {"<fp>":{},...} in ascending order.
std::string fingerprintSetJSON(const FingerprintSet& set);
void traceTrustWarnings(const std::vector<std::string>& texts);
std::vector<std::string> certEnvWarnings();
std::string trustListReason(const base::Error& err);

}  // namespace tolvane::config
