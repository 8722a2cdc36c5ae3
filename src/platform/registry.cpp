/*
 * Keeps registry-style keys and typed values in one JSON file per hive. Open reads the file and
 * copies a single key's values into the RegistryKey; the getters answer from that copy and don't
 * see later writes. The writers are handed a hive and path instead, and pass changeHive a function
 * that edits the parsed document and returns whether it altered it. Key and value names match
 * without regard to ASCII case, while list entries are compared exactly.
 */
#include "platform/registry.h"

#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/jsonfile.h"
#include "platform/machine.h"

namespace tolvane::platform {

namespace {

// Hive file layout:
//   {"keys": {"Software\\X\\Y": {"Name": {"type": "sz", "data": "text"},
//                                "Flag": {"type": "dword", "data": 1},
//                                "List": {"type": "multi_sz", "data": ["a", "b"]}}}}
constexpr int kMaxDepth = 8;

// Makes the form in which keys are compared, never the one stored: "Software/X" and "software\X"
// both become "software\x".
std::string normKey(std::string_view path) {
  std::string k = base::ToLowerASCII(base::Trim(path, "\\"));
  return base::ReplaceAll(k, "/", "\\");
}

base::Result<base::Json> parseHive(const base::Bytes& data, const std::string& path) {
  // An empty file counts as a hive without keys, not as a syntax error.
  if (data.empty()) return base::Json{{"keys", base::Json::object()}};
  auto j = base::ParseJSON(base::AsText(data), kMaxDepth);
  if (!j) return base::Errorf("registry: %s: %w", path, j.error());
  if (!j->is_object()) return base::Errorf("registry: %s: not a hive", path);
  if (!j->contains("keys")) (*j)["keys"] = base::Json::object();
  // From here on "keys" is an object, which lets the functions below index and iterate it without
  // checking.
  if (!(*j)["keys"].is_object()) return base::Errorf("registry: %s: not a hive", path);
  return j;
}

SharedJSONFile hiveFile(Hive hive) {
  SharedJSONFile f;
  f.Path = HivePath(hive);
  // Every account reads the machine hive (the provider's registration); only
  // root writes it.
  f.FileMode = hive == Hive::LocalMachine ? 0644 : 0600;
  // Others need the execute bit on the directory to reach the machine hive inside it, so 0644 on
  // the file alone would not be enough.
  f.DirMode = hive == Hive::LocalMachine ? 0755 : 0700;
  f.Prefix = "registry";
  f.TooLargeText = "hive file too large";
  // Captures its own copy of the path, because f is returned and the function outlives this call.
  f.Parse = [path = f.Path](const base::Bytes& data) { return parseHive(data, path); };
  return f;
}

// The key object whose name matches `key` under case folding, or null.
base::Json* findKey(base::Json& hive, const std::string& key) {
  for (auto& [k, v] : hive["keys"].items()) {
    // Stored names keep their original spelling, so each must be normalized and a direct lookup
    // would miss. An entry that isn't an object is passed over.
    if (normKey(k) == key && v.is_object()) return &v;
  }
  return nullptr;
}

// The returned pointer leads into the hive document, so edits through it change the document
// itself.
base::Json* findOrAddKey(base::Json& hive, std::string_view path) {
  std::string key = normKey(path);
  if (base::Json* k = findKey(hive, key)) return k;
  // A new key keeps the caller's spelling and case, without outer backslashes. The second search
  // then finds the object just added.
  hive["keys"][std::string(base::Trim(path, "\\"))] = base::Json::object();
  return findKey(hive, key);
}

base::Json* findValue(base::Json& key, std::string_view name) {
  for (auto it = key.begin(); it != key.end(); ++it) {
    if (base::EqualFoldASCII(it.key(), name)) return &it.value();
  }
  return nullptr;
}

// With create set to false, as the removing operations pass it, an operation that only takes
// things away doesn't ask for a new hive file.
base::Status changeHive(Hive hive, const std::function<base::Result<bool>(base::Json&)>& change,
                        bool create = true) {
  return hiveFile(hive).Change(change, create);
}

base::Status setValue(Hive hive, std::string_view path, std::string_view name, base::Json value) {
  return changeHive(hive, [&](base::Json& j) -> base::Result<bool> {
    base::Json* k = findOrAddKey(j, path);
    for (auto it = k->begin(); it != k->end(); ++it) {
      if (base::EqualFoldASCII(it.key(), name)) {
        // The old entry goes first because its name may differ in case: setting "flag" over "Flag"
        // must not leave both. Erasing invalidates the iterator, hence the break.
        k->erase(it);
        break;
      }
    }
    (*k)[std::string(name)] = std::move(value);
    // Reports a change even when the new value equals the old one.
    return true;
  });
}

// The list of a multi_sz value, or null for a value of another type.
base::Json* multiData(base::Json& value) {
  if (!value.is_object()) return nullptr;
  const base::Json* type = base::FindKeyFold(value, "type");
  if (!type || !type->is_string() || base::ToLowerASCII(type->get<std::string>()) != "multi_sz") return nullptr;
  // Searches by hand to get a pointer through which callers can edit the list in place.
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (base::EqualFoldASCII(it.key(), "data")) return it.value().is_array() ? &it.value() : nullptr;
  }
  return nullptr;
}

}  // namespace

std::string HivePath(Hive hive) {
  if (hive == Hive::CurrentUser) {
    // The variable replaces the whole file path, not just the folder, and applies to the current
    // user's hive only.
    if (auto v = base::GetenvTrimmed("TOLVANE_REGISTRY_HKCU"); !v.empty()) return v;
    auto dir = base::UserConfigDir();
    // Without a user configuration folder the hive is placed under the current directory.
    return base::JoinPath(dir ? *dir : std::string("."), "tolvane", "registry", "HKCU.json");
  }
  return base::JoinPath(MachineConfigDir(), "registry", "HKLM.json");
}

// An unknown key fails with ErrRegistryNotFound. A damaged value doesn't fail the call: it is kept
// without a usable type, so its getter reports a type error, not a missing value.
base::Result<RegistryKey> RegistryKey::Open(Hive hive, std::string_view path) {
  auto j = hiveFile(hive).Read();
  if (!j) return base::Fail(j.error());
  base::Json* k = findKey(*j, normKey(path));
  if (!k) return base::Fail(ErrRegistryNotFound);
  RegistryKey key;
  for (const auto& [name, v] : k->items()) {
    // An entry that is not an object is left out altogether, so getters report it as not found.
    if (!v.is_object()) continue;
    const base::Json* type = base::FindKeyFold(v, "type");
    const base::Json* data = base::FindKeyFold(v, "data");
    Value val;
    std::string t = type && type->is_string() ? base::ToLowerASCII(type->get<std::string>()) : "";
    if (!data) {
      // A value that says nothing readable is still there (of no usable type).
    } else if ((t == "dword" || t == "qword") && data->is_number_unsigned()) {
      val.kind = Kind::Integer;
      val.number = data->get<uint64_t>();
      // A dword holds 32 bits: 4294967295 is accepted, while 4294967296 marked as dword gets no
      // usable type.
      if (t == "dword" && val.number > 0xFFFFFFFFu) val.kind = Kind::Other;
    } else if ((t == "sz" || t == "expand_sz") && data->is_string()) {
      val.kind = Kind::Text;
      val.text = data->get<std::string>();
    } else if (t == "multi_sz" && data->is_array()) {
      val.kind = Kind::MultiText;
      for (const auto& e : *data) {
        if (!e.is_string()) {
          // One element that isn't a string spoils the whole list; the texts gathered so far are
          // dropped so no partial list remains.
          val.kind = Kind::Other;
          val.texts.clear();
          break;
        }
        val.texts.push_back(e.get<std::string>());
      }
    }
    // Stored in lower case, the form the getters look up. If two names differ only in case, the
    // one visited last stays.
    key.values_[base::ToLowerASCII(name)] = std::move(val);
  }
  return key;
}

// Like the other getters, tells an absent value (ErrRegistryNotFound) from one of another type
// (ErrRegistryType). An expand_sz text is returned as stored, with no variables expanded.
base::Result<std::string> RegistryKey::GetString(std::string_view name) const {
  auto it = values_.find(base::ToLowerASCII(name));
  if (it == values_.end()) return base::Fail(ErrRegistryNotFound);
  if (it->second.kind != Kind::Text) return base::Fail(ErrRegistryType);
  return it->second.text;
}

base::Result<uint64_t> RegistryKey::GetInteger(std::string_view name) const {
  auto it = values_.find(base::ToLowerASCII(name));
  if (it == values_.end()) return base::Fail(ErrRegistryNotFound);
  if (it->second.kind != Kind::Integer) return base::Fail(ErrRegistryType);
  return it->second.number;
}

base::Result<std::vector<std::string>> RegistryKey::GetMultiString(std::string_view name) const {
  auto it = values_.find(base::ToLowerASCII(name));
  if (it == values_.end()) return base::Fail(ErrRegistryNotFound);
  if (it->second.kind != Kind::MultiText) return base::Fail(ErrRegistryType);
  return it->second.texts;
}

base::Status RegistryKey::SetString(Hive hive, std::string_view path, std::string_view name, std::string_view value) {
  return setValue(hive, path, name, base::Json{{"type", "sz"}, {"data", std::string(value)}});
}

base::Status RegistryKey::SetInteger(Hive hive, std::string_view path, std::string_view name, uint64_t value) {
  // Picks the smallest type that fits, matching the limit Open checks: 4294967295 is written as
  // dword, 4294967296 as qword.
  return setValue(hive, path, name, base::Json{{"type", value > 0xFFFFFFFFu ? "qword" : "dword"}, {"data", value}});
}

base::Status RegistryKey::SetMultiString(Hive hive, std::string_view path, std::string_view name,
                                         const std::vector<std::string>& value) {
  return setValue(hive, path, name, base::Json{{"type", "multi_sz"}, {"data", value}});
}

base::Status RegistryKey::CreateKey(Hive hive, std::string_view path) {
  return changeHive(hive, [&](base::Json& j) -> base::Result<bool> {
    // An existing key keeps its values, and the hive counts as unchanged.
    if (findKey(j, normKey(path))) return false;
    findOrAddKey(j, path);
    return true;
  });
}

base::Result<bool> RegistryKey::AppendToMultiString(Hive hive, std::string_view path, std::string_view name,
                                                    std::string_view entry) {
  bool appended = false;
  auto st = changeHive(hive, [&](base::Json& j) -> base::Result<bool> {
    // Set afresh on each run of the function, so the result describes the last run only.
    appended = false;
    base::Json* k = findOrAddKey(j, path);
    base::Json* v = findValue(*k, name);
    // A missing key or value is created, with the entry as its only element.
    if (!v) {
      (*k)[std::string(name)] = base::Json{{"type", "multi_sz"}, {"data", std::vector<std::string>{std::string(entry)}}};
      appended = true;
      return true;
    }
    base::Json* list = multiData(*v);
    // Unlike SetMultiString, which replaces a value of any type, appending refuses to overwrite
    // one that isn't a list.
    if (!list) return base::Fail(ErrRegistryType);
    for (const auto& e : *list) {
      // Already present, compared with case: the list stays as it is and the caller gets false.
      if (e.is_string() && e.get<std::string>() == entry) return false;
    }
    list->push_back(std::string(entry));
    appended = true;
    return true;
  });
  if (!st) return base::Fail(st.error());
  return appended;
}

base::Result<size_t> RegistryKey::RemoveFromMultiString(Hive hive, std::string_view path, std::string_view name,
                                                        std::string_view entry) {
  size_t dropped = 0;
  auto st = changeHive(
      hive,
      [&](base::Json& j) -> base::Result<bool> {
        dropped = 0;
        // Looks the key up without adding it. A missing key or value, or one of another type,
        // simply means nothing was removed, which is not an error.
        base::Json* k = findKey(j, normKey(path));
        base::Json* v = k ? findValue(*k, name) : nullptr;
        base::Json* list = v ? multiData(*v) : nullptr;
        if (!list) return false;
        // Removes every copy and keeps the order of the others: taking "a" from ["a", "b", "a"]
        // leaves ["b"] and returns 2. The elements are moved out, so the old list must be replaced
        // even if nothing matched.
        base::Json kept = base::Json::array();
        for (auto& e : *list) {
          if (e.is_string() && e.get<std::string>() == entry) {
            dropped++;
          } else {
            kept.push_back(std::move(e));
          }
        }
        *list = std::move(kept);
        return dropped > 0;
      },
      /*create=*/false);
  if (!st) return base::Fail(st.error());
  return dropped;
}

base::Status RegistryKey::DeleteValue(Hive hive, std::string_view path, std::string_view name) {
  std::string key = normKey(path);
  return changeHive(
      hive,
      [&](base::Json& j) -> base::Result<bool> {
        base::Json* k = findKey(j, key);
        if (!k) return false;
        for (auto it = k->begin(); it != k->end(); ++it) {
          if (base::EqualFoldASCII(it.key(), name)) {
            // Returns right after erasing, since the iterator is no longer valid. The key stays,
            // even if this was its last value.
            k->erase(it);
            return true;
          }
        }
        return false;
      },
      /*create=*/false);
}

// Keys are flat strings, not a tree: deleting "Software\X" leaves "Software\X\Y" in place. Values
// inside the key go with it, and a missing key is no error.
base::Status RegistryKey::DeleteKey(Hive hive, std::string_view path) {
  std::string key = normKey(path);
  return changeHive(
      hive,
      [&](base::Json& j) -> base::Result<bool> {
        auto& keys = j["keys"];
        for (auto it = keys.begin(); it != keys.end(); ++it) {
          // Unlike findKey, this also matches an entry that isn't an object, so a malformed key
          // can be removed.
          if (normKey(it.key()) == key) {
            keys.erase(it);
            return true;
          }
        }
        return false;
      },
      /*create=*/false);
}

}  // namespace tolvane::platform
