// The PKCS#11 pipe protocol's records, version check and pipe name: what the
// module library, the main program's client and the daemon agree on.
#include <charconv>
#include <cstdio>
#include <limits>
#include <iterator>
#include <optional>
#include <variant>

#include "base/encoding.h"
#include "base/env.h"
#include "base/format.h"
#include "base/json.h"
#include "drivers/pkcs11/daemon.h"
#include "internal/pipesec/pipesec.h"

namespace tolvane::drivers::pkcs11 {

namespace {

using base::Json;

// Pipe lines hold flat objects with one level of lists of small objects.
constexpr int kMaxDepth = 8;

// Turns a JSON value into one line of text ended by a newline. EncodeRequest sends that line as it
// is, while compactWriter::json strips the newline because its value sits inside a larger object.
std::string compact(const Json& j) {
  base::EncodeOptions o;
  o.Indent = false;
  // The module's scanner reads texts with simple escapes only.
  o.EscapeHTML = false;
  return base::EncodeJSON(j, o) + "\n";
}

Json u64List(const std::vector<uint64_t>& v) {
  Json a = Json::array();
  for (uint64_t x : v) a.push_back(x);
  return a;
}

// A withheld attribute carries a null value plus its flag, while an attribute that exists but is
// empty carries an empty text. getAttrList reads both as empty bytes, so only the flags keep the
// two apart, and each flag is written only when set.
Json attrJSON(const AttrValue& a) {
  Json o = Json::object();
  o["type"] = a.Type;
  if (a.Unavailable || a.Sensitive) {
    o["value"] = nullptr;
  } else {
    o["value"] = base::Base64Encode(a.Value);
  }
  if (a.Unavailable) o["unavailable"] = true;
  if (a.Sensitive) o["sensitive"] = true;
  return o;
}

Json attrList(const std::vector<AttrValue>& v) {
  Json a = Json::array();
  for (const AttrValue& x : v) a.push_back(attrJSON(x));
  return a;
}

// A number is quoted with its value, any other kind only by its name: a slotID of -1 reads as
// number -1 that does not fit uint64.
base::Error wrongType(const Json& v, std::string_view key, std::string_view type) {
  std::string what = v.is_number() ? "number " + v.dump() : base::JsonKindName(v);
  return base::Errorf("json: cannot unmarshal %s into field %q of type %s", what, key, type);
}

// An absent or null member succeeds and leaves out untouched, so the field keeps the default its
// struct gave it. The other get helpers below follow the same rule, which lets the encoders omit
// zero and empty fields.
base::Status getU64(const Json& obj, std::string_view key, uint64_t& out) {
  const Json* v = base::FindKeyFold(obj, key);
  if (!v || v->is_null()) return {};
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
    return {};
  }
  // A non-negative integer may also be held as a signed number in the tree, so it is accepted
  // here. Negative and fractional numbers match neither branch and end in the error.
  if (v->is_number_integer() && v->get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v->get<int64_t>());
    return {};
  }
  return base::Fail(wrongType(*v, key, "uint64"));
}

base::Status getI64(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = base::FindKeyFold(obj, key);
  if (!v || v->is_null()) return {};
  // Unsigned values pass the integer test as well, so those above the int64 maximum are excluded
  // first. Without that, 9223372036854775808 would come out of the conversion as a negative
  // number.
  if (v->is_number_integer() &&
      !(v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
    out = v->get<int64_t>();
    return {};
  }
  return base::Fail(wrongType(*v, key, "int64"));
}

base::Status getBool(const Json& obj, std::string_view key, bool& out) {
  const Json* v = base::FindKeyFold(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return base::Fail(wrongType(*v, key, "bool"));
  out = v->get<bool>();
  return {};
}

base::Status getText(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = base::FindKeyFold(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return base::Fail(wrongType(*v, key, "string"));
  out = v->get<std::string>();
  return {};
}

// Padded standard base64 only.
base::Result<base::Bytes> bytesOf(const Json& v, std::string_view key) {
  if (!v.is_string()) return base::Fail(wrongType(v, key, "[]uint8"));
  const auto& text = v.get_ref<const std::string&>();
  // The length is checked before decoding so that unpadded text is refused. The reported position
  // is the start of the incomplete group of four: 10 characters give 10 / 4 * 4 = 8. Empty text
  // passes this test.
  if (text.size() % 4 != 0) {
    return base::Errorf("illegal base64 data at input byte %d in field %q", text.size() / 4 * 4, key);
  }
  auto b = base::Base64Decode(text);
  if (!b) return base::Errorf("%w in field %q", b.error(), key);
  return b;
}

// The decoded bytes are moved into out only after success, so a bad text leaves the field as it
// was.
base::Status getBytes(const Json& obj, std::string_view key, base::Bytes& out) {
  const Json* v = base::FindKeyFold(obj, key);
  if (!v || v->is_null()) return {};
  auto b = bytesOf(*v, key);
  if (!b) return base::Fail(b.error());
  out = std::move(*b);
  return {};
}

base::Status getU64List(const Json& obj, std::string_view key, std::vector<uint64_t>& out) {
  const Json* v = base::FindKeyFold(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return base::Fail(wrongType(*v, key, "[]uint64"));
  // The list is built aside and handed over at the end, so one bad element leaves out unchanged
  // instead of half filled.
  std::vector<uint64_t> list;
  list.reserve(v->size());
  for (const Json& e : *v) {
    if (e.is_number_unsigned()) {
      list.push_back(e.get<uint64_t>());
    } else if (e.is_number_integer() && e.get<int64_t>() >= 0) {
      list.push_back(static_cast<uint64_t>(e.get<int64_t>()));
    } else {
      return base::Fail(wrongType(e, key, "uint64"));
    }
  }
  out = std::move(list);
  return {};
}

// DecodeRequest passes kMaxTemplateAttrs as max for a search template, so 257 entries are refused.
// DecodeResponse gives no max for its attribute answers.
base::Status getAttrList(const Json& obj, std::string_view key, std::vector<AttrValue>& out,
                         size_t max = SIZE_MAX) {
  const Json* v = base::FindKeyFold(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return base::Fail(wrongType(*v, key, "[]pkcs11.AttrValue"));
  // Checked before the reserve and the loop, so an oversized list costs no further allocation or
  // decoding here.
  if (v->size() > max) {
    return base::Errorf("%s: %d attributes, more than %d", key, static_cast<uint64_t>(v->size()),
                        static_cast<uint64_t>(max));
  }
  std::vector<AttrValue> list;
  list.reserve(v->size());
  for (const Json& e : *v) {
    AttrValue a;
    // A null element becomes a default entry of type 0 rather than being dropped, so later entries
    // keep their positions.
    if (e.is_null()) {
      list.push_back(a);
      continue;
    }
    if (!e.is_object()) return base::Fail(wrongType(e, key, "pkcs11.AttrValue"));
    if (auto st = getU64(e, "type", a.Type); !st) return st;
    if (const Json* val = base::FindKeyFold(e, "value"); val && !val->is_null()) {
      auto b = bytesOf(*val, "value");
      if (!b) return base::Fail(b.error());
      a.Value = std::move(*b);
    }
    if (auto st = getBool(e, "unavailable", a.Unavailable); !st) return st;
    if (auto st = getBool(e, "sensitive", a.Sensitive); !st) return st;
    list.push_back(std::move(a));
  }
  out = std::move(list);
  return {};
}

// Parses within the depth and member limits, then accepts an object or null only. Callers must
// test for null before looking up members; both decoders answer it with a default record. The type
// name serves only the error text.
base::Result<Json> parseObject(std::string_view line, std::string_view type) {
  auto j = base::ParseJSON(line, kMaxDepth, base::kMaxPeerMembers);
  if (!j) return base::Fail(j.error());
  if (!j->is_object() && !j->is_null()) {
    return base::Errorf("json: cannot unmarshal %s into value of type %s", base::JsonKindName(*j), type);
  }
  return j;
}

// ---- The common lines without a JSON tree

// The module writes its lines itself, compactly, in one shape: flat objects of
// known keys, plain numbers and texts of printable ASCII. Such a line is read
// here directly; anything else (blanks, escapes, lists, null, other keys, a key
// twice, a number that is negative, fractional or too large) goes to the full
// reader, so both give one answer for every line.
class flatScanner {
 public:
  explicit flatScanner(std::string_view s) : s_(s) {}
  // The whole line must be consumed: bytes after the closing brace, even a line end, send the line
  // to the full reader.
  bool done() const { return i_ == s_.size(); }
  // Moves on only when the character matches, so a caller can try a comma and then a closing brace
  // at the same position.
  bool eat(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  // A text of printable ASCII without quote or backslash: taken as written.
  bool text(std::string_view& out) {
    // On success out is a view into the scanned line, not a copy, and must not outlive that line's
    // buffer.
    if (!eat('"')) return false;
    size_t start = i_;
    for (; i_ < s_.size(); ++i_) {
      char c = s_[i_];
      if (c == '"') {
        out = s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      // Bytes of 0x80 and above are refused whether char is signed or not: they are negative and
      // below 0x20 in one case, above 0x7e in the other.
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
    }
    return false;
  }
  // A non-negative integer without a leading zero that fits uint64.
  bool number(uint64_t& out) {
    size_t start = i_;
    uint64_t v = 0;
    for (; i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; ++i_) {
      auto d = static_cast<uint64_t>(s_[i_] - '0');
      // Tests for overflow before multiplying. With v at 1844674407370955161 a next digit of 5
      // still fits and gives the uint64 maximum, while 6 lowers the bound to 1844674407370955160
      // and is refused.
      if (v > (UINT64_MAX - d) / 10) return false;
      v = v * 10 + d;
    }
    size_t n = i_ - start;
    // A lone 0 is accepted, 007 is not. No digits at all, as with a leading minus sign, is refused
    // too.
    if (n == 0 || (n > 1 && s_[start] == '0')) return false;
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    out = v;
    return true;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// An empty result means only that this reader declines the line, not that the line is wrong.
// DecodeRequest then reads it again from the start with the full reader, which also words any
// error, and the partly filled request here is dropped.
std::optional<Request> decodeFlatRequest(std::string_view line) {
  using Member = std::variant<std::string Request::*, uint64_t Request::*, int64_t Request::*, base::Bytes Request::*>;
  // Pairs a JSON key with the Request member it fills; the member's type, held in the variant,
  // selects how the value is scanned.
  struct Field {
    std::string_view name;
    Member member;
  };
  // Keys missing here, such as attrTypes, template and home, make the line fall through to the
  // full reader. A name in this table must therefore mean the same as in DecodeRequest's list, or
  // the two readers would disagree.
  static const Field fields[] = {
      {"version", &Request::Version},     {"op", &Request::Op},
      {"slotID", &Request::SlotID},       {"sessionID", &Request::SessionID},
      {"handle", &Request::Handle},       {"max", &Request::Max},
      {"mechanism", &Request::Mechanism}, {"keyHandle", &Request::KeyHandle},
      {"data", &Request::Data},           {"signature", &Request::Signature},
      {"fn", &Request::Fn},               {"count", &Request::Count},
      {"callerExe", &Request::CallerExe}, {"callerCmdLine", &Request::CallerCmdLine},
      {"pid", &Request::PID},             {"pssHashAlg", &Request::PSSHashAlg},
      {"pssSaltLen", &Request::PSSSaltLen},
  };
  constexpr size_t kFields = std::size(fields);
  Request r;
  flatScanner sc(line);
  if (!sc.eat('{')) return std::nullopt;
  bool seen[kFields] = {};
  // An empty object is handled apart because the loop demands at least one member. A comma before
  // the closing brace fails as well, since a key must follow it.
  if (!sc.eat('}')) {
    do {
      std::string_view key;
      if (!sc.text(key) || !sc.eat(':')) return std::nullopt;
      size_t i = 0;
      while (i < kFields && fields[i].name != key) ++i;
      // Key names must match exactly here. An unknown or repeated key is left to the full reader
      // to decide.
      if (i == kFields || seen[i]) return std::nullopt;
      seen[i] = true;
      const Member& m = fields[i].member;
      if (auto* u = std::get_if<uint64_t Request::*>(&m)) {
        if (!sc.number(r.**u)) return std::nullopt;
        // In a do-while loop continue jumps to the condition, so the comma after this value is
        // still consumed and tested.
        continue;
      }
      if (auto* n = std::get_if<int64_t Request::*>(&m)) {
        uint64_t v = 0;
        // The scanner yields uint64, so values beyond the int64 maximum are turned away before the
        // cast could make them negative.
        if (!sc.number(v) || v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        r.**n = static_cast<int64_t>(v);
        continue;
      }
      std::string_view v;
      if (!sc.text(v)) return std::nullopt;
      if (auto* t = std::get_if<std::string Request::*>(&m)) {
        (r.**t).assign(v);
        continue;
      }
      // Applies the same length rule as bytesOf, so text refused there is not accepted here.
      if (v.size() % 4 != 0) return std::nullopt;
      auto b = base::Base64Decode(v);
      if (!b) return std::nullopt;
      r.*std::get<base::Bytes Request::*>(m) = std::move(*b);
    } while (sc.eat(','));
    if (!sc.eat('}')) return std::nullopt;
  }
  if (!sc.done()) return std::nullopt;
  return r;
}

// Writes a compact JSON object member by member, as the JSON writer would
// write the whole object: texts of printable ASCII, numbers and base64 as they
// stand, any other value through the JSON writer.
class compactWriter {
 public:
  compactWriter() {
    out_.reserve(256);
    out_ += '{';
  }
  void text(std::string_view key, std::string_view v) {
    // The whole text is checked before anything is written. The JSON route writes the key itself,
    // so switching after open would put the key in the output twice.
    for (char c : v) {
      if (c < 0x20 || c > 0x7e) return json(key, Json(std::string(v)));
    }
    open(key);
    out_ += '"';
    for (char c : v) {
      // Within printable ASCII only the quote and the backslash need escaping in JSON.
      if (c == '"' || c == '\\') out_ += '\\';
      out_ += c;
    }
    out_ += '"';
  }
  void number(std::string_view key, uint64_t v) {
    open(key);
    // The largest uint64 has 20 digits, so 24 bytes suffice and the conversion cannot run out of
    // room.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
    (void)ec;
    out_.append(buf, end);
  }
  // Writes true only; a false flag is expressed by leaving the member out.
  void boolean(std::string_view key) {
    open(key);
    out_ += "true";
  }
  // The base64 alphabet holds no character that JSON escapes, so the text goes between the quotes
  // unchanged.
  void bytes(std::string_view key, base::ByteSpan b) {
    open(key);
    out_ += '"';
    out_ += base::Base64Encode(b);
    out_ += '"';
  }
  void json(std::string_view key, const Json& v) {
    open(key);
    std::string one = compact(v);
    one.pop_back();  // its line end
    out_ += one;
  }
  // Closes the object and moves the buffer out, so the writer must not be used afterwards.
  std::string finish() {
    out_ += "}\n";
    return std::move(out_);
  }

 private:
  void open(std::string_view key) {
    // A length of 1 means only the opening brace is there, so the first member gets no comma. Keys
    // are written unescaped and must be plain names, as the literals in EncodeResponse are.
    if (out_.size() > 1) out_ += ',';
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }
  std::string out_;
};

// Removes one leading v at most, so v1.4 and 1.4 compare as equal.
std::string_view dropV(std::string_view v) {
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  return v;
}

}  // namespace

// Fields at zero or empty are left out, and the decoder's defaults restore them. The op is written
// even when empty.
std::string EncodeRequest(const Request& r) {
  Json o = Json::object();
  if (!r.Version.empty()) o["version"] = r.Version;
  o["op"] = r.Op;
  if (r.SlotID != 0) o["slotID"] = r.SlotID;
  if (r.SessionID != 0) o["sessionID"] = r.SessionID;
  if (r.Handle != 0) o["handle"] = r.Handle;
  if (r.Max != 0) o["max"] = r.Max;
  if (r.Mechanism != 0) o["mechanism"] = r.Mechanism;
  if (r.KeyHandle != 0) o["keyHandle"] = r.KeyHandle;
  if (!r.Data.empty()) o["data"] = base::Base64Encode(r.Data);
  if (!r.Signature.empty()) o["signature"] = base::Base64Encode(r.Signature);
  if (!r.AttrTypes.empty()) o["attrTypes"] = u64List(r.AttrTypes);
  if (!r.Template.empty()) o["template"] = attrList(r.Template);
  if (!r.Fn.empty()) o["fn"] = r.Fn;
  if (r.Count != 0) o["count"] = r.Count;
  if (!r.CallerExe.empty()) o["callerExe"] = r.CallerExe;
  if (!r.CallerCmdLine.empty()) o["callerCmdLine"] = r.CallerCmdLine;
  if (r.PID != 0) o["pid"] = r.PID;
  // The hash decides whether parameters are present at all. With one, the salt length is written
  // even when it is 0, since that is a real choice; without one, the salt length is not sent.
  if (r.PSSHashAlg != 0) {
    o["pssHashAlg"] = r.PSSHashAlg;
    o["pssSaltLen"] = r.PSSSaltLen;
  }
  if (!r.Home.empty()) o["home"] = r.Home;
  return compact(o);
}

std::string EncodeResponse(const Response& r) {
  // Written member by member: a reply is sent for every call, and most hold
  // no list.
  compactWriter w;
  if (!r.Version.empty()) w.text("version", r.Version);
  if (r.Shutdown) w.boolean("shutdown");
  if (!r.Slots.empty()) w.json("slots", u64List(r.Slots));
  if (r.SessionID != 0) w.number("sessionID", r.SessionID);
  if (!r.Handles.empty()) w.json("handles", u64List(r.Handles));
  if (!r.Attrs.empty()) w.json("attrs", attrList(r.Attrs));
  // An empty result is omitted like any other empty field, and the reader arrives at the same
  // empty bytes.
  if (!r.Signature.empty()) w.bytes("signature", r.Signature);
  if (!r.Label.empty()) w.text("label", r.Label);
  if (!r.Model.empty()) w.text("model", r.Model);
  if (!r.Serial.empty()) w.text("serial", r.Serial);
  if (!r.Mechs.empty()) w.json("mechs", u64List(r.Mechs));
  if (r.MechFlags != 0) w.number("mechFlags", r.MechFlags);
  if (r.MechMinKey != 0) w.number("mechMinKey", r.MechMinKey);
  if (r.MechMaxKey != 0) w.number("mechMaxKey", r.MechMaxKey);
  if (!r.Error.empty()) w.text("error", r.Error);
  if (r.Code != 0) w.number("code", r.Code);
  return w.finish();
}

// Tries the flat reader first and builds a JSON tree only when that declines. Errors come from the
// second reader alone.
base::Result<Request> DecodeRequest(std::string_view line) {
  if (auto flat = decodeFlatRequest(line)) return std::move(*flat);
  auto j = parseObject(line, "pkcs11.Request");
  if (!j) return base::Fail(j.error());
  Request r;
  if (j->is_null()) return r;
  const Json& o = *j;
  // Building the braced list runs every getter, in the order written, before the loop looks at the
  // first status. With several bad fields the earliest in this list is reported: a bad op wins
  // over a bad pid. The other fields may already be filled by then, but the record is dropped on
  // failure.
  for (base::Status st : {getText(o, "version", r.Version), getText(o, "op", r.Op), getText(o, "home", r.Home),
                          getU64(o, "slotID", r.SlotID),
                          getU64(o, "sessionID", r.SessionID), getU64(o, "handle", r.Handle),
                          getI64(o, "max", r.Max), getU64(o, "mechanism", r.Mechanism),
                          getU64(o, "keyHandle", r.KeyHandle), getBytes(o, "data", r.Data),
                          getBytes(o, "signature", r.Signature), getU64List(o, "attrTypes", r.AttrTypes),
                          getAttrList(o, "template", r.Template, kMaxTemplateAttrs), getText(o, "fn", r.Fn),
                          getI64(o, "count", r.Count), getText(o, "callerExe", r.CallerExe),
                          getText(o, "callerCmdLine", r.CallerCmdLine), getI64(o, "pid", r.PID),
                          getU64(o, "pssHashAlg", r.PSSHashAlg), getU64(o, "pssSaltLen", r.PSSSaltLen)}) {
    if (!st) return base::Fail(st.error());
  }
  return r;
}

// Replies have no flat reader and go through the JSON tree. As with requests, a null line gives a
// default record and the first failing field in list order decides the error.
base::Result<Response> DecodeResponse(std::string_view line) {
  auto j = parseObject(line, "pkcs11.Response");
  if (!j) return base::Fail(j.error());
  Response r;
  if (j->is_null()) return r;
  const Json& o = *j;
  for (base::Status st :
       {getText(o, "version", r.Version), getBool(o, "shutdown", r.Shutdown), getU64List(o, "slots", r.Slots),
        getU64(o, "sessionID", r.SessionID), getU64List(o, "handles", r.Handles), getAttrList(o, "attrs", r.Attrs),
        getBytes(o, "signature", r.Signature), getText(o, "label", r.Label), getText(o, "model", r.Model),
        getText(o, "serial", r.Serial), getU64List(o, "mechs", r.Mechs), getU64(o, "mechFlags", r.MechFlags),
        getU64(o, "mechMinKey", r.MechMinKey), getU64(o, "mechMaxKey", r.MechMaxKey),
        getText(o, "error", r.Error), getU64(o, "code", r.Code)}) {
    if (!st) return base::Fail(st.error());
  }
  return r;
}

// Any difference counts, whichever side is newer, because the texts are compared and not ordered.
// When either side gives no version the daemon is not called stale.
bool staleDaemon(std::string_view client, std::string_view daemon) {
  if (client.empty() || daemon.empty()) return false;
  return dropV(client) != dropV(daemon);
}

std::string homePipeSuffix() { return platform::FolderPipeSuffix(config::DefaultStore().BaseDir); }

// Client and daemon must arrive at the same name to meet, so it depends only on the user and the
// configuration folder. Different users or folders are thereby meant to get separate pipes.
std::string windowsPipeName() {
  std::string user;
  // A failed lookup and an empty SID are treated alike: the user name from the environment is
  // used, then the word default, so the user part is not left empty.
  if (auto sid = internal::pipesec::CurrentUserSID(); sid && !sid->empty()) {
    user = *sid;
  } else {
    user = base::Getenv("USERNAME");
    if (user.empty()) user = "default";
  }
  return std::string(platform::kPipePrefix) + "tolvane-pkcs11-" + user + homePipeSuffix();
}

}  // namespace tolvane::drivers::pkcs11
