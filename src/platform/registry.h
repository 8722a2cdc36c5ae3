// A small typed registry: keys holding named text, integer and text-list values,
// kept as one JSON file per hive and read and written whole under the first-byte
// lock. Stand-in for the Windows registry; HKCU lives in the user's config folder
// (TOLVANE_REGISTRY_HKCU names another file), HKLM in the machine folder.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvane::platform {

enum class Hive { CurrentUser, LocalMachine };

// A key or value that does not exist (the hive file missing included).
inline const base::Error ErrRegistryNotFound("registry: the system cannot find the key or value");
// A value read as the wrong type.
inline const base::Error ErrRegistryType("registry: value has the wrong type");

// The file that holds `hive`. The machine hive is "registry/HKLM.json" in the
// machine folder (platform/machine.h), readable by every account (0644).
std::string HivePath(Hive hive);

// A snapshot of one key's values, read when the key is opened. Key paths use
// "\" between elements and, like value names, compare without regard to ASCII case.
class RegistryKey {
 public:
  static base::Result<RegistryKey> Open(Hive hive, std::string_view path);

  base::Result<std::string> GetString(std::string_view name) const;
  base::Result<uint64_t> GetInteger(std::string_view name) const;
  // A REG_MULTI_SZ value; one that holds anything but texts is of the wrong type.
  base::Result<std::vector<std::string>> GetMultiString(std::string_view name) const;

  // Changes of one value: the hive file is read, changed and replaced under its lock.
  static base::Status SetString(Hive hive, std::string_view path, std::string_view name, std::string_view value);
  static base::Status SetInteger(Hive hive, std::string_view path, std::string_view name, uint64_t value);
  static base::Status SetMultiString(Hive hive, std::string_view path, std::string_view name,
                                     const std::vector<std::string>& value);
  // Creates the key (without values) when it does not exist.
  static base::Status CreateKey(Hive hive, std::string_view path);
  // Appends `entry` to a text-list value (an absent value counts as an empty
  // list) unless an entry equals it exactly; true when it was appended. One lock
  // covers the read and the write. A value of another type, or a list holding
  // entries that are not texts, is never rewritten into something that loses
  // them: other types fail with ErrRegistryType, foreign list entries are kept.
  static base::Result<bool> AppendToMultiString(Hive hive, std::string_view path, std::string_view name,
                                                std::string_view entry);
  // Drops the entries that equal `entry` exactly, keeping the others in order;
  // how many were dropped. An absent value or one of another type is left alone.
  static base::Result<size_t> RemoveFromMultiString(Hive hive, std::string_view path, std::string_view name,
                                                    std::string_view entry);
  // A missing value or key is not an error (and creates no hive file).
  static base::Status DeleteValue(Hive hive, std::string_view path, std::string_view name);
  static base::Status DeleteKey(Hive hive, std::string_view path);

 private:
  enum class Kind { Text, Integer, MultiText, Other };
  struct Value {
    Kind kind = Kind::Other;
    std::string text;
    uint64_t number = 0;
    std::vector<std::string> texts;
  };
  std::map<std::string, Value> values_;  // by lower-cased name
};

}  // namespace tolvane::platform
