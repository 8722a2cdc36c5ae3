// Whole-file reading and writing, folders, write-then-rename, and an RAII file
// descriptor. Failures read like "open /p/x: no such file or directory" and wrap
// ErrNotExist, ErrExist or ErrPermission where the cause is one of those.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace tolvane::base {

inline const Error ErrNotExist("file does not exist");
inline const Error ErrExist("file already exists");
inline const Error ErrPermission("permission denied");
inline const Error ErrTooLarge("file too large");
inline const Error ErrFileChanged("the file changed while it was read");

// A file's state as far as telling a change goes: its inode, size and
// modification time.
struct FileStamp {
  dev_t Dev = 0;
  ino_t Ino = 0;
  int64_t Size = 0;
  int64_t MtimeSec = 0;
  int64_t MtimeNsec = 0;
  static FileStamp Of(const struct stat& st);
  bool operator==(const FileStamp&) const = default;
};
// Nothing when the file at `path` still has `stamp`; else an error wrapping
// ErrFileChanged that names the path.
[[nodiscard]] Status CheckUnchanged(const std::string& path, const FileStamp& stamp);

// An operating-system failure on a path: "<op> <path>: <strerror>".
struct PathError : ErrorDetail {
  std::string Op;
  std::string Path;
  int Errno = 0;
  std::string Message() const override;
  std::vector<Error> Unwrap() const override;
};

// The error for `op` on `path` failing with `errnum`.
Error PathErr(std::string_view op, std::string_view path, int errnum);

// An open file descriptor, closed when destroyed.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(o.release()) {}
  File& operator=(File&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { reset(); }

  // open(2) with O_CLOEXEC added.
  static Result<File> Open(const std::string& path, int flags, mode_t mode = 0);

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

  // Reads to the end from the current offset; more than `maxBytes` fails with
  // an error wrapping ErrTooLarge.
  Result<Bytes> ReadAll(const std::string& pathForErrors = "", size_t maxBytes = SIZE_MAX) const;
  // Writes everything, retrying short writes.
  Status WriteAll(ByteSpan data, const std::string& pathForErrors = "") const;

 private:
  int fd_ = -1;
};

Result<Bytes> ReadFile(const std::string& path);
// Reads at most `maxBytes`; a longer file (even one that grows while it is read)
// fails with an error wrapping ErrTooLarge.
Result<Bytes> ReadFileLimited(const std::string& path, size_t maxBytes);
Result<std::string> ReadFileString(const std::string& path);
// Reads `in` to its end (a pipe or a file git hands over).
Result<Bytes> ReadStream(std::FILE* in);
// Creates or truncates `path` and writes `data`; a new file gets `mode`.
Status WriteFile(const std::string& path, ByteSpan data, mode_t mode = 0644);
inline Status WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644) {
  return WriteFile(path, AsBytes(data), mode);
}
// What replacing a file keeps of the file it replaces: an AtomicFile made
// with a plan takes this mode and owner over its options', and its commit
// counts as the run's result landing (see base/interrupt.h).
// The target is followed through symbolic links (the file a link names is
// replaced, in its own folder, and the link stays), and a target with more
// than one hard link is refused, since replacing it would part it from its
// other names.
struct ReplacePlan {
  std::optional<mode_t> Mode;
  std::optional<std::pair<uid_t, gid_t>> Owner;
  // The file the new content was made from and its state when the run began:
  // when it has changed by the time the replacement would land, the commit
  // fails with ErrFileChanged and the target is left as it is, so a file that
  // another process wrote to meanwhile is neither signed wrongly nor lost.
  std::optional<std::pair<std::string, FileStamp>> Input = std::nullopt;
};

inline const Error ErrMultiplyLinked("the file has more than one hard link");

// How an AtomicFile lands on its target.
struct AtomicOptions {
  mode_t Mode = 0644;
  // Owner and group given to the new file (kept from the file it replaces);
  // only root can change them, so for others a refusal is not an error.
  std::optional<std::pair<uid_t, gid_t>> Owner;
  // Fail with ErrExist instead of replacing an existing target (link(2), so a
  // file another process created meanwhile is never overwritten).
  bool NoReplace = false;
  // fsync the target's folder after the rename, so the new name survives a crash.
  bool SyncDir = true;
  // Replacing the file in place; none: a plain write-then-rename.
  std::optional<ReplacePlan> Replace = std::nullopt;
};

// The one way a file is replaced whole: content goes to a temporary file beside
// the target (written by the caller, at any offset, or through Write), and
// Commit flushes it, sets mode and owner and renames it over the target, so
// readers see the old or the new file, never a part. Destroyed uncommitted,
// the temporary file is removed and the target is untouched. A replacement
// under a ReplacePlan first removes the temporaries of the target's name
// (".NAME.tmpXXXXXXXXXX") that no running process holds, which a killed run
// leaves behind.
class AtomicFile {
 public:
  static Result<AtomicFile> Create(const std::string& target, AtomicOptions opts = {});
  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&& o) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  int fd() const { return file_.fd(); }
  const std::string& TempPath() const { return *tmpPath_; }
  const std::string& Target() const { return target_; }
  // Appends at the current offset.
  Status Write(ByteSpan data);
  Status Commit();
  // Removes the temporary file now; the target is untouched.
  void Abandon();

 private:
  AtomicFile() = default;
  void forget();
  std::string target_;
  // On the heap so its address, known to the interrupt handler, survives moves.
  std::unique_ptr<std::string> tmpPath_;
  int slot_ = -1;
  bool planned_ = false;
  std::optional<std::pair<std::string, FileStamp>> input_;
  AtomicOptions opts_;
  File file_;
  // The temporary's lock (flock on a second descriptor), held until it is
  // renamed or removed: a later replacement of the same target removes a
  // temporary that nobody holds, one that a killed run left behind.
  File lock_;
};

// A read-only mapping of a whole regular file (an empty file maps to nothing).
// Its pages are the file's cache, not the process's memory, so a large input
// is read without holding a copy. The stamp is the file's as it was mapped.
// Another process that cuts the file short does not end this one: the pages
// past the new end read as zeros, and Intact says so.
class MappedFile {
 public:
  static Result<MappedFile> Open(const std::string& path);
  MappedFile() = default;
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  ByteSpan bytes() const { return {static_cast<const uint8_t*>(addr_), addr_ ? size_ : 0}; }
  int fd() const { return file_.fd(); }
  const FileStamp& Stamp() const { return stamp_; }
  // Nothing when what was read came from the file as it was mapped: no read
  // ran past its end and it still has its size and modification time; else an
  // error wrapping ErrFileChanged. Asked once the bytes have been used.
  [[nodiscard]] Status Intact() const;

 private:
  void* addr_ = nullptr;
  size_t size_ = 0;
  int guard_ = -1;
  File file_;
  FileStamp stamp_;
  std::string path_;
};

// Writes `data` to a new temporary file beside `path`, flushes it, sets `mode`
// and renames it over `path`: readers see the old or the new file, never a part.
Status WriteFileAtomic(const std::string& path, ByteSpan data, const AtomicOptions& opts);
inline Status WriteFileAtomic(const std::string& path, ByteSpan data, mode_t mode = 0644) {
  AtomicOptions opts;
  opts.Mode = mode;
  return WriteFileAtomic(path, data, opts);
}
inline Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644) {
  return WriteFileAtomic(path, AsBytes(data), mode);
}

// A new, empty temporary file in `dir`, named after `pattern` ("*" replaced by
// random characters); returns its path and the open descriptor (mode 0600).
Result<std::pair<std::string, File>> CreateTemp(const std::string& dir, std::string_view pattern);

// Creates `path` and missing parents with `mode`; an existing folder is fine.
Status MkdirAll(const std::string& path, mode_t mode = 0755);
// Removes a file or empty folder; a missing one is not an error.
Status RemoveIfExists(const std::string& path);
// Removes `path` and everything under it; a missing one is not an error.
Status RemoveAll(const std::string& path);
Status Rename(const std::string& from, const std::string& to);

// `path` with symbolic links in its last component followed (at most 40), so
// the result names the file itself; a link to a missing file gives the path
// the file would have.
Result<std::string> FollowLinks(const std::string& path);

bool PathExists(const std::string& path);
bool IsDir(const std::string& path);

// Joins path parts with "/", dropping duplicate separators.
std::string JoinPath(std::string_view a, std::string_view b);
template <typename... R>
std::string JoinPath(std::string_view a, std::string_view b, const R&... rest) {
  return JoinPath(JoinPath(a, b), rest...);
}
std::string BaseName(std::string_view path);
std::string DirName(std::string_view path);
// The extension including its dot (".json"), or "".
std::string Ext(std::string_view path);

}  // namespace tolvane::base
