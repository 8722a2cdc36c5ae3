// The schema command of the built program read as a script reads it, and held
// against what help shows for every command: the same commands, usage lines
// and flags.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "base/json.h"
#include "base/strings.h"
#include "support/support.h"

namespace tolvane {
namespace {

using ::testing::HasSubstr;
using tolvane::testing::RunResult;

std::string program() { return tolvane::testing::BuiltProgram("src/cmd/tolvane/tolvane"); }

class CliSchema : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), program());
    tolvane::testing::RunOptions o;
    o.Timeout = std::chrono::seconds(20);
    o.Env["HOME"] = home.path();
    o.Env["NO_COLOR"] = "1";
    return tolvane::testing::Run(args, o);
  }

  base::Json schema() {
    RunResult r = run({"schema"});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_TRUE(r.Stdout.ends_with("}\n"));
    auto doc = base::ParseJSON(r.Stdout);
    EXPECT_TRUE(doc) << r.Stdout;
    return doc ? *doc : base::Json();
  }

  tolvane::testing::ScopedHome home;
};

// The blocks of a help text from "Usage:" on, each a title line and its lines,
// split at empty lines.
std::map<std::string, std::vector<std::string>> helpSections(const std::string& help) {
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream in(help);
  std::string line, title;
  bool usageSeen = false;  // the description above may hold lists of its own
  while (std::getline(in, line)) {
    if (line == "Usage:") usageSeen = true;
    if (!usageSeen) continue;
    if (line.empty()) {
      title.clear();
      continue;
    }
    if (title.empty() && line.ends_with(":") && line[0] != ' ') {
      title = line;
      out[title];
      continue;
    }
    if (!title.empty()) out[title].push_back(line);
  }
  return out;
}

TEST_F(CliSchema, EveryCommandAndFlagAsHelpShowsThem) {
  base::Json doc = schema();
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["schemaVersion"], 1);
  EXPECT_EQ(doc["name"], "tolvane");
  std::map<std::string, base::Json> byPath;
  for (const base::Json& c : doc["commands"]) byPath[c["path"].get<std::string>()] = c;
  for (std::string_view must : {"tolvane export", "tolvane export certificate", "tolvane export gpg-key",
                                "tolvane export public-key", "tolvane health", "tolvane schema", "tolvane help",
                                "tolvane completion", "tolvane completion bash", "tolvane configpath"}) {
    EXPECT_TRUE(byPath.contains(std::string(must))) << must;
  }

  // Help lists a command that is not hidden and runs, or has such a command below it.
  std::function<bool(const std::string&)> available = [&](const std::string& p) {
    const base::Json& c = byPath[p];
    if (c.value("hidden", false)) return false;
    bool hasChildren = false;
    for (const auto& [q, d] : byPath) {
      if (!q.starts_with(p + " ") || q.find(' ', p.size() + 1) != std::string::npos) continue;
      hasChildren = true;
      if (available(q)) return true;
    }
    return !hasChildren || c["supportsJson"] == true;
  };
  std::regex flagLine(R"(^\s+(?:-(\w), )?--([\w-]+))");
  std::regex cmdLine(R"(^  (\S+)\s)");
  // The root and every command the document names, as help shows them.
  std::vector<std::string> paths = {"tolvane"};
  for (const auto& [p, c] : byPath) paths.push_back(p);
  for (const std::string& path : paths) {
    if (path.find("__complete") != std::string::npos) continue;  // answers requests; no help of its own
    // Validate's alias "test" comes first, so the command line never reaches the hidden test command.
    if (path == "tolvane ksp test") continue;
    std::vector<std::string> args = base::Split(path, " ");
    args.erase(args.begin());
    args.push_back("--help");
    RunResult r = run(args);
    ASSERT_EQ(r.ExitCode, 0) << path << "\n" << r.Stderr;
    auto sections = helpSections(r.Stdout);

    // Subcommands that help lists are in the document, and the visible ones it has are in help.
    std::set<std::string> listed;
    for (const auto& [title, lines] : sections) {
      if (title == "Usage:" || title == "Aliases:" || title == "Examples:" || title == "Flags:" ||
          title == "Global Flags:") {
        continue;
      }
      for (const std::string& l : lines) {
        std::smatch m;
        if (std::regex_search(l, m, cmdLine)) listed.insert(path + " " + m[1].str());
      }
    }
    std::set<std::string> children;
    for (const auto& [p, c] : byPath) {
      bool child = p.starts_with(path + " ") && p.find(' ', path.size() + 1) == std::string::npos;
      if (child && available(p)) children.insert(p);
    }
    EXPECT_EQ(listed, children) << path << "\n" << r.Stdout;
    if (path == "tolvane") continue;

    const base::Json& c = byPath[path];
    // A runnable command's usage line; a group shows only "... [command]".
    std::vector<std::string> usage;
    for (const std::string& l : sections["Usage:"]) {
      if (!l.ends_with(" [command]")) usage.push_back(l);
    }
    if (!usage.empty()) {
      EXPECT_EQ(usage, std::vector<std::string>{"  " + c["usage"].get<std::string>()}) << path;
    }
    std::set<std::string> helpFlags, docFlags;
    for (const std::string& l : sections["Flags:"]) {
      std::smatch m;
      if (std::regex_search(l, m, flagLine)) helpFlags.insert(m[2].str() + (m[1].matched ? "/" + m[1].str() : ""));
    }
    for (const base::Json& f : c.value("flags", base::Json::array())) {
      if (f.value("hidden", false)) continue;
      std::string shorthand = f.value("shorthand", "");
      docFlags.insert(f["name"].get<std::string>() + (shorthand.empty() ? "" : "/" + shorthand));
    }
    helpFlags.erase("help/h");
    helpFlags.erase("help");
    EXPECT_EQ(helpFlags, docFlags) << path << "\n" << r.Stdout;
  }

  // A few records in full.
  const base::Json& cert = byPath["tolvane export certificate"];
  EXPECT_EQ(cert["aliases"], base::Json::array({"cert"}));
  EXPECT_EQ(cert["usage"], "tolvane export certificate [flags]");
  EXPECT_EQ(cert["supportsJson"], true);
  std::map<std::string, base::Json> certFlags;
  for (const base::Json& f : cert["flags"]) certFlags[f["name"].get<std::string>()] = f;
  EXPECT_EQ(certFlags["index"], base::Json::parse(R"j({"name":"index","type":"int",)j"
                                                  R"j("usage":"export only the chain item at this index (0 = leaf)",)j"
                                                  R"j("default":"-1"})j"));
  EXPECT_EQ(certFlags["chain"]["default"], "false");
  EXPECT_FALSE(certFlags["keyring"].contains("default"));
  EXPECT_EQ(certFlags["output"]["shorthand"], "o");
  EXPECT_EQ(byPath["tolvane export"]["supportsJson"], false);
  EXPECT_EQ(byPath["tolvane export"]["group"], "signing");
  EXPECT_EQ(byPath["tolvane help"]["supportsJson"], false);
  EXPECT_EQ(byPath["tolvane health"]["group"], "drivers");
  EXPECT_EQ(byPath["tolvane schema"]["group"], "automation");
  EXPECT_FALSE(byPath["tolvane schema"].contains("flags"));
}

TEST_F(CliSchema, ElevenExitCodesTheEnvelopeAndTheEnvironment) {
  base::Json doc = schema();
  const base::Json& codes = doc["exitCodes"];
  ASSERT_EQ(codes.size(), 11u);
  const std::vector<std::string> names = {"OK",      "ERROR",   "USAGE",     "AUTH",         "NOT_FOUND",     "NETWORK",
                                          "INVALID_SIGNATURE", "CANCELLED", "NOTHING_DONE", "UNSUPPORTED", "REBOOT_PENDING"};
  for (size_t i = 0; i < codes.size(); ++i) {
    EXPECT_EQ(codes[i]["code"], static_cast<int>(i));
    EXPECT_EQ(codes[i]["name"], names[i]);
    EXPECT_FALSE(codes[i]["meaning"].get<std::string>().empty());
  }
  EXPECT_EQ(doc["jsonEnvelope"]["example"]["error"]["code"], "INVALID_SIGNATURE");
  std::vector<std::string> env;
  for (const base::Json& v : doc["environment"]) env.push_back(v["name"]);
  EXPECT_EQ(env, (std::vector<std::string>{"TOLVANE_HOME", "TOLVANE_ALLOW_PLAINTEXT_SECRETS", "TOLVANE_INTERACTIVE",
                                           "TOLVANE_KEYRING", "CI", "TOLVANE_PASSWORD", "TOLVANE_PASSWORD_<KEYRING>",
                                           "TOLVANE_TOKEN", "TOLVANE_TOKEN_<KEYRING>", "TOLVANE_PKCS11_LIB",
                                           "NO_COLOR"}));
  // Angle brackets are escaped in the text a script reads.
  RunResult r = run({"schema"});
  EXPECT_THAT(r.Stdout, HasSubstr(R"("name": "TOLVANE_PASSWORD_\u003cKEYRING\u003e")"));
}

// Every command the program holds, hidden ones and the framework's included,
// in the document's order: a command file missing from the program's list
// drops its lines.
TEST_F(CliSchema, TheProgramHoldsEveryCommandFile) {
  base::Json doc = schema();
  std::string paths;
  for (const base::Json& c : doc["commands"]) paths += c["path"].get<std::string>() + "\n";
  EXPECT_EQ(paths, tolvane::testing::ReadText(tolvane::testing::DataPath("cli/command_paths.txt")));
}

TEST_F(CliSchema, PlainAndJSONAreTheSameDocument) {
  base::Json plain = schema();
  RunResult r = run({"schema", "--json"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  auto env = base::ParseJSON(r.Stdout);
  ASSERT_TRUE(env) << r.Stdout;
  EXPECT_EQ((*env)["command"], "tolvane schema");
  EXPECT_FALSE(env->contains("error"));
  EXPECT_EQ((*env)["data"], plain);

  r = run({"schema", "extra"});
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_THAT(r.Stderr, HasSubstr("accepts 0 arg(s), received 1"));
}

}  // namespace
}  // namespace tolvane
