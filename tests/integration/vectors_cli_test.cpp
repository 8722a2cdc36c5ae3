// vector-tests run as a user runs it, against the seeded cache: the ephemeral
// file keyring, a named file keyring (its own keys kept, the vector keys gone,
// also after ctrl+c), the remote keyring on the local fake service, the flags'
// refusals, and the outcomes of runs that fail, check nothing or are cut short.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "config/config.h"
#include "integration/vectors_fixtures.h"
#include "support/fakezolhsm.h"

// The cases run the tolvane program as a child process over a seeded vector cache and judge it
// from outside, by exit code, text or JSON output, and what is left on disk. The file keyring
// cases compare folder listings after a run, so a leftover key or staging folder fails them. The
// remote cases save a keyring that points at a fake service and count its stores and sign calls.
// spawnTolvane starts the program without waiting, for the one case that must signal it mid-run,
// and needs environ to pass the parent's variables on.
extern char** environ;

namespace tolvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The generation cases of the published Wycheproof RSA files, read here with a
// JSON parser of their own: those with a hash the system signs with, and the
// others by hash.
struct RSACounts {
  // Sums over the three key sizes; otherHashes is keyed by the hash name as the file spells it,
  // such as "SHA-1", because the expected skip texts quote that spelling.
  int signable = 0;
  std::map<std::string, int> otherHashes;
};
// Counts from the raw JSON instead of asking the program, so a loader that dropped cases would
// show up as a difference between the two numbers.
RSACounts countRSA() {
  RSACounts c;
  for (const char* size : {"2048", "3072", "4096"}) {
    auto doc = base::ParseJSON(ReadText(DataPath(std::string("vectors/cache/RSA-rsa_pkcs1_") + size + "_sig_gen_test.json")));
    for (const auto& g : (*doc)["testGroups"]) {
      std::string sha = g["sha"];
      for (const auto& t : g["tests"]) {
        std::string result = t["result"];
        // Cases with another result, such as "invalid", enter neither count, so the run is
        // expected to report them neither as a match nor as a skip.
        if (result != "valid" && result != "acceptable") continue;
        if (sha == "SHA-256" || sha == "SHA-384" || sha == "SHA-512") {
          c.signable++;
        } else {
          c.otherHashes[sha]++;
        }
      }
    }
  }
  return c;
}

TEST_F(VectorsTest, RSAOfflineMatchesEveryGenerationCase) {
  seedCache();
  RunResult r = run({"vector-tests", "--offline", "--algo", "RSA", "--json"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  base::Json env = envelope(r);
  EXPECT_FALSE(env.contains("error"));
  RSACounts want = countRSA();
  // Pins the counter itself. Without it, files that yielded no cases would give an expectation of
  // 0, and a run that checked nothing could agree with it.
  ASSERT_EQ(want.signable, 77);
  const base::Json& rsa = algoRecord(env, "RSA");
  EXPECT_EQ(rsa["matched"], want.signable);
  EXPECT_EQ(rsa["failed"], 0);
  EXPECT_EQ(rsa["source"], "https://raw.githubusercontent.com/google/wycheproof/master/testvectors_v1/ (3 files)");
  // The whole map is compared, so a status that is not listed here fails the test as well as a
  // wrong count.
  EXPECT_EQ(statuses(env), (std::map<std::string, int>{
                               {"pass_matched", want.signable},
                               {"skip: unsupported RSA sign hash \"SHA-1\"", want.otherHashes["SHA-1"]},
                               {"skip: unsupported RSA sign hash \"SHA-224\"", want.otherHashes["SHA-224"]},
                           }));
  // The total includes skipped cases: 77 matched leave 16 for SHA-1 and SHA-224 together.
  EXPECT_EQ(env["data"]["total"], 93);
  // The ephemeral keyring and its staging folder are gone.
  EXPECT_EQ(listDir(tmpdir), std::vector<std::string>{});
}

TEST_F(VectorsTest, EphemeralAndNamedFileKeyrings) {
  seedCache();
  std::string folder = tmp.File("local-keys");
  ASSERT_TRUE(base::MkdirAll(folder, 0700));
  // A key the program did not make. It must outlive the runs below, which shows that cleanup
  // removes the vector keys and does not empty the folder.
  ASSERT_EQ(tolvane::testing::Run({"openssl", "genpkey", "-algorithm", "ED25519", "-out", folder + "/mine.pem"}).ExitCode, 0);
  config::KeyringConfig kr;
  kr.Name = "local";
  kr.Type = "file";
  kr.Path = folder;
  ASSERT_TRUE(config::DefaultStore().SaveKeyring(kr));

  // Both passes share one set of expectations, since the outcome must not depend on which file
  // keyring holds the keys. The first pass also shows that an ephemeral run leaves the named
  // folder alone.
  for (std::vector<std::string> keyring : {std::vector<std::string>{}, std::vector<std::string>{"--keyring", "local"}}) {
    SCOPED_TRACE(keyring.empty() ? "ephemeral" : "named");
    // The names are mixed in case and "ed25519" is an alias; the report must still use ECDSA,
    // EdDSA and ML-DSA, as checked further down.
    std::vector<std::string> args = {"vector-tests", "--offline", "--json", "--algo", "ECDSA", "--algo", "ed25519",
                                     "--algo", "ml-dsa"};
    args.insert(args.end(), keyring.begin(), keyring.end());
    RunResult r = run(args);
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
    base::Json env = envelope(r);
    EXPECT_EQ(statuses(env), (std::map<std::string, int>{
                                 {"pass_validated", 6},  // ECDSA: randomised, validated
                                 {"pass_matched", 4 + 8},  // Ed25519 signed; ML-DSA vector signatures verified
                                 {"skip: unsupported hash \"SHA2-224\"", 1},
                                 {"skip: unsupported curve \"P-224\"", 1},
                                 {"skip: EdDSA signing context not supported by the server", 1},
                                 {"skip: HashEdDSA (preHash) not supported by the server", 1},
                                 {"skip: unsupported EdDSA curve \"ED-448\"", 1},
                                 {"skip: only the external ML-DSA interface is supported", 1},
                             }));
    std::vector<std::string> names;
    for (const auto& a : env["data"]["algorithms"]) names.push_back(a["algo"]);
    EXPECT_EQ(names, (std::vector<std::string>{"ECDSA", "EdDSA", "ML-DSA"}));
    EXPECT_EQ(listDir(tmpdir), std::vector<std::string>{});
    EXPECT_EQ(listDir(folder), std::vector<std::string>{"mine.pem"});
  }

  // A file keyring has no SLH-DSA: a run of SLH-DSA alone checks nothing.
  RunResult slh = run({"vector-tests", "--offline", "--algo", "SLH-DSA", "--keyring", "local"});
  // A run in which every case was skipped must not look like a success, so it has its own exit
  // code, different from the 1 given for failed cases.
  EXPECT_EQ(slh.ExitCode, 9) << slh.Stdout << slh.Stderr;
  EXPECT_THAT(slh.Stdout, HasSubstr("file provider has no SLH-DSA support"));
  EXPECT_THAT(slh.Stderr, HasSubstr("no vector case could be run with this keyring: file provider has no SLH-DSA support (3)"));
  // No --keyring here, so the ephemeral file keyring has to give the same refusal, this time as an
  // error inside the JSON envelope.
  auto js = envelope(run({"vector-tests", "--offline", "--algo", "SLH-DSA", "--json"}));
  EXPECT_EQ(js["error"]["code"], "UNSUPPORTED");
  EXPECT_EQ(js["data"]["skipped"], 4);
}

TEST_F(VectorsTest, AWrongExpectedSignatureFailsNamingTheCase) {
  seedCache();
  std::string path = cacheDir() + "/EdDSA-siggen.json";
  auto doc = base::ParseJSON(ReadText(path));
  ASSERT_TRUE(doc);
  // A reference into the parsed document, so changing sig changes what dump() writes back to the
  // cache.
  std::string& sig = (*doc)[1]["testGroups"][0]["tests"][1]["signature"].get_ref<std::string&>();
  // Confirms that the positions used above lead to test 2, the number the failure message is
  // expected to name.
  ASSERT_EQ((*doc)[1]["testGroups"][0]["tests"][1]["tcId"], 2);
  // Swaps the first hex digit for a different one: '0' becomes '1', anything else becomes '0'.
  // Length and hex form stay valid, so the case fails on comparison and not on parsing.
  sig[0] = sig[0] == '0' ? '1' : '0';
  WriteText(path, doc->dump(), 0600);

  RunResult r = run({"vector-tests", "--offline", "--algo", "EdDSA"});
  EXPECT_EQ(r.ExitCode, 1) << r.Stdout << r.Stderr;
  EXPECT_THAT(r.Stderr, HasSubstr("✗ EdDSA EdDSA-ED-25519 #2 — signature does not match the test vector"));
  EXPECT_THAT(r.Stderr, HasSubstr("Error: 1 vector tests failed"));
  // One bad case does not stop the run: of the four Ed25519 cases three still match, and the three
  // unsupported ones are still counted as skipped.
  EXPECT_THAT(r.Stdout, HasSubstr("EdDSA    matched 3     validated 0      skipped 3     failed 1"));
  EXPECT_THAT(r.Stdout, HasSubstr("3 matched, 0 validated, 3 skipped, 1 failed"));

  base::Json env = envelope(run({"vector-tests", "--offline", "--algo", "EdDSA", "--json"}));
  EXPECT_EQ(env["error"]["message"], "1 vector tests failed");
  EXPECT_EQ(env["data"]["failed"], 1);
}

TEST_F(VectorsTest, FlagsAndSelections) {
  seedCache();
  // One refusal: the arguments after "vector-tests", the exit code, and a piece of the expected
  // stderr text.
  struct T {
    std::vector<std::string> args;
    int exit;
    std::string err;
  };
  // Bad usage exits with 2, an unknown keyring with 4. An --algo value is not split at commas, so
  // "RSA,ECDSA" is one unknown name, whereas --test does take a comma list.
  for (const T& t : std::vector<T>{
           {{"--offline", "--refresh"}, 2, "offline and refresh are mutually exclusive"},
           {{"--algo", "RSA,ECDSA"}, 2, "unknown --algo \"RSA,ECDSA\" (valid: RSA, ECDSA, EdDSA, ML-DSA, SLH-DSA)"},
           {{"--offline", "--test", "424242,424243"}, 2, "--test 424242,424243 matches no test of the chosen algorithms"},
           {{"--keyring", "nosuch"}, 4, "nosuch"},
       }) {
    std::vector<std::string> args = {"vector-tests"};
    args.insert(args.end(), t.args.begin(), t.args.end());
    RunResult r = run(args);
    EXPECT_EQ(r.ExitCode, t.exit) << r.Stderr;
    EXPECT_THAT(r.Stderr, HasSubstr(t.err));
    // A refused run must not leave a staging folder behind either.
    EXPECT_EQ(listDir(tmpdir), std::vector<std::string>{}) << t.err;
  }

  // One identifier picks that test in every chosen algorithm; --repeat 0 is one pass.
  base::Json env = envelope(run({"vector-tests", "--offline", "--json", "--test", "1", "--algo", "sphincs-plus",
                                 "--algo", " Dilithium ", "--algo", "EdDSA", "--repeat", "0"}));
  // SLH-DSA has no test 1, yet this is no error because the other two algorithms do. A selection
  // is refused only when it matches nothing at all, as with 424242 above.
  EXPECT_FALSE(env.contains("error")) << env.dump();
  std::vector<std::pair<std::string, int64_t>> ran;
  for (const auto& r : env["data"]["results"]) ran.emplace_back(r["algo"], r["testId"]);
  // Results come in the program's own order, EdDSA before ML-DSA, although the command line names
  // them the other way round. The padded " Dilithium " is accepted as ML-DSA.
  EXPECT_EQ(ran, (std::vector<std::pair<std::string, int64_t>>{{"EdDSA", 1}, {"ML-DSA", 1}}));
  EXPECT_EQ(algoRecord(env, "SLH-DSA")["total"], 0);

  env = envelope(run({"vector-tests", "--offline", "--json", "--test", "2,3", "--test", "7", "--algo", "EdDSA",
                      "--repeat", "3"}));
  // The comma list and the repeated flag add up to tests 2, 3 and 7; three cases in three passes
  // make 9 results.
  EXPECT_EQ(statuses(env), (std::map<std::string, int>{{"pass_matched", 9}}));
}

// Runs tolvane in the background with the test's environment.
pid_t spawnTolvane(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                   const std::string& errFile) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    // Drops an inherited variable that env overrides: "TMPDIR=/tmp" is cut to "TMPDIR" and looked
    // up. Keeping both would give the child two entries for one name, and a lookup could find the
    // old one.
    if (!env.count(s.substr(0, s.find('=')))) envs.push_back(s);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  std::string prog = tolvaneProgram();
  argv.push_back(prog.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Pointers are taken only now that envs is complete, since a later push_back could move the
  // strings and leave them dangling. Both pointer arrays must end in a null pointer.
  for (std::string& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // Stderr goes to a file and not a pipe, so the child cannot block on a full pipe while nobody
  // reads, and the text is still there after it exits.
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Starts at a value that the caller's check for a positive pid rejects.
  pid_t pid = -1;
  posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

TEST_F(VectorsTest, CtrlCStopsAfterTheCurrentCaseAndCleansUp) {
  seedCache();
  std::string folder = tmp.File("local-keys");
  config::KeyringConfig kr;
  kr.Name = "local";
  kr.Type = "file";
  kr.Path = folder;
  ASSERT_TRUE(config::DefaultStore().SaveKeyring(kr));

  std::string errFile = tmp.File("stderr");
  // Twenty passes over RSA keep the program busy long enough for the signal to arrive while work
  // remains.
  pid_t pid = spawnTolvane({"vector-tests", "--offline", "--algo", "RSA", "--keyring", "local", "--repeat", "20"},
                           {{"TOLVANE_HOME", home}, {"TMPDIR", tmpdir}, {"NO_COLOR", "1"}}, errFile);
  ASSERT_GT(pid, 0);
  // Wait until vector keys are in the keyring, then interrupt.
  bool seen = false;
  // Polls at most 500 times with 10 ms between, about 5 seconds, so a child that never stores a
  // key fails the test instead of hanging it.
  for (int i = 0; i < 500 && !seen; ++i) {
    for (const std::string& f : listDir(folder)) seen = seen || f.starts_with("vector-RSA-");
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(seen);
  kill(pid, SIGINT);
  int status = 0;
  // Blocks until the child has ended, so the folder listings below cannot race with its cleanup.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // SIGINT's default action would end the process by signal and make this false. A normal exit
  // shows that the program handled the interrupt and finished by itself.
  ASSERT_TRUE(WIFEXITED(status)) << ReadText(errFile);
  EXPECT_EQ(WEXITSTATUS(status), 7) << ReadText(errFile);
  EXPECT_THAT(ReadText(errFile), HasSubstr("vector tests aborted after "));
  EXPECT_EQ(listDir(folder), std::vector<std::string>{});
  EXPECT_EQ(listDir(tmpdir), std::vector<std::string>{});
}

class VectorsRemote : public VectorsTest {
 protected:
  // Saves a keyring with both of the fake's addresses and a token it issued, so the runs start
  // with a credential in hand.
  void SetUp() override {
    VectorsTest::SetUp();
    config::KeyringConfig c;
    c.Name = "remote";
    c.Type = "zolhsm";
    c.Host = fake.URL();
    c.ZolAuth = fake.AuthURL();
    c.Token = fake.IssueAccessToken();
    ASSERT_TRUE(config::DefaultStore().SaveKeyring(c));
    seedCache();
  }
  RunResult runRemote(std::vector<std::string> args) {
    // The common flags go in front, leaving each test to give just what differs. The service
    // speaks HTTPS, so the child is pointed at the fake's CA file to accept its certificate.
    args.insert(args.begin(), {"vector-tests", "--offline", "--keyring", "remote"});
    return run(args, {{"SSL_CERT_FILE", fake.CAFile()}});
  }

  // Declared before fake, which uses its path: members are built in this order and destroyed in
  // reverse, so the folder outlasts the service.
  TempDir fakeDir;
  FakeZolhsm fake{{.HTTPS = true, .Dir = fakeDir.path()}};
};

TEST_F(VectorsRemote, EveryAlgorithmThroughStoredKeys) {
  // The target is labelled as an RSA key but receives keys of four other algorithms, so the
  // overwritten key's type does not limit what can be stored.
  RunResult r = runRemote({"--key", "RSA signing key", "--force", "--json", "--algo", "ECDSA", "--algo", "EdDSA",
                           "--algo", "ML-DSA", "--algo", "SLH-DSA"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  base::Json env = envelope(r);
  EXPECT_EQ(algoRecord(env, "ECDSA")["validated"], 6);
  EXPECT_EQ(algoRecord(env, "EdDSA")["matched"], 4);
  EXPECT_EQ(algoRecord(env, "ML-DSA")["matched"], 6);    // deterministic: byte for byte
  EXPECT_EQ(algoRecord(env, "ML-DSA")["validated"], 2);  // hedged
  EXPECT_EQ(algoRecord(env, "SLH-DSA")["matched"], 3);
  EXPECT_EQ(env["data"]["failed"], 0);
  // One store per key change: P-256, P-384, P-521; two Ed25519 seeds; ML-DSA-44,
  // -65, -87, -65 again; one SLH-DSA key.
  EXPECT_EQ(fake.Stores(), 10);
  // One sign call for each case that ran, 21 in all. ML-DSA is signed by the service here, while
  // the file keyring only verifies the vector signatures.
  EXPECT_EQ(fake.Count("/zolhsm/api/sign"), 6 + 4 + 8 + 3);
}

TEST_F(VectorsRemote, RepeatStoresAgainEachPass) {
  RunResult r = runRemote({"--key", "Ed25519 key", "--force", "--json", "--algo", "EdDSA", "--repeat", "2"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(statuses(envelope(r))["pass_matched"], 8);
  // Two seeds in each of two passes give 4 stores; the second pass begins with the first seed
  // again, while the slot still holds the second.
  EXPECT_EQ(fake.Stores(), 4);
}

TEST_F(VectorsRemote, ConsentAndTargetChoice) {
  struct T {
    std::vector<std::string> args;
    std::string err;
  };
  // Neither --yes nor --json stands in for --force, and --force alone does not choose a key. The
  // last row names a label that exists, but under another context, so it must not be found.
  for (const T& t : std::vector<T>{
           {{"--key", "RSA signing key"}, "refusing to overwrite a zolhsm key without --force"},
           {{"--key", "RSA signing key", "--yes"}, "refusing to overwrite a zolhsm key without --force"},
           {{"--key", "RSA signing key", "--json"}, "refusing to overwrite a zolhsm key without --force"},
           {{"--force"}, "select a key to overwrite (choose one in the form, or pass --key)"},
           {{"--force", "--key", "nope"}, "no key labelled \"nope\" found"},
           {{"--force", "--key", "P-256 signing key", "--context", "k2"}, "no key labelled \"P-256 signing key\" found"},
       }) {
    RunResult r = runRemote(t.args);
    EXPECT_NE(r.ExitCode, 0);
    // The refusal may be on either stream depending on --json, so both are searched.
    std::string all = r.Stdout + r.Stderr;
    EXPECT_THAT(all, HasSubstr(t.err)) << all;
    // The warning has to name the key that would be lost and stay on stderr, in JSON mode too.
    if (t.err.starts_with("refusing")) {
      EXPECT_THAT(r.Stderr, HasSubstr("⚠ vector-tests will run against the zolhsm keyring \"remote\". This PERMANENTLY "
                                      "REPLACES the key \"RSA signing key\""));
      EXPECT_THAT(r.Stderr, HasSubstr("⚠ Only continue if you are certain this key may be destroyed."));
    }
  }
  // The counters run across the whole loop, so zero here covers all six refusals. This has to come
  // before the permitted run below, which does store and sign.
  EXPECT_EQ(fake.Stores(), 0);
  EXPECT_EQ(fake.Count("/zolhsm/api/sign"), 0);

  // The same label with the right context goes through, which shows that the context caused the
  // last refusal above. With --force given, the warning is left out.
  RunResult ok = runRemote({"--force", "--key", "P-256 signing key", "--context", "k1", "--algo", "ECDSA", "--json"});
  EXPECT_EQ(ok.ExitCode, 0) << ok.Stderr;
  EXPECT_THAT(ok.Stderr, Not(HasSubstr("PERMANENTLY")));
}

}  // namespace
}  // namespace tolvane::testing
