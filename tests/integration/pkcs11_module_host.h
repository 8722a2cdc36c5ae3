// The module loaded into the test process as a C host loads it (dlopen,
// C_GetFunctionList, C_Initialize), with the few calls the module's tests make,
// and openssl's verdict on the signatures it returns.
#pragma once

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "keyring/pkcs11/cryptoki/pkcs11_3.h"
#include "support/support.h"

namespace tolvane::testing {

class ModuleHost {
 public:
  CK_FUNCTION_LIST_PTR f = nullptr;

  // Loads and initialises the module; f stays null when that fails.
  explicit ModuleHost(const std::string& module) {
    lib_ = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib_ == nullptr) {
      ADD_FAILURE() << "dlopen: " << ::dlerror();
      return;
    }
    CK_C_GetFunctionList get = nullptr;
    void* sym = ::dlsym(lib_, "C_GetFunctionList");
    std::memcpy(&get, &sym, sizeof(get));
    if (get == nullptr || get(&f) != CKR_OK) {
      ADD_FAILURE() << "C_GetFunctionList";
      f = nullptr;
      return;
    }
    CK_RV rv = f->C_Initialize(nullptr);
    if (rv != CKR_OK) {
      ADD_FAILURE() << "C_Initialize: 0x" << std::hex << rv;
      f = nullptr;
    }
  }
  ~ModuleHost() {
    if (f != nullptr) f->C_Finalize(nullptr);
  }
  ModuleHost(const ModuleHost&) = delete;
  ModuleHost& operator=(const ModuleHost&) = delete;

  std::vector<CK_SLOT_ID> Slots() {
    CK_SLOT_ID ids[16];
    CK_ULONG n = 16;
    if (f->C_GetSlotList(CK_TRUE, ids, &n) != CKR_OK) return {};
    return {ids, ids + n};
  }

  std::vector<CK_MECHANISM_TYPE> Mechanisms(CK_SLOT_ID slot) {
    CK_MECHANISM_TYPE m[128];
    CK_ULONG n = 128;
    if (f->C_GetMechanismList(slot, m, &n) != CKR_OK) return {};
    return {m, m + n};
  }

  CK_SESSION_HANDLE Open(CK_SLOT_ID slot) {
    CK_SESSION_HANDLE s = 0;
    EXPECT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
    return s;
  }

  // The first object of the class with this label; 0 when none.
  CK_OBJECT_HANDLE Find(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, const std::string& label) {
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)},
                           {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    if (f->C_FindObjectsInit(s, tmpl, 2) != CKR_OK) return 0;
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG got = 0;
    f->C_FindObjects(s, &h, 1, &got);
    f->C_FindObjectsFinal(s);
    return got == 1 ? h : 0;
  }

  // C_Sign with a length query first, as most hosts call it.
  CK_RV Sign(CK_SESSION_HANDLE s, const std::string& data, std::string& sig) {
    CK_ULONG n = 0;
    auto* in = reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(data.data()));
    CK_RV rv = f->C_Sign(s, in, data.size(), nullptr, &n);
    if (rv != CKR_OK) return rv;
    sig.assign(n, '\0');
    rv = f->C_Sign(s, in, data.size(), reinterpret_cast<CK_BYTE_PTR>(sig.data()), &n);
    sig.resize(n);
    return rv;
  }

  CK_RV Verify(CK_SESSION_HANDLE s, const std::string& data, const std::string& sig) {
    return f->C_Verify(s, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(data.data())), data.size(),
                       reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(sig.data())), sig.size());
  }

 private:
  void* lib_ = nullptr;
};

// r||s of two equal halves as the DER SEQUENCE openssl reads.
inline std::string ECDSARawToDER(const std::string& raw) {
  auto integer = [](std::string v) {
    size_t i = 0;
    while (i + 1 < v.size() && v[i] == 0) ++i;
    v = v.substr(i);
    if (static_cast<unsigned char>(v[0]) & 0x80) v.insert(v.begin(), '\0');
    return std::string("\x02", 1) + static_cast<char>(v.size()) + v;
  };
  std::string body = integer(raw.substr(0, raw.size() / 2)) + integer(raw.substr(raw.size() / 2));
  std::string out = "\x30";
  if (body.size() >= 0x80) out += '\x81';
  out += static_cast<char>(body.size());
  return out + body;
}

}  // namespace tolvane::testing
