// Verdicts judged by the peers: files the peers sign, their signer certificates
// and time-stamps made defective, then mutated byte by byte with a fixed seed;
// on every file tolvane's verdict must be the peer's. A verdict here is "valid"
// only when the signature holds and nothing is noted beside it (names
// unverified, a time-stamp token that does not verify): the peers, given the
// root, refuse those too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <random>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "crypto/memsigner.h"
#include "crypto/x509.h"
#include "pe_fixtures.h"
#include "signing/cms/cms.h"
#include "signing/jar/jar.h"
#include "signing/pdf/pdf.h"
#include "signing/pe/pe.h"
#include "signing/signercommon.h"
#include "support/pki.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/tsa.h"

namespace tolvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunResult;

std::string program() { return testing::BuiltProgram("src/cmd/tolvane/tolvane"); }

class VerdictPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    osslsigncode = testing::RequireProgram("osslsigncode", "osslsigncode");
    home = tmp.File("home");
    ASSERT_TRUE(base::MkdirAll(home, 0700));
    testing::IssueOptions o;
    o.cn = "Verdict Root";
    o.ca = true;
    o.notAfterSecs = 86400 * 30;
    ca = testing::IssueCert(o);
    testing::WriteText(tmp.File("ca.pem"), testing::CertPEM(ca.cert.get()));
  }

  testing::KeyCert leaf(const std::string& cn, long notBefore = -3600, long notAfter = 86400 * 30,
                        const std::string& eku = "codeSigning") {
    testing::IssueOptions o;
    o.cn = cn;
    o.eku = eku;
    o.keyKind = "RSA";
    o.notBeforeSecs = notBefore;
    o.notAfterSecs = notAfter;
    return testing::IssueCert(o, &ca);
  }

  RunResult tolvane(std::vector<std::string> args) {
    args.insert(args.begin(), program());
    testing::RunOptions o;
    o.Timeout = std::chrono::seconds(30);
    o.Env["TOLVANE_HOME"] = home;
    o.Env["HOME"] = tmp.path();
    o.Env["XDG_CONFIG_HOME"] = tmp.File("xdg");
    o.Env["NO_COLOR"] = "1";
    for (const char* v : {"TOLVANE_KEYRING", "TOLVANE_INTERACTIVE", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                          "http_proxy"}) {
      o.Env[v] = std::nullopt;
    }
    return testing::Run(args, o);
  }

  // An image signed by osslsigncode under `kc` (its chain: the root).
  std::string peerSignedPE(const std::string& name, const testing::KeyCert& kc, bool stamped = false) {
    std::string in = tmp.File(name + ".in.exe"), out = tmp.File(name);
    testing::PELayout l;
    l.length = 0x1000;
    EXPECT_TRUE(base::WriteFile(in, testing::MakePE(l)));
    testing::WriteText(tmp.File(name + ".certs.pem"), testing::CertPEM(kc.cert.get()) + testing::CertPEM(ca.cert.get()));
    testing::WriteText(tmp.File(name + ".key"), testing::KeyPEM(kc.key.get()), 0600);
    std::vector<std::string> argv = {osslsigncode, "sign", "-h", "sha256", "-certs", tmp.File(name + ".certs.pem"),
                                     "-key", tmp.File(name + ".key")};
    if (stamped) argv.insert(argv.end(), {"-ts", tsa.URL()});
    argv.insert(argv.end(), {"-in", in, "-out", out});
    RunResult s = testing::Run(argv);
    EXPECT_EQ(s.ExitCode, 0) << s.Stdout << s.Stderr;
    return out;
  }

  bool peerSaysValid(const std::string& pe) {
    RunResult r = testing::Run({osslsigncode, "verify", "-CAfile", tmp.File("ca.pem"), "-TSA-CAfile", tsa.CAFile(),
                                "-in", pe});
    return r.ExitCode == 0;
  }

  testing::TempDir tmp;
  testing::TimestampAuthority tsa{tmp.path()};
  std::string osslsigncode, home;
  testing::KeyCert ca;
};

// The file offset and size of a PE32 image's certificate table.
std::pair<size_t, size_t> certTable(const base::Bytes& pe) {
  size_t dir = testing::get32(pe, 60) + 24 + 96 + 4 * 8;
  return {testing::get32(pe, dir), testing::get32(pe, dir + 4)};
}

// Replaces the first `from` in the file by `to` (same length).
void replaceOnce(const std::string& path, std::string_view from, std::string_view to) {
  ASSERT_EQ(from.size(), to.size());
  base::Bytes b = *base::ReadFile(path);
  std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  size_t at = text.find(from);
  ASSERT_NE(at, std::string_view::npos) << from;
  std::copy(to.begin(), to.end(), b.begin() + static_cast<ptrdiff_t>(at));
  ASSERT_TRUE(base::WriteFile(path, b));
}

// Each defect of the carried signer certificate, or of its time-stamp, keeps
// the verdict (the signature holds) and is named beside it, in text and in
// --json; osslsigncode, given the root, refuses every one.
TEST_F(VerdictPeers, CertificateAndTimestampDefectsOfAPEAreNamed) {
  struct Case {
    std::string name;
    std::function<std::string()> make;
    std::string note;  // empty: none, and the peer accepts
    // What osslsigncode says of a broken token: it goes on to exit 0, naming it.
    std::string peerSays = "";
  };
  std::vector<Case> cases = {
      {"good", [&] { return peerSignedPE("good.exe", leaf("Verdict Good")); }, ""},
      {"edited subject",
       [&] {
         std::string p = peerSignedPE("edited.exe", leaf("Verdict Edited"));
         replaceOnce(p, "Verdict Edited", "Verdict Editex");
         return p;
       },
       "names unverified: the signer certificate's own signature does not verify under its issuer's key (Verdict "
       "Root)"},
      {"expired", [&] { return peerSignedPE("expired.exe", leaf("Verdict Expired", -86400 * 10, -86400)); },
       "names unverified: the signer certificate had expired at the signing time"},
      {"not yet valid", [&] { return peerSignedPE("early.exe", leaf("Verdict Early", 86400, 86400 * 10)); },
       "names unverified: the signer certificate was not yet valid at the signing time"},
      {"server only", [&] { return peerSignedPE("server.exe", leaf("Verdict Server", -3600, 86400, "serverAuth")); },
       "names unverified: the signer certificate is not for code signing"},
      {"broken time-stamp",
       [&] {
         std::string p = peerSignedPE("stamped.exe", leaf("Verdict Stamped"), true);
         // The outer signature ends with its token, and the token with the
         // authority's signature value: one byte of that changed.
         base::Bytes b = *base::ReadFile(p);
         auto [off, size] = certTable(b);
         size_t cmsAt = off + 8;
         size_t len = (static_cast<size_t>(b[cmsAt + 2]) << 8) | b[cmsAt + 3];  // 30 82 hh ll
         b[cmsAt + 4 + len - 5] ^= 0x01;
         EXPECT_TRUE(base::WriteFile(p, b));
         (void)size;
         return p;
       },
       "the time-stamp token does not verify", "Timestamp Server Signature verification: failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = c.make();
    if (c.peerSays.empty()) {
      EXPECT_EQ(peerSaysValid(p), c.note.empty()) << "osslsigncode's verdict";
    } else {
      RunResult peer = testing::Run(
          {osslsigncode, "verify", "-CAfile", tmp.File("ca.pem"), "-TSA-CAfile", tsa.CAFile(), "-in", p});
      EXPECT_THAT(peer.Stdout + peer.Stderr, HasSubstr(c.peerSays));
    }

    RunResult text = tolvane({"verify", p});
    EXPECT_EQ(text.ExitCode, 0) << text.Stdout << text.Stderr;
    EXPECT_THAT(text.Stdout, HasSubstr("Signature Valid\n"));
    RunResult json = tolvane({"verify", p, "--json"});
    auto env = base::ParseJSON(json.Stdout);
    ASSERT_TRUE(env) << json.Stdout;
    const base::Json& data = (*env)["data"];
    EXPECT_EQ(data["valid"], true);
    if (c.note.empty()) {
      EXPECT_THAT(text.Stdout, Not(HasSubstr("Note: ")));
      EXPECT_FALSE(data.contains("notes")) << data.dump();
      continue;
    }
    EXPECT_THAT(text.Stdout, HasSubstr("  Note: " + c.note));
    ASSERT_TRUE(data.contains("notes")) << data.dump();
    EXPECT_THAT(data["notes"].dump(), HasSubstr(c.note));
  }
}

struct Tally {
  int mutants = 0, agreements = 0;
  std::vector<std::string> disagreements;
  // Mutants the peer accepts and tolvane refuses as not checked (exit 9): a
  // label its closed tables do not list, which the peer does not read.
  std::vector<std::string> refusedUnsupported;
};

// tolvane's verdict on a mutant.
enum class Ours { Valid, NotValid, Unsupported };

void report(const std::string& format, const Tally& t) {
  std::cout << format << ": " << t.mutants << " mutants, " << t.agreements << " agreements, "
            << t.disagreements.size() << " disagreements, " << t.refusedUnsupported.size()
            << " refused here as unsupported\n";
  for (const std::string& d : t.disagreements) std::cout << "  disagreement: " << d << "\n";
  for (const std::string& d : t.refusedUnsupported) std::cout << "  unsupported: " << d << "\n";
}

Ours verdictOf(const base::Result<signing::VerifyResult>& v) {
  if (v && v->Valid && v->Notes.empty()) return Ours::Valid;
  if (v && v->Cause && v->Cause->Is(signing::ErrUnsupportedInput)) return Ours::Unsupported;
  if (!v && v.error().Is(signing::ErrUnsupportedInput)) return Ours::Unsupported;
  return Ours::NotValid;
}

// Mutants of `signedFile`: one byte each, at an offset and with a mask drawn
// from a fixed seed; `region` names the field an offset lies in.
// `why` is what the verifiers said of the last mutant, for a disagreement's line.
template <typename Peer, typename Mine, typename Region>
Tally mutate(const std::string& signedFile, const std::string& scratch, int count, Peer peer, Mine ours,
             Region region, const std::string* why = nullptr) {
  Tally t;
  base::Bytes orig = *base::ReadFile(signedFile);
  std::mt19937 rng(66);
  for (int i = 0; i < count; ++i) {
    size_t at = std::uniform_int_distribution<size_t>(0, orig.size() - 1)(rng);
    uint8_t mask = static_cast<uint8_t>(std::uniform_int_distribution<int>(1, 255)(rng));
    base::Bytes m = orig;
    m[at] ^= mask;
    EXPECT_TRUE(base::WriteFile(scratch, m));
    bool theirs = peer(scratch);
    Ours verdict = ours(scratch);
    bool mine = verdict == Ours::Valid;
    ++t.mutants;
    if (theirs == mine) {
      ++t.agreements;
      continue;
    }
    char line[160];
    std::snprintf(line, sizeof line, "offset %zu (%s) ^%02x: peer %s, tolvane %s", at, region(orig, at).c_str(), mask,
                  theirs ? "valid" : "not valid", mine ? "valid" : "not valid");
    std::string text = line + (why ? ": " + *why : std::string());
    if (verdict == Ours::Unsupported) {
      t.refusedUnsupported.push_back(std::move(text));
    } else {
      t.disagreements.push_back(std::move(text));
    }
  }
  return t;
}

TEST_F(VerdictPeers, MutatedPEsGetThePeersVerdict) {
  std::string p = peerSignedPE("mut.exe", leaf("Verdict Mutant"));
  ASSERT_TRUE(peerSaysValid(p));
  signing::pe::Signer signer;
  base::Bytes orig = *base::ReadFile(p);
  auto [off, size] = certTable(orig);
  std::string why;
  Tally t = mutate(
      p, tmp.File("mutant.exe"), 200, [&](const std::string& f) { return peerSaysValid(f); },
      [&](const std::string& f) {
        auto v = signer.Verify(base::Context::Background(), f, {});
        why = !v ? v.error().Message() : v->Error + (v->Notes.empty() ? "" : " [" + v->Notes.front() + "]");
        return verdictOf(v);
      },
      [&](const base::Bytes&, size_t at) -> std::string {
        if (at >= off && at < off + size) return "certificate table";
        if (at < 64) return "DOS header";
        if (at < 0x200) return "PE headers";
        return "section data";
      },
      &why);
  report("pe", t);
  EXPECT_TRUE(t.disagreements.empty());
  EXPECT_EQ(t.mutants, 200);
}

TEST_F(VerdictPeers, MutatedPDFsGetThePeersVerdict) {
  std::string pdfsig = testing::RequireProgram("pdfsig", "poppler-utils");
  std::string gs = testing::RequireProgram("gs", "ghostscript");
  std::string in = tmp.File("mut.pdf");
  RunResult g = testing::Run({gs, "-q", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pdfwrite", "-sOutputFile=" + in, "-c",
                              "/Helvetica findfont 20 scalefont setfont 72 720 moveto (Mutant) show showpage"});
  ASSERT_EQ(g.ExitCode, 0) << g.Stderr;
  testing::KeyCert kc = leaf("Verdict PDF");
  EVP_PKEY_up_ref(kc.key.get());
  std::shared_ptr<crypto::DigestSigner> key(crypto::NewMemorySigner(crypto::PKeyPtr(kc.key.get())));
  std::vector<base::Bytes> certs{crypto::CertDER(kc.cert.get()), crypto::CertDER(ca.cert.get())};
  signing::KeyFunc kf = [key, certs](const base::Context&) -> base::Result<signing::KeyResult> {
    return signing::KeyResult{key, certs};
  };
  signing::pdf::Signer signer;
  ASSERT_TRUE(signer.Sign(base::Context::Background(), {in}, kf, {}));
  auto peer = [&](const std::string& f) {
    RunResult r = testing::Run({pdfsig, "-nocert", f});
    // Every signature valid and the last one over the whole document.
    return r.ExitCode == 0 && r.Stdout.find("Signature is Valid.") != std::string::npos &&
           r.Stdout.find("Signature is Invalid") == std::string::npos &&
           r.Stdout.find("Total document signed") != std::string::npos;
  };
  ASSERT_TRUE(peer(in));
  base::Bytes orig = *base::ReadFile(in);
  std::string_view text(reinterpret_cast<const char*>(orig.data()), orig.size());
  size_t hole = text.rfind("/Contents <");
  Tally t = mutate(
      in, tmp.File("mutant.pdf"), 200, peer,
      [&](const std::string& f) { return verdictOf(signer.Verify(base::Context::Background(), f, {})); },
      [&](const base::Bytes&, size_t at) -> std::string {
        if (hole != std::string_view::npos && at > hole && at < text.find('>', hole)) return "signature value";
        if (at > text.rfind("%%EOF", hole)) return "signing update";
        return "original document";
      });
  report("pdf", t);
  EXPECT_TRUE(t.disagreements.empty());
}

// A detached CMS signature made by openssl cms, judged by it with the root:
// tolvane's check of the signature, with the signer certificate's notes.
TEST_F(VerdictPeers, MutatedDetachedCMSGetsThePeersVerdict) {
  std::string openssl = testing::RequireProgram("openssl", "openssl");
  testing::KeyCert kc = leaf("Verdict CMS");
  testing::WriteText(tmp.File("cms-cert.pem"), testing::CertPEM(kc.cert.get()));
  testing::WriteText(tmp.File("cms-key.pem"), testing::KeyPEM(kc.key.get()), 0600);
  testing::WriteText(tmp.File("data.bin"), std::string(2000, 'd') + "payload");
  RunResult made = testing::Run({openssl, "cms", "-sign", "-binary", "-md", "sha256", "-in", tmp.File("data.bin"),
                                 "-signer", tmp.File("cms-cert.pem"), "-inkey", tmp.File("cms-key.pem"), "-certfile",
                                 tmp.File("ca.pem"), "-outform", "DER", "-out", tmp.File("sig.der")});
  ASSERT_EQ(made.ExitCode, 0) << made.Stderr;
  base::Bytes data = *base::ReadFile(tmp.File("data.bin"));
  auto peer = [&](const std::string& f) {
    return testing::Run({openssl, "cms", "-verify", "-binary", "-inform", "DER", "-in", f, "-content",
                         tmp.File("data.bin"), "-CAfile", tmp.File("ca.pem"), "-purpose", "any", "-out", "/dev/null"})
               .ExitCode == 0;
  };
  ASSERT_TRUE(peer(tmp.File("sig.der")));
  std::string why;
  Tally t = mutate(
      tmp.File("sig.der"), tmp.File("mutant.der"), 200, peer,
      [&](const std::string& f) {
        base::Bytes sig = *base::ReadFile(f);
        auto cert = signing::cms::VerifyDetachedAny(sig, data);
        if (!cert) {
          why = cert.error().Message();
          return cert.error().Is(signing::ErrUnsupportedInput) ? Ours::Unsupported : Ours::NotValid;
        }
        auto notes = signing::CertificateNotes(sig, cert->Raw, signing::cms::SigningTime(sig), false);
        why = notes.empty() ? "" : notes.front();
        return notes.empty() ? Ours::Valid : Ours::NotValid;
      },
      [](const base::Bytes&, size_t at) -> std::string { return at < 64 ? "SignedData header" : "SignedData body"; },
      &why);
  report("cms", t);
  EXPECT_TRUE(t.disagreements.empty());
}

// A jar signed by jarsigner, judged by it and by unzip (the peer is slow to
// start: a few mutants only).
TEST_F(VerdictPeers, MutatedJarsGetThePeersVerdict) {
  std::string jarsigner = testing::RequireProgram("jarsigner", "default-jdk-headless");
  std::string keytool = testing::RequireProgram("keytool", "default-jdk-headless");
  std::string zipTool = testing::RequireProgram("zip", "zip");
  std::string src = tmp.File("jar-src");
  ASSERT_TRUE(base::MkdirAll(src + "/a", 0700));
  testing::WriteText(src + "/a/One.class", std::string(400, 'o'));
  testing::WriteText(src + "/a/two.txt", "two");
  std::string jar = tmp.File("mut.jar");
  testing::RunOptions in;
  in.Dir = src;
  ASSERT_EQ(testing::Run({zipTool, "-X", "-0", "-q", "-r", jar, "a"}, in).ExitCode, 0);
  testing::RunOptions o;
  o.Env["KS_PASS"] = "store-password";
  std::string ks = tmp.File("mut.p12");
  ASSERT_EQ(testing::Run({keytool, "-genkeypair", "-keyalg", "EC", "-alias", "m", "-dname", "CN=Verdict Jar",
                          "-validity", "30", "-keystore", ks, "-storetype", "PKCS12", "-storepass:env", "KS_PASS",
                          "-keypass:env", "KS_PASS"},
                         o)
                .ExitCode,
            0);
  ASSERT_EQ(testing::Run({jarsigner, "-keystore", ks, "-storepass:env", "KS_PASS", jar, "m"}, o).ExitCode, 0);
  // Java's reader skips the CRC of a deflated entry; the ZIP reader's check is
  // the other judge of an archive's bytes.
  std::string unzip = testing::RequireProgram("unzip", "unzip");
  auto peer = [&](const std::string& f) {
    RunResult r = testing::Run({jarsigner, "-verify", f});
    return r.ExitCode == 0 && r.Stdout.find("jar verified.") != std::string::npos &&
           testing::Run({unzip, "-tqq", f}).ExitCode == 0;
  };
  ASSERT_TRUE(peer(jar));
  signing::jar::Signer signer;
  std::string why;
  Tally t = mutate(
      jar, tmp.File("mutant.jar"), 8, peer,
      [&](const std::string& f) {
        auto v = signer.Verify(base::Context::Background(), f, {});
        why = v ? v->Error : v.error().Message();
        return verdictOf(v);
      },
      [](const base::Bytes&, size_t) -> std::string { return "archive"; }, &why);
  report("jar", t);
  EXPECT_TRUE(t.disagreements.empty());
}

}  // namespace
}  // namespace tolvane
