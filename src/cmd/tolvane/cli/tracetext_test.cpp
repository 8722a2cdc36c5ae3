/*
 * Checks the text form of trace entries, from whole entries compared byte for byte down to the
 * helpers that order keys, detect JSON text, format values, indent and escape. Tests that print a
 * time use a fixture that sets the zone to UTC and afterwards restores the environment, because
 * the output depends on the process-wide TZ. Its helper builds entries with one fixed timestamp,
 * so expected headers can be written out in full. The plain tests need no zone and call the
 * helpers directly, several with tables of inputs and wanted results.
 */
#include "cmd/tolvane/cli/tracetext.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

namespace tolvane::cli {
namespace {

using base::Json;

// Times print in the local zone: the tests pin it.
class TraceTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // The value is copied before setenv, which may invalidate the pointer that getenv returned.
    if (tz) saved_ = tz;
    // Kept apart from the text, so that a TZ set to nothing and a TZ not set at all are each
    // restored as they were.
    had_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    // localtime_r need not look at TZ again by itself; tzset makes the change take effect.
    tzset();
  }
  // Runs after a failed expectation too, so a zone changed within a test doesn't reach the next
  // one.
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // Duration, arguments, result and error are left at their defaults; a test fills in just what it
  // checks.
  static trace::Entry entry(std::string source, std::string op) {
    trace::Entry e;
    // 2025-03-14T09:26:53.589712Z
    e.Timestamp = base::FromUnix(1741944413, 589712000);
    e.PID = 42;
    e.Source = std::move(source);
    e.Op = std::move(op);
    return e;
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST_F(TraceTextTest, BareEntryIsTheHeaderLineAlone) {
  // The source is padded to eight columns and followed by one separating blank, hence five blanks
  // after "http". With no duration, the line ends right after the operation.
  EXPECT_EQ(traceEntryText(entry("http", "GET"), false), "  09:26:53.589 http     GET\n");
  trace::Entry e = entry("keyring", "build");
  e.Duration = "1.5ms";
  EXPECT_EQ(traceEntryText(e, false), "  09:26:53.589 keyring  build  1.5ms\n");
  // A source wider than its column stands whole.
  EXPECT_EQ(traceEntryText(entry("longsource", "x"), false), "  09:26:53.589 longsource x\n");
}

TEST_F(TraceTextTest, FullEntryGolden) {
  trace::Entry e = entry("http", "POST /sign");
  e.Duration = "12ms";
  // The keys are deliberately out of display order. "body" is a string that holds JSON, so it must
  // come last and as an indented block, while the other values stay on one line each.
  e.Args = Json::parse(R"({"body":"{\"kid\":\"k1\",\"alg\":[1,{\"x\":null}],\"e\":{}}","path":"/v1/sign",
      "method":"POST","kid":"k1","alg":"ES256","Zeta":true})");
  // Covers the remaining value forms: numbers on both sides of the switch to exponent form, a
  // nested list and object, and a null. The body "[]" is JSON text as well and gives a block of a
  // single line.
  e.Result = Json::parse(R"({"body":"[]","status":200,"size":1048576,"ratio":0.25,"tiny":0.00001,
      "n":123456,"list":["a",1,null,{"b":2}],"obj":{"z":1,"a":[true,false]},"none":null})");
  e.Error = "remote: 500 Internal Server Error";
  const std::string want =
      "  09:26:53.589 http     POST /sign  12ms\n"
      "         → method=POST\n"
      "         → path=/v1/sign\n"
      "         → Zeta=true\n"
      "         → alg=ES256\n"
      "         → kid=k1\n"
      "         → body:\n"
      "           {\n"
      "             \"kid\": \"k1\",\n"
      "             \"alg\": [\n"
      "               1,\n"
      "               {\n"
      "                 \"x\": null\n"
      "               }\n"
      "             ],\n"
      "             \"e\": {}\n"
      "           }\n"
      "         ← status=200\n"
      "         ← list=[a 1 <nil> map[b:2]]\n"
      "         ← n=123456\n"
      "         ← none=<nil>\n"
      "         ← obj=map[a:[true false] z:1]\n"
      "         ← ratio=0.25\n"
      "         ← size=1.048576e+06\n"
      "         ← tiny=1e-05\n"
      "         ← body:\n"
      "           []\n"
      "         ✗ remote: 500 Internal Server Error\n";
  EXPECT_EQ(traceEntryText(e, false), want);
}

TEST_F(TraceTextTest, ColourWrapsTheStyledParts) {
  trace::Entry e = entry("sign", "pe:sign");
  e.Error = "boom";
  // Passing true asks for colour outright, so the result doesn't depend on where the test's output
  // goes.
  std::string s = traceEntryText(e, true);
  EXPECT_NE(s.find("\x1b[1;94m" "pe:sign"), std::string::npos) << s;  // bold bright blue
  // The nine blanks stand before the colour sequence: the indent itself is not styled.
  EXPECT_NE(s.find("         \x1b[31m✗ boom"), std::string::npos) << s;
  EXPECT_NE(s.find("  \x1b[90m09:26:53.589"), std::string::npos) << s;
}

TEST(SortedMapKeys, RanksThenByteOrder) {
  auto keys = sortedMapKeys(Json::parse(R"({"body":1,"path":1,"kid":1,"method":1,"alg":1})"));
  EXPECT_EQ(keys, (std::vector<std::string>{"method", "path", "alg", "kid", "body"}));
  // Two keys share each of the first two ranks, which shows the byte order within a rank; among
  // the rest, "B" precedes "a".
  keys = sortedMapKeys(Json::parse(R"({"b":1,"host":1,"status":1,"B":1,"method":1,"path":1,"a":1})"));
  EXPECT_EQ(keys, (std::vector<std::string>{"method", "status", "host", "path", "B", "a", "b"}));
  EXPECT_TRUE(sortedMapKeys(Json::object()).empty());
  EXPECT_TRUE(sortedMapKeys(nullptr).empty());
}

TEST(IsJSONString, ObjectsAndListsInTextOnly) {
  struct Case {
    Json v;
    bool want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"[]", true},
           {"{}", true},
           {"{\"a\":[1,2]}", true},
           {"[1, 2]  \n", true},  // trailing blanks
           {"[", false},
           {"{abc}", false},
           {" {}", false},  // a leading blank
           {"{}x", false},
           {"\"text\"", false},
           {"x", false},
           {"", false},
           {Json(5), false},
           {Json::parse("{\"a\":1}"), false},  // already decoded
           {nullptr, false},
       }) {
    auto got = isJSONString(c.v);
    // The dump names the table row that failed.
    EXPECT_EQ(got.has_value(), c.want) << c.v.dump();
    if (got) {
      // The text comes back unchanged, trailing blanks included.
      EXPECT_EQ(*got, c.v.get<std::string>());
    }
  }
}

TEST(TraceValueText, DefaultForms) {
  struct Case {
    Json v;
    std::string want;
  };
  // The rows sit on both limits of the number format: 999999 has exponent 5 and stays plain,
  // 1000000 has 6 and becomes 1e+06; 0.0001 has -4 and stays, 0.00001 has -5 and becomes 1e-05.
  // The largest unsigned 64-bit value shows the rounding to double.
  for (const Case& c : std::initializer_list<Case>{
           {Json::parse("1048576"), "1.048576e+06"},
           {Json::parse("123456"), "123456"},
           {Json::parse("999999"), "999999"},
           {Json::parse("1000000"), "1e+06"},
           {Json::parse("1234567"), "1.234567e+06"},
           {Json::parse("0.0001"), "0.0001"},
           {Json::parse("0.00001"), "1e-05"},
           {Json::parse("-2.5"), "-2.5"},
           {Json::parse("0"), "0"},
           {Json::parse("1e21"), "1e+21"},
           {Json::parse("18446744073709551615"), "1.8446744073709552e+19"},
           {Json::parse("3.0"), "3"},
           {nullptr, "<nil>"},
           {true, "true"},
           {"text with spaces", "text with spaces"},
           {Json::array(), "[]"},
           {Json::object(), "map[]"},
           {Json::parse(R"([["a"],{"k":[1,null]}])"), "[[a] map[k:[1 <nil>]]]"},
           {Json::parse(R"({"b":1,"B":2,"a":"x"})"), "map[B:2 a:x b:1]"},
       }) {
    EXPECT_EQ(traceValueText(c.v), c.want) << c.v.dump();
  }
}

TEST(IndentJSON, KeepsTokensAndOrder) {
  // The value 1.50 keeps its zero and "z" stays ahead of "a", which a dump of the parsed value
  // need not preserve. The string ends in an escaped backslash, so the quote after it really does
  // close it.
  EXPECT_EQ(indentJSON(R"( {"z" : 1.50, "a":"\"q\\" ,"e":[ ], "o":{ }} )", ">", "  "),
            "{\n>  \"z\": 1.50,\n>  \"a\": \"\\\"q\\\\\",\n>  \"e\": [],\n>  \"o\": {}\n>}");
  EXPECT_EQ(indentJSON("[1,[2,[]]]", "", "  "), "[\n  1,\n  [\n    2,\n    []\n  ]\n]");
  // Punctuation inside a string must not cause line breaks.
  EXPECT_EQ(indentJSON(R"(["a,b:{c}"])", "", " "), "[\n \"a,b:{c}\"\n]");
  EXPECT_FALSE(indentJSON("{", "", "  ").has_value());
  EXPECT_FALSE(indentJSON("[1,]", "", "  ").has_value());
  EXPECT_FALSE(indentJSON(std::string(300, '[') + std::string(300, ']'), "", "  ").has_value());  // too deep
}

TEST_F(TraceTextTest, LocalTimeForms) {
  // One nanosecond short of .590, so rounding instead of cutting would show.
  base::Time t = base::FromUnix(1741944413, 589999999);
  EXPECT_EQ(clockMillis(t), "09:26:53.589");
  EXPECT_EQ(clockSeconds(t), "09:26:53");
  EXPECT_EQ(dateTimeMillis(t), "2025-03-14 09:26:53.589");
  // POSIX zone texts count the offset westwards, so -2 means two hours ahead of UTC and 09:26
  // becomes 11:26.
  setenv("TZ", "XST-2", 1);  // two hours east
  tzset();
  EXPECT_EQ(clockSeconds(t), "11:26:53");
}

TEST(SafeText, ControlsThatSteerATerminalAreWrittenOut) {
  EXPECT_EQ(safeText("plain été ✓"), "plain été ✓");
  // The literal is split before "d" because a hex escape takes every hex digit that follows: \x07d
  // would be read as one character.
  EXPECT_EQ(safeText("a\x1b[2Jb\rc\x07" "d\x7f"), "a\\x1b[2Jb\\x0dc\\x07d\\x7f");
  EXPECT_EQ(safeText("x\u009b1m"), "x\\u009b1m");
  EXPECT_EQ(safeText("l1\nl2\tt"), "l1\nl2\tt");
  // With `oneLine`, the line end and the tab of the same text are written out too.
  EXPECT_EQ(safeText("l1\nl2\tt", true), "l1\\x0al2\\x09t");
}

TEST_F(TraceTextTest, EntryFromTheLogCannotSteerTheTerminal) {
  trace::Entry e = entry("http\x1b]0;x\x07", "op\x1b[2J");
  // One key and one plain value carry an escape byte; "j" holds JSON text with a C1 control, so
  // the block form is covered as well.
  e.Args = Json{{"k\x1b", "v\x1b[31m"}, {"j", "[\"\u009b\"]"}};
  e.Error = "bad\rreply";
  // Without colour the formatter adds no escape bytes, so one found below could only come from the
  // entry.
  std::string s = traceEntryText(e, false);
  EXPECT_EQ(s.find('\x1b'), std::string::npos) << s;
  EXPECT_EQ(s.find('\r'), std::string::npos) << s;
  EXPECT_EQ(s.find("\u009b"), std::string::npos) << s;
  // The controls must be shown in written-out form, not silently dropped.
  EXPECT_NE(s.find("op\\x1b[2J"), std::string::npos) << s;
  EXPECT_NE(s.find("✗ bad\\x0dreply"), std::string::npos) << s;
}

}  // namespace
}  // namespace tolvane::cli
