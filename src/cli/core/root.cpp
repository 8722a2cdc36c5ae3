// The root command, its global flags and help groups, the checks before every
// command, and the framework's own commands configpath and gui.

#include <memory>

#include "base/strings.h"
#include "cli/core/cli.h"
#include "cli/core/stdin_secret.h"
#include "cli/core/styles.h"
#include "config/config.h"
#include "config/safety.h"
#include "config/trust.h"
#include "internal/tlsconfig/tlsconfig.h"
#include "version/version.h"

namespace tolvane::cli {

namespace {

constexpr std::string_view kRootLong =
    "tolvane — Code signing client for Sablewick\n"
    "\n"
    "Sign code, binaries, and packages using keys stored in Sablewick\n"
    "(cloud or on-prem), local key files, or PKCS#11 tokens.\n"
    "\n"
    "Getting started:\n"
    "  tolvane keyring add          Set up a signing keyring\n"
    "  tolvane keyring              List the configured keyrings\n"
    "  tolvane keyring use <name>   Use one without naming it every time\n"
    "  tolvane keys                 List its keys\n"
    "  tolvane keys show <key>      Show a key and its certificate\n"
    "\n"
    "Signing:\n"
    "  tolvane sign <file>          Sign a file (auto-detects format)\n"
    "  tolvane verify <file>        Verify a signature\n"
    "\n"
    "Automating tolvane:\n"
    "  tolvane schema               Machine-readable description of every command\n"
    "  tolvane mcp                  Serve the signing tools over MCP (stdio)\n"
    "\n"
    "See the command groups below for key management, integrations, and diagnostics.";

struct CommandsFile {
  const char* name;
  CommandsFunc fn;
};

std::vector<CommandsFile>& commandFiles() {
  static std::vector<CommandsFile> files;
  return files;
}

std::vector<FrameworkStep>& setupSteps() {
  static std::vector<FrameworkStep> steps;
  return steps;
}

std::vector<RunStep>& runSteps() {
  static std::vector<RunStep> steps;
  return steps;
}

base::Status preRun(Command& cmd, const std::vector<std::string>& args);

void addFrameworkCommands(CliRun& run, Command& root) {
  auto& cp = root.AddCommand("configpath", "Print the config directory in use");
  cp.Hidden = true;
  cp.Args = command::NoArgs();
  cp.Run = [](Command& cmd, const std::vector<std::string>&) -> base::Status {
    config::Store store = config::DefaultStore();
    CliRun& run = runOf(cmd);
    if (run.jsonOutput) {
      printJSON(run, base::SortedObject(std::map<std::string, std::string>{{"configPath", store.BaseDir}}));
    } else {
      std::fputs((store.BaseDir + "\n").c_str(), stdout);
    }
    return {};
  };
  run.configPathCmd = &cp;

  auto& gui = root.AddCommand("gui", "Launch the desktop GUI");
  gui.GroupID = "gui";
  gui.Hidden = true;
  gui.Run = [](Command&, const std::vector<std::string>&) -> base::Status {
    return base::Fail(std::string("the desktop GUI is not available yet"));
  };
  run.guiCmd = &gui;
}

// The settings that the framework makes on records of the command files.
void applyRecordSettings(CliRun& run) {
  for (Command* c : {run.guiCmd, run.mcpCmd, run.tuiCmd}) {
    if (c) c->Annotations["json"] = "unsupported";
  }
  for (Command* c : {run.kspRegisterProviderCmd, run.kspUnregisterProviderCmd}) {
    if (c) c->Annotations["machine-wide"] = "true";
  }
  for (Command* c : {run.keyringUseCmd, run.keyringRmCmd, run.keysShowCmd}) {
    if (c) c->Args = command::MaximumNArgs(1);
  }
}

std::unique_ptr<Command> newRootCmd(CliRun& run) {
  auto root = std::make_unique<Command>("tolvane", "Code signing client for Sablewick");
  root->SetOwner(&run);
  root->Long = std::string(kRootLong);
  root->Version = std::string(version::Version);
  root->PersistentFlags().Bool("json", 0, &run.jsonOutput, false,
                               "emit a single machine-readable JSON envelope on stdout (never prompts)");
  root->PersistentFlags().Bool(
      "yes", 'y', &run.assumeYes, false,
      "skip the interactive form and proceed with the given options (errors if a required one is missing)");
  root->AddGroup("signing", "Signing Commands:");
  root->AddGroup("keyring", "Key Management:");
  root->AddGroup("gui", "Interactive:");
  root->AddGroup("drivers", "Integrations & Diagnostics:");
  root->AddGroup("automation", "Automation:");
  root->PersistentPreRun = preRun;
  // Under --json standard output carries the envelope alone: help and the
  // version go to standard error.
  root->OutFunc = [&run] { return run.jsonOutput ? stderr : stdout; };
  addFrameworkCommands(run, *root);

  std::vector<CommandsFile> files = commandFiles();
  std::stable_sort(files.begin(), files.end(),
                   [](const CommandsFile& a, const CommandsFile& b) { return std::string_view(a.name) < b.name; });
  for (const CommandsFile& f : files) f.fn(run, *root);
  applyRecordSettings(run);
  return root;
}

bool isNamed(const Command* cmd, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (cmd->Name() == n) return true;
  }
  return false;
}

base::Status preRun(Command& cmd, const std::vector<std::string>&) {
  CliRun& run = runOf(cmd);
  run.commandPath = cmd.CommandPath();
  if (needsConfigCheck(&cmd)) {
    if (auto st = ConfigDirError(config::CheckConfigDir()); !st) return st;
  }
  warnHomeOverride(run, &cmd);
  warnTrust(run, &cmd);
  if (run.jsonOutput) {
    if (auto it = cmd.Annotations.find("json"); it != cmd.Annotations.end() && it->second == "unsupported") {
      return codedErrorf(kCodeUsage, "%s does not support --json", run.commandPath);
    }
  }
  return applyPasswordStdin(cmd);
}

}  // namespace

// Also for a run whose parsing failed before reaching the flag: the envelope
// is owed whatever fails.
bool jsonRequested(const std::vector<std::string>& args) {
  bool on = false;
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a == "--json") on = true;
    if (a.starts_with("--json=")) {
      std::string v = a.substr(7);
      on = !(v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False");
    }
  }
  return on;
}

bool addCommandsAtStartup(const char* name, CommandsFunc fn) {
  commandFiles().push_back({name, fn});
  return true;
}

bool addSetupStep(FrameworkStep step) {
  setupSteps().push_back(step);
  return true;
}

bool addRunStep(RunStep step) {
  runSteps().push_back(step);
  return true;
}

CliRun::CliRun() {
  for (RunStep step : runSteps()) step(*this);
}

CliRun::~CliRun() {
  // The tree's handlers may refer to the groups: it goes first.
  root_.reset();
}

Command& CliRun::root() {
  if (!root_) root_ = newRootCmd(*this);
  return *root_;
}

CliRun& runOf(const Command& cmd) {
  auto* run = dynamic_cast<CliRun*>(cmd.Owner());
  // Every tree is made by a run; a command outside one is a programming error.
  if (!run) {
    std::fprintf(stderr, "tolvane: command %s belongs to no run\n", cmd.CommandPath().c_str());
    std::abort();
  }
  return *run;
}


void markSubtreeJSONUnsupported(Command& cmd) {
  cmd.Annotations["json"] = "unsupported";
  for (Command* c : cmd.Commands()) markSubtreeJSONUnsupported(*c);
}

void markJSONUnsupported(CliRun& run) {
  Command& root = run.root();
  root.InitDefaultCommands();
  for (std::string_view name : {"completion", "help"}) {
    if (Command* c = root.FindChild(name)) markSubtreeJSONUnsupported(*c);
  }
}

bool isWorker(const Command* cmd) { return cmd && cmd->Name().starts_with("_"); }

bool needsConfigCheck(const Command* cmd) {
  if (!cmd) return true;
  if (cmd == runOf(*cmd).configPathCmd || cmd->Name() == "gui") return false;
  if (auto it = cmd->Annotations.find("machine-wide"); it != cmd->Annotations.end() && !it->second.empty()) return false;
  for (const Command* c = cmd; c && c->HasParent(); c = c->Parent()) {
    if (isNamed(c, {"help", "completion", command::kCompleteCmd, command::kCompleteNoDescCmd})) return false;
  }
  return true;
}

bool needsTrustWarning(const Command* cmd) {
  if (!cmd) return true;
  const CliRun& run = runOf(*cmd);
  if (cmd == run.tuiCmd || cmd == run.traceCmd || cmd == run.traceClearCmd || cmd == run.mcpCmd) return false;
  return cmd->Name() != "daemon" && !isWorker(cmd);
}

bool needsHomeWarning(const Command* cmd) {
  if (!cmd) return true;
  if (cmd == runOf(*cmd).tuiCmd || isWorker(cmd)) return false;
  return !isNamed(cmd, {command::kCompleteCmd, command::kCompleteNoDescCmd});
}

void warnHomeOverride(CliRun& run, const Command* cmd) {
  if (!needsHomeWarning(cmd) || run.homeWarned) return;
  run.homeWarned = true;
  if (std::string w = config::HomeOverrideWarning(config::DefaultStore()); !w.empty()) printWarn(w);
}

void warnTrust(CliRun& run, const Command* cmd) {
  if (!needsTrustWarning(cmd) || !needsConfigCheck(cmd) || run.trustWarned) return;
  run.trustWarned = true;
  // Said when a TLS connection is first set up: an offline command has no
  // use for it.
  internal::tlsconfig::OnFirstTLSUse([] {
    if (std::string w = config::TrustStoreOf(config::DefaultStore()).TrustWarning(); !w.empty()) printWarn(w);
  });
}

base::Status ConfigDirError(base::Status st) {
  if (st) return st;
  std::vector<std::string> hints;
  if (const auto* u = st.error().As<config::UnsafeDirError>()) hints = u->FixCommands();
  return base::Fail(NewCodedError(kCodeUsage, "", st.error(), std::move(hints)));
}

void printHint(CliRun& run, const std::vector<std::string>& parts) {
  if (!run.usedInteractivePrompt || run.jsonOutput) return;
  std::string line = "tolvane";
  for (const std::string& p : parts) {
    if (!p.empty()) line += " " + p;
  }
  std::string out = "\n" + dimStyle.Render("Tip: This action can be repeated non-interactively:") + "\n" +
                    dimStyle.Render("  " + line) + "\n";
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

void printUsage(CliRun& run, Command* cmd) {
  if (!cmd || run.jsonOutput) return;
  std::FILE* saved = cmd->OwnOut();
  cmd->SetOut(stderr);
  std::fputs(cmd->HelpText().c_str(), cmd->Out());
  cmd->SetOut(saved);
}

base::Status Execute(CliRun& run, const std::vector<std::string>& args) {
  Command& root = run.root();
  for (FrameworkStep step : setupSteps()) step(run);
  markJSONUnsupported(run);
  command::ExecuteResult r = command::Execute(root, args);
  if (r.Cmd) run.commandPath = r.Cmd->CommandPath();
  base::Status st = wrapCoded(r.Status);
  if (!st && !run.jsonOutput && jsonRequested(args)) run.jsonOutput = true;
  // --version under --json: the envelope holds the version the text shows.
  if (st && run.jsonOutput && r.Cmd == &root) {
    if (const command::Flag* v = root.LookupFlag("version"); v && v->Changed) {
      base::Json j = base::Json::object();
      j["version"] = root.Version;
      printJSON(run, std::move(j));
    }
  }
  if (run.jsonOutput) emitJSON(run, st);
  return st;
}

}  // namespace tolvane::cli
