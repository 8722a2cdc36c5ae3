// The daemon's life as the module sees it: started on demand (detached, in a
// session of its own, with none of the host's descriptors and no zombie left in
// the host), stopping when idle, replaced after a version mismatch, and a pipe
// served by another account refused before anything is written to it.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>

#include "drivers/pkcs11/daemon.h"
#include "keyring/pkcs11/cryptoki/pkcs11_3.h"
#include "pkcs11_module_fixtures.h"
#include "support/status_matchers.h"

using tolvane::testing::IsOk;

namespace tolvane::testing {
namespace {

using std::chrono::milliseconds;

// The module loaded as a host loads it.
class LoadedModule {
 public:
  explicit LoadedModule(const std::string& path) {
    lib_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib_ == nullptr) return;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(lib_, "C_GetFunctionList"));
    if (get != nullptr) get(&f);
  }
  ~LoadedModule() {
    if (f != nullptr) f->C_Finalize(nullptr);
  }
  CK_FUNCTION_LIST_PTR f = nullptr;

 private:
  void* lib_ = nullptr;  // never closed: a host keeps its modules
};

std::vector<std::string> statFields(pid_t pid) {
  std::string line = ReadText("/proc/" + std::to_string(pid) + "/stat");
  size_t close = line.rfind(')');
  std::vector<std::string> out;
  if (close == std::string::npos) return out;
  std::istringstream rest(line.substr(close + 2));
  for (std::string f; rest >> f;) out.push_back(f);
  return out;  // [0] state, [1] ppid, [2] pgrp, [3] session
}

std::vector<pid_t> zombieChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    auto f = statFields(std::stoi(name));
    if (f.size() > 1 && f[0] == "Z" && f[1] == std::to_string(parent)) out.push_back(std::stoi(name));
  }
  return out;
}

TEST(ModuleDaemon, StartedOnDemandDetachedWithNothingOfTheHost) {
  ModuleInstall in;
  in.AddFileKeyring();
  ASSERT_EQ(in.DaemonPid(), 0);
  // A descriptor the host left without close-on-exec.
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);
  struct stat leakStat {};
  ASSERT_EQ(::fstat(leak[0], &leakStat), 0);

  LoadedModule m(in.module);
  ASSERT_NE(m.f, nullptr);
  ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
  CK_ULONG n = 0;
  ASSERT_EQ(m.f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 1u);

  pid_t daemon = in.DaemonPid();
  ASSERT_GT(daemon, 0);
  EXPECT_NE(daemon, ::getpid());
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(daemon) + "/exe", ec),
            BuiltProgram("src/cmd/tolvane/tolvane"));
  auto f = statFields(daemon);
  ASSERT_GE(f.size(), 4u);
  EXPECT_NE(f[1], std::to_string(::getpid())) << "the daemon is not the host's child";
  EXPECT_NE(f[3], statFields(::getpid())[3]) << "the daemon has a session of its own";
  EXPECT_TRUE(zombieChildrenOf(::getpid()).empty());

  std::string pipeLink = "pipe:[" + std::to_string(leakStat.st_ino) + "]";
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(daemon) + "/fd")) {
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    EXPECT_NE(target, pipeLink) << "the host's descriptor reached the daemon as " << e.path();
    int fd = std::stoi(e.path().filename().string());
    if (fd <= 2) {
      EXPECT_EQ(target, "/dev/null") << fd;
    }
  }
  ::close(leak[0]);
  ::close(leak[1]);
}

TEST(ModuleDaemon, StopsAfterItsIdleTime) {
  ModuleInstall in;
  in.AddFileKeyring();
  auto start = std::chrono::steady_clock::now();
  RunOptions o;
  o.Timeout = milliseconds(20000);
  auto r = testing::Run({BuiltProgram("src/cmd/tolvane/tolvane"), "pkcs11", "daemon", "--idle", "1s"}, o);
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_FALSE(r.TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_THAT(ReadText(in.home + "/trace.jsonl"), ::testing::HasSubstr("pkcs11-daemon:idle-shutdown"));
}

TEST(ModuleDaemon, AnotherVersionServesOnceAndADaemonOfOursTakesOver) {
  ModuleInstall in;
  in.AddFileKeyring();
  ::mkdir((in.run + "/tolvane").c_str(), 0700);
  std::string saved = drivers::pkcs11::DaemonVersion;
  drivers::pkcs11::DaemonVersion = "0.0.1-older";
  drivers::pkcs11::DaemonOptions opts;
  opts.SocketPath = in.Socket();
  std::atomic<bool> oldDone{false};
  std::thread old([&] {
    auto st = drivers::pkcs11::RunDaemon(base::Context::Background(), base::Duration::zero(), opts);
    EXPECT_THAT(st, IsOk());
    oldDone = true;
  });
  for (int i = 0; i < 3000 && in.DaemonPid() != ::getpid(); ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(in.DaemonPid(), ::getpid());

  LoadedModule m(in.module);
  ASSERT_NE(m.f, nullptr);
  EXPECT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
  old.join();
  drivers::pkcs11::DaemonVersion = saved;
  EXPECT_TRUE(oldDone);
  pid_t now = in.DaemonPid();
  EXPECT_GT(now, 0);
  EXPECT_NE(now, ::getpid()) << "the module started a daemon of its own installation";
  CK_ULONG n = 0;
  EXPECT_EQ(m.f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 1u);
  EXPECT_THAT(ReadText(in.home + "/trace.jsonl"), ::testing::HasSubstr("pkcs11-daemon:restart-version"));
}

// A listener of another uid at the module's pipe (setpriv drops to nobody
// before it listens, and the kernel records the listener's credentials then).
TEST(ModuleDaemon, AnotherUsersServerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve a pipe as another uid";
  std::string setpriv = RequireProgram("setpriv", "util-linux");
  // The system's interpreter: one under root's home is out of nobody's reach.
  std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : RequireProgram("python3", "python3");
  if (setpriv.empty() || python.empty()) return;
  ModuleInstall in;
  in.AddFileKeyring();
  ::mkdir((in.run + "/tolvane").c_str(), 0700);
  // A copy of the module with no program beside it, so nothing is started in
  // place of the fake.
  std::string lone = in.dir.File("lone");
  ::mkdir(lone.c_str(), 0755);
  std::filesystem::copy_file(in.module, lone + "/libtolvane-pkcs11.so");

  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", in.Socket().c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const char* script =
      "import socket,sys\n"
      "s=socket.socket(fileno=3)\n"
      "s.listen(4)\n"
      "print('L',flush=True)\n"
      "while True:\n"
      "  c,_=s.accept()\n"
      "  c.settimeout(2)\n"
      "  try:\n"
      "    d=c.recv(100)\n"
      "  except Exception:\n"
      "    d=b''\n"
      "  print('W' if d else 'N',flush=True)\n"
      "  c.close()\n";
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(sock, 3);
    ::dup2(out[1], 1);
    ::execl(setpriv.c_str(), setpriv.c_str(), "--reuid=65534", "--regid=65534", "--clear-groups", python.c_str(), "-c",
            script, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(sock);
  char ready = 0;
  ASSERT_EQ(::read(out[0], &ready, 1), 1);
  ASSERT_EQ(ready, 'L');
  EXPECT_EQ(SocketServerPid(in.Socket()), child);

  LoadedModule m(lone + "/libtolvane-pkcs11.so");
  ASSERT_NE(m.f, nullptr);
  EXPECT_EQ(m.f->C_Initialize(nullptr), CKR_DEVICE_ERROR);
  // The listener's word on the first connection, however late it comes.
  std::string seen;
  char c;
  pollfd pfd{out[0], POLLIN, 0};
  while (seen.find_first_of("NW") == std::string::npos && ::poll(&pfd, 1, 30000) == 1 &&
         ::read(out[0], &c, 1) == 1) {
    seen += c;
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  while (::read(out[0], &c, 1) == 1) seen += c;
  ::close(out[0]);
  EXPECT_EQ(seen.find('W'), std::string::npos) << "the module wrote to another user's server: " << seen;
  EXPECT_NE(seen.find('N'), std::string::npos) << "the module never connected: " << seen;
}

}  // namespace
}  // namespace tolvane::testing
