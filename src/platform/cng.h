// The provider registration of the system's cryptography framework (CNG), kept
// in the machine hive in the layout Windows uses: each provider's user-mode image
// and interfaces under its Providers key, and each context function's ordered
// provider list. Stand-in for BCryptRegisterProvider and its companions and for
// NCryptEnumStorageProviders; on Linux only tolvane reads these records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvane::platform::cng {

inline constexpr uint32_t kKeyStorageInterface = 0x00010001;  // NCRYPT_KEY_STORAGE_INTERFACE
inline constexpr uint32_t kCryptLocal = 1;                    // CRYPT_LOCAL
inline constexpr uint32_t kCryptOverwrite = 1;                // CRYPT_OVERWRITE
inline constexpr uint32_t kPriorityBottom = 0xFFFFFFFF;       // CRYPT_PRIORITY_BOTTOM
inline constexpr std::string_view kKeyStorageFunction = "KEY_STORAGE";

// "SYSTEM\CurrentControlSet\Control\Cryptography\Providers\<name>".
std::string ProviderKey(std::string_view provider);
// "...\Configuration\Local\Default\<interface as 8 hex digits>\<function>", whose
// "Providers" value lists the function's providers in order.
std::string ContextFunctionKey(uint32_t iface, std::string_view function);

struct InterfaceReg {
  uint32_t Interface = 0;
  uint32_t Flags = 0;
  std::vector<std::string> Functions;
};

// The user-mode image (a file name in the system library folder) and its interfaces.
struct ProviderReg {
  std::string Image;
  std::vector<InterfaceReg> Interfaces;
};

[[nodiscard]] base::Status RegisterProvider(std::string_view provider, uint32_t flags, const ProviderReg& reg);
// Removes the provider's image and interface keys; a provider not registered is no error.
[[nodiscard]] base::Status UnregisterProvider(std::string_view provider);
// Only the default context exists; `context` must be empty.
[[nodiscard]] base::Status AddContextFunction(uint32_t table, std::string_view context, uint32_t iface,
                                              std::string_view function, uint32_t position);
[[nodiscard]] base::Status AddContextFunctionProvider(uint32_t table, std::string_view context, uint32_t iface,
                                                      std::string_view function, std::string_view provider,
                                                      uint32_t position);
[[nodiscard]] base::Status RemoveContextFunctionProvider(uint32_t table, std::string_view context, uint32_t iface,
                                                         std::string_view function, std::string_view provider);
// The key storage providers: those listed for KEY_STORAGE that have an image.
[[nodiscard]] base::Result<std::vector<std::string>> EnumStorageProviders();

}  // namespace tolvane::platform::cng
