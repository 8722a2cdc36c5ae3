// The provider library `libtlksp.so`: the key storage function table behind
// GetKeyStorageInterface, its key operations, and the CryptoAPI provider entry
// points. Every private-key operation is one request to the key storage daemon.
// This header is shared by the library's files; hosts see only the exports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "drivers/ksp/dll/wintypes.h"
#include "drivers/ksp/ksp.h"

namespace tolvane::drivers::ksp::dll {

using namespace win;

// One opened key, or an imported peer public key (peerPoint only). Never changed
// once stored, so a record found under the lock is used without it.
struct keyState {
  std::string name;
  KeyObject ko;
  base::Bytes peerPoint;
};

std::optional<keyState> lookupKey(NCRYPT_KEY_HANDLE h);
// Takes the next value of the handle counter shared by keys and secrets.
uint64_t newHandle();
NCRYPT_KEY_HANDLE storeKey(keyState k);
NCRYPT_SECRET_HANDLE storeSecret(base::SecretBytes secret);
std::optional<base::SecretBytes> lookupSecret(NCRYPT_SECRET_HANDLE h);
void eraseSecret(NCRYPT_SECRET_HANDLE h);

// The output rule: the length first, a size query without a buffer, nothing
// copied into a buffer too small.
SECURITY_STATUS putBytes(BYTE* out, DWORD cbOut, DWORD* pcbResult, base::ByteSpan data);
SECURITY_STATUS putWStr(BYTE* out, DWORD cbOut, DWORD* pcbResult, std::string_view text);
SECURITY_STATUS putDWord(BYTE* out, DWORD cbOut, DWORD* pcbResult, uint32_t value);

// A NUL-terminated UTF-16 text as UTF-8; null reads as empty.
std::string readWStr(LPCWSTR s);

// The key's algorithm name: "ECDSA_P256" and so on, "ECDSA" for another curve, "RSA".
std::string algorithmName(const KeyObject& ko);

// One trace record: source "api", operation "ksp:" and the platform function.
void kspTrace(std::string_view fn, const base::Json& args, const base::Json& result,
              std::optional<base::Duration> dur, const std::optional<base::Error>& err);

// One line of the debug log at TLKSP_DEBUG, when set. Names, flags, lengths and
// error texts only.
bool debugEnabled();
void dbgLine(const std::string& line);
template <typename... Args>
void dbg(std::string_view format, const Args&... args) {
  if (!debugEnabled()) return;
  dbgLine(base::Sprintf(format, args...));
}

}  // namespace tolvane::drivers::ksp::dll
