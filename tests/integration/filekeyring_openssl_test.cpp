// File keyring key files against the openssl command: files the keyring writes
// are read back by it, and PKCS#12 files it exports (modern and legacy) load.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "base/file.h"
#include "keyring/file/file.h"
#include "keyring/file/keyfiles.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "xverify/xverify.h"

using tolvane::testing::StatusIs;

using tolvane::testing::IsOk;

namespace tolvane::keyring::file {
namespace {

// Trace events go to a throw-away configuration home, not the user's.
const tolvane::testing::ScopedHome kHome;

using tolvane::testing::RequireProgram;
using tolvane::testing::Run;
using tolvane::testing::RunResult;
using tolvane::testing::TempDir;

// Sends key files in both directions between the file keyring and the openssl command. Files
// written by the keyring are opened by openssl and their public keys compared as PEM text; files
// exported by openssl are put in a folder that a provider then lists, signs with or imports from.
// The password given to the provider and the one given to openssl must agree in each test.
// Temporary folders hold all the files, so the tests share nothing but the trace home.
base::Context bg() { return base::Context::Background(); }

CryptokiObjectRef byID(const std::string& id) {
  CryptokiObjectRef r;
  r.ID = id;
  return r;
}

// Arguments are passed as separate elements, so a password with a space, as in "pass:s3cret pw",
// remains one argument.
RunResult openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  return Run(args);
}

// Encodes the key as SubjectPublicKeyInfo in PEM, the form that "openssl pkey -pubout" prints, so
// that the two can be compared as plain strings.
std::string pubPEM(const crypto::PublicKey& pub) {
  auto der = xverify::MarshalPKIXPublicKey(pub);
  EXPECT_TRUE(der);
  return std::string(pemBlock("PUBLIC KEY", *der).view());
}

TEST(FileKeyringWithOpenSSL, WrittenPKCS12AndPEMReadBack) {
  if (RequireProgram("openssl", "openssl").empty()) return;
  TempDir dir;
  auto p = Provider::New(dir.path(), "s3cret pw");
  ASSERT_TRUE(p);
  // The file name is what the keyring is expected to derive from the label: "rsa key" becomes
  // rsa_key.p12, with the space replaced.
  struct Case {
    std::string kp, label, file;
  };
  for (const Case& c : std::vector<Case>{
           {"RSA 2048", "rsa key", "rsa_key.p12"},
           {"ECDSA P-384", "ec", "ec.p12"},
           {"ed25519", "ed", "ed.p12"},
       }) {
    const std::string& kp = c.kp;
    SCOPED_TRACE(kp);
    GenerateKeyOpts o;
    o.Label = c.label;
    o.KeyParam = kp;
    auto obj = (*p)->GenerateKey(bg(), o);
    ASSERT_THAT(obj, IsOk());
    std::string file = dir.File(c.file);
    ASSERT_TRUE(base::PathExists(file)) << file;

    // With -nodes the private key comes out unencrypted, which lets the pkey call below read it
    // without a password. The PEM blocks go to stdout and the algorithm details to stderr, hence
    // the checks on both streams.
    RunResult info = openssl({"pkcs12", "-info", "-in", file, "-passin", "pass:s3cret pw", "-nodes"});
    ASSERT_EQ(info.ExitCode, 0) << info.Stderr;
    EXPECT_NE(info.Stderr.find("MAC: sha256, Iteration 2048"), std::string::npos) << info.Stderr;
    EXPECT_NE(info.Stderr.find("salt length: 16"), std::string::npos) << info.Stderr;
    // Certificates and key are encrypted separately within the container, so the cipher and
    // iteration count are checked once for each.
    EXPECT_NE(info.Stderr.find("PKCS7 Encrypted data: PBES2, PBKDF2, AES-256-CBC, Iteration 2048, PRF hmacWithSHA256"),
              std::string::npos)
        << info.Stderr;
    EXPECT_NE(info.Stderr.find("Shrouded Keybag: PBES2, PBKDF2, AES-256-CBC, Iteration 2048, PRF hmacWithSHA256"),
              std::string::npos)
        << info.Stderr;
    EXPECT_NE(info.Stdout.find("subject=CN = tolvane ephemeral"), std::string::npos) << info.Stdout;

    // The key inside is the key the keyring reports.
    ASSERT_TRUE(base::WriteFile(dir.File("out.pem"), info.Stdout, 0600));
    // The saved output holds the certificate as well as the key; pkey picks out the private key
    // and derives the public half from it.
    RunResult pub = openssl({"pkey", "-in", dir.File("out.pem"), "-pubout"});
    ASSERT_EQ(pub.ExitCode, 0) << pub.Stderr;
    EXPECT_EQ(pub.Stdout, pubPEM(obj->PublicKey));

    // PKCS#8 PEM as the keyring writes it for keys without a certificate.
    auto key = generateKeyPair(kp);
    ASSERT_TRUE(key);
    ASSERT_TRUE(writePKCS8PEM(dir.File("plain.pem"), **key, true));
    RunResult pk = openssl({"pkey", "-in", dir.File("plain.pem"), "-pubout"});
    ASSERT_EQ(pk.ExitCode, 0) << pk.Stderr;
    EXPECT_EQ(pk.Stdout, pubPEM(extractPublicKey(**key)));
    // Every round uses the same name, so the file is removed before the next key type is written.
    ASSERT_EQ(::unlink(dir.File("plain.pem").c_str()), 0);
  }
  // ML-DSA: openssl cannot read the key, but the container and its MAC are standard.
  GenerateKeyOpts o;
  o.Label = "ml";
  o.KeyParam = "ML-DSA65";
  ASSERT_TRUE((*p)->GenerateKey(bg(), o));
  // With -nokeys openssl leaves out the key it cannot read, but it still checks the MAC with the
  // password and decrypts the certificate.
  RunResult info = openssl({"pkcs12", "-info", "-nokeys", "-in", dir.File("ml.p12"), "-passin", "pass:s3cret pw"});
  EXPECT_EQ(info.ExitCode, 0) << info.Stderr;
  EXPECT_NE(info.Stdout.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
}

// A key and a certificate chain made by openssl, exported to PKCS#12.
void makeChain(const TempDir& dir) {
  auto ok = [](const RunResult& r) { ASSERT_EQ(r.ExitCode, 0) << r.Stderr; };
  ok(openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
              dir.File("ca.key"), "-out", dir.File("ca.crt"), "-subj", "/CN=openssl CA", "-days", "2"}));
  ok(openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.File("leaf.key"), "-out", dir.File("leaf.csr"),
              "-subj", "/CN=openssl leaf"}));
  // The leaf is signed by the CA made above, so both of the CA's files must exist by now; the
  // serial number file is created on the way.
  ok(openssl({"x509", "-req", "-in", dir.File("leaf.csr"), "-CA", dir.File("ca.crt"), "-CAkey", dir.File("ca.key"),
              "-CAcreateserial", "-out", dir.File("leaf.crt"), "-days", "2"}));
  // CA first, then the leaf: the key's certificate is not the first one.
  std::string chain = *base::ReadFileString(dir.File("ca.crt")) + *base::ReadFileString(dir.File("leaf.crt"));
  ASSERT_TRUE(base::WriteFile(dir.File("chain.pem"), chain));
}

TEST(FileKeyringWithOpenSSL, LoadsExportedPKCS12) {
  if (RequireProgram("openssl", "openssl").empty()) return;
  TempDir work;
  makeChain(work);
  TempDir keys;
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    bool loads;
  };
  for (const Case& c : std::vector<Case>{
           {"modern.p12", {}, true},
           {"legacy.p12", {"-legacy"}, true},
           {"modern-ca-first.pfx", {}, true},
           {"nomac.p12", {"-nomac"}, false},
       }) {
    // The export password equals the one the provider is opened with below; a different one would
    // keep the files from loading.
    std::vector<std::string> args = {"pkcs12", "-export", "-inkey", work.File("leaf.key"), "-passout", "pass:pw",
                                     "-out", keys.File(c.name)};
    if (c.name == "modern-ca-first.pfx") {
      args.insert(args.end(), {"-in", work.File("chain.pem")});
    } else {
      args.insert(args.end(), {"-in", work.File("leaf.crt"), "-certfile", work.File("ca.crt")});
      args.insert(args.end(), c.extra.begin(), c.extra.end());
    }
    RunResult r = openssl(args);
    ASSERT_EQ(r.ExitCode, 0) << c.name << ": " << r.Stderr;
  }
  // Proves that the legacy file really uses the old algorithms. Without this check, an openssl
  // that ignored the option would turn the legacy case into a second modern one.
  RunResult legacyInfo = openssl({"pkcs12", "-info", "-noout", "-legacy", "-in", keys.File("legacy.p12"), "-passin", "pass:pw"});
  EXPECT_NE(legacyInfo.Stderr.find("RC2"), std::string::npos) << legacyInfo.Stderr;
  EXPECT_NE(legacyInfo.Stderr.find("MAC: sha1"), std::string::npos) << legacyInfo.Stderr;

  auto p = Provider::New(keys.path(), "pw");
  ASSERT_TRUE(p);
  auto list = (*p)->ListObjects(bg());
  ASSERT_TRUE(list);
  std::set<std::string> labels;
  for (const auto& o : *list) {
    labels.insert(o.Label);
    SCOPED_TRACE(o.Label);
    ASSERT_TRUE(o.Certificate);
    // The certificate must be the one that belongs to the key, even in the file built from the
    // chain with the CA first.
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(o.Certificate.get()), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "openssl leaf");
    // Two certificates went into each file, the leaf and its CA, and the chain is expected to hold
    // one.
    ASSERT_EQ(o.CertChain.size(), 1u);
    EXPECT_EQ(o.KeyParam, "RSA 2048");
    base::Bytes digest = *crypto::Digest(crypto::Hash::SHA256, base::AsBytes("x"));
    SignOpts so = DefaultSignOpts(o.KeyParam);
    // A signature that verifies under the listed public key shows that the private key was decoded
    // too, and that the two belong together.
    auto sig = (*p)->Sign(bg(), byID(o.ID), digest, so);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(xverify::Verify(o.PublicKey, so.Mechanism, so.HashFunc, digest, *sig));
  }
  // Labels are the file names without .p12 or .pfx. The file without a MAC is absent from the set,
  // yet the listing as a whole succeeded.
  EXPECT_EQ(labels, (std::set<std::string>{"modern", "legacy", "modern-ca-first"}));

  // The same files through ImportKey, with their password.
  TempDir other;
  auto q = Provider::New(other.path(), "pw");
  ASSERT_TRUE(q);
  ImportKeyOpts io;
  io.FilePath = keys.File("legacy.p12");
  auto imp = (*q)->ImportKey(bg(), io);
  ASSERT_THAT(imp, IsOk());
  EXPECT_TRUE(imp->Imported);
  io.FilePath = keys.File("nomac.p12");
  // The file that the listing passed over is an error when imported by name, and the message gives
  // the reason.
  auto refused = (*q)->ImportKey(bg(), io);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused, StatusIs(::testing::_, ::testing::HasSubstr("pkcs12 decode: no MAC")));
}

TEST(FileKeyringWithOpenSSL, TestKeyCertificatesVerifyUnderTheTestCA) {
  if (RequireProgram("openssl", "openssl").empty()) return;
  TempDir dir;
  ASSERT_TRUE(PopulateTestKeys(dir.path(), "pw"));
  for (std::string name : {"test-rsa2048", "test-ecdsa-p256", "test-ed25519"}) {
    // Only the key's own certificate is extracted, so the verification below has to build the path
    // from ca.pem.
    RunResult ex = openssl({"pkcs12", "-in", dir.File(name + ".p12"), "-passin", "pass:pw", "-nokeys", "-clcerts",
                            "-out", dir.File(name + ".crt")});
    ASSERT_EQ(ex.ExitCode, 0) << name << ": " << ex.Stderr;
    // The purpose makes openssl check the certificate's usage for S/MIME signing besides its
    // signature and dates.
    RunResult v = openssl({"verify", "-CAfile", dir.File("ca.pem"), "-purpose", "smimesign", dir.File(name + ".crt")});
    EXPECT_EQ(v.ExitCode, 0) << name << ": " << v.Stdout << v.Stderr;
    EXPECT_NE(v.Stdout.find(": OK"), std::string::npos) << v.Stdout;
  }
}

}  // namespace
}  // namespace tolvane::keyring::file

namespace tolvane::keyring::file {
namespace {

// An empty keyring password: both sides agree on how it enters the MAC.
TEST(FileKeyringWithOpenSSL, EmptyPassword) {
  if (RequireProgram("openssl", "openssl").empty()) return;
  TempDir dir;
  auto p = Provider::New(dir.File("keys"), "");
  ASSERT_TRUE(p);
  GenerateKeyOpts o;
  o.Label = "k";
  o.KeyParam = "ECDSA P-256";
  ASSERT_TRUE((*p)->GenerateKey(bg(), o));
  // First direction: the keyring writes and openssl reads. The result goes beside the keys folder,
  // not into it, so the provider does not see it as another key.
  RunResult info = openssl({"pkcs12", "-in", dir.File("keys/k.p12"), "-passin", "pass:", "-nodes", "-out",
                            dir.File("k.pem")});
  ASSERT_EQ(info.ExitCode, 0) << info.Stderr;

  // Second direction: openssl writes into the folder of a provider that is already open. Finding
  // "exported" afterwards shows that the lookup reads the folder anew.
  RunResult exp = openssl({"pkcs12", "-export", "-in", dir.File("k.pem"), "-passout", "pass:", "-out",
                           dir.File("keys/exported.p12")});
  ASSERT_EQ(exp.ExitCode, 0) << exp.Stderr;
  CryptokiObjectRef ref;
  ref.Label = "exported";
  auto obj = (*p)->GetObject(bg(), ref);
  ASSERT_THAT(obj, IsOk());
  EXPECT_TRUE(obj->Certificate);
}

}  // namespace
}  // namespace tolvane::keyring::file
