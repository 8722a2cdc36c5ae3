// The main program's own client of the PKCS#11 daemon: one connection per call,
// the server checked before anything is written, and a daemon of this program
// started when none answers.
#include <unistd.h>

#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "drivers/pkcs11/daemon.h"
#include "internal/childproc/childproc.h"
#include "internal/pipesec/pipesec.h"
#include "internal/procinfo/mask.h"
#include "platform/proc.h"

namespace tolvane::drivers::pkcs11 {

namespace pipesec = internal::pipesec;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kDialLimit{5000};
constexpr milliseconds kBusyPause{10};
constexpr int kStartTries = 50;
constexpr milliseconds kStartPause{100};

std::once_flag callerInfoOnce;
std::string callerExe;
std::string callerCmdLine;

void initCallerInfo() {
  std::call_once(callerInfoOnce, [] {
    if (auto exe = platform::ProcessImagePath(::getpid())) callerExe = base::Utf8Sanitize(*exe);
    if (auto args = platform::ProcessArgs(::getpid())) {
      callerCmdLine = base::Utf8Sanitize(base::JoinStrings(internal::procinfo::MaskSecretArgs(std::move(*args)), " "));
    }
  });
}

base::Result<platform::PipeConn> dialOnce() {
  if (!clientSocketPathForTest.empty()) return platform::DialPath(clientSocketPathForTest, milliseconds(0));
  return platform::DialPipe(windowsPipeName(), milliseconds(0));
}

// A missing pipe fails at once; a busy one is tried again until the limit.
base::Result<platform::PipeConn> dialIPC() {
  const auto until = SteadyClock::now() + kDialLimit;
  for (;;) {
    auto conn = dialOnce();
    if (conn) {
      base::Status st = verifyServer ? verifyServer(*conn) : pipesec::VerifyServer(*conn);
      if (!st) return base::Errorf("pkcs11: daemon identity: %w", st.error());
      return conn;
    }
    if (!conn.error().Is(platform::ErrPipeBusy) || SteadyClock::now() >= until) return base::Fail(conn.error());
    std::this_thread::sleep_for(kBusyPause);
  }
}

}  // namespace

base::Status StopPipeDaemon(const std::string& name, std::string_view line) {
  auto dial = [&name] {
    return name.starts_with("/") ? platform::DialPath(name, milliseconds(0)) : platform::DialPipe(name, milliseconds(0));
  };
  auto conn = dial();
  if (!conn) return {};  // no daemon, or a stale socket nobody serves
  if (auto st = pipesec::VerifyServer(*conn); !st) return base::Errorf("stop daemon: daemon identity: %w", st.error());
  pid_t server = conn->PeerPid();
  const auto deadline = SteadyClock::now() + pipesec::kConnDeadline;
  if (auto st = pipesec::WriteBy(*conn, std::string(line) + "\n", deadline); !st) {
    return base::Errorf("stop daemon: write: %w", st.error());
  }
  (void)pipesec::ReadLineBy(*conn, deadline, pipesec::kMaxLineBytes, /*eofEndsLine=*/true);
  conn->Close();
  // The daemon removes its pipe once it stops accepting; until then a client
  // would wait in a queue nobody serves.
  const auto until = SteadyClock::now() + std::chrono::seconds(10);
  while (SteadyClock::now() < until) {
    auto again = dial();
    if (!again || again->PeerPid() != server) return {};
    again->Close();
    std::this_thread::sleep_for(kBusyPause);
  }
  return base::Errorf("stop daemon: the daemon (pid %d) still serves %s", static_cast<int64_t>(server), name);
}

base::Status StopDaemon() {
  Request r;
  r.Op = "shutdown";
  r.Version = DaemonVersion;
  std::string line = EncodeRequest(r);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return StopPipeDaemon(clientSocketPathForTest.empty() ? windowsPipeName() : clientSocketPathForTest, line);
}

base::Result<std::string> daemonProgram() {
  auto self = platform::ProcessImagePath(::getpid());
  if (!self) return base::ErrorfIs(base::ErrNotExist, "tolvane not found");
  // Only this program's own installation: a "tolvane" elsewhere on the search
  // path may be another version, whose daemon would stop after every call.
  std::string path = base::JoinPath(base::DirName(*self), "tolvane");
  if (::access(path.c_str(), X_OK) != 0) return base::ErrorfIs(base::ErrNotExist, "tolvane not found");
  return path;
}

base::Status startDaemon() {
  if (startDaemonForTest) return startDaemonForTest();
  auto prog = daemonProgram();
  if (!prog) return base::Fail(prog.error());
  return internal::childproc::StartDetached(*prog, {"pkcs11", "daemon", "--idle", "5m"});
}

base::Result<Response> Client::Call(Request req) const {
  auto conn = dialIPC();
  if (!conn) {
    base::Error dialErr = conn.error();
    if (auto st = startDaemon(); !st) return base::Errorf("pkcs11 client: %w (daemon start: %w)", dialErr, st.error());
    for (int i = 0; i < kStartTries; ++i) {
      std::this_thread::sleep_for(kStartPause);
      conn = dialIPC();
      if (conn) break;
    }
    if (!conn) return base::Errorf("pkcs11 client: daemon not reachable: %w", conn.error());
  }

  const auto deadline = SteadyClock::now() + pipesec::kConnDeadline;
  initCallerInfo();
  req.Version = DaemonVersion;
  if (req.CallerExe.empty()) req.CallerExe = callerExe;
  if (req.CallerCmdLine.empty()) req.CallerCmdLine = callerCmdLine;
  if (req.PID == 0) req.PID = static_cast<int64_t>(::getpid());

  if (auto st = pipesec::WriteBy(*conn, EncodeRequest(req), deadline); !st) {
    return base::Errorf("pkcs11 client: write: %w", st.error());
  }
  auto line = pipesec::ReadLineBy(*conn, deadline, pipesec::kMaxLineBytes, /*eofEndsLine=*/true);
  conn->Close();
  if (!line) return base::Fail("pkcs11 client: no response");
  auto resp = DecodeResponse(*line);
  // A decrypt reply holds a plaintext.
  base::Cleanse(line->data(), line->size());
  if (!resp) return base::Errorf("pkcs11 client: parse response: %w", resp.error());
  if (!resp->Error.empty()) return base::Errorf("pkcs11 daemon: %s", resp->Error);
  return resp;
}

}  // namespace tolvane::drivers::pkcs11
