// keyring rm: removes one keyring. Nothing is undone before it is known that
// the keyring's file can go: the integrations set up for it are removed and
// its stored token revoked only then, and the file and secrets last.

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>

#include "base/file.h"
#include "base/format.h"
#include "cmd/tolvane/cli/commands/keyringcmds.h"
#include "cmd/tolvane/cli/commands/keyringcmds_internal.h"
#include "cmd/tolvane/cli/forms.h"
#include "cmd/tolvane/cli/parts.h"
#include "cmd/tolvane/cli/picklists.h"
#include "cmd/tolvane/cli/pkcs11/pkcs11cmd.h"

namespace tolvane::cli {

namespace {

// Proves the keyring's file can be deleted by moving it aside and back: the
// folder rights that allow a rename are those that allow the unlink.
base::Status checkRemovable(const config::Store& store, const std::string& name) {
  std::string base = base::JoinPath(store.KeyringsDir(), config::SanitizeKeyringName(name));
  for (const char* ext : {".json", ".yaml", ".yml"}) {
    std::string path = base + ext;
    if (!base::PathExists(path)) continue;
    std::string aside = base::JoinPath(store.KeyringsDir(), "." + config::SanitizeKeyringName(name) + ext + ".rm");
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      return base::Errorf("remove keyring %q: %w", name, base::PathErr("rename", path, errno));
    }
    if (::rename(aside.c_str(), path.c_str()) != 0) {
      return base::Errorf("remove keyring %q: %w", name, base::PathErr("rename", aside, errno));
    }
    return {};
  }
  return base::Fail(base::Error(base::Sprintf("keyring %q not found", name), {config::ErrKeyringNotFound}));
}

// Every registered uninstaller, in the order of their identifiers.
void uninstallIntegrations(CliRun& run, const std::string& name) {
  std::vector<std::string> ids;
  for (const auto& [id, fn] : run.driverUninstallers) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (const std::string& id : ids) {
    const DriverUninstaller& fn = run.driverUninstallers[id];
    if (!fn) continue;
    auto removed = fn(name);
    if (!removed) {
      printWarn(base::Sprintf("removing %s integration: %v", id, removed.error()));
      continue;
    }
    if (*removed) printSuccess(run, base::Sprintf("Removed %s integration for %q", id, name));
  }
}

base::Status runKeyringRm(Command& cmd, const std::vector<std::string>& args) {
  CliRun& run = runOf(cmd);
  KeyringOptions& opts = keyringOpts(run);
  if (opts.rmName.empty() && !args.empty()) opts.rmName = args.front();
  form f(run);
  f.title = "Remove keyring";
  f.help = &cmd;
  f.destructive = true;
  f.fields = {dynSelectField("Keyring", &opts.rmName, nullptr, [&run] { return keyringOptions(run); })};
  auto r = f.confirm();
  if (!r) return base::Fail(r.error());
  if (!*r) return errCancelled();

  config::Store store = config::DefaultStore();
  auto kr = store.LoadKeyring(opts.rmName);
  if (!kr) return base::Fail(kr.error());
  bool wasInUse = store.KeyringInUse() == kr->Name;
  if (auto st = checkRemovable(store, opts.rmName); !st) return st;

  uninstallIntegrations(run, kr->Name);
  cleanupKeyring(run, *kr);
  if (auto st = store.RemoveKeyring(opts.rmName); !st) return st;
  printSuccess(run, base::Sprintf("Removed keyring %q", kr->Name));
  restartKeyringDaemons();
  if (wasInUse) {
    if (std::string now = store.KeyringInUse(); !now.empty()) {
      printSuccess(run, base::Sprintf("%s is now in use.", now));
    } else {
      printWarn("No keyring is in use; commands need --keyring.");
    }
  }
  return {};
}

}  // namespace

void keyringRmCommands(CliRun& run, Command& root) {
  auto& rm = keyringGroup(root).AddCommand("rm [keyring]", "Remove a configured keyring");
  rm.Flags().String("keyring", 0, &keyringOpts(run).rmName, "", "keyring to remove");
  rm.Run = runKeyringRm;
  rm.Args = command::MaximumNArgs(1);
  run.keyringRmCmd = &rm;
}

}  // namespace tolvane::cli
