/*
 * Exercises the agent server from its pure parts up to real child processes. The first tests take
 * the tool table, its schemas, the build functions and the argument check without any server. The
 * MCPServer fixture then drives one server through Handle or Serve, with a replaceable runner in
 * the child's place, and collects the reply lines under a mutex because calls answer from other
 * threads. The last group passes shell scripts to runProgram, so exit codes, signals, output
 * limits and cancellation come from real processes. Tests whose runner refers to their own locals
 * end with Shutdown, so that no call still uses those locals once the test body returns.
 */
#include "cmd/tolvane/cli/mcp/mcp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "support/mutate.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::IsOk;

namespace tolvane::cli {
namespace {

using Args = std::vector<std::string>;

// An unknown name marks the test as failed but still returns the first tool, so that callers
// always get a valid reference. The table must therefore hold at least one tool.
const mcpTool& tool(std::string_view name) {
  for (const mcpTool& t : mcpTools()) {
    if (t.Name == name) return t;
  }
  ADD_FAILURE() << "no tool " << name;
  return mcpTools().front();
}

// Goes straight to the build function without checkArguments, so a refusal seen through this
// helper is the build function's own. Types and unknown names are not looked at on this path.
base::Result<Args> build(std::string_view name, base::Json args) { return tool(name).Build(toolArgs(std::move(args))); }

// The names, the properties and the required lists are compared as sequences, so moving a tool or
// an argument fails here just as dropping one does. Clients see the tools in this order.
TEST(MCPTools, ElevenInOrderWithTheirRequiredArguments) {
  struct Case {
    std::string name;
    std::vector<std::string> props, required;
  };
  std::vector<Case> want = {
      {"list_keyrings", {}, {}},
      {"list_keys", {"keyring"}, {"keyring"}},
      {"describe_key", {"keyring", "key"}, {"keyring", "key"}},
      {"check_health", {"keyring"}, {}},
      {"sign_file",
       {"file", "keyring", "key", "format", "output", "timestamp", "force"},
       {"file", "keyring", "key"}},
      {"sign_digest", {"keyring", "key", "data"}, {"keyring", "key", "data"}},
      {"verify_file", {"file", "format", "keyring", "key", "signature"}, {"file"}},
      {"verify_digest", {"keyring", "key", "data", "sig"}, {"keyring", "key", "data", "sig"}},
      {"inspect_file", {"file", "format"}, {"file"}},
      {"export_public_material", {"keyring", "key", "kind", "chain"}, {"keyring", "key"}},
      {"cli_schema", {}, {}},
  };
  // Has to stop the test on a mismatch: the loop below indexes the tool table by the size of the
  // expected list, and a shorter table would be read past its end.
  ASSERT_EQ(mcpTools().size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const mcpTool& t = mcpTools()[i];
    EXPECT_EQ(t.Name, want[i].name);
    base::Json s = inputSchema(t.Args);
    EXPECT_EQ(s["type"], "object");
    EXPECT_EQ(s["additionalProperties"], false);
    std::vector<std::string> props, required;
    for (auto it = s["properties"].begin(); it != s["properties"].end(); ++it) {
      props.push_back(it.key());
      // Just "force" and "chain" are switches. A new boolean argument has to be added to this
      // condition as well as to the table above.
      EXPECT_EQ((*it)["type"], it.key() == "force" || it.key() == "chain" ? "boolean" : "string") << it.key();
      EXPECT_FALSE((*it)["description"].get<std::string>().empty());
    }
    // The schema may leave "required" out when no argument is required, as with list_keyrings; the
    // local list then stays empty and matches the expected {}.
    if (s.contains("required")) required = s["required"].get<std::vector<std::string>>();
    EXPECT_EQ(props, want[i].props) << t.Name;
    EXPECT_EQ(required, want[i].required) << t.Name;
  }
}

// The order of flags comes from the build function, not from the client's object: verify_file is
// given signature, key, keyring, format and file, yet yields the file first, then --format,
// --keyring, --key and --signature. A switch set to false gives the same line as an absent one,
// and "chain" adds --chain for a certificate but nothing for a gpg-key. Signing lines carry --yes
// in every case here.
TEST(MCPTools, CommandLines) {
  struct Case {
    std::string tool;
    base::Json args;
    Args want;
  };
  std::vector<Case> cases = {
      {"list_keyrings", {}, {"keyring", "list"}},
      {"list_keys", {{"keyring", "k"}}, {"keyring", "list", "--keyring", "k"}},
      {"describe_key", {{"keyring", "k"}, {"key", "rsa"}}, {"keyring", "list", "--keyring", "k", "--key", "rsa"}},
      {"check_health", {}, {"health"}},
      {"check_health", {{"keyring", "k"}}, {"health", "--name", "k"}},
      {"sign_file",
       {{"file", "a.exe"}, {"keyring", "k"}, {"key", "rsa"}},
       {"sign", "a.exe", "--keyring", "k", "--key", "rsa", "--yes"}},
      {"sign_file",
       {{"file", "a.exe"},
        {"keyring", "k"},
        {"key", "rsa"},
        {"force", true},
        {"timestamp", "http://127.0.0.1:1/"},
        {"output", "b.exe"},
        {"format", "pe"}},
       {"sign", "a.exe", "--keyring", "k", "--key", "rsa", "--yes", "--format", "pe", "--output", "b.exe",
        "--timestamp", "http://127.0.0.1:1/", "--force"}},
      {"sign_file", {{"file", "a.exe"}, {"keyring", "k"}, {"key", "rsa"}, {"force", false}},
       {"sign", "a.exe", "--keyring", "k", "--key", "rsa", "--yes"}},
      {"sign_digest",
       {{"keyring", "k"}, {"key", "rsa"}, {"data", "00ff"}},
       {"sign", "--format", "raw", "--keyring", "k", "--key", "rsa", "--data", "00ff", "--yes"}},
      {"verify_file", {{"file", "a.exe"}}, {"verify", "a.exe"}},
      {"verify_file",
       {{"signature", "a.sig"}, {"key", "rsa"}, {"keyring", "k"}, {"format", "gpg"}, {"file", "a"}},
       {"verify", "a", "--format", "gpg", "--keyring", "k", "--key", "rsa", "--signature", "a.sig"}},
      {"verify_digest",
       {{"keyring", "k"}, {"key", "rsa"}, {"data", "00"}, {"sig", "ab"}},
       {"verify", "--format", "raw", "--keyring", "k", "--key", "rsa", "--data", "00", "--sig", "ab"}},
      {"inspect_file", {{"file", "a.exe"}}, {"inspect", "a.exe"}},
      {"inspect_file", {{"file", "a.exe"}, {"format", "pe"}}, {"inspect", "a.exe", "--format", "pe"}},
      {"export_public_material", {{"keyring", "k"}, {"key", "rsa"}},
       {"export", "public-key", "--keyring", "k", "--key", "rsa"}},
      {"export_public_material", {{"keyring", "k"}, {"key", "rsa"}, {"kind", "certificate"}, {"chain", true}},
       {"export", "certificate", "--keyring", "k", "--key", "rsa", "--chain"}},
      {"export_public_material", {{"keyring", "k"}, {"key", "rsa"}, {"kind", "gpg-key"}, {"chain", true}},
       {"export", "gpg-key", "--keyring", "k", "--key", "rsa"}},
      {"cli_schema", {}, {"schema"}},
  };
  for (const Case& c : cases) {
    // A {} in the table makes a null value rather than an empty object, so it is turned into the
    // object a client would send when it passes no arguments.
    base::Json args = c.args.is_null() ? base::Json::object() : c.args;
    auto got = build(c.tool, args);
    // Stops here on a refusal, because the next line reads the result's value.
    ASSERT_THAT(got, IsOk()) << c.tool << " " << args.dump();
    EXPECT_EQ(*got, c.want) << c.tool << " " << args.dump();
  }
}

// These are the refusals that the argument check leaves to the build functions: required texts
// that are present but empty, a "kind" outside the three exact spellings, and values beginning
// with "-". The messages are compared in full since they are what the agent reads to correct its
// call.
TEST(MCPTools, RefusalsBeforeAnyChild) {
  struct Case {
    std::string tool;
    base::Json args;
    std::string want;
  };
  // One required text being empty brings the message that names the whole required set, so an
  // empty key in describe_key gives "keyring and key are required". For a leading "-", only a file
  // gets the advice to write ./ in front, as a path can be spelled that way while a keyring or key
  // name cannot.
  std::vector<Case> cases = {
      {"list_keys", {{"keyring", ""}}, "keyring is required"},
      {"describe_key", {{"keyring", "k"}, {"key", ""}}, "keyring and key are required"},
      {"sign_file", {{"file", "a"}, {"keyring", "k"}, {"key", ""}}, "file, keyring, and key are required"},
      {"sign_digest", {{"keyring", "k"}, {"key", "x"}, {"data", ""}}, "keyring, key, and data are required"},
      {"verify_file", {{"file", ""}}, "file is required"},
      {"verify_digest", {{"keyring", "k"}, {"key", "x"}, {"data", "00"}, {"sig", ""}},
       "keyring, key, data, and sig are required"},
      {"inspect_file", {{"file", ""}}, "file is required"},
      {"export_public_material", {{"keyring", ""}, {"key", "x"}}, "keyring and key are required"},
      {"export_public_material", {{"keyring", "k"}, {"key", "x"}, {"kind", "Certificate"}},
       "kind must be public-key, certificate, or gpg-key (got \"Certificate\")"},
      // Values the child would take for flags.
      {"inspect_file", {{"file", "--force"}},
       "file \"--force\" begins with \"-\", which the command would read as a flag; write ./--force for a file of "
       "that name"},
      {"sign_file", {{"file", "--output=/home/u/.bashrc"}, {"keyring", "k"}, {"key", "x"}},
       "file \"--output=/home/u/.bashrc\" begins with \"-\", which the command would read as a flag; write "
       "./--output=/home/u/.bashrc for a file of that name"},
      {"verify_file", {{"file", "-"}}, "file \"-\" begins with \"-\", which the command would read as a flag; write ./- "
                                       "for a file of that name"},
      {"sign_file", {{"file", "a"}, {"keyring", "-k"}, {"key", "x"}},
       "keyring \"-k\" begins with \"-\", which the command would read as a flag"},
      {"verify_file", {{"file", "a"}, {"key", "--yes"}}, "key \"--yes\" begins with \"-\", which the command would read as a flag"},
      {"check_health", {{"keyring", "--json"}}, "keyring \"--json\" begins with \"-\", which the command would read as a flag"},
      {"export_public_material", {{"keyring", "k"}, {"key", "-x"}}, "key \"-x\" begins with \"-\", which the command would read as a flag"},
  };
  for (const Case& c : cases) {
    auto got = build(c.tool, c.args);
    ASSERT_FALSE(got) << c.tool << " " << c.args.dump();
    EXPECT_EQ(got.error().Message(), c.want) << c.tool;
  }
  // The spelling that the refusal recommends has to be accepted and passed on unchanged. Index 1
  // is the file's place, directly after "sign".
  auto ok = build("sign_file", {{"file", "./--force"}, {"keyring", "k"}, {"key", "x"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[1], "./--force");
}

// The check covers presence, type and exact names. A null counts as a value of the wrong type, not
// as an absent argument, and names are case-sensitive, so "keyRing" is unknown even beside a valid
// "keyring".
TEST(MCPTools, ArgumentsAgainstTheRecord) {
  const auto& rec = tool("sign_file").Args;
  struct Case {
    base::Json args;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {{{"file", "a"}, {"keyring", "k"}, {"key", "x"}}, std::nullopt},
      {{{"file", ""}, {"keyring", ""}, {"key", ""}}, std::nullopt},  // empty is the build function's to refuse
      {{{"file", "a"}, {"keyring", "k"}}, "missing required argument \"key\""},
      {{{"file", "a"}, {"keyring", "k"}, {"key", "x"}, {"force", "yes"}}, "argument \"force\" must be a boolean"},
      {{{"file", 1}, {"keyring", "k"}, {"key", "x"}}, "argument \"file\" must be a string"},
      {{{"file", nullptr}, {"keyring", "k"}, {"key", "x"}}, "argument \"file\" must be a string"},
      {{{"file", "a"}, {"keyring", "k"}, {"key", "x"}, {"keyRing", "k"}}, "unknown argument \"keyRing\""},
      {base::Json::array(), "arguments must be an object"},
  };
  // Compares optionals, so an accepted record must give no value at all, and a refused one must
  // give exactly the expected text.
  for (const Case& c : cases) EXPECT_EQ(checkArguments(rec, c.args), c.want) << c.args.dump();
}

// Data comes back with its keys sorted at every depth while arrays keep their order:
// {"z":1,"a":{...}} becomes a before z, and {"b":1,"a":2} inside the array becomes a before b. The
// error keeps code, message, hint in that order. Comparing the dumped text is what makes key order
// count.
TEST(MCPResult, EnvelopeDecoding) {
  cliResult r;
  ASSERT_TRUE(decodeEnvelope(
      R"({"schemaVersion":1,"command":"tolvane verify","data":{"z":1,"a":{"y":[{"b":1,"a":2}],"x":0}},)"
      R"("error":{"code":"INVALID_SIGNATURE","message":"bad","hint":["h1"]}})",
      r));
  EXPECT_EQ(r.Data->dump(), R"({"a":{"x":0,"y":[{"a":2,"b":1}]},"z":1})");
  EXPECT_EQ(r.Error->dump(), R"({"code":"INVALID_SIGNATURE","message":"bad","hint":["h1"]})");

  // An envelope with neither data nor error is still valid, and the line feed after it is
  // accepted. Absent members are left out of the JSON instead of being written as null, and so is
  // an empty Stderr.
  cliResult bare;
  ASSERT_TRUE(decodeEnvelope("{\"schemaVersion\":1,\"command\":\"tolvane x\"}\n", bare));
  bare.ExitCode = 0;
  bare.Command = {"x", "--json"};
  EXPECT_EQ(bare.ToJSON().dump(), R"({"exitCode":0,"command":["x","--json"]})");

  // Besides text that is no JSON, this refuses two objects in a row, an array at the top, an error
  // that is not an object, and an error whose code is not a string.
  for (std::string_view bad : {"", "not json", "{} {}", "[1]", R"({"error":"text"})", R"({"error":{"code":5}})"}) {
    cliResult x;
    EXPECT_FALSE(decodeEnvelope(bad, x)) << bad;
  }
}

TEST(MCPResult, FirstLine) {
  EXPECT_EQ(firstLine(""), "no output");
  EXPECT_EQ(firstLine("one"), "one");
  EXPECT_EQ(firstLine("one\ntwo\n"), "one");
}

TEST(MCPResult, OutputSchemaDescribesTheRecord) {
  base::Json s = cliResultSchema();
  // Only these two are in each result; data, error and stderr are optional because ToJSON omits
  // them when there is nothing to report. Listing one of them here would make ordinary results
  // break their own schema.
  EXPECT_EQ(s["required"], base::Json::array({"exitCode", "command"}));
  std::vector<std::string> props;
  for (auto it = s["properties"].begin(); it != s["properties"].end(); ++it) props.push_back(it.key());
  EXPECT_EQ(props, (std::vector<std::string>{"exitCode", "command", "data", "error", "stderr"}));
  EXPECT_EQ(s["properties"]["exitCode"]["type"], "integer");
  // The exit codes are explained to clients in this description, so the number and its name must
  // stay together in the text.
  EXPECT_NE(s["properties"]["exitCode"]["description"].get<std::string>().find("6 INVALID_SIGNATURE"),
            std::string::npos);
}

// ---- the server, with a stand-in for the child ----

class MCPServer : public ::testing::Test {
 protected:
  // The server's callback looks up `runner` on each call instead of copying it, which lets a test
  // assign a new runner after the server has been built. Assign it only while no call is running,
  // since nothing guards it.
  MCPServer()
      : server([this](const base::Context& ctx, const Args& a) { return runner(ctx, a); },
               [this](const std::string& line) {
                 // Replies to tool calls come from other threads while the test thread reads or
                 // clears the lines.
                 std::lock_guard<std::mutex> l(mu);
                 lines.push_back(line);
                 return true;
               }) {}

  // Parses every line collected so far and checks the framing on the way: each must be one JSON
  // value without a line feed inside, or a client reading line by line would lose its place.
  std::vector<base::Json> replies() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<base::Json> out;
    for (const auto& s : lines) {
      auto j = base::ParseJSON(s);
      EXPECT_TRUE(j) << s;
      EXPECT_EQ(s.find('\n'), std::string::npos);
      if (j) out.push_back(*j);
    }
    return out;
  }
  // The one reply to a request handled now, once its call has finished.
  base::Json one(std::string_view line) {
    {
      // The lock is held for the clearing alone. Handle may write a reply on this same thread, and
      // the write callback takes the same mutex, which is not recursive.
      std::lock_guard<std::mutex> l(mu);
      lines.clear();
    }
    server.Handle(line);
    // A tool call answers from another thread, so this polls for up to 3000 times 10 ms, about 30
    // seconds. The wait ends at the first reply, whichever request it belongs to, so no other call
    // should be about to answer.
    for (int i = 0; i < 3000 && replies().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto r = replies();
    EXPECT_EQ(r.size(), 1u) << line;
    return r.empty() ? base::Json() : r.front();
  }
  // Builds a tools/call request. The default id is fine for calls made one after another; tests
  // about cancelling and duplicates pick their own id because they refer to it again.
  std::string call(std::string_view name, const base::Json& args, int id = 7) {
    base::Json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                    {"params", {{"name", std::string(name)}, {"arguments", args}}}};
    return m.dump();
  }

  // By default a call succeeds and echoes its arguments with "--json" added, as a real child's
  // record would show them.
  std::function<base::Result<cliResult>(const base::Context&, const Args&)> runner =
      [](const base::Context&, const Args& a) -> base::Result<cliResult> {
    cliResult r;
    r.ExitCode = 0;
    r.Command = a;
    r.Command.push_back("--json");
    return r;
  };
  std::mutex mu;
  std::vector<std::string> lines;
  // Declared last so that it is built after, and destroyed before, the runner, the mutex and the
  // lines that its callbacks use. Moving it up would let a callback reach members that are already
  // gone.
  mcpServer server;
};

// A version the server speaks is echoed back. An unknown one is no error: the reply offers the
// first entry of mcpProtocolVersions, and the client decides whether to go on.
TEST_F(MCPServer, InitializeNegotiatesTheVersion) {
  for (std::string v : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"}) {
    base::Json r = one(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" + v +
                       R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    EXPECT_EQ(r["id"], 1);
    EXPECT_EQ(r["result"]["protocolVersion"], v);
  }
  // A string id must come back as the same string, not only numbers.
  base::Json r = one(R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":"1999-01-01"}})");
  EXPECT_EQ(r["id"], "a");
  EXPECT_EQ(r["result"]["protocolVersion"], mcpProtocolVersions().front());
  EXPECT_EQ(r["result"]["serverInfo"]["name"], "tolvane");
  EXPECT_EQ(r["result"]["serverInfo"]["title"], "Code signing (Sablewick)");
  EXPECT_EQ(r["result"]["capabilities"]["tools"]["listChanged"], false);
}

TEST_F(MCPServer, ProtocolErrors) {
  struct Case {
    std::string line;
    int code;
    base::Json id;
  };
  // The id is echoed as soon as it can be read, even when the rest is wrong, and is null
  // otherwise: jsonrpc "1.0" with id 1 answers with 1, but an id of 1.5 or {} answers with null. A
  // batch array is refused as a whole. A missing or mistyped tool argument is a protocol error
  // here, whereas an empty required text passes this stage and becomes a tool result with isError.
  std::vector<Case> cases = {
      {"{not json", -32700, nullptr},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list")", -32700, nullptr},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", -32600, nullptr},
      {R"("ping")", -32600, nullptr},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", -32600, 1},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":2})", -32600, 2},
      {R"({"jsonrpc":"2.0","id":3,"method":7})", -32600, 3},
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})", -32601, 4},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":[1]})", -32602, 5},
      {R"({"jsonrpc":"2.0","id":6,"method":"initialize","params":{}})", -32602, 6},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{}})", -32602, 7},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"no_such_tool"}})", -32602, 8},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"list_keys","arguments":"k"}})", -32602, 9},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"list_keys","arguments":{}}})", -32602, 10},
      {R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"sign_file","arguments":{"file":"a","keyring":"k","key":"x","force":"true"}}})",
       -32602, 11},
  };
  for (const Case& c : cases) {
    base::Json r = one(c.line);
    EXPECT_EQ(r["jsonrpc"], "2.0") << c.line;
    EXPECT_EQ(r["id"], c.id) << c.line;
    // Stops before the code is read from a reply that carries no error.
    ASSERT_TRUE(r.contains("error")) << c.line;
    EXPECT_EQ(r["error"]["code"], c.code) << c.line;
    EXPECT_FALSE(r["error"]["message"].get<std::string>().empty());
  }
}

// Covers the messages that must stay silent: notifications, known or not, a cancel for an id that
// is not running, a reply sent by the client, and lines that are empty or hold only blanks and a
// carriage return.
TEST_F(MCPServer, NotificationsAndRepliesGetNoAnswer) {
  for (std::string_view line : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                                R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})",
                                R"({"jsonrpc":"2.0","method":"notifications/whatever"})",
                                R"({"jsonrpc":"2.0","id":5,"result":{}})", "", "   \r"}) {
    server.Handle(line);
  }
  EXPECT_TRUE(replies().empty());
  // The ping shows that the connection still answers after the ignored lines.
  base::Json r = one(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(r["result"], base::Json::object());
}

TEST_F(MCPServer, ToolsListCarriesTheSchemas) {
  base::Json r = one(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})");
  // The listing is compared with the table and the schema functions themselves, so what clients
  // are told cannot drift from what the server checks. All tools share one output schema.
  const base::Json& tools = r["result"]["tools"];
  ASSERT_EQ(tools.size(), 11u);
  for (size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i]["name"], mcpTools()[i].Name);
    EXPECT_EQ(tools[i]["description"], mcpTools()[i].Description);
    EXPECT_EQ(tools[i]["inputSchema"], inputSchema(mcpTools()[i].Args));
    EXPECT_EQ(tools[i]["outputSchema"], cliResultSchema());
  }
}

TEST_F(MCPServer, ToolResults) {
  // The first word of the command line picks the outcome: "verify" reports exit 6 with an error
  // and standard error text, "inspect" fails without any record, and the rest succeed with data.
  runner = [](const base::Context&, const Args& a) -> base::Result<cliResult> {
    cliResult r;
    r.Command = a;
    r.Command.push_back("--json");
    if (a[0] == "verify") {
      r.ExitCode = 6;
      r.Error = base::Json{{"code", "INVALID_SIGNATURE"}, {"message", "bad"}};
      r.Stderr = "warn\n";
    } else if (a[0] == "inspect") {
      return base::Fail(std::string("tolvane produced no JSON result (exit -1): no output"));
    } else {
      r.ExitCode = 0;
      r.Data = base::Json{{"valid", true}};
    }
    return r;
  };
  base::Json ok = one(call("list_keyrings", base::Json::object()));
  // Success is shown by the absence of isError, not by a false value.
  EXPECT_FALSE(ok["result"].contains("isError"));
  EXPECT_EQ(ok["result"]["structuredContent"]["data"]["valid"], true);
  ASSERT_EQ(ok["result"]["content"].size(), 1u);
  EXPECT_EQ(ok["result"]["content"][0]["type"], "text");
  // The text is the same record, indented.
  std::string text = ok["result"]["content"][0]["text"];
  EXPECT_EQ(*base::ParseJSON(text), ok["result"]["structuredContent"]);
  EXPECT_NE(text.find("\n  \"exitCode\": 0"), std::string::npos) << text;

  // A child that ran and reported an error still returns its full record beside isError, so the
  // client can read the exit code, the error code and standard error.
  base::Json bad = one(call("verify_file", {{"file", "a"}}));
  EXPECT_EQ(bad["result"]["isError"], true);
  EXPECT_EQ(bad["result"]["structuredContent"]["exitCode"], 6);
  EXPECT_EQ(bad["result"]["structuredContent"]["error"]["code"], "INVALID_SIGNATURE");
  EXPECT_EQ(bad["result"]["structuredContent"]["stderr"], "warn\n");
  EXPECT_EQ(bad["result"]["structuredContent"]["command"], base::Json::array({"verify", "a", "--json"}));

  // When the runner itself fails there is no record to hand out, so structuredContent is absent
  // and the text is the bare failure message.
  base::Json failed = one(call("inspect_file", {{"file", "a"}}));
  EXPECT_EQ(failed["result"]["isError"], true);
  EXPECT_FALSE(failed["result"].contains("structuredContent"));
  EXPECT_EQ(failed["result"]["content"][0]["text"], "tolvane produced no JSON result (exit -1): no output");

  // Counts runs to show that a refusal by the build function reaches the client as a tool error
  // while the runner is not entered.
  std::atomic<int> ran{0};
  runner = [&](const base::Context&, const Args&) -> base::Result<cliResult> {
    ++ran;
    return cliResult{};
  };
  base::Json refused = one(call("inspect_file", {{"file", "--force"}}));
  EXPECT_EQ(refused["result"]["isError"], true);
  EXPECT_EQ(ran.load(), 0);
}

TEST_F(MCPServer, CancelledCallEndsItsContextAndGetsNoReply) {
  std::atomic<bool> started{false}, sawCancel{false};
  runner = [&](const base::Context& ctx, const Args&) -> base::Result<cliResult> {
    started = true;
    // The wait is bounded at 6000 times 5 ms, about 30 seconds, so that a cancel which does not
    // arrive fails the test instead of hanging it.
    for (int i = 0; i < 6000 && !ctx.Done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sawCancel = ctx.Done();
    return base::Fail(std::string("stopped"));
  };
  server.Handle(call("check_health", base::Json::object(), 42));
  // The cancel has to reach a call that is already inside the runner, so the test waits for that
  // before going on.
  for (int i = 0; i < 6000 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(started);
  // A second call with the same id while the first runs is refused.
  server.Handle(call("check_health", base::Json::object(), 42));
  server.Handle(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":42,"reason":"x"}})");
  base::Json r = one(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  // Waits for the call to end, so sawCancel and the collected lines no longer change when they are
  // read. It also keeps the runner from using these locals after the test returns.
  server.Shutdown();
  EXPECT_TRUE(sawCancel);
  auto all = replies();
  ASSERT_EQ(all.size(), 1u);  // the ping's alone: the duplicate's refusal came before it was cleared
}

// The first call is held in its runner until `release` is set, which guarantees that its id is
// still in use when the second one arrives.
TEST_F(MCPServer, DuplicateIDWhileRunningIsRefused) {
  std::atomic<bool> release{false}, started{false};
  runner = [&](const base::Context& ctx, const Args& a) -> base::Result<cliResult> {
    started = true;
    while (!release && !ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cliResult r;
    r.ExitCode = 0;
    r.Command = a;
    return r;
  };
  server.Handle(call("check_health", base::Json::object(), 5));
  for (int i = 0; i < 6000 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Since the held call cannot answer yet, the single reply seen here is the refusal of the
  // second.
  base::Json dup = one(call("check_health", base::Json::object(), 5));
  EXPECT_EQ(dup["error"]["code"], -32600);
  release = true;
  // Shutdown cancels as well as waits, so the runner may leave its loop through either condition.
  // It returns the same result both ways, and that reply is expected, unlike after a client's own
  // cancel.
  server.Shutdown();
  auto all = replies();
  // The helper cleared the lines before the duplicate was sent, so the refusal comes first and the
  // held call's result second.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]["result"]["structuredContent"]["exitCode"], 0);
}

TEST_F(MCPServer, DamagedMessagesGetOneWellFormedAnswerAtMost) {
  std::atomic<int> calls{0};
  runner = [&](const base::Context&, const Args& a) -> base::Result<cliResult> {
    ++calls;
    cliResult r;
    r.ExitCode = 0;
    r.Command = a;
    return r;
  };
  // The seeds cover a handshake, a tool call with a string id, a cancel naming that same id, and
  // 200 nested arrays to strain the parser's depth. Damaged copies can thus also collide with or
  // cancel calls in progress.
  std::vector<std::string> seeds = {
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
      R"("clientInfo":{"name":"c","version":"1"}}})",
      R"({"jsonrpc":"2.0","id":"s-2","method":"tools/call","params":{"name":"sign_file","arguments":{"file":"a.exe",)"
      R"("keyring":"k","key":"rsa","force":true,"output":"b.exe"}}})",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"s-2","reason":"x"}})",
      std::string(200, '[') + std::string(200, ']'),
  };
  size_t sent = 0;
  for (size_t i = 0; i < seeds.size(); ++i) {
    base::Bytes seed(seeds[i].begin(), seeds[i].end());
    tolvane::testing::ForEachMutation(
        seed, 0x6d637000 + i, tolvane::testing::RobustnessIterations(300),
        [&](const tolvane::testing::Mutation& m) {
          // Handle gets a view into a temporary string that is gone after this statement, so a
          // call that outlives Handle must not keep the view.
          server.Handle(std::string(m.data.begin(), m.data.end()));
          ++sent;
        },
        false, true);
  }
  // Calls may still be running after the last message; counting before they end would miss their
  // replies.
  server.Shutdown();
  auto all = replies();
  // An upper bound only, because notifications and cancelled calls are not answered.
  EXPECT_LE(all.size(), sent);
  EXPECT_LE(static_cast<size_t>(calls.load()), sent);
  for (const auto& r : all) {
    EXPECT_EQ(r["jsonrpc"], "2.0") << r.dump();
    // Exactly one of the two must be present: the comparison fails when both are there and when
    // neither is.
    EXPECT_NE(r.contains("result"), r.contains("error")) << r.dump();
  }
}

TEST_F(MCPServer, ServeReadsLinesUntilTheEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Three lines with different ends: a ping closed by a carriage return and line feed, 5 MiB of
  // "x" closed by a line feed, and a ping closed by the end of the input alone.
  std::string input = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                      "\r\n" +
                      std::string(5u << 20, 'x') + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  // A pipe holds far less than 5 MiB, so writing before Serve reads would block for good. Closing
  // the write end afterwards is what lets Serve see the end of the input.
  std::thread writer([&] {
    size_t done = 0;
    while (done < input.size()) {
      ssize_t n = ::write(fds[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  ASSERT_TRUE(server.Serve(fds[0]));
  writer.join();
  ::close(fds[0]);
  auto all = replies();
  // The middle line gets -32600, not the -32700 that short text which is no JSON receives, so it
  // was refused for its length. Reading then resumes at the next line.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["id"], 1);
  EXPECT_EQ(all[1]["error"]["code"], -32600);  // the oversized line, unread
  EXPECT_EQ(all[2]["id"], 2);                  // the last line needs no line end
}

}  // namespace
}  // namespace tolvane::cli

namespace tolvane::cli {
namespace {

// The child side of a tool call, with a shell standing in for the program.
base::Result<cliResult> sh(const std::string& script, size_t limit = 1 << 20) {
  // The "--json" that runProgram appends lands after the script, where the shell takes it as $0,
  // so it does not disturb the script.
  return runProgram(base::Context::Background(), "/bin/sh", "tolvane", {"-c", script}, limit);
}

// Follows one child from its streams to the record: standard output becomes data and error, with b
// and a sorted, exit 4 is kept although an envelope was read, and standard error is stored with
// its line feed.
TEST(MCPRunProgram, EnvelopeExitCodeAndStandardError) {
  auto r = sh(R"(echo '{"schemaVersion":1,"data":{"b":1,"a":2},"error":{"code":"NOT_FOUND","message":"gone"}}'; )"
              R"(echo warn >&2; exit 4)");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->ExitCode, 4);
  EXPECT_EQ(r->Command, (Args{"-c", r->Command[1], "--json"}));
  EXPECT_EQ(r->Stderr, "warn\n");
  EXPECT_EQ(base::EncodeJSON(r->ToJSON(), {false, true}),
            R"({"exitCode":4,"command":["-c",)" + base::EncodeJSON(r->Command[1], {false, true}) +
                R"(,"--json"],"data":{"a":2,"b":1},"error":{"code":"NOT_FOUND","message":"gone"},"stderr":"warn\n"})");

  // With no exit statement the code is that of the echo, 0, and the silent standard error leaves
  // no "stderr" member.
  auto quiet = sh(R"(echo '{"schemaVersion":1}')");
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->ExitCode, 0);
  EXPECT_FALSE(quiet->ToJSON().contains("data"));
  EXPECT_FALSE(quiet->ToJSON().contains("stderr"));
}

TEST(MCPRunProgram, NoEnvelope) {
  struct Case {
    std::string script, want;
  };
  // The text after the colon is the first line of standard error, so "echo not json", which writes
  // to standard output, still reports "no output". The killed shell has no exit status, which
  // shows as -1.
  for (const Case& c : std::initializer_list<Case>{
           {"echo not json; exit 3", "tolvane produced no JSON result (exit 3): no output"},
           {"printf 'first\\nsecond\\n' >&2; exit 1", "tolvane produced no JSON result (exit 1): first"},
           {"kill -9 $$", "tolvane produced no JSON result (exit -1): no output"},
       }) {
    auto r = sh(c.script);
    ASSERT_FALSE(r) << c.script;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(MCPRunProgram, OutputPastTheCapIsTheCallsError) {
  // "exec" replaces the shell, so the process that is stopped is the endless writer itself and not
  // a parent that would leave it running. The limit 2u << 20 is 2,097,152 bytes, which the message
  // gives as 2 MiB.
  auto out = sh("exec yes", 2u << 20);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "tolvane wrote more than 2 MiB to standard output; the command was stopped");
  auto err = sh("exec yes >&2", 2u << 20);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "tolvane wrote more than 2 MiB to standard error; the command was stopped");
  EXPECT_EQ(kMaxChildOutput, 16u << 20);
}

TEST(MCPRunProgram, ACancelledContextKillsTheChild) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The init capture copies the cancel function under a new name, as C++17 does not let a lambda
  // capture a structured binding directly.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  auto start = std::chrono::steady_clock::now();
  // Without "exec" the sleep could be a separate process that outlives the killed shell and keeps
  // the output pipes open.
  auto r = runProgram(ctx, "/bin/sh", "tolvane", {"-c", "exec sleep 30"}, 1024);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "run tolvane: context canceled");
  // Five seconds leaves room for a slow machine but is far below the child's 30, so passing means
  // the child did not run to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A child that has committed its work when the cancel comes finishes and
// reports it: the call is answered with its result, not "context canceled".
TEST(MCPRunProgram, ACancelledChildThatFinishesIsAnsweredWithItsResult) {
  testing::TempDir dir;
  const std::string ready = dir.File("ready");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The script creates the ready file only after it has set its trap, so the cancel cannot come
  // while the default action for TERM would still end the shell.
  std::thread t([c = cancel, ready] {
    while (::access(ready.c_str(), F_OK) != 0) std::this_thread::yield();
    c();
  });
  // Works because the cancel reaches the child as a TERM signal that it can handle. A shell runs
  // its trap once the current foreground command has ended, so the short sleeps keep the answer
  // quick.
  auto r = runProgram(ctx, "/bin/sh", "tolvane",
                      {"-c", R"(trap 'echo "{\"schemaVersion\":1,\"data\":\"signed\"}"; exit 0' TERM; )"
                             "touch " + ready + "; while :; do sleep 0.01; done"},
                      1024);
  t.join();
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_EQ(r->Data, base::Json("signed"));
}

TEST(MCPRunProgram, LargeSignDataGoesOnStandardInput) {
  testing::TempDir dir;
  const std::string child = dir.File("child.sh");
  // The arguments sign, --format, raw, --keyring, k, --key and x fill $1 to $7, so $8 is the place
  // of the data: either "--data" or /dev/stdin. Input is counted only in the second case. The file
  // mode has to include execution because runProgram starts the script by its path.
  testing::WriteText(child,
                     "#!/bin/sh\nn=0\nif [ \"$8\" = /dev/stdin ]; then n=$(wc -c < /dev/stdin); fi\n"
                     "printf '{\"schemaVersion\":1,\"data\":{\"bytes\":%s,\"args\":\"%s\"}}' \"$n\" \"$*\"\n",
                     0755);
  const std::string hex(200000, 'a');  // 100,000 bytes: over one argument's limit as text
  auto r = runProgram(base::Context::Background(), child, "tolvane",
                      {"sign", "--format", "raw", "--keyring", "k", "--key", "x", "--data", hex, "--yes"}, 1 << 20);
  ASSERT_THAT(r, IsOk());
  // 200,000 hex digits arrive as 100,000 bytes, so the input carries the decoded data and not its
  // text.
  EXPECT_EQ((*r->Data)["bytes"], 100000);
  // The pair "--data" and its value is replaced by the single word /dev/stdin in the same place;
  // the arguments around it keep their order and "--json" still comes last.
  EXPECT_EQ((*r->Data)["args"], "sign --format raw --keyring k --key x /dev/stdin --yes --json");
  // Small data stays an argument.
  auto small = runProgram(base::Context::Background(), child, "tolvane",
                          {"sign", "--format", "raw", "--keyring", "k", "--key", "x", "--data", "00ff", "--yes"}, 1024);
  ASSERT_THAT(small, IsOk());
  // Here $8 is "--data", so the script leaves its count at 0.
  EXPECT_EQ((*small->Data)["bytes"], 0);
  EXPECT_EQ((*small->Data)["args"], "sign --format raw --keyring k --key x --data 00ff --yes --json");
}

}  // namespace
}  // namespace tolvane::cli
