// Remote keyrings built from their configuration against the fake service:
// listing and signing, renewed tokens saved where the home keeps secrets (the
// keyring file, or the credential store), a failed save warned about, service
// addresses saved back, and each keyring's own proxy (two proxies counting
// CONNECTs, for made-up host names that only they resolve).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "credstore/credstore.h"
#include "crypto/hash.h"
#include "integration/zolhsm_fixtures.h"
#include "keyring/krconfig/krconfig.h"
#include "support/status_matchers.h"
#include "trace/trace.h"
#include "xverify/xverify.h"

using tolvane::testing::IsOk;

namespace tolvane {
namespace {

using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace keyring;
using testing::ZolhsmTest;

class BuildRemote : public ZolhsmTest {
 protected:
  void SetUp() override {
    ZolhsmTest::SetUp();
    for (const char* v : {"TOLVANE_TOKEN", "TOLVANE_TOKEN_REMOTE", "TOLVANE_ALLOW_PLAINTEXT_SECRETS"}) {
      env.Set(v, std::nullopt);
    }
    krconfig::resetWarningsForTesting();
  }

  config::KeyringConfig remote(const std::string& name) {
    config::KeyringConfig c;
    c.Name = name;
    c.Type = "zolhsm";
    c.Host = fake.URL();
    c.ZolAuth = fake.AuthURL();
    c.Token = fake.IssueAccessToken();
    c.RefreshToken = fake.IssueRefreshToken();
    return c;
  }

  std::unique_ptr<Provider> build(const config::Store& store, const std::string& name,
                                  zolhsm::TrustPromptFunc prompt = nullptr) {
    auto cfg = store.LoadKeyring(name);
    EXPECT_THAT(cfg, IsOk());
    if (!cfg) return nullptr;
    krconfig::Options o;
    o.Store = store;
    o.TrustPrompt = std::move(prompt);
    auto p = krconfig::Build(*cfg, o);
    EXPECT_THAT(p, IsOk());
    return p ? std::move(*p) : nullptr;
  }

  // Lists, then signs with the P-256 key and checks the signature.
  void listAndSign(Provider& p) {
    auto list = p.ListObjects(bg);
    ASSERT_THAT(list, IsOk());
    const CryptokiObject* ec = nullptr;
    for (const auto& o : *list) {
      if (o.KeyParam == "ECDSA P-256" && o.Type == ObjectTypeKeyPair) ec = &o;
    }
    ASSERT_NE(ec, nullptr);
    auto digest = crypto::Digest(crypto::Hash::SHA256, base::AsBytes("built from its configuration"));
    auto sig = p.Sign(bg, CryptokiObjectRef{ec->ID, "", ""}, *digest, DefaultSignOpts(ec->KeyParam));
    ASSERT_THAT(sig, IsOk());
    EXPECT_TRUE(xverify::Verify(ec->PublicKey, CKM_ECDSA, crypto::Hash::SHA256, *digest, *sig));
  }

  static std::vector<trace::Entry> events(std::string_view op) {
    std::vector<trace::Entry> out;
    for (auto& e : trace::Read(0, {"keyring"}).value_or(std::vector<trace::Entry>{})) {
      if (e.Op == op) out.push_back(std::move(e));
    }
    return out;
  }
};

TEST_F(BuildRemote, ARenewedTokenLandsInTheKeyringFile) {
  config::Store store = config::DefaultStore();  // TOLVANE_HOME: secrets live in the file
  auto cfg = remote("remote");
  ASSERT_TRUE(store.SaveKeyring(cfg));
  fake.SetRotateRefreshToken(true);
  fake.ExpireAccessTokens();

  auto p = build(store, "remote");
  ASSERT_TRUE(p);
  EXPECT_EQ(fake.Count("/zolhsm/api/getobjects"), 0);  // building sends nothing
  listAndSign(*p);
  EXPECT_EQ(fake.Renewals(), 1);

  auto saved = store.LoadKeyring("remote");
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->Token, cfg.Token);
  EXPECT_TRUE(fake.TokenValid(saved->Token));
  EXPECT_NE(saved->RefreshToken, cfg.RefreshToken);
  EXPECT_THAT(testing::ReadText(store.KeyringsDir() + "/remote.json"), HasSubstr(saved->RefreshToken));
  auto saves = events("token-refresh-save");
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].Error, "");

  // The service's addresses from discovery are saved back too.
  auto* ts = Offers<TimestampAdvertiser>(p.get());
  ASSERT_NE(ts, nullptr);
  auto url = ts->TimestampURL(bg);
  ASSERT_THAT(url, IsOk());
  EXPECT_EQ(store.LoadKeyring("remote")->Timestamp, fake.URL() + "/tsa");
  EXPECT_EQ(events("options-refresh-save").size(), 1u);

  // A later build of the saved file signs in with the saved token, without renewing.
  auto again = build(store, "remote");
  ASSERT_TRUE(again);
  listAndSign(*again);
  EXPECT_EQ(fake.Renewals(), 1);
}

// The default home keeps the secrets in the credential store (a fake here).
class BuildRemoteDefaultHome : public BuildRemote {
 protected:
  void SetUp() override {
    BuildRemote::SetUp();
    env.Set("TOLVANE_HOME", std::nullopt);
    env.Set("XDG_CONFIG_HOME", tmp.File("xdg"));
    prev = credstore::SetPlatform([f = creds]() -> base::Result<credstore::StoreRef> { return credstore::StoreRef(f); });
  }
  void TearDown() override {
    credstore::SetPlatform(prev);
    BuildRemote::TearDown();
  }

  std::shared_ptr<credstore::FakeStore> creds = std::make_shared<credstore::FakeStore>();
  credstore::Source prev;
};

TEST_F(BuildRemoteDefaultHome, ARenewedTokenLandsInTheCredentialStore) {
  config::Store store = config::DefaultStore();
  auto cfg = remote("remote");
  ASSERT_TRUE(store.SaveKeyring(cfg));
  fake.SetRotateRefreshToken(true);
  fake.ExpireAccessTokens();
  auto p = build(store, "remote");
  ASSERT_TRUE(p);
  listAndSign(*p);
  ASSERT_EQ(fake.Renewals(), 1);

  auto entries = creds->Entries();
  std::string token = entries[store.accountFor("remote:token")];
  std::string refresh = entries[store.accountFor("remote:refreshToken")];
  EXPECT_TRUE(fake.TokenValid(token));
  std::string file = testing::ReadText(store.KeyringsDir() + "/remote.json");
  EXPECT_THAT(file, Not(HasSubstr(token)));
  EXPECT_THAT(file, Not(HasSubstr(refresh)));
  EXPECT_THAT(file, Not(HasSubstr("\"token\"")));
}

TEST_F(BuildRemoteDefaultHome, AFailedSaveWarnsOnceAndSigningGoesOn) {
  config::Store store = config::DefaultStore();
  auto cfg = remote("remote");
  ASSERT_TRUE(store.SaveKeyring(cfg));
  creds->RefuseSet([](std::string_view) { return base::Error("collection is locked"); });
  fake.SetRotateRefreshToken(true);
  fake.ExpireAccessTokens();
  auto p = build(store, "remote");
  ASSERT_TRUE(p);

  ::testing::internal::CaptureStderr();
  listAndSign(*p);
  fake.ExpireAccessTokens();
  listAndSign(*p);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(fake.Renewals(), 2);
  const std::string line = "warning: keyring \"remote\": the renewed sign-in token could not be saved (";
  ASSERT_THAT(err, HasSubstr(line));
  EXPECT_EQ(err.find(line), err.rfind(line)) << err;
  auto saves = events("token-refresh-save");
  ASSERT_EQ(saves.size(), 2u);
  EXPECT_THAT(saves[1].Error, HasSubstr("plaintext fallback not allowed"));
  // What the store holds is still the first sign-in: nothing was half saved.
  EXPECT_EQ(creds->Entries()[store.accountFor("remote:refreshToken")], cfg.RefreshToken);
}

TEST_F(BuildRemote, EachKeyringKeepsItsOwnProxy) {
  // A service whose certificate also names two made-up hosts that only the
  // proxies know (as 127.0.0.1); loopback itself is never proxied.
  ASSERT_TRUE(base::MkdirAll(tmp.File("named"), 0700));
  testing::FakeZolhsm::Options fo;
  fo.HTTPS = true;
  fo.Dir = tmp.File("named");
  fo.DNSNames = {"hsm-a.test", "hsm-b.test"};
  testing::FakeZolhsm named(fo);
  env.Set("SSL_CERT_FILE", named.CAFile());
  testing::ConnectProxy proxyA({"hsm-a.test"}), proxyB({"hsm-b.test"});
  std::string port = named.URL().substr(named.URL().rfind(':') + 1);
  env.Set("HTTPS_PROXY", proxyB.URL());
  zolhsm::resetEnvProxyForTesting();
  config::Store store = config::DefaultStore();

  auto keyring = [&](std::string name, std::string host, std::string proxy) {
    config::KeyringConfig c;
    c.Name = std::move(name);
    c.Type = "zolhsm";
    c.Host = std::move(host);
    c.Proxy = std::move(proxy);
    c.Token = named.IssueAccessToken();
    EXPECT_TRUE(store.SaveKeyring(c));
  };
  keyring("with-proxy", "https://hsm-a.test:" + port, proxyA.URL());
  keyring("without-proxy", "https://hsm-b.test:" + port, "");
  keyring("local", named.URL(), proxyA.URL());

  auto pa = build(store, "with-proxy");  // built first: its proxy must not reach the others
  auto pb = build(store, "without-proxy");
  auto pl = build(store, "local");
  ASSERT_TRUE(pa && pb && pl);
  listAndSign(*pb);
  listAndSign(*pa);
  listAndSign(*pl);
  listAndSign(*pb);

  EXPECT_GT(proxyA.Targets().size(), 0u);
  EXPECT_THAT(proxyA.Targets(), Each("hsm-a.test:" + port));
  EXPECT_GT(proxyB.Targets().size(), 0u);
  EXPECT_THAT(proxyB.Targets(), Each("hsm-b.test:" + port));
  EXPECT_EQ(named.Count("/zolhsm/api/getobjects"), 4);
  zolhsm::resetEnvProxyForTesting();
}

}  // namespace
}  // namespace tolvane
