// pkcs11 daemon: serves every configured keyring as a PKCS#11 slot to the module
// library on the per-user pipe until it is idle or outdated.
#include <charconv>
#include <cmath>

#include "base/format.h"
#include "base/timeutil.h"
#include "cmd/tolvane/cli/cli.h"
#include "drivers/pkcs11/daemon.h"
#include "version/version.h"

namespace tolvane::cli {

namespace p11 = drivers::pkcs11;

std::string p11IdleTimeout = "5m";

// A possibly signed sequence of decimal numbers, each with an optional fraction
// and a unit (ns, us, µs, ms, s, m, h): "5m", "90s", "1h30m"; "0" alone is zero.
std::optional<base::Duration> parseIdleDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return base::Duration(0);
  if (s.empty()) return std::nullopt;
  struct Unit {
    std::string_view name;
    double nanos;
  };
  static constexpr Unit kUnits[] = {{"ns", 1},          {"us", 1e3}, {"\xC2\xB5s", 1e3}, {"\xCE\xBCs", 1e3},
                                    {"ms", 1e6},        {"s", 1e9},  {"m", 60e9},        {"h", 3600e9}};
  auto isNum = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
  double total = 0;
  while (!s.empty()) {
    size_t n = 0;
    while (n < s.size() && isNum(s[n])) ++n;
    if (n == 0 || s.substr(0, n) == ".") return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + n, v);
    if (ec != std::errc() || p != s.data() + n) return std::nullopt;
    s.remove_prefix(n);
    size_t u = 0;
    while (u < s.size() && !isNum(s[u])) ++u;
    const Unit* found = nullptr;
    for (const Unit& k : kUnits) {
      if (k.name == s.substr(0, u)) found = &k;
    }
    if (!found) return std::nullopt;
    s.remove_prefix(u);
    total += v * found->nanos;
  }
  if (total > 9.2e18) return std::nullopt;
  auto d = base::Duration(static_cast<int64_t>(std::llround(total)));
  return neg ? -d : d;
}

base::Status runPkcs11Daemon(Command&, const std::vector<std::string>&) {
  // An unreadable value runs with the default rather than not at all: the
  // daemon is started by libraries that cannot show an error.
  base::Duration idle = parseIdleDuration(p11IdleTimeout).value_or(std::chrono::minutes(5));
  return p11::RunDaemon(base::Context::Background(), idle);
}

TOLVANE_CLI_COMMANDS(pkcs11_daemon) {
  if (p11::DaemonVersion.empty()) p11::DaemonVersion = std::string(version::Version);
  // The rest of the group joins this record.
  Command* group = root.FindChild("pkcs11");
  if (!group) {
    group = &root.AddCommand("pkcs11", "PKCS#11 shared library integration");
    group->GroupID = "drivers";
    group->Long =
        "Show the PKCS#11 shared library path, generate configuration for\napplications, or verify the module "
        "works.\n\nThe PKCS#11 module exposes all configured keyrings as slots so external\napplications (Java, "
        "Firefox, OpenSSL, SSH) can use your signing keys.";
  }
  auto& daemon = group->AddCommand("daemon", "Run the PKCS#11 IPC daemon");
  daemon.Hidden = true;
  daemon.Flags().String("idle", 0, &p11IdleTimeout, "5m", "idle timeout before daemon exits");
  daemon.Run = runPkcs11Daemon;
}

}  // namespace tolvane::cli
