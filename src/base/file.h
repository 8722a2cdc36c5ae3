// base/file.h
//
// Whole-file reading and writing, folders, write-then-rename, and an RAII file
// descriptor. Failures read like "open /p/x: no such file or directory" and wrap
// ErrNotExist, ErrExist or ErrPermission where the cause is one of those.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace tolvane::base {

inline const Error ErrNotExist("file does not exist");
inline const Error ErrExist("file already exists");
inline const Error ErrPermission("permission denied");
inline const Error ErrTooLarge("file too large");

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
// Creates or truncates `path` and writes `data`; a new file gets `mode`.
Status WriteFile(const std::string& path, ByteSpan data, mode_t mode = 0644);
inline Status WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644) {
  return WriteFile(path, AsBytes(data), mode);
}
// Writes `data` to a new temporary file beside `path`, flushes it, sets `mode`
// and renames it over `path`: readers see the old or the new file, never a part.
Status WriteFileAtomic(const std::string& path, ByteSpan data, mode_t mode = 0644);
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
