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

void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

// A complete temporary file beside `path`; the caller renames or links it.
base::Result<std::string> writeTemp(const std::string& path, base::ByteSpan data, mode_t mode,
                                    std::optional<std::pair<uid_t, gid_t>> owner) {
  auto tmp = base::CreateTemp(base::DirName(path), "." + base::BaseName(path) + ".tmp*");
  if (!tmp) return base::Fail(tmp.error());
  auto& [tmpPath, f] = *tmp;
  auto fail = [&](base::Error e) -> base::Result<std::string> {
    ::unlink(tmpPath.c_str());
    return base::Fail(std::move(e));
  };
  if (owner) (void)::fchown(f.fd(), owner->first, owner->second);  // only root can; others keep their own
  if (::fchmod(f.fd(), mode) != 0) return fail(base::PathErr("chmod", tmpPath, errno));
  if (auto st = f.WriteAll(data, tmpPath); !st) return fail(st.error());
  if (::fsync(f.fd()) != 0) return fail(base::PathErr("sync", tmpPath, errno));
  return tmpPath;
}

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

base::Result<base::Bytes> LockedFile::ReadAll() const {
  struct stat st;
  if (::fstat(file_.fd(), &st) != 0) return base::Fail(base::PathErr("stat", path_, errno));
  if (::lseek(file_.fd(), 0, SEEK_SET) < 0) return base::Fail(base::PathErr("seek", path_, errno));
  return file_.ReadAll(path_);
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
  auto tmp = writeTemp(target, data, st.st_mode & 0777, std::make_pair(st.st_uid, st.st_gid));
  if (!tmp) return base::Fail(tmp.error());
  if (::rename(tmp->c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp->c_str());
    return base::Fail(base::PathErr("rename", path_, e));
  }
  syncDir(base::DirName(target));
  return {};
}

base::Status createFileExclusive(const std::string& path, base::ByteSpan data, mode_t mode) {
  auto tmp = writeTemp(path, data, mode, std::nullopt);
  if (!tmp) return base::Fail(tmp.error());
  // link fails when the path exists, so a file another process created in the
  // meantime is never overwritten, and the new file appears complete.
  int rc = ::link(tmp->c_str(), path.c_str());
  int e = errno;
  if (rc != 0 && (e == EPERM || e == EOPNOTSUPP || e == ENOSYS)) {
    // No hard links here: a rename still shows the file only when complete.
    rc = ::rename(tmp->c_str(), path.c_str());
    e = errno;
  }
  ::unlink(tmp->c_str());
  if (rc != 0) return base::Fail(base::PathErr("create", path, e));
  syncDir(base::DirName(path));
  return {};
}

base::Result<base::Bytes> readFileLocked(const std::string& path) {
  auto lf = LockedFile::Open(path);
  if (!lf) return base::Fail(lf.error());
  return lf->ReadAll();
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
