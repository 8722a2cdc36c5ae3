// The pipe records as the module writes and reads them, the version check and
// the pipe name's home suffix.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "drivers/pkcs11/daemon.h"
#include "support/mutate.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::IsOk;

namespace tolvane::drivers::pkcs11 {
namespace {

// Whole lines are compared, so a change in key order, spacing or escaping fails here. The fields
// below are set in another order than they are written: attrs comes out before signature and
// label.
TEST(Protocol, EncodesInTableOrderAndLeavesOutZeroes) {
  Response r;
  r.Version = "1.2";
  r.Slots = {0, 2};
  // These two bytes encode to "/wA=", which pins the standard base64 alphabet and its padding; the
  // URL alphabet would give "_wA=".
  r.Signature = {0xff, 0x00};
  r.Label = "a<b>&\"c\"";
  // An attribute that is unavailable and one that is present but empty must stay apart on the
  // wire: the first is written as null with a flag, the second as an empty string.
  AttrValue absent;
  absent.Type = 3;
  absent.Unavailable = true;
  AttrValue empty;
  empty.Type = 0x11;
  r.Attrs = {absent, empty};
  EXPECT_EQ(EncodeResponse(r),
            "{\"version\":\"1.2\",\"slots\":[0,2],\"attrs\":[{\"type\":3,\"value\":null,\"unavailable\":true},"
            "{\"type\":17,\"value\":\"\"}],\"signature\":\"/wA=\",\"label\":\"a<b>&\\\"c\\\"\"}\n");
  EXPECT_EQ(EncodeResponse(Response{}), "{}\n");

  Request q;
  q.Op = "getAttr";
  q.SessionID = 1ULL << 40;  // CK_ULONG is 64 bits here
  // Zero is left out as a scalar field but kept as a list element, since dropping it would shift
  // the list. 0x80000001 comes out as 2147483649, which a signed 32-bit number could not hold.
  q.AttrTypes = {0, 0x80000001ULL};
  q.PID = 42;
  EXPECT_EQ(EncodeRequest(q), "{\"op\":\"getAttr\",\"sessionID\":1099511627776,\"attrTypes\":[0,2147483649],\"pid\":42}\n");
}

TEST(Protocol, DecodesTheModulesLines) {
  // The line ends with a key the reader does not know, holding a nested list and object; it has to
  // be skipped whole without spoiling the fields before it.
  auto r = DecodeRequest(
      "{\"op\":\"findInit\",\"sessionID\":7,\"template\":[{\"type\":0,\"value\":\"AwAAAAAAAAA=\"},{\"type\":3,"
      "\"value\":\"\"}],\"callerExe\":\"/usr/bin/x\",\"callerCmdLine\":\"x\\t\\\"y\\\"\",\"unknown\":[1,{}]}");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Op, "findInit");
  EXPECT_EQ(r->SessionID, 7u);
  ASSERT_EQ(r->Template.size(), 2u);
  // The base64 text decodes to eight bytes, the number 3 with its lowest byte first.
  EXPECT_EQ(r->Template[0].Value, base::Bytes({3, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(r->Template[1].Value.empty());
  EXPECT_EQ(r->CallerCmdLine, "x\t\"y\"");

  // The module's PSS parameters, salt 0 included.
  auto pss = DecodeRequest(
      "{\"op\":\"signInit\",\"sessionID\":1,\"mechanism\":13,\"keyHandle\":2,\"pssHashAlg\":592,\"pssSaltLen\":0}");
  ASSERT_THAT(pss, IsOk());
  // 592 is 0x250: 2 * 256 + 5 * 16.
  EXPECT_EQ(pss->PSSHashAlg, 0x250u);
  EXPECT_EQ(pss->PSSSaltLen, 0u);
  // The zero salt length is written back although other zeroes are dropped: a salt of no bytes is
  // a real choice and must survive the round trip.
  EXPECT_EQ(EncodeRequest(*pss),
            "{\"op\":\"signInit\",\"sessionID\":1,\"mechanism\":13,\"keyHandle\":2,\"pssHashAlg\":592,"
            "\"pssSaltLen\":0}\n");

  auto resp = DecodeResponse("{\"attrs\":[{\"type\":3,\"value\":null,\"unavailable\":true},{\"type\":1,\"value\":\"\"}]}");
  ASSERT_TRUE(resp);
  ASSERT_EQ(resp->Attrs.size(), 2u);
  EXPECT_TRUE(resp->Attrs[0].Unavailable);
  EXPECT_TRUE(resp->Attrs[1].Value.empty());
  EXPECT_FALSE(resp->Attrs[1].Unavailable);
}

TEST(Protocol, RefusesWhatIsNotARequest) {
  struct Case {
    std::string_view line;
    bool ok;
  };
  // Slot IDs and attribute types are unsigned whole numbers, so a sign, a fraction or a quoted
  // number is refused, while max accepts -5. A null leaves its field at the default. "AAA" fails
  // as base64 for its missing padding, "@@@@" for characters outside the alphabet.
  for (const Case& c : std::initializer_list<Case>{
           {"", false},
           {"null", true},  // an empty op, answered "unknown op: "
           {"[]", false},
           {"{\"op\":1}", false},
           {"{\"slotID\":-1}", false},
           {"{\"slotID\":1.5}", false},
           {"{\"slotID\":\"1\"}", false},
           {"{\"max\":-5}", true},
           {"{\"attrTypes\":[1,-2]}", false},
           {"{\"data\":\"AAA\"}", false},
           {"{\"data\":\"@@@@\"}", false},
           {"{\"template\":[{\"value\":1}]}", false},
           {"{\"op\":\"init\"} trailing", false},
           {"{\"op\":null,\"slotID\":null}", true},
       }) {
    auto r = DecodeRequest(c.line);
    EXPECT_EQ(r.has_value(), c.ok) << c.line;
  }
  auto null = DecodeRequest("null");
  ASSERT_TRUE(null);
  EXPECT_EQ(null->Op, "");
}

// The module's usual lines are read without a JSON tree; a blank after every
// colon sends the same line through the full reader, which must agree on
// every field and on every refusal.
TEST(Protocol, ReadsTheModulesUsualLinesAsTheFullReaderDoes) {
  // The blank goes after colons inside strings too, so a line in the list below must not have a
  // colon in a string value; otherwise the two readers would rightly return different text.
  auto spaced = [](std::string_view line) {
    std::string out;
    for (char c : line) {
      out += c;
      if (c == ':') out += ' ';
    }
    return out;
  };
  // The numbers sit on the edges of their types: 18446744073709551615 is 2^64 - 1, the largest
  // session ID, and 9223372036854775807 is 2^63 - 1, the largest max. One more of either is
  // refused, not wrapped around.
  for (std::string_view line : {
           "{\"op\":\"sign\",\"sessionID\":6497935414588866561,\"mechanism\":4161,\"keyHandle\":6497935414588866562,"
           "\"data\":\"AAcOFRwjKjE4P0ZNVFtiaXB3foWMk5qhqK+2vcTL0tk=\",\"callerExe\":\"/usr/bin/host\","
           "\"callerCmdLine\":\"host --pin *** <a&b>\"}",
           "{\"op\":\"signInit\",\"sessionID\":1,\"mechanism\":13,\"keyHandle\":2,\"pssHashAlg\":592,\"pssSaltLen\":0}",
           "{\"version\":\"v1.2\",\"op\":\"openSession\",\"slotID\":3,\"pid\":4242}",
           "{\"op\":\"trace\",\"fn\":\"C_GetSlotList\",\"count\":2}",
           "{\"op\":\"verify\",\"sessionID\":18446744073709551615,\"data\":\"\",\"signature\":\"/wA=\"}",
           "{\"op\":\"find\",\"sessionID\":7,\"max\":9223372036854775807}",
           "{}",
           // Refused by both.
           "{\"op\":\"find\",\"max\":9223372036854775808}",
           "{\"sessionID\":18446744073709551616}",
           "{\"sessionID\":01}",
           "{\"sessionID\":1e3}",
           "{\"data\":\"AAA\"}",
           "{\"data\":\"@@@@\"}",
           "{\"op\":\"sign\",}",
           "{\"op\":\"sign\"}}",
           // Read by the full reader alone.
           "{\"op\":\"sign\",\"op\":\"init\"}",
           "{\"OP\":\"sign\",\"sessionID\":2}",
           "{\"op\":\"sign\",\"callerCmdLine\":\"x\\t\\\"y\\\"\"}",
           "{\"op\":\"sign\",\"callerExe\":\"/opt/caf\xc3\xa9/host\"}",
           "{\"op\":\"find\",\"max\":-5}",
           "{\"op\":null,\"unknown\":[1,{}]}",
       }) {
    auto fast = DecodeRequest(line);
    auto full = DecodeRequest(spaced(line));
    ASSERT_EQ(fast.has_value(), full.has_value()) << line;
    // Both readers refused the line, so there is no request to compare.
    if (!fast) continue;
    // Encoding both results again compares every field the encoder writes in one step.
    EXPECT_EQ(EncodeRequest(*fast), EncodeRequest(*full)) << line;
    // Max is compared directly as well, so the check does not depend on how the encoder treats
    // values such as -5.
    EXPECT_EQ(fast->Max, full->Max) << line;
  }
}

// Replies without lists are written directly; they must be the compact JSON the
// full writer makes of the same fields.
TEST(Protocol, WritesTheUsualRepliesAsCompactJSON) {
  std::vector<Response> replies(5);
  replies[0].Version = "26.1";
  replies[0].Signature = {1, 2, 3, 0xff};
  replies[1].Error = "no \"key\" at C:\\keys\n";
  replies[1].Code = CKR_KEY_HANDLE_INVALID;
  // 2^63 does not fit a signed 64-bit number, so a writer that formatted it as signed would show a
  // minus sign.
  replies[2].SessionID = 1ULL << 63;
  replies[2].Shutdown = true;
  // The text holds an accented letter and U+2028, the line separator, which some JSON writers
  // escape; the direct writer has to treat both as the full one does.
  replies[3].Label = "caf\xc3\xa9 \xe2\x80\xa8";
  replies[3].Model = "m<&>";
  replies[3].Serial = "s";
  replies[4].MechFlags = CKF_SIGN | CKF_VERIFY;
  replies[4].MechMinKey = 256;
  replies[4].MechMaxKey = 521;
  for (const Response& r : replies) {
    std::string line = EncodeResponse(r);
    ASSERT_TRUE(line.ends_with("}\n")) << line;
    auto parsed = base::ParseJSON(line);
    ASSERT_TRUE(parsed) << line;
    // Parsing the line and writing it again with the full writer must give the same bytes, with
    // the record's newline added by hand.
    EXPECT_EQ(base::EncodeJSON(*parsed, {.Indent = false, .EscapeHTML = false}) + "\n", line);
    auto back = DecodeResponse(line);
    ASSERT_TRUE(back) << line;
    // Reading the reply back and encoding it once more shows that the reader loses no field the
    // writer put in.
    EXPECT_EQ(EncodeResponse(*back), line);
  }
  // The first three bytes fill one base64 group, "AQID"; the last one stands alone and is padded
  // to "/w==".
  EXPECT_EQ(EncodeResponse(replies[0]), "{\"version\":\"26.1\",\"signature\":\"AQID/w==\"}\n");
  EXPECT_EQ(EncodeResponse(replies[1]), "{\"error\":\"no \\\"key\\\" at C:\\\\keys\\n\",\"code\":96}\n");
  Response bad;
  // The byte 0xff never occurs in UTF-8, so it is replaced by U+FFFD, written as an escape, and
  // the line stays valid JSON.
  bad.Version = "bad \xff byte";
  EXPECT_EQ(EncodeResponse(bad), "{\"version\":\"bad \\ufffd byte\"}\n");
}

TEST(Protocol, StaleDaemon) {
  struct Case {
    std::string_view client, daemon;
    bool stale;
  };
  // One leading "v" is dropped from each side before comparing: "vv1" becomes "v1" and "v1"
  // becomes "1", which differ. If either version is empty, the daemon does not count as stale.
  for (const Case& c : std::initializer_list<Case>{
           {"26.12.9.1", "26.12.9.1", false},
           {"v26.12.9.1", "26.12.9.1", false},
           {"26.12.9.1", "v26.12.9.1", false},
           {"26.12.9.2", "26.12.9.1", true},
           {"vv1", "v1", true},
           {"", "1", false},
           {"1", "", false},
       }) {
    EXPECT_EQ(staleDaemon(c.client, c.daemon), c.stale) << c.client << " / " << c.daemon;
  }
}

// The suffix names the configuration folder in use by its real path: each
// spelling of one folder gives one pipe, two folders two, whichever variable
// chose them.
TEST(Protocol, HomeSuffixIsTheRealFolderInUse) {
  testing::TempDir t;
  std::string a = t.File("a"), b = t.File("b"), link = t.File("link");
  ASSERT_EQ(::mkdir(a.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(b.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(a.c_str(), link.c_str()), 0);
  // The suffix is computed while all three variables are in scope, before the guards are destroyed
  // on return.
  auto suffixWith = [](std::optional<std::string> home, std::optional<std::string> xdg, std::optional<std::string> h) {
    testing::ScopedEnv e1("TOLVANE_HOME", home), e2("XDG_CONFIG_HOME", xdg), e3("HOME", h);
    return homePipeSuffix();
  };
  std::string ofA = suffixWith(a, std::nullopt, std::nullopt);
  EXPECT_EQ(ofA.size(), 17u);
  EXPECT_EQ(ofA, platform::FolderPipeSuffix(a));
  // The spellings are a trailing slash, a symbolic link, a leading blank and a detour through the
  // other folder, which has to exist for ".." to resolve.
  for (const std::string& spelling : {a + "/", link, " " + a, t.File("b/../a")}) {
    EXPECT_EQ(suffixWith(spelling, std::nullopt, std::nullopt), ofA) << spelling;
  }
  EXPECT_NE(suffixWith(b, std::nullopt, std::nullopt), ofA);
  // Without TOLVANE_HOME: "tolvane" in the configuration folder of XDG_CONFIG_HOME, else HOME.
  ASSERT_EQ(::mkdir((a + "/tolvane").c_str(), 0700), 0);
  EXPECT_EQ(suffixWith(std::nullopt, a, std::nullopt), platform::FolderPipeSuffix(a + "/tolvane"));
  EXPECT_EQ(suffixWith(std::nullopt, link, std::nullopt), suffixWith(std::nullopt, a, std::nullopt));
  // Only the first folder has a "tolvane" inside, so this also covers a configuration folder that
  // does not exist yet.
  EXPECT_NE(suffixWith(std::nullopt, a, std::nullopt), suffixWith(std::nullopt, b, std::nullopt));
  EXPECT_NE(suffixWith(std::nullopt, std::nullopt, a), suffixWith(std::nullopt, std::nullopt, b));
  // An empty TOLVANE_HOME counts as not set, and the choice falls through to HOME.
  EXPECT_EQ(suffixWith("", std::nullopt, a), suffixWith(std::nullopt, std::nullopt, a));
  {
    testing::ScopedEnv env("TOLVANE_HOME", a);
    EXPECT_TRUE(windowsPipeName().ends_with(ofA));
    EXPECT_TRUE(windowsPipeName().starts_with("\\\\.\\pipe\\tolvane-pkcs11-S-1-22-1-"));
  }
}

TEST(Protocol, ASearchTemplateIsBounded) {
  // The limit itself is accepted and one more is refused; the last size is a line far larger than
  // a search would send.
  for (size_t n : {kMaxTemplateAttrs, kMaxTemplateAttrs + 1, size_t{200000}}) {
    std::string line = "{\"op\":\"findInit\",\"sessionID\":1,\"template\":[";
    for (size_t i = 0; i < n; ++i) line += (i ? ",{\"type\":3}" : "{\"type\":3}");
    line += "]}";
    auto r = DecodeRequest(line);
    EXPECT_EQ(r.has_value(), n <= kMaxTemplateAttrs) << n;
  }
}

TEST(Robustness, RequestAndResponseLines) {
  Request q;
  q.Op = "verify";
  q.SessionID = 3;
  q.Data = base::ToBytes("data");
  q.Signature = base::ToBytes("sig");
  AttrValue a;
  a.Type = 3;
  a.Value = base::ToBytes("label");
  q.Template = {a};
  q.CallerCmdLine = "tool --pin ***";
  std::string line = EncodeRequest(q);
  // The newline that ends the record is removed, so the mutations work on the JSON text alone.
  line.pop_back();
  testing::ForEachMutation(base::ToBytes(line), 51, testing::RobustnessIterations(2000), [](const testing::Mutation& m) {
    auto r = DecodeRequest(base::AsText(m.data));
    // The same damaged bytes also go through the reply reader, whose result is not examined; it
    // only has to return.
    auto s = DecodeResponse(base::AsText(m.data));
    if (r) {
      // Base64 turns four characters into at most three bytes, so the decoded fields together can
      // never be longer than the line they came from.
      EXPECT_LE(r->Data.size() + r->Signature.size(), m.data.size()) << m.what;
    }
    (void)s;
  }, /*der=*/false);
  // Nesting past what a pipe line holds is refused, not recursed into.
  EXPECT_FALSE(DecodeRequest(std::string(100000, '[') + std::string(100000, ']')));
}

}  // namespace
}  // namespace tolvane::drivers::pkcs11
