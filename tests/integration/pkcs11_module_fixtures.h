// A throw-away installation for the PKCS#11 module's peers: a configuration
// home with a file keyring (RSA and P-256 keys with certificates made by
// openssl) and optionally a PKCS#11 keyring over a SoftHSM2 token, a private
// pipe folder, the built module beside the built program, and the daemon the
// module starts stopped again at the end.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "support/softhsm.h"
#include "support/support.h"

namespace tolvane::testing {

// The pid of the process that serves a Unix socket, or 0.
inline pid_t SocketServerPid(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  pid_t pid = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) pid = cred.pid;
  }
  ::close(fd);
  return pid;
}

// The CKA_ID (hex) that `pkcs11-tool -O` prints for the private key of this label.
inline std::string PrivateKeyID(const std::string& listing, const std::string& label) {
  size_t at = listing.find("Private Key Object");
  while (at != std::string::npos) {
    size_t next = listing.find("Private Key Object", at + 1);
    std::string block = listing.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (block.find("label:      " + label + "\n") != std::string::npos) {
      size_t id = block.find("ID:         ");
      if (id != std::string::npos) return block.substr(id + 12, block.find('\n', id) - id - 12);
    }
    at = next;
  }
  return "";
}

class ModuleInstall {
 public:
  TempDir dir;
  ScopedEnv env;
  std::string home = dir.File("home");
  std::string keys = dir.File("keys");
  std::string run = dir.File("run");
  std::string module = BuiltProgram("src/cmd/tolvane/libtolvane-pkcs11.so");
  std::string rsaID, ecID;  // CKA_ID of the keys, hex
  std::optional<SoftHSM> hsm;

  ModuleInstall() {
    for (const std::string& d : {home, home + "/keyrings", keys, run}) ::mkdir(d.c_str(), 0700);
    env.Set("TOLVANE_HOME", home);
    env.Set("XDG_RUNTIME_DIR", run);
    env.Set("XDG_CONFIG_HOME", dir.File("config"));
  }
  ~ModuleInstall() { StopDaemon(); }

  std::string Socket() const {
    // The module's pipe name: the user's SID and the suffix of the home's real path.
    char suffix[32];
    char real[PATH_MAX];
    std::string name = ::realpath(home.c_str(), real) != nullptr ? std::string(real) : home;
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : name) {
      h ^= c;
      h *= 0x100000001b3ULL;
    }
    std::snprintf(suffix, sizeof(suffix), "-%016llx", static_cast<unsigned long long>(h));
    return run + "/tolvane/tolvane-pkcs11-S-1-22-1-" + std::to_string(::geteuid()) + suffix;
  }

  // The file keyring "files": rsa.pem and ec.pem, each a key and its certificate.
  void AddFileKeyring() {
    for (auto [name, alg] : {std::pair{"rsa", "rsa:2048"}, std::pair{"ec", "ec"}}) {
      std::vector<std::string> argv = {"openssl", "req", "-x509", "-newkey", alg, "-nodes", "-keyout",
                                       dir.File("k.pem"), "-out", dir.File("c.pem"), "-subj",
                                       std::string("/CN=") + name + " test", "-days", "30"};
      if (std::string(name) == "ec") argv.insert(argv.begin() + 5, {"-pkeyopt", "ec_paramgen_curve:P-256"});
      auto r = Run(argv);
      ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
      WriteText(keys + "/" + name + ".pem", ReadText(dir.File("k.pem")) + ReadText(dir.File("c.pem")), 0600);
      auto pub = Run({"openssl", "x509", "-in", dir.File("c.pem"), "-pubkey", "-noout", "-out",
                      dir.File(std::string(name) + ".pub")});
      ASSERT_EQ(pub.ExitCode, 0) << pub.Stderr;
    }
    WriteText(home + "/keyrings/files.json",
              "{\"name\":\"files\",\"type\":\"file\",\"path\":\"" + keys + "\"}", 0600);
  }

  // The PKCS#11 keyring "hsm" over a SoftHSM2 token with one RSA key (CKA_ID 0b).
  void AddTokenKeyring(const std::string& pin) {
    hsm.emplace();
    ASSERT_TRUE(hsm->InitToken("chain", pin));
    ASSERT_TRUE(hsm->GenerateKeyPair("chain", pin, "rsa:2048", "0b", "token rsa"));
    WriteText(home + "/keyrings/hsm.json",
              "{\"name\":\"hsm\",\"type\":\"pkcs11\",\"libraryPath\":\"" + hsm->Module() +
                  "\",\"tokenLabel\":\"chain\",\"password\":\"" + pin + "\"}",
              0600);
  }

  RunResult Tool(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"pkcs11-tool", "--module", module};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv);
  }

  pid_t DaemonPid() const { return SocketServerPid(Socket()); }

  void StopDaemon() {
    for (int i = 0; i < 3; ++i) {
      pid_t pid = DaemonPid();
      if (pid <= 0) return;
      ::kill(pid, SIGTERM);
      // Its listening socket closes with it (a container's init may reap it late).
      for (int j = 0; j < 1000 && DaemonPid() == pid; ++j) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

}  // namespace tolvane::testing
