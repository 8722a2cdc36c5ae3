#include "config/lockedfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/format.h"

namespace tolvane::config {

namespace {

// Every retry means another writer finished a replacement; this only stops a
// pathological stream of them.
constexpr int kMaxReopen = 10000;

}  // namespace

base::Result<LockedFile> LockedFile::Open(const std::string& path) {
  for (int attempt = 0;; ++attempt) {
    // A write lock needs a descriptor open for writing.
    auto f = base::File::Open(path, O_RDWR);
    bool lockable = true;
    if (!f) {
      const auto* pe = f.error().As<base::PathError>();
      if (!pe || (pe->Errno != EACCES && pe->Errno != EPERM && pe->Errno != EROFS)) return base::Fail(f.error());
      f = base::File::Open(path, O_RDONLY);
      if (!f) return base::Fail(f.error());
      lockable = false;
    }
    std::optional<platform::FirstByteLock> lock;
    if (lockable) {
      // A refused lock is not reported: the caller goes on without it.
      if (auto l = platform::FirstByteLock::Acquire(f->fd())) lock.emplace(std::move(*l));
    }
    if (!lock) return LockedFile(path, std::move(*f), std::nullopt);
    struct stat held, now;
    if (::fstat(f->fd(), &held) != 0) return base::Fail(base::PathErr("stat", path, errno));
    if (::stat(path.c_str(), &now) != 0) {
      // Removed while we waited: the path names nothing now.
      return base::Fail(base::PathErr("open", path, errno));
    }
    if (held.st_dev == now.st_dev && held.st_ino == now.st_ino) return LockedFile(path, std::move(*f), std::move(lock));
    if (attempt >= kMaxReopen) return base::Errorf("lock %s: the file kept being replaced", path);
    // Replaced while we waited for the lock: lock the new file instead.
  }
}

base::Result<base::Bytes> LockedFile::ReadAll(size_t maxBytes) const {
  struct stat st;
  if (::fstat(file_.fd(), &st) != 0) return base::Fail(base::PathErr("stat", path_, errno));
  if (::lseek(file_.fd(), 0, SEEK_SET) < 0) return base::Fail(base::PathErr("seek", path_, errno));
  return file_.ReadAll(path_, maxBytes);
}

base::Status LockedFile::Replace(base::ByteSpan data) {
  struct stat st;
  if (::fstat(file_.fd(), &st) != 0) return base::Fail(base::PathErr("stat", path_, errno));
  // A link stays a link: the file it points to is the one replaced.
  std::string target = path_;
  struct stat lst;
  if (::lstat(path_.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* r = ::realpath(path_.c_str(), nullptr)) {
      target = r;
      std::free(r);
    }
  }
  base::AtomicOptions opts;
  opts.Mode = st.st_mode & 0777;
  opts.Owner = std::make_pair(st.st_uid, st.st_gid);
  return base::WriteFileAtomic(target, data, opts);
}

base::Status createFileExclusive(const std::string& path, base::ByteSpan data, mode_t mode) {
  // A file another process created in the meantime is never overwritten, and
  // the new file appears complete.
  base::AtomicOptions opts;
  opts.Mode = mode;
  opts.NoReplace = true;
  return base::WriteFileAtomic(path, data, opts);
}

base::Result<base::Bytes> readFileLocked(const std::string& path, size_t maxBytes) {
  auto lf = LockedFile::Open(path);
  if (!lf) return base::Fail(lf.error());
  return lf->ReadAll(maxBytes);
}

base::Status writeFileLocked(const std::string& path, base::ByteSpan data) {
  for (int attempt = 0; attempt < kMaxReopen; ++attempt) {
    auto lf = LockedFile::Open(path);
    if (lf) return lf->Replace(data);
    if (!lf.error().Is(base::ErrNotExist)) return base::Fail(lf.error());
    auto st = createFileExclusive(path, data, 0600);
    if (st || !st.error().Is(base::ErrExist)) return st;
    // Another writer created it first: replace theirs under the lock.
  }
  return base::Errorf("write %s: the file kept being replaced", path);
}

}  // namespace tolvane::config
