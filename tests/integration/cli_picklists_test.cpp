// Pick-lists over a home holding a file keyring, a SoftHSM2 token and a
// remote keyring on the local fake service: entries, descriptions and order,
// the keyring in use, and a service that never answers costing at most the
// time limit.
#include <gmock/gmock.h>
#include <openssl/pem.h>

#include <chrono>
#include <optional>

#include "cli/core/cli.h"
#include "cmd/tolvane/cli/picklists.h"
#include "config/config.h"
#include "crypto/ossl.h"
#include "integration/zolhsm_fixtures.h"
#include "support/softhsm.h"
#include "support/testkeys.h"
#include "trace/trace.h"

namespace tolvane {
namespace {

using cli::selOption;
using ::testing::HasSubstr;

// Each test gets a fresh store with three keyrings of different types, each holding a key of its
// own, so the name of the keyring that comes back shows which one a lookup settled on. SetUp
// builds the keyrings through save and starts one CLI run, which the option functions under test
// read from. The two loaders wrap that run in the shape resolveKeyRing expects. Tests then change
// the environment, the default keyring, the time limit or the fake service, and compare the
// returned options, statuses and trace entries. SetUp has to finish before a loader is called, and
// no loader may be called after TearDown.
class CliPickLists : public testing::ZolhsmTest {
 protected:
  std::optional<cli::CliRun> cliRun;
  // The run's key lists, as forms take them.
  cli::keyLoader keyObjects, signingKeys;
  void SetUp() override {
    ZolhsmTest::SetUp();
    // Comes before every assertion in this function: gtest calls TearDown even when SetUp stops
    // early, and TearDown dereferences cliRun.
    cliRun.emplace();
    // The lambdas look up cliRun when called, not when assigned, so they are valid only while the
    // run exists.
    keyObjects = [this](const std::string& kr) { return cli::keyObjectOptions(*cliRun, kr); };
    signingKeys = [this](const std::string& kr) { return cli::signingKeyOptions(*cliRun, kr); };
    // Values inherited from the shell that runs the tests would otherwise decide which keyring is
    // in use.
    env.Set("TOLVANE_KEYRING", std::nullopt);
    env.Set("TOLVANE_INTERACTIVE", std::nullopt);
    config::Store store = config::DefaultStore();

    // A folder of key files with one key and its certificate.
    keysDir = tmp.File("keys");
    auto key = testing::GenerateKey("P-256");
    testing::CertOptions co;
    co.CommonName = "Picklist Signer";
    // Noon UTC on that day, so the printed date does not hinge on a time zone a few hours off.
    co.NotAfter = 1806494400;  // 2027-03-31
    auto cert = testing::MakeCert(key.get(), co);
    ASSERT_TRUE(base::MkdirAll(keysDir, 0700));
    // Key and certificate go into the same memory buffer, one after the other, so a single PEM
    // file holds both.
    crypto::BIOPtr b(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(b.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    PEM_write_bio_X509(b.get(), cert.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(b.get(), &data);
    // data points into memory that b owns and is not null-terminated, hence the explicit length
    // and the copy.
    testing::WriteText(keysDir + "/release.pem", std::string(data, static_cast<size_t>(n)), 0600);
    save("alpha-files", "file", [&](config::KeyringConfig& k) { k.Path = keysDir; });

    // A SoftHSM2 token with one key pair.
    auto slot = hsm.InitToken("picklist", "1234");
    // Stops here on failure, because the fill function below dereferences slot.
    ASSERT_TRUE(slot);
    ASSERT_TRUE(hsm.GenerateKeyPair("picklist", "1234", "EC:prime256v1", "01", "hsm-key"));
    save("beta-hsm", "pkcs11", [&](config::KeyringConfig& k) {
      k.LibraryPath = hsm.Module();
      k.SlotID = *slot;
      k.TokenLabel = "picklist";
      k.Password = "1234";
    });

    // The remote service.
    save("gamma-remote", "zolhsm", [&](config::KeyringConfig& k) {
      k.Host = fake.URL();
      k.Token = fake.IssueAccessToken();
    });
  }
  void TearDown() override {
    cli::pickOpts(*cliRun).pickListTimeout = std::chrono::seconds(10);
    // The run goes before the base fixture is torn down, and hsm, a member, is destroyed later
    // still.
    cliRun.reset();
    ZolhsmTest::TearDown();
  }

  void save(const std::string& name, const std::string& type, const std::function<void(config::KeyringConfig&)>& fill) {
    config::KeyringConfig k;
    k.Name = name;
    k.Type = type;
    fill(k);
    // A fatal assertion returns only from save. The caller carries on, and the test is still
    // marked as failed.
    ASSERT_TRUE(config::DefaultStore().SaveKeyring(k)) << name;
  }

  static std::vector<std::string> values(const std::vector<selOption>& l) {
    std::vector<std::string> v;
    for (const selOption& o : l) v.push_back(o.Value);
    return v;
  }

  testing::SoftHSM hsm;
  std::string keysDir;
};

TEST_F(CliPickLists, KeyringsInStoreOrderWithTypeAndPlace) {
  auto all = cli::keyringOptions(*cliRun);
  ASSERT_EQ(all.size(), 3u) << ::testing::PrintToString(values(all));
  EXPECT_EQ(all[0], (selOption{"alpha-files", "alpha-files", "file — " + keysDir}));
  EXPECT_EQ(all[1], (selOption{"beta-hsm", "beta-hsm", "pkcs11"}));
  EXPECT_EQ(all[2], (selOption{"gamma-remote", "gamma-remote", "zolhsm — " + fake.URL()}));
  // The third argument names types to leave out, while the second is a test on capabilities.
  // Dropping pkcs11 leaves two of the three keyrings.
  EXPECT_EQ(values(cli::keyringOptions(*cliRun, {}, {"pkcs11"})),
            (std::vector<std::string>{"alpha-files", "gamma-remote"}));
  EXPECT_EQ(values(cli::keyringOptions(*cliRun, [](const keyring::Capabilities&) { return false; })),
            std::vector<std::string>{});
  EXPECT_EQ(values(cli::keyringOptions(*cliRun, [](const keyring::Capabilities& c) { return c.Sign; })).size(), 3u);

  // A keyring whose provider cannot be built is left out, and the trace says why.
  save("delta-broken", "pkcs11", [](config::KeyringConfig& k) { k.LibraryPath = "/nonexistent/libnothing.so"; });
  // Saving the broken entry succeeds; it drops out only when the list is built, even with no
  // capability filter given.
  EXPECT_EQ(values(cli::keyringOptions(*cliRun)),
            (std::vector<std::string>{"alpha-files", "beta-hsm", "gamma-remote"}));
}

TEST_F(CliPickLists, KeysOfEachKeyringDescribed) {
  auto files = cli::keyObjectOptions(*cliRun, "alpha-files");
  ASSERT_FALSE(files.empty());
  EXPECT_THAT(files[0].Desc, HasSubstr("Picklist Signer · ECDSA P-256 · expires 2027-03-31"));

  auto hsmKeys = cli::signingKeyOptions(*cliRun, "beta-hsm");
  ASSERT_EQ(values(hsmKeys), std::vector<std::string>{"hsm-key"});
  EXPECT_EQ(hsmKeys[0].Desc, "ECDSA P-256");

  auto remote = cli::keyObjectOptions(*cliRun, "gamma-remote");
  auto remoteSigning = cli::signingKeyOptions(*cliRun, "gamma-remote");
  // The lone certificate is an object, but no signing key.
  EXPECT_EQ(remote.size(), remoteSigning.size() + 1);
  bool found = false;
  // Searches by label, so the test does not depend on where the service places this key in its
  // list.
  for (const selOption& o : remoteSigning) {
    if (o.Label == "P-256 signing key") {
      found = true;
      EXPECT_THAT(o.Desc, HasSubstr(" · ECDSA P-256 · expires "));
    }
  }
  EXPECT_TRUE(found) << ::testing::PrintToString(values(remoteSigning));
  // An empty or unknown keyring name gives an empty list, not a failure.
  EXPECT_TRUE(cli::keyObjectOptions(*cliRun, "").empty());
  EXPECT_TRUE(cli::keyObjectOptions(*cliRun, "no-such").empty());
  auto sets = cli::parameterSetOptions(*cliRun, "alpha-files");
  ASSERT_FALSE(sets.empty());
  EXPECT_EQ(sets[0], (selOption{"RSA 2048", "RSA 2048", ""}));
  EXPECT_TRUE(cli::parameterSetOptions(*cliRun, "").empty());
}

TEST_F(CliPickLists, KeyringInUseFromTheEnvironmentAndFromSettings) {
  env.Set("TOLVANE_KEYRING", " my.keys ");
  // The surrounding spaces are trimmed and the dot becomes a hyphen, so " my.keys " is looked up
  // as "my-keys".
  EXPECT_EQ(cli::keyringInUse(), "my-keys");
  std::string v;
  base::Status st = cli::useKeyringInUse(*cliRun, &v, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(cli::classify(st), "NOT_FOUND");
  EXPECT_EQ(cli::errMessage(st.error()), "the keyring in use, \"my-keys\", does not exist");
  EXPECT_EQ(cli::hintFor(st.error()), std::vector<std::string>{"tolvane keyring"});

  env.Set("TOLVANE_KEYRING", std::nullopt);
  ASSERT_TRUE(config::DefaultStore().SetDefaultKeyring("beta-hsm"));
  EXPECT_EQ(cli::keyringInUse(), "beta-hsm");
  auto signing = [](const keyring::Capabilities& c) { return c.Sign; };
  ASSERT_TRUE(cli::useKeyringInUse(*cliRun, &v, "", signing, true));
  EXPECT_EQ(v, "beta-hsm");
  // Without what the command needs, or without the named key: nothing chosen.
  v.clear();
  // Unlike a keyring that does not exist, one that does not fit is no error: the status is good
  // and v stays empty.
  ASSERT_TRUE(cli::useKeyringInUse(*cliRun, &v, "", [](const keyring::Capabilities&) { return false; }));
  EXPECT_EQ(v, "");
  // This key lives in gamma-remote, while the keyring in use is beta-hsm.
  ASSERT_TRUE(cli::useKeyringInUse(*cliRun, &v, "P-256 signing key", signing, true));
  EXPECT_EQ(v, "");
  // The key by every name a listing prints: label, ID, fingerprint.
  auto refs = cli::keyReferenceOptions(*cliRun, "beta-hsm", true);
  // The token holds one key pair, so two or more entries mean that the same key is offered under
  // several names.
  ASSERT_GE(refs.size(), 2u);
  for (const selOption& r : refs) {
    // A name already in v is kept, so without clearing it every round after the first would pass
    // without a lookup.
    v.clear();
    ASSERT_TRUE(cli::useKeyringInUse(*cliRun, &v, r.Value, signing, true)) << r.Value;
    EXPECT_EQ(v, "beta-hsm") << r.Value;
  }
  // A named keyring stays.
  v = "alpha-files";
  ASSERT_TRUE(cli::useKeyringInUse(*cliRun, &v, ""));
  EXPECT_EQ(v, "alpha-files");
}

TEST_F(CliPickLists, ResolveFindsTheFirstKeyringWithTheKey) {
  std::string v;
  // v must start empty here too. The search gets its keyrings and their keys through the two
  // callbacks.
  ASSERT_TRUE(cli::resolveKeyRing(&v, "P-256 signing key", [this] { return cli::keyringOptions(*cliRun); },
                                  signingKeys));
  EXPECT_EQ(v, "gamma-remote");
  v.clear();
  ASSERT_TRUE(cli::resolveKeyRing(&v, "hsm-key", [this] { return cli::keyringOptions(*cliRun); }, keyObjects));
  EXPECT_EQ(v, "beta-hsm");
  v.clear();
  base::Status st = cli::resolveKeyRing(&v, "nokey", [this] { return cli::keyringOptions(*cliRun); }, keyObjects);
  ASSERT_FALSE(st);
  EXPECT_EQ(cli::classify(st), "NOT_FOUND");
  EXPECT_EQ(cli::errMessage(st.error()), "no key \"nokey\" in any keyring; name one with --keyring");
}

TEST_F(CliPickLists, AServiceThatNeverAnswersCostsAtMostTheLimit) {
  cli::pickOpts(*cliRun).pickListTimeout = std::chrono::milliseconds(1000);
  testing::FakeZolhsm::Fault hang;
  hang.Times = -1;
  // Three times the limit, so no answer can arrive in time.
  hang.Delay = std::chrono::milliseconds(3000);
  fake.Inject("/zolhsm/api/getobjects", hang);

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(cli::keyObjectOptions(*cliRun, "gamma-remote").empty());
  auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that the call really waited and did not fail at once; the upper one,
  // well under the 3000 ms delay, shows that it gave up before the answer.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(1800));

  // The other keyrings still answer; the silent one is left out.
  std::string v;
  t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(cli::resolveKeyRing(&v, "hsm-key", [this] { return cli::keyringOptions(*cliRun); }, keyObjects));
  EXPECT_EQ(v, "beta-hsm");
  v.clear();
  base::Status st =
      cli::resolveKeyRing(&v, "P-256 signing key", [this] { return cli::keyringOptions(*cliRun); }, keyObjects);
  EXPECT_EQ(cli::classify(st), "NOT_FOUND");
  // Two searches at 1 s each come to about 2 s, which leaves 1.5 s of slack; waiting out both
  // delays would take 6 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3500));

  auto entries = trace::Read(0, {"keyring"});
  ASSERT_TRUE(entries);
  int skipped = 0;
  for (const trace::Entry& e : *entries) {
    if (e.Op != "picklist:skip") continue;
    ++skipped;
    EXPECT_EQ(e.Args["keyring"], "gamma-remote");
    EXPECT_EQ(e.Args["step"], "list");
    // The text carries the limit set at the top of this test, 1000 ms printed as "1s", so the two
    // must change together.
    EXPECT_EQ(e.Error, "no answer within 1s");
  }
  // Every keyring is asked by each search (a key several hold is refused), so
  // the silent one is skipped three times, each at the limit.
  EXPECT_EQ(skipped, 3);
}

}  // namespace
}  // namespace tolvane
