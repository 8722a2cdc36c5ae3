/*
 * Hands out each machine folder from a mutex-guarded pair of overrides, and the fixed path while
 * its override is empty. The getters return copies, so a caller's text outlives a later change.
 */
#include "platform/machine.h"

#include <mutex>

namespace tolvane::platform {

namespace {

constexpr const char* kMachineConfigDir = "/etc/tolvane";
constexpr const char* kSystemLibraryDir = "/usr/lib/tolvane";

struct Overrides {
  std::mutex mu;
  std::string config, library;
};

// Built on first use, once even when threads race to it.
Overrides& overrides() {
  static Overrides o;
  return o;
}

}  // namespace

std::string MachineConfigDir() {
  auto& o = overrides();
  std::lock_guard lock(o.mu);
  return o.config.empty() ? kMachineConfigDir : o.config;
}

std::string SystemLibraryDir() {
  auto& o = overrides();
  std::lock_guard lock(o.mu);
  return o.library.empty() ? kSystemLibraryDir : o.library;
}

void SetMachineDirsForTest(std::string configDir, std::string libraryDir) {
  auto& o = overrides();
  std::lock_guard lock(o.mu);
  o.config = std::move(configDir);
  o.library = std::move(libraryDir);
}

}  // namespace tolvane::platform
