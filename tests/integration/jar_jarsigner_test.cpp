// The JAR signer against OpenJDK: archives made by `jar`, signed here, pass
// `jarsigner -verify`; archives signed by `jarsigner` verify here; a changed
// entry fails both. The manifest is checked byte for byte as `unzip -p` shows it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>

#include "base/encoding.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "crypto/hash.h"
#include "crypto/memsigner.h"
#include "crypto/x509.h"
#include "integration/https_fixtures.h"
#include "signing/cms/cms.h"
#include "signing/jar/jar.h"
#include "support/pki.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/tsa.h"

using tolvane::testing::IsOk;

namespace tolvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::KeyCert;

// A long value with two-byte and three-byte characters placed so that a
// careless 72-byte cut would land inside them.
const std::string kLongValue =
    "Ein sehr langer Wert für die Prüfung der Zeilenumbrüche: äöü ÄÖÜ ß €€€ 東京 — "
    "and more text so that the value needs several continuation lines in the manifest file";

class JarJarsignerTest : public ::testing::Test {
 public:
  void SetUp() override {
    jarsigner = testing::RequireProgram("jarsigner", "default-jdk-headless");
    jar = testing::RequireProgram("jar", "default-jdk-headless");
    keytool = testing::RequireProgram("keytool", "default-jdk-headless");
    unzip = testing::RequireProgram("unzip", "unzip");
    zipTool = testing::RequireProgram("zip", "zip");
    python = testing::RequireProgram("python3", "python3");
    testing::IsolateHTTPClient(tmp, env);
    std::string src = tmp.File("src");
    for (const char* d : {"src/com/example", "src/META-INF/services", "src/res/empty"}) {
      ASSERT_TRUE(base::MkdirAll(tmp.File(d)));
    }
    testing::WriteText(tmp.File("src/com/example/Main.class"), std::string(3000, 'C') + "main class bytes");
    testing::WriteText(tmp.File("src/com/example/Util.class"), "util");
    testing::WriteText(tmp.File("src/META-INF/services/com.example.Spi"), "com.example.Impl\n");
    testing::WriteText(tmp.File("src/res/données.txt"), "non-ASCII entry name\n");
    testing::WriteText(tmp.File("src/res/empty.txt"), "");
    testing::WriteText(tmp.File("manifest.txt"),
                       "Main-Class: com.example.Main\nImplementation-Title: Prüfprogramm\nLong-Attribute: " +
                           kLongValue + "\n");
  }

  std::string makeJar(const std::string& name, bool withManifest) {
    std::string out = tmp.File(name);
    std::vector<std::string> argv = {jar, withManifest ? "cfm" : "cf", out};
    if (withManifest) argv.push_back(tmp.File("manifest.txt"));
    argv.insert(argv.end(), {"-C", tmp.File("src"), "."});
    auto r = testing::Run(argv);
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    return out;
  }

  KeyCert makeKey(const std::string& kind, const std::string& cn) {
    return testing::IssueCert({.cn = cn, .notAfterSecs = 86400 * 30, .eku = "codeSigning", .keyKind = kind}, &ca);
  }

  base::Result<signing::SignResult> ourSign(const std::string& path, const KeyCert& kc, signing::SignOpts opts = {},
                                            std::string output = "") {
    EVP_PKEY_up_ref(kc.key.get());
    std::shared_ptr<crypto::DigestSigner> key(crypto::NewMemorySigner(crypto::PKeyPtr(kc.key.get())));
    std::vector<base::Bytes> certs{crypto::CertDER(kc.cert.get()), crypto::CertDER(ca.cert.get())};
    signing::KeyFunc kf = [this, key, certs](const base::Context&) -> base::Result<signing::KeyResult> {
      ++keyCalls;
      return signing::KeyResult{key, certs};
    };
    return signer.Sign(base::Context::Background(), {path, std::move(output)}, kf, opts);
  }

  testing::RunResult jarsignerVerify(const std::string& path) {
    return testing::Run({jarsigner, "-verify", "-verbose", "-certs", path});
  }

  std::string unzipP(const std::string& archive, const std::string& entry) {
    auto r = testing::Run({unzip, "-p", archive, entry});
    bool ascii = std::all_of(entry.begin(), entry.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
      r = testing::Run({python, "-c",
                        "import sys, zipfile\n"
                        "sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))",
                        archive, entry});
    }
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    return r.Stdout;
  }

  // Python's zipfile, which takes names as UTF-8 whatever the locale.
  std::vector<std::string> entryNames(const std::string& archive) {
    auto r = testing::Run({python, "-c",
                           "import sys, zipfile\n"
                           "for n in zipfile.ZipFile(sys.argv[1]).namelist(): sys.stdout.buffer.write(n.encode() + b'\\n')",
                           archive});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    std::vector<std::string> out;
    for (std::string& l : base::Split(r.Stdout, "\n")) {
      if (!l.empty()) out.push_back(l);
    }
    return out;
  }

  testing::TempDir tmp;
  testing::ScopedEnv env;
  KeyCert ca = testing::IssueCert({.cn = "JAR Test Root", .notAfterSecs = 86400 * 30, .ca = true});
  std::string jarsigner, jar, keytool, unzip, zipTool, python;
  signing::jar::Signer signer;
  int keyCalls = 0;
};

TEST_F(JarJarsignerTest, ArchivesSignedHereVerifyWithJarsigner) {
  struct Case {
    std::string key;
    bool withManifest;
  };
  // Ed25519: Java checks the SHA-512 digest that RFC 8419 fixes for it.
  for (const Case& c :
       std::vector<Case>{{"RSA", false}, {"RSA", true}, {"P-256", false}, {"P-256", true}, {"ED25519", false}}) {
    SCOPED_TRACE(c.key + (c.withManifest ? " jar cfm" : " jar cf"));
    std::string path = makeJar("app.jar", c.withManifest);
    KeyCert kc = makeKey(c.key, "JAR Signer " + c.key);
    auto res = ourSign(path, kc);
    ASSERT_THAT(res, IsOk());
    EXPECT_EQ(res->File, path);
    auto names = entryNames(path);
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[0], "META-INF/MANIFEST.MF");
    EXPECT_EQ(names[1], "META-INF/SIGNER.SF");
    // The block is named as Java names it for the key: .EC for ECDSA and EdDSA.
    EXPECT_EQ(names[2], c.key == "RSA" ? "META-INF/SIGNER.RSA" : "META-INF/SIGNER.EC");

    auto v = jarsignerVerify(path);
    EXPECT_EQ(v.ExitCode, 0) << v.Stdout << v.Stderr;
    EXPECT_THAT(v.Stdout, HasSubstr("jar verified."));
    EXPECT_THAT(v.Stdout, HasSubstr("CN=JAR Signer " + c.key));

    auto ours = signer.Verify(base::Context::Background(), path, {});
    ASSERT_THAT(ours, IsOk());
    EXPECT_TRUE(ours->Valid) << ours->Error;
    EXPECT_EQ(ours->Signer, "JAR Signer " + c.key);
    EXPECT_EQ(ours->SignerIssuer, "JAR Test Root");
    EXPECT_EQ(ours->SignerKeyType, c.key == "RSA" ? "RSA 2048" : c.key == "ED25519" ? "Ed25519" : "ECDSA P-256");
  }
}

// The manifest in the signed archive, as unzip shows it, against one built here
// from what the archive holds: the original main section refolded at 72 bytes
// without splitting a character, then one section per entry with its digest.
TEST_F(JarJarsignerTest, ManifestIsFoldedAt72BytesWithCRLFAndWholeCharacters) {
  std::string path = makeJar("app.jar", true);
  std::string original = unzipP(path, "META-INF/MANIFEST.MF");
  std::vector<std::string> contentNames;
  for (const std::string& n : entryNames(path)) {
    if (n.back() != '/' && n != "META-INF/MANIFEST.MF") contentNames.push_back(n);
  }
  KeyCert kc = makeKey("RSA", "Manifest Signer");
  auto res = ourSign(path, kc);
  ASSERT_THAT(res, IsOk());
  std::string got = unzipP(path, "META-INF/MANIFEST.MF");

  // Fold by hand: a cut goes back to the start of a character.
  auto fold = [](const std::string& header) {
    std::string out, rest = header;
    size_t limit = 72;
    while (rest.size() > limit) {
      size_t cut = limit;
      while ((static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) --cut;
      out += rest.substr(0, cut) + "\r\n ";
      rest = rest.substr(cut);
      limit = 71;
    }
    return out + rest + "\r\n";
  };
  std::string unfolded = base::ReplaceAll(original, "\r\n ", "");
  std::string want;
  for (const std::string& line : base::Split(unfolded, "\r\n")) {
    if (line.empty()) break;
    want += fold(line);
  }
  want += "\r\n";
  for (const std::string& n : contentNames) {
    std::string data = unzipP(path, n);
    auto d = crypto::Digest(crypto::Hash::SHA256, base::AsBytes(data));
    ASSERT_TRUE(d.has_value());
    want += fold("Name: " + n) + fold("SHA-256-Digest: " + base::Base64Encode(*d)) + "\r\n";
  }
  EXPECT_EQ(got, want);
  EXPECT_THAT(base::ReplaceAll(got, "\r\n ", ""), HasSubstr("Long-Attribute: " + kLongValue + "\r\n"));
  for (const std::string& line : base::Split(got, "\r\n")) {
    EXPECT_LE(line.size(), 72u) << line;
    EXPECT_TRUE(base::Utf8Valid(line)) << "a line ends inside a character: " << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
}

TEST_F(JarJarsignerTest, ArchivesSignedByJarsignerVerifyHere) {
  for (std::string alg : {"RSA", "EC"}) {
    SCOPED_TRACE(alg);
    std::string path = makeJar("theirs.jar", true);
    std::string ks = tmp.File("ks-" + alg + ".p12");
    testing::RunOptions o;
    o.Env["KS_PASS"] = "store-password";
    auto g = testing::Run({keytool, "-genkeypair", "-keyalg", alg, "-alias", "theirs", "-dname", "CN=Keytool " + alg,
                           "-validity", "30", "-keystore", ks, "-storetype", "PKCS12", "-storepass:env", "KS_PASS",
                           "-keypass:env", "KS_PASS"},
                          o);
    ASSERT_EQ(g.ExitCode, 0) << g.Stderr;
    auto s = testing::Run({jarsigner, "-keystore", ks, "-storepass:env", "KS_PASS", path, "theirs"}, o);
    ASSERT_EQ(s.ExitCode, 0) << s.Stdout << s.Stderr;

    auto ours = signer.Verify(base::Context::Background(), path, {});
    ASSERT_THAT(ours, IsOk());
    EXPECT_TRUE(ours->Valid) << ours->Error;
    EXPECT_EQ(ours->Signer, "Keytool " + alg);
    auto insp = signer.Inspect(base::Context::Background(), path, {});
    ASSERT_TRUE(insp.has_value());
    EXPECT_TRUE(insp->Signed);

    // Re-signing with Force replaces their signer entirely.
    signing::SignOpts force;
    force.Force = true;
    KeyCert kc = makeKey("RSA", "Re-signer");
    auto res = ourSign(path, kc, force);
    ASSERT_THAT(res, IsOk());
    for (const std::string& n : entryNames(path)) EXPECT_THAT(n, Not(HasSubstr("META-INF/THEIRS."))) << n;
    auto v = jarsignerVerify(path);
    EXPECT_EQ(v.ExitCode, 0) << v.Stdout << v.Stderr;
    EXPECT_THAT(v.Stdout, HasSubstr("jar verified."));
    EXPECT_THAT(v.Stdout, Not(HasSubstr("Keytool")));
  }
}

TEST_F(JarJarsignerTest, ChangedEntryFailsBothVerifiers) {
  KeyCert kc = makeKey("P-256", "Tamper Test");
  // Theirs and ours: the same change makes both refuse.
  for (bool ourSignature : {true, false}) {
    SCOPED_TRACE(ourSignature ? "signed here" : "signed by jarsigner");
    std::string path = makeJar("tamper.jar", false);
    if (ourSignature) {
      auto res = ourSign(path, kc);
      ASSERT_THAT(res, IsOk());
    } else {
      std::string ks = tmp.File("tamper.p12");
      testing::RunOptions o;
      o.Env["KS_PASS"] = "store-password";
      ASSERT_EQ(testing::Run({keytool, "-genkeypair", "-keyalg", "RSA", "-alias", "s", "-dname", "CN=T", "-keystore",
                              ks, "-storetype", "PKCS12", "-storepass:env", "KS_PASS", "-keypass:env", "KS_PASS"},
                             o)
                    .ExitCode,
                0);
      ASSERT_EQ(testing::Run({jarsigner, "-keystore", ks, "-storepass:env", "KS_PASS", path, "s"}, o).ExitCode, 0);
    }
    // Replace one entry's content with zip, as an attacker would.
    std::string work = tmp.File("tamper-work");
    ASSERT_TRUE(base::MkdirAll(work + "/com/example"));
    testing::WriteText(work + "/com/example/Util.class", "evil");
    testing::RunOptions in;
    in.Dir = work;
    auto z = testing::Run({zipTool, "-q", path, "com/example/Util.class"}, in);
    ASSERT_EQ(z.ExitCode, 0) << z.Stderr;

    auto v = jarsignerVerify(path);
    EXPECT_NE(v.ExitCode, 0) << v.Stdout;
    EXPECT_THAT(v.Stdout + v.Stderr, HasSubstr("com/example/Util.class"));
    auto ours = signer.Verify(base::Context::Background(), path, {});
    ASSERT_THAT(ours, IsOk());
    EXPECT_FALSE(ours->Valid);
    EXPECT_THAT(ours->Error, HasSubstr("com/example/Util.class"));
    ASSERT_TRUE(base::RemoveAll(work));
  }
}

TEST_F(JarJarsignerTest, XPIWithATimeStampVerifiesAtJarLevel) {
  testing::TimestampAuthority tsa(tmp.path());
  std::string dir = tmp.File("xpi");
  ASSERT_TRUE(base::MkdirAll(dir + "/content"));
  testing::WriteText(dir + "/manifest.json", R"({"manifest_version": 2, "name": "test", "version": "1.0"})");
  testing::WriteText(dir + "/content/script.js", "console.log('hi');\n");
  std::string path = tmp.File("addon.xpi");
  testing::RunOptions in;
  in.Dir = dir;
  ASSERT_EQ(testing::Run({zipTool, "-qr", path, "."}, in).ExitCode, 0);

  signing::SignOpts opts;
  opts.TimestampURL = tsa.URL();
  const std::string out = tmp.File("signed.xpi");
  KeyCert kc = makeKey("RSA", "XPI Signer");
  auto res = ourSign(path, kc, opts, out);
  ASSERT_THAT(res, IsOk());
  EXPECT_TRUE(res->Timestamp);
  EXPECT_EQ(res->File, out);

  auto v = jarsignerVerify(out);
  EXPECT_EQ(v.ExitCode, 0) << v.Stdout << v.Stderr;
  EXPECT_THAT(v.Stdout, HasSubstr("jar verified."));
  EXPECT_THAT(v.Stdout, HasSubstr("Timestamped by"));
  auto ours = signer.Verify(base::Context::Background(), out, {});
  ASSERT_TRUE(ours.has_value());
  EXPECT_TRUE(ours->Valid) << ours->Error;
  EXPECT_FALSE(ours->Timestamp.empty());
  auto unsignedView = signer.Verify(base::Context::Background(), path, {});
  ASSERT_TRUE(unsignedView.has_value());
  EXPECT_EQ(unsignedView->Error, "not signed") << "the input is left alone when an output is given";
}

// A jar signed by jarsigner with its own key and options.
std::string signByJarsigner(JarJarsignerTest& t, const std::string& path, const std::string& keyalg,
                            const std::vector<std::string>& extra) {
  std::string ks = t.tmp.File("ks-" + std::to_string(std::hash<std::string>{}(path + keyalg)) + ".p12");
  testing::RunOptions o;
  o.Env["KS_PASS"] = "store-password";
  if (!base::PathExists(ks)) {
    auto g = testing::Run({t.keytool, "-genkeypair", "-keyalg", keyalg, "-alias", "theirs", "-dname",
                           "CN=Keytool " + keyalg, "-validity", "30", "-keystore", ks, "-storetype", "PKCS12",
                           "-storepass:env", "KS_PASS", "-keypass:env", "KS_PASS"},
                          o);
    EXPECT_EQ(g.ExitCode, 0) << g.Stderr;
  }
  std::vector<std::string> argv = {t.jarsigner, "-keystore", ks, "-storepass:env", "KS_PASS"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {path, "theirs"});
  auto s = testing::Run(argv, o);
  EXPECT_EQ(s.ExitCode, 0) << s.Stdout << s.Stderr;
  return ks;
}

struct JarsignerCase {
  std::string name, keyalg;
  std::vector<std::string> args;
  std::string err;  // empty: valid
  std::string peerSays = "jar verified.";
};

// Each case signed by jarsigner, judged by it, then by this verifier: valid
// where it verifies, else refused as not checked (exit 9), never as changed.
void checkJarsignerCases(JarJarsignerTest& t, const std::vector<JarsignerCase>& cases) {
  for (const JarsignerCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = t.makeJar("algs.jar", true);
    signByJarsigner(t, path, c.keyalg, c.args);
    auto theirs = t.jarsignerVerify(path);
    ASSERT_THAT(theirs.Stdout, HasSubstr(c.peerSays)) << theirs.Stdout << theirs.Stderr;

    auto ours = t.signer.Verify(base::Context::Background(), path, {});
    ASSERT_THAT(ours, IsOk());
    if (c.err.empty()) {
      EXPECT_TRUE(ours->Valid) << ours->Error;
      EXPECT_EQ(ours->Signer, "Keytool " + c.keyalg);
    } else {
      EXPECT_FALSE(ours->Valid);
      EXPECT_THAT(ours->Error, HasSubstr(c.err));
      EXPECT_THAT(ours->Error, Not(HasSubstr("match"))) << "a signature not checked is no mismatch";
      ASSERT_TRUE(ours->Cause.has_value()) << "the unsupported cause gives exit 9";
      EXPECT_TRUE(ours->Cause->Is(signing::ErrUnsupportedInput)) << ours->Error;
    }
    ASSERT_TRUE(base::RemoveAll(path));
  }
}

TEST_F(JarJarsignerTest, OtherDigestsOfJarsigner) {
  checkJarsignerCases(*this, {
                                 {"SHA-512 digests", "RSA", {"-digestalg", "SHA-512"}, ""},
                                 {"SHA-384 digests", "RSA", {"-digestalg", "SHA-384", "-sigalg", "SHA384withRSA"}, ""},
                                 {"SHA-224 with RSA", "RSA", {"-digestalg", "SHA-224", "-sigalg", "SHA224withRSA"}, ""},
                                 {"SHA3-256 with RSA", "RSA", {"-digestalg", "SHA3-256", "-sigalg", "SHA3-256withRSA"}, ""},
                                 // Refused by both for its weak digest, never as a changed file.
                                 {"SHA-1 digests", "RSA", {"-digestalg", "SHA-1"}, "has only digests that are not supported",
                                  "treated as unsigned"},
                             });
}

TEST_F(JarJarsignerTest, OtherSignatureAlgorithmsOfJarsigner) {
  checkJarsignerCases(
      *this, {
                 {"SHA-512 with ECDSA", "EC", {"-digestalg", "SHA-512", "-sigalg", "SHA512withECDSA"}, ""},
                 {"SHA3-512 with ECDSA", "EC", {"-digestalg", "SHA3-512", "-sigalg", "SHA3-512withECDSA"}, ""},
                 {"Ed25519", "Ed25519", {}, ""},
                 {"RSASSA-PSS", "RSA", {"-sigalg", "RSASSA-PSS"}, ""},
                 {"RSASSA-PSS over SHA-512", "RSA", {"-sigalg", "RSASSA-PSS", "-digestalg", "SHA-512"}, ""},
                 // Not checked here: refused by name, never as a changed file.
                 {"DSA", "DSA", {}, "cms verify: DSA signatures are not supported"},
                 {"SHA256withDSA", "DSA", {"-sigalg", "SHA256withDSA"}, "cms verify: DSA signatures are not supported"},
             });
}

// A changed main section of the manifest: the whole-manifest digest fails, and
// so does the main attributes' own digest that jarsigner writes.
TEST_F(JarJarsignerTest, ChangedMainAttributesFailBothVerifiers) {
  std::string path = makeJar("main.jar", true);
  signByJarsigner(*this, path, "EC", {});
  std::string changed = tmp.File("main-changed.jar");
  auto r = testing::Run({python, "-c",
                         "import sys, zipfile\n"
                         "src = zipfile.ZipFile(sys.argv[1])\n"
                         "dst = zipfile.ZipFile(sys.argv[2], 'w')\n"
                         "for i in src.infolist():\n"
                         "    data = src.read(i.filename)\n"
                         "    if i.filename == 'META-INF/MANIFEST.MF':\n"
                         "        data = data.replace(b'Main-Class: com.example.Main', b'Main-Class: com.example.Evil')\n"
                         "    dst.writestr(i, data)\n"
                         "dst.close()\n",
                         path, changed});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  ASSERT_THAT(unzipP(changed, "META-INF/MANIFEST.MF"), HasSubstr("com.example.Evil"));
  auto theirs = jarsignerVerify(changed);
  EXPECT_THAT(theirs.Stdout + theirs.Stderr, Not(HasSubstr("jar verified."))) << theirs.Stdout;
  auto ours = signer.Verify(base::Context::Background(), changed, {});
  ASSERT_TRUE(ours.has_value());
  EXPECT_FALSE(ours->Valid);
  EXPECT_EQ(ours->Error, "jar: the manifest's main attributes do not match their SHA-256 digest in META-INF/THEIRS.SF");
}

// Re-signing a jarsigner jar whose manifest has SHA-512 digests, after an entry
// was patched: no stale digest line may stay behind for Java to trip on, and a
// manifest that has one is not valid here either.
// An archive rewritten by Python's zipfile with `edit` applied to one entry's
// bytes (a Python expression over `data`).
std::string rewriteEntry(JarJarsignerTest& t, const std::string& in, const std::string& out, const std::string& entry,
                         const std::string& edit) {
  auto r = testing::Run({t.python, "-c",
                         "import sys, zipfile\n"
                         "src = zipfile.ZipFile(sys.argv[1])\n"
                         "dst = zipfile.ZipFile(sys.argv[2], 'w')\n"
                         "for i in src.infolist():\n"
                         "    data = src.read(i.filename)\n"
                         "    if i.filename == sys.argv[3]:\n"
                         "        data = " + edit + "\n"
                         "    dst.writestr(i, data)\n"
                         "dst.close()\n",
                         in, out, entry});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  return out;
}

// A signature file written here vouches for the main attributes on their own:
// once the manifest grows, a changed Main-Class or an added agent is still
// caught, by both verifiers.
TEST_F(JarJarsignerTest, OurMainAttributesDigestCatchesAChangedMainClass) {
  std::string path = makeJar("ours-main.jar", true);
  KeyCert kc = makeKey("P-256", "Main Attributes");
  ASSERT_THAT(ourSign(path, kc), IsOk());
  EXPECT_THAT(unzipP(path, "META-INF/SIGNER.SF"), HasSubstr("SHA-256-Digest-Manifest-Main-Attributes: "));
  ASSERT_EQ(jarsignerVerify(path).ExitCode, 0);
  std::string changed = rewriteEntry(
      *this, path, tmp.File("ours-main-changed.jar"), "META-INF/MANIFEST.MF",
      "data.replace(b'Main-Class: com.example.Main', b'Main-Class: com.example.Evil\\r\\nPremain-Class: Evil')");
  ASSERT_THAT(unzipP(changed, "META-INF/MANIFEST.MF"), HasSubstr("Premain-Class: Evil"));
  auto theirs = jarsignerVerify(changed);
  EXPECT_THAT(theirs.Stdout + theirs.Stderr, Not(HasSubstr("jar verified."))) << theirs.Stdout;
  auto ours = signer.Verify(base::Context::Background(), changed, {});
  ASSERT_THAT(ours, IsOk());
  EXPECT_FALSE(ours->Valid);
  EXPECT_EQ(ours->Error, "jar: the manifest's main attributes do not match their SHA-256 digest in META-INF/SIGNER.SF");
}

// Two signers; the second's signature value broken. Java refuses the archive,
// so the verdict here is not valid either, naming the broken block.
TEST_F(JarJarsignerTest, ABrokenSecondSignerMakesTheArchiveNotValid) {
  std::string path = makeJar("two.jar", true);
  signByJarsigner(*this, path, "RSA", {});
  signByJarsigner(*this, path, "EC", {"-sigfile", "SECOND"});
  auto both = signer.Verify(base::Context::Background(), path, {});
  ASSERT_THAT(both, IsOk());
  EXPECT_TRUE(both->Valid) << both->Error;
  ASSERT_EQ(jarsignerVerify(path).ExitCode, 0);

  // The block ends with the signature value: its last byte changed.
  std::string broken = rewriteEntry(*this, path, tmp.File("two-broken.jar"), "META-INF/SECOND.EC",
                                    "data[:-1] + bytes([data[-1] ^ 1])");
  auto theirs = jarsignerVerify(broken);
  EXPECT_THAT(theirs.Stdout + theirs.Stderr, Not(HasSubstr("jar verified."))) << theirs.Stdout;
  auto ours = signer.Verify(base::Context::Background(), broken, {});
  ASSERT_THAT(ours, IsOk());
  EXPECT_FALSE(ours->Valid);
  EXPECT_THAT(ours->Error, HasSubstr("META-INF/SECOND.EC: "));
  EXPECT_EQ(ours->Signer, "Keytool RSA") << "the signer that holds is still named";
}

// Signers of released jars (an IDE's compiler, a mail library) write blocks
// without signed attributes: the signature is then over the signature file
// itself, which both verifiers check.
TEST_F(JarJarsignerTest, ABlockWithoutSignedAttributesVerifies) {
  std::string openssl = testing::RequireProgram("openssl", "openssl");
  std::string path = makeJar("noattr.jar", true);
  KeyCert kc = makeKey("RSA", "No Attributes");
  ASSERT_THAT(ourSign(path, kc), IsOk());
  ASSERT_TRUE(base::WriteFile(tmp.File("na-cert.pem"), testing::CertPEM(kc.cert.get()), 0600));
  ASSERT_TRUE(base::WriteFile(tmp.File("na-key.pem"), testing::KeyPEM(kc.key.get()), 0600));
  ASSERT_TRUE(base::WriteFile(tmp.File("na.sf"), unzipP(path, "META-INF/SIGNER.SF"), 0600));
  auto made = testing::Run({openssl, "cms", "-sign", "-binary", "-noattr", "-outform", "DER", "-in", tmp.File("na.sf"),
                            "-signer", tmp.File("na-cert.pem"), "-inkey", tmp.File("na-key.pem"), "-out",
                            tmp.File("na.rsa")});
  ASSERT_EQ(made.ExitCode, 0) << made.Stderr;
  std::string swapped = rewriteEntry(*this, path, tmp.File("noattr-peer.jar"), "META-INF/SIGNER.RSA",
                                     "open('" + tmp.File("na.rsa") + "', 'rb').read()");
  auto theirs = jarsignerVerify(swapped);
  EXPECT_THAT(theirs.Stdout, HasSubstr("jar verified.")) << theirs.Stdout << theirs.Stderr;
  auto ours = signer.Verify(base::Context::Background(), swapped, {});
  ASSERT_THAT(ours, IsOk());
  EXPECT_TRUE(ours->Valid) << ours->Error;
  EXPECT_EQ(ours->Signer, "No Attributes");

  // The same block over a changed signature file fails both.
  std::string changed = rewriteEntry(*this, swapped, tmp.File("noattr-changed.jar"), "META-INF/SIGNER.SF",
                                     "data.replace(b'Created-By: tolvane', b'Created-By: tolvanf')");
  auto theirs2 = jarsignerVerify(changed);
  EXPECT_THAT(theirs2.Stdout + theirs2.Stderr, Not(HasSubstr("jar verified.")));
  auto ours2 = signer.Verify(base::Context::Background(), changed, {});
  ASSERT_THAT(ours2, IsOk());
  EXPECT_FALSE(ours2->Valid);
}

TEST_F(JarJarsignerTest, ResigningLeavesNoStaleDigestLine) {
  std::string path = makeJar("stale.jar", true);
  signByJarsigner(*this, path, "RSA", {"-digestalg", "SHA-512"});
  ASSERT_THAT(unzipP(path, "META-INF/MANIFEST.MF"), HasSubstr("SHA-512-Digest: "));
  std::string work = tmp.File("stale-work");
  ASSERT_TRUE(base::MkdirAll(work + "/com/example"));
  testing::WriteText(work + "/com/example/Util.class", "patched");
  testing::RunOptions in;
  in.Dir = work;
  ASSERT_EQ(testing::Run({zipTool, "-q", path, "com/example/Util.class"}, in).ExitCode, 0);
  std::string patched = tmp.File("patched.jar");
  ASSERT_TRUE(base::WriteFile(patched, *base::ReadFile(path)));

  signing::SignOpts force;
  force.Force = true;
  KeyCert kc = makeKey("RSA", "Re-signer");
  auto res = ourSign(path, kc, force);
  ASSERT_THAT(res, IsOk());
  std::string mf = unzipP(path, "META-INF/MANIFEST.MF");
  EXPECT_THAT(mf, Not(HasSubstr("SHA-512-Digest")));
  auto v = jarsignerVerify(path);
  EXPECT_EQ(v.ExitCode, 0) << v.Stdout << v.Stderr;
  EXPECT_THAT(v.Stdout, HasSubstr("jar verified."));
  auto ours = signer.Verify(base::Context::Background(), path, {});
  ASSERT_TRUE(ours.has_value());
  EXPECT_TRUE(ours->Valid) << ours->Error;

  // The same re-signing with the stale line kept, as earlier builds did.
  auto archive = base::zip::Reader::OpenFile(patched);
  ASSERT_TRUE(archive.has_value());
  auto fresh = signing::jar::BuildManifest(*archive);
  ASSERT_TRUE(fresh.has_value());
  std::string stale = base::ToString(*fresh);
  std::string oldMF = unzipP(patched, "META-INF/MANIFEST.MF");
  std::string at = "Name: com/example/Util.class\r\n";
  size_t from = oldMF.find(at), line = oldMF.find("SHA-512-Digest: ", from);
  ASSERT_NE(line, std::string::npos);
  std::string staleLine = oldMF.substr(line, oldMF.find("\r\n", line) + 2 - line);
  size_t to = stale.find(at);
  ASSERT_NE(to, std::string::npos);
  stale.insert(to + at.size(), staleLine);
  base::Bytes mfBytes = base::ToBytes(stale);
  base::Bytes sf = signing::jar::BuildSignatureFile(mfBytes);
  EVP_PKEY_up_ref(kc.key.get());
  auto key = crypto::NewMemorySigner(crypto::PKeyPtr(kc.key.get()));
  auto sd = signing::cms::NewSignedData(sf);
  sd.AddSigner(kc.cert.get(), key.get());
  auto block = sd.Finish();
  ASSERT_TRUE(block.has_value());
  std::string crafted = tmp.File("crafted.jar");
  {
    base::Bytes out;
    base::zip::BufferSink sink(out);
    base::zip::Writer w(sink);
    ASSERT_TRUE(signing::jar::RewriteZIPWithSignature(*archive, w, mfBytes, sf, *block));
    ASSERT_TRUE(base::WriteFile(crafted, out));
  }
  auto javaSays = jarsignerVerify(crafted);
  EXPECT_THAT(javaSays.Stdout + javaSays.Stderr, Not(HasSubstr("jar verified.")));
  auto stillOurs = signer.Verify(base::Context::Background(), crafted, {});
  ASSERT_TRUE(stillOurs.has_value());
  EXPECT_FALSE(stillOurs->Valid);
  EXPECT_EQ(stillOurs->Error,
            "jar: the entry \"com/example/Util.class\" does not match its SHA-512 digest in the manifest");
}

TEST_F(JarJarsignerTest, AnAPKIsRefusedBeforeAnythingElse) {
  std::string dir = tmp.File("apk");
  ASSERT_TRUE(base::MkdirAll(dir + "/META-INF"));
  testing::WriteText(dir + "/AndroidManifest.xml", "<manifest/>");
  testing::WriteText(dir + "/classes.dex", "dex\n035");
  // Already signed as well: the APK refusal still comes first.
  testing::WriteText(dir + "/META-INF/CERT.RSA", "block");
  std::string path = tmp.File("app.jar");
  testing::RunOptions in;
  in.Dir = dir;
  ASSERT_EQ(testing::Run({zipTool, "-qr", path, "."}, in).ExitCode, 0);
  std::string before = testing::ReadText(path);
  KeyCert kc = makeKey("RSA", "APK");
  auto res = ourSign(path, kc);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message(),
            "jar: " + path +
                ": this is an Android APK; a JAR signature would drop its v2/v3 signing block and alignment, use "
                "apksigner: input not supported");
  EXPECT_TRUE(res.error().Is(signing::ErrUnsupportedInput));
  EXPECT_EQ(keyCalls, 0);
  EXPECT_EQ(testing::ReadText(path), before);
}

}  // namespace
}  // namespace tolvane
