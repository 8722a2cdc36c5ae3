// integration/git_keycache_fixtures.h
//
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

// A CONNECT proxy on 127.0.0.1 that tunnels the names it knows to `port` on
// 127.0.0.1 and refuses every other target.
class NameProxy {
 public:
  NameProxy(std::set<std::string> names, int port) : names_(std::move(names)), to_(port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~NameProxy() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (auto& t : tunnels_) t.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Targets() {
    std::lock_guard lk(mu_);
    return targets_;
  }

 private:
  void loop() {
    while (!stop_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      tunnels_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string head;
    char ch;
    while (head.size() < 8192 && !head.ends_with("\r\n\r\n") && read(c, &ch, 1) == 1) head += ch;
    std::string target;
    if (head.starts_with("CONNECT ")) target = head.substr(8, head.find(' ', 8) - 8);
    {
      std::lock_guard lk(mu_);
      targets_.push_back(target);
    }
    std::string host = target.substr(0, target.rfind(':'));
    int up = -1;
    if (names_.count(host)) {
      up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(to_));
      if (connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(up);
        up = -1;
      }
    }
    if (up < 0) {
      std::string r = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      (void)!write(c, r.data(), r.size());
      close(c);
      return;
    }
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!write(c, ok.data(), ok.size());
    pollfd p[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
    char buf[16384];
    while (!stop_) {
      if (poll(p, 2, 200) < 0) break;
      bool done = false;
      for (int i = 0; i < 2; i++) {
        if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          ssize_t n = read(p[i].fd, buf, sizeof buf);
          if (n <= 0 || write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) done = true;
        }
      }
      if (done) break;
    }
    close(up);
    close(c);
  }

  std::set<std::string> names_;
  int to_ = 0;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> tunnels_;
  std::mutex mu_;
  std::vector<std::string> targets_;
};

}  // namespace tolvane::gittest
