// The health command: build, list and time each keyring, warn about
// certificates near or past their end, and fail naming the unhealthy ones.

#include "cmd/tolvane/cli/commands/health.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

#include "base/file.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cmd/tolvane/cli/parts.h"
#include "cmd/tolvane/cli/picklists.h"
#include "crypto/x509.h"
#include "keyring/file/file.h"
#include "keyring/krconfig/krconfig.h"

namespace tolvane::cli {

namespace {

constexpr std::string_view kStatusOK = "ok";
constexpr std::string_view kStatusError = "error";

void failWith(healthResult& r, base::Error err) {
  r.Status = std::string(kStatusError);
  r.Error = err.Message();
  r.err = std::move(err);
  r.KeyCount = 0;
  r.Latency.clear();
  r.CertWarnings.clear();
  r.Warnings.clear();
}

// Columns count characters, as names need not be ASCII.
std::string padRight(std::string s, size_t width) {
  size_t n = base::Utf8RuneCount(s);
  if (n < width) s += std::string(width - n, ' ');
  return s;
}

// The report is plain text; the errors and warnings in it come from services and tokens.
void writeOut(const std::string& raw) {
  const std::string text = EscapeControls(raw, true);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

base::Json healthResult::ToJSON() const {
  base::Json o = base::Json::object();
  o["name"] = Name;
  o["provider"] = Provider;
  o["status"] = Status;
  o["keyCount"] = KeyCount;
  if (!Latency.empty()) o["latency"] = Latency;
  if (!CertWarnings.empty()) o["certWarnings"] = CertWarnings;
  if (!Warnings.empty()) o["warnings"] = Warnings;
  if (!Error.empty()) o["error"] = Error;
  return o;
}

std::string formatLatency(base::Duration d) {
  using std::chrono::milliseconds;
  int64_t ns = d.count();
  int64_t ms = ns >= 0 ? (ns + 500000) / 1000000 : -((-ns + 500000) / 1000000);
  return base::FormatDuration(std::chrono::duration_cast<base::Duration>(milliseconds(ms)));
}

std::vector<std::string> certWarnings(const std::vector<keyring::CryptokiObject>& objects, base::Time now) {
  std::vector<std::string> out;
  for (const keyring::CryptokiObject& o : objects) {
    if (!o.Certificate) continue;
    auto end = crypto::NotAfter(o.Certificate.get());
    if (!end) continue;
    double hours = std::chrono::duration<double, std::ratio<3600>>(*end - now).count();
    auto days = static_cast<int64_t>(std::trunc(hours / 24));
    if (days < 0) {
      out.push_back(base::Sprintf("%s: certificate expired %d days ago", o.Label, -days));
    } else if (days < 30) {
      out.push_back(base::Sprintf("%s: certificate expires in %d days", o.Label, days));
    }
  }
  return out;
}

healthResult checkProvider(keyring::Provider& provider, const base::Context& ctx) {
  healthResult r;
  r.Provider = provider.Name();
  auto start = std::chrono::steady_clock::now();
  auto objects = provider.ListObjects(ctx);
  auto took = std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start);
  if (!objects) {
    failWith(r, objects.error());
    return r;
  }
  if (auto* files = keyring::Offers<keyring::file::Provider>(provider)) {
    // A key file the keyring cannot read or open is a key the user believes
    // they have: the keyring is not healthy.
    std::vector<std::string> texts;
    bool allUnopened = true;
    for (const auto& p : files->LoadProblems()) {
      texts.push_back(p.Text);
      allUnopened = allUnopened && p.Unopened;
    }
    if (!texts.empty()) {
      std::string msg = base::Sprintf("%d key files cannot be used: %s", texts.size(), base::JoinStrings(texts, "; "));
      // A PKCS#12 file the keyring's password does not open: the password is wrong.
      failWith(r, NewCodedError(allUnopened ? kCodeAuth : kCodeError, msg, std::nullopt));
      return r;
    }
    r.Warnings = files->PermissionWarnings();
  }
  r.Status = std::string(kStatusOK);
  r.KeyCount = static_cast<int64_t>(objects->size());
  r.Latency = formatLatency(took);
  r.CertWarnings = certWarnings(*objects, base::Now());
  return r;
}

healthResult checkKeyringHealth(CliRun& run, const config::Store&, const config::KeyringConfig& cfg) {
  healthResult r;
  r.Name = cfg.Name;
  r.Provider = cfg.Type;
  // Building a file keyring creates its folder: a folder that went away would
  // come back empty and pass as healthy.
  if (cfg.Type == "file" && !cfg.Path.empty() && !base::PathExists(cfg.Path)) {
    failWith(r, base::Error("folder missing", {base::ErrNotExist}));
    return r;
  }

  // The worker owns its copy of everything; one abandoned at the limit may
  // finish (or hang in outside code) on its own.
  auto shared = std::make_shared<healthResult>(r);
  config::KeyringConfig copy = cfg;
  base::Status st = runLimited(
      run, cfg.Name, "health",
      [copy, shared](const base::Context& ctx, const keyring::zolhsm::TrustPromptFunc& trust) -> base::Status {
        keyring::krconfig::Options o;
        o.TrustPrompt = trust;
        o.DisallowKeychain = false;
        auto built = keyring::krconfig::Build(copy, o);
        if (!built) {
          failWith(*shared, built.error());
          return base::Fail(*shared->err);
        }
        healthResult checked = checkProvider(**built, ctx);
        // A close failure changes nothing the check found.
        (void)(*built)->Close();
        checked.Name = copy.Name;
        *shared = std::move(checked);
        if (shared->err) return base::Fail(*shared->err);
        return {};
      },
      "health:unhealthy");
  if (!st && st.error().Is(ErrNoAnswer)) {
    // The worker may still write its copy: only this thread's record is used.
    failWith(r, NewCodedError(kCodeNetwork, "", st.error()));
    return r;
  }
  return *shared;
}

base::Status unhealthy(const std::vector<healthResult>& results) {
  std::vector<std::string> names;
  const healthResult* first = nullptr;
  for (const healthResult& r : results) {
    if (r.Status != kStatusError) continue;
    if (!first) first = &r;
    names.push_back(r.Name);
  }
  if (!first) return {};
  ErrorCode code = first->err ? classify(*first->err) : std::string(kCodeError);
  std::string msg =
      base::Sprintf("%d of %d keyrings are unhealthy: %s", names.size(), results.size(), base::JoinStrings(names, ", "));
  return base::Fail(NewCodedError(code, std::move(msg), std::nullopt, {"tolvane health --name " + first->Name + " --json"}));
}

base::Status runHealthSingle(CliRun& run, const config::Store& store, const std::string& name) {
  auto cfg = store.LoadKeyring(name);
  if (!cfg) return base::Fail(cfg.error());
  healthResult r = checkKeyringHealth(run, store, *cfg);
  if (run.jsonOutput) {
    printJSON(run, r.ToJSON());
  } else {
    std::string out = "Keyring:   " + r.Name + "\n" + "Provider:  " + r.Provider + "\n" + "Status:    " + r.Status + "\n";
    if (r.KeyCount > 0) out += base::Sprintf("Keys:      %d\n", r.KeyCount);
    if (!r.Latency.empty()) out += "Latency:   " + r.Latency + "\n";
    for (const std::string& w : r.CertWarnings) out += "Warning:   " + w + "\n";
    for (const std::string& w : r.Warnings) out += "Warning:   " + w + "\n";
    if (!r.Error.empty()) out += "Error:     " + r.Error + "\n";
    writeOut(out);
  }
  return unhealthy({r});
}

base::Status runHealth(Command& cmd, const std::vector<std::string>&) {
  CliRun& run = runOf(cmd);
  config::Store store = config::DefaultStore();
  const HealthOptions& opts = healthOpts(run);
  if (!opts.healthName.empty()) return runHealthSingle(run, store, opts.healthName);
  std::vector<config::Store::Unreadable> bad;
  auto keyrings = store.ListKeyrings(&bad);
  if (!keyrings) return base::Fail(keyrings.error());
  if (keyrings->empty() && bad.empty()) {
    if (run.jsonOutput) {
      printJSON(run, base::Json::array());
    } else {
      writeOut("No keyrings configured. Run 'tolvane keyring add' to add one.\n");
    }
    return {};
  }
  std::vector<healthResult> results;
  // A keyring file that cannot be read is a keyring that does not work.
  std::vector<healthResult> checks;
  for (const auto& u : bad) {
    healthResult r;
    r.Name = u.Name;
    failWith(r, u.Err);
    checks.push_back(std::move(r));
  }
  std::vector<std::optional<config::KeyringConfig>> order;
  for (size_t i = 0; i < bad.size(); ++i) order.emplace_back();
  for (const config::KeyringConfig& cfg : *keyrings) order.emplace_back(cfg);
  size_t badIdx = 0;
  for (const auto& cfg : order) {
    results.push_back(cfg ? checkKeyringHealth(run, store, *cfg) : checks[badIdx++]);
    if (run.jsonOutput) continue;
    // Each line as soon as its keyring is checked: a slow one shows where it is.
    const healthResult& r = results.back();
    std::string line = padRight(r.Name, 20) + " " + padRight(r.Status, 8);
    if (r.KeyCount > 0) line += base::Sprintf("  %d keys", r.KeyCount);
    if (!r.Latency.empty()) line += "  " + r.Latency;
    if (!r.Error.empty()) line += "  " + r.Error;
    line += "\n";
    for (const std::string& w : r.CertWarnings) line += "  WARNING: " + w + "\n";
    for (const std::string& w : r.Warnings) line += "  WARNING: " + w + "\n";
    writeOut(line);
  }
  if (run.jsonOutput) {
    base::Json list = base::Json::array();
    for (const healthResult& r : results) list.push_back(r.ToJSON());
    printJSON(run, std::move(list));
  }
  return unhealthy(results);
}

void healthCommands(CliRun& run, Command& root) {
  auto& c = root.AddCommand("health", "Check connectivity and status of configured keyrings");
  c.GroupID = "drivers";
  c.Flags().String("name", 0, &healthOpts(run).healthName, "", "keyring name to check");
  c.Run = runHealth;
  healthOpts(run).healthCmd = &c;
}

}  // namespace tolvane::cli
