// platform/registry.h
//
// A small typed registry: keys holding named text and integer values, kept as one
// JSON file per hive and read and written whole under the first-byte lock.
// Stand-in for the Windows registry; HKCU lives in the user's config folder,
// HKLM in /etc/tolvane (TOLVANE_REGISTRY_HKCU / TOLVANE_REGISTRY_HKLM name other files).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane::platform {

enum class Hive { CurrentUser, LocalMachine };

// A key or value that does not exist (the hive file missing included).
inline const base::Error ErrRegistryNotFound("registry: the system cannot find the key or value");
// A value read as the wrong type.
inline const base::Error ErrRegistryType("registry: value has the wrong type");

// The file that holds `hive`.
std::string HivePath(Hive hive);

// A snapshot of one key's values, read when the key is opened. Key paths use
// "\" between elements and, like value names, compare without regard to ASCII case.
class RegistryKey {
 public:
  static base::Result<RegistryKey> Open(Hive hive, std::string_view path);

  base::Result<std::string> GetString(std::string_view name) const;
  base::Result<uint64_t> GetInteger(std::string_view name) const;

  // Changes of one value: the hive file is read, changed and replaced under its lock.
  static base::Status SetString(Hive hive, std::string_view path, std::string_view name, std::string_view value);
  static base::Status SetInteger(Hive hive, std::string_view path, std::string_view name, uint64_t value);
  // A missing value or key is not an error.
  static base::Status DeleteValue(Hive hive, std::string_view path, std::string_view name);
  static base::Status DeleteKey(Hive hive, std::string_view path);

 private:
  struct Value {
    bool isInt = false;
    std::string text;
    uint64_t number = 0;
  };
  std::map<std::string, Value> values_;  // by lower-cased name
};

}  // namespace tolvane::platform
