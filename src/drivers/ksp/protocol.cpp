// The pipe protocol's records, key names, version check and pipe name: what the
// provider library and the daemon must agree on byte for byte.
#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "config/config.h"
#include "drivers/ksp/ksp.h"
#include "internal/pipesec/pipesec.h"
#include "platform/pipe.h"

namespace tolvane::drivers::ksp {

namespace {

using base::Json;

std::string b64(base::ByteSpan b) { return base::Base64Encode(b); }

// One record is one line. The newline added here ends it, and a newline inside a string cannot be
// confused with it because JSON has to escape it there.
std::string compact(const Json& j) {
  base::EncodeOptions o;
  o.Indent = false;
  return base::EncodeJSON(j, o) + "\n";
}

// Writes every field even when empty, unlike the request and response encoders, which leave empty
// fields out.
Json keyObjectJSON(const KeyObject& k) {
  Json o = Json::object();
  o["ID"] = k.ID;
  o["Label"] = k.Label;
  o["CertDER"] = b64(k.CertDER);
  // No chain and an empty chain stay apart on the wire: an unset ChainDER becomes null, a set but
  // empty one becomes [].
  if (k.ChainDER) {
    Json chain = Json::array();
    for (const auto& c : *k.ChainDER) chain.push_back(b64(c));
    o["ChainDER"] = std::move(chain);
  } else {
    o["ChainDER"] = nullptr;
  }
  o["KeyType"] = k.KeyType;
  o["KeySizeBits"] = k.KeySizeBits;
  o["KeyParameterSet"] = k.KeyParameterSet;
  return o;
}

// Byte fields are padded standard base64; anything else makes the line undecodable.
base::Result<base::Bytes> decodeB64Text(std::string_view key, std::string_view text) {
  // Padded base64 comes in groups of four, so any other length is refused before decoding. The
  // reported offset is the start of the incomplete group: 7 characters give 7 / 4 * 4 = 4.
  if (text.size() % 4 != 0) {
    return base::Errorf("illegal base64 data at input byte %d in field %q", text.size() / 4 * 4, key);
  }
  auto b = base::Base64Decode(text);
  if (!b) return base::Errorf("%w in field %q", b.error(), key);
  return b;
}

// An absent or null field succeeds and leaves out as it was, so the caller's default stands. On
// failure out is untouched too, since it is assigned only after decoding.
base::Status getBytes(const Json& obj, std::string_view key, base::Bytes& out) {
  const Json* v = base::FindKeyFold(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) {
    return base::Errorf("json: cannot unmarshal %s into field %q of type []byte", base::JsonKindName(*v), key);
  }
  auto b = decodeB64Text(key, v->get_ref<const std::string&>());
  if (!b) return base::Fail(b.error());
  out = std::move(*b);
  return {};
}

// Integers only: a fraction or a value outside int64 is refused like text is.
base::Status getInt(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = base::FindKeyFold(obj, key);
  if (!v || v->is_null()) return {};
  // The parser may hold a large positive number as unsigned, and converting that to int64 would
  // change its value: 18446744073709551615 would turn into -1.
  if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
    out = v->get<int64_t>();
    return {};
  }
  // Numbers are quoted in the message with their value, other kinds by kind name only.
  std::string what = v->is_number() ? "number " + v->dump() : base::JsonKindName(*v);
  return base::Errorf("json: cannot unmarshal %s into field %q of type int64", what, key);
}

// Lets null through as well as an object. Callers must therefore test for null before reading
// fields; they return a default record for it.
base::Status requireObject(const Json& j, std::string_view type) {
  if (j.is_object() || j.is_null()) return {};
  return base::Errorf("json: cannot unmarshal %s into value of type %s", base::JsonKindName(j), type);
}

base::Result<KeyObject> decodeKeyObject(const Json& j) {
  KeyObject k;
  if (auto st = requireObject(j, "ksp.KeyObject"); !st) return base::Fail(st.error());
  if (j.is_null()) return k;
  if (auto st = base::GetString(j, "ID", k.ID); !st) return base::Fail(st.error());
  if (auto st = base::GetString(j, "Label", k.Label); !st) return base::Fail(st.error());
  if (auto st = getBytes(j, "CertDER", k.CertDER); !st) return base::Fail(st.error());
  if (const Json* c = base::FindKeyFold(j, "ChainDER"); c && !c->is_null()) {
    if (!c->is_array()) {
      return base::Errorf("json: cannot unmarshal %s into field \"ChainDER\" of type [][]byte", base::JsonKindName(*c));
    }
    // Filled on the side and stored only once every element has decoded. An empty array still sets
    // ChainDER, so [] comes back as an empty chain and not as none.
    std::vector<base::Bytes> chain;
    for (const Json& e : *c) {
      // A null element becomes an empty certificate instead of being dropped, so the others keep
      // their positions.
      if (e.is_null()) {
        chain.emplace_back();
        continue;
      }
      if (!e.is_string()) {
        return base::Errorf("json: cannot unmarshal %s into field \"ChainDER\" of type []byte", base::JsonKindName(e));
      }
      auto b = decodeB64Text("ChainDER", e.get_ref<const std::string&>());
      if (!b) return base::Fail(b.error());
      chain.push_back(std::move(*b));
    }
    k.ChainDER = std::move(chain);
  }
  if (auto st = base::GetString(j, "KeyType", k.KeyType); !st) return base::Fail(st.error());
  if (auto st = getInt(j, "KeySizeBits", k.KeySizeBits); !st) return base::Fail(st.error());
  if (auto st = base::GetString(j, "KeyParameterSet", k.KeyParameterSet); !st) return base::Fail(st.error());
  return k;
}

// Protocol lines hold a flat object; a little nesting room is all a reader needs.
constexpr int kMaxDepth = 8;

}  // namespace

// Overwrites before clearing, because clear() only sets the size to zero and leaves the bytes in
// the buffer. Only the two secret fields are touched; keys, signature and error text stay usable.
void Response::Wipe() {
  if (!Plaintext.empty()) base::Cleanse(Plaintext.data(), Plaintext.size());
  if (!DerivedSecret.empty()) base::Cleanse(DerivedSecret.data(), DerivedSecret.size());
  Plaintext.clear();
  DerivedSecret.clear();
}

// Fields are added in wire order and left out when empty, apart from op, which is always written.
// The reader sees a missing field as its default.
std::string EncodeRequest(const Request& r) {
  Json o = Json::object();
  if (!r.Version.empty()) o["version"] = r.Version;
  o["op"] = r.Op;
  if (!r.Keyring.empty()) o["keyring"] = r.Keyring;
  if (!r.ObjID.empty()) o["objID"] = r.ObjID;
  if (r.Algo != 0) o["algo"] = r.Algo;
  // SaltLen is optional because 0 is a meaningful length: a set 0 is written as "saltLen":0, while
  // an Algo of 0 is simply left out.
  if (r.SaltLen) o["saltLen"] = *r.SaltLen;
  if (!r.CertSHA256.empty()) o["certSHA256"] = b64(r.CertSHA256);
  if (!r.Digest.empty()) o["digest"] = b64(r.Digest);
  if (!r.Ciphertext.empty()) o["ciphertext"] = b64(r.Ciphertext);
  if (!r.PeerPublicKey.empty()) o["peerPublicKey"] = b64(r.PeerPublicKey);
  if (!r.Padding.empty()) o["padding"] = r.Padding;
  if (!r.OAEPHash.empty()) o["oaepHash"] = r.OAEPHash;
  if (!r.CallerExe.empty()) o["callerExe"] = r.CallerExe;
  if (!r.CallerCmdLine.empty()) o["callerCmdLine"] = r.CallerCmdLine;
  if (!r.Home.empty()) o["home"] = r.Home;
  return compact(o);
}

// The returned line carries the secrets' base64 and r keeps its own copies, so erasing both is up
// to the caller; r.Wipe() covers only the record.
std::string EncodeResponse(const Response& r) {
  Json o = Json::object();
  if (!r.Version.empty()) o["version"] = r.Version;
  if (r.Shutdown) o["shutdown"] = true;
  if (!r.Keys.empty()) {
    Json keys = Json::array();
    for (const auto& k : r.Keys) keys.push_back(keyObjectJSON(k));
    o["keys"] = std::move(keys);
  }
  if (!r.Sig.empty()) o["sig"] = b64(r.Sig);
  if (!r.Plaintext.empty()) o["plaintext"] = b64(r.Plaintext);
  if (!r.DerivedSecret.empty()) o["derivedSecret"] = b64(r.DerivedSecret);
  if (!r.Error.empty()) o["error"] = r.Error;
  // Has to come before the wipe below, which overwrites the very strings serialized here.
  std::string line = compact(o);
  // The JSON value held the secrets' base64 too.
  for (const char* k : {"plaintext", "derivedSecret"}) {
    // Looked up with find, since o[k] would add a null member for a secret that is absent.
    if (auto it = o.find(k); it != o.end()) {
      auto& s = it->get_ref<std::string&>();
      base::Cleanse(s.data(), s.size());
    }
  }
  return line;
}

// Undecodable lines give an error and no partial record. Unknown members are ignored, and a bare
// null gives a default Request with an empty Op, so the caller still has to judge the operation.
base::Result<Request> DecodeRequest(std::string_view line) {
  auto j = base::ParseJSON(line, kMaxDepth, base::kMaxPeerMembers);
  if (!j) return base::Fail(j.error());
  if (auto st = requireObject(*j, "ksp.Request"); !st) return base::Fail(st.error());
  Request r;
  if (j->is_null()) return r;
  const Json& o = *j;
  // Pairs each key with the member it fills. The first entry spells out std::pair so that the
  // element type of the list can be deduced.
  for (auto [key, field] : {std::pair{"version", &r.Version}, {"op", &r.Op}, {"keyring", &r.Keyring},
                            {"objID", &r.ObjID}, {"padding", &r.Padding}, {"oaepHash", &r.OAEPHash},
                            {"callerExe", &r.CallerExe}, {"callerCmdLine", &r.CallerCmdLine},
                            {"home", &r.Home}}) {
    if (auto st = base::GetString(o, key, *field); !st) return base::Fail(st.error());
  }
  if (auto st = getInt(o, "algo", r.Algo); !st) return base::Fail(st.error());
  if (o.contains("saltLen") && !o["saltLen"].is_null()) {
    // Read into a local first, so SaltLen is set only after a valid number and an unset one still
    // means that no length was sent.
    int64_t salt = 0;
    if (auto st = getInt(o, "saltLen", salt); !st) return base::Fail(st.error());
    r.SaltLen = salt;
  }
  for (auto [key, field] :
       {std::pair{"digest", &r.Digest}, {"ciphertext", &r.Ciphertext}, {"peerPublicKey", &r.PeerPublicKey},
        {"certSHA256", &r.CertSHA256}}) {
    if (auto st = getBytes(o, key, *field); !st) return base::Fail(st.error());
  }
  return r;
}

// Mirrors DecodeRequest: same depth and member limits, and null gives an empty Response. An error
// text sent by the peer is not a decoding failure; it arrives in r.Error with the result still
// successful.
base::Result<Response> DecodeResponse(std::string_view line) {
  auto j = base::ParseJSON(line, kMaxDepth, base::kMaxPeerMembers);
  if (!j) return base::Fail(j.error());
  if (auto st = requireObject(*j, "ksp.Response"); !st) return base::Fail(st.error());
  Response r;
  if (j->is_null()) return r;
  const Json& o = *j;
  if (auto st = base::GetString(o, "version", r.Version); !st) return base::Fail(st.error());
  if (auto st = base::GetBool(o, "shutdown", r.Shutdown); !st) return base::Fail(st.error());
  if (const Json* keys = base::FindKeyFold(o, "keys"); keys && !keys->is_null()) {
    if (!keys->is_array()) {
      return base::Errorf("json: cannot unmarshal %s into field \"keys\" of type []ksp.KeyObject",
                          base::JsonKindName(*keys));
    }
    // One bad key object fails the whole response, so a caller never gets a shortened list.
    for (const Json& k : *keys) {
      auto ko = decodeKeyObject(k);
      if (!ko) return base::Fail(ko.error());
      r.Keys.push_back(std::move(*ko));
    }
  }
  for (auto [key, field] :
       {std::pair{"sig", &r.Sig}, {"plaintext", &r.Plaintext}, {"derivedSecret", &r.DerivedSecret}}) {
    if (auto st = getBytes(o, key, *field); !st) return base::Fail(st.error());
  }
  if (auto st = base::GetString(o, "error", r.Error); !st) return base::Fail(st.error());
  return r;
}

std::string versionOfUndecodable(std::string_view line) {
  auto j = base::ParseJSON(line, kMaxDepth, base::kMaxPeerMembers);
  if (!j || !j->is_object()) return "";
  std::string v;
  (void)base::GetString(*j, "version", v);
  return v;
}

// Joins both parts with the byte 0x1f and encodes them for use as one name. The keyring must not
// contain 0x1f, since DecodeKeyName splits at the first one; objID may. "abc" and "k1" make 6
// bytes, hence 8 characters: YWJjH2sx.
std::string EncodeKeyName(std::string_view keyring, std::string_view objID) {
  std::string raw;
  raw.reserve(keyring.size() + 1 + objID.size());
  raw.append(keyring);
  raw.push_back('\x1f');
  raw.append(objID);
  return base::Base64URLEncode(base::AsBytes(raw));
}

base::Result<KeyName> DecodeKeyName(std::string_view name) {
  // Unpadded only: the same key must have exactly one name.
  if (auto eq = name.find('='); eq != std::string_view::npos) {
    return base::Errorf("ksp: invalid key name: %w",
                        base::Errorf("illegal base64 data at input byte %d", static_cast<uint64_t>(eq)));
  }
  auto raw = base::Base64URLDecode(name);
  if (!raw) return base::Errorf("ksp: invalid key name: %w", raw.error());
  std::string_view text = base::AsText(*raw);
  // The first separator ends the keyring; later ones belong to the identifier. Either part may
  // come out empty, but a text without any separator is refused.
  size_t sep = text.find('\x1f');
  if (sep == std::string_view::npos) return base::Fail("ksp: malformed key name");
  return KeyName{std::string(text.substr(0, sep)), std::string(text.substr(sep + 1))};
}

// True for any difference, not just an older daemon: no ordering of versions is attempted. An
// unknown version on either side counts as not stale.
bool staleDaemon(std::string_view client, std::string_view daemon) {
  if (client.empty() || daemon.empty()) return false;
  // Takes off one lower-case v per side, so v1 equals 1, while vv1 becomes v1 and still differs
  // from 1.
  if (client.starts_with('v')) client.remove_prefix(1);
  if (daemon.starts_with('v')) daemon.remove_prefix(1);
  return client != daemon;
}

// An empty SID gives the plain name without a trailing dash; otherwise each user gets a pipe name
// of their own.
std::string pipeNameForSID(std::string_view sid) {
  if (sid.empty()) return "\\\\.\\pipe\\tolvane-ksp";
  return "\\\\.\\pipe\\tolvane-ksp-" + std::string(sid);
}

// A failed lookup is turned into an empty SID, so pipeName still yields a name, the one without a
// user part.
std::string currentUserSID() {
  auto sid = internal::pipesec::CurrentUserSID();
  return sid ? *sid : std::string();
}

// One daemon per configuration folder, as resolved: a host of another folder
// never reaches this folder's keys.
std::string homePipeSuffix() { return platform::FolderPipeSuffix(config::DefaultStore().BaseDir); }

// Computed afresh on each call from the current user and the configured folder. Both ends have to
// arrive at the same two values, or they will not meet on one pipe.
std::string pipeName() { return pipeNameForSID(currentUserSID()) + homePipeSuffix(); }

}  // namespace tolvane::drivers::ksp
