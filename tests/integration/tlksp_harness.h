// A host of libtlksp.so as the platform would be one: the library dlopen'ed, the
// key storage function table fetched through GetKeyStorageInterface, and the
// CryptoAPI entry points looked up by name. The status of a failed CryptoAPI
// call is read from errno, the thread's last-error code on this platform.
#pragma once

#include <dlfcn.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "drivers/ksp/dll/wintypes.h"

namespace tlksp {

using namespace tolvane::drivers::ksp::win;

// The 45 entry points, sorted: the release version is a note, not an export.
inline const std::vector<std::string> kExports = {
    "CPAcquireContext", "CPCreateHash", "CPDecrypt", "CPDeriveKey", "CPDestroyHash", "CPDestroyKey",
    "CPDuplicateHash", "CPDuplicateKey", "CPEncrypt", "CPExportKey", "CPGenKey", "CPGenRandom",
    "CPGetHashParam", "CPGetKeyParam", "CPGetProvParam", "CPGetUserKey", "CPHashData", "CPHashSessionKey",
    "CPImportKey", "CPReleaseContext", "CPSetHashParam", "CPSetKeyParam", "CPSetProvParam", "CPSignHash",
    "CPVerifySignature", "GetKeyStorageInterface", "tlDecrypt", "tlDeriveKey", "tlEnumAlgorithms", "tlEnumKeys",
    "tlExportKey", "tlFreeBuffer", "tlFreeKey", "tlFreeProvider", "tlFreeSecret", "tlGetKeyProperty",
    "tlGetProviderProperty", "tlImportKey", "tlIsAlgSupported", "tlNotSupported", "tlOpenKey", "tlOpenProvider",
    "tlSecretAgreement", "tlSignHash", "tlVerifySignature",
};

// Each field holds the address of one CP* export, under its name without the prefix. dlsym returns
// an untyped pointer and resolve() casts it to the field's type unchecked, so a signature here
// must match the library's exactly. A wrong one still compiles and then passes garbage arguments.
struct CryptoAPI {
  BOOL (*AcquireContext)(HCRYPTPROV*, LPCSTR, DWORD, VTableProvStruc*);
  BOOL (*ReleaseContext)(HCRYPTPROV, DWORD);
  BOOL (*GetProvParam)(HCRYPTPROV, DWORD, BYTE*, DWORD*, DWORD);
  BOOL (*GetUserKey)(HCRYPTPROV, DWORD, HCRYPTKEY*);
  BOOL (*GetKeyParam)(HCRYPTPROV, HCRYPTKEY, DWORD, BYTE*, DWORD*, DWORD);
  BOOL (*CreateHash)(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*);
  BOOL (*HashData)(HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, DWORD);
  BOOL (*SetHashParam)(HCRYPTPROV, HCRYPTHASH, DWORD, const BYTE*, DWORD);
  BOOL (*GetHashParam)(HCRYPTPROV, HCRYPTHASH, DWORD, BYTE*, DWORD*, DWORD);
  BOOL (*SignHash)(HCRYPTPROV, HCRYPTHASH, DWORD, LPCWSTR, DWORD, BYTE*, DWORD*);
  BOOL (*ExportKey)(HCRYPTPROV, HCRYPTKEY, HCRYPTKEY, DWORD, DWORD, BYTE*, DWORD*);
  BOOL (*DestroyHash)(HCRYPTPROV, HCRYPTHASH);
  BOOL (*DestroyKey)(HCRYPTPROV, HCRYPTKEY);
  BOOL (*Decrypt)(HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*);
  BOOL (*GenKey)(HCRYPTPROV, ALG_ID, DWORD, HCRYPTKEY*);
};

// The constructor reports trouble with ADD_FAILURE and returns, so only the test that first calls
// Get() records it. Later tests get the same half-filled object and have to look at ok(). The
// library is not unloaded here, so the table and function pointers stay valid until the process
// ends.
class Library {
 public:
  // Loads the library once per process; fails the test when it cannot.
  static Library& Get() {
    static Library lib;
    return lib;
  }
  // Covers the function table only. A missing CP export records a failure but leaves ok() true,
  // with that field of CP() null.
  bool ok() const { return table_ != nullptr; }
  // Dereferences the table pointer, so call it only when ok() is true.
  const NCRYPT_KEY_STORAGE_FUNCTION_TABLE& T() const { return *table_; }
  const CryptoAPI& CP() const { return cp_; }
  void* Sym(const char* name) const { return ::dlsym(h_, name); }

 private:
  Library() {
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a test.
    // RTLD_LOCAL keeps the library's symbols out of global lookup, so they are reached through
    // this handle.
    h_ = ::dlopen(TLKSP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!h_) {
      ADD_FAILURE() << "dlopen " << TLKSP_LIBRARY << ": " << ::dlerror();
      return;
    }
    auto get = reinterpret_cast<SECURITY_STATUS (*)(LPCWSTR, NCRYPT_KEY_STORAGE_FUNCTION_TABLE**, DWORD)>(
        ::dlsym(h_, "GetKeyStorageInterface"));
    if (!get) {
      ADD_FAILURE() << "no GetKeyStorageInterface";
      return;
    }
    resolve(cp_.AcquireContext, "CPAcquireContext");
    resolve(cp_.ReleaseContext, "CPReleaseContext");
    resolve(cp_.GetProvParam, "CPGetProvParam");
    resolve(cp_.GetUserKey, "CPGetUserKey");
    resolve(cp_.GetKeyParam, "CPGetKeyParam");
    resolve(cp_.CreateHash, "CPCreateHash");
    resolve(cp_.HashData, "CPHashData");
    resolve(cp_.SetHashParam, "CPSetHashParam");
    resolve(cp_.GetHashParam, "CPGetHashParam");
    resolve(cp_.SignHash, "CPSignHash");
    resolve(cp_.ExportKey, "CPExportKey");
    resolve(cp_.DestroyHash, "CPDestroyHash");
    resolve(cp_.DestroyKey, "CPDestroyKey");
    resolve(cp_.Decrypt, "CPDecrypt");
    resolve(cp_.GenKey, "CPGenKey");
    NCRYPT_KEY_STORAGE_FUNCTION_TABLE* t = nullptr;
    // The u prefix gives 16-bit units; wchar_t is 32 bits wide on Linux, so an L literal would
    // have the wrong layout.
    std::u16string name = u"Tolvane Key Storage Provider";
    if (get(name.c_str(), &t, 0) != 0 || !t) {
      ADD_FAILURE() << "GetKeyStorageInterface failed";
      return;
    }
    // Set last, so ok() turns true only after the lookups above have run.
    table_ = t;
  }
  // F is deduced from the field passed in, which is how each address gets its field's signature.
  // Needs h_ to be set.
  template <typename F>
  void resolve(F& f, const char* name) {
    f = reinterpret_cast<F>(::dlsym(h_, name));
    if (!f) ADD_FAILURE() << "no export " << name;
  }

  void* h_ = nullptr;
  NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table_ = nullptr;
  CryptoAPI cp_{};
};

// Returns an owning string. Keep it in a variable while its c_str() is in use, as KeyProperty does
// with p.
inline std::u16string W(std::string_view s) { return tolvane::base::Utf8ToUtf16(s); }

// The status a failed CryptoAPI call left.
inline uint32_t LastError() { return static_cast<uint32_t>(errno); }

// A property as bytes: a size query first, then the fetch into a buffer of that size.
inline std::vector<uint8_t> KeyProperty(NCRYPT_KEY_HANDLE k, std::string_view prop, SECURITY_STATUS* st = nullptr) {
  const auto& t = Library::Get().T();
  std::u16string p = W(prop);
  DWORD need = 0;
  // The null buffer of length 0 asks only for the size, which comes back in need.
  SECURITY_STATUS s = t.GetKeyProperty(1, k, p.c_str(), nullptr, 0, &need, 0);
  if (st) *st = s;
  // A failure gives the same empty vector as an empty property; pass st to tell them apart.
  if (s != 0) return {};
  std::vector<uint8_t> out(need);
  DWORD got = 0;
  s = t.GetKeyProperty(1, k, p.c_str(), out.data(), need, &got, 0);
  if (st) *st = s;
  // The fetch must report the same length as the size query. The check is not fatal, so the status
  // still decides what is returned.
  EXPECT_EQ(got, need) << prop;
  return s == 0 ? out : std::vector<uint8_t>{};
}

inline std::string WideBytesToUTF8(const std::vector<uint8_t>& b) {
  // Drops the last two bytes, the UTF-16 terminator: "RSA" arrives as 8 bytes, and 6 are
  // converted. The size test keeps the subtraction from wrapping below zero.
  if (b.size() < 2) return "";
  return tolvane::base::Utf16LEToUtf8(std::span<const uint8_t>(b.data(), b.size() - 2));
}

inline uint32_t DWordOf(const std::vector<uint8_t>& b) {
  // A property that is not exactly four bytes long gives 0xFFFFFFFF, so a comparison with an
  // ordinary expected value fails.
  if (b.size() != 4) return 0xFFFFFFFF;
  // Little-endian: 00 08 00 00 gives 0x800, or 2048. The top byte is cast before its shift because
  // 0x80 or more shifted by 24 does not fit a signed int.
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

}  // namespace tlksp
