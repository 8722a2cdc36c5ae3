// The module's kept connections to the daemon, with the real daemon: many host
// threads signing at once, a forked child that must not speak on its parent's
// connections, a daemon that ends under an open connection, and a key removed
// from the keyring while a session still signs with it. Every signature is
// checked against the key's public half.
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "keyring/pkcs11/cryptoki/pkcs11_3.h"
#include "pkcs11_module_fixtures.h"

namespace tolvane::testing {
namespace {

using std::chrono::milliseconds;

class Host {
 public:
  explicit Host(const std::string& path) {
    lib_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib_ == nullptr) return;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(lib_, "C_GetFunctionList"));
    if (get == nullptr || get(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) f = nullptr;
  }
  ~Host() {
    if (f != nullptr) f->C_Finalize(nullptr);
  }
  // A new session on the first slot and its EC private key; {0, 0} on failure.
  std::pair<CK_SESSION_HANDLE, CK_OBJECT_HANDLE> Open() const {
    CK_SLOT_ID slot = 0;
    CK_ULONG n = 1;
    CK_SESSION_HANDLE s = 0;
    if (f->C_GetSlotList(CK_TRUE, &slot, &n) != CKR_OK || n != 1) return {0, 0};
    if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) return {0, 0};
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE type = CKK_EC;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_KEY_TYPE, &type, sizeof(type)}};
    CK_OBJECT_HANDLE h = 0;
    if (f->C_FindObjectsInit(s, tmpl, 2) != CKR_OK) return {0, 0};
    n = 0;
    f->C_FindObjects(s, &h, 1, &n);
    f->C_FindObjectsFinal(s);
    return {s, n == 1 ? h : 0};
  }
  // C_SignInit (CKM_ECDSA) and C_Sign of `digest`, as hosts sign each one.
  CK_RV Sign(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, const std::string& digest, std::string* sig,
             bool init = true) const {
    CK_MECHANISM mech = {CKM_ECDSA, nullptr, 0};
    if (init) {
      if (CK_RV rv = f->C_SignInit(s, &mech, key); rv != CKR_OK) return rv;
    }
    CK_BYTE out[128];
    CK_ULONG len = sizeof(out);
    std::string d = digest;
    CK_RV rv = f->C_Sign(s, reinterpret_cast<CK_BYTE_PTR>(d.data()), d.size(), out, &len);
    if (rv == CKR_OK && sig != nullptr) sig->assign(reinterpret_cast<char*>(out), len);
    return rv;
  }
  CK_FUNCTION_LIST_PTR f = nullptr;

 private:
  void* lib_ = nullptr;  // kept loaded, as hosts do
};

// Whether the r||s signature `sig` of `digest` verifies under the PEM public key.
bool Verifies(const std::string& pubPEM, const std::string& digest, const std::string& sig) {
  if (sig.size() != 64) return false;
  BIO* bio = BIO_new_mem_buf(pubPEM.data(), static_cast<int>(pubPEM.size()));
  EVP_PKEY* pub = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (pub == nullptr) return false;
  ECDSA_SIG* es = ECDSA_SIG_new();
  auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG_set0(es, BN_bin2bn(p, 32, nullptr), BN_bin2bn(p + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(es, &der);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
  bool ok = derLen > 0 && EVP_PKEY_verify_init(ctx) == 1 &&
            EVP_PKEY_verify(ctx, der, static_cast<size_t>(derLen), reinterpret_cast<const unsigned char*>(digest.data()),
                            digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(der);
  ECDSA_SIG_free(es);
  EVP_PKEY_free(pub);
  return ok;
}

std::string DigestOf(int a, int b) {
  std::string d(32, '\0');
  for (int i = 0; i < 32; ++i) d[i] = static_cast<char>(a * 31 + b * 7 + i);
  return d;
}

// Waits until nothing serves the module's pipe: the killed daemon's
// descriptors, its end of every connection among them, are closed by then
// (its threads may still be ending after the process shows as a zombie).
bool PipeServedByNone(const ModuleInstall& in) {
  for (int i = 0; i < 3000; ++i) {
    if (in.DaemonPid() == 0) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

TEST(ModuleKeptConnection, ManyThreadsSigningAtOnceAllGetTheirOwnValidSignatures) {
  ModuleInstall in;
  in.AddFileKeyring();
  Host h(in.module);
  ASSERT_NE(h.f, nullptr);
  const std::string pub = ReadText(in.dir.File("ec.pub"));
  constexpr int kThreads = 16, kEach = 25;
  std::atomic<int> bad{0}, signed_{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto [s, key] = h.Open();
      if (s == 0 || key == 0) {
        bad++;
        return;
      }
      for (int i = 0; i < kEach; ++i) {
        std::string d = DigestOf(t, i), sig;
        // Each signature must be of this thread's digest: a reply that went to
        // another thread would verify, but not for this data.
        if (h.Sign(s, key, d, &sig) != CKR_OK || !Verifies(pub, d, sig)) {
          bad++;
        } else {
          signed_++;
        }
      }
      h.f->C_CloseSession(s);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(signed_.load(), kThreads * kEach);
}

TEST(ModuleKeptConnection, AForkedChildSignsOnItsOwnAndLeavesTheParentsConnectionAlone) {
  ModuleInstall in;
  in.AddFileKeyring();
  Host h(in.module);
  ASSERT_NE(h.f, nullptr);
  const std::string pub = ReadText(in.dir.File("ec.pub"));
  auto [s, key] = h.Open();
  ASSERT_NE(key, 0u);
  std::string sig;
  // The parent's connection is kept open now.
  ASSERT_EQ(h.Sign(s, key, DigestOf(1, 1), &sig), CKR_OK);
  ASSERT_TRUE(Verifies(pub, DigestOf(1, 1), sig));

  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    // The parent's session is not the child's: were the child to write on the
    // parent's connection, the daemon would take it for the parent. Refused at
    // C_SignInit, also once the child has a connection of its own.
    auto [cs, ckey] = h.Open();
    CK_MECHANISM mech = {CKM_ECDSA, nullptr, 0};
    CK_RV parents = h.f->C_SignInit(s, &mech, key);
    std::string csig;
    CK_RV own = cs != 0 && ckey != 0 ? h.Sign(cs, ckey, DigestOf(3, 3), &csig) : CKR_GENERAL_ERROR;
    int valid = own == CKR_OK && Verifies(pub, DigestOf(3, 3), csig) ? 1 : 0;
    unsigned long out[3] = {parents, own, static_cast<unsigned long>(valid)};
    ssize_t w = ::write(report[1], out, sizeof(out));
    ::_exit(w == sizeof(out) ? 0 : 1);
  }
  ::close(report[1]);
  unsigned long got[3] = {0, 0, 0};
  size_t have = 0;
  while (have < sizeof(got)) {
    ssize_t r = ::read(report[0], reinterpret_cast<char*>(got) + have, sizeof(got) - have);
    if (r <= 0) break;
    have += static_cast<size_t>(r);
  }
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(have, sizeof(got));
  EXPECT_EQ(got[0], CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(got[1], CKR_OK);
  EXPECT_EQ(got[2], 1u);
  // The child's end closed nothing of the parent's.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(h.Sign(s, key, DigestOf(4, i), &sig), CKR_OK);
    EXPECT_TRUE(Verifies(pub, DigestOf(4, i), sig));
  }
}

TEST(ModuleKeptConnection, ADaemonEndingUnderTheConnectionGivesTheSessionErrorThenANewSessionSigns) {
  ModuleInstall in;
  in.AddFileKeyring();
  Host h(in.module);
  ASSERT_NE(h.f, nullptr);
  const std::string pub = ReadText(in.dir.File("ec.pub"));
  auto [s, key] = h.Open();
  ASSERT_NE(key, 0u);
  // Twice, so that the next C_SignInit of this setup could be answered locally.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(h.Sign(s, key, DigestOf(5, i), nullptr), CKR_OK);

  pid_t daemon = in.DaemonPid();
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  ASSERT_TRUE(PipeServedByNone(in));

  // The module learns of the end from its kept connection: the session is
  // gone with its daemon, at C_SignInit as before.
  CK_MECHANISM mech = {CKM_ECDSA, nullptr, 0};
  EXPECT_EQ(h.f->C_SignInit(s, &mech, key), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(h.Sign(s, key, DigestOf(6, 0), nullptr, /*init=*/false), CKR_SESSION_HANDLE_INVALID);
  EXPECT_NE(in.DaemonPid(), daemon);

  auto [s2, key2] = h.Open();
  ASSERT_NE(key2, 0u);
  for (int i = 0; i < 3; ++i) {
    std::string sig;
    ASSERT_EQ(h.Sign(s2, key2, DigestOf(7, i), &sig), CKR_OK);
    EXPECT_TRUE(Verifies(pub, DigestOf(7, i), sig));
  }
}

TEST(ModuleKeptConnection, AKeyRemovedFromTheKeyringNoLongerSignsThroughAnOpenSession) {
  ModuleInstall in;
  in.AddFileKeyring();
  Host h(in.module);
  ASSERT_NE(h.f, nullptr);
  auto [s, key] = h.Open();
  ASSERT_NE(key, 0u);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(h.Sign(s, key, DigestOf(8, i), nullptr), CKR_OK);

  ASSERT_EQ(::unlink((in.keys + "/ec.pem").c_str()), 0);
  // Whether refused at C_SignInit or at C_Sign, no signature comes.
  std::string sig;
  EXPECT_NE(h.Sign(s, key, DigestOf(9, 0), &sig), CKR_OK);
  EXPECT_TRUE(sig.empty());
  EXPECT_NE(h.Sign(s, key, DigestOf(9, 1), &sig, /*init=*/false), CKR_OK);
  EXPECT_TRUE(sig.empty());
}

}  // namespace
}  // namespace tolvane::testing
