#include "platform/lazylib/lazylib.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

namespace tolvane::platform::lazylib {
namespace {

TEST(LazyLib, NothingIsLoadedBeforeTheFirstCall) {
  // Each test runs in its own process under ctest, so this sees a fresh one.
  EXPECT_FALSE(Loaded(Library::Curl));
  EXPECT_FALSE(Loaded(Library::Secret));
  EXPECT_FALSE(Loaded(Library::XML2));
}

TEST(LazyLib, CurlWorksThroughTheForwarders) {
  CURLU* u = curl_url();
  ASSERT_NE(u, nullptr);
  EXPECT_TRUE(Loaded(Library::Curl));
  ASSERT_EQ(curl_url_set(u, CURLUPART_URL, "https://example.test:8443/a/b?q=1", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ(curl_url_get(u, CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "example.test");
  curl_free(host);
  curl_url_cleanup(u);

  CURL* h = curl_easy_init();
  ASSERT_NE(h, nullptr);
  // One option of each value kind reaches libcurl intact.
  char errbuf[CURL_ERROR_SIZE] = {};
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 1500L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_URL, "http://127.0.0.1:1/"), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf), CURLE_OK);
  size_t (*write)(char*, size_t, size_t, void*) = [](char*, size_t s, size_t n, void*) { return s * n; };
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0)), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, static_cast<CURLoption>(CURLOPTTYPE_BLOB + 10001), nullptr), CURLE_UNKNOWN_OPTION);
  CURLcode rc = curl_easy_perform(h);
  EXPECT_EQ(rc, CURLE_COULDNT_CONNECT) << errbuf;
  long code = -1;
  EXPECT_EQ(curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code), CURLE_OK);
  EXPECT_EQ(code, 0);
  EXPECT_STRNE(curl_easy_strerror(rc), "");
  curl_easy_cleanup(h);
}

TEST(LazyLib, GLibWorksThroughTheForwarders) {
  GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(g_hash_table_insert(t, g_strdup("target"), g_strdup("tolvane:x")));
  g_hash_table_unref(t);
  EXPECT_TRUE(Loaded(Library::GLib));
}

TEST(LazyLib, AMissingLibraryIsAClearErrorNotACrash) {
  EXPECT_EXIT(
      {
        setSharedObjectForTest(Library::Curl, "libtolvane-absent-curl.so.9");
        setSharedObjectForTest(Library::Secret, "libtolvane-absent-secret.so.9");
        bool ok = curl_easy_init() == nullptr && curl_url() == nullptr &&
                  curl_easy_setopt(nullptr, CURLOPT_TIMEOUT_MS, 1L) == CURLE_FAILED_INIT &&
                  std::strstr(curl_easy_strerror(CURLE_OK), "libtolvane-absent-curl.so.9 could not be loaded") != nullptr;
        auto st = Require(Library::Curl);
        ok = ok && !st && st.error().Message().starts_with("libtolvane-absent-curl.so.9 could not be loaded: ");
        GError* err = nullptr;
        SecretValue* v = secret_password_lookupv_binary_sync(nullptr, nullptr, nullptr, &err);
        ok = ok && v == nullptr && err != nullptr && err->message &&
             std::strstr(err->message, "libtolvane-absent-secret.so.9 could not be loaded") != nullptr;
        if (err) g_error_free(err);
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolvane::platform::lazylib
