/*
 * Checks the text helpers of the base library against fixed values: hex, base64, UTF-16, string
 * trimming and splitting, switch values, and time. Most cases pair an input with its exact
 * expected text, so a change in format shows up here. The clock test also depends on the override
 * ending with its scope.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "base/utf8.h"

namespace tolvane::base {
namespace {

TEST(Hex, RoundTripAndErrors) {
  EXPECT_EQ(HexEncode(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(*HexDecode("00ABff"), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

TEST(Base64, AlphabetsAndPadding) {
  struct Case {
    std::string in;
    std::string std_, url;
  };
  // The inputs cover all three remainders modulo 3, plus the empty string. The bytes fb ff split
  // into 62, 63 and 60, and so reach the two characters in which the alphabets differ.
  for (const Case& c : std::initializer_list<Case>{
           {"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"}, {"foo", "Zm9v", "Zm9v"},
           {"\xfb\xff", "+/8=", "-_8"},
       }) {
    EXPECT_EQ(Base64Encode(AsBytes(c.in)), c.std_);
    EXPECT_EQ(Base64URLEncode(AsBytes(c.in)), c.url);
    EXPECT_EQ(ToString(*Base64Decode(c.std_)), c.in);
    EXPECT_EQ(ToString(*Base64URLDecode(c.url)), c.in);
  }
  EXPECT_FALSE(Base64Decode("-_8="));  // URL characters in the standard alphabet
  // Padding is optional, but once present the length must be a multiple of 4; this one is 3.
  EXPECT_FALSE(Base64Decode("Zg="));
  EXPECT_FALSE(Base64Decode("Zh=="));  // non-zero trailing bits
  EXPECT_FALSE(Base64Decode("Z"));
}

TEST(Utf16, SurrogatesAndReplacement) {
  auto le = Utf8ToUtf16LE("a😀");
  // U+1F600 lies above the 16-bit range: less 0x10000 it is 0xF600, which splits into D83D and
  // DE00, each stored low byte first.
  EXPECT_EQ(le, (Bytes{0x61, 0x00, 0x3d, 0xd8, 0x00, 0xde}));
  EXPECT_EQ(Utf16LEToUtf8(le), "a😀");
  EXPECT_EQ(Utf16LEToUtf8(Bytes{0x3d, 0xd8, 0x61, 0x00}), "\xef\xbf\xbd" "a");  // lone high surrogate
  EXPECT_EQ(Utf8ToUtf16("\xff"), std::u16string(1, u'\ufffd'));
}

TEST(Strings, TrimSpaceUnicodeAndFold) {
  // The trimmed ends include a no-break space and an ideographic space, not only ASCII white
  // space.
  EXPECT_EQ(TrimSpace("\t\u00a0 x y \u3000\n"), "x y");
  EXPECT_EQ(TrimSpace("  "), "");
  EXPECT_TRUE(EqualFoldASCII("KeyRing", "keyring"));
  EXPECT_FALSE(EqualFoldASCII("key", "keys"));
  // Split keeps the empty piece between two commas, whereas Fields treats a run of white space as
  // one separator.
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Fields("  a \t b\n"), (std::vector<std::string>{"a", "b"}));
}

TEST(Env, TrueValueRule) {
  for (std::string_view v : {"", "0", "no", "OFF", " false ", "No"}) EXPECT_FALSE(IsTrueValue(v)) << v;
  for (std::string_view v : {"1", "yes", "true", "on", "anything"}) EXPECT_TRUE(IsTrueValue(v)) << v;
}

TEST(Time, RFC3339AndDurations) {
  Time t = FromUnix(1136214245, 120000000);
  // The fraction loses its trailing zeros, so 120000000 ns prints as .12, and a zero fraction
  // prints nothing.
  EXPECT_EQ(FormatRFC3339Nano(t), "2006-01-02T15:04:05.12Z");
  EXPECT_EQ(FormatRFC3339(t), "2006-01-02T15:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(FromUnix(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(FromUnix(1, 1)), "1970-01-01T00:00:01.000000001Z");
  // 16:04:05 at +01:00 is 15:04:05 UTC, the same instant as t.
  auto p = ParseRFC3339("2006-01-02T16:04:05.12+01:00");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, t);
  EXPECT_FALSE(ParseRFC3339("2006-01-02 nope"));

  using namespace std::chrono;
  struct Case {
    Duration d;
    std::string want;
  };
  // Below one second the unit shrinks to fit the value; from a minute up, lower units are written
  // even when zero, as in "2m0s".
  for (const Case& c : std::initializer_list<Case>{
           {Duration(0), "0s"}, {nanoseconds(1), "1ns"}, {microseconds(7), "7\xc2\xb5s"},
           {milliseconds(250), "250ms"}, {microseconds(1500), "1.5ms"}, {seconds(3), "3s"},
           {minutes(2), "2m0s"}, {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
           {-milliseconds(5), "-5ms"},
       }) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(Time, ClockCanBeSet) {
  Time fixed = FromUnix(1000);
  {
    ScopedClock c([&] { return fixed; });
    EXPECT_EQ(Now(), fixed);
  }
  // With the override gone, Now() no longer returns the fixed time, 1000 seconds after the epoch.
  EXPECT_NE(Now(), fixed);
}

}  // namespace
}  // namespace tolvane::base
