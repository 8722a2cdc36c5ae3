#include "cli/core/cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "base/file.h"
#include "config/config.h"
#include "crypto/der/der.h"
#include "crypto/x509.h"
#include "internal/http/httputil.h"
#include "keyring/file/keyfiles.h"
#include "keyring/keyring.h"
#include "keyring/pkcs11/pkcs11.h"
#include "signing/cms/cms.h"
#include "signing/cms/test_util.h"
#include "signing/signing.h"
#include "signing/spc/spc.h"
#include "signing/timestamp/timestamp.h"
#include "support/fdcapture.h"
#include "support/softhsm.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::IsOk;
using tolvane::testing::StatusIs;

namespace tolvane::cli {

// Records of later command groups, as their files would add them; the
// framework's rules and record settings find them through their slots.
TOLVANE_CLI_COMMANDS(zz_test_records) {
  auto noop = [](Command&, const std::vector<std::string>&) -> base::Status { return {}; };
  auto& tui = root.AddCommand("tui", "Terminal interface");
  tui.Run = noop;
  run.tuiCmd = &tui;
  auto& mcp = root.AddCommand("mcp", "MCP server");
  mcp.Run = noop;
  run.mcpCmd = &mcp;
  auto& trace = root.AddCommand("trace", "Trace");
  trace.Run = noop;
  run.traceCmd = &trace;
  auto& clear = trace.AddCommand("clear", "Clear the trace");
  clear.Run = noop;
  run.traceClearCmd = &clear;
  // Under the keyring group of the linked command files, when there is one.
  Command* group = root.FindChild("keyring");
  auto& keyring = group ? *group : root.AddCommand("keyring", "Keyrings");
  auto& use = keyring.AddCommand("use [name]", "Use a keyring");
  use.Run = noop;
  run.keyringUseCmd = &use;
  auto& keys = root.AddCommand("keys", "Keys");
  keys.Run = noop;
  auto& ksp = root.AddCommand("ksp", "Key storage provider");
  auto& reg = ksp.AddCommand("register-provider", "Register");
  reg.Hidden = true;
  reg.Run = noop;
  run.kspRegisterProviderCmd = &reg;
  auto& daemon = root.AddCommand("pkcs11", "PKCS#11").AddCommand("daemon", "Serve");
  daemon.Run = noop;
  root.FindChild("pkcs11")->AddCommand("_validate-worker", "Worker").Run = noop;
  auto& data = root.AddCommand("data", "Adds two values");
  data.Run = [](Command& cmd, const std::vector<std::string>& args) -> base::Status {
    CliRun& run = runOf(cmd);
    printJSON(run, base::Json("first <a> & b"));
    printJSON(run, base::SortedObject(std::map<std::string, int>{{"z", 1}, {"a", 2}}));
    if (!args.empty()) return base::Fail(std::string(args[0]));
    return {};
  };
  run.driverInstallers["test"] = [](const std::string&) -> base::Status { return {}; };
}

namespace {

using testing::FdCapture;

struct Outcome {
  base::Status st;
  std::string out, err;
};

Outcome execute(std::vector<std::string> args) {
  CliRun run;
  FdCapture out(STDOUT_FILENO), err(STDERR_FILENO);
  Outcome r;
  r.st = Execute(run, args);
  r.out = out.Stop();
  r.err = err.Stop();
  return r;
}

class CliTest : public ::testing::Test {
 protected:
  tolvane::testing::ScopedHome home;
  CliRun run;
};

TEST(Classify, OnePerStepInOrderWithItsExitCode) {
  namespace kr = keyring;
  base::Error coded = NewCodedError(kCodeNothingDone, "needs --yes");
  auto badCert = crypto::ParseCertificate(base::ToBytes("not a certificate"));
  ASSERT_FALSE(badCert);
  ASSERT_NE(badCert.error().Message().find("x509:"), std::string::npos);
  // A real CMS signature checked against other content.
  auto id = signing::cms::testutil::makeIdentity("P-256");
  auto sd = signing::cms::NewSignedData(base::ToBytes("signed"));
  sd.AddSigner(id.cert.get(), id.signer.get());
  sd.SetDetached(true);
  auto cmsDER = sd.Finish();
  ASSERT_TRUE(cmsDER);
  auto mismatch = signing::cms::VerifyDetached(*cmsDER, base::ToBytes("other"));
  ASSERT_FALSE(mismatch);
  // A refused connection of the real HTTPS client.
  auto client = kr::zolhsm::NewHTTPClient(std::shared_ptr<const config::TrustStore>(), nullptr);
  kr::zolhsm::Request req;
  req.URL = "http://127.0.0.1:1/";
  auto refused = client->Do(base::Context::Background(), req);
  ASSERT_FALSE(refused);

  struct Case {
    const char* what;
    base::Error err;
    std::string_view want;
    int exit;
  };
  const Case cases[] = {
      {"coded error inside a wrapping text", base::Errorf("zolhsm: unauthorized (401): %w", coded), kCodeNothingDone, 8},
      {"parser usage error", command::NewUsageError("flag needs an argument: --key"), kCodeUsage, 2},
      {"secrets not persisted", base::Errorf("save: %w", config::ErrSecretsNotPersisted), kCodeUsage, 2},
      {"key not found beats a 401 text", base::Errorf("unauthorized (401): %w", kr::ErrKeyNotFound), kCodeNotFound, 4},
      {"file does not exist", base::Errorf("open x: %w", base::ErrNotExist), kCodeNotFound, 4},
      {"not authenticated", base::Errorf("zolhsm: %w", kr::ErrNotAuthenticated), kCodeAuth, 3},
      {"unsupported operation", base::Errorf("file: %w", kr::ErrUnsupported), kCodeUnsupported, 9},
      {"not exportable", base::Errorf("export: %w", kr::ErrNotExportable), kCodeUnsupported, 9},
      {"unsupported input", base::Errorf("pe: %w", signing::ErrUnsupportedInput), kCodeUnsupported, 9},
      {"invalid signature", base::Errorf("verify: %w", kr::ErrInvalidSignature), kCodeInvalidSignature, 6},
      {"invalid key", base::Errorf("k: %w", kr::ErrInvalidKey), kCodeUsage, 2},
      {"not configured", base::Errorf("k: %w", kr::ErrNotConfigured), kCodeUsage, 2},
      {"format unknown", base::Errorf("f: %w", signing::ErrFormatUnknown), kCodeUsage, 2},
      {"already signed", base::Errorf("f: %w", signing::ErrAlreadySigned), kCodeUsage, 2},
      {"not signed", base::Errorf("f: %w", signing::ErrNotSigned), kCodeUsage, 2},
      {"refused connection", refused.error(), kCodeNetwork, 5},
      {"TLS refusal whose text says access denied",
       base::Error::From(kr::zolhsm::RequestError("GET", "https://h/", 0, false,
                                                  base::Error("x509: certificate verify failed: access denied"))),
       kCodeNetwork, 5},
      {"local certificate parse error (\"x509:\")", base::Errorf("load cert: %w", badCert.error()), kCodeError, 1},
      {"CMS content mismatch", mismatch.error(), kCodeInvalidSignature, 6},
      {"signer certificate missing from the signature",
       base::Errorf("verify: %w",
                    base::Error("cms verify: signer certificate not found in signature", {crypto::ErrInvalidSignature})),
       kCodeInvalidSignature, 6},
      {"keyring not found", base::Error("keyring \"x\" not found", {config::ErrKeyringNotFound}), kCodeNotFound, 4},
      {"time-stamp server HTTP error",
       base::Errorf("sign: %w", base::Error("timestamp: TSA returned status 500", {signing::timestamp::ErrTSAStatus})),
       kCodeNetwork, 5},
      {"format mismatch", base::Errorf("pdf: a.exe: %w", signing::ErrFormatMismatch), kCodeUsage, 2},
      {"deadline passed", base::Errorf("pkcs11 daemon: %w", base::ErrDeadlineExceeded), kCodeNetwork, 5},
      // Words alone decide nothing.
      {"corrupt package whose text says does not exist",
       base::Errorf("msi: a.msi: %w", base::Error("msi: directory entry 3 is linked twice or does not exist")),
       kCodeError, 1},
      {"text of a 401 alone", base::Error("zolhsm: unauthorized (401)"), kCodeError, 1},
      {"text of a refused connection alone", base::Error("dial tcp: Connection Refused"), kCodeError, 1},
      {"text of a failed verification alone", base::Error("RSA verification failed"), kCodeError, 1},
      {"text of unsupported alone", base::Error("key kind not supported"), kCodeError, 1},
      {"nothing matches", base::Error("disk on fire"), kCodeError, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify(c.err), c.want) << c.what << ": " << c.err.Message();
    EXPECT_EQ(ExitCode(c.err), c.exit) << c.what;
  }
  EXPECT_EQ(classify(base::Status{}), kCodeError);
  EXPECT_EQ(ExitCode(base::Status{}), 0);
  EXPECT_EQ(ExitCode(NewCodedError("NO_SUCH_CLASS", "x")), 1);
}

// Errors our own code makes from its own words carry their class by identity,
// and keep those words as they were.
TEST(Classify, RealErrorsOfOurOwnCodeKeepTheirTextAndClass) {
  auto encryptedPEM = keyring::file::decodePEM(base::ToBytes(
      "-----BEGIN PRIVATE KEY-----\n"
      "Proc-Type: 4,ENCRYPTED\n"
      "DEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n"
      "\n"
      "AAAA\n"
      "-----END PRIVATE KEY-----\n"));
  ASSERT_FALSE(encryptedPEM);
  auto digestAlg = signing::spc::AuthenticodeDigestHash(crypto::der::OID{1, 2, 3, 4});
  ASSERT_FALSE(digestAlg);
  tolvane::testing::SoftHSM hsm;
  ASSERT_TRUE(hsm.InitToken("present", "1234"));
  keyring::pkcs11::Config cfg;
  cfg.LibraryPath = hsm.Module();
  cfg.TokenLabel = "absent";
  auto noToken = keyring::pkcs11::New(cfg);
  ASSERT_FALSE(noToken);
  // The tokens that are there are named (their serials differ from run to run).
  const std::string noTokenText = noToken.error().Message();
  EXPECT_TRUE(noTokenText.starts_with("pkcs11: token \"absent\" not found (tokens present: \"present\" (serial "))
      << noTokenText;

  struct Case {
    const char* what;
    base::Error err;
    std::string_view text;
    std::string_view want;
    int exit;
  };
  const Case cases[] = {
      {"encrypted key block in the file keyring", encryptedPEM.error(),
       "pem decode: encrypted PRIVATE KEY blocks are not supported", kCodeUnsupported, 9},
      {"unknown Authenticode digest algorithm", digestAlg.error(), "unsupported Authenticode digest algorithm 1.2.3.4",
       kCodeUnsupported, 9},
      {"PKCS#11 token not there", noToken.error(), noTokenText, kCodeNotFound, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Message(), c.text) << c.what;
    EXPECT_EQ(classify(c.err), c.want) << c.what << ": " << c.err.Message();
    EXPECT_EQ(ExitCode(c.err), c.exit) << c.what;
  }
}

TEST(CodedErrors, TextsHintsAndCancellation) {
  EXPECT_EQ(NewCodedError(kCodeUsage, "bad", base::Error("cause")).Message(), "bad: cause");
  EXPECT_EQ(NewCodedError(kCodeUsage, "bad").Message(), "bad");
  EXPECT_EQ(NewCodedError(kCodeUsage, "", base::Error("cause")).Message(), "cause");
  EXPECT_EQ(NewCodedError(kCodeCancelled, "").Message(), "CANCELLED");
  EXPECT_EQ(codedErrorf(kCodeUsage, "%s does not support --json", "tolvane tui").Message(),
            "tolvane tui does not support --json");

  // wrapCoded gives the hints to the inner coded error and returns the outer one.
  base::Error inner = codedErrorf(kCodeAuth, "sign in first");
  base::Error outer = base::Errorf("open keyring: %w", inner);
  base::Error wrapped = wrapCoded(outer, {"tolvane keyring add"});
  EXPECT_TRUE(wrapped.SameAs(outer));
  EXPECT_EQ(hintFor(wrapped), (std::vector<std::string>{"tolvane keyring add"}));
  EXPECT_EQ(classify(wrapped), kCodeAuth);
  // Anything else gets a coded error of its class around it, printing as itself.
  base::Error plain = wrapCoded(base::Errorf("x: %w", keyring::ErrKeyNotFound), {"h"});
  ASSERT_NE(asCoded(plain), nullptr);
  EXPECT_EQ(asCoded(plain)->Code, kCodeNotFound);
  EXPECT_EQ(plain.Message(), "x: key not found");
  EXPECT_TRUE(plain.Is(keyring::ErrKeyNotFound));

  base::Error cancelled = base::Errorf("dialog: %w", errCancelled().error());
  EXPECT_TRUE(isCancelled(cancelled));
  EXPECT_TRUE(ignoreCancel(base::Fail(cancelled)));
  EXPECT_FALSE(ignoreCancel(base::Fail(std::string("other"))));
  EXPECT_EQ(errMessage(errCancelled().error()), "cancelled");
  EXPECT_EQ(errMessage(NewCodedError(kCodeCancelled, "")), "CANCELLED");

  auto save = wrapSaveConfigErr(base::Fail(config::ErrSecretsNotPersisted));
  ASSERT_FALSE(save);
  EXPECT_EQ(classify(save.error()), kCodeUsage);
  EXPECT_EQ(hintFor(save.error()).size(), 2u);
  auto other = wrapSaveConfigErr(base::Fail(std::string("disk full")));
  EXPECT_EQ(other.error().Message(), "save config: disk full");
}

TEST_F(CliTest, ErrorBlockWithHintsAndItsSilences) {
  base::Error err =
      base::Errorf("load: %w", withHint(codedErrorf(kCodeUsage, "unsafe"), {"chmod 700 <dir>", "chown me <dir>"}));
  FdCapture cap(STDERR_FILENO);
  PrintError(run, err);
  PrintError(run, errCancelled().error());
  run.jsonOutput = true;
  PrintError(run, err);
  printWarn("still warned");
  printError("still shown");
  printSuccess(run, "not under --json");
  EXPECT_EQ(cap.Stop(),
            "\n  ✗ Error: load: unsafe\n\n  Try:\n    chmod 700 <dir>\n    chown me <dir>\n"
            "  ⚠ still warned\n  ✗ still shown\n");
}

TEST_F(CliTest, SuccessLines) {
  FdCapture cap(STDOUT_FILENO);
  printSuccess(run, "signed");
  printSuccessItem(run, "bound");
  run.usedInteractivePrompt = false;
  printHint(run, {"sign", "", "f"});
  run.usedInteractivePrompt = true;
  printHint(run, {"sign", "", "f"});
  EXPECT_EQ(cap.Stop(),
            "\n  ✓ signed\n  ✓ bound\n\nTip: This action can be repeated non-interactively:\n  tolvane sign f\n");
}

TEST_F(CliTest, EnvelopeMembersInOrder) {
  run.commandPath = "tolvane keyring add";
  EXPECT_EQ(base::EncodeJSON(jsonEnvelope(run, {})), "{\n  \"schemaVersion\": 1,\n  \"command\": \"tolvane keyring add\"\n}");
  printJSON(run, base::Json("one"));
  EXPECT_EQ(jsonEnvelope(run, {})["data"], base::Json("one"));
  printJSON(run, base::Json(2));
  EXPECT_EQ(jsonEnvelope(run, {})["data"], base::Json::array({"one", 2}));
  base::Json env = jsonEnvelope(run, base::Fail(withHint(codedErrorf(kCodeUsage, "bad"), {"TOLVANE_HOME=<dir>"})));
  std::vector<std::string> keys;
  for (auto& [k, v] : env.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "command", "data", "error"}));
  EXPECT_EQ(base::EncodeJSON(env["error"]),
            "{\n  \"code\": \"USAGE\",\n  \"message\": \"bad\",\n  \"hint\": [\n    \"TOLVANE_HOME=\\u003cdir\\u003e\"\n  ]\n}");
  EXPECT_FALSE(jsonEnvelope(run, base::Fail(std::string("x")))["error"].contains("hint"));
}

TEST_F(CliTest, RulesOfThePreRunHook) {
  run.root();
  Command& root = run.root();
  auto path = [&](std::vector<std::string> names) {
    Command* c = &root;
    for (auto& n : names) c = c ? c->FindChild(n) : nullptr;
    return c;
  };
  markJSONUnsupported(run);
  EXPECT_FALSE(needsConfigCheck(run.configPathCmd));
  EXPECT_FALSE(needsConfigCheck(run.guiCmd));
  EXPECT_FALSE(needsConfigCheck(path({"help"})));
  EXPECT_FALSE(needsConfigCheck(path({"completion", "bash"})));
  EXPECT_FALSE(needsConfigCheck(path({"__complete"})));
  EXPECT_FALSE(needsConfigCheck(run.kspRegisterProviderCmd)) << "machine-wide";
  EXPECT_TRUE(needsConfigCheck(&root));
  EXPECT_TRUE(needsConfigCheck(path({"keys"})));

  for (Command* c : {run.tuiCmd, run.mcpCmd, run.traceCmd, run.traceClearCmd, path({"pkcs11", "daemon"}), path({"pkcs11", "_validate-worker"})}) {
    EXPECT_FALSE(needsTrustWarning(c)) << c->CommandPath();
  }
  EXPECT_TRUE(needsTrustWarning(path({"keys"})));
  EXPECT_FALSE(needsHomeWarning(run.tuiCmd));
  EXPECT_FALSE(needsHomeWarning(path({"__completeNoDesc"})));
  EXPECT_FALSE(needsHomeWarning(path({"pkcs11", "_validate-worker"})));
  EXPECT_TRUE(needsHomeWarning(path({"help"})));
  EXPECT_TRUE(needsHomeWarning(path({"pkcs11", "daemon"})));

  // The settings made on the records of the command files.
  for (Command* c : {run.guiCmd, run.mcpCmd, run.tuiCmd, path({"help"}), path({"completion"}), path({"completion", "zsh"})}) {
    EXPECT_EQ(c->Annotations["json"], "unsupported") << c->CommandPath();
  }
  EXPECT_EQ(run.kspRegisterProviderCmd->Annotations["machine-wide"], "true");
  EXPECT_TRUE(run.driverInstallers.contains("test"));
}

TEST_F(CliTest, JSONRefusedArgumentLimitAndTwoValues) {
  Outcome r = execute({"tui", "--json"});
  ASSERT_FALSE(r.st);
  EXPECT_EQ(r.st.error().Message(), "tolvane tui does not support --json");
  EXPECT_EQ(ExitCode(r.st), 2);
  auto env = base::ParseJSON(r.out);
  ASSERT_TRUE(env) << r.out;
  EXPECT_EQ((*env)["command"], "tolvane tui");
  EXPECT_EQ((*env)["error"]["code"], "USAGE");

  r = execute({"keyring", "use", "a", "b"});
  ASSERT_FALSE(r.st);
  EXPECT_EQ(classify(r.st), kCodeUsage);
  EXPECT_NE(r.st.error().Message().find("accepts "), std::string::npos) << r.st.error().Message();

  // Data added before a failure is written beside the error; one envelope only.
  r = execute({"--json", "data", "boom"});
  EXPECT_EQ(r.out,
            "{\n  \"schemaVersion\": 1,\n  \"command\": \"tolvane data\",\n  \"data\": [\n    \"first \\u003ca\\u003e "
            "\\u0026 b\",\n    {\n      \"a\": 2,\n      \"z\": 1\n    }\n  ],\n  \"error\": {\n    \"code\": \"ERROR\",\n"
            "    \"message\": \"boom\"\n  }\n}\n");
}

TEST_F(CliTest, UnsafeHomeIsUsageWithFixesExceptWhereTheCheckIsSkipped) {
  ASSERT_EQ(chmod(home.path().c_str(), 0777), 0);
  Outcome r = execute({"keys"});
  ASSERT_FALSE(r.st);
  EXPECT_EQ(classify(r.st), kCodeUsage);
  EXPECT_THAT(r.st, StatusIs(::testing::_, ::testing::HasSubstr("has an unsafe owner or permissions")));
  ASSERT_FALSE(hintFor(r.st.error()).empty());
  EXPECT_TRUE(hintFor(r.st.error())[0].starts_with("chmod ")) << hintFor(r.st.error())[0];
  for (auto args : {std::vector<std::string>{"configpath"}, {"ksp", "register-provider"}}) {
    r = execute(args);
    EXPECT_THAT(r.st, IsOk()) << args[0];
  }
  EXPECT_EQ(r.out, "");
  r = execute({"configpath"});
  EXPECT_EQ(r.out, home.path() + "\n");
  chmod(home.path().c_str(), 0700);
}

TEST(StartupModes, ChosenFromArgumentsBeforeTheEndOfOptions) {
  struct Case {
    std::vector<std::string> args;
    bool git, scd;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{"sign", "--verify"}, true, false},
           {{"--status-fd=2", "-bsau", "KEY"}, true, false},
           {{"--status-fd"}, true, false},
           {{"--status-f"}, false, false},
           {{"sign", "--", "--verify"}, false, false},
           {{"sign", "--", "-bsau"}, false, false},
           {{"sign", "--", "--multi-server"}, false, false},
           {{"--multi-server", "-bsau"}, true, true},
           {{"--multi-server"}, false, true},
       }) {
    auto scanned = modeArguments(c.args);
    EXPECT_EQ(isGitSigningInvocation(scanned), c.git) << ::testing::PrintToString(c.args);
    EXPECT_EQ(isSCDaemonInvocation(scanned), c.scd) << ::testing::PrintToString(c.args);
  }
}

TEST_F(CliTest, MainHandsGitModeItsArgumentsAndStreams) {
  std::vector<std::string> got;
  setGitSigningMode([&](const std::vector<std::string>& args, std::FILE* in, std::FILE* out) -> base::Status {
    got = args;
    EXPECT_EQ(in, stdin);
    EXPECT_EQ(out, stdout);
    return base::Fail(codedErrorf(kCodeAuth, "refused"));
  });
  const char* argv[] = {"tolvane", "sign", "--verify", "x"};
  FdCapture err(STDERR_FILENO);
  // Whatever the class, a failure of this mode exits 1.
  EXPECT_EQ(Main(4, const_cast<char**>(argv)), 1);
  EXPECT_EQ(got, (std::vector<std::string>{"sign", "--verify", "x"}));
  got.clear();
  const char* quoted[] = {"tolvane", "nosuch", "--", "--verify"};
  EXPECT_EQ(Main(4, const_cast<char**>(quoted)), 2);
  EXPECT_TRUE(got.empty());
  std::string e = err.Stop();
  EXPECT_NE(e.find("✗ Error: refused"), std::string::npos) << e;
  EXPECT_NE(e.find("unknown command \"nosuch\""), std::string::npos) << e;
  setGitSigningMode(nullptr);
}


// Two runs side by side: each owns its tree, its flags bind to its own values,
// and what one run parsed or collected is not seen by the other.
TEST(CliRunTest, EachRunOwnsItsTreeAndStartsFromTheDefaults) {
  tolvane::testing::ScopedHome home;
  CliRun first;
  CliRun second;
  Command* data = first.root().FindChild("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(&runOf(*data), &first);
  EXPECT_EQ(&runOf(*second.root().FindChild("data")), &second);

  FdCapture out(STDOUT_FILENO), err(STDERR_FILENO);
  base::Status st = Execute(first, {"--json", "data"});
  out.Stop();
  err.Stop();
  ASSERT_THAT(st, IsOk());
  EXPECT_TRUE(first.jsonOutput);
  EXPECT_EQ(first.jsonData.size(), 2u);
  EXPECT_EQ(first.commandPath, "tolvane data");
  EXPECT_FALSE(second.jsonOutput);
  EXPECT_TRUE(second.jsonData.empty());
  EXPECT_EQ(second.commandPath, "");
}

}  // namespace
}  // namespace tolvane::cli
