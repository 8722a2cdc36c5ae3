#include "platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/filelock.h"

namespace tolvane::platform {

namespace {

// Hive file layout:
//   {"keys": {"Software\\X\\Y": {"Name": {"type": "sz", "data": "text"},
//                                "Flag": {"type": "dword", "data": 1}}}}
constexpr size_t kMaxHiveBytes = 16 << 20;
constexpr int kMaxDepth = 8;

std::string normKey(std::string_view path) {
  std::string k = base::ToLowerASCII(base::Trim(path, "\\"));
  return base::ReplaceAll(k, "/", "\\");
}

bool sameFile(int fd, const std::string& path) {
  struct stat a {}, b {};
  if (fstat(fd, &a) != 0 || stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

base::Result<base::Json> parseHive(const base::Bytes& data, const std::string& path) {
  if (data.empty()) return base::Json{{"keys", base::Json::object()}};
  if (data.size() > kMaxHiveBytes) return base::Errorf("registry: %s: hive file too large", path);
  auto j = base::ParseJSON(base::AsText(data), kMaxDepth);
  if (!j) return base::Errorf("registry: %s: %w", path, j.error());
  if (!j->is_object()) return base::Errorf("registry: %s: not a hive", path);
  if (!j->contains("keys")) (*j)["keys"] = base::Json::object();
  if (!(*j)["keys"].is_object()) return base::Errorf("registry: %s: not a hive", path);
  return j;
}

// The key object whose name matches `key` under case folding, or null.
base::Json* findKey(base::Json& hive, const std::string& key) {
  for (auto& [k, v] : hive["keys"].items()) {
    if (normKey(k) == key && v.is_object()) return &v;
  }
  return nullptr;
}

// The whole file, refused before reading when it is larger than a hive may be.
base::Result<base::Bytes> readHiveFile(base::File& f, const std::string& path) {
  struct stat st {};
  if (fstat(f.fd(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kMaxHiveBytes) {
    return base::Errorf("registry: %s: hive file too large", path);
  }
  return f.ReadAll(path, kMaxHiveBytes);
}

base::Result<base::Json> readHive(const std::string& path) {
  for (int attempt = 0; attempt < 100; attempt++) {
    auto f = base::File::Open(path, O_RDONLY);
    if (!f) {
      if (f.error().Is(base::ErrNotExist)) return base::Json{{"keys", base::Json::object()}};
      return base::Fail(f.error());
    }
    auto lock = FirstByteLock::Acquire(f->fd());
    if (lock && !sameFile(f->fd(), path)) continue;
    auto data = readHiveFile(*f, path);
    if (!data) return base::Fail(data.error());
    return parseHive(*data, path);
  }
  return base::Errorf("registry: %s keeps being replaced", path);
}

// Reads, changes and replaces the hive under its lock.
template <typename F>
base::Status changeHive(Hive hive, F&& change) {
  std::string path = HivePath(hive);
  if (auto st = base::MkdirAll(base::DirName(path), 0700); !st) return st;
  for (int attempt = 0; attempt < 100; attempt++) {
    auto f = base::File::Open(path, O_RDWR | O_CREAT, 0600);
    if (!f) return base::Fail(f.error());
    auto lock = FirstByteLock::Acquire(f->fd());
    if (!lock) return base::Fail(lock.error());
    if (!sameFile(f->fd(), path)) continue;
    auto data = readHiveFile(*f, path);
    if (!data) return base::Fail(data.error());
    auto j = parseHive(*data, path);
    if (!j) return base::Fail(j.error());
    if (!change(*j)) return {};
    // Replaced while the lock is held, so a reader sees the old or the new file.
    return base::WriteFileAtomic(path, base::EncodeJSON(*j), 0600);
  }
  return base::Errorf("registry: %s keeps being replaced", path);
}

base::Status setValue(Hive hive, std::string_view path, std::string_view name, base::Json value) {
  std::string key = normKey(path);
  return changeHive(hive, [&](base::Json& j) {
    base::Json* k = findKey(j, key);
    if (!k) {
      j["keys"][std::string(base::Trim(path, "\\"))] = base::Json::object();
      k = findKey(j, key);
    }
    for (auto it = k->begin(); it != k->end(); ++it) {
      if (base::EqualFoldASCII(it.key(), name)) {
        k->erase(it);
        break;
      }
    }
    (*k)[std::string(name)] = std::move(value);
    return true;
  });
}

}  // namespace

std::string HivePath(Hive hive) {
  if (hive == Hive::CurrentUser) {
    if (auto v = base::GetenvTrimmed("TOLVANE_REGISTRY_HKCU"); !v.empty()) return v;
    auto dir = base::UserConfigDir();
    return base::JoinPath(dir ? *dir : std::string("."), "tolvane", "registry", "HKCU.json");
  }
  if (auto v = base::GetenvTrimmed("TOLVANE_REGISTRY_HKLM"); !v.empty()) return v;
  return "/etc/tolvane/registry/HKLM.json";
}

base::Result<RegistryKey> RegistryKey::Open(Hive hive, std::string_view path) {
  auto j = readHive(HivePath(hive));
  if (!j) return base::Fail(j.error());
  base::Json* k = findKey(*j, normKey(path));
  if (!k) return base::Fail(ErrRegistryNotFound);
  RegistryKey key;
  for (const auto& [name, v] : k->items()) {
    if (!v.is_object()) continue;
    const base::Json* type = base::FindKeyFold(v, "type");
    const base::Json* data = base::FindKeyFold(v, "data");
    if (!type || !type->is_string() || !data) continue;
    std::string t = base::ToLowerASCII(type->get<std::string>());
    Value val;
    if ((t == "dword" || t == "qword") && data->is_number_unsigned()) {
      val.isInt = true;
      val.number = data->get<uint64_t>();
      if (t == "dword" && val.number > 0xFFFFFFFFu) continue;
    } else if ((t == "sz" || t == "expand_sz") && data->is_string()) {
      val.text = data->get<std::string>();
    } else {
      continue;
    }
    key.values_[base::ToLowerASCII(name)] = std::move(val);
  }
  return key;
}

base::Result<std::string> RegistryKey::GetString(std::string_view name) const {
  auto it = values_.find(base::ToLowerASCII(name));
  if (it == values_.end()) return base::Fail(ErrRegistryNotFound);
  if (it->second.isInt) return base::Fail(ErrRegistryType);
  return it->second.text;
}

base::Result<uint64_t> RegistryKey::GetInteger(std::string_view name) const {
  auto it = values_.find(base::ToLowerASCII(name));
  if (it == values_.end()) return base::Fail(ErrRegistryNotFound);
  if (!it->second.isInt) return base::Fail(ErrRegistryType);
  return it->second.number;
}

base::Status RegistryKey::SetString(Hive hive, std::string_view path, std::string_view name, std::string_view value) {
  return setValue(hive, path, name, base::Json{{"type", "sz"}, {"data", std::string(value)}});
}

base::Status RegistryKey::SetInteger(Hive hive, std::string_view path, std::string_view name, uint64_t value) {
  return setValue(hive, path, name, base::Json{{"type", value > 0xFFFFFFFFu ? "qword" : "dword"}, {"data", value}});
}

base::Status RegistryKey::DeleteValue(Hive hive, std::string_view path, std::string_view name) {
  std::string key = normKey(path);
  return changeHive(hive, [&](base::Json& j) {
    base::Json* k = findKey(j, key);
    if (!k) return false;
    for (auto it = k->begin(); it != k->end(); ++it) {
      if (base::EqualFoldASCII(it.key(), name)) {
        k->erase(it);
        return true;
      }
    }
    return false;
  });
}

base::Status RegistryKey::DeleteKey(Hive hive, std::string_view path) {
  std::string key = normKey(path);
  return changeHive(hive, [&](base::Json& j) {
    auto& keys = j["keys"];
    for (auto it = keys.begin(); it != keys.end(); ++it) {
      if (normKey(it.key()) == key) {
        keys.erase(it);
        return true;
      }
    }
    return false;
  });
}

}  // namespace tolvane::platform
