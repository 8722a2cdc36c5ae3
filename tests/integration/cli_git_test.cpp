// The git commands of the built program over real git 2.39 and gpg, in a
// temporary HOME, TOLVANE_HOME and GNUPGHOME: install, list, rm, import-keys
// and validate --test, judged by git itself (its verification and its view of
// the user's repository) and by the JSON envelope.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "git_fixtures.h"
#include "git_keycache_fixtures.h"

namespace tolvane::gittest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

bool has(const std::string& s, std::string_view sub) { return s.find(sub) != std::string::npos; }

// Each case drives the built program as a child process and judges it from outside: exit code, the
// two output streams, and what git reads back from its own configuration and history. tolvane()
// runs a command, envelope() parses its JSON output, and repoView() and scratchLeft() are taken
// around a self-test to show that it left no trace.
class CliGit : public GitWorld {
 protected:
  void SetUp() override {
    GitWorld::SetUp();
    if (HasFatalFailure()) return;
    // A temporary directory of the fixture's own: whatever a command leaves behind is then the
    // only content, and a listing is enough to find it.
    tmpdir_ = path("tmp");
    ASSERT_TRUE(base::MkdirAll(tmpdir_, 0700));
    gpg_ = std::make_unique<GnuPG>(path("gnupg"));
  }
  // The arguments are taken by value because the program's path is put in front of them. TMPDIR is
  // set last and so wins over a value the caller passed.
  RunResult tolvane(std::vector<std::string> args, RunOptions o = {}) {
    args.insert(args.begin(), tolvaneProgram());
    o.Env["TMPDIR"] = tmpdir_;
    return run(args, o);
  }
  // The whole of standard output has to parse, so one stray report line fails the test. The
  // failure is not fatal: the caller gets an empty Json value and goes on to its own checks.
  base::Json envelope(const RunResult& r) {
    auto j = base::ParseJSON(r.Stdout, 64);
    EXPECT_TRUE(j) << "stdout is not one JSON document:\n" << r.Stdout;
    return j ? *j : base::Json();
  }
  // What git shows of the user's repository: history, index and work tree.
  std::string repoView() {
    // --all covers every ref, so a commit left on a side branch shows too. The status adds the
    // current commit and branch, the index and each untracked file by name, which makes a plain
    // string comparison enough.
    return gitOut({"log", "--all", "--format=%H %s"}) + "\n--\n" +
           gitOut({"status", "--porcelain=v2", "--branch", "--untracked-files=all"});
  }
  std::vector<std::string> scratchLeft() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmpdir_)) out.push_back(e.path().filename().string());
    return out;
  }

  std::string tmpdir_;
  std::unique_ptr<GnuPG> gpg_;
};

TEST_F(CliGit, InstallSignsListsValidatesInAScratchRepositoryAndRemoves) {
  // A repository with history, a staged change and an untracked file.
  tolvane::testing::WriteText(repo() + "/a.txt", "one\n");
  ASSERT_EQ(git({"add", "a.txt"}).ExitCode, 0);
  ASSERT_EQ(git({"commit", "-q", "-m", "first"}).ExitCode, 0);
  // Set before the install, to show later that neither install nor removal replaces it.
  ASSERT_EQ(git({"config", "user.name", "Alice Example"}).ExitCode, 0);
  RunResult in = tolvane({"git", "install", "--keyring", "test", "--key", "alice", "--format", "openpgp", "--repo",
                          repo(), "--yes"});
  ASSERT_EQ(in.ExitCode, 0) << in.Stdout << in.Stderr;
  EXPECT_TRUE(has(in.Stdout, "Configured git signing for " + repo())) << in.Stdout;
  EXPECT_TRUE(has(in.Stdout, "(no public key server; signature verification/trust unavailable)")) << in.Stdout;
  EXPECT_TRUE(has(in.Stdout, "Commits and tags in 1 repository are now signed.")) << in.Stdout;
  // The keyring's OpenPGP form of the key is cached for verification.
  ASSERT_TRUE(base::IsDir(path("home/gpg-keys")));
  // One signing key, one cached file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path("home/gpg-keys")), {}), 1);

  // No -S and no key on the command line: the signature has to come from the configuration that
  // install wrote.
  ASSERT_EQ(git({"commit", "-q", "--allow-empty", "-m", "signed by the setup"}).ExitCode, 0);
  RunResult v = git({"verify-commit", "HEAD"});
  EXPECT_EQ(v.ExitCode, 0) << v.Stderr;
  EXPECT_TRUE(has(v.Stderr, "tolvane: Good openpgp signature (untrusted issuer)")) << v.Stderr;
  // git prints U for a good signature of unknown validity, which agrees with the untrusted issuer
  // in the message above.
  EXPECT_EQ(gitOut({"log", "-1", "--format=%G?"}), "U");
  // The key's OpenPGP identity is its label alone, no "Name <email>": the
  // repository's own name stays.
  EXPECT_EQ(gitOut({"config", "user.name"}), "Alice Example");
  // git reads our status lines as gpg's: each field ends at its space.
  std::string fields = gitOut({"log", "-1", "--format=[%GF] [%GP] [%GK] [%GS]"});
  // MatchesRegex has to match the whole string, so trailing text in any field fails. The first two
  // fields are 40-digit fingerprints, the third is the 16-digit key ID and the last the signer's
  // name.
  EXPECT_THAT(fields, ::testing::MatchesRegex("\\[[0-9A-F]{40}\\] \\[[0-9A-F]{40}\\] \\[[0-9A-F]{16}\\] \\[alice\\]"))
      << fields;

  RunResult list = tolvane({"git", "list", "--json"});
  ASSERT_EQ(list.ExitCode, 0) << list.Stderr;
  base::Json env = envelope(list);
  ASSERT_TRUE(env["data"].is_array()) << list.Stdout;
  ASSERT_EQ(env["data"].size(), 1u);
  const base::Json& rec = env["data"][0];
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  // Compares names and order together: scripts may rely on either, and an added field shows up
  // here.
  EXPECT_EQ(keys, (std::vector<std::string>{"repo", "keyring", "key", "format", "signerIssuer", "signerKeyId"}));
  EXPECT_EQ(rec["repo"], repo());
  EXPECT_EQ(rec["format"], "openpgp");
  RunResult text = tolvane({"git", "list"});
  EXPECT_TRUE(has(text.Stdout, "Git repositories configured for signing")) << text.Stdout;
  EXPECT_TRUE(has(text.Stdout, "✓ " + repo())) << text.Stdout;

  // Under --json the reports go to standard error and standard output holds
  // the envelope alone.
  RunResult again = tolvane({"git", "install", "--keyring", "test", "--key", "alice", "--format", "openpgp", "--repo",
                             repo(), "--json"});
  ASSERT_EQ(again.ExitCode, 0) << again.Stderr;
  // Installing over an existing setup succeeds as well, so the command can be repeated.
  EXPECT_EQ(envelope(again)["command"], "tolvane git install");
  EXPECT_TRUE(has(again.Stderr, "Configured git signing for " + repo())) << again.Stderr;

  // The self-test signs and verifies, and leaves the user's repository as it was.
  tolvane::testing::WriteText(repo() + "/a.txt", "two\n");
  ASSERT_EQ(git({"add", "a.txt"}).ExitCode, 0);
  tolvane::testing::WriteText(repo() + "/untracked.txt", "u\n");
  // Taken after the changes above and right before the self-test, so that any difference comes
  // from the test itself.
  const std::string before = repoView();
  RunResult t = tolvane({"git", "validate", "--test"});
  EXPECT_EQ(t.ExitCode, 0) << t.Stdout << t.Stderr;
  EXPECT_TRUE(has(t.Stdout, "Git commit signing — test")) << t.Stdout;
  EXPECT_TRUE(has(t.Stdout, "✓ sign+verify commit ")) << t.Stdout;
  EXPECT_EQ(repoView(), before);
  EXPECT_TRUE(scratchLeft().empty());
  // The second spelling of the same self-test has to leave the repository just as untouched.
  RunResult alias = tolvane({"git", "test", "--signandverify"});
  EXPECT_EQ(alias.ExitCode, 0) << alias.Stdout << alias.Stderr;
  EXPECT_EQ(repoView(), before);

  // rm is destructive: without --yes and a console nothing happens.
  RunResult refused = tolvane({"git", "rm", "--repo", repo()});
  // A refusal has an exit code of its own, 8, apart from the 1 of a failed self-test. The setup is
  // still there for the next command to remove.
  EXPECT_EQ(refused.ExitCode, 8) << refused.Stderr;
  // The path ends in "/." on purpose: another spelling of the same directory must still find the
  // configured repository.
  RunResult rm = tolvane({"git", "rm", "--repo", repo() + "/.", "--yes", "--json"});
  ASSERT_EQ(rm.ExitCode, 0) << rm.Stderr;
  EXPECT_TRUE(envelope(rm)["error"].is_null()) << rm.Stdout;
  EXPECT_NE(git({"config", "--local", "--get", "tolvane.keyring"}).ExitCode, 0);
  // Removal takes away what install added, and the repository's own name stays.
  EXPECT_EQ(gitOut({"config", "user.name"}), "Alice Example");
  // Nothing set up is an empty list.
  RunResult empty = tolvane({"git", "list", "--json"});
  // An empty array and not null, so a reader can loop over the data without a special case.
  EXPECT_EQ(envelope(empty)["data"], base::Json::array()) << empty.Stdout;
  RunResult none = tolvane({"git", "rm", "--json", "--yes"});
  // With nothing set up, removal is a success and the note goes to standard error, away from the
  // envelope.
  EXPECT_EQ(none.ExitCode, 0);
  EXPECT_TRUE(envelope(none)["error"].is_null()) << none.Stdout;
  EXPECT_TRUE(has(none.Stderr, "No configured repositories to remove.")) << none.Stderr;
}

TEST_F(CliGit, FailingSelfTestIsAnErrorAndTheRepositoryStaysAsItWas) {
  // A first commit gives the repository a history to compare.
  ASSERT_EQ(git({"commit", "-q", "--allow-empty", "-m", "first"}).ExitCode, 0);
  RunResult in = tolvane({"git", "install", "--keyring", "test", "--key", "alice", "--format", "x509", "--repo", repo(),
                          "--yes"});
  ASSERT_EQ(in.ExitCode, 0) << in.Stderr;
  const std::string before = repoView();
  // The keyring's file goes only after the install succeeded. git still points at the signing
  // program, but the key can no longer be found, so signing fails while the configuration stays
  // intact.
  ASSERT_TRUE(base::RemoveIfExists(path("home/keyrings/test.json")));
  RunResult t = tolvane({"git", "validate", "--test"});
  EXPECT_EQ(t.ExitCode, 1) << t.Stdout << t.Stderr;
  // The failed step is listed on standard output with the other checks; the error that sets the
  // exit code goes to standard error.
  EXPECT_TRUE(has(t.Stdout, "✗ sign commit")) << t.Stdout;
  EXPECT_TRUE(has(t.Stderr, "git self-test: the test commit could not be signed")) << t.Stderr;
  EXPECT_EQ(repoView(), before);
  // The scratch directory has to be gone after a failure too, not only when the test passes.
  EXPECT_TRUE(scratchLeft().empty());
}

TEST_F(CliGit, GlobalSetupIsTestedInATemporaryRepositoryThatGoes) {
  // No repository is named, so the self-test below has no configured one to work from and needs a
  // temporary one.
  RunResult in = tolvane({"git", "install", "--global", "--keyring", "test", "--key", "alice", "--format", "x509", "--yes"});
  ASSERT_EQ(in.ExitCode, 0) << in.Stderr;
  EXPECT_TRUE(has(in.Stdout, "Configured global git signing")) << in.Stdout;
  // The remark about the key server belongs to the openpgp format, where the first test expects
  // it; an x509 setup must not print it.
  EXPECT_FALSE(has(in.Stdout, "no public key server")) << in.Stdout;
  RunResult t = tolvane({"git", "validate", "--test"});
  EXPECT_EQ(t.ExitCode, 0) << t.Stdout << t.Stderr;
  EXPECT_TRUE(has(t.Stdout, "✓ sign+verify commit ")) << t.Stdout;
  EXPECT_TRUE(scratchLeft().empty());
  // The conflict is found in the flags themselves. --yes does not get past it.
  RunResult both = tolvane({"git", "install", "--global", "--repo", repo(), "--yes"});
  EXPECT_NE(both.ExitCode, 0);
  EXPECT_TRUE(has(both.Stderr, "--global and --repo are mutually exclusive")) << both.Stderr;
  // Runs without --yes and succeeds, unlike rm --repo, which is refused without it.
  RunResult rm = tolvane({"git", "rm", "--global"});
  EXPECT_EQ(rm.ExitCode, 0) << rm.Stderr;
  EXPECT_TRUE(has(rm.Stdout, "Removed global git signing configuration")) << rm.Stdout;
  EXPECT_NE(run({git_, "config", "--global", "--get", "tolvane.keyring"}).ExitCode, 0);
}

TEST_F(CliGit, ImportKeysFromFilesAndGpgAndVerifyGpgSignedCommits) {
  // A name alone does not say where to take the key from, so the command stops before it imports
  // anything.
  RunResult none = tolvane({"git", "import-keys", "somebody"});
  EXPECT_EQ(none.ExitCode, 1);
  EXPECT_TRUE(has(none.Stderr, "specify --file <path> and/or --from-gpg")) << none.Stderr;

  // newKey returns the key's fingerprint, which the steps below use both to select the key and to
  // derive its ID.
  const std::string alice = gpg_->newKey("Alice Gpg <alice@example.com>");
  const std::string ivy = gpg_->newKey("Ivy <ivy@example.com>");
  const std::string carol = gpg_->newKey("Carol <carol@example.com>");
  tolvane::testing::WriteText(path("two.asc"), gpg_->ok({"--export", "--armor", ivy, carol}));
  // --issuer puts the keys into the store whose certifications count as trust; without it they go
  // into the signer key cache. Ivy becomes a trusted issuer here, which the last part of the test
  // depends on.
  RunResult file = tolvane({"git", "import-keys", "--file", path("two.asc"), "--issuer"});
  EXPECT_EQ(file.ExitCode, 0) << file.Stderr;
  EXPECT_TRUE(has(file.Stdout, "Imported 2 key(s) into the trusted issuer store")) << file.Stdout;
  RunResult unreadable = tolvane({"git", "import-keys", "--file", path("missing.asc")});
  EXPECT_NE(unreadable.ExitCode, 0);
  EXPECT_TRUE(has(unreadable.Stderr, "read " + path("missing.asc") + ": ")) << unreadable.Stderr;

  // A name that looks like an option stays a name for gpg.
  const std::string out = path("exported-by-gpg");
  // The "--" ends this program's own options, so the name reaches gpg as it is. If gpg took it for
  // its --output option, it would write the exported keys to that path; the missing file below
  // shows that it did not.
  RunResult opt = tolvane({"git", "import-keys", "--from-gpg", "--", "--output=" + out});
  EXPECT_NE(opt.ExitCode, 0);
  EXPECT_TRUE(has(opt.Stderr, "git: gpg exported no public keys (check the key IDs/emails)")) << opt.Stderr;
  EXPECT_FALSE(base::PathExists(out));

  RunResult fromGPG = tolvane({"git", "import-keys", "--from-gpg", "alice@example.com"});
  EXPECT_EQ(fromGPG.ExitCode, 0) << fromGPG.Stderr;
  EXPECT_TRUE(has(fromGPG.Stdout, "Imported 1 key(s) into the signer key cache")) << fromGPG.Stdout;

  // git has gpg sign ("gpg -bsau <key>"), then tolvane verify.
  ASSERT_EQ(git({"-c", "gpg.program=" + gpg_->program(), "-c", "user.signingkey=" + alice, "commit", "-q", "-S",
                 "--allow-empty", "-m", "signed by gpg"})
                .ExitCode,
            0);
  // Only the verifying program changes: the commit was signed by gpg itself, and --raw shows the
  // status lines that git reads.
  RunResult v = git({"-c", "gpg.program=" + tolvaneProgram(), "verify-commit", "--raw", "HEAD"});
  EXPECT_EQ(v.ExitCode, 0) << v.Stderr;
  // The key ID is the end of the fingerprint: dropping 24 of its 40 digits leaves the last 16.
  EXPECT_TRUE(has(v.Stderr, "[GNUPG:] GOODSIG " + alice.substr(24) + " Alice Gpg <alice@example.com>")) << v.Stderr;
  // The signature is good, but no trusted issuer has certified the key yet.
  EXPECT_TRUE(has(v.Stderr, "[GNUPG:] TRUST_UNDEFINED 0 shell")) << v.Stderr;

  // Certified by a trusted issuer: fully trusted.
  gpg_->ok({"--default-key", ivy, "--quick-sign-key", alice});
  // The cached copy of the key was exported before Ivy's certification and does not contain it, so
  // the key is exported and imported again.
  tolvane::testing::WriteText(path("alice.asc"), gpg_->ok({"--export", "--armor", alice}));
  ASSERT_EQ(tolvane({"git", "import-keys", "--file", path("alice.asc")}).ExitCode, 0);
  // The same commit as before. With this minimum git rejects a lesser trust level, so exit code 0
  // here depends on the certification and not on the signature alone.
  RunResult t = git({"-c", "gpg.program=" + tolvaneProgram(), "-c", "gpg.minTrustLevel=fully", "verify-commit", "--raw", "HEAD"});
  EXPECT_EQ(t.ExitCode, 0) << t.Stderr;
  EXPECT_TRUE(has(t.Stderr, "[GNUPG:] TRUST_FULLY 0 shell")) << t.Stderr;
}

}  // namespace
}  // namespace tolvane::gittest
