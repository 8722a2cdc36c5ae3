// The git signing records' hooks, which the git integration sets at start-up.

#include "cli/core/cli_keyhooks.h"

namespace tolvane::cli {

namespace {

// Per process: the program's entry sets them once with the git integration's,
// before any run exists.
struct gitRecordHooks {
  gitRecordLister list;
  gitRecordRemover remove;
};
gitRecordHooks& gitHooks() {
  static gitRecordHooks h;
  return h;
}

}  // namespace

void setGitRecordHooks(gitRecordLister list, gitRecordRemover remove) {
  gitHooks().list = std::move(list);
  gitHooks().remove = std::move(remove);
}

base::Result<std::vector<gitSigningRecord>> listGitSigningRecords() {
  if (!gitHooks().list) return std::vector<gitSigningRecord>{};
  return gitHooks().list();
}

base::Status removeGitSigningRecord(const gitSigningRecord& r) {
  if (!gitHooks().remove) return {};
  return gitHooks().remove(r);
}

bool gitRecordHooksSet() { return gitHooks().list && gitHooks().remove; }

}  // namespace tolvane::cli
