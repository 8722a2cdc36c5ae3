// The PKCS#11 conversation in the trace log, one entry a call.
#include <map>
#include <string_view>

#include "base/format.h"
#include "base/utf8.h"
#include "drivers/pkcs11/pkcs11.h"
#include "trace/trace.h"

namespace tolvane::drivers::pkcs11 {

namespace {

// Maps a request's op to the PKCS#11 function it stands for. "sign" and "signDigest" share C_Sign;
// logAPICall keeps them apart by the name of the argument. An op added to logAPICall needs an
// entry here as well, or it is logged as unknown before its branch is reached.
const std::map<std::string_view, std::string_view>& funcTable() {
  static const std::map<std::string_view, std::string_view> t = {
      {"init", "C_Initialize"},
      {"tokenInfo", "C_GetTokenInfo"},
      {"mechList", "C_GetMechanismList"},
      {"mechInfo", "C_GetMechanismInfo"},
      {"openSession", "C_OpenSession"},
      {"closeSession", "C_CloseSession"},
      {"closeAllSessions", "C_CloseAllSessions"},
      {"findInit", "C_FindObjectsInit"},
      {"find", "C_FindObjects"},
      {"findFinal", "C_FindObjectsFinal"},
      {"getAttr", "C_GetAttributeValue"},
      {"signInit", "C_SignInit"},
      {"sign", "C_Sign"},
      {"signDigest", "C_Sign"},
      {"signUpdate", "C_SignUpdate"},
      {"signFinal", "C_SignFinal"},
      {"decryptInit", "C_DecryptInit"},
      {"decrypt", "C_Decrypt"},
      {"verifyInit", "C_VerifyInit"},
      {"verify", "C_Verify"},
      {"verifyUpdate", "C_VerifyUpdate"},
      {"verifyFinal", "C_VerifyFinal"},
  };
  return t;
}

// Types that are not listed still appear in the trace, as hex numbers from attrNameList.
const std::map<uint64_t, std::string_view>& attrNames() {
  static const std::map<uint64_t, std::string_view> t = {
      {0x0, "CKA_CLASS"},
      {0x1, "CKA_TOKEN"},
      {0x2, "CKA_PRIVATE"},
      {0x3, "CKA_LABEL"},
      {0x11, "CKA_VALUE"},
      {0x80, "CKA_CERTIFICATE_TYPE"},
      {0x81, "CKA_ISSUER"},
      {0x82, "CKA_SERIAL_NUMBER"},
      {0x87, "CKA_CERTIFICATE_CATEGORY"},
      {0x90, "CKA_CHECK_VALUE"},
      {0x100, "CKA_KEY_TYPE"},
      {0x101, "CKA_SUBJECT"},
      {0x102, "CKA_ID"},
      {0x103, "CKA_SENSITIVE"},
      {0x104, "CKA_ENCRYPT"},
      {0x105, "CKA_DECRYPT"},
      {0x106, "CKA_WRAP"},
      {0x107, "CKA_UNWRAP"},
      {0x108, "CKA_SIGN"},
      {0x109, "CKA_SIGN_RECOVER"},
      {0x10A, "CKA_VERIFY"},
      {0x10B, "CKA_VERIFY_RECOVER"},
      {0x10C, "CKA_DERIVE"},
      {0x110, "CKA_START_DATE"},
      {0x111, "CKA_END_DATE"},
      {0x120, "CKA_MODULUS"},
      {0x121, "CKA_MODULUS_BITS"},
      {0x122, "CKA_PUBLIC_EXPONENT"},
      {0x171, "CKA_COPYABLE"},
      {0x180, "CKA_EC_PARAMS"},
      {0x181, "CKA_EC_POINT"},
      {0x202, "CKA_ALWAYS_AUTHENTICATE"},
      {0x61D, "CKA_PARAMETER_SET"},
  };
  return t;
}

// Raw data, signatures and ciphertext pass through here before they reach an entry.
std::string safe(base::ByteSpan b) { return trace::SanitizeBytes(b); }

// A trace entry stays small whatever a host sends: lists show their first
// entries and how many there were in all, texts their first bytes.
constexpr size_t kTraceListItems = 32;
constexpr size_t kTraceTextBytes = 64;

// With 40 handles the array has 33 entries: the first 32 numbers, then the text "… 40 in all".
base::Json handleList(const std::vector<uint64_t>& hs) {
  base::Json a = base::Json::array();
  for (size_t i = 0; i < hs.size() && i < kTraceListItems; ++i) a.push_back(hs[i]);
  if (hs.size() > kTraceListItems) a.push_back(base::Sprintf("… %d in all", static_cast<uint64_t>(hs.size())));
  return a;
}

// The total it states is the size of the list it was given, so a caller that shortens the list
// first has to correct that entry, as getAttr does.
base::Json textList(const std::vector<std::string>& ts) {
  base::Json a = base::Json::array();
  for (size_t i = 0; i < ts.size() && i < kTraceListItems; ++i) a.push_back(ts[i]);
  if (ts.size() > kTraceListItems) a.push_back(base::Sprintf("… %d in all", static_cast<uint64_t>(ts.size())));
  return a;
}

std::string cutText(std::string_view s) {
  if (s.size() <= kTraceTextBytes) return std::string(s);
  // The cut counts bytes and may fall inside a multi-byte character, hence the sanitizing. The
  // number is the full length: a text of 100 bytes shows its first 64 and "… (100 bytes)".
  return base::Utf8Sanitize(s.substr(0, kTraceTextBytes)) + base::Sprintf("… (%d bytes)", static_cast<uint64_t>(s.size()));
}

}  // namespace

// An empty result means the op is unknown; logAPICall branches on that.
std::string cFuncForOp(std::string_view op) {
  auto it = funcTable().find(op);
  return it == funcTable().end() ? "" : std::string(it->second);
}

// Gives one name for each type, in the order asked, duplicates included. A type without a name,
// such as 0x170, becomes "0x00000170".
std::vector<std::string> attrNameList(const std::vector<uint64_t>& types) {
  std::vector<std::string> out;
  out.reserve(types.size());
  for (uint64_t t : types) {
    auto it = attrNames().find(t);
    out.push_back(it != attrNames().end() ? std::string(it->second) : base::Sprintf("0x%08x", t));
  }
  return out;
}

// Joins the names of the known bits: 0x2800 gives "CKF_SIGN|CKF_VERIFY". Other bits show only when
// no known bit is set, as the whole value in hex, so 0 gives "0x0".
std::string ckfFlagNames(uint64_t flags) {
  static const std::pair<uint64_t, std::string_view> names[] = {
      {CKF_ENCRYPT, "CKF_ENCRYPT"}, {CKF_DECRYPT, "CKF_DECRYPT"}, {CKF_SIGN, "CKF_SIGN"},
      {CKF_VERIFY, "CKF_VERIFY"},   {CKF_DERIVE, "CKF_DERIVE"},
  };
  std::string out;
  for (const auto& [bit, name] : names) {
    if ((flags & bit) == 0) continue;
    if (!out.empty()) out += "|";
    out += name;
  }
  return out.empty() ? base::Sprintf("0x%x", flags) : out;
}

// A key without a known label is shown by its number, for example "handle=7".
std::string keyLabel(const Driver& d, const Request& req) {
  std::string label = d.HandleLabel(req.SessionID, req.KeyHandle);
  return label.empty() ? base::Sprintf("handle=%d", req.KeyHandle) : label;
}

// Writes one entry for a finished request: the op selects which request fields become arguments
// and which response fields become the result. A failed call takes the same path, with its error
// passed along.
void logAPICall(const Driver& d, const Request& req, const Response& resp, base::Duration dur,
                const std::optional<base::Error>& err) {
  std::string fn = cFuncForOp(req.Op);
  // An unknown op is text of the sender's choosing and of any length, so both it and the error
  // message are cut. The separate "pkcs11-daemon:" prefix keeps such entries apart from real
  // PKCS#11 functions.
  if (fn.empty()) {
    std::optional<base::Error> cut;
    if (err) cut = base::Error(cutText(err->Message()));
    trace::Log("api", "pkcs11-daemon:" + cutText(req.Op), trace::Args("slot", req.SlotID), nullptr, dur, cut);
    return;
  }
  const std::string& op = req.Op;
  const uint64_t sess = req.SessionID;
  std::string mech = keyring::MechanismName(req.Mechanism);
  // Stay null where a call has nothing to show, such as the arguments of init or the result of
  // closeSession.
  base::Json args = nullptr, result = nullptr;
  if (op == "init") {
    result = trace::Args("slots", static_cast<int64_t>(resp.Slots.size()));
  } else if (op == "tokenInfo") {
    args = trace::Args("slot", req.SlotID);
    result = trace::Args("label", resp.Label, "model", resp.Model, "serial", resp.Serial);
  } else if (op == "mechList") {
    args = trace::Args("slot", req.SlotID);
    result = trace::Args("count", static_cast<int64_t>(resp.Mechs.size()));
  } else if (op == "mechInfo") {
    args = trace::Args("slot", req.SlotID, "mechanism", mech);
    result = trace::Args("flags", ckfFlagNames(resp.MechFlags), "minKeySize", resp.MechMinKey, "maxKeySize",
                         resp.MechMaxKey);
  } else if (op == "openSession") {
    args = trace::Args("slot", req.SlotID);
    result = trace::Args("session", resp.SessionID);
  } else if (op == "closeAllSessions") {
    args = trace::Args("slot", req.SlotID);
  } else if (op == "closeSession" || op == "findInit" || op == "findFinal" || op == "signFinal") {
    args = trace::Args("session", sess);
    if (op == "signFinal") result = trace::Args("signature", safe(resp.Signature));
  } else if (op == "find") {
    args = trace::Args("session", sess, "maxObjects", req.Max);
    // The count is the full number of handles, even when the list beside it is shortened.
    result = trace::Args("count", static_cast<int64_t>(resp.Handles.size()), "handles", handleList(resp.Handles));
  } else if (op == "getAttr") {
    // Names at most 33 types, one more than the limit, so that a huge request is not translated in
    // full. For 100 types, textList returns 32 names and "… 33 in all", and that last entry is
    // then replaced by "… 100 in all". Without the extra type there would be no such entry, and
    // the replacement would overwrite the 32nd name.
    std::vector<uint64_t> shown(req.AttrTypes.begin(),
                                req.AttrTypes.begin() + static_cast<std::ptrdiff_t>(
                                                            std::min(req.AttrTypes.size(), kTraceListItems + 1)));
    base::Json names = textList(attrNameList(shown));
    if (req.AttrTypes.size() > kTraceListItems) {
      names.back() = base::Sprintf("… %d in all", static_cast<uint64_t>(req.AttrTypes.size()));
    }
    args = trace::Args("session", sess, "object", req.Handle, "attributes", names);
    result = trace::Args("count", static_cast<int64_t>(resp.Attrs.size()));
  } else if (op == "signInit" || op == "decryptInit" || op == "verifyInit") {
    args = trace::Args("session", sess, "key", keyLabel(d, req), "mechanism", mech);
  } else if (op == "sign" || op == "signDigest") {
    // The argument's name tells whether the host sent the message itself or a digest of it.
    args = trace::Args("session", sess, op == "sign" ? "data" : "digest", safe(req.Data));
    result = trace::Args("signature", safe(resp.Signature));
  } else if (op == "signUpdate" || op == "verifyUpdate") {
    args = trace::Args("session", sess, "data", safe(req.Data));
  } else if (op == "decrypt") {
    // The decrypt response carries the plaintext in its Signature field, which is why the length
    // below is taken from there.
    args = trace::Args("session", sess, "ciphertext", safe(req.Data));
    // The plaintext is often a wrapped key: its length only.
    result = trace::Args("plaintext", base::Sprintf("%d bytes", resp.Signature.size()));
  } else if (op == "verify") {
    args = trace::Args("session", sess, "data", safe(req.Data), "signature", safe(req.Signature));
    // True means the call returned without an error. Any failure gives false, not just a signature
    // that does not match; the error in the entry tells which it was.
    result = trace::Args("valid", !err.has_value());
  } else if (op == "verifyFinal") {
    args = trace::Args("session", sess, "signature", safe(req.Signature));
    result = trace::Args("valid", !err.has_value());
  }
  trace::Log("api", "pkcs11:" + fn, args, result, dur, err);
}

// Logs a call that the request itself reports by function name, so the values, even the slot
// count, come from the request and there is no duration or error. Functions other than the three
// below are logged by name alone, and a request without a name leaves no entry.
void logTraceOp(const Request& req) {
  if (req.Fn.empty()) return;
  base::Json args = nullptr, result = nullptr;
  if (req.Fn == "C_GetSlotList") {
    result = trace::Args("count", req.Count);
  } else if (req.Fn == "C_GetSlotInfo") {
    args = trace::Args("slot", req.SlotID);
  } else if (req.Fn == "C_GetSessionInfo") {
    args = trace::Args("session", req.SessionID);
  }
  trace::Log("api", "pkcs11:" + req.Fn, args, result);
}

}  // namespace tolvane::drivers::pkcs11
