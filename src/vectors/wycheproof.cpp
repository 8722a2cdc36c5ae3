// The Wycheproof reader of RSA PKCS#1 signature generation: every test becomes
// one case; those that are not for generation, or use a hash or mask this
// system does not sign with, carry a reason.

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "vectors/internal.h"
#include "vectors/keys.h"

namespace tolvane::vectors {

namespace {

// The values read here sit five containers deep (document, testGroups, group, tests, test), so 16
// leaves room for nested fields that are ignored.
constexpr int kMaxJSONDepth = 16;

// The texts stay as they are in the document. Hex is decoded in buildWycheproofRSA, so a bad digit
// costs one case and not the whole file.
struct wpTest {
  int64_t tcId = 0;
  std::string msg, sig, result;
};

struct wpGroup {
  int64_t keySize = 0;
  std::string sha, mgf, privateKeyPkcs8;
  std::vector<wpTest> tests;
};

struct wpDoc {
  std::string algorithm;
  std::vector<wpGroup> groups;
};

// Turns the JSON into plain structs. A value of the wrong shape fails the whole document, unlike
// the problems found later in buildWycheproofRSA, which skip a single case.
base::Result<wpDoc> decodeWycheproof(base::ByteSpan data) {
  auto doc = base::ParseJSON(base::ToString(data), kMaxJSONDepth);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail(std::string("the document is not a JSON object"));
  wpDoc out;
  if (auto st = base::GetString(*doc, "algorithm", out.algorithm); !st) return base::Fail(st.error());
  const base::Json* groups = base::FindKeyFold(*doc, "testGroups");
  // A missing or null list is no error at this point; parseWycheproof reports the empty group list
  // as a schema mismatch.
  if (!groups || groups->is_null()) return out;
  if (!groups->is_array()) return base::Fail(std::string("testGroups is not an array"));
  for (const base::Json& g : *groups) {
    if (!g.is_object()) return base::Fail(std::string("a test group is not an object"));
    wpGroup grp;
    if (auto st = base::GetInt64(g, "keySize", grp.keySize); !st) return base::Fail(st.error());
    for (auto [key, dst] : std::initializer_list<std::pair<std::string_view, std::string*>>{
             {"sha", &grp.sha}, {"mgf", &grp.mgf}, {"privateKeyPkcs8", &grp.privateKeyPkcs8}}) {
      if (auto st = base::GetString(g, key, *dst); !st) return base::Fail(st.error());
    }
    const base::Json* tests = base::FindKeyFold(g, "tests");
    // A group without tests is kept with an empty list. That matters only when no group has a
    // test, which parseWycheproof refuses.
    if (tests && !tests->is_null()) {
      if (!tests->is_array()) return base::Fail(std::string("tests is not an array"));
      for (const base::Json& t : *tests) {
        if (!t.is_object()) return base::Fail(std::string("a test is not an object"));
        wpTest tc;
        if (auto st = base::GetInt64(t, "tcId", tc.tcId); !st) return base::Fail(st.error());
        for (auto [key, dst] : std::initializer_list<std::pair<std::string_view, std::string*>>{
                 {"msg", &tc.msg}, {"sig", &tc.sig}, {"result", &tc.result}}) {
          if (auto st = base::GetString(t, key, *dst); !st) return base::Fail(st.error());
        }
        grp.tests.push_back(std::move(tc));
      }
    }
    out.groups.push_back(std::move(grp));
  }
  return out;
}

// Has no error return: the first problem found goes into SkipReason and the case is returned as
// far as it was filled. A skipped case can therefore lack hash, keys, message or signature, so
// look at SkipReason before using those.
Case buildWycheproofRSA(const Algorithm& algo, const std::string& sigType, const wpGroup& g, const wpTest& t) {
  Case c;
  c.Algo = algo;
  c.TestID = t.tcId;
  c.SigType = sigType;
  c.Prehashed = true;
  // Set ahead of the first early return so that skipped cases are labelled too. Size 2048 with
  // "SHA-256" gives "RSA-2048/SHA-256/pkcs1v1.5 (wycheproof)".
  c.Group = base::Sprintf("RSA-%d/%s/%s (wycheproof)", g.keySize, g.sha, sigType);
  // An empty result counts as usable. A test marked "invalid" gets the reason "non-generation
  // result invalid".
  if (!t.result.empty() && !base::EqualFoldASCII(t.result, "valid") && !base::EqualFoldASCII(t.result, "acceptable")) {
    c.SkipReason = "non-generation result " + t.result;
    return c;
  }
  auto h = rsaSignHash(g.sha);
  if (!h) {
    c.SkipReason = h.error().Message();
    return c;
  }
  c.HashFunc = *h;
  // The mask matters for PSS alone, and a group that names none is accepted.
  if (sigType == "pss" && !g.mgf.empty() && !base::EqualFoldASCII(g.mgf, "MGF1")) {
    c.SkipReason = base::Sprintf("unsupported PSS mask %q (only MGF1)", g.mgf);
    return c;
  }
  // PKCS#1 v1.5 padding has no random part, so one key and message give one signature. PSS mixes
  // in a salt, so two good signatures may differ.
  c.Deterministic = sigType == "pkcs1v1.5";
  auto der = decodeHex(g.privateKeyPkcs8);
  if (!der) {
    c.SkipReason = base::Sprintf("privateKeyPkcs8: %v", der.error());
    return c;
  }
  auto key = parsePKCS8(*der);
  if (!key) {
    c.SkipReason = base::Sprintf("parse pkcs8: %v", key.error());
    return c;
  }
  if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_RSA) {
    c.SkipReason = base::Sprintf("expected an RSA private key, got %s", keyKind(key->get()));
    return c;
  }
  // The public half must be taken before the private key is moved into the case, since key is
  // empty after that.
  auto pub = publicHalf(key->get());
  if (!pub) {
    c.SkipReason = base::Sprintf("parse pkcs8: %v", pub.error());
    return c;
  }
  c.PrivKey = std::move(*key);
  c.PubKey = std::move(*pub);
  // Signing an empty message is a legitimate test, hence a different decoder here than for the key
  // and the signature.
  auto msg = decodeHexAllowEmpty(t.msg);
  if (!msg) {
    c.SkipReason = base::Sprintf("msg: %v", msg.error());
    return c;
  }
  c.Message = std::move(*msg);
  auto sig = decodeHex(t.sig);
  if (!sig) {
    c.SkipReason = base::Sprintf("sig: %v", sig.error());
    return c;
  }
  c.ExpectedSig = std::move(*sig);
  return c;
}

base::Result<std::vector<Case>> parseWycheproof(const Algorithm& algo, base::ByteSpan data) {
  if (algo != kRSA) return base::ErrorfIs(base::ErrUnsupported, "wycheproof: unsupported algorithm %q", algo);
  auto doc = decodeWycheproof(data);
  if (!doc) return base::Errorf("wycheproof: parse: %w", doc.error());
  if (doc->groups.empty()) return base::Fail(std::string("wycheproof: no testGroups (schema mismatch?)"));
  // The scheme is chosen once for the whole document. "RSASSA-PSS" gives "pss"; every other name,
  // an empty one included, gives "pkcs1v1.5".
  std::string sigType = base::ToUpperASCII(doc->algorithm).find("PSS") != std::string::npos ? "pss" : "pkcs1v1.5";
  std::vector<Case> out;
  for (const wpGroup& g : doc->groups) {
    for (const wpTest& t : g.tests) out.push_back(buildWycheproofRSA(algo, sigType, g, t));
  }
  // Skipped cases count as cases, so this is reached when every group has an empty test list.
  if (out.empty()) return base::Errorf("wycheproof: no test cases for %s (schema mismatch?)", algo);
  return out;
}

}  // namespace

base::Result<std::vector<Case>> ParseSource(const Source& src, base::ByteSpan data) {
  if (src.Format == kFormatWycheproof) return parseWycheproof(src.Algo, data);
  return Parse(src.Algo, data);
}

}  // namespace tolvane::vectors
