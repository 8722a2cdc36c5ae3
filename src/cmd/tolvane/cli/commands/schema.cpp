// The schema command: the command surface as one JSON document, walked from
// the live tree so that it always matches what help shows.

#include "cmd/tolvane/cli/commands/schema.h"
#include "cmd/tolvane/cli/parts.h"

#include <algorithm>
#include <cstdio>

#include "version/version.h"

namespace tolvane::cli {

namespace {

// Turns the live command tree into plain records, the records into JSON, and prints the result.
// runSchema calls cliSchema, which gathers the commands through collectCommands and
// describeCommand and adds the exit codes, the envelope description and the environment table.
// Commands and exit codes come from the structures the program runs on, while the environment rows
// and the envelope example are written out here. The JSON marks have to be on the commands before
// the tree is read, since describeCommand looks at them.
constexpr std::string_view kSchemaLong =
    "Print the complete tolvane command surface as JSON.\n"
    "\n"
    "Intended for scripts, agents, and MCP clients that need to know which commands\n"
    "and flags exist without scraping help text. The document also carries the exit\n"
    "code and error code tables, so a caller can map a failure to its meaning.\n"
    "\n"
    "Output goes to stdout as a single JSON document and is unaffected by --json.";

constexpr std::string_view kEnvelopeDescription =
    "Every --json invocation writes exactly one of these to stdout, on success and on failure. data is the "
    "command's result; error is present only on failure and its code matches the process exit code.";

// The caller passes `persistent` because it knows which of the command's two flag sets it is
// reading.
flagSchema describeFlag(const command::Flag& f, bool persistent) {
  flagSchema s;
  s.Name = f.Name;
  // A zero character means no short form. Without the test, s.Shorthand would be a one-character
  // string holding NUL, which is not empty, and ToJSON would write it out.
  if (f.Shorthand) s.Shorthand = std::string(1, f.Shorthand);
  s.Type = std::string(f.Val->Type());
  s.Usage = f.Usage;
  s.Default = f.DefValue;
  s.Persistent = persistent;
  s.Hidden = f.Hidden;
  return s;
}

// A parent is added before its children, so a root with children a (holding a1) and b yields a,
// a1, b. Hidden commands are kept and carry their hidden mark, so a reader can filter them.
void walk(Command& cmd, bool isRoot, std::vector<commandSchema>& out) {
  if (!isRoot) out.push_back(describeCommand(cmd));
  for (Command* child : cmd.Commands()) walk(*child, false, out);
}

// Shows a failure, so it has error and no data. The code comes from the shared constant, which
// keeps the example in step with what real failures report.
base::Json envelopeExample() {
  base::Json err = base::Json::object();
  err["code"] = std::string(kCodeInvalidSignature);
  err["message"] = "verification failed: bad digest";
  base::Json env = base::Json::object();
  env["schemaVersion"] = 1;
  env["command"] = "tolvane verify";
  env["error"] = std::move(err);
  return env;
}

}  // namespace

// Empty strings and false marks are left out to keep the document short, so a reader takes a
// missing shorthand, default, persistent or hidden as empty or false. Name, type and usage are
// written even when empty.
base::Json flagSchema::ToJSON() const {
  base::Json o = base::Json::object();
  o["name"] = Name;
  if (!Shorthand.empty()) o["shorthand"] = Shorthand;
  o["type"] = Type;
  o["usage"] = Usage;
  if (!Default.empty()) o["default"] = Default;
  if (Persistent) o["persistent"] = true;
  if (Hidden) o["hidden"] = true;
  return o;
}

base::Json commandSchema::ToJSON() const {
  base::Json o = base::Json::object();
  o["path"] = Path;
  o["short"] = Short;
  if (!Long.empty()) o["long"] = Long;
  o["usage"] = Usage;
  if (!Group.empty()) o["group"] = Group;
  if (!Aliases.empty()) o["aliases"] = Aliases;
  if (Hidden) o["hidden"] = true;
  // Written even when false, unlike hidden, so a caller need not guess what its absence would
  // mean.
  o["supportsJson"] = SupportsJSON;
  // A command without flags gets no flags key at all, not an empty array.
  if (!Flags.empty()) {
    base::Json list = base::Json::array();
    for (const flagSchema& f : Flags) list.push_back(f.ToJSON());
    o["flags"] = std::move(list);
  }
  return o;
}

commandSchema describeCommand(Command& cmd) {
  commandSchema s;
  s.Path = cmd.CommandPath();
  s.Short = cmd.Short;
  s.Long = cmd.Long;
  s.Usage = cmd.UseLine();
  s.Group = cmd.GroupID;
  s.Aliases = cmd.Aliases;
  s.Hidden = cmd.Hidden;
  auto json = cmd.Annotations.find("json");
  // Support is assumed unless the annotation says "unsupported", so a new runnable command counts
  // as supporting JSON until marked. A command that merely groups others is not runnable and
  // reports false.
  s.SupportsJSON = cmd.Runnable() && !(json != cmd.Annotations.end() && json->second == "unsupported");
  // The tree adds --help to whichever command it parses for; listing it would
  // make the document depend on the command that printed it.
  for (const auto& f : cmd.Flags().All()) {
    if (!cmd.IsDefaultFlag(f.get())) s.Flags.push_back(describeFlag(*f, false));
  }
  for (const auto& f : cmd.PersistentFlags().All()) s.Flags.push_back(describeFlag(*f, true));
  // Merges the local and persistent flags into one list by name. The sort is stable, so if both
  // sets hold the same name the local flag stays first.
  std::stable_sort(s.Flags.begin(), s.Flags.end(),
                   [](const flagSchema& a, const flagSchema& b) { return a.Name < b.Name; });
  return s;
}

std::vector<commandSchema> collectCommands(Command& root) {
  std::vector<commandSchema> out;
  walk(root, true, out);
  return out;
}

std::vector<exitCodeSchema> exitCodeTable() {
  // The success row is added by hand and goes in first; the stable sort keeps it ahead of any
  // class with the same number, and classes sharing an exit code keep their order in exitCodes.
  std::vector<exitCodeSchema> out = {{0, "OK", "success"}};
  for (const ExitClass& e : exitCodes) out.push_back({e.Exit, std::string(e.Code), std::string(e.Meaning)});
  std::stable_sort(out.begin(), out.end(), [](const exitCodeSchema& a, const exitCodeSchema& b) { return a.Code < b.Code; });
  return out;
}

// Kept by hand, so a variable read elsewhere shows up here once a row is added. Names with
// <KEYRING> are patterns, not literal names: by the stated rule a keyring called my-ring reads
// TOLVANE_PASSWORD_MY_RING.
std::vector<envVarSchema> environmentTable() {
  return {
      {"TOLVANE_HOME", "override the configuration directory; also bypasses the OS credential store"},
      {"TOLVANE_ALLOW_PLAINTEXT_SECRETS",
       "allow storing secrets in the plaintext config file when the OS credential store is unusable "
       "(\"1\"/\"true\"); otherwise the save fails closed"},
      {"TOLVANE_INTERACTIVE",
       "opt into the interactive experience (prompts and confirm dialogs on a TTY); off by default "
       "(\"1\"/\"true\" to enable)"},
      {"TOLVANE_KEYRING",
       "the keyring commands act on when --keyring is omitted, for one run; takes precedence over `keyring use` "
       "and writes nothing"},
      {"CI", "treated as non-interactive for the tui/gui commands so they never hang in automation"},
      {"TOLVANE_PASSWORD", "keyring password or PIN for every keyring"},
      {"TOLVANE_PASSWORD_<KEYRING>", "password for one keyring (name upper-cased, non-alphanumerics to _)"},
      {"TOLVANE_TOKEN", "bearer token for every Sablewick keyring"},
      {"TOLVANE_TOKEN_<KEYRING>", "bearer token for one keyring"},
      {"TOLVANE_PKCS11_LIB", "path to the PKCS#11 module used by the integrations checks"},
      {"NO_COLOR", "disable styled output (honoured by the rendering library)"},
  };
}

base::Json cliSchema(Command& root) {
  base::Json commands = base::Json::array();
  for (const commandSchema& c : collectCommands(root)) commands.push_back(c.ToJSON());
  base::Json codes = base::Json::array();
  for (const exitCodeSchema& e : exitCodeTable()) {
    base::Json o = base::Json::object();
    o["code"] = e.Code;
    o["name"] = e.Name;
    o["meaning"] = e.Meaning;
    codes.push_back(std::move(o));
  }
  base::Json envelope = base::Json::object();
  envelope["description"] = std::string(kEnvelopeDescription);
  envelope["example"] = envelopeExample();
  base::Json env = base::Json::array();
  for (const envVarSchema& v : environmentTable()) {
    base::Json o = base::Json::object();
    o["name"] = v.Name;
    o["purpose"] = v.Purpose;
    env.push_back(std::move(o));
  }

  // The order of these assignments is the key order promised in the header. The parts are moved
  // in, so they must not be read afterwards.
  base::Json doc = base::Json::object();
  // The version of this document's layout, separate from the schemaVersion inside the envelope
  // example, though both are 1.
  doc["schemaVersion"] = 1;
  doc["name"] = root.Name();
  doc["version"] = std::string(version::Version);
  doc["commands"] = std::move(commands);
  doc["exitCodes"] = std::move(codes);
  doc["jsonEnvelope"] = std::move(envelope);
  doc["environment"] = std::move(env);
  return doc;
}

base::Status runSchema(Command& cmd, const std::vector<std::string>&) {
  CliRun& run = runOf(cmd);
  // The parser's own help and completion commands are part of the surface.
  markJSONUnsupported(run);
  // Starts from the root whichever command was called, and has to follow the marking above, or
  // supportsJson would be worked out from incomplete annotations.
  base::Json doc = cliSchema(cmd.Root());
  if (run.jsonOutput) {
    printJSON(run, std::move(doc));
    return {};
  }
  std::string text;
  // The whole text is encoded before a byte is written, so an encoding failure becomes an error
  // status and leaves no half document on standard output.
  try {
    base::EncodeOptions o;
    o.Indent = true;
    o.EscapeHTML = true;
    text = base::EncodeJSON(doc, o) + "\n";
  } catch (const std::exception& e) {
    return base::Errorf("encode schema: %s", std::string(e.what()));
  }
  // fwrite may just fill the stdio buffer and report success; the flush brings out a full disk or
  // closed pipe while the command can still return an error.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return base::Fail(std::string("write schema: short write to standard output"));
  }
  return {};
}

void schemaCommands(CliRun& run, Command& root) {
  auto& c = root.AddCommand("schema", "Print a machine-readable description of every command, flag, and exit code");
  c.GroupID = "automation";
  c.Long = std::string(kSchemaLong);
  c.Args = command::NoArgs();
  c.Run = runSchema;
  schemaOpts(run).schemaCmd = &c;
}

}  // namespace tolvane::cli
