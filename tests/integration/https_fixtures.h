// integration/https_fixtures.h
//
// Local peers for the HTTPS and time-stamp tests: certificates made on the fly,
// an HTTPS (or plain HTTP) server on 127.0.0.1, and a CONNECT proxy that knows a
// few made-up host names and sends them to 127.0.0.1.
#pragma once

#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "base/file.h"
#include "crypto/ossl.h"

namespace tolvane::testing {

struct KeyCert {
  crypto::PKeyPtr key;
  crypto::X509Ptr cert;
};

inline crypto::PKeyPtr NewECKey() { return crypto::PKeyPtr(EVP_EC_gen("P-256")); }

struct CertOptions {
  std::string cn{};
  std::vector<std::string> sans{};  // "DNS:name", "IP:1.2.3.4"
  long notBeforeSecs = -3600;     // from now
  long notAfterSecs = 86400;
  bool ca = false;
  std::string eku{};  // "serverAuth", "critical,timeStamping" or ""
};

inline void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// A certificate for `o`, signed by `issuer` (self-signed when null).
inline KeyCert MakeCert(const CertOptions& o, const KeyCert* issuer = nullptr) {
  static std::atomic<long> serial{1000};
  KeyCert kc;
  kc.key = NewECKey();
  kc.cert.reset(X509_new());
  X509* c = kc.cert.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  X509_gmtime_adj(X509_getm_notBefore(c), o.notBeforeSecs);
  X509_gmtime_adj(X509_getm_notAfter(c), o.notAfterSecs);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(o.cn.c_str()), -1, -1, 0);
  X509* issuerCert = issuer ? issuer->cert.get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(issuerCert));
  X509_set_pubkey(c, kc.key.get());
  addExt(c, issuerCert, NID_basic_constraints, o.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  addExt(c, issuerCert, NID_key_usage, o.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  addExt(c, issuerCert, NID_subject_key_identifier, "hash");
  if (issuer) addExt(c, issuerCert, NID_authority_key_identifier, "keyid:always");
  if (!o.eku.empty()) addExt(c, issuerCert, NID_ext_key_usage, o.eku);
  if (!o.sans.empty()) {
    std::string s;
    for (const auto& n : o.sans) s += (s.empty() ? "" : ",") + n;
    addExt(c, issuerCert, NID_subject_alt_name, s);
  }
  X509_sign(c, issuer ? issuer->key.get() : kc.key.get(), EVP_sha256());
  return kc;
}

inline std::string CertPEM(X509* c) {
  crypto::BIOPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), c);
  char* d = nullptr;
  long n = BIO_get_mem_data(b.get(), &d);
  return std::string(d, static_cast<size_t>(n));
}

inline std::string KeyPEM(EVP_PKEY* k) {
  crypto::BIOPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  char* d = nullptr;
  long n = BIO_get_mem_data(b.get(), &d);
  return std::string(d, static_cast<size_t>(n));
}

inline crypto::X509Ptr Clone(X509* c) {
  X509_up_ref(c);
  return crypto::X509Ptr(c);
}

// A server on 127.0.0.1 in its own thread, stopped when destroyed. With a chain
// it speaks TLS and presents the chain (leaf first).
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

  httplib::Server& operator*() { return *svr_; }
  httplib::Server* operator->() { return svr_.get(); }

  int Start() {
    port_ = svr_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_->listen_after_bind(); });
    for (int i = 0; i < 200 && !svr_->is_running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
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

// A CONNECT proxy on 127.0.0.1. It resolves the names it is given to 127.0.0.1
// itself and refuses every other target, so nothing leaves this machine.
class ConnectProxy {
 public:
  explicit ConnectProxy(std::set<std::string> names) : names_(std::move(names)) {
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
  ~ConnectProxy() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (auto& t : tunnels_) t.join();
  }
  int port() const { return port_; }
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
    // CONNECT host:port HTTP/1.1
    std::string target;
    if (head.starts_with("CONNECT ")) target = head.substr(8, head.find(' ', 8) - 8);
    {
      std::lock_guard lk(mu_);
      targets_.push_back(target);
    }
    size_t colon = target.rfind(':');
    std::string host = colon == std::string::npos ? "" : target.substr(0, colon);
    int port = colon == std::string::npos ? 0 : std::atoi(target.c_str() + colon + 1);
    if (!names_.count(host) || port <= 0) {
      std::string r = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      (void)!write(c, r.data(), r.size());
      close(c);
      return;
    }
    int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(up);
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
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> tunnels_;
  std::mutex mu_;
  std::vector<std::string> targets_;
};

}  // namespace tolvane::testing
