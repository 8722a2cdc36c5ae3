// `tolvane integrations` and the integration steps of keyring add and rm, run
// as a user runs them, in a temporary HOME, TOLVANE_HOME and GNUPGHOME, with
// real git, GnuPG and a POSIX shell judging what was set up and printed.
#include <sys/stat.h>

#include <set>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "integration/tmux_fixtures.h"
#include "support/support.h"

namespace tolvane {
namespace {

using testing::RequireProgram;
using testing::RunOptions;
using testing::RunResult;
using testing::TempDir;

std::string program() { return testing::BuiltProgram("src/cmd/tolvane/tolvane"); }

// Everything a test touches lies under `root`: the program's home, the GnuPG home, the user's HOME
// and two key folders. Tests reach them through `opts()`, which points child processes there, so
// the developer's own git and GnuPG setup is neither read nor changed.
class Integrations : public ::testing::Test {
 protected:
  TempDir root;
  std::string home, gnupg, user, signerKeys, bareKeys;

  void SetUp() override {
    for (auto [prog, pkg] : {std::pair{"git", "git"}, {"gpg", "gnupg"}, {"gpgconf", "gpgconf"},
                             {"gpg-agent", "gpg-agent"}, {"openssl", "openssl"}}) {
      // An empty result means the program was not found. The fatal failure ends SetUp, and gtest
      // then skips the test body.
      ASSERT_FALSE(RequireProgram(prog, pkg).empty());
    }
    home = root.File("th");
    gnupg = root.File("gnupg");
    user = root.File("user");
    signerKeys = root.File("signer-keys");
    bareKeys = root.File("bare-keys");
    for (const std::string& d : {home, gnupg, user, signerKeys, bareKeys}) {
      // The umask can take bits away from the mode passed to mkdir, so the chmod that follows sets
      // it exactly. GnuPG warns about a home directory that others can access.
      ASSERT_TRUE(base::MkdirAll(d, 0700));
      ::chmod(d.c_str(), 0700);
    }
    // A signing key with a certificate that names no e-mail address and
    // neither git nor commit, and a bare key.
    RunResult r = testing::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                "-nodes", "-keyout", root.File("k.pem"), "-out", root.File("c.pem"), "-subj",
                                "/CN=Release Signer", "-days", "30", "-addext",
                                "keyUsage=critical,digitalSignature"});
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    // The file name becomes the key's label, which is why `gitInstall()` asks for `--key signer`.
    testing::WriteText(signerKeys + "/signer.pem",
                       testing::ReadText(root.File("k.pem")) + testing::ReadText(root.File("c.pem")), 0600);
    r = testing::Run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                      bareKeys + "/release.pem"});
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  }

  // GnuPG starts daemons that outlive the command that needed them. They are stopped here, before
  // `root` is destroyed along with the fixture and their home directory disappears.
  void TearDown() override { testing::Run({"gpgconf", "--homedir", gnupg, "--kill", "all"}); }

  // The same settings serve two uses: child processes get them directly, and `tolvaneLine()` turns
  // them into shell lines for the terminal tests.
  RunOptions opts(const std::string& dir = "") const {
    RunOptions o;
    o.Dir = dir;
    o.Env["TOLVANE_HOME"] = home;
    o.Env["HOME"] = user;
    o.Env["XDG_CONFIG_HOME"] = user + "/.config";
    o.Env["GNUPGHOME"] = gnupg;
    // Makes git ignore the system-wide configuration, so settings of the machine cannot show up in
    // the `git config --get` checks.
    o.Env["GIT_CONFIG_NOSYSTEM"] = "1";
    o.Env["NO_COLOR"] = "1";
    // GIT_DIR and GIT_WORK_TREE would steer git away from the repository in `dir`. The others
    // could pick another keyring, certificate store or module than the test set up.
    for (const char* v : {"TOLVANE_KEYRING", "TOLVANE_INTERACTIVE", "SSL_CERT_FILE", "SSL_CERT_DIR", "GIT_DIR",
                          "GIT_WORK_TREE", "TOLVANE_PKCS11_LIB"}) {
      o.Env[v] = std::nullopt;
    }
    o.Timeout = std::chrono::seconds(60);
    return o;
  }
  // The options come by value, so a test can take `opts()`, change one variable such as PATH and
  // pass the result on.
  RunResult tolvane(std::vector<std::string> args, RunOptions o) const {
    args.insert(args.begin(), program());
    return testing::Run(args, o);
  }
  RunResult tolvane(std::vector<std::string> args) const { return tolvane(std::move(args), opts()); }
  RunResult git(std::vector<std::string> args, const std::string& dir) const {
    args.insert(args.begin(), "git");
    return testing::Run(args, opts(dir));
  }

  // Adds the keyring through the command itself, as a user would. The tests about the printed
  // recommendations call the command without `--yes` instead.
  void addKeyring(const std::string& name, const std::string& path) {
    RunResult r = tolvane({"keyring", "add", "--name", name, "--type", "file", "--path", path, "--yes"});
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  }
  // Checks with EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
  // value. The identity is set in the repository itself, as the temporary HOME has no git
  // configuration.
  std::string newRepo(const std::string& name) {
    std::string repo = root.File(name);
    RunResult r = git({"init", "-q", repo}, "");
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    git({"config", "user.name", "Alice"}, repo);
    git({"config", "user.email", "alice@example.com"}, repo);
    return repo;
  }
  // The command runs inside `repo`, and that working directory is what tells it which repository
  // to configure.
  void gitInstall(const std::string& keyring, const std::string& repo) {
    RunResult r = tolvane({"git", "install", "--keyring", keyring, "--key", "signer", "--format", "x509", "--yes"},
                          opts(repo));
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  }

  // The integration records of `integrations --json`, by type.
  std::map<std::string, base::Json> listJSON(RunOptions o) const {
    RunResult r = tolvane({"integrations", "--json"}, o);
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    auto env = base::ParseJSON(r.Stdout);
    EXPECT_TRUE(env) << r.Stdout;
    std::map<std::string, base::Json> out;
    // On unreadable output the map is empty, and `list["git"]` in a caller then yields a null
    // value, so its comparisons fail instead of crashing.
    if (!env) return out;
    const base::Json& data = (*env)["data"];
    EXPECT_TRUE(data.is_array()) << r.Stdout;
    std::vector<std::string> order;
    // The order is recorded separately because the map sorts its keys: it would give git,
    // gpg-scdaemon, ksp, pkcs11, whatever the program printed.
    for (const auto& i : data) {
      order.push_back(i["type"].get<std::string>());
      out[order.back()] = i;
    }
    EXPECT_EQ(order, (std::vector<std::string>{"git", "pkcs11", "gpg-scdaemon", "ksp"})) << r.Stdout;
    return out;
  }
};

TEST_F(Integrations, JSONWithAndWithoutGitOnThePath) {
  addKeyring("k", signerKeys);
  auto list = listJSON(opts());
  // Comparing the dumped text also catches members that should not be there, which checks of
  // single fields would miss.
  EXPECT_EQ(list["git"].dump(),
            R"({"name":"Git Commit Signing","type":"git","status":"available","details":"no repositories configured"})");
  // The module lies beside the program; the entry never has details.
  EXPECT_EQ(list["pkcs11"].dump(), R"({"name":"PKCS#11","type":"pkcs11","status":"installed"})");
  EXPECT_EQ(list["gpg-scdaemon"].dump(),
            R"({"name":"GPG Smartcard Daemon","type":"gpg-scdaemon","status":"available"})");
  EXPECT_EQ(list["ksp"]["name"], "Windows Key Storage Provider (KSP)");
  // The state of this entry depends on the machine the test runs on, so any of the four is
  // accepted.
  std::set<std::string> kspStates = {"not installed", "registered", "ready", "registered — reboot required"};
  EXPECT_TRUE(kspStates.count(list["ksp"]["status"].get<std::string>())) << list["ksp"].dump();
  EXPECT_TRUE(list["ksp"]["details"].get<std::string>().ends_with("stand-in for the Windows provider"));

  RunOptions noModule = opts();
  // The variable takes precedence over the module beside the program: pointing it at a file that
  // does not exist is enough to change the status.
  noModule.Env["TOLVANE_PKCS11_LIB"] = root.File("missing.so");
  EXPECT_EQ(listJSON(noModule)["pkcs11"]["status"], "not installed");

  gitInstall("k", newRepo("one"));
  // One repository is written in the singular, and the second install below turns the text into "2
  // repositories".
  EXPECT_EQ(listJSON(opts())["git"]["details"], "1 repository");
  gitInstall("k", newRepo("two"));
  ASSERT_EQ(tolvane({"gpg", "install", "--keyring", "k", "--yes"}).ExitCode, 0);
  list = listJSON(opts());
  EXPECT_EQ(list["git"]["status"], "configured");
  EXPECT_EQ(list["git"]["details"], "2 repositories");
  EXPECT_EQ(list["gpg-scdaemon"]["status"], "configured");
  EXPECT_EQ(list["gpg-scdaemon"]["details"], "keyring: k");

  RunResult text = tolvane({"integrations"});
  ASSERT_EQ(text.ExitCode, 0) << text.Stderr;
  EXPECT_NE(text.Stdout.find("\n  Integrations\n\n"), std::string::npos) << text.Stdout;
  // The text view shows the same status and details as the JSON, joined by a middle dot.
  EXPECT_NE(text.Stdout.find("  ✓ Git Commit Signing  configured · 2 repositories\n"), std::string::npos)
      << text.Stdout;
  EXPECT_NE(text.Stdout.find("  ✓ GPG Smartcard Daemon  configured · keyring: k\n"), std::string::npos);

  // A search path without git: the records are still there, git is not.
  TempDir bin;
  RunOptions noGit = opts();
  // PATH now names an empty folder. The program still starts because it is run by its own path,
  // not looked up by name.
  noGit.Env["PATH"] = bin.path();
  list = listJSON(noGit);
  // Two repositories are configured at this point, yet without git the record has no details.
  EXPECT_EQ(list["git"].dump(), R"({"name":"Git Commit Signing","type":"git","status":"git not found"})");
  text = tolvane({"integrations"}, noGit);
  EXPECT_NE(text.Stdout.find("  · Git Commit Signing  git not found\n"), std::string::npos) << text.Stdout;
}

TEST_F(Integrations, NonInteractiveAddPrintsTheRecommendations) {
  // Without `--yes` and with TOLVANE_INTERACTIVE unset, the command asks nothing and prints the
  // follow-up commands. `signerKeys` holds a certificate, so the `ksp` line carries the
  // recommendation; for a bare key it is the GnuPG one.
  RunResult r = tolvane({"keyring", "add", "--name", "rel", "--type", "file", "--path", signerKeys});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  // One string covers the whole block, so the order of the commands and the blank line before the
  // heading are checked too.
  EXPECT_NE(r.Stdout.find("  ✓ Added keyring \"rel\"\n"
                          "\nSet up integrations to use this keyring:\n"
                          "  tolvane ksp install --keyring rel   # recommended: a signing certificate is available "
                          "for Authenticode\n"
                          "  tolvane git install --keyring rel\n"
                          "  tolvane gpg install --keyring rel\n"),
            std::string::npos)
      << r.Stdout;

  // Nothing under --json but the envelope.
  r = tolvane({"keyring", "add", "--name", "rel2", "--type", "file", "--path", signerKeys, "--json"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout.find("Set up integrations"), std::string::npos);
  // All of stdout has to parse, so a stray line before or after the envelope fails here.
  EXPECT_TRUE(base::ParseJSON(r.Stdout)) << r.Stdout;
}

// The printed commands are meant to be pasted into a shell: the shell must
// hand the keyring name over as one word, unchanged.
TEST_F(Integrations, PrintedCommandsKeepTheKeyringNameOneWordForTheShell) {
  // Each name breaks in its own way when left unquoted: a command separator, a command
  // substitution, a quote with backticks, a background operator, a home directory expansion and a
  // tab that splits words. `${IFS}` gives the shell a blank without the name containing a space.
  for (std::string name : {"ops;touch${IFS}pwned", "$(touch${IFS}pwned)", "it's`touch${IFS}pwned`",
                           "a&touch${IFS}pwned", "~root", "tab\there"}) {
    // The working directory is `root`, so a `touch` that slipped through would leave `pwned` where
    // the check below looks. `bareKeys` makes the GnuPG line the recommended one, so it ends in a
    // "#" comment.
    RunResult r = tolvane({"keyring", "add", "--name", name, "--type", "file", "--path", bareKeys}, opts(root.path()));
    ASSERT_EQ(r.ExitCode, 0) << name << r.Stderr;
    size_t at = r.Stdout.find("  tolvane gpg install --keyring ");
    ASSERT_NE(at, std::string::npos) << r.Stdout;
    // Cuts the command out between its two-space indent and the comment. With `at` 100 and the
    // comment at 150, the substring starts at 102 and is 48 characters long, ending just before
    // 150.
    std::string line = r.Stdout.substr(at + 2, r.Stdout.find("   #", at) - at - 2);
    std::string args = line.substr(std::string("tolvane ").size());
    // The shell's printf repeats its format for every argument, so each word it receives comes out
    // on its own bracketed line. A name that split in two would add a fifth line.
    RunResult sh = testing::Run({"sh", "-c", "printf '[%s]\\n' " + args}, opts(root.path()));
    ASSERT_EQ(sh.ExitCode, 0) << line << sh.Stderr;
    EXPECT_EQ(sh.Stdout, "[gpg]\n[install]\n[--keyring]\n[" + name + "]\n") << line;
    EXPECT_FALSE(base::PathExists(root.File("pwned"))) << line;
    ASSERT_EQ(tolvane({"keyring", "rm", name, "--yes"}).ExitCode, 0);
  }
}

TEST_F(Integrations, KeyringRmTakesDownGitAndGnuPG) {
  addKeyring("k", signerKeys);
  addKeyring("other", bareKeys);
  std::string repo = newRepo("repo");
  gitInstall("k", repo);
  // Both keyrings are installed for GnuPG, so the test can see that removing `k` leaves the setup
  // of `other` in place.
  ASSERT_EQ(tolvane({"gpg", "install", "--keyring", "other", "--yes"}).ExitCode, 0);
  ASSERT_EQ(tolvane({"gpg", "install", "--keyring", "k", "--yes"}).ExitCode, 0);
  // These checks establish the starting state. Without them, the empty results expected after the
  // removal would also pass if nothing had ever been configured.
  ASSERT_FALSE(git({"config", "--get", "gpg.x509.program"}, repo).Stdout.empty());
  const std::string scd = gnupg + "/scdaemon.conf";
  ASSERT_NE(testing::ReadText(scd).find("tolvane-keyring k\n"), std::string::npos) << testing::ReadText(scd);

  RunResult r = tolvane({"keyring", "rm", "k", "--yes"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  EXPECT_NE(r.Stdout.find("\n  ✓ Removed git integration for \"k\"\n"), std::string::npos) << r.Stdout;
  EXPECT_NE(r.Stdout.find("\n  ✓ Removed gpg-scdaemon integration for \"k\"\n"), std::string::npos) << r.Stdout;
  EXPECT_NE(r.Stdout.find("Removed keyring \"k\""), std::string::npos);

  RunResult get = git({"config", "--get", "gpg.x509.program"}, repo);
  // `git config --get` exits with 1 when the key is not set, which tells a removed entry from one
  // left behind with an empty value.
  EXPECT_EQ(get.ExitCode, 1) << get.Stdout;
  EXPECT_EQ(get.Stdout, "");
  EXPECT_EQ(git({"config", "--get", "gpg.format"}, repo).Stdout, "");
  std::string conf = testing::ReadText(scd);
  EXPECT_EQ(conf.find("tolvane-keyring k\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("tolvane-keyring other\n"), std::string::npos) << conf;
  // The repository is gone from the program's own list as well, not just from the git
  // configuration.
  EXPECT_EQ(listJSON(opts())["git"]["status"], "available");

  // A keyring that no integration uses: nothing from the uninstallers.
  r = tolvane({"keyring", "rm", "other", "--yes"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout.find("Removed git integration"), std::string::npos) << r.Stdout;
}

// ---------------------------------------------------------------------------
// On a terminal.

class IntegrationsScreen : public Integrations {
 protected:
  // A script line that runs tolvane interactively in the test's world.
  std::string tolvaneLine(const std::string& args) const {
    // An option with a value becomes an export with the value quoted, and an empty optional
    // becomes an unset.
    std::string s;
    for (const auto& [k, v] : opts().Env) {
      s += v ? "export " + k + "=" + base::ShellQuote(*v) + "\n" : "unset " + k + "\n";
    }
    // The export has to follow the loop, because `opts()` lists TOLVANE_INTERACTIVE among the
    // variables to unset. `args` goes in unquoted, so callers quote paths themselves. The final
    // echo puts the exit code on the screen, where tests can read it.
    return s + "export TOLVANE_INTERACTIVE=1\n" + base::ShellQuote(program()) + " " + args + "\necho EXIT=$?";
  }
};

TEST_F(IntegrationsScreen, BrowserListsTheIntegrationsAndRunsAnAction) {
  addKeyring("k", signerKeys);
  std::string repo = newRepo("repo");
  gitInstall("k", repo);
  testing::Tmux t(100, 45);
  t.Start(tolvaneLine("integrations"));
  // This is the last entry in the list, so once it shows, the capture below should hold the
  // entries above it too.
  ASSERT_TRUE(t.WaitFor("Windows Key Storage Provider (KSP)")) << t.Capture();
  std::string s = t.Capture();
  for (const char* want : {"Integrations", "Git Commit Signing", "configured · 1 repository", "PKCS#11", "installed",
                           "GPG Smartcard Daemon", "available"}) {
    EXPECT_NE(s.find(want), std::string::npos) << want << "\n" << s;
  }
  // Git: its status view (the git list), then its actions.
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("Configure repo…")) << t.Capture();
  s = t.Capture();
  // The repository's path comes from the status view, so finding it shows that the view was
  // printed before the menu.
  EXPECT_NE(s.find(repo), std::string::npos) << s;
  for (const char* want : {"Actions", "Remove repo…", "Validate and test"}) {
    EXPECT_NE(s.find(want), std::string::npos) << want << "\n" << s;
  }
  // Validate shows its own results (the git list once more) and the menu
  // comes back.
  t.Keys({"Down", "Down", "Enter"});
  // Counts over `CaptureAll()`, because the first listing may have scrolled out of the 45 visible
  // rows by the time the second is printed.
  auto listings = [&] {
    std::string all = t.CaptureAll();
    size_t n = 0;
    for (size_t at = all.find("Git repositories configured"); at != std::string::npos;
         at = all.find("Git repositories configured", at + 1)) {
      ++n;
    }
    return n;
  };
  // "Configure repo…" may still be on screen from before, so waiting for that text could succeed
  // at once. The count is polled instead, at most 600 times 50 ms, or about 30 seconds.
  for (int i = 0; i < 600 && listings() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Exactly two: one from opening the entry and one from Validate. A third would mean that the
  // menu printed the view again after the action.
  EXPECT_EQ(listings(), 2u) << t.CaptureAll();
  ASSERT_TRUE(t.WaitFor("Configure repo…")) << t.Capture();
  // Back to the list, and out.
  t.Keys({"Escape"});
  ASSERT_TRUE(t.WaitFor("GPG Smartcard Daemon")) << t.Capture();
  t.Keys({"q"});
  ASSERT_TRUE(t.WaitDone()) << t.Capture();
  // Leaving with `q` is a normal end, so the echo at the end of the script must report 0.
  EXPECT_NE(t.CaptureAll().find("EXIT=0"), std::string::npos) << t.CaptureAll();
}

TEST_F(IntegrationsScreen, InteractiveAddOffersAndSetsUpTheRecommendedIntegrations) {
  testing::Tmux t(100, 45);
  t.Start(tolvaneLine("keyring add --name bare --type file --path " + base::ShellQuote(bareKeys)));
  ASSERT_TRUE(t.WaitFor("Recommended integrations")) << t.Capture();
  // The heading can appear before the entries are drawn, so the test also waits for one of the
  // entries before it captures the screen.
  ASSERT_TRUE(t.WaitFor("Windows crypto provider")) << t.Capture();
  std::string s = t.Capture();
  for (const char* want : {"Set up integrations for this keyring", "GPG smartcard daemon (gpg, rpm, yum)",
                           "recommended — a signing key without a certificate was found", "Git commit & tag signing",
                           "needs a signing certificate for Authenticode"}) {
    EXPECT_NE(s.find(want), std::string::npos) << want << "\n" << s;
  }
  // The recommended one is on, the others off.
  auto lines = testing::ScreenLines(s);
  // The box and the label share a row, so each state is checked within its own line. A missing row
  // would skip its check here, but the loop above has already required both labels.
  for (const std::string& l : lines) {
    if (l.find("GPG smartcard daemon") != std::string::npos) {
      EXPECT_NE(l.find("[✓]"), std::string::npos) << l;
    }
    if (l.find("Git commit & tag signing") != std::string::npos) {
      EXPECT_NE(l.find("[ ]"), std::string::npos) << l;
    }
  }
  // Enter accepts the preselected boxes unchanged, so GnuPG is set up and git is not.
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitDone()) << t.Capture();
  std::string all = t.CaptureAll();
  EXPECT_NE(all.find("Setting up GPG smartcard daemon (gpg, rpm, yum)…"), std::string::npos) << all;
  EXPECT_EQ(all.find("Setting up Git"), std::string::npos) << all;
  EXPECT_NE(all.find("EXIT=0"), std::string::npos) << all;
  // The configuration file shows that the step took effect, beyond the message on the screen.
  EXPECT_NE(testing::ReadText(gnupg + "/scdaemon.conf").find("tolvane-keyring bare\n"), std::string::npos);
}

}  // namespace
}  // namespace tolvane
