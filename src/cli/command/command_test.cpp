/*
 * Exercises the command tree by handing argument lists to Execute and checking the returned
 * status, the variables bound to flags and the text written. The shared fixture builds a tree
 * whose flags write into the fixture's own fields and whose actions and pre-run hook record that
 * they ran. Its output goes to a memory stream, so help, version and completion text can be
 * compared as strings. Bound variables, records and output all carry over from one run to the
 * next, so table tests build a new tree for each case, and tests that reuse a tree reset what they
 * check.
 */
#include "cli/command/command.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/status_matchers.h"

using tolvane::testing::IsOk;

namespace tolvane::cli::command {
namespace {

// Captures what a tree writes.
class Capture {
 public:
  Capture() : f_(open_memstream(&buf_, &len_)) {}
  ~Capture() {
    // Closing comes first because it flushes the stream and may still move or grow the buffer. The
    // buffer belongs to the caller of open_memstream, so it is freed here afterwards.
    std::fclose(f_);
    std::free(buf_);
  }
  std::FILE* file() { return f_; }
  std::string text() {
    // The stream updates buf_ and len_ only on a flush or close, so reading them without this
    // could miss recent output. The text is everything written since construction, not just since
    // the last call.
    std::fflush(f_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  // Must stay below buf_ and len_. Members are initialized in declaration order, so with f_ first
  // the null and zero initializers would run after open_memstream had been given their addresses.
  std::FILE* f_;
};

// A small tree: root with --json/-y persistent, "keyring" (alias "kr") with
// "add" (flags --type/-t, --force/-f, --n), and a runnable "sign".
struct Tree {
  Command root{"tolvane", "test root"};
  bool json = false, yes = false, force = false, verbose = false;
  std::string type, keyring;
  int64_t n = 0;
  std::vector<std::string> tags;
  // Null until an action runs, which is how tests prove that an error or a failed hook stopped the
  // command.
  Command* ran = nullptr;
  std::vector<std::string> gotArgs;
  std::vector<std::string> hooks;
  Capture out;

  // Flags keep pointers to the fields above and the lambdas capture this, so a Tree has to stay at
  // the address where it was built.
  Tree() {
    root.Version = "1.2.3";
    root.SetOut(out.file());
    root.PersistentFlags().Bool("json", 0, &json, false, "json output");
    root.PersistentFlags().Bool("yes", 'y', &yes, false, "assume yes");
    root.AddGroup("signing", "Signing Commands:");
    root.AddGroup("keyring", "Key Management:");
    root.PersistentPreRun = [this](Command& c, const std::vector<std::string>&) -> base::Status {
      // Records the path of the command it is handed, not of the root that owns the hook: running
      // sign adds "tolvane sign".
      hooks.push_back(c.CommandPath());
      return {};
    };
    // One action shared by the runnable commands. The stored pointer refers to a command inside
    // this tree, so it is valid only while the Tree lives.
    auto record = [this](Command& c, const std::vector<std::string>& a) -> base::Status {
      ran = &c;
      gotArgs = a;
      return {};
    };
    auto& kr = root.AddCommand("keyring", "Manage keyrings");
    kr.Aliases = {"kr"};
    kr.GroupID = "keyring";
    // Persistent on the parent, so "keyring add" accepts -k too, while a flag from Flags() stays
    // with its own command.
    kr.PersistentFlags().String("keyring", 'k', &keyring, "", "keyring name");
    auto& add = kr.AddCommand("add", "Add a keyring");
    add.Flags().String("type", 't', &type, "file", "keyring type");
    add.Flags().Bool("force", 'f', &force, false, "force");
    add.Flags().Int("n", 0, &n, 0, "a number");
    add.Flags().StringSlice("tag", 0, &tags, "tags");
    // The registration call returns the new Flag by reference, which lets Hidden be set on the
    // same line.
    add.Flags().Bool("secret-switch", 0, &verbose, false, "hidden").Hidden = true;
    add.Run = record;
    // The first word is the name typed and shown in the command path; the rest describes the
    // arguments.
    auto& sign = root.AddCommand("sign <file>", "Sign a file");
    sign.GroupID = "signing";
    sign.Run = record;
    auto& hidden = root.AddCommand("configpath", "Print the config path");
    hidden.Hidden = true;
    hidden.Args = NoArgs();
    hidden.Run = record;
    // Has no GroupID, which gives the help test an entry outside both groups.
    auto& other = root.AddCommand("other", "An ungrouped command");
    other.Run = record;
  }

  // Nothing is reset between calls: flag targets keep their last value, and hooks and out keep
  // growing.
  ExecuteResult run(std::vector<std::string> args) { return Execute(root, args); }
};

// The failure test has to come first, since error() is meaningful only on a failed status. A
// success and a failure of another kind both give false.
bool isUsage(const base::Status& st) { return !st && st.error().As<UsageError>() != nullptr; }

// Flags without a value in the table are expected at their defaults, so type is "file" unless set.
// In -fyt the switches f and y take no value, and t takes the next word, "v3". A flag that needs a
// value takes the next word even when it starts with a dash, as with "--n -7" and "--keyring
// --looks-like-a-flag". After "--" the remaining words are positional, and a lone "-" is
// positional as well.
TEST(CommandParse, FlagsInEveryGNUForm) {
  struct Case {
    std::vector<std::string> args;
    std::string type, keyring;
    bool force, yes;
    int64_t n;
    std::vector<std::string> pos;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{"keyring", "add", "--type", "pkcs11"}, "pkcs11", "", false, false, 0, {}},
           {{"keyring", "add", "--type=zolhsm", "x"}, "zolhsm", "", false, false, 0, {"x"}},
           {{"keyring", "add", "-t", "a", "-k", "prod"}, "a", "prod", false, false, 0, {}},
           {{"keyring", "add", "-tvalue"}, "value", "", false, false, 0, {}},
           {{"keyring", "add", "-t=v2"}, "v2", "", false, false, 0, {}},
           {{"keyring", "add", "-fyt", "v3"}, "v3", "", true, true, 0, {}},
           {{"-y", "keyring", "add", "--force=false", "--n", "-7"}, "file", "", false, true, -7, {}},
           {{"kr", "add", "a", "--keyring", "--looks-like-a-flag", "b"}, "file", "--looks-like-a-flag", false, false, 0,
            {"a", "b"}},
           {{"keyring", "add", "--", "--type", "-f"}, "file", "", false, false, 0, {"--type", "-f"}},
           {{"keyring", "add", "-"}, "file", "", false, false, 0, {"-"}},
       }) {
    Tree t;
    auto r = t.run(c.args);
    std::string shown = ::testing::PrintToString(c.args);
    ASSERT_THAT(r.Status, IsOk()) << shown;
    // Stops the test here on failure, since the next line dereferences the pointer.
    ASSERT_NE(t.ran, nullptr) << shown;
    EXPECT_EQ(t.ran->CommandPath(), "tolvane keyring add") << shown;
    EXPECT_EQ(t.type, c.type) << shown;
    EXPECT_EQ(t.keyring, c.keyring) << shown;
    EXPECT_EQ(t.force, c.force) << shown;
    EXPECT_EQ(t.yes, c.yes) << shown;
    EXPECT_EQ(t.n, c.n) << shown;
    EXPECT_EQ(t.gotArgs, c.pos) << shown;
  }
}

// The first use splits "a,b" into two entries and the second appends "c" to them, so both the
// two-word form and the "=" form feed one list.
TEST(CommandParse, StringSliceCollectsEveryUse) {
  Tree t;
  ASSERT_TRUE(t.run({"keyring", "add", "--tag", "a,b", "--tag=c"}).Status);
  EXPECT_EQ(t.tags, (std::vector<std::string>{"a", "b", "c"}));
}

// A secret flag keeps its value in the SecretString alone: the flag never gives
// it back as text, and clearing, replacing or moving the value wipes the storage
// it used (long values on the heap, short ones inside the object).
TEST(CommandParse, SecretFlagsHoldTheirValueInAWipingString) {
  // Searches raw storage up to n bytes, past the string's current end, for six characters of the
  // secret. For "pw-short" the probe is "w-shor"; for the long value it is six letters k.
  auto holds = [](const char* p, size_t n, std::string_view secret) {
    // From the second byte: emptying a string writes a NUL over the first.
    return std::string_view(p, n).find(secret.substr(1, 6)) != std::string_view::npos;
  };
  for (std::string secret : {std::string("pw-short"), std::string(200, 'k') + "-the-long-password-tail"}) {
    Command root("tolvane", "root");
    base::SecretString pw;
    root.Flags().Secret("password", 'p', &pw, "the password");
    root.Run = [](Command&, const std::vector<std::string>&) -> base::Status { return {}; };
    ASSERT_TRUE(Execute(root, {"--password", secret}).Status);
    EXPECT_EQ(pw.view(), secret);
    const command::Flag* f = root.Flags().Lookup("password");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Val->String(), "") << "the flag must not hand the secret out";
    EXPECT_EQ(f->Val->Type(), "string");

    // Address and capacity are taken before clear(), so that the later check looks at the very
    // bytes that held the secret.
    const char* storage = pw.c_str();
    size_t room = pw.str().capacity();
    // Shows that the probe finds the text while it is there. Without this, the checks for its
    // absence could pass for the wrong reason.
    ASSERT_TRUE(holds(storage, room, secret));
    pw.clear();
    EXPECT_TRUE(pw.empty());
    EXPECT_FALSE(holds(storage, room, secret)) << "clear left the text in its buffer";

    pw.assign(secret);
    // For the long value, "other" and its closing NUL cover just six bytes. An overwrite in place
    // would leave the rest of the run of k for the probe to find.
    pw = std::string_view("other");
    EXPECT_FALSE(holds(pw.c_str(), pw.str().capacity(), secret)) << "replacing left the old text";

    // Filled again because pw now holds "other".
    pw.assign(secret);
    base::SecretString moved(std::move(pw));
    EXPECT_EQ(moved.view(), secret);
    EXPECT_TRUE(pw.empty());
    // A short value lives inside the object, so moving it means copying the characters. The source
    // then still holds them unless the move wipes it.
    EXPECT_FALSE(holds(pw.c_str(), pw.str().capacity(), secret)) << "the moved-from string kept the text";
  }
}

// The texts are compared exactly, so a change of wording breaks this test. An unknown command is
// reported against the deepest command reached: "keyring nosuch" names "tolvane keyring". A
// short-flag error shows both the letter and the whole cluster, as in 'x' in -fx. A bad value
// names the flag with its shorthand if it has one, so "-y, --yes" but plain "--n".
TEST(CommandParse, ErrorsAreUsageErrorsWithTheirTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string msg;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{"nosuch"}, "unknown command \"nosuch\" for \"tolvane\""},
           {{"keyring", "nosuch"}, "unknown command \"nosuch\" for \"tolvane keyring\""},
           {{"--bogus"}, "unknown flag: --bogus"},
           {{"keyring", "add", "--bogus=1"}, "unknown flag: --bogus"},
           {{"keyring", "add", "-fx"}, "unknown shorthand flag: 'x' in -fx"},
           {{"keyring", "add", "--type"}, "flag needs an argument: --type"},
           {{"keyring", "add", "-ft"}, "flag needs an argument: 't' in -ft"},
           {{"keyring", "add", "--n", "ten"}, "invalid argument \"ten\" for \"--n\" flag: not an integer"},
           {{"--yes=maybe"}, "invalid argument \"maybe\" for \"-y, --yes\" flag: not a boolean (true or false)"},
           {{"configpath", "extra"}, "accepts 0 arg(s), received 1"},
           // A local flag of one command is not another's.
           {{"sign", "--type", "x"}, "unknown flag: --type"},
           // The version flag belongs to the root alone.
           {{"sign", "--version"}, "unknown flag: --version"},
       }) {
    Tree t;
    auto r = t.run(c.args);
    std::string shown = ::testing::PrintToString(c.args);
    // Must stop on an unexpected success, because the following lines read the error.
    ASSERT_FALSE(r.Status) << shown;
    EXPECT_TRUE(isUsage(r.Status)) << shown;
    EXPECT_EQ(r.Status.error().Message(), c.msg) << shown;
    EXPECT_EQ(t.ran, nullptr) << shown;
    // A usage error is found before the pre-run hook is called, so neither hook nor action leaves
    // a record.
    EXPECT_TRUE(t.hooks.empty()) << shown;
  }
}

// The first part tries the count rules on both sides of their limits; the second checks the
// required flags.
TEST(CommandArgs, RulesAndRequiredFlags) {
  struct Case {
    ArgsFunc rule;
    size_t given;
    std::string msg;  // empty: accepted
  };
  for (const Case& c : std::initializer_list<Case>{
           {ExactArgs(1), 1, ""},
           {ExactArgs(1), 2, "accepts 1 arg(s), received 2"},
           {MaximumNArgs(1), 0, ""},
           {MaximumNArgs(1), 2, "accepts at most 1 arg(s), received 2"},
           {MinimumNArgs(2), 1, "requires at least 2 arg(s), only received 1"},
           {RangeArgs(1, 2), 3, "accepts between 1 and 2 arg(s), received 3"},
       }) {
    Command root("prog", "");
    auto& cmd = root.AddCommand("x", "");
    cmd.Args = c.rule;
    cmd.Run = [](Command&, const std::vector<std::string>&) -> base::Status { return {}; };
    std::vector<std::string> args{"x"};
    // Only the number of positional words matters to the rules. The leading "x" picks the
    // subcommand and is not counted, so given = 2 yields the words x a a and the message "received
    // 2".
    for (size_t i = 0; i < c.given; ++i) args.push_back("a");
    auto r = Execute(root, args);
    if (c.msg.empty()) {
      EXPECT_TRUE(r.Status) << c.given;
    } else {
      ASSERT_TRUE(isUsage(r.Status)) << c.msg;
      EXPECT_EQ(r.Status.error().Message(), c.msg);
    }
  }
  Command root("prog", "");
  std::string a, b;
  auto& cmd = root.AddCommand("x", "");
  cmd.Flags().String("alpha", 0, &a, "", "");
  cmd.Flags().String("beta", 0, &b, "", "");
  cmd.MarkFlagRequired("alpha");
  cmd.MarkFlagRequired("beta");
  cmd.Run = [](Command&, const std::vector<std::string>&) -> base::Status { return {}; };
  // Both flags are required and only beta is given, so the message must list alpha alone.
  auto r = Execute(root, {"x", "--beta", "1"});
  ASSERT_TRUE(isUsage(r.Status));
  EXPECT_EQ(r.Status.error().Message(), "required flag(s) \"alpha\" not set");
}

TEST(CommandRun, PreRunHookRunsOnlyBeforeActions) {
  Tree t;
  ASSERT_TRUE(t.run({"sign", "f"}).Status);
  EXPECT_EQ(t.hooks, (std::vector<std::string>{"tolvane sign"}));
  // The earlier sign run left an entry, which would hide whether the runs below add one.
  t.hooks.clear();
  // Help, the version and a command without an action skip it.
  for (auto args : {std::vector<std::string>{"--help"}, {"sign", "-h"}, {"--version"}, {}, {"keyring"}}) {
    // The empty list is the program name with no words after it. Neither it nor keyring has a Run,
    // yet both succeed instead of failing.
    ASSERT_TRUE(t.run(args).Status);
  }
  EXPECT_TRUE(t.hooks.empty());
  // A failing hook stops the action.
  t.root.PersistentPreRun = [](Command&, const std::vector<std::string>&) -> base::Status {
    return base::Fail(std::string("refused"));
  };
  // Still points at sign from the first run. It has to be null again for the last check to mean
  // that the action was skipped.
  t.ran = nullptr;
  auto r = t.run({"sign", "f"});
  ASSERT_FALSE(r.Status);
  EXPECT_EQ(r.Status.error().Message(), "refused");
  EXPECT_EQ(t.ran, nullptr);
}

TEST(CommandRun, VersionFlagAndItsShorthand) {
  Tree t;
  auto r = t.run({"-v"});
  ASSERT_TRUE(r.Status);
  // The result names the command that dealt with the request, here the root, although no action
  // ran.
  EXPECT_EQ(r.Cmd, &t.root);
  EXPECT_EQ(t.out.text(), "tolvane version 1.2.3\n");

  // -v is left to a root flag that already has it.
  Command root("prog", "");
  root.Version = "9";
  bool verbose = false;
  root.PersistentFlags().Bool("verbose", 'v', &verbose, false, "");
  Capture c;
  root.SetOut(c.file());
  // This root has no Run, so the version flag works without an action to attach to.
  ASSERT_TRUE(Execute(root, {"--version"}).Status);
  EXPECT_EQ(c.text(), "prog version 9\n");
  EXPECT_TRUE(isUsage(Execute(root, {"-x"}).Status));
}

TEST(CommandHelp, GroupsInOrderThenUngroupedAndFlags) {
  Tree t;
  ASSERT_TRUE(t.run({"--help"}).Status);
  std::string h = t.out.text();
  EXPECT_TRUE(h.starts_with("test root\n\nUsage:\n  tolvane [command]\n")) << h;
  // Heading and first entry are searched as one string, which pins the entry directly below its
  // heading with a two-space indent. The space after the name keeps a longer name from matching.
  size_t signing = h.find("Signing Commands:\n  sign ");
  size_t keyring = h.find("Key Management:\n  keyring ");
  // Tree does not add completion. It comes from the default commands and, having no group here,
  // falls under the additional heading.
  size_t additional = h.find("Additional Commands:\n  completion");
  // These must stop the test. npos is the largest size_t, so a missing later section would still
  // satisfy the order checks below.
  ASSERT_NE(signing, std::string::npos) << h;
  ASSERT_NE(keyring, std::string::npos) << h;
  ASSERT_NE(additional, std::string::npos) << h;
  EXPECT_LT(signing, keyring);
  EXPECT_LT(keyring, additional);
  EXPECT_NE(h.find("  other "), std::string::npos);
  EXPECT_EQ(h.find("configpath"), std::string::npos) << "hidden commands are not listed";
  EXPECT_EQ(h.find("__complete"), std::string::npos);
  // The usage column starts three spaces after the longest flag. Here that is --version with 9
  // characters, so --help and --json with 6 each get 6 spaces. A flag without a shorthand is
  // indented so that the long names line up.
  EXPECT_NE(h.find("\nFlags:\n  -h, --help      help for tolvane\n      --json      json output\n"), std::string::npos)
      << h;
  EXPECT_NE(h.find("  -v, --version   version for tolvane\n"), std::string::npos);
  EXPECT_NE(h.find("Use \"tolvane [command] --help\" for more information about a command.\n"), std::string::npos);
}

TEST(CommandHelp, SubcommandShowsAliasesLocalAndGlobalFlags) {
  Tree t;
  ASSERT_TRUE(t.run({"help", "keyring", "add"}).Status);
  std::string h = t.out.text();
  EXPECT_NE(h.find("Usage:\n  tolvane keyring add [flags]\n"), std::string::npos) << h;
  // The three spaces also show that the hidden flag does not count for the width. "--type string"
  // has 13 characters, and --secret-switch with 15 would have pushed the column two further right.
  EXPECT_NE(h.find("  -t, --type string   keyring type (default \"file\")\n"), std::string::npos) << h;
  EXPECT_EQ(h.find("secret-switch"), std::string::npos) << "hidden flags are not shown";
  // The inherited flags come from two levels, the root and keyring, under one heading. They have
  // their own column: "--keyring string" has 16 characters plus 3 spaces, so --json gets 13. An
  // empty default is not printed.
  EXPECT_NE(h.find("Global Flags:\n      --json             json output\n  -k, --keyring string   keyring name\n"),
            std::string::npos)
      << h;
  // Needs a new tree, because the first one's output already holds the help of add.
  Tree t2;
  ASSERT_TRUE(t2.run({"kr", "--help"}).Status);
  EXPECT_NE(t2.out.text().find("Aliases:\n  keyring, kr\n"), std::string::npos);
  Tree t3;
  auto r = t3.run({"help", "nosuch"});
  ASSERT_TRUE(isUsage(r.Status));
  EXPECT_EQ(r.Status.error().Message(), "unknown help topic \"nosuch\"");
}

// A reply is one entry per line, then a colon and the directive number. Entries from a completion
// function are not narrowed by the program: the partial word "p" still yields "file". Subcommand
// and flag names are narrowed, so "s" gives just sign. For "--type=p" the entries carry the
// "--type=" in front, since the shell sees that as one word. An unknown flag is answered with
// directive 1 and a successful status, not with a usage error.
TEST(CommandCompletion, RequestsAnswerEntriesAndADirective) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  for (const Case& c : std::initializer_list<Case>{
           // A flag value from its completion function, seeing flags typed before.
           {{"__complete", "keyring", "add", "-k", "prod", "--type", ""}, "file\tlocal files\npkcs11\ttoken\n:4\n"},
           {{"__completeNoDesc", "keyring", "add", "--type", "p"}, "file\npkcs11\n:4\n"},
           {{"__complete", "keyring", "add", "--type=p"}, "--type=file\tlocal files\n--type=pkcs11\ttoken\n:4\n"},
           // Subcommands, hidden ones left out.
           {{"__complete", "keyring", ""}, "add\tAdd a keyring\n:4\n"},
           {{"__complete", "s"}, "sign\tSign a file\n:4\n"},
           // Flag names of the command, its own and inherited.
           {{"__complete", "keyring", "add", "--t"}, "--type\tkeyring type\n--tag\ttags\n:4\n"},
           // A flag without a completion function: nothing, files allowed.
           {{"__complete", "keyring", "add", "--n", ""}, ":0\n"},
           {{"__complete", "keyring", "add", "--bogus", ""}, ":1\n"},
           {{"__complete", "keyring", "add", "--bogus="}, ":1\n"},
       }) {
    Tree t;
    Command* add = t.root.FindChild("keyring")->FindChild("add");
    std::string seenKeyring;
    add->RegisterFlagCompletion("type", [&](Command&, const std::vector<std::string>&, std::string_view) {
      // Copied at the moment of the call, which proves that the flags typed earlier were already
      // parsed when the function ran.
      seenKeyring = t.keyring;
      return Completions{{"file\tlocal files", "pkcs11\ttoken"}, kDirectiveNoFileComp};
    });
    auto r = t.run(c.args);
    std::string shown = ::testing::PrintToString(c.args);
    ASSERT_TRUE(r.Status) << shown;
    EXPECT_EQ(t.out.text(), c.want) << shown;
    // Picks out the first case, the one with -k as its fourth word.
    if (c.args.size() > 4 && c.args[3] == "-k") {
      EXPECT_EQ(seenKeyring, "prod");
    }
  }
}

TEST(CommandDefaults, HelpAndCompletionCommandsExistOnce) {
  Tree t;
  // Called twice, with Execute to follow below: a further call must not add the commands again.
  t.root.InitDefaultCommands();
  t.root.InitDefaultCommands();
  int help = 0;
  for (Command* c : t.root.Commands()) help += c->Name() == "help";
  EXPECT_EQ(help, 1);
  Command* completion = t.root.FindChild("completion");
  ASSERT_NE(completion, nullptr);
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) EXPECT_NE(completion->FindChild(shell), nullptr);
  // A registered script is printed; a shell without one fails.
  t.root.RegisterCompletionScript("bash", [](Command& root, std::FILE* out, bool desc) -> base::Status {
    // The text shows both arguments that reached the script, the root and the description switch.
    // It goes to the stream passed in, which is the tree's own output.
    std::fputs((root.Name() + (desc ? " with" : " without") + " descriptions\n").c_str(), out);
    return {};
  });
  ASSERT_TRUE(t.run({"completion", "bash", "--no-descriptions"}).Status);
  EXPECT_EQ(t.out.text(), "tolvane without descriptions\n");
  // The zsh subcommand exists even without a registered script, so the failure comes when it runs,
  // not when it is looked up.
  auto r = t.run({"completion", "zsh"});
  ASSERT_FALSE(r.Status);
  EXPECT_EQ(r.Status.error().Message(), "no completion script for zsh in this build");
}

}  // namespace
}  // namespace tolvane::cli::command

namespace tolvane::cli::command {
namespace {

// Children are matched in the order they were added, by name or alias. "test" is therefore an
// alias of the first command before it is the name of the second, and Execute follows the same
// rule as FindChild.
TEST(CommandLookup, AnEarlierAliasWinsOverALaterName) {
  Command root("tool", "");
  std::string ran;
  auto& validate = root.AddCommand("validate", "");
  validate.Aliases = {"test"};
  validate.Run = [&](Command&, const std::vector<std::string>&) -> base::Status {
    ran = "validate";
    return {};
  };
  auto& test = root.AddCommand("test", "");
  test.Hidden = true;
  test.Run = [&](Command&, const std::vector<std::string>&) -> base::Status {
    ran = "test";
    return {};
  };
  // Also relies on the reference from the first AddCommand staying valid after the second one.
  EXPECT_EQ(root.FindChild("test"), &validate);
  EXPECT_EQ(root.FindChild("validate"), &validate);
  ASSERT_TRUE(Execute(root, {"test"}).Status.has_value());
  EXPECT_EQ(ran, "validate");
}

}  // namespace
}  // namespace tolvane::cli::command
