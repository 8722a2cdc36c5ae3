// The trace log: one JSON object a line in trace.jsonl of the configuration home,
// appended by every process under the first-byte lock, trimmed in the background.
// Tracing never fails the traced operation and never records a secret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"

namespace tolvane::trace {

// One line of the log.
struct Entry {
  base::Time Timestamp;
  int64_t PID = 0;
  std::string Source;
  std::string Op;
  base::Json Args = base::Json::object();
  base::Json Result = base::Json::object();
  std::string Duration;  // "" when none
  std::string Error;     // "" when none
};

// What a secret value is replaced by.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// The names whose values are secrets ("password", "pin", "token", "clientSecret",
// ...), in one spelling each.
const std::vector<std::string_view>& SecretKeyNames();
// True when `name` is one of SecretKeyNames, ignoring case and "_" or "-"
// ("client_secret", "ClientSecret" and "client-secret" all are). Object keys,
// form fields and header names are judged by it.
bool IsSecretKey(std::string_view name);
// `v` with object keys sorted and the value of every secret key replaced by
// kRedacted, at every depth (values nested deeper than 64 become "[TRUNCATED]").
base::Json Scrub(const base::Json& v);
// A URL-encoded form ("a=1&password=x") as a scrubbed object, or nothing when
// `text` is not one.
std::optional<base::Json> ScrubForm(std::string_view text);

// Records one event. Never fails. `args` and `result` are objects (or null); they
// are written through Scrub, so a caller that forgot cannot leak a secret.
void Log(std::string_view source, std::string_view op, const base::Json& args = nullptr,
         const base::Json& result = nullptr, base::Duration dur = base::Duration::zero(),
         const std::optional<base::Error>& err = std::nullopt);

namespace detail {
inline void addPairs(base::Json&) {}
inline void addPairs(base::Json& o, std::string_view lastKeyWithoutValue) { (void)o, (void)lastKeyWithoutValue; }
template <typename V, typename... Rest>
void addPairs(base::Json& o, std::string_view key, const V& value, const Rest&... rest) {
  o[std::string(key)] = value;
  addPairs(o, rest...);
}
}  // namespace detail

// An "args" or "result" object from alternating keys and values; a last key
// without a value is dropped.
template <typename... KV>
base::Json Args(const KV&... kv) {
  base::Json o = base::Json::object();
  detail::addPairs(o, kv...);
  return o;
}

// "0 bytes", or "%d bytes (%s…)" with the hex of the first 16 bytes.
std::string SanitizeBytes(base::ByteSpan b);

// While one lives, the entries this thread logs are kept and written when it
// ends, in order, under one lock and in one write: for a server that logs
// several entries for a request and answers after them. Nested ones write with
// the outermost.
class Batch {
 public:
  Batch();
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
};

// Entries in file order, filtered by source when `categories` is not empty, the
// last `limit` when limit > 0. A missing file gives none.
base::Result<std::vector<Entry>> Read(int limit, const std::vector<std::string>& categories);
// As Read, but a failure part way leaves in `out` what was read before it.
base::Status ReadInto(int limit, const std::vector<std::string>& categories, std::vector<Entry>& out);
// As ReadInto, over the newest `maxBytes` of the file only (a line cut there is
// dropped): what a reader that polls the log reads, however large the file grew.
base::Status ReadRecentInto(int64_t maxBytes, const std::vector<std::string>& categories, std::vector<Entry>& out);
// The size above which a writer trims the log to its newest half of the maximum
// number of entries.
inline constexpr int64_t kTrimAbove = 2 * 1024 * 1024;
// The line of `e` without its newline: keys "ts", "pid", "source", "op", then
// "args", "result", "dur" and "err" when not empty; args and result scrubbed as by Log.
std::string EncodeEntry(const Entry& e);
std::vector<std::string> ParseCategories(std::string_view text);
base::Status Clear();
std::string FilePath();
// Ends tracing in this process; waits for entries being written.
void Stop();

}  // namespace tolvane::trace
