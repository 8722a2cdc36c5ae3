// What a host's handles name when things change under it: after the daemon is
// killed and started anew by another host, the old handles fail with the
// session (or key) error and never reach the other host's session or keys;
// and a mechanism used with a key of another type is refused.
#include <dlfcn.h>
#include <malloc.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "keyring/pkcs11/cryptoki/pkcs11_3.h"
#include "pkcs11_module_fixtures.h"

namespace tolvane::testing {
namespace {

std::map<std::string, std::string> steps(const std::string& out) {
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  for (std::string name, value; in >> name >> value;) m[name] = value;
  return m;
}

std::string hex(CK_RV rv) {
  std::ostringstream o;
  o << "0x" << std::hex << rv;
  return o.str();
}

TEST(ModuleRestart, OldHandlesFailAndTheOtherHostIsUntouched) {
  ModuleInstall in;
  in.AddFileKeyring();
  auto r = tolvane::testing::Run({BuiltProgram("tests/integration/pkcs11_restart_host"), in.module, in.Socket()});
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  auto s = steps(r.Stdout);
  EXPECT_EQ(s["first-sign"], hex(CKR_OK)) << r.Stdout;
  EXPECT_EQ(s["kill-daemon"], hex(CKR_OK)) << r.Stdout;
  EXPECT_EQ(s["second-sign"], hex(CKR_OK)) << r.Stdout;
  // The old session is gone with its daemon: the host learns to reopen.
  EXPECT_EQ(s["old-session-sign-init"], hex(CKR_SESSION_HANDLE_INVALID)) << r.Stdout;
  EXPECT_EQ(s["old-session-get-attribute"], hex(CKR_SESSION_HANDLE_INVALID)) << r.Stdout;
  // The other host's session is not this host's, even by its number.
  EXPECT_EQ(s["foreign-session-sign-init"], hex(CKR_SESSION_HANDLE_INVALID)) << r.Stdout;
  EXPECT_EQ(s["foreign-session-close"], hex(CKR_SESSION_HANDLE_INVALID)) << r.Stdout;
  EXPECT_EQ(s["reopen"], hex(CKR_OK)) << r.Stdout;
  EXPECT_EQ(s["old-key-sign-init"], hex(CKR_KEY_HANDLE_INVALID)) << r.Stdout;
  EXPECT_EQ(s["old-object-get-attribute"], hex(CKR_OBJECT_HANDLE_INVALID)) << r.Stdout;
  EXPECT_EQ(s["new-session-sign"], hex(CKR_OK)) << r.Stdout;
  EXPECT_EQ(s["second-sign-again"], hex(CKR_OK)) << r.Stdout;
  EXPECT_EQ(s["second-signature-length"], "64") << r.Stdout;  // P-256 r||s: still the EC key
}

class Module {
 public:
  explicit Module(const std::string& path) {
    lib_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib_ == nullptr) return;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(lib_, "C_GetFunctionList"));
    if (get != nullptr) get(&f);
  }
  ~Module() {
    if (f != nullptr) f->C_Finalize(nullptr);
  }
  CK_OBJECT_HANDLE Find(CK_SESSION_HANDLE s, CK_KEY_TYPE type) {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_KEY_TYPE, &type, sizeof(type)}};
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG n = 0;
    if (f->C_FindObjectsInit(s, tmpl, 2) != CKR_OK) return 0;
    f->C_FindObjects(s, &h, 1, &n);
    f->C_FindObjectsFinal(s);
    return n == 1 ? h : 0;
  }
  CK_FUNCTION_LIST_PTR f = nullptr;

 private:
  void* lib_ = nullptr;  // kept loaded, as hosts do
};

TEST(ModuleRestart, MechanismMustFitTheKeyType) {
  ModuleInstall in;
  in.AddFileKeyring();
  Module m(in.module);
  ASSERT_NE(m.f, nullptr);
  ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
  CK_SLOT_ID slot = 0;
  CK_ULONG n = 1;
  ASSERT_EQ(m.f->C_GetSlotList(CK_TRUE, &slot, &n), CKR_OK);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(m.f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  std::map<CK_KEY_TYPE, CK_OBJECT_HANDLE> key = {{CKK_RSA, m.Find(s, CKK_RSA)}, {CKK_EC, m.Find(s, CKK_EC)}};
  ASSERT_NE(key[CKK_RSA], 0u);
  ASSERT_NE(key[CKK_EC], 0u);

  struct Case {
    CK_MECHANISM_TYPE mech;
    CK_KEY_TYPE key;
    CK_RV want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {CKM_SHA256_RSA_PKCS, CKK_RSA, CKR_OK},
           {CKM_SHA256_RSA_PKCS, CKK_EC, CKR_KEY_TYPE_INCONSISTENT},
           {CKM_RSA_PKCS, CKK_EC, CKR_KEY_TYPE_INCONSISTENT},
           {CKM_SHA512_RSA_PKCS, CKK_EC, CKR_KEY_TYPE_INCONSISTENT},
           {CKM_ECDSA_SHA256, CKK_EC, CKR_OK},
           {CKM_ECDSA_SHA256, CKK_RSA, CKR_KEY_TYPE_INCONSISTENT},
           {CKM_ECDSA, CKK_RSA, CKR_KEY_TYPE_INCONSISTENT},
           {CKM_EDDSA, CKK_EC, CKR_KEY_TYPE_INCONSISTENT},
           {CKM_EDDSA, CKK_RSA, CKR_KEY_TYPE_INCONSISTENT},
           {CKM_ML_DSA, CKK_RSA, CKR_KEY_TYPE_INCONSISTENT},
       }) {
    CK_MECHANISM mech = {c.mech, nullptr, 0};
    EXPECT_EQ(m.f->C_SignInit(s, &mech, key[c.key]), c.want) << std::hex << c.mech << " key " << c.key;
    EXPECT_EQ(m.f->C_VerifyInit(s, &mech, key[c.key]), c.want) << std::hex << c.mech << " key " << c.key;
  }
  // A refused C_SignInit leaves no operation behind to sign with.
  CK_MECHANISM bad = {CKM_ECDSA_SHA256, nullptr, 0};
  CK_MECHANISM good = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(m.f->C_SignInit(s, &good, key[CKK_RSA]), CKR_OK);
  ASSERT_EQ(m.f->C_SignInit(s, &bad, key[CKK_RSA]), CKR_KEY_TYPE_INCONSISTENT);
  CK_BYTE data[] = "x";
  CK_BYTE sig[512];
  CK_ULONG len = sizeof(sig);
  CK_RV rv = m.f->C_Sign(s, data, 1, sig, &len);
  EXPECT_TRUE(rv == CKR_OPERATION_NOT_INITIALIZED || (rv == CKR_OK && len == 256)) << hex(rv);
}

// One session on the first slot, ready to sign with the module's keys.
struct OpenModule {
  explicit OpenModule(const std::string& path) : m(path) {
    if (m.f == nullptr || m.f->C_Initialize(nullptr) != CKR_OK) return;
    CK_SLOT_ID slot = 0;
    CK_ULONG n = 1;
    if (m.f->C_GetSlotList(CK_TRUE, &slot, &n) != CKR_OK || n != 1) return;
    m.f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
  }
  Module m;
  CK_SESSION_HANDLE s = 0;
};

TEST(ModuleRestart, LongDataIsHashedHereOrRefused) {
  ModuleInstall in;
  in.AddFileKeyring();
  OpenModule o(in.module);
  ASSERT_NE(o.s, 0u);
  CK_OBJECT_HANDLE rsa = o.m.Find(o.s, CKK_RSA);
  ASSERT_NE(rsa, 0u);
  // More than any request line carries.
  std::string data(9u << 20, 'x');
  for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i / 4096);
  WriteText(in.dir.File("big"), data);
  CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(o.m.f->C_SignInit(o.s, &mech, rsa), CKR_OK);
  CK_BYTE sig[512];
  CK_ULONG len = sizeof(sig);
  ASSERT_EQ(o.m.f->C_Sign(o.s, reinterpret_cast<CK_BYTE_PTR>(data.data()), data.size(), sig, &len), CKR_OK);
  WriteText(in.dir.File("big.sig"), std::string(reinterpret_cast<char*>(sig), len));
  auto v = tolvane::testing::Run({"openssl", "dgst", "-sha256", "-verify", in.dir.File("rsa.pub"), "-signature", in.dir.File("big.sig"),
                in.dir.File("big")});
  EXPECT_EQ(v.ExitCode, 0) << v.Stdout << v.Stderr;
  EXPECT_THAT(v.Stdout, ::testing::HasSubstr("Verified OK"));

  // A mechanism that does not hash has no digest to send instead.
  CK_MECHANISM raw = {CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(o.m.f->C_SignInit(o.s, &raw, rsa), CKR_OK);
  len = sizeof(sig);
  EXPECT_EQ(o.m.f->C_Sign(o.s, reinterpret_cast<CK_BYTE_PTR>(data.data()), data.size(), sig, &len),
            CKR_DATA_LEN_RANGE);
}

TEST(ModuleRestart, LoadInitializeFinalizeUnloadLeavesNoMemory) {
  ModuleInstall in;
  in.AddFileKeyring();
  auto cycle = [&] {
    void* lib = ::dlopen(in.module.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr);
    CK_FUNCTION_LIST_PTR f = nullptr;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(lib, "C_GetFunctionList"));
    ASSERT_EQ(get(&f), CKR_OK);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    ::dlclose(lib);
  };
  for (int i = 0; i < 3; ++i) cycle();  // the loader's own first-time records
  size_t before = mallinfo2().uordblks;
  constexpr int kCycles = 40;
  for (int i = 0; i < kCycles; ++i) cycle();
  size_t after = mallinfo2().uordblks;
  // The configuration record alone was about 17 kB a cycle.
  EXPECT_LT(after > before ? after - before : 0, size_t{kCycles} * 1024) << before << " -> " << after;
}

TEST(ModuleRestart, ModuleWithoutAProgramBesideItStartsTheOneOnPath) {
  ModuleInstall in;
  in.AddFileKeyring();
  std::string lib = in.dir.File("lib");
  ::mkdir(lib.c_str(), 0700);
  std::string copy = lib + "/libtolvane-pkcs11.so";
  WriteText(copy, ReadText(in.module), 0755);
  std::string bin = BuiltProgram("src/cmd/tolvane");
  const char* path = std::getenv("PATH");
  // A relative entry first: it must not be what is run.
  in.env.Set("PATH", "relative:" + bin + ":" + std::string(path ? path : "/usr/bin:/bin"));
  ASSERT_EQ(in.DaemonPid(), 0);
  OpenModule o(copy);
  EXPECT_NE(o.s, 0u);
  pid_t daemon = in.DaemonPid();
  ASSERT_GT(daemon, 0);
  char exe[4096] = {};
  ASSERT_GT(::readlink(("/proc/" + std::to_string(daemon) + "/exe").c_str(), exe, sizeof(exe) - 1), 0);
  EXPECT_EQ(std::string(exe), bin + "/tolvane");
}

}  // namespace
}  // namespace tolvane::testing
