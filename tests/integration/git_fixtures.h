// A throw-away world for git signing tests: HOME, TOLVANE_HOME and GNUPGHOME
// in a temporary folder, a file keyring "test" with keys made by openssl (a
// signer issued by a test CA, one issued by a second CA of the very same name,
// and a web server's certificate from the first CA), and a fresh repository.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"
#include "support/support.h"

namespace tolvane::gittest {

using tolvane::testing::RunOptions;
using tolvane::testing::RunResult;

// Builds the surroundings in which git signing tests run, anew for every test. Setup first points
// the environment at a temporary folder, then makes the directories, the certificates and key
// files, the keyring configuration that refers to them, and lastly an empty repository. The steps
// depend on each other in that order. Tests then call git through helpers that name the repository
// explicitly, so the working directory plays no part.
inline std::string tolvaneProgram() { return tolvane::testing::BuiltProgram("src/cmd/tolvane/tolvane"); }

class GitWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    git_ = tolvane::testing::RequireProgram("git", "git");
    openssl_ = tolvane::testing::RequireProgram("openssl", "openssl");
    ASSERT_FALSE(git_.empty() || openssl_.empty());
    const std::string& d = dir_.path();
    env_.Set("HOME", d);
    env_.Set("TOLVANE_HOME", d + "/home");
    env_.Set("XDG_CONFIG_HOME", d + "/xdg");
    env_.Set("GNUPGHOME", d + "/gnupg");
    // Together with the changed HOME and XDG_CONFIG_HOME this keeps the machine's and the user's
    // git settings out of the tests.
    env_.Set("GIT_CONFIG_NOSYSTEM", "1");
    env_.Set("GIT_AUTHOR_NAME", "Alice");
    env_.Set("GIT_AUTHOR_EMAIL", "alice@example.com");
    env_.Set("GIT_COMMITTER_NAME", "Alice");
    env_.Set("GIT_COMMITTER_EMAIL", "alice@example.com");
    // Nothing is created at these two paths, so no system root certificates are found there and a
    // test has to name the CA it trusts.
    env_.Set("SSL_CERT_FILE", d + "/no-roots.pem");
    env_.Set("SSL_CERT_DIR", d + "/no-roots");
    // Removed, not emptied: when inherited, for instance from a git hook, the GIT_ variables would
    // lead git to another repository, index or work tree.
    for (const char* v : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "TOLVANE_KEYRING"}) env_.Set(v, std::nullopt);
    for (const char* sub : {"home", "home/keyrings", "keys", "gnupg", "pki"}) {
      ASSERT_TRUE(base::MkdirAll(d + "/" + sub, 0700));
      ::chmod((d + "/" + sub).c_str(), 0700);
    }
    makeKeys();
    tolvane::testing::WriteText(d + "/home/keyrings/test.json",
                                "{\"name\": \"test\", \"type\": \"file\", \"path\": \"" + keysDir() + "\"}", 0600);
    repo_ = d + "/repo";
    RunResult r = run({git_, "init", "-q", repo_});
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  }

  std::string path(const std::string& name) const { return dir_.File(name); }
  std::string keysDir() const { return dir_.File("keys"); }
  const std::string& repo() const { return repo_; }
  std::string caPEM() const { return dir_.File("pki/ca.pem"); }

  RunResult run(const std::vector<std::string>& argv, RunOptions o = {}) {
    // A timeout of 60000 is cut to 30 seconds, also when a caller asked for just that; other
    // values pass unchanged.
    if (o.Timeout.count() == 60000) o.Timeout = std::chrono::seconds(30);
    return tolvane::testing::Run(argv, o);
  }
  // git in the repository.
  RunResult git(std::vector<std::string> args, RunOptions o = {}) {
    args.insert(args.begin(), {git_, "-C", repo_});
    return run(args, o);
  }
  // Gives the output without surrounding white space, so a commit ID can be compared directly. A
  // failing command marks the test as failed but still returns what was printed.
  std::string gitOut(std::vector<std::string> args) {
    RunResult r = git(std::move(args));
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    return std::string(base::TrimSpace(r.Stdout));
  }
  // Returns nothing because gtest's ASSERT macros only compile in functions returning void.
  void openssl(std::vector<std::string> args) {
    args.insert(args.begin(), openssl_);
    RunResult r = run(args);
    ASSERT_EQ(r.ExitCode, 0) << ::testing::PrintToString(args) << "\n" << r.Stderr;
  }

  std::string git_, openssl_;

 private:
  void makeKeys() {
    const std::string p = dir_.File("pki") + "/";
    const std::string subject = "/CN=Test Git CA/O=Tolvane Tests";
    auto newCA = [&](const std::string& name) {
      openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
               p + name + ".key", "-out", p + name + ".pem", "-subj", subject, "-days", "30", "-addext",
               "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
    };
    newCA("ca");
    // The same name, made again: only its certificate tells it apart.
    newCA("forged-ca");
    // Makes a key and a certificate issued by the named CA. The last argument is either "rsa", for
    // 2048 bits, or the name of an elliptic curve.
    auto newLeaf = [&](const std::string& label, const std::string& ca, const std::string& eku,
                       const std::string& curveOrRSA) {
      std::vector<std::string> req = {"req", "-newkey"};
      if (curveOrRSA == "rsa") {
        req.insert(req.end(), {"rsa:2048"});
      } else {
        req.insert(req.end(), {"ec", "-pkeyopt", "ec_paramgen_curve:" + curveOrRSA});
      }
      req.insert(req.end(), {"-nodes", "-keyout", p + label + ".key", "-out", p + label + ".csr", "-subj",
                             "/CN=Alice Signer/emailAddress=alice@example.com"});
      openssl(req);
      tolvane::testing::WriteText(p + label + ".ext",
                                  "keyUsage=critical,digitalSignature\nextendedKeyUsage=" + eku + "\n");
      openssl({"x509", "-req", "-in", p + label + ".csr", "-CA", p + ca + ".pem", "-CAkey", p + ca + ".key",
               "-CAcreateserial", "-out", p + label + ".pem", "-days", "10", "-extfile", p + label + ".ext"});
      // The key comes first, then its certificate, then the issuer, so a single file carries the
      // whole chain.
      std::string file = tolvane::testing::ReadText(p + label + ".key") + tolvane::testing::ReadText(p + label + ".pem") +
                         tolvane::testing::ReadText(p + ca + ".pem");
      tolvane::testing::WriteText(keysDir() + "/" + label + ".pem", file, 0600);
    };
    newLeaf("alice", "ca", "emailProtection,codeSigning", "P-256");
    // Subject, usages and issuer name equal those of alice; what differs is the key and the CA
    // that signed, so a check by name alone would accept both.
    newLeaf("mallory", "forged-ca", "emailProtection,codeSigning", "P-256");
    // Issued by the good CA but for TLS servers only, which separates a wrong purpose from a wrong
    // issuer.
    newLeaf("web", "ca", "serverAuth", "P-256");
    newLeaf("bob", "ca", "codeSigning", "rsa");
  }

  // Members are destroyed in reverse order, so env_ goes before the folder its variables point
  // into.
  tolvane::testing::TempDir dir_;
  tolvane::testing::ScopedEnv env_;
  std::string repo_;
};

}  // namespace tolvane::gittest
