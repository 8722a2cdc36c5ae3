/*
 * Records key storage providers in the machine registry hive, in two places that are written
 * separately: the provider's own UM key with its image and interfaces, and the ordered Providers
 * list of a context function. A provider is enumerated only when both are present, so setting one
 * up takes RegisterProvider and AddContextFunctionProvider. Removal likewise takes two calls.
 */
#include "platform/cng.h"

#include "base/format.h"
#include "platform/registry.h"

namespace tolvane::platform::cng {

namespace {

constexpr std::string_view kProvidersRoot = "SYSTEM\\CurrentControlSet\\Control\\Cryptography\\Providers\\";
constexpr std::string_view kContextRoot =
    "SYSTEM\\CurrentControlSet\\Control\\Cryptography\\Configuration\\Local\\Default\\";

// Zero padding is part of the key name: 0x00010001 becomes "00010001".
std::string hex8(uint32_t v) { return base::Sprintf("%08X", static_cast<uint64_t>(v)); }

// Lets through only the local table with the default context, written as an empty string. The
// context functions call it before they touch the registry.
base::Status checkTable(uint32_t table, std::string_view context) {
  if (table != kCryptLocal) {
    return base::ErrorfIs(base::ErrUnsupported, "cng: unsupported table %d", static_cast<uint64_t>(table));
  }
  if (!context.empty()) return base::Errorf("cng: unknown context %q", context);
  return {};
}

}  // namespace

std::string ProviderKey(std::string_view provider) { return std::string(kProvidersRoot) + std::string(provider); }

std::string ContextFunctionKey(uint32_t iface, std::string_view function) {
  return std::string(kContextRoot) + hex8(iface) + "\\" + std::string(function);
}

base::Status RegisterProvider(std::string_view provider, uint32_t flags, const ProviderReg& reg) {
  if (provider.empty() || reg.Image.empty()) return base::Fail("cng: provider name and image are required");
  std::string um = ProviderKey(provider) + "\\UM";
  // Without the overwrite flag, an Image string already present means registered and ends the call
  // before any write; a UM key without one does not count.
  if ((flags & kCryptOverwrite) == 0) {
    if (auto k = RegistryKey::Open(Hive::LocalMachine, um); k && k->GetString("Image")) {
      return base::Errorf("cng: provider %q is already registered", provider);
    }
  }
  if (auto st = RegistryKey::SetString(Hive::LocalMachine, um, "Image", reg.Image); !st) return st;
  for (const InterfaceReg& i : reg.Interfaces) {
    std::string key = um + "\\" + hex8(i.Interface);
    if (auto st = RegistryKey::SetInteger(Hive::LocalMachine, key, "Flags", i.Flags); !st) return st;
    if (auto st = RegistryKey::SetMultiString(Hive::LocalMachine, key, "Functions", i.Functions); !st) return st;
  }
  return {};
}

base::Status UnregisterProvider(std::string_view provider) {
  std::string um = ProviderKey(provider) + "\\UM";
  // The interface key lies below UM and is deleted first, then UM itself. Context function lists
  // are left alone; the missing Image already keeps the provider out of EnumStorageProviders.
  if (auto st = RegistryKey::DeleteKey(Hive::LocalMachine, um + "\\" + hex8(kKeyStorageInterface)); !st) return st;
  return RegistryKey::DeleteKey(Hive::LocalMachine, um);
}

base::Status AddContextFunction(uint32_t table, std::string_view context, uint32_t iface, std::string_view function,
                                uint32_t) {
  if (auto st = checkTable(table, context); !st) return st;
  return RegistryKey::CreateKey(Hive::LocalMachine, ContextFunctionKey(iface, function));
}

base::Status AddContextFunctionProvider(uint32_t table, std::string_view context, uint32_t iface,
                                        std::string_view function, std::string_view provider, uint32_t position) {
  if (auto st = checkTable(table, context); !st) return st;
  // The append below can only add at the end of the list, so a request for another place is
  // refused rather than quietly ignored.
  if (position != kPriorityBottom) return base::Fail("cng: only the bottom position is supported");
  auto added = RegistryKey::AppendToMultiString(Hive::LocalMachine, ContextFunctionKey(iface, function), "Providers",
                                                provider);
  if (!added) return base::Fail(added.error());
  return {};
}

base::Status RemoveContextFunctionProvider(uint32_t table, std::string_view context, uint32_t iface,
                                           std::string_view function, std::string_view provider) {
  if (auto st = checkTable(table, context); !st) return st;
  auto n = RegistryKey::RemoveFromMultiString(Hive::LocalMachine, ContextFunctionKey(iface, function), "Providers",
                                              provider);
  if (!n) return base::Fail(n.error());
  return {};
}

base::Result<std::vector<std::string>> EnumStorageProviders() {
  auto index = RegistryKey::Open(Hive::LocalMachine, ContextFunctionKey(kKeyStorageInterface, kKeyStorageFunction));
  if (!index) {
    // No index key, or further down no Providers value, means that nothing is listed; other errors
    // from these two reads are returned.
    if (index.error().Is(ErrRegistryNotFound)) return std::vector<std::string>{};
    return base::Fail(index.error());
  }
  auto names = index->GetMultiString("Providers");
  if (!names) {
    if (names.error().Is(ErrRegistryNotFound)) return std::vector<std::string>{};
    return base::Fail(names.error());
  }
  std::vector<std::string> out;
  for (const auto& n : *names) {
    // A listed name whose image cannot be read is skipped without an error, so a stale list entry
    // does not fail the whole enumeration; the others keep their order.
    auto um = RegistryKey::Open(Hive::LocalMachine, ProviderKey(n) + "\\UM");
    if (um && um->GetString("Image")) out.push_back(n);
  }
  return out;
}

}  // namespace tolvane::platform::cng
