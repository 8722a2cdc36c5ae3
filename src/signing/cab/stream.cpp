// Copying a range of the input into the output while it is hashed: the reader
// hashes each chunk and hands the very buffer to a writer thread, so the copy
// costs little beside the digest, and memory stays at a few chunks.

#include <fcntl.h>
#include <unistd.h>

#include "base/file.h"
#include "base/format.h"
#include "base/writebehind.h"
#include "signing/cab/internal.h"
#include "signing/cab/stream.h"

namespace tolvane::signing::cab::internal {

namespace {

// Buffers in flight between the reader and the writer.
constexpr size_t kBuffers = 4;

}  // namespace

base::Status copyHashing(const Source& src, uint64_t from, uint64_t to, int outFd, const std::string& outPath,
                         uint64_t outOffset, crypto::Hasher& h, const base::Context* ctx) {
  if (to <= from) return {};
  base::WriteBehind w(kBuffers, static_cast<size_t>(std::min<uint64_t>(kChunkSize, to - from)),
                     [&](base::ByteSpan data, uint64_t offset) -> base::Status {
                       if (auto st = base::PwriteAll(outFd, data, offset, outPath); !st) return st;
                       // Start write-back now, so the final flush does not wait for all of it.
                       (void)::sync_file_range(outFd, static_cast<off_t>(offset), static_cast<off_t>(data.size()),
                                               SYNC_FILE_RANGE_WRITE);
                       return {};
                     });
  if (!w.ok()) return base::Fail(std::string("cab: out of memory for the copy buffers"));
  for (uint64_t off = from; off < to;) {
    if (ctx) {
      if (auto err = ctx->Err()) return base::Fail(*err);
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(kChunkSize, to - off));
    uint8_t* b = w.Acquire();
    if (auto st = src.ReadAt(off, std::span(b, n)); !st) return base::Fail(st.error());
    h.Update(base::ByteSpan(b, n));
    if (!w.Submit(b, n, outOffset + (off - from))) break;
    off += n;
  }
  return w.Drain();
}

base::Status writeAt(int fd, base::ByteSpan data, uint64_t offset, const std::string& path) {
  return base::PwriteAll(fd, data, offset, path);
}

}  // namespace tolvane::signing::cab::internal
