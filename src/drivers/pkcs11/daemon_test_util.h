// A PKCS#11 daemon for tests: RunDaemon over keyring files of a throw-away home,
// each built into a probe around the driver's fake keyring, served at a socket
// of a temporary folder on a thread of its own; and a raw client of its pipe.
#pragma once

#include <condition_variable>
#include <set>

#include "drivers/pkcs11/daemon.h"
#include "drivers/pkcs11/fake_test.h"
#include "internal/pipesec/pipesec.h"
#include "support/support.h"

namespace tolvane::drivers::pkcs11 {

// Forwards to a FakeProvider; records the caller of each signature and its
// closing, and can hold a signature until its context ends.
class Probe final : public keyring::Provider {
 public:
  std::shared_ptr<FakeProvider> fake = std::make_shared<FakeProvider>();
  std::atomic<int> closed{0};
  std::atomic<bool> slowSign{false};
  std::atomic<bool> signCancelled{false};
  std::mutex mu;
  std::optional<keyring::CallerInfo> caller;

  keyring::Capabilities Capabilities() override { return fake->Capabilities(); }
  base::Status Close() override {
    closed++;
    return {};
  }
  base::Result<base::Bytes> Decrypt(const base::Context& ctx, const keyring::CryptokiObjectRef& ref, base::ByteSpan ct,
                                    const keyring::DecryptOpts& o) override {
    return fake->Decrypt(ctx, ref, ct, o);
  }
  base::Status DeleteObject(const base::Context& ctx, const keyring::CryptokiObjectRef& r) override {
    return fake->DeleteObject(ctx, r);
  }
  base::Result<base::Bytes> DeriveKey(const base::Context& ctx, const keyring::CryptokiObjectRef& r,
                                      const crypto::PublicKey& k, const keyring::DeriveOpts& o) override {
    return fake->DeriveKey(ctx, r, k, o);
  }
  base::Result<keyring::CryptokiObject> GenerateKey(const base::Context& ctx, const keyring::GenerateKeyOpts& o) override {
    return fake->GenerateKey(ctx, o);
  }
  base::Result<keyring::CryptokiObject> GetObject(const base::Context& ctx, const keyring::CryptokiObjectRef& r) override {
    return fake->GetObject(ctx, r);
  }
  base::Result<keyring::CryptokiObject> ImportKey(const base::Context& ctx, const keyring::ImportKeyOpts& o) override {
    return fake->ImportKey(ctx, o);
  }
  base::Result<std::vector<keyring::CryptokiObject>> ListObjects(const base::Context& ctx) override {
    return fake->ListObjects(ctx);
  }
  std::string Name() override { return fake->Name(); }
  base::Result<base::Bytes> Sign(const base::Context& ctx, const keyring::CryptokiObjectRef& ref, base::ByteSpan data,
                                 const keyring::SignOpts& o) override {
    {
      std::lock_guard g(mu);
      caller = keyring::CallerInfoFromContext(ctx);
    }
    if (slowSign) {
      // A remote signature that takes its time: it stops when the request's context ends.
      for (int i = 0; i < 1000 && !ctx.Done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (ctx.Done()) {
        signCancelled = true;
        return base::Fail(*ctx.Err());
      }
    }
    return fake->Sign(ctx, ref, data, o);
  }
  bool Supports(const keyring::Feature& f) override { return fake->Supports(f); }
  base::Status Verify(const base::Context& ctx, const keyring::CryptokiObjectRef& ref, base::ByteSpan data,
                      base::ByteSpan sig, const keyring::SignOpts& o) override {
    return fake->Verify(ctx, ref, data, sig, o);
  }
};

// Writes keyring files into the home: one per name, in list order.
inline void writeKeyringFiles(const std::string& home, const std::vector<std::string>& names) {
  std::string dir = home + "/keyrings";
  ::mkdir(dir.c_str(), 0700);
  for (size_t i = 0; i < names.size(); ++i) {
    char file[32];
    std::snprintf(file, sizeof(file), "%02zu", i);
    testing::WriteText(dir + "/" + file + "-" + names[i] + ".json",
                       "{\"name\":\"" + names[i] + "\",\"type\":\"file\",\"path\":\"" + home + "/k-" + names[i] + "\"}",
                       0600);
  }
}

class TestDaemon {
 public:
  testing::ScopedHome home;
  testing::TempDir run;
  std::string sock = run.File("p11.sock");
  std::map<std::string, std::shared_ptr<Probe>> probes;
  std::set<std::string> failing;  // keyrings whose build fails
  DaemonOptions opts;
  std::atomic<bool> done{false};
  base::Status result;

  TestDaemon() {
    opts.SocketPath = sock;
    opts.Build = [this](const config::KeyringConfig& cfg) -> base::Result<std::shared_ptr<keyring::Provider>> {
      if (failing.count(cfg.Name)) return base::Fail("build failed");
      auto p = std::make_shared<Probe>();
      p->fake->objects = objects;
      probes[cfg.Name] = p;
      return std::shared_ptr<keyring::Provider>(p);
    };
  }
  ~TestDaemon() { Stop(); }

  std::vector<keyring::CryptokiObject> objects;

  // Starts serving the keyrings and waits until the socket answers.
  void Start(const std::vector<std::string>& names, base::Duration idle = base::Duration::zero()) {
    writeKeyringFiles(home.path(), names);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx, idle] {
      result = RunDaemon(ctx, idle, opts);
      done = true;
    });
    for (int i = 0; i < 6000 && !done; ++i) {  // a minute: a busy machine starts it slowly
      if (platform::DialPath(sock, std::chrono::milliseconds(0))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void Stop() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
  }
  // Waits for RunDaemon to return by itself.
  bool WaitDone(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done && thread_.joinable()) thread_.join();
    return done;
  }

  // One raw exchange; "" when the connection gave no line.
  // With `endInput` the writing half is closed after the line.
  std::string Raw(const std::string& line, bool endInput = false) const {
    auto conn = platform::DialPath(sock, std::chrono::milliseconds(1000));
    if (!conn) return "<no pipe>";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    if (!internal::pipesec::WriteBy(*conn, line, deadline)) return "<write failed>";
    if (endInput) (void)conn->CloseWrite();
    auto reply = internal::pipesec::ReadLineBy(*conn, deadline, internal::pipesec::kMaxLineBytes, true);
    return reply ? *reply : "";
  }

 private:
  std::function<void()> cancel_;
  std::thread thread_;
};

}  // namespace tolvane::drivers::pkcs11
