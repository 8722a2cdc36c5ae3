// Export records of the file keyring's test key set, read back by the peers:
// public keys by openssl pkey, certificate properties against openssl x509, and
// OpenPGP keys by gpg --show-keys (which also checks the armour's CRC).
#include <time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "base/strings.h"
#include "keyring/file/file.h"
#include "keyring/objexport/objexport.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::IsOk;

namespace tolvane::keyring::objexport {
namespace {

using ::testing::HasSubstr;
using testing::RequireProgram;
using testing::RunResult;
using testing::TempDir;

// Exports the objects of one shared test keyring and compares the PEM, armour and property lists
// with what openssl and gpg report for the same data. The suite set-up fills the keyring, opens a
// provider on it and copies the object list; the tests only read these and write their exports to
// a temporary folder of their own. Each test walks the whole list and passes over objects that its
// peer or the export does not cover. Each therefore also counts what it compared, so that a run
// which skipped everything fails.
base::Context bg() { return base::Context::Background(); }

// Returns the first property with this label. The marker for a missing one differs from an empty
// value, so a test can also assert that a property was left out.
std::string valueOf(const std::vector<Property>& props, std::string_view label) {
  for (const auto& p : props) {
    if (p.Label == label) return p.Value;
  }
  return "<absent>";
}

// One test key set for every test here; making it takes a few seconds.
class ExportPeers : public ::testing::Test {
 protected:
  // Runs once before the first test. The order matters: the folder must exist and be filled before
  // the provider opens it with the same password.
  static void SetUpTestSuite() {
    home = new testing::ScopedHome();
    keys = new TempDir();
    ASSERT_TRUE(file::PopulateTestKeys(keys->path(), "pw"));
    auto p = file::Provider::New(keys->path(), "pw");
    ASSERT_THAT(p, IsOk());
    // Takes the provider out of its owning pointer, which would otherwise destroy it at the end of
    // this function. TearDownTestSuite deletes it.
    provider = p->release();
    auto list = provider->ListObjects(bg());
    ASSERT_TRUE(list);
    objects = new std::vector<CryptokiObject>(*list);
  }
  // Frees in reverse order of creation, so the provider goes before the folder it was opened on.
  // Deleting a null pointer does nothing, so this also works when set-up stopped early.
  static void TearDownTestSuite() {
    delete objects;
    delete provider;
    delete keys;
    delete home;
  }

  std::string write(const std::string& name, const std::string& text) {
    std::string path = tmp.File(name);
    testing::WriteText(path, text);
    return path;
  }

  static inline testing::ScopedHome* home = nullptr;
  static inline TempDir* keys = nullptr;
  static inline file::Provider* provider = nullptr;
  static inline std::vector<CryptokiObject>* objects = nullptr;
  // Not static, unlike the members above: googletest builds a new fixture object for each test, so
  // written files do not carry over.
  TempDir tmp;
};

TEST_F(ExportPeers, PublicKeysReadByOpenSSL) {
  if (RequireProgram("openssl", "openssl").empty()) return;
  // What openssl shows of each kind it reads (ML-DSA and SLH-DSA it does not).
  const std::map<std::string, std::string> shows = {
      {"RSA 2048", "Public-Key: (2048 bit)"},     {"RSA 4096", "Public-Key: (4096 bit)"},
      {"ECDSA P-256", "NIST CURVE: P-256"},      {"ECDSA P-521", "NIST CURVE: P-521"},
      {"ed25519", "ED25519 Public-Key:"},        {"Brainpool P-384r1", "ASN1 OID: brainpoolP384r1"},
      {"SEC P-256k1", "ASN1 OID: secp256k1"},
  };
  int checked = 0;
  for (const CryptokiObject& o : *objects) {
    // Called before the lookup below, so the export must succeed for every object, including the
    // kinds openssl is not asked to read.
    auto e = PublicKey(o);
    ASSERT_THAT(e, IsOk()) << o.Label;
    auto want = shows.find(o.KeyParam);
    if (want == shows.end()) continue;
    SCOPED_TRACE(o.Label);
    RunResult r = testing::Run({"openssl", "pkey", "-pubin", "-in", write(o.ID + ".pem", e->PEM), "-noout", "-text"});
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_THAT(r.Stdout, HasSubstr(want->second));
    if (o.KeyParam.starts_with("RSA")) {
      // Cuts off the four characters of "RSA ", so "RSA 2048" is expected as "2048 bits". The
      // exponent 0x10001 is 65537 in decimal.
      EXPECT_EQ(valueOf(e->Properties, "Size"), o.KeyParam.substr(4) + " bits");
      EXPECT_THAT(r.Stdout, HasSubstr("Exponent: " + valueOf(e->Properties, "Exponent") + " (0x10001)"));
    }
    checked++;
  }
  // Expects one object per listed kind; a kind missing from the keyring would leave the count one
  // short.
  EXPECT_EQ(checked, static_cast<int>(shows.size()));
}

// "Dec 27 14:50:00 2026 GMT" as "2026-12-27".
std::string opensslDate(std::string_view text) {
  // Zeroed because strptime sets only the fields it parses.
  struct tm tm {};
  std::string s(text);
  // A blank in the format matches any run of spaces, which covers openssl's padding of one-digit
  // days. Text that fails to parse is returned with a prefix, so the comparison fails and shows
  // it.
  if (!strptime(s.c_str(), "%b %d %H:%M:%S %Y GMT", &tm)) return "unparsed: " + s;
  char buf[16];
  strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Bridges openssl's hexadecimal serials and the decimal ones in the properties: "1F" becomes "31".
// The value must fit in 64 bits; std::stoull throws on a larger number or on empty text.
std::string hexToDecimal(std::string_view hex) {
  unsigned long long v = std::stoull(std::string(hex), nullptr, 16);
  return std::to_string(v);
}

TEST_F(ExportPeers, CertificatePropertiesMatchOpenSSL) {
  if (RequireProgram("openssl", "openssl").empty()) return;
  int extended = 0, platform = 0;
  for (const CryptokiObject& o : *objects) {
    auto certs = Certificates(bg(), *provider, o);
    if (!certs) continue;
    for (const CertExport& c : *certs) {
      SCOPED_TRACE(o.Label + " #" + std::to_string(c.Index));
      RunResult r = testing::Run({"openssl", "x509", "-in", write("c.pem", c.PEM), "-noout", "-subject", "-issuer", "-serial",
                         "-dates", "-nameopt", "RFC2253"});
      ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
      std::map<std::string, std::string> got;
      for (const std::string& line : base::Split(base::TrimSpace(r.Stdout), "\n")) {
        // Splits at the first equals sign only, since names contain more of them: "subject=CN=x"
        // gives the key "subject" and the value "CN=x".
        size_t eq = line.find('=');
        if (eq != std::string::npos) got[line.substr(0, eq)] = line.substr(eq + 1);
      }
      EXPECT_EQ(valueOf(c.Properties, "Subject"), got["subject"]);
      EXPECT_EQ(valueOf(c.Properties, "Issuer"), got["issuer"]);
      EXPECT_EQ(valueOf(c.Properties, "Serial"), hexToDecimal(got["serial"]));
      EXPECT_EQ(valueOf(c.Properties, "Not Before"), opensslDate(got["notBefore"]));
      EXPECT_EQ(valueOf(c.Properties, "Not After"), opensslDate(got["notAfter"]));
      EXPECT_EQ(c.Role, c.Index == 0 ? "leaf" : "root");
      // The parser-dependent checks and both counters concern leaves only.
      if (c.Index != 0) continue;
      if (c.Parseable) {
        platform++;
      } else {
        // Read by the extended parser only: no DNS names or key usage, but the key type.
        extended++;
        EXPECT_EQ(valueOf(c.Properties, "Key Usage"), "<absent>");
        EXPECT_THAT(valueOf(c.Properties, "Key Type"), ::testing::AnyOf("ML-DSA", "SLH-DSA"));
      }
    }
  }
  EXPECT_GT(platform, 5);
  EXPECT_GT(extended, 2);
}

TEST_F(ExportPeers, OpenPGPKeysReadByGpg) {
  if (RequireProgram("gpg", "gnupg").empty()) return;
  TempDir gnupg;
  testing::RunOptions ro;
  // Gives gpg an empty home, so the user's own keyring and settings play no part.
  ro.Env["GNUPGHOME"] = gnupg.path();
  time_t epoch = 0;
  struct tm tm {};
  // The expected date is computed in local time, because west of Greenwich the epoch falls on
  // 1969-12-31.
  localtime_r(&epoch, &tm);
  char created[16];
  strftime(created, sizeof created, "%Y-%m-%d", &tm);

  int checked = 0;
  for (const CryptokiObject& o : *objects) {
    if (!HasGPG(*provider, o)) continue;
    auto e = GPGKey(bg(), *provider, CryptokiObjectRef{o.ID, o.Label, ""});
    if (!e) {
      // A kind OpenPGP cannot carry: the provider's own refusal, unchanged.
      EXPECT_THAT(e.error().Message(), HasSubstr("openpgp: unsupported")) << o.Label;
      continue;
    }
    SCOPED_TRACE(o.Label);
    std::string path = write(o.ID + ".asc", e->Armored);
    RunResult r = testing::Run({"gpg", "--batch", "--show-keys", "--with-colons", path}, ro);
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    std::string pub, fpr, uid;
    for (const std::string& line : base::Split(r.Stdout, "\n")) {
      auto f = base::Split(line, ":");
      if (f.empty()) continue;
      if (f[0] == "pub" && f.size() > 5) pub = f[4] + ":" + f[5];
      // Subkeys have fingerprint lines of their own after the primary key's, so only the first is
      // kept.
      if (f[0] == "fpr" && f.size() > 9 && fpr.empty()) fpr = f[9];
      if (f[0] == "uid" && f.size() > 9) uid = f[9];
    }
    EXPECT_EQ(fpr, valueOf(e->Properties, "Fingerprint"));
    EXPECT_EQ(pub, valueOf(e->Properties, "Key ID") + ":0");  // created at the epoch
    EXPECT_EQ(valueOf(e->Properties, "Created"), created);
    EXPECT_EQ(uid, o.Label);
    EXPECT_EQ(valueOf(e->Properties, "User IDs"), o.Label);

    // gpg checks the armour's checksum line.
    std::string bad = e->Armored;
    size_t crc = bad.rfind("\n=") + 2;
    // Swaps the first checksum character for another valid base64 one. The key data stays intact,
    // so gpg has only the checksum to complain about.
    bad[crc] = bad[crc] == 'A' ? 'B' : 'A';
    RunResult damaged = testing::Run({"gpg", "--batch", "--show-keys", "--with-colons", write("bad.asc", bad)}, ro);
    EXPECT_NE(damaged.ExitCode, 0);
    EXPECT_THAT(damaged.Stderr, HasSubstr("CRC error"));
    checked++;
  }
  EXPECT_GE(checked, 3);  // RSA, NIST ECDSA and Ed25519 keys
}

}  // namespace
}  // namespace tolvane::keyring::objexport
