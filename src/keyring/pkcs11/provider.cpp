// The PKCS#11 keyring: opening the token, listing its keys, signing, closing.
#include <dlfcn.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "config/safety.h"
#include "crypto/x509.h"
#include "keyring/file/file.h"
#include "keyring/pkcs11/internal.h"
#include "keyring/pkcs11/pkcs11.h"
#include "trace/trace.h"
#include "xverify/xverify.h"

namespace tolvane::keyring::pkcs11 {

namespace {

using cryptoki::Module;

constexpr std::string_view kName = "pkcs11";

// Wraps a cause with the keyring's name and the operation that failed, the form in which the
// Provider methods report errors.
base::Failure providerErr(std::string op, base::Error cause) {
  return base::Fail(NewProviderError(std::string(kName), std::move(op), std::move(cause)));
}

// Return values that mean the token refused the PIN itself.
bool pinRefused(CK_RV rv) {
  // Just these values make the keyring give up on a PIN. Other login failures, such as a removed
  // token, say nothing about the PIN and must not mark it as refused.
  return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE || rv == CKR_PIN_EXPIRED ||
         rv == CKR_PIN_LOCKED;
}

// What is kept of a refusal: the return value's name and when.
std::string refusalNote(CK_RV rv) {
  // The note goes out through OnPINRefused. When it comes back as PINRefused, checkBeforeLogin
  // quotes it in its message and tries no login.
  return base::Sprintf("%s at %s", cryptoki::ReturnValueName(rv), base::FormatRFC3339(base::Now()));
}

// Return values that mean the token (or the session on it) went away.
bool tokenGone(CK_RV rv) {
  // Stale object and key handles count too, because a token that was taken out and put back no
  // longer knows them. goneError then asks the slot which of the two cases it is.
  return rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_SESSION_HANDLE_INVALID ||
         rv == CKR_SESSION_CLOSED || rv == CKR_OBJECT_HANDLE_INVALID || rv == CKR_KEY_HANDLE_INVALID ||
         rv == CKR_SLOT_ID_INVALID;
}

bool goneErr(const base::Error& e) {
  // An error that carries no PKCS#11 return value counts as an ordinary failure, not as a lost
  // token.
  auto rv = cryptoki::ReturnValueOf(e);
  return rv && tokenGone(*rv);
}

std::string fieldText(const unsigned char* p, size_t n) {
  // Text fields in CK_TOKEN_INFO have a fixed width, are padded with blanks and have no
  // terminating zero, so the length must come from the caller. "1234" in a 16-octet serial field
  // comes out as "1234"; a field of blanks gives an empty string.
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

std::string serialOf(const CK_TOKEN_INFO& info) { return fieldText(info.serialNumber, sizeof info.serialNumber); }

std::string tokenName(const TokenIdentity& t) { return base::Sprintf("%q (serial %s)", t.Label, t.Serial); }

void warnDefault(const std::string& text) {
  // The line is put together first and written in one call, so that output from another thread
  // does not land in the middle of it.
  std::string line = "warning: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// What a keyring needs to open its token again after it went away.
struct Session {
  // Holds a share of the module, so the library stays loaded at least as long as the handle below
  // is in use.
  std::shared_ptr<Module> mod;
  CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
  // False for a token opened without a PIN; endSession then leaves out the logout.
  bool loggedIn = false;
  TokenIdentity token;
};

// Declared ahead because Provider calls it to reopen a lost token. The PIN is a parameter of its
// own, since a Provider's configuration no longer contains it.
base::Result<Session> openSession(const Config& cfg, const base::SecretString& pin);

// One private key from the last listing. The handle belongs to the session it was found in, so the
// entry must go when that session does.
struct cachedObj {
  CryptokiObject obj;
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  bool alwaysAuth = false;  // CKA_ALWAYS_AUTHENTICATE: a login for each signature
};

// Lives on one session and a cache of the private keys found in it. Public methods that touch
// either take mu_ and hold it to the end, so signing and listing do not interleave; the private
// methods expect it to be held already. There are two ways to have no module: after Close the
// keyring stays shut, while after dropLocked the next listing or lookup opens the token again.
class Provider final : public keyring::Provider {
 public:
  Provider(Config cfg, base::SecretString pin, Session session)
      : cfg_(std::move(cfg)), pin_(std::move(pin)), mod_(std::move(session.mod)), session_(session.handle),
        loggedIn_(session.loggedIn), token_(std::move(session.token)) {
    cfg_.PIN.clear();  // kept only in pin_, which wipes itself
  }
  ~Provider() override { (void)Close(); }

  keyring::Capabilities Capabilities() override {
    keyring::Capabilities c;
    c.Sign = true;
    // These are what a caller may ask for, not what the token runs: signMechanism turns
    // CKM_SHA256_RSA_PKCS into CKM_RSA_PKCS and CKM_ECDSA_SHA256 into CKM_ECDSA.
    c.SigningMechanisms = {CKM_RSA_PKCS,     CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS,
                           CKM_SHA512_RSA_PKCS, CKM_ECDSA,        CKM_ECDSA_SHA256,
                           CKM_ECDSA_SHA384, CKM_ECDSA_SHA512,    CKM_EDDSA};
    return c;
  }

  base::Status Close() override {
    std::lock_guard lock(mu_);
    // Set before anything else, and also when the module is already gone, so that presentLocked
    // cannot reopen the token. A second call, such as the destructor's, finds no module and does
    // nothing.
    closed_ = true;
    if (!mod_) return {};
    endSession();
    mod_.reset();  // the last keyring on the module finalises and unloads it
    return {};
  }

  base::Result<base::Bytes> Decrypt(const base::Context&, const CryptokiObjectRef&, base::ByteSpan,
                                    const DecryptOpts&) override {
    // Decrypt and the operations after it up to Verify answer at once, without the lock or the
    // module, so their result is the same on a closed keyring.
    return providerErr("decrypt", ErrUnsupported);
  }
  base::Status DeleteObject(const base::Context&, const CryptokiObjectRef&) override {
    return providerErr("deleteObject", ErrUnsupported);
  }
  base::Result<base::Bytes> DeriveKey(const base::Context&, const CryptokiObjectRef&, const crypto::PublicKey&,
                                      const DeriveOpts&) override {
    return providerErr("deriveKey", ErrUnsupported);
  }
  base::Result<CryptokiObject> GenerateKey(const base::Context&, const GenerateKeyOpts&) override {
    return providerErr("generateKey", ErrUnsupported);
  }
  base::Result<CryptokiObject> ImportKey(const base::Context&, const ImportKeyOpts&) override {
    return providerErr("importKey", ErrUnsupported);
  }
  base::Status Verify(const base::Context&, const CryptokiObjectRef&, base::ByteSpan, base::ByteSpan,
                      const SignOpts&) override {
    return providerErr("verify", ErrUnsupported);
  }

  base::Result<CryptokiObject> GetObject(const base::Context&, const CryptokiObjectRef& ref) override {
    std::lock_guard lock(mu_);
    // Served from the cache when it holds anything; the token is then not asked. The object is
    // returned as a copy, so it outlives a later refresh.
    auto i = resolveLocked(ref);
    if (!i) return base::Fail(i.error());
    return objects_[*i].obj;
  }

  base::Result<std::vector<CryptokiObject>> ListObjects(const base::Context&) override {
    std::lock_guard lock(mu_);
    // Unlike a lookup, a listing checks the token and reads it again each time, which also renews
    // the cache for later signatures.
    if (auto st = presentLocked(); !st) return providerErr("listObjects", st.error());
    return refreshLocked();
  }

  std::string Name() override { return std::string(kName); }

  base::Result<base::Bytes> Sign(const base::Context&, const CryptokiObjectRef& ref, base::ByteSpan data,
                                 const SignOpts& opts) override {
    // Taken before the lock, so the traced duration includes the wait for another operation.
    const base::Time start = base::Now();
    std::lock_guard lock(mu_);
    std::string label;
    auto sig = signLocked(ref, data, opts, label);
    // `label` is filled in by signLocked once the key is found; for a reference that names no key
    // it is traced as empty.
    trace::Log("keyring", "pkcs11:sign", trace::Args("key", label, "mechanism", MechanismName(opts.Mechanism)),
               trace::Args("sigLen", sig ? sig->size() : size_t{0}), base::Now() - start,
               sig ? std::nullopt : std::optional<base::Error>(sig.error()));
    return sig;
  }

  bool Supports(const Feature&) override { return false; }

 private:
  // Finds the key, plans the mechanism, then runs SignInit, the extra login if the key wants one,
  // and Sign. The plan is made before SignInit, so an unsupported mechanism starts no operation on
  // the token.
  base::Result<base::Bytes> signLocked(const CryptokiObjectRef& ref, base::ByteSpan data, const SignOpts& opts,
                                       std::string& label) {
    auto i = resolveLocked(ref);
    if (!i) return base::Fail(i.error());
    // A reference into objects_, good only while the cache is left alone. The label is copied out
    // because goneError empties the cache.
    const cachedObj& key = objects_[*i];
    label = key.obj.Label;
    auto plan = signMechanism(opts, data);
    if (!plan) return providerErr("sign", plan.error());
    if (auto st = mod_->SignInit(session_, plan->Mechanism, key.handle); !st) {
      if (goneErr(st.error())) return providerErr("signInit", goneError(st.error(), key.obj));
      return providerErr("signInit", st.error());
    }
    // PKCS#11 wants this login between C_SignInit and C_Sign, since it applies to the operation
    // just started. The login made when the session was opened does not cover it.
    if (key.alwaysAuth) {
      // The key asks for the PIN again for this very operation.
      if (auto st = contextLogin(); !st) return providerErr("login", st.error());
    }
    auto sig = mod_->Sign(session_, plan->Data);
    if (!sig) {
      if (goneErr(sig.error())) return providerErr("sign", goneError(sig.error(), key.obj));
      return providerErr("sign", sig.error());
    }
    // The token returns r and s side by side at fixed width, while callers get DER. The planned
    // mechanism is tested, not the requested one, so CKM_ECDSA_SHA256 is converted as well.
    if (plan->Mechanism == CKM_ECDSA) return ecdsaToDER(*sig);
    return sig;
  }

  base::Status contextLogin() {
    // Also the outcome after an earlier refusal here, which empties pin_.
    if (pin_.empty()) {
      return base::ErrorfIs(ErrNotAuthenticated,
                            "pkcs11: this key asks for the PIN at each signature and the keyring has none");
    }
    auto st = mod_->Login(session_, CKU_CONTEXT_SPECIFIC, pin_.view());
    if (st) return {};
    base::Error cause = st.error();
    if (auto rv = cryptoki::ReturnValueOf(cause); rv && pinRefused(*rv)) {
      if (cfg_.OnPINRefused) cfg_.OnPINRefused(refusalNote(*rv));
      // Without this, each further signature would spend another of the token's PIN tries.
      pin_.clear();
      // The new error lists both as causes, so a caller can test for the authentication failure
      // and the return value can still be found.
      cause = base::Error(cause.Message(), {cause, ErrNotAuthenticated});
    }
    return base::Errorf("pkcs11: context-specific login: %w", cause);
  }

  // A token (or key) that went away in the middle of an operation: a missing
  // thing, like a token that is not there when the keyring opens. The next call
  // opens the token again.
  base::Error goneError(const base::Error& cause, CryptokiObject key) {
    // `key` comes in by value because this line destroys the cache entry it was taken from. The
    // empty cache makes the next lookup list the token again.
    objects_.clear();
    // With the token in place only the key counts as missing, and the session is kept. Otherwise
    // session and module go too, and the error is base::ErrNotExist instead of ErrKeyNotFound.
    if (stillThere()) {
      const std::string& name = key.Label.empty() ? key.ID : key.Label;
      return base::Error(base::Sprintf("pkcs11: key %q is no longer on token %s: %v", name, tokenName(token_), cause),
                         {cause, ErrKeyNotFound});
    }
    dropLocked();
    return base::Error(base::Sprintf("pkcs11: token %s is gone (removed while in use): %v", tokenName(token_), cause),
                       {cause, base::ErrNotExist});
  }

  // The token this session is on is still in its slot.
  bool stillThere() const {
    // The serial is compared because a different token may have been put into the same slot. Needs
    // a module, so callers make sure that mod_ is set.
    auto info = mod_->GetTokenInfo(static_cast<CK_SLOT_ID>(token_.Slot));
    return info && serialOf(*info) == token_.Serial;
  }

  void endSession() {
    // Logs out while the handle is still open, then closes it. Results are ignored, since the
    // token may already be gone and nothing more could be done. mod_ must be set.
    if (loggedIn_) (void)mod_->Logout(session_);
    (void)mod_->CloseSession(session_);
    loggedIn_ = false;
    session_ = CK_INVALID_HANDLE;
  }

  // Lets go of a token that went away, and of our share of its module: when no
  // other keyring holds the module, opening it again re-reads its tokens.
  void dropLocked() {
    if (!mod_) return;
    // The session has to end before mod_ is reset, because ending it calls the module. The cached
    // handles go as well, so none of them can be used in a later session.
    endSession();
    objects_.clear();
    mod_.reset();
  }

  // The keyring's token is there: its session still stands, or the token (by
  // its serial) is opened again after it went away and came back.
  base::Status presentLocked() {
    // A closed keyring fails here before anything is loaded, which keeps Close final.
    if (closed_) return base::Fail("pkcs11: keyring is closed");
    if (mod_ && stillThere()) return {};
    dropLocked();
    Config c = cfg_;
    // The serial takes precedence in findToken, so the same token is found even in another slot,
    // and a different token in the old slot is not taken for it.
    c.TokenSerial = token_.Serial;
    auto again = openSession(c, pin_);
    trace::Log("keyring", "pkcs11:reopen", trace::Args("serial", token_.Serial), nullptr, base::Duration::zero(),
               again ? std::nullopt : std::optional<base::Error>(again.error()));
    if (!again) {
      // Only a missing token is reworded as gone. Other failures, such as a locked PIN, keep their
      // own message and kind.
      if (again.error().Is(base::ErrNotExist)) {
        return base::Fail(base::Error(base::Sprintf("pkcs11: token %s is gone", tokenName(token_)),
                                      {again.error(), base::ErrNotExist}));
      }
      return base::Fail(again.error());
    }
    // Module, handle, login state and identity change together, as the handle means nothing
    // without its module and the slot may be a new one. The cache is empty by now, so old handles
    // do not meet the new session.
    mod_ = std::move(again->mod);
    session_ = again->handle;
    loggedIn_ = again->loggedIn;
    token_ = std::move(again->token);
    return {};
  }

  base::Status usable() const {
    if (closed_ || !mod_) return base::Fail("pkcs11: keyring is closed");
    return {};
  }

  base::Result<size_t> resolveLocked(const CryptokiObjectRef& ref) {
    // An empty cache is the sign to list again: at first use, after a loss, and on each call for a
    // token without private keys. With a filled cache, a reference that matches nothing is
    // reported as not found without asking the token.
    if (objects_.empty()) {
      if (auto st = presentLocked(); !st) return providerErr("resolve", st.error());
      auto r = refreshLocked();
      if (!r) return base::Fail(r.error());
    }
    // Needed when the cache was filled: Close leaves objects_ in place, so a lookup after it gets
    // this far without passing presentLocked.
    if (auto st = usable(); !st) return providerErr("resolve", st.error());
    auto i = resolveIndex(objectsView(), ref);
    if (!i) return providerErr("resolve", ErrKeyNotFound);
    return *i;
  }

  // Copies in the same order as objects_, so the index resolveIndex gives for the copy fits the
  // cache too.
  std::vector<CryptokiObject> objectsView() const {
    std::vector<CryptokiObject> v;
    v.reserve(objects_.size());
    for (const cachedObj& c : objects_) v.push_back(c.obj);
    return v;
  }

  base::Result<std::vector<CK_OBJECT_HANDLE>> find(CK_OBJECT_CLASS cls) {
    CK_ATTRIBUTE tmpl{};
    tmpl.type = CKA_CLASS;
    // Points at this function's own parameter, which lives until the search below returns.
    tmpl.pValue = &cls;
    tmpl.ulValueLen = sizeof cls;
    return mod_->FindObjects(session_, std::span<CK_ATTRIBUTE>(&tmpl, 1), 32);
  }

  // One attribute in its own call; unreadable counts as empty.
  base::Bytes attr(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    // Asking for one at a time keeps an attribute the token refuses from affecting the others.
    const CK_ATTRIBUTE_TYPE types[] = {type};
    auto v = mod_->GetAttributeValues(session_, h, types);
    if (!v || !(*v)[0]) return {};
    return std::move(*(*v)[0]);
  }

  crypto::PublicKey extractPublicKey(CK_OBJECT_HANDLE h) {
    PublicKeyAttrs a;
    a.KeyType = attr(h, CKA_KEY_TYPE);
    // Reads just the attributes that publicKeyFromAttrs uses for this key type. Anything it could
    // not read stays empty and leads to an empty key there.
    switch (keyTypeValue(a.KeyType)) {
      case CKK_RSA:
        a.Modulus = attr(h, CKA_MODULUS);
        a.PublicExponent = attr(h, CKA_PUBLIC_EXPONENT);
        break;
      case CKK_EC:
        a.ECParams = attr(h, CKA_EC_PARAMS);
        a.ECPoint = attr(h, CKA_EC_POINT);
        break;
      case CKK_EC_EDWARDS: a.ECPoint = attr(h, CKA_EC_POINT); break;
      default: return {};
    }
    return publicKeyFromAttrs(a);
  }

  // What a certificate gives to the private key with the same ID. `pub` may be empty, and a public
  // key object is then looked for instead.
  struct certEntry {
    CertificatePtr cert;
    crypto::PublicKey pub;
  };

  // Lists private keys, certificates and public keys, joins them by ID, and works out parameter
  // set and fingerprint for each private key. The new list is built aside and put in place at the
  // end, so a failure on the way leaves the old cache as it was.
  base::Result<std::vector<CryptokiObject>> refreshLocked() {
    if (auto st = usable(); !st) return providerErr("listObjects", st.error());
    auto privs = find(CKO_PRIVATE_KEY);
    if (!privs) return providerErr("listObjects", privs.error());
    auto certs = find(CKO_CERTIFICATE);
    if (!certs) return providerErr("listObjects", certs.error());
    auto pubs = find(CKO_PUBLIC_KEY);
    if (!pubs) return providerErr("listObjects", pubs.error());

    // Objects pair up by CKA_ID; objects without one pair with nothing.
    std::map<std::string, certEntry> certByID;
    for (CK_OBJECT_HANDLE h : *certs) {
      const CK_ATTRIBUTE_TYPE types[] = {CKA_ID, CKA_VALUE};
      auto v = mod_->GetAttributeValues(session_, h, types);
      // A certificate that has no ID or cannot be read is passed over; it must not stop the
      // listing of the keys.
      if (!v || !(*v)[0] || (*v)[0]->empty() || !(*v)[1] || (*v)[1]->empty()) continue;
      auto x = crypto::ParseCertificate(*(*v)[1]);
      if (!x) continue;
      certEntry e;
      // Ownership moves from the parser's result to the entry's pointer, which frees it with
      // X509_free. Keys with the same ID share this certificate.
      e.cert = CertificatePtr(x->release(), X509_free);
      // Every key kind, where OpenSSL's own reading stops short.
      if (auto parsed = xverify::ParseCertificate(*(*v)[1])) e.pub = parsed->PublicKey;
      if (e.pub.empty()) e.pub = crypto::CertPublicKey(e.cert.get());
      // If two certificates have the same ID, the later one replaces the earlier. The public key
      // map below works the same way.
      certByID[hexLower(*(*v)[0])] = std::move(e);
    }
    std::map<std::string, CK_OBJECT_HANDLE> pubByID;
    for (CK_OBJECT_HANDLE h : *pubs) {
      const CK_ATTRIBUTE_TYPE types[] = {CKA_ID};
      auto v = mod_->GetAttributeValues(session_, h, types);
      if (!v || !(*v)[0] || (*v)[0]->empty()) continue;
      // Only the handle is kept. The key's attributes are read later, and just for private keys
      // whose certificate gave no public key.
      pubByID[hexLower(*(*v)[0])] = h;
    }

    std::vector<cachedObj> fresh;
    fresh.reserve(privs->size());
    for (CK_OBJECT_HANDLE h : *privs) {
      cachedObj c;
      c.handle = h;
      c.obj.Type = std::string(ObjectTypeKeyPair);
      c.obj.Usage.Signing = true;
      const CK_ATTRIBUTE_TYPE types[] = {CKA_ID, CKA_LABEL, CKA_KEY_TYPE, CKA_ALWAYS_AUTHENTICATE};
      auto v = mod_->GetAttributeValues(session_, h, types);
      // A lost token ends the listing, since the remaining keys would fail too. After any other
      // error the key is still listed, by its handle and without label or public key.
      if (!v && goneErr(v.error())) return providerErr("listObjects", v.error());
      if (v) {
        // The values are used by their place in `types`: 0 is the ID, 1 the label and 3 the flag
        // for a login at each signature.
        if ((*v)[1]) c.obj.Label = base::ToString(*(*v)[1]);
        // A CK_BBOOL is one octet, and any value but CK_FALSE counts as true. When it is absent,
        // no extra login is made.
        if ((*v)[3] && !(*v)[3]->empty()) c.alwaysAuth = (*(*v)[3])[0] != CK_FALSE;
        if ((*v)[0] && !(*v)[0]->empty()) {
          c.obj.ID = hexLower(*(*v)[0]);
          if (auto it = certByID.find(c.obj.ID); it != certByID.end()) {
            c.obj.Certificate = it->second.cert;
            c.obj.PublicKey = it->second.pub;
          }
        }
      }
      // The certificate's key goes first; the public key object fills in when there is no
      // certificate or its key could not be read.
      if (c.obj.PublicKey.empty() && !c.obj.ID.empty()) {
        if (auto it = pubByID.find(c.obj.ID); it != pubByID.end()) c.obj.PublicKey = extractPublicKey(it->second);
      }
      // Without it, default signing options would give an EC or EdDSA key an RSA mechanism.
      c.obj.KeyParam = keyParamOf(c.obj.PublicKey);
      // As every keyring computes it, so one key has one fingerprint wherever it is kept.
      if (!c.obj.PublicKey.empty()) c.obj.Fingerprint = file::fingerprint(c.obj.PublicKey);
      // Done last, so that the made-up name takes no part in the pairing by ID. Handle 7 becomes
      // "handle-7", which gives a key without an ID something to be named by.
      if (c.obj.ID.empty()) c.obj.ID = base::Sprintf("handle-%d", uint64_t{h});
      fresh.push_back(std::move(c));
    }
    objects_ = std::move(fresh);
    return objectsView();
  }

  // Kept for reopening the token, with its PIN field emptied.
  Config cfg_;
  base::SecretString pin_;
  // Null after Close or dropLocked; session_ has a meaning only while this is set.
  std::shared_ptr<Module> mod_;
  CK_SESSION_HANDLE session_;
  bool loggedIn_;
  bool closed_ = false;
  TokenIdentity token_;
  // Not recursive: a method that holds it must call the Locked variants, not the public methods.
  std::mutex mu_;
  // Its handles belong to session_, so it is emptied whenever the token is let go for a reopening.
  std::vector<cachedObj> objects_;
};

// The token information is kept as read during the search; checkBeforeLogin takes the PIN flags
// from it.
struct tokenAt {
  CK_SLOT_ID slot = 0;
  CK_TOKEN_INFO info{};
  TokenIdentity id;
};

std::string describeTokens(const std::vector<tokenAt>& tokens) {
  std::vector<std::string> parts;
  for (const tokenAt& t : tokens) parts.push_back(base::Sprintf("%s in slot %d", tokenName(t.id), uint64_t{t.slot}));
  return parts.empty() ? std::string("none") : base::JoinStrings(parts, ", ");
}

// Picks by the first setting present, in this order: serial, label, the only token, slot number. A
// setting that finds nothing ends the search with an error and does not fall through to the next,
// so another token is not used unnoticed.
base::Result<tokenAt> findToken(const Module& mod, const Config& cfg) {
  auto slots = mod.GetSlotList(true);
  if (!slots) return base::Errorf("pkcs11: get slots: %w", slots.error());
  // Tokens not yet initialised (a module's spare slot) have no label or serial to tell.
  std::vector<tokenAt> tokens, blank;
  for (CK_SLOT_ID slot : *slots) {
    auto info = mod.GetTokenInfo(slot);
    // A slot that cannot be read is left out, so one faulty reader does not hide the tokens in the
    // others.
    if (!info) continue;
    tokenAt t;
    t.slot = slot;
    t.info = *info;
    t.id = TokenIdentity{uint64_t{slot}, cryptoki::TokenLabel(*info), serialOf(*info)};
    ((info->flags & CKF_TOKEN_INITIALIZED) ? tokens : blank).push_back(std::move(t));
  }
  auto notFound = [&](std::string what) -> base::Failure {
    return base::Fail(base::Error(base::Sprintf("pkcs11: %s (tokens present: %s)", what, describeTokens(tokens)),
                                  {base::ErrNotExist}));
  };
  if (!cfg.TokenSerial.empty()) {
    // The serial decides; a label that now names another token is that other token.
    for (const tokenAt& t : tokens) {
      if (t.id.Serial == cfg.TokenSerial) return t;
    }
    if (!cfg.TokenLabel.empty()) {
      return notFound(base::Sprintf("token %q with serial %s is not present; another token by that label is not "
                                    "used in its place (add the keyring again to use it)",
                                    cfg.TokenLabel, cfg.TokenSerial));
    }
    return notFound(base::Sprintf("token with serial %s is not present", cfg.TokenSerial));
  }
  if (!cfg.TokenLabel.empty()) {
    std::vector<tokenAt> same;
    for (const tokenAt& t : tokens) {
      if (t.id.Label == cfg.TokenLabel) same.push_back(t);
    }
    if (same.empty()) return notFound(base::Sprintf("token %q not found", cfg.TokenLabel));
    // Several tokens with one label are an error that names their serials, since taking the first
    // could send the PIN to the wrong token.
    if (same.size() > 1) {
      std::vector<std::string> serials;
      for (const tokenAt& t : same) serials.push_back(base::Sprintf("%s (slot %d)", t.id.Serial, uint64_t{t.slot}));
      return base::ErrorfIs(ErrNotConfigured, "pkcs11: %d tokens are labelled %q, serials %s: choose one with --slot",
                            same.size(), cfg.TokenLabel, base::JoinStrings(serials, ", "));
    }
    return same.front();
  }
  if (cfg.OnlyToken) {
    // Tokens not yet initialised are not counted, so one ready token beside a spare slot is still
    // the only one.
    if (tokens.size() == 1) return tokens.front();
    if (tokens.empty()) return notFound("no token present");
    return base::ErrorfIs(ErrNotConfigured, "pkcs11: %d tokens present (%s): choose one with --token-label or --slot",
                          tokens.size(), describeTokens(tokens));
  }
  // Naming a slot is the one way to reach a token that is not initialised; the ready ones are
  // looked through first.
  for (const auto* list : {&tokens, &blank}) {
    for (const tokenAt& t : *list) {
      if (uint64_t{t.slot} == cfg.SlotID) return t;
    }
  }
  return notFound(base::Sprintf("no token in slot %d", cfg.SlotID));
}

// The token's PIN state, read before any login: a locked PIN is never tried,
// the last try is never spent on a stored PIN, and a low count is said.
base::Status checkBeforeLogin(const Config& cfg, const tokenAt& t, bool havePIN) {
  // The checks run from the hardest stop to the mildest, and each returns before a login is made.
  // A locked token is therefore reported as locked even if a refusal is also on record.
  const CK_FLAGS f = t.info.flags;
  const std::string name = tokenName(t.id);
  if (!havePIN) {
    // A token that asks for no login may be used without a PIN; openSession then skips the login.
    if ((f & CKF_LOGIN_REQUIRED) == 0) return {};
    return base::ErrorfIs(ErrNotAuthenticated,
                          "pkcs11: token %s needs a PIN and this keyring has none: give it with \"tolvane keyring add "
                          "--type pkcs11 ... --password-stdin --yes\" (or TOLVANE_PASSWORD)",
                          name);
  }
  if (f & CKF_USER_PIN_LOCKED) {
    return base::ErrorfIs(ErrNotAuthenticated,
                          "pkcs11: token %s: its user PIN is locked; no login was tried (the token's security "
                          "officer can set a new PIN)",
                          name);
  }
  if (!cfg.PINRefused.empty()) {
    return base::ErrorfIs(ErrNotAuthenticated,
                          "pkcs11: token %s refused this keyring's PIN before (%s); it is not tried again: give the "
                          "right one with \"tolvane keyring add --type pkcs11 ... --password-stdin --yes\"",
                          name, cfg.PINRefused);
  }
  if ((f & CKF_USER_PIN_FINAL_TRY) && !cfg.AllowFinalTry) {
    return base::ErrorfIs(ErrNotAuthenticated,
                          "pkcs11: token %s has one PIN try left; a stored PIN does not spend it: give the PIN with "
                          "\"tolvane keyring add --type pkcs11 ... --password-stdin --yes\"",
                          name);
  }
  // The final-try flag gets this far only with AllowFinalTry set, so the person who typed the PIN
  // is warned before the last try is spent.
  if (f & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY)) {
    const std::string text = base::Sprintf("token %s: wrong PINs were given; few tries are left before it locks", name);
    if (cfg.Warn) {
      cfg.Warn(text);
    } else {
      warnDefault(text);
    }
  }
  return {};
}

// Goes from path check to module, token, PIN state, session and login, each step resting on the
// one before. Failures up to the opening of the session need no clean-up beyond dropping `mod`; a
// failed login must close the session as well.
base::Result<Session> openSession(const Config& cfg, const base::SecretString& pin) {
  // The module runs in this process with the PIN at hand: only from a place
  // nobody else may change. The file checked is the file loaded (a link is
  // followed once, here).
  std::string load = cfg.LibraryPath;
  // A path with no file goes on to Module::Open unchanged, so that the ordinary load error is
  // given instead of a refusal.
  if (base::PathExists(cfg.LibraryPath)) {
    auto real = config::checkLoadable(cfg.LibraryPath);
    if (!real) {
      return base::Fail(base::Error(base::Sprintf("pkcs11: refusing to load %s: %v", cfg.LibraryPath, real.error()),
                                    {real.error(), ErrNotConfigured}));
    }
    load = std::move(*real);
  }
  auto mod = Module::Open(load);
  if (!mod) {
    // A file that loads but is no PKCS#11 module is a matter of configuration. Other errors keep
    // the kind that Module::Open gave them.
    if (mod.error().Is(cryptoki::ErrNotAModule)) {
      return base::Fail(base::Error(mod.error().Message(), {mod.error(), ErrNotConfigured}));
    }
    return base::Fail(mod.error());
  }
  // From here on, dropping `mod` releases the module (the last user finalises it).
  auto tok = findToken(**mod, cfg);
  if (!tok) return base::Fail(tok.error());
  const bool login = !pin.empty();
  if (auto st = checkBeforeLogin(cfg, *tok, login); !st) return base::Fail(st.error());
  // Without CKF_RW_SESSION the session is read-only, which is enough for finding keys and signing.
  auto session = (*mod)->OpenSession(tok->slot, CKF_SERIAL_SESSION);
  if (!session) return base::Errorf("pkcs11: open session: %w", session.error());
  if (login) {
    if (auto st = (*mod)->Login(*session, CKU_USER, pin.view()); !st) {
      (void)(*mod)->CloseSession(*session);
      base::Error cause = st.error();
      // A login that failed for another reason is passed on without a note, so the same PIN may be
      // tried again later.
      if (auto rv = cryptoki::ReturnValueOf(cause); rv && pinRefused(*rv)) {
        // Remembered, so that no later command spends another try on it.
        if (cfg.OnPINRefused) cfg.OnPINRefused(refusalNote(*rv));
        // Also the keyring's own value, so that callers class it as an authentication failure.
        cause = base::Error(cause.Message(), {cause, ErrNotAuthenticated});
      }
      return base::Errorf("pkcs11: login: %w", cause);
    }
  }
  Session s;
  // The share of the module moves into the session here; from now on whoever holds the Session
  // keeps the library loaded.
  s.mod = std::move(*mod);
  s.handle = *session;
  s.loggedIn = login;
  s.token = tok->id;
  return s;
}

}  // namespace

base::Result<std::string> ResolveModulePath(const std::string& library) {
  auto real = [](const std::string& p) -> base::Result<std::string> {
    // realpath writes up to PATH_MAX octets when given a buffer, so the array must not be smaller.
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf) == nullptr) {
      // ENOTDIR means that a part of the path is a file, so the module cannot be there either.
      // Other errors, such as a folder that may not be read, are not reported as missing.
      if (errno == ENOENT || errno == ENOTDIR) {
        return base::Fail(base::Error(base::Sprintf("pkcs11: module %s not found", p), {base::ErrNotExist}));
      }
      return base::Fail(base::PathErr("realpath", p, errno));
    }
    return std::string(buf);
  };
  // A name with a slash is not searched for, the same rule as dlopen's.
  if (library.find('/') != std::string::npos) return real(library);
  std::vector<std::string> dirs;
  for (const std::string& d : base::Split(base::Getenv("LD_LIBRARY_PATH"), ":")) {
    // Empty and relative entries are left out, as they would depend on the working folder: of
    // "/opt/a::lib" only "/opt/a" stays.
    if (!d.empty() && d[0] == '/') dirs.push_back(d);
  }
  // The folder the C library came from is the system's own (multiarch) one.
  Dl_info info{};
  // dladdr names the library that contains dlopen. If that is /lib/x86_64-linux-gnu/libc.so.6, the
  // folder /lib/x86_64-linux-gnu is searched before the general ones below.
  if (::dladdr(reinterpret_cast<void*>(&::dlopen), &info) != 0 && info.dli_fname != nullptr) {
    dirs.push_back(base::DirName(info.dli_fname));
  }
  for (const char* d : {"/usr/local/lib", "/lib", "/usr/lib"}) dirs.push_back(d);
  for (const std::string& d : dirs) {
    const std::string p = base::JoinPath(d, library);
    // The first folder that has the name decides. If resolving it then fails, that error is
    // returned and later folders are not tried.
    if (base::PathExists(p)) return real(p);
  }
  return base::Fail(base::Error(base::Sprintf("pkcs11: module %s not found on the loader's search path (%s): give "
                                              "its full path",
                                              library, base::JoinStrings(dirs, ":")),
                                {base::ErrNotExist}));
}

base::Result<std::unique_ptr<keyring::Provider>> New(const Config& cfg, TokenIdentity* token) {
  const base::Time start = base::Now();
  base::SecretString pin(cfg.PIN);
  auto session = openSession(cfg, pin);
  // Starts as a failure only to have a value; both branches below replace it, and the trace then
  // sees the final result.
  base::Result<std::unique_ptr<keyring::Provider>> p = base::Fail(base::Error("pkcs11: not opened"));
  if (session) {
    // Written on success only, so after a failure the caller's value is as it was before.
    if (token != nullptr) *token = session->token;
    // The Provider copies the configuration and empties the PIN in its copy, while `pin` and the
    // session move in. From here its destructor ends the session and releases the module.
    p = std::unique_ptr<keyring::Provider>(new Provider(cfg, std::move(pin), std::move(*session)));
  } else {
    p = base::Fail(session.error());
  }
  // The PIN itself never reaches the trace; only whether one was given.
  trace::Log("keyring", "pkcs11:open",
             trace::Args("library", cfg.LibraryPath, "slotId", cfg.SlotID, "tokenLabel", cfg.TokenLabel, "tokenSerial",
                         cfg.TokenSerial, "pin", cfg.PIN.empty() ? std::string() : std::string("[REDACTED]")),
             nullptr, base::Now() - start, p ? std::nullopt : std::optional<base::Error>(p.error()));
  return p;
}

}  // namespace tolvane::keyring::pkcs11
