// ksp daemon: serves the keyrings' signing keys to the key storage provider
// library on the per-user pipe until it is idle, interrupted or outdated.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "cli/core/cli.h"
#include "cmd/tolvane/cli/parts.h"
#include "drivers/ksp/ksp.h"
#include "version/version.h"

namespace tolvane::cli {

namespace ksp = drivers::ksp;

namespace {

// The daemon command's flag values in a run.
struct KspDaemonOptions {
  std::vector<std::string> kspDaemonKeyrings;
  base::Duration kspDaemonIdle{0};
};
KspDaemonOptions& kspDaemonOpts(CliRun& run) { return run.group<KspDaemonOptions>(); }

class durationValue : public command::Value {
 public:
  explicit durationValue(base::Duration* t) : t_(t) {}
  base::Status Set(std::string_view text) override {
    auto d = base::ParseDuration(text);
    if (!d) return base::Fail(d.error());
    *t_ = *d;
    return {};
  }
  std::string String() const override { return base::FormatDuration(*t_); }
  std::string_view Type() const override { return "duration"; }

 private:
  base::Duration* t_;
};

// Ends a context when the process is interrupted (Ctrl+C). A second interrupt
// gets the default action again, so a daemon waiting for slow requests can
// still be stopped at once.
class InterruptWatch {
 public:
  explicit InterruptWatch(std::function<void()> cancel) {
    sigFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (sigFd_ < 0 || stopFd_ < 0) return;
    signalFd().store(sigFd_);
    struct sigaction sa {};
    sa.sa_handler = [](int) {
      uint64_t one = 1;
      int fd = signalFd().load();
      if (fd >= 0) {
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof(one));
      }
    };
    sigemptyset(&sa.sa_mask);
    installed_ = ::sigaction(SIGINT, &sa, &old_) == 0;
    watcher_ = std::thread([this, cancel = std::move(cancel)] {
      pollfd fds[2] = {{sigFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      for (;;) {
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        if (fds[0].revents) {
          restore();
          cancel();
          return;
        }
      }
    });
  }
  ~InterruptWatch() {
    if (watcher_.joinable()) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof(one));
      watcher_.join();
    }
    restore();
    signalFd().store(-1);
    if (sigFd_ >= 0) ::close(sigFd_);
    if (stopFd_ >= 0) ::close(stopFd_);
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  // One per process, as the signal disposition is: the handler has no run to ask.
  static std::atomic<int>& signalFd() {
    static std::atomic<int> fd{-1};
    return fd;
  }
  void restore() {
    if (installed_.exchange(false)) ::sigaction(SIGINT, &old_, nullptr);
  }

  int sigFd_ = -1;
  int stopFd_ = -1;
  struct sigaction old_ {};
  std::atomic<bool> installed_{false};
  std::thread watcher_;
};

}  // namespace

base::Status runKspDaemon(Command& cmd, const std::vector<std::string>&) {
  CliRun& run = runOf(cmd);
  std::vector<std::string> keyrings = kspDaemonOpts(run).kspDaemonKeyrings;
  if (keyrings.empty()) {
    auto exposed = ksp::ExposedKeyringNames();
    if (!exposed) return base::Fail(exposed.error());
    keyrings = std::move(*exposed);
  }
  if (keyrings.empty()) {
    return base::Fail("no keyrings have exposed certificates (run: tolvane ksp install --keyring <name>)");
  }

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto daemon = ksp::NewDaemon(keyrings, kspDaemonOpts(run).kspDaemonIdle);
  printSuccess(run, "KSP daemon serving keyring(s): [" + base::JoinStrings(keyrings, " ") + "]");
  base::Status st;
  {
    InterruptWatch watch(cancel);
    st = daemon->Run(ctx);
    daemon->Close();
  }
  cancel();
  return st;
}

void kspDaemonCommands(CliRun& run, Command& root) {
  if (ksp::DaemonVersion.empty()) ksp::DaemonVersion = std::string(version::Version);
  // The rest of the group joins this record.
  Command* group = root.FindChild("ksp");
  if (!group) {
    group = &root.AddCommand("ksp", "Configure the Windows CNG Key Storage Provider driver");
    group->Aliases = {"csp"};
    group->GroupID = "drivers";
  }
  auto& daemon = group->AddCommand("daemon", "Run the KSP signing daemon (internal)");
  daemon.Hidden = true;
  daemon.Flags().StringSlice("keyring", 0, &kspDaemonOpts(run).kspDaemonKeyrings, "keyring to expose (default: all with exposed certs)");
  daemon.Flags().Var(std::make_unique<durationValue>(&kspDaemonOpts(run).kspDaemonIdle), "idle", 0,
                     "exit after this long with no connections (0 = never)");
  daemon.Run = runKspDaemon;
}

}  // namespace tolvane::cli
