// The built program as a user and a script meet it: what each stream carries,
// the exit codes, and the JSON envelope of --json runs.

#include <gtest/gtest.h>

#include <regex>

#include "base/json.h"
#include "support/support.h"

namespace tolvane {
namespace {

using tolvane::testing::DataPath;
using tolvane::testing::ReadText;
using tolvane::testing::RunResult;

std::string program() { return tolvane::testing::BuiltProgram("src/cmd/tolvane/tolvane"); }

// The release version the build gives the program.
std::string projectVersion() {
  std::smatch m;
  std::string cmake = ReadText(tolvane::testing::SourceDir() + "/CMakeLists.txt");
  if (!std::regex_search(cmake, m, std::regex(R"(project\(tolvane VERSION ([0-9.]+))"))) return "?";
  return m[1];
}

class CliTolvane : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    args.insert(args.begin(), program());
    tolvane::testing::RunOptions o;
    o.Timeout = std::chrono::seconds(20);
    o.Env = std::move(env);
    o.Env["NO_COLOR"] = std::nullopt;
    return tolvane::testing::Run(args, o);
  }
  std::string homeWarning() const {
    return "  ⚠ TOLVANE_HOME is set: keyrings and trusted TLS certificates are loaded from " + home.path() + "\n";
  }
  tolvane::testing::ScopedHome home;
};

struct Expect {
  std::vector<std::string> args;
  int exit;
  std::string out;  // "@file": the golden file tests/data/cli/file
  std::string err;
};

std::string resolve(const std::string& s) { return s.starts_with("@") ? ReadText(DataPath("cli/" + s.substr(1))) : s; }

TEST_F(CliTolvane, StreamsTextsAndExitCodes) {
  const std::string version = "tolvane version " + projectVersion() + "\n";
  for (const Expect& e : std::initializer_list<Expect>{
           {{}, 0, "@root_help.txt", ""},
           {{"--help"}, 0, "@root_help.txt", ""},
           {{"--version"}, 0, version, ""},
           {{"-v"}, 0, version, ""},
           {{"nosuch"}, 2, "", "\n  ✗ Error: unknown command \"nosuch\" for \"tolvane\"\n"},
           {{"--bogus"}, 2, "", "\n  ✗ Error: unknown flag: --bogus\n"},
           {{"-x"}, 2, "", "\n  ✗ Error: unknown shorthand flag: 'x' in -x\n"},
           {{"--yes=maybe"}, 2, "",
            "\n  ✗ Error: invalid argument \"maybe\" for \"-y, --yes\" flag: not a boolean (true or false)\n"},
           // A missing or extra positional argument.
           {{"configpath", "extra"}, 2, "", "\n  ✗ Error: accepts 0 arg(s), received 1\n"},
           {{"help", "nosuch"}, 2, "", homeWarning() + "\n  ✗ Error: unknown help topic \"nosuch\"\n"},
           {{"gui"}, 1, "", homeWarning() + "\n  ✗ Error: the desktop GUI is not available yet\n"},
           {{"configpath"}, 0, home.path() + "\n", homeWarning()},
       }) {
    RunResult r = run(e.args);
    std::string shown = ::testing::PrintToString(e.args);
    EXPECT_EQ(r.ExitCode, e.exit) << shown << "\n" << r.Stderr;
    EXPECT_EQ(r.Stdout, resolve(e.out)) << shown;
    EXPECT_EQ(r.Stderr, resolve(e.err)) << shown;
  }
}

TEST_F(CliTolvane, JSONRunsWriteOneEnvelopeAndNothingElseOnStandardOutput) {
  const std::string version = "tolvane version " + projectVersion() + "\n";
  for (const Expect& e : std::initializer_list<Expect>{
           // Help goes to standard error; the envelope has no data or error.
           {{"--help", "--json"}, 0, "@help.json", "@root_help.txt"},
           {{"nosuch", "--json"}, 2, "@unknown_command.json", ""},
           // Parsing failed before --json was reached: the envelope is still owed.
           {{"--bogus", "--json"}, 2, "@unknown_flag.json", ""},
           {{"<a>&b", "--json"}, 2, "@escaped.json", ""},
           {{"help", "--json"}, 2, "@help_unsupported.json", homeWarning()},
       }) {
    RunResult r = run(e.args);
    std::string shown = ::testing::PrintToString(e.args);
    EXPECT_EQ(r.ExitCode, e.exit) << shown;
    EXPECT_EQ(r.Stdout, resolve(e.out)) << shown;
    EXPECT_EQ(r.Stderr, resolve(e.err)) << shown;
  }

  // The version's text goes to standard error and the envelope carries it.
  RunResult r = run({"--json", "--version"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Stderr, version);
  auto venv = base::ParseJSON(r.Stdout);
  ASSERT_TRUE(venv) << r.Stdout;
  EXPECT_EQ((*venv)["data"], base::Json({{"version", projectVersion()}})) << r.Stdout;

  // A generated configuration is the envelope's data, not text beside it.
  r = run({"pkcs11", "config", "--app", "openssl", "--json"});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  auto cenv = base::ParseJSON(r.Stdout);
  ASSERT_TRUE(cenv) << r.Stdout;
  EXPECT_EQ((*cenv)["data"]["app"], "openssl") << r.Stdout;
  EXPECT_NE((*cenv)["data"].value("config", "").find("MODULE_PATH = "), std::string::npos) << r.Stdout;

  // As a script reads it.
  r = run({"completion", "bash", "--json"});
  EXPECT_EQ(r.ExitCode, 2);
  auto env = base::ParseJSON(r.Stdout);
  ASSERT_TRUE(env) << r.Stdout;
  std::vector<std::string> keys;
  for (auto& [k, v] : env->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "command", "error"}));
  EXPECT_EQ((*env)["schemaVersion"], 1);
  EXPECT_EQ((*env)["command"], "tolvane completion bash");
  EXPECT_EQ((*env)["error"]["code"], "USAGE");
  EXPECT_EQ((*env)["error"]["message"], "tolvane completion bash does not support --json");
  EXPECT_FALSE((*env)["error"].contains("hint"));

  r = run({"configpath", "--json"});
  EXPECT_EQ(r.ExitCode, 0);
  env = base::ParseJSON(r.Stdout);
  ASSERT_TRUE(env) << r.Stdout;
  EXPECT_EQ((*env)["command"], "tolvane configpath");
  EXPECT_EQ((*env)["data"], base::Json({{"configPath", home.path()}}));
  EXPECT_FALSE(env->contains("error"));
  EXPECT_EQ(r.Stderr, homeWarning()) << "warnings go to standard error, also under --json";
}

TEST_F(CliTolvane, GitSigningModeOnlyFromArgumentsBeforeTheEndOfOptions) {
  // git's signing program answers: outside a configured repository it signs nothing.
  const std::string verify = "\n  ✗ Error: git: --verify: no signature file given\n";
  const std::string sign =
      "\n  ✗ Error: git: this repo isn't configured for tolvane signing (run `tolvane git install`)\n";
  // The smart-card daemon reads scdaemon.conf of a GnuPG home that has none.
  const std::string scd =
      "\n  ✗ Error: scdaemon: no keyring configured (missing tolvane-keyring in scdaemon.conf)\n";
  for (const Expect& e : std::initializer_list<Expect>{
           {{"sign", "--verify"}, 1, "", verify},
           {{"--status-fd=2", "-bsau", "KEY"}, 1, "", sign},
           {{"--multi-server", "-bsau"}, 1, "", sign},
           {{"--multi-server", "--homedir", home.path()}, 1, "", scd},
       }) {
    // The user's own git configuration stays out of it.
    RunResult r = run(e.args, {{"HOME", home.path()}, {"GIT_CONFIG_NOSYSTEM", "1"}});
    std::string shown = ::testing::PrintToString(e.args);
    EXPECT_EQ(r.ExitCode, e.exit) << shown;
    EXPECT_EQ(r.Stdout, e.out) << shown;
    EXPECT_EQ(r.Stderr, e.err) << shown;
  }
  // A missing argument outside an interactive run is a usage error naming it.
  {
    RunResult r = run({"sign"});
    EXPECT_EQ(r.ExitCode, 2) << r.Stderr;
    EXPECT_EQ(r.Stdout, "");
    EXPECT_NE(r.Stderr.find("\n  ✗ Error: missing required flag(s): File, Key (run in a terminal, or pass them as flags)\n"),
              std::string::npos)
        << r.Stderr;
  }
  // A file name after "--" is a file name: the sign command runs and asks for its key.
  for (std::string name : {"--verify", "-bsau"}) {
    RunResult r = run({"sign", "--", name});
    EXPECT_EQ(r.ExitCode, 2) << name << "\n" << r.Stderr;
    EXPECT_NE(r.Stderr.find("missing required flag(s): Key"), std::string::npos) << name << "\n" << r.Stderr;
    EXPECT_EQ(r.Stderr.find("git signing"), std::string::npos) << name;
  }
}

TEST_F(CliTolvane, ColourOnlyOnATerminalAndNeverUnderNoColor) {
  std::string script = tolvane::testing::RequireProgram("script", "util-linux");
  auto onTerminal = [&](std::optional<std::string> noColor) {
    tolvane::testing::RunOptions o;
    o.Timeout = std::chrono::seconds(20);
    o.Env["NO_COLOR"] = std::move(noColor);
    o.Env["TERM"] = "xterm";
    o.Env["CI"] = std::nullopt;
    return tolvane::testing::Run({script, "-qec", program() + " nosuch", "/dev/null"}, o);
  };
  RunResult r = onTerminal(std::nullopt);
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_NE(r.Stdout.find("\x1b[1;31m✗ Error:\x1b[0m unknown command"), std::string::npos) << r.Stdout;
  r = onTerminal("1");
  EXPECT_NE(r.Stdout.find("✗ Error: unknown command"), std::string::npos) << r.Stdout;
  EXPECT_EQ(r.Stdout.find("\x1b["), std::string::npos) << r.Stdout;
}

}  // namespace
}  // namespace tolvane
