/*
 * Keeps extra trusted certificates as PEM files named by fingerprint, next to a JSON list of those
 * fingerprints that carries an HMAC. The HMAC key comes from the OS credential store when there is
 * one, otherwise from a file beside the list. Saving writes the certificate first and then
 * re-signs the list under a file lock; loading scans the directory and compares each certificate
 * with the list. Certificates that the list doesn't confirm are still loaded, but are counted and
 * reported, so the list drives warnings and per-scope limits rather than admission. Warning texts
 * go through a process-wide set so that repeated scans don't log them again.
 */
#include "config/trust.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include "base/encoding.h"
#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/lockedfile.h"
#include "config/safety.h"
#include "crypto/ossl.h"
#include "trace/trace.h"

namespace tolvane::config {

namespace {

// Opens the warnings about certificates that are used even though the list doesn't confirm them.
constexpr std::string_view kTrusting = "trusting";
constexpr std::string_view kDetails = " — details: tolvane trace --cat http";

struct DirEntry {
  std::string name;
  bool isDir = false;
};

// Entries are sorted by name because readdir returns them in no fixed order, and the order of
// warnings and loaded certificates follows from this list.
base::Result<std::vector<DirEntry>> listDir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return base::Fail(base::PathErr("open", dir, errno));
  std::vector<DirEntry> out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // lstat doesn't follow links, so a symlink to a directory counts as a non-directory, as does
    // an entry whose lstat fails.
    bool isDir = lstat(base::JoinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    out.push_back({name, isDir});
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// The extension from the last "." after the last separator.
std::string_view extOf(std::string_view name) {
  size_t sep = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  // A dot before the last separator belongs to a directory: "a.b/c" has no extension, while
  // "a.b/c.pem" gives ".pem".
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  return name.substr(dot);
}

// Makes a key of 26 symbols with 5 random bits each, 130 bits in all. An empty string means the
// random source failed, and callers must test for it before storing the key.
std::string newTrustKeyText() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  base::SecretBytes raw(26);
  if (!crypto::RandomBytes(raw.mutable_span())) return "";
  std::string key(26, 'A');
  // 32 symbols: five low bits of a uniform byte are uniform.
  for (size_t i = 0; i < 26; i++) key[i] = kAlphabet[raw[i] & 31];
  return key;
}

// Guards the set below, which is shared by all stores in the process.
std::mutex tracedMu;
std::set<std::string>& tracedTrustWarnings() {
  static std::set<std::string> s;
  return s;
}

}  // namespace

// A file that can't be read gives an empty list, so callers treat it like a file without
// certificates instead of failing the whole scan.
std::vector<crypto::X509Ptr> readCerts(const std::string& path) {
  auto data = readFileLocked(path);
  if (!data) return {};
  return ParseCertsPEM(*data);
}

// The result is part of the signed message in trustMAC. Changing this encoding would make lists
// already on disk fail verification.
std::string fingerprintSetJSON(const FingerprintSet& set) {
  base::Json o = base::Json::object();
  for (const auto& fp : set) o[fp] = base::Json::object();
  return base::EncodeJSON(o, {.Indent = false});
}

// Signs the canonical directory, a NUL, the fingerprint JSON and a newline. Including the
// directory ties a list to its place: copied elsewhere, it no longer matches even under the same
// key. The NUL can't occur in a path, so it marks clearly where the directory ends. Returns empty
// bytes when HMAC fails, which callers must check.
base::Bytes trustMAC(base::ByteSpan key, std::string_view canonicalDir, const FingerprintSet& set) {
  std::string msg(canonicalDir);
  msg.push_back('\0');
  msg += fingerprintSetJSON(set);
  msg.push_back('\n');
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
            msg.size(), out, &n)) {
    return {};
  }
  return base::Bytes(out, out + n);
}

// Logs each distinct text once per process; a text that changes, for example because it names
// another path, is logged again.
void traceTrustWarnings(const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    {
      // The lock covers just the set lookup and insert, and is released before the logging call.
      std::lock_guard lk(tracedMu);
      if (!tracedTrustWarnings().insert(t).second) continue;
    }
    trace::Log("http", "trusted certificate warning", nullptr, nullptr, base::Duration::zero(), base::Error(t));
  }
}

std::vector<std::string> certEnvWarnings() {
  std::vector<std::string> out;
  for (std::string_view name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    std::string v = base::Getenv(name);
    if (!v.empty()) out.push_back(base::Sprintf("%s=%s replaces the system certificates for TLS and signature checks", name, v));
  }
  return out;
}

// Turns a list error into a suffix with its own leading space, ready to append to a count. It
// tests with Is because the errors may arrive wrapped around a more detailed cause; an error of
// another kind adds nothing.
std::string trustListReason(const base::Error& err) {
  if (err.Is(errTrustKeyUnavailable)) return " (trust list key unavailable)";
  if (err.Is(errNoTrustKey)) return " (trust list key missing)";
  if (err.Is(errTrustListEdited)) return " (trust list modified)";
  if (err.Is(errTrustListUnreadable)) return " (trust list unreadable)";
  return "";
}

TrustStore::TrustStore(TrustHome home) : home_(std::move(home)) {
  // The canonical directory enters both the HMAC message and the credential account name, so it
  // must be filled in before either is used.
  if (home_.CanonicalDir.empty()) home_.CanonicalDir = canonicalDir(home_.BaseDir);
}

TrustStore TrustStoreOf(const Store& store) {
  TrustHome home;
  home.BaseDir = store.BaseDir;
  home.CanonicalDir = canonicalDir(store.BaseDir);
  home.Vault = store.creds();
  home.FileMode = store.fileMode();
  return TrustStore(std::move(home));
}

std::shared_ptr<const TrustStore> SharedTrustStoreOf(const Store& store) {
  return std::make_shared<const TrustStore>(TrustStoreOf(store));
}

std::string TrustStore::TrustedCertsDir() const { return base::JoinPath(home_.BaseDir, "trusted_certs"); }
std::string TrustStore::trustManifestPath() const { return base::JoinPath(TrustedCertsDir(), "manifest.json"); }
std::string TrustStore::trustKeyPath() const { return base::JoinPath(TrustedCertsDir(), "manifest.key"); }
// This value is also stored in the list's "key" field, where verifyTrustManifest compares it to
// learn which kind of key signed the list. Changing either string would orphan existing lists.
std::string TrustStore::trustKeySource() const { return home_.Vault ? "os" : "file"; }
// The directory is part of the account name, so stores in different directories keep separate keys
// in the same credential store.
std::string TrustStore::trustKeyAccount() const { return home_.CanonicalDir + "|trusted_certs:manifestKey"; }

base::Status TrustStore::checkTrustStore() const {
  if (auto st = checkPrivateIfExists(home_.BaseDir); !st) return st;
  return checkPrivateIfExists(TrustedCertsDir());
}

// Drops the scope from a list entry: "ab12@api" becomes "ab12". Without an '@', find returns npos
// and the whole entry is kept.
std::string entryFingerprint(const std::string& entry) { return entry.substr(0, entry.find('@')); }

bool TrustStore::hasTrustedCertFile(const std::string& fingerprint) const {
  struct stat st {};
  std::string p = base::JoinPath(TrustedCertsDir(), entryFingerprint(fingerprint) + ".pem");
  // Just ENOENT counts as absent. Other errors count as present, so a file that can't be examined
  // doesn't make its entry look stale.
  return stat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// Fetches the HMAC key, or makes and stores a new one if none exists and create is true. With
// create false, a missing key is errNoTrustKey, which adoptTrustedCerts relies on to recognise a
// store that was never signed. Other failures are returned as they are and don't lead to a new
// key, since that would invalidate a list signed with the existing one.
base::Result<base::SecretBytes> TrustStore::trustKey(bool create) const {
  if (home_.Vault) {
    auto got = home_.Vault->Get(trustKeyAccount());
    if (!got) return base::Errorf("%w: %w", errTrustKeyUnavailable, got.error());
    if (got->Found) {
      base::SecretBytes key{std::string_view(got->Secret)};
      base::Cleanse(got->Secret.data(), got->Secret.size());
      return key;
    }
    if (!create) return base::Fail(errNoTrustKey);
    std::string text = newTrustKeyText();
    if (text.empty()) return base::Fail(crypto::OpenSSLError("random"));
    base::SecretBytes key{std::string_view(text)};
    auto st = home_.Vault->Set(trustKeyAccount(), text);
    // Wiped before the status is checked, so the plain text is cleared on failure too.
    base::Cleanse(text.data(), text.size());
    if (!st) return base::Errorf("save trust list key: %w", st.error());
    return key;
  }
  std::string path = trustKeyPath();
  auto st = checkPrivate(path);
  if (st) {
    auto data = readFileLocked(path);
    if (data) {
      base::SecretBytes key(*data);
      base::Cleanse(data->data(), data->size());
      return key;
    }
    // The file may vanish between the check and the read; that counts as a missing key, like a
    // failed check with ErrNotExist.
    if (!data.error().Is(base::ErrNotExist)) return base::Fail(data.error());
  } else if (!st.error().Is(base::ErrNotExist)) {
    return base::Fail(st.error());
  }
  if (!create) return base::Fail(errNoTrustKey);
  std::string text = newTrustKeyText();
  if (text.empty()) return base::Fail(crypto::OpenSSLError("random"));
  base::SecretBytes key{std::string_view(text)};
  auto wst = writeFileLocked(path, base::AsBytes(text));
  base::Cleanse(text.data(), text.size());
  if (!wst) return base::Fail(wst.error());
  return key;
}

// Decodes the list and returns its fingerprints if the HMAC matches. The HMAC is recomputed from
// the decoded set, not from the file's bytes, so whitespace and field order in the file don't
// matter. The different errors steer the callers: some let a list be adopted or started over,
// while an unavailable key must leave it alone.
base::Result<FingerprintSet> TrustStore::verifyTrustManifest(std::string_view data) const {
  auto parsed = base::ParseJSON(data, 16);
  std::optional<base::Error> decodeErr;
  FingerprintSet set;
  std::string key, mac;
  if (!parsed) {
    decodeErr = parsed.error();
  } else if (!parsed->is_object()) {
    decodeErr = base::Error("json: cannot unmarshal " + base::JsonKindName(*parsed) + " into the trust list");
  } else {
    if (auto s = base::GetString(*parsed, "key", key); !s) decodeErr = s.error();
    if (auto s = base::GetString(*parsed, "mac", mac); !decodeErr && !s) decodeErr = s.error();
    const base::Json* certs = base::FindKeyFold(*parsed, "certs");
    // A missing or null "certs" is an empty list, which still needs a matching HMAC. For decoding
    // problems the first error found is the one reported.
    if (!decodeErr && certs && !certs->is_null()) {
      if (!certs->is_object()) {
        decodeErr = base::Error("json: cannot unmarshal " + base::JsonKindName(*certs) + " into field \"certs\"");
      } else {
        for (const auto& [fp, v] : certs->items()) {
          if (!v.is_object() && !v.is_null()) {
            decodeErr = base::Error("json: cannot unmarshal " + base::JsonKindName(v) + " into a trust list entry");
            break;
          }
          set.insert(fp);
        }
      }
    }
  }
  if (decodeErr) return base::Errorf("%w: %w", errTrustListUnreadable, *decodeErr);

  std::string source = trustKeySource();
  if (key == source) {
    auto k = trustKey(false);
    if (!k) return base::Fail(k.error());
    base::Bytes want = trustMAC(k->span(), home_.CanonicalDir, set);
    auto got = base::Base64Decode(mac);
    // The sizes must match before CRYPTO_memcmp, which reads want.size() bytes from both buffers.
    // An empty want means HMAC failed and is rejected, as it would otherwise equal an empty
    // decoded value.
    if (!got || want.empty() || got->size() != want.size() || CRYPTO_memcmp(got->data(), want.data(), want.size()) != 0) {
      return base::Fail(errTrustListEdited);
    }
    return set;
  }
  // The list names another key source than the one in use. A list signed with the file key while a
  // credential store is present gets its own error, so that loadTrustManifest can try to adopt the
  // certificates under the new key.
  if (source == "os" || home_.FileMode) {
    if (source == "os" && key == "file") return base::Fail(errKeyFileList);
    return base::Errorf("%w: the list is signed with the %s key", errNoTrustKey, key);
  }
  return base::Errorf("%w: it's in the OS credential store, which this session can't use", errTrustKeyUnavailable);
}

// Reads, prunes, changes and re-signs the list while holding its file lock throughout, so that
// concurrent updates aren't lost. With startOver, a missing list is created and one that fails
// verification is replaced; without it, both cases return success and change nothing.
base::Status TrustStore::updateTrustManifest(bool startOver, const std::function<void(FingerprintSet&)>& change) const {
  std::string path = trustManifestPath();
  std::optional<LockedFile> lf;
  for (int attempt = 0; !lf; attempt++) {
    auto l = lockFile(path);
    if (l) {
      lf.emplace(std::move(*l));
      break;
    }
    if (!l.error().Is(base::ErrNotExist)) return base::Fail(l.error());
    if (!startOver) return {};
    auto c = createFileExclusive(path, base::ByteSpan{}, 0600);
    // ErrExist means another process created the file first, so the loop goes back to lock that
    // one. Attempts 0 to 10 tolerate this; attempt 11 returns the error.
    if (!c && (!c.error().Is(base::ErrExist) || attempt > 10)) return base::Fail(c.error());
  }
  if (auto st = checkPrivate(path); !st) return st;
  auto data = lf->ReadAll();
  if (!data) return base::Fail(data.error());

  FingerprintSet set;
  bool verified = false;
  auto v = verifyTrustManifest(base::AsText(*data));
  if (v) {
    set = std::move(*v);
    verified = true;
  } else {
    // When starting over, the set stays empty: earlier entries are dropped, and just what change
    // adds gets signed. A newly created file takes this path too, because empty text isn't valid
    // JSON.
    if (!startOver) return {};
    // An unreachable key says nothing about the list itself, so it isn't overwritten even when
    // starting over.
    if (v.error().Is(errTrustKeyUnavailable)) return base::Fail(v.error());
  }

  FingerprintSet before = set;
  // Drops entries whose PEM file is gone. Plain and scoped entries for one fingerprint map to the
  // same file, so they go together. This runs before change, which therefore has the last word on
  // the set.
  for (auto it = set.begin(); it != set.end();) {
    struct stat st {};
    std::string p = base::JoinPath(TrustedCertsDir(), entryFingerprint(*it) + ".pem");
    if (stat(p.c_str(), &st) != 0 && errno == ENOENT) {
      it = set.erase(it);
    } else {
      ++it;
    }
  }
  change(set);
  // An unchanged list is left alone only if it verified; an unverified one must be written even
  // when both sets are empty, or it would stay unsigned.
  if (verified && set == before) return {};

  // A key is created here at the earliest, once there is a list to sign.
  auto key = trustKey(true);
  if (!key) return base::Fail(key.error());
  base::Bytes mac = trustMAC(key->span(), home_.CanonicalDir, set);
  if (mac.empty()) return base::Fail(crypto::OpenSSLError("trust list mac"));
  base::Json m = base::Json::object();
  m["certs"] = base::Json::object();
  for (const auto& fp : set) m["certs"][fp] = base::Json::object();
  m["key"] = trustKeySource();
  m["mac"] = base::Base64Encode(mac);
  std::string text = base::EncodeJSON(m, {.Indent = false});
  return lf->Replace(base::AsBytes(text));
}

// Builds a first list from the PEM files already present, and returns nothing if that isn't
// possible. It acts only when no key exists: once there is one, a deleted list isn't rebuilt from
// whatever files lie in the directory.
std::optional<FingerprintSet> TrustStore::adoptTrustedCerts() const {
  auto k = trustKey(false);
  if (k || !k.error().Is(errNoTrustKey)) return std::nullopt;
  auto entries = listDir(TrustedCertsDir());
  FingerprintSet found;
  if (entries) {
    for (const auto& e : *entries) {
      if (e.isDir || !e.name.ends_with(".pem")) continue;
      std::string p = base::JoinPath(TrustedCertsDir(), e.name);
      if (!checkPrivate(p)) continue;
      std::string want = e.name.substr(0, e.name.size() - 4);
      for (const auto& c : readCerts(p)) {
        // The file name must be the fingerprint of a certificate inside it; for "ab12.pem" one of
        // them must have fingerprint "ab12". Other files stay unlisted.
        if (CertFingerprint(c.get()) == want) {
          found.insert(want);
          break;
        }
      }
    }
  }
  if (found.empty()) return std::nullopt;
  auto st = updateTrustManifest(true, [&](FingerprintSet& s) { s.insert(found.begin(), found.end()); });
  if (!st) return std::nullopt;
  return found;
}

// Has three outcomes: the verified set, an empty optional when there is no list and nothing could
// be adopted, or an error when a list exists but can't be used.
base::Result<std::optional<FingerprintSet>> TrustStore::loadTrustManifest() const {
  std::string path = trustManifestPath();
  if (auto st = checkPrivate(path); !st) {
    if (st.error().Is(base::ErrNotExist)) return adoptTrustedCerts();
    return base::Fail(st.error());
  }
  auto data = readFileLocked(path);
  if (!data) return base::Fail(data.error());
  auto v = verifyTrustManifest(base::AsText(*data));
  if (!v && v.error().Is(errKeyFileList)) {
    // If adoption fails, the original verification error is returned below.
    if (auto adopted = adoptTrustedCerts()) return adopted;
  }
  if (!v) return base::Fail(v.error());
  return std::optional<FingerprintSet>(std::move(*v));
}

// Gathers the certificates along with the counts and texts that the warnings need. An empty
// optional means the directory doesn't exist, which isn't an error. A list that can't be loaded
// doesn't stop the scan; it is recorded in listErr and the certificates are still collected.
base::Result<std::optional<trustScan>> TrustStore::scanTrustStore() const {
  traceTrustWarnings(certEnvWarnings());
  if (auto st = checkTrustStore(); !st) return base::Fail(st.error());
  std::string dir = TrustedCertsDir();
  auto entries = listDir(dir);
  if (!entries) {
    if (entries.error().Is(base::ErrNotExist)) return std::optional<trustScan>();
    return base::Errorf("read trusted certs dir: %w", entries.error());
  }

  trustScan scan;
  std::optional<FingerprintSet> listed;
  if (auto l = loadTrustManifest()) {
    listed = std::move(*l);
  } else {
    scan.listErr = l.error();
    // Starting over isn't suggested when the key is merely unavailable, because the list may
    // verify again once the key can be reached.
    std::string advice = l.error().Is(errTrustKeyUnavailable) ? "" : " — delete the directory to start over";
    scan.problems.push_back(
        base::Sprintf("%s unverified certificates in %s: %v%s", kTrusting, dir, l.error().Message(), advice));
  }

  for (const auto& e : *entries) {
    if (e.isDir || extOf(e.name) != ".pem") continue;
    std::string p = base::JoinPath(dir, e.name);
    if (auto st = checkPrivate(p); !st) {
      scan.unsafe++;
      scan.problems.push_back("skipping trusted certificate: " + st.error().Message());
      continue;
    }
    for (auto& c : readCerts(p)) {
      // With a list error, certificates are just counted, since the one message above covers them
      // all. Otherwise each unlisted certificate gets its own message, and without any list each
      // one is unlisted.
      if (scan.listErr) {
        scan.unverified++;
      } else if (!listed || !listed->contains(CertFingerprint(c.get()))) {
        scan.unlisted++;
        scan.problems.push_back(base::Sprintf("%s unlisted certificate: %s (%s) wasn't added by tolvane", kTrusting, p,
                                              CertSubject(c.get())));
      }
      scan.certs.push_back(std::move(c));
    }
  }

  if (!scan.listErr && listed) {
    bool stale = std::any_of(listed->begin(), listed->end(), [&](const std::string& fp) { return !hasTrustedCertFile(fp); });
    // The empty change leaves the work to the pruning step, which checks the files again under the
    // lock. The result is ignored because a later scan will find the same stale entries and retry.
    if (stale) (void)updateTrustManifest(false, [](FingerprintSet&) {});
  }
  traceTrustWarnings(scan.problems);
  return std::optional<trustScan>(std::move(scan));
}

// Writes the PEM file before listing it, so the list doesn't name a file that isn't there yet.
// Scopes add up: saving the same certificate for "a" and then for "b" lets it serve both.
base::Status TrustStore::SaveTrustedCert(X509* cert, std::string_view scope) const {
  std::string dir = TrustedCertsDir();
  if (auto st = base::MkdirAll(dir, 0700); !st) return base::Errorf("create trusted certs dir: %w", st.error());
  if (auto st = checkTrustStore(); !st) return base::Errorf("save trusted cert: %w", st.error());
  std::string fp = CertFingerprint(cert);
  std::string path = base::JoinPath(dir, fp + ".pem");
  // Must be read before the write. If the list update then fails, only a file that is new here is
  // removed, and a certificate saved earlier stays.
  bool existed = base::PathExists(path);
  if (auto st = writeFileLocked(path, base::AsBytes(EncodeCertPEM(cert))); !st) {
    return base::Errorf("save trusted cert: %w", st.error());
  }
  auto st = updateTrustManifest(true, [&](FingerprintSet& s) {
    s.insert(fp);
    // The plain fingerprint is listed as well, because scanTrustStore looks certificates up
    // without a scope.
    if (!scope.empty()) s.insert(fp + "@" + std::string(scope));
  });
  if (!st) {
    if (!existed) (void)base::RemoveIfExists(path);
    return base::Errorf("save trusted cert: %w", st.error());
  }
  return {};
}

namespace {

// Whether the list lets the certificate `fp` serve `scope`: it names that
// scope, or no scope at all for it. Without a readable list the certificates
// count as the scan found them.
bool inScope(const std::optional<FingerprintSet>& listed, const std::string& fp, std::string_view scope) {
  if (scope.empty() || !listed) return true;
  const std::string prefix = fp + "@";
  bool scoped = false;
  // The set is ordered, so entries starting with "fp@" sit together and lower_bound finds the
  // first. With {"ab", "ab@x", "cd"}, "ab" serves "x" but not "y", while "cd" has no scoped entry
  // and serves both.
  for (auto it = listed->lower_bound(prefix); it != listed->end() && it->starts_with(prefix); ++it) {
    if (std::string_view(*it).substr(prefix.size()) == scope) return true;
    scoped = true;
  }
  return !scoped;
}

}  // namespace

// Returns a null pool when the certificate directory doesn't exist, so callers must handle null.
// Otherwise the result is the system pool plus the stored certificates, narrowed to those that may
// serve the scope if one is given.
base::Result<CertPoolPtr> TrustStore::LoadTrustedCertPool(std::string_view scope) const {
  auto scan = scanTrustStore();
  if (!scan) return base::Errorf("load trusted certs: %w", scan.error());
  if (!*scan) return CertPoolPtr();
  if (scope.empty()) return CertPool::System()->With((*scan)->certs);
  std::optional<FingerprintSet> listed;
  // The scan result doesn't carry the list, so it is loaded again for the scope test.
  if (auto l = loadTrustManifest()) listed = std::move(*l);
  std::vector<crypto::X509Ptr> certs;
  for (const auto& c : (*scan)->certs) {
    if (inScope(listed, CertFingerprint(c.get()), scope)) certs.push_back(CloneCert(c.get()));
  }
  return CertPool::System()->With(certs);
}

// Looks up the one file named after the certificate's fingerprint instead of scanning the
// directory. The list is consulted only for a scope; a null certificate or a failed permission
// check gives false.
bool TrustStore::IsTrusted(X509* cert, std::string_view scope) const {
  if (!cert || !checkTrustStore()) return false;
  if (!scope.empty()) {
    auto l = loadTrustManifest();
    std::optional<FingerprintSet> listed = l ? std::move(*l) : std::nullopt;
    if (!inScope(listed, CertFingerprint(cert), scope)) return false;
  }
  std::string path = base::JoinPath(TrustedCertsDir(), CertFingerprint(cert) + ".pem");
  if (!checkPrivate(path)) return false;
  for (const auto& c : readCerts(path)) {
    // The file name alone isn't enough: a certificate inside must equal the given one.
    if (SameCert(c.get(), cert)) return true;
  }
  return false;
}

// Condenses the scan into one line, or an empty string when there is nothing to report. Two
// unlisted certificates and one skipped file give "2 weren't added by tolvane, 1 was skipped for
// unsafe permissions" between the fixed opening and the hint about details.
std::string TrustStore::TrustWarning() const {
  std::vector<std::string> parts;
  auto scan = scanTrustStore();
  if (!scan) {
    parts.push_back(scan.error().Message());
    // A failed scan returns before it logs its own problems, so its error is logged here.
    traceTrustWarnings({scan.error().Message()});
  } else if (*scan) {
    const trustScan& s = **scan;
    if (s.unverified > 0) {
      parts.push_back(base::Sprintf("%d can't be checked%s", s.unverified, s.listErr ? trustListReason(*s.listErr) : ""));
    }
    if (s.unlisted > 0) {
      parts.push_back((s.unlisted == 1 ? std::string("1 wasn't") : base::Sprintf("%d %s", s.unlisted, "weren't")) +
                      " added by tolvane");
    }
    if (s.unsafe > 0) {
      parts.push_back((s.unsafe == 1 ? std::string("1 was") : base::Sprintf("%d %s", s.unsafe, "were")) +
                      " skipped for unsafe permissions");
    }
  }
  std::vector<std::string> vars;
  for (std::string_view name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    if (!base::Getenv(name).empty()) vars.emplace_back(name);
  }
  if (vars.size() == 1) parts.push_back(vars[0] + " replaces the system certificates");
  if (vars.size() == 2) parts.push_back(vars[0] + " and " + vars[1] + " replace the system certificates");
  if (parts.empty()) return "";
  return "trusted certificates: " + base::JoinStrings(parts, ", ") + std::string(kDetails);
}

base::Status TrustStore::RemoveTrustManifestKey() const {
  // Without a credential store there is nothing to delete here: the key is a file inside the
  // certificate directory and goes when that directory is removed.
  if (!home_.Vault) return {};
  return home_.Vault->Delete(trustKeyAccount());
}

}  // namespace tolvane::config
