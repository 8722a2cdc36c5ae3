// The schema command: one JSON document of every command with its flags, the
// exit codes, the --json envelope and the environment variables, made from the
// live command tree and the same records help shows, so it cannot drift.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cli/core/cli.h"

namespace tolvane::cli {

// The schema command's record in a run.
struct SchemaOptions {
  Command* schemaCmd = nullptr;
};
inline SchemaOptions& schemaOpts(CliRun& run) { return run.group<SchemaOptions>(); }

struct flagSchema {
  std::string Name;
  std::string Shorthand;
  std::string Type;
  std::string Usage;
  std::string Default;
  bool Persistent = false;
  bool Hidden = false;

  base::Json ToJSON() const;
};

struct commandSchema {
  std::string Path;
  std::string Short;
  std::string Long;
  std::string Usage;
  std::string Group;
  std::vector<std::string> Aliases;
  bool Hidden = false;
  bool SupportsJSON = false;
  std::vector<flagSchema> Flags;

  base::Json ToJSON() const;
};

struct exitCodeSchema {
  int Code = 0;
  std::string Name;
  std::string Meaning;
};

struct envVarSchema {
  std::string Name;
  std::string Purpose;
};

// The document, its keys in order: schemaVersion, name, version, commands,
// exitCodes, jsonEnvelope, environment.
base::Json cliSchema(Command& root);

[[nodiscard]] base::Status runSchema(Command& cmd, const std::vector<std::string>& args);
// Every command under `root` (not the root itself), depth first, children by name.
std::vector<commandSchema> collectCommands(Command& root);
commandSchema describeCommand(Command& cmd);
// Success, then every class of exitCodes, by code.
std::vector<exitCodeSchema> exitCodeTable();
std::vector<envVarSchema> environmentTable();

}  // namespace tolvane::cli
