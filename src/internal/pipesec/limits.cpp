// Deadline-bound line reading and writing on pipe connections. A socket time-out
// restarts with every byte, so a peer that trickles one byte a minute would hold a
// connection forever; these wait for the rest of one absolute deadline instead.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "internal/pipesec/pipesec.h"

namespace tolvane::internal::pipesec {

namespace {

// Waits until `fd` is ready for `events` or the deadline passes.
base::Status waitReady(int fd, short events, Deadline deadline, std::string_view what) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Errorf("pipe %s: %w", what, platform::ErrPipeTimeout);
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return base::Errorf("pipe %s: poll: %s", what, std::strerror(errno));
  }
}

}  // namespace

base::Result<std::string> ReadLineBy(const platform::PipeConn& conn, Deadline deadline, size_t maxBytes,
                                     bool eofEndsLine) {
  std::string line;
  // Grows with what arrives, never to more than maxBytes plus one chunk.
  constexpr size_t kChunk = 64 * 1024;
  for (;;) {
    if (auto st = waitReady(conn.Fd(), POLLIN, deadline, "read"); !st) return base::Fail(st.error());
    size_t old = line.size();
    line.resize(old + kChunk);
    ssize_t n = ::recv(conn.Fd(), line.data() + old, kChunk, MSG_DONTWAIT);
    if (n < 0) {
      line.resize(old);
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return base::Errorf("pipe read: %s", std::strerror(errno));
    }
    line.resize(old + static_cast<size_t>(n));
    if (n == 0) {
      if (line.empty()) return base::Fail(platform::ErrPipeEOF);
      if (eofEndsLine && line.size() <= maxBytes) return line;
      if (eofEndsLine) break;
      return base::Errorf("pipe read: unexpected %w in a line", platform::ErrPipeEOF);
    }
    if (size_t nl = line.find('\n', old); nl != std::string::npos) {
      if (nl > maxBytes) break;
      // One line per connection: whatever follows the line feed is not read.
      line.resize(nl);
      return line;
    }
    if (line.size() > maxBytes) break;
  }
  return base::Errorf("%w (more than %d bytes)", platform::ErrPipeLineTooLong, maxBytes);
}

base::Status WriteBy(const platform::PipeConn& conn, std::string_view data, Deadline deadline) {
  size_t off = 0;
  while (off < data.size()) {
    if (auto st = waitReady(conn.Fd(), POLLOUT, deadline, "write"); !st) return st;
    ssize_t n = ::send(conn.Fd(), data.data() + off, data.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return base::Errorf("pipe write: %s", std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace tolvane::internal::pipesec
