/*
 * Checks Build and the callbacks of the remote keyring by their results, their standard error text
 * and the trace events they leave. The Build tests run in a home of their own and cover refusals,
 * a file keyring that really signs, and a remote keyring built offline. The callback tests save a
 * keyring "remote" first and then call the functions directly, once with secrets kept in the file
 * and once with a fake credential store. Several also check that secrets do not reach the trace,
 * standard error or the file.
 */
#include "keyring/krconfig/krconfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "credstore/credstore.h"
#include "crypto/hash.h"
#include "keyring/file/file.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "trace/trace.h"
#include "xverify/xverify.h"

using tolvane::testing::IsOk;

namespace tolvane::keyring::krconfig {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadText;
using testing::ScopedEnv;
using testing::ScopedHome;
using testing::TempDir;

base::Context bg() { return base::Context::Background(); }

config::KeyringConfig cfgOf(std::string name, std::string type) {
  config::KeyringConfig c;
  c.Name = std::move(name);
  c.Type = std::move(type);
  return c;
}

// Keeps the order in which the entries are read, so back() is the latest one. A failed read gives
// an empty list, hence the check for emptiness before back().
std::vector<trace::Entry> keyringEvents(std::string_view op) {
  std::vector<trace::Entry> out;
  for (auto& e : trace::Read(0, {"keyring"}).value_or(std::vector<trace::Entry>{})) {
    if (e.Op == op) out.push_back(std::move(e));
  }
  return out;
}

TEST(Build, RefusesConfigurationsWithTheirOwnTextsAndTracesThem) {
  ScopedHome home;
  struct Case {
    std::string type;
    bool disallowKeychain;
    std::string want;
    // The sentinel the error must wrap, checked with Is apart from the text.
    const base::Error* is;
  };
  // "File" and "ZOLHSM" show that the type is compared exactly; the two "keychain" rows differ
  // only in the option and so in the message.
  for (const Case& c : std::initializer_list<Case>{
           {"file", false, R"(keyring "k": not configured: path not set)", &ErrNotConfigured},
           {"pkcs11", false, R"(keyring "k": not configured: library path not set)", &ErrNotConfigured},
           {"File", false, R"(keyring "k": not configured: unknown provider type "File")", &ErrNotConfigured},
           {"ZOLHSM", false, R"(keyring "k": not configured: unknown provider type "ZOLHSM")", &ErrNotConfigured},
           {"", false, R"(keyring "k": not configured: unknown provider type "")", &ErrNotConfigured},
           {"keychain", false, R"(keyring "k": unsupported operation: keychain provider not available on this platform)",
            &ErrUnsupported},
           {"keychain", true, R"(keyring "k": unsupported operation: the keychain provider is not usable here)",
            &ErrUnsupported},
       }) {
    Options o;
    o.DisallowKeychain = c.disallowKeychain;
    auto p = Build(cfgOf("k", c.type), o);
    ASSERT_FALSE(p) << c.type;
    EXPECT_EQ(p.error().Message(), c.want);
    EXPECT_TRUE(p.error().Is(*c.is)) << c.type;
    // The cases share one home and its trace grows with each, so only the last event belongs to
    // this case.
    auto events = keyringEvents("build");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().Args.value("name", ""), "k");
    // The fallback "?" differs from every type in the table, so in the row with the empty type a
    // missing argument would still be noticed.
    EXPECT_EQ(events.back().Args.value("type", "?"), c.type);
    EXPECT_EQ(events.back().Error, c.want);
  }
}

TEST(Build, FileKeyringListsAndSigns) {
  ScopedHome home;
  TempDir keys;
  auto cfg = cfgOf("files", "file");
  // The folder is not made beforehand; Build insists on an existing folder only for a relative
  // path.
  cfg.Path = keys.File("ring");
  auto p = Build(cfg);
  ASSERT_THAT(p, IsOk());
  EXPECT_EQ((*p)->Name(), "file");
  GenerateKeyOpts g;
  g.Label = "signer";
  g.KeyParam = "ECDSA P-256";
  g.Usage.Signing = true;
  auto obj = (*p)->GenerateKey(bg(), g);
  ASSERT_THAT(obj, IsOk());
  auto list = (*p)->ListObjects(bg());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  auto digest = crypto::Digest(crypto::Hash::SHA256, base::AsBytes("data"));
  SignOpts so = DefaultSignOpts(obj->KeyParam);
  auto sig = (*p)->Sign(bg(), CryptokiObjectRef{obj->ID, "", ""}, *digest, so);
  ASSERT_THAT(sig, IsOk());
  // Verified against the returned public key outside the provider, so the test does not rest on
  // the provider's own word. The digest is what was signed, not the text "data".
  EXPECT_TRUE(xverify::Verify(obj->PublicKey, CKM_ECDSA, crypto::Hash::SHA256, *digest, *sig));
  auto events = keyringEvents("build");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Args.value("type", ""), "file");
  EXPECT_EQ(events.back().Error, "");
}

TEST(Build, FileKeyringOpeningErrorIsReturnedUnchanged) {
  ScopedHome home;
  TempDir keys;
  // A plain file stands where the provider expects a folder, so opening must fail.
  testing::WriteText(keys.File("plain"), "not a folder");
  auto cfg = cfgOf("files", "file");
  cfg.Path = keys.File("plain");
  // The provider is opened directly for comparison, which ties the test to the unchanged message
  // and not to its wording.
  auto direct = file::Provider::New(cfg.Path, "");
  ASSERT_FALSE(direct);
  auto p = Build(cfg);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), direct.error().Message());
}

TEST(Build, RemoteKeyringIsBuiltWithoutARequestEvenWithAnUnusableServiceAccountKey) {
  ScopedHome home;
  struct Case {
    std::string privateKey, keyFile, named;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"not a PEM key", "", "the \"privateKey\" setting"},
           {"", home.path() + "/missing.pem", home.path() + "/missing.pem"},
       }) {
    auto cfg = cfgOf("remote", "zolhsm");
    // Port 1 on the loopback address normally has no listener, so a Build that sent a request
    // would be expected to fail here.
    cfg.Host = "https://127.0.0.1:1";
    cfg.PrivateKey = c.privateKey;
    cfg.KeyFile = c.keyFile;
    cfg.ClientID = "svc";
    ::testing::internal::CaptureStderr();
    auto p = Build(cfg);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_THAT(p, IsOk());
    EXPECT_EQ((*p)->Name(), "zolhsm");
    EXPECT_THAT(err, HasSubstr("warning: keyring \"remote\": service-account key " + c.named + " not usable"));
    // The first case's key text must not be echoed; the warning names the setting instead.
    EXPECT_THAT(err, Not(HasSubstr("not a PEM key")));
    auto events = keyringEvents("service-account-key");
    ASSERT_FALSE(events.empty());
    // Build succeeds, yet the key's failure is in the trace.
    EXPECT_NE(events.back().Error, "");
  }
  // No key configured: no warning.
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(Build(cfgOf("plain", "zolhsm")));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The callbacks of the remote keyring in a home chosen by TOLVANE_HOME: the
// secrets go into the keyring file.
class Callbacks : public ::testing::Test {
 protected:
  // Clears variables that could come in from the caller's shell, then resets the warnings, since
  // the flags are process-wide and an earlier test could have used them up.
  void SetUp() override {
    for (const char* v : {"TOLVANE_TOKEN", "TOLVANE_PASSWORD", "TOLVANE_TOKEN_REMOTE"}) env.Set(v, std::nullopt);
    resetWarningsForTesting();
    auto cfg = cfgOf("remote", "zolhsm");
    cfg.Host = "https://hsm.example";
    cfg.Token = "old-token";
    cfg.RefreshToken = "old-refresh";
    cfg.Timestamp = "https://tsa.example";
    ASSERT_TRUE(store.SaveKeyring(cfg));
  }
  // Reads the saved state back from the store. A failed load gives an empty configuration, so the
  // comparison fails instead of the test crashing.
  config::KeyringConfig load() { return store.LoadKeyring("remote").value_or(config::KeyringConfig{}); }

  // The order matters: members are initialized as declared, so DefaultStore() runs when the test
  // home is already in place.
  ScopedEnv env;
  ScopedHome home;
  config::Store store = config::DefaultStore();
};

TEST_F(Callbacks, TokenRenewalKeepsTheStoredRefreshTokenWhenNoneComes) {
  // First a renewal without a refresh token, then one with it: the stored "old-refresh" must
  // outlive the first and be replaced by the second.
  saveRefreshedToken(store, "remote", "new-token", "");
  EXPECT_EQ(load().Token, "new-token");
  EXPECT_EQ(load().RefreshToken, "old-refresh");
  saveRefreshedToken(store, "remote", "newer-token", "new-refresh");
  EXPECT_EQ(load().Token, "newer-token");
  EXPECT_EQ(load().RefreshToken, "new-refresh");
  auto events = keyringEvents("token-refresh-save");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Args.value("name", ""), "remote");
  EXPECT_EQ(events[0].Error, "");
  // The trace records the event and the keyring's name but must not hold the secret itself.
  EXPECT_THAT(ReadText(trace::FilePath()), Not(HasSubstr("new-refresh")));
}

TEST_F(Callbacks, TheCallbackStartsFromTheFileAsItIsNow) {
  // Stands for another command that edits the keyring after the provider was built; a callback
  // saving an older copy would undo the proxy.
  auto other = load();
  other.Proxy = "http://proxy.example:3128";
  ASSERT_TRUE(store.SaveKeyring(other));
  saveRefreshedToken(store, "remote", "new-token", "");
  EXPECT_EQ(load().Proxy, "http://proxy.example:3128");
}

TEST_F(Callbacks, OptionsAreSavedOnlyWhenTheyChange) {
  // The whole file is compared, so any rewrite that altered its text would show, not only a
  // changed field.
  std::string before = ReadText(store.KeyringsDir() + "/remote.json");
  // ZolAuth is left empty and Timestamp equals the stored one, so neither counts as a change.
  zolhsm::HsmServiceOptions same;
  same.Timestamp = "https://tsa.example";
  saveRefreshedOptions(store, "remote", same);
  EXPECT_EQ(ReadText(store.KeyringsDir() + "/remote.json"), before);
  EXPECT_TRUE(keyringEvents("options-refresh-save").empty());

  zolhsm::HsmServiceOptions changed;
  changed.ZolAuth = "https://auth.example/";
  saveRefreshedOptions(store, "remote", changed);
  EXPECT_EQ(load().ZolAuth, "https://auth.example/");
  EXPECT_EQ(load().Timestamp, "https://tsa.example");  // an empty value never clears
  auto events = keyringEvents("options-refresh-save");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Error, "");
}

// No keyring "gone" was saved, so both loads fail. Only the lost token warns; the options callback
// returns without even a trace event.
TEST_F(Callbacks, AKeyringThatCannotBeLoadedWarnsThatTheTokenIsLost) {
  ::testing::internal::CaptureStderr();
  saveRefreshedToken(store, "gone", "new-token", "new-refresh");
  saveRefreshedOptions(store, "gone", zolhsm::HsmServiceOptions{});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("warning: keyring \"gone\": the renewed sign-in token could not be saved"));
  EXPECT_THAT(err, Not(HasSubstr("new-token")));
  EXPECT_TRUE(keyringEvents("options-refresh-save").empty());
}

// A default home with a fake credential store as the process-wide one: the
// renewed secrets go there, not into the file.
class DefaultHomeCallbacks : public ::testing::Test {
 protected:
  // Environment and platform source are set before DefaultStore() is called, so that the store is
  // made under the test's settings.
  void SetUp() override {
    env.Set("XDG_CONFIG_HOME", tmp.path());
    for (const char* v : {"TOLVANE_HOME", "TOLVANE_TOKEN", "TOLVANE_PASSWORD", "TOLVANE_ALLOW_PLAINTEXT_SECRETS"}) {
      env.Set(v, std::nullopt);
    }
    // The lambda holds its own reference to the fake. The former source is kept for TearDown.
    prev = credstore::SetPlatform([f = fake]() -> base::Result<credstore::StoreRef> { return credstore::StoreRef(f); });
    resetWarningsForTesting();
    store = config::DefaultStore();
    auto cfg = cfgOf("remote", "zolhsm");
    cfg.Host = "https://hsm.example";
    cfg.Token = "old-token";
    cfg.RefreshToken = "old-refresh";
    ASSERT_TRUE(store.SaveKeyring(cfg));
  }
  // The source is process-wide; left in place, the fake would serve later tests too.
  void TearDown() override { credstore::SetPlatform(prev); }

  TempDir tmp;
  ScopedEnv env;
  std::shared_ptr<credstore::FakeStore> fake = std::make_shared<credstore::FakeStore>();
  credstore::Source prev;
  // Assigned in SetUp and not here, because the environment must be ready first.
  config::Store store;
};

TEST_F(DefaultHomeCallbacks, RenewedTokensGoToTheCredentialStore) {
  saveRefreshedToken(store, "remote", "new-token", "new-refresh");
  auto entries = fake->Entries();
  // The store files each secret under an account derived from the keyring's name and the field.
  EXPECT_EQ(entries[store.accountFor("remote:token")], "new-token");
  EXPECT_EQ(entries[store.accountFor("remote:refreshToken")], "new-refresh");
  std::string file = ReadText(store.KeyringsDir() + "/remote.json");
  EXPECT_THAT(file, Not(HasSubstr("new-token")));
  EXPECT_THAT(file, Not(HasSubstr("new-refresh")));
}

TEST_F(DefaultHomeCallbacks, AFailedSaveWarnsOnceAndIsTraced) {
  // Every write of a secret now fails, and with it both saves below.
  fake->RefuseSet([](std::string_view) { return base::Error("store locked"); });
  ::testing::internal::CaptureStderr();
  saveRefreshedToken(store, "remote", "new-token", "new-refresh");
  saveRefreshedToken(store, "remote", "newer-token", "newer-refresh");
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string line = "warning: keyring \"remote\": the renewed sign-in token could not be saved (";
  ASSERT_THAT(err, HasSubstr(line));
  // The first and the last occurrence are at the same place, so the line was written exactly once.
  EXPECT_EQ(err.find(line), err.rfind(line)) << err;
  EXPECT_THAT(err, Not(HasSubstr("new-refresh")));
  auto events = keyringEvents("token-refresh-save");
  // The second failure is silent on standard error but still traced.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(events[1].Error, HasSubstr("plaintext fallback not allowed"));
  // The file still holds what it held: the old secrets were never written to it.
  EXPECT_THAT(ReadText(store.KeyringsDir() + "/remote.json"), Not(HasSubstr("token")));
}

}  // namespace
}  // namespace tolvane::keyring::krconfig
