// The ACVP internal-projection reader: every test of every signature-generation
// group becomes one case; tests this system cannot run are cases with a reason.

#include <openssl/bn.h>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "vectors/internal.h"
#include "vectors/keys.h"
#include "xverify/xverify.h"

namespace tolvane::vectors {

namespace {

// Vector documents are flat: a few levels of objects and arrays.
constexpr int kMaxJSONDepth = 16;

// Texts are kept as they stand in the document; the builders decode the hexadecimal ones, so a bad
// value skips one case instead of failing the whole file.
struct acvpTest {
  int64_t tcId = 0;
  std::string message, signature, context, hashAlg, pk, sk;
};

// The union of the group fields of all algorithms. A field the document lacks keeps its default,
// and the builders read those that matter to them.
struct acvpGroup {
  std::string hashAlg, sigType, n, e, maskFunction, curve, d, qx, qy, parameterSet, signatureInterface;
  int64_t modulo = 0;
  bool externalMu = false;
  bool deterministic = false;
  // Kept raw because its type differs: buildEdDSA looks for true, the ML-DSA and SLH-DSA builders
  // for the string "preHash".
  std::string preHash;  // the raw JSON text
  std::vector<acvpTest> tests;
};

// Fails on a wrong JSON type, which is a fault of the document, but does not judge the values
// themselves.
base::Result<std::vector<acvpGroup>> decodeGroups(const base::Json& doc) {
  std::vector<acvpGroup> out;
  const base::Json* groups = base::FindKeyFold(doc, "testGroups");
  // Absent groups are an empty list and no error, which lets decodeACVP go on to the next array
  // element.
  if (!groups || groups->is_null()) return out;
  if (!groups->is_array()) return base::Fail(std::string("testGroups is not an array"));
  for (const base::Json& g : *groups) {
    if (!g.is_object()) return base::Fail(std::string("a test group is not an object"));
    acvpGroup grp;
    // Pairs a key with the field it fills. The pointers lead into grp, so they must be used before
    // grp is moved into the result.
    for (auto [key, dst] : std::initializer_list<std::pair<std::string_view, std::string*>>{
             {"hashAlg", &grp.hashAlg},
             {"sigType", &grp.sigType},
             {"n", &grp.n},
             {"e", &grp.e},
             {"maskFunction", &grp.maskFunction},
             {"curve", &grp.curve},
             {"d", &grp.d},
             {"qx", &grp.qx},
             {"qy", &grp.qy},
             {"parameterSet", &grp.parameterSet},
             {"signatureInterface", &grp.signatureInterface}}) {
      if (auto st = base::GetString(g, key, *dst); !st) return base::Fail(st.error());
    }
    if (auto st = base::GetInt64(g, "modulo", grp.modulo); !st) return base::Fail(st.error());
    if (auto st = base::GetBool(g, "externalMu", grp.externalMu); !st) return base::Fail(st.error());
    if (auto st = base::GetBool(g, "deterministic", grp.deterministic); !st) return base::Fail(st.error());
    if (const base::Json* ph = base::FindKeyFold(g, "preHash"); ph && !ph->is_null()) grp.preHash = ph->dump();
    const base::Json* tests = base::FindKeyFold(g, "tests");
    // A group without tests is kept with an empty list and simply adds no cases in Parse.
    if (tests && !tests->is_null()) {
      if (!tests->is_array()) return base::Fail(std::string("tests is not an array"));
      for (const base::Json& t : *tests) {
        if (!t.is_object()) return base::Fail(std::string("a test is not an object"));
        acvpTest tc;
        if (auto st = base::GetInt64(t, "tcId", tc.tcId); !st) return base::Fail(st.error());
        for (auto [key, dst] : std::initializer_list<std::pair<std::string_view, std::string*>>{
                 {"message", &tc.message},
                 {"signature", &tc.signature},
                 {"context", &tc.context},
                 {"hashAlg", &tc.hashAlg},
                 {"pk", &tc.pk},
                 {"sk", &tc.sk}}) {
          if (auto st = base::GetString(t, key, *dst); !st) return base::Fail(st.error());
        }
        grp.tests.push_back(std::move(tc));
      }
    }
    out.push_back(std::move(grp));
  }
  return out;
}

// The object itself when it has groups, else the first element of an array
// that has them (the published files start with a version object).
base::Result<std::vector<acvpGroup>> decodeACVP(base::ByteSpan data) {
  auto doc = base::ParseJSON(base::ToString(data), kMaxJSONDepth);
  if (doc && doc->is_object()) {
    // A group list that fails to decode is treated like an empty one, so both end in the general
    // error below.
    if (auto g = decodeGroups(*doc); g && !g->empty()) return g;
  }
  if (doc && doc->is_array()) {
    for (const base::Json& el : *doc) {
      // Stops at the first element that is not an object; groups behind such an element are not
      // looked for.
      if (!el.is_object()) break;
      if (auto g = decodeGroups(el); g && !g->empty()) return g;
    }
  }
  return base::Fail(std::string("no testGroups in ACVP document (schema mismatch?)"));
}

// Takes the quotes off a dumped JSON string, and leaves a dumped boolean as it is: "\"preHash\""
// becomes preHash, true stays true.
std::string unquote(std::string_view raw) { return std::string(base::Trim(raw, "\"")); }

bool isPreHash(const acvpGroup& g) { return base::EqualFoldASCII(unquote(g.preHash), "preHash"); }

// A group that names no interface counts as external.
bool externalInterface(const acvpGroup& g) {
  return g.signatureInterface.empty() || base::EqualFoldASCII(g.signatureInterface, "external");
}

// Fills a case that has a public key and an expected signature but no private key. Like the other
// builders it stops at the first obstacle and leaves the reason in SkipReason; Group is set before
// that, so a skipped case still carries its label.
void buildRSA(Case& c, const acvpGroup& g, const acvpTest& t) {
  // Lower case matters here, since verifyRSA picks the padding by comparing with "pss" exactly.
  c.SigType = base::ToLowerASCII(g.sigType);
  if (base::TrimSpace(c.SigType).empty()) c.SigType = "pkcs1v1.5";
  // For example "RSA-2048/SHA2-256/pss".
  c.Group = base::Sprintf("RSA-%d/%s/%s", g.modulo, g.hashAlg, c.SigType);
  c.Prehashed = true;
  auto h = mapHash(g.hashAlg);
  if (!h) {
    c.SkipReason = h.error().Message();
    return;
  }
  c.HashFunc = *h;
  // An empty mask function passes as MGF1, which is what verifyRSA sets up for PSS.
  if (c.SigType == "pss" && !g.maskFunction.empty() && !base::EqualFoldASCII(g.maskFunction, "mgf1")) {
    c.SkipReason = base::Sprintf("unsupported PSS mask function %q (only MGF1)", g.maskFunction);
    return;
  }
  auto n = decodeHex(g.n);
  if (!n) {
    c.SkipReason = base::Sprintf("n: %v", n.error());
    return;
  }
  auto e = decodeHex(g.e);
  if (!e) {
    c.SkipReason = base::Sprintf("e: %v", e.error());
    return;
  }
  crypto::BNPtr ebn(BN_bin2bn(e->data(), static_cast<int>(e->size()), nullptr));
  // 2^31 is the first value with 32 bits, so 2^31-1 still passes; the common 65537 has 17 bits. A
  // failed allocation ends here too.
  if (!ebn || BN_num_bits(ebn.get()) >= 32) {
    c.SkipReason = "unsupported RSA exponent size (> 2^31-1)";
    return;
  }
  auto key = rsaPublicKey(*n, *e);
  if (!key) {
    c.SkipReason = base::Sprintf("n: %v", key.error());
    return;
  }
  c.PubKey = crypto::PublicKey::FromEVP(key->get());
  auto sig = decodeHex(t.signature);
  if (!sig) {
    c.SkipReason = base::Sprintf("signature: %v", sig.error());
    return;
  }
  c.ExpectedSig = std::move(*sig);
}

// Takes no test, because the key belongs to the group and no expected signature is stored. ECDSA
// uses a fresh random value per signature, so a result is judged by verifying it in
// Case::Validate.
void buildECDSA(Case& c, const acvpGroup& g) {
  c.Group = base::Sprintf("ECDSA-%s/%s", g.curve, g.hashAlg);
  c.Deterministic = false;
  c.Prehashed = true;
  // Gives the OpenSSL group name that ecPrivateKey is called with, such as "prime256v1" for
  // "P-256".
  auto curve = mapCurve(g.curve);
  if (!curve) {
    c.SkipReason = curve.error().Message();
    return;
  }
  auto h = mapHash(g.hashAlg);
  if (!h) {
    c.SkipReason = h.error().Message();
    return;
  }
  c.HashFunc = *h;
  auto d = decodeHex(g.d);
  if (!d) {
    c.SkipReason = base::Sprintf("d: %v", d.error());
    return;
  }
  auto qx = decodeHex(g.qx), qy = decodeHex(g.qy);
  if (!qx || !qy) {
    c.SkipReason = "missing public point (qx/qy)";
    return;
  }
  auto key = ecPrivateKey(*curve, *d, *qx, *qy);
  if (!key) {
    c.SkipReason = key.error().Message();
    return;
  }
  // Derived while key still owns the private half, which is moved into the case below.
  auto pub = publicHalf(key->get());
  if (!pub) {
    c.SkipReason = pub.error().Message();
    return;
  }
  c.PrivKey = std::move(*key);
  c.PubKey = std::move(*pub);
}

// Builds an Ed25519 case with both key halves and the expected signature. Ed25519 signs the whole
// message and is deterministic, so the same key and message give the same bytes again.
void buildEdDSA(Case& c, const acvpGroup& g, const acvpTest& t) {
  c.Group = "EdDSA-" + (base::TrimSpace(g.curve).empty() ? std::string("Ed25519") : g.curve);
  c.Deterministic = true;
  c.Prehashed = false;
  if (unquote(g.preHash) == "true") {
    c.SkipReason = "HashEdDSA (preHash) not supported by the server";
    return;
  }
  // Tested as text and not decoded, so a context that is not valid hexadecimal is skipped for this
  // reason as well.
  if (!t.context.empty()) {
    c.SkipReason = "EdDSA signing context not supported by the server";
    return;
  }
  std::string curve = base::ToUpperASCII(base::TrimSpace(g.curve));
  // An empty curve is taken as Ed25519, matching the default used for the group label.
  if (!curve.empty() && curve != "ED-25519" && curve != "ED25519") {
    c.SkipReason = base::Sprintf("unsupported EdDSA curve %q", g.curve);
    return;
  }
  auto seed = decodeHex(g.d);
  if (!seed) {
    c.SkipReason = base::Sprintf("seed: %v", seed.error());
    return;
  }
  // An Ed25519 private key is a 32-byte seed from which the public key is derived. The length is
  // checked first to give a reason that states both sizes.
  if (seed->size() != 32) {
    c.SkipReason = base::Sprintf("Ed25519 seed must be %d bytes, got %d", 32, static_cast<int>(seed->size()));
    return;
  }
  auto key = ed25519FromSeed(*seed);
  if (!key) {
    c.SkipReason = base::Sprintf("seed: %v", key.error());
    return;
  }
  auto pub = publicHalf(key->get());
  if (!pub) {
    c.SkipReason = pub.error().Message();
    return;
  }
  c.PrivKey = std::move(*key);
  c.PubKey = std::move(*pub);
  auto sig = decodeHex(t.signature);
  if (!sig) {
    c.SkipReason = base::Sprintf("signature: %v", sig.error());
    return;
  }
  c.ExpectedSig = std::move(*sig);
}

// Handles two forms: plain ML-DSA, which needs a public key from the test, and HashML-DSA, which
// is accepted for deterministic groups.
void buildMLDSA(Case& c, const acvpGroup& g, const acvpTest& t) {
  c.Group = base::TrimSpace(g.parameterSet).empty() ? std::string("ML-DSA") : g.parameterSet;
  c.Prehashed = false;
  c.Deterministic = g.deterministic;
  auto set = mapMLDSAParams(g.parameterSet);
  if (!set) {
    c.SkipReason = set.error().Message();
    return;
  }
  if (!externalInterface(g)) {
    c.SkipReason = "only the external ML-DSA interface is supported";
    return;
  }
  if (g.externalMu) {
    c.SkipReason = "externalMu ML-DSA not supported";
    return;
  }
  // An empty context is valid and the usual case, so the decoder that refuses empty text cannot be
  // used here.
  auto ctx = decodeHexAllowEmpty(t.context);
  if (!ctx) {
    c.SkipReason = base::Sprintf("context: %v", ctx.error());
    return;
  }
  c.Context = std::move(*ctx);
  if (isPreHash(g)) {
    // The hash is read from the test and not from the group, so tests of one group may differ in
    // it.
    auto h = mapHash(t.hashAlg);
    if (!h) {
      c.SkipReason = "HashML-DSA: " + h.error().Message();
      return;
    }
    c.HashFunc = *h;
    // Hedged signing mixes in fresh randomness, so its signature cannot be compared with the
    // expected bytes either.
    if (!g.deterministic) {
      c.SkipReason = "hedged HashML-DSA: no verifier here can validate the signature";
      return;
    }
    // The hash is appended to the label set above, as in "ML-DSA-65/HashML-DSA-SHA2-256". This
    // branch sets no PubKey.
    c.Group = base::Sprintf("%s/HashML-DSA-%s", c.Group, t.hashAlg);
  } else {
    auto pk = decodeHex(t.pk);
    if (!pk) {
      c.SkipReason = base::Sprintf("pk: %v", pk.error());
      return;
    }
    auto pub = keyring::xverify::MLDSAPublicKeyFromBytes(*set, *pk);
    if (!pub) {
      c.SkipReason = base::Sprintf("ml-dsa public key: %v", pub.error());
      return;
    }
    c.PubKey = std::move(*pub);
  }
  // The private key is optional here: if it is unreadable or cannot be wrapped, PKCS8 stays unset
  // and the case goes on without a skip reason.
  if (auto sk = decodeHex(t.sk); sk) {
    if (auto p8 = mldsaPKCS8(g.parameterSet, *sk); p8) c.PKCS8 = std::move(*p8);
  }
  auto sig = decodeHex(t.signature);
  if (!sig) {
    c.SkipReason = base::Sprintf("signature: %v", sig.error());
    return;
  }
  c.ExpectedSig = std::move(*sig);
}

// Unlike buildMLDSA this requires both keys, in the plain and the pre-hash form alike, and skips
// the case if one is unusable.
void buildSLHDSA(Case& c, const acvpGroup& g, const acvpTest& t) {
  c.Group = base::TrimSpace(g.parameterSet).empty() ? std::string("SLH-DSA") : g.parameterSet;
  c.Prehashed = false;
  c.Deterministic = g.deterministic;
  if (!isSLHDSASet(g.parameterSet)) {
    c.SkipReason = base::Sprintf("unsupported SLH-DSA parameter set %q", g.parameterSet);
    return;
  }
  if (!externalInterface(g)) {
    c.SkipReason = "only the external SLH-DSA interface is supported";
    return;
  }
  auto ctx = decodeHexAllowEmpty(t.context);
  if (!ctx) {
    c.SkipReason = base::Sprintf("context: %v", ctx.error());
    return;
  }
  c.Context = std::move(*ctx);
  if (isPreHash(g)) {
    auto h = mapHash(t.hashAlg);
    if (!h) {
      c.SkipReason = "HashSLH-DSA: " + h.error().Message();
      return;
    }
    // Set for the pre-hash form alone, since Validate chooses the pre-hash verifier by a HashFunc
    // other than None. Prehashed stays false, so Digest still returns the whole message.
    c.HashFunc = *h;
    c.Group = base::Sprintf("%s/HashSLH-DSA-%s", c.Group, t.hashAlg);
  }
  auto sk = decodeHex(t.sk);
  if (!sk) {
    c.SkipReason = base::Sprintf("sk: %v", sk.error());
    return;
  }
  auto p8 = slhdsaPKCS8(g.parameterSet, *sk);
  if (!p8) {
    c.SkipReason = p8.error().Message();
    return;
  }
  c.PKCS8 = std::move(*p8);
  auto pk = decodeHex(t.pk);
  if (!pk) {
    c.SkipReason = base::Sprintf("pk: %v", pk.error());
    return;
  }
  auto pub = slhdsaPublicKey(g.parameterSet, *pk);
  if (!pub) {
    c.SkipReason = base::Sprintf("slh-dsa public key: %v", pub.error());
    return;
  }
  c.PubKey = std::move(*pub);
  // A missing or unreadable signature is no reason to skip: the public key above is enough to
  // verify a produced one.
  if (auto sig = decodeHex(t.signature); sig) c.ExpectedSig = std::move(*sig);
}

// Does the part common to all algorithms and hands the rest to one builder. It returns a case
// whatever happens, so a test that cannot run is still counted.
Case buildCase(const Algorithm& algo, const acvpGroup& g, const acvpTest& t) {
  Case c;
  c.Algo = algo;
  c.TestID = t.tcId;
  // Decoded before the builder runs, so a case with a bad message has no group label. An empty
  // message is valid.
  auto msg = decodeHexAllowEmpty(t.message);
  if (!msg) {
    c.SkipReason = base::Sprintf("message: %v", msg.error());
    return c;
  }
  c.Message = std::move(*msg);
  if (algo == kRSA) {
    buildRSA(c, g, t);
  } else if (algo == kECDSA) {
    buildECDSA(c, g);
  } else if (algo == kEdDSA) {
    buildEdDSA(c, g, t);
  } else if (algo == kMLDSA) {
    buildMLDSA(c, g, t);
  } else if (algo == kSLHDSA) {
    buildSLHDSA(c, g, t);
  } else {
    c.SkipReason = "unknown algorithm";
  }
  return c;
}

}  // namespace

// Keeps the order of the document, group by group. Problems of a single test stay in its case, so
// errors here concern the document as a whole.
base::Result<std::vector<Case>> Parse(const Algorithm& algo, base::ByteSpan data) {
  auto groups = decodeACVP(data);
  if (!groups) return base::Fail(groups.error());
  std::vector<Case> out;
  for (const acvpGroup& g : *groups) {
    for (const acvpTest& t : g.tests) out.push_back(buildCase(algo, g, t));
  }
  // Groups that are present but hold no tests end here, so a successful result has at least one
  // case.
  if (out.empty()) return base::Errorf("no test cases found for %s (schema mismatch?)", algo);
  return out;
}

}  // namespace tolvane::vectors
