// The smart-card daemon's conversation with gpg-agent: the key table built
// before the greeting, the command loop, and the commands that carry data and
// use keys (SETDATA, SETKEY, PKSIGN, PKDECRYPT, PKAUTH) with the small ones.
#include <openssl/core_names.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <array>
#include <charconv>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "crypto/ossl.h"
#include "drivers/gpg/assuan.h"
#include "drivers/gpg/cardkeys.h"
#include "drivers/gpg/gpg.h"
#include "signing/openpgp/openpgp.h"
#include "trace/trace.h"

namespace tolvane::drivers::gpg {

namespace {

// The command table, in the order HELP lists it.
constexpr std::array<std::string_view, 24> scdCommands = {
    "SERIALNO", "LEARN",     "READKEY", "READCERT", "GETATTR", "SETATTR",  "KEYINFO", "SETDATA",
    "SETKEY",   "PKSIGN",    "PKDECRYPT", "PKAUTH", "EXPORT",  "GETINFO",  "NOP",     "RESTART",
    "OPTION",   "CHECKPIN",  "HELP",    "BYE",      "QUIT",    "EXIT",     "KILLSCD", "SHUTDOWN"};

// libgpg-error codes, sent as bare numbers.
constexpr int kErrGeneral = 1;
constexpr int kErrNoPublicKey = 17;
constexpr int kErrNotFound = 27;
constexpr int kErrNoData = 58;
constexpr int kErrInvalidData = 79;
constexpr int kErrUnsupportedAlgorithm = 84;
// Answers an over-long line without ending the conversation.
constexpr int kErrLineTooLong = 263;
constexpr int kErrUnknownCommand = 275;
constexpr int kErrParameter = 280;

// How long one keyring may take to list its keys before the greeting: gpg-agent
// waits for it, and one keyring that does not answer must not hide the others.
constexpr auto kDiscoverTimeout = std::chrono::seconds(30);

base::Error errText(std::string_view text) { return base::Error(std::string(text)); }

// A decimal number as a whole text; 0 when it is not one.
int atoiOrZero(std::string_view s) {
  int v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (b != e && *b == '+') b++;
  auto [p, ec] = std::from_chars(b, e, v);
  // The whole text must be a number: "2x", "" and values beyond int give 0. "+2" gives 2 because
  // the plus sign, which from_chars refuses, was skipped, and "-3" stays -3, so callers check the
  // lower bound themselves.
  if (ec != std::errc() || p != e || b == e) return 0;
  return v;
}

// The peer's ephemeral point as a public key on the curve of `key`; the point
// must lie on that curve.
base::Result<crypto::PublicKey> peerPointFor(const crypto::PublicKey& key, base::ByteSpan point) {
  if (key.kind() != crypto::PublicKey::Kind::ECDSA || !key.evp()) return base::Errorf("not an EC key");
  char group[80] = {0};
  size_t glen = 0;
  // The curve is taken from our own key, not from the peer, so the point is judged against the
  // curve it will be used on.
  if (EVP_PKEY_get_utf8_string_param(key.evp(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1) {
    return base::Fail(crypto::OpenSSLError("ecdh: curve of the key"));
  }
  // A copy, because the OpenSSL parameter takes a pointer to non-const data. It and `group` must
  // live until EVP_PKEY_fromdata returns, as the parameters only point at them.
  base::Bytes pt(point.begin(), point.end());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pt.data(), pt.size()),
      OSSL_PARAM_construct_end(),
  };
  crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  // EVP_PKEY_fromdata decodes the point and fails when it is malformed or off the curve: 04ab, for
  // example, is far too short for an uncompressed point.
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1 || !raw) {
    return base::Fail(crypto::OpenSSLError("invalid ECDH ephemeral point"));
  }
  // Takes ownership at once, so that the key is released on both returns below.
  crypto::PKeyPtr owned(raw);
  crypto::PublicKey pub = crypto::PublicKey::FromEVP(owned.get());
  if (pub.empty()) return base::Errorf("invalid ECDH ephemeral point");
  return pub;
}

}  // namespace

// Depends on the names and their order alone, so the same keyrings give the same card after a
// restart and gpg's stubs, which record the serial number, still match. The 12 fixed hex digits
// and 20 from ten hash bytes make 32, the 16 bytes of an OpenPGP card's application identifier.
std::string cardSerial(const std::vector<std::string>& names) {
  std::string joined = base::JoinStrings(names, "+");
  std::array<uint8_t, SHA256_DIGEST_LENGTH> md{};
  SHA256(reinterpret_cast<const uint8_t*>(joined.data()), joined.size(), md.data());
  return "D27600012401" + base::HexEncodeUpper(base::ByteSpan(md.data(), 10));
}

std::unique_ptr<SCDaemon> NewSCDaemonMulti(std::vector<ProviderEntry> providers, ReadFunc in, WriteFunc out) {
  std::unique_ptr<SCDaemon> d(new SCDaemon());
  std::vector<std::string> names;
  // The names are collected before the list is moved into the daemon.
  for (const auto& p : providers) names.push_back(p.Name);
  d->serial_ = cardSerial(names);
  d->providers_ = std::move(providers);
  d->reader_ = std::move(in);
  d->writer_ = std::move(out);
  return d;
}

// ---- Output ----

void SCDaemon::send(std::string_view line) {
  // The text must not hold a raw line feed, which would start a second reply. Callers with free
  // text escape it first, and the line goes out with its ending in one write.
  std::string l(line);
  l += '\n';
  (void)writer_(base::AsBytes(l));  // a closed output shows as the end of input next
}

void SCDaemon::sendStatus(std::string_view text) { send("S " + escapeAssuan(text)); }

// The message often comes from a keyring, so it is escaped: a line feed in it must not let the
// rest pass as a reply of its own.
void SCDaemon::sendErr(int code, std::string_view message) {
  send(base::Sprintf("ERR %d %s", code, escapeAssuan(message)));
}

void SCDaemon::sendData(base::ByteSpan data) {
  static const uint8_t lf = '\n';
  // The data may be a decrypted secret. Each line is therefore written without being copied into a
  // longer string, its line feed follows separately, and the buffer is wiped afterwards.
  for (std::string& line : dataLines(data)) {
    (void)writer_(base::AsBytes(line));
    (void)writer_(base::ByteSpan(&lf, 1));
    base::Cleanse(line.data(), line.size());
  }
}

// ---- Key table ----

void SCDaemon::discoverKeys(const base::Context& ctx) {
  base::Time start = base::Now();
  objs_.clear();
  // Slots hold indexes into objs_, so both must be emptied together.
  for (auto& s : slots_) s.reset();
  for (size_t i = 0; i < providers_.size(); i++) {
    keyring::Provider& p = *providers_[i].Provider;
    // One deadline covers the listing and the public key requests of this keyring; the next
    // keyring gets a fresh one. A keyring that fails to list is skipped and the rest still load.
    auto [pctx, cancel] = base::Context::WithTimeout(ctx, kDiscoverTimeout);
    auto listed = p.ListObjects(pctx);
    if (!listed) {
      cancel();
      continue;
    }
    // Null when the keyring offers no OpenPGP keys; RealFpr then stays empty.
    auto* gpgKeys = keyring::Offers<keyring::GPGKeyProvider>(p);
    for (auto& obj : *listed) {
      scdObj e;
      e.provIdx = i;
      if (gpgKeys) {
        // Built from `obj` while it is still whole, since it is moved into the table further down.
        keyring::CryptokiObjectRef ref;
        ref.ID = obj.ID;
        ref.Label = obj.Label;
        auto pk = gpgKeys->GPGPublicKey(pctx, ref);
        // A missing or unreadable OpenPGP key only leaves RealFpr empty; the key itself is still
        // listed.
        if (pk && !pk->empty()) {
          auto ents = signing::openpgp::ReadKeyRing(*pk);
          if (ents && !ents->empty()) e.RealFpr = base::HexEncodeUpper((*ents)[0].PrimaryKey.Fingerprint);
        }
      }
      e.Obj = std::move(obj);
      objs_.push_back(std::move(e));
    }
    cancel();
  }
  // Only keys the card can describe to gpg take a slot; the others stay in the
  // table (EXPORT, X509 references) but never pose as an RSA key.
  for (size_t idx = 0; idx < objs_.size(); idx++) {
    const keyring::CryptokiObject& o = objs_[idx].Obj;
    if (!cardDescribable(o.PublicKey)) continue;
    // The first fitting key wins each slot, and one key may hold both 1 and 2. With key 0 for
    // signing and encryption and key 1 for signing, the slots become 0, 0 and 1.
    if (!slots_[1] && o.Usage.Signing) slots_[1] = idx;
    if (!slots_[2] && o.Usage.Encipherment) slots_[2] = idx;
    // Slot 3 goes to a second signing key. With a single one it stays empty, and PKAUTH then falls
    // back on slot 1.
    if (!slots_[3] && o.Usage.Signing && slots_[1] && *slots_[1] != idx) slots_[3] = idx;
  }
  trace::Log("api", "scdaemon:discover-keys", trace::Args("providers", providers_.size()),
             trace::Args("keys", objs_.size()), base::Now() - start);
}

// Tries the slot and table forms first and then the names of each key; null means no match. The
// pointer leads into objs_, so it must not be kept across a new discoverKeys.
const scdObj* SCDaemon::findKey(std::string_view id) const {
  id = base::TrimSpace(id);
  auto slot = [&](int n) -> const scdObj* {
    if (n < 1 || n > 3 || !slots_[n]) return nullptr;
    return &objs_[*slots_[n]];
  };
  // An empty id stands for the signing slot, which cmdPKSign uses as its default.
  if (id.empty()) return slot(1);
  std::string upper = base::ToUpperASCII(id);
  if (upper.starts_with("OPENPGP.")) {
    // An empty slot is not the end of the search: the text is still compared with labels and ids
    // below.
    if (const scdObj* e = slot(atoiOrZero(id.substr(8)))) return e;
  }
  if (upper.starts_with("X509.")) {
    // Counts from 0 over the whole table, including keys without a slot, unlike the OPENPGP form,
    // which counts slots from 1.
    int n = atoiOrZero(id.substr(5));
    if (n >= 0 && static_cast<size_t>(n) < objs_.size()) return &objs_[static_cast<size_t>(n)];
  }
  // A bare digit means a slot first; a key labelled "2" is reached this way only when slot 2 is
  // empty.
  if (id == "1" || id == "2" || id == "3") {
    if (const scdObj* e = slot(id[0] - '0')) return e;
  }
  // The first key in table order that matches in any of the four ways wins. The id is not empty
  // here, so a key without a fingerprint cannot match by accident.
  for (const scdObj& e : objs_) {
    if (base::EqualFoldASCII(id, e.Obj.Label) || base::EqualFoldASCII(id, e.Obj.ID) ||
        base::EqualFoldASCII(id, e.Obj.Fingerprint)) {
      return &e;
    }
    if (hasKeygrip(e.Obj, id)) return &e;
  }
  return nullptr;
}

// Skips options and returns the first word that names a key. Unlike findKey with an empty id, it
// gives null for empty arguments, so each command can choose its own default slot.
const scdObj* SCDaemon::findKeyFromArgs(std::string_view args) const {
  for (const std::string& w : base::Fields(args)) {
    if (w.starts_with('-')) continue;
    if (const scdObj* e = findKey(w)) return e;
  }
  return nullptr;
}

std::string SCDaemon::displayName() const {
  std::vector<std::string> names;
  for (const auto& p : providers_) names.push_back(p.Name);
  return base::JoinStrings(names, ", ");
}

// provIdx was set from the position in providers_, so the order of that list must not change while
// the table is in use.
keyring::Provider& SCDaemon::providerFor(const scdObj& entry) const { return *providers_[entry.provIdx].Provider; }

keyring::CryptokiObjectRef SCDaemon::refFor(const scdObj& entry) const {
  keyring::CryptokiObjectRef ref;
  ref.ID = entry.Obj.ID;
  ref.Label = entry.Obj.Label;
  return ref;
}

// ---- The command loop ----

base::Status SCDaemon::Serve(const base::Context& ctx) {
  // Runs before the greeting, so that the first command already finds the table filled.
  discoverKeys(ctx);
  send("OK tolvane scdaemon ready");
  LineReader lines(reader_);
  for (;;) {
    auto next = lines.Next();
    // Next has three outcomes: a read error, which Serve passes on, an empty value for the end of
    // input, which is a normal end, and a line.
    if (!next) return base::Fail(next.error());
    if (!*next) return {};
    const Line& line = **next;
    if (line.TooLong) {
      sendErr(kErrLineTooLong, "Line passed to IPC too long");
      continue;
    }
    // Blank lines get no reply at all.
    if (line.Text.empty()) continue;
    std::string_view text = line.Text;
    size_t sp = text.find(' ');
    std::string_view word = text.substr(0, sp);
    // Only the first space is cut off, so further spaces reach the commands, which trim or split
    // for themselves. The view points into the current line and is valid for this one dispatch.
    std::string_view args = sp == std::string_view::npos ? std::string_view() : text.substr(sp + 1);
    if (dispatch(ctx, base::ToUpperASCII(word), args)) return {};
  }
}

// Returns true when the conversation is to end. `word` must already be in upper case, which is how
// Serve makes command names case-insensitive.
bool SCDaemon::dispatch(const base::Context& ctx, std::string_view word, std::string_view args) {
  if (word == "BYE" || word == "QUIT" || word == "EXIT") {
    send("OK closing connection");
    return true;
  }
  if (word == "KILLSCD" || word == "SHUTDOWN") {
    send("OK dying");
    return true;
  }
  // These are acknowledged without touching any state, so data from SETDATA and a key from SETKEY
  // survive a RESTART.
  if (word == "NOP" || word == "OPTION" || word == "RESTART" || word == "CHECKPIN" || word == "SETATTR") {
    send("OK");
    return false;
  }
  if (word == "HELP") cmdHelp();
  else if (word == "GETINFO") cmdGetInfo(args);
  else if (word == "SETDATA") cmdSetData(args);
  else if (word == "SETKEY") cmdSetKey(args);
  else if (word == "PKSIGN") cmdPKSign(ctx, args);
  else if (word == "PKDECRYPT") cmdPKDecrypt(ctx, args);
  else if (word == "PKAUTH") cmdPKAuth(ctx, args);
  else if (word == "SERIALNO") cmdSerialNo();
  else if (word == "LEARN") cmdLearn();
  else if (word == "GETATTR") cmdGetAttr(args);
  else if (word == "KEYINFO") cmdKeyInfo(args);
  else if (word == "READKEY") cmdReadKey(args);
  else if (word == "READCERT") cmdReadCert(args);
  else if (word == "EXPORT") cmdExport();
  else sendErr(kErrUnknownCommand, "Unknown command");
  // A command that failed has sent its ERR line by now, and the conversation goes on.
  return false;
}

// ---- Small commands ----

void SCDaemon::cmdHelp() {
  // Assuan treats lines that start with # as comments, so the list does not count as data and the
  // OK closes it.
  for (std::string_view name : scdCommands) send("# " + std::string(name));
  send("OK");
}

void SCDaemon::cmdGetInfo(std::string_view args) {
  std::string_view topic = base::TrimSpace(args);
  std::string value;
  if (topic == "pid") value = base::Sprintf("%d", static_cast<int64_t>(::getpid()));
  else if (topic == "version") value = gpgVersion();
  else if (topic == "socket_name") value = "-";
  else {
    sendErr(kErrParameter, "Unknown info request");
    return;
  }
  // The value is short, so it goes out as one data line without being split as sendData does.
  send("D " + escapeAssuan(value));
  send("OK");
}

void SCDaemon::cmdSetData(std::string_view args) {
  std::string_view t = base::TrimSpace(args);
  // The option with its space is 9 characters. Long data arrives in pieces: after "SETDATA
  // 0000ff", "SETDATA --append 0102" leaves the five bytes 00 00 ff 01 02.
  bool append = t.size() >= 9 && t.starts_with("--append ");
  if (append) t = base::TrimSpace(t.substr(9));
  auto bytes = base::HexDecode(t);
  // Invalid hex leaves the data gathered so far as it was.
  if (!bytes) {
    sendErr(kErrInvalidData, "Invalid hex data");
    return;
  }
  if (append) {
    data_.insert(data_.end(), bytes->begin(), bytes->end());
  } else {
    data_ = std::move(*bytes);
  }
  send("OK");
}

// Stores the text without looking it up, so an unknown key is also answered with OK; cmdPKDecrypt
// resolves it later. An empty argument clears the choice.
void SCDaemon::cmdSetKey(std::string_view args) {
  keyRef_ = keyring::CryptokiObjectRef();
  keyRef_.Label = std::string(base::TrimSpace(args));
  send("OK");
}

// ---- Key operations ----

namespace {

// Looks for the calling process anew for each key operation and attaches it to the context given
// to the keyring. When none is found, the operation goes ahead with the context as it was.
base::Context withCaller(const base::Context& ctx) {
  if (auto caller = discoverGPGCaller()) return keyring::WithCallerInfo(ctx, *caller);
  return ctx;
}

struct SignArgs {
  std::string Hash = "sha256";
  std::string Key;
};

// When an option or a key appears twice, the last one wins. Both spellings of the hash prefix are
// 7 characters long.
SignArgs parseSignArgs(std::string_view args) {
  SignArgs a;
  for (const std::string& w : base::Fields(args)) {
    if (w.starts_with("--hash=") || w.starts_with("--hash:")) {
      a.Hash = base::ToLowerASCII(std::string_view(w).substr(7));
    } else if (!w.starts_with('-')) {
      a.Key = w;
    }
  }
  return a;
}

}  // namespace

// Signs what SETDATA gathered. The data is cleared only after success, so after an error a further
// PKSIGN still finds it.
void SCDaemon::cmdPKSign(const base::Context& ctx, std::string_view args) {
  base::Context opctx = withCaller(ctx);
  base::Time start = base::Now();
  constexpr std::string_view op = "scdaemon:PKSIGN";
  if (data_.empty()) {
    sendErr(kErrNoData, "SETDATA must be called first");
    trace::Log("api", op, trace::Args("args", std::string(args)), nullptr, base::Now() - start, errText("no data"));
    return;
  }
  SignArgs sa = parseSignArgs(args);
  const scdObj* key = findKey(sa.Key);
  // A key reference that is unknown falls back on slot 1, the same key that an absent one means.
  if (!key) key = findKey("");
  if (!key) {
    sendErr(kErrNotFound, "No signing key");
    trace::Log("api", op, trace::Args("args", std::string(args)), nullptr, base::Now() - start,
               errText("key not found"));
    return;
  }
  crypto::Hash hash = hashFromName(sa.Hash);
  base::Bytes digest = data_;
  // A DigestInfo wrapper names its own hash, and that outranks the --hash option. For SHA-256 it
  // is 19 header bytes and 32 of digest, 51 in all. `digest` is a copy, so data_ stays whole
  // should signing fail.
  if (auto di = stripDigestInfo(data_)) {
    hash = di->first;
    digest = std::move(di->second);
  }
  // The agent hands over a digest of its own choice of hash: the key's
  // mechanism in its digest-taking form, or a token would wrap a SHA-512
  // digest as SHA-256.
  keyring::SignOpts opts = keyring::DefaultSignOpts(key->Obj.KeyParam);
  opts.Mechanism = keyring::RawSignMechanism(opts.Mechanism);
  opts.HashFunc = hash;
  auto sig = providerFor(*key).Sign(opctx, refFor(*key), digest, opts);
  if (!sig) {
    sendErr(kErrGeneral, sig.error().Message());
    trace::Log("api", op, trace::Args("key", key->Obj.Label, "hash", sa.Hash), nullptr, base::Now() - start,
               sig.error());
    return;
  }
  // The key's parameter text decides, so both "ECDSA P-256" and "P-256" count. For P-256 the raw
  // form is 64 bytes, 32 for r and 32 for s. If the conversion fails, the signature is sent as the
  // keyring gave it.
  std::string kp = base::ToLowerASCII(key->Obj.KeyParam);
  if (kp.find("ecdsa") != std::string::npos || kp.find("p-") != std::string::npos) {
    // gpg-agent splits a card's ECDSA signature into r and s by halves.
    if (auto raw = derToRawECDSA(*sig, key->Obj.KeyParam)) sig = std::move(*raw);
  }
  sendData(*sig);
  send("OK");
  // The next signature needs its own SETDATA; without one it is answered with the no-data error.
  data_.clear();
  trace::Log("api", op, trace::Args("key", key->Obj.Label, "hash", sa.Hash), trace::Args("sigLen", sig->size()),
             base::Now() - start);
}

void SCDaemon::cmdPKDecrypt(const base::Context& ctx, std::string_view args) {
  base::Context opctx = withCaller(ctx);
  base::Time start = base::Now();
  constexpr std::string_view op = "scdaemon:PKDECRYPT";
  if (data_.empty()) {
    sendErr(kErrNoData, "SETDATA must be called first");
    trace::Log("api", op, nullptr, nullptr, base::Now() - start, errText("no data"));
    return;
  }
  // The key comes from the arguments, else from SETKEY, else from the encryption slot.
  const scdObj* key = findKeyFromArgs(args);
  if (!key && !keyRef_.Label.empty()) key = findKey(keyRef_.Label);
  if (!key && slots_[2]) key = &objs_[*slots_[2]];
  if (!key) {
    sendErr(kErrNotFound, "No encryption key");
    trace::Log("api", op, nullptr, nullptr, base::Now() - start, errText("key not found"));
    return;
  }
  const keyring::CryptokiObject& o = key->Obj;
  const auto kind = o.PublicKey.kind();
  // A key listed without a public key is judged by its parameter text instead, such as "RSA 2048".
  const bool isRSA = kind == crypto::PublicKey::Kind::RSA ||
                     (kind == crypto::PublicKey::Kind::None && base::HasPrefixFold(o.KeyParam, "rsa"));
  // Starts as a failure because the value is not known yet; each branch that goes on replaces it.
  base::Result<base::Bytes> pt = base::Fail(errText(""));
  if (isRSA) {
    // Leading zero bytes do not change the number: 00 00 ff 01 02 gives a skip of 2 and leaves ff
    // 01 02. The bound keeps the last byte, so data of zeros alone still passes one byte on.
    size_t skip = 0;
    while (skip + 1 < data_.size() && data_[skip] == 0) skip++;
    keyring::DecryptOpts dopts;
    dopts.Mechanism = keyring::CKM_RSA_PKCS;
    pt = providerFor(*key).Decrypt(opctx, refFor(*key), base::ByteSpan(data_).subspan(skip), dopts);
  } else if (kind == crypto::PublicKey::Kind::ECDSA) {
    // gpg-agent sends an ECDH key's ephemeral point; the shared point's x is the answer.
    auto peer = peerPointFor(o.PublicKey, data_);
    if (!peer) {
      pt = base::Fail(peer.error());
    } else {
      pt = providerFor(*key).DeriveKey(opctx, refFor(*key), *peer, keyring::DeriveOpts());
    }
  } else {
    // A key without parameter text reads as "these keys" in the message.
    base::Error err = base::Errorf("decryption with %s keys is not supported", o.KeyParam.empty() ? "these" : o.KeyParam);
    sendErr(kErrUnsupportedAlgorithm, "Unsupported algorithm: " + err.Message());
    trace::Log("api", op, trace::Args("key", o.Label), nullptr, base::Now() - start, err);
    return;
  }
  if (!pt) {
    sendErr(kErrGeneral, pt.error().Message());
    trace::Log("api", op, trace::Args("key", o.Label), nullptr, base::Now() - start, pt.error());
    return;
  }
  // Tells gpg-agent that the padding is already removed, as the mechanism chosen above does for
  // RSA; it has to come before the data and the OK.
  sendStatus("PADDING 0");
  sendData(*pt);
  send("OK");
  data_.clear();
  trace::Log("api", op, trace::Args("key", o.Label), trace::Args("ptLen", pt->size()), base::Now() - start);
  // Wiped after its last use, the size in the trace. sendData has already wiped its own lines.
  base::Cleanse(pt->data(), pt->size());
}

// Hands the data to the keyring just as SETDATA gathered it, with default options: no hash is read
// from the arguments and no DigestInfo is removed.
void SCDaemon::cmdPKAuth(const base::Context& ctx, std::string_view args) {
  base::Context opctx = withCaller(ctx);
  if (data_.empty()) {
    sendErr(kErrNoData, "SETDATA must be called first");
    return;
  }
  const scdObj* key = findKeyFromArgs(args);
  // Prefers the separate authentication slot, then the signing key. A keyring with one signing key
  // is served by slot 1.
  if (!key && slots_[3]) key = &objs_[*slots_[3]];
  if (!key && slots_[1]) key = &objs_[*slots_[1]];
  if (!key) {
    sendErr(kErrNotFound, "No auth key");
    return;
  }
  auto sig = providerFor(*key).Sign(opctx, refFor(*key), data_, keyring::SignOpts());
  if (!sig) {
    sendErr(kErrGeneral, sig.error().Message());
    return;
  }
  sendData(*sig);
  send("OK");
  // Reached only after success; an error leaves the data in place for another try.
  data_.clear();
}

}  // namespace tolvane::drivers::gpg
