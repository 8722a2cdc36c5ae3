// The git command group and its registry step, installed at start-up for tests
// that run it in-process, as the program's main.cpp installs them.
#include "cmd/tolvane/cli/git/gitcmd.h"

namespace tolvane::cli {
namespace {

[[maybe_unused]] const bool installed = [] {
  addCommandsAtStartup("git", gitCommands);
  addRunStep(gitDriverStep);
  return true;
}();

}  // namespace
}  // namespace tolvane::cli
