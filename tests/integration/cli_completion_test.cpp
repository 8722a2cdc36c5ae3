// Shell completion as users meet it: the scripts loaded into real fish, bash
// and zsh, the completion requests over a home of real keyrings (files, a
// SoftHSM2 token, a module that never answers), the PowerShell script against
// its committed text, and no trust question while the remote service's
// certificate is untrusted.
#include <gmock/gmock.h>
#include <optional>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "base/file.h"
#include "cmd/tolvane/cli/completion.h"
#include "config/config.h"
#include "integration/pty_fixtures.h"
#include "integration/zolhsm_fixtures.h"
#include "support/softhsm.h"
#include "support/support.h"

namespace tolvane {
namespace {

using ::testing::HasSubstr;
using tolvane::testing::ReadText;
using tolvane::testing::RequireProgram;
using tolvane::testing::RunResult;

// The tests run this binary directly and also take its folder for PATH, so a direct run and a
// script's own call to `tolvane` reach the same build.
std::string program() { return tolvane::testing::BuiltProgram("src/cmd/tolvane/tolvane"); }

// A PKCS#11 module whose C_Initialize sleeps for two minutes.
constexpr std::string_view kHangingModule = R"(#include <unistd.h>
typedef unsigned long CK_RV;
static CK_RV hang(void* args) { (void)args; sleep(120); return 0x30; }
static struct { unsigned char major, minor; void* fns[80]; } list = {2, 40, {(void*)hang}};
CK_RV C_GetFunctionList(void** out) { *out = &list; return 0; }
)";

// Each entry is value, TAB, description, the form in which fish's `complete -C` prints a
// candidate. The order counts, since whole vectors are compared, and valuesOf cuts the same table
// down for the runs without descriptions.
const std::vector<std::string> kFormats = {
    "apple\tCodeDirectory + embedded CMS",  "pe\tCertificate Table signature",   "openpgp\tDetached OpenPGP signature",
    "rpm\tOpenPGP in RPM header",           "deb\tOpenPGP in ar archive",        "cab\tWindows Cabinet Authenticode",
    "msi\tWindows Installer Authenticode",  "jar\tPKCS#7 in ZIP META-INF/",      "nuget\tauthor signature in .nupkg",
    "pdf\tCMS in ByteRange",                "odf\t.odt / .ods / .odp",           "powershell\t.ps1 / .psm1 / .psd1",
};

// Splits at newlines without adding an empty entry for the final one: "a\nb\n" gives {a, b},
// "a\n\nb" gives {a, "", b}, and empty text gives an empty vector.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\n', start);
    // A last line without a newline ends at the end of the text; start then moves past s.size()
    // and the loop stops.
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Keeps what stands before the first TAB, so "pe\tCertificate Table signature" becomes "pe". An
// entry without a TAB stays whole, because find returns npos and substr then takes everything.
std::vector<std::string> valuesOf(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const std::string& e : entries) out.push_back(e.substr(0, e.find('\t')));
  return out;
}

// Every test gets its own home. Keyrings are saved into it from the test process, and the programs
// started through tolvane() or shell() find them there because options() hands them the same HOME.
class CliCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string prog = program();
    binDir = prog.substr(0, prog.rfind('/'));
    keysDir = home.path() + "/keys";
    ASSERT_TRUE(base::MkdirAll(keysDir, 0700));
  }

  // The environment shared by direct runs and shells. The entries set to nullopt carry no value,
  // so certificate files or a keyring chosen in the environment of whoever runs the tests do not
  // decide the results.
  tolvane::testing::RunOptions options() {
    tolvane::testing::RunOptions o;
    // Longer than the 20 seconds the hanging-module test allows, so a run that is merely too slow
    // still ends by itself and fails on its measured time, while the module's two-minute sleep is
    // cut off.
    o.Timeout = std::chrono::seconds(40);
    o.Env["HOME"] = home.path();
    // The build folder comes first, so the name `tolvane` inside a completion script finds the
    // built program before an installed one. The fallback is needed because a std::string must not
    // be made from the null pointer getenv returns for an unset variable.
    o.Env["PATH"] = binDir + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    o.Env["NO_COLOR"] = "1";
    o.Env["SSL_CERT_FILE"] = std::nullopt;
    o.Env["SSL_CERT_DIR"] = std::nullopt;
    o.Env["TOLVANE_KEYRING"] = std::nullopt;
    // A user who opted in to prompts: completion must still ask nothing.
    o.Env["TOLVANE_INTERACTIVE"] = "1";
    return o;
  }

  // args is taken by value because the program's path is put in front of it as argv[0]; callers
  // pass only what follows the program name.
  RunResult tolvane(std::vector<std::string> args) {
    args.insert(args.begin(), program());
    return tolvane::testing::Run(args, options());
  }

  RunResult shell(const std::string& sh, const std::vector<std::string>& args) {
    std::string path = RequireProgram(sh, sh);
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    return tolvane::testing::Run(argv, options());
  }

  // fill runs after Name and Type are set and adds what the type needs, such as Path or
  // LibraryPath. A failed ASSERT leaves only this helper, not the test that called it.
  void save(const std::string& name, const std::string& type, const std::function<void(config::KeyringConfig&)>& fill) {
    config::KeyringConfig k;
    k.Name = name;
    k.Type = type;
    fill(k);
    ASSERT_TRUE(config::DefaultStore().SaveKeyring(k)) << name;
  }

  // A file keyring holding one key with a self-signed certificate.
  void fileKeyring(const std::string& name) {
    ASSERT_FALSE(RequireProgram("openssl", "openssl").empty());
    tolvane::testing::RunOptions o;
    // openssl runs inside the key folder, so the relative names k.key and k.crt land there.
    o.Dir = keysDir;
    RunResult r = tolvane::testing::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:P-256", "-nodes", "-keyout", "k.key", "-out", "k.crt",
                                         "-days", "30", "-subj", "/CN=Completion Signer"},
                                        o);
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    // Key and certificate go into one file. The tests expect the key under the name "release",
    // which is this file's name without its extension.
    tolvane::testing::WriteText(keysDir + "/release.pem", ReadText(keysDir + "/k.key") + ReadText(keysDir + "/k.crt"),
                                0600);
    // With the two parts gone, release.pem is the only file in the folder, which the tests rely on
    // when they expect exactly one key.
    ASSERT_TRUE(base::RemoveIfExists(keysDir + "/k.key"));
    ASSERT_TRUE(base::RemoveIfExists(keysDir + "/k.crt"));
    save(name, "file", [&](config::KeyringConfig& k) { k.Path = keysDir; });
  }

  tolvane::testing::ScopedHome home;
  std::string binDir;
  std::string keysDir;
};

TEST_F(CliCompletion, FishOffersTheTwelveFormatsWithDescriptions) {
  // `complete -C` prints the candidates for a command line without a terminal. The space at the
  // end of the line matters: it makes the word being completed an empty one after --format, so
  // every format qualifies.
  RunResult r = shell("fish", {"-c", "tolvane completion fish | source; complete -C 'tolvane sign --format '"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(lines(r.Stdout), kFormats);

  // The value of --flag=, and subcommands with their descriptions.
  r = shell("fish", {"-c", "tolvane completion fish | source; complete -C 'tolvane sign --format=p'; "
                           "complete -C 'tolvane keyring a'"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  // The first three lines answer the first request: "p" keeps pe, pdf and powershell in table
  // order, and drops openpgp, which only contains a p. They carry the --format= prefix because
  // fish replaces the whole word. The fourth line answers the second request, `keyring a`.
  EXPECT_THAT(lines(r.Stdout), ::testing::ElementsAre("--format=pe\tCertificate Table signature",
                                                      "--format=pdf\tCMS in ByteRange",
                                                      "--format=powershell\t.ps1 / .psm1 / .psd1",
                                                      ::testing::StartsWith("add\t")));

  // Without descriptions.
  r = shell("fish",
            {"-c", "tolvane completion fish --no-descriptions | source; complete -C 'tolvane sign --format '"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(lines(r.Stdout), valuesOf(kFormats));
}

TEST_F(CliCompletion, BashFillsCompreplyWithTheSameValues) {
  // Sets the variables bash fills in on a TAB, calls the script's function directly and prints
  // COMPREPLY one entry per line. cword counts from 0: in `tolvane sign --format ''` the empty
  // word is number 3.
  auto complete = [&](const std::string& words, int cword) {
    return shell("bash", {"-c", "source <(tolvane completion bash) || exit 9\n"
                                "COMP_WORDS=(" + words + "); COMP_CWORD=" + std::to_string(cword) + "\n"
                                "__tolvane_complete\nprintf '%s\\n' \"${COMPREPLY[@]}\""});
  };
  RunResult r = complete("tolvane sign --format ''", 3);
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(lines(r.Stdout), valuesOf(kFormats));

  // bash splits "--format=p" at the "="; only the part after it is replaced.
  r = complete("tolvane sign --format = p", 4);
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  // The words are tolvane, sign, --format, = and p, so index 4 is the "p". The replies are bare
  // values, where fish's were prefixed with --format=, because bash puts them in place of that
  // last word alone.
  EXPECT_EQ(lines(r.Stdout), (std::vector<std::string>{"pe", "pdf", "powershell"}));

  // Listing them (the second TAB) shows the descriptions.
  r = shell("bash", {"-c", "source <(tolvane completion bash); COMP_TYPE=63; COMP_WORDS=(tolvane keyring add --type "
                           "''); COMP_CWORD=4; __tolvane_complete; printf '%s\\n' \"${COMPREPLY[@]}\""});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  // COMP_TYPE 63 is the character code of "?", which bash sets when it lists the candidates after
  // repeated TABs. Values are padded to the longest, the six letters of zolhsm or pkcs11, plus two
  // spaces, so "file" is followed by four.
  EXPECT_EQ(lines(r.Stdout), (std::vector<std::string>{"file    (Local PKCS#12/PEM/PKCS#8 key files)",
                                                       "zolhsm  (Sablewick (cloud or on-prem HSM))",
                                                       "pkcs11  (Hardware token or HSM)"}));
}

TEST_F(CliCompletion, ZshSourcesTheScriptAfterCompinit) {
  // compinit has to run first, since it defines compdef and the _comps table that maps a command
  // to its completion function. -u keeps it from asking about folder permissions, and -d puts its
  // dump file into the test's home.
  RunResult r = shell("zsh", {"-c", "autoload -U compinit && compinit -u -d \"$HOME/.zcompdump\" && "
                                    "source <(tolvane completion zsh 2>/dev/null) && print -r -- ${_comps[tolvane]}"});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  // The program's own error output is discarded inside the substitution, so this checks what zsh
  // itself says while loading the script.
  EXPECT_EQ(r.Stderr, "");
  EXPECT_EQ(r.Stdout, "_tolvane\n");
}

TEST_F(CliCompletion, PowerShellScriptIsTheCommittedText) {
  RunResult r = tolvane({"completion", "powershell"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  std::string want = ReadText(tolvane::testing::DataPath("cli/completion_powershell.txt"));
  // The script is compared byte for byte and not run, so a change to the generated text needs the
  // same change in the data file.
  EXPECT_EQ(r.Stdout, want);
  r = tolvane({"completion", "powershell", "--no-descriptions"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  // The space in the search text keeps it from matching a longer name that begins with __complete.
  // The replacement covers 10 characters, the name alone, so the space stays. Only the first match
  // is changed: the two scripts may differ in that one place and nowhere else.
  size_t at = want.find("__complete ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(r.Stdout, want.replace(at, 10, "__completeNoDesc"));
}

TEST_F(CliCompletion, KeyringsOfTheHomeAndTheKeysOfTheOneNamed) {
  fileKeyring("alpha");
  tolvane::testing::SoftHSM hsm;
  auto slot = hsm.InitToken("completion", "1234");
  ASSERT_TRUE(slot);
  ASSERT_TRUE(hsm.GenerateKeyPair("completion", "1234", "EC:prime256v1", "01", "hsm key"));
  // The password is the PIN given to InitToken above; listing the token's keys further down works
  // with what is saved here.
  save("beta", "pkcs11", [&](config::KeyringConfig& k) {
    k.LibraryPath = hsm.Module();
    k.TokenLabel = "completion";
    k.Password = "1234";
  });
  // Its module is missing: left out of every keyring list.
  save("gamma", "pkcs11", [&](config::KeyringConfig& k) { k.LibraryPath = home.path() + "/no/libnothing.so"; });
  // The request below that names no keyring depends on this default.
  ASSERT_TRUE(config::DefaultStore().SetDefaultKeyring("alpha"));

  // The last argument is the word under the cursor, and an empty one asks for every candidate. The
  // reply is one candidate per line, then a line made of a colon and a number, which is not a
  // candidate.
  RunResult r = tolvane({"__complete", "sign", "--keyring", ""});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  // gamma is absent, and only the file keyring shows a location after its type.
  EXPECT_EQ(r.Stdout, "alpha\tfile — " + keysDir + "\nbeta\tpkcs11\n:4\n");
  EXPECT_EQ(r.Stderr, "");

  // No keyring on the line: the keys of the one in use, as sign would take it.
  r = tolvane({"__complete", "sign", "--key", ""});
  EXPECT_THAT(r.Stdout, ::testing::MatchesRegex("release\tCompletion Signer · ECDSA P-256 · expires "
                                                "[0-9]{4}-[0-9]{2}-[0-9]{2}\n:4\n"));
  // A keyring argument is a configured keyring's name, never a file name.
  for (const char* sub : {"use", "rm"}) {
    r = tolvane({"__completeNoDesc", "keyring", sub, ""});
    // gamma is listed here although its module is missing, unlike in the --keyring list above.
    EXPECT_EQ(r.Stdout, "alpha\nbeta\ngamma\n:4\n") << sub;
  }
  // The name is already given, so a further argument has no candidates and the closing line stands
  // alone.
  r = tolvane({"__completeNoDesc", "keyring", "use", "alpha", ""});
  EXPECT_EQ(r.Stdout, ":4\n");

  r = tolvane({"__complete", "sign", "--keyring", "alpha", "--key", ""});
  EXPECT_THAT(r.Stdout, ::testing::MatchesRegex("release\tCompletion Signer · ECDSA P-256 · expires "
                                                "[0-9]{4}-[0-9]{2}-[0-9]{2}\n:4\n"));
  // Here the keyring arrives in one word, --keyring=beta, and the key comes from the token. Its
  // label "hsm key" is printed with its space, unquoted.
  r = tolvane({"__completeNoDesc", "verify", "--keyring=beta", "--key", ""});
  EXPECT_EQ(r.Stdout, "hsm key\n:4\n");
  r = tolvane({"__complete", "generate", "--keyring", "alpha", "--algorithm", ""});
  EXPECT_THAT(lines(r.Stdout), ::testing::Contains("RSA 2048"));

  // Every registered flag answers from its list.
  struct Case {
    // The words between the request name and the empty word under the cursor; the loop adds both
    // of those. first is the expected first candidate, the only one compared.
    std::vector<std::string> words;
    std::string first;
  };
  // The rows that complete --key all name alpha earlier on the line, `remove` through its short
  // flag -n, so "release" shows that the keyring was read from the words before the cursor.
  for (const Case& c : std::initializer_list<Case>{
           {{"verify", "--format"}, "apple"},
           {{"inspect", "--format"}, "apple"},
           {{"keyring", "--keyring"}, "alpha"},
           {{"keyring", "show", "--keyring"}, "alpha"},
           {{"keyring", "list", "--keyring"}, "alpha"},
           {{"keyring", "--keyring", "alpha", "--key"}, "release"},
           {{"keyring", "rm", "--keyring"}, "alpha"},
           {{"keyring", "import", "--keyring"}, "alpha"},
           {{"keyring", "add", "--type"}, "file"},
           {{"keyring", "add", "--auth-method"}, "device"},
           {{"generate", "--keyring"}, "alpha"},
           {{"remove", "--keyring"}, "alpha"},
           {{"remove", "-n", "alpha", "--key"}, "release"},
           {{"export", "public-key", "--keyring"}, "alpha"},
           {{"export", "certificate", "--keyring", "alpha", "--key"}, "release"},
           {{"export", "gpg-key", "--keyring"}, "alpha"},
           {{"git", "install", "--keyring"}, "alpha"},
           {{"git", "install", "--keyring", "alpha", "--key"}, "release"},
           {{"git", "install", "--format"}, "x509"},
           {{"gpg", "install", "--keyring"}, "alpha"},
           {{"gpg", "sync", "--keyring"}, "alpha"},
           {{"gpg", "daemon", "--keyring"}, "alpha"},
           {{"health", "--name"}, "alpha"},
           {{"vector-tests", "--keyring"}, "alpha"},
           {{"vector-tests", "--keyring", "alpha", "--key"}, "release"},
           {{"vector-tests", "--algo"}, "RSA"},
           {{"ksp", "install", "--keyring"}, "alpha"},
           {{"ksp", "sync", "--keyring"}, "alpha"},
           {{"ksp", "daemon", "--keyring"}, "alpha"},
       }) {
    std::vector<std::string> args{"__completeNoDesc"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    // Without this empty word the flag itself would be the word being completed, not its value.
    args.push_back("");
    r = tolvane(args);
    std::vector<std::string> got = lines(r.Stdout);
    // Two lines are the least a useful answer has, one candidate and the closing line. This must
    // be an ASSERT, because front() and back() on an empty vector are undefined.
    ASSERT_GE(got.size(), 2u) << ::testing::PrintToString(c.words) << r.Stdout << r.Stderr;
    EXPECT_EQ(got.front(), c.first) << ::testing::PrintToString(c.words);
    EXPECT_EQ(got.back(), ":4") << ::testing::PrintToString(c.words);
  }
  r = tolvane({"__completeNoDesc", "health", "--name", ""});
  EXPECT_EQ(r.Stdout, "alpha\nbeta\n:4\n");
  // The trace sources come without descriptions, and the pkcs11 applications with them.
  r = tolvane({"__complete", "trace", "--cat", ""});
  EXPECT_EQ(r.Stdout, "api\nhttp\nsign\nkeyring\ngit\ngpg\n:4\n");
  r = tolvane({"__completeNoDesc", "pkcs11", "config", "--app", ""});
  EXPECT_EQ(r.Stdout, "jarsigner\nfirefox\nopenssl\nssh\npkcs11-tool\n:4\n");
}

// `keyring use <TAB>` offers keyring names in each shell, not the files of the folder.
TEST_F(CliCompletion, KeyringUseOffersKeyringNamesInEveryShell) {
  fileKeyring("alpha");
  save("beta", "file", [&](config::KeyringConfig& k) { k.Path = keysDir; });
  tolvane::testing::WriteText(home.path() + "/a-file-here", "x");
  RunResult r = shell("fish", {"-c", "tolvane completion fish --no-descriptions | source; complete -C 'tolvane keyring use '"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  // The exact comparison is what rules out file names, as one extra entry would fail it.
  EXPECT_EQ(lines(r.Stdout), (std::vector<std::string>{"alpha", "beta"}));
  r = shell("bash", {"-c", "source <(tolvane completion bash) || exit 9\nCOMP_WORDS=(tolvane keyring use ''); COMP_CWORD=3\n"
                           "__tolvane_complete\nprintf '%s\\n' \"${COMPREPLY[@]}\""});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(lines(r.Stdout), (std::vector<std::string>{"alpha", "beta"}));
  // zsh's script asks the program the same way; its answer is what it offers.
  r = shell("zsh", {"-c", "tolvane __complete keyring use ''"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  // The program is called without a script in between, so the closing ":4" is still there. The
  // request is the one with descriptions, yet these names carry none.
  EXPECT_EQ(lines(r.Stdout), (std::vector<std::string>{"alpha", "beta", ":4"}));
}

TEST_F(CliCompletion, AModuleThatNeverAnswersCostsTheLimitAndIsLeftOut) {
  std::string cc = RequireProgram("cc", "gcc");
  if (cc.empty()) return;
  // In this module C_GetFunctionList returns at once; the wait begins only when the first function
  // of its list is called.
  tolvane::testing::WriteText(home.path() + "/hang.c", std::string(kHangingModule));
  RunResult built =
      tolvane::testing::Run({cc, "-shared", "-fPIC", "-o", home.path() + "/libhang.so", home.path() + "/hang.c"});
  ASSERT_EQ(built.ExitCode, 0) << built.Stderr;
  // a-hang comes before b-files by name, so the keyring that works must still be offered after one
  // that never answers.
  save("a-hang", "pkcs11", [&](config::KeyringConfig& k) { k.LibraryPath = home.path() + "/libhang.so"; });
  fileKeyring("b-files");

  // Through the shell, as a TAB would run it.
  auto start = std::chrono::steady_clock::now();
  RunResult r = shell("fish", {"-c", "tolvane completion fish | source; complete -C 'tolvane sign --keyring '"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.TimedOut);
  // The limit is 10 seconds, as the trace message below says. The lower bound leaves a second of
  // slack and shows that the module was really waited for; the upper one would catch two such
  // waits in a row, which take 20 seconds.
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(r.Stdout, "b-files\tfile — " + keysDir + "\n");
  // The user sees only a shorter list; the reason for the missing keyring is found in the trace
  // file.
  EXPECT_THAT(ReadText(home.path() + "/trace.jsonl"), HasSubstr("\"err\":\"no answer within 10s\""));
}

// In process, with the remote service's certificate untrusted and every
// certificate accepted by --trust-cert: completion still refuses it, prints
// nothing and trusts nothing.
class CliCompletionTrust : public testing::ZolhsmTest {
 protected:
  // Optional so that it can be built in SetUp, after the environment has been changed, and
  // replaced within a test by emplace().
  std::optional<cli::CliRun> cliRun;
  void SetUp() override {
    ZolhsmTest::SetUp();
    env.Set("SSL_CERT_FILE", std::nullopt);
    env.Set("SSL_CERT_DIR", std::nullopt);
    // Drops the shared client before cliRun is built, so that one set up earlier, under other
    // certificate settings, is not carried into the test.
    keyring::zolhsm::SetSharedHTTPClient(nullptr);
    cliRun.emplace();
    config::KeyringConfig k;
    k.Name = "remote";
    k.Type = "zolhsm";
    k.Host = fake.URL();
    k.Token = fake.IssueAccessToken();
    ASSERT_TRUE(config::DefaultStore().SaveKeyring(k));
  }

  // The built program on a terminal of its own, in a run that may ask.
  static int onTerminal(const std::vector<std::string>& args) {
    // This function runs in the child of a PtyChild and ends by replacing that process, so these
    // settings do not reach the test process.
    setenv("TOLVANE_INTERACTIVE", "1", 1);
    setenv("NO_COLOR", "1", 1);
    std::string prog = program();
    std::vector<char*> argv{prog.data()};
    // execv wants pointers to writable characters, and args is const. The copy has to outlive the
    // call and must not change once pointers into it are taken.
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(prog.c_str(), argv.data());
    // Reached only when execv fails, as it does not return otherwise; 127 is the code shells use
    // for a command that could not be found.
    return 127;
  }
};

TEST_F(CliCompletionTrust, ATerminalOnBothEndsStillGetsNoQuestion) {
  {
    // The same keyring listed by a command asks.
    testing::PtyChild child([](int) { return onTerminal({"health", "--name", "remote"}); });
    EXPECT_TRUE(child.ReadUntil("Trust this certificate?")) << child.Output();
    // Answering no keeps the service untrusted, which the second half of the test needs.
    child.Write("n\n");
    EXPECT_NE(child.Wait(std::chrono::seconds(20)), -1000);
  }
  testing::PtyChild child([](int) { return onTerminal({"__complete", "sign", "--keyring", "remote", "--key", ""}); });
  EXPECT_EQ(child.Wait(std::chrono::seconds(20)), 0) << child.Output();
  // The terminal turns "\n" into "\r\n". It receives both standard output and standard error, so a
  // question written to either would show up here.
  EXPECT_EQ(child.Output(), ":4\r\n");
}

// A yes at the question trusts the service for later runs too.
TEST_F(CliCompletionTrust, AYesAtTheQuestionTrustsTheServiceForGood) {
  {
    testing::PtyChild child([](int) { return onTerminal({"health", "--name", "remote"}); });
    ASSERT_TRUE(child.ReadUntil("[y/N] ")) << child.Output();
    // Capitals and surrounding spaces are part of the check: the answer must count as a yes all
    // the same.
    child.Write(" Yes \n");
    EXPECT_EQ(child.Wait(std::chrono::seconds(20)), 0) << child.Output();
  }
  // This is a new process, so the answer can only have reached it through something the first run
  // stored.
  testing::PtyChild child([](int) { return onTerminal({"health", "--name", "remote"}); });
  EXPECT_EQ(child.Wait(std::chrono::seconds(20)), 0) << child.Output();
  EXPECT_THAT(child.Output(), Not(HasSubstr("Trust this certificate?")));
}

TEST_F(CliCompletionTrust, AnUntrustedServiceIsRefusedWithoutAQuestion) {

  std::string keyringFlag;
  cli::Command cmd("sign", "");
  cmd.SetOwner(&*cliRun);
  cmd.Flags().String("keyring", 0, &keyringFlag, "", "");
  // Assigned after the flag is registered with an empty default, so the command looks as if
  // --keyring remote had been typed.
  keyringFlag = "remote";
  // Sets what --trust-cert would, the strongest case: even a run told to accept certificates must
  // not do so while completing.
  cli::pickOpts(*cliRun).addTrustCert = true;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  cli::Completions got = cli::completeSigningKeyNames(cmd, {}, "");
  std::string printed = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(got.Entries.empty()) << ::testing::PrintToString(got.Entries);
  EXPECT_EQ(printed, "");
  // The keyring itself is still offered by name; only its keys are withheld.
  EXPECT_EQ(cli::keyringCompletions(*cliRun), std::vector<std::string>{"remote\tzolhsm — " + fake.URL()});

  // Outside completion the same run would have accepted it.
  ::testing::internal::CaptureStderr();
  // Shows that the empty result above came from completion and not from a service that was down or
  // had no keys. It follows the refusal checks because it accepts the certificate.
  EXPECT_FALSE(cli::signingKeyOptions(*cliRun, "remote").empty());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Auto-trusting certificate"));
  cli::pickOpts(*cliRun).addTrustCert = false;
  cliRun.emplace();
}

}  // namespace
}  // namespace tolvane
