/*
 * Checks the formatter through its public calls, comparing whole output strings. The cases cover
 * quoting, ordinary directives, the markers for mismatched arguments, types that supply their own
 * text, and errors that carry both a cause and a kind.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include "base/bytes.h"

namespace tolvane::base {
namespace {

TEST(Quote, EscapesControlInvalidAndQuotes) {
  struct Case {
    std::string in, want;
  };
  // The nul case passes an explicit length of 5, as building the string from the bare literal
  // would stop at the zero byte. Invalid sequences are expected back byte by byte, while valid but
  // invisible characters come back as code points.
  for (const Case& c : std::initializer_list<Case>{
           {"plain", "\"plain\""},
           {"a\"b\\c", "\"a\\\"b\\\\c\""},
           {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
           {std::string("nul\0x", 5), "\"nul\\x00x\""},
           {"\x1b[31m", "\"\\x1b[31m\""},
           {"\x7f", "\"\\x7f\""},
           {"bad\xff\xfe", "\"bad\\xff\\xfe\""},
           {"\xc3", "\"\\xc3\""},             // truncated sequence
           {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // encoded surrogate
           {"été ✓ 日本", "\"été ✓ 日本\""},     // printable non-ASCII stays
           {"\xc2\x85", "\"\\u0085\""},        // C1 control
           {"\xc2\xa0", "\"\\u00a0\""},        // no-break space
           {"\xe2\x80\xae", "\"\\u202e\""},    // right-to-left override
           {"\xef\xbb\xbf", "\"\\ufeff\""},
           {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
           {"😀", "\"😀\""},
       }) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

TEST(Sprintf, Placeholders) {
  Bytes b = {0xde, 0xad, 0x01};
  EXPECT_EQ(Sprintf("%s=%d", "n", 42), "n=42");
  EXPECT_EQ(Sprintf("%q", std::string("a\nb")), "\"a\\nb\"");
  EXPECT_EQ(Sprintf("%x", b), "dead01");
  EXPECT_EQ(Sprintf("%x", 255), "ff");
  EXPECT_EQ(Sprintf("%#x", 255u), "0xff");
  // BEEF has four digits, so the zero flag adds four more to reach width 8.
  EXPECT_EQ(Sprintf("%08X", 0xbeefu), "0000BEEF");
  EXPECT_EQ(Sprintf("%04X", 0x1a), "001A");
  EXPECT_EQ(Sprintf("%v %v %v", 7, true, "t"), "7 true t");
  EXPECT_EQ(Sprintf("%v", Error("boom")), "boom");
  EXPECT_EQ(Sprintf("%v bytes", b.size()), "3 bytes");
  EXPECT_EQ(Sprintf("%d%%", -5), "-5%");
  EXPECT_EQ(Sprintf("%x", std::string("AB")), "4142");
  EXPECT_EQ(Sprintf("%5s|%-3d|", "ab", 1), "   ab|1  |");
}

// Each marker must name the verb or the argument concerned, and the text around it must survive.
TEST(Sprintf, MismatchShowsMarkerNotCrash) {
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("%s and %s", "a"), "a and %!s(MISSING)");
  EXPECT_EQ(Sprintf("hi", 3), "hi%!(EXTRA int=3)");
  EXPECT_EQ(Sprintf("%w", 3), "%!w(int=3)");
  EXPECT_EQ(Sprintf("tail %"), "tail %!(NOVERB)");
}

// Has no string conversion, so MakeArg reaches its String() branch and stores the returned text in
// the argument itself.
struct Named {
  std::string String() const { return "named"; }
};

TEST(Sprintf, TypesWithStringMethod) { EXPECT_EQ(Sprintf("%v/%s", Named{}, Named{}), "named/named"); }

TEST(ErrorfIs, KeepsTheTextAndAddsTheKind) {
  const Error cause("disk full");
  // The cause enters the error's list through %w and the kind is appended after formatting, so
  // both must be found by Is while the message shows only the cause.
  Error e = ErrorfIs(ErrUnsupported, "zip: %q: method %d: %w", "a.txt", 99, cause);
  EXPECT_EQ(e.Message(), "zip: \"a.txt\": method 99: disk full");
  EXPECT_TRUE(e.Is(ErrUnsupported));
  EXPECT_TRUE(e.Is(cause));
  // The counterpart: without an explicit kind, the error must not match it.
  EXPECT_FALSE(Errorf("zip: %q", "a.txt").Is(ErrUnsupported));
}

}  // namespace
}  // namespace tolvane::base
