// Registering the provider library: its copy in the system library folder, its
// records as a key storage provider (through the framework's registration, else
// written directly) and as a CryptoAPI provider, and the program that its users
// start the daemon from.
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "drivers/ksp/ksp.h"
#include "base/json.h"
#include "platform/certstore.h"
#include "platform/cng.h"
#include "platform/machine.h"
#include "platform/proc.h"
#include "platform/registry.h"

namespace tolvane::drivers::ksp {

namespace {

namespace cng = platform::cng;
using platform::Hive;
using platform::RegistryKey;

constexpr size_t kMaxLibraryBytes = 256 << 20;

std::string umKey() { return std::string(kProviderRegistryKey) + "\\UM"; }
std::string interfaceKey() { return umKey() + "\\00010001"; }

std::string selfExe() {
  auto p = platform::ProcessImagePath(::getpid());
  return p ? *p : "";
}

// Every process that loads the library runs the recorded program: the library
// is written whole and renamed into place, so hosts that have the old one
// mapped keep it, and the new file is root's, readable by all.
base::Status copyFile(const std::string& src, const std::string& dst) {
  auto data = base::ReadFileLimited(src, kMaxLibraryBytes);
  if (!data) return base::Fail(data.error());
  if (auto st = base::MkdirAll(base::DirName(dst), 0755); !st) return st;
  base::AtomicOptions opts;
  opts.Mode = 0644;
  opts.Owner = std::make_pair(uid_t(0), gid_t(0));
  return base::WriteFileAtomic(dst, *data, opts);
}

base::Status registerProviderCNG() {
  cng::InterfaceReg iface;
  iface.Interface = cng::kKeyStorageInterface;
  iface.Flags = cng::kCryptLocal;
  iface.Functions = {std::string(cng::kKeyStorageFunction)};
  cng::ProviderReg reg;
  reg.Image = std::string(kLibraryFileName);
  reg.Interfaces = {iface};
  if (auto st = cng::RegisterProvider(kProviderName, cng::kCryptOverwrite, reg); !st) {
    return base::Errorf("BCryptRegisterProvider: %w", st.error());
  }
  if (auto st = cng::AddContextFunction(cng::kCryptLocal, "", cng::kKeyStorageInterface, cng::kKeyStorageFunction,
                                        cng::kPriorityBottom);
      !st) {
    return base::Errorf("BCryptAddContextFunction: %w", st.error());
  }
  if (auto st = cng::AddContextFunctionProvider(cng::kCryptLocal, "", cng::kKeyStorageInterface,
                                                cng::kKeyStorageFunction, kProviderName, cng::kPriorityBottom);
      !st) {
    return base::Errorf("BCryptAddContextFunctionProvider: %w", st.error());
  }
  return {};
}

base::Status addToProviderIndex() {
  if (auto st = RegistryKey::CreateKey(Hive::LocalMachine, kProviderIndexKey); !st) {
    return base::Errorf("csp: open provider index: %w", st.error());
  }
  // One lock over read and write; names of other providers, and entries that
  // are not names, stay as they are.
  auto added = RegistryKey::AppendToMultiString(Hive::LocalMachine, kProviderIndexKey, "Providers", kProviderName);
  if (!added) return base::Errorf("csp: update provider index: %w", added.error());
  return {};
}

base::Status registerProviderRegistry() {
  if (auto st = RegistryKey::CreateKey(Hive::LocalMachine, umKey()); !st) {
    return base::Errorf("csp: create provider key (need admin?): %w", st.error());
  }
  if (auto st = RegistryKey::SetString(Hive::LocalMachine, umKey(), "Image", kLibraryFileName); !st) {
    return base::Errorf("csp: set Image: %w", st.error());
  }
  if (auto st = RegistryKey::CreateKey(Hive::LocalMachine, interfaceKey()); !st) {
    return base::Errorf("csp: create interface key: %w", st.error());
  }
  if (auto st = RegistryKey::SetInteger(Hive::LocalMachine, interfaceKey(), "Flags", 1); !st) return st;
  if (auto st = RegistryKey::SetMultiString(Hive::LocalMachine, interfaceKey(), "Functions", {"KEY_STORAGE"}); !st) {
    return st;
  }
  return addToProviderIndex();
}

base::Status registerCSP() {
  if (auto st = RegistryKey::CreateKey(Hive::LocalMachine, kCSPRegistryKey); !st) {
    return base::Errorf("csp: create CSP provider key (need admin?): %w", st.error());
  }
  if (auto st = RegistryKey::SetString(Hive::LocalMachine, kCSPRegistryKey, "Image Path", installedDLLPath()); !st) {
    return base::Errorf("csp: set Image Path: %w", st.error());
  }
  if (auto st = RegistryKey::SetInteger(Hive::LocalMachine, kCSPRegistryKey, "Type", kCSPType); !st) {
    return base::Errorf("csp: set Type: %w", st.error());
  }
  if (auto st = RegistryKey::SetInteger(Hive::LocalMachine, kCSPRegistryKey, "SigInFile", 0); !st) {
    return base::Errorf("csp: set SigInFile: %w", st.error());
  }
  return {};
}

void unregisterProviderCNG() {
  (void)cng::RemoveContextFunctionProvider(cng::kCryptLocal, "", cng::kKeyStorageInterface, cng::kKeyStorageFunction,
                                           kProviderName);
  (void)cng::UnregisterProvider(kProviderName);
}

void removeFromProviderIndex() {
  (void)RegistryKey::RemoveFromMultiString(Hive::LocalMachine, kProviderIndexKey, "Providers", kProviderName);
}

std::string cleanPath(const std::string& p) {
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool sameBytes(const std::string& a, const std::string& b) {
  auto x = base::ReadFileLimited(a, kMaxLibraryBytes);
  auto y = base::ReadFileLimited(b, kMaxLibraryBytes);
  return x && y && *x == *y;
}

}  // namespace

std::string installedDLLPath() { return base::JoinPath(platform::SystemLibraryDir(), kLibraryFileName); }

base::Status RegisterProvider(const std::string& srcDLL) { return registerProviderFor(srcDLL, selfExe()); }

base::Status registerProviderFor(const std::string& srcDLL, const std::string& exe) {
  // Checked before anything changes: what every host of the library will start,
  // and what it will load.
  if (!exe.empty()) {
    if (auto st = checkRootOwnedPath(exe); !st) {
      return base::Errorf("csp: refusing to record %s as the signing daemon: %w", exe, st.error());
    }
  }
  if (auto st = CheckProviderLibrary(srcDLL); !st) return st;

  if (auto st = copyFile(srcDLL, installedDLLPath()); !st) {
    return base::Errorf("csp: install DLL into %s (need admin?): %w", platform::SystemLibraryDir(), st.error());
  }
  auto cngErr = registerProviderCNG();
  if (!cngErr || !ProviderVisibleToCNG()) {
    if (auto st = registerProviderRegistry(); !st) {
      if (cngErr) return st;
      return base::Errorf("csp: register KSP via CNG (%w) and registry (%w)", cngErr.error(), st.error());
    }
  }
  if (!exe.empty()) (void)RegistryKey::SetString(Hive::LocalMachine, kProviderRegistryKey, "TlDaemonExe", exe);
  return registerCSP();
}

base::Result<bool> UnregisterProvider() {
  unregisterProviderCNG();
  removeFromProviderIndex();
  (void)RegistryKey::DeleteKey(Hive::LocalMachine, kCSPRegistryKey);
  (void)RegistryKey::DeleteKey(Hive::LocalMachine, interfaceKey());
  (void)RegistryKey::DeleteKey(Hive::LocalMachine, umKey());
  if (auto st = RegistryKey::DeleteKey(Hive::LocalMachine, kProviderRegistryKey); !st) {
    return base::Errorf("csp: remove provider key (need admin?): %w", st.error());
  }
  // Processes that have the library mapped keep their copy until they end;
  // the name is gone at once.
  if (auto st = base::RemoveIfExists(installedDLLPath()); !st) {
    return base::Errorf("csp: remove %s: %w", installedDLLPath(), st.error());
  }
  PruneLeftovers();
  return false;
}

void PruneLeftovers() {
  // The provider index: a list left empty by our removal goes with it.
  if (auto k = RegistryKey::Open(Hive::LocalMachine, kProviderIndexKey)) {
    auto v = k->GetMultiString("Providers");
    if (v && v->empty()) (void)RegistryKey::DeleteValue(Hive::LocalMachine, kProviderIndexKey, "Providers");
  }
  // A hive whose keys hold no value holds nothing: the file goes, then each
  // folder that is left empty (rmdir keeps any that is not).
  std::string hive = platform::HivePath(Hive::LocalMachine);
  if (auto data = base::ReadFileLimited(hive, 16 << 20)) {
    base::Json j = base::Json::parse(base::AsText(*data), nullptr, false);
    bool empty = j.is_object() && j.contains("keys") && j["keys"].is_object();
    if (empty) {
      for (const auto& [name, key] : j["keys"].items()) {
        if (!key.is_object() || !key.empty()) empty = false;
      }
    }
    if (empty) (void)::unlink(hive.c_str());
  }
  (void)::rmdir(base::DirName(hive).c_str());
  (void)::rmdir(platform::MachineConfigDir().c_str());
  (void)::rmdir(platform::SystemLibraryDir().c_str());
  // The user's certificate stores that removal emptied.
  std::string storeDir;
  for (const char* store : {"MY", "CA", "Root"}) {
    auto path = platform::CertStorePath(store);
    auto certs = platform::ListCerts(store);
    if (!path || !certs || !certs->empty()) continue;
    storeDir = base::DirName(*path);
    auto data = base::ReadFileLimited(*path, 16 << 20);
    if (!data) continue;
    base::Json j = base::Json::parse(base::AsText(*data), nullptr, false);
    // Only a store with nothing in it at all: entries the reader skips are kept.
    if (j.is_object() && j.size() == 1 && j.contains("certificates") && j["certificates"].empty()) {
      (void)::unlink(path->c_str());
    }
  }
  if (!storeDir.empty()) (void)::rmdir(storeDir.c_str());
}

RegisteredImageInfo RegisteredImage() {
  RegisteredImageInfo info;
  auto k = RegistryKey::Open(Hive::LocalMachine, umKey());
  if (!k) return info;
  auto v = k->GetString("Image");
  if (!v) return info;
  info.Image = *v;
  info.Registered = true;
  return info;
}

bool CSPRegistered() { return RegistryKey::Open(Hive::LocalMachine, kCSPRegistryKey).has_value(); }

bool ProviderInstalled() {
  return RegisteredImage().Registered || CSPRegistered() || base::PathExists(installedDLLPath());
}

bool ProviderVisibleToCNG() {
  auto names = cng::EnumStorageProviders();
  if (!names) return false;
  for (const auto& n : *names) {
    if (n == kProviderName) return true;
  }
  return false;
}

bool RegistrationCurrent(const std::string& srcDLL, const std::string& exe) {
  RegisteredImageInfo img = RegisteredImage();
  if (!img.Registered) return false;
  std::string daemonExe = daemonExePath();
  // File names and paths are case-sensitive here.
  return img.Image == kLibraryFileName && ProviderVisibleToCNG() && CSPRegistered() && !daemonExe.empty() &&
         !exe.empty() && cleanPath(daemonExe) == cleanPath(exe) && sameBytes(srcDLL, installedDLLPath());
}

}  // namespace tolvane::drivers::ksp
