// A small command tree: nested commands with aliases, help groups, local,
// persistent and hidden flags, annotations, argument rules, one persistent
// pre-run hook, GNU-style flags (--name=value, --name value, -n value, -nvalue,
// clustered shorthands, "--" ends the flags), the default help and completion
// commands, a version flag on the root, and the hidden completion requests that
// call per-flag completion functions. It prints help and the version itself and
// never prints errors: the caller does.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace tolvane::cli::command {

class Command;

// A failure of the command line itself (an unknown command or flag, a bad or
// missing value, the wrong number of arguments, a required flag not given).
struct UsageError : base::ErrorDetail {
  std::string Text;
  std::string Message() const override { return Text; }
};
base::Error NewUsageError(std::string text);

// ---------------------------------------------------------------------------
// Flags.

// The value behind a flag, bound to the caller's variable.
class Value {
 public:
  virtual ~Value() = default;
  [[nodiscard]] virtual base::Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // "bool", "string", "int", "stringSlice", ...; shown in help for non-booleans.
  virtual std::string_view Type() const = 0;
  // A boolean flag needs no value: "--yes" means "--yes=true".
  virtual bool IsBool() const { return false; }
};

struct Flag {
  std::string Name;
  char Shorthand = 0;
  std::string Usage;
  std::string DefValue;
  bool Hidden = false;
  bool Changed = false;  // set on the command line in this run
  std::unique_ptr<Value> Val;
};

class FlagSet {
 public:
  Flag& Bool(std::string name, char shorthand, bool* target, bool def, std::string usage);
  Flag& String(std::string name, char shorthand, std::string* target, std::string def, std::string usage);
  Flag& Int(std::string name, char shorthand, int64_t* target, int64_t def, std::string usage);
  Flag& StringSlice(std::string name, char shorthand, std::vector<std::string>* target, std::string usage);
  // A password, token or key: a string flag (so shown in help and schemas) whose
  // value lives in `target` alone and is never given back as text.
  Flag& Secret(std::string name, char shorthand, base::SecretString* target, std::string usage);
  // Any other kind: `val` holds the default already.
  Flag& Var(std::unique_ptr<Value> val, std::string name, char shorthand, std::string usage);

  Flag* Lookup(std::string_view name);
  const Flag* Lookup(std::string_view name) const;
  Flag* LookupShorthand(char c);
  const std::vector<std::unique_ptr<Flag>>& All() const { return flags_; }

 private:
  std::vector<std::unique_ptr<Flag>> flags_;
};

// ---------------------------------------------------------------------------
// Shell completion requests.

// Bits of the directive that ends a completion answer.
enum Directive : int {
  kDirectiveDefault = 0,
  kDirectiveError = 1,
  kDirectiveNoSpace = 2,
  kDirectiveNoFileComp = 4,
  kDirectiveFilterFileExt = 8,
  kDirectiveFilterDirs = 16,
  kDirectiveKeepOrder = 32,
};

struct Completions {
  // "value" or "value\tdescription".
  std::vector<std::string> Entries;
  int Directive = kDirectiveDefault;
};

// The command being completed, the positional arguments typed before the
// partial word, and the partial word.
using CompletionFunc =
    std::function<Completions(Command& cmd, const std::vector<std::string>& args, std::string_view toComplete)>;

// Prints the completion script of one shell for the root command.
using ScriptFunc = std::function<base::Status(Command& root, std::FILE* out, bool descriptions)>;

// The hidden commands that answer completion requests.
inline constexpr std::string_view kCompleteCmd = "__complete";
inline constexpr std::string_view kCompleteNoDescCmd = "__completeNoDesc";

// ---------------------------------------------------------------------------
// Commands.

using RunFunc = std::function<base::Status(Command& cmd, const std::vector<std::string>& args)>;
using ArgsFunc = std::function<base::Status(const Command& cmd, const std::vector<std::string>& args)>;

// Argument rules; their messages contain "accepts " or "requires ".
ArgsFunc NoArgs();
ArgsFunc ExactArgs(size_t n);
ArgsFunc MaximumNArgs(size_t n);
ArgsFunc MinimumNArgs(size_t n);
ArgsFunc RangeArgs(size_t min, size_t max);

struct Group {
  std::string ID;
  std::string Title;
};

// What a command tree belongs to (the run of the program that made it). Its
// handlers reach it through the command they are given.
class TreeOwner {
 public:
  virtual ~TreeOwner() = default;
};

class Command {
 public:
  Command() = default;
  Command(std::string use, std::string shortHelp) : Use(std::move(use)), Short(std::move(shortHelp)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // "name [args]": the first word is the name.
  std::string Use;
  std::vector<std::string> Aliases;
  std::string Short;
  std::string Long;
  std::string Example;
  std::string GroupID;
  bool Hidden = false;
  // On the root: adds --version (and -v when no other root flag has it).
  std::string Version;
  std::map<std::string, std::string> Annotations;
  // Null: a runnable command takes any arguments; one with subcommands and no
  // action refuses any as an unknown command.
  ArgsFunc Args;
  // Null: the command only groups others; running it prints its help.
  RunFunc Run;
  // Runs before the action of this command and of every command below it that
  // has an action; the nearest one up the tree is used.
  RunFunc PersistentPreRun;
  // Completes positional arguments.
  CompletionFunc ValidArgsFunction;
  // The action gets every argument after the command's name unparsed.
  bool DisableFlagParsing = false;

  // Adds a subcommand owned by this one and returns it.
  Command& AddCommand(std::unique_ptr<Command> child);
  Command& AddCommand(std::string use, std::string shortHelp);
  void RemoveCommand(std::string_view name);

  std::string Name() const;
  Command* Parent() const { return parent_; }
  Command& Root();
  bool HasParent() const { return parent_ != nullptr; }
  // The owner of the tree: set on the root, read from any command of it (null
  // when none was set).
  void SetOwner(TreeOwner* owner) { owner_ = owner; }
  TreeOwner* Owner() const;
  // Subcommands sorted by name.
  std::vector<Command*> Commands() const;
  // The first child in the order added whose name or one of whose aliases is
  // `nameOrAlias`.
  Command* FindChild(std::string_view nameOrAlias) const;
  // The names from the root joined by single spaces ("tolvane keyring add").
  std::string CommandPath() const;
  bool Runnable() const { return static_cast<bool>(Run); }
  bool IsAvailable() const;

  void AddGroup(std::string id, std::string title);
  const std::vector<Group>& Groups() const { return groups_; }

  FlagSet& Flags() { return local_; }
  FlagSet& PersistentFlags() { return persistent_; }
  // A flag of this command: its own, its persistent ones, then those its
  // ancestors make persistent.
  Flag* LookupFlag(std::string_view name);
  // Marks a flag of this command as required: the run fails without it.
  void MarkFlagRequired(std::string name);
  // Completion of one flag's values; a flag this command does not have is ignored.
  void RegisterFlagCompletion(std::string_view flag, CompletionFunc fn);
  const CompletionFunc* FlagCompletion(const Flag* flag) const;

  // Where help and the version go: this command's writer, else its parent's,
  // else standard output.
  void SetOut(std::FILE* out) { out_ = out; }
  // Chooses the writer at the moment of writing, when no SetOut writer is set
  // on the way up (the root uses it to follow a flag parsed in this run).
  std::function<std::FILE*()> OutFunc;
  std::FILE* Out() const;
  std::FILE* OwnOut() const { return out_; }

  // The help text: the long (else short) description and the usage.
  std::string HelpText();
  std::string UsageText();
  // The usage line of help: the parent's path and the use, with " [flags]"
  // when the use names no arguments ("tolvane export certificate [flags]").
  std::string UseLine() const;
  // Whether `f` is the --help flag the tree adds to a command by itself (or
  // the root's --version), as opposed to one a command file registered.
  bool IsDefaultFlag(const Flag* f) const;

  // Adds the default "help" command and the "completion" command (one
  // subcommand per registered shell) unless present, and the hidden completion
  // requests. Idempotent.
  void InitDefaultCommands();
  // A completion script generator for `shell` ("bash", "zsh", ...).
  void RegisterCompletionScript(std::string shell, ScriptFunc fn);

 private:
  friend struct Runner;
  void ensureHelpFlag();
  void ensureVersionFlag();

  Command* parent_ = nullptr;
  TreeOwner* owner_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<Group> groups_;
  FlagSet local_;
  FlagSet persistent_;
  std::vector<std::string> required_;
  std::map<const Flag*, CompletionFunc> completions_;
  std::vector<std::pair<std::string, ScriptFunc>> scripts_;
  std::FILE* out_ = nullptr;
  bool helpFlag_ = false;
  bool versionFlag_ = false;
  bool helpValue_ = false;
  bool versionValue_ = false;
};

struct ExecuteResult {
  Command* Cmd = nullptr;  // the command chosen, when one was found
  base::Status Status;
};

// Parses `args` (without the program name) against the tree under `root`, then
// prints help or the version, or runs the pre-run hook and the action.
ExecuteResult Execute(Command& root, const std::vector<std::string>& args);

}  // namespace tolvane::cli::command
