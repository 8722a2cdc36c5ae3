// The commands that describe the card and its keys: SERIALNO, LEARN, GETATTR,
// KEYINFO, READKEY, READCERT and EXPORT. Everything is computed afresh from the
// key table on each request.
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "crypto/x509.h"
#include "drivers/gpg/cardkeys.h"
#include "drivers/gpg/gpg.h"
#include "trace/trace.h"

namespace tolvane::drivers::gpg {

namespace {

constexpr std::string_view kExtCap = "EXTCAP gc=1+ki=1+fc=1+pd=0+mcl3=2048+aac=0+sm=0+si=5+dec=0+bt=0+kdf=0";
constexpr std::string_view kChvStatus = "CHV-STATUS 1 1 1 1 1 1 1";

// Picks characters 16 to 19 and 20 to 27 of the serial: "D2760001240102000006123456780000" gives
// "0006 12345678". A serial too short to hold both parts is shown whole.
std::string dispSerialNo(const std::string& serial) {
  if (serial.size() < 28) return serial;
  return serial.substr(16, 4) + " " + serial.substr(20, 8);
}

}  // namespace

void SCDaemon::sendSerialLine() { sendStatus("SERIALNO " + serial_); }
void SCDaemon::sendDispNameLine() { sendStatus("DISP-NAME " + displayName()); }
void SCDaemon::sendExtCapLine() { sendStatus(kExtCap); }

void SCDaemon::sendKeyAttr(int slot, const scdObj& entry) {
  sendStatus(base::Sprintf("KEY-ATTR %d %s", slot, keyAttrValue(entry.Obj)));
}

void SCDaemon::cmdSerialNo() {
  sendSerialLine();
  send("OK");
  trace::Log("api", "scdaemon:SERIALNO", nullptr, trace::Args("serial", serial_));
}

// Sends the card's description as status lines, slots first and further certificates after them.
// The closing OK ends the reply, so every status has to go out before it.
void SCDaemon::cmdLearn() {
  sendStatus("PROGRESS learncard k 0 0");
  sendSerialLine();
  sendStatus("READER Quessel");
  sendStatus("APPTYPE OPENPGP");
  sendDispNameLine();
  // Keygrips already announced for a slot, in upper case so that the lookup below does not depend
  // on case.
  std::set<std::string> slotGrips;
  for (int slot = 1; slot <= 3; slot++) {
    if (!slots_[slot]) continue;
    // A slot holds an index into objs_, not a key, and may be unset; slots count from 1.
    const scdObj& e = objs_[*slots_[slot]];
    sendKeyAttr(slot, e);
    sendStatus(base::Sprintf("KEY-FPR %d %s", slot, openpgpFingerprint(e.Obj, e.RealFpr)));
    // An Ed25519 key has two keygrips, so its slot gets two KEYPAIRINFO lines with the same
    // OPENPGP number, and gpg can find the key by either.
    for (const std::string& g : keygrips(e.Obj)) {
      sendStatus(base::Sprintf("KEYPAIRINFO %s OPENPGP.%d", g, slot));
      slotGrips.insert(base::ToUpperASCII(g));
    }
  }
  for (size_t i = 0; i < objs_.size(); i++) {
    if (!objs_[i].Obj.Certificate) continue;
    std::string g = keygrip(objs_[i].Obj);
    // Certificates whose key already sits in a slot are left out, or the same key would be
    // announced twice. Comparing the first keygrip is enough, because the slot loop recorded all
    // keygrips of its keys.
    if (g.empty() || slotGrips.contains(base::ToUpperASCII(g))) continue;
    // The number is the object's index in objs_, counted from 0, so skipped objects leave gaps.
    sendStatus(base::Sprintf("KEYPAIRINFO %s X509.%d", g, i));
  }
  sendStatus(kChvStatus);
  sendExtCapLine();
  send("OK");
  trace::Log("api", "scdaemon:LEARN", nullptr, trace::Args("keys", objs_.size()));
}

void SCDaemon::cmdGetAttr(std::string_view args) {
  std::string_view name = base::TrimSpace(args);
  if (name == "EXTCAP") {
    sendExtCapLine();
  } else if (name == "APPTYPE") {
    sendStatus("APPTYPE OPENPGP");
  } else if (name == "SERIALNO") {
    sendSerialLine();
  } else if (name == "DISP-NAME") {
    sendDispNameLine();
  } else if (name == "CHV-STATUS") {
    sendStatus(kChvStatus);
  } else if (name == "$DISPSERIALNO") {
    sendStatus("$DISPSERIALNO " + dispSerialNo(serial_));
  } else if (name == "KEY-FPR") {
    for (int slot = 1; slot <= 3; slot++) {
      if (!slots_[slot]) continue;
      const scdObj& e = objs_[*slots_[slot]];
      sendStatus(base::Sprintf("KEY-FPR %d %s", slot, openpgpFingerprint(e.Obj, e.RealFpr)));
    }
  } else if (name == "KEY-ATTR") {
    for (int slot = 1; slot <= 3; slot++) {
      if (slots_[slot]) sendKeyAttr(slot, objs_[*slots_[slot]]);
    }
  } else if (name == "KEYPAIRINFO") {
    for (int slot = 1; slot <= 3; slot++) {
      if (!slots_[slot]) continue;
      for (const std::string& g : keygrips(objs_[*slots_[slot]].Obj)) {
        sendStatus(base::Sprintf("KEYPAIRINFO %s OPENPGP.%d", g, slot));
      }
    }
  } else if (name == "$SIGNKEYID" || name == "$ENCRKEYID" || name == "$AUTHKEYID") {
    // Slot 1 signs, slot 2 decrypts and slot 3 authenticates.
    int slot = name == "$SIGNKEYID" ? 1 : name == "$ENCRKEYID" ? 2 : 3;
    if (slots_[slot]) sendStatus(base::Sprintf("%s OPENPGP.%d", name, slot));
  }
  // Reached for every name: an attribute not listed above, or one whose slots are all unset, gets
  // a plain OK with no status before it.
  send("OK");
}

void SCDaemon::cmdKeyInfo(std::string_view args) {
  // A key found from the arguments wins over "--list", which is looked at only when no key
  // matched.
  if (const scdObj* key = findKeyFromArgs(args)) {
    std::string shown;
    // Answers with the keygrip that was asked for. An Ed25519 key also matches by its second
    // keygrip, and a reply with the first one would look like a different key to the caller.
    for (const std::string& w : base::Fields(args)) {
      if (w.starts_with('-')) continue;
      if (hasKeygrip(key->Obj, w)) {
        shown = base::ToUpperASCII(w);
        break;
      }
    }
    // None of the words was a keygrip of this key, so it was found some other way and is shown by
    // its first keygrip.
    if (shown.empty()) shown = keygrip(key->Obj);
    sendStatus(base::Sprintf("KEYINFO %s T %s 0 - - -", shown, serial_));
    send("OK");
    return;
  }
  if (args.find("--list") != std::string_view::npos) {
    for (int slot = 1; slot <= 3; slot++) {
      if (!slots_[slot]) continue;
      // As in LEARN, a key with two keygrips gets a line for each, both with the same slot number.
      for (const std::string& g : keygrips(objs_[*slots_[slot]].Obj)) {
        sendStatus(base::Sprintf("KEYINFO %s T %s %d - - -", g, serial_, slot));
      }
    }
    send("OK");
    return;
  }
  sendErr(27, "Key not found");
}

void SCDaemon::cmdReadKey(std::string_view args) {
  const scdObj* key = findKeyFromArgs(args);
  // Arguments that match no key are not an error yet: the lookup is repeated with an empty name,
  // and only if that fails too is the key reported as not found.
  if (!key) key = findKey("");
  if (!key) {
    sendErr(27, "Key not found");
    return;
  }
  if (key->Obj.PublicKey.empty()) {
    sendErr(17, "No public key available");
    return;
  }
  auto sx = publicKeyToSExp(key->Obj.PublicKey, key->Obj.KeyParam);
  // Reached for key types and curves that have no card form; the client gets the encoder's
  // message.
  if (!sx) {
    sendErr(1, sx.error().Message());
    return;
  }
  sendData(*sx);
  send("OK");
  trace::Log("api", "scdaemon:READKEY", trace::Args("args", std::string(args)), trace::Args("keyLen", sx->size()));
}

void SCDaemon::cmdReadCert(std::string_view args) {
  constexpr std::string_view op = "scdaemon:READCERT";
  const scdObj* key = findKeyFromArgs(args);
  // The same second lookup as in READKEY, so both commands answer for the same key when given the
  // same arguments.
  if (!key) key = findKey("");
  if (!key) {
    sendErr(27, "Key not found");
    trace::Log("api", op, trace::Args("args", std::string(args)), nullptr, base::Duration::zero(),
               base::Error("key not found"));
    return;
  }
  if (!key->Obj.Certificate) {
    // Not found, not a general error: gpg-agent's LEARN passes over keys whose
    // certificate is not found and fails on any other error.
    sendErr(27, "No certificate");
    trace::Log("api", op, trace::Args("args", std::string(args)), nullptr, base::Duration::zero(),
               base::Error("no certificate"));
    return;
  }
  base::Bytes der = crypto::CertDER(key->Obj.Certificate.get());
  sendData(der);
  send("OK");
  trace::Log("api", op, trace::Args("args", std::string(args)), trace::Args("certLen", der.size()));
}

void SCDaemon::cmdExport() {
  // Sends one S-expression per key and a single OK at the end. Keys without a public key, or of a
  // type that cannot be encoded, are passed over so that one of them does not spoil the whole
  // export.
  for (const scdObj& e : objs_) {
    if (e.Obj.PublicKey.empty()) continue;
    auto sx = publicKeyToSExp(e.Obj.PublicKey, e.Obj.KeyParam);
    if (sx) sendData(*sx);
  }
  send("OK");
}

}  // namespace tolvane::drivers::gpg
