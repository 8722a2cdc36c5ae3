// The CryptoAPI provider entry points: contexts on a key named by its key name,
// hashing handed to the system provider, signing and decryption through the
// daemon, and the provider's and key's parameters. A failure returns 0 with its
// status as the thread's last-error code (errno).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "drivers/ksp/blobs/blobs.h"
#include "drivers/ksp/dll/dll.h"
#include "drivers/ksp/dll/exports.h"
#include "drivers/ksp/dll/syscapi.h"

namespace tolvane::drivers::ksp::dll {

namespace {

// Hosts enter through the CP functions at the end, which pass their arguments to the helpers above
// and, where a call can fail, copy the last-error code into errno on the way out. A context comes
// first: it holds a copy of the key's description and a context of the system provider, under a
// number the host passes back. A hash is made on a context, fed, and then signed by reading its
// digest from the system provider and sending that to the daemon. Contexts, keys and hashes sit in
// tables behind one mutex, and lookups copy the record out, so the lock is not held during daemon
// requests.
struct cspProvState {
  std::string container;
  // Empty for a context acquired without a key; calls that need the key then answer
  // NTE_BAD_KEYSET.
  std::optional<KeyObject> ko;
  // 0 when the system provider could not be opened: createHash then fails with NTE_FAIL, while key
  // parameters, export and decryption still work.
  HCRYPTPROV msProv = 0;
};
// Written by getUserKey and erased by CPDestroyKey. The calls that use a key take it from the
// context instead and ignore the key handle they are given.
struct cspKeyState {
  HCRYPTPROV prov = 0;
  DWORD keySpec = 0;
};
struct cspHashState {
  HCRYPTPROV prov = 0;
  HCRYPTHASH msHash = 0;
};

std::mutex cspMu;
// Starts at 1, so 0 is never a handle and can stand for "none".
uint64_t cspNextH = 1;
std::map<uint64_t, cspProvState> cspProvs;
std::map<uint64_t, cspKeyState> cspKeys;
std::map<uint64_t, cspHashState> cspHashes;


// Returns 0 so that a caller can set the status and leave in one return statement.
BOOL failWith(SECURITY_STATUS st) {
  sys::SetLastError(static_cast<DWORD>(st));
  return 0;
}

BOOL cspNotSupported(const char* name) {
  dbg("CSP unsupported call: %s", name);
  return failWith(NTE_NOT_SUPPORTED);
}

// The host reads the status of a failed call from errno, set as the last step
// so that nothing between here and the host can change it.
BOOL out(BOOL ok) {
  if (!ok) errno = static_cast<int>(sys::GetLastError());
  return ok;
}

// Returns a copy, so a context released by another thread does not change the record a running
// call works on. An unknown handle gives nullopt.
std::optional<cspProvState> findProv(HCRYPTPROV h) {
  std::lock_guard lock(cspMu);
  auto it = cspProvs.find(h);
  if (it == cspProvs.end()) return std::nullopt;
  return it->second;
}

std::optional<cspHashState> findHash(HCRYPTHASH h) {
  std::lock_guard lock(cspMu);
  auto it = cspHashes.find(h);
  if (it == cspHashes.end()) return std::nullopt;
  return it->second;
}

// The three tables draw from one counter, so a number names one record in one table: acquiring a
// context, creating a hash and asking for the key may give 1, 2 and 3, and passing 2 as a context
// finds nothing.
template <typename T>
uint64_t storeIn(std::map<uint64_t, T>& table, T rec) {
  std::lock_guard lock(cspMu);
  uint64_t h = cspNextH++;
  table.emplace(h, std::move(rec));
  return h;
}

// The output rule for parameters, blobs and signatures. A null buffer is a size query that
// succeeds with the length. A buffer too small gets nothing copied: with 900 bytes to return and
// *pcb at 512, *pcb becomes 900 and the call fails with ERROR_MORE_DATA.
BOOL cspPutBytes(BYTE* pb, DWORD* pcb, base::ByteSpan v) {
  if (!pcb) return failWith(NTE_BAD_DATA);
  if (pb && *pcb < v.size()) {
    *pcb = static_cast<DWORD>(v.size());
    sys::SetLastError(ERROR_MORE_DATA);
    return 0;
  }
  if (pb && !v.empty()) std::memcpy(pb, v.data(), v.size());
  *pcb = static_cast<DWORD>(v.size());
  return 1;
}

// Writes the value low byte first whatever the machine's own order: 2048 (0x800) goes out as 00 08
// 00 00.
BOOL cspPutDWord(BYTE* pb, DWORD* pcb, uint32_t v) {
  uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                  static_cast<uint8_t>(v >> 24)};
  return cspPutBytes(pb, pcb, b);
}

// The terminating NUL is counted in the reported length, so an empty text takes one byte.
BOOL cspPutText(BYTE* pb, DWORD* pcb, std::string_view text) {
  base::Bytes b(text.begin(), text.end());
  b.push_back(0);
  return cspPutBytes(pb, pcb, b);
}

// The key a container names: only the key whose key name it is. A label would
// pick the first key so labelled in any keyring, which may not be the one the
// certificate was bound to.
std::optional<KeyObject> resolveContainer(const std::string& name) {
  std::string keyring;
  // A name that decodes narrows the listing to its keyring. Otherwise the scope stays empty, and
  // the exact comparison below still decides.
  if (auto d = DecodeKeyName(name)) keyring = d->Keyring;
  auto listed = ClientListKeys(keyring);
  if (!listed) {
    dbg("CSP resolveContainer scope=%q ClientListKeys error: %v", keyring, listed.error());
    return std::nullopt;
  }
  for (auto& k : *listed) {
    if (k.ID == name) return std::move(k);
  }
  return std::nullopt;
}

// Modulus length in bytes, rounded up: 2048 bits give 256, 2049 give 257. A size of zero or less
// gives 0, which also keeps a negative number from turning into a huge size_t.
size_t rsaBytes(const KeyObject& ko) { return ko.KeySizeBits > 0 ? (static_cast<size_t>(ko.KeySizeBits) + 7) / 8 : 0; }

BOOL acquireContext(HCRYPTPROV* phProv, LPCSTR pszContainer, DWORD dwFlags) {
  if (!phProv) return failWith(NTE_BAD_DATA);
  // Keys cannot be made or deleted through this provider, so both flags are refused before
  // anything is looked up.
  if (dwFlags & (CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET)) return cspNotSupported("CPAcquireContext");
  std::string container = pszContainer ? pszContainer : "";
  dbg("CSP CPAcquireContext ENTER container=%q flags=%#x", container, dwFlags);
  cspProvState st;
  st.container = container;
  // A context opened for verification only, or with no container name, carries no key and needs no
  // daemon request. A named container must resolve here, so the host learns of a missing key now
  // rather than at its first signature.
  if ((dwFlags & CRYPT_VERIFYCONTEXT) == 0 && !container.empty()) {
    st.ko = resolveContainer(container);
    if (!st.ko) return failWith(NTE_BAD_KEYSET);
  }
  HCRYPTPROV ms = 0;
  // The system context serves hashing only, hence CRYPT_VERIFYCONTEXT and no container. Its
  // failure does not fail the call.
  if (sys::CryptAcquireContextA(&ms, nullptr, sys::kEnhancedRSAAESProvider, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
    st.msProv = ms;
  }
  *phProv = storeIn(cspProvs, std::move(st));
  return 1;
}

BOOL releaseContext(HCRYPTPROV hProv) {
  std::optional<cspProvState> st;
  {
    // The record leaves the table under the lock and the system context is released after it, so
    // only one of two racing calls gets to release it. An unknown or already released handle still
    // succeeds.
    std::lock_guard lock(cspMu);
    auto it = cspProvs.find(hProv);
    if (it != cspProvs.end()) {
      st = std::move(it->second);
      cspProvs.erase(it);
    }
  }
  if (st && st->msProv) sys::CryptReleaseContext(st->msProv, 0);
  return 1;
}

BOOL getProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen) {
  dbg("CSP CPGetProvParam param=%d", dwParam);
  switch (dwParam) {
    case PP_IMPTYPE: return cspPutDWord(pbData, pcbDataLen, 2);
    case PP_NAME: return cspPutText(pbData, pcbDataLen, ksp::kCSPName);
    case PP_VERSION: {
      uint8_t v = 3;
      return cspPutBytes(pbData, pcbDataLen, base::ByteSpan(&v, 1));
    }
    case PP_CONTAINER:
    case PP_UNIQUE_CONTAINER: {
      // An unknown context reads as an empty container name rather than as an error.
      auto st = findProv(hProv);
      return cspPutText(pbData, pcbDataLen, st ? st->container : "");
    }
    case PP_PROVTYPE: return cspPutDWord(pbData, pcbDataLen, ksp::kCSPType);
    case PP_KEYSET_TYPE: return cspPutDWord(pbData, pcbDataLen, 0);
    case PP_KEYSPEC: return cspPutDWord(pbData, pcbDataLen, AT_KEYEXCHANGE | AT_SIGNATURE);
    default: return cspNotSupported("CPGetProvParam");
  }
}

BOOL getUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  dbg("CSP CPGetUserKey keySpec=%d", dwKeySpec);
  if (!phUserKey) return failWith(NTE_BAD_DATA);
  auto st = findProv(hProv);
  // The key was resolved when the context was acquired, so this makes no daemon request. The key
  // spec is stored as given and does not select between keys.
  if (!st || !st->ko) return failWith(NTE_BAD_KEYSET);
  cspKeyState k;
  k.prov = hProv;
  k.keySpec = dwKeySpec;
  *phUserKey = storeIn(cspKeys, k);
  return 1;
}

BOOL getKeyParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen) {
  dbg("CSP CPGetKeyParam param=%d", dwParam);
  auto st = findProv(hProv);
  if (!st || !st->ko) return failWith(NTE_BAD_KEYSET);
  switch (dwParam) {
    case KP_ALGID: return cspPutDWord(pbData, pcbDataLen, CALG_RSA_SIGN);
    case KP_KEYLEN: return cspPutDWord(pbData, pcbDataLen, static_cast<uint32_t>(st->ko->KeySizeBits));
    // A key without a certificate answers with length 0 and success.
    case KP_CERTIFICATE: return cspPutBytes(pbData, pcbDataLen, st->ko->CertDER);
    default: return cspNotSupported("CPGetKeyParam");
  }
}

BOOL createHash(HCRYPTPROV hProv, ALG_ID algID, HCRYPTHASH* phHash) {
  dbg("CSP CPCreateHash algid=%#x", algID);
  if (!phHash) return failWith(NTE_BAD_DATA);
  auto st = findProv(hProv);
  if (!st || !st->msProv) return failWith(NTE_FAIL);
  HCRYPTHASH ms = 0;
  // The system provider has already set the last-error code, so 0 is returned without failWith and
  // the wrapper passes that code on.
  if (!sys::CryptCreateHash(st->msProv, algID, 0, 0, &ms)) return 0;
  cspHashState h;
  h.prov = hProv;
  h.msHash = ms;
  *phHash = storeIn(cspHashes, h);
  return 1;
}

// Runs its cheap checks first, then reads the digest, then asks the daemon. Both the context's key
// and a hash from createHash are required, even for a size query.
BOOL signHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, DWORD dwFlags, BYTE* pbSignature,
              DWORD* pcbSigLen) {
  dbg("CSP CPSignHash keySpec=%d flags=%#x sigNil=%v", dwKeySpec, dwFlags, pbSignature == nullptr);
  auto st = findProv(hProv);
  if (!st || !st->ko) return failWith(NTE_BAD_KEYSET);
  auto h = findHash(hHash);
  if (!h) return failWith(NTE_BAD_DATA);
  size_t want = rsaBytes(*st->ko);
  // The size query ends before the digest is read. Reading HP_HASHVAL finishes a CryptoAPI hash,
  // so a host can ask for the length and still add data.
  if (!pbSignature) {
    if (pcbSigLen) *pcbSigLen = static_cast<DWORD>(want);
    return 1;
  }
  // Every signature is a remote, audited operation: a buffer that cannot take
  // it is refused before one is made.
  if (!pcbSigLen) return failWith(NTE_BAD_DATA);
  // For a 2048-bit key, want is 256: a 128-byte buffer gets *pcbSigLen set to 256 and
  // ERROR_MORE_DATA, with no request made.
  if (*pcbSigLen < want) {
    *pcbSigLen = static_cast<DWORD>(want);
    sys::SetLastError(ERROR_MORE_DATA);
    return 0;
  }

  uint8_t sizeBuf[4] = {};
  DWORD sizeLen = sizeof(sizeBuf);
  if (!sys::CryptGetHashParam(h->msHash, HP_HASHSIZE, sizeBuf, &sizeLen, 0)) return 0;
  // The size arrives low byte first: 20 00 00 00 is 32, a SHA-256 digest.
  uint32_t hashSize = static_cast<uint32_t>(sizeBuf[0]) | static_cast<uint32_t>(sizeBuf[1]) << 8 |
                      static_cast<uint32_t>(sizeBuf[2]) << 16 | static_cast<uint32_t>(sizeBuf[3]) << 24;
  // Bounds the allocation below by a limit far above the length of real digests.
  if (hashSize > 1024) return failWith(NTE_BAD_DATA);
  base::Bytes digest(hashSize);
  DWORD digestLen = hashSize;
  if (!sys::CryptGetHashParam(h->msHash, HP_HASHVAL, digest.data(), &digestLen, 0)) return 0;
  digest.resize(digestLen);

  // CRYPT_NOHASHOID asks for a signature whose padding leaves out the hash's object identifier, so
  // it selects a different daemon algorithm.
  SignAlgo algo = (dwFlags & CRYPT_NOHASHOID) ? 3 : 1;
  // The context's key is the one of its certificate: a key replaced since is refused.
  base::Bytes certHash;
  if (!st->ko->CertDER.empty()) {
    if (auto ch = crypto::Digest(crypto::Hash::SHA256, st->ko->CertDER)) certHash = std::move(*ch);
  }
  auto sig = ClientSign(st->ko->ID, algo, digest, std::nullopt, certHash);
  if (!sig) {
    dbg("CSP CPSignHash sign error: %v", sig.error());
    // The daemon's refusal of a replaced key is recognised by its message text, so kKeyChangedText
    // must keep matching that text or the host gets the general NTE_FAIL.
    return failWith(sig.error().Message().find(kKeyChangedText) != std::string::npos ? NTE_BAD_KEY : NTE_FAIL);
  }
  // CryptoAPI carries RSA signatures least significant byte first, the reverse of the usual PKCS
  // #1 order. Without this the signature would not verify.
  base::Bytes le(sig->rbegin(), sig->rend());
  // Checks the length again against the actual signature and sets *pcbSigLen to it.
  return cspPutBytes(pbSignature, pcbSigLen, le);
}

BOOL exportKey(HCRYPTPROV hProv, DWORD dwBlobType, BYTE* pbData, DWORD* pcbDataLen) {
  dbg("CSP CPExportKey blobType=%d", dwBlobType);
  if (dwBlobType != PUBLICKEYBLOB) return cspNotSupported("CPExportKey");
  auto st = findProv(hProv);
  if (!st || !st->ko) return failWith(NTE_BAD_KEYSET);
  // Built from the certificate held in the context, so no daemon request is made.
  auto blob = blobs::cspPublicKeyBlob(st->ko->CertDER);
  if (!blob) return failWith(NTE_FAIL);
  return cspPutBytes(pbData, pcbDataLen, *blob);
}

// Works in place: pbData holds the ciphertext on entry and the plaintext on return, and
// *pdwDataLen goes from one length to the other, for example from 256 to 32. The host's
// final-block flag is not looked at, so each call must bring a whole ciphertext.
BOOL decrypt(HCRYPTPROV hProv, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen) {
  auto st = findProv(hProv);
  if (!st || !st->ko) return failWith(NTE_BAD_KEYSET);
  if (!pbData || !pdwDataLen) return failWith(NTE_BAD_DATA);
  base::Bytes ct(pbData, pbData + *pdwDataLen);
  // CryptoAPI ciphertext is least significant byte first and is turned round for the daemon. The
  // plaintext is a plain byte string and keeps its order.
  std::reverse(ct.begin(), ct.end());
  std::string padding = "pkcs1", hash;
  if (dwFlags & CRYPT_OAEP) {
    padding = "oaep";
    // CRYPT_OAEP says nothing about a hash, so the name is fixed here. With PKCS #1 padding it
    // stays empty.
    hash = "SHA1";
  }
  auto plain = ClientDecrypt(st->ko->ID, ct, padding, hash);
  if (!plain) {
    dbg("CSP CPDecrypt error: %v", plain.error());
    return failWith(NTE_FAIL);
  }
  base::SecretBytes secret(*plain);
  // The plaintext now lives in a SecretBytes; the daemon reply's own buffer is wiped so that no
  // second copy outlives the call.
  base::Cleanse(plain->data(), plain->size());
  // The input length is the only buffer size known here, so a longer plaintext is refused rather
  // than written past it.
  if (secret.size() > *pdwDataLen) return failWith(NTE_BAD_DATA);
  if (secret.size()) std::memcpy(pbData, secret.data(), secret.size());
  *pdwDataLen = static_cast<DWORD>(secret.size());
  return 1;
}

}  // namespace

}  // namespace tolvane::drivers::ksp::dll

namespace tolvane::drivers::ksp::win {

using namespace tolvane::drivers::ksp::dll;

BOOL CPAcquireContext(HCRYPTPROV* phProv, LPCSTR pszContainer, DWORD dwFlags, VTableProvStruc*) {
  return out(acquireContext(phProv, pszContainer, dwFlags));
}

BOOL CPReleaseContext(HCRYPTPROV hProv, DWORD) { return out(releaseContext(hProv)); }

BOOL CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen, DWORD) {
  return out(getProvParam(hProv, dwParam, pbData, pcbDataLen));
}

BOOL CPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  return out(getUserKey(hProv, dwKeySpec, phUserKey));
}

BOOL CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen, DWORD) {
  return out(getKeyParam(hProv, dwParam, pbData, pcbDataLen));
}

BOOL CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY, DWORD, HCRYPTHASH* phHash) {
  return out(createHash(hProv, Algid, phHash));
}

// The host's handle is only a table key, so it is exchanged for the system provider's hash, and
// that provider's own result and error code are passed on.
BOOL CPHashData(HCRYPTPROV, HCRYPTHASH hHash, const BYTE* pbData, DWORD cbDataLen, DWORD dwFlags) {
  dbg("CSP CPHashData len=%d", cbDataLen);
  auto h = findHash(hHash);
  if (!h) return out(failWith(NTE_BAD_DATA));
  return out(sys::CryptHashData(h->msHash, pbData, cbDataLen, dwFlags));
}

BOOL CPSetHashParam(HCRYPTPROV, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  dbg("CSP CPSetHashParam param=%d", dwParam);
  auto h = findHash(hHash);
  if (!h) return out(failWith(NTE_BAD_DATA));
  return out(sys::CryptSetHashParam(h->msHash, dwParam, pbData, dwFlags));
}

BOOL CPGetHashParam(HCRYPTPROV, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen, DWORD dwFlags) {
  dbg("CSP CPGetHashParam param=%d", dwParam);
  auto h = findHash(hHash);
  if (!h) return out(failWith(NTE_BAD_DATA));
  return out(sys::CryptGetHashParam(h->msHash, dwParam, pbData, pcbDataLen, dwFlags));
}

BOOL CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR, DWORD dwFlags, BYTE* pbSignature,
                DWORD* pcbSigLen) {
  return out(signHash(hProv, hHash, dwKeySpec, dwFlags, pbSignature, pcbSigLen));
}

BOOL CPExportKey(HCRYPTPROV hProv, HCRYPTKEY, HCRYPTKEY, DWORD dwBlobType, DWORD, BYTE* pbData, DWORD* pcbDataLen) {
  return out(exportKey(hProv, dwBlobType, pbData, pcbDataLen));
}

// Takes the record out under the lock and destroys the system hash afterwards, so a repeated call
// finds nothing and does not destroy it twice. It cannot fail and leaves errno alone.
BOOL CPDestroyHash(HCRYPTPROV, HCRYPTHASH hHash) {
  std::optional<cspHashState> h;
  {
    std::lock_guard lock(cspMu);
    auto it = cspHashes.find(hHash);
    if (it != cspHashes.end()) {
      h = it->second;
      cspHashes.erase(it);
    }
  }
  if (h && h->msHash) sys::CryptDestroyHash(h->msHash);
  return 1;
}

BOOL CPDestroyKey(HCRYPTPROV, HCRYPTKEY hKey) {
  std::lock_guard lock(cspMu);
  cspKeys.erase(hKey);
  return 1;
}

BOOL CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen) {
  return out(decrypt(hProv, dwFlags, pbData, pdwDataLen));
}

// This and the entries below exist so that the host finds the full set of functions; they fail
// with NTE_NOT_SUPPORTED and write the function's name to the debug log.
BOOL CPGenKey(HCRYPTPROV, ALG_ID, DWORD, HCRYPTKEY*) { return out(cspNotSupported("CPGenKey")); }
BOOL CPDeriveKey(HCRYPTPROV, ALG_ID, HCRYPTHASH, DWORD, HCRYPTKEY*) { return out(cspNotSupported("CPDeriveKey")); }
BOOL CPSetKeyParam(HCRYPTPROV, HCRYPTKEY, DWORD, const BYTE*, DWORD) { return out(cspNotSupported("CPSetKeyParam")); }
BOOL CPSetProvParam(HCRYPTPROV, DWORD, const BYTE*, DWORD) { return out(cspNotSupported("CPSetProvParam")); }
BOOL CPImportKey(HCRYPTPROV, const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY*) {
  return out(cspNotSupported("CPImportKey"));
}
BOOL CPEncrypt(HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*, DWORD) {
  return out(cspNotSupported("CPEncrypt"));
}
BOOL CPHashSessionKey(HCRYPTPROV, HCRYPTHASH, HCRYPTKEY, DWORD) { return out(cspNotSupported("CPHashSessionKey")); }
BOOL CPVerifySignature(HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, HCRYPTKEY, LPCWSTR, DWORD) {
  return out(cspNotSupported("CPVerifySignature"));
}
BOOL CPGenRandom(HCRYPTPROV, DWORD, BYTE*) { return out(cspNotSupported("CPGenRandom")); }
BOOL CPDuplicateHash(HCRYPTPROV, HCRYPTHASH, DWORD*, DWORD, HCRYPTHASH*) {
  return out(cspNotSupported("CPDuplicateHash"));
}
BOOL CPDuplicateKey(HCRYPTPROV, HCRYPTKEY, DWORD*, DWORD, HCRYPTKEY*) {
  return out(cspNotSupported("CPDuplicateKey"));
}

}  // namespace tolvane::drivers::ksp::win
