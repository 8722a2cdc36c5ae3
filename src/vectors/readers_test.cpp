/*
 * Checks the vector readers on two kinds of input: cached vector files, whose case counts, skip
 * reasons and signatures are pinned, and small JSON documents built in place, each aimed at a rule
 * or an error text. The files go through seeded, which picks the matching Source and calls
 * ParseSource; acvp and one wrap a single test group and hand it to Parse. The later tests need no
 * document: they cover hex text, name tables and the DER layout of post-quantum keys. Many
 * expectations are exact strings, so rewording a reader's message or group label breaks them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/encoding.h"
#include "base/file.h"
#include "crypto/der/der.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "vectors/internal.h"

using tolvane::testing::IsOk;

namespace tolvane::vectors {
namespace {

using ::testing::HasSubstr;

// The reference points into the static list behind Sources(), so it stays valid for the whole run.
// An unknown name throws, which fails the calling test.
const Source& sourceOf(std::string_view algo) {
  for (const Source& s : Sources()) {
    if (s.Algo == algo) return s;
  }
  throw std::runtime_error("no source");
}

// A file that cannot be read or parsed marks the test as failed and yields an empty list. The ACVP
// callers assert the size before they index, so they stop there.
std::vector<Case> seeded(std::string_view file, std::string_view algo) {
  auto data = base::ReadFile(testing::DataPath("vectors/cache/" + std::string(file)));
  EXPECT_TRUE(data) << file;
  if (!data) return {};
  auto cases = ParseSource(sourceOf(algo), *data);
  EXPECT_THAT(cases, IsOk());
  return cases ? *cases : std::vector<Case>{};
}

// Runnable cases have an empty reason and are left out. Comparing the whole map therefore also
// fails on a reason nobody expected, not just on a wrong count.
std::map<std::string, int> skipReasons(const std::vector<Case>& cases) {
  std::map<std::string, int> out;
  for (const Case& c : cases) {
    if (!c.SkipReason.empty()) out[c.SkipReason]++;
  }
  return out;
}

// Every runnable case of the published files: its own expected signature holds
// over the data it says is signed.
void expectPublishedSignaturesHold(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Skipped cases, and cases whose file gives no signature, have nothing to compare. Without the
    // second test, bad[0] below would index an empty buffer.
    if (!c.SkipReason.empty() || c.ExpectedSig.empty()) continue;
    EXPECT_TRUE(c.Validate(c.ExpectedSig)) << c.Group << " #" << c.TestID;
    base::Bytes bad = c.ExpectedSig;
    // XOR with 0xFF flips all eight bits, so the byte changes whatever it was (0x00 becomes 0xFF).
    // This catches a Validate that accepts everything.
    bad[0] ^= 0xFF;
    EXPECT_FALSE(c.Validate(bad)) << c.Group << " #" << c.TestID;
  }
}

TEST(SeededVectors, WycheproofRSA) {
  auto cases = seeded("RSA-rsa_pkcs1_2048_sig_gen_test.json", "RSA");
  ASSERT_EQ(cases.size(), 43u);
  // 16 of the 43 cases are skipped for their hash, which leaves 27 that run through the checks
  // below.
  EXPECT_EQ(skipReasons(cases), (std::map<std::string, int>{{"unsupported RSA sign hash \"SHA-1\"", 8},
                                                            {"unsupported RSA sign hash \"SHA-224\"", 8}}));
  for (const Case& c : cases) {
    // SigType and Prehashed are expected on skipped cases too, so the reader has to set them even
    // when it refuses the hash. The key and the group label are checked on runnable cases only.
    EXPECT_EQ(c.SigType, "pkcs1v1.5");
    EXPECT_TRUE(c.Prehashed);
    if (!c.SkipReason.empty()) continue;
    EXPECT_TRUE(c.Deterministic);
    EXPECT_TRUE(c.PrivKey);
    EXPECT_THAT(c.Group, HasSubstr("RSA-2048/SHA-"));
    EXPECT_THAT(c.Group, HasSubstr("/pkcs1v1.5 (wycheproof)"));
  }
  expectPublishedSignaturesHold(cases);
  // For the 4096-bit file only the number of cases is pinned.
  EXPECT_EQ(seeded("RSA-rsa_pkcs1_4096_sig_gen_test.json", "RSA").size(), 24u);
}

TEST(SeededVectors, ACVPFiles) {
  auto ec = seeded("ECDSA-siggen.json", "ECDSA");
  ASSERT_EQ(ec.size(), 8u);
  EXPECT_EQ(skipReasons(ec), (std::map<std::string, int>{{"unsupported hash \"SHA2-224\"", 1},
                                                         {"unsupported curve \"P-224\"", 1}}));
  EXPECT_EQ(ec[0].Group, "ECDSA-P-256/SHA2-256");
  // This case has a private key but no expected signature and is not deterministic, so
  // expectPublishedSignaturesHold would have nothing to check in it.
  EXPECT_TRUE(ec[0].PrivKey && !ec[0].Deterministic && ec[0].ExpectedSig.empty());

  auto ed = seeded("EdDSA-siggen.json", "EdDSA");
  ASSERT_EQ(ed.size(), 7u);
  // Three of the seven cases are skipped, each for a different reason; the other four are
  // runnable.
  EXPECT_EQ(skipReasons(ed), (std::map<std::string, int>{
                                 {"EdDSA signing context not supported by the server", 1},
                                 {"HashEdDSA (preHash) not supported by the server", 1},
                                 {"unsupported EdDSA curve \"ED-448\"", 1}}));
  expectPublishedSignaturesHold(ed);  // RFC 8032's empty message among them

  auto ml = seeded("ML-DSA-siggen.json", "ML-DSA");
  ASSERT_EQ(ml.size(), 9u);
  EXPECT_EQ(skipReasons(ml), (std::map<std::string, int>{{"only the external ML-DSA interface is supported", 1}}));
  for (const Case& c : ml) {
    // A runnable case from the file must carry its wrapped key. That depends on the exact spelling
    // of the set name, as DeterministicHashMLDSAHasNoPublicKey shows.
    if (c.SkipReason.empty()) {
      EXPECT_FALSE(c.PKCS8.empty()) << c.TestID;
    }
  }
  expectPublishedSignaturesHold(ml);

  auto slh = seeded("SLH-DSA-siggen.json", "SLH-DSA");
  ASSERT_EQ(slh.size(), 4u);
  EXPECT_EQ(skipReasons(slh), (std::map<std::string, int>{{"only the external SLH-DSA interface is supported", 1}}));
  expectPublishedSignaturesHold(slh);
}

// A one-group ACVP document.
std::string acvp(const std::string& group, const std::string& tests) {
  // Drops the group's closing brace, appends the tests as its last member and closes it again:
  // {"curve":""} becomes {"curve":"","tests":[...]}. The group therefore needs at least one member
  // and must end in its brace, since {} would leave a stray comma.
  return R"([{"acvVersion":"1.0"},{"vsId":1,"testGroups":[)" + group.substr(0, group.size() - 1) + R"(,"tests":)" +
         tests + "}]}]";
}

// On failure the test is marked as failed and a default Case is returned, so the caller's checks
// still run and show what differs.
Case one(std::string_view algo, const std::string& doc) {
  auto cases = Parse(std::string(algo), base::AsBytes(doc));
  EXPECT_THAT(cases, IsOk());
  if (!cases || cases->empty()) return {};
  return cases->front();
}

// Three JSON members without braces or a trailing comma, to be spliced in as the last members of a
// group; the text before it supplies the comma.
const std::string kP256 =
    R"("d":"c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721",)"
    R"("qx":"60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6",)"
    R"("qy":"7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299")";

TEST(ACVPReader, GroupsAndReasons) {
  struct T {
    const char* name;
    std::string algo, group, tests;
    std::string group_want, skip_want;
  };
  const std::string msg = R"([{"tcId":7,"message":"616263"}])";
  // Most rows name one unsupported or broken property and the reason it gives. "curve spelling" is
  // the accepted one: the lookup tolerates "p-256 ", while the label keeps the text as written. An
  // empty EdDSA curve is read as Ed25519, so "0102" is a seed of 2 bytes instead of 32. The
  // exponent 0100000001 is 4294967297, above the limit of 2147483647.
  for (const T& t : std::vector<T>{
           {"hash table", "ECDSA", R"({"curve":"P-256","hashAlg":"SHA2-224",)" + kP256 + "}", msg,
            "ECDSA-P-256/SHA2-224", "unsupported hash \"SHA2-224\""},
           {"curve table", "ECDSA", R"({"curve":"P-224","hashAlg":"SHA2-256",)" + kP256 + "}", msg,
            "ECDSA-P-224/SHA2-256", "unsupported curve \"P-224\""},
           {"curve spelling", "ECDSA", R"({"curve":"p-256 ","hashAlg":"SHA2-256",)" + kP256 + "}", msg,
            "ECDSA-p-256 /SHA2-256", ""},
           {"no point", "ECDSA", R"({"curve":"P-256","hashAlg":"SHA-256","d":"01"})", msg, "ECDSA-P-256/SHA-256",
            "missing public point (qx/qy)"},
           {"hash eddsa", "EdDSA", R"({"curve":"ED-25519","preHash":true,"d":"00"})", msg, "EdDSA-ED-25519",
            "HashEdDSA (preHash) not supported by the server"},
           {"ed448", "EdDSA", R"({"curve":"ED-448","preHash":false,"d":"00"})", msg, "EdDSA-ED-448",
            "unsupported EdDSA curve \"ED-448\""},
           {"short seed", "EdDSA", R"({"curve":"","d":"0102"})", msg, "EdDSA-Ed25519",
            "Ed25519 seed must be 32 bytes, got 2"},
           {"bad message", "EdDSA", R"({"curve":""})", R"([{"tcId":7,"message":"zz"}])", "",
            "message: encoding/hex: invalid byte: \"z\""},
           {"internal ml-dsa", "ML-DSA", R"({"parameterSet":"ML-DSA-65","signatureInterface":"internal"})", msg,
            "ML-DSA-65", "only the external ML-DSA interface is supported"},
           {"external mu", "ML-DSA", R"({"parameterSet":"ML-DSA-65","externalMu":true})", msg, "ML-DSA-65",
            "externalMu ML-DSA not supported"},
           {"ml-dsa set", "ML-DSA", R"({"parameterSet":"ML-DSA-66"})", msg, "ML-DSA-66",
            "unsupported ML-DSA parameter set \"ML-DSA-66\""},
           {"hedged hash ml-dsa", "ML-DSA", R"({"parameterSet":"ML-DSA-44","preHash":"preHash","deterministic":false})",
            R"([{"tcId":7,"message":"00","hashAlg":"SHA2-256"}])", "ML-DSA-44",
            "hedged HashML-DSA: no verifier here can validate the signature"},
           {"hash ml-dsa hash", "ML-DSA", R"({"parameterSet":"ML-DSA-44","preHash":"preHash","deterministic":true})",
            R"([{"tcId":7,"message":"00","hashAlg":"SHAKE-128"}])", "ML-DSA-44",
            "HashML-DSA: unsupported hash \"SHAKE-128\""},
           {"slh-dsa set", "SLH-DSA", R"({"parameterSet":"SLH-DSA-SHA2-128x"})", msg, "SLH-DSA-SHA2-128x",
            "unsupported SLH-DSA parameter set \"SLH-DSA-SHA2-128x\""},
           {"rsa mask", "RSA", R"({"modulo":2048,"hashAlg":"SHA2-256","sigType":"PSS","maskFunction":"shake128"})", msg,
            "RSA-2048/SHA2-256/pss", "unsupported PSS mask function \"shake128\" (only MGF1)"},
           {"rsa exponent", "RSA", R"({"modulo":2048,"hashAlg":"SHA2-256","n":"c5","e":"0100000001"})", msg,
            "RSA-2048/SHA2-256/pkcs1v1.5", "unsupported RSA exponent size (> 2^31-1)"},
           {"other algorithm", "DSA", R"({"x":1})", msg, "", "unknown algorithm"},
       }) {
    SCOPED_TRACE(t.name);
    Case c = one(t.algo, acvp(t.group, t.tests));
    // The test number has to survive every kind of skip, even an unknown algorithm or an
    // undecodable message, where the group label stays empty.
    EXPECT_EQ(c.TestID, 7);
    EXPECT_EQ(c.Group, t.group_want);
    EXPECT_EQ(c.SkipReason, t.skip_want);
  }
}

TEST(ACVPReader, DeterministicHashMLDSAHasNoPublicKey) {
  // The set name is accepted in lower case with underscores, and the label repeats it as written.
  // The hash is appended to the label, and the 0x prefix of the signature is dropped.
  Case c = one("ML-DSA", acvp(R"({"parameterSet":"ml_dsa_65","preHash":"preHash","deterministic":true})",
                              R"([{"tcId":1,"message":"00","hashAlg":"SHA2-512","sk":"0102","signature":"0x0ABC"}])"));
  EXPECT_EQ(c.SkipReason, "");
  EXPECT_EQ(c.Group, "ml_dsa_65/HashML-DSA-SHA2-512");
  EXPECT_EQ(c.HashFunc, crypto::Hash::SHA512);
  EXPECT_TRUE(c.Deterministic);
  EXPECT_TRUE(c.PubKey.empty());
  EXPECT_TRUE(c.PKCS8.empty());  // the set is wrapped only under its exact name
  EXPECT_EQ(c.ExpectedSig, (base::Bytes{0x0A, 0xBC}));
}

TEST(ACVPReader, DigestIsHashedOnlyWhenPrehashed) {
  Case ec = one("ECDSA", acvp(R"({"curve":"P-256","hashAlg":"SHA2-384",)" + kP256 + "}",
                              R"([{"tcId":1,"message":"616263"}])"));
  ASSERT_EQ(ec.SkipReason, "");
  // The message 616263 is hex for "abc", so the reader must decode it before hashing.
  EXPECT_EQ(*ec.Digest(), *crypto::Digest(crypto::Hash::SHA384, base::AsBytes("abc")));
  // A Case built by hand, with neither a hash nor the prehashed mark set: Digest then has to hand
  // back the message itself, as Ed25519 signs the message and not a digest of it.
  Case ed;
  ed.Algo = "EdDSA";
  ed.Message = base::ToBytes("abc");
  EXPECT_EQ(*ed.Digest(), base::ToBytes("abc"));
}

TEST(ACVPReader, DocumentErrors) {
  struct T {
    const char* doc;
    std::string want;
  };
  // Text that is not JSON, a wrongly typed member and an absent or empty group list all end in the
  // same message. Only a well-formed group with an empty test list reaches the second one, which
  // names the algorithm.
  for (const T& t : std::vector<T>{
           {"[]", "no testGroups in ACVP document (schema mismatch?)"},
           {R"({"testGroups":[]})", "no testGroups in ACVP document (schema mismatch?)"},
           {R"({"testGroups":[{"tests":"x"}]})", "no testGroups in ACVP document (schema mismatch?)"},
           {R"({"testGroups":[{"curve":7,"tests":[]}]})", "no testGroups in ACVP document (schema mismatch?)"},
           {"not json", "no testGroups in ACVP document (schema mismatch?)"},
           {R"({"testGroups":[{"tests":[]}]})", "no test cases found for ECDSA (schema mismatch?)"},
       }) {
    auto r = Parse("ECDSA", base::AsBytes(t.doc));
    ASSERT_FALSE(r) << t.doc;
    EXPECT_EQ(r.error().Message(), t.want) << t.doc;
  }
}

TEST(WycheproofReader, ResultsSigTypesAndErrors) {
  const Source& rsa = sourceOf("RSA");
  // The key "00" is no PKCS#8 structure, so neither case can run. The two differ in result, which
  // shows the order of the checks: "invalid" is reported before the key, while "valid" gets as far
  // as the key error. Label and signature type are filled in all the same.
  auto pss = ParseSource(rsa, base::AsBytes(R"({"algorithm":"RSASSA-PSS","testGroups":[{"keySize":2048,"sha":"SHA-256",
      "mgf":"MGF1","privateKeyPkcs8":"00","tests":[{"tcId":1,"msg":"","sig":"00","result":"invalid"},
      {"tcId":2,"msg":"","sig":"00","result":"valid"}]}]})"));
  ASSERT_THAT(pss, IsOk());
  EXPECT_EQ((*pss)[0].SkipReason, "non-generation result invalid");
  EXPECT_EQ((*pss)[1].SigType, "pss");
  EXPECT_FALSE((*pss)[1].Deterministic);
  EXPECT_EQ((*pss)[1].Group, "RSA-2048/SHA-256/pss (wycheproof)");
  EXPECT_THAT((*pss)[1].SkipReason, HasSubstr("parse pkcs8: "));

  struct T {
    std::string algo, doc, want;
  };
  for (const T& t : std::vector<T>{
           {"ECDSA", "{}", "wycheproof: unsupported algorithm \"ECDSA\""},
           {"RSA", "{", "wycheproof: parse: "},
           {"RSA", R"({"algorithm":1})", "wycheproof: parse: "},
           {"RSA", R"({"algorithm":"RSA"})", "wycheproof: no testGroups (schema mismatch?)"},
           {"RSA", R"({"testGroups":[{"tests":[]}]})", "wycheproof: no test cases for RSA (schema mismatch?)"},
       }) {
    // The copy keeps the Wycheproof format and changes only the algorithm. That is how "ECDSA"
    // reaches this reader, since its own source is in ACVP format.
    Source s = rsa;
    s.Algo = t.algo;
    auto r = ParseSource(s, base::AsBytes(t.doc));
    ASSERT_FALSE(r) << t.doc;
    // Only a part of the text is compared, because a parse error goes on with details after
    // "parse: ".
    EXPECT_THAT(r.error().Message(), HasSubstr(t.want)) << t.doc;
  }
}

TEST(HexText, Rules) {
  // Outer spaces and the 0x prefix are dropped, and an odd number of digits gets a leading zero:
  // ABC is read as 0ABC.
  EXPECT_EQ(*decodeHex(" 0xABC "), (base::Bytes{0x0A, 0xBC}));
  EXPECT_EQ(*decodeHex("0X0a"), (base::Bytes{0x0A}));
  // Blank text is an error here, while decodeHexAllowEmpty takes it as zero bytes; a field that
  // may be empty, such as a message, needs the second.
  EXPECT_EQ(decodeHex(" ").error().Message(), "empty");
  EXPECT_EQ(decodeHexAllowEmpty("")->size(), 0u);
  EXPECT_FALSE(decodeHex("0xg1"));
}

TEST(NameTables, Spellings) {
  // Case and inner spaces do not matter to the hash lookup.
  EXPECT_EQ(*mapHash("sha2 - 256"), crypto::Hash::SHA256);
  EXPECT_EQ(*mapHash("SHA3-512"), crypto::Hash::SHA3_512);
  // The truncated variant is a different hash from SHA-512, so it must be refused and not matched
  // by its beginning.
  EXPECT_EQ(mapHash("SHA-512/224").error().Message(), "unsupported hash \"SHA-512/224\"");
  // rsaSignHash is stricter than mapHash, which resolves this name.
  EXPECT_FALSE(rsaSignHash("SHA2-256"));
  EXPECT_EQ(*mapMLDSAParams("mldsa-87"), "ML-DSA-87");
  EXPECT_EQ(*mapMLDSAParams("ML-DSA44"), "ML-DSA-44");
  EXPECT_EQ(*mapCurve(" p521"), "secp521r1");
}

// The DER elements of a SEQUENCE's content.
std::vector<crypto::der::Element> children(base::ByteSpan der) {
  // The outer header is parsed first, then its content is walked one element at a time.
  auto top = crypto::der::ParseElement(der);
  EXPECT_TRUE(top);
  std::vector<crypto::der::Element> out;
  base::ByteSpan rest = top->content;
  while (!rest.empty()) {
    auto e = crypto::der::ParseFirst(rest);
    EXPECT_TRUE(e);
    // Without an element there is no size to step by, so the walk ends here and returns what it
    // has.
    if (!e) break;
    out.push_back(*e);
    // full covers tag, length and content, so its size leads exactly to the next element.
    rest = rest.subspan(e->full.size());
  }
  return out;
}

TEST(PQCKeys, PKCS8Layout) {
  // The content is filler: mldsaPKCS8 checks the set name but not the bytes or their number.
  base::Bytes raw(4032, 0x5A);
  auto ml = mldsaPKCS8("ML-DSA-65", raw);
  ASSERT_THAT(ml, IsOk());
  auto parts = children(*ml);
  ASSERT_EQ(parts.size(), 3u);
  // Copies the viewed bytes so that they can be compared by content with what TLV returns.
  auto bytes = [](base::ByteSpan b) { return base::Bytes(b.begin(), b.end()); };
  EXPECT_EQ(bytes(parts[0].full), crypto::der::TLV(crypto::der::kInteger, crypto::der::IntegerContent(0)));
  crypto::der::OID mlOID{2, 16, 840, 1, 101, 3, 4, 3, 18};
  EXPECT_EQ(bytes(parts[1].full), crypto::der::TLV(crypto::der::kSequence, mlOID.DER()));
  EXPECT_EQ(parts[2].tag, crypto::der::kOctetString);
  // ML-DSA has a second OCTET STRING inside the first, and the inner one holds the 4032 key bytes.
  // For SLH-DSA below, the first one holds the 128 key bytes directly.
  auto inner = crypto::der::ParseElement(parts[2].content);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->tag, crypto::der::kOctetString);
  EXPECT_EQ(inner->content.size(), 4032u);

  auto slh = slhdsaPKCS8("SLH-DSA-SHAKE-256f", base::Bytes(128, 1));
  ASSERT_TRUE(slh);
  parts = children(*slh);
  ASSERT_EQ(parts.size(), 3u);
  crypto::der::OID slhOID{2, 16, 840, 1, 101, 3, 4, 3, 31};
  EXPECT_EQ(bytes(parts[1].full), crypto::der::TLV(crypto::der::kSequence, slhOID.DER()));
  EXPECT_EQ(base::Bytes(parts[2].content.begin(), parts[2].content.end()), base::Bytes(128, 1));

  // Names are matched with their case, and each wrapper refuses the other family even though both
  // share one table.
  EXPECT_EQ(mldsaPKCS8("ml-dsa-65", raw).error().Message(), "unknown ML-DSA parameter set \"ml-dsa-65\"");
  EXPECT_EQ(slhdsaPKCS8("ML-DSA-65", raw).error().Message(), "unknown SLH-DSA parameter set \"ML-DSA-65\"");
  EXPECT_EQ(*pqcOID("SLH-DSA-SHA2-128s"), "2.16.840.1.101.3.4.3.20");
  // The text after the set name shows that a cause was attached; its wording is left open.
  EXPECT_THAT(slhdsaPublicKey("SLH-DSA-SHA2-999s", base::Bytes(32)).error().Message(),
              HasSubstr("unknown SLH-DSA parameter set \"SLH-DSA-SHA2-999s\": "));
  // A known set with a key one byte short of 32 must still fail.
  EXPECT_FALSE(slhdsaPublicKey("SLH-DSA-SHA2-128s", base::Bytes(31)));
}

}  // namespace
}  // namespace tolvane::vectors
