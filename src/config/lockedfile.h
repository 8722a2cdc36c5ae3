// Whole-file reading and writing of configuration files that several processes
// share, under the exclusive lock on the file's first byte.
//
// A write never changes the locked file's bytes: it writes a temporary file
// beside it and renames that over the path while it holds the lock on the file
// being replaced, so a crash or a full disk leaves the old file whole. Because
// the lock belongs to the file (the inode) and not to the path, everyone who
// locks re-checks, once the lock is granted, that the path still names the file
// it opened; when a writer replaced it meanwhile, it opens the new file and locks
// again. So the lock keeps serialising writers and read-modify-write callers,
// and a reader sees one writer's complete bytes, the newest at the time it got
// the lock.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/file.h"
#include "platform/filelock.h"

namespace tolvane::config {

// An open file at a path, locked, and known to still be the file at that path.
class LockedFile {
 public:
  // Opens the existing file at `path` and locks it (its open failure, such as
  // not-exist, comes back unchanged). The lock is taken when the platform grants
  // it; a file that cannot be opened for writing is read without the lock.
  static base::Result<LockedFile> Open(const std::string& path);

  // The whole file.
  // More than `maxBytes` fails with base::ErrTooLarge, before it is read.
  base::Result<base::Bytes> ReadAll(size_t maxBytes = SIZE_MAX) const;
  // Replaces the file at the path with `data` (a new file with this file's mode
  // and owner, renamed over it). The lock is held until this object is gone.
  base::Status Replace(base::ByteSpan data);

  const std::string& path() const { return path_; }
  bool locked() const { return lock_.has_value(); }

 private:
  LockedFile(std::string path, base::File f, std::optional<platform::FirstByteLock> l)
      : path_(std::move(path)), file_(std::move(f)), lock_(std::move(l)) {}
  std::string path_;
  base::File file_;
  std::optional<platform::FirstByteLock> lock_;
};

// Creates `path` holding `data` (mode `mode`) only when nothing is at the path;
// ErrExist when another process created it first. Never shows an empty file.
base::Status createFileExclusive(const std::string& path, base::ByteSpan data, mode_t mode = 0600);

// The whole file, read under the lock.
base::Result<base::Bytes> readFileLocked(const std::string& path, size_t maxBytes = SIZE_MAX);
// Replaces (or creates with mode 0600) the file under the lock.
base::Status writeFileLocked(const std::string& path, base::ByteSpan data);
inline base::Status writeFileLocked(const std::string& path, std::string_view data) {
  return writeFileLocked(path, base::AsBytes(data));
}

// The lock for read-modify-write callers: read with ReadAll, write with Replace,
// both under one lock. A missing file gives the open failure; create it with
// createFileExclusive and start over on ErrExist.
inline base::Result<LockedFile> lockFile(const std::string& path) { return LockedFile::Open(path); }

}  // namespace tolvane::config
