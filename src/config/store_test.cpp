/*
 * Drives Store against real files in a temporary configuration folder, with an in-memory
 * credential store in place of the platform's. Each test builds a Home, which points the
 * environment and the process-wide credential source at its own folder and fake, and then calls
 * DefaultStore() to get a store that sees them. Results are checked from outside: the exact text
 * and modes of the files, the fake's entries and recorded calls, and what was printed to stderr.
 * The environment and the credential source belong to the whole process, so the Home has to
 * outlive the stores made under it and restores the source when it goes.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "config/config.h"
#include "credstore/credstore.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::StatusIs;

using tolvane::testing::IsOk;

namespace tolvane::config {
namespace {

using credstore::FakeStore;
using tolvane::testing::ReadText;
using tolvane::testing::ScopedEnv;
using tolvane::testing::TempDir;
using tolvane::testing::WriteText;

// A default home in a temporary configuration folder, with a fake credential
// store (usable, or unusable with a probe failure) as the process-wide one.
class Home {
 public:
  enum class Creds { Working, Unusable };
  explicit Home(Creds c = Creds::Working) : fake(std::make_shared<FakeStore>()) {
    // UserConfigDir follows XDG_CONFIG_HOME, which puts the default home at tmp/tolvane, the
    // folder dir() returns.
    env.Set("XDG_CONFIG_HOME", tmp.path());
    for (const char* v : {"TOLVANE_HOME", "TOLVANE_PASSWORD", "TOLVANE_TOKEN", "TOLVANE_ALLOW_PLAINTEXT_SECRETS",
                          "TOLVANE_PASSWORD_BUILD", "TOLVANE_TOKEN_BUILD"}) {
      // No value means the variable is unset. Settings from the developer's own shell would
      // otherwise switch on file mode or replace the secrets under test.
      env.Set(v, std::nullopt);
    }
    if (c == Creds::Unusable) {
      auto broken = std::make_shared<FakeStore>();
      broken->FailGet(base::Error("no session bus"));
      // The error comes from a real probe of a store whose reads fail, so tests compare against
      // the wording a user would get. The fake member isn't handed out in this mode and stays
      // empty.
      credsErr = credstore::Probe(broken).error();
      prev_ = credstore::SetPlatform([e = *credsErr]() -> base::Result<credstore::StoreRef> { return base::Fail(e); });
    } else {
      // The same fake is returned each time, so entries saved through one DefaultStore() are seen
      // by the next. The lambda also counts how often it is asked, and it captures this, which is
      // why the destructor must put the previous source back.
      prev_ = credstore::SetPlatform([f = fake, this]() -> base::Result<credstore::StoreRef> {
        ++probes;
        return credstore::StoreRef(f);
      });
    }
  }
  ~Home() { credstore::SetPlatform(prev_); }

  std::string dir() const { return tmp.path() + "/tolvane"; }
  std::string keyrings() const { return dir() + "/keyrings"; }
  // The file is written directly, without SaveKeyring, so a test can set up contents and names
  // that saving would not produce. The modes 0700 and 0600 satisfy the permission checks.
  void writeKeyring(const std::string& file, const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(keyrings(), 0700));
    WriteText(keyrings() + "/" + file, text, 0600);
  }
  // An empty name writes "{}", a settings file with no choice in it, which differs from having no
  // file. The name is pasted in unescaped and must need no JSON escaping.
  void writeSettings(const std::string& def) {
    ASSERT_TRUE(base::MkdirAll(dir(), 0700));
    WriteText(dir() + "/settings.json", def.empty() ? "{}\n" : "{\"defaultKeyring\":\"" + def + "\"}\n", 0600);
  }
  base::Json fileJSON(const std::string& file) {
    auto j = base::ParseJSON(ReadText(keyrings() + "/" + file));
    EXPECT_TRUE(j);
    return j ? *j : base::Json();
  }
  // Spells out the account format instead of calling accountFor, so a change of format fails the
  // tests: existing users' entries would no longer be found.
  std::string account(const std::string& suffix) const { return dir() + "|" + suffix; }

  TempDir tmp;
  ScopedEnv env;
  std::shared_ptr<FakeStore> fake;
  std::optional<base::Error> credsErr;
  int probes = 0;

 private:
  credstore::Source prev_;
};

KeyringConfig fileKeyring(const std::string& name, const std::string& password = "") {
  KeyringConfig kr;
  kr.Name = name;
  kr.Type = "file";
  kr.Path = "/keys";
  kr.Password = password;
  return kr;
}

// Takes three of the four secrets; an empty string means that secret isn't set. A test that needs
// the refresh token fills it in afterwards.
KeyringConfig zolKeyring(const std::string& pw, const std::string& tok, const std::string& key) {
  KeyringConfig kr;
  kr.Name = "z";
  kr.Type = "zolhsm";
  kr.Password = pw;
  kr.Token = tok;
  kr.PrivateKey = key;
  return kr;
}

TEST(Keyrings, SanitizedNames) {
  Home h;
  auto kr = fileKeyring("  My Keyring ");
  ASSERT_TRUE(DefaultStore().SaveKeyring(kr));
  EXPECT_EQ(kr.Name, "My-Keyring");
  EXPECT_TRUE(base::PathExists(h.keyrings() + "/My-Keyring.json"));
  // All three spellings are sanitized to "My-Keyring", so each of them finds the one file.
  for (const char* lookup : {"My Keyring", "My-Keyring", "My.Keyring"}) {
    auto got = DefaultStore().LoadKeyring(lookup);
    ASSERT_TRUE(got) << lookup;
    EXPECT_EQ(got->Name, "My-Keyring") << lookup;
    EXPECT_TRUE(DefaultStore().KeyringExists(lookup)) << lookup;
  }
  // Nothing is left of these names after trimming and sanitizing. Accepting one would create a
  // file called just ".json".
  for (const char* bad : {"..//  ", "", " . "}) {
    auto k = fileKeyring(bad);
    auto st = DefaultStore().SaveKeyring(k);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Message(), "keyring name is required");
  }
  auto missing = DefaultStore().LoadKeyring("nope");
  EXPECT_EQ(missing.error().Message(), "keyring \"nope\" not found");
  EXPECT_EQ(DefaultStore().RemoveKeyring("nope").error().Message(), "keyring \"nope\" not found");
}

TEST(Keyrings, FileEncodingOnDisk) {
  Home h;
  KeyringConfig kr;
  kr.Name = "enc";
  kr.Type = "zolhsm";
  kr.Host = "https://h/<x>";
  // SecretsSet is state in memory. Saving drops it from the copy it writes, so the expected text
  // below has no trace of it.
  kr.SecretsSet = {"token"};
  ASSERT_TRUE(DefaultStore().SaveKeyring(kr));
  // Pins the exact bytes: two-space indent, empty fields left out, angle brackets escaped and no
  // newline at the end.
  EXPECT_EQ(ReadText(h.keyrings() + "/enc.json"),
            "{\n  \"name\": \"enc\",\n  \"type\": \"zolhsm\",\n  \"host\": \"https://h/\\u003cx\\u003e\"\n}");
  struct stat st;
  ASSERT_EQ(::stat(h.keyrings().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((h.keyrings() + "/enc.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each case starts from given keyring files and settings, performs one operation and checks two
// things: KeyringInUse, which ignores a name whose file is gone, and the name actually stored in
// the settings. They differ where the settings name "gone": in use is "" while the file still says
// "gone".
TEST(KeyringInUse, ClaimAndRepoint) {
  enum class Op { None, Save, Remove };
  struct Case {
    std::string name;
    std::vector<std::string> existing;
    std::string settings;
    Op op;
    std::string target;
    std::string wantInUse;
    std::string wantSettings;
  };
  const std::vector<Case> cases = {
      {"first keyring saved into an empty home is claimed", {}, "", Op::Save, "a", "a", "a"},
      {"a second keyring leaves the choice", {"a"}, "a", Op::Save, "b", "a", "a"},
      {"saving over an existing file never claims", {"a"}, "", Op::Save, "a", "", ""},
      {"a new keyring beside another is not claimed", {"a"}, "", Op::Save, "b", "", ""},
      {"settings name a gone keyring, new one not alone", {"x"}, "gone", Op::Save, "y", "", "gone"},
      {"settings name a gone keyring, new one alone", {}, "gone", Op::Save, "y", "y", "y"},
      {"removing the one in use with two left clears", {"a", "b", "c"}, "a", Op::Remove, "a", "", ""},
      {"removing the one in use with one left repoints", {"a", "b"}, "a", Op::Remove, "a", "b", "b"},
      {"removing another keyring changes nothing", {"a", "b", "c"}, "a", Op::Remove, "b", "a", "a"},
      {"settings naming a gone keyring", {"a"}, "gone", Op::None, "", "", "gone"},
  };
  for (const auto& c : cases) {
    Home h;
    for (const auto& n : c.existing) h.writeKeyring(n + ".json", "{\"name\":\"" + n + "\",\"type\":\"file\"}");
    // A home with no keyrings and no choice gets no settings file at all, which is the state
    // before first use.
    if (!c.settings.empty() || !c.existing.empty()) h.writeSettings(c.settings);
    Store s = DefaultStore();
    if (c.op == Op::Save) {
      // With "a" present and no choice, saving "b" makes the list two long, so nothing is claimed.
      // Saving "a" over itself leaves a list of one, and there it is the existing file that
      // prevents the claim.
      auto kr = fileKeyring(c.target);
      ASSERT_TRUE(s.SaveKeyring(kr)) << c.name;
    } else if (c.op == Op::Remove) {
      // Removing "a" from a, b, c leaves two, so the choice is cleared. Removing it from a, b
      // leaves "b" alone, which takes over.
      ASSERT_TRUE(s.RemoveKeyring(c.target)) << c.name;
    }
    EXPECT_EQ(s.KeyringInUse(), c.wantInUse) << c.name;
    EXPECT_EQ(s.LoadSettings().DefaultKeyring, c.wantSettings) << c.name;
  }
}

TEST(Settings, ReplacedByRenameWithExactText) {
  Home h;
  Store s = DefaultStore();
  ASSERT_TRUE(s.SaveSettings(Settings{"a<b"}));
  EXPECT_EQ(ReadText(h.dir() + "/settings.json"), "{\n  \"defaultKeyring\": \"a\\u003cb\"\n}\n");
  struct stat st;
  ASSERT_EQ(::stat((h.dir() + "/settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Saving empty settings replaces the whole file, so the earlier name is gone and not merged.
  ASSERT_TRUE(s.SaveSettings(Settings{}));
  EXPECT_EQ(ReadText(h.dir() + "/settings.json"), "{}\n");
  // The folder must hold the settings file and nothing else: a temporary file left behind by the
  // atomic write would show up here.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(h.dir())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});

  // The key is matched without regard to case when read, although it is written as
  // "defaultKeyring".
  WriteText(h.dir() + "/settings.json", "{\"DEFAULTKEYRING\": \"x\"}");
  EXPECT_EQ(s.LoadSettings().DefaultKeyring, "x");
  // Broken text, a value of the wrong type and a top level that isn't an object all read as no
  // choice, because LoadSettings hides the error that ReadSettings would return.
  for (const char* bad : {"not json", "{\"defaultKeyring\": 5}", "[]"}) {
    WriteText(h.dir() + "/settings.json", bad);
    EXPECT_EQ(s.LoadSettings().DefaultKeyring, "") << bad;
  }
  auto set = s.SetDefaultKeyring("zz");
  EXPECT_EQ(set.error().Message(), "set default keyring: keyring \"zz\" not found");
}

// Where a saved secret goes: the credential store, the file, or nowhere.
TEST(SecretPlacement, FileModeCredentialStoreAndPlaintextPermission) {
  enum class Mode { FileMode, Working, Unusable };
  struct Case {
    std::string name;
    Mode mode;
    bool allowPlaintext;
    bool fileHeldPassword;
    bool wantOK;
    bool wantPasswordInFile;
    bool wantInStore;
    // The permitted case expects one warning over two saves. The first puts the password in the
    // file; the second finds it there already, so it isn't newly exposed and gives no reason to
    // warn.
    int wantWarnings;  // the unavailable-store warning, over two saves
  };
  const std::vector<Case> cases = {
      {"TOLVANE_HOME keeps secrets in the file", Mode::FileMode, false, false, true, true, false, 0},
      {"a working store takes the secret", Mode::Working, false, false, true, false, true, 0},
      {"no store, no permission: refused", Mode::Unusable, false, false, false, false, false, 0},
      {"no store, permission: in the file, warned once", Mode::Unusable, true, false, true, true, false, 1},
      {"no store, already in the file: written again", Mode::Unusable, false, true, true, true, false, 0},
  };
  for (const auto& c : cases) {
    Home h(c.mode == Mode::Unusable ? Home::Creds::Unusable : Home::Creds::Working);
    // The override names the same folder as the default home, so the helpers' paths hold in every
    // mode. The spaces around it must be trimmed away.
    if (c.mode == Mode::FileMode) h.env.Set("TOLVANE_HOME", "  " + h.tmp.path() + "/tolvane  ");
    if (c.allowPlaintext) h.env.Set("TOLVANE_ALLOW_PLAINTEXT_SECRETS", "1");
    if (c.fileHeldPassword) {
      // With "old" already in clear in the file, replacing it by "s3cret" needs no permission even
      // though there is no credential store.
      h.writeKeyring("build.json", R"({"name":"build","type":"file","password":"old"})");
    }
    Store s = DefaultStore();
    ::testing::internal::CaptureStderr();
    auto kr = fileKeyring("build", "s3cret");
    auto st = s.SaveKeyring(kr);
    auto kr2 = fileKeyring("build", "s3cret");
    // After a refusal the second save is skipped and the first result stands in for it, so the
    // check of st2 holds in every case.
    auto st2 = c.wantOK ? s.SaveKeyring(kr2) : st;
    std::string warnings = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(bool(st), c.wantOK) << c.name;
    EXPECT_EQ(bool(st2), c.wantOK) << c.name;
    EXPECT_EQ(kr.Password, "s3cret") << c.name << ": the caller keeps its secret";
    if (!c.wantOK) {
      EXPECT_TRUE(st.error().Is(ErrSecretsNotPersisted));
      EXPECT_EQ(st.error().Message(),
                "secure credential storage unavailable and plaintext fallback not allowed: "
                "credstore: no secure credential store available: Fake Store is present but unusable in this "
                "session: no session bus. Not writing password to " +
                    h.keyrings() +
                    ". Fix the OS credential store, supply the secret for this run via TOLVANE_PASSWORD, "
                    "or set TOLVANE_ALLOW_PLAINTEXT_SECRETS=1 to allow plaintext on-disk storage")
          << c.name;
      EXPECT_FALSE(base::PathExists(h.keyrings() + "/build.json")) << c.name << ": no file written";
      continue;
    }
    auto j = h.fileJSON("build.json");
    // Compares the value as well as the key, so that in the last case a leftover "old" would not
    // pass for the new password.
    EXPECT_EQ(j.contains("password") && j["password"] == "s3cret", c.wantPasswordInFile) << c.name;
    EXPECT_EQ(h.fake->Entries().count(h.account("build:password")) == 1, c.wantInStore) << c.name;
    std::string w = "warning: secure credential storage unavailable (" +
                    (h.credsErr ? h.credsErr->Message() : std::string()) + "); storing secrets in " + h.keyrings() +
                    "\n";
    EXPECT_EQ(warnings, c.wantWarnings ? w : "") << c.name;
    if (c.mode == Mode::FileMode) {
      EXPECT_EQ(h.probes, 0) << "TOLVANE_HOME never probes";
      EXPECT_TRUE(h.fake->Calls().empty());
    }
    // Wherever the secret went, loading through the same store must bring it back.
    auto loaded = s.LoadKeyring("build");
    ASSERT_TRUE(loaded) << c.name;
    EXPECT_EQ(loaded->Password, "s3cret") << c.name;
  }
}

TEST(SecretPlacement, AllFourSecretsInFileModeAndStore) {
  for (bool fileMode : {true, false}) {
    Home h;
    // Both rounds use the same folder, so the one difference between them is whether a credential
    // store is used.
    if (fileMode) h.env.Set("TOLVANE_HOME", h.dir());
    KeyringConfig kr = zolKeyring("p", "t", "k");
    kr.RefreshToken = "r";
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(DefaultStore().SaveKeyring(kr));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    auto j = h.fileJSON("z.json");
    // The two checks are opposites: in file mode each secret is in the file and not in the store,
    // otherwise the other way round.
    for (const char* key : {"password", "token", "refreshToken", "privateKey"}) {
      EXPECT_EQ(j.contains(key), fileMode) << key;
      EXPECT_EQ(h.fake->Entries().count(h.account(std::string("z:") + key)), fileMode ? 0u : 1u) << key;
    }
    auto loaded = DefaultStore().LoadKeyring("z");
    ASSERT_TRUE(loaded);
    // One letter per secret, joined in a fixed order, so two fields swapped on the way back would
    // be noticed.
    EXPECT_EQ(loaded->Password + loaded->Token + loaded->RefreshToken + loaded->PrivateKey, "ptrk");
  }
}

// One field refused by the store (over its size limit) while it accepts the
// others: without the permission every accepted write is undone.
TEST(SecretPlacement, RefusedFieldUndoesAcceptedWrites) {
  Home h;
  // An entry from before the save. Undoing has to bring this value back, not merely delete what
  // was written.
  h.fake->Put(h.account("z:password"), "prior-pw");
  // The private key is one byte over the 2560 the fake accepts. Password and token come earlier in
  // the order of writing, so both are already stored when the key is refused.
  KeyringConfig kr = zolKeyring("new-pw", "new-token", std::string(2561, 'k'));
  auto st = DefaultStore().SaveKeyring(kr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrSecretsNotPersisted));
  EXPECT_THAT(st, StatusIs(::testing::_,
      ::testing::HasSubstr(": data passed to Set was too big. Not writing privateKey to ")));
  EXPECT_NE(st.error().Message().find("Fix the OS credential store, or set"), std::string::npos)
      << "no hint for a private key";
  // The password is back at "prior-pw" because it existed before, and the token's entry is deleted
  // because it did not. The empty refresh token had no entry to remove and leaves nothing to undo.
  EXPECT_EQ(h.fake->Entries(), (std::map<std::string, std::string>{{h.account("z:password"), "prior-pw"}}));
  EXPECT_FALSE(base::PathExists(h.keyrings() + "/z.json"));

  // Exactly 2560 bytes fit.
  kr.PrivateKey = std::string(2560, 'k');
  ASSERT_TRUE(DefaultStore().SaveKeyring(kr));
  EXPECT_EQ(h.fake->Entries().at(h.account("z:privateKey")).size(), 2560u);

  // With the permission the refused field goes to the file and the rest stays stored.
  h.env.Set("TOLVANE_ALLOW_PLAINTEXT_SECRETS", "yes");
  kr.PrivateKey = std::string(2561, 'k');
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(DefaultStore().SaveKeyring(kr));
  // The warning gives the error from the refused Set as its reason, since the credential store
  // itself was available.
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("(data passed to Set was too big)"), std::string::npos);
  auto j = h.fileJSON("z.json");
  EXPECT_EQ(j.value("privateKey", ""), std::string(2561, 'k'));
  // The password was accepted by the store, so the permission for plaintext doesn't spread it to
  // the file.
  EXPECT_FALSE(j.contains("password"));
  EXPECT_EQ(h.fake->Entries().at(h.account("z:password")), "new-pw");
}

TEST(SecretPlacement, EnvironmentOverrides) {
  Home h;
  // Token and refresh token are in the file and the password is only in the credential store, so
  // each case shows which source wins for each of them.
  h.writeKeyring("build.json", R"({"name":"build","type":"zolhsm","token":"file-tok","refreshToken":"file-rt"})");
  h.fake->Put(h.account("build:password"), "stored-pw");
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string wantPassword, wantToken, wantRefresh;
  };
  // The keyring's own variable comes before the general one, but an empty own variable counts as
  // not set. A password from the environment leaves both tokens alone, while a token from it drops
  // the refresh token.
  const std::vector<Case> cases = {
      {"nothing set", {}, "stored-pw", "file-tok", "file-rt"},
      {"general password", {{"TOLVANE_PASSWORD", "general"}}, "general", "file-tok", "file-rt"},
      {"own empty, general set", {{"TOLVANE_PASSWORD_BUILD", ""}, {"TOLVANE_PASSWORD", "general"}}, "general",
       "file-tok", "file-rt"},
      {"own beats general", {{"TOLVANE_PASSWORD_BUILD", "own"}, {"TOLVANE_PASSWORD", "general"}}, "own", "file-tok",
       "file-rt"},
      {"token empties the refresh token", {{"TOLVANE_TOKEN", "env-tok"}}, "stored-pw", "env-tok", ""},
  };
  for (const auto& c : cases) {
    // Made anew in each round, so the variables of one case are gone before the next begins.
    ScopedEnv env;
    for (const auto& [k, v] : c.env) env.Set(k, v);
    auto kr = DefaultStore().LoadKeyring("build");
    ASSERT_TRUE(kr) << c.name;
    EXPECT_EQ(kr->Password, c.wantPassword) << c.name;
    EXPECT_EQ(kr->Token, c.wantToken) << c.name;
    EXPECT_EQ(kr->RefreshToken, c.wantRefresh) << c.name;
  }

  // Saving a configuration that carries the environment's token writes neither
  // token nor refresh token, keeps the file's, and leaves their entries alone.
  ScopedEnv env("TOLVANE_TOKEN", "env-tok");
  // The store's token differs from both the file's and the environment's, so any mix-up between
  // the three sources would show in the checks below.
  h.fake->Put(h.account("build:token"), "stored-tok");
  auto kr = DefaultStore().LoadKeyring("build");
  ASSERT_TRUE(kr);
  // Drops the calls made while loading, so that the loop at the end judges the save alone.
  h.fake->ClearCalls();
  ASSERT_TRUE(DefaultStore().SaveKeyring(*kr));
  auto j = h.fileJSON("build.json");
  EXPECT_EQ(j.value("token", ""), "file-tok");
  EXPECT_EQ(j.value("refreshToken", ""), "file-rt");
  EXPECT_EQ(h.fake->Entries().at(h.account("build:token")), "stored-tok");
  // Looking at the calls catches more than looking at the entries: an entry deleted and then
  // written back would end up unchanged.
  for (const auto& call : h.fake->Calls()) {
    EXPECT_EQ(call.find(":token"), std::string::npos) << call;
    EXPECT_EQ(call.find(":refreshToken"), std::string::npos) << call;
  }
}

TEST(SecretPlacement, UnreadableStoreLeavesEntriesAlone) {
  for (bool unreadable : {false, true}) {
    Home h;
    h.fake->Put(h.account("build:password"), "pw");
    h.writeKeyring("build.json", R"({"name":"build","type":"file"})");
    Store s = DefaultStore();
    // Reads fail from here on, as with a locked keychain, while the entry itself remains in the
    // fake.
    if (unreadable) h.fake->FailGet(base::Error("locked collection"));
    ::testing::internal::CaptureStderr();
    auto kr = s.LoadKeyring("build");
    // Each load tries four empty fields, which makes eight failed reads in all, yet one warning is
    // expected because both loads go through the same store.
    auto again = s.LoadKeyring("build");
    std::string warnings = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(kr);
    EXPECT_EQ(kr->Password, unreadable ? "" : "pw");
    EXPECT_EQ(kr->unreadable.contains("password"), unreadable);
    EXPECT_EQ(warnings, unreadable ? "warning: could not read the OS credential store (locked collection); stored "
                                     "secrets are unavailable in this session\n"
                                   : "");
    // Reads work again before the save. What protects the entry is therefore the mark left on kr
    // by the failed load, not the state of the store at the time of saving.
    h.fake->FailGet(std::nullopt);
    // Save with the password cleared: a readable store loses the entry, an
    // unreadable one keeps it.
    kr->Password.clear();
    ASSERT_TRUE(s.SaveKeyring(*kr));
    EXPECT_EQ(h.fake->Entries().count(h.account("build:password")), unreadable ? 1u : 0u) << unreadable;
  }
}

TEST(KeyringFiles, YamlAndYmlHandling) {
  Home h;
  // Real YAML syntax isn't decoded: this file fails to parse, while "j.yml" loads because its
  // content is JSON.
  h.writeKeyring("y.yaml", "name: y\ntype: file\n");
  h.writeKeyring("j.yml", R"({"name":"j","type":"file","path":"/from-yml"})");
  h.writeKeyring("upper.YAML", R"({"name":"upper","type":"file"})");
  h.writeKeyring("noname.json", R"({"type":"file"})");
  Store s = DefaultStore();

  // Asked for by name, the broken file is an error that gives its path; in the listing it is left
  // out and the others still appear.
  auto y = s.LoadKeyring("y");
  ASSERT_FALSE(y);
  EXPECT_THAT(y, StatusIs(::testing::_, ::testing::StartsWith("parse keyring config " + h.keyrings() + "/y.yaml: ")));
  ::testing::internal::CaptureStderr();
  auto list = s.ListKeyrings();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "undecodable files are skipped silently";
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& k : *list) names.push_back(k.Name);
  // "upper.YAML" is missing because extensions are compared with case, and "noname" got its name
  // from the file.
  EXPECT_EQ(names, (std::vector<std::string>{"j", "noname"}));
  auto noname = s.LoadKeyring("noname");
  ASSERT_TRUE(noname);
  // Loading by name returns the name exactly as the file has it, here none. ListKeyrings is the
  // one that fills it in.
  EXPECT_EQ(noname->Name, "");
  EXPECT_TRUE(s.KeyringExists("j"));
  EXPECT_FALSE(s.KeyringExists("upper"));

  // Saving a keyring read from .yml writes .json beside it; both are listed.
  auto j = s.LoadKeyring("j");
  ASSERT_TRUE(j);
  j->Path = "/from-json";
  ASSERT_TRUE(s.SaveKeyring(*j));
  EXPECT_TRUE(base::PathExists(h.keyrings() + "/j.yml"));
  // ".json" is tried before ".yml", so the new file answers although the old one still exists.
  EXPECT_EQ(s.LoadKeyring("j")->Path, "/from-json");
  names.clear();
  auto both = s.ListKeyrings();
  ASSERT_TRUE(both);
  for (const auto& k : *both) names.push_back(k.Path);
  // Files are listed by sorted file name, so "j.json" comes before "j.yml". The last path is empty
  // because "noname.json" has none.
  EXPECT_EQ(names, (std::vector<std::string>{"/from-json", "/from-yml", ""}));
  // Removing deletes the first file only; the .yml one stays.
  ASSERT_TRUE(s.RemoveKeyring("j"));
  EXPECT_EQ(s.LoadKeyring("j")->Path, "/from-yml");
}

TEST(KeyringFiles, UnsafeFileSkippedWithOneWarning) {
  Home h;
  h.writeKeyring("good.json", R"({"name":"good","type":"file"})");
  h.writeKeyring("open.json", R"({"name":"open","type":"file"})");
  std::string open = h.keyrings() + "/open.json";
  // Readable and writable by everyone, so the suggested command takes both rights from group and
  // others.
  ASSERT_EQ(::chmod(open.c_str(), 0666), 0);
  Store s = DefaultStore();
  auto kr = s.LoadKeyring("open");
  ASSERT_FALSE(kr);
  EXPECT_EQ(kr.error().Message(), "load keyring: " + open + " has an unsafe owner or permissions");
  ASSERT_NE(kr.error().As<UnsafeDirError>(), nullptr);
  EXPECT_EQ(kr.error().As<UnsafeDirError>()->FixCommands(), std::vector<std::string>{"chmod go-rw '" + open + "'"});
  // Keyring files may hold secrets in clear: others may not read them either.
  std::string readable = h.keyrings() + "/readable.json";
  WriteText(readable, R"({"name":"readable","type":"file"})", 0640);
  // Sets the mode exactly, whatever the umask did when the file was created. With 0640 just the
  // group has access, so the expected command names the group alone.
  ASSERT_EQ(::chmod(readable.c_str(), 0640), 0);
  auto r = s.LoadKeyring("readable");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().As<UnsafeDirError>()->FixCommands(), std::vector<std::string>{"chmod g-rw '" + readable + "'"});
  // Removed so that the listings below meet a single unsafe file and the expected stderr text
  // stays one line.
  ASSERT_EQ(::unlink(readable.c_str()), 0);

  ::testing::internal::CaptureStderr();
  auto first = s.ListKeyrings();
  // A second store, to show that the single warning holds for the whole process and not for each
  // store.
  auto second = DefaultStore().ListKeyrings();
  std::string warnings = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].Name, "good");
  EXPECT_EQ(second->size(), 1u);
  EXPECT_EQ(warnings, "warning: skipping keyring: " + open + " has an unsafe owner or permissions\n");
}

TEST(KeyringFiles, UnsafeFolders) {
  Home h;
  ASSERT_TRUE(base::MkdirAll(h.keyrings(), 0700));
  // The home itself stays at 0700, so the errors come from the check of the keyrings folder, the
  // second of the two.
  ASSERT_EQ(::chmod(h.keyrings().c_str(), 0777), 0);
  Store s = DefaultStore();
  EXPECT_EQ(s.ListKeyrings().error().Message(), "list keyrings: " + h.keyrings() + " has an unsafe owner or permissions");
  EXPECT_EQ(s.LoadKeyring("x").error().Message(), "load keyring: " + h.keyrings() + " has an unsafe owner or permissions");
  auto kr = fileKeyring("x");
  // Creating a folder that already exists succeeds, so it is the check afterwards that stops the
  // save before anything is written.
  EXPECT_EQ(s.SaveKeyring(kr).error().Message(), "save keyring: " + h.keyrings() + " has an unsafe owner or permissions");
  EXPECT_EQ(CheckConfigDir().error().Message(), h.keyrings() + " has an unsafe owner or permissions");

  // A home chosen by TOLVANE_HOME names the setting.
  h.env.Set("TOLVANE_HOME", h.dir());
  // The same folder gives the same error, now with the setting in front and a space between, not a
  // colon.
  EXPECT_EQ(CheckConfigDir().error().Message(),
            "TOLVANE_HOME " + h.keyrings() + " has an unsafe owner or permissions");
}

// RemoveKeyring deletes the secrets of the keyring whose file is removed, even
// when that file's stored "name" names another keyring.
TEST(RemoveKeyring, DeletesTheRemovedFilesOwnSecrets) {
  Home h;
  Store s = DefaultStore();
  auto build = fileKeyring("build", "build-pw");
  ASSERT_TRUE(s.SaveKeyring(build));
  // A copy of build's file saved as "copy", still holding "name": "build".
  h.writeKeyring("copy.json", ReadText(h.keyrings() + "/build.json"));
  // The copied file has no password, as build's is in the credential store. This entry is the one
  // that belongs to the copy by file name.
  h.fake->Put(h.account("copy:password"), "copy-pw");
  ASSERT_TRUE(s.RemoveKeyring("copy"));
  EXPECT_FALSE(base::PathExists(h.keyrings() + "/copy.json"));
  // Going by the "name" inside the file would have deleted build's entry and left copy's behind.
  EXPECT_EQ(h.fake->Entries(), (std::map<std::string, std::string>{{h.account("build:password"), "build-pw"}}));
  EXPECT_EQ(s.LoadKeyring("build")->Password, "build-pw");
  // Removing "copy" must not touch the choice, which went to "build" when it was saved as the
  // first keyring.
  EXPECT_EQ(s.KeyringInUse(), "build");

  ASSERT_TRUE(s.RemoveKeyring("build"));
  EXPECT_TRUE(h.fake->Entries().empty());
  // No keyring is left to take over, so the choice is cleared.
  EXPECT_EQ(s.KeyringInUse(), "");
}

TEST(RemoveKeyringSecrets, DeletesEveryAccountAndJoinsFailures) {
  Home h;
  Store s = DefaultStore();
  auto a = fileKeyring("a", "pw-a");
  auto b = fileKeyring("b", "pw-b");
  ASSERT_TRUE(s.SaveKeyring(a));
  ASSERT_TRUE(s.SaveKeyring(b));
  // Saving deletes too, for secrets that are empty, and those calls must not be counted below.
  h.fake->ClearCalls();
  ASSERT_TRUE(s.RemoveKeyringSecrets());
  EXPECT_TRUE(h.fake->Entries().empty());
  int deletes = 0;
  for (const auto& call : h.fake->Calls()) deletes += call.starts_with("delete ");
  // Two keyrings with four possible secrets each. Deletion is tried for all of them, including the
  // six that have no entry.
  EXPECT_EQ(deletes, 8);
  h.fake->FailDelete(base::Error("boom"));
  auto st = s.RemoveKeyringSecrets();
  ASSERT_FALSE(st);
  // All eight failures are reported, one per line, which shows that the first one doesn't end the
  // loop.
  EXPECT_EQ(st.error().Message(), "keyring \"a\": boom\nkeyring \"a\": boom\nkeyring \"a\": boom\nkeyring \"a\": "
                                  "boom\nkeyring \"b\": boom\nkeyring \"b\": boom\nkeyring \"b\": boom\nkeyring "
                                  "\"b\": boom");
  // File mode: nothing to do.
  h.env.Set("TOLVANE_HOME", h.dir());
  // Succeeds although deletes are still set to fail, because a store in file mode has no
  // credential store to ask.
  EXPECT_TRUE(DefaultStore().RemoveKeyringSecrets());
}

TEST(Homes, DefaultAndOverride) {
  Home h;
  Store def = DefaultStore();
  EXPECT_EQ(def.BaseDir, h.dir());
  EXPECT_FALSE(def.HomeOverride().Set);
  EXPECT_EQ(HomeOverrideWarning(def), "");
  EXPECT_TRUE(def.creds());
  EXPECT_EQ(def.KeyringsDir(), h.keyrings());

  // The folder need not exist: DefaultStore only records the path, and checking it is left to the
  // calls that use it.
  h.env.Set("TOLVANE_HOME", "  /srv/tolvane \t");
  Store o = DefaultStore();
  EXPECT_EQ(o.BaseDir, "/srv/tolvane");
  EXPECT_TRUE(o.fileMode());
  EXPECT_FALSE(o.creds());
  auto ov = o.HomeOverride();
  EXPECT_TRUE(ov.Set);
  EXPECT_EQ(ov.Source, "TOLVANE_HOME");
  EXPECT_EQ(HomeOverrideWarning(o),
            "TOLVANE_HOME is set: keyrings and trusted TLS certificates are loaded from /srv/tolvane");
}

TEST(Homes, StoreForConfigHome) {
  Home h;
  ASSERT_TRUE(base::MkdirAll(h.dir(), 0700));
  std::string link = h.tmp.File("link");
  ASSERT_EQ(::symlink(h.dir().c_str(), link.c_str()), 0);
  // Four ways to name the default home: nothing at all, its path, a symlink to it and a path with
  // a redundant "/./".
  for (std::string home : {std::string(), h.dir(), link, h.dir() + "/./"}) {
    auto s = StoreForConfigHome(home);
    ASSERT_THAT(s, IsOk()) << home;
    EXPECT_EQ(s->BaseDir, h.dir()) << home;
    EXPECT_TRUE(s->creds()) << home << ": the default store keeps its credential store";
    EXPECT_FALSE(s->HomeOverride().Set) << home;
  }

  std::string other = h.tmp.File("other");
  ASSERT_TRUE(base::MkdirAll(other, 0700));
  // Any other folder works like TOLVANE_HOME: secrets stay in its files, and the source names
  // where the folder was chosen.
  auto s = StoreForConfigHome(other);
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->BaseDir, other);
  EXPECT_TRUE(s->fileMode());
  EXPECT_FALSE(s->creds());
  EXPECT_EQ(s->HomeOverride().Source, "tolvane-home in scdaemon.conf");

  // A folder named by the configuration must exist, whereas the default home may be missing until
  // something is saved.
  auto missing = StoreForConfigHome(h.tmp.File("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "tolvane-home in scdaemon.conf: stat " + h.tmp.File("missing") + ": No such file or directory");
  // The same folder was accepted a moment ago, so permissions are looked at on each call and not
  // remembered.
  ASSERT_EQ(::chmod(other.c_str(), 0777), 0);
  EXPECT_EQ(StoreForConfigHome(other).error().Message(),
            "tolvane-home in scdaemon.conf " + other + " has an unsafe owner or permissions");
}

TEST(Accounts, CanonicalFolderResolvesLinks) {
  Home h;
  ASSERT_TRUE(base::MkdirAll(h.dir(), 0700));
  std::string link = h.tmp.File("via");
  ASSERT_EQ(::symlink(h.dir().c_str(), link.c_str()), 0);
  // BaseDir is the link here, yet the account must carry the real folder. Otherwise secrets saved
  // through one path would not be found through the other.
  h.env.Set("TOLVANE_HOME", link);
  EXPECT_EQ(DefaultStore().accountFor("build:password"), h.dir() + "|build:password");
  // The folder "nope" doesn't exist, yet "nope/.." cancels out and the path still comes down to
  // the home.
  EXPECT_EQ(canonicalDir(h.tmp.path() + "/nope/../tolvane"), h.dir());
}

}  // namespace
}  // namespace tolvane::config
