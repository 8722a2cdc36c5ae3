// The types, records and status codes of the key storage and CryptoAPI provider
// interfaces as the provider library's hosts pass them, declared for this
// platform: texts are UTF-16 (char16_t), handles pointer-sized integers, and
// the thread's last-error code is errno.
#pragma once

#include <cstdint>

namespace tolvane::drivers::ksp::win {

using BYTE = uint8_t;
using DWORD = uint32_t;
using ULONG = uint32_t;
using BOOL = int;
using WCHAR = char16_t;
using LPCWSTR = const WCHAR*;
using LPWSTR = WCHAR*;
using LPCSTR = const char*;
using ULONG_PTR = uintptr_t;
using SECURITY_STATUS = int32_t;
using ALG_ID = uint32_t;

using NCRYPT_HANDLE = ULONG_PTR;
using NCRYPT_PROV_HANDLE = ULONG_PTR;
using NCRYPT_KEY_HANDLE = ULONG_PTR;
using NCRYPT_SECRET_HANDLE = ULONG_PTR;
using HCRYPTPROV = ULONG_PTR;
using HCRYPTKEY = ULONG_PTR;
using HCRYPTHASH = ULONG_PTR;

// The codes exceed the int32_t range, so the cast keeps their 32 bits and makes them negative:
// 0x80090005 becomes -2146893819. Casting back to DWORD restores the original bits.
constexpr SECURITY_STATUS nte(uint32_t code) { return static_cast<SECURITY_STATUS>(code); }

// Zero is the success status; the NTE codes below all have the top bit set and so compare as
// negative.
inline constexpr SECURITY_STATUS ERROR_SUCCESS = 0;
inline constexpr SECURITY_STATUS NTE_BAD_DATA = nte(0x80090005);
inline constexpr SECURITY_STATUS NTE_BAD_SIGNATURE = nte(0x80090006);
inline constexpr SECURITY_STATUS NTE_BAD_KEY = nte(0x80090003);
// The hashing calls report this when data or a value arrives after the hash's value is fixed.
inline constexpr SECURITY_STATUS NTE_BAD_HASH_STATE = nte(0x8009000C);
inline constexpr SECURITY_STATUS NTE_BAD_ALGID = nte(0x80090008);
inline constexpr SECURITY_STATUS NTE_BAD_KEYSET = nte(0x80090016);
inline constexpr SECURITY_STATUS NTE_BAD_UID = nte(0x80090001);
inline constexpr SECURITY_STATUS NTE_BAD_FLAGS = nte(0x80090009);
inline constexpr SECURITY_STATUS NTE_BAD_TYPE = nte(0x8009000A);
inline constexpr SECURITY_STATUS NTE_BAD_PROV_TYPE = nte(0x80090014);
inline constexpr SECURITY_STATUS NTE_KEYSET_NOT_DEF = nte(0x80090019);
inline constexpr SECURITY_STATUS NTE_FAIL = nte(0x80090020);
inline constexpr SECURITY_STATUS NTE_INVALID_PARAMETER = nte(0x80090027);
inline constexpr SECURITY_STATUS NTE_BUFFER_TOO_SMALL = nte(0x80090028);
inline constexpr SECURITY_STATUS NTE_NOT_SUPPORTED = nte(0x80090029);
inline constexpr SECURITY_STATUS NTE_NO_MORE_ITEMS = nte(0x8009002A);
inline constexpr SECURITY_STATUS NTE_INTERNAL_ERROR = nte(0x8009002D);
// A DWORD, unlike the statuses above, because it is reported through the last-error code rather
// than returned as a SECURITY_STATUS.
inline constexpr DWORD ERROR_MORE_DATA = 234;

// Padding flags of sign, verify and decrypt.
inline constexpr DWORD BCRYPT_PAD_PKCS1 = 0x2;
inline constexpr DWORD BCRYPT_PAD_OAEP = 0x4;
inline constexpr DWORD BCRYPT_PAD_PSS = 0x8;
// Not a padding flag: it selects the machine's keys instead of the user's.
inline constexpr DWORD NCRYPT_MACHINE_KEY_FLAG = 0x20;

// Operation classes and bits of the algorithm lists.
inline constexpr DWORD NCRYPT_SECRET_AGREEMENT_INTERFACE = 4;
inline constexpr DWORD NCRYPT_SIGNATURE_INTERFACE = 5;
// Interface classes are plain numbers, one per entry, while operations are bits that can be
// joined: encryption and signature together give 0x14. The value 4 means something different in
// each set.
inline constexpr DWORD NCRYPT_CIPHER_OPERATION = 0x1;
inline constexpr DWORD NCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION = 0x4;
inline constexpr DWORD NCRYPT_SECRET_AGREEMENT_OPERATION = 0x8;
inline constexpr DWORD NCRYPT_SIGNATURE_OPERATION = 0x10;

// The padding records all begin with the hash algorithm's name.
struct BCRYPT_PKCS1_PADDING_INFO {
  // UTF-16 name of the hash; null means the signature padding carries no hash identifier.
  LPCWSTR pszAlgId;
};
struct BCRYPT_PSS_PADDING_INFO {
  LPCWSTR pszAlgId;
  // Salt length in bytes, not bits.
  ULONG cbSalt;
};
struct BCRYPT_OAEP_PADDING_INFO {
  LPCWSTR pszAlgId;
  // The optional label is raw bytes with an explicit length, so it needs no terminator.
  BYTE* pbLabel;
  ULONG cbLabel;
};

// Parameter lists (key derivation).
inline constexpr ULONG KDF_HASH_ALGORITHM = 0;
inline constexpr ULONG KDF_SECRET_PREPEND = 1;
inline constexpr ULONG KDF_SECRET_APPEND = 2;
inline constexpr ULONG KDF_HMAC_KEY = 3;
// BufferType holds one of the KDF values above and decides how pvBuffer is read. cbBuffer counts
// bytes even for text: u"SHA256" with its terminator takes 14.
struct NCryptBuffer {
  ULONG cbBuffer;
  ULONG BufferType;
  void* pvBuffer;
};
struct NCryptBufferDesc {
  ULONG ulVersion;
  // Number of entries in pBuffers, not their size in bytes.
  ULONG cBuffers;
  NCryptBuffer* pBuffers;
};

// One result of EnumKeys, which the host hands back through FreeBuffer.
struct NCryptKeyName {
  LPWSTR pszName;
  LPWSTR pszAlgid;
  // AT_KEYEXCHANGE or AT_SIGNATURE for a key of the older CryptoAPI, 0 for others.
  DWORD dwLegacyKeySpec;
  DWORD dwFlags;
};

// Element of the array EnumAlgorithms returns along with its count. dwClass takes one interface
// number, dwAlgOperations a union of operation bits.
struct NCryptAlgorithmName {
  LPWSTR pszName;
  DWORD dwClass;
  DWORD dwAlgOperations;
  DWORD dwFlags;
};

struct BCRYPT_INTERFACE_VERSION {
  uint16_t MajorVersion;
  uint16_t MinorVersion;
};

// The key storage function table, in the platform's slot order.
struct NCRYPT_KEY_STORAGE_FUNCTION_TABLE {
  // Must stay first, since the host finds the version and every slot by position. On a 64-bit
  // build its four bytes are followed by four of padding before the first pointer.
  BCRYPT_INTERFACE_VERSION Version;
  SECURITY_STATUS (*OpenProvider)(NCRYPT_PROV_HANDLE*, LPCWSTR, DWORD);
  SECURITY_STATUS (*OpenKey)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE*, LPCWSTR, DWORD, DWORD);
  SECURITY_STATUS (*CreatePersistedKey)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE*, LPCWSTR, LPCWSTR, DWORD, DWORD);
  // Output calls share one pattern: buffer, its size, then a pointer receiving the size used or
  // needed. A null buffer asks for the size alone.
  SECURITY_STATUS (*GetProviderProperty)(NCRYPT_PROV_HANDLE, LPCWSTR, BYTE*, DWORD, DWORD*, DWORD);
  SECURITY_STATUS (*GetKeyProperty)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, LPCWSTR, BYTE*, DWORD, DWORD*, DWORD);
  SECURITY_STATUS (*SetProviderProperty)(NCRYPT_PROV_HANDLE, LPCWSTR, BYTE*, DWORD, DWORD);
  SECURITY_STATUS (*SetKeyProperty)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, LPCWSTR, BYTE*, DWORD, DWORD);
  // FinalizeKey and DeleteKey have the same signature, as do Encrypt and Decrypt, so the compiler
  // would not notice if two such slots were swapped.
  SECURITY_STATUS (*FinalizeKey)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, DWORD);
  SECURITY_STATUS (*DeleteKey)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, DWORD);
  SECURITY_STATUS (*FreeProvider)(NCRYPT_PROV_HANDLE);
  SECURITY_STATUS (*FreeKey)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE);
  // Gets only the pointer, with no size or provider handle, so whatever is needed to release the
  // block must be recoverable from that.
  SECURITY_STATUS (*FreeBuffer)(void*);
  SECURITY_STATUS (*Encrypt)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, BYTE*, DWORD, void*, BYTE*, DWORD, DWORD*, DWORD);
  SECURITY_STATUS (*Decrypt)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, BYTE*, DWORD, void*, BYTE*, DWORD, DWORD*, DWORD);
  SECURITY_STATUS (*IsAlgSupported)(NCRYPT_PROV_HANDLE, LPCWSTR, DWORD);
  SECURITY_STATUS (*EnumAlgorithms)(NCRYPT_PROV_HANDLE, DWORD, DWORD*, NCryptAlgorithmName**, DWORD);
  // The void** carries the enumeration's position from call to call; NTE_NO_MORE_ITEMS marks the
  // end.
  SECURITY_STATUS (*EnumKeys)(NCRYPT_PROV_HANDLE, LPCWSTR, NCryptKeyName**, void**, DWORD);
  SECURITY_STATUS (*ImportKey)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, LPCWSTR, NCryptBufferDesc*, NCRYPT_KEY_HANDLE*,
                               BYTE*, DWORD, DWORD);
  SECURITY_STATUS (*ExportKey)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, NCRYPT_KEY_HANDLE, LPCWSTR, NCryptBufferDesc*,
                               BYTE*, DWORD, DWORD*, DWORD);
  // The void* is a padding record without a type of its own; the padding bit in the final flags
  // tells which struct it points to.
  SECURITY_STATUS (*SignHash)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, void*, BYTE*, DWORD, BYTE*, DWORD, DWORD*, DWORD);
  // Both byte ranges are input here, hence no result-size pointer.
  SECURITY_STATUS (*VerifySignature)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, void*, BYTE*, DWORD, BYTE*, DWORD, DWORD);
  SECURITY_STATUS (*PromptUser)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, LPCWSTR, DWORD);
  SECURITY_STATUS (*NotifyChangeKey)(NCRYPT_PROV_HANDLE, void**, DWORD);
  // First of three steps: the secret handle produced here goes to DeriveKey for the actual bytes
  // and is then released with FreeSecret.
  SECURITY_STATUS (*SecretAgreement)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, NCRYPT_KEY_HANDLE, NCRYPT_SECRET_HANDLE*,
                                     DWORD);
  SECURITY_STATUS (*DeriveKey)(NCRYPT_PROV_HANDLE, NCRYPT_SECRET_HANDLE, LPCWSTR, NCryptBufferDesc*, BYTE*, DWORD,
                               DWORD*, ULONG);
  SECURITY_STATUS (*FreeSecret)(NCRYPT_PROV_HANDLE, NCRYPT_SECRET_HANDLE);
};

// CryptoAPI.
inline constexpr DWORD PROV_RSA_AES = 24;
inline constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;
inline constexpr DWORD CRYPT_NEWKEYSET = 0x8;
inline constexpr DWORD CRYPT_DELETEKEYSET = 0x10;
inline constexpr DWORD CRYPT_NOHASHOID = 0x1;
// Differs from BCRYPT_PAD_OAEP (0x4): the two interfaces have separate flag sets, and their values
// must not be mixed.
inline constexpr DWORD CRYPT_OAEP = 0x40;
inline constexpr DWORD PUBLICKEYBLOB = 6;
inline constexpr DWORD PRIVATEKEYBLOB = 7;
// The key specs are alternatives, not bits to be combined.
inline constexpr DWORD AT_KEYEXCHANGE = 1;
inline constexpr DWORD AT_SIGNATURE = 2;
// A signature algorithm, not a hash: CryptCreateHash answers it with NTE_BAD_ALGID.
inline constexpr ALG_ID CALG_RSA_SIGN = 0x2400;
inline constexpr ALG_ID CALG_MD5 = 0x8003;
inline constexpr ALG_ID CALG_SHA1 = 0x8004;
inline constexpr ALG_ID CALG_SHA_256 = 0x800c;
inline constexpr ALG_ID CALG_SHA_384 = 0x800d;
inline constexpr ALG_ID CALG_SHA_512 = 0x800e;
// Parameter selectors are compared whole, and each prefix numbers its own space: HP_HASHSIZE and
// PP_NAME are both 4.
inline constexpr DWORD HP_ALGID = 1;
inline constexpr DWORD HP_HASHVAL = 2;
inline constexpr DWORD HP_HASHSIZE = 4;
inline constexpr DWORD PP_IMPTYPE = 3;
inline constexpr DWORD PP_NAME = 4;
inline constexpr DWORD PP_VERSION = 5;
inline constexpr DWORD PP_CONTAINER = 6;
inline constexpr DWORD PP_PROVTYPE = 16;
inline constexpr DWORD PP_KEYSET_TYPE = 27;
inline constexpr DWORD PP_UNIQUE_CONTAINER = 36;
inline constexpr DWORD PP_KEYSPEC = 39;
inline constexpr DWORD KP_ALGID = 7;
inline constexpr DWORD KP_KEYLEN = 9;
inline constexpr DWORD KP_CERTIFICATE = 26;

// Handed to CPAcquireContext by the host; not read.
struct VTableProvStruc;

}  // namespace tolvane::drivers::ksp::win
