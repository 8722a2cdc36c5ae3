// The git signing records as the key removal of the command line sees them:
// removing a key drops the records that named it.

#include "cli/core/cli_keyhooks.h"
#include "drivers/git/git.h"

namespace tolvane::drivers::git {

void InstallKeyRemovalHooks() {
  cli::setGitRecordHooks(
      []() -> base::Result<std::vector<cli::gitSigningRecord>> {
        auto list = ListInstances();
        if (!list) return base::Fail(list.error());
        std::vector<cli::gitSigningRecord> out;
        for (const Instance& i : *list) {
          cli::gitSigningRecord r;
          r.Global = i.Global;
          r.Repo = i.Repo;
          r.Keyring = i.Keyring;
          r.Key = i.Key;
          out.push_back(std::move(r));
        }
        return out;
      },
      [](const cli::gitSigningRecord& r) -> base::Status { return r.Global ? RemoveGlobal() : Remove(r.Repo); });
}

}  // namespace tolvane::drivers::git
