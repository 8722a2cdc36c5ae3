/*
 * Checks that the default transport sets TLS 1.2 as the minimum on a real OpenSSL context and is
 * accepted by a real curl handle, that versions without a curl equivalent and null handles are
 * refused, and that the first-use hook waits for a context and then runs once.
 */
#include "internal/tlsconfig/tlsconfig.h"

#include <gtest/gtest.h>

#include <memory>
#include "support/status_matchers.h"

namespace tolvane::internal::tlsconfig {
namespace {

TEST(NewTransport, MinimumIsTLS12) {
  Transport t = NewTransport();
  EXPECT_EQ(t.TLS.MinVersion, 0x0303);

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_TRUE(ctx);
  ASSERT_THAT(t.ConfigureSSLContext(ctx.get()), ::tolvane::testing::IsOk());
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_2_VERSION);
  // Verification stays as the library sets it.
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.get()), SSL_VERIFY_NONE);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  ASSERT_TRUE(curl);
  EXPECT_THAT(t.Apply(curl.get()), ::tolvane::testing::IsOk());
}

TEST(Transport, RefusesVersionsItCannotEnforce) {
  Transport t = NewTransport();
  // 0x0302 is TLS 1.1, which falls to the default case in Apply and returns before an option is
  // set on the handle.
  t.TLS.MinVersion = 0x0302;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  auto st = t.Apply(curl.get());
  ASSERT_THAT(st, ::tolvane::testing::StatusIs(::testing::_));
  EXPECT_EQ(st.error().Message(), "tlsconfig: unsupported minimum TLS version 0x302");
  EXPECT_THAT(t.Apply(nullptr), ::tolvane::testing::StatusIs(::testing::_));
  EXPECT_THAT(t.ConfigureSSLContext(nullptr), ::tolvane::testing::StatusIs(::testing::_));
}

TEST(OnFirstTLSUse, RunsOnceAtTheNextContextNotBefore) {
  int runs = 0;
  OnFirstTLSUse([&] { ++runs; });
  EXPECT_EQ(runs, 0);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_TRUE(NewTransport().ConfigureSSLContext(ctx.get()));
  // The second setup finds the hook already marked as done, so the count stays at 1.
  ASSERT_TRUE(NewTransport().ConfigureSSLContext(ctx.get()));
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace tolvane::internal::tlsconfig
