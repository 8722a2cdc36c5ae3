/*
 * Serves byte ranges from a caller's buffer or from an open regular file. Both kinds check a
 * request against a size fixed at construction before they touch any data, so a range past the end
 * gives the same error from either. Reads keep no position between calls, which is what lets
 * several threads share one source.
 */
#include "base/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/format.h"

namespace tolvane::base {

namespace {

Status checkRange(uint64_t size, uint64_t offset, size_t n, const SourceNames& names) {
  // Subtracting after the first test avoids the overflow that offset + n could have. With size 10,
  // offset 8 and n 3 fail as 3 > 2, while offset 10 with n 0 passes.
  if (offset > size || n > size - offset) {
    return Errorf("%s: read of %d bytes at %d past the end of the %s", names.prefix, n, offset, names.what);
  }
  return {};
}

class memorySource final : public Source {
 public:
  memorySource(ByteSpan data, SourceNames names) : data_(data), names_(names) {}
  uint64_t Size() const override { return data_.size(); }
  Status ReadAt(uint64_t offset, std::span<uint8_t> out) const override {
    if (auto st = checkRange(data_.size(), offset, out.size(), names_); !st) return st;
    // An empty span may hold no pointer, which memcpy must not get.
    if (!out.empty()) std::memcpy(out.data(), data_.data() + offset, out.size());
    return {};
  }

 private:
  ByteSpan data_;
  SourceNames names_;
};

class fileSource final : public Source {
 public:
  fileSource(File f, uint64_t size, std::string path, SourceNames names)
      : f_(std::move(f)), size_(size), path_(std::move(path)), names_(names) {}
  uint64_t Size() const override { return size_; }
  int fd() const override { return f_.fd(); }
  Status ReadAt(uint64_t offset, std::span<uint8_t> out) const override {
    if (auto st = checkRange(size_, offset, out.size(), names_); !st) return st;
    size_t done = 0;
    while (done < out.size()) {
      // pread may return fewer bytes than asked, so each round resumes at offset + done.
      ssize_t n = ::pread(f_.fd(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(PathErr("read", path_, errno));
      // The range lay within the recorded size, so an end of file here means the file has shrunk
      // since.
      if (n == 0) return Errorf("read %s: %w", path_, ErrFileChanged);
      done += static_cast<size_t>(n);
    }
    return {};
  }

 private:
  File f_;
  uint64_t size_;
  std::string path_;
  SourceNames names_;
};

}  // namespace

std::shared_ptr<const Source> MemorySource(ByteSpan data, SourceNames names) {
  return std::make_shared<memorySource>(data, names);
}

Result<std::shared_ptr<const Source>> OpenFileSource(const std::string& path, SourceNames names) {
  auto f = File::Open(path, O_RDONLY);
  if (!f) return Fail(f.error());
  struct stat st {};
  if (::fstat(f->fd(), &st) != 0) return Fail(PathErr("stat", path, errno));
  // Pipes and devices have no st_size that could bound the reads.
  if (!S_ISREG(st.st_mode)) return Fail(PathErr("read", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  return std::shared_ptr<const Source>(
      std::make_shared<fileSource>(std::move(*f), static_cast<uint64_t>(st.st_size), path, names));
}

}  // namespace tolvane::base
