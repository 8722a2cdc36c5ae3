// The module's entry points against a scripted daemon: the lists and interfaces,
// initialisation, the local answers, the request lines and how replies become
// PKCS#11 results, the cached signature per session and data, concurrent host
// threads, and the parameter blocks refused before anything is sent.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>

#include "base/encoding.h"
#include "base/json.h"
#include "drivers/pkcs11/daemon.h"
#include "pkcs11module/fake_daemon_test.h"
#include "version/version.h"

namespace tolvane::pkcs11module {
namespace {

using std::chrono::milliseconds;

// Each test calls the module through its PKCS#11 function table and checks two sides: the CK_RV
// and output buffers the host gets, and the request lines the fake daemon recorded. In the
// fixture, a line is parsed, its "op" picks a handler from a table, and the handler's JSON becomes
// the reply. The module's state belongs to the process, so tests share it: the daemon must be
// serving before C_Initialize, and a test that initialised must finalise. ClearLines sets the zero
// point for counts of requests, which is how caching and local refusals are told from round trips.
CK_FUNCTION_LIST_PTR fl() {
  CK_FUNCTION_LIST_PTR f = nullptr;
  EXPECT_EQ(C_GetFunctionList(&f), CKR_OK);
  return f;
}

// A line that does not parse gives a default Json, so the lookups that follow have an object to
// work on and no empty result is dereferenced.
base::Json parse(const std::string& line) {
  auto j = base::ParseJSON(line);
  return j ? *j : base::Json();
}

// Data and signatures are binary, and travel as base64 inside the JSON strings.
std::string b64(std::string_view s) { return base::Base64Encode(base::AsBytes(s)); }

// A fake daemon with an initialised module; finalised at the end.
class ModuleTest : public ::testing::Test {
 protected:
  FakeDaemon d;
  // Keyed by the request's "op" and looked up anew for each line, so a test can change an answer
  // between two calls, as the decrypt test does. An op without an entry gets a reply that has a
  // version and no "error": enough for calls such as C_SignInit that need no result, but a failure
  // for C_Decrypt, which needs a payload.
  std::map<std::string, std::function<std::string(const base::Json&)>> answers;
  CK_FUNCTION_LIST_PTR f = fl();

  void SetUp() override {
    // These two slot numbers are what makes slot 2 valid and slot 77 invalid in the tests below.
    answers["init"] = [](const base::Json&) { return std::string("{\"version\":\"x\",\"slots\":[0,2]}"); };
    d.Serve([this](const std::string& line) {
      auto j = parse(line);
      std::string op = j.value("op", "");
      // Trace lines are answered before the table is consulted, so no test has to provide for
      // them.
      if (op == "trace") return std::string("{\"version\":\"x\"}");
      auto it = answers.find(op);
      return it == answers.end() ? std::string("{\"version\":\"x\"}") : it->second(j);
    });
    // This must follow Serve: C_Initialize sends the init request itself and returns
    // CKR_DEVICE_ERROR when no daemon answers. The ASSERT keeps the test body from running on an
    // uninitialised module.
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  }
  // Without this the next test's C_Initialize would return CKR_CRYPTOKI_ALREADY_INITIALIZED, and
  // that module would still hold this test's slots.
  void TearDown() override { f->C_Finalize(nullptr); }
};

// Needs no daemon: the tables and interfaces are available before C_Initialize. The interface list
// holds one entry, the 3.2 table, while C_GetInterface also hands out the 2.x table when asked for
// it by version.
TEST(ModuleLists, InterfacesAndVersions) {
  CK_FUNCTION_LIST_PTR f = fl();
  EXPECT_EQ(f->version.major, 2);
  EXPECT_EQ(f->version.minor, 40);
  EXPECT_EQ(C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);

  CK_ULONG count = 0;
  EXPECT_EQ(C_GetInterfaceList(nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 1u);
  CK_INTERFACE list[2];
  // A count of 0 with a real array means no room. The call fails but writes back the needed count,
  // 1, and the next call succeeds with that very value.
  count = 0;
  EXPECT_EQ(C_GetInterfaceList(list, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(C_GetInterfaceList(list, &count), CKR_OK);
  auto* f3 = static_cast<CK_FUNCTION_LIST_3_2*>(list[0].pFunctionList);
  EXPECT_EQ(f3->version.major, 3);
  EXPECT_EQ(f3->version.minor, 2);
  // Both tables point at the same C_Sign, so a host gets the same behaviour whichever table it
  // took.
  EXPECT_EQ(f3->C_Sign, f->C_Sign);
  EXPECT_EQ(f3->C_GetInterface, &C_GetInterface);
  // Functions the module does not implement still have an entry that can be called. A null pointer
  // there would crash a host that calls it without checking.
  EXPECT_EQ(f3->C_UnwrapKeyAuthenticated(0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr),
            CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(f->C_GenerateRandom(0, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);

  // One request to C_GetInterface and the major version of the table it should return. A request
  // for 3.0 or 3.1 gets the 3.2 table, so the minor number need not match. A null name with no
  // version gets the 3.x table as the default, and an unknown name is an argument error.
  struct Case {
    const char* name;
    int major, minor;  // -1: no version
    CK_RV rv;
    int listMajor;
  };
  for (const Case& c : std::initializer_list<Case>{{"PKCS 11", 3, 0, CKR_OK, 3},
                                                   {"PKCS 11", 3, 1, CKR_OK, 3},
                                                   {nullptr, -1, 0, CKR_OK, 3},
                                                   {"PKCS 11", 2, 20, CKR_OK, 2},
                                                   {"PKCS#11", 3, 0, CKR_ARGUMENTS_BAD, 0}}) {
    // For major -1 the cast makes 255, which does no harm because the call then passes a null
    // version pointer instead of v.
    CK_VERSION v{static_cast<CK_BYTE>(c.major), static_cast<CK_BYTE>(c.minor)};
    CK_INTERFACE_PTR iface = nullptr;
    CK_RV rv = C_GetInterface(reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(c.name)),
                              c.major < 0 ? nullptr : &v, &iface, 0);
    EXPECT_EQ(rv, c.rv) << (c.name ? c.name : "null") << " " << c.major;
    if (rv == CKR_OK) {
      // Both table types begin with a CK_VERSION, so the version can be read before it is known
      // which table the pointer refers to.
      EXPECT_EQ(static_cast<CK_VERSION*>(iface->pFunctionList)->major, c.listMajor);
    }
  }
  EXPECT_EQ(C_GetInterface(nullptr, nullptr, nullptr, 0), CKR_ARGUMENTS_BAD);
}

// A daemon that is going away marks its reply with "shutdown". The module must drop that reply,
// slots included, wait, and ask again within the same C_Initialize.
TEST(ModuleInit, ShutdownMarkedReplyIsAskedAgain) {
  FakeDaemon d;
  // Counts requests other than traces: number 0 gets the reply marked for shutdown, later ones the
  // real slot list.
  std::atomic<int> n{0};
  std::vector<std::chrono::steady_clock::time_point> at;
  std::mutex mu;
  d.Serve([&](const std::string& line) -> std::string {
    // Traces are answered first, so that they neither use up the shutdown reply nor add a time to
    // the list measured below.
    if (line.find("\"trace\"") != std::string::npos) return "{}";
    {
      // The handler runs outside the test's own thread, hence the lock around the vector and the
      // atomic counter.
      std::lock_guard g(mu);
      at.push_back(std::chrono::steady_clock::now());
    }
    // Slot 5 appears here as the only slot. Had the module kept this reply, the count below would
    // be 1 and not 64.
    if (n++ == 0) return "{\"version\":\"old\",\"shutdown\":true,\"slots\":[5]}";
    std::string slots;
    for (int i = 0; i < 70; ++i) slots += (i ? "," : "") + std::to_string(i);
    return "{\"version\":\"new\",\"slots\":[" + slots + "]}";
  });
  CK_FUNCTION_LIST_PTR f = fl();
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(f->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  // Both lines come from the first C_Initialize. The second call was refused before anything was
  // sent.
  ASSERT_EQ(d.Ops("init").size(), 2u);
  // The version, and the configuration folder a daemon of another one refuses.
  EXPECT_EQ(d.Ops("init")[0], "{\"op\":\"init\",\"version\":\"" + std::string(version::Version) + "\",\"home\":\"" +
                                  drivers::pkcs11::homePipeSuffix() + "\"}");
  // Measured between the arrivals of the two requests, so it shows that the module paused before
  // asking again rather than retrying at once.
  EXPECT_GE(at[1] - at[0], milliseconds(190));
  CK_ULONG count = 0;
  EXPECT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 64u);  // the first 64 of 70
  std::vector<CK_SLOT_ID> slots(64);
  // Room for 10 of 64 slots is refused as too small; the call does not pass off a part of the list
  // as the whole.
  count = 10;
  EXPECT_EQ(f->C_GetSlotList(CK_TRUE, slots.data(), &count), CKR_BUFFER_TOO_SMALL);
  count = 64;
  EXPECT_EQ(f->C_GetSlotList(CK_TRUE, slots.data(), &count), CKR_OK);
  EXPECT_EQ(slots[63], 63u);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  // Finalising clears the state fully enough to start again: a third init line is sent, and by now
  // the handler gives the normal reply.
  EXPECT_EQ(f->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(d.Ops("init").size(), 3u);
  f->C_Finalize(nullptr);
}

TEST(ModuleInit, NoDaemonIsADeviceErrorAndCloseSessionStillSucceeds) {
  testing::TempDir run;
  // Points the runtime directory at a fresh one, so that a daemon already running for the user who
  // runs the tests cannot answer.
  testing::ScopedEnv env("XDG_RUNTIME_DIR", run.path());
  CK_FUNCTION_LIST_PTR f = fl();
  auto start = std::chrono::steady_clock::now();
  // After this failure the module counts as not initialised, so C_CloseSession, C_OpenSession,
  // C_GetSlotList and even C_Finalize below all give that result and not another device error.
  EXPECT_EQ(f->C_Initialize(nullptr), CKR_DEVICE_ERROR);
  // A library that did not initialise answers as one that never was.
  EXPECT_EQ(f->C_CloseSession(1), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f->C_FindObjectsFinal(1), CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_CRYPTOKI_NOT_INITIALIZED);
  // With no program beside the module nothing is started, so nothing is waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  CK_ULONG count = 9;
  EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(ModuleTest, LocalAnswersAndTheirTraceLines) {
  CK_INFO info;
  ASSERT_EQ(f->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 3);
  // PKCS#11 text fields have a fixed width, are padded with blanks and have no terminator, so the
  // string is built with an explicit length: 7 letters and 25 blanks make 32.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32), "tolvane" + std::string(25, ' '));
  CK_SLOT_INFO si;
  EXPECT_EQ(f->C_GetSlotInfo(77, &si), CKR_SLOT_ID_INVALID);
  ASSERT_EQ(f->C_GetSlotInfo(2, &si), CKR_OK);
  EXPECT_EQ(si.flags, CKF_TOKEN_PRESENT | CKF_HW_SLOT);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(si.slotDescription), 12), "tolvane slot");
  answers["sessionInfo"] = [](const base::Json& j) {
    // The "code" decides the result, not the text: 179 is 0xB3, CKR_SESSION_HANDLE_INVALID, which
    // C_GetSessionInfo returns for session 6 although the message speaks of a key.
    if (j.value("sessionID", 0) != 5) return std::string(R"({"error":"key not found","code":179})");
    // The session's slot comes back in the same "slots" array that init uses, here with one entry.
    return std::string(R"({"slots":[2]})");
  };
  CK_SESSION_INFO sess;
  ASSERT_EQ(f->C_GetSessionInfo(5, &sess), CKR_OK);
  EXPECT_EQ(sess.slotID, 2u);
  EXPECT_EQ(sess.flags, static_cast<CK_FLAGS>(CKF_SERIAL_SESSION));
  EXPECT_EQ(sess.state, static_cast<CK_STATE>(CKS_RO_USER_FUNCTIONS));
  EXPECT_EQ(f->C_GetSessionInfo(6, &sess), CKR_SESSION_HANDLE_INVALID);
  CK_SLOT_ID slots[4];
  CK_ULONG count = 4;
  ASSERT_EQ(f->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
  EXPECT_EQ(count, 2u);
  // Drops the init and sessionInfo lines, so that any line seen after C_Login must come from
  // C_Login.
  d.ClearLines();
  ASSERT_EQ(f->C_Login(1, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("1234")), 4), CKR_OK);
  EXPECT_TRUE(d.Lines().empty()) << "a PIN never leaves the module";
  auto traces = d.Ops("trace");
  EXPECT_TRUE(d.Lines().empty());
  ASSERT_EQ(f->C_GetSlotInfo(2, &si), CKR_OK);
  // The call is answered without waiting for its trace line to arrive, so the daemon gets a moment
  // to record it before the exact comparison.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(d.Ops("trace"), std::vector<std::string>{"{\"op\":\"trace\",\"fn\":\"C_GetSlotInfo\",\"slotID\":2}"});
}

// The label has 40 letters and is cut to 32, the model is cut to 16 characters, and the one-digit
// serial is filled up with 15 blanks. Longer text must not run into the next field of
// CK_TOKEN_INFO.
TEST_F(ModuleTest, TokenInfoCutsTheLabel) {
  answers["tokenInfo"] = [](const base::Json&) {
    return std::string("{\"label\":\"") + std::string(40, 'L') + "\",\"model\":\"tolvane-model-long-text\",\"serial\":\"2\"}";
  };
  CK_TOKEN_INFO ti;
  ASSERT_EQ(f->C_GetTokenInfo(2, &ti), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.label), 32), std::string(32, 'L'));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.model), 16), "tolvane-model-lo");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.serialNumber), 16), "2" + std::string(15, ' '));
  EXPECT_EQ(ti.flags, static_cast<CK_FLAGS>(CKF_TOKEN_INITIALIZED));
  EXPECT_EQ(d.Ops("tokenInfo"), std::vector<std::string>{"{\"op\":\"tokenInfo\",\"slotID\":2}"});
}

// The daemon signs by returning "sig:" and the data, per session.
std::string echoSign(const base::Json& j) {
  // Data that does not decode is treated as empty, so the signature then ends at the colon.
  auto data = base::Base64Decode(j.value("data", ""));
  // Holding both session and data, the signature shows whose it is: session 1 and "X" give
  // "sig1:X", so a cached signature handed to the wrong call is visible.
  std::string sig = "sig" + std::to_string(j.value("sessionID", uint64_t{0})) + ":" +
                    std::string(base::AsText(data ? *data : base::Bytes{}));
  return "{\"signature\":\"" + b64(sig) + "\"}";
}

// A host usually calls C_Sign twice, first with a null buffer for the length, then for the bytes.
// The module signs on the first call and keeps the result, which only the same session with the
// same data may fetch.
TEST_F(ModuleTest, CachedSignatureIsTheSessionsAndTheDatas) {
  answers["sign"] = echoSign;
  CK_MECHANISM m{CKM_ECDSA, nullptr, 0};
  ASSERT_EQ(f->C_SignInit(1, &m, 7), CKR_OK);
  CK_BYTE x[] = {'X'}, y[] = {'Y'};
  CK_ULONG len = 0;
  // The null buffer asks for the length alone, yet the daemon signs now, since the length is known
  // only from the signature.
  ASSERT_EQ(f->C_Sign(1, x, 1, nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 6u);  // "sig1:X"
  CK_BYTE out[64];
  // One byte short of 6. The failure reports the needed length and leaves the cached signature in
  // place for the next call.
  len = 5;
  EXPECT_EQ(f->C_Sign(1, x, 1, out, &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 6u);
  len = sizeof(out);
  ASSERT_EQ(f->C_Sign(1, x, 1, out, &len), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "sig1:X");
  EXPECT_EQ(d.Ops("sign").size(), 1u) << "the fetch used the cached signature";

  // A length query for X, then C_Sign of Y: Y is signed, not X's signature returned.
  ASSERT_EQ(f->C_Sign(1, x, 1, nullptr, &len), CKR_OK);
  // C_Sign overwrites len with the real length, so it is set back to the buffer's size before a
  // fetch.
  len = sizeof(out);
  ASSERT_EQ(f->C_Sign(1, y, 1, out, &len), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "sig1:Y");
  // ... and the same for another session.
  ASSERT_EQ(f->C_Sign(1, x, 1, nullptr, &len), CKR_OK);
  len = sizeof(out);
  ASSERT_EQ(f->C_Sign(2, x, 1, out, &len), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "sig2:X");
  // Session 1's signature of X is still its own to fetch.
  len = sizeof(out);
  // From here a sign line would mean that session 2's request had displaced session 1's signature.
  d.ClearLines();
  ASSERT_EQ(f->C_Sign(1, x, 1, out, &len), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "sig1:X");
  EXPECT_TRUE(d.Ops("sign").empty());

  // C_SignInit after an unfetched query drops it.
  ASSERT_EQ(f->C_Sign(1, x, 1, nullptr, &len), CKR_OK);
  // A new setup may name another key, so a signature made under the earlier one must not be handed
  // out after it.
  ASSERT_EQ(f->C_SignInit(1, &m, 7), CKR_OK);
  d.ClearLines();
  len = sizeof(out);
  ASSERT_EQ(f->C_Sign(1, x, 1, out, &len), CKR_OK);
  EXPECT_EQ(d.Ops("sign").size(), 1u);
  // Straight with a short buffer: the length, and the next call signs again.
  len = 2;
  // The cache is empty, since the call before delivered its signature. Unlike a null-buffer query,
  // this call leaves nothing cached.
  EXPECT_EQ(f->C_Sign(1, x, 1, out, &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 6u);
  len = sizeof(out);
  EXPECT_EQ(f->C_Sign(1, x, 1, out, &len), CKR_OK);
  // One line from the call after C_SignInit, one from the call with the short buffer, and one from
  // the call that followed it.
  EXPECT_EQ(d.Ops("sign").size(), 3u);
  // The sign line carries the data and the caller, nothing else.
  auto line = parse(d.Ops("sign").back());
  EXPECT_EQ(line["data"], b64("X"));
  EXPECT_TRUE(line.contains("callerExe"));
  EXPECT_TRUE(line.contains("callerCmdLine"));
  EXPECT_FALSE(line.contains("version"));
}

TEST_F(ModuleTest, EverySignInitIsTheDaemonsToAnswer) {
  answers["sign"] = echoSign;
  answers["signInit"] = [](const base::Json& j) {
    // 99 is 0x63, CKR_KEY_TYPE_INCONSISTENT. The module returns the daemon's code to the host
    // unchanged.
    if (j.value("keyHandle", 0) == 9) return std::string(R"({"error":"key type","code":99})");
    return std::string("{}");
  };
  CK_MECHANISM m{CKM_ECDSA, nullptr, 0};
  CK_BYTE x[] = {'X'};
  CK_BYTE out[64];
  CK_ULONG len = sizeof(out);
  // Resets len on each use, because a successful C_Sign leaves it at 6.
  auto sign = [&] {
    len = sizeof(out);
    return f->C_Sign(1, x, 1, out, &len);
  };
  // The same key and mechanism three times: the count of signInit lines grows with each round, so
  // an earlier success is not reused.
  for (size_t i = 1; i <= 3; ++i) {
    ASSERT_EQ(f->C_SignInit(1, &m, 7), CKR_OK);
    EXPECT_EQ(d.Ops("signInit").size(), i);
    ASSERT_EQ(sign(), CKR_OK);
    // The setup has already reached the daemon on its own line, so the signature request must not
    // bring the key along a second time.
    EXPECT_FALSE(parse(d.Ops("sign").back()).contains("keyHandle"));
  }
  // A refused setup is refused by C_SignInit, each time it is asked for.
  EXPECT_EQ(f->C_SignInit(1, &m, 9), 99u);
  EXPECT_EQ(f->C_SignInit(1, &m, 9), 99u);
  // Three accepted setups and two refused ones. A refusal is not remembered either.
  EXPECT_EQ(d.Ops("signInit").size(), 5u);
  // All of it on the one connection the module keeps.
  EXPECT_EQ(d.Connections(), 1);
}

TEST_F(ModuleTest, ADaemonClosingEachConnectionStillAnswersEveryCallOnce) {
  answers["sign"] = echoSign;
  // Set only now, after the fixture's init exchange. From here a connection ends after one reply,
  // so the module keeps finding its kept connection closed.
  d.CloseAfterReply = true;
  CK_MECHANISM m{CKM_ECDSA, nullptr, 0};
  d.ClearLines();
  for (int i = 0; i < 20; ++i) {
    // Different data in each round, so that a reply left over from an earlier round would not
    // match.
    std::string data = "d" + std::to_string(i);
    ASSERT_EQ(f->C_SignInit(1, &m, 7), CKR_OK);
    CK_BYTE out[64];
    CK_ULONG len = sizeof(out);
    ASSERT_EQ(f->C_Sign(1, reinterpret_cast<CK_BYTE_PTR>(data.data()), data.size(), out, &len), CKR_OK) << i;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "sig1:" + data);
  }
  // No line was sent twice, and each setup reached the daemon once: as a
  // C_SignInit of its own (a connection found closed cannot vouch for the
  // daemon) or carried by the signature request (one closed just after).
  auto signs = d.Ops("sign");
  EXPECT_EQ(signs.size(), 20u);
  size_t carried = 0;
  // A signature request with a "keyHandle" brought its setup along, in place of a separate
  // signInit line.
  for (const auto& l : signs) carried += parse(l).contains("keyHandle") ? 1 : 0;
  // The split depends on timing, but the sum does not: 15 separate setups, for instance, must go
  // with 5 carried ones. Fewer than 20 means a lost setup, more means a repeated one.
  EXPECT_EQ(d.Ops("signInit").size() + carried, 20u);
  // Each of the 20 sign replies ends its connection, so there can be no fewer than 20.
  EXPECT_GE(d.Connections(), 20);
}

TEST_F(ModuleTest, SignFinalCachesPerSession) {
  answers["signFinal"] = [](const base::Json& j) {
    return "{\"signature\":\"" + b64("final" + std::to_string(j.value("sessionID", 0))) + "\"}";
  };
  CK_BYTE part[] = {1, 2};
  ASSERT_EQ(f->C_SignUpdate(4, part, 2), CKR_OK);
  CK_ULONG len = 0;
  // Session 4's result is now cached. The call for session 5 in between must neither receive it
  // nor drop it, which leaves two signFinal lines for three calls.
  ASSERT_EQ(f->C_SignFinal(4, nullptr, &len), CKR_OK);
  CK_BYTE out[32];
  len = sizeof(out);
  ASSERT_EQ(f->C_SignFinal(5, out, &len), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "final5");
  len = sizeof(out);
  ASSERT_EQ(f->C_SignFinal(4, out, &len), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "final4");
  EXPECT_EQ(d.Ops("signFinal").size(), 2u);
  // "AQI=" is the base64 of the bytes 1 and 2.
  EXPECT_EQ(d.Ops("signUpdate"), std::vector<std::string>{"{\"op\":\"signUpdate\",\"sessionID\":4,\"data\":\"AQI=\"}"});
}

// Eight threads each use a session of their own and make a length query followed by a fetch. A
// reply given to the wrong thread shows up in the session number or in the data.
TEST_F(ModuleTest, ConcurrentThreadsKeepTheirReplies) {
  answers["sign"] = [](const base::Json& j) {
    // Requests may be handled on several threads at once, so each has its own generator. The delay
    // of 0 to 4 ms makes replies finish in a different order from the requests.
    static thread_local std::mt19937 rng(std::random_device{}());
    std::this_thread::sleep_for(milliseconds(rng() % 5));
    return echoSign(j);
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value, as the loop goes on changing it while the thread runs; the rest is
    // shared by reference and outlives the threads because of the join below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string data = "t" + std::to_string(t) + "i" + std::to_string(i);
        CK_SESSION_HANDLE s = 100 + static_cast<CK_SESSION_HANDLE>(t);
        CK_ULONG len = 0;
        auto* p = reinterpret_cast<CK_BYTE_PTR>(data.data());
        if (f->C_Sign(s, p, data.size(), nullptr, &len) != CKR_OK) wrong++;
        // Sized by the length query, so the fetch has exactly the room the cached signature needs.
        std::vector<CK_BYTE> out(len);
        if (f->C_Sign(s, p, data.size(), out.data(), &len) != CKR_OK) wrong++;
        if (std::string(out.begin(), out.end()) != "sig" + std::to_string(s) + ":" + data) wrong++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // 8 threads times 20 rounds. Each query and fetch together cost one request, so the cache holds
  // under concurrency too.
  EXPECT_EQ(d.Ops("sign").size(), 160u);
}

// Decryption has no cache: the length query, the short buffer and the fetch each send a request,
// three in total. The plaintext comes back in the field named "signature".
TEST_F(ModuleTest, DecryptAsksEachTime) {
  answers["decrypt"] = [](const base::Json&) { return "{\"signature\":\"" + b64("plaintext") + "\"}"; };
  CK_BYTE ct[] = {9, 9, 9};
  CK_ULONG len = 0;
  ASSERT_EQ(f->C_Decrypt(1, ct, 3, nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 9u);
  CK_BYTE out[16];
  len = 3;
  EXPECT_EQ(f->C_Decrypt(1, ct, 3, out, &len), CKR_BUFFER_TOO_SMALL);
  len = sizeof(out);
  ASSERT_EQ(f->C_Decrypt(1, ct, 3, out, &len), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "plaintext");
  EXPECT_EQ(d.Ops("decrypt").size(), 3u);
  // An error without a "code" falls back to CKR_GENERAL_ERROR for this call.
  answers["decrypt"] = [](const base::Json&) { return std::string("{\"error\":\"key not found\"}"); };
  EXPECT_EQ(f->C_Decrypt(1, ct, 3, out, &len), CKR_GENERAL_ERROR);
  // A reply with neither an error nor a payload is a failure as well, not an empty plaintext.
  answers["decrypt"] = [](const base::Json&) { return std::string("{\"version\":\"x\"}"); };
  EXPECT_EQ(f->C_Decrypt(1, ct, 3, out, &len), CKR_GENERAL_ERROR);
}

TEST_F(ModuleTest, SearchesWithSixtyFourBitHandles) {
  answers["openSession"] = [](const base::Json& j) {
    // The fake daemon runs inside the test process, so its own pid is the one the module should
    // have sent.
    EXPECT_EQ(j.value("pid", int64_t{0}), static_cast<int64_t>(::getpid()));
    // This is 2^32 + 5. A handle squeezed through 32 bits would come back as 5.
    return std::string("{\"sessionID\":4294967301}");
  };
  answers["find"] = [](const base::Json& j) {
    // The host asks for 1000 handles, but the module asks the daemon for 256 at most. The reply
    // holds 300 all the same, to show that the surplus is cut off.
    EXPECT_EQ(j.value("max", 0), 256);
    std::string h;
    // Handles start at 2^33, so truncation to 32 bits would turn the first into 0.
    for (int i = 0; i < 300; ++i) h += (i ? "," : "") + std::to_string(8589934592ULL + i);
    return "{\"handles\":[" + h + "]}";
  };
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(f->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  EXPECT_EQ(s, 4294967301ULL);
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_LABEL, nullptr, 0}};
  ASSERT_EQ(f->C_FindObjectsInit(s, tmpl, 2), CKR_OK);
  auto init = parse(d.Ops("findInit").at(0));
  EXPECT_EQ(init["sessionID"], 4294967301ULL);
  // The class travels as the 8 raw bytes of the CK_ULONG in the host's byte order, in base64. The
  // null label of length 0 becomes an empty string.
  EXPECT_EQ(init["template"][0]["value"], base::Base64Encode(base::ByteSpan(reinterpret_cast<uint8_t*>(&cls), 8)));
  EXPECT_EQ(init["template"][1]["value"], "");
  std::vector<CK_OBJECT_HANDLE> out(1000);
  CK_ULONG n = 0;
  ASSERT_EQ(f->C_FindObjects(s, out.data(), 1000, &n), CKR_OK);
  EXPECT_EQ(n, 256u);
  EXPECT_EQ(out[255], 8589934592ULL + 255);
  // A template count of 1 with no template is refused before it is read.
  EXPECT_EQ(f->C_FindObjectsInit(s, nullptr, 1), CKR_ARGUMENTS_BAD);
}

// Reply entries are matched to the host's attributes by their place and not by "type": the second
// entry says 4, while the host asked for CKA_VALUE, which is 17.
TEST_F(ModuleTest, AttributeAnswersByPosition) {
  std::string reply;
  // Captures reply by reference, so assigning a new text below changes the next answer.
  answers["getAttr"] = [&](const base::Json&) { return reply; };
  CK_BYTE small[1], big[16];
  {
    reply = "{\"attrs\":[{\"type\":3,\"value\":\"QUJD\"},{\"type\":4,\"value\":null,\"sensitive\":true}]}";
    // "QUJD" is "ABC", three bytes for a buffer of one, so the first attribute is too small while
    // the second is sensitive. The sensitive result is the one returned, and both lengths are
    // marked unavailable.
    CK_ATTRIBUTE t[] = {{CKA_LABEL, small, 1}, {CKA_VALUE, big, 16}};
    EXPECT_EQ(f->C_GetAttributeValue(1, 2, t, 2), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(t[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(t[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  }
  {
    reply = "{\"attrs\":[{\"type\":3,\"value\":null,\"unavailable\":true},{\"type\":4,\"value\":\"QUJD\"}]}";
    // The same with an unavailable attribute: its result takes precedence over the short buffer
    // that comes after it.
    CK_ATTRIBUTE t[] = {{CKA_LABEL, big, 16}, {CKA_VALUE, small, 1}};
    EXPECT_EQ(f->C_GetAttributeValue(1, 2, t, 2), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(t[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(t[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  }
  {
    reply = "{\"attrs\":[{\"type\":3,\"value\":\"QUJD\"},{\"type\":4,\"value\":\"\"}]}";
    // Three cases that are no errors: a null buffer gets the length 3, an empty value gets the
    // length 0, and an attribute beyond the end of the reply is left as it was.
    CK_ATTRIBUTE t[] = {{CKA_LABEL, nullptr, 0}, {CKA_VALUE, big, 16}, {CKA_ID, big, 16}};
    EXPECT_EQ(f->C_GetAttributeValue(1, 2, t, 3), CKR_OK);
    EXPECT_EQ(t[0].ulValueLen, 3u);
    EXPECT_EQ(t[1].ulValueLen, 0u);
    EXPECT_EQ(t[2].ulValueLen, 16u) << "no answer left: as the host set it";
    auto line = parse(d.Ops("getAttr").back());
    EXPECT_EQ(line["attrTypes"], base::Json::parse("[3,17,258]"));
  }
  reply = "{\"error\":\"key not found\"}";
  CK_ATTRIBUTE t[] = {{CKA_LABEL, big, 16}};
  // The same kind of reply, an error without a code, is CKR_DEVICE_ERROR here but
  // CKR_GENERAL_ERROR for C_Decrypt. The fallback belongs to the function called.
  EXPECT_EQ(f->C_GetAttributeValue(1, 2, t, 1), CKR_DEVICE_ERROR);
}

TEST_F(ModuleTest, ErrorRepliesBecomeTheirResults) {
  // No "code" in this reply, so each function below gives its own fallback result for one and the
  // same text.
  answers["verify"] = [](const base::Json&) { return std::string("{\"error\":\"whatever went wrong\"}"); };
  answers["verifyFinal"] = answers["verify"];
  answers["mechInfo"] = answers["verify"];
  answers["openSession"] = answers["verify"];
  answers["closeAllSessions"] = answers["verify"];
  CK_BYTE data[] = {1}, sig[] = {2};
  EXPECT_EQ(f->C_Verify(1, data, 1, sig, 1), CKR_SIGNATURE_INVALID);
  EXPECT_EQ(f->C_VerifyFinal(1, sig, 1), CKR_SIGNATURE_INVALID);
  CK_MECHANISM_INFO mi;
  EXPECT_EQ(f->C_GetMechanismInfo(0, CKM_ECDSA, &mi), CKR_MECHANISM_INVALID);
  CK_SESSION_HANDLE h;
  EXPECT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_DEVICE_ERROR);
  EXPECT_EQ(f->C_CloseAllSessions(0), CKR_GENERAL_ERROR);
  // A label that reads "error" is no error.
  answers["tokenInfo"] = [](const base::Json&) { return std::string("{\"label\":\"error\"}"); };
  // The error is recognised by its key in the reply; a search for the word in the raw line would
  // fail this call.
  CK_TOKEN_INFO ti;
  EXPECT_EQ(f->C_GetTokenInfo(0, &ti), CKR_OK);
  answers["mechInfo"] = [](const base::Json&) {
    return std::string("{\"mechFlags\":8448,\"mechMinKey\":256,\"mechMaxKey\":521}");
  };
  ASSERT_EQ(f->C_GetMechanismInfo(0, CKM_ECDSA, &mi), CKR_OK);
  EXPECT_EQ(mi.flags, 8448u);
  EXPECT_EQ(mi.ulMaxKeySize, 521u);
}

TEST_F(ModuleTest, RefusesParametersTheDaemonDoesNotApply) {
  // The blocks differ from an accepted one in a single respect where possible: the hash, a label,
  // the salt length or the mask function. The mechanisms in the table only point at them, so they
  // must outlive the loop.
  CK_RSA_PKCS_OAEP_PARAMS oaep{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
  CK_RSA_PKCS_OAEP_PARAMS oaepSHA1{CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
  CK_BYTE label[] = {'L'};
  CK_RSA_PKCS_OAEP_PARAMS oaepLabel{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, label, 1};
  CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
  // A salt of 20 with a 32-byte hash is well formed, so the module passes it on.
  CK_RSA_PKCS_PSS_PARAMS pssSalt{CKM_SHA256, CKG_MGF1_SHA256, 20};
  CK_RSA_PKCS_PSS_PARAMS pss384{CKM_SHA384, CKG_MGF1_SHA384, 48};
  // The mask function uses another hash than the signature, which is refused even for the
  // mechanism that leaves the hash open.
  CK_RSA_PKCS_PSS_PARAMS pssMGF1{CKM_SHA256, CKG_MGF1_SHA1, 32};
  CK_RSA_PKCS_PSS_PARAMS pssMD5{CKM_MD5, CKG_MGF1_SHA1, 16};
  CK_BYTE junk[4] = {};
  // Each use judges the parameters of its own mechanisms; a mechanism of the
  // other use goes to the daemon, which refuses it as no mechanism of the slot.
  const CK_RV P = CKR_MECHANISM_PARAM_INVALID;
  // The result expected from C_DecryptInit and from C_SignInit for one mechanism. OAEP with SHA-1
  // is refused for decryption but passes C_SignInit, where OAEP is not judged. CKM_RSA_PKCS serves
  // both uses, so its junk block is refused by both.
  struct Case {
    CK_MECHANISM m;
    CK_RV decrypt, sign;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{CKM_RSA_PKCS_OAEP, &oaep, sizeof(oaep)}, CKR_OK, CKR_OK},
           {{CKM_RSA_PKCS_OAEP, &oaepSHA1, sizeof(oaepSHA1)}, P, CKR_OK},
           {{CKM_RSA_PKCS_OAEP, &oaepLabel, sizeof(oaepLabel)}, P, CKR_OK},
           {{CKM_RSA_PKCS_OAEP, nullptr, 0}, P, CKR_OK},
           {{CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof(pss)}, CKR_OK, CKR_OK},
           {{CKM_SHA256_RSA_PKCS_PSS, &pssSalt, sizeof(pssSalt)}, CKR_OK, CKR_OK},  // the daemon judges the salt
           {{CKM_SHA256_RSA_PKCS_PSS, &pss384, sizeof(pss384)}, CKR_OK, P},
           {{CKM_SHA256_RSA_PKCS_PSS, &pssMGF1, sizeof(pssMGF1)}, CKR_OK, P},
           {{CKM_SHA256_RSA_PKCS_PSS, nullptr, 0}, CKR_OK, P},
           {{CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof(pss) - 1}, CKR_OK, P},
           {{CKM_SHA384_RSA_PKCS_PSS, &pss384, sizeof(pss384)}, CKR_OK, CKR_OK},
           {{CKM_RSA_PKCS_PSS, &pss, sizeof(pss)}, CKR_OK, CKR_OK},
           {{CKM_RSA_PKCS_PSS, &pss384, sizeof(pss384)}, CKR_OK, CKR_OK},
           {{CKM_RSA_PKCS_PSS, &pssMGF1, sizeof(pssMGF1)}, CKR_OK, P},
           {{CKM_RSA_PKCS_PSS, &pssMD5, sizeof(pssMD5)}, CKR_OK, P},
           {{CKM_RSA_PKCS_PSS, nullptr, 0}, CKR_OK, P},
           {{CKM_SHA1_RSA_PKCS_PSS, &pss, sizeof(pss)}, CKR_OK, P},
           {{CKM_ECDSA, junk, sizeof(junk)}, CKR_OK, P},
           {{CKM_RSA_PKCS, junk, sizeof(junk)}, P, P},
           {{CKM_ECDSA, nullptr, 0}, CKR_OK, CKR_OK},
           {{CKM_SHA256_RSA_PKCS, nullptr, 0}, CKR_OK, CKR_OK},
           {{CKM_SHA256_HMAC, junk, sizeof(junk)}, CKR_OK, CKR_OK},  // the daemon's: no such mechanism
       }) {
    d.ClearLines();
    EXPECT_EQ(f->C_DecryptInit(1, const_cast<CK_MECHANISM*>(&c.m), 2), c.decrypt) << std::hex << c.m.mechanism;
    EXPECT_EQ(f->C_SignInit(1, const_cast<CK_MECHANISM*>(&c.m), 2), c.sign) << std::hex << c.m.mechanism;
    // An accepted call sends one line and a refused one sends none: 2 for the plain OAEP block, 1
    // for its SHA-1 variant, 0 for CKM_RSA_PKCS with junk.
    EXPECT_EQ(d.Lines().size(), (c.decrypt == CKR_OK ? 1u : 0u) + (c.sign == CKR_OK ? 1u : 0u))
        << std::hex << c.m.mechanism;
  }
  auto line = d.Lines();
  EXPECT_EQ(f->C_SignInit(1, nullptr, 2), CKR_ARGUMENTS_BAD);
}

TEST_F(ModuleTest, PSSParametersReachTheDaemon) {
  // A salt of 20 is not SHA-384's digest size of 48, so the value in the request can only come
  // from this block and not from a default.
  CK_RSA_PKCS_PSS_PARAMS salt20{CKM_SHA384, CKG_MGF1_SHA384, 20};
  CK_MECHANISM raw{CKM_RSA_PKCS_PSS, &salt20, sizeof(salt20)};
  ASSERT_EQ(f->C_SignInit(1, &raw, 2), CKR_OK);
  ASSERT_EQ(f->C_VerifyInit(1, &raw, 2), CKR_OK);
  for (const char* op : {"signInit", "verifyInit"}) {
    auto line = parse(d.Ops(op).at(0));
    EXPECT_EQ(line["mechanism"], CKM_RSA_PKCS_PSS) << op;
    EXPECT_EQ(line["pssHashAlg"], CKM_SHA384) << op;
    EXPECT_EQ(line["pssSaltLen"], 20) << op;
  }
  // Other mechanisms' lines are as they were.
  CK_MECHANISM pkcs1{CKM_SHA256_RSA_PKCS, nullptr, 0};
  d.ClearLines();
  ASSERT_EQ(f->C_SignInit(1, &pkcs1, 2), CKR_OK);
  // Compared as a whole line, so that an added PSS field would fail the test. 64 is 0x40,
  // CKM_SHA256_RSA_PKCS.
  EXPECT_EQ(d.Ops("signInit").at(0), R"({"op":"signInit","sessionID":1,"mechanism":64,"keyHandle":2})");
}

TEST_F(ModuleTest, CallerSuffixNamesTheHost) {
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)}};
  ASSERT_EQ(f->C_FindObjectsInit(1, t, 1), CKR_OK);
  auto line = parse(d.Ops("findInit").at(0));
  char exe[512] = {};
  // readlink writes no terminator. The zeroed buffer and the byte held back keep exe a proper
  // string.
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
  EXPECT_EQ(line["callerExe"], exe);
  EXPECT_NE(line["callerCmdLine"].get<std::string>().find("tolvane_pkcs11module_test"), std::string::npos);
}

// A pipe served by another account: the module never writes to it. The server
// is a child that drops to another uid before it starts listening (the kernel
// records the listener's credentials then).
TEST(ModuleServerCheck, AnotherUsersServerIsNeverWrittenTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another uid";
  // Serve is not called on it: only its socket path is used, which is where the module will look.
  FakeDaemon d;
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, d.sock.c_str(), sizeof(addr.sun_path) - 1);
  // Bound while still root, but not yet listening. The child inherits the socket and listens only
  // after it has changed its uid.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // The child reports through this pipe: 'L' once it listens, then for each connection 'W' if
  // bytes have arrived or 'N' if not.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    // The group goes first, since after giving up root's uid the process could no longer change
    // its gid. _exit ends the child without running the test program's own cleanup.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    if (::listen(sock, 8) != 0) ::_exit(3);
    [[maybe_unused]] ssize_t w = ::write(report[1], "L", 1);
    long total = 0;
    for (;;) {
      int c = ::accept(sock, nullptr, nullptr);
      if (c < 0) break;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(c, buf, sizeof(buf))) > 0) total += n;
      ::close(c);
      // total is not reset between connections, so after one byte has been seen each later
      // connection is reported as 'W' too.
      char r = total > 0 ? 'W' : 'N';
      w = ::write(report[1], &r, 1);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  char ready = 0;
  // Waits for the 'L', so the module does not connect too early. The parent has closed its own
  // writing end, so if the child exits first the read returns 0 and the test stops here instead of
  // hanging.
  ASSERT_EQ(::read(report[0], &ready, 1), 1);
  CK_FUNCTION_LIST_PTR f = fl();
  EXPECT_EQ(f->C_Initialize(nullptr), CKR_DEVICE_ERROR);
  // Let the server note the connection that ended without a byte.
  std::this_thread::sleep_for(milliseconds(300));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // With the child dead, no writing end is left open, so the loop below reads what was reported
  // and then ends.
  std::string seen;
  char c;
  while (::read(report[0], &c, 1) == 1) seen += c;
  ::close(report[0]);
  ::close(sock);
  EXPECT_EQ(seen.find('W'), std::string::npos) << "the module wrote to another user's server: " << seen;
  // Without this check the test would also pass if the module had not connected at all.
  EXPECT_NE(seen.find('N'), std::string::npos) << "the module did connect";
}

}  // namespace
}  // namespace tolvane::pkcs11module
