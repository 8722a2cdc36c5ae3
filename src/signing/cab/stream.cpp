// Copying a range of the input into the output while it is hashed: the reader
// hashes each chunk and hands the very buffer to a writer thread, so the copy
// costs little beside the digest, and memory stays at a few chunks.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "signing/cab/internal.h"
#include "signing/cab/stream.h"

namespace tolvane::signing::cab::internal {

namespace {

// Buffers in flight between the reader and the writer.
constexpr size_t kBuffers = 4;

base::Status pwriteAll(int fd, base::ByteSpan data, uint64_t offset, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathErr("write", path, errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

class Writer {
 public:
  Writer(int fd, std::string path, size_t bufSize) : fd_(fd), path_(std::move(path)) {
    for (size_t i = 0; i < kBuffers; ++i) {
      buffers_.emplace_back(bufSize);
      free_.push_back(&buffers_.back());
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Writer() { (void)finish(); }

  base::Bytes* acquire() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !free_.empty(); });
    base::Bytes* b = free_.back();
    free_.pop_back();
    return b;
  }
  // Queues the first `n` bytes of `b` for `offset`; false once a write failed.
  bool submit(base::Bytes* b, size_t n, uint64_t offset) {
    std::lock_guard lk(mu_);
    queue_.push_back({b, n, offset});
    cv_.notify_all();
    return !err_;
  }
  base::Status finish() {
    {
      std::lock_guard lk(mu_);
      closing_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    if (err_) return base::Fail(*err_);
    return {};
  }

 private:
  struct Job {
    base::Bytes* buf;
    size_t n;
    uint64_t offset;
  };

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;
      Job j = queue_.front();
      queue_.pop_front();
      bool failed = err_.has_value();
      lk.unlock();
      std::optional<base::Error> e;
      if (!failed) {
        if (auto st = pwriteAll(fd_, base::ByteSpan(j.buf->data(), j.n), j.offset, path_); !st) {
          e = st.error();
        } else {
          // Start write-back now, so the final flush does not wait for all of it.
          (void)::sync_file_range(fd_, static_cast<off_t>(j.offset), static_cast<off_t>(j.n), SYNC_FILE_RANGE_WRITE);
        }
      }
      lk.lock();
      if (e && !err_) err_ = *e;
      free_.push_back(j.buf);
      cv_.notify_all();
    }
  }

  int fd_;
  std::string path_;
  std::deque<base::Bytes> buffers_;
  std::vector<base::Bytes*> free_;
  std::deque<Job> queue_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::optional<base::Error> err_;
  std::thread thread_;
};

}  // namespace

base::Status copyHashing(const Source& src, uint64_t from, uint64_t to, int outFd, const std::string& outPath,
                         uint64_t outOffset, crypto::Hasher& h, const base::Context* ctx) {
  if (to <= from) return {};
  Writer w(outFd, outPath, static_cast<size_t>(std::min<uint64_t>(kChunkSize, to - from)));
  for (uint64_t off = from; off < to;) {
    if (ctx) {
      if (auto err = ctx->Err()) return base::Fail(*err);
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(kChunkSize, to - off));
    base::Bytes* b = w.acquire();
    if (auto st = src.ReadAt(off, std::span(b->data(), n)); !st) return base::Fail(st.error());
    h.Update(base::ByteSpan(b->data(), n));
    if (!w.submit(b, n, outOffset + (off - from))) break;
    off += n;
  }
  return w.finish();
}

base::Status writeAt(int fd, base::ByteSpan data, uint64_t offset, const std::string& path) {
  return pwriteAll(fd, data, offset, path);
}

}  // namespace tolvane::signing::cab::internal
