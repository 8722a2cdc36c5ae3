// XML property lists as a bundle's Info.plist holds them (binary ones are not
// read), and the escaping of text written into the property lists we make.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace tolvane::signing::apple {

struct PlistValue;
using PlistMap = std::map<std::string, PlistValue>;
using PlistList = std::vector<PlistValue>;
// The text of a <key> element, a kind of its own so a dictionary's keys can be
// told from its values.
struct plistKey {
  std::string Text;
};

// One parsed value: map, list, bool, text (string, integer, real, date), bytes (data) or key.
struct PlistValue {
  std::variant<PlistMap, PlistList, bool, std::string, base::Bytes, plistKey> V;

  // Explicit, so that nothing converts into a value by accident (an error value
  // returned as a Result would otherwise become a one-element list).
  PlistValue() = default;
  explicit PlistValue(PlistMap m) : V(std::move(m)) {}
  explicit PlistValue(PlistList l) : V(std::move(l)) {}
  explicit PlistValue(bool b) : V(b) {}
  explicit PlistValue(std::string s) : V(std::move(s)) {}
  explicit PlistValue(base::Bytes b) : V(std::move(b)) {}
  explicit PlistValue(plistKey k) : V(std::move(k)) {}

  const PlistMap* Map() const { return std::get_if<PlistMap>(&V); }
  const std::string* Text() const { return std::get_if<std::string>(&V); }
};

// The value held by the document's "plist" element.
[[nodiscard]] base::Result<PlistValue> parsePlist(base::ByteSpan data);
// The text under `key` in the top-level dictionary, trimmed; empty whenever it
// cannot be had.
std::string infoPlistString(base::ByteSpan data, std::string_view key);

// A property list nested deeper than its reader goes: never a real one.
inline const base::Error ErrPlistTooDeep("nesting deeper than 128 elements");

// infoPlistString, but a property list too deep to read is an error (one that
// wraps ErrPlistTooDeep and ErrUnsupportedInput) rather than a missing key.
[[nodiscard]] base::Result<std::string> infoPlistStringChecked(base::ByteSpan data, std::string_view key);
// `s` made safe as XML character data (and attribute values).
std::string xmlEscape(std::string_view s);

}  // namespace tolvane::signing::apple
