// The gpg command group and its registry step, installed at start-up for tests
// that run it in-process, as the program's main.cpp installs them.
#include "cmd/tolvane/cli/gpg/gpgcmd.h"

namespace tolvane::cli {
namespace {

[[maybe_unused]] const bool installed = [] {
  addCommandsAtStartup("gpg", gpgCommands);
  addRunStep(gpgDriverStep);
  return true;
}();

}  // namespace
}  // namespace tolvane::cli
