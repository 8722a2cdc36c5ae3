// The PKCS#11 daemon: every configured keyring one slot of a Driver, served on
// the per-user pipe, one request line and one reply line per connection.
#include <signal.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "drivers/pkcs11/daemon.h"
#include "internal/pipesec/pipesec.h"
#include "internal/procinfo/mask.h"
#include "keyring/krconfig/krconfig.h"
#include "platform/proc.h"
#include "trace/trace.h"

namespace tolvane::drivers::pkcs11 {

namespace pipesec = internal::pipesec;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Counts a request in progress, so the shutdown can wait for it.
class Running {
 public:
  Running(std::mutex& mu, std::condition_variable& cv, int& n, const bool& stopping)
      : mu_(mu), cv_(cv), n_(n), stopping_(stopping) {
    std::lock_guard l(mu_);
    ++n_;
  }
  ~Running() {
    bool wake;
    {
      std::lock_guard l(mu_);
      // Only the shutdown waits for the count; waking the idle watcher on
      // every request would cost each a context switch.
      wake = --n_ == 0 && stopping_;
    }
    if (wake) cv_.notify_all();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  std::mutex& mu_;
  std::condition_variable& cv_;
  int& n_;
  const bool& stopping_;
};

base::Result<std::shared_ptr<keyring::Provider>> buildDefault(const config::KeyringConfig& cfg) {
  auto p = keyring::krconfig::Build(cfg);
  if (!p) return base::Fail(p.error());
  return std::shared_ptr<keyring::Provider>(std::move(*p));
}

// A decrypt reply carries a plaintext (often a wrapped key): the line is built in
// one buffer of the right size so no copy is left behind uncleansed.
std::string encodeSecretReply(Response& resp) {
  base::Bytes plain = std::move(resp.Signature);
  resp.Signature.clear();
  std::string head = EncodeResponse(resp);  // ends in "}\n"
  std::string b64 = base::Base64Encode(plain);
  base::Cleanse(plain.data(), plain.size());
  std::string out;
  constexpr std::string_view kKey = "\"signature\":\"";
  out.reserve(head.size() + kKey.size() + b64.size() + 3);
  out.append(head, 0, head.size() - 2);
  if (out.size() > 1) out += ',';
  out += kKey;
  out += b64;
  out += "\"}\n";
  base::Cleanse(b64.data(), b64.size());
  return out;
}

// The epoch of this daemon's handles: one more than the last daemon's on this
// pipe (the listener's lock makes this daemon the only one reading and writing
// it), a random one when none is recorded. Numbers of an earlier daemon then
// never name a session or object of this one.
uint32_t nextEpoch(const std::string& socketPath) {
  std::string path = socketPath + ".epoch";
  uint32_t epoch = 0;
  {
    std::ifstream in(path);
    uint64_t last = 0;
    if (in >> last) epoch = static_cast<uint32_t>(last + 1) & 0x7fffffffu;
  }
  if (epoch == 0) {
    uint32_t r = 0;
    if (::getrandom(&r, sizeof(r), 0) != sizeof(r)) r = static_cast<uint32_t>(::getpid()) * 2654435761u;
    epoch = (r & 0x7fffffffu) | 1u;
  }
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << epoch << "\n";
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
  return epoch;
}

// What a non-blocking read found on a connection.
enum class gathered { Line, More, Closed, TooLong };

// Reads what the connection holds now, without waiting, onto `buf`. Line: buf
// is the request line (without its line feed; what followed it is dropped, one
// line per turn) or, at the end of the stream, what came before it. More: no
// line feed yet. Only a connection with its whole line is given a worker, so a
// host that sends half a line holds a descriptor and no thread.
gathered gatherLine(const platform::PipeConn& conn, std::string& buf) {
  char chunk[65536];
  for (;;) {
    ssize_t n;
    do {
      n = ::recv(conn.Fd(), chunk, sizeof(chunk), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return buf.empty() ? gathered::Closed : gathered::Line;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? gathered::More : gathered::Closed;
    std::string_view got(chunk, static_cast<size_t>(n));
    if (size_t nl = got.find('\n'); nl != std::string_view::npos) {
      if (buf.size() + nl > pipesec::kMaxLineBytes) return gathered::TooLong;
      buf.append(got.substr(0, nl));
      return gathered::Line;
    }
    if (buf.size() + got.size() > pipesec::kMaxLineBytes) return gathered::TooLong;
    buf.append(got);
  }
}

// The reply, sent at once when the socket takes it whole (as it does a short
// line), else as pipesec::WriteBy sends it.
base::Status writeReply(const platform::PipeConn& conn, std::string_view data, SteadyClock::time_point deadline) {
  // Past the deadline nothing is sent: WriteBy says so.
  if (SteadyClock::now() >= deadline) return pipesec::WriteBy(conn, data, deadline);
  ssize_t n;
  do {
    n = ::send(conn.Fd(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(data.size())) return {};
  if (n > 0) data.remove_prefix(static_cast<size_t>(n));
  return pipesec::WriteBy(conn, data, deadline);
}

}  // namespace

bool idleExitDecision(size_t openSessions, base::Duration sinceLastRequest, base::Duration idle) {
  return openSessions == 0 && sinceLastRequest > idle;
}

base::Duration idleInterval(base::Duration idle) {
  base::Duration half = idle / 2;
  return std::min<base::Duration>(half, std::chrono::seconds(30));
}

bool processAlive(int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  // An ended child of another process lingers as a zombie until it is reaped.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  return line[close + 2] != 'Z' && line[close + 2] != 'X';
}

keyring::CallerInfo callerFromPeer(pid_t peer, const Request& req) {
  keyring::CallerInfo c;
  if (peer <= 0) return c;
  if (auto exe = platform::ProcessImagePath(peer)) c.Executable = base::Utf8Sanitize(*exe);
  if (auto args = platform::ProcessArgs(peer)) {
    c.CommandLine = base::Utf8Sanitize(base::JoinStrings(internal::procinfo::MaskSecretArgs(std::move(*args)), " "));
  }
  return callerFromPeer(c, req);
}

keyring::CallerInfo callerFromPeer(keyring::CallerInfo c, const Request& req) {
  // What the request claims is kept only where it agrees with the kernel's record;
  // anything else names another application than the one asking.
  if (!req.CallerExe.empty() && req.CallerExe == c.Executable) c.Executable = req.CallerExe;
  if (!req.CallerCmdLine.empty() && req.CallerCmdLine == c.CommandLine) c.CommandLine = req.CallerCmdLine;
  return c;
}

namespace {
constexpr int kMaxWorkers = 32;
constexpr int kLingerMs = 2;
// A host signing in a loop has its next line here within tens of microseconds
// of the reply: a worker watches for it that long before it sleeps, as long
// as few do (with many hosts the processors are theirs).
constexpr auto kSpin = std::chrono::microseconds(100);
constexpr int kMaxSpinning = 2;
}  // namespace

struct daemonState : std::enable_shared_from_this<daemonState> {
  Driver driver;
  base::Duration idle{0};
  DaemonOptions opts;
  base::Context ctx = base::Context::Background();
  std::string home = homePipeSuffix();  // the configuration folder served

  std::mutex mu;  // guards lastReq
  SteadyClock::time_point lastReq = SteadyClock::now();

  std::mutex lnMu;  // guards ln, which RunDaemon owns
  platform::PipeListener* ln = nullptr;

  std::mutex runMu;  // guards active and stopping
  std::condition_variable runCv;
  int active = 0;
  bool stopping = false;

  void stopListening() {
    std::lock_guard l(lnMu);
    if (ln) ln->Shutdown();
  }
  // Serves a connection whose request `line` has come whole, and its next
  // lines while they come at once; then hands it back to the poller.
  void handleConn(platform::PipeConn conn, std::string line);
  // One request and its reply; false when the connection is to close.
  bool serveLine(const platform::PipeConn& conn, std::string line, std::optional<keyring::CallerInfo>& peerCaller);

  // Connections wait for their request without a thread of their own: one
  // thread polls them all, and a bounded set of workers serves those whose
  // request has begun to arrive. Many hosts at once cost descriptors, not threads.
  std::atomic<int> spinning{0};  // workers watching their connection for its next line

  std::mutex qMu;  // guards everything below
  std::condition_variable qCv;
  struct waitingConn {
    platform::PipeConn conn;
    SteadyClock::time_point since;
    std::string buf;  // the part of its request line that has come
  };
  std::vector<waitingConn> arrived;                              // for the poller
  std::deque<std::pair<platform::PipeConn, std::string>> ready;  // whole lines, for the workers
  int workers = 0, idleWorkers = 0;
  bool qStop = false;
  // Joined before RunDaemon returns: no thread of the daemon outlives it.
  std::vector<std::thread> workerThreads;
  base::File wake;  // eventfd: a new connection for the poller, or the stop
  void enqueue(platform::PipeConn conn, std::string buf = "");
  void pollLoop();
  void workLoop();
  void stopQueues();
  Response dispatch(const base::Context& opCtx, const Request& req, int64_t peer);
  std::optional<Response> refuse(const Request& req, int64_t peer) const;
  void idleLoop();
};

namespace {

Response failure(std::string text, uint64_t code) {
  Response r;
  r.Error = std::move(text);
  r.Code = code;
  return r;
}

// The PSS parameters of an init request; none when it carries none.
base::Result<std::optional<PSSParams>> pssOf(const Request& req) {
  if (req.PSSHashAlg == 0) return std::optional<PSSParams>();
  crypto::Hash h = crypto::Hash::None;
  switch (req.PSSHashAlg) {
    case CKM_SHA_1: h = crypto::Hash::SHA1; break;
    case CKM_SHA224: h = crypto::Hash::SHA224; break;
    case CKM_SHA256: h = crypto::Hash::SHA256; break;
    case CKM_SHA384: h = crypto::Hash::SHA384; break;
    case CKM_SHA512: h = crypto::Hash::SHA512; break;
    default: return base::Errorf("PSS hash 0x%x: %w", req.PSSHashAlg, ErrMechanismParamInvalid);
  }
  if (req.PSSSaltLen > UINT32_MAX) return base::Errorf("PSS salt length: %w", ErrMechanismParamInvalid);
  return std::optional<PSSParams>(PSSParams{h, static_cast<uint32_t>(req.PSSSaltLen)});
}

// What a request names that is checked before its operation runs.
enum opTakes : unsigned {
  kTakesSlot = 1u << 0,     // a slot this daemon lists
  kTakesSession = 1u << 1,  // a session the caller may use
  kTakesObject = 1u << 2,   // an object handle known in that session
  kTakesKey = 1u << 3,      // a key handle known in that session
  kContinues = 1u << 4,     // a step of an operation an init set up
};

using opHandler = Response (*)(daemonState& d, const base::Context& ctx, const Request& req, int64_t peer);

struct opEntry {
  std::string_view name;
  unsigned takes;
  opHandler run;
};

uint64_t codeOf(std::string_view op, const base::Error& e);

// The answer of a failed operation: its error alone.
Response failed(const Request& req, const base::Error& e) { return failure(e.Message(), codeOf(req.Op, e)); }
Response answer(const Request& req, const base::Status& st) { return st ? Response() : failed(req, st.error()); }
Response signature(const Request& req, base::Result<base::Bytes> sig) {
  if (!sig) return failed(req, sig.error());
  Response r;
  r.Signature = std::move(*sig);
  return r;
}

Response opInit(daemonState& d, const base::Context&, const Request& req, int64_t) {
  if (!req.Home.empty() && req.Home != d.home) {
    // Another configuration folder's host: its keyrings are not these.
    return failure("this daemon serves another configuration folder", CKR_DEVICE_ERROR);
  }
  Response r;
  r.Slots = d.driver.GetSlotList();
  return r;
}

Response opTokenInfo(daemonState& d, const base::Context&, const Request& req, int64_t) {
  TokenInfo ti = d.driver.GetTokenInfo(req.SlotID);
  Response r;
  r.Label = ti.Label;
  r.Model = ti.Model;
  r.Serial = ti.Serial;
  return r;
}

Response opMechList(daemonState& d, const base::Context& ctx, const Request& req, int64_t) {
  Response r;
  for (Mechanism m : d.driver.GetMechanismList(ctx, req.SlotID)) r.Mechs.push_back(m);
  return r;
}

Response opMechInfo(daemonState& d, const base::Context& ctx, const Request& req, int64_t) {
  // A mechanism the slot does not list has no flags. Not CKR_MECHANISM_INVALID:
  // SunPKCS11 asks for the digests of RSA-PSS parameters and takes that
  // answer for a digest it cannot use, which the module never needs.
  MechInfo mi = d.driver.GetMechanismInfo(ctx, req.SlotID, req.Mechanism);
  Response r;
  r.MechFlags = mi.Flags;
  r.MechMinKey = mi.MinKeySize;
  r.MechMaxKey = mi.MaxKeySize;
  return r;
}

Response opOpenSession(daemonState& d, const base::Context&, const Request& req, int64_t peer) {
  // The owner is the process on the other end, whatever pid the line names.
  auto s = d.driver.OpenSession(req.SlotID, peer);
  if (!s) return failed(req, s.error());
  Response r;
  r.SessionID = *s;
  return r;
}

Response opSessionInfo(daemonState& d, const base::Context&, const Request& req, int64_t) {
  Response r;
  if (auto slot = d.driver.SessionSlot(req.SessionID)) r.Slots = {*slot};
  return r;
}

Response opCloseSession(daemonState& d, const base::Context&, const Request& req, int64_t) {
  d.driver.CloseSession(req.SessionID);
  return Response();
}

Response opCloseAllSessions(daemonState& d, const base::Context&, const Request& req, int64_t peer) {
  d.driver.CloseAllSessions(req.SlotID, peer);
  return Response();
}

Response opFindInit(daemonState& d, const base::Context& ctx, const Request& req, int64_t) {
  return answer(req, d.driver.FindObjectsInit(ctx, req.SessionID, req.Template));
}

Response opFind(daemonState& d, const base::Context&, const Request& req, int64_t) {
  Response r;
  r.Handles = d.driver.FindObjectsAsHandles(req.SessionID, req.Max);
  return r;
}

Response opFindFinal(daemonState& d, const base::Context&, const Request& req, int64_t) {
  d.driver.FindObjectsFinal(req.SessionID);
  return Response();
}

Response opGetAttr(daemonState& d, const base::Context&, const Request& req, int64_t) {
  auto a = d.driver.GetAttributeValue(req.SessionID, req.Handle, req.AttrTypes);
  if (!a) return failed(req, a.error());
  Response r;
  r.Attrs = std::move(*a);
  return r;
}

Response opSignInit(daemonState& d, const base::Context&, const Request& req, int64_t) {
  auto pss = pssOf(req);
  if (!pss) return failed(req, pss.error());
  return answer(req, d.driver.SignInitByHandle(req.SessionID, req.Mechanism, req.KeyHandle, *pss));
}

Response opSign(daemonState& d, const base::Context& ctx, const Request& req, int64_t) {
  return signature(req, d.driver.Sign(ctx, req.SessionID, req.Data));
}

Response opSignFinal(daemonState& d, const base::Context& ctx, const Request& req, int64_t) {
  return signature(req, d.driver.SignFinal(ctx, req.SessionID));
}

Response opSignDigest(daemonState& d, const base::Context& ctx, const Request& req, int64_t) {
  return signature(req, d.driver.SignDigest(ctx, req.SessionID, req.Data));
}

Response opSignUpdate(daemonState& d, const base::Context&, const Request& req, int64_t) {
  return answer(req, d.driver.SignUpdate(req.SessionID, req.Data));
}

Response opDecryptInit(daemonState& d, const base::Context&, const Request& req, int64_t) {
  return answer(req, d.driver.DecryptInitByHandle(req.SessionID, req.Mechanism, req.KeyHandle));
}

Response opDecrypt(daemonState& d, const base::Context& ctx, const Request& req, int64_t) {
  auto plain = d.driver.Decrypt(ctx, req.SessionID, req.Data);
  if (!plain) return failed(req, plain.error());
  Response r;
  r.Signature.assign(plain->data(), plain->data() + plain->size());
  return r;
}

Response opVerifyInit(daemonState& d, const base::Context&, const Request& req, int64_t) {
  auto pss = pssOf(req);
  if (!pss) return failed(req, pss.error());
  return answer(req, d.driver.VerifyInitByHandle(req.SessionID, req.Mechanism, req.KeyHandle, *pss));
}

Response opVerify(daemonState& d, const base::Context& ctx, const Request& req, int64_t) {
  return answer(req, d.driver.Verify(ctx, req.SessionID, req.Data, req.Signature));
}

Response opVerifyUpdate(daemonState& d, const base::Context&, const Request& req, int64_t) {
  return answer(req, d.driver.VerifyUpdate(req.SessionID, req.Data));
}

Response opVerifyFinal(daemonState& d, const base::Context& ctx, const Request& req, int64_t) {
  return answer(req, d.driver.VerifyFinal(ctx, req.SessionID, req.Signature));
}

// Every operation of the pipe protocol; any other op is refused by name.
constexpr opEntry kOps[] = {
    {"init", 0, opInit},
    {"tokenInfo", kTakesSlot, opTokenInfo},
    {"mechList", kTakesSlot, opMechList},
    {"mechInfo", kTakesSlot, opMechInfo},
    {"openSession", kTakesSlot, opOpenSession},
    {"sessionInfo", kTakesSession, opSessionInfo},
    {"closeSession", kTakesSession, opCloseSession},
    {"closeAllSessions", kTakesSlot, opCloseAllSessions},
    {"findInit", kTakesSession, opFindInit},
    {"find", kTakesSession, opFind},
    {"findFinal", kTakesSession, opFindFinal},
    {"getAttr", kTakesSession | kTakesObject, opGetAttr},
    {"signInit", kTakesSession | kTakesKey, opSignInit},
    {"sign", kTakesSession | kContinues, opSign},
    {"signFinal", kTakesSession | kContinues, opSignFinal},
    {"signDigest", kTakesSession | kContinues, opSignDigest},
    {"signUpdate", kTakesSession | kContinues, opSignUpdate},
    {"decryptInit", kTakesSession | kTakesKey, opDecryptInit},
    {"decrypt", kTakesSession | kContinues, opDecrypt},
    {"verifyInit", kTakesSession | kTakesKey, opVerifyInit},
    {"verify", kTakesSession | kContinues, opVerify},
    {"verifyUpdate", kTakesSession | kContinues, opVerifyUpdate},
    {"verifyFinal", kTakesSession | kContinues, opVerifyFinal},
};

const opEntry* findOp(std::string_view op) {
  for (const opEntry& e : kOps) {
    if (e.name == op) return &e;
  }
  return nullptr;
}

bool takes(std::string_view op, unsigned what) {
  const opEntry* e = findOp(op);
  return e && (e->takes & what) != 0;
}

// A signature request may carry the C_SignInit the module answered itself: the
// operation is set up again from it before the signature is made.
bool carriesSignInit(const Request& req) {
  return (req.Op == "sign" || req.Op == "signDigest") && req.KeyHandle != 0;
}

// The CKR_ value of a failed operation; 0 where the module's own choice stands.
uint64_t codeOf(std::string_view op, const base::Error& e) {
  if (e.Is(ErrMechanismInvalid)) return CKR_MECHANISM_INVALID;
  if (e.Is(ErrKeyHandleInvalid)) return CKR_KEY_HANDLE_INVALID;
  if (e.Is(ErrKeyTypeInconsistent)) return CKR_KEY_TYPE_INCONSISTENT;
  if (e.Is(ErrDataLenRange)) return CKR_DATA_LEN_RANGE;
  if (e.Is(ErrMechanismParamInvalid)) return CKR_MECHANISM_PARAM_INVALID;
  if (takes(op, kContinues) && e.SameAs(keyring::ErrKeyNotFound)) return CKR_OPERATION_NOT_INITIALIZED;
  return 0;
}

}  // namespace

// Sessions and handles are checked before anything is done with them: a session
// of another daemon (whose numbers these can never be) or of another process is
// not this caller's to use, whatever its number.
std::optional<Response> daemonState::refuse(const Request& req, int64_t peer) const {
  const opEntry* e = findOp(req.Op);
  const unsigned what = e ? e->takes : 0;
  if (what & kTakesSlot) {
    auto slots = driver.GetSlotList();
    if (std::find(slots.begin(), slots.end(), req.SlotID) == slots.end()) {
      return failure(base::Sprintf("slot %d: no such slot", req.SlotID), CKR_SLOT_ID_INVALID);
    }
  }
  if (!(what & kTakesSession)) return std::nullopt;
  if (!driver.SessionUsableBy(req.SessionID, peer)) {
    return failure(keyring::ErrKeyNotFound.Message(), CKR_SESSION_HANDLE_INVALID);
  }
  if ((what & kTakesObject) && !driver.HandleKnown(req.SessionID, req.Handle)) {
    return failure(keyring::ErrKeyNotFound.Message(), CKR_OBJECT_HANDLE_INVALID);
  }
  if (((what & kTakesKey) || carriesSignInit(req)) && !driver.HandleKnown(req.SessionID, req.KeyHandle)) {
    return failure(keyring::ErrKeyNotFound.Message(), CKR_KEY_HANDLE_INVALID);
  }
  return std::nullopt;
}

Response daemonState::dispatch(const base::Context& opCtx, const Request& req, int64_t peer) {
  if (auto refused = refuse(req, peer)) return std::move(*refused);
  if (carriesSignInit(req)) {
    auto pss = pssOf(req);
    base::Status st = pss ? driver.SignInitByHandle(req.SessionID, req.Mechanism, req.KeyHandle, *pss)
                          : base::Status(base::Fail(pss.error()));
    if (!st) return failure(st.error().Message(), codeOf("signInit", st.error()));
  }
  const opEntry* e = findOp(req.Op);
  // The op is the host's text: only its start goes back (and into the trace).
  if (!e) return failure("unknown op: " + std::string(std::string_view(req.Op).substr(0, 64)), 0);
  return e->run(*this, opCtx, req, peer);
}

bool daemonState::serveLine(const platform::PipeConn& conn, std::string line,
                            std::optional<keyring::CallerInfo>& peerCaller) {
  Running running(runMu, runCv, active, stopping);
  {
    std::lock_guard l(mu);
    lastReq = SteadyClock::now();
  }
  const auto deadline = SteadyClock::now() + opts.ConnDeadline;
  if (!line.empty() && line.back() == '\r') line.pop_back();

  auto req = DecodeRequest(line);
  if (!req) {
    // What follows a line that is not a request cannot be trusted to start one.
    (void)pipesec::WriteBy(conn, "{\"error\":\"invalid request\"}\n", deadline);
    return false;
  }
  if (req->Op == "shutdown") {
    // Asked by the command line after the keyrings changed: the next host starts
    // a daemon that serves the keyrings configured now.
    trace::Log("api", "pkcs11-daemon:shutdown-requested", trace::Args("peer", static_cast<int64_t>(conn.PeerPid())));
    stopListening();
    Response r;
    r.Version = DaemonVersion;
    r.Shutdown = true;
    (void)pipesec::WriteBy(conn, EncodeResponse(r), deadline);
    return false;
  }
  if (req->Op == "trace") {
    logTraceOp(*req);
    Response r;
    r.Version = DaemonVersion;
    return bool(pipesec::WriteBy(conn, EncodeResponse(r), deadline));
  }

  // The keyring operation ends with the connection: a signature nobody could
  // still receive is cancelled, not made and lost.
  auto left = std::chrono::duration_cast<base::Duration>(deadline - SteadyClock::now());
  auto [opCtx, cancel] = base::Context::WithTimeout(ctx, left);
  // The process behind a connection stays the same (the module's connections
  // close on exec): its executable and command line are read once per stay.
  if (!peerCaller) peerCaller = callerFromPeer(conn.PeerPid(), Request{});
  keyring::CallerInfo caller = callerFromPeer(*peerCaller, *req);
  req->CallerExe = caller.Executable;
  req->CallerCmdLine = caller.CommandLine;
  base::Context callCtx = opCtx;
  if (!caller.Executable.empty() || !caller.CommandLine.empty()) callCtx = keyring::WithCallerInfo(opCtx, caller);

  Response resp;
  {
    // The request's entries (the keyring's and the call's) reach the log
    // together, before the reply.
    trace::Batch entries;
    auto start = SteadyClock::now();
    resp = dispatch(callCtx, *req, static_cast<int64_t>(conn.PeerPid()));
    auto took = std::chrono::duration_cast<base::Duration>(SteadyClock::now() - start);
    cancel();

    resp.Version = DaemonVersion;
    if (staleDaemon(req->Version, DaemonVersion)) {
      resp.Shutdown = true;
      trace::Log("api", "pkcs11-daemon:restart-version",
                 trace::Args("clientVersion", req->Version, "daemonVersion", DaemonVersion));
    }
    std::optional<base::Error> err;
    if (!resp.Error.empty()) err = base::Error(resp.Error);
    logAPICall(driver, *req, resp, took, err);
  }

  base::Status wrote;
  if (req->Op == "decrypt" && !resp.Signature.empty()) {
    std::string out = encodeSecretReply(resp);
    wrote = writeReply(conn, out, deadline);
    base::Cleanse(out.data(), out.size());
  } else {
    wrote = writeReply(conn, EncodeResponse(resp), deadline);
  }
  if (resp.Shutdown) {
    stopListening();
    return false;
  }
  return bool(wrote);
}

void daemonState::handleConn(platform::PipeConn conn, std::string line) {
  std::optional<keyring::CallerInfo> peerCaller;
  for (;;) {
    if (!serveLine(conn, std::move(line), peerCaller)) return;  // closed
    // A host signing in a loop sends its next line within microseconds: a
    // short wait here serves it without the round through the poller.
    pollfd p{conn.Fd(), POLLIN, 0};
    int rc = 0;
    if (spinning.fetch_add(1, std::memory_order_relaxed) < kMaxSpinning) {
      const auto until = SteadyClock::now() + kSpin;
      do {
        rc = ::poll(&p, 1, 0);
      } while (rc == 0 && SteadyClock::now() < until);
    }
    spinning.fetch_sub(1, std::memory_order_relaxed);
    if (rc == 0 || (rc < 0 && errno == EINTR)) {
      do {
        rc = ::poll(&p, 1, static_cast<int>(kLingerMs));
      } while (rc < 0 && errno == EINTR);
    }
    {
      std::lock_guard l(qMu);
      if (qStop) return;
    }
    if (rc < 0) return;
    std::string buf;
    if (rc > 0) {
      switch (gatherLine(conn, buf)) {
        case gathered::Line: line = std::move(buf); continue;
        case gathered::More: break;
        case gathered::Closed:
        case gathered::TooLong: return;  // no reply
      }
    }
    enqueue(std::move(conn), std::move(buf));  // back to waiting, without a thread
    return;
  }
}

void daemonState::enqueue(platform::PipeConn conn, std::string buf) {
  {
    std::lock_guard l(qMu);
    arrived.push_back(waitingConn{std::move(conn), SteadyClock::now(), std::move(buf)});
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake.fd(), &one, sizeof(one));
}

void daemonState::stopQueues() {
  {
    std::lock_guard l(qMu);
    qStop = true;
  }
  qCv.notify_all();
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake.fd(), &one, sizeof(one));
}

void daemonState::pollLoop() {
  std::vector<waitingConn> waiting;
  for (;;) {
    {
      std::lock_guard l(qMu);
      if (qStop) return;
      for (auto& a : arrived) waiting.push_back(std::move(a));
      arrived.clear();
    }
    std::vector<pollfd> fds;
    fds.push_back({wake.fd(), POLLIN, 0});
    for (const auto& w : waiting) fds.push_back({w.conn.Fd(), POLLIN, 0});
    int rc = ::poll(fds.data(), fds.size(), 1000);
    if (rc < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(wake.fd(), &v, sizeof(v));
    }
    const auto now = SteadyClock::now();
    std::vector<waitingConn> still;
    std::vector<std::pair<platform::PipeConn, std::string>> lines;
    for (size_t i = 0; i < waiting.size(); ++i) {
      if (rc > 0 && fds[i + 1].revents != 0) {
        gathered g = gatherLine(waiting[i].conn, waiting[i].buf);
        if (g == gathered::Line) {
          lines.emplace_back(std::move(waiting[i].conn), std::move(waiting[i].buf));
          continue;
        }
        if (g != gathered::More) continue;  // closed, or a line too long: no reply
      }
      if (now - waiting[i].since < opts.ConnDeadline) still.push_back(std::move(waiting[i]));
      // else: no whole line in time, closed without a reply
    }
    size_t handed = lines.size();
    {
      std::lock_guard l(qMu);
      for (auto& ln : lines) ready.push_back(std::move(ln));
      // A worker for each request beyond the idle ones, up to the bound.
      for (size_t i = static_cast<size_t>(idleWorkers); i < handed && workers < kMaxWorkers; ++i) {
        try {
          workerThreads.emplace_back([self = shared_from_this()] { self->workLoop(); });
          ++workers;
        } catch (const std::system_error&) {
          break;  // the workers there are serve the queue
        }
      }
    }
    // One worker per connection handed over: waking all would only have them
    // race for the queue.
    for (size_t i = 0; i < handed; ++i) qCv.notify_one();
    waiting = std::move(still);
  }
}

void daemonState::workLoop() {
  std::unique_lock l(qMu);
  for (;;) {
    ++idleWorkers;
    qCv.wait(l, [this] { return qStop || !ready.empty(); });
    --idleWorkers;
    if (qStop) break;
    auto [conn, line] = std::move(ready.front());
    ready.pop_front();
    l.unlock();
    handleConn(std::move(conn), std::move(line));
    l.lock();
  }
  --workers;
  qCv.notify_all();
}

void daemonState::idleLoop() {
  const base::Duration interval = idleInterval(idle);
  std::unique_lock l(runMu);
  for (;;) {
    if (runCv.wait_for(l, interval, [this] { return stopping; })) return;
    l.unlock();
    driver.ReapDeadSessions(opts.Alive);
    base::Duration since;
    {
      std::lock_guard g(mu);
      since = std::chrono::duration_cast<base::Duration>(SteadyClock::now() - lastReq);
    }
    bool exit = idleExitDecision(driver.OpenSessionCount(), since, idle);
    l.lock();
    if (exit) break;
  }
  l.unlock();
  trace::Log("api", "pkcs11-daemon:idle-shutdown", trace::Args("idle", base::FormatDuration(idle)));
  stopListening();
}

base::Status RunDaemon(const base::Context& ctx, base::Duration idle) { return RunDaemon(ctx, idle, DaemonOptions{}); }

base::Status RunDaemon(const base::Context& ctx, base::Duration idle, const DaemonOptions& options) {
  auto s = std::make_shared<daemonState>();
  s->idle = idle;
  s->opts = options;
  s->ctx = ctx;
  if (!s->opts.Build) s->opts.Build = buildDefault;
  if (!s->opts.Alive) s->opts.Alive = processAlive;

  auto configs = config::DefaultStore().ListKeyrings();
  if (!configs) return base::Errorf("pkcs11 daemon: list keyrings: %w", configs.error());
  std::vector<std::shared_ptr<keyring::Provider>> providers;
  for (size_t i = 0; i < configs->size(); ++i) {
    const config::KeyringConfig& cfg = (*configs)[i];
    auto p = s->opts.Build(cfg);
    if (!p || !*p) {
      // Left out; its slot number stays unused, and the trace says why.
      trace::Log("api", "pkcs11-daemon:slot-left-out",
                 trace::Args("slot", static_cast<uint64_t>(i), "keyring", cfg.Name, "type", cfg.Type), nullptr,
                 base::Duration::zero(),
                 p ? std::optional<base::Error>(base::Error("the keyring could not be opened"))
                   : std::optional<base::Error>(p.error()));
      continue;
    }
    s->driver.RegisterProvider(i, *p, TokenSerial(cfg.Name));
    if (cfg.Type == "pkcs11") {
      // A token taken away and put back: opened anew by the next search that finds it empty.
      s->driver.SetReopen(i, [build = s->opts.Build, cfg] { return build(cfg); });
    }
    providers.push_back(*p);
    trace::Log("api", "pkcs11-daemon:slot-registered",
               trace::Args("slot", static_cast<uint64_t>(i), "keyring", cfg.Name, "type", cfg.Type));
  }
  auto closeProviders = [&providers] {
    for (auto& p : providers) (void)p->Close();
    providers.clear();
  };

  std::string name = s->opts.SocketPath.empty() ? windowsPipeName() : s->opts.SocketPath;
  std::optional<platform::PipeListener> listener;
  {
    base::Result<platform::PipeListener> ln = base::Fail("no pipe");
    if (s->opts.SocketPath.empty()) {
      if (auto cfg = pipesec::UserOnlyConfig(); !cfg) {
        closeProviders();
        return base::Errorf("pkcs11 daemon: %w", cfg.error());
      }
      ln = platform::PipeListener::Listen(name);
    } else {
      ln = platform::PipeListener::ListenAt(name);
    }
    if (!ln) {
      closeProviders();
      return base::Errorf("pkcs11 daemon: %w", ln.error());
    }
    listener.emplace(std::move(*ln));
  }
  {
    std::lock_guard l(s->lnMu);
    s->ln = &*listener;
  }
  s->driver.SetHandleEpoch(nextEpoch(listener->Path()));
  {
    std::lock_guard l(s->mu);
    s->lastReq = SteadyClock::now();
  }
  trace::Log("api", "pkcs11-daemon:started",
             trace::Args("slots", static_cast<uint64_t>(providers.size()), "socket", name, "version", DaemonVersion));

  std::thread watcher;
  if (idle > base::Duration::zero()) watcher = std::thread([s] { s->idleLoop(); });
  int ev = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ev < 0) {
    s->stopListening();
  } else {
    s->wake = base::File(ev);
  }
  std::thread poller;
  if (ev >= 0) poller = std::thread([s] { s->pollLoop(); });

  // Accepting waits in short slices so the end of the context is seen.
  constexpr milliseconds kSlice{200};
  for (;;) {
    if (ctx.Done()) break;
    auto conn = listener->Accept(kSlice);
    if (!conn) {
      if (conn.error().Is(platform::ErrPipeTimeout)) continue;
      // Another account's client is turned away; the daemon goes on serving.
      if (conn.error().Is(platform::ErrPipeClientRefused)) continue;
      break;  // closed by the idle watcher or a version shutdown, or accepting failed
    }
    s->enqueue(std::move(*conn));
  }
  s->stopQueues();
  if (poller.joinable()) poller.join();

  // The pipe goes first, so the next client finds no pipe (and starts a daemon)
  // instead of waiting in a queue nobody serves.
  {
    std::lock_guard l(s->lnMu);
    s->ln = nullptr;
  }
  listener.reset();
  const auto drainUntil = SteadyClock::now() + s->opts.DrainLimit;
  bool drained;
  {
    std::unique_lock l(s->runMu);
    s->stopping = true;
    s->runCv.notify_all();
    drained = s->runCv.wait_until(l, drainUntil, [&] { return s->active == 0; });
  }
  if (watcher.joinable()) watcher.join();
  // The workers leave once their request is done; a worker still running when
  // the process ends could touch what exiting has already torn down.
  std::vector<std::thread> workerThreads;
  {
    std::unique_lock l(s->qMu);
    drained = s->qCv.wait_until(l, drainUntil, [&] { return s->workers == 0; }) && drained;
    workerThreads.swap(s->workerThreads);
  }
  for (auto& t : workerThreads) {
    if (drained) {
      t.join();
    } else {
      t.detach();  // it keeps the state alive; the process ends right after this returns
    }
  }
  if (drained) {
    closeProviders();
  } else {
    // A request that outlives its own deadline keeps its provider; the process
    // ends right after this returns.
    trace::Log("api", "pkcs11-daemon:drain-timeout", trace::Args("running", static_cast<int64_t>(s->active)));
  }
  return {};
}

}  // namespace tolvane::drivers::pkcs11
