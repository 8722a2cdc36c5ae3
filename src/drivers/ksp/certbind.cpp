// Binding keyring certificates in the user's certificate stores: MY entries
// whose key provider information names one of our providers and the key name,
// and the issuers of their chains in CA and Root, marked so they can be removed.
#include <openssl/x509v3.h>

#include <algorithm>

#include "base/format.h"
#include "crypto/ossl.h"
#include "crypto/x509.h"
#include "drivers/ksp/ksp.h"
#include "platform/certstore.h"

namespace tolvane::drivers::ksp {

namespace {

using platform::StoredCert;

// KeyProv is optional, so its presence is tested before the name is read. A match on either
// provider name counts, whatever the container holds.
bool isOurProvider(const StoredCert& c) {
  return c.KeyProv && (c.KeyProv->ProvName == kProviderName || c.KeyProv->ProvName == kCSPName);
}

// The keyring a binding of ours names, or nothing when its container is not a key name.
std::optional<std::string> boundKeyring(const StoredCert& c) {
  if (!isOurProvider(c) || c.KeyProv->ContainerName.empty()) return std::nullopt;
  auto kn = DecodeKeyName(c.KeyProv->ContainerName);
  // A container that does not decode as a key name yields nothing, so listings and removals by
  // keyring pass over that entry.
  if (!kn) return std::nullopt;
  return kn->Keyring;
}

// Shared by both installers, which differ in provider name, type and key spec. Everything that can
// be refused is checked before the store is changed, so bad input leaves MY as it was.
base::Status installCertWithProvInfo(base::ByteSpan certDER, const std::string& containerName,
                                     std::string_view provName, uint32_t provType, uint32_t keySpec) {
  if (auto mine = platform::ListCerts("MY"); !mine) return base::Errorf("ksp: open MY store: %w", mine.error());
  auto cert = crypto::ParseCertificate(certDER);
  if (!cert) return base::Errorf("ksp: create cert context: %w", cert.error());
  // A std::string can carry a zero character, but a reader of C strings would stop there and see a
  // shorter, different name.
  if (containerName.find('\0') != std::string::npos || provName.find('\0') != std::string_view::npos) {
    return base::Fail("ksp: a provider or container name holds a zero character");
  }
  StoredCert c;
  c.DER.assign(certDER.begin(), certDER.end());
  platform::KeyProvInfo kp;
  kp.ContainerName = containerName;
  kp.ProvName = std::string(provName);
  kp.ProvType = provType;
  kp.KeySpec = keySpec;
  c.KeyProv = std::move(kp);
  // Binding a certificate again replaces its entry. One bound first for the CNG provider and then
  // for the CSP ends up as a single entry naming the CSP.
  if (auto st = platform::AddCert("MY", c, platform::AddMode::ReplaceExisting); !st) {
    return base::Errorf("ksp: add cert to store: %w", st.error());
  }
  return {};
}

// Added (true), already there (false), or the error.
base::Result<bool> addChainCert(std::string_view storeName, base::ByteSpan der) {
  if (auto st = platform::ListCerts(storeName); !st) return base::Errorf("ksp: open %s store: %w", storeName, st.error());
  if (auto c = crypto::ParseCertificate(der); !c) return base::Errorf("ksp: create chain cert context: %w", c.error());
  StoredCert c;
  c.DER.assign(der.begin(), der.end());
  // Added with its marker in one change of the store, so no issuer of ours is
  // ever left unmarked.
  c.FriendlyName = std::string(kChainMarker);
  if (auto st = platform::AddCert(storeName, c, platform::AddMode::New); !st) {
    // An issuer that was there before is left untouched and without our marker, so a later removal
    // does not take it along.
    if (st.error().Is(platform::ErrCertExists)) return false;
    return base::Errorf("ksp: add chain cert to %s: %w", storeName, st.error());
  }
  return true;
}

base::Result<size_t> removeMarkedChainCerts(std::string_view storeName) {
  // The friendly name is the sole test, so whatever carries the marker goes, regardless of which
  // chain brought it in.
  auto n = platform::RemoveCerts(storeName, [](const StoredCert& c) { return c.FriendlyName == kChainMarker; });
  if (!n) return base::Errorf("ksp: delete chain cert from %s: %w", storeName, n.error());
  return n;
}

std::string_view chainStoreFor(X509* cert) { return isSelfSigned(cert) ? "Root" : "CA"; }

// Runs pick over the entries of MY and returns how many were removed. The public removal functions
// supply just the predicate and share the error wording.
template <typename F>
base::Result<size_t> removeBindings(F&& pick) {
  if (auto mine = platform::ListCerts("MY"); !mine) return base::Errorf("ksp: open MY store: %w", mine.error());
  auto n = platform::RemoveCerts("MY", pick);
  if (!n) return base::Errorf("ksp: delete cert: %w", n.error());
  return n;
}

}  // namespace

// Matching names are not enough. X509_check_issued also looks at the key identifiers and at
// whether key usage permits signing certificates, and then the signature must verify with the
// certificate's own key. A self-issued leaf that may not sign certificates is therefore not
// self-signed here. The OpenSSL error queue is emptied on both ways out, so a failed check does
// not show up as the error of a later call.
bool isSelfSigned(X509* cert) {
  if (!cert || X509_check_issued(cert, cert) != X509_V_OK) {
    crypto::ClearOpenSSLErrors();
    return false;
  }
  // Borrowed from the certificate, so it must not be freed here.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  bool ok = key && X509_verify(cert, key) == 1;
  crypto::ClearOpenSSLErrors();
  return ok;
}

base::Status InstallCert(base::ByteSpan certDER, const std::string& containerName) {
  // Provider type 0 is how Windows marks a CNG key storage provider, as opposed to a CryptoAPI
  // one.
  return installCertWithProvInfo(certDER, containerName, kProviderName, 0, kNCryptKeySpec);
}

base::Status InstallCertForCSP(base::ByteSpan certDER, const std::string& containerName) {
  return installCertWithProvInfo(certDER, containerName, kCSPName, kCSPType, kATSignature);
}

// Changes no store: it reports the roots that InstallChain would add with addRoots set.
// Duplicates, empty entries, unparsable data and intermediates are skipped the same way there.
std::vector<ChainRoot> chainRootsToAdd(const std::vector<base::Bytes>& chain) {
  std::vector<ChainRoot> out;
  auto roots = platform::ListCerts("Root");
  std::vector<base::Bytes> seen;
  for (const auto& der : chain) {
    if (der.empty() || std::find(seen.begin(), seen.end(), der) != seen.end()) continue;
    seen.push_back(der);
    auto cert = crypto::ParseCertificate(der);
    if (!cert || !isSelfSigned(cert->get())) continue;
    // If Root could not be listed, roots holds no value and each self-signed certificate of the
    // chain is reported as missing.
    bool there = roots && std::any_of(roots->begin(), roots->end(), [&](const StoredCert& c) { return c.DER == der; });
    if (there) continue;
    ChainRoot r;
    r.DER = der;
    r.Subject = crypto::SubjectCommonName(cert->get());
    // Falls back to the full subject, so a root without a common name can still be told apart.
    if (r.Subject.empty()) r.Subject = crypto::SubjectRFC2253(cert->get());
    out.push_back(std::move(r));
  }
  return out;
}

// Returns how many certificates were newly added, not how many the chain holds. An unparsable
// entry is skipped, but a store error ends the run, and what was added before it stays, marked for
// RemoveInstalledChain.
base::Result<size_t> InstallChain(const std::vector<base::Bytes>& chain, bool addRoots) {
  std::vector<base::Bytes> seen;
  size_t count = 0;
  for (const auto& der : chain) {
    if (der.empty() || std::find(seen.begin(), seen.end(), der) != seen.end()) continue;
    seen.push_back(der);
    auto cert = crypto::ParseCertificate(der);
    if (!cert) continue;
    std::string_view store = chainStoreFor(cert->get());
    // Without addRoots a self-signed certificate is passed over silently, while intermediates
    // still go to CA.
    if (store == "Root" && !addRoots) continue;
    auto added = addChainCert(store, der);
    if (!added) return base::Fail(added.error());
    if (*added) count++;
  }
  return count;
}

base::Result<size_t> RemoveInstalledChain() {
  size_t total = 0;
  for (std::string_view store : {"CA", "Root"}) {
    auto n = removeMarkedChainCerts(store);
    // A failure in Root comes after CA has been cleared; those removals stand although no count is
    // returned.
    if (!n) return base::Fail(n.error());
    total += *n;
  }
  return total;
}

// Tests the provider alone, so it also removes entries whose container is not a key name, which
// the variants by keyring leave in place.
base::Result<size_t> RemoveExposedCerts() {
  return removeBindings([](const StoredCert& c) { return isOurProvider(c); });
}

base::Result<size_t> RemoveExposedCertsForKeyring(const std::string& keyring) {
  // Compares an optional with a string: an entry without a keyring equals no name. Whole names are
  // compared, so "a" does not match "ab".
  return removeBindings([&](const StoredCert& c) { return boundKeyring(c) == keyring; });
}

// Keeps the keyring's entries whose DER is in keep, byte for byte. An empty keep therefore removes
// all of that keyring's bindings.
base::Result<size_t> RemoveStaleCertsForKeyring(const std::string& keyring, const std::vector<base::Bytes>& keep) {
  return removeBindings([&](const StoredCert& c) {
    return boundKeyring(c) == keyring && std::find(keep.begin(), keep.end(), c.DER) == keep.end();
  });
}

base::Result<std::vector<ExposedCert>> ExposedCerts() {
  auto mine = platform::ListCerts("MY");
  if (!mine) return base::Errorf("ksp: open MY store: %w", mine.error());
  std::vector<ExposedCert> out;
  for (const auto& c : *mine) {
    auto kr = boundKeyring(c);
    if (!kr) continue;
    ExposedCert e;
    e.Keyring = *kr;
    // A stored certificate that does not parse is still listed, with an empty subject.
    if (auto cert = crypto::ParseCertificate(c.DER)) e.Subject = crypto::SubjectCommonName(cert->get());
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<std::vector<std::string>> ExposedKeyringNames() {
  auto mine = platform::ListCerts("MY");
  if (!mine) return base::Errorf("ksp: open MY store: %w", mine.error());
  std::vector<std::string> out;
  for (const auto& c : *mine) {
    auto kr = boundKeyring(c);
    // Names appear once each, in the order in which the store first yields them.
    if (kr && std::find(out.begin(), out.end(), *kr) == out.end()) out.push_back(*kr);
  }
  return out;
}

}  // namespace tolvane::drivers::ksp
