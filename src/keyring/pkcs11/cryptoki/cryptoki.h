// Loading outside PKCS#11 modules and calling them: one loaded, initialised module
// per library in the process, shared by every opener and finalised with the last;
// the module's return values as errors with their standard CKR_ names; buffered
// searches, attribute reads and signatures. Depends on nothing but base, so that
// the token daemon and our own module library can link it alone.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "keyring/pkcs11/cryptoki/pkcs11_3.h"

namespace tolvane::keyring::pkcs11::cryptoki {

// The standard CKR_ name of a return value; "CKR_VENDOR_DEFINED+0x%X" in the
// vendor range and "unknown return value" for a number the standard does not name.
std::string ReturnValueName(CK_RV rv);

// A module's return value as an error: "pkcs11: 0x%X: %s" (value, CKR_ name).
struct RVError : base::ErrorDetail {
  explicit RVError(CK_RV rv) : RV(rv) {}
  CK_RV RV;
  std::string Message() const override;
};
base::Error RVErr(CK_RV rv);
// The return value that `err` or one of its causes carries.
std::optional<CK_RV> ReturnValueOf(const base::Error& err);

// The label of a token with the blanks that pad its 32-byte field removed.
std::string TokenLabel(const CK_TOKEN_INFO& info);

// A library that the loader refused, or one without a PKCS#11 function list.
inline const base::Error ErrNotAModule("not a loadable PKCS#11 module");

// Largest attribute value and signature the loader will buffer; a module that
// declares more is treated as failing with CKR_DEVICE_MEMORY.
inline constexpr size_t kMaxValueLen = size_t{4} << 20;

// One loaded module. Get one with Open; it is finalised and unloaded when the
// last shared_ptr to it, from any opener, is gone.
class Module {
 public:
  // Loads the library at `path` with dlopen(RTLD_NOW | RTLD_LOCAL), takes its
  // function list and calls C_Initialize with CKF_OS_LOCKING_OK, or shares the
  // module already opened in this process for the same library (the same file
  // by another path included). CKR_CRYPTOKI_ALREADY_INITIALIZED counts as
  // success; a module that someone else initialised is then not finalised by us.
  // Errors: "pkcs11: failed to load library %s: <why>" (the path; a missing
  // file is also base::ErrNotExist, a file the loader refuses or that has no
  // function list ErrNotAModule) and "pkcs11: initialize: %w".
  [[nodiscard]] static base::Result<std::shared_ptr<Module>> Open(const std::string& path);

  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const std::string& Path() const { return path_; }
  CK_FUNCTION_LIST* Functions() const { return fn_; }

  // The slots (with a token present when `tokenPresent`), in the module's order.
  [[nodiscard]] base::Result<std::vector<CK_SLOT_ID>> GetSlotList(bool tokenPresent) const;
  [[nodiscard]] base::Result<CK_TOKEN_INFO> GetTokenInfo(CK_SLOT_ID slot) const;
  [[nodiscard]] base::Result<CK_SESSION_HANDLE> OpenSession(CK_SLOT_ID slot, CK_FLAGS flags) const;
  [[nodiscard]] base::Status CloseSession(CK_SESSION_HANDLE s) const;
  // The PIN is passed to the module only; it never enters an error text.
  [[nodiscard]] base::Status Login(CK_SESSION_HANDLE s, CK_USER_TYPE user, std::string_view pin) const;
  [[nodiscard]] base::Status Logout(CK_SESSION_HANDLE s) const;

  // Every object matching `tmpl`: C_FindObjectsInit, C_FindObjects for up to
  // `batch` handles a call until one returns none, C_FindObjectsFinal (also after
  // a failing C_FindObjects).
  [[nodiscard]] base::Result<std::vector<CK_OBJECT_HANDLE>> FindObjects(CK_SESSION_HANDLE s,
                                                                      std::span<CK_ATTRIBUTE> tmpl,
                                                                      CK_ULONG batch = 32) const;
  // The values of `types`, read in one C_GetAttributeValue (after one call for
  // the lengths). An attribute the object lacks or keeps secret is nullopt; any
  // other failure of the call is an error.
  [[nodiscard]] base::Result<std::vector<std::optional<base::Bytes>>> GetAttributeValues(
      CK_SESSION_HANDLE s, CK_OBJECT_HANDLE obj, std::span<const CK_ATTRIBUTE_TYPE> types) const;

  [[nodiscard]] base::Status SignInit(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key) const;
  // C_Sign over `data`: a length query, then the signature.
  [[nodiscard]] base::Result<base::Bytes> Sign(CK_SESSION_HANDLE s, base::ByteSpan data) const;

 private:
  friend struct Registry;
  Module(std::string path, void* handle, CK_FUNCTION_LIST* fn) : path_(std::move(path)), handle_(handle), fn_(fn) {}

  std::string path_;
  void* handle_;
  CK_FUNCTION_LIST* fn_;
  bool finalize_ = false;  // we initialised it, so we finalise it
};

}  // namespace tolvane::keyring::pkcs11::cryptoki
