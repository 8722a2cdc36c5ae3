// The 45 entry points `libtlksp.so` exports, with the argument lists of the
// platform entries they stand for. Nothing else leaves the library.
#pragma once

#include "drivers/ksp/dll/wintypes.h"

// Declares the library's C interface in two families that differ in how they report: the first
// group returns a SECURITY_STATUS, while the CryptoAPI group returns a BOOL. C linkage keeps the
// symbol names unmangled although the declarations sit in a namespace, and default visibility
// keeps them exported in a build that hides symbols. Definitions such as those in ops.cpp do not
// repeat the macro: they take linkage and visibility from these declarations, so they must include
// this header and match the argument lists exactly. Objects pass between calls as handles, for
// example from tlImportKey to tlSecretAgreement to tlDeriveKey to tlFreeSecret.
#define TLKSP_EXPORT extern "C" __attribute__((visibility("default")))

namespace tolvane::drivers::ksp::win {

// Key storage provider.
TLKSP_EXPORT SECURITY_STATUS GetKeyStorageInterface(LPCWSTR pszProviderName,
                                                    NCRYPT_KEY_STORAGE_FUNCTION_TABLE** ppFunctionTable,
                                                    DWORD dwFlags);
// Has no parameters, unlike the other entries here, so its type differs from theirs and putting it
// in a typed function slot takes a cast.
TLKSP_EXPORT SECURITY_STATUS tlNotSupported();
TLKSP_EXPORT SECURITY_STATUS tlOpenProvider(NCRYPT_PROV_HANDLE* phProvider, LPCWSTR pszProviderName, DWORD dwFlags);
TLKSP_EXPORT SECURITY_STATUS tlFreeProvider(NCRYPT_PROV_HANDLE hProvider);
TLKSP_EXPORT SECURITY_STATUS tlOpenKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey, LPCWSTR pszKeyName,
                                       DWORD dwLegacyKeySpec, DWORD dwFlags);
TLKSP_EXPORT SECURITY_STATUS tlFreeKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey);
TLKSP_EXPORT SECURITY_STATUS tlEnumKeys(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszScope, NCryptKeyName** ppKeyName,
                                        void** ppEnumState, DWORD dwFlags);
TLKSP_EXPORT SECURITY_STATUS tlFreeBuffer(void* pvInput);
TLKSP_EXPORT SECURITY_STATUS tlIsAlgSupported(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszAlgId, DWORD dwFlags);
TLKSP_EXPORT SECURITY_STATUS tlEnumAlgorithms(NCRYPT_PROV_HANDLE hProvider, DWORD dwAlgOperations, DWORD* pdwAlgCount,
                                              NCryptAlgorithmName** ppAlgList, DWORD dwFlags);
TLKSP_EXPORT SECURITY_STATUS tlGetProviderProperty(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszProperty, BYTE* pbOutput,
                                                   DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags);
TLKSP_EXPORT SECURITY_STATUS tlGetKeyProperty(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                                              LPCWSTR pszProperty, BYTE* pbOutput, DWORD cbOutput, DWORD* pcbResult,
                                              DWORD dwFlags);
// A null pbSignature asks for the size only: 64 bytes for a 256-bit ECDSA key, 256 for a 2048-bit
// RSA key. ECDSA signatures come back as r||s, not DER. For RSA keys dwFlags must hold exactly one
// of the PKCS#1 and PSS padding flags, and pPaddingInfo must not be null.
TLKSP_EXPORT SECURITY_STATUS tlSignHash(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey, void* pPaddingInfo,
                                        BYTE* pbHashValue, DWORD cbHashValue, BYTE* pbSignature, DWORD cbSignature,
                                        DWORD* pcbResult, DWORD dwFlags);
// Takes ECDSA signatures in the r||s form that tlSignHash returns. A signature that does not match
// gives NTE_BAD_SIGNATURE, while a key without a readable certificate gives NTE_INTERNAL_ERROR.
TLKSP_EXPORT SECURITY_STATUS tlVerifySignature(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                                               void* pPaddingInfo, BYTE* pbHashValue, DWORD cbHashValue,
                                               BYTE* pbSignature, DWORD cbSignature, DWORD dwFlags);
// A null pbOutput returns an upper bound, the key size in bytes; the plaintext length itself is
// known only after the real call. A call without a PKCS#1 or OAEP flag gets NTE_NOT_SUPPORTED.
TLKSP_EXPORT SECURITY_STATUS tlDecrypt(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey, BYTE* pbInput,
                                       DWORD cbInput, void* pPaddingInfo, BYTE* pbOutput, DWORD cbOutput,
                                       DWORD* pcbResult, DWORD dwFlags);
// Exports the public key only. The layout of the blob follows the key's own type; hExportKey,
// pParameterList and dwFlags have no effect, and pszBlobType is only traced.
TLKSP_EXPORT SECURITY_STATUS tlExportKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                                         NCRYPT_KEY_HANDLE hExportKey, LPCWSTR pszBlobType,
                                         NCryptBufferDesc* pParameterList, BYTE* pbOutput, DWORD cbOutput,
                                         DWORD* pcbResult, DWORD dwFlags);
// Accepts an elliptic curve public key blob and gives it a key handle, meant as the hPubKey of
// tlSecretAgreement. Nothing is stored under a name, and the blob type argument is not consulted.
TLKSP_EXPORT SECURITY_STATUS tlImportKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hImportKey,
                                         LPCWSTR pszBlobType, NCryptBufferDesc* pParameterList,
                                         NCRYPT_KEY_HANDLE* phKey, BYTE* pbData, DWORD cbData, DWORD dwFlags);
// hPrivKey names a key the daemon holds, hPubKey one that came from tlImportKey. The caller gets a
// handle, not the secret's bytes, and gives it back with tlFreeSecret.
TLKSP_EXPORT SECURITY_STATUS tlSecretAgreement(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hPrivKey,
                                               NCRYPT_KEY_HANDLE hPubKey, NCRYPT_SECRET_HANDLE* phSecret,
                                               DWORD dwFlags);
// Can be called several times on one secret, with different parameters, because deriving does not
// use the secret up. Knows the KDF names HASH, HMAC and TRUNCATE, and an empty name counts as
// HASH.
TLKSP_EXPORT SECURITY_STATUS tlDeriveKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_SECRET_HANDLE hSharedSecret,
                                         LPCWSTR pwszKDF, NCryptBufferDesc* pParameterList, BYTE* pbDerivedKey,
                                         DWORD cbDerivedKey, DWORD* pcbResult, ULONG dwFlags);
// Returns ERROR_SUCCESS whatever the handle. The secret must not be needed by a later tlDeriveKey.
TLKSP_EXPORT SECURITY_STATUS tlFreeSecret(NCRYPT_PROV_HANDLE hProvider, NCRYPT_SECRET_HANDLE hSharedSecret);

// CryptoAPI provider. A failure returns 0 with the status in errno.
TLKSP_EXPORT BOOL CPAcquireContext(HCRYPTPROV* phProv, LPCSTR pszContainer, DWORD dwFlags, VTableProvStruc* pVTable);
TLKSP_EXPORT BOOL CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
TLKSP_EXPORT BOOL CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen, DWORD dwFlags);
TLKSP_EXPORT BOOL CPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
TLKSP_EXPORT BOOL CPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
TLKSP_EXPORT BOOL CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen,
                                DWORD dwFlags);
TLKSP_EXPORT BOOL CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
TLKSP_EXPORT BOOL CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash);
TLKSP_EXPORT BOOL CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD cbDataLen, DWORD dwFlags);
TLKSP_EXPORT BOOL CPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData,
                                 DWORD dwFlags);
TLKSP_EXPORT BOOL CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen,
                                 DWORD dwFlags);
// Unlike tlSignHash, this takes a hash handle rather than digest bytes, and has one length
// argument, a pointer, in place of a separate capacity and result.
TLKSP_EXPORT BOOL CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription,
                             DWORD dwFlags, BYTE* pbSignature, DWORD* pcbSigLen);
TLKSP_EXPORT BOOL CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags,
                              BYTE* pbData, DWORD* pcbDataLen);
TLKSP_EXPORT BOOL CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash);
TLKSP_EXPORT BOOL CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey);
// There is one data buffer and one length pointer, so the plaintext replaces the ciphertext in
// place and needs no capacity argument, as it is not longer than its input.
TLKSP_EXPORT BOOL CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,
                            BYTE* pbData, DWORD* pdwDataLen);
TLKSP_EXPORT BOOL CPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
TLKSP_EXPORT BOOL CPDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hHash, DWORD dwFlags, HCRYPTKEY* phKey);
TLKSP_EXPORT BOOL CPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey,
                              DWORD dwFlags, HCRYPTKEY* phKey);
// Works in place like CPDecrypt but also takes cbBufLen, the full size of the buffer, because
// padding can make the ciphertext longer than the plaintext length in pdwDataLen.
TLKSP_EXPORT BOOL CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,
                            BYTE* pbData, DWORD* pdwDataLen, DWORD cbBufLen);
TLKSP_EXPORT BOOL CPHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags);
TLKSP_EXPORT BOOL CPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD cbSigLen,
                                    HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags);
TLKSP_EXPORT BOOL CPGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer);
TLKSP_EXPORT BOOL CPDuplicateHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags,
                                  HCRYPTHASH* phHash);
TLKSP_EXPORT BOOL CPDuplicateKey(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD* pdwReserved, DWORD dwFlags,
                                 HCRYPTKEY* phKey);

}  // namespace tolvane::drivers::ksp::win
