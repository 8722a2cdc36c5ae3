// The registration point through which the git integration lets key removal
// drop the git signing records of a removed key. Kept apart from the command
// files' headers so the integration needs only this.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/core/cli.h"

namespace tolvane::cli {

// One git signing record, as far as key removal reads it.
struct gitSigningRecord {
  bool Global = false;
  std::string Repo;
  std::string Keyring;
  std::string Key;
};
using gitRecordLister = std::function<base::Result<std::vector<gitSigningRecord>>()>;
// Unsets the record's signing configuration (repository or global) and deletes it.
using gitRecordRemover = std::function<base::Status(const gitSigningRecord&)>;
// Called once at start-up with the git integration's hooks (and by tests);
// unset, removal leaves git alone.
void setGitRecordHooks(gitRecordLister list, gitRecordRemover remove);
// The records through the hooks; without them, none and nothing to remove.
[[nodiscard]] base::Result<std::vector<gitSigningRecord>> listGitSigningRecords();
[[nodiscard]] base::Status removeGitSigningRecord(const gitSigningRecord& r);
// Both hooks are set: key removal may look for records to drop.
bool gitRecordHooksSet();

// The hooks of the key commands in a run.
struct KeyHooks {
  // Set by the GnuPG integration: takes away its whole setup (reset); true
  // when OpenPGP public keys it imported stay in GnuPG's keyring. Unset:
  // GnuPG was never part of this program.
  std::function<base::Result<bool>()> removeGnuPGSetup;
};
inline KeyHooks& keyHooks(CliRun& run) { return run.group<KeyHooks>(); }

}  // namespace tolvane::cli
