// Named pipes between the libraries and the daemons. On Linux a pipe is a Unix domain
// socket in a per-user folder of mode 0700 ($XDG_RUNTIME_DIR/tolvane, else
// /tmp/tolvane-<uid>), the pipe's name being the socket's file name. The folder is the
// access control: it is checked (owner and mode) before every use. A listener also
// refuses clients of another uid (SO_PEERCRED); clients check the server with
// internal/pipesec's VerifyServer before they send anything.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/file.h"

namespace tolvane::platform {

inline const base::Error ErrPipeNotFound("pipe not found");
inline const base::Error ErrPipeBusy("pipe busy");
inline const base::Error ErrPipeInUse("pipe already has a server");
inline const base::Error ErrPipeClientRefused("pipe client refused");
inline const base::Error ErrPipeClosed("pipe listener closed");
inline const base::Error ErrPipeTimeout("pipe i/o timeout");
inline const base::Error ErrPipeEOF("EOF");
inline const base::Error ErrPipeLineTooLong("pipe line too long");
inline const base::Error ErrUnsafePipeDir("unsafe pipe folder");

// The Windows prefix of pipe names; Listen and DialPipe accept names with or without it.
inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

// "-" and the FNV-1a-64 hash, as 16 lower-case hex digits, of the real path of
// `folder` (as given when it does not resolve): the part of a daemon's pipe
// name that binds it to one configuration folder, however it is spelt. The
// PKCS#11 module computes the same.
std::string FolderPipeSuffix(const std::string& folder);

// The per-user pipe folder, without creating or checking it.
std::string PipeDirPath();
// Fails (wrapping ErrUnsafePipeDir) unless `dir` is a real folder (not a symbolic
// link) owned by the effective user with no access for group or other.
base::Status CheckPipeDir(const std::string& dir);
// The pipe folder, created with mode 0700 when missing, then checked.
base::Result<std::string> PipeDir();
// The socket file name of a pipe name: the part after "\\.\pipe\". Refuses empty
// names, ".", "..", '/' and NUL, and names too long for a socket address.
base::Result<std::string> PipeFileName(std::string_view name);
// PipeDir() + "/" + PipeFileName(name).
base::Result<std::string> PipePath(std::string_view name);

// The credentials the kernel recorded for the other end of a Unix socket: for a
// client, those of the server when it started listening; for a server, those of the
// client when it connected.
struct PeerCred {
  pid_t Pid = 0;
  uid_t Uid = 0;
  gid_t Gid = 0;
};
base::Result<PeerCred> PeerCredOf(int fd);

// One connection, client or server side. Use from one thread at a time.
class PipeConn {
 public:
  PipeConn() = default;
  PipeConn(PipeConn&&) noexcept = default;
  PipeConn& operator=(PipeConn&&) noexcept = default;

  // Takes a connected socket and reads its peer's credentials.
  static base::Result<PipeConn> FromSocket(base::File sock);

  int Fd() const { return sock_.fd(); }
  pid_t PeerPid() const { return peer_.Pid; }
  uid_t PeerUid() const { return peer_.Uid; }

  // Writes all of `data`.
  base::Status Write(base::ByteSpan data);
  base::Status Write(std::string_view data) { return Write(base::AsBytes(data)); }
  // Fills all of `buf`; ErrPipeEOF when the peer closed before the first byte,
  // "unexpected EOF" (wrapping ErrPipeEOF) when it closed part-way.
  base::Status Read(std::span<uint8_t> buf);
  // The next line without its "\n". A line longer than `maxBytes` fails with
  // ErrPipeLineTooLong before more than maxBytes+1 bytes are held.
  base::Result<std::string> ReadLine(size_t maxBytes);
  // Read and write time-outs (zero: none); an expired one fails with ErrPipeTimeout.
  base::Status SetTimeout(std::chrono::milliseconds timeout);
  // Ends the writing half; the peer reads EOF.
  base::Status CloseWrite();
  void Close() { sock_.reset(); }

 private:
  base::Result<size_t> recvSome(uint8_t* p, size_t n);

  base::File sock_;
  PeerCred peer_;
  std::string pending_;  // read ahead by ReadLine
};

// A listening pipe. The socket file is removed when the listener is destroyed.
class PipeListener {
 public:
  PipeListener(PipeListener&&) noexcept;
  PipeListener& operator=(PipeListener&&) noexcept;
  ~PipeListener();

  // Listens on the named pipe in the checked pipe folder. A second server of the same
  // name fails with ErrPipeInUse; a stale socket left by a dead server is replaced.
  static base::Result<PipeListener> Listen(std::string_view name);
  // Listens at a socket path whose folder the caller vouches for (tests, own folders).
  static base::Result<PipeListener> ListenAt(const std::string& socketPath);

  // Waits for the next client of the listener's own uid. A client of another uid is
  // disconnected and reported with ErrPipeClientRefused; Shutdown ends the wait with
  // ErrPipeClosed; an expired `timeout` gives ErrPipeTimeout.
  base::Result<PipeConn> Accept(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Wakes every Accept with ErrPipeClosed; safe from any thread.
  void Shutdown();

  const std::string& Path() const;

 private:
  struct State;
  explicit PipeListener(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Connects to the named pipe, waiting up to `timeout` while it is not there yet or
// busy (every server slot taken); then fails wrapping ErrPipeNotFound or ErrPipeBusy.
base::Result<PipeConn> DialPipe(std::string_view name, std::chrono::milliseconds timeout);
// The same at a socket path.
base::Result<PipeConn> DialPath(const std::string& socketPath, std::chrono::milliseconds timeout);

}  // namespace tolvane::platform
