/*
 * Hashes data for callers through numeric handles, with OpenSSL doing the digest work. A caller
 * acquires a context, creates a hash under it, feeds it data, reads the value and destroys the
 * handle; reading or setting the value closes the hash to further data. Tables of live handles sit
 * behind one global lock, while each hash object has a lock of its own, so different hashes can be
 * computed in parallel. The Crypt functions return 1, or 0 with the reason left in a per-thread
 * error code.
 */
#include "drivers/ksp/dll/syscapi.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "base/bytes.h"
#include "crypto/ossl.h"

namespace tolvane::drivers::ksp::dll::sys {

namespace {

// Success does not reset this, so it means something only right after a call that returned 0.
thread_local DWORD lastError = 0;

struct hashObject {
  std::mutex mu;
  ALG_ID alg = 0;
  crypto::MDCtxPtr ctx;
  std::optional<base::Bytes> value;  // set once finished
};

std::mutex mu;
// Contexts and hashes draw from this one counter, so a handle of one kind is never found in the
// other's table.
uint64_t nextHandle = 0x5000;
std::set<uint64_t> contexts;
std::map<uint64_t, std::shared_ptr<hashObject>> hashes;

const EVP_MD* mdOf(ALG_ID alg) {
  switch (alg) {
    case CALG_MD5: return EVP_md5();
    case CALG_SHA1: return EVP_sha1();
    case CALG_SHA_256: return EVP_sha256();
    case CALG_SHA_384: return EVP_sha384();
    case CALG_SHA_512: return EVP_sha512();
    default: return nullptr;
  }
}

BOOL fail(DWORD code) {
  lastError = code;
  return 0;
}

BOOL failNTE(SECURITY_STATUS st) { return fail(static_cast<DWORD>(st)); }

// The returned shared_ptr keeps the object alive after the global lock is dropped, even if another
// thread destroys the handle meanwhile.
std::shared_ptr<hashObject> findHash(HCRYPTHASH h) {
  std::lock_guard lock(mu);
  auto it = hashes.find(h);
  return it == hashes.end() ? nullptr : it->second;
}

// Null data asks for the size alone. A short buffer gets nothing copied, but *len still receives
// the needed size: 20 offered for a 32-byte value fails with *len = 32.
BOOL putOut(BYTE* data, DWORD* len, base::ByteSpan v) {
  if (!len) return fail(ERROR_INVALID_PARAMETER);
  if (data && *len < v.size()) {
    *len = static_cast<DWORD>(v.size());
    return fail(ERROR_MORE_DATA);
  }
  if (data && !v.empty()) std::memcpy(data, v.data(), v.size());
  *len = static_cast<DWORD>(v.size());
  return 1;
}

}  // namespace

void SetLastError(DWORD code) { lastError = code; }
DWORD GetLastError() { return lastError; }

// TLKSP_TEST_NO_SYSTEM_PROVIDER=1 in the host's environment makes every acquire
// fail as it does where the system provider is missing, so tests reach the
// CryptoAPI entry points' path without one. Only this stand-in reads it, and
// all it can do is take hashing away.
namespace {
bool systemProviderWithheld() {
  const char* v = std::getenv("TLKSP_TEST_NO_SYSTEM_PROVIDER");
  return v && std::string_view(v) == "1";
}
}  // namespace

BOOL CryptAcquireContextA(HCRYPTPROV* phProv, LPCSTR container, LPCSTR provider, DWORD provType, DWORD flags) {
  if (!phProv) return fail(ERROR_INVALID_PARAMETER);
  if (systemProviderWithheld()) return failNTE(NTE_KEYSET_NOT_DEF);
  if (!provider || std::string_view(provider) != kEnhancedRSAAESProvider) return failNTE(NTE_KEYSET_NOT_DEF);
  if (provType != PROV_RSA_AES) return failNTE(NTE_BAD_PROV_TYPE);
  // No key containers here: hashing needs none.
  if ((container && *container) || (flags & CRYPT_VERIFYCONTEXT) != CRYPT_VERIFYCONTEXT) {
    // The flag is a mask of four bits, so all of them must be set; a nonzero test would accept any
    // one.
    return failNTE(NTE_BAD_KEYSET);
  }
  std::lock_guard lock(mu);
  uint64_t h = nextHandle++;
  contexts.insert(h);
  *phProv = h;
  return 1;
}

BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD) {
  std::lock_guard lock(mu);
  // Hashes created under the context stay in their table and must be destroyed separately.
  if (contexts.erase(hProv) == 0) return fail(ERROR_INVALID_HANDLE);
  return 1;
}

BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID alg, HCRYPTKEY hKey, DWORD flags, HCRYPTHASH* phHash) {
  if (!phHash) return fail(ERROR_INVALID_PARAMETER);
  if (hKey != 0) return failNTE(NTE_BAD_KEYSET);
  if (flags != 0) return failNTE(NTE_BAD_FLAGS);
  const EVP_MD* md = mdOf(alg);
  if (!md) return failNTE(NTE_BAD_ALGID);
  auto obj = std::make_shared<hashObject>();
  obj->alg = alg;
  obj->ctx.reset(EVP_MD_CTX_new());
  if (!obj->ctx || EVP_DigestInit_ex(obj->ctx.get(), md, nullptr) != 1) return failNTE(NTE_FAIL);
  // The context check and the insertion share one lock, so the context cannot be released between
  // them.
  std::lock_guard lock(mu);
  if (!contexts.contains(hProv)) return fail(ERROR_INVALID_HANDLE);
  uint64_t h = nextHandle++;
  hashes.emplace(h, std::move(obj));
  *phHash = h;
  return 1;
}

BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* data, DWORD len, DWORD flags) {
  auto obj = findHash(hHash);
  if (!obj) return fail(ERROR_INVALID_HANDLE);
  if (flags != 0) return failNTE(NTE_BAD_FLAGS);
  if (!data && len) return fail(ERROR_INVALID_PARAMETER);
  std::lock_guard lock(obj->mu);
  if (obj->value) return failNTE(NTE_BAD_HASH_STATE);
  // Empty input is accepted, even with null data, but only while the hash is still open.
  if (len && EVP_DigestUpdate(obj->ctx.get(), data, len) != 1) return failNTE(NTE_FAIL);
  return 1;
}

BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD param, const BYTE* data, DWORD) {
  auto obj = findHash(hHash);
  if (!obj) return fail(ERROR_INVALID_HANDLE);
  if (param != HP_HASHVAL) return failNTE(NTE_BAD_TYPE);
  if (!data) return fail(ERROR_INVALID_PARAMETER);
  std::lock_guard lock(obj->mu);
  if (obj->value) return failNTE(NTE_BAD_HASH_STATE);
  // The count comes from the algorithm, not the caller: data must hold at least that many bytes,
  // 32 for SHA-256.
  size_t n = static_cast<size_t>(EVP_MD_CTX_get_size(obj->ctx.get()));
  obj->value = base::Bytes(data, data + n);
  return 1;
}

BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD param, BYTE* data, DWORD* len, DWORD) {
  auto obj = findHash(hHash);
  if (!obj) return fail(ERROR_INVALID_HANDLE);
  std::lock_guard lock(obj->mu);
  auto size = static_cast<uint32_t>(EVP_MD_CTX_get_size(obj->ctx.get()));
  // Fixes the byte order whatever the host's: CALG_SHA_256 (0x800c) goes out as 0c 80 00 00.
  auto le32 = [](uint32_t v) {
    return base::Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                       static_cast<uint8_t>(v >> 24)};
  };
  switch (param) {
    case HP_ALGID: return putOut(data, len, le32(obj->alg));
    case HP_HASHSIZE: return putOut(data, len, le32(size));
    case HP_HASHVAL: {
      if (!obj->value && data) {
        base::Bytes v(size);
        unsigned int n = 0;
        // Refuses a short buffer before finishing, so the caller can retry or even add more data.
        if (len && *len < size) return putOut(data, len, v);
        if (EVP_DigestFinal_ex(obj->ctx.get(), v.data(), &n) != 1) return failNTE(NTE_FAIL);
        // An OpenSSL digest can be finished only once, so later reads are served from this copy.
        obj->value = std::move(v);
      }
      // A size query leaves the hash open; the zero bytes only lend their length.
      if (!obj->value) return putOut(nullptr, len, base::Bytes(size));
      return putOut(data, len, *obj->value);
    }
    default: return failNTE(NTE_BAD_TYPE);
  }
}

BOOL CryptDestroyHash(HCRYPTHASH hHash) {
  std::lock_guard lock(mu);
  if (hashes.erase(hHash) == 0) return fail(ERROR_INVALID_HANDLE);
  return 1;
}

}  // namespace tolvane::drivers::ksp::dll::sys
