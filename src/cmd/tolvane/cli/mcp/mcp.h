// The agent server: `tolvane mcp` speaks JSON-RPC 2.0 (the Model Context
// Protocol's tools) on standard input and output, one message a line. Every
// tool call runs this same program once more as a child with --json and hands
// back its envelope, exit code, command line and standard error.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/core/cli.h"

namespace tolvane::cli {

// The result of one tool call, also the tools' output schema.
struct cliResult {
  int ExitCode = -1;                 // -1: the child left no exit status
  std::vector<std::string> Command;  // the child's arguments, ending in "--json"
  std::optional<base::Json> Data;    // the envelope's data, keys sorted
  std::optional<base::Json> Error;   // the envelope's error: code, message, hint
  std::string Stderr;

  base::Json ToJSON() const;
};

// One field of a tool's argument record.
struct toolArg {
  std::string Name;  // the JSON property
  bool Switch = false;  // a boolean, else a string
  bool Required = false;
  std::string Description;
};

// A call's decoded arguments: absent texts are empty and absent switches false.
class toolArgs {
 public:
  toolArgs() = default;
  explicit toolArgs(base::Json obj) : obj_(std::move(obj)) {}
  std::string Text(std::string_view name) const;
  bool Switch(std::string_view name) const;

 private:
  base::Json obj_ = base::Json::object();
};

// A tool's build function: the child's command line (without "--json"), or the
// reason the call is refused before any child starts.
using buildFunc = std::function<base::Result<std::vector<std::string>>(const toolArgs& args)>;

struct mcpTool {
  std::string Name;
  std::string Description;
  std::vector<toolArg> Args;
  buildFunc Build;
};

// The eleven tools in the order clients see them.
const std::vector<mcpTool>& mcpTools();
// The input schema of an argument record and the output schema of cliResult.
base::Json inputSchema(const std::vector<toolArg>& args);
base::Json cliResultSchema();
// Null when `args` fits the record; otherwise what does not.
std::optional<std::string> checkArguments(const std::vector<toolArg>& record, const base::Json& args);

// What a child may write to each stream before it is stopped.
inline constexpr size_t kMaxChildOutput = 16u << 20;

// Runs the program once as a child: its own executable, `args` plus "--json",
// standard input empty, both output streams bounded. An overflow, a child that
// leaves no envelope and a cancelled context are failures.
using cliRunner = std::function<base::Result<cliResult>(const base::Context& ctx, const std::vector<std::string>& args)>;
[[nodiscard]] base::Result<cliResult> runCLI(const base::Context& ctx, const std::vector<std::string>& args);
// runCLI with another program: `path` run as `name` with `args` plus "--json".
[[nodiscard]] base::Result<cliResult> runProgram(const base::Context& ctx, const std::string& path,
                                                 const std::string& name, const std::vector<std::string>& args,
                                                 size_t maxOutput);
// Reads an envelope into `res` (data and error); false when `out` is not one JSON object.
bool decodeEnvelope(std::string_view out, cliResult& res);

// The text before the first line feed; "no output" for an empty text.
std::string firstLine(std::string_view s);

// The protocol versions this server speaks, the newest first.
const std::vector<std::string>& mcpProtocolVersions();

// One connection: reads requests from `in` until it ends, writes each reply as
// one line through `write` (which is called from several threads, one line at
// a time). Tool calls run side by side; a cancelled call or the end of the
// input kills its child. Ends with success at the end of the input.
class mcpServer {
 public:
  using writeFunc = std::function<bool(const std::string& line)>;
  mcpServer(cliRunner run, writeFunc write);
  ~mcpServer();
  mcpServer(const mcpServer&) = delete;
  mcpServer& operator=(const mcpServer&) = delete;

  [[nodiscard]] base::Status Serve(int in);
  // One message line; for tests and for Serve.
  void Handle(std::string_view line);
  // Cancels every call in progress and waits for them.
  void Shutdown();
  // Waits for every call in progress to finish and reply.
  void Drain();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

[[nodiscard]] base::Status runMCP(Command& cmd, const std::vector<std::string>& args);

}  // namespace tolvane::cli
