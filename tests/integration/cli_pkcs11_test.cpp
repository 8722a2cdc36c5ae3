// The pkcs11 command group as a user runs it: every configuration text it
// prints is handed to the program it is for (pkcs11-tool, ssh-keygen and
// ssh-agent, NSS modutil and certutil, keytool and jarsigner, OpenSSL with the
// pkcs11 engine), and validation with --test over file, SoftHSM2 and remote
// keyrings reports every key with a verified signature, through the daemon and
// through the keyring fallback alike.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "base/json.h"
#include "base/strings.h"
#include "pkcs11_module_fixtures.h"
#include "support/fakezolhsm.h"

namespace tolvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string tolvane() { return BuiltProgram("src/cmd/tolvane/tolvane"); }

RunResult runTolvane(std::vector<std::string> args, RunOptions o = {}) {
  args.insert(args.begin(), tolvane());
  return Run(args, o);
}

// A shell command line as a user pastes it.
RunResult sh(const std::string& line, RunOptions o = {}) { return testing::Run({"sh", "-c", line}, o); }

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// The configuration text of one --app, which must succeed.
std::string configText(const std::string& app) {
  auto r = runTolvane({"pkcs11", "config", "--app", app});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  return r.Stdout;
}

base::Json envelope(const RunResult& r) {
  base::Json j = base::Json::parse(r.Stdout, nullptr, false);
  if (j.is_discarded()) ADD_FAILURE() << "not one JSON envelope:\n" << r.Stdout << "\n" << r.Stderr;
  return j;
}

class Pkcs11Config : public ::testing::Test {
 protected:
  ModuleInstall in;
  void SetUp() override {
    in.env.Set("NO_COLOR", "1");
    in.env.Set("SSL_CERT_FILE", std::nullopt);
    in.env.Set("SSL_CERT_DIR", std::nullopt);
    in.env.Set("TOLVANE_PKCS11_LIB", std::nullopt);
    if (RequireProgram("openssl", "openssl").empty()) GTEST_SKIP();
    in.AddFileKeyring();
  }
};

TEST_F(Pkcs11Config, PkcsToolFindsTheModuleFromTheJSONPath) {
  if (RequireProgram("pkcs11-tool", "opensc").empty() || RequireProgram("jq", "jq").empty()) return;
  auto r = sh("pkcs11-tool --module \"$(" + base::ShellQuote(tolvane()) + " pkcs11 --json | jq -r .data.path)\" -L");
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  EXPECT_THAT(r.Stdout, HasSubstr("token label        : file"));
  // The printed lines run as they stand.
  std::string text = configText("pkcs11-tool");
  auto objs = sh(std::string(base::TrimSuffix(text.substr(text.find('\n') + 1), "   # list objects\n")));
  ASSERT_EQ(objs.ExitCode, 0) << text << objs.Stderr;
  EXPECT_THAT(objs.Stdout, HasSubstr("label:      rsa"));
}

TEST_F(Pkcs11Config, SshAgentLoadsTheKeysWithThePrintedLines) {
  if (RequireProgram("ssh-keygen", "openssh-client").empty() || RequireProgram("ssh-agent", "openssh-client").empty())
    return;
  auto d = testing::Run({"ssh-keygen", "-D", in.module});
  ASSERT_EQ(d.ExitCode, 0) << d.Stderr;
  EXPECT_THAT(d.Stdout, HasSubstr("ecdsa-sha2-nistp256 AAAA"));

  std::string text = configText("ssh");
  EXPECT_THAT(text, HasSubstr("    PKCS11Provider " + in.module + "\n"));
  // The build folder is outside ssh-agent's allow-list: the text says how to start it.
  EXPECT_THAT(text, HasSubstr("ssh-agent loads PKCS#11 providers only from /usr/lib*/* and /usr/local/lib*/*"));
  std::string agentLine = text.substr(text.find("start the agent with: ") + 22);
  agentLine = firstLine(agentLine);
  std::string sock = in.dir.File("agent.sock");
  WriteText(in.dir.File("askpass"), "#!/bin/sh\necho\n", 0700);
  RunOptions o;
  o.Env = {{"SSH_ASKPASS", in.dir.File("askpass")}, {"SSH_ASKPASS_REQUIRE", "force"}, {"DISPLAY", ":0"}};
  auto r = sh(agentLine + " -a " + sock + " -D & pid=$!; export SSH_AUTH_SOCK=" + sock +
                  "; for i in $(seq 150); do [ -S " + sock + " ] && break; sleep 0.2; done; " +
                  firstLine(text) + " && ssh-add -L; rc=$?; kill $pid; exit $rc",
              o);
  ASSERT_EQ(r.ExitCode, 0) << text << r.Stdout << r.Stderr;
  EXPECT_THAT(r.Stdout, HasSubstr("ecdsa-sha2-nistp256 AAAA"));
  EXPECT_THAT(r.Stdout, HasSubstr("ssh-rsa AAAA"));
}

TEST_F(Pkcs11Config, NssRegistersTheModuleAndListsTheCertificates) {
  if (RequireProgram("modutil", "libnss3-tools").empty() || RequireProgram("certutil", "libnss3-tools").empty())
    return;
  std::string text = configText("firefox");
  std::string line = firstLine(text);
  ASSERT_TRUE(line.starts_with("# modutil ")) << text;
  line = base::ReplaceAll(line.substr(2), "<profile>", "test");
  std::string db = in.dir.File("mozilla/.mozilla/firefox/test");
  ASSERT_EQ(testing::Run({"mkdir", "-p", db}).ExitCode, 0);
  ASSERT_EQ(testing::Run({"certutil", "-N", "-d", "sql:" + db, "--empty-password"}).ExitCode, 0);
  RunOptions o;
  o.Env = {{"HOME", in.dir.File("mozilla")}};
  o.Stdin = "\n";  // modutil's "press Enter to continue"
  auto add = sh(line, o);
  ASSERT_EQ(add.ExitCode, 0) << line << add.Stdout << add.Stderr;
  EXPECT_THAT(add.Stdout, HasSubstr("Module \"tolvane\" added to database."));
  auto list = testing::Run({"certutil", "-L", "-h", "all", "-d", "sql:" + db});
  ASSERT_EQ(list.ExitCode, 0) << list.Stderr;
  EXPECT_THAT(list.Stdout, HasSubstr("file:rsa"));
  EXPECT_THAT(list.Stdout, HasSubstr("file:ec"));
}

TEST_F(Pkcs11Config, JarsignerSignsWithThePrintedConfiguration) {
  if (RequireProgram("jarsigner", "default-jdk-headless").empty() ||
      RequireProgram("keytool", "default-jdk-headless").empty() || RequireProgram("jar", "default-jdk-headless").empty())
    return;
  std::string text = configText("jarsigner");
  EXPECT_THAT(text, HasSubstr("library = " + in.module + "\n"));
  WriteText(in.dir.File("pkcs11.cfg"), text);
  RunOptions o;
  o.Dir = in.dir.path();
  o.Timeout = std::chrono::seconds(120);
  auto list = testing::Run({"keytool", "-list", "-keystore", "NONE", "-storetype", "PKCS11", "-providerClass",
                   "sun.security.pkcs11.SunPKCS11", "-providerArg", "pkcs11.cfg", "-storepass", "unused"},
                  o);
  ASSERT_EQ(list.ExitCode, 0) << list.Stdout << list.Stderr;
  EXPECT_THAT(list.Stdout, HasSubstr("rsa, PrivateKeyEntry"));
  WriteText(in.dir.File("a.txt"), "signed through the module\n");
  ASSERT_EQ(testing::Run({"jar", "cf", "app.jar", "a.txt"}, o).ExitCode, 0);
  // The command of the text's comment, with its placeholder filled and the PIN prompt answered.
  std::string cmd;
  for (const std::string& l : base::Split(text, "\n")) {
    if (l.starts_with("#   ") || l.starts_with("#     ")) cmd += std::string(base::TrimSuffix(std::string_view(l).substr(1), "\\"));
  }
  cmd = base::ReplaceAll(cmd, "<key-label>", "rsa");
  o.Stdin = "unused\n";
  auto sign = sh(cmd, o);
  ASSERT_EQ(sign.ExitCode, 0) << cmd << "\n" << sign.Stdout << sign.Stderr;
  auto verify = testing::Run({"jarsigner", "-verify", "app.jar"}, o);
  EXPECT_EQ(verify.ExitCode, 0) << verify.Stderr;
  EXPECT_THAT(verify.Stdout, HasSubstr("jar verified."));
}

TEST_F(Pkcs11Config, OpenSSLSignsThroughTheEngineConfiguration) {
  std::string text = configText("openssl");
  // The engine the text names is the one Debian's package installs.
  std::string engine = text.substr(text.find("dynamic_path = ") + 15);
  engine = firstLine(engine);
  if (!std::ifstream(engine)) {
    ADD_FAILURE() << "the OpenSSL pkcs11 engine " << engine << " is missing: install libengine-pkcs11-openssl";
    return;
  }
  EXPECT_THAT(text, HasSubstr("openssl_conf = openssl_init\n"));
  WriteText(in.dir.File("tolvane-openssl.cnf"), text);
  WriteText(in.dir.File("data"), "a digest to sign");
  ASSERT_EQ(testing::Run({"openssl", "dgst", "-sha256", "-binary", "-out", in.dir.File("digest.bin"), in.dir.File("data")})
                .ExitCode,
            0);
  for (const std::string key : {"ec", "rsa"}) {
    RunOptions o;
    o.Env = {{"OPENSSL_CONF", in.dir.File("tolvane-openssl.cnf")}};
    std::string sig = in.dir.File(key + ".sig");
    auto s = testing::Run({"openssl", "pkeyutl", "-engine", "pkcs11", "-keyform", "engine", "-inkey",
                  "pkcs11:object=" + key + ";type=private", "-sign", "-pkeyopt", "digest:sha256", "-in",
                  in.dir.File("digest.bin"), "-out", sig},
                 o);
    ASSERT_EQ(s.ExitCode, 0) << s.Stderr;
    auto v = testing::Run({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", in.dir.File(key + ".pub"), "-pkeyopt",
                  "digest:sha256", "-in", in.dir.File("digest.bin"), "-sigfile", sig});
    EXPECT_EQ(v.ExitCode, 0) << key << v.Stdout << v.Stderr;
    EXPECT_THAT(v.Stdout, HasSubstr("Signature Verified Successfully"));
  }
}

TEST_F(Pkcs11Config, AModuleThatCrashesEndsOnlyTheSelfTestWorker) {
  if (RequireProgram("cc", "gcc").empty()) return;
  WriteText(in.dir.File("crash.c"), "int C_GetFunctionList(void **p) { (void)p; __builtin_trap(); return 0; }\n");
  auto cc = testing::Run({"cc", "-shared", "-fPIC", "-o", in.dir.File("crash.so"), in.dir.File("crash.c")});
  ASSERT_EQ(cc.ExitCode, 0) << cc.Stderr;
  in.env.Set("TOLVANE_PKCS11_LIB", in.dir.File("crash.so"));
  RunOptions o;
  o.Dir = in.dir.path();  // where a core file would go
  auto r = runTolvane({"pkcs11", "validate", "--test", "--json"}, o);
  // The daemon's keys were checked, the self-test's crash is reported, and the
  // command itself ended normally with its envelope, failed: the module that
  // hosts load was never shown to work.
  EXPECT_EQ(r.ExitCode, 1) << r.Stdout << r.Stderr;
  EXPECT_THAT(r.Stderr, HasSubstr("module test: worker failed: exit status"));
  base::Json env = envelope(r);
  EXPECT_THAT(env["data"]["moduleTestError"].get<std::string>(), HasSubstr("worker failed"));
  ASSERT_EQ(env["data"]["slots"].size(), 1u);
  EXPECT_EQ(env["data"]["slots"][0]["keys"].size(), 2u);
  for (const auto& k : env["data"]["slots"][0]["keys"]) EXPECT_EQ(k["verifyOk"], true) << k.dump();
}

// ---------------------------------------------------------------------------

TEST(Pkcs11Texts, PathsAreQuotedForTheShellAndTheirFiles) {
  ScopedHome home;
  ScopedEnv env("NO_COLOR", "1");
  // Blanks, a dollar, backquotes, a backslash and both quotes.
  const std::string path = "/opt/my tools/$HOME `id` a\\b \"q\" it's/libtolvane-pkcs11.so";
  env.Set("TOLVANE_PKCS11_LIB", path);
  for (const std::string app : {"ssh", "pkcs11-tool"}) {
    std::string line = firstLine(configText(app));
    std::string prefix = app == "ssh" ? "ssh-add -s " : "pkcs11-tool --module ";
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    std::string arg = line.substr(prefix.size());
    if (app == "pkcs11-tool") arg = arg.substr(0, arg.rfind(" -L"));
    // The shell hands the program the path itself.
    auto echo = sh("printf '%s' " + arg);
    EXPECT_EQ(echo.Stdout, path) << app << ": " << line;
  }
  std::string fx = firstLine(configText("firefox"));
  auto echo = sh("set -- " + fx.substr(fx.find(" -libfile ") + 10) + "; printf '%s' \"$1\"");
  EXPECT_EQ(echo.Stdout, path) << fx;
  // pkcs11.cfg and ssh_config take double quotes with escaped double quotes.
  EXPECT_THAT(configText("jarsigner"),
              HasSubstr("library = \"/opt/my tools/$HOME `id` a/b \\\"q\\\" it's/libtolvane-pkcs11.so\"\n"));
  EXPECT_THAT(configText("ssh"), HasSubstr("PKCS11Provider \"/opt/my tools/$HOME `id` a\\b \\\"q\\\" it's/"));
  // OpenSSL's configuration parser would expand "$" and cut at "#": escaped.
  EXPECT_THAT(configText("openssl"),
              HasSubstr("MODULE_PATH = /opt/my tools/\\$HOME `id` a\\\\b \\\"q\\\" it\\'s/libtolvane-pkcs11.so\n"));
}

TEST(Pkcs11Texts, StatusErrorsAndCompletion) {
  ScopedHome home;
  ScopedEnv env("NO_COLOR", "1");
  env.Set("TOLVANE_PKCS11_LIB", "/nonexistent/libtolvane-pkcs11.so");
  auto status = runTolvane({"pkcs11"});
  EXPECT_EQ(status.ExitCode, 0) << status.Stderr;
  EXPECT_THAT(status.Stderr, HasSubstr("PKCS#11 module not installed"));
  EXPECT_THAT(status.Stdout, HasSubstr("expected       /nonexistent/libtolvane-pkcs11.so"));
  EXPECT_THAT(status.Stdout, HasSubstr("build with: cmake --build build --target tolvane_pkcs11"));
  auto js = runTolvane({"pkcs11", "--json"});
  EXPECT_EQ(js.ExitCode, 0);
  base::Json env1 = envelope(js);
  EXPECT_EQ(env1["data"]["installed"], false);
  EXPECT_EQ(env1["data"]["path"], "/nonexistent/libtolvane-pkcs11.so");

  auto missing = runTolvane({"pkcs11", "validate", "--json"});
  EXPECT_EQ(missing.ExitCode, 4) << missing.Stdout;
  EXPECT_THAT(missing.Stderr, HasSubstr("Library not found: /nonexistent/libtolvane-pkcs11.so"));
  EXPECT_THAT(missing.Stderr, HasSubstr("Build it with: cmake --build build --target tolvane_pkcs11"));
  EXPECT_EQ(envelope(missing)["error"]["code"], "NOT_FOUND");

  auto noApp = runTolvane({"pkcs11", "config", "--yes"});
  EXPECT_EQ(noApp.ExitCode, 1);
  EXPECT_THAT(noApp.Stderr, HasSubstr("--app is required (jarsigner, firefox, openssl, ssh, pkcs11-tool)"));
  auto capital = runTolvane({"pkcs11", "config", "--app", "Jarsigner"});
  EXPECT_EQ(capital.ExitCode, 1);
  EXPECT_THAT(capital.Stderr, HasSubstr("unknown app \"Jarsigner\""));
  // Under --json the configuration is the envelope's data, not text beside it.
  auto quiet = runTolvane({"pkcs11", "config", "--app", "ssh", "--json"});
  EXPECT_EQ(quiet.ExitCode, 0);
  auto envelope = base::ParseJSON(quiet.Stdout);
  ASSERT_TRUE(envelope) << quiet.Stdout;
  EXPECT_EQ((*envelope)["data"]["app"], "ssh");
  EXPECT_THAT((*envelope)["data"].value("config", ""), HasSubstr("ssh-add -s "));

  // Inside ssh-agent's allow-list the text has no remark about it.
  for (const std::string allowed : {"/usr/lib/x86_64-linux-gnu/libtolvane-pkcs11.so", "/usr/local/lib64/p.so", "/usr/libexec/p.so"}) {
    env.Set("TOLVANE_PKCS11_LIB", allowed);
    EXPECT_THAT(configText("ssh"), Not(HasSubstr("ssh-agent loads"))) << allowed;
  }
  env.Set("TOLVANE_PKCS11_LIB", "/opt/x/p.so");
  EXPECT_THAT(configText("ssh"), HasSubstr("ssh-agent -P /opt/x/p.so\n"));

  auto comp = runTolvane({"__complete", "pkcs11", "config", "--app", ""});
  EXPECT_EQ(comp.ExitCode, 0) << comp.Stderr;
  EXPECT_EQ(comp.Stdout,
            "jarsigner\tPKCS#11 provider configuration file\nfirefox\tRegister module with modutil or Firefox UI\n"
            "openssl\tEngine configuration\nssh\tssh-agent integration\npkcs11-tool\tOpenSC testing tool\n:4\n");
}

// ---------------------------------------------------------------------------

class Pkcs11Validate : public ::testing::Test {
 protected:
  ModuleInstall in;
  std::optional<FakeZolhsm> fake;
  void SetUp() override {
    in.env.Set("NO_COLOR", "1");
    in.env.Set("SSL_CERT_FILE", std::nullopt);
    in.env.Set("SSL_CERT_DIR", std::nullopt);
    in.env.Set("TOLVANE_PKCS11_LIB", std::nullopt);
    if (RequireProgram("openssl", "openssl").empty() || RequireProgram("softhsm2-util", "softhsm2").empty())
      GTEST_SKIP();
    in.AddFileKeyring();
    for (auto [label, alg] : {std::pair{"mldsa", "ML-DSA65"}, std::pair{"slh", "SLH-DSA-SHA2-128f"},
                              std::pair{"ed", "ed25519"}}) {
      auto g = runTolvane({"generate", "-n", "files", "-a", alg, "-l", label, "--yes"});
      ASSERT_EQ(g.ExitCode, 0) << g.Stderr;
    }
    in.AddTokenKeyring("8214-pin");
    fake.emplace(FakeZolhsm::Options{.HTTPS = false, .Dir = in.dir.File("fake")});
    fake->AddAPIKey("remote-key-77");
    WriteText(in.home + "/keyrings/remote.json",
              "{\"name\":\"remote\",\"type\":\"zolhsm\",\"host\":\"" + fake->URL() +
                  "\",\"authMethod\":\"apikey\",\"token\":\"remote-key-77\"}",
              0600);
  }

  // Label -> the key's JSON over every slot of a validate envelope.
  static std::map<std::string, base::Json> keysOf(const base::Json& env) {
    std::map<std::string, base::Json> keys;
    for (const auto& s : env["data"]["slots"]) {
      EXPECT_FALSE(s.contains("error")) << s.dump();
      if (s["keys"].is_null()) continue;
      for (const auto& k : s["keys"]) keys[s["name"].get<std::string>() + "/" + k["label"].get<std::string>()] = k;
    }
    return keys;
  }
};

TEST_F(Pkcs11Validate, EveryKeySignsAndVerifiesThroughTheDaemonAndTheFallback) {
  RunOptions o;
  o.Timeout = std::chrono::seconds(120);
  auto r = runTolvane({"pkcs11", "validate", "--test", "--json"}, o);
  EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  base::Json env = envelope(r);
  EXPECT_TRUE(env["error"].is_null()) << env.dump(2);
  EXPECT_EQ(env["data"]["via"], "daemon");
  ASSERT_EQ(env["data"]["slots"].size(), 3u) << env.dump(2);
  auto keys = keysOf(env);
  std::set<std::string> labels;
  for (auto& [name, k] : keys) {
    labels.insert(k["label"].get<std::string>());
    EXPECT_EQ(k["signOk"], true) << name << k.dump();
    EXPECT_EQ(k["verifyOk"], true) << name << k.dump();
  }
  EXPECT_EQ(keys["file/mldsa"]["mechanism"], "CKM_ML_DSA");
  EXPECT_EQ(keys["file/slh"]["mechanism"], "CKM_SLH_DSA");
  EXPECT_EQ(keys["file/ec"]["mechanism"], "CKM_ECDSA");
  EXPECT_TRUE(keys.count("pkcs11/token rsa")) << env.dump(2);
  EXPECT_EQ(keys["zolhsm/ML-DSA key"]["mechanism"], "CKM_ML_DSA") << env.dump(2);
  // The module self-test ran in its worker and checked the same keys.
  ASSERT_TRUE(env["data"]["moduleTest"].is_array()) << env.dump(2);
  size_t decrypted = 0;
  for (const auto& m : env["data"]["moduleTest"]) {
    if (m.contains("signOk")) {
      EXPECT_EQ(m["verifyOk"], true) << m.dump();
    }
    if (m.contains("decOk")) decrypted += m["decOk"] == true ? 1 : 0;
  }
  EXPECT_GE(env["data"]["moduleTest"].size(), labels.size());
  EXPECT_GE(decrypted, 2u) << "the file and the token RSA keys decrypt";
  EXPECT_THAT(r.Stdout, Not(HasSubstr("remote-key-77")));

  auto human = runTolvane({"pkcs11", "validate", "--test"}, o);
  EXPECT_EQ(human.ExitCode, 0) << human.Stderr;
  EXPECT_THAT(human.Stdout, HasSubstr("✓ sign+verify mldsa  3309-byte signature"));
  EXPECT_THAT(human.Stdout, HasSubstr("✓ encrypt+decrypt rsa"));

  // Daemon unreachable: the keyrings are checked by the worker, with the same keys.
  in.StopDaemon();
  WriteText(in.dir.File("no-run"), "");
  o.Env = {{"XDG_RUNTIME_DIR", in.dir.File("no-run")}};
  auto fb = runTolvane({"pkcs11", "validate", "--test", "--json"}, o);
  // The loaded module has no pipe either: its test fails, and so does the run.
  EXPECT_EQ(fb.ExitCode, 1) << fb.Stdout << fb.Stderr;
  EXPECT_THAT(fb.Stdout, HasSubstr("the module test failed")) << fb.Stdout;
  EXPECT_THAT(fb.Stdout, HasSubstr("the pipe folder " + in.dir.File("no-run") + "/tolvane cannot be used")) << fb.Stdout;
  EXPECT_THAT(fb.Stderr, HasSubstr("Falling back to keyring-based validation"));
  base::Json fenv = envelope(fb);
  EXPECT_EQ(fenv["data"]["via"], "keyrings");
  std::set<std::string> fallbackLabels;
  for (auto& [name, k] : keysOf(fenv)) {
    fallbackLabels.insert(k["label"].get<std::string>());
    EXPECT_EQ(k["signOk"], true) << name << k.dump();
    EXPECT_EQ(k["verifyOk"], true) << name << k.dump();
  }
  EXPECT_EQ(fallbackLabels, labels);

}

TEST_F(Pkcs11Validate, AFailedSignatureFailsTheRun) {
  FakeZolhsm::Fault f;
  f.Times = -1;
  f.Error = "signing refused";
  fake->Inject("/zolhsm/api/sign", f);
  RunOptions o;
  o.Timeout = std::chrono::seconds(120);
  auto r = runTolvane({"pkcs11", "validate", "--test", "--json"}, o);
  EXPECT_EQ(r.ExitCode, 1) << r.Stdout << r.Stderr;
  base::Json env = envelope(r);
  EXPECT_EQ(env["error"]["code"], "ERROR");
  EXPECT_THAT(env["error"]["message"].get<std::string>(), HasSubstr("PKCS#11 validation failed"));
  // The results are there all the same.
  bool sawFailure = false;
  for (const auto& s : env["data"]["slots"]) {
    if (s["name"] != "zolhsm" || s["keys"].is_null()) continue;
    for (const auto& k : s["keys"]) sawFailure |= k["signOk"] == false;
  }
  EXPECT_TRUE(sawFailure) << env.dump(2);
}

TEST_F(Pkcs11Config, KeyringChangesReachTheRunningDaemon) {
  // A second keyring, then the daemon started by a host, serving both.
  std::string more = in.dir.File("more");
  ::mkdir(more.c_str(), 0700);
  auto add = runTolvane({"keyring", "add", "--type", "file", "--path", more, "--name", "more"});
  ASSERT_EQ(add.ExitCode, 0) << add.Stderr;
  auto before = in.Tool({"-L"});
  ASSERT_EQ(before.ExitCode, 0) << before.Stderr;
  auto slots = [](const std::string& listing) {
    size_t n = 0;
    for (size_t at = listing.find("\nSlot "); at != std::string::npos; at = listing.find("\nSlot ", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(slots(before.Stdout), 2u) << before.Stdout;
  pid_t daemon = in.DaemonPid();
  ASSERT_GT(daemon, 0);

  auto rm = runTolvane({"keyring", "rm", "--keyring", "more", "--yes"});
  ASSERT_EQ(rm.ExitCode, 0) << rm.Stderr;
  auto after = in.Tool({"-L"});
  ASSERT_EQ(after.ExitCode, 0) << after.Stderr;
  EXPECT_EQ(slots(after.Stdout), 1u) << after.Stdout;
  // The slot left is the keyring that is left: its keys are there.
  auto objects = in.Tool({"-O", "--slot-index", "0"});
  EXPECT_THAT(objects.Stdout, HasSubstr("rsa")) << objects.Stdout;
  auto v = runTolvane({"pkcs11", "validate", "--json"});
  EXPECT_EQ(v.ExitCode, 0) << v.Stderr;
  base::Json env = envelope(v);
  ASSERT_EQ(env["data"]["slots"].size(), 1u) << v.Stdout;

  // A keyring added while a daemon runs is offered at once.
  auto again = runTolvane({"keyring", "add", "--type", "file", "--path", more, "--name", "later"});
  ASSERT_EQ(again.ExitCode, 0) << again.Stderr;
  auto added = in.Tool({"-L"});
  EXPECT_EQ(slots(added.Stdout), 2u) << added.Stdout;
}

TEST_F(Pkcs11Config, ModuleTestThatFailsFailsTheValidationWithItsReason) {
  // A pipe folder other users may enter: the module will not use it.
  std::string dir = in.run + "/tolvane";
  ::mkdir(dir.c_str(), 0700);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  auto r = runTolvane({"pkcs11", "validate", "--test", "--json"});
  ::chmod(dir.c_str(), 0700);
  EXPECT_EQ(r.ExitCode, 1) << r.Stdout << r.Stderr;
  base::Json env = envelope(r);
  EXPECT_EQ(env["error"]["code"], "ERROR");
  std::string msg = env["error"]["message"].get<std::string>();
  EXPECT_THAT(msg, HasSubstr("PKCS#11 validation failed"));
  EXPECT_THAT(msg, HasSubstr("the pipe folder " + dir + " is open to other users")) << msg;
  EXPECT_THAT(r.Stderr, HasSubstr(dir)) << r.Stderr;
}

}  // namespace
}  // namespace tolvane::testing
