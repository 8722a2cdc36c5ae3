// Peers of the OpenPGP key cache tests: a GnuPG home of the test's own with
// keys made by gpg, and a CONNECT proxy that sends a few made-up host names to
// one local port (HTTPS URLs without a port ask for 443), logging every target.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"
#include "support/connectproxy.h"
#include "support/support.h"

namespace tolvane::gittest {

// gpg on a home of its own, batch mode, no passphrases. The agent it starts is
// stopped when the home goes.
class GnuPG {
 public:
  explicit GnuPG(std::string home) : home_(std::move(home)) {
    gpg_ = tolvane::testing::RequireProgram("gpg", "gnupg");
    gpgconf_ = tolvane::testing::RequireProgram("gpgconf", "gnupg");
    EXPECT_TRUE(base::MkdirAll(home_, 0700));
  }
  ~GnuPG() { (void)tolvane::testing::Run({gpgconf_, "--homedir", home_, "--kill", "gpg-agent"}); }

  tolvane::testing::RunResult run(std::vector<std::string> args, const std::string& in = "") {
    args.insert(args.begin(), {gpg_, "--homedir", home_, "--batch", "--yes", "--pinentry-mode", "loopback",
                               "--passphrase", ""});
    tolvane::testing::RunOptions o;
    o.Stdin = in;
    o.Timeout = std::chrono::seconds(30);
    return tolvane::testing::Run(args, o);
  }
  std::string ok(std::vector<std::string> args, const std::string& in = "") {
    auto r = run(args, in);
    EXPECT_EQ(r.ExitCode, 0) << ::testing::PrintToString(args) << "\n" << r.Stderr;
    return r.Stdout;
  }
  // A new primary key that can certify and sign; its fingerprint.
  std::string newKey(const std::string& uid, const std::string& algo = "ed25519") {
    ok({"--quick-gen-key", uid, algo, "sign,cert", "0"});
    return fingerprint(uid);
  }
  // The fingerprints ("fpr" records) of the keys that `who` names, primary first.
  std::vector<std::string> fingerprints(const std::string& who) {
    std::vector<std::string> out;
    for (const std::string& line : base::Split(ok({"--with-colons", "--fingerprint", "--list-keys", who}), "\n")) {
      if (!line.starts_with("fpr:")) continue;
      auto f = base::Split(line, ":");
      if (f.size() > 9) out.push_back(f[9]);
    }
    return out;
  }
  std::string fingerprint(const std::string& who) {
    auto f = fingerprints(who);
    return f.empty() ? "" : f.front();
  }
  const std::string& home() const { return home_; }
  const std::string& program() const { return gpg_; }

 private:
  std::string home_, gpg_, gpgconf_;
};

using NameProxy = testing::ConnectProxy;

}  // namespace tolvane::gittest
