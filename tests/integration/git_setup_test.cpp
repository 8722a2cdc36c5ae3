// Git signing setup and the git runner against real git 2.39: the keys left in
// the repository's (or the global) configuration, their removal, the records,
// and the runner's reads, writes and time limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/encoding.h"
#include "base/file.h"
#include "base/strings.h"
#include "cli/core/cli.h"
#include "crypto/x509.h"
#include "drivers/git/internal.h"
#include "git_fixtures.h"
#include "keyring/file/file.h"
#include "support/status_matchers.h"

using tolvane::testing::StatusIs;

using tolvane::testing::IsOk;

namespace tolvane::gittest {
namespace {

using drivers::git::Instance;

// An empty sub is found in any string, so a check that passes "" as the text to look for cannot
// fail.
bool has(const std::string& s, std::string_view sub) { return s.find(sub) != std::string::npos; }

// The file keyring gives its keys in OpenPGP form, so the setup records the
// key's OpenPGP key ID too.
const std::set<std::string> kSetupKeys = {"gpg.format",      "gpg.openpgp.program", "gpg.x509.program",
                                          "user.signingkey", "commit.gpgsign",      "tag.gpgsign",
                                          "tolvane.keyring", "tolvane.key",         "tolvane.format",
                                          "tolvane.gpgkeyid"};

// The helpers ask git itself what is configured instead of using the driver's own readers, so the
// tests compare what Install and Remove did with what git sees. Neither helper checks the exit
// code: a git call that prints nothing reads as an empty set or an empty string.
class GitSetup : public GitWorld {
 protected:
  // The configuration keys of a scope, git's own core.* keys left out.
  std::set<std::string> keys(const std::string& scope) {
    // The scope is git's own option, "--local" or "--global". Git prints section and variable
    // names in lower case, which is why the expected names say user.signingkey, and a key with
    // several values folds into one entry of the set.
    RunResult r = git({"config", scope, "--list", "--name-only"});
    std::set<std::string> out;
    for (const std::string& k : base::Split(r.Stdout, "\n")) {
      // The output ends with a line end, so the last piece of the split is empty; without this
      // test an empty configuration would give a set holding "". Creating a repository writes
      // core.* keys, which say nothing about the setup.
      if (!k.empty() && !k.starts_with("core.")) out.insert(k);
    }
    return out;
  }
  std::string get(const std::string& scope, const std::string& key) {
    // For an absent key git prints nothing and exits with 1, so the result is "", the same as for
    // a key set to an empty value.
    RunResult r = git({"config", scope, "--get", key});
    return std::string(base::TrimSpace(r.Stdout));
  }
};

TEST_F(GitSetup, InstallLeavesExactlyItsKeysAndRemovalNone) {
  ASSERT_TRUE(base::MkdirAll(repo() + "/sub/dir", 0755));
  Instance inst;
  // Install gets a folder below the top level and no Format, so both the lookup of the repository
  // and the default format are exercised.
  inst.Repo = repo() + "/sub/dir";
  inst.Keyring = "test";
  inst.Key = "alice";
  auto st = drivers::git::Install(inst, tolvaneProgram());
  ASSERT_THAT(st, IsOk());

  EXPECT_EQ(keys("--local"), kSetupKeys);
  EXPECT_EQ(get("--local", "gpg.format"), "x509") << "an empty format is x509";
  EXPECT_EQ(get("--local", "tolvane.format"), "x509");
  EXPECT_EQ(get("--local", "gpg.x509.program"), tolvaneProgram());
  EXPECT_EQ(get("--local", "gpg.openpgp.program"), tolvaneProgram());
  EXPECT_EQ(get("--local", "commit.gpgsign"), "true");
  EXPECT_EQ(get("--local", "tolvane.key"), "alice");

  // The record names the top level and pins the CA that issued the key.
  EXPECT_EQ(inst.Repo, repo());
  // The result has two levels: the outer one fails when the record cannot be read, the inner one
  // is empty when there is no record. Both must hold before the double dereference below.
  auto rec = drivers::git::LoadInstance(repo());
  ASSERT_TRUE(rec && *rec) << (rec ? "no record" : rec.error().Message());
  // Install also writes back into its argument: the top level, the format and the signer fields it
  // worked out must equal what a later load returns.
  EXPECT_EQ(**rec, inst);
  EXPECT_EQ((*rec)->Format, "x509");
  auto ca = crypto::ParseCertificateAny(base::AsBytes(tolvane::testing::ReadText(caPEM())));
  ASSERT_TRUE(ca);
  // The pinned name is the CA's subject, which is the issuer in alice's certificate, kept as
  // base64 of its DER bytes.
  EXPECT_EQ((*rec)->SignerIssuer, base::Base64Encode(crypto::SubjectDER(ca->get())));
  // A name alone can be shared by two CAs; the fingerprint ties the pin to this one certificate.
  EXPECT_EQ((*rec)->SignerIssuerFingerprint, crypto::CertFingerprint(ca->get()));
  // An OpenPGP key ID has 64 bits, so it takes 16 hexadecimal digits.
  EXPECT_EQ((*rec)->SignerKeyID.size(), 16u);
  EXPECT_EQ((*rec)->SignerKeyID, get("--local", "tolvane.gpgkeyid"));

  // Identity and a second setup over the first.
  inst = Instance();
  // A fresh Instance is filled in, because the first Install left its own format and signer fields
  // in the old one.
  inst.Repo = repo();
  inst.Keyring = "test";
  inst.Key = "alice";
  inst.Format = "openpgp";
  inst.UserName = "-Alice";  // a value, never an option of git
  inst.UserEmail = "alice@example.com";
  ASSERT_TRUE(drivers::git::Install(inst, tolvaneProgram()));
  std::set<std::string> want = kSetupKeys;
  want.insert({"user.name", "user.email"});
  EXPECT_EQ(keys("--local"), want);
  EXPECT_EQ(get("--local", "gpg.format"), "openpgp");
  EXPECT_EQ(get("--local", "user.name"), "-Alice");
  auto list = drivers::git::ListInstances();
  ASSERT_TRUE(list);
  // The second setup of the same repository replaces the record, so the list still has one entry
  // and it carries the new format.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Format, "openpgp");

  // The path given is a subfolder without a record of its own, so removal has to find the top
  // level just as Install did.
  ASSERT_TRUE(drivers::git::Remove(repo() + "/sub"));
  EXPECT_EQ(keys("--local"), (std::set<std::string>{"user.name", "user.email"})) << "identity stays";
  rec = drivers::git::LoadInstance(repo());
  // Loading after a removal succeeds with an empty inner value; a missing record is not an error.
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->has_value());
}

TEST_F(GitSetup, KeyByIDAndTheRefusals) {
  // The keyring is opened directly because alice's object ID is not known beforehand and has to be
  // looked up by label.
  auto p = keyring::file::Provider::New(keysDir(), "");
  ASSERT_TRUE(p);
  auto objs = (*p)->ListObjects(base::Context::Background());
  ASSERT_TRUE(objs);
  std::string aliceID;
  for (const auto& o : *objs) {
    if (o.Label == "alice") aliceID = o.ID;
  }
  ASSERT_FALSE(aliceID.empty());
  Instance byID;
  byID.Repo = repo();
  byID.Keyring = "test";
  byID.Key = aliceID;
  ASSERT_TRUE(drivers::git::Install(byID, tolvaneProgram()));
  // The ID is only a way to find the key: Install replaces it with the label, and the label is
  // what git's user.signingkey gets.
  EXPECT_EQ(byID.Key, "alice");
  EXPECT_EQ(get("--local", "user.signingkey"), "alice");
  // The cases below expect an empty local configuration and, at the end, no records, so this setup
  // must be undone first.
  ASSERT_TRUE(drivers::git::Remove(repo()));

  struct Case {
    std::string keyring, key, format, message, code;
  };
  // "X509" in capitals is refused, so format names are case-sensitive. "zzz" opens the keyring but
  // names no key in it, and "nosuch" already fails at opening the keyring.
  for (const Case& c : std::initializer_list<Case>{
           {"test", "alice", "X509", "git: unsupported signature format \"X509\" (want openpgp or x509)", ""},
           {"test", "zzz", "x509",
            "git: no signing key \"zzz\" in keyring \"test\"; available signing keys: alice, bob, mallory, web", ""},
           // Signing could never work: the setup says so instead of succeeding.
           {"nosuch", "alice", "x509", "git: keyring \"nosuch\" cannot be opened, so git could not sign with it: git: "
                                       "load keyring \"nosuch\": ", "USAGE"},
       }) {
    Instance inst;
    inst.Repo = repo();
    inst.Keyring = c.keyring;
    inst.Key = c.key;
    inst.Format = c.format;
    auto st = drivers::git::Install(inst, tolvaneProgram());
    ASSERT_FALSE(st) << c.message;
    // Only the start is compared, since the last message goes on with the text of the underlying
    // load error.
    EXPECT_THAT(st, StatusIs(::testing::_, ::testing::StartsWith(c.message)));
    // An empty code means that the case does not check the error's class.
    if (!c.code.empty()) {
      EXPECT_EQ(cli::classify(st.error()), c.code) << st.error().Message();
    }
    EXPECT_TRUE(keys("--local").empty()) << "nothing written before the key is known: " << c.message;
  }
  // A refused setup must leave no record either, not just no configuration keys.
  auto list = drivers::git::ListInstances();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(GitSetup, GlobalSetupAndRemovalOfAPathThatIsNoRepository) {
  EXPECT_TRUE(drivers::git::RemoveGlobal()) << "nothing set up: no error";
  Instance g;
  g.Global = true;
  g.Keyring = "test";
  g.Key = "bob";
  ASSERT_TRUE(drivers::git::Install(g, tolvaneProgram()));
  EXPECT_EQ(keys("--global"), kSetupKeys);
  // The same keys go to one scope only; the repository the test runs beside stays untouched.
  EXPECT_TRUE(keys("--local").empty());
  auto rec = drivers::git::LoadGlobalInstance();
  ASSERT_TRUE(rec && *rec);
  EXPECT_TRUE((*rec)->Global);
  // A global record belongs to no repository, so its path stays empty.
  EXPECT_TRUE((*rec)->Repo.empty());
  ASSERT_TRUE(drivers::git::RemoveGlobal());
  EXPECT_TRUE(keys("--global").empty());

  // A record for a folder that is no repository (any more): only that record goes.
  const std::string gone = path("gone");
  // SaveInstance writes the record alone, with no git configuration behind it, which imitates a
  // repository deleted after its setup.
  Instance stale;
  stale.Repo = gone;
  stale.Keyring = "test";
  stale.Key = "bob";
  stale.Format = "x509";
  ASSERT_TRUE(drivers::git::SaveInstance(stale));
  ASSERT_TRUE(drivers::git::Remove(gone));
  auto left = drivers::git::LoadInstance(gone);
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->has_value());
}

TEST_F(GitSetup, RunnerReadsWritesAndTopLevels) {
  using namespace drivers::git;
  ASSERT_TRUE(base::MkdirAll(repo() + "/a/b", 0755));
  auto top = TopLevel(repo() + "/a/b");
  ASSERT_THAT(top, IsOk());
  EXPECT_EQ(*top, repo());
  // The pki folder lies outside the repository, so the search for a top level ends in an error
  // that names the path asked for.
  auto outside = TopLevel(path("pki"));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Message(), "git: \"" + path("pki") + "\" is not a git repository");

  // The reader gives "" for an absent key, not an error, so callers cannot tell it from an empty
  // value.
  EXPECT_EQ(gitConfigGet(repo(), "tolvane.absent"), "");
  EXPECT_TRUE(gitConfigUnset(repo(), "--local", "tolvane.absent")) << "an absent key is nothing to undo";
  // A value with a leading dash must reach git as a value; taken as an option it would make the
  // command fail or do something else.
  ASSERT_TRUE(gitConfigSet(repo(), "--local", "tolvane.key", "-x"));
  EXPECT_EQ(gitConfigGet(repo(), "tolvane.key"), "-x");
  EXPECT_EQ(gitConfigScope(repo(), "tolvane.key"), "local");
  // tolvane.key was just set in the repository only, so a global read must not find it.
  EXPECT_EQ(gitConfigInherited("", "tolvane.key"), "") << "an empty path reads the global configuration only";
  ASSERT_TRUE(gitConfigSet(".", "--global", "user.name", "Global Name"));
  EXPECT_EQ(gitConfigInherited("", "user.name"), "Global Name");
  EXPECT_EQ(gitConfigScope(repo(), "user.name"), "global");
  // The name comes from the global scope, and the unset e-mail gives an empty second part without
  // spoiling the first.
  EXPECT_EQ(AuthorIdentity(repo()), std::make_pair(std::string("Global Name"), std::string()));
  // Git needs a section and a name joined by a dot, so it rejects "no-section" and the runner
  // passes on its exit status.
  auto bad = gitConfigSet(repo(), "--local", "no-section", "v");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(has(bad.error().Message(), "exit status")) << bad.error().Message();
}

TEST_F(GitSetup, RunnerWithoutGitOrWithAHungGit) {
  using namespace drivers::git;
  {
    tolvane::testing::ScopedEnv env("PATH", path("empty-path"));
    // A git that cannot be started also reads as "", so only TopLevel and the unset below show the
    // failure. The unset earlier succeeded for an absent key; here it must not.
    EXPECT_EQ(gitConfigGet(repo(), "user.name"), "");
    EXPECT_FALSE(TopLevel(repo()));
    EXPECT_FALSE(gitConfigUnset(repo(), "--local", "user.name")) << "git cannot be started";
  }
  ASSERT_TRUE(base::MkdirAll(path("hung"), 0700));
  // exec turns the shell into sleep itself, so ending the child ends the sleep too and leaves no
  // grandchild holding the output open.
  tolvane::testing::WriteText(path("hung/git"), "#!/bin/sh\nexec sleep 30\n", 0700);
  // The fake git comes first in the search path; the system folders stay because the script still
  // needs sleep.
  tolvane::testing::ScopedEnv env("PATH", path("hung") + ":/usr/bin:/bin");
  auto saved = childTimeout;
  childTimeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto st = gitConfigSet(repo(), "--local", "user.name", "x");
  const auto took = std::chrono::steady_clock::now() - start;
  // childTimeout is shared by the whole process. It is restored before the first ASSERT, which
  // could leave the test early and pass the 300 ms limit on to later tests.
  childTimeout = saved;
  ASSERT_FALSE(st);
  EXPECT_TRUE(has(st.error().Message(), "git did not finish within 300ms")) << st.error().Message();
  // Five seconds leave room for a slow machine and are still far below the script's 30, so passing
  // means the child was cut off and not waited for.
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tolvane::gittest
