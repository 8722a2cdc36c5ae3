// The health command: every configured keyring (or the one --name gives) is
// built, listed once under the pick-lists' time limit, timed, and its
// certificates checked for expiry; the unhealthy ones make the exit class.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "cli/core/cli.h"
#include "config/config.h"
#include "keyring/keyring.h"

namespace tolvane::cli {

// The health command's state in a run.
struct HealthOptions {
  std::string healthName;
  Command* healthCmd = nullptr;
};
inline HealthOptions& healthOpts(CliRun& run) { return run.group<HealthOptions>(); }

// The health of one keyring.
struct healthResult {
  std::string Name;
  std::string Provider;  // the provider's name once built, else the configured type
  std::string Status;    // "ok" or "error"
  int64_t KeyCount = 0;
  std::string Latency;  // the listing's duration, on success
  std::vector<std::string> CertWarnings;
  std::vector<std::string> Warnings;  // key files others may read
  std::string Error;  // the failure's message
  std::optional<base::Error> err;  // the failure itself, for the exit class

  // Name, provider, status and keyCount always; the rest when set.
  base::Json ToJSON() const;
};

[[nodiscard]] base::Status runHealth(Command& cmd, const std::vector<std::string>& args);
[[nodiscard]] base::Status runHealthSingle(CliRun& run, const config::Store& store, const std::string& name);
// Build, check and close one keyring, all within pickListTimeout.
healthResult checkKeyringHealth(CliRun& run, const config::Store& store, const config::KeyringConfig& cfg);
// List, time and look at the certificates of an open provider.
healthResult checkProvider(keyring::Provider& provider, const base::Context& ctx);
// Null when every result is "ok"; else the coded failure naming them.
[[nodiscard]] base::Status unhealthy(const std::vector<healthResult>& results);

// ---- Pieces exposed for tests.

// The expiry warnings of the objects' certificates as of `now`, in order.
std::vector<std::string> certWarnings(const std::vector<keyring::CryptokiObject>& objects, base::Time now);
// Rounded to the millisecond: "153ms", "1.204s", "2m3.5s", "0s".
std::string formatLatency(base::Duration d);

}  // namespace tolvane::cli
