// The pipe records as the module writes and reads them, the version check and
// the pipe name's home suffix.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "drivers/pkcs11/daemon.h"
#include "support/mutate.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::IsOk;

namespace tolvane::drivers::pkcs11 {
namespace {

TEST(Protocol, EncodesInTableOrderAndLeavesOutZeroes) {
  Response r;
  r.Version = "1.2";
  r.Slots = {0, 2};
  r.Signature = {0xff, 0x00};
  r.Label = "a<b>&\"c\"";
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
  q.AttrTypes = {0, 0x80000001ULL};
  q.PID = 42;
  EXPECT_EQ(EncodeRequest(q), "{\"op\":\"getAttr\",\"sessionID\":1099511627776,\"attrTypes\":[0,2147483649],\"pid\":42}\n");
}

TEST(Protocol, DecodesTheModulesLines) {
  auto r = DecodeRequest(
      "{\"op\":\"findInit\",\"sessionID\":7,\"template\":[{\"type\":0,\"value\":\"AwAAAAAAAAA=\"},{\"type\":3,"
      "\"value\":\"\"}],\"callerExe\":\"/usr/bin/x\",\"callerCmdLine\":\"x\\t\\\"y\\\"\",\"unknown\":[1,{}]}");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Op, "findInit");
  EXPECT_EQ(r->SessionID, 7u);
  ASSERT_EQ(r->Template.size(), 2u);
  EXPECT_EQ(r->Template[0].Value, base::Bytes({3, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(r->Template[1].Value.empty());
  EXPECT_EQ(r->CallerCmdLine, "x\t\"y\"");

  // The module's PSS parameters, salt 0 included.
  auto pss = DecodeRequest(
      "{\"op\":\"signInit\",\"sessionID\":1,\"mechanism\":13,\"keyHandle\":2,\"pssHashAlg\":592,\"pssSaltLen\":0}");
  ASSERT_THAT(pss, IsOk());
  EXPECT_EQ(pss->PSSHashAlg, 0x250u);
  EXPECT_EQ(pss->PSSSaltLen, 0u);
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

TEST(Protocol, StaleDaemon) {
  struct Case {
    std::string_view client, daemon;
    bool stale;
  };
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

TEST(Protocol, HomeSuffixHashesTheVariableAsSet) {
  {
    testing::ScopedEnv env("TOLVANE_HOME", "abc");
    EXPECT_EQ(homePipeSuffix(), "-e71fa2190541574b");
    EXPECT_TRUE(windowsPipeName().ends_with("-e71fa2190541574b"));
    EXPECT_TRUE(windowsPipeName().starts_with("\\\\.\\pipe\\tolvane-pkcs11-S-1-22-1-"));
  }
  {
    testing::ScopedEnv env("TOLVANE_HOME", " abc");
    EXPECT_NE(homePipeSuffix(), "-e71fa2190541574b");
    EXPECT_EQ(homePipeSuffix().size(), 17u);
  }
  {
    testing::ScopedEnv env("TOLVANE_HOME", "");
    EXPECT_EQ(homePipeSuffix(), "");
  }
  {
    testing::ScopedEnv env("TOLVANE_HOME", std::nullopt);
    EXPECT_EQ(homePipeSuffix(), "");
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
  line.pop_back();
  testing::ForEachMutation(base::ToBytes(line), 51, testing::RobustnessIterations(2000), [](const testing::Mutation& m) {
    auto r = DecodeRequest(base::AsText(m.data));
    auto s = DecodeResponse(base::AsText(m.data));
    if (r) {
      EXPECT_LE(r->Data.size() + r->Signature.size(), m.data.size()) << m.what;
    }
    (void)s;
  }, /*der=*/false);
  // Nesting past what a pipe line holds is refused, not recursed into.
  EXPECT_FALSE(DecodeRequest(std::string(100000, '[') + std::string(100000, ']')));
}

}  // namespace
}  // namespace tolvane::drivers::pkcs11
