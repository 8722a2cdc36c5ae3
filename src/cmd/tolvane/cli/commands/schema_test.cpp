/*
 * Checks the machine-readable description of a command tree against exact expected values. A small
 * hand-made tree shows the order of commands, which flags each record lists, and when a member is
 * left out. The program's own tree is then described whole, to check the document's top-level
 * layout and a few real commands. The hand-made tree's flags point into the object that owns them,
 * so each test builds its own and keeps it alive while using its commands.
 */
#include "cmd/tolvane/cli/commands/schema.h"

#include <gtest/gtest.h>

#include "cmd/tolvane/cli/commands/export.h"
#include "cmd/tolvane/cli/commands/health.h"

namespace tolvane::cli {
namespace {

// A small tree with every kind of record the document describes.
struct Tree {
  Tree() {
    root.PersistentFlags().Bool("json", 0, &b, false, "global");
    auto& grp = root.AddCommand("group", "A group");
    grp.Aliases = {"g"};
    grp.GroupID = "signing";
    grp.PersistentFlags().String("zone", 'z', &s, "", "inherited by children");
    auto& leaf = grp.AddCommand("leaf <file>", "A leaf");
    leaf.Long = "Long <help> & more";
    leaf.Run = noop;
    leaf.Flags().Int("index", 0, &i, -1, "an index");
    leaf.Flags().Bool("all", 'a', &b2, false, "a switch");
    // An empty default leaves "default" out of the record, whereas "false" and "-1" above are
    // written out.
    leaf.Flags().String("name", 0, &s2, "", "a text");
    auto& secret = leaf.Flags().String("token", 0, &s3, "x", "hidden");
    secret.Hidden = true;
    auto& other = grp.AddCommand("another", "Runs but refuses --json");
    other.Run = noop;
    other.Hidden = true;
    // This command has a Run, so the annotation alone is what turns its supportsJson to false.
    other.Annotations["json"] = "unsupported";
    root.AddCommand("alpha", "First by name").Run = noop;
  }
  static base::Status noop(Command&, const std::vector<std::string>&) { return {}; }
  Command root{"prog", "The program"};
  bool b = false, b2 = false;
  std::string s, s2, s3;
  int64_t i = 0;
};

std::vector<std::string> paths(const std::vector<commandSchema>& list) {
  std::vector<std::string> out;
  for (const commandSchema& c : list) out.push_back(c.Path);
  return out;
}

TEST(Schema, DepthFirstWithChildrenByNameAndNoRoot) {
  Tree t;
  // A parent comes before its children and siblings are sorted by name. The hidden command
  // "another" is listed too: hiding sets a mark in its record and does not remove it.
  EXPECT_EQ(paths(collectCommands(t.root)),
            (std::vector<std::string>{"prog alpha", "prog group", "prog group another", "prog group leaf"}));
}

TEST(Schema, CommandsAndFlagsAsHelpHasThem) {
  Tree t;
  Command& leaf = *t.root.FindChild("group")->FindChild("leaf");
  // Help adds --help to a command it shows; the document stays the same.
  std::string help = leaf.UsageText();
  commandSchema d = describeCommand(leaf);
  // The usage text has to stand as a whole indented line in the help, so the two cannot drift
  // apart.
  EXPECT_NE(help.find("\n  " + d.Usage + "\n"), std::string::npos) << help;
  // Flags are sorted by name, not in the order added. The inherited "json" and "zone" are absent,
  // since a record lists the command's own flags.
  EXPECT_EQ(base::EncodeJSON(d.ToJSON(), {false, true}),
            R"({"path":"prog group leaf","short":"A leaf","long":"Long \u003chelp\u003e \u0026 more",)"
            R"("usage":"prog group leaf \u003cfile\u003e","supportsJson":true,"flags":[)"
            R"({"name":"all","shorthand":"a","type":"bool","usage":"a switch","default":"false"},)"
            R"({"name":"index","type":"int","usage":"an index","default":"-1"},)"
            R"({"name":"name","type":"string","usage":"a text"},)"
            R"({"name":"token","type":"string","usage":"hidden","default":"x","hidden":true}]})");

  Command& grp = *t.root.FindChild("group");
  // The group has no Run, which gives supportsJson false without an annotation. "zone" is listed
  // here, where it is declared, and marked persistent.
  EXPECT_EQ(base::EncodeJSON(describeCommand(grp).ToJSON(), {false, true}),
            R"({"path":"prog group","short":"A group","usage":"prog group [flags]","group":"signing",)"
            R"("aliases":["g"],"supportsJson":false,"flags":[)"
            R"({"name":"zone","shorthand":"z","type":"string","usage":"inherited by children","persistent":true}]})");
  commandSchema other = describeCommand(*grp.FindChild("another"));
  EXPECT_TRUE(other.Hidden);
  EXPECT_FALSE(other.SupportsJSON);
  EXPECT_TRUE(other.Flags.empty());
}

TEST(Schema, ElevenExitCodesInOrder) {
  auto table = exitCodeTable();
  // ASSERT ends the test on a wrong size, so the fixed indexes below stay within the table.
  ASSERT_EQ(table.size(), 11u);
  for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].Code, static_cast<int>(i));
  EXPECT_EQ(table[0].Name, "OK");
  EXPECT_EQ(table[0].Meaning, "success");
  EXPECT_EQ(table[10].Name, "REBOOT_PENDING");
  EXPECT_EQ(table[4].Meaning, "the keyring, key, or file does not exist");
}

TEST(Schema, TheProgramsOwnTree) {
  CliRun run;
  markJSONUnsupported(run);
  base::Json doc = cliSchema(run.root());
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  // Compared as a list, so the order of the members counts as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "name", "version", "commands", "exitCodes",
                                            "jsonEnvelope", "environment"}));
  std::vector<std::string> list;
  for (const base::Json& c : doc["commands"]) list.push_back(c["path"]);
  auto at = std::find(list.begin(), list.end(), "tolvane export");
  ASSERT_NE(at, list.end());
  // Keeps at + 4 within the list before the range is copied.
  ASSERT_GE(list.end() - at, 4);
  EXPECT_EQ(std::vector<std::string>(at, at + 4),
            (std::vector<std::string>{"tolvane export", "tolvane export certificate", "tolvane export gpg-key",
                                      "tolvane export public-key"}));
  for (const base::Json& c : doc["commands"]) {
    if (c["path"] == "tolvane help" || c["path"] == "tolvane completion" || c["path"] == "tolvane export") {
      EXPECT_EQ(c["supportsJson"], false) << c["path"];
    }
    if (c["path"] == "tolvane health" || c["path"] == "tolvane schema") {
      EXPECT_EQ(c["supportsJson"], true);
    }
    // A record without a flags member is treated as having an empty list.
    for (const base::Json& f : c.value("flags", base::Json::array())) {
      EXPECT_NE(f["name"], "json") << c["path"];
      EXPECT_NE(f["name"], "help") << c["path"];
    }
  }
  EXPECT_EQ(doc["environment"].size(), 11u);
  EXPECT_EQ(doc["jsonEnvelope"]["example"],
            base::Json::parse(R"({"schemaVersion":1,"command":"tolvane verify",)"
                              R"("error":{"code":"INVALID_SIGNATURE","message":"verification failed: bad digest"}})"));
}

}  // namespace
}  // namespace tolvane::cli
