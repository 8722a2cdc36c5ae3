/*
 * Pins the pipe protocol to exact texts: key names, request and response lines, version comparison
 * and pipe names are compared with literals, because a round trip alone would still pass if
 * encoder and decoder changed together. Round trips then show what survives decoding, and lists of
 * bad lines show what is refused. Damaged records are fed to both decoders to see that they return
 * at all. The pipe name test changes TOLVANE_HOME for the process, each time within a scope that
 * ends before the next value is set.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "config/config.h"
#include "drivers/ksp/ksp.h"
#include "platform/pipe.h"
#include "support/support.h"
#include "support/mutate.h"
#include "support/status_matchers.h"

using tolvane::testing::StatusIs;

using tolvane::testing::IsOk;

namespace tolvane::drivers::ksp {
namespace {

// Names may be kept by callers, so a change in the literal here means that existing names stop
// resolving.
TEST(KeyName, EncodesAndDecodes) {
  EXPECT_EQ(EncodeKeyName("abc", "k1"), "YWJjH2sx");
  auto n = DecodeKeyName("YWJjH2sx");
  ASSERT_THAT(n, IsOk());
  EXPECT_EQ(n->Keyring, "abc");
  EXPECT_EQ(n->ObjID, "k1");

  // This name ends right at the separator, so the object identifier is empty; that is still a
  // well-formed name.
  auto empty = DecodeKeyName("YnVpbGQf");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Keyring, "build");
  EXPECT_EQ(empty->ObjID, "");

  // The identifier keeps further separators; the name survives any bytes.
  std::string id = std::string("a\x1f") + "b/+\xff";
  auto round = DecodeKeyName(EncodeKeyName("ring é", id));
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(round->Keyring, "ring é");
  EXPECT_EQ(round->ObjID, id);
}

// Each text is close to a valid name but not the one EncodeKeyName would produce, and accepting it
// would give a key a second name.
TEST(KeyName, RefusesOtherTexts) {
  struct Case {
    std::string_view in, wantPrefix;
  };
  // The first case is stopped by the explicit search for '='; the others have to be refused by the
  // decoder. In YWJjH four characters make three bytes and the fifth carries only 6 bits, less
  // than a byte.
  for (const Case& c : std::initializer_list<Case>{
           {"YnVpbGQf=", "ksp: invalid key name: "},
           {"YWJj+2sx", "ksp: invalid key name: "},  // standard alphabet
           {"YWJjH", "ksp: invalid key name: "},     // a length no encoding gives
           {"YWJjH2sx\n", "ksp: invalid key name: "},
       }) {
    auto n = DecodeKeyName(c.in);
    ASSERT_FALSE(n.has_value()) << c.in;
    EXPECT_THAT(n, StatusIs(::testing::_, ::testing::StartsWith(c.wantPrefix))) << c.in;
  }
  // Valid base64 without a separator gets past decoding and must fail at the split, with a message
  // of its own.
  auto noSep = DecodeKeyName(base::Base64URLEncode(base::AsBytes("build")));
  ASSERT_FALSE(noSep.has_value());
  EXPECT_EQ(noSep.error().Message(), "ksp: malformed key name");
}

// Covers a v on either side, an unknown version on either side, and the limits of the stripping:
// vv1 loses one v and remains v1, and a capital V is not stripped.
TEST(StaleDaemon, ComparesWithoutOneLeadingV) {
  struct Case {
    std::string_view client, daemon;
    bool stale;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"v26.12.9.1", "26.12.9.1", false},
           {"26.12.9.1", "v26.12.9.1", false},
           {"26.12.9.0", "26.12.9.1", true},
           {"", "26.12.9.1", false},
           {"26.12.9.1", "", false},
           {"vv1", "1", true},
           {"V1", "1", true},
       }) {
    EXPECT_EQ(staleDaemon(c.client, c.daemon), c.stale) << c.client << " / " << c.daemon;
  }
}

TEST(PipeName, FollowsTheSID) {
  EXPECT_EQ(pipeNameForSID("S-1-22-1-1000"), "\\\\.\\pipe\\tolvane-ksp-S-1-22-1-1000");
  EXPECT_EQ(pipeNameForSID(""), "\\\\.\\pipe\\tolvane-ksp");
  // And the configuration folder in use, by its real path.
  EXPECT_EQ(pipeName(), pipeNameForSID(currentUserSID()) + platform::FolderPipeSuffix(config::DefaultStore().BaseDir));
  testing::TempDir t;
  // Real directories are made because the suffix depends on the resolved path of the folder.
  std::string a = t.File("a"), b = t.File("b");
  ::mkdir(a.c_str(), 0700);
  ::mkdir(b.c_str(), 0700);
  std::string ofA, ofB, ofA2;
  {
    // The scope puts the variable back before the next one sets it; pipeName reads the folder anew
    // at each call, so no restart is needed.
    testing::ScopedEnv e("TOLVANE_HOME", a);
    ofA = pipeName();
  }
  {
    // A trailing slash names the same folder, so the pipe name must not change.
    testing::ScopedEnv e("TOLVANE_HOME", a + "/");
    ofA2 = pipeName();
  }
  {
    testing::ScopedEnv e("TOLVANE_HOME", b);
    ofB = pipeName();
  }
  EXPECT_EQ(ofA, ofA2);
  EXPECT_NE(ofA, ofB);
}

TEST(Records, RequestLineKeepsOrderAndLeavesOutEmptyFields) {
  Request r;
  r.Op = "list";
  EXPECT_EQ(EncodeRequest(r), "{\"op\":\"list\"}\n");

  // Starts from a fresh record so that nothing set for the first line leaks into the second.
  r = Request{};
  r.Version = "26.12.9.1";
  r.Op = "sign";
  r.ObjID = "YWJjH2sx";
  r.Algo = 2;
  // Chosen to tell the alphabets apart: the bits of fb ff split into 62, 63 and 60, which standard
  // base64 writes as + / 8 plus one padding sign. The URL alphabet would give - and _ instead.
  r.Digest = {0xfb, 0xff};
  // Padding on a sign request is there only to fill the field; the encoder does not check whether
  // fields suit the operation.
  r.Padding = "oaep";
  r.OAEPHash = "SHA384";
  r.CallerExe = "/usr/bin/tool";
  r.CallerCmdLine = "tool <a> & b";
  r.Home = "-0123456789abcdef";
  std::string line = EncodeRequest(r);
  EXPECT_EQ(line,
            "{\"version\":\"26.12.9.1\",\"op\":\"sign\",\"objID\":\"YWJjH2sx\",\"algo\":2,\"digest\":\"+/8=\","
            "\"padding\":\"oaep\",\"oaepHash\":\"SHA384\",\"callerExe\":\"/usr/bin/tool\","
            "\"callerCmdLine\":\"tool \\u003ca\\u003e \\u0026 b\",\"home\":\"-0123456789abcdef\"}\n");
  // The folder survives the trip: the daemon compares it with its own.
  auto back = DecodeRequest(line);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Home, "-0123456789abcdef");
}

// Uses two keys that differ in chain and parameter set, so that null, a filled array and an empty
// string all appear in one line.
TEST(Records, ResponseWritesEveryKeyObjectField) {
  Response r;
  r.Version = "1";
  KeyObject k;
  k.ID = "YWJjH2sx";
  k.Label = "code";
  k.CertDER = {1, 2, 3};
  k.KeyType = "RSA";
  k.KeySizeBits = 2048;
  k.KeyParameterSet = "RSA 2048";
  r.Keys.push_back(k);
  // The first key was copied into the list, so k can be changed for the second. One byte encodes
  // with two padding signs and two bytes with one: BA== and BQY=.
  k.ChainDER = std::vector<base::Bytes>{{4}, {5, 6}};
  k.KeyParameterSet = "";
  r.Keys.push_back(k);
  std::string line = EncodeResponse(r);
  EXPECT_EQ(line,
            "{\"version\":\"1\",\"keys\":[{\"ID\":\"YWJjH2sx\",\"Label\":\"code\",\"CertDER\":\"AQID\",\"ChainDER\":null,"
            "\"KeyType\":\"RSA\",\"KeySizeBits\":2048,\"KeyParameterSet\":\"RSA 2048\"},"
            "{\"ID\":\"YWJjH2sx\",\"Label\":\"code\",\"CertDER\":\"AQID\",\"ChainDER\":[\"BA==\",\"BQY=\"],"
            "\"KeyType\":\"RSA\",\"KeySizeBits\":2048,\"KeyParameterSet\":\"\"}]}\n");
  auto back = DecodeResponse(line);
  ASSERT_THAT(back, IsOk());
  ASSERT_EQ(back->Keys.size(), 2u);
  // null must come back as no chain, not as a chain without certificates.
  EXPECT_FALSE(back->Keys[0].ChainDER.has_value());
  ASSERT_TRUE(back->Keys[1].ChainDER.has_value());
  EXPECT_EQ((*back->Keys[1].ChainDER)[1], (base::Bytes{5, 6}));
  EXPECT_EQ(back->Keys[0].KeySizeBits, 2048);

  // An empty key list is left out altogether, so a reader cannot tell it from a response that
  // never concerned keys.
  Response only;
  only.Version = "1";
  EXPECT_EQ(EncodeResponse(only), "{\"version\":\"1\"}\n");
  Response err;
  err.Version = "1";
  err.Shutdown = true;
  err.Error = "ksp: malformed key name";
  EXPECT_EQ(EncodeResponse(err), "{\"version\":\"1\",\"shutdown\":true,\"error\":\"ksp: malformed key name\"}\n");
}

// One line holds OP in capitals, objid in lower case, an unknown nested member and a null field.
// The null leaves OAEPHash empty just as a missing field would.
TEST(Records, DecodeRequestReadsKeysInAnyOrderAndCase) {
  auto r = DecodeRequest(
      R"({"OP":"decrypt","unknown":[1,{"x":2}],"objid":"YWJjH2sx","ciphertext":"AQID","oaepHash":null,"algo":3})");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Op, "decrypt");
  EXPECT_EQ(r->ObjID, "YWJjH2sx");
  EXPECT_EQ(r->Ciphertext, (base::Bytes{1, 2, 3}));
  EXPECT_EQ(r->Algo, 3);
  EXPECT_EQ(r->OAEPHash, "");

  // A bare null is a valid record with nothing set, not an error.
  auto null = DecodeRequest("null");
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ(null->Op, "");
}

// Groups empty and broken JSON, top-level values that are not objects, numbers that are no int64,
// byte fields in other encodings, and a second record on the same line. 18446744073709551615 is
// 2^64 - 1, beyond int64 but within uint64, so it reaches the unsigned range test in getInt.
TEST(Records, DecodeRequestRefusesWrongTypes) {
  for (std::string_view line : {
           "",
           "{",
           "[]",
           "5",
           R"({"op":"sign","algo":1.5})",
           R"({"op":"sign","algo":"1"})",
           R"({"op":"sign","algo":18446744073709551615})",
           R"({"op":"sign","digest":"AQI"})",   // unpadded
           R"({"op":"sign","digest":"AQ-_"})",  // URL alphabet
           R"({"op":"sign","digest":5})",
           R"({"op":7})",
           R"({"op":"list"} {"op":"list"})",
       }) {
    EXPECT_FALSE(DecodeRequest(line).has_value()) << line;
  }
  // The bad algo makes DecodeRequest refuse this line, but its version can still be read.
  EXPECT_EQ(versionOfUndecodable(R"({"version":"26.12.9.0","algo":"x"})"), "26.12.9.0");
  EXPECT_EQ(versionOfUndecodable("{"), "");
}

TEST(Records, DecodeRequestSurvivesDamage) {
  Request r;
  r.Version = "26.12.9.1";
  r.Op = "derive";
  r.ObjID = EncodeKeyName("ring", "file-1");
  r.PeerPublicKey = base::Bytes(65, 4);
  r.CallerCmdLine = "signtool sign /f x";
  std::string line = EncodeRequest(r);
  // Drops the newline so that the mutations work on the record itself.
  line.pop_back();
  testing::ForEachMutation(base::AsBytes(line), 38, testing::RobustnessIterations(2000),
                           [](const testing::Mutation& m) {
                             auto d = DecodeRequest(base::AsText(m.data));
                             // A damaged line may still be valid, so success is allowed. The bound
                             // holds because base64 turns four characters into at most three
                             // bytes; a longer result would mean bytes that were not in the input.
                             if (d) {
                               EXPECT_LE(d->PeerPublicKey.size(), m.data.size());
                             }
                           },
                           /*der=*/false);
  // Two keys with a certificate and a chain give the mutations nested arrays and objects to break,
  // which the flat request lacks.
  Response resp;
  resp.Version = "1";
  KeyObject k;
  k.ID = "x";
  k.CertDER = base::Bytes(40, 7);
  k.ChainDER = std::vector<base::Bytes>{base::Bytes(10, 1)};
  resp.Keys = {k, k};
  std::string rl = EncodeResponse(resp);
  rl.pop_back();
  // The result is dropped on purpose: either outcome is fine, as long as the decoder returns.
  testing::ForEachMutation(base::AsBytes(rl), 39, testing::RobustnessIterations(2000),
                           [](const testing::Mutation& m) { (void)DecodeResponse(base::AsText(m.data)); },
                           /*der=*/false);
  // Nesting beyond a flat record is refused, not recursed into.
  EXPECT_FALSE(DecodeRequest(std::string(100000, '[') + std::string(100000, ']')).has_value());
}

}  // namespace
}  // namespace tolvane::drivers::ksp
