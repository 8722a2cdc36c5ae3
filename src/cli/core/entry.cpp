// The process entry: git's signing program, GnuPG's smart-card daemon, or the
// command tree, chosen from the raw arguments before any parsing.

#include <atomic>

#include "base/interrupt.h"
#include "cli/core/cli.h"
#include "config/config.h"
#include "internal/childproc/childproc.h"

namespace tolvane::cli {

namespace {

struct StartupModes {
  GitSigningFunc gitSigning;
  SCDaemonFunc scDaemon;
};

// Per process: set once by the program's entry, before any run exists.
StartupModes& modes() {
  static StartupModes m;
  return m;
}

// The run of Main while it lasts. The interrupt handlers are installed once per
// process and outlive the run they were installed for (tests call Main more
// than once), so they look the run up here instead of keeping it.
std::atomic<CliRun*> entryRun{nullptr};

class entryRunScope {
 public:
  explicit entryRunScope(CliRun& run) { entryRun = &run; }
  ~entryRunScope() { entryRun = nullptr; }
  entryRunScope(const entryRunScope&) = delete;
  entryRunScope& operator=(const entryRunScope&) = delete;
};

int failMode(const base::Error& err) {
  PrintError(err);
  return 1;
}

}  // namespace

void setGitSigningMode(GitSigningFunc fn) { modes().gitSigning = std::move(fn); }
void setSCDaemonMode(SCDaemonFunc fn) { modes().scDaemon = std::move(fn); }

// Git passes its options first; a file name after "--" (tolvane sign -- --verify)
// is data and never switches the process into another program.
std::vector<std::string> modeArguments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const std::string& a : args) {
    if (a == "--") break;
    out.push_back(a);
  }
  return out;
}

bool isGitSigningInvocation(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "-bsau" || a == "--verify") return true;
    if (a.size() >= 11 && a.starts_with("--status-fd")) return true;
  }
  return false;
}

bool isSCDaemonInvocation(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--multi-server") return true;
  }
  return false;
}

int Main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const std::vector<std::string> scanned = modeArguments(args);

  if (isGitSigningInvocation(scanned)) {
    if (auto st = ConfigDirError(config::CheckConfigDir()); !st) return failMode(st.error());
    if (!modes().gitSigning) return failMode(base::Error("git signing is not available in this build"));
    if (auto st = modes().gitSigning(args, stdin, stdout); !st) return failMode(st.error());
    return 0;
  }
  if (isSCDaemonInvocation(scanned)) {
    if (!modes().scDaemon) return failMode(base::Error("the smart-card daemon is not available in this build"));
    internal::childproc::HideOwnConsole();
    if (auto st = modes().scDaemon(); !st) return failMode(st.error());
    return 0;
  }
  // The start-up modes above need no run: only the command tree is made.
  CliRun run;
  // A signal ends a command CANCELLED and removes its temporary files; the
  // smart-card daemon and git's program above keep the default behaviour.
  entryRunScope scope(run);
  // Only a JSON run has something to print on a signal, its envelope, and
  // only then does a thread wait to print it.
  std::function<void()> onInterrupt;
  if (jsonRequested(args)) {
    onInterrupt = [] {
      if (CliRun* r = entryRun.load(); r && r->jsonOutput) emitJSON(*r, base::Status(errCancelled()));
    };
  }
  base::InstallInterruptHandlers(ExitCode(base::Status(errCancelled())), std::move(onInterrupt));
  if (auto st = Execute(run, args); !st) {
    PrintError(run, st);
    return ExitCode(st);
  }
  return 0;
}

}  // namespace tolvane::cli
