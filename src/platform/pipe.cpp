/*
 * Carries byte streams between processes of one user over Unix sockets, and makes sure a name has
 * one live server. Both sides turn a name into a path through PipePath, which checks the folder
 * each time; ListenAt and DialPath then work on that path. A listener takes the lock file before
 * it touches the socket file and holds it until the socket file is gone. Accept and DialPath both
 * end in PipeConn::FromSocket, so a connection carries its peer's credentials from the start.
 * Within a PipeConn, ReadLine may read past its line, and both it and Read take from that leftover
 * before the socket.
 */
#include "platform/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/env.h"
#include "base/format.h"
#include "platform/filelock.h"

namespace tolvane::platform {

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

std::string errnoText(int e) { return std::strerror(e); }

base::Result<sockaddr_un> socketAddr(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The size test keeps one byte of sun_path for the terminating zero, which the zeroed `addr`
  // supplies: with 108 bytes, a path of 107 fits and one of 108 does not.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return base::Errorf("pipe: socket path %q is too long", path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

base::Result<base::File> newSocket(bool nonBlocking) {
  int type = SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0);
  int fd = ::socket(AF_UNIX, type, 0);
  if (fd < 0) return base::Errorf("pipe: socket: %s", errnoText(errno));
  return base::File(fd);
}

// Clears O_NONBLOCK and keeps the other flags. A connection left non-blocking would answer EAGAIN
// whenever no data is waiting, which PipeConn reports as ErrPipeTimeout.
base::Status setBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
    return base::Errorf("pipe: fcntl: %s", errnoText(errno));
  }
  return {};
}

}  // namespace

// ---- folder and names ----

std::string FolderPipeSuffix(const std::string& folder) {
  char real[PATH_MAX];
  // Resolving first gives one hash for a folder reached through a symbolic link, a relative path
  // or a trailing slash. An empty `folder` does not resolve and has no bytes to mix in, so the
  // result is the start value itself, "-cbf29ce484222325".
  std::string name = ::realpath(folder.c_str(), real) != nullptr ? std::string(real) : folder;
  uint64_t h = 0xcbf29ce484222325ULL;
  // Bytes are taken as unsigned: a signed char of 0x80 or more would sign-extend and flip the
  // upper bits of `h`. The multiplication wraps modulo 2^64.
  for (unsigned char c : name) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  // Needs 18 bytes: the dash, 16 digits and the terminating zero.
  char buf[24];
  std::snprintf(buf, sizeof(buf), "-%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string PipeDirPath() {
  std::string rt = base::Getenv("XDG_RUNTIME_DIR");
  if (!rt.empty()) return rt + "/tolvane";
  return base::Sprintf("/tmp/tolvane-%d", static_cast<uint64_t>(geteuid()));
}

base::Status CheckPipeDir(const std::string& dir) {
  struct stat st {};
  // lstat rather than stat, so a symbolic link is judged as a link and fails the folder test even
  // when its target would pass.
  if (lstat(dir.c_str(), &st) != 0) return base::Fail(base::PathErr("lstat", dir, errno));
  if (!S_ISDIR(st.st_mode)) {
    return base::Errorf("%w: %s is not a folder", ErrUnsafePipeDir, dir);
  }
  if (st.st_uid != geteuid()) {
    return base::Errorf("%w: %s is owned by uid %d, not the current user %d", ErrUnsafePipeDir, dir,
                        static_cast<uint64_t>(st.st_uid), static_cast<uint64_t>(geteuid()));
  }
  // The folder is the pipes' only access control: no other account may list,
  // reach or replace the sockets in it.
  if ((st.st_mode & 077) != 0) {
    return base::Errorf("%w: %s has mode %04o; it must be 0700 (chmod 700 %s)", ErrUnsafePipeDir, dir,
                        static_cast<uint64_t>(st.st_mode & 07777), dir);
  }
  return {};
}

base::Result<std::string> PipeDir() {
  std::string dir = PipeDirPath();
  // An existing entry is accepted here, whatever it is, because CheckPipeDir judges it next.
  // Parent folders are not created, so a missing runtime directory fails with the mkdir error.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::PathErr("mkdir", dir, errno));
  }
  if (auto st = CheckPipeDir(dir); !st) return base::Fail(st.error());
  return dir;
}

base::Result<std::string> PipeFileName(std::string_view name) {
  // The prefix goes first, so the checks below see the bare name: "\\.\pipe\.." is refused as
  // "..". Without the '/' and ".." checks a name could lead out of the checked folder.
  if (name.starts_with(kPipePrefix)) name.remove_prefix(kPipePrefix.size());
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return base::Errorf("pipe: invalid pipe name %q", name);
  }
  // Leave room for the folder in the 108-byte socket address.
  if (name.size() > 64) return base::Errorf("pipe: pipe name %q is too long", name);
  return std::string(name);
}

base::Result<std::string> PipePath(std::string_view name) {
  auto file = PipeFileName(name);
  if (!file) return base::Fail(file.error());
  auto dir = PipeDir();
  if (!dir) return base::Fail(dir.error());
  return *dir + "/" + *file;
}

base::Result<PeerCred> PeerCredOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::Errorf("SO_PEERCRED: %s", errnoText(errno));
  }
  return PeerCred{cred.pid, cred.uid, cred.gid};
}

// ---- connections ----

base::Result<PipeConn> PipeConn::FromSocket(base::File sock) {
  // `sock` is owned by this function, so a failure to read the credentials closes the connection.
  auto cred = PeerCredOf(sock.fd());
  if (!cred) return base::Errorf("pipe: %w", cred.error());
  PipeConn c;
  c.sock_ = std::move(sock);
  c.peer_ = *cred;
  return c;
}

base::Status PipeConn::Write(base::ByteSpan data) {
  if (!sock_.valid()) return base::Fail(ErrPipeClosed);
  size_t off = 0;
  while (off < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an EPIPE error instead of a SIGPIPE that would end the process. After an error an
    // unknown part of `data` may already be with the peer.
    ssize_t n = ::send(sock_.fd(), data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return base::Errorf("pipe write: %w", ErrPipeTimeout);
      return base::Errorf("pipe write: %s", errnoText(errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// One successful recv, retried when a signal interrupts it. A result of 0 means the peer closed,
// as long as `n` is not 0; Read and ReadLine ask for at least one byte.
base::Result<size_t> PipeConn::recvSome(uint8_t* p, size_t n) {
  if (!sock_.valid()) return base::Fail(ErrPipeClosed);
  for (;;) {
    ssize_t got = ::recv(sock_.fd(), p, n, 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return base::Errorf("pipe read: %w", ErrPipeTimeout);
    return base::Errorf("pipe read: %s", errnoText(errno));
  }
}

base::Status PipeConn::Read(std::span<uint8_t> buf) {
  // Bytes that ReadLine read ahead come first; going straight to the socket would lose them and
  // put the stream out of order.
  size_t off = std::min(pending_.size(), buf.size());
  std::memcpy(buf.data(), pending_.data(), off);
  pending_.erase(0, off);
  while (off < buf.size()) {
    auto n = recvSome(buf.data() + off, buf.size() - off);
    if (!n) return base::Fail(n.error());
    if (*n == 0) {
      if (off == 0) return base::Fail(ErrPipeEOF);
      return base::Errorf("pipe read: unexpected %w after %d of %d bytes", ErrPipeEOF, off, buf.size());
    }
    off += *n;
  }
  return {};
}

base::Result<std::string> PipeConn::ReadLine(size_t maxBytes) {
  size_t scanned = 0;
  for (;;) {
    // `scanned` skips bytes already searched, so a long line arriving in small pieces is not
    // searched from its start each time.
    size_t nl = pending_.find('\n', scanned);
    if (nl != std::string::npos) {
      // Possible when an earlier call with a larger limit left a long line in `pending_`.
      if (nl > maxBytes) break;
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    scanned = pending_.size();
    if (pending_.size() > maxBytes) break;
    // Never hold more than maxBytes+1 bytes: enough to see the line is too long.
    size_t room = maxBytes - pending_.size();
    // With maxBytes 8 and nothing pending, room is 8 and at most 9 bytes are asked for; nine bytes
    // without a newline prove the line too long. Comparing with 4096 first also keeps room + 1
    // from wrapping to 0 when maxBytes is SIZE_MAX.
    size_t want = room >= 4096 ? 4096 : room + 1;
    uint8_t chunk[4096];
    auto n = recvSome(chunk, want);
    if (!n) return base::Fail(n.error());
    if (*n == 0) {
      if (pending_.empty()) return base::Fail(ErrPipeEOF);
      return base::Errorf("pipe read: unexpected %w in a line", ErrPipeEOF);
    }
    pending_.append(reinterpret_cast<const char*>(chunk), *n);
  }
  pending_.clear();
  return base::Errorf("%w (more than %d bytes)", ErrPipeLineTooLong, maxBytes);
}

base::Status PipeConn::SetTimeout(milliseconds timeout) {
  timeval tv{};
  if (timeout.count() > 0) {
    // 1500 ms becomes 1 s and 500000 us. Zero or a negative value leaves `tv` at zero, which the
    // kernel takes as no time-out. The limit applies to each recv or send, not to a whole Read or
    // Write.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  }
  if (setsockopt(sock_.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0 ||
      setsockopt(sock_.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
    return base::Errorf("pipe: set time-out: %s", errnoText(errno));
  }
  return {};
}

base::Status PipeConn::CloseWrite() {
  if (::shutdown(sock_.fd(), SHUT_WR) != 0) return base::Errorf("pipe: shutdown: %s", errnoText(errno));
  return {};
}

// ---- listener ----

struct PipeListener::State {
  // The destructor body runs before the members are destroyed, so the socket file is unlinked
  // while the lock is still held. In the other order a new server could bind in between and have
  // its fresh socket removed.
  std::string path;
  base::File lockFile;
  std::optional<FirstByteLock> lock;  // destroyed before lockFile closes
  base::File sock;
  base::File wake;  // eventfd written by Shutdown
  uid_t uid = 0;
  std::atomic<bool> closed{false};

  ~State() {
    // Only the lock holder may remove the socket: it is ours.
    if (sock.valid()) ::unlink(path.c_str());
  }
};

PipeListener::PipeListener(std::unique_ptr<State> s) : s_(std::move(s)) {}
PipeListener::PipeListener(PipeListener&&) noexcept = default;
PipeListener& PipeListener::operator=(PipeListener&&) noexcept = default;
PipeListener::~PipeListener() = default;

const std::string& PipeListener::Path() const { return s_->path; }

base::Result<PipeListener> PipeListener::Listen(std::string_view name) {
  auto path = PipePath(name);
  if (!path) return base::Errorf("listen on pipe: %w", path.error());
  return ListenAt(*path);
}

base::Result<PipeListener> PipeListener::ListenAt(const std::string& socketPath) {
  auto addr = socketAddr(socketPath);
  if (!addr) return base::Fail(addr.error());
  auto st = std::make_unique<State>();
  st->path = socketPath;
  st->uid = geteuid();

  // The lock file says whether a server is alive, so a stale socket can be replaced
  // without racing another server starting at the same time.
  std::string lockPath = socketPath + ".lock";
  // The lock file stays on disk afterwards. Removing it would let two servers lock different files
  // under the same name. O_NOFOLLOW refuses a symbolic link in its place.
  auto lf = base::File::Open(lockPath, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!lf) return base::Errorf("listen on pipe: %w", lf.error());
  st->lockFile = std::move(*lf);
  // On failure `st->sock` is not yet set, so destroying `st` leaves the running server's socket
  // file alone.
  auto lock = FirstByteLock::TryAcquire(st->lockFile.fd());
  if (!lock) {
    if (lock.error().Is(ErrLockBusy)) return base::Errorf("listen on pipe %s: %w", socketPath, ErrPipeInUse);
    return base::Errorf("listen on pipe %s: %w", socketPath, lock.error());
  }
  st->lock.emplace(std::move(*lock));

  struct stat old {};
  // Holding the lock means no live server owns this socket, so it is a leftover, and bind would
  // fail with EADDRINUSE while it exists. Anything but a socket is kept and reported.
  if (lstat(socketPath.c_str(), &old) == 0) {
    if (!S_ISSOCK(old.st_mode)) {
      return base::Errorf("listen on pipe: %s exists and is not a socket", socketPath);
    }
    if (::unlink(socketPath.c_str()) != 0) return base::Fail(base::PathErr("remove", socketPath, errno));
  }

  auto sock = newSocket(false);
  if (!sock) return base::Fail(sock.error());
  if (::bind(sock->fd(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return base::Fail(base::PathErr("bind", socketPath, errno));
  }
  st->sock = std::move(*sock);  // from here on the destructor removes the file
  // bind creates the file with a mode that depends on the umask. Setting it before listen means no
  // client can connect under the wider mode, as a socket that does not listen yet refuses
  // connections.
  if (::chmod(socketPath.c_str(), 0600) != 0) return base::Fail(base::PathErr("chmod", socketPath, errno));
  if (::listen(st->sock.fd(), SOMAXCONN) != 0) return base::Fail(base::PathErr("listen", socketPath, errno));

  int ev = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ev < 0) return base::Errorf("listen on pipe: eventfd: %s", errnoText(errno));
  st->wake = base::File(ev);
  return PipeListener(std::move(st));
}

void PipeListener::Shutdown() {
  if (!s_) return;
  // The flag is set before the write, so an Accept woken by the eventfd finds it true. Nothing
  // reads the eventfd afterwards; it stays readable and also wakes other threads waiting in poll.
  s_->closed = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(s_->wake.fd(), &one, sizeof(one));
}

base::Result<PipeConn> PipeListener::Accept(std::optional<milliseconds> timeout) {
  if (!s_ || s_->closed) return base::Fail(ErrPipeClosed);
  // One deadline covers the whole call, so interrupted or repeated polls do not extend the wait.
  // Without a timeout the value is unused and poll waits with -1.
  auto deadline = SteadyClock::now() + timeout.value_or(milliseconds(0));
  for (;;) {
    int waitMs = -1;
    if (timeout) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now()).count();
      if (left <= 0) return base::Errorf("accept on pipe: %w", ErrPipeTimeout);
      // poll takes an int. The cap is about 12 days; a longer wait polls again with the time left
      // recomputed.
      waitMs = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd fds[2] = {{s_->sock.fd(), POLLIN, 0}, {s_->wake.fd(), POLLIN, 0}};
    int rc = ::poll(fds, 2, waitMs);
    if (s_->closed) return base::Fail(ErrPipeClosed);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("accept on pipe: poll: %s", errnoText(errno));
    }
    // After a poll time-out the loop goes round once more, and the deadline test at its top
    // reports ErrPipeTimeout.
    if (rc == 0 || !(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(s_->sock.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // ECONNABORTED means the client left before it was accepted, which is no reason to end the
      // wait.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return base::Errorf("accept on pipe: %s", errnoText(errno));
    }
    auto conn = PipeConn::FromSocket(base::File(fd));
    if (!conn) return base::Fail(conn.error());
    // Only the pipe's own user may talk to its server (no other account, root included).
    if (conn->PeerUid() != s_->uid) {
      // Returning here destroys `conn`, which closes the connection before a byte is read or
      // written. The listener itself stays open for the next Accept.
      return base::Errorf("%w: uid %d (pid %d) is not the current user %d", ErrPipeClientRefused,
                          static_cast<uint64_t>(conn->PeerUid()), static_cast<int64_t>(conn->PeerPid()),
                          static_cast<uint64_t>(s_->uid));
    }
    return conn;
  }
}

// ---- clients ----

base::Result<PipeConn> DialPath(const std::string& socketPath, milliseconds timeout) {
  auto addr = socketAddr(socketPath);
  if (!addr) return base::Fail(addr.error());
  // The deadline is tested after an attempt, not before, so a timeout of 0 still makes one try.
  auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    // Non-blocking, so a full backlog answers EAGAIN (busy) instead of blocking.
    auto sock = newSocket(true);
    if (!sock) return base::Fail(sock.error());
    int rc;
    do {
      rc = ::connect(sock->fd(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      if (auto st = setBlocking(sock->fd()); !st) return base::Fail(st.error());
      return PipeConn::FromSocket(std::move(*sock));
    }
    int e = errno;
    const base::Error* why = nullptr;
    if (e == ENOENT || e == ECONNREFUSED) {
      // ENOENT: no socket file. ECONNREFUSED: the file exists but nobody listens on it, which is
      // also the short state between bind and listen in ListenAt.
      why = &ErrPipeNotFound;  // not created yet, or a stale socket without a server
    } else if (e == EAGAIN) {
      why = &ErrPipeBusy;
    } else {
      return base::Fail(base::PathErr("dial pipe", socketPath, e));
    }
    auto left = deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) return base::Errorf("dial pipe %s: %w", socketPath, *why);
    // Sleeps 20 ms, or less when less is left: with 5 ms to go it waits 5 ms and makes a final
    // attempt.
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(left, milliseconds(20)));
  }
}

base::Result<PipeConn> DialPipe(std::string_view name, milliseconds timeout) {
  auto path = PipePath(name);
  if (!path) return base::Errorf("dial pipe: %w", path.error());
  return DialPath(*path, timeout);
}

}  // namespace tolvane::platform
