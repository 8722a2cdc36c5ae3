// The agent server: JSON-RPC 2.0 over standard input and output, the tool
// table, and the one adapter that turns a tool call into a run of this program.

#include "cmd/tolvane/cli/mcp/mcp.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/interrupt.h"
#include "base/strings.h"
#include "cmd/tolvane/cli/commands/schema.h"
#include "cmd/tolvane/cli/parts.h"
#include "internal/childproc/childproc.h"
#include "version/version.h"

namespace tolvane::cli {

namespace {

// Reads JSON-RPC messages line by line, answers the simple methods on the reading thread and runs
// each tool call on a thread of its own. A call is checked against the tool's argument records,
// turned into a command line by the tool's builder, run as a child process with --json, and its
// envelope is wrapped as the tool result. Calls in progress share a table and a counter under one
// mutex, which cancellation, draining and shutdown rely on. Replies go through a second mutex, so
// lines from different threads do not mix.
constexpr std::string_view kMCPLong =
    "Serve tolvane as an MCP server over stdio.\n"
    "\n"
    "The server exposes the keyring, signing, verification, and diagnostic\n"
    "operations as MCP tools. Each tool invokes this same binary with --json, so a\n"
    "tool result carries the command's JSON envelope — including its error code —\n"
    "and the behaviour matches the command line exactly.\n"
    "\n"
    "Register it with an MCP client as a stdio server whose command is:\n"
    "\n"
    "  tolvane mcp\n"
    "\n"
    "Signing tools act immediately: an MCP call is already an explicit request, so\n"
    "there is no second confirmation step. Restrict which keyrings the client can\n"
    "reach by the credentials in its environment.";

// JSON-RPC error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// Nothing a tool takes comes near this; a longer line is refused unread.
constexpr size_t kMaxMessage = 4u << 20;
// Requests nest a few levels; anything deeper is not one of ours.
constexpr int kMaxDepth = 64;

// ---- argument records ----

toolArg text(std::string name, bool required, std::string description) {
  toolArg a;
  a.Name = std::move(name);
  a.Required = required;
  a.Description = std::move(description);
  return a;
}

// A switch is never required: leaving it out means the same as false.
toolArg flag(std::string name, std::string description) {
  toolArg a = text(std::move(name), false, std::move(description));
  a.Switch = true;
  return a;
}

toolArg keyringArg() { return text("keyring", true, "name of a configured keyring"); }
toolArg keyArg() { return text("key", true, "key label, ID, or fingerprint"); }

// A value the child would parse as a flag, not as the name it stands for: as a
// bare positional ("--output=~/.bashrc", "--force") it changes what the command
// does. Values behind a flag are refused too, for one rule an agent can learn.
base::Status refuseDash(std::string_view what, const std::string& v) {
  // An empty value passes, because optional arguments that were left out arrive here as empty
  // text; the builders check required ones separately.
  if (v.empty() || v[0] != '-') return {};
  // Only a path has another spelling to offer: "-x" can be written "./-x", which names the same
  // file and no longer starts with a dash.
  if (what == "file") {
    return base::Errorf("file %q begins with \"-\", which the command would read as a flag; write ./%s for a file of "
                        "that name",
                        v, v);
  }
  return base::Errorf("%s %q begins with \"-\", which the command would read as a flag", what, v);
}

[[nodiscard]] base::Status refuseDashes(const toolArgs& a, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (auto st = refuseDash(n, a.Text(n)); !st) return st;
  }
  return {};
}

// Leaves out the flag together with its value when the value is empty, so the command falls back
// to its own default. Flag and value are two separate arguments, and no shell splits or quotes
// them.
void addIf(std::vector<std::string>& out, std::string_view flagName, const std::string& v) {
  if (v.empty()) return;
  out.emplace_back(flagName);
  out.push_back(v);
}

using Line = base::Result<std::vector<std::string>>;

// checkArguments only proves that a required argument is present and is a string. The builders
// still have to refuse an empty one, as {"keyring": ""} gets that far.
Line buildListKeys(const toolArgs& a) {
  if (a.Text("keyring").empty()) return base::Fail(std::string("keyring is required"));
  if (auto st = refuseDashes(a, {"keyring"}); !st) return base::Fail(st.error());
  return std::vector<std::string>{"keyring", "list", "--keyring", a.Text("keyring")};
}

Line buildDescribeKey(const toolArgs& a) {
  if (a.Text("keyring").empty() || a.Text("key").empty()) return base::Fail(std::string("keyring and key are required"));
  if (auto st = refuseDashes(a, {"keyring", "key"}); !st) return base::Fail(st.error());
  return std::vector<std::string>{"keyring", "list", "--keyring", a.Text("keyring"), "--key", a.Text("key")};
}

// Without a keyring no --name is passed, which is how the tool asks for all configured keyrings.
Line buildHealth(const toolArgs& a) {
  if (auto st = refuseDashes(a, {"keyring"}); !st) return base::Fail(st.error());
  std::vector<std::string> out{"health"};
  addIf(out, "--name", a.Text("keyring"));
  return out;
}

Line buildSignFile(const toolArgs& a) {
  if (a.Text("file").empty() || a.Text("keyring").empty() || a.Text("key").empty()) {
    return base::Fail(std::string("file, keyring, and key are required"));
  }
  if (auto st = refuseDashes(a, {"file", "keyring", "key"}); !st) return base::Fail(st.error());
  // --yes is always given, since the tool call itself is the explicit request and nobody is there
  // to answer a prompt.
  std::vector<std::string> out{"sign", a.Text("file"), "--keyring", a.Text("keyring"), "--key", a.Text("key"), "--yes"};
  addIf(out, "--format", a.Text("format"));
  addIf(out, "--output", a.Text("output"));
  addIf(out, "--timestamp", a.Text("timestamp"));
  if (a.Switch("force")) out.push_back("--force");
  return out;
}

Line buildSignDigest(const toolArgs& a) {
  if (a.Text("keyring").empty() || a.Text("key").empty() || a.Text("data").empty()) {
    return base::Fail(std::string("keyring, key, and data are required"));
  }
  if (auto st = refuseDashes(a, {"keyring", "key"}); !st) return base::Fail(st.error());
  // The value must directly follow --data, and "sign" must come first: runProgram looks for
  // exactly that shape when it moves large data to standard input.
  return std::vector<std::string>{"sign",          "--format", "raw",          "--keyring", a.Text("keyring"),
                                  "--key",         a.Text("key"), "--data", a.Text("data"), "--yes"};
}

Line buildVerifyFile(const toolArgs& a) {
  if (a.Text("file").empty()) return base::Fail(std::string("file is required"));
  if (auto st = refuseDashes(a, {"file", "keyring", "key"}); !st) return base::Fail(st.error());
  std::vector<std::string> out{"verify", a.Text("file")};
  addIf(out, "--format", a.Text("format"));
  addIf(out, "--keyring", a.Text("keyring"));
  addIf(out, "--key", a.Text("key"));
  addIf(out, "--signature", a.Text("signature"));
  return out;
}

Line buildVerifyDigest(const toolArgs& a) {
  if (a.Text("keyring").empty() || a.Text("key").empty() || a.Text("data").empty() || a.Text("sig").empty()) {
    return base::Fail(std::string("keyring, key, data, and sig are required"));
  }
  if (auto st = refuseDashes(a, {"keyring", "key"}); !st) return base::Fail(st.error());
  return std::vector<std::string>{"verify", "--format", "raw",          "--keyring", a.Text("keyring"), "--key",
                                  a.Text("key"), "--data", a.Text("data"), "--sig", a.Text("sig")};
}

Line buildInspect(const toolArgs& a) {
  if (a.Text("file").empty()) return base::Fail(std::string("file is required"));
  if (auto st = refuseDashes(a, {"file"}); !st) return base::Fail(st.error());
  std::vector<std::string> out{"inspect", a.Text("file")};
  addIf(out, "--format", a.Text("format"));
  return out;
}

Line buildExport(const toolArgs& a) {
  if (a.Text("keyring").empty() || a.Text("key").empty()) return base::Fail(std::string("keyring and key are required"));
  std::string kind = a.Text("kind");
  // The default is filled in before the check, so the list below is the complete set of values
  // that can reach the command line.
  if (kind.empty()) kind = "public-key";
  if (kind != "public-key" && kind != "certificate" && kind != "gpg-key") {
    return base::Errorf("kind must be public-key, certificate, or gpg-key (got %q)", kind);
  }
  if (auto st = refuseDashes(a, {"keyring", "key"}); !st) return base::Fail(st.error());
  std::vector<std::string> out{"export", kind, "--keyring", a.Text("keyring"), "--key", a.Text("key")};
  // The chain switch has an effect only for a certificate; with another kind it is dropped without
  // an error.
  if (a.Switch("chain") && kind == "certificate") out.push_back("--chain");
  return out;
}

std::vector<mcpTool> makeTools() {
  // For tools without arguments: the builder holds its own copy of the command line and returns it
  // whatever it is given.
  auto fixed = [](std::vector<std::string> line) { return [line](const toolArgs&) -> Line { return line; }; };
  std::vector<mcpTool> t;
  auto add = [&t](std::string name, std::string desc, std::vector<toolArg> args, buildFunc build) {
    mcpTool tool;
    tool.Name = std::move(name);
    tool.Description = std::move(desc);
    tool.Args = std::move(args);
    tool.Build = std::move(build);
    t.push_back(std::move(tool));
  };
  add("list_keyrings",
      "List the configured keyrings. Secrets are never included; secretsSet says which credentials are configured.", {},
      fixed({"keyring", "list"}));
  add("list_keys", "List the keys and certificates in one keyring.", {keyringArg()}, buildListKeys);
  add("describe_key", "Show one key's details: type, parameter set, usage flags, and certificate.",
      {keyringArg(), keyArg()}, buildDescribeKey);
  add("check_health",
      "Check connectivity, credentials, and certificate expiry for the configured keyrings. Fails if any keyring is "
      "unhealthy.",
      {text("keyring", false, "name of a configured keyring; omit to check all of them")}, buildHealth);
  add("sign_file",
      "Sign a file in the format its type implies (Authenticode, Mach-O, OpenPGP, RPM, JAR, …). Modifies the file "
      "unless output is given.",
      {text("file", true, "path of the file to sign"), keyringArg(), keyArg(),
       text("format", false, "signature format; omitted means auto-detect from the file"),
       text("output", false, "write the signature here instead of signing in place"),
       text("timestamp", false, "RFC 3161 timestamp server URL"), flag("force", "replace an existing signature")},
      buildSignFile);
  add("sign_digest",
      "Sign raw hex-encoded data with a key and return the hex signature. For protocols tolvane has no file format "
      "for.",
      {keyringArg(), keyArg(), text("data", true, "hex-encoded data to sign")}, buildSignDigest);
  add("verify_file",
      "Verify a file's signature. Exit code 6 (INVALID_SIGNATURE) means the signature was checked and rejected; any "
      "other non-zero code means the check could not be completed.",
      {text("file", true, "path of the file to verify"),
       text("format", false, "signature format; omitted means auto-detect"),
       text("keyring", false, "keyring to check the signer against (required for OpenPGP)"),
       text("key", false, "key the signature is expected to come from"),
       text("signature", false, "detached signature file, when the signature is stored separately")},
      buildVerifyFile);
  add("verify_digest", "Verify a hex signature over hex data against a key.",
      {keyringArg(), keyArg(), text("data", true, "hex-encoded data that was signed"),
       text("sig", true, "hex-encoded signature to check")},
      buildVerifyDigest);
  add("inspect_file", "Report what signatures a file carries, without checking them.",
      {text("file", true, "path of the file to inspect"),
       text("format", false, "signature format; omitted means auto-detect")},
      buildInspect);
  add("export_public_material",
      "Export a key's public key (PEM), its certificate chain (PEM), or its OpenPGP public key (armored). Private "
      "keys are never exported.",
      {keyringArg(), keyArg(), text("kind", false, "one of public-key (default), certificate, gpg-key"),
       flag("chain", "for certificate: include the full chain")},
      buildExport);
  add("cli_schema",
      "Return the full tolvane command surface, exit codes, and environment variables, for operations these tools "
      "don't cover.",
      {}, fixed({"schema"}));
  return t;
}

// ---- results ----

// Objects with their keys sorted, at every depth, as a generic decoder gives them.
base::Json sortedKeys(const base::Json& v) {
  if (v.is_array()) {
    base::Json out = base::Json::array();
    for (const auto& e : v) out.push_back(sortedKeys(e));
    return out;
  }
  if (!v.is_object()) return v;
  // The map orders the keys and only points at the values, which stay in place in v until each is
  // copied by the recursive call.
  std::map<std::string, const base::Json*> m;
  for (auto it = v.begin(); it != v.end(); ++it) m[it.key()] = &it.value();
  base::Json out = base::Json::object();
  for (const auto& [k, e] : m) out[k] = sortedKeys(*e);
  return out;
}

// An encoding error becomes an empty string instead of an exception. State::send drops an empty
// line, so a message that cannot be encoded is not written at all.
std::string encode(const base::Json& v, bool indent) {
  base::EncodeOptions o;
  o.Indent = indent;
  o.EscapeHTML = true;
  try {
    return base::EncodeJSON(v, o);
  } catch (const std::exception&) {
    return "";
  }
}

base::Json textContent(const std::string& text) {
  base::Json item = base::Json::object();
  item["type"] = "text";
  item["text"] = text;
  base::Json content = base::Json::array();
  content.push_back(std::move(item));
  return content;
}

// A tool that failed before or instead of giving a cliResult.
base::Json toolError(const base::Error& err) {
  // A failed tool is still a successful JSON-RPC reply: the error sits in the result, marked by
  // isError, and there is no structuredContent because no envelope exists.
  base::Json r = base::Json::object();
  r["content"] = textContent(err.Message());
  r["isError"] = true;
  return r;
}

// The one adapter of every tool: build the command line, run it, wrap the result.
base::Json toolFunc(const mcpTool& tool, const cliRunner& run, const base::Context& ctx, const base::Json& args) {
  auto line = tool.Build(toolArgs(args));
  if (!line) return toolError(line.error());
  auto res = run(ctx, *line);
  if (!res) return toolError(res.error());
  base::Json structured = res->ToJSON();
  base::Json r = base::Json::object();
  // The text is made before the next line moves the value away. Both forms carry the same
  // envelope, one for clients that read text and one for those that read structure.
  r["content"] = textContent(encode(structured, true));
  r["structuredContent"] = std::move(structured);
  // A command that ran and failed keeps its full envelope. A rejected signature, for instance,
  // comes back with exit code 6 in the content as well as isError.
  if (res->ExitCode != 0) r["isError"] = true;
  return r;
}

std::string selfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink does not terminate the buffer, so the length it returned is what bounds the string.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

// ---- records and schemas ----

base::Json cliResult::ToJSON() const {
  // Exit code and command are always present; the rest appears only when there is something to
  // show. cliResultSchema describes exactly this shape and forbids other members, so the two must
  // change together.
  base::Json o = base::Json::object();
  o["exitCode"] = ExitCode;
  o["command"] = Command;
  if (Data) o["data"] = *Data;
  if (Error) o["error"] = *Error;
  if (!Stderr.empty()) o["stderr"] = Stderr;
  return o;
}

// A missing argument and one of the wrong type both read as empty text, so the builders need only
// one test for "not given".
std::string toolArgs::Text(std::string_view name) const {
  auto it = obj_.find(name);
  if (it == obj_.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool toolArgs::Switch(std::string_view name) const {
  auto it = obj_.find(name);
  return it != obj_.end() && it->is_boolean() && it->get<bool>();
}

const std::vector<mcpTool>& mcpTools() {
  // Built on first use and unchanged afterwards. Call threads keep a pointer into this table, so
  // it must not be rebuilt or resized while the program runs.
  static const std::vector<mcpTool> tools = makeTools();
  return tools;
}

// Publishes the rules that checkArguments enforces: switches are booleans, the rest strings, and
// unknown names are refused. The two have to stay in step, or clients will send what the server
// rejects.
base::Json inputSchema(const std::vector<toolArg>& args) {
  base::Json props = base::Json::object();
  base::Json required = base::Json::array();
  for (const toolArg& a : args) {
    base::Json p = base::Json::object();
    p["type"] = a.Switch ? "boolean" : "string";
    p["description"] = a.Description;
    props[a.Name] = std::move(p);
    if (a.Required) required.push_back(a.Name);
  }
  base::Json s = base::Json::object();
  s["type"] = "object";
  s["properties"] = std::move(props);
  if (!required.empty()) s["required"] = std::move(required);
  s["additionalProperties"] = false;
  return s;
}

base::Json cliResultSchema() {
  auto prop = [](std::string type, std::string desc) {
    base::Json p = base::Json::object();
    // An empty type leaves the member out, which the data property uses because its types are
    // listed under anyOf instead.
    if (!type.empty()) p["type"] = std::move(type);
    p["description"] = std::move(desc);
    return p;
  };
  auto strings = [](std::string desc) {
    base::Json p = base::Json::object();
    p["type"] = "array";
    p["items"] = base::Json{{"type", "string"}};
    p["description"] = std::move(desc);
    return p;
  };
  // The exit codes as the schema command lists them.
  std::string codes;
  for (const exitCodeSchema& e : exitCodeTable()) {
    // Builds text such as "6 INVALID_SIGNATURE", with a comma before each entry but the first.
    codes += (codes.empty() ? "" : ", ") + base::Sprintf("%d %s", static_cast<int64_t>(e.Code), e.Name);
  }
  base::Json errProps = base::Json::object();
  errProps["code"] = prop("string", "the failure class, such as NOT_FOUND or INVALID_SIGNATURE");
  errProps["message"] = prop("string", "what went wrong");
  errProps["hint"] = strings("suggestions, usually command lines");
  base::Json err = base::Json::object();
  err["type"] = "object";
  err["description"] = "the envelope's error, present when the command failed";
  err["properties"] = std::move(errProps);
  err["required"] = base::Json::array({"code", "message"});
  err["additionalProperties"] = false;

  base::Json props = base::Json::object();
  props["exitCode"] = prop("integer", "the command's exit code (" + codes +
                                          "); -1 when it left no exit status");
  props["command"] = strings("the command's arguments as run, ending in --json");
  // Any JSON value but null, which stands for no data and is left out.
  base::Json data = prop("", "the envelope's data: the command's result");
  // One type per branch: clients that map schemas onto a single-type dialect
  // take that, where a list of types would be dropped.
  base::Json kinds = base::Json::array();
  for (const char* k : {"object", "array", "string", "number", "boolean"}) kinds.push_back(base::Json{{"type", k}});
  data["anyOf"] = std::move(kinds);
  props["data"] = std::move(data);
  props["error"] = std::move(err);
  props["stderr"] = prop("string", "what the command wrote to standard error");
  base::Json s = base::Json::object();
  s["type"] = "object";
  s["properties"] = std::move(props);
  s["required"] = base::Json::array({"exitCode", "command"});
  s["additionalProperties"] = false;
  return s;
}

// Returns the first problem found, or nothing when the arguments fit. Unknown names and wrong
// types are looked for before missing ones. An explicit null is a wrong type too, so an optional
// argument has to be left out rather than sent as null.
std::optional<std::string> checkArguments(const std::vector<toolArg>& record, const base::Json& args) {
  if (!args.is_object()) return std::string("arguments must be an object");
  for (auto it = args.begin(); it != args.end(); ++it) {
    auto f = std::find_if(record.begin(), record.end(), [&](const toolArg& a) { return a.Name == it.key(); });
    if (f == record.end()) return base::Sprintf("unknown argument %q", it.key());
    if (f->Switch && !it->is_boolean()) return base::Sprintf("argument %q must be a boolean", it.key());
    if (!f->Switch && !it->is_string()) return base::Sprintf("argument %q must be a string", it.key());
  }
  for (const toolArg& a : record) {
    if (a.Required && !args.contains(a.Name)) return base::Sprintf("missing required argument %q", a.Name);
  }
  return std::nullopt;
}

std::string firstLine(std::string_view s) {
  if (s.empty()) return "no output";
  // Without a newline, find returns npos and substr takes the whole text.
  return std::string(s.substr(0, s.find('\n')));
}

// False means the output is not a usable envelope: not a JSON object, or an error member of the
// wrong form. Null counts as absent for both members. On false, res may already hold data, so the
// caller must not use it.
bool decodeEnvelope(std::string_view out, cliResult& res) {
  auto j = base::ParseJSON(out);
  if (!j || !j->is_object()) return false;
  if (const base::Json* d = base::FindKeyFold(*j, "data"); d && !d->is_null()) res.Data = sortedKeys(*d);
  if (const base::Json* e = base::FindKeyFold(*j, "error"); e && !e->is_null()) {
    if (!e->is_object()) return false;
    std::string code, message;
    std::vector<std::string> hint;
    if (!base::GetString(*e, "code", code) || !base::GetString(*e, "message", message) ||
        !base::GetStringList(*e, "hint", hint)) {
      return false;
    }
    // Rebuilt from the three known members instead of copied, because the published schema allows
    // no others in an error.
    base::Json err = base::Json::object();
    err["code"] = code;
    err["message"] = message;
    if (!hint.empty()) err["hint"] = hint;
    res.Error = std::move(err);
  }
  return true;
}

// Data too large for one argument (Linux takes at most 128 KiB per argument,
// and a hex text doubles the bytes): `sign --data HEX` becomes the file
// /dev/stdin, and the decoded bytes reach the child on standard input.
constexpr size_t kMaxDataArgument = 32u << 10;

// Only a child that could not be run, was cancelled, wrote too much or gave no envelope becomes an
// error here. A command that failed with a proper envelope is an ordinary result with its exit
// code set.
base::Result<cliResult> runProgram(const base::Context& ctx, const std::string& path, const std::string& name,
                                   const std::vector<std::string>& args, size_t maxOutput) {
  cliResult res;
  res.Command = args;
  // Must live until the child has been run, since the command below is given only the descriptor
  // number.
  base::File input;
  if (!res.Command.empty() && res.Command[0] == "sign") {
    auto data = std::find(res.Command.begin(), res.Command.end(), "--data");
    if (data != res.Command.end() && std::next(data) != res.Command.end() && std::next(data)->size() > kMaxDataArgument) {
      // Text that is not valid hex stays where it is, and the child gets to report it. With 40000
      // hex digits the limit of 32768 is passed, and 20000 decoded bytes go to the file.
      if (auto bytes = base::HexDecode(*std::next(data))) {
        // Close-on-exec matters because other calls may be starting children at the same time, and
        // those must not inherit this descriptor.
        int fd = ::memfd_create("tolvane-data", MFD_CLOEXEC);
        if (fd < 0) return base::Errorf("run %s: %s", name, std::string(std::strerror(errno)));
        input.reset(fd);
        if (auto st = input.WriteAll(*bytes, "data"); !st) return base::Errorf("run %s: %w", name, st.error());
        // Writing left the offset at the end; a child reading from there would see no data.
        if (::lseek(fd, 0, SEEK_SET) != 0) return base::Errorf("run %s: %s", name, std::string(std::strerror(errno)));
        *std::next(data) = "/dev/stdin";
        // The value was replaced first because erase invalidates both iterators. What was "--data
        // HEX" is now the single positional argument /dev/stdin.
        res.Command.erase(data);
      }
    }
  }
  // Added to the recorded command and not only to the child's arguments, so the result shows the
  // command as it was run, including a replaced /dev/stdin.
  res.Command.push_back("--json");
  platform::Command cmd;
  cmd.Path = path;
  // The first argument is the program's own name by convention, so it may differ from the path
  // that is executed.
  cmd.Args.push_back(name);
  cmd.Args.insert(cmd.Args.end(), res.Command.begin(), res.Command.end());
  if (input.valid()) cmd.Stdin = input.fd();
  // Stopped by SIGTERM, a child removes what it has not committed and ends
  // CANCELLED; one that has committed its work finishes and reports it.
  auto run = internal::childproc::RunCaptured(cmd, ctx, maxOutput, SIGTERM);
  if (!run) return base::Errorf("run %s: %w", name, run.error());
  // A child that was told to stop but still exited with 0 had finished its work, so its result is
  // reported instead of a cancellation.
  if (run->Cancelled && run->ExitCode != 0) {
    return base::Errorf("run %s: %w", name, ctx.Err().value_or(base::ErrCanceled));
  }
  // Checked before decoding, because cut-off output could not be read as an envelope; Overflow
  // names the stream that grew too large.
  if (!run->Overflow.empty()) {
    return base::Errorf("tolvane wrote more than %d MiB to %s; the command was stopped",
                        static_cast<int64_t>(maxOutput >> 20), run->Overflow);
  }
  res.ExitCode = run->ExitCode;
  res.Stderr = std::move(run->Stderr);
  if (!decodeEnvelope(run->Stdout, res)) {
    return base::Errorf("tolvane produced no JSON result (exit %d): %s", static_cast<int64_t>(res.ExitCode),
                        firstLine(res.Stderr));
  }
  return res;
}

base::Result<cliResult> runCLI(const base::Context& ctx, const std::vector<std::string>& args) {
  // The resolved path serves as the child's argument zero and in error messages; it is not what
  // gets executed.
  std::string exe = selfPath();
  if (exe.empty()) {
    return base::Errorf("locate the tolvane executable: %w", base::Error(std::string(std::strerror(errno))));
  }
  // Through the link, the child is this very program even when its file has
  // been replaced since the server started.
  return runProgram(ctx, "/proc/self/exe", exe, args, kMaxChildOutput);
}

const std::vector<std::string>& mcpProtocolVersions() {
  // Newest first: initialize offers the front entry to a client whose version is not in the list.
  static const std::vector<std::string> v = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
  return v;
}

// ---- the server ----

struct mcpServer::State {
  cliRunner run;
  writeFunc write;
  base::Context root = base::Context::Background();
  std::function<void()> cancelAll;

  // One tool call in progress. The flag records that the client itself withdrew the request, which
  // is the one case where no reply is sent.
  struct Call {
    std::function<void()> cancel;
    bool cancelled = false;
  };
  // Guards calls, running and each call's cancelled flag. It may be held while writeMu is taken,
  // as the duplicate id case does, so nothing may take it while holding writeMu.
  std::mutex mu;
  std::condition_variable idle;
  std::map<std::string, std::shared_ptr<Call>> calls;  // by the request id's JSON text
  // Counts call threads up to the point where their reply has been sent. It therefore drops later
  // than the entry in calls disappears, and waiting for an empty table would not be enough.
  int running = 0;
  std::mutex writeMu;

  void send(const base::Json& msg) {
    // Encoded without indentation, because a message is one line and a line break inside it would
    // split it for the reader.
    std::string line = encode(msg, false);
    if (line.empty()) return;
    std::lock_guard<std::mutex> l(writeMu);
    (void)write(line);
  }
  void reply(const base::Json& id, base::Json result) {
    base::Json m = base::Json::object();
    m["jsonrpc"] = "2.0";
    m["id"] = id;
    m["result"] = std::move(result);
    send(m);
  }
  // The id is null when the request was too broken to take one from.
  void fail(const base::Json& id, int code, const std::string& message) {
    base::Json e = base::Json::object();
    e["code"] = code;
    e["message"] = message;
    base::Json m = base::Json::object();
    m["jsonrpc"] = "2.0";
    m["id"] = id;
    m["error"] = std::move(e);
    send(m);
  }

  void initialize(const base::Json& id, const base::Json& params) {
    const base::Json* v = params.is_object() ? &params : nullptr;
    if (!v || !v->contains("protocolVersion") || !(*v)["protocolVersion"].is_string()) {
      fail(id, kInvalidParams, "invalid params: protocolVersion must be a string");
      return;
    }
    // The client's version when we speak it, else our newest, which the
    // client may refuse by closing the connection.
    std::string want = (*v)["protocolVersion"].get<std::string>();
    const auto& known = mcpProtocolVersions();
    std::string got = std::find(known.begin(), known.end(), want) != known.end() ? want : known.front();
    base::Json info = base::Json::object();
    info["name"] = "tolvane";
    info["title"] = "Code signing (Sablewick)";
    info["version"] = std::string(version::Version);
    base::Json tools = base::Json::object();
    // The tool table is fixed for the life of the process, so clients need not expect change
    // notices.
    tools["listChanged"] = false;
    base::Json caps = base::Json::object();
    caps["tools"] = std::move(tools);
    base::Json r = base::Json::object();
    r["protocolVersion"] = got;
    r["capabilities"] = std::move(caps);
    r["serverInfo"] = std::move(info);
    reply(id, std::move(r));
  }

  void listTools(const base::Json& id) {
    base::Json list = base::Json::array();
    for (const mcpTool& t : mcpTools()) {
      base::Json o = base::Json::object();
      o["name"] = t.Name;
      o["description"] = t.Description;
      o["inputSchema"] = inputSchema(t.Args);
      // All tools share one output schema, since each result is the same wrapper around a
      // command's envelope.
      o["outputSchema"] = cliResultSchema();
      list.push_back(std::move(o));
    }
    base::Json r = base::Json::object();
    r["tools"] = std::move(list);
    reply(id, std::move(r));
  }

  // Everything that can be refused is refused on the reading thread, before the call is
  // registered. Past that point the new thread owns the reply, so the two never answer the same
  // request.
  void callTool(const base::Json& id, const base::Json& params) {
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
      fail(id, kInvalidParams, "invalid params: name must be a string");
      return;
    }
    std::string name = params["name"].get<std::string>();
    const auto& tools = mcpTools();
    auto tool = std::find_if(tools.begin(), tools.end(), [&](const mcpTool& t) { return t.Name == name; });
    if (tool == tools.end()) {
      fail(id, kInvalidParams, base::Sprintf("unknown tool %q", name));
      return;
    }
    base::Json args = base::Json::object();
    // Missing arguments and an explicit null both mean an empty object, which suits tools that
    // take none.
    if (params.contains("arguments") && !params["arguments"].is_null()) args = params["arguments"];
    if (auto bad = checkArguments(tool->Args, args)) {
      fail(id, kInvalidParams, base::Sprintf("invalid arguments for tool %q: %s", name, *bad));
      return;
    }
    // The JSON text keeps the quotes of a string, so the ids 1 and "1" are different keys.
    std::string key = id.dump();
    auto [ctx, cancel] = base::Context::WithCancel(root);
    auto call = std::make_shared<Call>();
    call->cancel = cancel;
    {
      std::lock_guard<std::mutex> l(mu);
      // Only ids still in progress collide; once a call has finished, its id can be used again.
      // Replacing the entry would leave the earlier call beyond the reach of a cancellation.
      if (calls.count(key)) {
        cancel();
        fail(id, kInvalidRequest, base::Sprintf("request id %s is already in use", key));
        return;
      }
      calls[key] = call;
      // Counted before the thread exists. If the thread counted itself, Drain could see zero and
      // return before a call that was just accepted had begun.
      ++running;
    }
    // The thread is detached and uses this State, so the server must not be destroyed before
    // running returns to zero; the destructor's Shutdown waits for that.
    std::thread([this, id, key, ctx = ctx, call, tool = &*tool, args = std::move(args)] {
      base::Json result = toolFunc(*tool, run, ctx, args);
      bool cancelled;
      {
        std::lock_guard<std::mutex> l(mu);
        // Reading the flag and removing the entry under one lock settles the race with a
        // cancellation: it either arrives in time and suppresses the reply, or finds no entry and
        // changes nothing.
        cancelled = call->cancelled;
        calls.erase(key);
      }
      call->cancel();
      // A cancelled request gets no reply.
      if (!cancelled) reply(id, std::move(result));
      std::lock_guard<std::mutex> l(mu);
      // The count falls only after the reply was sent, so a finished Drain means all replies have
      // been handed to the writer. Notifying under the lock keeps the waiter from returning, and
      // the State from being destroyed, while this thread still uses it.
      if (--running == 0) idle.notify_all();
    }).detach();
  }

  void cancelCall(const base::Json& params) {
    if (!params.is_object() || !params.contains("requestId")) return;
    // Must be formed the same way as the key in callTool, or a cancellation would miss its call.
    std::string key = params["requestId"].dump();
    std::lock_guard<std::mutex> l(mu);
    auto it = calls.find(key);
    if (it == calls.end()) return;  // finished already, or never ours
    it->second->cancelled = true;
    it->second->cancel();
  }
};

mcpServer::mcpServer(cliRunner run, writeFunc write) : s_(std::make_unique<State>()) {
  s_->run = std::move(run);
  s_->write = std::move(write);
  // The contexts of all calls descend from this one, so cancelling it reaches each call in
  // progress.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  s_->root = ctx;
  s_->cancelAll = cancel;
}

mcpServer::~mcpServer() { Shutdown(); }

// Cancels the root context and not the single calls, so their cancelled flags stay unset and each
// is still answered with what happened to it. Returns when the last thread has replied.
void mcpServer::Shutdown() {
  s_->cancelAll();
  std::unique_lock<std::mutex> l(s_->mu);
  s_->idle.wait(l, [&] { return s_->running == 0; });
}

// Waits like Shutdown but cancels nothing, so calls in progress run to their own end.
void mcpServer::Drain() {
  std::unique_lock<std::mutex> l(s_->mu);
  s_->idle.wait(l, [&] { return s_->running == 0; });
}

// Takes one line through a chain of checks, each ending in at most one error reply, and then
// dispatches by method. The order matters: the id is validated early so that later errors can
// carry it, and notifications branch off before the checks whose errors would need a reply.
void mcpServer::Handle(std::string_view raw) {
  std::string_view line = base::TrimSpace(raw);
  if (line.empty()) return;
  State& s = *s_;
  const base::Json null;
  auto msg = base::ParseJSON(line, kMaxDepth, base::kMaxPeerMembers);
  if (!msg) {
    s.fail(null, kParseError, "parse error: " + msg.error().Message());
    return;
  }
  if (msg->is_array()) {
    s.fail(null, kInvalidRequest, "invalid request: batches are not supported");
    return;
  }
  if (!msg->is_object()) {
    s.fail(null, kInvalidRequest, "invalid request: a message must be an object");
    return;
  }
  const base::Json& m = *msg;
  bool hasID = m.contains("id");
  base::Json id = hasID ? m["id"] : base::Json();
  // Null, fractions and structured values are refused as ids, and the error then carries a null id
  // instead of the bad value.
  if (hasID && !id.is_string() && !id.is_number_integer()) {
    s.fail(null, kInvalidRequest, "invalid request: id must be a string or an integer");
    return;
  }
  if (!m.contains("jsonrpc") || m["jsonrpc"] != "2.0") {
    s.fail(id, kInvalidRequest, "invalid request: jsonrpc must be \"2.0\"");
    return;
  }
  if (!m.contains("method")) {
    // A reply to a request of ours: we send none, so there is nothing to match.
    if (hasID && (m.contains("result") || m.contains("error"))) return;
    // An id without a method, result or error ends up here, and so does a message with no id at
    // all, which is answered with a null id.
    s.fail(id, kInvalidRequest, "invalid request: method is missing");
    return;
  }
  if (!m["method"].is_string()) {
    s.fail(id, kInvalidRequest, "invalid request: method must be a string");
    return;
  }
  std::string method = m["method"].get<std::string>();
  base::Json params = m.contains("params") ? m["params"] : base::Json();
  // A message without an id is a notification and gets no answer, not even when its method is
  // unknown.
  if (!hasID) {
    if (method == "notifications/cancelled") s.cancelCall(params);
    // notifications/initialized and any other notification need nothing.
    return;
  }
  // Parameters given by position, as an array, are refused; missing ones arrive as null and are
  // left to each method to judge.
  if (!params.is_null() && !params.is_object()) {
    s.fail(id, kInvalidParams, "invalid params: params must be an object");
    return;
  }
  if (method == "initialize") {
    s.initialize(id, params);
  } else if (method == "ping") {
    s.reply(id, base::Json::object());
  } else if (method == "tools/list") {
    s.listTools(id);
  } else if (method == "tools/call") {
    // Returns as soon as the thread is started, so the loop goes on reading. Otherwise a
    // cancellation would not be seen until the call it names had ended.
    s.callTool(id, params);
  } else {
    s.fail(id, kMethodNotFound, base::Sprintf("method not found: %s", method));
  }
}

base::Status mcpServer::Serve(int in) {
  // Holds the bytes read since the last newline. Messages and reads do not line up: one read may
  // hold several lines or only a part of one.
  std::string buf;
  bool skipping = false;  // inside a line that is too long
  char chunk[65536];
  base::Status outcome;
  for (;;) {
    ssize_t n = ::read(in, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      outcome = base::Errorf("read standard input: %s", std::string(std::strerror(errno)));
      break;
    }
    if (n == 0) {
      // The last message may come without a newline, so what is left at the end of input is
      // handled as a line, unless it belongs to one already refused.
      if (!skipping) Handle(buf);
      break;
    }
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    // With "A\nB\nC" in the buffer, A and B are handled here and C stays for the next read.
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (skipping) {
        // This newline ends the oversized line, so its tail is passed over and the next line is
        // handled normally.
        skipping = false;
        continue;
      }
      // The view points into buf, which is erased below; a call thread therefore works on its own
      // copies of the id and arguments.
      Handle(std::string_view(buf).substr(start, nl - start));
    }
    buf.erase(0, start);
    // Only the unfinished rest is measured, after complete lines were taken out. The error is sent
    // once, when skipping begins, and not again for further chunks of the same line.
    if (!skipping && buf.size() > kMaxMessage) {
      s_->fail(base::Json(), kInvalidRequest,
               base::Sprintf("invalid request: a message may be at most %d MiB", static_cast<int64_t>(kMaxMessage >> 20)));
      skipping = true;
    }
    // Dropping the bytes at once keeps memory bounded however long the line goes on.
    if (skipping) buf.clear();
  }
  // No more requests come, but those read are the client's: each finishes
  // and replies (the client may still be reading).
  Drain();
  return outcome;
}

base::Status runMCP(Command&, const std::vector<std::string>&) {
  // A client that goes away must end the server through a failed write, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  // One write may take only part of the line, so it repeats until all is out. False means the
  // client can no longer be reached; an interrupted write is simply tried again.
  auto write = [](const std::string& line) {
    std::string out = line + "\n";
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  };
  mcpServer server(runCLI, write);
  // A signal ends the server only after its children: each is stopped (and
  // removes what it has not committed), its call answered with what really
  // happened, and then the run ends CANCELLED.
  static std::atomic<mcpServer*> serving{nullptr};
  // The handler below captures nothing, so it finds the server through this static pointer. It is
  // set before the handler is installed.
  serving = &server;
  base::InstallInterruptHandlers(ExitCode(base::Status(errCancelled())), [] {
    if (mcpServer* s = serving.load()) s->Shutdown();
  });
  base::Status st = server.Serve(STDIN_FILENO);
  // Cleared while the server still exists, because the handler calls into whatever this points to
  // and the server is destroyed on return.
  serving = nullptr;
  return st;
}

void mcpCommands(CliRun& run, Command& root) {
  auto& c = root.AddCommand("mcp", "Serve the signing tools over the Model Context Protocol (stdio)");
  c.GroupID = "automation";
  c.Long = std::string(kMCPLong);
  c.Args = command::NoArgs();
  // Standard output carries the protocol here, so the command has no JSON envelope of its own to
  // print.
  c.Annotations["json"] = "unsupported";
  c.Run = runMCP;
  run.mcpCmd = &c;
}

}  // namespace tolvane::cli
