// A scripted PKCS#11 daemon for the module's tests: it listens where the module
// looks (a per-test XDG_RUNTIME_DIR and TOLVANE_HOME), records every request
// line and answers each through a test-given function, one line after another
// on a connection until the module closes it (or, with CloseAfterReply, closing
// each connection after its first reply, as a daemon dropping idle ones does).
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/pipesec/pipesec.h"
#include "pkcs11module/module.h"
#include "platform/pipe.h"
#include "support/support.h"

namespace tolvane::pkcs11module {

class FakeDaemon {
 public:
  using Answer = std::function<std::string(const std::string& line)>;

  testing::TempDir run;
  testing::ScopedEnv env;
  std::string sock;

  FakeDaemon() {
    env.Set("XDG_RUNTIME_DIR", run.path());
    env.Set("TOLVANE_HOME", run.path() + "/home");
    ::mkdir((run.path() + "/tolvane").c_str(), 0700);
    char path[512];
    resolve_sock_path(path, sizeof(path));
    sock = path;
  }
  ~FakeDaemon() { Stop(); }

  // Serves until Stop; `answer` gets each line without its line feed.
  void Serve(Answer answer) {
    answer_ = std::move(answer);
    auto ln = platform::PipeListener::ListenAt(sock);
    if (!ln) throw std::runtime_error(ln.error().Message());
    ln_ = std::make_unique<platform::PipeListener>(std::move(*ln));
    thread_ = std::thread([this] {
      for (;;) {
        auto conn = ln_->Accept();
        if (!conn) return;
        busy_++;
        std::thread([this, c = std::move(*conn)]() mutable {
          struct Done {
            std::atomic<int>& n;
            ~Done() { n--; }
          } done{busy_};
          conns_++;
          {
            std::lock_guard g(mu_);
            open_.insert(c.Fd());
          }
          struct Forget {
            FakeDaemon* d;
            int fd;
            ~Forget() {
              std::lock_guard g(d->mu_);
              d->open_.erase(fd);
            }
          } forget{this, c.Fd()};
          for (;;) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            auto line = internal::pipesec::ReadLineBy(c, deadline);
            if (!line) return;
            {
              std::lock_guard g(mu_);
              lines_.push_back(*line);
            }
            std::string reply = answer_(*line);
            if (reply.empty()) return;  // no reply: the connection closes
            if (!internal::pipesec::WriteBy(c, reply + "\n", deadline) || CloseAfterReply) return;
          }
        }).detach();
      }
    });
  }
  void Stop() {
    if (ln_) ln_->Shutdown();
    {
      // Kept connections end too: their threads see the end at once.
      std::lock_guard g(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
    while (busy_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ln_.reset();
  }

  // Connections accepted so far.
  int Connections() const { return conns_.load(); }
  std::atomic<bool> CloseAfterReply{false};

  std::vector<std::string> Lines() {
    std::lock_guard g(mu_);
    return lines_;
  }
  void ClearLines() {
    std::lock_guard g(mu_);
    lines_.clear();
  }
  // The lines whose op is `op`.
  std::vector<std::string> Ops(const std::string& op) {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.starts_with("{\"op\":\"" + op + "\"")) out.push_back(l);
    }
    return out;
  }

 private:
  Answer answer_;
  std::unique_ptr<platform::PipeListener> ln_;
  std::thread thread_;
  std::atomic<int> busy_{0};
  std::atomic<int> conns_{0};
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::set<int> open_;
};

}  // namespace tolvane::pkcs11module
