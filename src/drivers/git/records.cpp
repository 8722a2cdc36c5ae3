// Signing records: one JSON file per repository and one for the global setup,
// read and replaced under the lock on the file's first byte.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "config/config.h"
#include "crypto/hash.h"
#include "drivers/git/internal.h"
#include "platform/filelock.h"

namespace tolvane::drivers::git {

namespace {

// Records are a few hundred bytes; a bigger file is not one of ours.
constexpr size_t kMaxRecordSize = 1 << 20;
// Every retry means another writer replaced the file while we waited.
constexpr int kMaxReopen = 1000;

// Compares device and inode, since a file renamed over the path keeps the name but is another
// file. A failed stat counts as not the same, which sends openLocked on to its check for a missing
// path.
bool sameFile(int fd, const std::string& path) {
  struct stat held {}, now {};
  if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &now) != 0) return false;
  return held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

// The file at `path` opened for writing (a write lock needs that) and locked,
// once the lock is granted on the file that the path still names.
struct Locked {
  // Declared before the lock so that it is destroyed after it: the descriptor is still open when
  // the lock goes.
  base::File file;
  platform::FirstByteLock lock;
};

// Waiting for the lock can outlast the file it is on. Say this process waits on inode 10 while the
// holder renames inode 11 over the path: the lock is then granted on 10, sameFile sees 11, and the
// round ends, dropping both before the path is opened again.
base::Result<Locked> openLocked(const std::string& path) {
  for (int attempt = 0; attempt < kMaxReopen; ++attempt) {
    auto f = base::File::Open(path, O_RDWR);
    if (!f) return base::Fail(f.error());
    auto l = platform::FirstByteLock::Acquire(f->fd());
    if (!l) return base::Errorf("lock %s: %w", path, l.error());
    if (sameFile(f->fd(), path)) return Locked{std::move(*f), std::move(*l)};
    // A record deleted during the wait is reported like one that was never there, so
    // writeFileLocked creates it and loadFrom returns no record.
    if (!base::PathExists(path)) return base::Fail(base::PathErr("open", path, ENOENT));
  }
  return base::Errorf("lock %s: the file kept being replaced", path);
}

// With noReplace set, a file already at the path makes this fail with ErrExist, which
// writeFileLocked relies on. A failed write returns before Commit.
base::Status replaceWith(const std::string& path, base::ByteSpan data, mode_t perm, bool noReplace) {
  base::AtomicOptions o;
  o.Mode = perm;
  o.NoReplace = noReplace;
  auto af = base::AtomicFile::Create(path, o);
  if (!af) return base::Fail(af.error());
  if (auto st = af->Write(data); !st) return st;
  return af->Commit();
}

void addIf(base::Json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

}  // namespace

// Worked out anew on each call, so it follows whatever DefaultStore gives at that time.
std::string instancesDir() { return base::JoinPath(config::DefaultStore().BaseDir, "git-instances"); }

// The name is the first 8 bytes of the SHA-256 of the path text, as 16 hex digits plus ".json", so
// it can't clash with "global.json". The text is hashed as given: "/a/b" and "/a/b/" lead to
// different files, so saving, loading and deleting need the same spelling.
std::string instanceFile(const std::string& repo) {
  auto sum = crypto::Digest(crypto::Hash::SHA256, base::AsBytes(repo));
  base::Bytes head(sum->begin(), sum->begin() + 8);
  return base::JoinPath(instancesDir(), base::HexEncode(head) + ".json");
}

std::string globalInstanceFile() { return base::JoinPath(instancesDir(), "global.json"); }

// Keyring, key and format are written even when empty; the other strings are left out if empty,
// and "global" appears only when true.
std::string marshalInstance(const Instance& inst) {
  base::Json o = base::Json::object();
  if (inst.Global) o["global"] = true;
  addIf(o, "repo", inst.Repo);
  o["keyring"] = inst.Keyring;
  o["key"] = inst.Key;
  o["format"] = inst.Format;
  addIf(o, "userName", inst.UserName);
  addIf(o, "userEmail", inst.UserEmail);
  addIf(o, "signerIssuer", inst.SignerIssuer);
  addIf(o, "signerIssuerFingerprint", inst.SignerIssuerFingerprint);
  addIf(o, "pks", inst.PKS);
  addIf(o, "signerKeyId", inst.SignerKeyID);
  return base::EncodeJSON(o);
}

base::Result<Instance> unmarshalInstance(std::string_view text) {
  auto j = base::ParseJSON(text, 32);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) {
    return base::Errorf("json: cannot unmarshal %s into value of type Instance", base::JsonKindName(*j));
  }
  Instance inst;
  // The whole list is evaluated before the loop body runs, filling inst as a side effect; the loop
  // then returns the first error in list order, and the partly filled inst is dropped.
  for (auto st : {base::GetBool(*j, "global", inst.Global), base::GetString(*j, "repo", inst.Repo),
                  base::GetString(*j, "keyring", inst.Keyring), base::GetString(*j, "key", inst.Key),
                  base::GetString(*j, "format", inst.Format), base::GetString(*j, "userName", inst.UserName),
                  base::GetString(*j, "userEmail", inst.UserEmail),
                  base::GetString(*j, "signerIssuer", inst.SignerIssuer),
                  base::GetString(*j, "signerIssuerFingerprint", inst.SignerIssuerFingerprint),
                  base::GetString(*j, "pks", inst.PKS), base::GetString(*j, "signerKeyId", inst.SignerKeyID)}) {
    if (!st) return base::Fail(st.error());
  }
  return inst;
}

// Replaces an existing record under its lock, or creates a missing one. Creation has no file to
// lock, so it relies on noReplace to let just one of several writers succeed; the others come
// round again and take the lock.
base::Status writeFileLocked(const std::string& path, base::ByteSpan data, mode_t perm) {
  for (int attempt = 0; attempt < kMaxReopen; ++attempt) {
    // Lives until the round ends, so the lock is still held when the replacement below commits.
    auto l = openLocked(path);
    if (!l) {
      // Only a missing file leads to creation; a failure to open or lock an existing one is
      // returned, so its contents are not replaced without the lock.
      if (!l.error().Is(base::ErrNotExist)) return base::Fail(l.error());
      // A new file appears complete or not at all (it is linked into place),
      // so no reader sees it empty; when another writer made it first, replace
      // theirs under the lock.
      auto st = replaceWith(path, data, perm, true);
      if (st || !st.error().Is(base::ErrExist)) return st;
      continue;
    }
    // Renamed over the path while the old file's lock is held; whoever waits
    // for that lock then finds the path names a new file and locks that.
    return replaceWith(path, data, perm, false);
  }
  return base::Errorf("write %s: the file kept being replaced", path);
}

base::Result<base::Bytes> readFileLocked(const std::string& path) {
  auto l = openLocked(path);
  if (!l) return base::Fail(l.error());
  struct stat st {};
  // Asked of the locked descriptor, not the path, so the size belongs to the file that is read
  // next.
  if (::fstat(l->file.fd(), &st) != 0) return base::Fail(base::PathErr("stat", path, errno));
  if (static_cast<uint64_t>(st.st_size) > kMaxRecordSize) return base::Errorf("%s: too large for a record", path);
  return l->file.ReadAll(path, kMaxRecordSize);
}

base::Status SaveInstance(const Instance& inst) {
  // The folder has to exist first, as writeFileLocked creates the record inside it.
  if (auto st = base::MkdirAll(instancesDir(), 0700); !st) {
    return base::Errorf("git: create instances dir: %w", st.error());
  }
  std::string data = marshalInstance(inst);
  // The flag alone picks the file: a global record goes to "global.json" even if Repo is set. An
  // earlier record for the same target is replaced whole.
  const std::string path = inst.Global ? globalInstanceFile() : instanceFile(inst.Repo);
  if (auto st = writeFileLocked(path, base::AsBytes(data), 0600); !st) {
    return base::Errorf("git: write instance: %w", st.error());
  }
  return {};
}

namespace {

// A missing file is a success with an empty optional, so callers can tell "no record" from a
// record that can't be read or parsed. The global flag only changes the error text.
base::Result<std::optional<Instance>> loadFrom(const std::string& path, bool global) {
  auto data = readFileLocked(path);
  if (!data) {
    if (data.error().Is(base::ErrNotExist)) return std::optional<Instance>{};
    if (global) return base::Errorf("git: read global instance: %w", data.error());
    return base::Errorf("git: read instance: %w", data.error());
  }
  auto inst = unmarshalInstance(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  if (!inst) {
    if (global) return base::Errorf("git: parse global instance: %w", inst.error());
    return base::Errorf("git: parse instance %s: %w", path, inst.error());
  }
  return std::optional<Instance>(std::move(*inst));
}

// Doesn't go through openLocked. A process waiting there for the removed file's lock finds the
// path gone once the lock is granted; if it was writing, it creates the record anew.
base::Status removeRecord(const std::string& path, const char* what) {
  if (auto st = base::RemoveIfExists(path); !st) return base::Errorf("git: remove %s: %w", what, st.error());
  return {};
}

}  // namespace

base::Result<std::optional<Instance>> LoadInstance(const std::string& repo) {
  return loadFrom(instanceFile(repo), false);
}

base::Result<std::optional<Instance>> LoadGlobalInstance() { return loadFrom(globalInstanceFile(), true); }

base::Result<std::vector<Instance>> ListInstances() {
  const std::string dir = instancesDir();
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    // No folder means that nothing has been saved yet: an empty list, not an error.
    if (errno == ENOENT) return std::vector<Instance>{};
    return base::Errorf("git: read instances dir: %w", base::PathErr("open", dir, errno));
  }
  // Names are gathered and the folder closed before any record is opened, as each read may wait
  // for a lock.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir promises no order. Sorting here, with the stable sort at the end, keeps records of
  // equal Repo in file name order, so the result doesn't vary between calls.
  std::sort(names.begin(), names.end());

  std::vector<Instance> out;
  for (const std::string& name : names) {
    const std::string path = base::JoinPath(dir, name);
    if (base::Ext(name) != ".json" || base::IsDir(path)) continue;
    auto data = readFileLocked(path);
    // Unlike loadFrom, a record that can't be read or parsed, or that vanished since the folder
    // was read, is passed over, so one bad file doesn't hide the rest.
    if (!data) continue;
    auto inst = unmarshalInstance(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    // A record naming neither a repository nor the global setup has no target to act on.
    if (!inst || (inst->Repo.empty() && !inst->Global)) continue;
    out.push_back(std::move(*inst));
  }
  // An empty Repo sorts first, so a global record without one comes before "/a" and "/b".
  std::stable_sort(out.begin(), out.end(), [](const Instance& a, const Instance& b) { return a.Repo < b.Repo; });
  return out;
}

base::Status DeleteInstance(const std::string& repo) { return removeRecord(instanceFile(repo), "instance"); }

base::Status DeleteGlobalInstance() { return removeRecord(globalInstanceFile(), "global instance"); }

}  // namespace tolvane::drivers::git
