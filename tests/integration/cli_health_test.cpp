// The health command of the built program over a home with a file keyring
// (certificates made by openssl req -days 10 and -days 31), a SoftHSM2 token,
// a keyring whose module file does not exist, one whose folder went away, and
// one whose module never returns from C_Initialize.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "base/file.h"
#include "base/json.h"
#include "config/config.h"
#include "support/softhsm.h"
#include "support/support.h"

namespace tolvane {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using tolvane::testing::ReadText;
using tolvane::testing::RequireProgram;
using tolvane::testing::RunResult;

// The tests start the built executable as a child process, so the exit codes, stdout and stderr
// they check are the ones a shell would get.
std::string program() { return tolvane::testing::BuiltProgram("src/cmd/tolvane/tolvane"); }

// A PKCS#11 module whose C_Initialize sleeps for two minutes.
constexpr std::string_view kHangingModule = R"(#include <unistd.h>
typedef unsigned long CK_RV;
static CK_RV hang(void* args) { (void)args; sleep(120); return 0x30; }
static struct { unsigned char major, minor; void* fns[80]; } list = {2, 40, {(void*)hang}};
CK_RV C_GetFunctionList(void** out) { *out = &list; return 0; }
)";

// Keyrings are written in process through the default store, while the command runs as a child
// with HOME set to `home.path()`. Both sides must resolve to the same directory, or the child
// would not see what `save()` wrote.
class CliHealth : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), program());
    tolvane::testing::RunOptions o;
    // Forty seconds lies above the 20 seconds the hanging-module test allows and below the two
    // minutes its module sleeps, so a command that waited for the module would be cut off and
    // reported as `TimedOut`.
    o.Timeout = std::chrono::seconds(40);
    o.Env["HOME"] = home.path();
    o.Env["NO_COLOR"] = "1";
    // The empty optional unsets the variable in the child, so a value from the developer's shell
    // cannot change how the command behaves.
    o.Env["TOLVANE_INTERACTIVE"] = std::nullopt;
    return tolvane::testing::Run(args, o);
  }

  // `fill` runs after the name and type are set and adds the fields that type needs, such as
  // `Path` for a file keyring or `LibraryPath` for a PKCS#11 one. The helper returns void because
  // gtest's ASSERT macros require it.
  void save(const std::string& name, const std::string& type, const std::function<void(config::KeyringConfig&)>& fill) {
    config::KeyringConfig k;
    k.Name = name;
    k.Type = type;
    fill(k);
    ASSERT_TRUE(config::DefaultStore().SaveKeyring(k)) << name;
  }

  // A file keyring holding one key whose self-signed certificate openssl made for `days`.
  void fileKeyring(const std::string& name, const std::vector<std::pair<std::string, int>>& certs) {
    // The folder is made before the loop, so an empty `certs` list still gives an existing, empty
    // folder and a saved keyring. The missing-folder test starts from that state.
    std::string dir = home.path() + "/" + name;
    ASSERT_TRUE(base::MkdirAll(dir, 0700));
    for (const auto& [label, days] : certs) {
      tolvane::testing::RunOptions o;
      // The `-keyout` and `-out` names below are relative, so openssl has to run inside the
      // keyring folder.
      o.Dir = dir;
      RunResult r = tolvane::testing::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                           "ec_paramgen_curve:P-256", "-nodes", "-keyout", label + ".key", "-out",
                                           label + ".crt", "-days", std::to_string(days), "-subj", "/CN=" + label},
                                          o);
      ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
      // Key and certificate go into one PEM named after the label, and that label is what the
      // expiry warning prints: `soon.pem` gives "soon: certificate expires in 9 days".
      tolvane::testing::WriteText(dir + "/" + label + ".pem",
                                  ReadText(dir + "/" + label + ".key") + ReadText(dir + "/" + label + ".crt"), 0600);
      // The separate parts are removed so that the folder holds one file per label. With "soon"
      // and "later" two files remain, in line with the expected key count of 2.
      ASSERT_TRUE(base::RemoveIfExists(dir + "/" + label + ".key"));
      ASSERT_TRUE(base::RemoveIfExists(dir + "/" + label + ".crt"));
    }
    save(name, "file", [&](config::KeyringConfig& k) { k.Path = dir; });
  }

  // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on without
  // openssl.
  void SetUp() override { ASSERT_FALSE(RequireProgram("openssl", "openssl").empty()); }

  tolvane::testing::ScopedHome home;
};

// An empty configuration counts as success with exit code 0, whereas asking for a name that is not
// configured exits with 4.
TEST_F(CliHealth, NoKeyringsIsHealthy) {
  RunResult r = run({"health"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Stdout, "No keyrings configured. Run 'tolvane keyring add' to add one.\n");
  r = run({"health", "--json"});
  EXPECT_EQ(r.ExitCode, 0);
  auto env = base::ParseJSON(r.Stdout);
  ASSERT_TRUE(env) << r.Stdout;
  // The data member is present as an empty array, so a JSON reader can loop over it without a
  // special case.
  EXPECT_EQ((*env)["data"], base::Json::array());

  r = run({"health", "--name", "zz", "--json"});
  EXPECT_EQ(r.ExitCode, 4);
  env = base::ParseJSON(r.Stdout);
  ASSERT_TRUE(env) << r.Stdout;
  // A failed lookup has no data member at all. A run that finds unhealthy keyrings differs: it
  // returns the data and the error side by side.
  EXPECT_FALSE(env->contains("data"));
  EXPECT_EQ((*env)["error"]["message"], "keyring \"zz\" not found");
}

TEST_F(CliHealth, FileAndTokenKeyringsWithExpiryWarningsAndAMissingModule) {
  // The two lifetimes fall on either side of the warning window. By the time the command runs,
  // "soon" has 9 full days left and "later" has 30.
  fileKeyring("a-files", {{"soon", 10}, {"later", 31}});
  tolvane::testing::SoftHSM hsm;
  auto slot = hsm.InitToken("health", "1234");
  ASSERT_TRUE(slot);
  ASSERT_TRUE(hsm.GenerateKeyPair("health", "1234", "EC:prime256v1", "01", "hsm-key"));
  save("b-hsm", "pkcs11", [&](config::KeyringConfig& k) {
    k.LibraryPath = hsm.Module();
    k.TokenLabel = "health";
    k.Password = "1234";
  });

  // All healthy: a table, the warning for the ten-day certificate only.
  RunResult r = run({"health"});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  // `MatchesRegex` must match the whole output, so a warning for "later" would fail here. A
  // certificate made seconds ago for 10 days has a little less than 10 left, which is printed as
  // 9. Latencies vary, so the pattern takes both milliseconds and seconds.
  EXPECT_THAT(r.Stdout, MatchesRegex("a-files              ok        2 keys  [0-9.]+m?s\n"
                                     "  WARNING: soon: certificate expires in 9 days\n"
                                     "b-hsm                ok        [0-9]+ keys  [0-9.]+m?s\n"))
      << r.Stdout;

  // A keyring whose module file does not exist.
  const std::string missing = home.path() + "/no/libnothing.so";
  // Saved after the healthy run, so the first run sees two keyrings and this one three.
  save("c-missing", "pkcs11", [&](config::KeyringConfig& k) { k.LibraryPath = missing; });
  r = run({"health", "--json"});
  EXPECT_EQ(r.ExitCode, 4) << r.Stdout;
  auto env = base::ParseJSON(r.Stdout);
  ASSERT_TRUE(env) << r.Stdout;
  // `data` refers into `env`, so it must not be read once `env` is assigned again further down.
  const base::Json& data = (*env)["data"];
  ASSERT_EQ(data.size(), 3u) << data.dump();
  // The a-, b- and c- prefixes agree with the order of saving, so these indexes hold whether
  // keyrings are listed by name or by insertion.
  EXPECT_EQ(data[0]["name"], "a-files");
  EXPECT_EQ(data[0]["provider"], "file");
  EXPECT_EQ(data[0]["status"], "ok");
  EXPECT_EQ(data[0]["keyCount"], 2);
  EXPECT_EQ(data[0]["certWarnings"], base::Json::array({"soon: certificate expires in 9 days"}));
  EXPECT_TRUE(data[0].contains("latency"));
  EXPECT_EQ(data[1]["provider"], "pkcs11");
  EXPECT_EQ(data[1]["status"], "ok");
  // The token holds a key pair without a certificate, and the member is left out instead of being
  // an empty array.
  EXPECT_FALSE(data[1].contains("certWarnings"));
  // The whole object is compared, so a failed keyring must carry no latency and no certWarnings
  // member.
  EXPECT_EQ(data[2], base::Json::parse(R"({"name":"c-missing","provider":"pkcs11","status":"error","keyCount":0,)"
                                       R"("error":"pkcs11: failed to load library )" +
                                       missing + ": no such file\"}"));
  EXPECT_EQ((*env)["error"]["code"], "NOT_FOUND");
  EXPECT_EQ((*env)["error"]["message"], "1 of 3 keyrings are unhealthy: c-missing");
  EXPECT_EQ((*env)["error"]["hint"], base::Json::array({"tolvane health --name c-missing --json"}));

  // One keyring by name: a detail block, or one object under --json.
  r = run({"health", "--name", "c-missing"});
  EXPECT_EQ(r.ExitCode, 4);
  EXPECT_EQ(r.Stdout, "Keyring:   c-missing\nProvider:  pkcs11\nStatus:    error\nError:     pkcs11: failed to load library " +
                          missing + ": no such file\n");
  r = run({"health", "--name", "a-files", "--json"});
  EXPECT_EQ(r.ExitCode, 0);
  env = base::ParseJSON(r.Stdout);
  ASSERT_TRUE(env) << r.Stdout;
  // With `--name` the data is the object itself, not an array of one.
  EXPECT_TRUE((*env)["data"].is_object());
  EXPECT_EQ((*env)["data"]["keyCount"], 2);
}

TEST_F(CliHealth, AFolderThatWentAwayIsUnhealthyAndNotCreated) {
  fileKeyring("gone", {});
  // The folder is removed after the keyring was saved, so the configuration still points at it.
  ASSERT_TRUE(base::RemoveAll(home.path() + "/gone"));
  RunResult r = run({"health"});
  EXPECT_EQ(r.ExitCode, 4);
  EXPECT_EQ(r.Stdout, "gone                 error     folder missing\n");
  EXPECT_THAT(r.Stderr, HasSubstr("✗ Error: 1 of 1 keyrings are unhealthy: gone\n"));
  // Checking health must not create the folder, since that would turn a lost keyring into an empty
  // one that looks healthy.
  EXPECT_FALSE(base::PathExists(home.path() + "/gone"));
}

TEST_F(CliHealth, AModuleThatNeverAnswersCostsTheLimitAndTheOthersAreStillChecked) {
  std::string cc = RequireProgram("cc", "gcc");
  if (cc.empty()) return;
  tolvane::testing::WriteText(home.path() + "/hang.c", std::string(kHangingModule));
  RunResult built = tolvane::testing::Run({cc, "-shared", "-fPIC", "-o", home.path() + "/libhang.so",
                                           home.path() + "/hang.c"});
  ASSERT_EQ(built.ExitCode, 0) << built.Stderr;
  // The hanging keyring comes first by name and by order of saving, so a check that stopped at it
  // would never report `b-files`.
  save("a-hang", "pkcs11", [&](config::KeyringConfig& k) { k.LibraryPath = home.path() + "/libhang.so"; });
  fileKeyring("b-files", {{"later", 31}});

  // The clock starts after the module and the certificate are built, so the bounds below measure
  // the command alone.
  auto start = std::chrono::steady_clock::now();
  RunResult r = run({"health", "--json"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.TimedOut);
  // The limit is 10 seconds: one second of slack below it shows that the command did wait, and the
  // upper bound shows that it gave up long before the module's 120 seconds.
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(20));
  // A timeout exits with 5 and the code NETWORK, where a missing module or folder exits with 4.
  EXPECT_EQ(r.ExitCode, 5) << r.Stdout;
  auto env = base::ParseJSON(r.Stdout);
  ASSERT_TRUE(env) << r.Stdout;
  const base::Json& data = (*env)["data"];
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0]["status"], "error");
  EXPECT_EQ(data[0]["error"], "no answer within 10s");
  EXPECT_EQ(data[1]["status"], "ok");
  EXPECT_EQ(data[1]["keyCount"], 1);
  EXPECT_FALSE(data[1].contains("certWarnings"));
  EXPECT_EQ((*env)["error"]["code"], "NETWORK");
  EXPECT_EQ((*env)["error"]["message"], "1 of 2 keyrings are unhealthy: a-hang");
}

}  // namespace
}  // namespace tolvane
