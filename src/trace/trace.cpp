#include "trace/trace.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "base/encoding.h"
#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/filelock.h"
#include "trace/internal.h"

namespace tolvane::trace {

namespace {

constexpr int64_t kDefaultMaxEntries = 1000;
constexpr off_t kRotateAbove = kTrimAbove;
// How often a writer reopens the file when a rotation replaced it while it waited.
constexpr int kReopenAttempts = 8;
// Every this many entries the kept handle is checked against the path: a
// replaced or removed file is seen on every entry (its link count drops to
// zero), a moved folder only by this check.
constexpr unsigned kCheckPathEvery = 64;

// Process-wide state. Never destroyed: threads may still log while static
// destructors run.
struct State {
  std::shared_mutex stopMu;
  bool stopped = false;
  // The log this process appends to, kept open between entries so that an
  // entry costs a lock, a size check and one write. Threads of one process
  // share the handle and with it the file lock (an open-file-description
  // lock), so `fileMu` orders them; the file lock orders processes.
  std::mutex fileMu;
  base::File file;
  std::string path;  // what FilePath named when `file` was opened
  pid_t pid = 0;     // the process that opened it
  unsigned sinceCheck = 0;
};

// This process's id, asked once and again in a fork child: an entry costs no call for it.
std::atomic<pid_t> selfPid{0};

pid_t currentPid() {
  pid_t p = selfPid.load(std::memory_order_relaxed);
  if (p == 0) {
    p = ::getpid();
    selfPid.store(p, std::memory_order_relaxed);
  }
  return p;
}

State* statePtr = nullptr;

void closeKept(State& s) {
  s.file = base::File();
  s.path.clear();
  s.sinceCheck = 0;
}

// A fork child gets a copy of the handle that shares its file lock with the
// parent, and locks that parent threads held or waited for: it starts afresh.
// The fork waits for an entry being written so that the state it copies is
// whole; it does not wait for stopMu, which busy writers could hold off forever.
void beforeFork() { statePtr->fileMu.lock(); }
void afterForkParent() { statePtr->fileMu.unlock(); }
void afterForkChild() {
  selfPid.store(::getpid(), std::memory_order_relaxed);
  closeKept(*statePtr);
  new (&statePtr->fileMu) std::mutex();
  new (&statePtr->stopMu) std::shared_mutex();
}

State& state() {
  static State* s = [] {
    statePtr = new State();
    pthread_atfork(beforeFork, afterForkParent, afterForkChild);
    return statePtr;
  }();
  return *s;
}

int64_t maxEntries() {
  static const int64_t v = detail::MaxEntriesFrom(base::LookupEnv("TOLVANE_TRACE_MAX"));
  return v;
}

bool sameFile(int fd, const std::string& path) {
  struct stat a {}, b {};
  if (fstat(fd, &a) != 0 || stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens `path` and takes the first-byte lock on the file the path names once the
// lock is held: a rotation replaces the file by rename, so a handle opened before
// it refers to the old file. A refused lock is not reported; the caller goes on.
struct LockedFile {
  base::File file;
  std::optional<platform::FirstByteLock> lock;
};

base::Result<LockedFile> openLocked(const std::string& path, int flags, mode_t mode) {
  std::optional<base::Error> last;
  for (int i = 0; i < kReopenAttempts; ++i) {
    auto f = base::File::Open(path, flags, mode);
    if (!f) return base::Fail(f.error());
    LockedFile lf{std::move(*f), std::nullopt};
    auto l = platform::FirstByteLock::Acquire(lf.file.fd());
    if (!l) return lf;
    lf.lock.emplace(std::move(*l));
    if (sameFile(lf.file.fd(), path)) return lf;
    last = base::Error("trace file replaced while waiting for its lock");
  }
  return base::Fail(*last);
}

// Splits `data` into lines without their line-end characters.
std::vector<std::string_view> splitLines(std::string_view data) {
  std::vector<std::string_view> lines;
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view line = nl == std::string_view::npos ? data : data.substr(0, nl);
    data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

// Temporaries of a rotation that a killed process left: rotations write them
// only while holding the log's lock, so one seen under the lock is nobody's.
void removeLeftovers(const std::string& path) {
  const std::string dir = base::DirName(path);
  const std::string prefix = "." + base::BaseName(path) + ".tmp";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.starts_with(prefix)) names.emplace_back(n);
  }
  ::closedir(d);
  for (const std::string& n : names) ::unlink(base::JoinPath(dir, n).c_str());
}

bool preadAll(int fd, char* buf, size_t n, off_t at) {
  while (n > 0) {
    ssize_t got = ::pread(fd, buf, n, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf += got, n -= static_cast<size_t>(got), at += got;
  }
  return true;
}

// Keeps the newest lines, at most half the maximum number of lines and half
// the rotation threshold in bytes (an entry larger than that is dropped), so
// only that much of the end of the file is read. Called with the lock on `fd`,
// the log at `path`, held. The new content goes to a temporary file renamed
// over the log while the lock is held, so a crash of any process leaves the
// old file or the new one, never a half-written one. Not synced: the log is a
// diagnostic, and waiting for the disk here would stall every writer. Returns
// the new log open for appending, or nothing when the log stays as it was.
std::optional<base::File> rotate(int fd, const std::string& path) {
  removeLeftovers(path);
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size <= kRotateAbove) return std::nullopt;
  const size_t keepLines = static_cast<size_t>(maxEntries() / 2);
  const size_t keepBytes = static_cast<size_t>(kRotateAbove / 2);
  // One byte more than is kept: whether the first kept line starts right after
  // a line end or in the middle of a line that is too long to keep.
  const off_t from = st.st_size > static_cast<off_t>(keepBytes) ? st.st_size - static_cast<off_t>(keepBytes) - 1 : 0;
  std::string data(static_cast<size_t>(st.st_size - from), '\0');
  if (!preadAll(fd, data.data(), data.size(), from)) return std::nullopt;
  std::string_view text = data;
  if (from > 0) {
    size_t nl = text.find('\n');
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  std::vector<std::string_view> lines;
  for (std::string_view l : splitLines(text)) {
    if (!l.empty()) lines.push_back(l);
  }
  size_t first = lines.size(), bytes = 0;
  while (first > 0 && lines.size() - first < keepLines && bytes + lines[first - 1].size() + 1 <= keepBytes) {
    --first;
    bytes += lines[first].size() + 1;
  }
  if (first == 0 && from == 0) return std::nullopt;
  std::string out;
  out.reserve(bytes);
  for (size_t i = first; i < lines.size(); ++i) {
    out.append(lines[i]);
    out.push_back('\n');
  }
  // A failed rotation leaves the log as it was.
  auto tmp = base::CreateTemp(base::DirName(path), "." + base::BaseName(path) + ".tmp*");
  if (!tmp) return std::nullopt;
  auto& [tmpPath, f] = *tmp;
  const int flags = fcntl(f.fd(), F_GETFL);
  if (flags < 0 || fcntl(f.fd(), F_SETFL, flags | O_APPEND) != 0 || fchmod(f.fd(), 0600) != 0 ||
      !f.WriteAll(base::AsBytes(out), tmpPath) || ::rename(tmpPath.c_str(), path.c_str()) != 0) {
    ::unlink(tmpPath.c_str());
    return std::nullopt;
  }
  return std::move(f);
}

// Opens the log for appending (and reading, for a rotation), creating it and
// its folder when missing. A log this process may only write to is still written.
base::Result<base::File> openAppend(const std::string& path) {
  auto f = base::File::Open(path, O_RDWR | O_APPEND | O_CREAT, 0600);
  if (!f && f.error().Is(base::ErrPermission)) f = base::File::Open(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  return f;
}

bool openKept(State& s, const std::string& path, pid_t pid) {
  auto f = openAppend(path);
  if (!f && f.error().Is(base::ErrNotExist)) {
    if (!base::MkdirAll(base::DirName(path), 0700)) return false;
    f = openAppend(path);
  }
  if (!f) return false;
  s.file = std::move(*f);
  s.path = path;
  s.pid = pid;
  s.sinceCheck = 0;
  return true;
}

// Appends `line` (one or more whole lines) to the log at `path` through the kept handle under the file
// lock, and trims the log when it passed the threshold. Called with fileMu held.
void append(State& s, const std::string& path, pid_t pid, std::string_view line) {
  if (s.file.valid() && (s.path != path || s.pid != pid)) closeKept(s);
  if (s.file.valid() && ++s.sinceCheck >= kCheckPathEvery) {
    s.sinceCheck = 0;
    if (!sameFile(s.file.fd(), path)) closeKept(s);
  }
  for (int attempt = 0; attempt < kReopenAttempts; ++attempt) {
    if (!s.file.valid() && !openKept(s, path, pid)) return;
    auto lock = platform::FirstByteLock::Acquire(s.file.fd());
    // The link count and the size only: asking for the file's times would have
    // the kernel stamp every following write with a fresh time, each write a
    // metadata update of its own.
    struct statx st {};
    if (::statx(s.file.fd(), "", AT_EMPTY_PATH, STATX_NLINK | STATX_SIZE, &st) != 0 ||
        (st.stx_mask & (STATX_NLINK | STATX_SIZE)) != (STATX_NLINK | STATX_SIZE)) {
      return;
    }
    if (st.stx_nlink == 0) {  // replaced by a rotation, or removed, while we waited
      if (lock) lock->Release();
      closeKept(s);
      continue;
    }
    if (!s.file.WriteAll(base::AsBytes(line), path)) return;
    // Here, not on a thread of its own: a rotation that the process's end cut
    // short would leave its temporary file and the untrimmed log.
    if (!lock || static_cast<off_t>(st.stx_size) + static_cast<off_t>(line.size()) <= kRotateAbove) return;
    std::optional<base::File> fresh = rotate(s.file.fd(), path);
    lock->Release();
    if (fresh) {
      s.file = std::move(*fresh);
      s.sinceCheck = 0;
    }
    return;
  }
}

void writeString(std::string& out, std::string_view s) { base::AppendJSONString(out, s); }

constexpr int kMaxScrubDepth = 64;  // as Scrub's

void writeScrubbed(std::string& out, const base::Json& v, int depth) {
  if (depth > kMaxScrubDepth) {
    writeString(out, "[TRUNCATED]");
    return;
  }
  switch (v.type()) {
    case base::Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      std::vector<std::pair<const std::string*, const base::Json*>> items;
      items.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
      std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += '{';
      bool first = true;
      for (const auto& [k, val] : items) {
        if (!first) out += ',';
        first = false;
        writeString(out, *k);
        out += ':';
        if (IsSecretKey(*k)) {
          writeString(out, kRedacted);
        } else {
          writeScrubbed(out, *val, depth + 1);
        }
      }
      out += '}';
      return;
    }
    case base::Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        writeScrubbed(out, e, depth + 1);
      }
      out += ']';
      return;
    }
    case base::Json::value_t::string: writeString(out, v.get_ref<const std::string&>()); return;
    default: base::AppendJSONScalar(out, v); return;
  }
}

// FormatRFC3339Nano's text: the second's part is formatted once a second per thread.
void writeTimestamp(std::string& out, base::Time t) {
  thread_local int64_t cachedSecs = INT64_MIN;
  thread_local std::string cachedText;
  int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1000000000, frac = ns % 1000000000;
  if (frac < 0) frac += 1000000000, secs -= 1;
  if (secs != cachedSecs) {
    cachedText = base::FormatRFC3339(base::Time(std::chrono::seconds(secs)));
    if (!cachedText.empty() && cachedText.back() == 'Z') cachedText.pop_back();
    cachedSecs = secs;
  }
  out += cachedText;
  if (frac != 0) {
    char digits[9];
    for (int i = 8; i >= 0; --i, frac /= 10) digits[i] = static_cast<char>('0' + frac % 10);
    int n = 9;
    while (n > 0 && digits[n - 1] == '0') --n;
    out += '.';
    out.append(digits, static_cast<size_t>(n));
  }
  out += 'Z';
}

// The encoder of a line, the same bytes as base::EncodeJSON of the entry's
// object with its args and result through Scrub (compact, HTML escaped), written
// straight into one string instead of through a scrubbed copy of each tree.
void encodeLine(std::string& out, base::Time ts, int64_t pid, std::string_view source, std::string_view op,
                const base::Json* args, const base::Json* result, std::string_view dur, std::string_view err) {
  out += "{\"ts\":\"";
  writeTimestamp(out, ts);
  out += "\",\"pid\":";
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, pid);
  out.append(buf, p);
  out += ",\"source\":";
  writeString(out, source);
  out += ",\"op\":";
  writeString(out, op);
  if (args && args->is_object() && !args->empty()) {
    out += ",\"args\":";
    writeScrubbed(out, *args, 0);
  }
  if (result && result->is_object() && !result->empty()) {
    out += ",\"result\":";
    writeScrubbed(out, *result, 0);
  }
  if (!dur.empty()) {
    out += ",\"dur\":";
    writeString(out, dur);
  }
  if (!err.empty()) {
    out += ",\"err\":";
    writeString(out, err);
  }
  out += '}';
}

// The open Batch scopes of this thread and the lines they keep.
thread_local int batchDepth = 0;
thread_local std::string batchLines;

void logImpl(std::string_view source, std::string_view op, const base::Json& args, const base::Json& result,
             base::Duration dur, const std::optional<base::Error>& err) {
  State& s = state();
  std::shared_lock stop(s.stopMu);
  if (s.stopped) return;

  const base::Time now = base::Now();
  const pid_t pid = currentPid();
  std::string durText;
  if (dur > base::Duration::zero()) durText = base::FormatDuration(std::chrono::round<std::chrono::microseconds>(dur));
  // Written from the caller's values, not from a copy of them in an Entry.
  std::string line;
  line.reserve(256);
  encodeLine(line, now, pid, source, op, args.is_object() ? &args : nullptr, result.is_object() ? &result : nullptr,
             durText, err ? err->Message() : std::string_view());
  line.push_back('\n');

  if (batchDepth > 0) {
    batchLines += line;
    return;
  }
  const std::string path = FilePath();
  std::lock_guard g(s.fileMu);
  append(s, path, pid, line);
}

void flushBatch() {
  std::string lines = std::move(batchLines);
  batchLines.clear();
  if (lines.empty()) return;
  State& s = state();
  std::shared_lock stop(s.stopMu);
  if (s.stopped) return;
  const std::string path = FilePath();
  std::lock_guard g(s.fileMu);
  append(s, path, currentPid(), lines);
}

}  // namespace

namespace detail {

int64_t MaxEntriesFrom(const std::optional<std::string>& value) {
  if (!value) return kDefaultMaxEntries;
  std::string_view s = *value;
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f')) {
    ++i;
  }
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), n);
  if (ec != std::errc() || p == s.data() + i || negative || n <= 0) return kDefaultMaxEntries;
  return n;
}

}  // namespace detail

std::string EncodeEntry(const Entry& e) {
  std::string out;
  encodeLine(out, e.Timestamp, e.PID, e.Source, e.Op, &e.Args, &e.Result, e.Duration, e.Error);
  return out;
}

void Log(std::string_view source, std::string_view op, const base::Json& args, const base::Json& result,
         base::Duration dur, const std::optional<base::Error>& err) {
  try {
    logImpl(source, op, args, result, dur, err);
  } catch (...) {
    // Tracing never changes what the traced operation does.
  }
}

Batch::Batch() { ++batchDepth; }

Batch::~Batch() {
  if (--batchDepth > 0) return;
  try {
    flushBatch();
  } catch (...) {
    // Tracing never changes what the traced operation does.
  }
}

std::string SanitizeBytes(base::ByteSpan b) {
  if (b.empty()) return "0 bytes";
  return base::Sprintf("%d bytes (%s\u2026)", b.size(), base::HexEncode(b.first(std::min<size_t>(b.size(), 16))));
}

namespace {

// One line as an entry; keys match without regard to case, unknown keys are ignored.
std::optional<Entry> decodeEntry(std::string_view line) {
  auto j = base::ParseJSON(line, 128);
  if (!j || !j->is_object()) return std::nullopt;
  Entry e;
  std::string ts;
  if (!base::GetString(*j, "ts", ts)) return std::nullopt;
  if (!ts.empty()) {
    auto t = base::ParseRFC3339(ts);
    if (!t) return std::nullopt;
    e.Timestamp = *t;
  }
  if (!base::GetInt64(*j, "pid", e.PID) || !base::GetString(*j, "source", e.Source) ||
      !base::GetString(*j, "op", e.Op) || !base::GetString(*j, "dur", e.Duration) ||
      !base::GetString(*j, "err", e.Error)) {
    return std::nullopt;
  }
  for (auto [key, out] : {std::pair{"args", &e.Args}, std::pair{"result", &e.Result}}) {
    const base::Json* v = base::FindKeyFold(*j, key);
    if (!v || v->is_null()) continue;
    if (!v->is_object()) return std::nullopt;
    *out = *v;
  }
  return e;
}

}  // namespace

namespace {

// Reads from `from` bytes before the end (the whole file when 0); a line cut at
// that point is dropped.
base::Status readFrom(int limit, int64_t fromEnd, const std::vector<std::string>& categories, std::vector<Entry>& out) {
  out.clear();
  const std::string path = FilePath();
  // The lock needs a handle open for writing; a file we may only read is read unlocked.
  auto lf = openLocked(path, O_RDWR, 0);
  if (!lf && lf.error().Is(base::ErrPermission)) lf = openLocked(path, O_RDONLY, 0);
  if (!lf) {
    if (lf.error().Is(base::ErrNotExist)) return {};
    return base::Fail(lf.error());
  }
  std::string pending;
  bool skipFirst = false;
  if (fromEnd > 0) {
    struct stat st {};
    if (fstat(lf->file.fd(), &st) == 0 && st.st_size > fromEnd) {
      if (lseek(lf->file.fd(), st.st_size - fromEnd - 1, SEEK_SET) < 0) {
        return base::Fail(base::PathErr("seek", path, errno));
      }
      skipFirst = true;  // up to the first line end: the rest of a line that began before
    }
  }
  std::array<char, 64 * 1024> buf;
  auto take = [&](std::string_view line) {
    if (base::TrimSpace(line).empty()) return;
    auto e = decodeEntry(line);
    if (!e) return;
    if (!categories.empty() && std::find(categories.begin(), categories.end(), e->Source) == categories.end()) return;
    out.push_back(std::move(*e));
  };
  auto cut = [&] {
    if (limit > 0 && static_cast<size_t>(limit) < out.size()) {
      out.erase(out.begin(), out.end() - limit);
    }
  };
  for (;;) {
    ssize_t n = read(lf->file.fd(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int errnum = errno;
      cut();
      return base::Fail(base::PathErr("read", path, errnum));
    }
    if (n == 0) break;
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t start = 0;
    if (skipFirst) {
      size_t nl = pending.find('\n');
      if (nl == std::string::npos) {
        pending.clear();
        continue;
      }
      start = nl + 1;
      skipFirst = false;
    }
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      take(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
  }
  if (!skipFirst) take(pending);
  cut();
  return {};
}

}  // namespace

base::Status ReadInto(int limit, const std::vector<std::string>& categories, std::vector<Entry>& out) {
  return readFrom(limit, 0, categories, out);
}

base::Status ReadRecentInto(int64_t maxBytes, const std::vector<std::string>& categories, std::vector<Entry>& out) {
  return readFrom(0, std::max<int64_t>(maxBytes, 1), categories, out);
}

base::Result<std::vector<Entry>> Read(int limit, const std::vector<std::string>& categories) {
  std::vector<Entry> out;
  if (auto st = ReadInto(limit, categories, out); !st) return base::Fail(st.error());
  return out;
}

std::vector<std::string> ParseCategories(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (const std::string& part : base::Split(text, ",")) {
    std::string_view p = base::TrimSpace(part);
    if (!p.empty()) out.emplace_back(p);
  }
  return out;
}

base::Status Clear() {
  const std::string path = FilePath();
  if (unlink(path.c_str()) != 0) return base::Fail(base::PathErr("remove", path, errno));
  return {};
}

std::string FilePath() {
  std::string home = base::GetenvTrimmed("TOLVANE_HOME");
  if (!home.empty()) return base::JoinPath(home, "trace.jsonl");
  auto dir = base::UserConfigDir();
  return base::JoinPath(dir && !dir->empty() ? *dir : std::string("."), "tolvane", "trace.jsonl");
}

void Stop() {
  State& s = state();
  std::unique_lock g(s.stopMu);  // waits for entries (and their rotation) being written
  s.stopped = true;
  std::lock_guard f(s.fileMu);
  closeKept(s);
}

}  // namespace tolvane::trace
