// An HTTP or HTTPS server (cpp-httplib) on 127.0.0.1 in its own thread, for
// tests that need a peer; stopped when destroyed.
#pragma once

// The same features the packaged library was built with, so that every test
// sees one definition of its classes.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif
#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "support/pki.h"

namespace tolvane::testing {

class LocalServer {
 public:
  // Plain HTTP.
  LocalServer() : svr_(std::make_unique<httplib::Server>()) {}
  // HTTPS with `chain` (leaf first) and the leaf's key, written under `dir`.
  LocalServer(const std::string& dir, const std::vector<X509*>& chain, EVP_PKEY* key) {
    std::string certs;
    for (X509* c : chain) certs += CertPEM(c);
    std::string cp = dir + "/server-chain.pem", kp = dir + "/server-key.pem";
    (void)base::WriteFile(cp, certs, 0600);
    (void)base::WriteFile(kp, KeyPEM(key), 0600);
    svr_ = std::make_unique<httplib::SSLServer>(cp.c_str(), kp.c_str());
  }
  ~LocalServer() { Stop(); }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  httplib::Server& operator*() { return *svr_; }
  httplib::Server* operator->() { return svr_.get(); }

  int Start() {
    port_ = svr_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_->listen_after_bind(); });
    for (int i = 0; i < 6000 && !svr_->is_running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return port_;
  }
  void Stop() {
    if (thread_.joinable()) {
      svr_->stop();
      thread_.join();
    }
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> svr_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace tolvane::testing
