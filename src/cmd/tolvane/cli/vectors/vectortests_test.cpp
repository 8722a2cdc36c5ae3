#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "cmd/tolvane/cli/vectors/vectortests.h"
#include "crypto/ossl.h"
#include "keyring/file/file.h"
#include "support/support.h"
#include "tui/style/style.h"

namespace tolvane::cli {
namespace {

using ::testing::HasSubstr;
using vectors::Case;

// A remote-like keyring that records what it is asked and signs with nothing.
class recordingProvider : public keyring::Provider, public keyring::KeyStorer {
 public:
  keyring::Capabilities Capabilities() override { return {}; }
  base::Status Close() override { return {}; }
  base::Result<base::Bytes> Decrypt(const base::Context&, const keyring::CryptokiObjectRef&, base::ByteSpan,
                                    const keyring::DecryptOpts&) override {
    return base::Fail(keyring::ErrUnsupported);
  }
  base::Status DeleteObject(const base::Context&, const keyring::CryptokiObjectRef& ref) override {
    deleted.push_back(ref.ID);
    if (failDelete) return base::Fail(std::string("device busy"));
    return {};
  }
  base::Result<base::Bytes> DeriveKey(const base::Context&, const keyring::CryptokiObjectRef&, const crypto::PublicKey&,
                                      const keyring::DeriveOpts&) override {
    return base::Fail(keyring::ErrUnsupported);
  }
  base::Result<keyring::CryptokiObject> GenerateKey(const base::Context&, const keyring::GenerateKeyOpts&) override {
    return base::Fail(keyring::ErrUnsupported);
  }
  base::Result<keyring::CryptokiObject> GetObject(const base::Context&, const keyring::CryptokiObjectRef&) override {
    return base::Fail(keyring::ErrKeyNotFound);
  }
  base::Result<keyring::CryptokiObject> ImportKey(const base::Context&, const keyring::ImportKeyOpts& o) override {
    labels.push_back(o.Label);
    keyring::CryptokiObject obj;
    obj.ID = "imported-" + std::to_string(labels.size());
    return obj;
  }
  base::Result<std::vector<keyring::CryptokiObject>> ListObjects(const base::Context&) override { return objects; }
  std::string Name() override { return "zolhsm"; }
  base::Result<base::Bytes> Sign(const base::Context&, const keyring::CryptokiObjectRef&, base::ByteSpan,
                                 const keyring::SignOpts& o) override {
    signOpts.push_back(o);
    return signature;
  }
  bool Supports(const keyring::Feature&) override { return false; }
  base::Status Verify(const base::Context&, const keyring::CryptokiObjectRef&, base::ByteSpan, base::ByteSpan,
                      const keyring::SignOpts&) override {
    return base::Fail(keyring::ErrUnsupported);
  }
  base::Status StoreKey(const base::Context&, const keyring::CryptokiObjectRef&, EVP_PKEY*) override {
    ++stores;
    if (failStore) return base::Fail(std::string("store refused"));
    return {};
  }
  base::Status StoreRawKey(const base::Context&, const keyring::CryptokiObjectRef&, base::ByteSpan) override {
    ++rawStores;
    return {};
  }

  std::vector<keyring::CryptokiObject> objects;
  std::vector<std::string> labels, deleted;
  std::vector<keyring::SignOpts> signOpts;
  base::Bytes signature = {1, 2, 3};
  int stores = 0, rawStores = 0;
  bool failStore = false, failDelete = false;
};

std::shared_ptr<EVP_PKEY> newKey(const char* kind) {
  EVP_PKEY* k = std::string_view(kind) == "EC" ? EVP_EC_gen("P-256") : EVP_PKEY_Q_keygen(nullptr, nullptr, kind);
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

Case caseOf(std::string algo, int64_t id) {
  Case c;
  c.Algo = std::move(algo);
  c.Group = "G";
  c.TestID = id;
  c.Message = base::ToBytes("abc");
  return c;
}

vectorRunner remoteRunner(const std::shared_ptr<recordingProvider>& p) {
  vectorRunner r;
  r.provider = p;
  keyring::CryptokiObjectRef ref;
  ref.ID = "target";
  r.inst = std::make_unique<storeInstaller>(*p, ref);
  return r;
}

TEST(VectorRunner, RemoteRoutingAndStores) {
  auto p = std::make_shared<recordingProvider>();
  vectorRunner r = remoteRunner(p);
  base::Context bg = base::Context::Background();

  Case skipped = caseOf("RSA", 1);
  skipped.SkipReason = "unsupported";
  EXPECT_EQ(r.run(bg, skipped).Status, "skip");
  EXPECT_EQ(r.n, 0);

  Case bare = caseOf("ML-DSA", 2);
  auto res = r.run(bg, bare);
  EXPECT_EQ(res.Status, "skip");
  EXPECT_EQ(res.Reason, "zolhsm has no usable verify; vector carries no importable private key");

  // Two cases with one key store it once; a new pass stores it again.
  auto key = newKey("ED25519");
  for (int64_t id : {3, 4}) {
    Case c = caseOf("EdDSA", id);
    c.PrivKey = key;
    c.Deterministic = true;
    c.ExpectedSig = {1, 2, 3};
    EXPECT_EQ(r.run(bg, c).Status, "pass_matched");
  }
  EXPECT_EQ(p->stores, 1);
  r.inst->reset();
  Case again = caseOf("EdDSA", 5);
  again.PrivKey = key;
  again.Deterministic = true;
  again.ExpectedSig = {9};
  res = r.run(bg, again);
  EXPECT_EQ(res.Status, "fail");
  EXPECT_EQ(res.Reason, "signature does not match the test vector");
  EXPECT_EQ(p->stores, 2);

  // A key that cannot be stored skips every case with it until the key changes.
  p->failStore = true;
  auto other = newKey("ED25519");
  for (int64_t id : {6, 7}) {
    Case c = caseOf("EdDSA", id);
    c.PrivKey = other;
    res = r.run(bg, c);
    EXPECT_EQ(res.Status, "skip");
    EXPECT_EQ(res.Reason, "store key: store refused");
  }
  EXPECT_EQ(p->stores, 3);

  // Raw post-quantum keys go through StoreRawKey.
  Case raw = caseOf("SLH-DSA", 8);
  raw.PKCS8 = {0x30, 0x00};
  raw.Deterministic = true;
  raw.ExpectedSig = {1, 2, 3};
  EXPECT_EQ(r.run(bg, raw).Status, "pass_matched");
  EXPECT_EQ(p->rawStores, 1);
  EXPECT_EQ(r.n, 7);

  // A produced signature that does not validate.
  Case ec = caseOf("ECDSA", 9);
  ec.PrivKey = newKey("EC");
  p->failStore = false;
  res = r.run(bg, ec);
  EXPECT_EQ(res.Status, "fail");
  EXPECT_THAT(res.Reason, HasSubstr("produced signature invalid: expected a ECDSA public key"));
}

TEST(VectorRunner, FileKeyringVerifiesWhatItCannotSign) {
  testing::TempDir dir;
  auto fp = keyring::file::Provider::New(dir.File("keys"), "");
  ASSERT_TRUE(fp);
  std::shared_ptr<keyring::file::Provider> p = std::move(*fp);
  vectorRunner r;
  r.provider = p;
  r.inst = std::make_unique<importInstaller>(*p, dir.File("stage"), true);
  r.pubImporter = p.get();
  ASSERT_TRUE(base::MkdirAll(dir.File("stage"), 0700));
  base::Context bg = base::Context::Background();

  auto seed = vectors::Parse("ML-DSA", base::AsBytes(testing::ReadText(testing::DataPath("vectors/cache/ML-DSA-siggen.json"))));
  ASSERT_TRUE(seed);
  Case ml = (*seed)[2];  // ML-DSA-65 with a public key and PKCS#8, no private key
  ASSERT_EQ(ml.Group, "ML-DSA-65");
  r.n = 41;
  auto res = r.run(bg, ml);
  EXPECT_EQ(res.Status, "pass_matched") << res.Reason;
  auto objs = p->ListObjects(bg);
  ASSERT_TRUE(objs);
  ASSERT_EQ(objs->size(), 1u);
  EXPECT_EQ((*objs)[0].Label, "vector-verify-ML-DSA-42");

  Case noPub = ml;
  noPub.PubKey = crypto::PublicKey();
  EXPECT_EQ(r.run(bg, noPub).Reason, "no runnable path for this provider");
  Case slh = caseOf("SLH-DSA", 3);
  slh.PKCS8 = {1};
  EXPECT_EQ(r.run(bg, slh).Reason, "file provider has no SLH-DSA support");
  Case badSig = ml;
  badSig.ExpectedSig[5] ^= 1;
  res = r.run(bg, badSig);
  EXPECT_EQ(res.Status, "fail");
  EXPECT_THAT(res.Reason, HasSubstr("verify vector signature: "));

  // Signed cases: staged, imported under their labels, deleted at clean-up.
  Case ed = caseOf("EdDSA", 9);
  ed.PrivKey = newKey("ED25519");
  ed.PubKey = crypto::PublicKey::FromEVP(ed.PrivKey.get());
  EXPECT_EQ(r.run(bg, ed).Status, "pass_validated");
  objs = p->ListObjects(bg);
  std::vector<std::string> labels;
  for (const auto& o : *objs) labels.push_back(o.Label);
  EXPECT_THAT(labels, ::testing::Contains("vector-EdDSA-1"));
  EXPECT_EQ(testing::ReadText(dir.File("keys/vector-EdDSA-1.pem")).substr(0, 27), "-----BEGIN PRIVATE KEY-----");
  EXPECT_FALSE(base::PathExists(dir.File("stage/vec-EdDSA-1.pem")));
  ASSERT_TRUE(static_cast<importInstaller&>(*r.inst).cleanup(bg));
  EXPECT_FALSE(base::PathExists(dir.File("keys/vector-EdDSA-1.pem")));
  EXPECT_FALSE(base::PathExists(dir.File("stage")));
}

TEST(VectorRunner, CleanupFailuresAreReported) {
  testing::TempDir dir;
  auto p = std::make_shared<recordingProvider>();
  p->failDelete = true;
  ASSERT_TRUE(base::MkdirAll(dir.File("stage"), 0700));
  importInstaller inst(*p, dir.File("stage"), true);
  Case c = caseOf("ECDSA", 1);
  c.PrivKey = newKey("EC");
  ASSERT_TRUE(inst.install(base::Context::Background(), c));
  EXPECT_EQ(p->labels, std::vector<std::string>{"vector-ECDSA-1"});
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto st = inst.cleanup(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "delete vector key imported-1: device busy");
  EXPECT_EQ(p->deleted, std::vector<std::string>{"imported-1"});
  EXPECT_FALSE(base::PathExists(dir.File("stage")));
}

TEST(VectorRunner, SignOptions) {
  using H = crypto::Hash;
  struct T {
    std::string algo, sigType;
    H hash;
    keyring::Mechanism mech;
  };
  for (const T& t : std::vector<T>{
           {"RSA", "pss", H::SHA384, 0x44},       {"RSA", "pss", H::SHA512, 0x45},
           {"RSA", "pss", H::SHA256, 0x43},       {"RSA", "pkcs1v1.5", H::SHA384, 0x41},
           {"RSA", "pkcs1v1.5", H::SHA512, 0x42}, {"RSA", "PSS", H::SHA256, 0x40},
           {"ECDSA", "", H::SHA384, 0x1045},      {"ECDSA", "", H::SHA512, 0x1046},
           {"ECDSA", "", H::SHA3_256, 0x1044},    {"EdDSA", "", H::SHA256, 0x1057},
           {"ML-DSA", "", H::None, 0x1d},         {"ML-DSA", "", H::SHA3_512, 0x2a},
           {"ML-DSA", "", H::SHAKE128, 0},        {"SLH-DSA", "", H::None, 0x2e},
           {"SLH-DSA", "", H::SHA256, 0x37},      {"SLH-DSA", "", H::SHA3_224, 0x3a},
           {"DSA", "", H::SHA256, 0},
       }) {
    Case c = caseOf(t.algo, 1);
    c.SigType = t.sigType;
    c.HashFunc = t.hash;
    c.Deterministic = true;
    c.Context = {7};
    keyring::SignOpts o = signOptsFor(c);
    SCOPED_TRACE(t.algo + " " + t.sigType + " " + crypto::ToString(t.hash));
    EXPECT_EQ(o.Mechanism, t.mech);
    EXPECT_EQ(o.ClientMechanism, 0u);
    bool pq = t.algo == "ML-DSA" || t.algo == "SLH-DSA";
    EXPECT_EQ(o.Deterministic, pq);
    EXPECT_EQ(o.Context.size(), pq ? 1u : 0u);
    H wantHash = t.algo == "RSA" || t.algo == "ECDSA" || (pq && t.hash != H::None) ? t.hash : H::None;
    EXPECT_EQ(o.HashFunc, wantHash);
  }
}

TEST(VectorAlgos, Names) {
  EXPECT_EQ(resolveAlgo(" sphincs-plus "), "SLH-DSA");
  EXPECT_EQ(resolveAlgo("Dilithium"), "ML-DSA");
  EXPECT_EQ(resolveAlgo("ED25519"), "EdDSA");
  EXPECT_EQ(resolveAlgo("ml-dsa"), "ML-DSA");
  EXPECT_EQ(resolveAlgo("RSA,ECDSA"), std::nullopt);
}

vectorTestResult result(std::string algo, int64_t id, std::string status, std::string reason = "") {
  vectorTestResult r;
  r.Algo = std::move(algo);
  r.Group = "G";
  r.TestID = id;
  r.Status = std::move(status);
  r.Reason = std::move(reason);
  return r;
}

std::string render(const vectorTestSummary& s) {
  std::FILE* f = std::tmpfile();
  renderVectorSummary(s, f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

TEST(VectorSummary, TextForm) {
  vectorTestSummary s;
  vectorAlgoSummary rsa;
  rsa.Algo = "RSA";
  for (int i = 0; i < 11; ++i) {
    for (int k = 0; k <= i; ++k) {
      s.Results.push_back(result("RSA", i, "skip", base::Sprintf("reason %d", i)));
      rsa.add("skip");
    }
  }
  s.Results.push_back(result("RSA", 99, "pass_matched"));
  rsa.add("pass_matched");
  s.Algos.push_back(rsa);
  vectorAlgoSummary ec;
  ec.Algo = "ECDSA";
  ec.Note = "load failed: offline";
  s.Algos.push_back(ec);
  s.sumUp();

  ::testing::internal::CaptureStderr();
  std::string out = render(s);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_THAT(out, HasSubstr("\n  Signature Known Answer Tests (NIST ACVP + Wycheproof)\n\n"
                             "  RSA      matched 1     validated 0      skipped 66    failed 0\n"
                             "  ECDSA    skipped — load failed: offline\n"
                             "\n  skipped (not supported by these providers):\n"
                             "       11  reason 10\n"
                             "       10  reason 9\n"));
  EXPECT_THAT(out, HasSubstr("        2  reason 1\n    … and 1 more reason(s)\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("  reason 0\n")));
  EXPECT_THAT(out, ::testing::EndsWith(
                       "\n  legend: matched = byte-identical to the vector; validated (PASS*) = signed & "
                       "cryptographically valid, not compared to the vector\n  1 matched, 0 validated, 66 skipped, 0 failed\n"));

  s.Results.push_back(result("RSA", 5, "fail", "sign: boom"));
  ::testing::internal::CaptureStderr();
  (void)render(s);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "  ✗ RSA G #5 — sign: boom\n");
}

TEST(VectorSummary, JSONRecords) {
  vectorTestSummary s;
  vectorAlgoSummary ec;
  ec.Algo = "ECDSA";
  ec.Source = "src";
  ec.Note = "load failed: x";
  s.Algos.push_back(ec);
  s.sumUp();
  EXPECT_EQ(base::EncodeJSON(vectorSummaryJSON(s), {false, true}),
            R"({"algorithms":[{"algo":"ECDSA","source":"src","total":0,"matched":0,"validated":0,"skipped":0,"failed":0,)"
            R"("note":"load failed: x"}],"results":null,"total":0,"matched":0,"validated":0,"skipped":0,"failed":0})");
  s.Results.push_back(result("ECDSA", 3, "pass_validated"));
  EXPECT_EQ(base::EncodeJSON(vectorSummaryJSON(s)["results"], {false, true}),
            R"([{"algo":"ECDSA","group":"G","testId":3,"status":"pass_validated"}])");
}

TEST(VectorProgress, ModelAndView) {
  int aborts = 0;
  auto m = newVectorProgressModel({"RSA", "ECDSA"}, {{"RSA", 6}}, [&] { ++aborts; });
  std::string v = tui::style::Strip(m->View());
  EXPECT_THAT(v, HasSubstr("  RSA      ░░░░░░░░░░░░░░░░░░░░░░░░░░░░     0/6    matched 0    validated 0     skipped 0    failed 0\n"));
  EXPECT_THAT(v, HasSubstr("  ECDSA    ████████████████████████████     0/0    matched 0"));  // nothing to load: full
  EXPECT_THAT(v, HasSubstr("\n  matched   = byte-identical to the vector\n"
                           "  validated = signed & cryptographically valid, not compared to the vector\n"
                           "  skipped   = not supported by this key/provider\n"));
  for (const char* st : {"pass_matched", "pass_matched", "skip", "fail", "odd"}) {
    EXPECT_FALSE(m->Update(vectorProgressMsg{"RSA", st}));
  }
  m->Update(vectorProgressMsg{"EdDSA", "skip"});
  v = tui::style::Strip(m->View());
  EXPECT_THAT(v, HasSubstr("  RSA      ███████████████████░░░░░░░░░     4/6    matched 2    validated 0     skipped 1    failed 1\n"));
  EXPECT_THAT(v, ::testing::Not(HasSubstr("aborting")));

  for (const char* k : {"q", "esc", "ctrl+c", "ctrl+c"}) EXPECT_FALSE(m->Update(tui::KeyMsg{k}));
  EXPECT_EQ(aborts, 1);
  EXPECT_THAT(tui::style::Strip(m->View()), ::testing::EndsWith("\n  aborting — finishing the current case…\n"));
  EXPECT_FALSE(m->Update(tui::WindowSizeMsg{80, 24}));
  EXPECT_TRUE(m->Update(vectorProgressDoneMsg{}));
  EXPECT_EQ(m->View(), "");
}

TEST(VectorProgress, BarGradient) {
  std::string bar = vectorProgressBar(1.0, true);
  EXPECT_THAT(bar, ::testing::StartsWith("\x1b[38;2;90;86;224m█"));
  EXPECT_THAT(bar, HasSubstr("\x1b[38;2;238;111;248m█"));
  EXPECT_EQ(tui::style::DisplayWidth(bar), 28);
  EXPECT_EQ(vectorProgressBar(0.5, false), std::string("██████████████░░░░░░░░░░░░░░").c_str());
}

}  // namespace
}  // namespace tolvane::cli
