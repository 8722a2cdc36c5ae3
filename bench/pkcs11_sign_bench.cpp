// C_Sign round trips through the PKCS#11 module: module -> daemon (started on
// demand) -> file keyring, ECDSA P-256, against the same signature made by
// OpenSSL in this process. Prints, from one run, the one-thread median and p99
// latency of each with their ratio, and the signatures per second through the
// module with 1 and with 16 threads (each thread its own session).
//
//   pkcs11_sign_bench --module <libtolvane-pkcs11.so> [--count 2000] [--threads 16]
#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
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

struct Stats {
  double median = 0, p99 = 0;
};

Stats statsOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return Stats{v[v.size() / 2], v[v.size() * 99 / 100]};
}

// A session of its own with a signing operation on the bench key set up; 0 on failure.
CK_SESSION_HANDLE signingSession(CK_FUNCTION_LIST_PTR f) {
  CK_SESSION_HANDLE s = 0;
  if (f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) return 0;
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)}};
  CK_OBJECT_HANDLE h = 0;
  CK_ULONG n = 0;
  if (f->C_FindObjectsInit(s, t, 1) != CKR_OK || f->C_FindObjects(s, &h, 1, &n) != CKR_OK || n != 1) return 0;
  f->C_FindObjectsFinal(s);
  CK_MECHANISM mech{CKM_ECDSA, nullptr, 0};
  if (f->C_SignInit(s, &mech, h) != CKR_OK) return 0;
  return s;
}

// One C_SignInit and C_Sign pair on `s`, as a host signs each digest; false on failure.
bool signOnce(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, const unsigned char* digest,
              unsigned char* sig, CK_ULONG* len) {
  CK_MECHANISM mech{CKM_ECDSA, nullptr, 0};
  if (f->C_SignInit(s, &mech, h) != CKR_OK) return false;
  return f->C_Sign(s, const_cast<unsigned char*>(digest), 32, sig, len) == CKR_OK && *len == 64;
}

CK_OBJECT_HANDLE keyOf(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s) {
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)}};
  CK_OBJECT_HANDLE h = 0;
  CK_ULONG n = 0;
  if (f->C_FindObjectsInit(s, t, 1) != CKR_OK || f->C_FindObjects(s, &h, 1, &n) != CKR_OK || n != 1) return 0;
  f->C_FindObjectsFinal(s);
  return h;
}

// Signatures per second of `threads` threads, each with its own session, each
// signing `each` digests (C_SignInit and C_Sign per signature).
double throughput(CK_FUNCTION_LIST_PTR f, int threads, int each, bool* ok) {
  std::vector<CK_SESSION_HANDLE> sessions(threads);
  std::vector<CK_OBJECT_HANDLE> keys(threads);
  for (int i = 0; i < threads; ++i) {
    sessions[i] = signingSession(f);
    keys[i] = sessions[i] != 0 ? keyOf(f, sessions[i]) : 0;
    if (keys[i] == 0) {
      *ok = false;
      return 0;
    }
  }
  std::vector<int> good(threads, 1);
  std::vector<std::thread> pool;
  auto t0 = Clock::now();
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      unsigned char digest[32];
      for (int j = 0; j < 32; ++j) digest[j] = static_cast<unsigned char>(i + j);
      for (int k = 0; k < each; ++k) {
        unsigned char sig[128];
        CK_ULONG len = sizeof(sig);
        if (!signOnce(f, sessions[i], keys[i], digest, sig, &len)) {
          good[i] = 0;
          return;
        }
      }
    });
  }
  for (auto& t : pool) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  for (int i = 0; i < threads; ++i) {
    f->C_CloseSession(sessions[i]);
    if (good[i] == 0) *ok = false;
  }
  return static_cast<double>(threads) * each / secs;
}

}  // namespace

int main(int argc, char** argv) {
  std::string module;
  int count = 2000, threads = 16;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--module") module = argv[i + 1];
    if (a == "--count") count = std::atoi(argv[i + 1]);
    if (a == "--threads") threads = std::atoi(argv[i + 1]);
  }
  if (module.empty() || count <= 0 || threads <= 0) return fail("usage: --module <path> [--count N] [--threads N]");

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
  // A key file written moments ago is checked against its content on every
  // use, until its time stamps are old enough to tell a change: measure a key
  // at rest, as a key in use is.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  writeFile(home + "/keyrings/bench.json", "{\"name\":\"bench\",\"type\":\"file\",\"path\":\"" + keys + "\"}", 0600);

  void* lib = ::dlopen(module.c_str(), RTLD_NOW);
  if (lib == nullptr) return fail(::dlerror());
  auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(lib, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR f = nullptr;
  if (get == nullptr || get(&f) != CKR_OK) return fail("C_GetFunctionList");
  auto t0 = Clock::now();
  if (f->C_Initialize(nullptr) != CKR_OK) return fail("C_Initialize (is tolvane beside the module?)");
  double startMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  CK_SESSION_HANDLE s = signingSession(f);
  CK_OBJECT_HANDLE h = s != 0 ? keyOf(f, s) : 0;
  if (h == 0) return fail("no signing session on the bench key");

  unsigned char digest[32];
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<unsigned char>(i * 7);

  // The first signature must verify: a fast wrong answer is no answer.
  {
    unsigned char sig[128];
    CK_ULONG len = sizeof(sig);
    if (!signOnce(f, s, h, digest, sig, &len)) return fail("C_Sign");
    ECDSA_SIG* es = ECDSA_SIG_new();
    ECDSA_SIG_set0(es, BN_bin2bn(sig, 32, nullptr), BN_bin2bn(sig + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int derLen = i2d_ECDSA_SIG(es, &der);
    EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(key, nullptr);
    bool valid = derLen > 0 && EVP_PKEY_verify_init(vctx) == 1 &&
                 EVP_PKEY_verify(vctx, der, static_cast<size_t>(derLen), digest, sizeof(digest)) == 1;
    EVP_PKEY_CTX_free(vctx);
    OPENSSL_free(der);
    ECDSA_SIG_free(es);
    if (!valid) return fail("the module's signature does not verify");
  }

  // One thread: a C_SignInit and C_Sign pair per signature, the way hosts sign.
  // A quarter as many first, unmeasured, on both sides: a host signing in a
  // loop, not the first calls of a cold process.
  for (int i = 0; i < count / 4; ++i) {
    unsigned char sig[128];
    CK_ULONG len = sizeof(sig);
    if (!signOnce(f, s, h, digest, sig, &len)) return fail("C_Sign");
  }
  std::vector<double> lat;
  lat.reserve(count);
  for (int i = 0; i < count; ++i) {
    unsigned char sig[128];
    CK_ULONG len = sizeof(sig);
    auto c0 = Clock::now();
    if (!signOnce(f, s, h, digest, sig, &len)) return fail("C_Sign");
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - c0).count());
  }
  std::vector<double> olat;
  olat.reserve(count);
  for (int i = -count / 4; i < count; ++i) {
    auto c0 = Clock::now();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    unsigned char sig[128];
    size_t len = sizeof(sig);
    if (EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_sign(ctx, sig, &len, digest, sizeof(digest)) != 1) {
      return fail("openssl sign");
    }
    EVP_PKEY_CTX_free(ctx);
    if (i >= 0) olat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - c0).count());
  }
  f->C_CloseSession(s);

  bool ok = true;
  double one = throughput(f, 1, count, &ok);
  double many = throughput(f, threads, std::max(count / 4, 50), &ok);
  if (!ok) return fail("a thread's C_Sign failed");

  f->C_Finalize(nullptr);
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  Stats m = statsOf(lat), o = statsOf(olat);
  std::printf("daemon start and init: %.1f ms\n", startMs);
  std::printf("C_SignInit + C_Sign through module and daemon: median %.1f us, p99 %.1f us (%d calls)\n", m.median,
              m.p99, count);
  std::printf("OpenSSL in process:                            median %.1f us, p99 %.1f us\n", o.median, o.p99);
  std::printf("ratio of medians: %.2f; peak resident memory of the host: %ld KiB\n", m.median / o.median,
              ru.ru_maxrss);
  std::printf("signatures/s through the module: %.0f with 1 thread, %.0f with %d threads\n", one, many, threads);
  bool met = m.median <= 100.0;
  std::printf("goal of a median of at most 100 us: %s\n", met ? "met" : "NOT met");
  EVP_PKEY_free(key);
  stopDaemon(run);
  std::string cmd = "rm -rf '" + dir + "'";
  (void)!std::system(cmd.c_str());
  return 0;
}
