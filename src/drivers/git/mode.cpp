// Hands the process entry's git signing mode to HandleGPG at start-up.

#include "cli/core/cli.h"
#include "drivers/git/git.h"

namespace tolvane::drivers::git {
namespace {

[[maybe_unused]] const bool registered = [] {
  cli::setGitSigningMode([](const std::vector<std::string>& args, std::FILE* in, std::FILE* out) {
    return HandleGPG(args, in, out);
  });
  return true;
}();

}  // namespace
}  // namespace tolvane::drivers::git
