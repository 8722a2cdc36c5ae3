// The fixture of the Authenticode peer tests (PE images, cabinets, MSI packages,
// scripts): a root and code-signing leaves made on the fly, a local time-stamp
// authority, our signer signing with a leaf and the root as its chain, and
// osslsigncode signing and verifying against that root. The dual-signing check
// is one for the four formats: what the peer signs and nests, inspect lists and
// verify checks, each signature for itself.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/file.h"
#include "crypto/memsigner.h"
#include "crypto/x509.h"
#include "integration/https_fixtures.h"
#include "signing/signing.h"
#include "support/pki.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/tsa.h"

namespace tolvane::testing {

// The value after "<label>:" on the line that starts with `label`, without
// trailing white space.
inline std::string PeerField(const std::string& out, const std::string& label) {
  std::smatch m;
  std::regex re("(^|\n)" + label + "\\s*:\\s*([^\n]*?)\\s*(\n|$)");
  if (!std::regex_search(out, m, re)) return "";
  return m[2];
}

// `SignerT` is the format's signer under test.
template <class SignerT>
class AuthenticodePeerTest : public ::testing::Test {
 protected:
  explicit AuthenticodePeerTest(std::string rootCN) : rootCN_(std::move(rootCN)) {}

  void SetUp() override {
    osslsigncode = RequireProgram("osslsigncode", "osslsigncode");
    if (osslsigncode.empty()) GTEST_SKIP();
    IsolateHTTPClient(tmp, env);
    ca = IssueCert({.cn = rootCN_, .notAfterSecs = 86400 * 30, .ca = true});
    ASSERT_TRUE(base::WriteFile(tmp.File("ca.pem"), CertPEM(ca.cert.get())));
  }

  // A code-signing leaf of the root, valid for thirty days.
  KeyCert leaf(const std::string& keyKind, const std::string& cn) {
    return IssueCert({.cn = cn, .notAfterSecs = 86400 * 30, .eku = "codeSigning", .keyKind = keyKind}, &ca);
  }

  // A key callback that gives the leaf's key, the leaf and the root.
  signing::KeyFunc keyFunc(const KeyCert& kc) {
    EVP_PKEY_up_ref(kc.key.get());
    std::shared_ptr<crypto::DigestSigner> key(crypto::NewMemorySigner(crypto::PKeyPtr(kc.key.get())));
    std::vector<base::Bytes> certs{crypto::CertDER(kc.cert.get()), crypto::CertDER(ca.cert.get())};
    return [key, certs](const base::Context&) -> base::Result<signing::KeyResult> {
      return signing::KeyResult{key, certs};
    };
  }

  // Signs `path` in place with our signer.
  base::Result<signing::SignResult> ourSign(const std::string& path, const KeyCert& kc, bool stamp,
                                            bool force = false) {
    signing::SignOpts opts;
    opts.Force = force;
    if (stamp) opts.TimestampURL = tsa.URL();
    return signer.Sign(base::Context::Background(), {path}, keyFunc(kc), opts);
  }

  // Writes "<who>.pem" (the leaf and the root) and "<who>.key" for the peer.
  void writeSignerFiles(const std::string& who, const KeyCert& kc) {
    ASSERT_TRUE(base::WriteFile(tmp.File(who + ".pem"), CertPEM(kc.cert.get()) + CertPEM(ca.cert.get())));
    ASSERT_TRUE(base::WriteFile(tmp.File(who + ".key"), KeyPEM(kc.key.get()), 0600));
  }

  // osslsigncode signs `in` into `out` with the files of `who`; `extra` comes
  // last (a later "-h" wins).
  RunResult osslSign(const std::string& who, const std::string& in, const std::string& out,
                     const std::vector<std::string>& extra = {}, const std::string& hash = "sha256") {
    std::vector<std::string> argv{osslsigncode, "sign", "-h", hash, "-certs", tmp.File(who + ".pem"),
                                  "-key", tmp.File(who + ".key"), "-in", in, "-out", out};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return testing::Run(argv);
  }

  RunResult osslVerify(const std::string& path) {
    return testing::Run({osslsigncode, "verify", "-CAfile", tmp.File("ca.pem"), "-TSA-CAfile", tsa.CAFile(), "-in", path});
  }

  // osslsigncode accepts the file, and finds a verified time-stamp exactly when
  // `stamped`; gives what it printed for the format's own checks.
  std::string expectOsslAccepts(const std::string& path, const std::string& name, bool stamped) {
    RunResult r = osslVerify(path);
    std::string out = r.Stdout + r.Stderr;
    EXPECT_EQ(r.ExitCode, 0) << name << "\n" << out;
    EXPECT_THAT(out, ::testing::HasSubstr("Signature verification: ok")) << name;
    if (stamped) {
      EXPECT_THAT(out, ::testing::HasSubstr("Timestamp Server Signature verification: ok")) << name << "\n" << out;
    } else {
      EXPECT_THAT(out, ::testing::HasSubstr("Timestamp is not available")) << name;
    }
    return out;
  }

  void flipByte(const std::string& path, size_t at) {
    base::Bytes b = *base::ReadFile(path);
    b[at] ^= 0x10;
    ASSERT_TRUE(base::WriteFile(path, b));
  }

  // The peer signs `in` with SHA-256 and a time-stamp, then nests a second
  // signature by another key (SHA-512, or SHA-1 which verification refuses).
  // Inspect lists both with what was checked of each; verify holds to the
  // first and names the nested one that fails. `where` is what inspect calls
  // the first signature, `prefix` starts the format's messages.
  void checkPeerDualSigning(const std::string& in, const std::string& ext, const std::string& where,
                            const std::string& prefix) {
    KeyCert first = leaf("P-256", "Peer first");
    KeyCert second = leaf("RSA", "Peer nested");
    writeSignerFiles("first", first);
    writeSignerFiles("second", second);
    std::string one = tmp.File("one" + ext), dual = tmp.File("dual" + ext), dualSHA1 = tmp.File("dual-sha1" + ext);
    RunResult r = osslSign("first", in, one, {"-ts", tsa.URL()});
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
    r = osslSign("second", one, dual, {"-nest"}, "sha512");
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
    r = osslSign("second", one, dualSHA1, {"-nest"}, "sha1");
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
    r = osslVerify(dual);
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
    EXPECT_THAT(r.Stdout, ::testing::HasSubstr("Number of verified signatures: 2"));

    auto v = signer.Verify(base::Context::Background(), dual, {});
    ASSERT_THAT(v, tolvane::testing::IsOk());
    EXPECT_TRUE(v->Valid) << v->Error;
    EXPECT_EQ(v->Error, "");
    EXPECT_EQ(v->Signer, "Peer first");
    EXPECT_FALSE(v->Timestamp.empty());
    auto insp = signer.Inspect(base::Context::Background(), dual, {});
    ASSERT_THAT(insp, tolvane::testing::IsOk());
    EXPECT_TRUE(insp->Signed);
    const base::Json& sigs = insp->Details["signatures"];
    ASSERT_TRUE(sigs.is_array()) << insp->ToJSON().dump();
    ASSERT_EQ(sigs.size(), 2u) << sigs.dump();
    EXPECT_EQ(sigs[0]["where"], where);
    EXPECT_EQ(sigs[0]["digestAlgorithm"], "SHA-256");
    EXPECT_EQ(sigs[0]["signer"], "Peer first");
    EXPECT_EQ(sigs[0]["timestamp"], v->Timestamp);
    EXPECT_EQ(sigs[0]["valid"], true);
    EXPECT_EQ(sigs[1]["where"], where + ", nested 1");
    EXPECT_EQ(sigs[1]["digestAlgorithm"], "SHA-512");
    EXPECT_EQ(sigs[1]["signer"], "Peer nested");
    EXPECT_FALSE(sigs[1].contains("timestamp")) << sigs.dump();
    EXPECT_EQ(sigs[1]["valid"], true);

    v = signer.Verify(base::Context::Background(), dualSHA1, {});
    ASSERT_THAT(v, tolvane::testing::IsOk());
    EXPECT_TRUE(v->Valid) << v->Error;
    const std::string refused = prefix + ": SHA-1 Authenticode digests are not accepted";
    EXPECT_EQ(v->Error, "");
    EXPECT_THAT(v->Notes, ::testing::Contains(where + ", nested 1: not valid: " + refused));
    insp = signer.Inspect(base::Context::Background(), dualSHA1, {});
    ASSERT_THAT(insp, tolvane::testing::IsOk());
    const base::Json& withSHA1 = insp->Details["signatures"];
    ASSERT_EQ(withSHA1.size(), 2u) << withSHA1.dump();
    EXPECT_EQ(withSHA1[1]["digestAlgorithm"], "SHA-1");
    EXPECT_EQ(withSHA1[1]["valid"], false);
    EXPECT_EQ(withSHA1[1]["error"], refused);
    EXPECT_FALSE(withSHA1[1].contains("signer")) << withSHA1.dump();
  }

  TempDir tmp;
  ScopedEnv env;
  TimestampAuthority tsa{tmp.path()};
  std::string osslsigncode;
  KeyCert ca;
  SignerT signer;

 private:
  std::string rootCN_;
};

}  // namespace tolvane::testing
