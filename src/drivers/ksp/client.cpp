// The pipe client of the key storage provider daemon, also built into the
// provider library: one connection per call, the server checked before anything
// is written, and the registered daemon started when none answers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "drivers/ksp/ksp.h"
#include "internal/childproc/childproc.h"
#include "internal/pipesec/pipesec.h"
#include "internal/procinfo/mask.h"
#include "platform/proc.h"
#include "platform/registry.h"

extern char** environ;

namespace tolvane::drivers::ksp {

namespace pipesec = internal::pipesec;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Time limits for a busy pipe; a missing one ends a dial at once. After a start, rounds of up to
// 500 ms dialling and 200 ms pause repeat for about 10 seconds.
constexpr milliseconds kFirstDial{10000};
constexpr milliseconds kStartDial{500};
constexpr milliseconds kStartPause{200};
constexpr milliseconds kStartWait{10000};
constexpr milliseconds kProbeDial{500};
constexpr milliseconds kBusyPause{10};

// Guards the two strings below. They are written inside call_once and read after it returns, so
// concurrent calls need no further lock.
std::once_flag callerInfoOnce;
std::string callerExe;
std::string callerCmdLine;

// The process on whose behalf every request runs (inside the provider library:
// the signing tool), its secrets masked before the line leaves the process.
void initCallerInfo() {
  std::call_once(callerInfoOnce, [] {
    // A lookup that fails leaves its string empty, and the request then goes out without that
    // detail.
    if (auto exe = platform::ProcessImagePath(::getpid())) callerExe = *exe;
    if (auto args = platform::ProcessArgs(::getpid())) {
      callerCmdLine = base::JoinStrings(internal::procinfo::MaskSecretArgs(std::move(*args)), " ");
    }
  });
}

Request opRequest(std::string op) {
  Request r;
  r.Op = std::move(op);
  return r;
}

}  // namespace

// Resolves symbolic links, then walks from the program up to the root directory. For /opt/x/tool
// it checks that file, then /opt/x, /opt and /. The parents matter because whoever can write to a
// directory can replace what lies in it.
base::Status checkRootOwnedPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return base::Errorf("daemon path %q is not absolute", path);
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return base::Fail(base::PathErr("resolve", path, errno));
  // The resolved path is what runs; each of its parts must be beyond other users' reach.
  std::string real = resolved;
  for (std::string p = real;; p = base::DirName(p)) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return base::Fail(base::PathErr("stat", p, errno));
    // Just the first step is the program itself; the later ones are directories.
    if (p == real && !S_ISREG(st.st_mode)) return base::Errorf("daemon program %s is not a regular file", real);
    if (st.st_uid != 0) {
      return base::Errorf("daemon program %s: %s is owned by uid %d, not root", real, p,
                          static_cast<uint64_t>(st.st_uid));
    }
    // 022 covers the write bits of group and others: mode 0755 passes, while 0775 leaves 020 and
    // is refused.
    if ((st.st_mode & 022) != 0) {
      return base::Errorf("daemon program %s: %s is writable by others (mode %04o)", real, p,
                          static_cast<uint64_t>(st.st_mode & 07777));
    }
    // Leaves the loop after / itself has been checked; DirName of / would never get any further.
    if (p == "/") break;
  }
  return {};
}

// A missing key and a missing value both give the empty string, which startDaemonAndDial reports
// as not registered.
std::string daemonExePath() {
  auto key = platform::RegistryKey::Open(platform::Hive::LocalMachine, kProviderRegistryKey);
  if (!key) return "";
  auto v = key->GetString("TlDaemonExe");
  return v ? *v : "";
}

// Returns a connection only after the server's identity has been verified, so callers can write to
// it straight away. A failed check ends the dial without another attempt.
base::Result<platform::PipeConn> dialDaemon(milliseconds timeout) {
  std::string name = pipeName();
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    // One attempt at a time: a missing pipe ends the dial at once, only a busy
    // one is waited for.
    auto conn = platform::DialPipe(name, milliseconds(0));
    if (conn) {
      if (auto st = pipesec::VerifyServer(*conn); !st) return base::Errorf("ksp: daemon identity: %w", st.error());
      return conn;
    }
    if (!conn.error().Is(platform::ErrPipeBusy)) return base::Fail(conn.error());
    // Tested after an attempt, so even a zero timeout dials once.
    if (SteadyClock::now() >= deadline) return base::Errorf("dial pipe %s: %w", name, platform::ErrPipeTimeout);
    std::this_thread::sleep_for(kBusyPause);
  }
}

// Starts the registered program and dials until it answers. The path is checked before anything is
// started, and a refused path ends the call without a wait.
base::Result<platform::PipeConn> startDaemonAndDial() {
  std::string exe = daemonExePath();
  if (exe.empty()) return base::Fail("daemon executable path not registered");
  // The client runs inside other programs: it starts only a program that no
  // account but root could have put or changed there.
  if (auto st = checkRootOwnedPath(exe); !st) return base::Errorf("start daemon: %w", st.error());
  char resolved[PATH_MAX];
  if (!::realpath(exe.c_str(), resolved)) return base::Errorf("start daemon: %w", base::PathErr("resolve", exe, errno));
  if (auto st = internal::childproc::StartDetached(resolved, {"ksp", "daemon", "--idle", "5m"}); !st) {
    return base::Errorf("start daemon: %w", st.error());
  }
  const auto until = SteadyClock::now() + kStartWait;
  for (;;) {
    // A failed dial is not final here: a daemon that is still starting has no pipe yet, which ends
    // a dial at once.
    if (auto conn = dialDaemon(kStartDial)) return conn;
    // Looked at between rounds, so the total wait can run a little past the limit.
    if (SteadyClock::now() > until) break;
    std::this_thread::sleep_for(kStartPause);
  }
  return base::Fail("daemon did not start in time");
}

// Carries one request through connect, send, read and decode, and is shared by the client calls
// below. A failed first dial leads to one attempt at starting the daemon. The connection belongs
// to this call and closes when it returns.
base::Result<Response> roundTrip(Request req) {
  auto conn = dialDaemon(kFirstDial);
  if (!conn) {
    conn = startDaemonAndDial();
    if (!conn) return base::Errorf("ksp: connect to daemon: %w", conn.error());
  }
  // Set here for each request, so the client functions fill in only what belongs to their own
  // operation.
  req.Version = DaemonVersion;
  req.Home = homePipeSuffix();
  initCallerInfo();
  // Caller details already present in the request take precedence over those of this process.
  if (req.CallerExe.empty()) req.CallerExe = callerExe;
  if (req.CallerCmdLine.empty()) req.CallerCmdLine = callerCmdLine;

  // The daemon gives an operation 60 seconds; wait a little longer for its answer.
  const auto deadline = SteadyClock::now() + pipesec::kClientReplyWait;
  if (auto st = pipesec::WriteBy(*conn, EncodeRequest(req), deadline); !st) {
    return base::Errorf("ksp: send request: %w", st.error());
  }
  auto line = pipesec::ReadLineBy(*conn, deadline, pipesec::kMaxLineBytes, /*eofEndsLine=*/true);
  if (!line) return base::Errorf("ksp: read response: %w", line.error());
  auto resp = DecodeResponse(*line);
  // The raw line may hold a plaintext or a derived secret. It is wiped before the decode result is
  // looked at, so a line that fails to decode is wiped too.
  base::Cleanse(line->data(), line->size());
  if (!resp) return base::Errorf("ksp: decode response: %w", resp.error());
  // A failure reported by the daemon becomes an error here, so the client functions need not look
  // at the Error field.
  if (!resp->Error.empty()) return base::Errorf("ksp: daemon: %s", resp->Error);
  return resp;
}

base::Result<std::vector<KeyObject>> ClientListKeys(const std::string& keyring) {
  Request r = opRequest("list");
  r.Keyring = keyring;
  auto resp = roundTrip(std::move(r));
  if (!resp) return base::Fail(resp.error());
  return std::move(resp->Keys);
}

// An absent saltLen is passed on as absent rather than replaced by a number, so the choice is not
// made on this side.
base::Result<base::Bytes> ClientSign(const std::string& objID, SignAlgo algo, base::ByteSpan digest,
                                     std::optional<int64_t> saltLen, base::ByteSpan certSHA256) {
  Request r = opRequest("sign");
  r.ObjID = objID;
  r.Algo = algo;
  r.SaltLen = saltLen;
  r.CertSHA256.assign(certSHA256.begin(), certSHA256.end());
  r.Digest.assign(digest.begin(), digest.end());
  auto resp = roundTrip(std::move(r));
  if (!resp) return base::Fail(resp.error());
  return std::move(resp->Sig);
}

base::Result<base::Bytes> ClientDecrypt(const std::string& objID, base::ByteSpan ciphertext,
                                        const std::string& padding, const std::string& oaepHash) {
  Request r = opRequest("decrypt");
  r.ObjID = objID;
  r.Ciphertext.assign(ciphertext.begin(), ciphertext.end());
  r.Padding = padding;
  r.OAEPHash = oaepHash;
  auto resp = roundTrip(std::move(r));
  if (!resp) return base::Fail(resp.error());
  return std::move(resp->Plaintext);
}

// Sends the peer's public key and returns the secret from the response; the private key operation
// itself is left to the daemon.
base::Result<base::Bytes> ClientDeriveKey(const std::string& objID, base::ByteSpan peerPublicKey) {
  Request r = opRequest("derive");
  r.ObjID = objID;
  r.PeerPublicKey.assign(peerPublicKey.begin(), peerPublicKey.end());
  auto resp = roundTrip(std::move(r));
  if (!resp) return base::Fail(resp.error());
  return std::move(resp->DerivedSecret);
}

// Never starts the daemon. The probe connects, verifies the server and drops the connection; false
// also covers a failed identity check and a pipe still busy after 500 ms.
bool DaemonReachable() { return dialDaemon(kProbeDial).has_value(); }

}  // namespace tolvane::drivers::ksp
