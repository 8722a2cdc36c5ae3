// The signed image, written beside the target while the digest pass reads the
// original. Writing runs on a thread of its own so that the copy costs no time
// beside the hashing; the bytes written are the very buffers that were hashed.
// Each chunk goes to the page cache and its write-back starts at once, so that
// the disk works while the rest is hashed and the sync before the rename finds
// little left to wait for (direct writes, one chunk at a time, kept the disk
// at a fraction of what it takes in).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/writebehind.h"
#include "signing/pe/internal.h"

namespace tolvane::signing::pe {

namespace {

// Buffers in flight between the reader and the writer: bounds the memory used.
constexpr size_t kBuffers = 4;

struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

}  // namespace

struct StagedImage::State {
  PEFile f;
  // The output, beside the target until Land renames it over.
  std::optional<base::AtomicFile> out;

  // The chunks go to two threads: one writes them, one sums them. A buffer is
  // free again when both are done with it.
  std::mutex mu;
  std::condition_variable cv;
  struct Chunk {
    uint64_t offset;
    uint8_t* buf;
    size_t n;
  };
  std::deque<Chunk> toWrite, toSum;
  std::map<uint8_t*, int> pending;
  std::vector<AlignedBuffer> buffers;
  size_t bufferSize = kChunkSize;
  std::vector<uint8_t*> free;
  bool closing = false;
  std::optional<base::Error> err;
  // An image of one chunk is written and summed on the calling thread: two
  // threads cost more to start than that copy takes.
  bool inlineCopy = false;
  std::thread writer, summer;

  ChecksumSum sum;
  // The bytes of the checksum field and the certificate entry as written, to be
  // replaced in the sum at commit.
  uint8_t oldChecksum[4] = {};
  uint8_t oldEntry[8] = {};

  // What the check of the result reads, kept as written: the headers up to the
  // certificate entry (when they are few) and everything from the end of the
  // image on (padding, WIN_CERTIFICATE, DER).
  base::Bytes head;
  base::Bytes tail;
  uint64_t tailAt = 0;

  void capture(uint64_t offset, base::ByteSpan data, uint64_t at, uint8_t* dst, size_t len) {
    for (size_t i = 0; i < len; ++i) {
      if (at + i >= offset && at + i < offset + data.size()) dst[i] = data[static_cast<size_t>(at + i - offset)];
    }
  }

  // Takes chunks off `q` until closing and empty; `fn` runs without the lock.
  template <typename Fn>
  void serve(std::deque<Chunk>& q, Fn fn) {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return !q.empty() || closing; });
      if (q.empty()) return;
      Chunk c = q.front();
      q.pop_front();
      bool failed = err.has_value();
      lk.unlock();
      std::optional<base::Error> e;
      if (!failed) e = fn(c);
      lk.lock();
      if (e && !err) err = *e;
      if (--pending[c.buf] == 0) {
        pending.erase(c.buf);
        free.push_back(c.buf);
      }
      cv.notify_all();
    }
  }

  std::optional<base::Error> write(const Chunk& c) {
    if (auto st = base::PwriteAll(out->fd(), base::ByteSpan(c.buf, c.n), c.offset, out->TempPath()); !st) {
      return st.error();
    }
    // Only a start: the sync at commit is what makes the file complete. A
    // single chunk is started with the rest of the file at Finish.
    if (!inlineCopy) {
      (void)::sync_file_range(out->fd(), static_cast<off_t>(c.offset), static_cast<off_t>(c.n), SYNC_FILE_RANGE_WRITE);
    }
    return std::nullopt;
  }

  std::optional<base::Error> add(const Chunk& c) {
    base::ByteSpan data(c.buf, c.n);
    sum.Add(c.offset, data);
    capture(c.offset, data, f.ChecksumOffset, oldChecksum, 4);
    capture(c.offset, data, f.CertTableOffset, oldEntry, 8);
    if (!head.empty()) capture(c.offset, data, 0, head.data(), head.size());
    return std::nullopt;
  }


  // Waits until everything queued is written; the writer's first error.
  base::Status drain() {
    std::unique_lock lk(mu);
    closing = true;
    cv.notify_all();
    lk.unlock();
    if (writer.joinable()) writer.join();
    if (summer.joinable()) summer.join();
    if (err) return base::Fail(*err);
    return {};
  }
};

base::Result<std::unique_ptr<StagedImage>> StagedImage::Create(const PEFile& f, const std::string& target,
                                                             base::AtomicOptions ao) {
  auto s = std::make_unique<State>();
  s->f = f;
  // The image is synced before the rename, so the target is only ever replaced
  // by a complete file; syncing the folder after it would only make the new
  // name durable sooner, at the cost of a second flush per file.
  ao.SyncDir = false;
  auto out = base::AtomicFile::Create(target, ao);
  if (!out) return base::Fail(out.error());
  s->out.emplace(std::move(*out));
  s->inlineCopy = f.Size <= kChunkSize;
  // Headers past this lie far into the image: the check reads them from the file.
  constexpr uint64_t kMaxHead = 64 << 10;
  if (uint64_t headLen = f.CertTableOffset + 8; headLen <= kMaxHead && headLen <= f.Size) {
    s->head.resize(static_cast<size_t>(headLen));
  }
  // A small image needs no chunk-sized buffer, whose mapping costs more than the copy.
  constexpr size_t kAlign = base::DirectWrites::kAlign;
  if (s->inlineCopy) {
    s->bufferSize = std::max<size_t>(kAlign, (static_cast<size_t>(f.Size) + kAlign - 1) / kAlign * kAlign);
  }
  for (size_t i = 0; i < (s->inlineCopy ? 1 : kBuffers); ++i) {
    AlignedBuffer b(static_cast<uint8_t*>(std::aligned_alloc(kAlign, s->bufferSize)));
    if (!b) return base::Errorf("pe: out of memory for the copy buffers");
    s->free.push_back(b.get());
    s->buffers.push_back(std::move(b));
  }
  State* raw = s.get();
  if (s->inlineCopy) return std::unique_ptr<StagedImage>(new StagedImage(std::move(s)));
  s->writer = std::thread([raw] { raw->serve(raw->toWrite, [raw](const State::Chunk& c) { return raw->write(c); }); });
  s->summer = std::thread([raw] { raw->serve(raw->toSum, [raw](const State::Chunk& c) { return raw->add(c); }); });
  return std::unique_ptr<StagedImage>(new StagedImage(std::move(s)));
}

StagedImage::StagedImage(std::unique_ptr<State> s) : s_(std::move(s)) {}

// Uncommitted, the output's temporary file goes with the state.
StagedImage::~StagedImage() { (void)s_->drain(); }

base::Result<std::span<uint8_t>> StagedImage::Acquire() {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return !s_->free.empty() || s_->err; });
  if (s_->err) return base::Fail(*s_->err);
  uint8_t* b = s_->free.back();
  s_->free.pop_back();
  return std::span<uint8_t>(b, s_->bufferSize);
}

base::Status StagedImage::Submit(uint64_t offset, std::span<uint8_t> buf, size_t n) {
  std::lock_guard lk(s_->mu);
  if (s_->err) return base::Fail(*s_->err);
  if (s_->inlineCopy) {
    State::Chunk c{offset, buf.data(), n};
    if (auto e = s_->write(c)) s_->err = *e;
    if (!s_->err) (void)s_->add(c);
    s_->free.push_back(buf.data());
    if (s_->err) return base::Fail(*s_->err);
    return {};
  }
  s_->toWrite.push_back({offset, buf.data(), n});
  s_->toSum.push_back({offset, buf.data(), n});
  s_->pending[buf.data()] = 2;
  s_->cv.notify_all();
  return {};
}

base::Status StagedImage::Finish(base::ByteSpan pkcs7DER) {
  State& s = *s_;
  if (auto st = s.drain(); !st) return st;
  const PEFile& f = s.f;
  auto total = signedLength(f, pkcs7DER.size());
  if (!total) return base::Fail(total.error());
  uint64_t pos = tablePosition(f);
  uint64_t written = f.HasSignature() ? f.CertTableRVA : f.Size;

  // Zeros up to the table, then WIN_CERTIFICATE, DER and padding.
  base::Bytes tail(static_cast<size_t>(*total - written), 0);
  uint8_t* w = tail.data() + (pos - written);
  uint32_t winLen = static_cast<uint32_t>(*total - pos);
  putLE32(w, winLen);
  w[4] = kWinCertRevision & 0xFF;
  w[5] = kWinCertRevision >> 8;
  w[6] = kWinCertTypePKCS7 & 0xFF;
  w[7] = kWinCertTypePKCS7 >> 8;
  std::memcpy(w + 8, pkcs7DER.data(), pkcs7DER.size());
  base::AtomicFile& out = *s.out;
  if (auto st = base::PwriteAll(out.fd(), tail, written, out.TempPath()); !st) return st;
  s.sum.Add(written, tail);

  uint8_t entry[8];
  putLE32(entry, static_cast<uint32_t>(pos));
  putLE32(entry + 4, winLen);
  s.sum.Replace(f.CertTableOffset, s.oldEntry, entry);
  const uint8_t zeros[4] = {};
  s.sum.Replace(f.ChecksumOffset, s.oldChecksum, zeros);
  uint8_t checksum[4];
  putLE32(checksum, s.sum.Finish(*total));
  if (auto st = base::PwriteAll(out.fd(), entry, f.CertTableOffset, out.TempPath()); !st) return st;
  if (auto st = base::PwriteAll(out.fd(), checksum, f.ChecksumOffset, out.TempPath()); !st) return st;

  if (::ftruncate(out.fd(), static_cast<off_t>(*total)) != 0) {
    return base::Fail(base::PathErr("truncate", out.TempPath(), errno));
  }
  // The disk works on the rest while the result is checked.
  (void)::sync_file_range(out.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);

  if (!s.head.empty()) {
    std::memcpy(s.head.data() + f.CertTableOffset, entry, sizeof entry);
    std::memcpy(s.head.data() + f.ChecksumOffset, checksum, sizeof checksum);
  }
  s.tail = std::move(tail);
  s.tailAt = written;
  return {};
}

namespace {

// The file just written, from the kept bytes where they cover a read and from
// the file itself for the rest.
class writtenSource final : public ImageSource {
 public:
  writtenSource(const StagedImage::State& s, uint64_t size) : s_(s), size_(size) {}
  uint64_t Size() const override { return size_; }
  int fd() const override { return s_.out->fd(); }
  base::Status ReadAt(uint64_t offset, std::span<uint8_t> out) const override {
    if (offset > size_ || out.size() > size_ - offset) {
      return base::Errorf("pe: read of %d bytes at %d past the end of the image", out.size(), offset);
    }
    if (out.empty()) return {};
    if (offset + out.size() <= s_.head.size()) {
      std::memcpy(out.data(), s_.head.data() + offset, out.size());
      return {};
    }
    if (offset >= s_.tailAt && offset + out.size() <= s_.tailAt + s_.tail.size()) {
      std::memcpy(out.data(), s_.tail.data() + (offset - s_.tailAt), out.size());
      return {};
    }
    for (size_t done = 0; done < out.size();) {
      ssize_t n = ::pread(s_.out->fd(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::PathErr("read", s_.out->TempPath(), errno));
      if (n == 0) return base::Errorf("read %s: the file shrank while it was read", s_.out->TempPath());
      done += static_cast<size_t>(n);
    }
    return {};
  }

 private:
  const StagedImage::State& s_;
  uint64_t size_;
};

}  // namespace

std::shared_ptr<const ImageSource> StagedImage::Written() const {
  return std::make_shared<writtenSource>(*s_, s_->tailAt + s_->tail.size());
}

base::Status StagedImage::Land() { return s_->out->Commit(); }

}  // namespace tolvane::signing::pe
