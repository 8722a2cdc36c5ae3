/*
 * Reads and changes a JSON document whose file is replaced by rename. A lock belongs to the opened
 * inode, not to the path, so once it is held the code checks that the path still names that inode
 * and otherwise starts again. Parsing and the change itself come from the caller; the size limit
 * applies to both operations.
 */
#include "platform/jsonfile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/file.h"
#include "base/format.h"
#include "platform/filelock.h"

namespace tolvane::platform {

namespace {

bool sameFile(int fd, const std::string& path) {
  struct stat a {}, b {};
  if (fstat(fd, &a) != 0 || stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Attempts at a file that another process replaces between open and lock.
constexpr int kAttempts = 100;

}  // namespace

namespace {

base::Result<base::Bytes> readAllBounded(const SharedJSONFile& s, base::File& f) {
  struct stat st {};
  auto tooLarge = [&] { return base::Errorf("%s: %s: %s", s.Prefix, s.Path, s.TooLargeText); };
  // This check avoids reading a file already too big; the limit passed to ReadAll covers one that
  // grows afterwards or whose fstat failed.
  if (fstat(f.fd(), &st) == 0 && static_cast<uint64_t>(st.st_size) > s.MaxBytes) return tooLarge();
  auto data = f.ReadAll(s.Path, s.MaxBytes);
  if (!data && data.error().Is(base::ErrTooLarge)) return tooLarge();
  return data;
}

}  // namespace

base::Result<base::Json> SharedJSONFile::Read() const {
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    auto f = base::File::Open(Path, O_RDONLY);
    if (!f) {
      if (f.error().Is(base::ErrNotExist)) return Parse(base::Bytes{});
      return base::Fail(f.error());
    }
    // Readers that may not write (another account's machine file) read without
    // the lock: replacement by rename keeps what they see whole.
    auto lock = FirstByteLock::Acquire(f->fd());
    if (lock && !sameFile(f->fd(), Path)) continue;
    auto data = readAllBounded(*this, *f);
    if (!data) return base::Fail(data.error());
    return Parse(*data);
  }
  return base::Errorf("%s: %s keeps being replaced", Prefix, Path);
}

base::Status SharedJSONFile::Change(const std::function<base::Result<bool>(base::Json&)>& change,
                                    bool create) const {
  if (!create && !base::PathExists(Path)) return {};
  if (auto st = base::MkdirAll(base::DirName(Path), DirMode); !st) return st;
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    // With create, an empty file is made first so that there is something to lock.
    auto f = base::File::Open(Path, O_RDWR | (create ? O_CREAT : 0), FileMode);
    if (!f) {
      if (!create && f.error().Is(base::ErrNotExist)) return {};
      return base::Fail(f.error());
    }
    auto lock = FirstByteLock::Acquire(f->fd());
    if (!lock) return base::Fail(lock.error());
    // Suppose two writers open the same file and the first renames a new one into place. The
    // second then gets its lock on the old inode, and writing from that content would lose the
    // first change.
    if (!sameFile(f->fd(), Path)) continue;
    auto data = readAllBounded(*this, *f);
    if (!data) return base::Fail(data.error());
    auto doc = Parse(*data);
    if (!doc) return base::Fail(doc.error());
    auto write = change(*doc);
    if (!write) return base::Fail(write.error());
    // Edits made to the document are dropped here. A file just created stays behind empty, which
    // reads like a missing one.
    if (!*write) return {};
    return base::WriteFileAtomic(Path, base::EncodeJSON(*doc), FileMode);
  }
  return base::Errorf("%s: %s keeps being replaced", Prefix, Path);
}

}  // namespace tolvane::platform
