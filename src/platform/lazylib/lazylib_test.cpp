/*
 * Exercises the forwarders through ordinary expat and zlib calls, once with the real libraries and
 * once with names that do not exist. Whether a library has been tried is remembered for the life
 * of the process, so the first and last tests need one in which no forwarder has run yet.
 */
#include "platform/lazylib/lazylib.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include <expat.h>
#include <gtest/gtest.h>
#include <zlib.h>

namespace tolvane::platform::lazylib {
namespace {

TEST(LazyLib, NothingIsLoadedBeforeTheFirstCall) {
  // Each test runs in its own process under ctest, so this sees a fresh one.
  EXPECT_FALSE(Loaded(Library::Expat));
  EXPECT_FALSE(Loaded(Library::Z));
}

// CRC-32 of "123456789", the check value of the algorithm.
constexpr uLong kCheckCRC = 0xCBF43926;
// There is no terminating zero, so sizeof is 9, the length of the check string.
const Bytef kCheckInput[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

TEST(LazyLib, ExpatAndZlibWorkThroughTheForwarders) {
  XML_Parser p = XML_ParserCreate(nullptr);
  ASSERT_NE(p, nullptr);
  std::string text;
  XML_SetUserData(p, &text);
  XML_SetCharacterDataHandler(p, [](void* user, const XML_Char* s, int n) {
    static_cast<std::string*>(user)->append(s, static_cast<size_t>(n));
  });
  // 12 is the length of the text and the final 1 marks it as the last piece, so the next XML_Parse
  // fails because the parser has finished.
  EXPECT_EQ(XML_Parse(p, "<a>plist</a>", 12, 1), XML_STATUS_OK);
  EXPECT_EQ(text, "plist");
  EXPECT_EQ(XML_Parse(p, "<", 1, 1), XML_STATUS_ERROR);
  EXPECT_STREQ(XML_ErrorString(XML_ERROR_SYNTAX), "syntax error");
  XML_ParserFree(p);
  EXPECT_TRUE(Loaded(Library::Expat));

  EXPECT_EQ(crc32_z(0, kCheckInput, sizeof kCheckInput), kCheckCRC);
  // deflateBound leaves room for the worst case, so a single deflate with Z_FINISH must reach the
  // stream's end.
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
  // -15 must match the value given to deflateInit2: both mean raw deflate without header or
  // trailer.
  ASSERT_EQ(inflateInit2(&i, -15), Z_OK);
  i.next_in = reinterpret_cast<Bytef*>(packed.data());
  i.avail_in = static_cast<uInt>(packed.size());
  i.next_out = reinterpret_cast<Bytef*>(out.data());
  i.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&i, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(inflateEnd(&i), Z_OK);
  EXPECT_EQ(out, in);
  EXPECT_TRUE(Loaded(Library::Z));
}

TEST(LazyLib, AMissingLibraryIsAClearErrorNotACrash) {
  // The names are set in the child process of EXPECT_EXIT before any forwarder runs there, since a
  // later change is ignored; the parent's slots keep theirs. Exit code 0 needs every check to
  // hold. The checksum is also computed in two steps, 4 bytes and then 5, to show that a running
  // value carries over.
  EXPECT_EXIT(
      {
        bool ok = true;
        setSharedObjectForTest(Library::Expat, "libtolvane-absent-expat.so.9");
        setSharedObjectForTest(Library::Z, "libtolvane-absent-z.so.9");
        ok = ok && XML_ParserCreate(nullptr) == nullptr &&
             std::strstr(XML_ErrorString(XML_ERROR_SYNTAX), "libtolvane-absent-expat.so.9 could not be loaded");
        z_stream z{};
        ok = ok && inflateInit2(&z, -15) == Z_VERSION_ERROR && deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_VERSION_ERROR;
        // The checksum is still right: a stored entry would carry it unchecked.
        ok = ok && crc32_z(0, kCheckInput, sizeof kCheckInput) == kCheckCRC &&
             crc32_z(crc32_z(0, kCheckInput, 4), kCheckInput + 4, 5) == kCheckCRC;
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolvane::platform::lazylib
