#include "platform/lazylib/lazylib.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include <curl/curl.h>
#include <expat.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <openssl/ssl.h>
#include <zlib.h>

namespace tolvane::platform::lazylib {
namespace {

TEST(LazyLib, NothingIsLoadedBeforeTheFirstCall) {
  // Each test runs in its own process under ctest, so this sees a fresh one.
  EXPECT_FALSE(Loaded(Library::Curl));
  EXPECT_FALSE(Loaded(Library::Secret));
  EXPECT_FALSE(Loaded(Library::XML2));
  EXPECT_FALSE(Loaded(Library::SSL));
  EXPECT_FALSE(Loaded(Library::Expat));
  EXPECT_FALSE(Loaded(Library::Z));
}

// CRC-32 of "123456789", the check value of the algorithm.
constexpr uLong kCheckCRC = 0xCBF43926;
const Bytef kCheckInput[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

TEST(LazyLib, ExpatAndZlibWorkThroughTheForwarders) {
  XML_Parser p = XML_ParserCreate(nullptr);
  ASSERT_NE(p, nullptr);
  std::string text;
  XML_SetUserData(p, &text);
  XML_SetCharacterDataHandler(p, [](void* user, const XML_Char* s, int n) {
    static_cast<std::string*>(user)->append(s, static_cast<size_t>(n));
  });
  EXPECT_EQ(XML_Parse(p, "<a>plist</a>", 12, 1), XML_STATUS_OK);
  EXPECT_EQ(text, "plist");
  EXPECT_EQ(XML_Parse(p, "<", 1, 1), XML_STATUS_ERROR);
  EXPECT_STREQ(XML_ErrorString(XML_ERROR_SYNTAX), "syntax error");
  XML_ParserFree(p);
  EXPECT_TRUE(Loaded(Library::Expat));

  EXPECT_EQ(crc32_z(0, kCheckInput, sizeof kCheckInput), kCheckCRC);
  std::string in(5000, 'z'), packed(deflateBound(nullptr, in.size()), '\0'), out(in.size(), '\0');
  z_stream d{};
  ASSERT_EQ(deflateInit2(&d, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  d.next_in = reinterpret_cast<Bytef*>(in.data());
  d.avail_in = static_cast<uInt>(in.size());
  d.next_out = reinterpret_cast<Bytef*>(packed.data());
  d.avail_out = static_cast<uInt>(packed.size());
  ASSERT_EQ(deflate(&d, Z_FINISH), Z_STREAM_END);
  packed.resize(d.total_out);
  EXPECT_EQ(deflateEnd(&d), Z_OK);
  z_stream i{};
  ASSERT_EQ(inflateInit2(&i, -15), Z_OK);
  i.next_in = reinterpret_cast<Bytef*>(packed.data());
  i.avail_in = static_cast<uInt>(packed.size());
  i.next_out = reinterpret_cast<Bytef*>(out.data());
  i.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&i, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(inflateEnd(&i), Z_OK);
  EXPECT_EQ(out, in);
  EXPECT_TRUE(Loaded(Library::Z));
  EXPECT_FALSE(Loaded(Library::SSL));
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

        setSharedObjectForTest(Library::Expat, "libtolvane-absent-expat.so.9");
        setSharedObjectForTest(Library::Z, "libtolvane-absent-z.so.9");
        setSharedObjectForTest(Library::SSL, "libtolvane-absent-ssl.so.9");
        ok = ok && XML_ParserCreate(nullptr) == nullptr &&
             std::strstr(XML_ErrorString(XML_ERROR_SYNTAX), "libtolvane-absent-expat.so.9 could not be loaded");
        z_stream z{};
        ok = ok && inflateInit2(&z, -15) == Z_VERSION_ERROR && deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_VERSION_ERROR;
        // The checksum is still right: a stored entry would carry it unchecked.
        ok = ok && crc32_z(0, kCheckInput, sizeof kCheckInput) == kCheckCRC &&
             crc32_z(crc32_z(0, kCheckInput, 4), kCheckInput + 4, 5) == kCheckCRC;
        ok = ok && SSL_CTX_ctrl(nullptr, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) == 0;
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolvane::platform::lazylib
