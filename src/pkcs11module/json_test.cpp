// The module's scanners of the daemon's replies, its escaping, base64, the
// masking of the host's command line and the home suffix of the pipe name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "drivers/pkcs11/daemon.h"
#include "pkcs11module/module.h"
#include "support/support.h"

namespace tolvane::pkcs11module {
namespace {

std::string str(const char* text, const char* name, size_t size = 64) {
  std::string buf(size, '\0');
  if (json_str(text, name, buf.data(), size) != 0) return "<none>";
  return buf.c_str();
}

TEST(JSONScan, FindsKeysAsTheDaemonWritesThem) {
  const char* r = "{\"attrs\":[{\"type\":3},{\"type\":4,\"label\":\"later\"}],\"model\" :\"x\"}";
  EXPECT_EQ(str(r, "label"), "later");  // anywhere, also in a later object
  EXPECT_EQ(json_find(r, "model"), nullptr);  // a blank before the colon
  EXPECT_EQ(str("{\"a\":\"x\\\"y\\\\z\"}", "a"), "x\"y\\z");
  // Covers the two-byte and the four-byte UTF-8 form; the last two escapes are a surrogate pair
  // that joins into one character.
  EXPECT_EQ(str("{\"a\":\"l1\\nl2\\t\\u00e9\\ud83d\\ude00\"}", "a"), "l1\nl2\t\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(str("{\"a\":\"unterminated", "a"), "<none>");
  EXPECT_EQ(str("{\"a\":12}", "a"), "<none>");
  // A size of 5 leaves room for four characters and the terminator, and the cut still counts as
  // success.
  EXPECT_EQ(str("{\"a\":\"0123456789\"}", "a", 5), "0123");

  size_t n = 0;
  char* dup = json_str_dup("{\"sig\":\"QUJD\"}", "sig", &n);
  ASSERT_NE(dup, nullptr);
  // Built from the reported length, so a wrong `n` fails here even if the text is right.
  EXPECT_EQ(std::string(dup, n), "QUJD");
  std::free(dup);
  EXPECT_EQ(json_str_dup("{}", "sig", &n), nullptr);
}

TEST(JSONScan, NumbersAreSixtyFourBits) {
  EXPECT_EQ(json_int("{\"x\":1}", "sessionID"), 0);
  EXPECT_EQ(json_uint("{\"sessionID\":18446744073709551615}", "sessionID"), UINT64_MAX);
  // This is 2^32, which would turn into 0 if any step kept only 32 bits.
  EXPECT_EQ(json_uint("{\"sessionID\":4294967296}", "sessionID"), 4294967296ULL);
  EXPECT_EQ(json_int("{\"pid\": -42}", "pid"), -42);
  // Twenty nines exceed even the unsigned range: the digit reader saturates first, then the signed
  // limit applies.
  EXPECT_EQ(json_int("{\"pid\":99999999999999999999}", "pid"), INT64_MAX);

  uint64_t v[4] = {};
  EXPECT_EQ(json_int_array("{\"slots\":[1, 2,3]}", "slots", v, 4), 3u);
  EXPECT_EQ(v[0], 1u);
  EXPECT_EQ(v[1], 2u);
  EXPECT_EQ(v[2], 3u);
  EXPECT_EQ(json_int_array("{\"slots\":[]}", "slots", v, 4), 0u);
  EXPECT_EQ(json_int_array("{}", "slots", v, 4), 0u);
  EXPECT_EQ(json_int_array("{\"slots\":5}", "slots", v, 4), 0u);
  // Six numbers against room for four: the result is the count stored, not the count present.
  EXPECT_EQ(json_int_array("{\"handles\":[1,2,3,4,5,6]}", "handles", v, 4), 4u);
  EXPECT_EQ(json_int_array("{\"handles\":[8589934592]}", "handles", v, 4), 1u);
  EXPECT_EQ(v[0], 8589934592ULL);
}

TEST(JSONEscape, EscapesAndKeepsTheDaemonsReaderHappy) {
  struct Case {
    std::string in, want;
  };
  // In the "bad" row 0xFF can start no sequence, and 0xC3 needs a continuation byte but meets "(".
  // Each costs one replacement, and the "(" survives because only the bad byte is consumed.
  for (const Case& c : std::initializer_list<Case>{
           {"a\tb", "a\\u0009b"},
           {"C:\\x \"q\"", "C:\\\\x \\\"q\\\""},
           {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
           {"bad\xFF\xC3(", "bad\\ufffd\\ufffd("},
           {"\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},  // a surrogate is not UTF-8
           {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
       }) {
    char out[64];
    size_t n = json_escape(c.in.c_str(), out, sizeof(out));
    EXPECT_EQ(std::string(out, n), c.want) << c.in;
  }
  // An escape is never cut.
  char small[6];
  // The tab needs 6 bytes, and 2 + 6 + 1 is more than 6, so the output ends after "ab".
  EXPECT_EQ(json_escape("ab\t", small, sizeof(small)), 2u);
  EXPECT_STREQ(small, "ab");
}

TEST(Base64, EncodesAndDecodes) {
  struct Case {
    std::string bytes, text;
  };
  // The last row is built with an explicit length because it holds a zero byte; it also reaches
  // the "/" of the alphabet.
  for (const Case& c : std::initializer_list<Case>{
           {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {std::string("\xff\x00\x01", 3), "/wAB"}}) {
    size_t n = 0;
    char* t = base64_encode(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), &n);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(t, n), c.text);
    std::free(t);
    unsigned char* b = base64_decode(c.text.c_str(), c.text.size(), &n);
    // Holds for the empty row too, as the decoder allocates at least one byte.
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), n), c.bytes);
    std::free(b);
  }
  size_t n = 0;
  unsigned char* b = base64_decode("YWJjZA", 6, &n);  // a trailing incomplete group adds nothing
  EXPECT_EQ(n, 3u);
  std::free(b);
  EXPECT_EQ(b64_val('+'), 62);
  EXPECT_EQ(b64_val('='), -1);
}

// Passes the data with its length, since the zero bytes between arguments are part of the input.
// `size` counts the terminator.
std::string masked(const std::string& nulSeparated, size_t size = 256) {
  std::string out(size, '\0');
  size_t n = mask_command_line(nulSeparated.data(), nulSeparated.size(), out.data(), size);
  return out.substr(0, n);
}

TEST(CallerInfo, MasksSecretOptionValues) {
  using namespace std::string_literals;
  // The zero before 1234 is spelled with three octal digits, because a shorter escape would
  // swallow the digits after it. The s suffix keeps the text beyond the first zero byte.
  EXPECT_EQ(masked("pkcs11-tool\0--pin\0001234\0-L\0"s), "pkcs11-tool --pin *** -L");
  // Covers a value joined with "=", and two arguments in a row, pass:x and env:Y, that are both
  // masked after one -passin.
  EXPECT_EQ(masked("t\0--so-pin=9\0-passin\0pass:x\0env:Y\0-p\0z\0"s), "t --so-pin=*** -passin *** *** -p ***");
  EXPECT_EQ(masked("jarsigner\0-storepass\0s\0-keypass\0k\0a.jar\0"s), "jarsigner -storepass *** -keypass *** a.jar");
  // The last argument has neither a value nor a closing zero byte and must still come out whole.
  EXPECT_EQ(masked("tool\0--pin"s), "tool --pin");
  EXPECT_EQ(masked("abcdef\0"s, 4), "abc");
}

TEST(CallerInfo, SuffixCarriesEscapedAndCutTexts) {
  char out[16384];
  ASSERT_EQ(build_caller_suffix("/usr/bin/t\"x", "t\targ \xFF", out, sizeof(out)), 0);
  EXPECT_STREQ(out, ",\"callerExe\":\"/usr/bin/t\\\"x\",\"callerCmdLine\":\"t\\u0009arg \\ufffd\"");
  std::string longLine(5000, 'a');
  ASSERT_EQ(build_caller_suffix("/x", longLine.c_str(), out, sizeof(out)), 0);
  std::string s = out;
  // The quote right after 4095 letters shows that the 5000-byte line was cut there and the JSON
  // string still closed.
  EXPECT_NE(s.find("\"callerCmdLine\":\"" + std::string(4095, 'a') + "\""), std::string::npos);
}

TEST(PipeName, HomeSuffixAsTheDaemonComputesIt) {
  testing::TempDir t;
  std::string a = t.File("a"), b = t.File("b"), link = t.File("link");
  // Parents stand before their children in the list, as mkdir creates one level at a time.
  for (const std::string& d : {a, b, a + "/tolvane", b + "/.config", b + "/.config/tolvane"}) ::mkdir(d.c_str(), 0700);
  ASSERT_EQ(::symlink(a.c_str(), link.c_str()), 0);
  struct Case {
    // An absent value and an empty one are separate cases, so the fields are optional.
    std::optional<std::string> home, xdg, userHome;
  };
  const std::string none;
  for (const Case& c : std::initializer_list<Case>{
           {a, std::nullopt, std::nullopt},
           {a + "/", std::nullopt, std::nullopt},
           {link, std::nullopt, std::nullopt},
           {" " + a + " ", std::nullopt, std::nullopt},
           {"h\xC3\xA9", std::nullopt, std::nullopt},
           {std::nullopt, a, std::nullopt},
           {std::nullopt, link, std::nullopt},
           {"", a, std::nullopt},
           {std::nullopt, std::nullopt, b},
           {std::nullopt, "", b},
       }) {
    // Declared inside the loop body, so the guards of one case end before the next begins.
    testing::ScopedEnv e1("TOLVANE_HOME", c.home), e2("XDG_CONFIG_HOME", c.xdg), e3("HOME", c.userHome);
    char buf[32];
    tl_pkcs11_home_pipe_suffix(buf, sizeof(buf));
    EXPECT_EQ(std::string(buf), drivers::pkcs11::homePipeSuffix())
        << c.home.value_or("-") << " " << c.xdg.value_or("-") << " " << c.userHome.value_or("-");
    // A dash and 16 hex digits.
    EXPECT_EQ(std::string(buf).size(), 17u);
    tl_pkcs11_home_pipe_suffix(buf, 5);
    EXPECT_EQ(std::string(buf).size(), 4u);
    // A marker that must survive: with a size of 0 there is no room even for a terminator.
    buf[0] = 'x';
    tl_pkcs11_home_pipe_suffix(buf, 0);
    EXPECT_EQ(buf[0], 'x');
  }
  {
    testing::ScopedEnv env("TOLVANE_HOME", a);
    testing::ScopedEnv rt("XDG_RUNTIME_DIR", "/run/user/7");
    char path[512];
    resolve_sock_path(path, sizeof(path));
    // The expected suffix is computed while the guards above are still in force, so both sides see
    // the same TOLVANE_HOME.
    EXPECT_EQ(std::string(path), "/run/user/7/tolvane/tolvane-pkcs11-S-1-22-1-" + std::to_string(geteuid()) +
                                     drivers::pkcs11::homePipeSuffix());
  }
}

}  // namespace
}  // namespace tolvane::pkcs11module
