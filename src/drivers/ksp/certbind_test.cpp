/*
 * Runs the binding and chain functions against real certificate stores kept under a temporary
 * configuration directory. One test binds leaf certificates for several keyrings and follows them
 * through listing and removal, next to entries that must not be mistaken for ours. The other
 * installs a chain with awkward entries and checks what lands in CA and Root, and that removal
 * takes the marked issuers alone.
 */
#include <gtest/gtest.h>

#include "crypto/x509.h"
#include "drivers/ksp/ksp.h"
#include "platform/certstore.h"
#include "support/pki.h"
#include "support/support.h"

namespace tolvane::drivers::ksp {
namespace {

base::Bytes der(const testing::KeyCert& kc) { return crypto::CertDER(kc.cert.get()); }

// Without an issuer the certificate is issued by itself; ca decides whether it may sign others.
testing::KeyCert issue(const std::string& cn, const testing::KeyCert* issuer, bool ca = false) {
  testing::IssueOptions o;
  o.cn = cn;
  o.ca = ca;
  return testing::IssueCert(o, issuer);
}

// Each test gets its own directory, so no entries carry over. Members are destroyed in reverse
// order, so env goes before the directory it points to.
class CertBindTest : public ::testing::Test {
 protected:
  void SetUp() override { env.Set("XDG_CONFIG_HOME", tmp.path()); }
  size_t count(std::string_view store) { return platform::ListCerts(store)->size(); }
  testing::TempDir tmp;
  testing::ScopedEnv env;
};

TEST_F(CertBindTest, RebindingReplacesTheBindingAndListingsFollowKeyNames) {
  auto a1 = issue("a-one", nullptr), b1 = issue("b-one", nullptr), a2 = issue("a-two", nullptr);
  auto ab = issue("ab-one", nullptr);
  ASSERT_TRUE(InstallCert(der(a1), EncodeKeyName("a", "1")));
  // The same certificate a second time: it replaces the first binding, which is why six entries
  // are expected below and not seven.
  ASSERT_TRUE(InstallCertForCSP(der(a1), EncodeKeyName("a", "1")));
  ASSERT_TRUE(InstallCert(der(b1), EncodeKeyName("b", "1")));
  ASSERT_TRUE(InstallCert(der(a2), EncodeKeyName("a", "2")));
  ASSERT_TRUE(InstallCert(der(ab), EncodeKeyName("ab", "1")));
  // Another provider's certificate and one of ours without a key name.
  platform::StoredCert foreign;
  foreign.DER = der(issue("foreign", nullptr));
  // The container decodes to keyring "a", so nothing but the provider name keeps this entry out of
  // the listings and removals.
  foreign.KeyProv = platform::KeyProvInfo{EncodeKeyName("a", "9"), "Other Provider", 0, 0, 0};
  ASSERT_TRUE(platform::AddCert("MY", foreign, platform::AddMode::New));
  platform::StoredCert odd;
  odd.DER = der(issue("odd", nullptr));
  odd.KeyProv = platform::KeyProvInfo{"not a key name!", std::string(kProviderName), 0, 0, kNCryptKeySpec};
  ASSERT_TRUE(platform::AddCert("MY", odd, platform::AddMode::New));

  auto mine = platform::ListCerts("MY");
  ASSERT_EQ(mine->size(), 6u);
  // The rebound certificate is still first in the store but now carries the CSP's name, type and
  // key spec.
  EXPECT_EQ((*mine)[0].KeyProv->ProvName, kCSPName);
  EXPECT_EQ((*mine)[0].KeyProv->ProvType, 24u);
  EXPECT_EQ((*mine)[0].KeyProv->KeySpec, 2u);
  EXPECT_EQ((*mine)[1].KeyProv->KeySpec, 0xFFFFFFFFu);

  EXPECT_EQ(*ExposedKeyringNames(), (std::vector<std::string>{"a", "b", "ab"}));
  auto exposed = ExposedCerts();
  ASSERT_EQ(exposed->size(), 4u);
  EXPECT_EQ((*exposed)[0].Keyring, "a");
  EXPECT_EQ((*exposed)[0].Subject, "a-one");

  // a-one goes because it is not in the keep list; a-two stays until the next line removes it.
  EXPECT_EQ(*RemoveStaleCertsForKeyring("a", {der(a2)}), 1u);
  EXPECT_EQ(*RemoveExposedCertsForKeyring("a"), 1u);
  EXPECT_EQ(*ExposedKeyringNames(), (std::vector<std::string>{"b", "ab"}));
  // The three are b-one, ab-one and the odd entry.
  EXPECT_EQ(*RemoveExposedCerts(), 3u);  // the odd one too
  EXPECT_EQ(count("MY"), 1u);            // the foreign one stays
  EXPECT_FALSE(InstallCert(base::Bytes{1, 2, 3}, "x").has_value());
}

TEST_F(CertBindTest, ChainsGoToCAAndRootOnceAndOnlyMarkedOnesAreRemoved) {
  auto root = issue("Test Root", nullptr, true);
  auto inter = issue("Test Intermediate", &root, true);
  auto leaf = issue("leaf", &inter);
  EXPECT_TRUE(isSelfSigned(root.cert.get()));
  EXPECT_FALSE(isSelfSigned(inter.cert.get()));
  EXPECT_FALSE(isSelfSigned(issue("self-issued leaf", nullptr).cert.get()));  // may not sign certificates

  // An issuer that was there before keeps its name and stays.
  auto preexisting = issue("Pre", nullptr, true);
  platform::StoredCert pre;
  pre.DER = der(preexisting);
  pre.FriendlyName = "mine";
  ASSERT_TRUE(platform::AddCert("Root", pre, platform::AddMode::New));

  // Holds a repeated intermediate, an empty entry, an empty DER sequence that is no certificate,
  // and a root that is already installed.
  std::vector<base::Bytes> chain = {der(inter), der(root), der(inter), base::Bytes{}, base::Bytes{0x30, 0x00},
                                    der(preexisting)};
  auto roots = chainRootsToAdd(chain);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].Subject, "Test Root");
  // Just the intermediate is counted, and Root keeps its single earlier entry.
  EXPECT_EQ(*InstallChain(chain, /*addRoots=*/false), 1u);
  EXPECT_EQ(count("Root"), 1u);
  // The one added now is the test root.
  EXPECT_EQ(*InstallChain(chain), 1u);  // the intermediate is there already
  EXPECT_EQ(count("CA"), 1u);
  EXPECT_EQ(count("Root"), 2u);
  EXPECT_TRUE(chainRootsToAdd(chain).empty());
  EXPECT_EQ((*platform::ListCerts("CA"))[0].FriendlyName, kChainMarker);

  // One from CA and one from Root; the earlier root has no marker and survives.
  EXPECT_EQ(*RemoveInstalledChain(), 2u);
  auto left = platform::ListCerts("Root");
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].FriendlyName, "mine");
  EXPECT_EQ(count("CA"), 0u);
  EXPECT_EQ(*RemoveInstalledChain(), 0u);
}

}  // namespace
}  // namespace tolvane::drivers::ksp
