/*
 * Turns JSON trees into text and text into trees, and reads typed members out of an object.
 * Encoding walks the tree recursively, with one routine for strings and one for the other scalars,
 * so the public Append functions write the same bytes as a whole encode. Parsing runs over the
 * text twice: an event pass that enforces the limits and stores no values, then the parse that
 * builds the tree and words the syntax errors. The getters share one lookup and change their
 * output only on success.
 */
#include "base/json.h"

#include <charconv>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace tolvane::base {

namespace {

void writeString(std::string& out, std::string_view s, bool html) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // A run of characters that need no escape goes in whole.
    size_t j = i;
    while (j < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[j]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || (html && (c == '<' || c == '>' || c == '&'))) break;
      ++j;
    }
    out.append(s.data() + i, j - i);
    i = j;
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        default: break;
      }
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      continue;
    }
    auto [r, n] = Utf8DecodeRune(s.substr(i));
    // The length tells a bad byte from a real U+FFFD in the input, which takes three bytes and is
    // copied as it is. Only one byte is skipped, so decoding resumes at the very next one.
    if (r == kRuneError && n == 1) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void newline(std::string& out, bool indent, int depth) {
  if (!indent) return;
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// `depth` is the level of `v` itself: members are indented one level further, and the closing
// bracket returns to `depth`. At depth 1 members get four spaces and the bracket two.
void encode(std::string& out, const Json& v, const EncodeOptions& o, int depth) {
  switch (v.type()) {
    case Json::value_t::object: {
      // Returning early keeps the brackets together; the path below would put a line break between
      // them when indenting.
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(out, o.Indent, depth + 1);
        writeString(out, it.key(), o.EscapeHTML);
        out += o.Indent ? ": " : ":";
        encode(out, it.value(), o, depth + 1);
      }
      newline(out, o.Indent, depth);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(out, o.Indent, depth + 1);
        encode(out, e, o, depth + 1);
      }
      newline(out, o.Indent, depth);
      out += ']';
      return;
    }
    case Json::value_t::string:
      writeString(out, v.get_ref<const std::string&>(), o.EscapeHTML);
      return;
    default:
      AppendJSONScalar(out, v);
      return;
  }
}

// Names the kind and the key but never the value, so a string of the wrong kind is not copied into
// the error text.
Error kindError(const Json& v, std::string_view key, std::string_view want) {
  return Error("json: cannot unmarshal " + JsonKindName(v) + " into field \"" + std::string(key) + "\" of type " +
               std::string(want));
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML) { writeString(out, s, escapeHTML); }

void AppendJSONScalar(std::string& out, const Json& v) {
  // Room for the longest integer: 20 characters, either the 20 digits of the largest uint64 or a
  // sign and 19 digits. Hence the error code of to_chars is not looked at.
  char buf[24];
  switch (v.type()) {
    // dump() would write a binary value as an object with its bytes, which is no scalar.
    case Json::value_t::binary: out += "null"; return;
    case Json::value_t::number_unsigned: {
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>());
      out.append(buf, p);
      return;
    }
    case Json::value_t::number_integer: {
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
      out.append(buf, p);
      return;
    }
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    default: out += v.dump(); return;
  }
}

std::string EncodeJSON(const Json& v, EncodeOptions o) {
  std::string out;
  encode(out, v, o, 0);
  return out;
}

namespace {

// Checks nesting and object sizes in one pass without building a tree. The
// tree is built only after it passes: nlohmann's callback parser, which could
// check as it builds, takes time quadratic in the length of an array.
class limitCheck : public nlohmann::json_sax<Json> {
 public:
  limitCheck(int maxDepth, size_t maxMembers) : maxDepth_(maxDepth), maxMembers_(maxMembers) {}
  // Tell ParseJSON why the pass stopped. If it stopped with both false, the cause is a syntax
  // error.
  bool tooDeep = false, tooMany = false;

  bool null() override { return at(); }
  bool boolean(bool) override { return at(); }
  bool number_integer(number_integer_t) override { return at(); }
  bool number_unsigned(number_unsigned_t) override { return at(); }
  bool number_float(number_float_t, const string_t&) override { return at(); }
  bool string(string_t&) override { return at(); }
  bool binary(binary_t&) override { return at(); }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  // Counts key events, so a repeated key counts again although the tree keeps one member for it.
  // With a cap of 3 the fourth key makes 4 > 3 and stops the pass.
  bool key(string_t&) override {
    if (!at()) return false;
    // Members counted per open object (arrays hold a slot that keys never reach).
    if (!open_.empty() && ++open_.back() > maxMembers_) {
      tooMany = true;
      return false;
    }
    return true;
  }
  // The tree's parse reports the syntax error in its own words.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A value, key or container start `open_.size()` levels in.
  bool at() {
    // With maxDepth 2, the 1 in [[1]] has two containers open and passes; in [[[1]]] it has three
    // and fails. The signed comparison makes a negative maxDepth refuse everything, where an
    // unsigned one would turn it into a huge limit.
    if (static_cast<long long>(open_.size()) > maxDepth_) {
      tooDeep = true;
      return false;
    }
    return true;
  }
  bool open() {
    // Checked before the push, so a container is measured by what surrounds it, not by itself.
    if (!at()) return false;
    open_.push_back(0);
    return true;
  }
  bool close() {
    if (!open_.empty()) open_.pop_back();
    return true;
  }

  int maxDepth_;
  size_t maxMembers_;
  // One member count per open container, innermost last; its size is also the current depth.
  std::vector<size_t> open_;
};

}  // namespace

Result<Json> ParseJSON(std::string_view text, int maxDepth, size_t maxMembers) {
  limitCheck check(maxDepth, maxMembers);
  try {
    // The last two arguments refuse trailing data and comments, as in the tree's parse below, so
    // both passes accept the same grammar.
    Json::sax_parse(text.begin(), text.end(), &check, nlohmann::detail::input_format_t::json, true, false);
  } catch (const Json::exception&) {
    // Left to the tree's parse below, which says what is wrong.
  }
  // Must come before the tree is built. A limit passed ahead of a syntax error is therefore what
  // gets reported.
  if (check.tooDeep) return Errorf("json: nesting deeper than %d levels", maxDepth);
  if (check.tooMany) return Errorf("json: an object with more than %d members", static_cast<uint64_t>(maxMembers));
  try {
    return Json::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const Json::exception& e) {
    // A copy, as both cuts change it. The second erases to the end of the text, so a hint about
    // the expected token goes with the quote.
    std::string what = e.what();
    // nlohmann's texts start with "[json.exception.parse_error.101] "; keep the reason.
    if (auto at = what.find("] "); at != std::string::npos) what = what.substr(at + 2);
    // The parser quotes the token it stopped in; in a file that holds secrets that
    // token may be one, so the quote never reaches an error text.
    if (auto at = what.find("; last read: "); at != std::string::npos) what.erase(at);
    return Errorf("json: %s", what);
  }
}

std::string JsonKindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "null";
  }
}

// The exact match goes first whatever the order: in {"Name":1,"name":2}, "name" finds 2, while
// "NAME" finds 1, the first that folds. The pointer leads into `obj` and is good only while that
// is alive and unchanged.
const Json* FindKeyFold(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (EqualFoldASCII(i.key(), key)) return &i.value();
  }
  return nullptr;
}

Status GetString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = FindKeyFold(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return Fail(kindError(*v, key, "string"));
  out = v->get<std::string>();
  return {};
}

Status GetBool(const Json& obj, std::string_view key, bool& out) {
  const Json* v = FindKeyFold(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return Fail(kindError(*v, key, "bool"));
  out = v->get<bool>();
  return {};
}

Status GetInt64(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = FindKeyFold(obj, key);
  if (!v || v->is_null()) return {};
  // is_number_integer() is true for unsigned values too, hence the second test. The parser stores
  // non-negative integers as unsigned, so a parsed 4 takes the next branch and -1 this one.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  // Reached by fractions, by 1.0, which is stored as a float, and by integers above INT64_MAX.
  if (v->is_number()) {
    return Fail(Error("json: cannot unmarshal number " + v->dump() + " into field \"" + std::string(key) +
                      "\" of type int64"));
  }
  return Fail(kindError(*v, key, "int64"));
}

Status GetUint64(const Json& obj, std::string_view key, uint64_t& out) {
  const Json* v = FindKeyFold(obj, key);
  if (!v || v->is_null()) return {};
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
    return {};
  }
  // A non-negative int assigned in code is stored as signed, unlike a parsed one; without this
  // branch it would be refused.
  if (v->is_number_integer() && v->get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v->get<int64_t>());
    return {};
  }
  if (v->is_number()) {
    return Fail(Error("json: cannot unmarshal number " + v->dump() + " into field \"" + std::string(key) +
                      "\" of type uint64"));
  }
  return Fail(kindError(*v, key, "uint64"));
}

Status GetStringList(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = FindKeyFold(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return Fail(kindError(*v, key, "[]string"));
  // Filled apart from `out`, so a bad element halfway leaves the caller's list whole. Success
  // replaces that list rather than adding to it.
  std::vector<std::string> list;
  for (const Json& e : *v) {
    if (!e.is_string()) return Fail(kindError(e, key, "string"));
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return {};
}

Status GetStringMap(const Json& obj, std::string_view key, std::map<std::string, std::string>& out) {
  const Json* v = FindKeyFold(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return Fail(kindError(*v, key, "map[string]string"));
  std::map<std::string, std::string> m;
  for (auto it = v->begin(); it != v->end(); ++it) {
    // A null here is an error, unlike a null for the whole member, which counts as missing.
    if (!it.value().is_string()) return Fail(kindError(it.value(), key, "string"));
    m[it.key()] = it.value().get<std::string>();
  }
  out = std::move(m);
  return {};
}

}  // namespace tolvane::base
