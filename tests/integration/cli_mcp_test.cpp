// `tolvane mcp` as an agent's client drives it: a scripted client
// (mcp_client.py) runs the built program over pipes against a home with a file
// keyring, and osslsigncode judges the file a tool call signed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "base/file.h"
#include "base/json.h"
#include "cli_keyring_fixtures.h"
#include "pe_fixtures.h"
#include "support/pki.h"
#include "support/support.h"

namespace tolvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using clitest::Home;

// Secrets planted in the keyring files and the environment; no reply may hold one.
const std::vector<std::string> kSecrets = {"p12-pw-5b1e7c0d9a", "tok-aa91f3e2c4d8", "refresh-77c0e1b5f2",
                                           "remote-pw-c3d9a0e6", "envpw-9e2b4c71f0"};

// A TCP port on 127.0.0.1 that nothing listens on.
int closedPort() {
  // Nothing here calls listen, so a connection to the returned port is refused at once and a
  // health check fails without waiting for a timeout.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address leaves sin_port at 0, which asks the kernel to choose a free port. A fixed
  // number could collide with a service on the test machine.
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel chose the port, so it has to be read back from the socket before the close. n goes
  // in as the buffer's size and comes out as the address's.
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  // sin_port is in network byte order. Without the swap the URL built from it would name a
  // different port.
  return ntohs(a.sin_port);
}

// Builds a JSON-RPC 2.0 request. A notification is the same shape without an id, so the session
// below writes its notification by hand.
base::Json request(int id, const std::string& method, base::Json params) {
  base::Json m = base::Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["method"] = method;
  m["params"] = std::move(params);
  return m;
}

// Wraps a tool's arguments in a tools/call request. args has to be an object even when the tool
// takes none, so callers pass Json::object(), because a default-constructed Json would be sent as
// null.
base::Json toolCall(int id, const std::string& name, base::Json args) {
  base::Json p = base::Json::object();
  p["name"] = name;
  p["arguments"] = std::move(args);
  return request(id, "tools/call", std::move(p));
}

// Gives each test its own home with two keyrings: "files", a folder holding the keys "rsa" and
// "p12", and "remote", whose host refuses connections. Tests build a list of steps, hand it to
// play(), and check the transcript by step index. gtest makes a new fixture for each test, so a
// keyring or file that one test adds is not seen by the next.
class CliMCP : public ::testing::Test {
 protected:
  // The order matters: the folders come before the files in them, the CA before the signer it
  // issues, and the signer before the two key files made from it.
  void SetUp() override {
    python = testing::RequireProgram("python3", "python3");
    osslsigncode = testing::RequireProgram("osslsigncode", "osslsigncode");
    openssl = testing::RequireProgram("openssl", "openssl");
    keys = h.File("keys");
    ASSERT_TRUE(base::MkdirAll(keys, 0700));
    ASSERT_TRUE(base::MkdirAll(h.ConfigHome() + "/keyrings", 0700));

    // The root goes to ca.pem, outside the keys folder, so that it serves as the trust anchor for
    // osslsigncode and is not listed as a key.
    testing::IssueOptions o;
    o.cn = "MCP Test Root";
    o.ca = true;
    ca = testing::IssueCert(o);
    testing::WriteText(h.File("ca.pem"), testing::CertPEM(ca.cert.get()));
    testing::IssueOptions lo;
    lo.cn = "MCP RSA Signer";
    // The signer is a leaf issued by the root above and carries the code signing usage, which the
    // Authenticode check by the peer looks for.
    lo.eku = "codeSigning";
    lo.keyKind = "RSA";
    rsa = testing::IssueCert(lo, &ca);
    // One PEM holds the private key, its certificate and then the root, so an export with chain
    // has an issuer to find. The tests address this key as "rsa", the file's name without its
    // extension.
    testing::WriteText(keys + "/rsa.pem",
                       testing::KeyPEM(rsa.key.get()) + testing::CertPEM(rsa.cert.get()) +
                           testing::CertPEM(ca.cert.get()),
                       0600);
    // A PKCS#12 file opened with the keyring's password, so the secret is used.
    testing::WriteText(h.File("pw.txt"), kSecrets[0]);
    // The PEM that feeds openssl is written beside the keys folder, not in it, otherwise the
    // listing could show a third key.
    testing::WriteText(h.File("p12.pem"), testing::KeyPEM(rsa.key.get()) + testing::CertPEM(rsa.cert.get()), 0600);
    // The password reaches openssl through a file, which keeps it out of the argument list.
    auto p12 = testing::Run({openssl, "pkcs12", "-export", "-in", h.File("p12.pem"), "-out", keys + "/p12.p12",
                             "-name", "p12", "-passout", "file:" + h.File("pw.txt")});
    ASSERT_EQ(p12.ExitCode, 0) << p12.Stderr;
    // Both inputs go once the PKCS#12 file exists, so from here on the password stays in the
    // keyring's configuration and the key is reachable through the keyring folder.
    ASSERT_TRUE(base::RemoveIfExists(h.File("p12.pem")));
    ASSERT_TRUE(base::RemoveIfExists(h.File("pw.txt")));

    base::Json files = {{"name", "files"}, {"type", "file"}, {"path", keys}, {"password", kSecrets[0]}};
    testing::WriteText(h.KeyringFile("files"), files.dump(2), 0600);
    // Three of the planted secrets sit in this one configuration. Its host is a closed port, so
    // the failure path, where error text is put together, is also searched for them.
    base::Json remote = {{"name", "remote"},
                         {"type", "zolhsm"},
                         {"host", "https://127.0.0.1:" + std::to_string(closedPort())},
                         {"token", kSecrets[1]},
                         {"refreshToken", kSecrets[2]},
                         {"password", kSecrets[3]}};
    testing::WriteText(h.KeyringFile("remote"), remote.dump(2), 0600);
    // The fifth secret travels in the environment instead of a file, which covers a leak of the
    // server's or its child's variables.
    h.SetEnv("TOLVANE_PASSWORD_REMOTE", kSecrets[4]);

    testing::PELayout l;
    l.length = 0x1000;
    pe = h.File("app.exe");
    ASSERT_TRUE(base::WriteFile(pe, testing::MakePE(l)));
  }

  // Plays `steps` through the scripted client; its transcript. The server is
  // to end with `wantExit`.
  base::Json play(const std::vector<base::Json>& steps, int wantExit = 0) {
    // The plan is passed as a file instead of on standard input. The client prints the transcript
    // as one JSON document on its standard output, which is parsed below.
    base::Json plan = {{"steps", steps}};
    std::string planFile = h.File("plan.json");
    testing::WriteText(planFile, plan.dump());
    auto r = h.RunProgram({python, testing::SourceDir() + "/tests/integration/mcp_client.py", clitest::program(),
                           planFile});
    // Two exit codes are in play: this is the scripted client's own, while the server's is the
    // "exit" member of the transcript and is compared with wantExit.
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    auto j = base::ParseJSON(r.Stdout);
    EXPECT_TRUE(j) << r.Stdout << r.Stderr;
    // With no transcript an empty object goes back instead of a dereference of the failed parse.
    // The callers' first ASSERT on steps or children then ends the test.
    if (!j) return base::Json::object();
    EXPECT_EQ((*j)["exit"], wantExit) << (*j)["stderr"];
    return *j;
  }

  // Makes the step that sends one message. The other kinds of step, such as flip, raw and sendAll,
  // are written out where they are used.
  static base::Json send(base::Json msg) { return {{"send", std::move(msg)}}; }

  Home h;
  std::string python, osslsigncode, openssl, keys, pe;
  testing::KeyCert ca, rsa;
};

// The structured result of a step's tool call.
// Missing members read as null (the non-const operator[] adds them).
base::Json& structured(base::Json& t, size_t step) { return t["steps"][step]["reply"]["result"]["structuredContent"]; }

// Runs one server through 27 steps and then checks the replies by index. From step 2 on a
// request's id equals its step index, so a new step in the middle shifts the ids, the $ref, and
// the indexes used in the checks below.
TEST_F(CliMCP, AScriptedSessionOverEveryTool) {
  // Both signings write to files of their own, so app.exe stays unsigned and step 10 starts from
  // the same input as step 8.
  std::string signedPE = h.File("signed.exe");
  std::string tampered = h.File("tampered.exe");
  base::Json init = request(1, "initialize",
                            {{"protocolVersion", "2025-06-18"},
                             {"capabilities", base::Json::object()},
                             {"clientInfo", {{"name", "scripted"}, {"version", "1"}}}});
  // Some steps depend on earlier ones: 9 and 13 read the file that 8 signs, 11 changes the file
  // that 10 signs before 12 verifies it, and 17 takes its signature from the reply to 16.
  std::vector<base::Json> steps = {
      send(init),                                                                                     // 0
      send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}),                           // 1
      send(request(2, "tools/list", base::Json::object())),                                           // 2
      send(toolCall(3, "list_keyrings", base::Json::object())),                                       // 3
      send(toolCall(4, "list_keys", {{"keyring", "files"}})),                                         // 4
      send(toolCall(5, "describe_key", {{"keyring", "files"}, {"key", "rsa"}})),                      // 5
      send(toolCall(6, "check_health", {{"keyring", "files"}})),                                      // 6
      send(toolCall(7, "check_health", {{"keyring", "remote"}})),                                     // 7
      send(toolCall(8, "sign_file", {{"file", pe}, {"keyring", "files"}, {"key", "rsa"}, {"output", signedPE}})),  // 8
      send(toolCall(9, "verify_file", {{"file", signedPE}, {"keyring", "files"}, {"key", "rsa"}})),  // 9
      send(toolCall(10, "sign_file", {{"file", pe}, {"keyring", "files"}, {"key", "rsa"}, {"output", tampered}})),  // 10
      {{"flip", tampered}, {"at", 0x300}},                                                            // 11
      send(toolCall(12, "verify_file", {{"file", tampered}})),                                        // 12
      send(toolCall(13, "inspect_file", {{"file", signedPE}})),                                       // 13
      send(toolCall(14, "export_public_material", {{"keyring", "files"}, {"key", "rsa"}})),           // 14
      send(toolCall(15, "export_public_material",
                    {{"keyring", "files"}, {"key", "rsa"}, {"kind", "certificate"}, {"chain", true}})),  // 15
      send(toolCall(16, "sign_digest", {{"keyring", "files"}, {"key", "rsa"}, {"data", "48656c6c6f"}})),  // 16
      send(toolCall(17, "verify_digest",
                    {{"keyring", "files"},
                     {"key", "rsa"},
                     {"data", "48656c6c6f"},
                     {"sig", "$ref:16:result.structuredContent.data.signature"}})),  // 17
      send(toolCall(18, "cli_schema", base::Json::object())),                        // 18
      send(toolCall(19, "list_keys", {{"keyring", "p12-missing"}})),                 // 19
      {{"raw", "{\"jsonrpc\":\"2.0\",\"id\":20,\"method\":"}},                       // 20
      send(request(21, "resources/list", base::Json::object())),                     // 21
      send(toolCall(22, "sign_file", {{"file", pe}, {"keyring", "files"}, {"key", "rsa"}, {"force", "yes"}})),  // 22
      send(toolCall(23, "no_such_tool", base::Json::object())),                      // 23
      send(toolCall(24, "sign_file", {{"file", "--force"}, {"keyring", "files"}, {"key", "rsa"}})),  // 24
      send(toolCall(25, "inspect_file", {{"file", "--output=x"}})),                  // 25
      send(request(26, "ping", base::Json::object())),                               // 26
  };
  base::Json t = play(steps);
  base::Json& s = t["steps"];
  // This has to stop the test: indexing a JSON array past its end through a non-const reference
  // adds nulls, so a short transcript would show up as many misleading failures.
  ASSERT_EQ(s.size(), steps.size()) << t.dump(2);

  // initialize, and the tools in order with their schemas.
  base::Json& info = s[0]["reply"]["result"];
  EXPECT_EQ(info["protocolVersion"], "2025-06-18");
  EXPECT_EQ(info["serverInfo"]["name"], "tolvane");
  EXPECT_TRUE(info["capabilities"].contains("tools"));
  base::Json& tools = s[2]["reply"]["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& tool : tools) {
    names.push_back(tool["name"]);
    EXPECT_EQ(tool["inputSchema"]["type"], "object") << tool["name"];
    EXPECT_EQ(tool["outputSchema"]["properties"]["exitCode"]["type"], "integer");
  }
  // The comparison is of a vector, so the order is fixed too. The checks on tools[4] rely on it:
  // counting from 0, the fifth name is sign_file.
  EXPECT_EQ(names, (std::vector<std::string>{"list_keyrings", "list_keys", "describe_key", "check_health", "sign_file",
                                             "sign_digest", "verify_file", "verify_digest", "inspect_file",
                                             "export_public_material", "cli_schema"}));
  EXPECT_EQ(tools[4]["inputSchema"]["required"], base::Json::array({"file", "keyring", "key"}));
  EXPECT_EQ(tools[4]["inputSchema"]["properties"]["force"]["type"], "boolean");

  // Listings: secretsSet names the credentials, never their values.
  base::Json& rings = structured(t, 3);
  EXPECT_EQ(rings["exitCode"], 0);
  // "command" is the argument list the tool ran, without the program's name. The flag check
  // further down reads it for each tool result.
  EXPECT_EQ(rings["command"], base::Json::array({"keyring", "list", "--json"}));
  ASSERT_TRUE(rings["data"].is_array()) << rings.dump(2);
  std::set<std::string> ringNames;
  for (const auto& k : rings["data"]) ringNames.insert(k["name"]);
  // "remote" has to be listed although nothing answers at its address: listing keyrings is
  // expected to work without reaching them.
  EXPECT_EQ(ringNames, (std::set<std::string>{"files", "remote"}));
  std::set<std::string> labels;
  for (const auto& k : structured(t, 4)["data"]) labels.insert(k["label"]);
  EXPECT_EQ(labels, (std::set<std::string>{"p12", "rsa"}));  // the PKCS#12 file opened with the password
  EXPECT_EQ(structured(t, 5)["exitCode"], 0) << structured(t, 5).dump(2);
  EXPECT_EQ(structured(t, 5)["data"]["label"], "rsa");

  // Health: one good keyring, one that cannot be reached.
  EXPECT_EQ(structured(t, 6)["exitCode"], 0) << structured(t, 6).dump(2);
  EXPECT_EQ(structured(t, 6)["command"], base::Json::array({"health", "--name", "files", "--json"}));
  // Only failure is required here, not a particular exit code. The next check ties it to isError,
  // the mark by which an MCP client recognises a failed tool call.
  EXPECT_NE(structured(t, 7)["exitCode"], 0);
  EXPECT_EQ(s[7]["reply"]["result"]["isError"], true);

  // Sign, and the peer agrees; verify it; a tampered copy is rejected.
  base::Json& sig = structured(t, 8);
  EXPECT_EQ(sig["exitCode"], 0) << sig.dump(2);
  // The tool adds --yes and --json itself; the call asked for neither. The whole list is compared,
  // so a change in the order of the flags also fails here.
  EXPECT_EQ(sig["command"], base::Json::array({"sign", pe, "--keyring", "files", "--key", "rsa", "--yes", "--output",
                                               signedPE, "--json"}));
  EXPECT_EQ(sig["data"]["signed"], true);
  // The peer trusts just the test root, so it accepts the file only if the signature leads from
  // the signer to that root.
  auto peer = testing::Run({osslsigncode, "verify", "-CAfile", h.File("ca.pem"), "-in", signedPE});
  EXPECT_EQ(peer.ExitCode, 0) << peer.Stdout << peer.Stderr;
  EXPECT_THAT(peer.Stdout + peer.Stderr, HasSubstr("Signature verification: ok"));
  EXPECT_EQ(structured(t, 9)["exitCode"], 0) << structured(t, 9).dump(2);
  EXPECT_EQ(structured(t, 9)["data"]["valid"], true);
  // On success isError is left out, not set to false.
  EXPECT_FALSE(s[9]["reply"]["result"].contains("isError"));
  base::Json& bad = structured(t, 12);
  // A bad signature is reported three ways that must agree: exit code 6, the error's code, and
  // valid being false in data that is still present.
  EXPECT_EQ(bad["exitCode"], 6) << bad.dump(2);
  EXPECT_EQ(bad["error"]["code"], "INVALID_SIGNATURE");
  EXPECT_EQ(bad["data"]["valid"], false);
  EXPECT_EQ(s[12]["reply"]["result"]["isError"], true);
  // The text content is the same record.
  EXPECT_EQ(*base::ParseJSON(s[12]["reply"]["result"]["content"][0]["text"].get<std::string>()), bad);

  EXPECT_EQ(structured(t, 13)["data"]["signed"], true);
  EXPECT_EQ(structured(t, 13)["data"]["format"], "authenticode");
  // Step 14 names no kind and gets the public key; step 15 asks for the certificate by name.
  EXPECT_THAT(structured(t, 14)["data"].dump(), HasSubstr("BEGIN PUBLIC KEY"));
  EXPECT_EQ(structured(t, 15)["exitCode"], 0) << structured(t, 15).dump(2);
  EXPECT_THAT(structured(t, 15)["data"].dump(), HasSubstr("BEGIN CERTIFICATE"));
  EXPECT_EQ(structured(t, 15)["command"].back(), "--json");
  EXPECT_EQ(structured(t, 16)["exitCode"], 0) << structured(t, 16).dump(2);
  EXPECT_EQ(structured(t, 17)["exitCode"], 0) << structured(t, 17).dump(2);

  // The schema tool: and every flag a tool passes is one its command has.
  base::Json& schema = structured(t, 18)["data"];
  ASSERT_TRUE(schema.contains("commands")) << structured(t, 18).dump();
  std::map<std::string, std::set<std::string>> flags;
  for (const auto& c : schema["commands"]) {
    // The bare lookup creates an entry even for a command that has no flags. Without it the path
    // walk below, which asks whether a path is in the map, would not recognise that command.
    flags[c["path"]];
    for (const auto& f : c.value("flags", base::Json::array())) flags[c["path"]].insert("--" + f["name"].get<std::string>());
  }
  // The first three steps are no tool calls. Later ones without structured content, such as the
  // flip, the protocol errors and the refused file names, are skipped by the test below.
  for (size_t i = 3; i < s.size(); ++i) {
    base::Json& r = s[i]["reply"];
    if (r.is_null() || !r.contains("result") || !r["result"].contains("structuredContent")) continue;
    std::vector<std::string> cmd = r["result"]["structuredContent"]["command"];
    std::string path = "tolvane";
    // Rebuilds the command's path word by word: for keyring, list, --json it grows from "tolvane"
    // to "tolvane keyring" to "tolvane keyring list", and --json matches nothing. Values such as
    // "files" extend no known path and are passed over.
    for (const std::string& w : cmd) {
      if (flags.count(path + " " + w)) path += " " + w;
    }
    // A path still at "tolvane" means that the schema knows none of the words, and the flags would
    // be compared with the wrong command.
    EXPECT_GT(path.size(), std::string("tolvane").size()) << r.dump();
    for (const std::string& w : cmd) {
      // --json and --yes are the root's, for every command.
      if (w.rfind("--", 0) == 0 && w != "--json" && w != "--yes") {
        EXPECT_TRUE(flags[path].count(w)) << path << " has no " << w;
      }
    }
  }

  // A coded failure of the child is a normal, marked tool result.
  EXPECT_EQ(structured(t, 19)["exitCode"], 4) << structured(t, 19).dump(2);
  // The keyring p12-missing does not exist, and the caller learns so from exit code 4 in a tool
  // result, not from a JSON-RPC error.
  EXPECT_EQ(structured(t, 19)["error"]["code"], "NOT_FOUND");

  // Protocol errors.
  EXPECT_EQ(s[20]["reply"]["error"]["code"], -32700);
  // -32601 is JSON-RPC's "method not found": the server offers tools and no resources.
  EXPECT_EQ(s[21]["reply"]["error"]["code"], -32601);
  // -32602 is "invalid params". It covers both a value of the wrong type, the string "yes" for the
  // boolean force, and a tool name that does not exist.
  EXPECT_EQ(s[22]["reply"]["error"]["code"], -32602);
  EXPECT_EQ(s[23]["reply"]["error"]["code"], -32602);

  // File names that a command line would read as flags are refused, not run.
  for (size_t i : {24u, 25u}) {
    base::Json& r = s[i]["reply"]["result"];
    EXPECT_EQ(r["isError"], true);
    // No structured content means there is no record of a command, unlike the failures of steps 12
    // and 19, where a child ran and reported.
    EXPECT_FALSE(r.contains("structuredContent"));
    EXPECT_THAT(r["content"][0]["text"].get<std::string>(), HasSubstr("write ./-")) << r.dump();
  }
  // Had --output=x reached the command line as a flag, a file x could have appeared in the home
  // folder.
  EXPECT_FALSE(base::PathExists(h.path() + "/x"));
  // The last ping shows that the server still answers after the broken JSON of step 20 and the
  // refusals that followed it.
  EXPECT_EQ(s[26]["reply"]["result"], base::Json::object());

  // No secret in any reply or in the server's own standard error.
  for (const std::string& secret : kSecrets) {
    // The search covers the raw lines the server wrote, so protocol errors and text content are
    // included as well as structured results.
    for (const auto& line : t["lines"]) EXPECT_THAT(line.get<std::string>(), Not(HasSubstr(secret)));
    EXPECT_THAT(t["stderr"].get<std::string>(), Not(HasSubstr(secret)));
  }
  // 27 steps less 2 leaves 25 lines. The truncated message of step 20 counts as answered, since it
  // gets an error reply.
  EXPECT_EQ(t["lines"].size(), steps.size() - 2);  // every request answered once; notification and flip silent
}

// A PKCS#11 module whose C_Initialize sleeps for two minutes.
constexpr std::string_view kHangingModule = R"(#include <unistd.h>
typedef unsigned long CK_RV;
static CK_RV hang(void* args) { (void)args; sleep(120); return 0x30; }
static struct { unsigned char major, minor; void* fns[80]; } list = {2, 40, {(void*)hang}};
CK_RV C_GetFunctionList(void** out) { *out = &list; return 0; }
)";

// The child blocks inside a PKCS#11 module for far longer than the test allows, so it can end in
// time only by being stopped.
TEST_F(CliMCP, ACancelledCallEndsItsChild) {
  std::string cc = testing::RequireProgram("cc", "gcc");
  testing::WriteText(h.File("hang.c"), std::string(kHangingModule));
  auto built = testing::Run({cc, "-shared", "-fPIC", "-o", h.File("libhang.so"), h.File("hang.c")});
  ASSERT_EQ(built.ExitCode, 0) << built.Stderr;
  // This keyring is added here and not in SetUp, because any other test that touched it would hang
  // as well.
  base::Json hang = {{"name", "hang"}, {"type", "pkcs11"}, {"libraryPath", h.File("libhang.so")}};
  testing::WriteText(h.KeyringFile("hang"), hang.dump(2), 0600);

  base::Json init = request(1, "initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", base::Json::object()}});
  base::Json slow = {{"send", toolCall(2, "check_health", {{"keyring", "hang"}})}, {"cancelAfter", 0.5}};
  base::Json t = play({send(init), slow, send(request(3, "ping", base::Json::object()))});
  base::Json& c = t["steps"][1];
  // Without a child seen running, the check that none is left would pass and prove nothing.
  ASSERT_FALSE(c["children"].empty()) << t.dump(2);
  EXPECT_EQ(c["childrenBeforeCancel"], c["children"]) << "the call ended by itself before the cancel";
  EXPECT_TRUE(c["childrenLeft"].empty()) << t.dump(2);
  // The module sleeps 120 seconds, so an end within 2 seconds of the cancel cannot be the sleep
  // running out.
  EXPECT_LT(c["secondsToEnd"].get<double>(), 2.0);
  // A cancelled request gets no reply, and the ping after it shows that the server itself carried
  // on.
  EXPECT_TRUE(c["reply"].is_null()) << c["reply"].dump();
  EXPECT_EQ(t["steps"][2]["reply"]["result"], base::Json::object());
}

// SIGTERM to the server while its child signs a large file: the child is
// stopped first and removes its temporary, the file stays as it was, no
// process is left, and the server ends CANCELLED.
TEST_F(CliMCP, ATerminatedServerStopsItsChildFirst) {
  // The file has a folder to itself. The client watches that folder for the temporary, and the
  // listing at the end can then expect exactly one name.
  const std::string dir = h.File("big");
  ASSERT_TRUE(base::MkdirAll(dir, 0700));
  const std::string big = dir + "/app.exe";
  testing::PELayout l;
  l.length = 0x1000;
  ASSERT_TRUE(base::WriteFile(big, testing::MakePE(l)));
  // 1.5 GiB, sparse: its length alone keeps the child busy past the signal,
  // which the client sends once the child holds its temporary open.
  ASSERT_EQ(::truncate(big.c_str(), off_t(1536) << 20), 0);
  // Taken after the truncate, which itself changes the size and the modification time.
  struct stat before {};
  ASSERT_EQ(::stat(big.c_str(), &before), 0);

  base::Json init = request(1, "initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", base::Json::object()}});
  // No output is given, so the call signs the file in place, the case in which an interrupted
  // write could damage the original.
  base::Json signing = {{"send", toolCall(2, "sign_file", {{"file", big}, {"keyring", "files"}, {"key", "rsa"}})},
                        {"terminateWhenTemp", dir}};
  base::Json t = play({send(init), signing}, 7);
  base::Json& c = t["steps"][1];
  ASSERT_FALSE(c["children"].empty()) << t.dump(2);
  // Shows that the signal arrived in the middle of the write. Had the child already finished or
  // not yet begun, the checks below would not test the cleanup.
  EXPECT_EQ(c["tempOpenAtSignal"], true) << t.dump(2);
  EXPECT_EQ(c["serverExit"], 7) << t.dump(2);
  EXPECT_TRUE(c["childrenLeft"].empty()) << t.dump(2);
  // A reply, if one came, does not say signed.
  if (!c["reply"].is_null()) {
    // A reply without structured content, such as a protocol error, passes too, because null is
    // not equal to 0.
    EXPECT_NE(c["reply"]["result"]["structuredContent"]["exitCode"], 0) << c["reply"].dump(2);
  }
  struct stat after {};
  ASSERT_EQ(::stat(big.c_str(), &after), 0);
  // An unchanged inode rules out a replacement by rename; an unchanged size and modification time,
  // down to the nanosecond, rule out a write in place.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"app.exe"});
}

// Standard input closed with requests still running: each finishes and is
// answered before the server ends.
TEST_F(CliMCP, ClosingInputLetsTheCallsReadFinish) {
  const std::string out = h.File("signed.exe");
  base::Json init = request(1, "initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", base::Json::object()}});
  // Both requests go out without waiting for a reply, and then the input is closed. The two calls
  // can overlap safely for this test's purpose because signing writes to another file and leaves
  // app.exe as it is for inspect_file.
  base::Json all = {{"sendAll",
                     {toolCall(2, "sign_file", {{"file", pe}, {"keyring", "files"}, {"key", "rsa"}, {"output", out}}),
                      toolCall(3, "inspect_file", {{"file", pe}})}},
                    {"closeStdin", true}};
  base::Json t = play({send(init), all});
  // The replies are read in the order the requests were listed, so r[0] belongs to sign_file and
  // r[1] to inspect_file.
  base::Json& r = t["steps"][1]["replies"];
  ASSERT_EQ(r.size(), 2u) << t.dump(2);
  EXPECT_EQ(r[0]["result"]["structuredContent"]["exitCode"], 0) << t.dump(2);
  EXPECT_EQ(r[0]["result"]["structuredContent"]["data"]["signed"], true) << t.dump(2);
  EXPECT_EQ(r[1]["result"]["structuredContent"]["exitCode"], 0) << t.dump(2);
  EXPECT_TRUE(base::PathExists(out));
}

// The protocol's own inspector, installed by scripts/setup.sh from its lock file.
TEST_F(CliMCP, TheProtocolInspectorListsAndCallsTheTools) {
  std::string inspector = testing::SourceDir() + "/tests/integration/mcp-inspector/node_modules/.bin/mcp-inspector";
  // A missing inspector fails the test instead of skipping it, so an incomplete setup does not
  // pass unnoticed.
  if (::access(inspector.c_str(), X_OK) != 0) {
    ADD_FAILURE() << inspector << " is missing: scripts/setup.sh installs it (npm ci in tests/integration/mcp-inspector)";
    return;
  }
  // The inspector hands its server only a few variables of its own environment.
  std::vector<std::string> base = {inspector, "--cli", "-e", "TOLVANE_HOME=" + h.ConfigHome(), "-e", "NO_COLOR=1",
                                   clitest::program(), "mcp"};
  // Debian 12's node (18) has two web globals the inspector uses only behind flags;
  // later ones have them by default (and may not know the flags).
  std::map<std::string, std::optional<std::string>> nodeEnv;
  // If node does not run, the condition is false and no flags are set; the inspector's own run
  // then reports the trouble.
  if (auto v = h.RunProgram({"node", "--version"}); v.ExitCode == 0 && v.Stdout.starts_with("v18.")) {
    nodeEnv["NODE_OPTIONS"] = "--experimental-global-customevent --experimental-global-webcrypto";
  }
  // Each run starts from a copy of the common arguments, so those of the listing do not carry over
  // into the call.
  auto run = [&](std::vector<std::string> more) {
    std::vector<std::string> argv = base;
    argv.insert(argv.end(), more.begin(), more.end());
    return h.RunProgram(argv, "", nodeEnv);
  };
  // --strict also reports schema constructs that some clients cannot take.
  auto list = run({"--method", "tools/list", "--strict"});
  ASSERT_EQ(list.ExitCode, 0) << list.Stdout << list.Stderr;
  // Strict findings are looked for on standard error as well as through the exit code, so a mere
  // warning also fails the test.
  EXPECT_THAT(list.Stderr, Not(HasSubstr("Warning"))) << list.Stderr;
  auto j = base::ParseJSON(list.Stdout);
  ASSERT_TRUE(j) << list.Stdout;
  std::vector<std::string> names;
  for (const auto& t : (*j)["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names.size(), 11u);
  EXPECT_EQ(names.front(), "list_keyrings");
  EXPECT_EQ(names.back(), "cli_schema");

  // A call through it, arguments given as the inspector passes them.
  auto call = run({"--method", "tools/call", "--tool-name", "list_keys", "--tool-arg", "keyring=files"});
  ASSERT_EQ(call.ExitCode, 0) << call.Stdout << call.Stderr;
  auto c = base::ParseJSON(call.Stdout);
  ASSERT_TRUE(c) << call.Stdout;
  // The inspector prints the bare tool result, so structuredContent is at the top here and not
  // under reply and result as in the scripted transcript.
  EXPECT_EQ((*c)["structuredContent"]["exitCode"], 0) << call.Stdout;
  // The two keys are the ones SetUp made, rsa and p12.
  EXPECT_EQ((*c)["structuredContent"]["data"].size(), 2u) << call.Stdout;
}

TEST_F(CliMCP, RefusesJSONAndArguments) {
  auto j = h.Run({"mcp", "--json"});
  EXPECT_EQ(j.ExitCode, 2);
  // The refusal is looked for on standard output, where a caller that passed --json reads its
  // answer.
  EXPECT_THAT(j.Stdout, HasSubstr("mcp does not support --json"));
  auto a = h.Run({"mcp", "extra"});
  EXPECT_EQ(a.ExitCode, 2) << a.Stdout << a.Stderr;
  // End of input ends the server.
  auto e = h.Run({"mcp"});
  // Run is given no input, so the server meets the end of input at once. It must exit with 0 and
  // write nothing, since any output that answers no request would confuse a client.
  EXPECT_EQ(e.ExitCode, 0) << e.Stderr;
  EXPECT_EQ(e.Stdout, "");
}

}  // namespace
}  // namespace tolvane
