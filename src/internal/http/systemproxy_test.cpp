/*
 * Checks how a proxy is chosen for a request, from the parsing helpers up to the full order of
 * explicit URL, environment and Internet Settings. The plain tests feed fixed strings to the
 * helpers. The fixture tests share process state: environment variables and a registry hive file
 * in a temporary folder. envProxy remembers the environment it has read, so a test that changes a
 * variable must call resetEnvProxyForTesting before it asks envProxy or chooseProxy again.
 */
#include "internal/http/systemproxy.h"
#include "internal/http/httputil_internal.h"

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "support/support.h"

namespace tolvane::keyring::zolhsm {
namespace {

constexpr const char* kSettings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

class ProxyEnv : public ::testing::Test {
 protected:
  // Starts each test with no proxy configured: the hive path names a file that does not exist yet,
  // and both spellings of each variable are unset so the machine's own settings cannot leak in.
  // The reset comes last, so the next read sees this cleared environment.
  void SetUp() override {
    env.Set("TOLVANE_REGISTRY_HKCU", tmp.File("HKCU.json"));
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      env.Set(v, std::nullopt);
    }
    resetEnvProxyForTesting();
  }
  void TearDown() override {
    resetEnvProxyForTesting();
  }
  // An ASSERT here leaves only this helper, so after a failed write the calling test still runs
  // on.
  void SetSettings(uint64_t enable, const std::string& server) {
    ASSERT_TRUE(platform::RegistryKey::SetInteger(platform::Hive::CurrentUser, kSettings, "ProxyEnable", enable));
    ASSERT_TRUE(platform::RegistryKey::SetString(platform::Hive::CurrentUser, kSettings, "ProxyServer", server));
  }
  testing::TempDir tmp;
  testing::ScopedEnv env;
};

TEST(IsLoopbackHost, OnlyLocalhostAndLoopbackLiterals) {
  for (const char* h : {"localhost", "127.0.0.1", "127.255.1.2", "::1", "[::1]", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(isLoopbackHost(h)) << h;
  }
  // The match is exact and case-sensitive: a name that merely begins with a loopback address, such
  // as 127.0.0.1.nip.io, is an ordinary remote host.
  for (const char* h : {"LOCALHOST", "localhost.example", "128.0.0.1", "10.0.0.1", "::2", "", "127.0.0.1.nip.io"}) {
    EXPECT_FALSE(isLoopbackHost(h)) << h;
  }
}

TEST(EnsureProxyScheme, AddsHTTPOnlyWhenMissing) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"  proxy:8080 ", "http://proxy:8080"}, {"https://p:1", "https://p:1"}, {"", ""}, {"   ", ""}}) {
    EXPECT_EQ(ensureProxyScheme(c.in), c.want) << c.in;
  }
}

TEST(ParseProxyServer, Table) {
  struct Case {
    std::string_view in, want;
  };
  // A bare server serves as it stands. In a per-scheme list https beats http, http is the
  // fallback, and of two https entries the later gives the result. A list with only ftp and socks
  // yields nothing.
  for (const Case& c : std::initializer_list<Case>{
           {"proxy.corp:3128", "http://proxy.corp:3128"},
           {" http=h:1;https=s:2 ", "http://s:2"},
           {"http=h:1", "http://h:1"},
           {"HTTPS = s:2 ; https=t:3", "http://t:3"},
           {"ftp=f:21;socks=s:1080", ""},
           {"", ""},
       }) {
    EXPECT_EQ(parseProxyServer(c.in), c.want) << c.in;
  }
}

TEST_F(ProxyEnv, SystemProxyNeedsProxyEnable) {
  EXPECT_EQ(systemProxy(), "");  // no hive file
  SetSettings(0, "p:1");
  EXPECT_EQ(systemProxy(), "");
  SetSettings(1, "p:1");
  EXPECT_EQ(systemProxy(), "http://p:1");
  SetSettings(1, "ftp=f:21");
  EXPECT_EQ(systemProxy(), "");
  EXPECT_FALSE(systemProxyURL().has_value());
}

TEST_F(ProxyEnv, EnvironmentProxyFollowsSchemeAndNoProxy) {
  env.Set("HTTPS_PROXY", "secure.proxy:443");
  env.Set("http_proxy", "http://plain.proxy:80");
  env.Set("NO_PROXY", "skip.example, .corp.example,10.0.0.0/8, host.example:8443");
  resetEnvProxyForTesting();
  struct Case {
    ProxyTarget t;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {{"https", "svc.example", ""}, "http://secure.proxy:443"},
           {{"http", "svc.example", ""}, "http://plain.proxy:80"},
           {{"https", "skip.example", ""}, std::nullopt},
           {{"https", "a.skip.example", ""}, std::nullopt},
           {{"https", "corp.example", ""}, "http://secure.proxy:443"},
           {{"https", "x.corp.example", ""}, std::nullopt},
           {{"https", "10.1.2.3", ""}, std::nullopt},
           {{"https", "11.1.2.3", ""}, "http://secure.proxy:443"},
           {{"https", "host.example", "8443"}, std::nullopt},
           {{"https", "host.example", "443"}, "http://secure.proxy:443"},
           {{"https", "127.0.0.1", ""}, std::nullopt},
           {{"https", "localhost", ""}, std::nullopt},
       }) {
    EXPECT_EQ(envProxy(c.t), c.want) << c.t.Scheme << "://" << c.t.Host << ":" << c.t.Port;
  }
}

TEST_F(ProxyEnv, ChoiceOrderExplicitThenEnvironmentThenSettings) {
  ProxyTarget remote{"https", "svc.example", ""};
  EXPECT_EQ(chooseProxy()(remote), std::nullopt);

  SetSettings(1, "settings.proxy:8080");
  EXPECT_EQ(chooseProxy()(remote), "http://settings.proxy:8080");

  env.Set("HTTPS_PROXY", "http://env.proxy:3128");
  resetEnvProxyForTesting();
  EXPECT_EQ(chooseProxy()(remote), "http://env.proxy:3128");

  auto pick = chooseProxy("explicit.proxy:1");
  EXPECT_EQ(pick(remote), "http://explicit.proxy:1");
  // Loopback is never proxied, whatever is set.
  EXPECT_EQ(pick(ProxyTarget{"https", "127.0.0.1", "443"}), std::nullopt);
  EXPECT_EQ(pick(ProxyTarget{"https", "localhost", ""}), std::nullopt);
  // The explicit proxy belongs to that choice alone: the next one without one
  // takes the environment's again.
  EXPECT_EQ(chooseProxy()(remote), "http://env.proxy:3128");
  EXPECT_EQ(pick(remote), "http://explicit.proxy:1");

  // An explicit proxy that is not a URL leaves the environment's, not the settings'.
  EXPECT_EQ(chooseProxy("http://")(remote), "http://env.proxy:3128");
  // With the environment empty too, a bad explicit URL ends in a direct connection although
  // settings.proxy is still enabled; only a call without an explicit URL reaches the settings.
  env.Set("HTTPS_PROXY", std::nullopt);
  resetEnvProxyForTesting();
  EXPECT_EQ(chooseProxy("http://")(remote), std::nullopt);
  EXPECT_EQ(chooseProxy()(remote), "http://settings.proxy:8080");
}

TEST_F(ProxyEnv, DetectProxyPrefersTheEnvironmentUnchanged) {
  EXPECT_EQ(DetectProxy(), "");
  SetSettings(1, "https=s:2");
  EXPECT_EQ(DetectProxy(), "http://s:2");
  // No reset is needed between these steps, as DetectProxy sees each change at once. It trims the
  // value but adds no scheme, unlike the settings' proxy above.
  env.Set("http_proxy", " plain:80 ");
  EXPECT_EQ(DetectProxy(), "plain:80");
  env.Set("HTTPS_PROXY", "secure:443");
  EXPECT_EQ(DetectProxy(), "secure:443");
}

}  // namespace
}  // namespace tolvane::keyring::zolhsm
