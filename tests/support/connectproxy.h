// An HTTP CONNECT proxy for tests, on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::testing {

// A CONNECT proxy on 127.0.0.1. It resolves the names it is given to 127.0.0.1
// itself and refuses every other target, so nothing leaves this machine. The
// tunnel goes to the target's port, or to `port` when that is given.
class ConnectProxy {
 public:
  // The zeroed address asks bind for port 0, so the kernel picks a free port and getsockname can
  // read it only after bind. The thread starts last because loop() needs a listening fd_.
  explicit ConnectProxy(std::set<std::string> names, int port = 0) : names_(std::move(names)), to_(port) {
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
  // Shutdown wakes the blocked accept4, which ends loop(). That thread is joined before tunnels_
  // is walked, because until then it may still append to it.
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

  // Reads one byte at a time up to the blank line, so bytes the client sends early for the tunnel
  // stay in the socket.
  void serve(int c) {
    std::string head;
    char ch;
    while (head.size() < 8192 && !head.ends_with("\r\n\r\n") && read(c, &ch, 1) == 1) head += ch;
    // CONNECT host:port HTTP/1.1
    std::string target;
    // For "CONNECT a.test:443 HTTP/1.1" the next space is at 18, so 10 characters, "a.test:443",
    // are taken.
    if (head.starts_with("CONNECT ")) target = head.substr(8, head.find(' ', 8) - 8);
    {
      // Recorded before the name check, so Targets() also lists refused targets, and an empty
      // string for a request that is not CONNECT.
      std::lock_guard lk(mu_);
      targets_.push_back(target);
    }
    size_t colon = target.rfind(':');
    std::string host = colon == std::string::npos ? "" : target.substr(0, colon);
    int port = colon == std::string::npos ? 0 : std::atoi(target.c_str() + colon + 1);
    // The override comes before the port check, so a listed host passes whatever port it asked
    // for.
    if (to_ != 0) port = to_;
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
      // The 200 ms timeout lets an idle tunnel notice stop_.
      if (poll(p, 2, 200) < 0) break;
      bool done = false;
      for (int i = 0; i < 2; i++) {
        if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          ssize_t n = read(p[i].fd, buf, sizeof buf);
          // p[1 - i] is the opposite side. End of stream, an error or a short write on either side
          // ends both directions.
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

}  // namespace tolvane::testing
