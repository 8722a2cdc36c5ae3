// Stand-in for the system's CryptoAPI provider that the CryptoAPI entry points
// hand hashing to: verify-only contexts and hash objects (MD5, SHA-1, SHA-2)
// over OpenSSL, with the thread's last-error code of the system calls.
#pragma once

#include "drivers/ksp/dll/wintypes.h"

namespace tolvane::drivers::ksp::dll::sys {

using namespace win;

// The one provider there is.
inline constexpr const char* kEnhancedRSAAESProvider = "Microsoft Enhanced RSA and AES Cryptographic Provider";

inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;

// Only verify contexts (no container) of that provider and type 24.
BOOL CryptAcquireContextA(HCRYPTPROV* phProv, LPCSTR container, LPCSTR provider, DWORD provType, DWORD flags);
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD flags);
// CALG_MD5, CALG_SHA1, CALG_SHA_256/384/512; no keyed hashes.
BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID alg, HCRYPTKEY hKey, DWORD flags, HCRYPTHASH* phHash);
BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* data, DWORD len, DWORD flags);
// HP_HASHVAL sets the value of a hash whose data the caller hashed itself.
BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD param, const BYTE* data, DWORD flags);
// HP_ALGID, HP_HASHSIZE, HP_HASHVAL (which finishes the hash).
BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD param, BYTE* data, DWORD* len, DWORD flags);
BOOL CryptDestroyHash(HCRYPTHASH hHash);

void SetLastError(DWORD code);
DWORD GetLastError();

}  // namespace tolvane::drivers::ksp::dll::sys
