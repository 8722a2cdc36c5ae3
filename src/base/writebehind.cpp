/*
 * Writes buffers to their offsets on a separate thread, with helpers for complete and direct
 * positioned writes. Buffers circulate from the free list through Acquire, the caller, Submit and
 * the queue to serve, which returns them to the free list. One mutex guards both lists, the
 * closing flag and the first error, and one condition variable signals every change.
 */
#include "base/writebehind.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/file.h"

namespace tolvane::base {

Status PwriteAll(int fd, ByteSpan data, uint64_t offset, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathErr("write", path, errno));
    // A short write is not an error; the loop goes on from where it stopped.
    done += static_cast<size_t>(n);
  }
  return {};
}

void DirectWrites::Enable(bool on) {
  int fl = ::fcntl(fd_, F_GETFL);
  if (fl < 0) return;
  // direct_ changes only when the flag really did.
  if (::fcntl(fd_, F_SETFL, on ? (fl | O_DIRECT) : (fl & ~O_DIRECT)) == 0) direct_ = on;
}

Status DirectWrites::WriteAt(ByteSpan data, uint64_t offset) {
  if (direct_ && (offset % kAlign != 0 || data.size() % kAlign != 0 ||
                  reinterpret_cast<uintptr_t>(data.data()) % kAlign != 0)) {
    Enable(false);
  }
  auto st = PwriteAll(fd_, data, offset, path_);
  if (!st && direct_) {
    Enable(false);
    // Writes the whole chunk again at the same offset, so anything the failed try wrote is
    // overwritten.
    st = PwriteAll(fd_, data, offset, path_);
  }
  return st;
}

void WriteBehind::FreeDeleter::operator()(uint8_t* p) const { std::free(p); }

WriteBehind::WriteBehind(size_t buffers, size_t bufSize, WriteFn write) : bufSize_(bufSize), write_(std::move(write)) {
  // aligned_alloc wants a size that is a multiple of the alignment: 8 bytes become 4096.
  size_t rounded = (bufSize + DirectWrites::kAlign - 1) / DirectWrites::kAlign * DirectWrites::kAlign;
  for (size_t i = 0; i < buffers; ++i) {
    std::unique_ptr<uint8_t, FreeDeleter> b(static_cast<uint8_t*>(std::aligned_alloc(DirectWrites::kAlign, rounded)));
    if (!b) {
      // An empty list makes ok() false, and no thread is started.
      buffers_.clear();
      free_.clear();
      return;
    }
    free_.push_back(b.get());
    buffers_.push_back(std::move(b));
  }
  thread_ = std::thread([this] { serve(); });
}

// The status is lost here, so call Drain first to learn of a failed write.
WriteBehind::~WriteBehind() { (void)Drain(); }

uint8_t* WriteBehind::Acquire() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !free_.empty(); });
  uint8_t* b = free_.back();
  free_.pop_back();
  return b;
}

bool WriteBehind::Submit(uint8_t* buf, size_t n, uint64_t offset) {
  std::lock_guard lk(mu_);
  if (err_ || closing_) {
    free_.push_back(buf);
  } else {
    queue_.push_back({buf, n, offset});
  }
  cv_.notify_all();
  return !err_;
}

Status WriteBehind::Drain() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  // No lock is needed, as the writer thread has ended.
  if (err_) return Fail(*err_);
  return {};
}

void WriteBehind::serve() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return !queue_.empty() || closing_; });
    // Closing ends the loop only once the queue is empty.
    if (queue_.empty()) return;
    Job j = queue_.front();
    queue_.pop_front();
    bool failed = err_.has_value();
    // The write runs unlocked so that Acquire and Submit can go on meanwhile.
    lk.unlock();
    Status st;
    if (!failed) st = write_(ByteSpan(j.buf, j.n), j.offset);
    lk.lock();
    if (!st && !err_) err_ = st.error();
    free_.push_back(j.buf);
    cv_.notify_all();
  }
}

}  // namespace tolvane::base
