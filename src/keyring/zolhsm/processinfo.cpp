// The descriptions of the process a request serves.
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>

#include "base/encoding.h"
#include "base/strings.h"
#include "crypto/hash.h"
#include "internal/procinfo/mask.h"
#include "keyring/zolhsm/client.h"
#include "platform/proc.h"

namespace tolvane::keyring::zolhsm {

namespace {

// What is remembered for one path: the byte count and the lower-level digest as hexadecimal text,
// both from the same read.
struct exeHashEntry {
  int64_t size = 0;
  std::string hash;
};

// Guards the map below; take it for every access, and not while hashing.
std::mutex exeHashMu;
// A function-local static, so the map exists by the first call whatever the order in which globals
// are initialised.
std::map<std::string, exeHashEntry>& exeHashCache() {
  static std::map<std::string, exeHashEntry> m;
  return m;
}

// Size and SHA-256 of a file, read in pieces (executables can be large).
std::optional<exeHashEntry> hashFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  auto h = crypto::Hasher::New(crypto::Hash::SHA256);
  if (!h) return std::nullopt;
  std::vector<char> buf(1 << 16);
  int64_t size = 0;
  // A short last read sets eofbit and failbit yet still delivers bytes, so gcount decides whether
  // there is a piece to hash. A file of 70000 bytes gives pieces of 65536 and 4464.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize n = in.gcount();
    if (n <= 0) break;
    h->Update(base::ByteSpan(reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(n)));
    size += n;
  }
  // Reaching the end sets failbit too, so only badbit, a real read error, voids the result.
  if (in.bad()) return std::nullopt;
  return exeHashEntry{size, base::HexEncode(h->Finish())};
}

// Hashes outside the lock so that a large file does not hold up other callers. Two threads may
// then hash the same path; emplace keeps the first entry and both return it. Entries are keyed by
// path alone and are not refreshed, while failures are not stored, so a later call tries again.
std::optional<exeHashEntry> cachedHash(const std::string& path) {
  {
    std::lock_guard lk(exeHashMu);
    auto& m = exeHashCache();
    if (auto it = m.find(path); it != m.end()) return it->second;
  }
  auto e = hashFile(path);
  if (!e) return std::nullopt;
  std::lock_guard lk(exeHashMu);
  return exeHashCache().emplace(path, *e).first->second;
}

// Looks up the effective user, and returns "" when there is no entry. The name points into buf, so
// it is copied into the returned string before buf goes away.
std::string userName() {
  std::vector<char> buf(16384);
  passwd pw{}, *res = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_name) return res->pw_name;
  return "";
}

std::string hostName() {
  // Zero-filled and offered one byte short, so the name ends in a NUL even if the system cuts it.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Each part is filled on its own: a failed lookup leaves its field at the default and the others
// still get their values. Arguments are masked one by one before joining, while their boundaries
// are still known.
ProcessInfo makeCurrent() {
  ProcessInfo p;
  pid_t self = getpid();
  if (auto args = platform::ProcessArgs(self)) {
    p.CommandLine = base::JoinStrings(internal::procinfo::MaskSecretArgs(*args), " ");
  }
  if (auto exe = platform::ProcessImagePath(self)) {
    p.Executable = *exe;
    if (auto e = cachedHash(*exe)) {
      p.ExecutableSize = e->size;
      p.ExecutableHash = e->hash;
    }
  }
  p.Username = userName();
  p.Machine = hostName();
  return p;
}

}  // namespace

// Built once, on first use, and thread-safe as a local static; the reference stays valid until the
// program exits.
const ProcessInfo& currentProcessInfo() {
  static const ProcessInfo info = makeCurrent();
  return info;
}

// Describes another process on whose behalf the request is made. User and machine are still those
// of this process, and the command line arrives as one string, so it is masked as text and not by
// argument.
ProcessInfo NewProcessInfo(const std::string& executable, const std::string& commandLine) {
  ProcessInfo p;
  p.Executable = executable;
  p.CommandLine = internal::procinfo::MaskCommandLine(commandLine);
  p.Username = currentProcessInfo().Username;
  p.Machine = currentProcessInfo().Machine;
  if (!executable.empty()) {
    if (auto e = cachedHash(executable)) {
      p.ExecutableSize = e->size;
      p.ExecutableHash = e->hash;
    }
  }
  return p;
}

}  // namespace tolvane::keyring::zolhsm
