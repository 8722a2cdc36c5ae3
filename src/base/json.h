// The one JSON encoder of the system and the reading helpers. Objects keep their
// insertion order (records write fields in their declared order); build maps with
// SortedObject so their keys come sorted. Reading looks keys up without regard to
// case and reports a value of the wrong kind as an error naming the key.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/indexedmap.h"

namespace tolvane::base {

// Objects keep insertion order and an index (base/indexedmap.h).
using Json = nlohmann::basic_json<IndexedMap>;

struct EncodeOptions {
  // Two-space indentation and one member per line; false writes compactly.
  bool Indent = true;
  // "<", ">" and "&" as \u003c, \u003e and \u0026.
  bool EscapeHTML = true;
};

// Encodes `v`: U+2028 and U+2029 are always escaped, invalid UTF-8 becomes U+FFFD,
// empty objects and arrays are "{}" and "[]", and no newline is added at the end.
std::string EncodeJSON(const Json& v, EncodeOptions o = {});

// Appends `s` as EncodeJSON writes a string, quotes included.
void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML = true);
// Appends a value that is neither object, array nor string as EncodeJSON writes it.
void AppendJSONScalar(std::string& out, const Json& v);

// An object with the entries of `m` in sorted key order.
template <typename V>
Json SortedObject(const std::map<std::string, V>& m) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// Parses one JSON text; nesting deeper than `maxDepth`, an object of more than
// `maxMembers` members and trailing data are errors. The cost is linear in the
// text's length.
Result<Json> ParseJSON(std::string_view text, int maxDepth = 256, size_t maxMembers = SIZE_MAX);

// The member cap of readers that take JSON from another process or a file
// another program may have written: far above any real request or record.
inline constexpr size_t kMaxPeerMembers = 10000;

// The member named `key`: an exact match, else the first whose name matches under
// ASCII case folding. Null when `obj` is not an object or has no such member.
const Json* FindKeyFold(const Json& obj, std::string_view key);

// Each Get* reads `key` of `obj` into `out`. A missing member or null leaves `out`
// as it is; a value of another kind is an error:
//   json: cannot unmarshal number into field "name" of type string
Status GetString(const Json& obj, std::string_view key, std::string& out);
Status GetBool(const Json& obj, std::string_view key, bool& out);
Status GetInt64(const Json& obj, std::string_view key, int64_t& out);
Status GetUint64(const Json& obj, std::string_view key, uint64_t& out);
Status GetStringList(const Json& obj, std::string_view key, std::vector<std::string>& out);
Status GetStringMap(const Json& obj, std::string_view key, std::map<std::string, std::string>& out);

template <typename T>
Status GetUint(const Json& obj, std::string_view key, T& out) {
  uint64_t v = out;
  if (auto s = GetUint64(obj, key, v); !s) return s;
  if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
    return Fail(std::string("json: cannot unmarshal number ") + std::to_string(v) + " into field \"" +
                std::string(key) + "\" of type uint" + std::to_string(sizeof(T) * 8));
  }
  out = static_cast<T>(v);
  return {};
}

// The kind of a JSON value as decode errors name it: "string", "number",
// "bool", "array", "object", "null".
std::string JsonKindName(const Json& v);

}  // namespace tolvane::base
