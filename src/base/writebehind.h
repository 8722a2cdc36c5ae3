// Output written on a thread of its own from the very buffers a reader has
// just hashed, so that copying a large input costs little beside the digest
// and memory stays at a few buffers. Also the positioned I/O it rests on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace tolvane::base {

// pwrite until all of `data` is written at `offset`; failures name `path`.
[[nodiscard]] Status PwriteAll(int fd, ByteSpan data, uint64_t offset, const std::string& path);

// Positioned writes that go through O_DIRECT while every chunk is aligned to a
// page, and fall back to ordinary writes for good at the first chunk that is
// not, or when the file system takes the flag but refuses the writes.
class DirectWrites {
 public:
  // Direct I/O wants buffers, offsets and lengths aligned to the logical
  // block size; a page is enough for every block device in use.
  static constexpr size_t kAlign = 4096;

  DirectWrites(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  void Enable(bool on);
  [[nodiscard]] Status WriteAt(ByteSpan data, uint64_t offset);

 private:
  int fd_;
  std::string path_;
  bool direct_ = false;
};

class WriteBehind {
 public:
  // Called on the writer thread for each queued buffer, in queue order.
  using WriteFn = std::function<Status(ByteSpan data, uint64_t offset)>;

  // `buffers` buffers of `bufSize` bytes each, aligned for direct I/O.
  WriteBehind(size_t buffers, size_t bufSize, WriteFn write);
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // False when the buffers could not be allocated (nothing may be queued then).
  bool ok() const { return !buffers_.empty(); }
  size_t BufferSize() const { return bufSize_; }

  // A free buffer; waits while all are queued.
  uint8_t* Acquire();
  // Queues the first `n` bytes of `buf` (from Acquire) for `offset`; after the
  // first failed write the buffer is only freed. False once a write failed.
  bool Submit(uint8_t* buf, size_t n, uint64_t offset);
  // Waits until everything queued is written and stops the thread; the first
  // write failure. Later calls return the same.
  [[nodiscard]] Status Drain();

 private:
  struct Job {
    uint8_t* buf;
    size_t n;
    uint64_t offset;
  };
  struct FreeDeleter {
    void operator()(uint8_t* p) const;
  };
  void serve();

  size_t bufSize_;
  WriteFn write_;
  std::vector<std::unique_ptr<uint8_t, FreeDeleter>> buffers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint8_t*> free_;
  std::deque<Job> queue_;
  bool closing_ = false;
  std::optional<Error> err_;
  std::thread thread_;
};

}  // namespace tolvane::base
