// The key storage function table and the entries that open the provider and its
// keys, enumerate keys and algorithms, answer properties and free what they handed
// out. Keys are known by key name; their descriptions come from the daemon.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "base/utf8.h"
#include "drivers/ksp/dll/dll.h"
#include "drivers/ksp/dll/exports.h"
#include "trace/trace.h"

namespace tolvane::drivers::ksp::dll {

namespace {

using Clock = std::chrono::steady_clock;

// Gives hosts a constant table of functions and keeps the objects those functions hand out.
// Opening or enumerating keys fetches a list from the daemon and copies what is needed, so later
// property queries are answered from memory. Keys and secrets are looked up by number, while an
// enumeration is found by the address of its cursor. Each of the three stores has its own mutex,
// and no function here holds two of them at once. Buffers given to the host come from malloc and
// must return through tlFreeBuffer, which also drops an enumeration's list.
std::mutex keyMu;
// Starts at 2 because 1 is the provider handle that tlOpenProvider gives out, so a key or secret
// never shares its number.
uint64_t nextKey = 2;
std::map<uint64_t, keyState> keys;

std::mutex secretMu;
std::map<uint64_t, base::SecretBytes> secrets;

// The key list of each enumeration and its cursor, both under enumMu.
struct enumList {
  std::vector<KeyObject> keys;
};
std::mutex enumMu;
// Keyed by the address of the cursor given to the host as its enumeration state, which lets
// tlFreeBuffer tell a cursor from other buffers by lookup alone.
std::map<void*, enumList> enumStates;

// The operations are a bit mask that tlEnumAlgorithms filters on.
struct algRow {
  const char* name;
  DWORD cls;
  DWORD ops;
};
// Answers both tlIsAlgSupported and tlEnumAlgorithms, in this order. Each curve appears twice,
// once for signing and once for key agreement. Names must stay plain ASCII, because the
// enumeration sizes its buffer from their byte length.
constexpr algRow supportedAlgs[] = {
    {"RSA", NCRYPT_SIGNATURE_INTERFACE, NCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION | NCRYPT_SIGNATURE_OPERATION},
    {"ECDSA_P256", NCRYPT_SIGNATURE_INTERFACE, NCRYPT_SIGNATURE_OPERATION},
    {"ECDSA_P384", NCRYPT_SIGNATURE_INTERFACE, NCRYPT_SIGNATURE_OPERATION},
    {"ECDSA_P521", NCRYPT_SIGNATURE_INTERFACE, NCRYPT_SIGNATURE_OPERATION},
    {"ECDH_P256", NCRYPT_SECRET_AGREEMENT_INTERFACE, NCRYPT_SECRET_AGREEMENT_OPERATION},
    {"ECDH_P384", NCRYPT_SECRET_AGREEMENT_INTERFACE, NCRYPT_SECRET_AGREEMENT_OPERATION},
    {"ECDH_P521", NCRYPT_SECRET_AGREEMENT_INTERFACE, NCRYPT_SECRET_AGREEMENT_OPERATION},
};


// UTF-16 code units of `text` and a terminating NUL; none when `text` holds a NUL.
std::optional<std::u16string> wideZ(std::string_view text) {
  // The host reads up to the first NUL, so a text with one inside would reach it cut short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return base::Utf8ToUtf16(text);
}

// The destination needs room for s.size() + 1 units.
void copyWide(WCHAR* dst, const std::u16string& s) {
  std::memcpy(dst, s.data(), s.size() * sizeof(WCHAR));
  dst[s.size()] = 0;
}

base::Duration since(Clock::time_point start) { return std::chrono::duration_cast<base::Duration>(Clock::now() - start); }

}  // namespace

// Returns a copy, so a call in progress keeps its key even if another thread frees the handle.
std::optional<keyState> lookupKey(NCRYPT_KEY_HANDLE h) {
  std::lock_guard lock(keyMu);
  auto it = keys.find(h);
  if (it == keys.end()) return std::nullopt;
  return it->second;
}

uint64_t newHandle() {
  std::lock_guard lock(keyMu);
  return nextKey++;
}

NCRYPT_KEY_HANDLE storeKey(keyState k) {
  std::lock_guard lock(keyMu);
  uint64_t h = nextKey++;
  keys.emplace(h, std::move(k));
  return h;
}

NCRYPT_SECRET_HANDLE storeSecret(base::SecretBytes secret) {
  // The number is taken before secretMu is locked. newHandle locks keyMu, and taking it first
  // means the two locks are never nested and cannot deadlock.
  uint64_t h = newHandle();
  std::lock_guard lock(secretMu);
  secrets.emplace(h, std::move(secret));
  return h;
}

std::optional<base::SecretBytes> lookupSecret(NCRYPT_SECRET_HANDLE h) {
  std::lock_guard lock(secretMu);
  auto it = secrets.find(h);
  if (it == secrets.end()) return std::nullopt;
  // The caller gets bytes of its own, which stay valid after eraseSecret wipes the stored ones.
  return it->second.Clone();
}

void eraseSecret(NCRYPT_SECRET_HANDLE h) {
  // The SecretBytes destructor cleanses the bytes.
  std::lock_guard lock(secretMu);
  secrets.erase(h);
}

SECURITY_STATUS putBytes(BYTE* out, DWORD cbOut, DWORD* pcbResult, base::ByteSpan data) {
  // Set before the size check, so a host whose buffer was too small learns what to allocate: 100
  // bytes of data against a 64-byte buffer give 100 and NTE_BUFFER_TOO_SMALL. A null pcbResult is
  // accepted.
  if (pcbResult) *pcbResult = static_cast<DWORD>(data.size());
  if (!out) return ERROR_SUCCESS;
  if (cbOut < data.size()) return NTE_BUFFER_TOO_SMALL;
  if (!data.empty()) std::memcpy(out, data.data(), data.size());
  return ERROR_SUCCESS;
}

// Lengths are in bytes and include the terminator: "RSA" becomes 52 00 53 00 41 00 00 00, 8 bytes.
SECURITY_STATUS putWStr(BYTE* out, DWORD cbOut, DWORD* pcbResult, std::string_view text) {
  auto w = wideZ(text);
  if (!w) return NTE_INTERNAL_ERROR;
  base::Bytes b;
  b.reserve(2 * w->size() + 2);
  for (char16_t c : *w) {
    b.push_back(static_cast<uint8_t>(c & 0xFF));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
  return putBytes(out, cbOut, pcbResult, b);
}

SECURITY_STATUS putDWord(BYTE* out, DWORD cbOut, DWORD* pcbResult, uint32_t value) {
  uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                  static_cast<uint8_t>(value >> 24)};
  return putBytes(out, cbOut, pcbResult, b);
}

std::string readWStr(LPCWSTR s) {
  if (!s) return "";
  return base::Utf16ToUtf8(std::u16string_view(s));
}

// Any key type other than "ECDSA" is named "RSA". The plain "ECDSA" of another curve is not among
// the names in supportedAlgs.
std::string algorithmName(const KeyObject& ko) {
  if (ko.KeyType == "ECDSA") {
    switch (ko.KeySizeBits) {
      case 256: return "ECDSA_P256";
      case 384: return "ECDSA_P384";
      case 521: return "ECDSA_P521";
      default: return "ECDSA";
    }
  }
  return "RSA";
}

void kspTrace(std::string_view fn, const base::Json& args, const base::Json& result, std::optional<base::Duration> dur,
              const std::optional<base::Error>& err) {
  // An operation without a measured duration is recorded with zero.
  trace::Log("api", "ksp:" + std::string(fn), args, result, dur.value_or(base::Duration::zero()), err);
}

}  // namespace tolvane::drivers::ksp::dll

namespace tolvane::drivers::ksp::win {

using namespace tolvane::drivers::ksp::dll;

namespace {

// Fn comes from the table member through decltype, so the assignment keeps that slot's own
// signature.
template <typename Fn>
Fn slot(SECURITY_STATUS (*f)()) {
  // The unsupported slots share one entry that ignores its arguments; the cast
  // goes through void(*)() so that it says so.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(f));
}

NCRYPT_KEY_STORAGE_FUNCTION_TABLE makeTable() {
  using T = NCRYPT_KEY_STORAGE_FUNCTION_TABLE;
  // Zeroes the table first, so a slot not assigned below is a null pointer that a host would crash
  // on. A new table member needs an entry here, if only tlNotSupported.
  T t{};
  t.Version.MajorVersion = 1;
  t.Version.MinorVersion = 0;
  t.OpenProvider = tlOpenProvider;
  t.OpenKey = tlOpenKey;
  t.CreatePersistedKey = slot<decltype(T::CreatePersistedKey)>(tlNotSupported);
  t.GetProviderProperty = tlGetProviderProperty;
  t.GetKeyProperty = tlGetKeyProperty;
  t.SetProviderProperty = slot<decltype(T::SetProviderProperty)>(tlNotSupported);
  t.SetKeyProperty = slot<decltype(T::SetKeyProperty)>(tlNotSupported);
  t.FinalizeKey = slot<decltype(T::FinalizeKey)>(tlNotSupported);
  t.DeleteKey = slot<decltype(T::DeleteKey)>(tlNotSupported);
  t.FreeProvider = tlFreeProvider;
  t.FreeKey = tlFreeKey;
  t.FreeBuffer = tlFreeBuffer;
  t.Encrypt = slot<decltype(T::Encrypt)>(tlNotSupported);
  t.Decrypt = tlDecrypt;
  t.IsAlgSupported = tlIsAlgSupported;
  t.EnumAlgorithms = tlEnumAlgorithms;
  t.EnumKeys = tlEnumKeys;
  t.ImportKey = tlImportKey;
  t.ExportKey = tlExportKey;
  t.SignHash = tlSignHash;
  t.VerifySignature = tlVerifySignature;
  t.PromptUser = slot<decltype(T::PromptUser)>(tlNotSupported);
  t.NotifyChangeKey = slot<decltype(T::NotifyChangeKey)>(tlNotSupported);
  t.SecretAgreement = tlSecretAgreement;
  t.DeriveKey = tlDeriveKey;
  t.FreeSecret = tlFreeSecret;
  return t;
}

const NCRYPT_KEY_STORAGE_FUNCTION_TABLE tlTable = makeTable();

}  // namespace

// Every caller gets the same table whatever provider name it asks for. The interface wants a
// non-const pointer, but the object is constant and must not be written through it.
SECURITY_STATUS GetKeyStorageInterface(LPCWSTR, NCRYPT_KEY_STORAGE_FUNCTION_TABLE** ppFunctionTable, DWORD) {
  if (!ppFunctionTable) return NTE_INVALID_PARAMETER;
  *ppFunctionTable = const_cast<NCRYPT_KEY_STORAGE_FUNCTION_TABLE*>(&tlTable);
  return ERROR_SUCCESS;
}

SECURITY_STATUS tlNotSupported() { return NTE_NOT_SUPPORTED; }

// The release version that `ksp install` reads from the file before it
// installs the library, as a note rather than an export.
namespace {
// Laid out as an ELF note: two sizes and a type of 32 bits each, then the name and the
// description, both padded to 4 bytes.
struct VersionNote {
  uint32_t NameSize, DescSize, Type;
  char Name[8];
  // Rounded up to a multiple of 4: a version of 5 characters is 6 bytes with its NUL and takes 8.
  // DescSize holds the unpadded 6.
  char Desc[(sizeof(TOLVANE_VERSION) + 3) / 4 * 4];
};
// The attribute below needs a literal section name and the struct a fixed name length, so these
// checks stop the build if either drifts from the shared constants.
static_assert(kVersionNoteOwner.size() + 1 == sizeof(VersionNote::Name));
static_assert(kVersionNoteSection == ".note.tolvane.version");
// Nothing in the code refers to this object; gnu::used keeps the compiler from dropping it.
[[gnu::section(".note.tolvane.version"), gnu::used, gnu::aligned(4)]] const VersionNote tlVersionNote = {
    sizeof(VersionNote::Name), sizeof(TOLVANE_VERSION), kVersionNoteType, "tolvane", TOLVANE_VERSION};
}  // namespace

// Needs no daemon and holds no state: every provider handle is the same 1, which is why
// tlFreeProvider has nothing to free.
SECURITY_STATUS tlOpenProvider(NCRYPT_PROV_HANDLE* phProvider, LPCWSTR pszProviderName, DWORD dwFlags) {
  if (!phProvider) return NTE_INVALID_PARAMETER;
  *phProvider = 1;
  kspTrace("NCryptOpenStorageProvider", trace::Args("provider", readWStr(pszProviderName), "flags", dwFlags), nullptr,
           std::nullopt, std::nullopt);
  return ERROR_SUCCESS;
}

SECURITY_STATUS tlFreeProvider(NCRYPT_PROV_HANDLE) { return ERROR_SUCCESS; }

// Lists the keys of the name's keyring and picks the one whose ID equals the whole name. A failed
// listing and a missing key both return NTE_BAD_KEYSET; only the trace tells them apart.
SECURITY_STATUS tlOpenKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE* phKey, LPCWSTR pszKeyName, DWORD, DWORD dwFlags) {
  auto start = Clock::now();
  std::string name = readWStr(pszKeyName);
  dbg("OpenKey name=%q flags=%d", name, dwFlags);
  if (!phKey || !pszKeyName) return NTE_INVALID_PARAMETER;

  // A name that does not decode lists every keyring and then matches nothing.
  KeyName kn;
  if (auto d = DecodeKeyName(name)) kn = *d;
  auto listed = ClientListKeys(kn.Keyring);
  if (!listed) {
    kspTrace("NCryptOpenKey", trace::Args("keyring", kn.Keyring, "key", kn.ObjID, "flags", dwFlags), nullptr,
             since(start), listed.error());
    return NTE_BAD_KEYSET;
  }
  const KeyObject* found = nullptr;
  for (const auto& k : *listed) {
    if (k.ID == name) {
      found = &k;
      break;
    }
  }
  if (!found) {
    kspTrace("NCryptOpenKey", trace::Args("keyring", kn.Keyring, "key", kn.ObjID, "flags", dwFlags), nullptr,
             since(start), base::Error("key not found"));
    return NTE_BAD_KEYSET;
  }
  keyState k;
  k.name = name;
  // Copied because found points into the list, which ends with this call.
  k.ko = *found;
  std::string label = found->Label;
  *phKey = storeKey(std::move(k));
  kspTrace("NCryptOpenKey", trace::Args("keyring", kn.Keyring, "key", label, "flags", dwFlags), nullptr, since(start),
           std::nullopt);
  return ERROR_SUCCESS;
}

SECURITY_STATUS tlFreeKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE hKey) {
  std::lock_guard lock(keyMu);
  // Erasing an unknown or already freed handle does nothing and still succeeds.
  keys.erase(hKey);
  return ERROR_SUCCESS;
}

// The first call, with a null state, takes a snapshot of the keys; each call then returns one.
// With two keys the third call returns NTE_NO_MORE_ITEMS. Keys added to the daemon meanwhile do
// not appear. Even an empty list hands out a state, which the host must free.
SECURITY_STATUS tlEnumKeys(NCRYPT_PROV_HANDLE, LPCWSTR, NCryptKeyName** ppKeyName, void** ppEnumState,
                           DWORD dwFlags) {
  if (!ppKeyName || !ppEnumState) return NTE_INVALID_PARAMETER;
  // No keys are offered for the machine scope, so this ends before the daemon is asked.
  if (dwFlags & NCRYPT_MACHINE_KEY_FLAG) return NTE_NO_MORE_ITEMS;

  if (!*ppEnumState) {
    auto start = Clock::now();
    auto listed = ClientListKeys("");
    if (!listed) {
      dbg("EnumKeys list failed: %v", listed.error());
      kspTrace("NCryptEnumKeys", trace::Args("flags", dwFlags), nullptr, since(start), listed.error());
      return NTE_BAD_KEYSET;
    }
    kspTrace("NCryptEnumKeys", trace::Args("flags", dwFlags), trace::Args("count", listed->size()), since(start),
             std::nullopt);
    // Allocated with malloc because tlFreeBuffer releases it with free.
    auto* state = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t)));
    if (!state) return NTE_INTERNAL_ERROR;
    *state = 0;
    {
      std::lock_guard lock(enumMu);
      enumStates[state].keys = std::move(*listed);
    }
    *ppEnumState = state;
  }

  // The cursor moves under the same lock that guards the list, so two threads
  // sharing one enumeration never get the same key or skip one.
  auto* state = static_cast<uint32_t*>(*ppEnumState);
  KeyObject ko;
  uint32_t index = 0;
  {
    std::lock_guard lock(enumMu);
    auto it = enumStates.find(state);
    // A state without a list counts as having no keys, so the enumeration ends.
    size_t total = it == enumStates.end() ? 0 : it->second.keys.size();
    if (*state >= total) {
      dbg("EnumKeys done (%d keys)", total);
      return NTE_NO_MORE_ITEMS;
    }
    index = *state;
    // Copied while locked, since tlFreeBuffer on another thread may drop the list once the lock is
    // released.
    ko = it->second.keys[index];
    ++*state;
  }

  auto name = wideZ(ko.ID);
  auto alg = wideZ(algorithmName(ko));
  if (!name || !alg) return NTE_INTERNAL_ERROR;
  // The record and both texts share one block, so a single tlFreeBuffer releases them. A 20-unit
  // name with "ECDSA_P256" needs (21 + 11) * 2 = 64 bytes after the header.
  size_t bytes = sizeof(NCryptKeyName) + (name->size() + 1 + alg->size() + 1) * sizeof(WCHAR);
  auto* rec = static_cast<NCryptKeyName*>(std::malloc(bytes));
  if (!rec) return NTE_INTERNAL_ERROR;
  auto* texts = reinterpret_cast<WCHAR*>(rec + 1);
  copyWide(texts, *name);
  copyWide(texts + name->size() + 1, *alg);
  rec->pszName = texts;
  rec->pszAlgid = texts + name->size() + 1;
  rec->dwLegacyKeySpec = 0;
  rec->dwFlags = 0;
  *ppKeyName = rec;
  dbg("EnumKeys[%d] name=%q", index, ko.ID);
  return ERROR_SUCCESS;
}

// Takes cursors, key records and algorithm lists alike; for the last two the erase finds nothing.
SECURITY_STATUS tlFreeBuffer(void* pvInput) {
  if (!pvInput) return ERROR_SUCCESS;
  {
    std::lock_guard lock(enumMu);
    // Must come before the free. Once freed, the address could be given to a new enumeration on
    // another thread, and this erase would then remove that one's list.
    enumStates.erase(pvInput);
  }
  std::free(pvInput);
  return ERROR_SUCCESS;
}

SECURITY_STATUS tlIsAlgSupported(NCRYPT_PROV_HANDLE, LPCWSTR pszAlgId, DWORD) {
  // A null name reads as empty and matches no row. The comparison is exact, including case.
  std::string id = readWStr(pszAlgId);
  for (const auto& r : supportedAlgs) {
    if (id == r.name) return ERROR_SUCCESS;
  }
  return NTE_NOT_SUPPORTED;
}

SECURITY_STATUS tlEnumAlgorithms(NCRYPT_PROV_HANDLE, DWORD dwAlgOperations, DWORD* pdwAlgCount,
                                 NCryptAlgorithmName** ppAlgList, DWORD) {
  if (!pdwAlgCount || !ppAlgList) return NTE_INVALID_PARAMETER;
  std::vector<const algRow*> rows;
  for (const auto& r : supportedAlgs) {
    // An operation mask of 0 selects every row. NCRYPT_SIGNATURE_OPERATION alone selects four: RSA
    // and the three ECDSA curves.
    if (dwAlgOperations == 0 || (r.ops & dwAlgOperations) != 0) rows.push_back(&r);
  }
  // No match is a success with a null list, which tlFreeBuffer also accepts.
  if (rows.empty()) {
    *pdwAlgCount = 0;
    *ppAlgList = nullptr;
    return ERROR_SUCCESS;
  }
  size_t bytes = rows.size() * sizeof(NCryptAlgorithmName);
  // Counts one UTF-16 unit per byte of the name plus its NUL.
  for (const auto* r : rows) bytes += (std::strlen(r->name) + 1) * sizeof(WCHAR);
  auto* list = static_cast<NCryptAlgorithmName*>(std::malloc(bytes));
  if (!list) return NTE_INTERNAL_ERROR;
  // The texts start right after the last list entry, and the loop moves text past each name and
  // its terminator.
  auto* text = reinterpret_cast<WCHAR*>(list + rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    std::u16string w = base::Utf8ToUtf16(rows[i]->name);
    copyWide(text, w);
    list[i].pszName = text;
    list[i].dwClass = rows[i]->cls;
    list[i].dwAlgOperations = rows[i]->ops;
    list[i].dwFlags = 0;
    text += w.size() + 1;
  }
  *pdwAlgCount = static_cast<DWORD>(rows.size());
  *ppAlgList = list;
  kspTrace("NCryptEnumAlgorithms", trace::Args("operations", dwAlgOperations), trace::Args("count", rows.size()),
           std::nullopt, std::nullopt);
  return ERROR_SUCCESS;
}

SECURITY_STATUS tlGetProviderProperty(NCRYPT_PROV_HANDLE, LPCWSTR pszProperty, BYTE* pbOutput, DWORD cbOutput,
                                      DWORD* pcbResult, DWORD) {
  std::string prop = readWStr(pszProperty);
  // Traced only when a buffer is given, so a size query followed by the real read leaves one
  // record.
  if (pbOutput) {
    kspTrace("NCryptGetProperty", trace::Args("scope", "provider", "property", prop), nullptr, std::nullopt,
             std::nullopt);
  }
  if (pszProperty) {
    if (prop == "Name") return putWStr(pbOutput, cbOutput, pcbResult, ksp::kProviderName);
    if (prop == "Version") return putDWord(pbOutput, cbOutput, pcbResult, 0x10000);
    if (prop == "Impl Type") return putDWord(pbOutput, cbOutput, pcbResult, 2);
  }
  dbg("GetProviderProperty unsupported prop=%q", prop);
  return NTE_NOT_SUPPORTED;
}

// Answers from the description stored when the key was opened, without a daemon request. An
// unknown handle is NTE_INVALID_PARAMETER, an unknown property NTE_NOT_SUPPORTED.
SECURITY_STATUS tlGetKeyProperty(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE hKey, LPCWSTR pszProperty, BYTE* pbOutput,
                                 DWORD cbOutput, DWORD* pcbResult, DWORD) {
  std::string prop = readWStr(pszProperty);
  auto k = lookupKey(hKey);
  if (!k) {
    dbg("GetKeyProperty prop=%q -> no key handle", prop);
    return NTE_INVALID_PARAMETER;
  }
  dbg("GetKeyProperty prop=%q cbOut=%d", prop, cbOutput);
  if (pbOutput) {
    kspTrace("NCryptGetProperty", trace::Args("key", k->ko.Label, "property", prop), nullptr, std::nullopt,
             std::nullopt);
  }
  auto bits = static_cast<uint32_t>(k->ko.KeySizeBits);
  if (prop == "Name") return putWStr(pbOutput, cbOutput, pcbResult, k->name);
  // Both lengths are in bits and are not rounded to bytes, so a P-521 key answers 521.
  if (prop == "Length" || prop == "PublicKeyLength") return putDWord(pbOutput, cbOutput, pcbResult, bits);
  if (prop == "Key Usage") return putDWord(pbOutput, cbOutput, pcbResult, 2);
  if (prop == "Algorithm Name") return putWStr(pbOutput, cbOutput, pcbResult, algorithmName(k->ko));
  if (prop == "Algorithm Group") return putWStr(pbOutput, cbOutput, pcbResult, k->ko.KeyType);
  // A key without a certificate gives success with length 0, so the host must look at the length.
  if (prop == "SmartCardKeyCertificate") return putBytes(pbOutput, cbOutput, pcbResult, k->ko.CertDER);
  dbg("GetKeyProperty unsupported prop=%q", prop);
  return NTE_NOT_SUPPORTED;
}

}  // namespace tolvane::drivers::ksp::win
