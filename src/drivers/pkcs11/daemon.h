// The PKCS#11 pipe protocol between the module library (and the main program's
// own client) and the PKCS#11 daemon: the wire codec of Request and Response, the
// per-user pipe name, the daemon that serves a Driver on it, and the client that
// reaches the daemon, starting it when none answers.
//
// A connection carries request lines, each answered by one reply line before
// the next is read: compact JSON objects and a line feed, at most 10 MiB, each
// request within 60 seconds, and a connection left idle for 60 seconds is
// closed. The module keeps its connections open across calls; the program's
// own client sends one request per connection.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "config/config.h"
#include "platform/pipe.h"
#include "drivers/pkcs11/pkcs11.h"
#include "keyring/keyring.h"
#include "version/version.h"

namespace tolvane::drivers::pkcs11 {

// The release version the daemon answers with and the client sends; the command
// group fills it from the program version when it is empty.
inline std::string DaemonVersion = std::string(version::Version);

// ---- Wire codec

// Keys in the protocol's order, compactly, each field only when it is set ("op"
// always); byte fields padded standard base64; a line feed at the end.
std::string EncodeRequest(const Request& r);
std::string EncodeResponse(const Response& r);
// Keys in any order, unknown keys ignored, absent keys and null zero. Text that is
// not a JSON object (or null), a value of the wrong type, a negative or fractional
// number in an unsigned field, or bad base64 fail.
[[nodiscard]] base::Result<Request> DecodeRequest(std::string_view line);
[[nodiscard]] base::Result<Response> DecodeResponse(std::string_view line);

// True when both versions are set and differ after one leading "v" is dropped.
bool staleDaemon(std::string_view client, std::string_view daemon);

// ---- Pipe name

// platform::FolderPipeSuffix of the configuration folder in use (TOLVANE_HOME,
// else the user's configuration folder); the module computes the same.
std::string homePipeSuffix();
// "\\.\pipe\tolvane-pkcs11-" + the user's SID (else USERNAME, else "default") + homePipeSuffix().
std::string windowsPipeName();

// ---- Daemon

struct DaemonOptions {
  // Serve at this socket path instead of the pipe name (tests).
  std::string SocketPath;
  // What one request may take: reading, serving and writing; also how long a
  // connection may wait for its next request.
  std::chrono::milliseconds ConnDeadline{std::chrono::seconds(60)};
  // How long the shutdown waits for requests in progress before it closes the
  // providers anyway.
  std::chrono::milliseconds DrainLimit{std::chrono::seconds(65)};
  // Builds a keyring's provider (default: krconfig::Build without a trust prompt).
  std::function<base::Result<std::shared_ptr<keyring::Provider>>(const config::KeyringConfig&)> Build;
  // Whether a session's owner process is still running (default processAlive).
  std::function<bool(int64_t pid)> Alive;
};

// Serves every configured keyring as one slot (slot i = the keyring's position in
// the list) until the idle watcher, a client of another version, the end of `ctx`
// or an accept failure stops it; then waits (bounded) for the requests in
// progress and closes the providers. Errors: "pkcs11 daemon: list keyrings: %w",
// "pkcs11 daemon: %w" when the pipe cannot be created. `idle` of zero or less:
// never stop for idleness.
[[nodiscard]] base::Status RunDaemon(const base::Context& ctx, base::Duration idle);
[[nodiscard]] base::Status RunDaemon(const base::Context& ctx, base::Duration idle, const DaemonOptions& opts);

// True when no session is open and strictly more than `idle` has passed since the last request.
bool idleExitDecision(size_t openSessions, base::Duration sinceLastRequest, base::Duration idle);
// The idle watcher's sleep: half the idle time, at most 30 seconds.
base::Duration idleInterval(base::Duration idle);
// Not alive for pid <= 0 or a process that has ended (a zombie counts as ended).
bool processAlive(int64_t pid);

// The application behind a connection, from the kernel's record of the peer: its
// executable, and its command line with secret option values masked. Claims of
// the request are kept only where they agree with these.
keyring::CallerInfo callerFromPeer(pid_t peer, const Request& req);
// The same with the peer's record read already.
keyring::CallerInfo callerFromPeer(keyring::CallerInfo peer, const Request& req);

// ---- Client

// One request per call on its own connection, the daemon started when none answers.
class Client {
 public:
  // The reply; a reply that carries "error" is the error "pkcs11 daemon: %s".
  [[nodiscard]] base::Result<Response> Call(Request req) const;
};

// The server check of every new connection (tests replace it).
inline std::function<base::Status(const platform::PipeConn&)> verifyServer;

// Asks the daemon of the pipe `name` (one of this user's) to stop, and waits
// (bounded) until nothing serves the pipe, so that the next client starts a
// daemon that reads the configuration anew. Nothing running: nothing to do.
// `line` is the stop request of the daemon's protocol.
[[nodiscard]] base::Status StopPipeDaemon(const std::string& name, std::string_view line);
// The PKCS#11 daemon of this home (or the test's socket path).
[[nodiscard]] base::Status StopDaemon();

// The program the client starts: "tolvane" beside this process's executable
// (which is that program itself when the client runs in it); never one from PATH.
[[nodiscard]] base::Result<std::string> daemonProgram();
// Starts `pkcs11 daemon --idle 5m` of daemonProgram(), detached, without waiting.
[[nodiscard]] base::Status startDaemon();
// Tests point the client at a socket path and at a start function.
inline std::string clientSocketPathForTest;
inline std::function<base::Status()> startDaemonForTest;

}  // namespace tolvane::drivers::pkcs11
