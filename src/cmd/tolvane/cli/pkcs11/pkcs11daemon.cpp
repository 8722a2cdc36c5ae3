// pkcs11 daemon: serves every configured keyring as a PKCS#11 slot to the module
// library on the per-user pipe until it is idle or outdated.
#include <charconv>
#include <cmath>

#include "base/format.h"
#include "base/timeutil.h"
#include "cli/core/cli.h"
#include "cmd/tolvane/cli/parts.h"
#include "cmd/tolvane/cli/pkcs11/pkcs11cmd.h"
#include "drivers/pkcs11/daemon.h"
#include "version/version.h"

namespace tolvane::cli {

namespace p11 = drivers::pkcs11;

base::Status runPkcs11Daemon(Command& cmd, const std::vector<std::string>&) {
  // An unreadable value runs with the default rather than not at all: the
  // daemon is started by libraries that cannot show an error.
  base::Duration idle = std::chrono::minutes(5);
  if (auto d = base::ParseDuration(pkcs11Opts(runOf(cmd)).p11IdleTimeout)) idle = *d;
  return p11::RunDaemon(base::Context::Background(), idle);
}

void pkcs11DaemonCommands(CliRun& run, Command& root) {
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
  daemon.Flags().String("idle", 0, &pkcs11Opts(run).p11IdleTimeout, "5m", "idle timeout before daemon exits");
  daemon.Run = runPkcs11Daemon;
}

}  // namespace tolvane::cli
