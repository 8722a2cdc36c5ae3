// A signature the remote service returns is checked against the key's public
// key before anything uses it: a cut, padded, zeroed or foreign signature fails
// at the keyring built from its configuration (what the PKCS#11 module, the key
// storage provider and git's signing program call) and at the command line,
// where the target stays byte for byte as it was and nothing is printed as a
// signature. The honest answers sign, and the peers accept them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/file.h"
#include "cli_keyring_fixtures.h"
#include "crypto/hash.h"
#include "drivers/pkcs11/pkcs11.h"
#include "integration/zolhsm_fixtures.h"
#include "keyring/krconfig/krconfig.h"
#include "pe_fixtures.h"
#include "support/status_matchers.h"
#include "xverify/xverify.h"

using tolvane::testing::IsOk;

namespace tolvane {
namespace {

using ::testing::HasSubstr;
using testing::RunResult;
using namespace keyring;
using Mode = testing::FakeZolhsm::SignatureMode;

// Pairs a mode with the text used in failure messages; the tests branch on the mode and use the
// name only to say which row failed.
struct ModeName {
  Mode mode;
  const char* name;
};
// The three tests loop over this table and treat Honest as the one mode that must succeed, so a
// mode added here is expected to be refused everywhere. Honest comes first, which shows that a key
// can sign at all before the refusals are counted.
const ModeName kModes[] = {{Mode::Honest, "honest"},
                           {Mode::OtherKey, "other key"},
                           {Mode::Truncated, "truncated"},
                           {Mode::Padded, "padded"},
                           {Mode::Zeros, "zeros"}};

class RemoteSignatureCheck : public testing::ZolhsmTest {};

TEST_F(RemoteSignatureCheck, EveryMechanismAndEveryHostileAnswer) {
  config::KeyringConfig cfg;
  // The name comes back in the refusals: the message checks below look for keyring "remote-hsm",
  // so the two must change together.
  cfg.Name = "remote-hsm";
  cfg.Type = "zolhsm";
  cfg.Host = fake.URL();
  cfg.Token = fake.IssueAccessToken();
  auto built = krconfig::Build(cfg);
  ASSERT_THAT(built, IsOk());
  // A reference into the object that built owns, so built has to stay alive and unmoved until the
  // end of the test.
  Provider& p = **built;

  const base::Bytes message = base::ToBytes("what the host asked to sign");
  const base::Bytes digest = *crypto::Digest(crypto::Hash::SHA256, message);
  struct Case {
    const char* what;
    const char* keyID;
    SignOpts opts;
    // Picks the input: true passes the message itself, as Ed25519 and ML-DSA do their own hashing;
    // false passes its 32-byte SHA-256 digest.
    bool wholeMessage;
  };
  // Without a salt argument SaltLength stays unset. Only the PSS case gives one: 32, the length of
  // a SHA-256 digest.
  auto opts = [](Mechanism m, crypto::Hash h, std::optional<uint32_t> salt = std::nullopt) {
    SignOpts o;
    o.Mechanism = m;
    o.HashFunc = h;
    o.SaltLength = salt;
    return o;
  };
  SignOpts pkcs1 = opts(CKM_RSA_PKCS, crypto::Hash::SHA256);
  SignOpts pss = opts(CKM_RSA_PKCS_PSS, crypto::Hash::SHA256, 32);
  SignOpts ecdsa = opts(CKM_ECDSA, crypto::Hash::SHA256);
  SignOpts eddsa = opts(CKM_EDDSA, crypto::Hash::None);
  SignOpts mldsa = opts(CKM_ML_DSA, crypto::Hash::None);
  for (const Case& c : std::initializer_list<Case>{{"RSA PKCS#1", "rsa-2048", pkcs1, false},
                                                   {"RSA PSS", "rsa-2048", pss, false},
                                                   {"ECDSA P-256", "p256:k1", ecdsa, false},
                                                   {"Ed25519", "ed25519", eddsa, true},
                                                   {"ML-DSA-65", "mldsa65", mldsa, true}}) {
    const base::Bytes& data = c.wholeMessage ? message : digest;
    CryptokiObjectRef ref{c.keyID, "", ""};
    // From the second case on, the fake is still in the last mode of kModes here, so the lookup
    // has to work whatever the signature mode is. It also supplies the public key for the check in
    // the honest branch.
    auto obj = p.GetObject(bg, ref);
    ASSERT_THAT(obj, IsOk()) << c.what;
    for (const ModeName& m : kModes) {
      // The mode stays on the shared fake until it is set again, so it must be set before each
      // Sign.
      fake.SetSignatureMode(m.mode);
      auto sig = p.Sign(bg, ref, data, c.opts);
      if (m.mode == Mode::Honest) {
        ASSERT_THAT(sig, IsOk()) << c.what;
        // Checked again here with the key from GetObject, so a wrapper that passed everything
        // through as good would not be enough.
        EXPECT_TRUE(CheckSignature(obj->PublicKey, data, *sig, c.opts)) << c.what;
        continue;
      }
      ASSERT_FALSE(sig) << c.what << " / " << m.name << ": a bad signature was handed out";
      // Callers tell this failure from others by its error kind, and the keyring's name in the
      // message tells a user with several keyrings which one answered badly.
      EXPECT_TRUE(sig.error().Is(ErrInvalidSignature)) << c.what << " / " << m.name;
      EXPECT_THAT(sig.error().Message(), HasSubstr("keyring \"remote-hsm\"")) << c.what << " / " << m.name;
    }
  }
  // The wrapper still offers what the remote keyring offers.
  EXPECT_NE(Offers<CertChainProvider>(p), nullptr);
  EXPECT_NE(Offers<TimestampAdvertiser>(p), nullptr);
}

// The PKCS#11 module's driver over the same keyring: the host gets a
// signature only when it holds; otherwise C_Sign fails.
TEST_F(RemoteSignatureCheck, ThePKCS11DriverHandsItsHostNoBadSignature) {
  config::KeyringConfig cfg;
  cfg.Name = "remote-hsm";
  cfg.Type = "zolhsm";
  cfg.Host = fake.URL();
  cfg.Token = fake.IssueAccessToken();
  auto built = krconfig::Build(cfg);
  ASSERT_THAT(built, IsOk());
  drivers::pkcs11::Driver d;
  // Ownership moves to the driver here and built is left holding an empty pointer, so the rest of
  // the test goes through d. OpenSession uses the same number, 0, that the provider is registered
  // under.
  d.RegisterProvider(0, std::shared_ptr<Provider>(std::move(*built)));
  auto sess = d.OpenSession(0);
  ASSERT_THAT(sess, IsOk());
  drivers::pkcs11::AttrValue label;
  label.Type = 0x3;  // CKA_LABEL
  label.Value = base::ToBytes("RSA signing key");
  ASSERT_TRUE(d.FindObjectsInit(bg, *sess, {label}));
  // The label can match more than one object, so up to 100 handles are taken and each is tried
  // below. The search is closed before the session is used for signing.
  auto handles = d.FindObjectsAsHandles(*sess, 100);
  d.FindObjectsFinal(*sess);
  // Passed whole, unlike the RSA cases of the test above: CKM_SHA256_RSA_PKCS includes the
  // hashing.
  const base::Bytes message = base::ToBytes("a host's document");
  for (const ModeName& m : kModes) {
    fake.SetSignatureMode(m.mode);
    // Keeps the loop from passing without testing anything. In Honest mode it counts signatures
    // made, in the others the attempts that got past SignInitByHandle. If every handle were turned
    // down there, it would stay 0 and the check after the loop would fail.
    int signedBy = 0;
    for (uint64_t h : handles) {
      // CKM_SHA256_RSA_PKCS on each handle; only the private key signs.
      if (!d.SignInitByHandle(*sess, CKM_SHA256_RSA_PKCS, h, std::nullopt)) continue;
      // All modes share one session, so a refused signature must leave it able to start the next
      // one; otherwise the following mode would find no handle to sign with.
      auto sig = d.Sign(bg, *sess, message);
      if (m.mode == Mode::Honest) {
        EXPECT_THAT(sig, IsOk());
        signedBy += sig ? 1 : 0;
      } else {
        EXPECT_FALSE(sig) << m.name << ": the host was handed a bad signature";
        if (!sig) {
          EXPECT_THAT(sig.error().Message(), HasSubstr("keyring \"remote-hsm\"")) << m.name;
        }
        signedBy++;
      }
    }
    EXPECT_GE(signedBy, 1) << m.name << ": no handle could start a signature";
  }
}

// ---- the command line

class CliRemoteSignatureCheck : public ::testing::Test {
 protected:
  // Prepares the command's whole world on disk and in its environment: the fake's CA file for
  // HTTPS, then a keyring file that leads to the fake.
  void SetUp() override {
    osslsigncode = testing::RequireProgram("osslsigncode", "osslsigncode");
    pdfsig = testing::RequireProgram("pdfsig", "poppler-utils");
    h.SetEnv("SSL_CERT_FILE", fake.CAFile());
    // Must equal the token written to the keyring file below, which is how the command logs in.
    fake.AddAPIKey("api-key-1");
    // No time-stamp server: these runs are about the signature alone.
    base::Json rec = base::Json::object();
    rec["supportsKmzoApiKey"] = true;
    fake.SetDiscovery(testing::FakeZolhsm::Discovery::JSON, rec);
    ASSERT_TRUE(base::MkdirAll(h.ConfigHome() + "/keyrings", 0700));
    base::Json kr = base::Json::object();
    // The same name as in KeyringFile and in the --keyring arguments of the runs.
    kr["name"] = "remote";
    kr["type"] = "zolhsm";
    kr["host"] = fake.URL();
    kr["authMethod"] = "apikey";
    kr["token"] = "api-key-1";
    testing::WriteText(h.KeyringFile("remote"), kr.dump(), 0600);
  }

  std::string writePE(const std::string& name) {
    std::string p = h.File(name);
    testing::PELayout l;
    l.length = 0x1000;
    EXPECT_TRUE(base::WriteFile(p, testing::MakePE(l)));
    return p;
  }
  std::string writePDF(const std::string& name) {
    // One page, written out with its cross-reference table.
    std::vector<std::string> objs = {
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>"};
    std::string out = "%PDF-1.7\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objs.size(); i++) {
      // Taken before the object is appended, so it is the position of its "N 0 obj" line. The
      // header is 9 bytes, so object 1 starts at 9; that object takes 49 bytes, so object 2 starts
      // at 58.
      offsets.push_back(out.size());
      out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
    }
    // Also taken before appending: startxref must give the position of the word xref. The table
    // has one entry more than there are objects, 4 for 3, because entry 0 heads the free list.
    size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t o : offsets) {
      char line[32];
      // A cross-reference entry is exactly 20 bytes: 10 digits, a space, 5 digits, a space, the
      // letter n, a space and the newline. Dropping the space before the newline would shift every
      // later entry.
      std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
      out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    std::string p = h.File(name);
    testing::WriteText(p, out);
    return p;
  }
  // The key's chain as one PEM file, for the peer.
  std::string chainPEM(const std::string& keyID) {
    std::string pem;
    for (const std::string& der : fake.ChainDER(keyID)) {
      // d2i_X509 moves the pointer it is given, so it gets a separate one and der is left as it
      // was.
      const unsigned char* q = reinterpret_cast<const unsigned char*>(der.data());
      crypto::X509Ptr c(d2i_X509(nullptr, &q, static_cast<long>(der.size())));
      pem += testing::CertPEM(c.get());
    }
    std::string p = h.File(keyID + "-chain.pem");
    testing::WriteText(p, pem);
    return p;
  }

  // Declared before fake, whose initializer uses h.path(); members are built in this order and
  // destroyed in reverse, so the fake goes first.
  clitest::Home h;
  testing::FakeZolhsm fake{{.HTTPS = true, .Dir = h.path()}};
  std::string osslsigncode, pdfsig;
};

TEST_F(CliRemoteSignatureCheck, HostileSignaturesNeverReachTheFileOrTheScreen) {
  struct Key {
    // The label selects the key on the command line, while keyID is the fake's own name for it and
    // is used to fetch its chain.
    const char* label;
    const char* keyID;
    bool certified;  // PE and PDF need a certificate
  };
  // Gives each PE or PDF target a new name (t1.exe, t2.pdf and so on), so no run starts from a
  // file that an honest run has already signed.
  int n = 0;
  for (const Key& k : {Key{"RSA signing key", "rsa-2048", true}, Key{"P-256 signing key", "p256", true},
                       Key{"Ed25519 key", "ed25519", false}}) {
    for (const ModeName& m : kModes) {
      fake.SetSignatureMode(m.mode);
      const std::string row = std::string(k.label) + " / " + m.name;
      for (const char* format : {"pe", "pdf", "raw"}) {
        if (!k.certified && std::string(format) != "raw") continue;
        SCOPED_TRACE(row + " / " + format);
        if (std::string(format) == "raw") {
          RunResult r = h.Run({"sign", "--format", "raw", "--keyring", "remote", "--key", k.label, "--data", "00ff"});
          if (m.mode == Mode::Honest) {
            EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
            EXPECT_FALSE(r.Stdout.empty());
          } else {
            EXPECT_NE(r.ExitCode, 0) << r.Stdout;
            EXPECT_EQ(r.Stdout, "") << "nothing printed as a signature";
            EXPECT_THAT(r.Stderr, HasSubstr("keyring \"remote\""));
            // A second run for the JSON form. The result may hold a data object, but no signature
            // in it. Testing contains and is_object first matters, because indexing a missing
            // member would add it.
            base::Json j = h.RunJSON({"sign", "--format", "raw", "--keyring", "remote", "--key", k.label, "--data",
                                      "00ff"});
            EXPECT_FALSE(j.contains("data") && j["data"].is_object() && j["data"].contains("signature")) << j.dump();
            EXPECT_EQ(j["error"]["code"], "INVALID_SIGNATURE") << j.dump();
          }
          continue;
        }
        std::string target = std::string(format) == "pe" ? writePE("t" + std::to_string(++n) + ".exe")
                                                         : writePDF("t" + std::to_string(++n) + ".pdf");
        // Read before the command runs, as it signs the file in place; a refused run must leave
        // exactly these bytes.
        std::string before = testing::ReadText(target);
        RunResult r = h.Run({"sign", target, "--keyring", "remote", "--key", k.label});
        if (m.mode != Mode::Honest) {
          EXPECT_NE(r.ExitCode, 0) << r.Stdout << r.Stderr;
          EXPECT_EQ(testing::ReadText(target), before) << "the target changed";
          EXPECT_THAT(r.Stderr, HasSubstr("does not verify with the key's public key"));
          continue;
        }
        ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
        if (std::string(format) == "pe") {
          // The honest file is judged by a program that shares no code with the signer, with the
          // fake's chain given as its trusted certificates.
          RunResult v = testing::Run({osslsigncode, "verify", "-CAfile", chainPEM(k.keyID), "-in", target});
          EXPECT_EQ(v.ExitCode, 0) << v.Stdout << v.Stderr;
          EXPECT_THAT(v.Stdout, HasSubstr("Signature verification: ok"));
        } else {
          // No chain is given to pdfsig, so only its line about the signature itself is checked,
          // not its exit code.
          RunResult v = testing::Run({pdfsig, target});
          EXPECT_THAT(v.Stdout, HasSubstr("Signature is Valid")) << v.Stdout << v.Stderr;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tolvane
