/*
 * Checks the trace entries the PKCS#11 driver writes for the calls it serves. The tests fill in
 * requests and responses by hand and pass them straight to the logging functions, so no daemon or
 * pipe takes part. One helper empties the log, runs the calls and reads the "api" entries back,
 * and the tests then index them in the order they were logged. The log is shared by the tests
 * here, so a call must run inside that helper for its entry to be checked.
 */
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "drivers/pkcs11/fake_test.h"
#include "support/support.h"
#include "trace/trace.h"

namespace tolvane::drivers::pkcs11 {
namespace {

// The trace log goes to a throw-away configuration home.
const testing::ScopedHome kHome;

std::vector<trace::Entry> freshEntries(const std::function<void()>& act) {
  (void)trace::Clear();
  act();
  auto es = trace::Read(0, {"api"});
  // A fatal assertion can't be used in a function that returns a value. A failed read gives an
  // empty list instead, and the callers' ASSERT_EQ on the size stops them before they index it.
  EXPECT_TRUE(es);
  return es ? *es : std::vector<trace::Entry>{};
}

TEST(APITrace, Names) {
  // 256 is 0x100, the key type. A number without a known name is kept as hex padded to eight
  // digits, so it can still be looked up.
  EXPECT_EQ(attrNameList({0, 3, 256, 0x80000001}),
            (std::vector<std::string>{"CKA_CLASS", "CKA_LABEL", "CKA_KEY_TYPE", "0x80000001"}));
  EXPECT_EQ(attrNameList({0x61D, 0x171, 0x170}),
            (std::vector<std::string>{"CKA_PARAMETER_SET", "CKA_COPYABLE", "0x00000170"}));
  EXPECT_EQ(ckfFlagNames(0x2800), "CKF_SIGN|CKF_VERIFY");
  // 0x82B01 is 0x80000 + 0x2000 + 0x800 + 0x200 + 0x100 + 1. The last bit has no name here and is
  // dropped beside named ones; alone, as below, it is shown as hex.
  EXPECT_EQ(ckfFlagNames(0x82B01), "CKF_ENCRYPT|CKF_DECRYPT|CKF_SIGN|CKF_VERIFY|CKF_DERIVE");
  EXPECT_EQ(ckfFlagNames(0), "0x0");
  EXPECT_EQ(ckfFlagNames(1), "0x1");
  EXPECT_EQ(cFuncForOp("verifyFinal"), "C_VerifyFinal");
  EXPECT_EQ(cFuncForOp("trace"), "");
}

TEST(APITrace, EntriesStaySmallWhateverTheHostSends) {
  Driver d;
  auto es = freshEntries([&] {
    Request getAttr;
    getAttr.Op = "getAttr";
    getAttr.SessionID = 1;
    // Half a million attribute types in one request: the entry must list a few and state the
    // total, not grow with the request.
    getAttr.AttrTypes.assign(500000, 3);
    Response many;
    many.Handles.assign(100000, 7);
    logAPICall(d, getAttr, {}, std::chrono::milliseconds(1), std::nullopt);
    Request find;
    find.Op = "find";
    find.Max = 100000;
    logAPICall(d, find, many, std::chrono::milliseconds(1), std::nullopt);
    Request odd;
    // The op is the host's own text, here 1 MiB, and the error repeats it, so both fields have to
    // be cut.
    odd.Op = std::string(1 << 20, 'x');
    logAPICall(d, odd, {}, std::chrono::milliseconds(1), base::Error("unknown op: " + std::string(1 << 20, 'x')));
  });
  ASSERT_EQ(es.size(), 3u);
  for (const auto& e : es) {
    size_t size = e.Op.size() + e.Args.dump().size() + e.Result.dump().size() + e.Error.size();
    EXPECT_LT(size, 4096u) << e.Op.substr(0, 80);
  }
  EXPECT_EQ(es[0].Args["attributes"].back(), "… 500000 in all");
  EXPECT_EQ(es[1].Result["count"], 100000);
}

TEST(APITrace, KeyLabelFallsBackToTheHandle) {
  Driver d;
  Request req;
  req.SessionID = 3;
  req.KeyHandle = 7;
  // Session 3 was never opened on this driver, so the handle has no label to resolve to.
  EXPECT_EQ(keyLabel(d, req), "handle=7");
}

TEST(APITrace, EntriesOfServedCalls) {
  auto p = std::make_shared<FakeProvider>();
  p->objects = {makeObject("k1", "my key", "RSA")};
  Driver d;
  d.RegisterProvider(0, p);
  uint64_t s = *d.OpenSession(0);
  // The search runs before the log is emptied: it gives the handle that signInit's entry later
  // resolves to "my key".
  ASSERT_TRUE(d.FindObjectsInit(base::Context::Background(), s, {}));
  uint64_t h = d.FindObjectsAsHandles(s, 1)[0];

  auto es = freshEntries([&] {
    Request signInit;
    signInit.Op = "signInit";
    signInit.SessionID = s;
    signInit.KeyHandle = h;
    signInit.Mechanism = CKM_SHA256_RSA_PKCS;
    logAPICall(d, signInit, {}, std::chrono::milliseconds(2), std::nullopt);

    Request sign;
    sign.Op = "sign";
    sign.SessionID = s;
    sign.Data = base::Bytes(3, 0xab);
    Response failed;
    failed.Error = "key not found";
    logAPICall(d, sign, failed, {}, base::Error("key not found"));

    Request getAttr;
    getAttr.Op = "getAttr";
    getAttr.SessionID = s;
    getAttr.Handle = h;
    getAttr.AttrTypes = {0, 3, 256, 0x80000001};
    Response attrs;
    attrs.Attrs.resize(4);
    logAPICall(d, getAttr, attrs, {}, std::nullopt);

    Request mechInfo;
    mechInfo.Op = "mechInfo";
    mechInfo.Mechanism = 0x12345;
    Response mi;
    mi.MechFlags = 0x2800;
    mi.MechMinKey = 2048;
    mi.MechMaxKey = 8192;
    logAPICall(d, mechInfo, mi, {}, std::nullopt);

    Request foo;
    foo.Op = "foo";
    foo.SlotID = 4;
    logAPICall(d, foo, {}, {}, base::Error("unknown op: foo"));

    Request verify;
    verify.Op = "verify";
    verify.Signature = base::Bytes(256, 0x01);
    logAPICall(d, verify, {}, {}, base::Error("invalid signature"));
  });
  ASSERT_EQ(es.size(), 6u);

  EXPECT_EQ(es[0].Source, "api");
  EXPECT_EQ(es[0].Op, "pkcs11:C_SignInit");
  EXPECT_EQ(es[0].Args["key"], "my key");
  EXPECT_EQ(es[0].Args["mechanism"], "CKM_SHA256_RSA_PKCS");
  EXPECT_EQ(es[0].Args["session"], s);
  EXPECT_EQ(es[0].Duration, "2ms");

  EXPECT_EQ(es[1].Op, "pkcs11:C_Sign");
  EXPECT_EQ(es[1].Args["data"], "3 bytes (ababab\u2026)");
  // A failed call still gets its result field, with an empty signature, next to the error.
  EXPECT_EQ(es[1].Result["signature"], "0 bytes");
  EXPECT_EQ(es[1].Error, "key not found");

  EXPECT_EQ(es[2].Args["attributes"],
            base::Json::parse(R"(["CKA_CLASS","CKA_LABEL","CKA_KEY_TYPE","0x80000001"])"));
  EXPECT_EQ(es[2].Args["object"], h);
  EXPECT_EQ(es[2].Result["count"], 4);

  EXPECT_EQ(es[3].Args["mechanism"], "0x00012345");
  EXPECT_EQ(es[3].Result["flags"], "CKF_SIGN|CKF_VERIFY");
  EXPECT_EQ(es[3].Result["minKeySize"], 2048);

  // An op with no C_ function of its own is logged under the daemon's prefix instead.
  EXPECT_EQ(es[4].Op, "pkcs11-daemon:foo");
  EXPECT_EQ(es[4].Args["slot"], 4);
  EXPECT_TRUE(es[4].Result.empty());

  // A failed verify is recorded as a result too, not just as an error.
  EXPECT_EQ(es[5].Result["valid"], false);
  // Only the first 16 bytes are shown, as 32 hex digits, after the full length.
  EXPECT_EQ(es[5].Args["signature"], "256 bytes (01010101010101010101010101010101\u2026)");
}

TEST(APITrace, DecryptShowsOnlyThePlaintextLength) {
  Driver d;
  base::Bytes plaintext = base::ToBytes("0123456789abcdef-wrapped-aes-key");
  auto es = freshEntries([&] {
    Request req;
    req.Op = "decrypt";
    req.SessionID = 1;
    req.Data = base::Bytes(256, 0x5c);
    Response resp;
    // A decrypt response carries its plaintext in the Signature field, so the logging has to go by
    // the op to keep the bytes out.
    resp.Signature = plaintext;
    logAPICall(d, req, resp, {}, std::nullopt);
  });
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0].Op, "pkcs11:C_Decrypt");
  EXPECT_EQ(es[0].Result["plaintext"], "32 bytes");
  // The whole encoded line is searched, so a leak through any field would show, as hex or as text.
  std::string line = trace::EncodeEntry(es[0]);
  // Long fragments only: the time and process ID in the line may hold any short run of digits.
  EXPECT_EQ(line.find(base::HexEncode(base::ByteSpan(plaintext).first(8))), std::string::npos) << line;
  EXPECT_EQ(line.find("0123456789abcdef"), std::string::npos) << line;
  EXPECT_EQ(line.find("wrapped-aes-key"), std::string::npos) << line;
}

TEST(APITrace, TraceRequests) {
  auto es = freshEntries([] {
    Request none;
    none.Op = "trace";
    logTraceOp(none);
    Request fin;
    fin.Fn = "C_Finalize";
    logTraceOp(fin);
    Request slots;
    slots.Fn = "C_GetSlotList";
    slots.Count = 3;
    logTraceOp(slots);
    Request info;
    info.Fn = "C_GetSessionInfo";
    info.SessionID = 9;
    logTraceOp(info);
  });
  // Four calls but three entries: the request without a function name logs nothing.
  ASSERT_EQ(es.size(), 3u);
  EXPECT_EQ(es[0].Op, "pkcs11:C_Finalize");
  EXPECT_TRUE(es[0].Args.empty());
  EXPECT_TRUE(es[0].Result.empty());
  EXPECT_EQ(es[1].Result["count"], 3);
  EXPECT_EQ(es[2].Args["session"], 9);
}

}  // namespace
}  // namespace tolvane::drivers::pkcs11
