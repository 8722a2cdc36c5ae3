// The file keyring's map of keys: opening, loading files, refreshing from the
// folder, lookup and listing.
#include <dirent.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "keyring/file/file.h"
#include "keyring/file/keyfiles.h"
#include "xverify/xverify.h"

namespace tolvane::keyring::file {

namespace {

int64_t nanos(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// How long after a file's last change its time stamps may still miss a
// further change: the coarsest tick of the file systems keys are kept on (FAT
// keeps modification times to 2 s, as on a USB stick); the kernel's own tick
// of at most 10 ms lies well inside it.
constexpr int64_t kRacyNanos = 2'000'000'000;

int64_t wallNanos() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nanos(t);
}

// `st` as a stamp; `readAt` is the wall clock before the file was stat'ed.
template <typename ID>
ID stampOf(const struct stat& st, int64_t readAt) {
  ID id;
  id.dev = static_cast<uint64_t>(st.st_dev);
  id.ino = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<int64_t>(st.st_size);
  id.modTime = nanos(st.st_mtim);
  id.changeTime = nanos(st.st_ctim);
  id.racy = std::max(id.modTime, id.changeTime) > readAt - kRacyNanos;
  return id;
}

template <typename ID>
struct ListedOf {
  std::string path;
  ID id;
};

// The regular entries of `dir` in name order (folders skipped).
template <typename ID>
base::Result<std::vector<ListedOf<ID>>> listDir(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return base::Fail(base::PathErr("open", dir, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    // Files being written (base::AtomicFile's temporary files), not keys yet.
    if (n.starts_with(".") && n.find(".tmp") != std::string_view::npos) continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  std::vector<ListedOf<ID>> out;
  const int64_t readAt = wallNanos();
  for (const auto& n : names) {
    std::string path = base::JoinPath(dir, n);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    out.push_back({path, stampOf<ID>(st, readAt)});
  }
  return out;
}

// The file name without its folder and last extension.
std::string labelOf(const std::string& path) {
  std::string name = base::BaseName(path);
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

bool certAllowsEncipherment(const X509* cert) {
  if (!cert) return false;
  uint32_t ku = X509_get_key_usage(const_cast<X509*>(cert));
  crypto::ClearOpenSSLErrors();
  if (ku == UINT32_MAX) return false;
  return (ku & (KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT)) != 0;
}

}  // namespace

std::string fingerprint(const crypto::PublicKey& pub) {
  base::Bytes enc;
  if (auto spki = xverify::MarshalPKIXPublicKey(pub)) {
    enc = std::move(*spki);
  } else {
    // Kinds without a DER form still need a stable, distinct encoding.
    enc = base::ToBytes(base::Sprintf("%d:%s:", static_cast<int>(pub.kind()), pub.ParamSet()));
    enc.insert(enc.end(), pub.Raw().begin(), pub.Raw().end());
  }
  auto d = crypto::Digest(crypto::Hash::SHA256, enc);
  return d ? base::HexEncode(*d) : "";
}

base::Result<std::unique_ptr<Provider>> Provider::New(const std::string& dir, const std::string& password) {
  if (auto st = base::MkdirAll(dir, 0700); !st) return base::Errorf("file provider: create dir: %w", st.error());
  std::unique_ptr<Provider> p(new Provider(dir, password));
  // A folder that cannot be listed fails here, as it always did; its files
  // are read when a key is asked for.
  if (auto listed = listDir<fileID>(dir); !listed) return base::Errorf("file provider: scan: %w", listed.error());
  return p;
}

void Provider::ensureScanned() const {
  if (!scanned_.load(std::memory_order_acquire)) const_cast<Provider*>(this)->refresh();
}

std::vector<CryptokiObject> Provider::ObjectsNamed(std::string_view keyText) {
  if (keyText.empty()) return {};
  if (scanned_.load(std::memory_order_acquire)) {
    refresh();
  } else if (auto listed = listDir<fileID>(dir_)) {
    const int64_t readAt = wallNanos();
    for (const auto& f : *listed) {
      const std::string name = base::BaseName(f.path);
      if (keyText != labelOf(f.path) && keyText != name && keyText != KeyIDForFile(name)) continue;
      bool known = false;
      {
        std::shared_lock lock(mu_);
        for (const auto& [id, k] : keys_) known = known || (k->filePath == f.path && unchanged(*k, f.id, readAt));
        auto fit = failed_.find(f.path);
        known = known || (fit != failed_.end() && !fit->second.id.racy && fit->second.id.Same(f.id));
      }
      if (known) continue;
      fileStamp stamp{f.id, "", false};
      if (!loadFile(f.path, &stamp)) {
        std::unique_lock lock(mu_);
        failed_[f.path] = stamp;
        std::erase_if(keys_, [&](const auto& kv) { return kv.second->filePath == f.path; });
      }
    }
  }
  std::shared_lock lock(mu_);
  std::vector<CryptokiObject> out;
  for (const auto& [id, k] : keys_) {
    if (k->obj.Label == keyText || id == keyText) out.push_back(k->obj);
  }
  return out;
}

std::string Provider::nextIDLocked() { return base::Sprintf("file-public-%d", ++seq_); }

std::string KeyIDForFile(std::string_view fileName) { return "file:" + std::string(fileName); }

bool IsRetiredKeyID(std::string_view id) {
  if (!id.starts_with("file-") || id.size() == 5) return false;
  return std::all_of(id.begin() + 5, id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

base::Result<std::string> Provider::loadFile(const std::string& path, fileStamp* problem) {
  // Stat'ed before it is read: a change in between leaves a stamp that no
  // longer matches, so the file is read again, never a new key kept under an old stamp.
  const int64_t readAt = wallNanos();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::PathErr("stat", path, errno));
  if (st.st_size > kMaxKeyFileSize) return base::Errorf("%s: too large for a key file", path);
  auto data = base::ReadFileLimited(path, kMaxKeyFileSize);
  if (!data) {
    if (data.error().Is(base::ErrTooLarge)) return base::Errorf("%s: too large for a key file", path);
    if (problem) problem->problem = data.error().Message();
    return base::Fail(data.error());
  }
  // Only a stamp that cannot yet tell a change needs the content to compare.
  const fileID stamp = stampOf<fileID>(st, readAt);
  base::Result<base::Bytes> digest = stamp.racy ? crypto::Digest(crypto::Hash::SHA256, *data) : base::Bytes{};
  const std::string format = detectFormat(path, *data);
  auto kf = decodeByFormat(format, *data, password_);
  base::Cleanse(data->data(), data->size());
  if (!kf) {
    if (problem && format == "pkcs12") {
      problem->problem = base::Sprintf("%s: %v", path, kf.error());
      // Only a password the file refuses is a login matter; a damaged file is not.
      problem->unopened = kf.error().Is(ErrNotAuthenticated);
    }
    return base::Fail(kf.error());
  }
  crypto::PublicKey pub = extractPublicKey(*kf->Key);
  if (pub.empty()) return base::Errorf("cannot extract public key from %s", path);
  if (auto st = checkKeyPair(*kf->Key); !st) {
    if (problem) problem->problem = base::Sprintf("%s: %v", path, st.error());
    return base::Errorf("%s: %w", path, st.error());
  }

  auto sk = std::make_shared<storedKey>();
  CryptokiObject& o = sk->obj;
  o.Label = labelOf(path);
  o.Type = std::string(ObjectTypeKeyPair);
  o.KeyParam = detectKeyParamFromPublic(pub);
  o.Usage.Signing = true;
  o.Usage.Encipherment = kf->Key->kind == PrivateKey::Kind::RSA || certAllowsEncipherment(kf->Certificate.get());
  o.Usage.Derivation = kf->Key->kind == PrivateKey::Kind::ECDSA;
  o.Exportable = true;
  o.Fingerprint = fingerprint(pub);
  o.PublicKey = pub;
  o.Certificate = kf->Certificate;
  if (o.Certificate) o.CertChain = kf->Chain;
  sk->privKey = kf->Key;
  sk->filePath = path;
  sk->stamp = stamp;
  // Without a digest a racy stamp is never trusted: the file is read again.
  if (digest) sk->digest = std::move(*digest);
  sk->othersMayRead = (st.st_mode & 0044) != 0;

  // The file's name is the key's identity: the same in every process and
  // whatever else comes and goes in the folder.
  std::string id = KeyIDForFile(base::BaseName(path));
  std::unique_lock lock(mu_);
  o.ID = id;
  keys_[id] = sk;
  failed_.erase(path);
  return id;
}

bool Provider::unchanged(const storedKey& k, const fileID& now, int64_t statAt) {
  if (!k.stamp.Same(now)) return false;
  if (!k.stamp.racy || k.settled.load(std::memory_order_acquire)) return true;
  // Read so soon after a change that another change in the same clock tick
  // would have left the stamp as it was: the content tells.
  if (k.digest.empty()) return false;
  auto data = base::ReadFileLimited(k.filePath, kMaxKeyFileSize);
  if (!data) return false;
  auto d = crypto::Digest(crypto::Hash::SHA256, *data);
  base::Cleanse(data->data(), data->size());
  if (!d || *d != k.digest) return false;
  // Unchanged past the window: a later change gets a later stamp.
  if (std::max(k.stamp.modTime, k.stamp.changeTime) <= statAt - kRacyNanos) {
    k.settled.store(true, std::memory_order_release);
  }
  return true;
}

void Provider::refresh() {
  const int64_t readAt = wallNanos();
  auto listed = listDir<fileID>(dir_);
  if (!listed) return;
  std::vector<ListedOf<fileID>> toLoad;
  std::vector<std::string> gone;
  {
    std::shared_lock lock(mu_);
    std::map<std::string, StoredPtr> byPath;
    for (const auto& [id, k] : keys_) {
      if (!k->filePath.empty()) byPath[k->filePath] = k;
    }
    for (const auto& f : *listed) {
      auto it = byPath.find(f.path);
      if (it == byPath.end()) {
        auto fit = failed_.find(f.path);
        if (fit != failed_.end() && !fit->second.id.racy && fit->second.id.Same(f.id)) continue;
        toLoad.push_back(f);
        continue;
      }
      if (!unchanged(*it->second, f.id, readAt)) toLoad.push_back(f);
      byPath.erase(it);
    }
    for (const auto& [path, k] : byPath) gone.push_back(path);
  }
  for (const auto& f : toLoad) {
    fileStamp stamp{f.id, "", false};
    if (loadFile(f.path, &stamp)) continue;
    // A file that no longer decodes must not keep serving its old key.
    std::unique_lock lock(mu_);
    failed_[f.path] = stamp;
    std::erase_if(keys_, [&](const auto& kv) { return kv.second->filePath == f.path; });
  }
  for (const auto& path : gone) {
    if (base::PathExists(path)) continue;
    std::unique_lock lock(mu_);
    std::erase_if(keys_, [&](const auto& kv) { return kv.second->filePath == path; });
  }
  std::unique_lock lock(mu_);
  std::erase_if(failed_, [&](const auto& kv) {
    return std::none_of(listed->begin(), listed->end(), [&](const auto& l) { return l.path == kv.first; });
  });
  scanned_.store(true, std::memory_order_release);
}

base::Result<Provider::StoredPtr> Provider::resolveRefLocked(const CryptokiObjectRef& ref) const {
  if (!ref.ID.empty()) {
    auto it = keys_.find(ref.ID);
    if (it != keys_.end()) return it->second;
    if (IsRetiredKeyID(ref.ID)) {
      // Numbered identifiers were handed out per process in load order, so a
      // stored one may mean any key of the folder now: never guess which.
      return base::Fail(NewProviderError(
          "file", "resolve",
          base::Errorf("%w: key ID %q is from the numbering of older versions and no longer names a key; use the "
                       "key's label, fingerprint or the ID that `tolvane keys` lists",
                       ErrKeyNotFound, ref.ID)));
    }
  } else {
    for (const auto& [id, k] : keys_) {
      if (!ref.Label.empty() && k->obj.Label == ref.Label) return k;
      if (!ref.Fingerprint.empty() && k->obj.Fingerprint == ref.Fingerprint) return k;
    }
  }
  return base::Fail(NewProviderError("file", "resolve", ErrKeyNotFound));
}

base::Result<Provider::StoredPtr> Provider::findKey(const CryptokiObjectRef& ref) {
  if (!ref.ID.empty()) {
    StoredPtr k;
    {
      std::shared_lock lock(mu_);
      auto it = keys_.find(ref.ID);
      if (it != keys_.end()) k = it->second;
    }
    // One stat of the key's own file instead of a listing of the folder. An
    // identifier names one file, so keys added beside it change nothing here.
    if (k && k->filePath.empty()) return k;
    if (k) {
      const int64_t statAt = wallNanos();
      struct stat st {};
      if (::stat(k->filePath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
          unchanged(*k, stampOf<fileID>(st, statAt), statAt)) {
        return k;
      }
    }
  }
  refresh();
  std::shared_lock lock(mu_);
  return resolveRefLocked(ref);
}

base::Result<std::vector<CryptokiObject>> Provider::ListObjects(const base::Context&) {
  refresh();
  std::shared_lock lock(mu_);
  std::vector<CryptokiObject> out;
  out.reserve(keys_.size());
  for (const auto& [id, k] : keys_) out.push_back(k->obj);
  return out;
}

base::Result<CryptokiObject> Provider::GetObject(const base::Context&, const CryptokiObjectRef& ref) {
  auto k = findKey(ref);
  if (!k) return base::Fail(k.error());
  return (*k)->obj;
}

keyring::Capabilities Provider::Capabilities() {
  keyring::Capabilities c;
  c.KeyCreation = c.KeyImport = c.KeyExport = c.Sign = c.Decrypt = c.Derive = true;
  c.SignCSR = false;
  c.SigningMechanisms = {CKM_RSA_PKCS,           CKM_SHA256_RSA_PKCS,     CKM_SHA384_RSA_PKCS,
                         CKM_SHA512_RSA_PKCS,    CKM_RSA_PKCS_PSS,        CKM_SHA256_RSA_PKCS_PSS,
                         CKM_SHA384_RSA_PKCS_PSS, CKM_SHA512_RSA_PKCS_PSS, CKM_ECDSA,
                         CKM_ECDSA_SHA256,       CKM_ECDSA_SHA384,        CKM_ECDSA_SHA512,
                         CKM_EDDSA,              CKM_ML_DSA,              CKM_SLH_DSA};
  c.DecryptionMechanisms = {CKM_RSA_PKCS, CKM_RSA_PKCS_OAEP};
  c.SupportedParameterSets = {"RSA 2048",           "RSA 3072",           "RSA 4096",           "RSA 8192",
                              "ECDSA P-256",        "ECDSA P-384",        "ECDSA P-521",        "ed25519",
                              "ML-DSA44",           "ML-DSA65",           "ML-DSA87",           "SLH-DSA-SHA2-128f",
                              "SLH-DSA-SHA2-128s",  "SLH-DSA-SHA2-192f",  "SLH-DSA-SHA2-192s",  "SLH-DSA-SHA2-256f",
                              "SLH-DSA-SHA2-256s",  "SLH-DSA-Shake-128f", "SLH-DSA-Shake-128s", "SLH-DSA-Shake-192f",
                              "SLH-DSA-Shake-192s", "SLH-DSA-Shake-256f", "SLH-DSA-Shake-256s"};
  return c;
}

base::Status Provider::Close() { return {}; }

std::vector<Provider::LoadProblem> Provider::LoadProblems() const {
  ensureScanned();
  std::shared_lock lock(mu_);
  std::vector<LoadProblem> out;
  for (const auto& [path, f] : failed_) {
    if (!f.problem.empty()) out.push_back({f.problem, f.unopened, path});
  }
  return out;
}

std::optional<Provider::LoadProblem> Provider::ProblemOf(std::string_view keyText) const {
  for (LoadProblem& p : LoadProblems()) {
    std::string name = base::BaseName(p.Path);
    if (keyText == labelOf(p.Path) || keyText == name || keyText == KeyIDForFile(name)) return std::move(p);
  }
  return std::nullopt;
}

std::vector<std::string> Provider::PermissionWarnings() const {
  ensureScanned();
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, k] : keys_) {
    if (!k->othersMayRead || !k->privKey) continue;
    out.push_back(base::Sprintf("key file %s is readable by group or others (chmod 600 %s)", k->filePath,
                                base::ShellQuote(k->filePath)));
  }
  return out;
}

bool Provider::Supports(const Feature&) { return false; }

}  // namespace tolvane::keyring::file
