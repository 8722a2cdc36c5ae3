/*
 * Resolves a command line against a tree of commands, runs the command it names, and writes help,
 * the version and shell completion answers. Execute adds the default commands and clears the
 * Changed marks of earlier runs; then find chooses the command and parseFlags sets its flags.
 * After the checks in run, runAction calls the nearest pre-run hook and the action. A completion
 * request enters as a hidden command with flag parsing off and sends its own words through the
 * same find and parseFlags. Parents own their children, while lookups climb plain parent_
 * pointers.
 */
#include "cli/command/command.h"

#include <algorithm>
#include <optional>

#include "base/format.h"
#include "base/strings.h"

namespace tolvane::cli::command {

namespace {

// InitDefaultCommands makes a completion subcommand for each of these, whether or not a script is
// registered; the script is looked up when the subcommand runs.
constexpr std::string_view kShells[] = {"bash", "zsh", "fish", "powershell"};

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The flag table of help: "  -y, --yes   usage (default ...)".
std::string flagUsages(const std::vector<const Flag*>& flags) {
  // Rows are collected before any is written because the usage column depends on the widest left
  // part. A flag without a shorthand gets six spaces, the width of "  -y, ", so the long names
  // line up.
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const Flag* f : flags) {
    if (f->Hidden) continue;
    std::string left = f->Shorthand ? "  -" + std::string(1, f->Shorthand) + ", --" + f->Name : "      --" + f->Name;
    if (!f->Val->IsBool()) left += " " + std::string(f->Val->Type());
    std::string right = f->Usage;
    if (f->Val->IsBool()) {
      // A default of false, or for other types one whose text is empty, "0" or "[]", is left out
      // of the table.
      if (f->DefValue == "true") right += " (default true)";
    } else if (!f->DefValue.empty() && f->DefValue != "0" && f->DefValue != "[]") {
      right += f->Val->Type() == "string" ? base::Sprintf(" (default %q)", f->DefValue) : " (default " + f->DefValue + ")";
    }
    // The size has to be read before left is moved into its row.
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  // The widest row gets three spaces. With a width of 14, the 11 characters of "  -y, --yes" get
  // 14 - 11 + 3 = 6.
  for (auto& [l, r] : rows) out += l + std::string(width - l.size() + 3, ' ') + r + "\n";
  return out;
}

// A lone "-" counts as an ordinary word. "--" passes this test, so callers check for it
// separately.
bool isFlagArg(std::string_view a) { return a.size() > 1 && a[0] == '-'; }

// Edits between two words, a swap of neighbours counting as one ("sing" is
// one from "sign").
size_t editDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the cost of turning the first i letters of `a` into the first j of `b`. The first
  // row and column are pure insertions and deletions, so an empty word costs the length of the
  // other.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // For "sing" and "sign" at i = j = 4 the last two letters are crossed, so the cost is
      // d[2][2] + 1 = 1, where the line above gives 2. The tests on i and j keep the indexes from
      // going below zero.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// "unknown command" for a word that names none of `c`'s subcommands, with the
// nearest one's name when a typo is likely.
base::Error unknownCommand(const Command& c, std::string_view word) {
  std::string best;
  // One edit in a short word, two in a longer one: more suggests a stranger.
  size_t bestDist = word.size() <= 4 ? 2 : 3;
  for (const Command* sub : c.Commands()) {
    if (sub->Hidden || !sub->IsAvailable()) continue;
    std::vector<std::string> names = sub->Aliases;
    names.insert(names.begin(), sub->Name());
    for (const std::string& name : names) {
      size_t d = editDistance(word, name);
      // The comparison is strict, so a starting bound of 2 admits one edit and 3 admits two, and
      // on a tie the name met first stays. A match on an alias still suggests the command's main
      // name.
      if (d < bestDist) {
        bestDist = d;
        best = sub->Name();
      }
    }
  }
  std::string msg = base::Sprintf("unknown command %q for %q", std::string(word), c.CommandPath());
  if (!best.empty()) msg += base::Sprintf("; did you mean %q?", best);
  return NewUsageError(msg);
}

}  // namespace

// ---------------------------------------------------------------------------
// The tree.

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  // Children are held by pointer, so this reference stays valid when children_ grows. It ends when
  // the child is removed or the parent destroyed.
  return *children_.back();
}

Command& Command::AddCommand(std::string use, std::string shortHelp) {
  return AddCommand(std::make_unique<Command>(std::move(use), std::move(shortHelp)));
}

// Compares names, not aliases, and drops every child that matches. The child's whole subtree is
// destroyed with it, so no reference to a command or flag in it may be kept.
void Command::RemoveCommand(std::string_view name) {
  std::erase_if(children_, [&](const std::unique_ptr<Command>& c) { return c->Name() == name; });
}

std::string Command::Name() const {
  size_t sp = Use.find(' ');
  return sp == std::string::npos ? Use : Use.substr(0, sp);
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

TreeOwner* Command::Owner() const {
  const Command* c = this;
  while (c->parent_) c = c->parent_;
  return c->owner_;
}

std::vector<Command*> Command::Commands() const {
  std::vector<Command*> out;
  for (auto& c : children_) out.push_back(c.get());
  // Equal names stay in the order they were added. The sort works on a copy because FindChild
  // depends on the order of children_.
  std::stable_sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->Name() < b->Name(); });
  return out;
}

Command* Command::FindChild(std::string_view nameOrAlias) const {
  // The first child, in the order they were added, whose name or alias matches:
  // an earlier child's alias wins over a later child's name ("ksp test").
  for (auto& c : children_) {
    if (c->Name() == nameOrAlias) return c.get();
    for (auto& a : c->Aliases) {
      if (a == nameOrAlias) return c.get();
    }
  }
  return nullptr;
}

std::string Command::CommandPath() const {
  if (!parent_) return Name();
  return parent_->CommandPath() + " " + Name();
}

// A command without an action is available when some child is, checked down the tree. Hidden is
// tested first, so a hidden command also hides what lies below it from this check.
bool Command::IsAvailable() const {
  if (Hidden) return false;
  if (Runnable()) return true;
  for (auto& c : children_) {
    if (c->IsAvailable()) return true;
  }
  return false;
}

void Command::AddGroup(std::string id, std::string title) { groups_.push_back({std::move(id), std::move(title)}); }

Flag* Command::LookupFlag(std::string_view name) {
  if (Flag* f = local_.Lookup(name)) return f;
  // The climb reads only persistent_, so an ancestor's local flags are not visible here, and the
  // nearest flag wins over one of the same name higher up.
  for (Command* c = this; c; c = c->parent_) {
    if (Flag* f = c->persistent_.Lookup(name)) return f;
  }
  return nullptr;
}

// The name is kept as text and resolved in Runner::run, so the flag may be registered afterwards.
// A name that matches no flag is passed over there.
void Command::MarkFlagRequired(std::string name) { required_.push_back(std::move(name)); }

void Command::RegisterFlagCompletion(std::string_view flag, CompletionFunc fn) {
  // The key is the flag's address, which stays the same while its FlagSet owns it. FlagCompletion
  // climbs from the command being completed, so a function set on a parent for a persistent flag
  // also serves its children, and one set lower down takes precedence.
  if (const Flag* f = LookupFlag(flag)) completions_[f] = std::move(fn);
}

const CompletionFunc* Command::FlagCompletion(const Flag* flag) const {
  for (const Command* c = this; c; c = c->parent_) {
    if (auto it = c->completions_.find(flag); it != c->completions_.end()) return &it->second;
  }
  return nullptr;
}

std::FILE* Command::Out() const {
  for (const Command* c = this; c; c = c->parent_) {
    // The nearest command with either kind of writer decides. On one command SetOut beats OutFunc,
    // but a child's OutFunc beats its parent's SetOut writer.
    if (c->out_) return c->out_;
    if (c->OutFunc) return c->OutFunc();
  }
  return stdout;
}

void Command::ensureHelpFlag() {
  // helpFlag_ marks the flag as the default one and makes later calls do nothing. A command that
  // registered its own "help" leaves it false, and run then treats that flag like any other.
  if (helpFlag_ || local_.Lookup("help") || persistent_.Lookup("help")) return;
  helpFlag_ = true;
  local_.Bool("help", local_.LookupShorthand('h') ? 0 : 'h', &helpValue_, false, "help for " + Name());
}

void Command::ensureVersionFlag() {
  if (versionFlag_ || Version.empty() || local_.Lookup("version")) return;
  versionFlag_ = true;
  bool vTaken = local_.LookupShorthand('v') || persistent_.LookupShorthand('v');
  local_.Bool("version", vTaken ? 0 : 'v', &versionValue_, false, "version for " + Name());
}

// ---------------------------------------------------------------------------
// Help.

std::string Command::UsageText() {
  // Help can be asked for a command that run did not choose, as the help command does, so the
  // default flags must be added here as well for the table to show them.
  ensureHelpFlag();
  if (!parent_) ensureVersionFlag();
  std::string out = "Usage:\n";
  std::vector<Command*> subs;
  for (Command* c : Commands()) {
    if (c->IsAvailable() || c->Name() == "help") subs.push_back(c);
  }
  if (Runnable()) out += "  " + UseLine() + "\n";
  if (!subs.empty()) out += "  " + CommandPath() + " [command]\n";
  if (!Aliases.empty()) {
    std::vector<std::string> names{Name()};
    names.insert(names.end(), Aliases.begin(), Aliases.end());
    out += "\nAliases:\n  " + base::JoinStrings(names, ", ") + "\n";
  }
  if (!Example.empty()) out += "\nExamples:\n" + trimRight(Example) + "\n";
  if (!subs.empty()) {
    // Names fill a column of at least 11 characters and one space: "help" is followed by 11 - 4 +
    // 1 = 8 spaces.
    size_t pad = 11;
    for (Command* c : subs) pad = std::max(pad, c->Name().size());
    auto line = [&](Command* c) { return "  " + c->Name() + std::string(pad - c->Name().size() + 1, ' ') + c->Short + "\n"; };
    if (groups_.empty()) {
      out += "\nAvailable Commands:\n";
      for (Command* c : subs) out += line(c);
    } else {
      for (const Group& g : groups_) {
        std::string body;
        for (Command* c : subs) {
          if (c->GroupID == g.ID) body += line(c);
        }
        if (!body.empty()) out += "\n" + g.Title + "\n" + body;
      }
      // Commands whose GroupID matches no added group are collected here; without this step they
      // would be missing from the help.
      std::string rest;
      for (Command* c : subs) {
        bool grouped = std::any_of(groups_.begin(), groups_.end(), [&](const Group& g) { return g.ID == c->GroupID; });
        if (!grouped) rest += line(c);
      }
      if (!rest.empty()) out += "\nAdditional Commands:\n" + rest;
    }
  }
  // The command's own persistent flags are listed beside its local ones; those of its ancestors go
  // under the global heading.
  std::vector<const Flag*> own, inherited;
  for (auto& f : local_.All()) own.push_back(f.get());
  for (auto& f : persistent_.All()) own.push_back(f.get());
  for (Command* c = parent_; c; c = c->parent_) {
    for (auto& f : c->persistent_.All()) inherited.push_back(f.get());
  }
  auto byName = [](const Flag* a, const Flag* b) { return a->Name < b->Name; };
  std::sort(own.begin(), own.end(), byName);
  std::sort(inherited.begin(), inherited.end(), byName);
  if (std::string t = flagUsages(own); !t.empty()) out += "\nFlags:\n" + t;
  if (std::string t = flagUsages(inherited); !t.empty()) out += "\nGlobal Flags:\n" + t;
  if (!subs.empty()) out += base::Sprintf("\nUse \"%s [command] --help\" for more information about a command.\n", CommandPath());
  return out;
}

std::string Command::UseLine() const {
  return (parent_ ? parent_->CommandPath() + " " : "") + Use + (Use.find(' ') == std::string::npos ? " [flags]" : "");
}

bool Command::IsDefaultFlag(const Flag* f) const {
  if (!f) return false;
  return (helpFlag_ && f == local_.Lookup("help")) || (versionFlag_ && f == local_.Lookup("version"));
}

std::string Command::HelpText() {
  std::string desc = trimRight(!Long.empty() ? Long : Short);
  std::string usage = UsageText();
  return desc.empty() ? usage : desc + "\n\n" + usage;
}

// ---------------------------------------------------------------------------
// Default commands.

void Command::RegisterCompletionScript(std::string shell, ScriptFunc fn) {
  // There is one generator per shell, so a second registration replaces the first. The completion
  // subcommands read the root's scripts_, so scripts must be registered on the root to be found.
  for (auto& [name, f] : scripts_) {
    if (name == shell) {
      f = std::move(fn);
      return;
    }
  }
  scripts_.emplace_back(std::move(shell), std::move(fn));
}

namespace {

// Declared ahead because InitDefaultCommands stores it as an action, while its body needs Runner,
// which is defined further down.
base::Status runCompletionRequest(Command& self, const std::vector<std::string>& raw);

}  // namespace

void Command::InitDefaultCommands() {
  // Execute calls this on every run, so each command is looked up before it is added. FindChild
  // matches aliases too, so a child with the alias "help" also keeps the default one out.
  if (!FindChild("help")) {
    auto& h = AddCommand("help [command]", "Help about any command");
    h.Long = "Help provides help for any command in the application.\nSimply type " + Name() +
             " help [path to command] for full details.";
    h.Run = [](Command& cmd, const std::vector<std::string>& args) -> base::Status {
      // The walk starts at the root wherever the help command sits, so no words at all give the
      // root's help. The text goes to the target's writer, not to that of the help command.
      Command* target = &cmd.Root();
      for (const std::string& a : args) {
        Command* next = target->FindChild(a);
        if (!next) return base::Fail(NewUsageError(base::Sprintf("unknown help topic %q", base::JoinStrings(args, " "))));
        target = next;
      }
      std::fputs(target->HelpText().c_str(), target->Out());
      return {};
    };
  }
  if (!FindChild("completion")) {
    auto& c = AddCommand("completion", "Generate the autocompletion script for the specified shell");
    c.Long = "Generate the autocompletion script for " + Name() + " for the specified shell.";
    for (std::string_view shell : kShells) {
      auto& s = c.AddCommand(std::string(shell), base::Sprintf("Generate the autocompletion script for %s", shell));
      s.Args = NoArgs();
      // The flag writes through the raw pointer while the action owns the bool, so replacing Run
      // would leave the flag with a dangling target.
      auto noDesc = std::make_shared<bool>(false);  // kept alive by the action
      s.Flags().Bool("no-descriptions", 0, noDesc.get(), false, "disable completion descriptions");
      s.Run = [shell, noDesc](Command& cmd, const std::vector<std::string>&) -> base::Status {
        Command& root = cmd.Root();
        for (auto& [name, fn] : root.scripts_) {
          if (name == shell) return fn(root, cmd.Out(), !*noDesc);
        }
        return base::Errorf("no completion script for %s in this build", shell);
      };
    }
  }
  for (std::string_view name : {kCompleteCmd, kCompleteNoDescCmd}) {
    if (FindChild(name)) continue;
    auto& r = AddCommand(std::string(name) + " [command-line]", "Request shell completion choices for the specified command-line");
    r.Hidden = true;
    // The words of a request belong to the command being completed. Parsed here, its flags would
    // be looked up on this command and could fail as unknown.
    r.DisableFlagParsing = true;
    r.Run = runCompletionRequest;
  }
}

// ---------------------------------------------------------------------------
// Parsing and running.

struct Runner {
  Command& root;
  // The word at which find stopped looking for subcommands, if any.
  std::optional<std::string> stray;

  // Runner is a friend of Command and the completion code is not, so that code reaches
  // ensureHelpFlag through this. The friend declaration means the Runner of this namespace, so the
  // struct must stay outside the unnamed ones.
  static void prepare(Command& c) { c.ensureHelpFlag(); }

  // Finds the command named by the leading non-flag words; returns it and the
  // remaining arguments (flags and positional ones, command names removed).
  Command* find(const std::vector<std::string>& args, std::vector<std::string>& rest) {
    Command* c = &root;
    bool stop = false;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      // Tested before each word, so once such a command is entered everything left, flags and "--"
      // included, is passed on as typed.
      if (c->DisableFlagParsing) {
        rest.insert(rest.end(), args.begin() + static_cast<long>(i), args.end());
        break;
      }
      if (a == "--") {
        // The "--" itself is kept in `rest` so that parseFlags also stops there and takes what
        // follows as positional.
        rest.insert(rest.end(), args.begin() + static_cast<long>(i), args.end());
        break;
      }
      if (isFlagArg(a)) {
        rest.push_back(a);
        // The value must travel with its flag, or it would be looked up as a subcommand. With a
        // string flag --name, "--name export list" keeps "export" as the value and looks up
        // "list". The flag is judged by the command reached so far, and an unknown one is taken to
        // have no value.
        if (valueFollows(*c, a) && i + 1 < args.size()) rest.push_back(args[++i]);
        continue;
      }
      if (!stop) {
        if (Command* child = c->FindChild(a)) {
          c = child;
          continue;
        }
        // After the first word that names no subcommand, later words are not looked up, even if
        // they match one. That first word is kept for the error message.
        stop = true;
        stray = a;
      }
      rest.push_back(a);
    }
    return c;
  }

  // Whether flag argument `a` takes the next argument as its value.
  static bool valueFollows(Command& c, std::string_view a) {
    if (a.starts_with("--")) {
      if (a.find('=') != std::string_view::npos) return false;
      Flag* f = c.LookupFlag(a.substr(2));
      return f && !f->Val->IsBool();
    }
    std::string_view cluster = a.substr(1);
    for (size_t j = 0; j < cluster.size(); ++j) {
      Flag* f = lookupShorthand(c, cluster[j]);
      if (!f) return false;
      // Must agree with how parseFlags consumes values. With a boolean y and a string n, "-yn"
      // takes the next argument, while in "-yn5" the value is already attached.
      if (!f->Val->IsBool()) return j + 1 == cluster.size();
    }
    return false;
  }

  static Flag* lookupShorthand(Command& c, char ch) {
    if (Flag* f = c.local_.LookupShorthand(ch)) return f;
    for (Command* p = &c; p; p = p->parent_) {
      if (Flag* f = p->persistent_.LookupShorthand(ch)) return f;
    }
    return nullptr;
  }

  static base::Status set(Flag& f, std::string_view value, std::string_view shown) {
    if (auto st = f.Val->Set(value); !st) {
      std::string name = f.Shorthand ? "-" + std::string(1, f.Shorthand) + ", --" + f.Name : "--" + f.Name;
      return base::Fail(NewUsageError(
          base::Sprintf("invalid argument %q for %q flag: %s", std::string(value), name, st.error().Message())));
    }
    (void)shown;
    // Set only once the value was accepted. The checks for help, the version and required flags in
    // run rely on this mark, not on the value.
    f.Changed = true;
    return {};
  }

  // Sets the flags among `args` on `c` and returns the positional arguments.
  static base::Result<std::vector<std::string>> parseFlags(Command& c, const std::vector<std::string>& args) {
    std::vector<std::string> pos;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "--") {
        pos.insert(pos.end(), args.begin() + static_cast<long>(i) + 1, args.end());
        break;
      }
      if (!isFlagArg(a)) {
        pos.push_back(a);
        continue;
      }
      if (a.starts_with("--")) {
        std::string_view body = std::string_view(a).substr(2);
        // Splits at the first '=', so "--name=a=b" gives "a=b" and "--name=" sets an empty text.
        // Without one, `eq` is npos and the whole body is the name.
        size_t eq = body.find('=');
        std::string name(body.substr(0, eq));
        Flag* f = c.LookupFlag(name);
        if (!f) return base::Fail(NewUsageError("unknown flag: --" + name));
        if (eq != std::string_view::npos) {
          if (auto st = set(*f, body.substr(eq + 1), a); !st) return base::Fail(st.error());
        } else if (f->Val->IsBool()) {
          if (auto st = set(*f, "true", a); !st) return base::Fail(st.error());
        } else if (i + 1 < args.size()) {
          // The next argument is taken whatever it looks like: for a string flag, "--name --yes"
          // makes "--yes" the value.
          if (auto st = set(*f, args[++i], a); !st) return base::Fail(st.error());
        } else {
          return base::Fail(NewUsageError("flag needs an argument: --" + name));
        }
        continue;
      }
      std::string_view cluster = std::string_view(a).substr(1);
      for (size_t j = 0; j < cluster.size(); ++j) {
        char ch = cluster[j];
        Flag* f = lookupShorthand(c, ch);
        if (!f) return base::Fail(NewUsageError("unknown shorthand flag: '" + std::string(1, ch) + "' in " + a));
        // Drops the '=' so that "-n=5" sets "5" rather than "=5". It comes before the boolean
        // case, so a boolean shorthand can be given a value this way too.
        if (j + 1 < cluster.size() && cluster[j + 1] == '=') {
          if (auto st = set(*f, cluster.substr(j + 2), a); !st) return base::Fail(st.error());
          break;
        }
        if (f->Val->IsBool()) {
          if (auto st = set(*f, "true", a); !st) return base::Fail(st.error());
          continue;
        }
        if (j + 1 < cluster.size()) {
          if (auto st = set(*f, cluster.substr(j + 1), a); !st) return base::Fail(st.error());
          break;
        }
        if (i + 1 >= args.size()) {
          return base::Fail(NewUsageError("flag needs an argument: '" + std::string(1, ch) + "' in " + a));
        }
        // This is the last letter of the cluster, so the loop ends by itself after the value is
        // taken.
        if (auto st = set(*f, args[++i], a); !st) return base::Fail(st.error());
      }
    }
    return pos;
  }

  ExecuteResult run(const std::vector<std::string>& args) {
    std::vector<std::string> rest;
    Command* c = find(args, rest);
    ExecuteResult res;
    res.Cmd = c;
    // Such a command skips the default flags, the argument rule and the required flags; only the
    // hook and the action run.
    if (c->DisableFlagParsing) {
      res.Status = runAction(*c, rest);
      return res;
    }
    c->ensureHelpFlag();
    if (c == &root) c->ensureVersionFlag();
    // The first word that named no subcommand of a command that has them: a
    // mistyped command, whatever flags or arguments it then meets.
    auto mistyped = [&]() -> std::optional<base::Error> {
      std::vector<Command*> subs = c->Commands();
      bool hasSubcommands = std::any_of(subs.begin(), subs.end(), [](const Command* s) { return !s->Hidden; });
      if (!stray || !hasSubcommands) return std::nullopt;
      return unknownCommand(*c, *stray);
    };
    auto pos = parseFlags(*c, rest);
    if (!pos) {
      // A mistyped command is reported ahead of the flag error, since the flag probably belongs to
      // the command that was meant and is unknown only on this one.
      res.Status = base::Fail(mistyped().value_or(pos.error()));
      return res;
    }
    // Comes before the argument and required flag checks, so --help works on an otherwise
    // incomplete command line. A flag error above still takes precedence.
    if (Flag* h = c->local_.Lookup("help"); h && c->helpFlag_ && h->Changed) {
      std::fputs(c->HelpText().c_str(), c->Out());
      return res;
    }
    if (Flag* v = c->local_.Lookup("version"); v && c->versionFlag_ && v->Changed) {
      std::fputs(base::Sprintf("%s version %s\n", c->Name(), c->Version).c_str(), c->Out());
      return res;
    }
    if (!c->Runnable()) {
      if (!pos->empty() && !c->Args) {
        res.Status = base::Fail(unknownCommand(*c, (*pos)[0]));
        return res;
      }
      std::fputs(c->HelpText().c_str(), c->Out());
      return res;
    }
    if (c->Args) {
      if (auto st = c->Args(*c, *pos); !st) {
        res.Status = base::Fail(mistyped().value_or(st.error()));
        return res;
      }
    }
    std::vector<std::string> missing;
    for (const std::string& name : c->required_) {
      // The lookup includes inherited flags. A default value does not count as given, and all
      // missing names are gathered into one message.
      if (Flag* f = c->LookupFlag(name); f && !f->Changed) missing.push_back(base::Sprintf("%q", name));
    }
    if (!missing.empty()) {
      res.Status = base::Fail(NewUsageError(base::Sprintf("required flag(s) %s not set", base::JoinStrings(missing, ", "))));
      return res;
    }
    res.Status = runAction(*c, *pos);
    return res;
  }

  static base::Status runAction(Command& c, const std::vector<std::string>& args) {
    // The search stops at the first hook found, so a command's own hook replaces those of its
    // ancestors. The hook receives the chosen command, not the one that declared it, and its
    // failure keeps the action from running.
    for (Command* p = &c; p; p = p->parent_) {
      if (p->PersistentPreRun) {
        if (auto st = p->PersistentPreRun(c, args); !st) return st;
        break;
      }
    }
    return c.Run(c, args);
  }
};

namespace {

std::string entryFor(const std::string& entry, bool descriptions) {
  if (descriptions) return entry;
  size_t tab = entry.find('\t');
  return tab == std::string::npos ? entry : entry.substr(0, tab);
}

void answer(Command& self, const Completions& c) {
  // Both hidden commands share this code, and the name used for the request decides whether
  // descriptions are kept. Without them, "add\tAdd a key" is cut to "add".
  bool descriptions = self.Name() == kCompleteCmd;
  std::string out;
  for (const std::string& e : c.Entries) out += entryFor(e, descriptions) + "\n";
  out += base::Sprintf(":%d\n", c.Directive);
  std::fputs(out.c_str(), self.Out());
}

// One completion request: the words typed after the program name, the last
// one being the partial word (possibly empty).
base::Status runCompletionRequest(Command& self, const std::vector<std::string>& raw) {
  std::vector<std::string> words = raw;
  // A request without words counts as an empty partial word, which matches every name.
  if (words.empty()) words.push_back("");
  std::string toComplete = words.back();
  words.pop_back();

  Runner r{self.Root(), std::nullopt};
  std::vector<std::string> rest;
  Command* target = r.find(words, rest);
  if (target->DisableFlagParsing) {
    answer(self, {{}, kDirectiveNoFileComp});
    return {};
  }
  Runner::prepare(*target);

  // The flag whose value is being completed: "--flag=partial" or "--flag partial".
  const Flag* valueFlag = nullptr;
  std::string prefix;
  if (toComplete.starts_with("--") && toComplete.find('=') != std::string::npos) {
    size_t eq = toComplete.find('=');
    // For "--name=al", `eq` is 6, so the flag is "name", the prefix "--name=" and the partial word
    // "al". The prefix is put back on each entry because the shell's word includes it.
    valueFlag = target->LookupFlag(toComplete.substr(2, eq - 2));
    // An unknown flag's value is no positional argument: nothing to offer.
    if (!valueFlag) {
      answer(self, {{}, kDirectiveError});
      return {};
    }
    prefix = toComplete.substr(0, eq + 1);
    toComplete = toComplete.substr(eq + 1);
  } else if (!rest.empty() && isFlagArg(rest.back()) && rest.back() != "--" && Runner::valueFollows(*target, rest.back())) {
    std::string last = rest.back();
    // The flag is taken off because its value is still being typed; left in, parseFlags would fail
    // for want of an argument. In a cluster the flag is the last letter, the one place where
    // valueFollows accepts a separate value.
    rest.pop_back();
    valueFlag = last.starts_with("--") ? target->LookupFlag(last.substr(2)) : Runner::lookupShorthand(*target, last.back());
  }
  // Parsing stores the values typed so far in the variables bound to the flags, where completion
  // functions can read them, and marks those flags Changed so that they are not offered again
  // below.
  auto pos = Runner::parseFlags(*target, rest);
  if (!pos) {
    answer(self, {{}, kDirectiveError});
    return {};
  }

  Completions out;
  if (valueFlag) {
    if (const CompletionFunc* fn = target->FlagCompletion(valueFlag)) {
      out = (*fn)(*target, *pos, toComplete);
      for (auto& e : out.Entries) e = prefix + e;
    }
  } else if (toComplete.starts_with("-")) {
    std::vector<const Flag*> flags;
    for (auto& f : target->Flags().All()) flags.push_back(f.get());
    for (Command* c = target; c; c = c->Parent()) {
      for (auto& f : c->PersistentFlags().All()) flags.push_back(f.get());
    }
    for (const Flag* f : flags) {
      if (f->Hidden || f->Changed) continue;
      std::string name = "--" + f->Name;
      // Only long names are offered: "-" matches them all, while "-n" matches none.
      if (name.starts_with(toComplete)) out.Entries.push_back(name + (f->Usage.empty() ? "" : "\t" + f->Usage));
    }
    out.Directive = kDirectiveNoFileComp;
  } else {
    // Subcommands are offered only while no positional argument has been typed, because find stops
    // looking for them after the first one.
    if (pos->empty()) {
      for (Command* c : target->Commands()) {
        if (!c->IsAvailable() && c->Name() != "help") continue;
        if (!c->Name().starts_with(toComplete)) continue;
        out.Entries.push_back(c->Name() + (c->Short.empty() ? "" : "\t" + c->Short));
      }
      if (!out.Entries.empty()) out.Directive = kDirectiveNoFileComp;
    }
    if (target->ValidArgsFunction) {
      Completions more = target->ValidArgsFunction(*target, *pos, toComplete);
      out.Entries.insert(out.Entries.end(), more.Entries.begin(), more.Entries.end());
      // The function's directive replaces the one set for subcommands, even when it adds no
      // entries.
      out.Directive = more.Directive;
    }
  }
  answer(self, out);
  return {};
}

}  // namespace

namespace {

// Each run starts with no flag set on the command line.
void clearChanged(Command& c) {
  // The whole tree is cleared, since an earlier run may have chosen another command. A mark left
  // on --help would print help again instead of running the action.
  for (auto& f : c.Flags().All()) f->Changed = false;
  for (auto& f : c.PersistentFlags().All()) f->Changed = false;
  for (Command* child : c.Commands()) clearChanged(*child);
}

}  // namespace

ExecuteResult Execute(Command& root, const std::vector<std::string>& args) {
  // The default commands must exist before find looks for them, so this comes ahead of the run.
  root.InitDefaultCommands();
  clearChanged(root);
  return Runner{root, std::nullopt}.run(args);
}

}  // namespace tolvane::cli::command
