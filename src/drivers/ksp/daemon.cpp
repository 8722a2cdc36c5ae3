// The key storage provider daemon: one request line and one reply line per
// connection on the per-user pipe, each keyring opened once and kept while its
// configuration file stays the same.
#include <sys/stat.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "config/config.h"
#include "drivers/ksp/ksp.h"
#include "internal/pipesec/pipesec.h"
#include "internal/procinfo/mask.h"
#include "platform/proc.h"
#include "trace/trace.h"

namespace tolvane::drivers::ksp {

namespace pipesec = internal::pipesec;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

namespace {

// What a keyring file looked like when its backend was opened. Every save
// replaces the file, so a save changes at least its identity.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;

  bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const std::string& path) {
  FileStamp s;
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

// The file LoadKeyring reads for `name`, "" when there is none.
std::string defaultKeyringFile(const std::string& name) {
  config::Store store = config::DefaultStore();
  std::string base = base::JoinPath(store.KeyringsDir(), config::SanitizeKeyringName(name));
  for (std::string_view ext : {".json", ".yaml", ".yml"}) {
    std::string path = base + std::string(ext);
    if (stampOf(path).exists) return path;
  }
  return "";
}

// The application behind the connection, from the kernel's record of the peer,
// not from what the request claims; its command line with secrets masked.
std::optional<keyring::CallerInfo> callerOf(pid_t peer) {
  if (peer <= 0) return std::nullopt;
  keyring::CallerInfo c;
  if (auto exe = platform::ProcessImagePath(peer)) c.Executable = *exe;
  if (auto args = platform::ProcessArgs(peer)) {
    c.CommandLine = base::JoinStrings(internal::procinfo::MaskSecretArgs(std::move(*args)), " ");
  }
  if (c.Executable.empty() && c.CommandLine.empty()) return std::nullopt;
  return c;
}

}  // namespace

// A cached backend. Requests hold it while they run; the one that lets go last
// closes the keyring, so a reload or a drop never closes it under a request.
struct Entry {
  Entry(Backend b, FileStamp s) : backend(std::move(b)), stamp(s) {}
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  ~Entry() { (void)backend.Close(); }

  Backend backend;
  FileStamp stamp;
};

struct Daemon::State : std::enable_shared_from_this<Daemon::State> {
  std::vector<std::string> keyrings;
  std::chrono::nanoseconds idle{0};
  std::function<base::Result<Backend>(const std::string&)> open = OpenBackend;
  std::function<std::string(const std::string&)> keyringFile = defaultKeyringFile;
  std::chrono::milliseconds connDeadline = pipesec::kConnDeadline;
  std::string home = homePipeSuffix();  // the configuration folder served

  std::mutex mu;  // guards backends, held while a keyring opens
  std::map<std::string, std::shared_ptr<Entry>> backends;

  std::mutex lnMu;  // guards ln, which Run owns
  platform::PipeListener* ln = nullptr;

  std::mutex runMu;
  std::condition_variable runCv;
  int requests = 0;

  // At most this many connections have a thread at once.
  static constexpr size_t kMaxConnections = 64;
  // One thread per connection, joined once it has ended (Run reaps them as it
  // goes, Close waits for the rest): none may still run when the process ends.
  std::mutex thMu;  // guards the three below
  std::condition_variable thCv;
  std::map<uint64_t, std::thread> threads;
  std::vector<uint64_t> ended;
  uint64_t nextThread = 0;
  ~State() {
    // Without Close: no thread holds the state any more, so each has ended or is ending.
    for (auto& [id, t] : threads) t.detach();
  }
  void threadEnded(uint64_t id);
  void joinEnded();
  void joinAll(std::chrono::steady_clock::time_point until);

  void stopListening();
  void serve(platform::PipeConn conn);
  Response dispatch(const Request& req, pid_t peer);
  base::Result<std::vector<KeyObject>> list(const base::Context& ctx, const std::string& keyring);
  base::Result<std::shared_ptr<Entry>> backendFor(const std::string& keyring);
  base::Status serveListener(const base::Context& ctx, platform::PipeListener& ln, const std::string& name);
};

namespace {

// Counts a running request for Close.
class RequestGuard {
 public:
  RequestGuard(std::mutex& mu, std::condition_variable& cv, int& n) : mu_(mu), cv_(cv), n_(n) {
    std::lock_guard l(mu_);
    ++n_;
  }
  ~RequestGuard() {
    {
      std::lock_guard l(mu_);
      --n_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex& mu_;
  std::condition_variable& cv_;
  int& n_;
};

}  // namespace

Daemon::Daemon(std::vector<std::string> keyrings, std::chrono::nanoseconds idle) : s_(std::make_shared<State>()) {
  s_->keyrings = std::move(keyrings);
  s_->idle = idle;
}

Daemon::~Daemon() = default;

void Daemon::setBackendOpener(std::function<base::Result<Backend>(const std::string&)> open) {
  s_->open = std::move(open);
}

void Daemon::setKeyringFile(std::function<std::string(const std::string&)> file) { s_->keyringFile = std::move(file); }

void Daemon::setConnDeadline(std::chrono::milliseconds d) { s_->connDeadline = d; }

base::Status Daemon::Run(const base::Context& ctx) {
  if (auto cfg = pipesec::UserOnlyConfig(); !cfg) return base::Errorf("ksp daemon: %w", cfg.error());
  std::string name = pipeName();
  auto ln = platform::PipeListener::Listen(name);
  if (!ln) {
    // Another daemon of this user serves the pipe: it answers the clients.
    if (ln.error().Is(platform::ErrPipeInUse)) return {};
    return base::Errorf("ksp daemon: %w", ln.error());
  }
  return s_->serveListener(ctx, *ln, name);
}

base::Status Daemon::RunAt(const base::Context& ctx, const std::string& socketPath) {
  auto ln = platform::PipeListener::ListenAt(socketPath);
  if (!ln) {
    if (ln.error().Is(platform::ErrPipeInUse)) return {};
    return base::Errorf("ksp daemon: %w", ln.error());
  }
  return s_->serveListener(ctx, *ln, socketPath);
}

base::Status Daemon::State::serveListener(const base::Context& ctx, platform::PipeListener& listener,
                                          const std::string& name) {
  {
    std::lock_guard l(lnMu);
    ln = &listener;
  }
  trace::Log("api", "ksp-daemon:started",
             trace::Args("keyrings", static_cast<int64_t>(keyrings.size()), "pipe", name, "version", DaemonVersion));

  // The accept waits in short slices so that the end of the context is seen
  // without a thread of its own.
  constexpr milliseconds kSlice{200};
  auto lastAccept = SteadyClock::now();
  for (;;) {
    if (ctx.Done()) break;
    milliseconds wait = kSlice;
    if (idle.count() > 0) {
      auto left = std::chrono::duration_cast<milliseconds>(lastAccept + idle - SteadyClock::now());
      if (left.count() <= 0) {
        trace::Log("api", "ksp-daemon:idle-shutdown", trace::Args("idle", base::FormatDuration(idle)));
        break;
      }
      wait = std::min(wait, left);
    }
    auto conn = listener.Accept(wait);
    if (!conn) {
      if (conn.error().Is(platform::ErrPipeTimeout)) continue;
      // Another account's client is turned away; the daemon goes on serving.
      if (conn.error().Is(platform::ErrPipeClientRefused)) continue;
      break;  // closed, or accepting failed
    }
    lastAccept = SteadyClock::now();
    joinEnded();
    {
      // A bounded number of connections are served at once; one beyond waits
      // a moment for a place, then closes without a reply.
      std::unique_lock l(thMu);
      if (!thCv.wait_for(l, kSlice, [&] { return threads.size() - ended.size() < kMaxConnections; })) {
        l.unlock();
        trace::Log("api", "ksp-daemon:connection-refused",
                   trace::Args("serving", static_cast<int64_t>(kMaxConnections)));
        continue;
      }
    }
    joinEnded();
    try {
      std::lock_guard l(thMu);
      const uint64_t id = nextThread++;
      threads.emplace(id, std::thread([self = shared_from_this(), c = std::move(*conn), id]() mutable {
                        self->serve(std::move(c));
                        self->threadEnded(id);
                      }));
    } catch (const std::system_error&) {
      // No thread for it: the connection closes without a reply.
    }
  }
  std::lock_guard l(lnMu);
  listener.Shutdown();
  ln = nullptr;
  return {};
}

void Daemon::State::threadEnded(uint64_t id) {
  {
    std::lock_guard l(thMu);
    ended.push_back(id);
  }
  thCv.notify_all();
}

void Daemon::State::joinEnded() {
  std::vector<std::thread> done;
  {
    std::lock_guard l(thMu);
    for (uint64_t id : ended) {
      auto it = threads.find(id);
      if (it == threads.end()) continue;
      done.push_back(std::move(it->second));
      threads.erase(it);
    }
    ended.clear();
  }
  for (auto& t : done) t.join();  // each has left serve: at most its last instructions remain
}

void Daemon::State::joinAll(std::chrono::steady_clock::time_point until) {
  bool all;
  {
    std::unique_lock l(thMu);
    all = thCv.wait_until(l, until, [&] { return ended.size() >= threads.size(); });
  }
  joinEnded();
  if (all) return;
  // Past the limit: what still runs keeps the state alive; the process ends soon.
  std::lock_guard l(thMu);
  for (auto& [id, t] : threads) t.detach();
  threads.clear();
}

void Daemon::State::stopListening() {
  std::lock_guard l(lnMu);
  if (ln) ln->Shutdown();
}

void Daemon::State::serve(platform::PipeConn conn) {
  const auto deadline = SteadyClock::now() + connDeadline;
  auto line = pipesec::ReadLineBy(conn, deadline, pipesec::kMaxLineBytes, /*eofEndsLine=*/true);
  if (!line) return;  // nothing readable, too long, or too slow: no reply

  Response resp;
  std::string clientVersion;
  bool otherFolder = false;
  if (auto req = DecodeRequest(*line); !req) {
    resp.Error = "bad request: " + req.error().Message();
    clientVersion = versionOfUndecodable(*line);
  } else {
    clientVersion = req->Version;
    otherFolder = !req->Home.empty() && req->Home != home;
    if (otherFolder) {
      // Another configuration folder's host: its keyrings are not these, and
      // neither its command line nor its version stops this daemon.
      trace::Log("api", "ksp-daemon:other-folder", trace::Args("peer", static_cast<int64_t>(conn.PeerPid())));
      resp.Error = std::string(kOtherFolderText);
    } else if (req->Op == "shutdown") {
      // The command line changed the keyrings: the next client starts a daemon
      // that serves the keyrings configured now.
      trace::Log("api", "ksp-daemon:shutdown-requested", trace::Args("peer", static_cast<int64_t>(conn.PeerPid())));
      resp.Shutdown = true;
    } else {
      resp = dispatch(*req, conn.PeerPid());
    }
  }
  resp.Version = DaemonVersion;
  if (!otherFolder && staleDaemon(clientVersion, DaemonVersion)) {
    resp.Shutdown = true;
    trace::Log("api", "ksp-daemon:restart-version",
               trace::Args("clientVersion", clientVersion, "daemonVersion", DaemonVersion));
  }
  std::string out = EncodeResponse(resp);
  resp.Wipe();
  (void)pipesec::WriteBy(conn, out, deadline);
  base::Cleanse(out.data(), out.size());
  if (resp.Shutdown) stopListening();
}

Response Daemon::State::dispatch(const Request& req, pid_t peer) {
  RequestGuard running(runMu, runCv, requests);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), pipesec::kConnDeadline);
  if (auto caller = callerOf(peer)) ctx = keyring::WithCallerInfo(ctx, *caller);

  Response resp;
  auto fail = [&](const base::Error& e) {
    resp.Error = e.Message();
    cancel();
    return resp;
  };
  if (req.Op == "list") {
    auto keys = list(ctx, req.Keyring);
    if (!keys) return fail(keys.error());
    resp.Keys = std::move(*keys);
    cancel();
    return resp;
  }
  if (req.Op != "sign" && req.Op != "decrypt" && req.Op != "derive") {
    cancel();
    resp.Error = "unknown op: " + req.Op;
    return resp;
  }
  auto name = DecodeKeyName(req.ObjID);
  if (!name) return fail(name.error());
  auto entry = backendFor(name->Keyring);
  if (!entry) return fail(entry.error());
  const Backend& b = (*entry)->backend;
  if (req.Op == "sign") {
    auto sig = b.Sign(ctx, name->ObjID, req.Algo, req.Digest, req.SaltLen, req.CertSHA256);
    if (!sig) return fail(sig.error());
    resp.Sig = std::move(*sig);
  } else if (req.Op == "decrypt") {
    auto plain = b.Decrypt(ctx, name->ObjID, req.Ciphertext, req.Padding, req.OAEPHash);
    if (!plain) return fail(plain.error());
    resp.Plaintext = std::move(*plain);
  } else {
    auto secret = b.DeriveKey(ctx, name->ObjID, req.PeerPublicKey);
    if (!secret) return fail(secret.error());
    resp.DerivedSecret = std::move(*secret);
  }
  cancel();
  return resp;
}

base::Result<std::vector<KeyObject>> Daemon::State::list(const base::Context& ctx, const std::string& keyring) {
  std::vector<std::string> names = keyring.empty() ? keyrings : std::vector<std::string>{keyring};
  std::vector<KeyObject> out;
  for (const auto& name : names) {
    auto entry = backendFor(name);
    if (!entry) return base::Fail(entry.error());
    auto objs = (*entry)->backend.Objects(ctx);
    if (!objs) return base::Fail(objs.error());
    for (auto& o : *objs) {
      o.ID = EncodeKeyName(name, o.ID);
      out.push_back(std::move(o));
    }
  }
  return out;
}

base::Result<std::shared_ptr<Entry>> Daemon::State::backendFor(const std::string& keyring) {
  std::shared_ptr<Entry> retired;  // released after the lock, so its close does not hold the cache
  std::unique_lock lock(mu);
  FileStamp now = stampOf(keyringFile(keyring));
  if (auto it = backends.find(keyring); it != backends.end()) {
    // A removed keyring is no longer served; a saved one is opened afresh.
    if (now.exists && it->second->stamp == now) return it->second;
    retired = std::move(it->second);
    backends.erase(it);
  }
  auto b = open(keyring);
  if (!b) {
    lock.unlock();
    return base::Fail(b.error());
  }
  auto entry = std::make_shared<Entry>(std::move(*b), now);
  backends[keyring] = entry;
  lock.unlock();
  trace::Log("api", "ksp-daemon:keyring-registered", trace::Args("keyring", keyring));
  return entry;
}

void Daemon::Close() {
  std::map<std::string, std::shared_ptr<Entry>> cached;
  {
    std::lock_guard l(s_->mu);
    cached.swap(s_->backends);
  }
  // Give running requests their time; one that outlives it keeps its backend
  // open until it ends.
  const auto until = SteadyClock::now() + pipesec::kConnDeadline;
  std::unique_lock l(s_->runMu);
  s_->runCv.wait_until(l, until, [&] { return s_->requests == 0; });
  l.unlock();
  s_->joinAll(until);
  cached.clear();
}

}  // namespace tolvane::drivers::ksp
