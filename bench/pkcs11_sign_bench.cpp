// C_Sign round trips through the PKCS#11 module: module -> daemon (started on
// demand) -> file keyring, ECDSA P-256, against the same signature made by
// OpenSSL in this process. Prints the per-call latency of each and the ratio.
//
//   pkcs11_sign_bench --module <libtolvane-pkcs11.so> [--count 1000]
#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "keyring/pkcs11/cryptoki/pkcs11_3.h"

namespace {

using Clock = std::chrono::steady_clock;

int fail(const char* what) {
  std::fprintf(stderr, "pkcs11_sign_bench: %s\n", what);
  return 1;
}

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  ::chmod(path.c_str(), mode);
}

// Stops the daemon the module started: the process that serves its socket.
void stopDaemon(const std::string& run) {
  std::string dir = run + "/tolvane";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind("tolvane-pkcs11-", 0) != 0 || name.find(".lock") != std::string::npos) continue;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/%s", dir.c_str(), name.c_str());
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0) {
      ::kill(cred.pid, SIGTERM);
    }
    ::close(fd);
  }
  ::closedir(d);
}

}  // namespace

int main(int argc, char** argv) {
  std::string module;
  int count = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--module") module = argv[i + 1];
    if (a == "--count") count = std::atoi(argv[i + 1]);
  }
  if (module.empty() || count <= 0) return fail("usage: --module <path> [--count N]");

  char tmpl[] = "/tmp/p11bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return fail("mkdtemp");
  std::string dir = tmpl, home = dir + "/home", keys = dir + "/keys", run = dir + "/run";
  for (const std::string& d : {home, home + "/keyrings", keys, run}) ::mkdir(d.c_str(), 0700);
  ::setenv("TOLVANE_HOME", home.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);

  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return fail("EC key");
  {
    FILE* f = std::fopen((keys + "/bench.pem").c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    ::chmod((keys + "/bench.pem").c_str(), 0600);
  }
  writeFile(home + "/keyrings/bench.json", "{\"name\":\"bench\",\"type\":\"file\",\"path\":\"" + keys + "\"}", 0600);

  void* lib = ::dlopen(module.c_str(), RTLD_NOW);
  if (lib == nullptr) return fail(::dlerror());
  auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(lib, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR f = nullptr;
  if (get == nullptr || get(&f) != CKR_OK) return fail("C_GetFunctionList");
  auto t0 = Clock::now();
  if (f->C_Initialize(nullptr) != CKR_OK) return fail("C_Initialize (is tolvane beside the module?)");
  double startMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  CK_SESSION_HANDLE s = 0;
  if (f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) return fail("C_OpenSession");
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)}};
  CK_OBJECT_HANDLE h = 0;
  CK_ULONG n = 0;
  if (f->C_FindObjectsInit(s, t, 1) != CKR_OK || f->C_FindObjects(s, &h, 1, &n) != CKR_OK || n != 1) {
    return fail("no private key found");
  }
  f->C_FindObjectsFinal(s);
  CK_MECHANISM mech{CKM_ECDSA, nullptr, 0};
  if (f->C_SignInit(s, &mech, h) != CKR_OK) return fail("C_SignInit");

  unsigned char digest[32];
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<unsigned char>(i * 7);
  std::vector<double> lat;
  lat.reserve(count);
  auto m0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    unsigned char sig[128];
    CK_ULONG len = sizeof(sig);
    auto c0 = Clock::now();
    if (f->C_Sign(s, digest, sizeof(digest), sig, &len) != CKR_OK || len != 64) return fail("C_Sign");
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - c0).count());
  }
  double moduleUs = std::chrono::duration<double, std::micro>(Clock::now() - m0).count() / count;

  auto o0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    unsigned char sig[128];
    size_t len = sizeof(sig);
    if (EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_sign(ctx, sig, &len, digest, sizeof(digest)) != 1) {
      return fail("openssl sign");
    }
    EVP_PKEY_CTX_free(ctx);
  }
  double opensslUs = std::chrono::duration<double, std::micro>(Clock::now() - o0).count() / count;

  std::sort(lat.begin(), lat.end());
  f->C_CloseSession(s);
  f->C_Finalize(nullptr);
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("daemon start and init: %.1f ms\n", startMs);
  std::printf("C_Sign through module and daemon: %.1f us per call (median %.1f, p99 %.1f) over %d calls\n", moduleUs,
              lat[lat.size() / 2], lat[lat.size() * 99 / 100], count);
  std::printf("OpenSSL in process:               %.1f us per call\n", opensslUs);
  std::printf("ratio: %.1f; peak resident memory of the host: %ld KiB\n", moduleUs / opensslUs, ru.ru_maxrss);
  std::printf("goal under 2 ms per signature: %s\n", moduleUs < 2000 ? "met" : "NOT met");
  EVP_PKEY_free(key);
  stopDaemon(run);
  std::string cmd = "rm -rf '" + dir + "'";
  (void)!std::system(cmd.c_str());
  return moduleUs < 2000 ? 0 : 1;
}
