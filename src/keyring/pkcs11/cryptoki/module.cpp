// The module loader: one loaded, initialised module per library in the process,
// and the buffered calls into it.
#include <dlfcn.h>

#include <map>
#include <mutex>

#include "base/file.h"
#include "base/format.h"
#include "keyring/pkcs11/cryptoki/cryptoki.h"

namespace tolvane::keyring::pkcs11::cryptoki {

// Modules are shared because PKCS#11 state is per process: a second
// C_Initialize fails and a C_Finalize ends every other user's sessions. Entries
// are keyed by the dlopen handle, which is the same for every path to one
// library. The registry lock covers only the map and the counts; each library's
// own lock covers its initialisation and finalisation, so a module that hangs
// in either never holds up the others, and a module is never finalised while
// another opener initialises it.
struct Registry {
  struct Entry {
    void* handle = nullptr;
    size_t refs = 0;                // guarded by Registry::mu
    std::mutex mu;                  // initialisation and finalisation of this library
    std::unique_ptr<Module> module;  // guarded by mu; null until initialised
  };

  std::mutex mu;
  std::map<void*, std::shared_ptr<Entry>> entries;

  static Registry& Get() {
    static Registry* r = new Registry;  // never destroyed: modules may be released during exit
    return *r;
  }

  std::shared_ptr<Entry> acquire(void* h) {
    std::lock_guard lock(mu);
    std::shared_ptr<Entry>& e = entries[h];
    if (!e) {
      e = std::make_shared<Entry>();
      e->handle = h;
    }
    ++e->refs;
    return e;
  }

  // Drops one count; true when it was the last.
  bool drop(const std::shared_ptr<Entry>& e) {
    std::lock_guard lock(mu);
    return --e->refs == 0;
  }

  void eraseIfUnused(const std::shared_ptr<Entry>& e) {
    std::lock_guard lock(mu);
    auto it = entries.find(e->handle);
    if (e->refs == 0 && it != entries.end() && it->second == e) entries.erase(it);
  }

  std::shared_ptr<Module> lease(const std::shared_ptr<Entry>& e) {
    return std::shared_ptr<Module>(e->module.get(), [this, e](Module*) { release(e); });
  }

  void release(const std::shared_ptr<Entry>& e) {
    if (!drop(e)) return;
    std::lock_guard lib(e->mu);
    {
      std::lock_guard lock(mu);
      if (e->refs > 0) return;  // opened again meanwhile: it shares this module
    }
    e->module.reset();  // finalises and unloads
    eraseIfUnused(e);
  }

  base::Result<std::shared_ptr<Module>> open(const std::string& path) {
    // A module file that is not there is a missing thing: callers class it so.
    if (path.find('/') != std::string::npos && !base::PathExists(path)) {
      return base::Fail(base::Error(base::Sprintf("pkcs11: failed to load library %s: no such file", path),
                                    {base::ErrNotExist}));
    }
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      // The loader's own words say why (not a shared object, a missing dependency, ...).
      const char* why = dlerror();
      return base::Fail(base::Error(base::Sprintf("pkcs11: failed to load library %s: %s", path,
                                                  why != nullptr ? why : "unknown loader error"),
                                    {ErrNotAModule}));
    }
    std::shared_ptr<Entry> e = acquire(h);
    std::unique_lock lib(e->mu);
    if (e->module) {
      dlclose(h);  // the module holds its own reference
      return lease(e);
    }
    auto fail = [&](base::Error err) -> base::Result<std::shared_ptr<Module>> {
      lib.unlock();
      drop(e);
      eraseIfUnused(e);
      dlclose(h);
      return base::Fail(std::move(err));
    };
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
    CK_FUNCTION_LIST* fn = nullptr;
    if (getList == nullptr) {
      return fail(base::Error(
          base::Sprintf("pkcs11: failed to load library %s: not a PKCS#11 module (no C_GetFunctionList)", path),
          {ErrNotAModule}));
    }
    if (CK_RV rv = getList(&fn); rv != CKR_OK || fn == nullptr || fn->C_Initialize == nullptr) {
      return fail(base::Error(base::Sprintf("pkcs11: failed to load library %s: not a PKCS#11 module "
                                            "(C_GetFunctionList gave no function list)",
                                            path),
                              {ErrNotAModule}));
    }
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = fn->C_Initialize(&args);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
      return fail(base::Errorf("pkcs11: initialize: %w", RVErr(rv)));
    }
    e->module.reset(new Module(path, h, fn));
    e->module->finalize_ = rv == CKR_OK;
    return lease(e);
  }
};

base::Result<std::shared_ptr<Module>> Module::Open(const std::string& path) { return Registry::Get().open(path); }

Module::~Module() {
  if (finalize_ && fn_ != nullptr && fn_->C_Finalize != nullptr) fn_->C_Finalize(nullptr);
  if (handle_ != nullptr) dlclose(handle_);
}

namespace {

base::Status check(CK_RV rv) {
  if (rv != CKR_OK) return base::Fail(RVErr(rv));
  return {};
}

}  // namespace

base::Result<std::vector<CK_SLOT_ID>> Module::GetSlotList(bool tokenPresent) const {
  // The count may grow between the two calls when a token is inserted.
  for (int attempt = 0; attempt < 4; ++attempt) {
    CK_ULONG n = 0;
    if (auto st = check(fn_->C_GetSlotList(tokenPresent ? CK_TRUE : CK_FALSE, nullptr, &n)); !st) {
      return base::Fail(st.error());
    }
    if (n > 4096) return base::Fail(RVErr(CKR_DEVICE_MEMORY));
    std::vector<CK_SLOT_ID> slots(n);
    CK_RV rv = fn_->C_GetSlotList(tokenPresent ? CK_TRUE : CK_FALSE, slots.data(), &n);
    if (rv == CKR_BUFFER_TOO_SMALL) continue;
    if (rv != CKR_OK) return base::Fail(RVErr(rv));
    slots.resize(std::min<size_t>(n, slots.size()));
    return slots;
  }
  return base::Fail(RVErr(CKR_BUFFER_TOO_SMALL));
}

base::Result<CK_TOKEN_INFO> Module::GetTokenInfo(CK_SLOT_ID slot) const {
  CK_TOKEN_INFO info{};
  if (auto st = check(fn_->C_GetTokenInfo(slot, &info)); !st) return base::Fail(st.error());
  return info;
}

base::Result<CK_SESSION_HANDLE> Module::OpenSession(CK_SLOT_ID slot, CK_FLAGS flags) const {
  CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
  if (auto st = check(fn_->C_OpenSession(slot, flags, nullptr, nullptr, &s)); !st) return base::Fail(st.error());
  return s;
}

base::Status Module::CloseSession(CK_SESSION_HANDLE s) const { return check(fn_->C_CloseSession(s)); }

base::Status Module::Login(CK_SESSION_HANDLE s, CK_USER_TYPE user, std::string_view pin) const {
  // The module takes a non-const pointer; give it a copy that is wiped after.
  base::SecretBytes buf(pin);
  return check(fn_->C_Login(s, user, buf.data(), static_cast<CK_ULONG>(buf.size())));
}

base::Status Module::Logout(CK_SESSION_HANDLE s) const { return check(fn_->C_Logout(s)); }

base::Result<std::vector<CK_OBJECT_HANDLE>> Module::FindObjects(CK_SESSION_HANDLE s, std::span<CK_ATTRIBUTE> tmpl,
                                                                CK_ULONG batch) const {
  if (auto st = check(fn_->C_FindObjectsInit(s, tmpl.data(), static_cast<CK_ULONG>(tmpl.size()))); !st) {
    return base::Fail(st.error());
  }
  std::vector<CK_OBJECT_HANDLE> out;
  std::vector<CK_OBJECT_HANDLE> buf(batch == 0 ? 1 : batch);
  for (;;) {
    CK_ULONG n = 0;
    CK_RV rv = fn_->C_FindObjects(s, buf.data(), static_cast<CK_ULONG>(buf.size()), &n);
    if (rv != CKR_OK) {
      fn_->C_FindObjectsFinal(s);
      return base::Fail(RVErr(rv));
    }
    if (n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(std::min<size_t>(n, buf.size())));
  }
  if (auto st = check(fn_->C_FindObjectsFinal(s)); !st) return base::Fail(st.error());
  return out;
}

base::Result<std::vector<std::optional<base::Bytes>>> Module::GetAttributeValues(
    CK_SESSION_HANDLE s, CK_OBJECT_HANDLE obj, std::span<const CK_ATTRIBUTE_TYPE> types) const {
  std::vector<CK_ATTRIBUTE> tmpl(types.size());
  for (size_t i = 0; i < types.size(); ++i) {
    tmpl[i].type = types[i];
    tmpl[i].pValue = nullptr;
    tmpl[i].ulValueLen = 0;
  }
  auto partial = [](CK_RV rv) { return rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID; };
  CK_RV rv = fn_->C_GetAttributeValue(s, obj, tmpl.data(), static_cast<CK_ULONG>(tmpl.size()));
  if (rv != CKR_OK && !partial(rv)) return base::Fail(RVErr(rv));

  std::vector<base::Bytes> bufs(types.size());
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) continue;
    if (tmpl[i].ulValueLen > kMaxValueLen) return base::Fail(RVErr(CKR_DEVICE_MEMORY));
    bufs[i].resize(tmpl[i].ulValueLen);
  }
  // Ask again for the readable ones only, so that the second call can succeed.
  std::vector<CK_ATTRIBUTE> ask;
  std::vector<size_t> index;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) continue;
    CK_ATTRIBUTE a{};
    a.type = types[i];
    a.pValue = bufs[i].empty() ? nullptr : bufs[i].data();
    a.ulValueLen = static_cast<CK_ULONG>(bufs[i].size());
    ask.push_back(a);
    index.push_back(i);
  }
  std::vector<std::optional<base::Bytes>> out(types.size());
  if (ask.empty()) return out;
  rv = fn_->C_GetAttributeValue(s, obj, ask.data(), static_cast<CK_ULONG>(ask.size()));
  if (rv != CKR_OK && !partial(rv)) return base::Fail(RVErr(rv));
  for (size_t k = 0; k < ask.size(); ++k) {
    size_t i = index[k];
    if (ask[k].ulValueLen == CK_UNAVAILABLE_INFORMATION || ask[k].ulValueLen > bufs[i].size()) continue;
    bufs[i].resize(ask[k].ulValueLen);
    out[i] = std::move(bufs[i]);
  }
  return out;
}

base::Status Module::SignInit(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key) const {
  CK_MECHANISM m{};
  m.mechanism = mech;
  m.pParameter = nullptr;
  m.ulParameterLen = 0;
  return check(fn_->C_SignInit(s, &m, key));
}

base::Result<base::Bytes> Module::Sign(CK_SESSION_HANDLE s, base::ByteSpan data) const {
  // C_Sign does not write through its data pointer; the C signature lacks const.
  auto* in = const_cast<CK_BYTE*>(data.data());
  const auto inLen = static_cast<CK_ULONG>(data.size());
  CK_ULONG n = 0;
  if (auto st = check(fn_->C_Sign(s, in, inLen, nullptr, &n)); !st) return base::Fail(st.error());
  if (n > kMaxValueLen) return base::Fail(RVErr(CKR_DEVICE_MEMORY));
  // Never a null buffer for the second call: that would be another length query
  // and leave the operation active.
  base::Bytes sig(std::max<CK_ULONG>(n, 1));
  n = static_cast<CK_ULONG>(sig.size());
  if (auto st = check(fn_->C_Sign(s, in, inLen, sig.data(), &n)); !st) return base::Fail(st.error());
  sig.resize(std::min<size_t>(n, sig.size()));
  return sig;
}

}  // namespace tolvane::keyring::pkcs11::cryptoki
