// The command line of tolvane: the root command with its global flags, help
// groups and pre-run checks; coded errors with their classes and exit codes;
// human output and the one JSON envelope of --json runs; the start-up modes of
// the process entry. The program's entry (main.cpp) installs the parts it holds.
#pragma once

#include <array>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/command/command.h"

namespace tolvane::cli {

using command::Command;
class CliRun;

// ===========================================================================
// Coded errors and exit codes.

// The name of an outcome class ("USAGE", ...).
using ErrorCode = std::string;

inline constexpr std::string_view kCodeError = "ERROR";
inline constexpr std::string_view kCodeUsage = "USAGE";
inline constexpr std::string_view kCodeAuth = "AUTH";
inline constexpr std::string_view kCodeNotFound = "NOT_FOUND";
inline constexpr std::string_view kCodeNetwork = "NETWORK";
inline constexpr std::string_view kCodeInvalidSignature = "INVALID_SIGNATURE";
inline constexpr std::string_view kCodeCancelled = "CANCELLED";
inline constexpr std::string_view kCodeNothingDone = "NOTHING_DONE";
inline constexpr std::string_view kCodeUnsupported = "UNSUPPORTED";
inline constexpr std::string_view kCodeRebootPending = "REBOOT_PENDING";

struct ExitClass {
  std::string_view Code;
  int Exit;
  std::string_view Meaning;
};

// Every failure class with its exit code and what it stands for (success is 0).
inline constexpr std::array<ExitClass, 10> exitCodes = {{
    {kCodeError, 1, "unclassified failure"},
    {kCodeUsage, 2, "bad flags, bad arguments, an unknown command, or a misconfigured keyring"},
    {kCodeAuth, 3, "authentication or authorization failed"},
    {kCodeNotFound, 4, "the keyring, key, or file does not exist"},
    {kCodeNetwork, 5, "connectivity, TLS, or timeout failure"},
    {kCodeInvalidSignature, 6, "a signature was checked and is not valid"},
    {kCodeCancelled, 7, "the user dismissed an interactive confirmation"},
    {kCodeNothingDone, 8, "the action needs --yes; nothing was changed"},
    {kCodeUnsupported, 9, "not supported by this platform or provider"},
    {kCodeRebootPending, 10, "the operation finished but a reboot is required"},
}};

// An error with a failure class, a message, hint lines and a cause. Its text is
// "Msg: cause", Msg alone, the cause alone, or the class name.
struct CodedError : base::ErrorDetail {
  ErrorCode Code;
  std::string Msg;
  std::optional<base::Error> Err;
  // Suggestions, usually command lines with a comment. Errors are immutable
  // values but their hints are added on the way out (withHint, wrapCoded), on
  // the one task that handles the failure.
  mutable std::vector<std::string> Hint;

  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
};

base::Error NewCodedError(std::string_view code, std::string msg, std::optional<base::Error> cause = std::nullopt,
                          std::vector<std::string> hint = {});

// A coded error of class `code` whose message is formatted from `format`.
template <typename... Args>
base::Failure codedErrorf(std::string_view code, std::string_view format, const Args&... args) {
  return base::Fail(NewCodedError(code, base::Sprintf(format, args...)));
}

// The first coded error in the chain of `err` (from the outside in), or null.
const CodedError* asCoded(const base::Error& err);

// Appends `lines` to the hints of the first coded error in the chain of `err`
// and returns `err`.
base::Error withHint(base::Error err, const std::vector<std::string>& lines);
inline base::Failure withHint(base::Failure f, const std::vector<std::string>& lines) {
  return base::Fail(withHint(f.error(), lines));
}

// CANCELLED "cancelled": a dismissed dialog or confirmation.
base::Failure errCancelled();
bool isCancelled(const base::Error& err);
// Success for a cancelled failure, anything else unchanged.
base::Status ignoreCancel(base::Status st);

// `err` when its chain holds a coded error (which gets the hints); otherwise a
// new coded error of the class `classify` gives, with `err` as its cause.
base::Error wrapCoded(const base::Error& err, const std::vector<std::string>& hint = {});
base::Status wrapCoded(base::Status st, const std::vector<std::string>& hint = {});
inline base::Error wrapCoded(const base::Failure& f, const std::vector<std::string>& hint = {}) {
  return wrapCoded(f.error(), hint);
}
// A failed keyring save: secrets that could not be stored become USAGE with the
// two ways out as hints; anything else is "save config: %w".
base::Status wrapSaveConfigErr(base::Status st);

// The class of an error: a coded error's own; the command line's usage errors;
// the error values of configuration, keyrings and signing, and a missing file;
// a failed HTTP request; a local certificate that does not parse (ERROR, never
// a network failure); then lower-cased substrings of the text; else ERROR.
ErrorCode classify(const base::Error& err);
ErrorCode classify(const base::Status& st);  // success: ERROR
bool containsAny(std::string_view s, std::initializer_list<std::string_view> subs);
// 0 for success, else the exit code of the class (1 for a class not in the table).
int ExitCode(const base::Status& st);
int ExitCode(const base::Error& err);
// --json as the parser would read it from the raw arguments.
bool jsonRequested(const std::vector<std::string>& args);

// ===========================================================================
// Output and the JSON envelope.

// Adds `v` to the run's envelope data.
void printJSON(CliRun& run, base::Json v);

// "\n  ✓ msg" on standard output; nothing under --json.
void printSuccess(CliRun& run, std::string_view msg);
// "  ✓ msg" on standard output (no empty line before); nothing under --json.
void printSuccessItem(CliRun& run, std::string_view msg);
// "  ⚠ msg" and "  ✗ msg" on standard error, also under --json.
void printWarn(std::string_view msg);
// Terminal control characters written out (base/strings.h).
using base::EscapeControls;
void printError(std::string_view msg);
// The block that ends a failed run, on standard error: nothing for success,
// under --json, or for a CANCELLED failure.
void PrintError(CliRun& run, const base::Status& st);
void PrintError(CliRun& run, const base::Error& err);
// The same block outside any run (the start-up modes, which have no --json).
void PrintError(const base::Error& err);

std::string errMessage(const base::Error& err);
std::vector<std::string> hintFor(const base::Error& err);
// The envelope of the run's outcome: schemaVersion, command, data, error.
base::Json jsonEnvelope(CliRun& run, const base::Status& outcome);
// Writes the envelope on standard output (two-space indent, one line end).
void emitJSON(CliRun& run, const base::Status& outcome);

// ===========================================================================
// The root command and the pre-run checks.

// Runs the run's command tree once over `args` (without the program name):
// the outcome as a coded error, and under --json the envelope on standard
// output.
base::Status Execute(CliRun& run, const std::vector<std::string>& args);

void markJSONUnsupported(CliRun& run);
void markSubtreeJSONUnsupported(Command& cmd);
bool needsConfigCheck(const Command* cmd);
bool needsTrustWarning(const Command* cmd);
bool needsHomeWarning(const Command* cmd);
bool isWorker(const Command* cmd);
void warnHomeOverride(CliRun& run, const Command* cmd);
void warnTrust(CliRun& run, const Command* cmd);
// A failed configuration-directory check as USAGE, with the fix commands of an
// unsafe path as hints; success stays success.
base::Status ConfigDirError(base::Status st);
// The tip that the action can be repeated without the dialog.
void printHint(CliRun& run, const std::vector<std::string>& parts);
// The command's help on standard error; nothing for null or under --json.
void printUsage(CliRun& run, Command* cmd);

// ===========================================================================
// Registries filled by the command files.

// Installs or removes one integration for a keyring ("git", "gpg-scdaemon", "ksp").
using DriverInstaller = std::function<base::Status(const std::string& keyring)>;
using DriverUninstaller = std::function<base::Result<bool>(const std::string& keyring)>;

// Steps of the command files that the framework runs at its own points, added
// by the program's entry before the first run: every new run runs the run steps
// (which fill its registries and screens); Execute runs the setup steps once the
// tree is made, before it parses (completion.h attaches its completions).
using FrameworkStep = void (*)(CliRun& run);
using RunStep = void (*)(CliRun& run);
bool addSetupStep(FrameworkStep step);
bool addRunStep(RunStep step);

// A command file's function that adds its commands to the root.
using CommandsFunc = void (*)(CliRun& run, Command& root);
// Called by the program's entry for each command file it holds (and by
// TOLVANE_CLI_COMMANDS); the functions run when the root is made, in the order
// of their names.
bool addCommandsAtStartup(const char* name, CommandsFunc fn);

// ===========================================================================
// One run of the command line.

// What one run of the command line holds: the values of the global flags, the
// envelope's data, the registries, the command tree (whose flags are bound to
// members of this object and of its groups) and the state of each command
// group. The program's entry makes one per process and hands it down: every
// handler gets it from its command (runOf), and what a handler calls takes the
// run, or the group it needs, as a parameter. A test makes its own. It is used
// from the thread that made it, except for group(), which work a command hands
// to a thread of its own may call.
class CliRun : public command::TreeOwner {
 public:
  CliRun();
  ~CliRun() override;
  CliRun(const CliRun&) = delete;
  CliRun& operator=(const CliRun&) = delete;

  // Set by the global flags, the pre-run hook and the form and picker code.
  bool jsonOutput = false;
  bool assumeYes = false;
  std::string commandPath;
  bool usedInteractivePrompt = false;

  // The run's result values for the envelope's "data", in order. Records must be
  // made with their fields in order and maps with sorted keys (base::SortedObject).
  std::vector<base::Json> jsonData;
  // Problems a command went past (a keyring file it could not read): the
  // envelope's "warnings", next to the data.
  std::vector<std::string> jsonWarnings;

  // Records that the framework's rules name. The command file that makes one
  // points its slot at it; an empty slot matches nothing.
  Command* configPathCmd = nullptr;
  Command* guiCmd = nullptr;
  Command* tuiCmd = nullptr;
  Command* traceCmd = nullptr;
  Command* traceClearCmd = nullptr;
  Command* mcpCmd = nullptr;
  Command* kspRegisterProviderCmd = nullptr;
  Command* kspUnregisterProviderCmd = nullptr;
  Command* keyringUseCmd = nullptr;
  Command* keyringRmCmd = nullptr;
  Command* keysShowCmd = nullptr;

  // Registries filled by the run steps of the command files.
  std::unordered_map<std::string, DriverInstaller> driverInstallers;
  std::unordered_map<std::string, DriverUninstaller> driverUninstallers;
  // Commands whose --password-stdin fills a password variable.
  std::unordered_map<const Command*, base::SecretString*> stdinSecretTargets;
  // The values of the --password-stdin flags (read back through the flag).
  std::list<bool> passwordStdinValues;

  // A command that runs others in-process (the pre-run is per command) warns
  // once per run, not once per command run.
  bool homeWarned = false;
  bool trustWarned = false;

  // The root command with the framework's commands and every command file's,
  // made on first use.
  Command& root();

  // The state of a command group (its flag values, records and hooks), made on
  // first use; `T` is default-constructible. Work that a command hands to a
  // thread of its own (a listing, a spinner's task) may ask for a group too.
  template <typename T>
  T& group() {
    std::lock_guard lock(groupsMu_);
    std::shared_ptr<void>& slot = groups_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

 private:
  std::mutex groupsMu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> groups_;
  std::unique_ptr<Command> root_;
};

// The run that owns the tree of `cmd`.
CliRun& runOf(const Command& cmd);


// ===========================================================================
// The process entry.

// Git's signing program: the process arguments after the program name, and the
// streams the data comes from and the signature goes to.
using GitSigningFunc = std::function<base::Status(const std::vector<std::string>& args, std::FILE* in, std::FILE* out)>;
// GnuPG's smart-card daemon: reads its own arguments and serves until its input ends.
using SCDaemonFunc = std::function<base::Status()>;
// Called once at start-up by the program's entry with the packages that serve
// these modes; a mode without one fails with a clear error.
void setGitSigningMode(GitSigningFunc fn);
void setSCDaemonMode(SCDaemonFunc fn);

// The arguments that choose a start-up mode: those before the first "--".
std::vector<std::string> modeArguments(const std::vector<std::string>& args);
// Some argument is "-bsau" or "--verify", or begins with "--status-fd".
bool isGitSigningInvocation(const std::vector<std::string>& args);
// Some argument is "--multi-server".
bool isSCDaemonInvocation(const std::vector<std::string>& args);

// The program: chooses the start-up mode from the arguments and returns the
// process exit code.
int Main(int argc, char** argv);

}  // namespace tolvane::cli

// Adds a test's own commands to the root command of each run (`run`) from a
// static initialiser; the program's command files are plain functions that its
// entry installs.
//
//   TOLVANE_CLI_COMMANDS(zz_test_records) {
//     auto& c = root.AddCommand("data", "Adds two values");
//     ...
//   }
#define TOLVANE_CLI_COMMANDS(name)                                                             \
  static void tolvaneCliCommands_##name(::tolvane::cli::CliRun& run, ::tolvane::cli::Command& root); \
  [[maybe_unused]] static const bool tolvaneCliCommandsAdded_##name =                           \
      ::tolvane::cli::addCommandsAtStartup(#name, &tolvaneCliCommands_##name);                  \
  static void tolvaneCliCommands_##name([[maybe_unused]] ::tolvane::cli::CliRun& run,          \
                                        ::tolvane::cli::Command& root)
