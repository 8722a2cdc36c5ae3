// The PKCS#11 keyring: opening the token, listing its keys, signing, closing.
#include <map>
#include <mutex>

#include "base/file.h"
#include "base/format.h"
#include "base/timeutil.h"
#include "crypto/x509.h"
#include "keyring/pkcs11/internal.h"
#include "keyring/pkcs11/pkcs11.h"
#include "keyring/xverify/xverify.h"
#include "trace/trace.h"

namespace tolvane::keyring::pkcs11 {

namespace {

using cryptoki::Module;

constexpr std::string_view kName = "pkcs11";

base::Failure providerErr(std::string op, base::Error cause) {
  return base::Fail(NewProviderError(std::string(kName), std::move(op), std::move(cause)));
}

// Return values that mean the token refused the PIN itself.
bool pinRefused(CK_RV rv) {
  return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE || rv == CKR_PIN_EXPIRED ||
         rv == CKR_PIN_LOCKED;
}

struct cachedObj {
  CryptokiObject obj;
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
};

class Provider final : public keyring::Provider {
 public:
  Provider(std::shared_ptr<Module> mod, CK_SESSION_HANDLE session, bool loggedIn)
      : mod_(std::move(mod)), session_(session), loggedIn_(loggedIn) {}
  ~Provider() override { (void)Close(); }

  keyring::Capabilities Capabilities() override {
    keyring::Capabilities c;
    c.Sign = true;
    c.SigningMechanisms = {CKM_RSA_PKCS,     CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS,
                           CKM_SHA512_RSA_PKCS, CKM_ECDSA,        CKM_ECDSA_SHA256,
                           CKM_ECDSA_SHA384, CKM_ECDSA_SHA512,    CKM_EDDSA};
    return c;
  }

  base::Status Close() override {
    std::lock_guard lock(mu_);
    if (!mod_) return {};
    if (loggedIn_) (void)mod_->Logout(session_);
    (void)mod_->CloseSession(session_);
    mod_.reset();  // the last keyring on the module finalises and unloads it
    return {};
  }

  base::Result<base::Bytes> Decrypt(const base::Context&, const CryptokiObjectRef&, base::ByteSpan,
                                    const DecryptOpts&) override {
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
    auto i = resolveLocked(ref);
    if (!i) return base::Fail(i.error());
    return objects_[*i].obj;
  }

  base::Result<std::vector<CryptokiObject>> ListObjects(const base::Context&) override {
    std::lock_guard lock(mu_);
    return refreshLocked();
  }

  std::string Name() override { return std::string(kName); }

  base::Result<base::Bytes> Sign(const base::Context&, const CryptokiObjectRef& ref, base::ByteSpan data,
                                 const SignOpts& opts) override {
    const base::Time start = base::Now();
    std::lock_guard lock(mu_);
    std::string label;
    auto sig = signLocked(ref, data, opts, label);
    trace::Log("keyring", "pkcs11:sign", trace::Args("key", label, "mechanism", MechanismName(opts.Mechanism)),
               trace::Args("sigLen", sig ? sig->size() : size_t{0}), base::Now() - start,
               sig ? std::nullopt : std::optional<base::Error>(sig.error()));
    return sig;
  }

  bool Supports(const Feature&) override { return false; }

 private:
  base::Result<base::Bytes> signLocked(const CryptokiObjectRef& ref, base::ByteSpan data, const SignOpts& opts,
                                       std::string& label) {
    auto i = resolveLocked(ref);
    if (!i) return base::Fail(i.error());
    const cachedObj& key = objects_[*i];
    label = key.obj.Label;
    auto plan = signMechanism(opts, data);
    if (!plan) return providerErr("sign", plan.error());
    if (auto st = mod_->SignInit(session_, plan->Mechanism, key.handle); !st) return providerErr("signInit", st.error());
    auto sig = mod_->Sign(session_, plan->Data);
    if (!sig) return providerErr("sign", sig.error());
    if (plan->Mechanism == CKM_ECDSA) return ecdsaToDER(*sig);
    return sig;
  }

  base::Status usable() const {
    if (!mod_) return base::Fail("pkcs11: keyring is closed");
    return {};
  }

  base::Result<size_t> resolveLocked(const CryptokiObjectRef& ref) {
    if (auto st = usable(); !st) return providerErr("resolve", st.error());
    if (objects_.empty()) {
      if (auto r = refreshLocked(); !r) return base::Fail(r.error());
    }
    auto i = resolveIndex(objectsView(), ref);
    if (!i) return providerErr("resolve", ErrKeyNotFound);
    return *i;
  }

  std::vector<CryptokiObject> objectsView() const {
    std::vector<CryptokiObject> v;
    v.reserve(objects_.size());
    for (const cachedObj& c : objects_) v.push_back(c.obj);
    return v;
  }

  base::Result<std::vector<CK_OBJECT_HANDLE>> find(CK_OBJECT_CLASS cls) {
    CK_ATTRIBUTE tmpl{};
    tmpl.type = CKA_CLASS;
    tmpl.pValue = &cls;
    tmpl.ulValueLen = sizeof cls;
    return mod_->FindObjects(session_, std::span<CK_ATTRIBUTE>(&tmpl, 1), 32);
  }

  // One attribute in its own call; unreadable counts as empty.
  base::Bytes attr(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    const CK_ATTRIBUTE_TYPE types[] = {type};
    auto v = mod_->GetAttributeValues(session_, h, types);
    if (!v || !(*v)[0]) return {};
    return std::move(*(*v)[0]);
  }

  crypto::PublicKey extractPublicKey(CK_OBJECT_HANDLE h) {
    PublicKeyAttrs a;
    a.KeyType = attr(h, CKA_KEY_TYPE);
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

  struct certEntry {
    CertificatePtr cert;
    crypto::PublicKey pub;
  };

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
      if (!v || !(*v)[0] || (*v)[0]->empty() || !(*v)[1] || (*v)[1]->empty()) continue;
      auto x = crypto::ParseCertificate(*(*v)[1]);
      if (!x) continue;
      certEntry e;
      e.cert = CertificatePtr(x->release(), X509_free);
      // Every key kind, where OpenSSL's own reading stops short.
      if (auto parsed = xverify::ParseCertificate(*(*v)[1])) e.pub = parsed->PublicKey;
      if (e.pub.empty()) e.pub = crypto::CertPublicKey(e.cert.get());
      certByID[hexLower(*(*v)[0])] = std::move(e);
    }
    std::map<std::string, CK_OBJECT_HANDLE> pubByID;
    for (CK_OBJECT_HANDLE h : *pubs) {
      const CK_ATTRIBUTE_TYPE types[] = {CKA_ID};
      auto v = mod_->GetAttributeValues(session_, h, types);
      if (!v || !(*v)[0] || (*v)[0]->empty()) continue;
      pubByID[hexLower(*(*v)[0])] = h;
    }

    std::vector<cachedObj> fresh;
    fresh.reserve(privs->size());
    for (CK_OBJECT_HANDLE h : *privs) {
      cachedObj c;
      c.handle = h;
      c.obj.Type = std::string(ObjectTypeKeyPair);
      c.obj.Usage.Signing = true;
      const CK_ATTRIBUTE_TYPE types[] = {CKA_ID, CKA_LABEL, CKA_KEY_TYPE};
      if (auto v = mod_->GetAttributeValues(session_, h, types)) {
        if ((*v)[1]) c.obj.Label = base::ToString(*(*v)[1]);
        if ((*v)[0] && !(*v)[0]->empty()) {
          c.obj.ID = hexLower(*(*v)[0]);
          c.obj.Fingerprint = c.obj.ID;
          if (auto it = certByID.find(c.obj.ID); it != certByID.end()) {
            c.obj.Certificate = it->second.cert;
            c.obj.PublicKey = it->second.pub;
          }
        }
      }
      if (c.obj.PublicKey.empty() && !c.obj.ID.empty()) {
        if (auto it = pubByID.find(c.obj.ID); it != pubByID.end()) c.obj.PublicKey = extractPublicKey(it->second);
      }
      // Without it, default signing options would give an EC or EdDSA key an RSA mechanism.
      c.obj.KeyParam = keyParamOf(c.obj.PublicKey);
      if (c.obj.ID.empty()) c.obj.ID = base::Sprintf("handle-%d", uint64_t{h});
      fresh.push_back(std::move(c));
    }
    objects_ = std::move(fresh);
    return objectsView();
  }

  std::shared_ptr<Module> mod_;
  CK_SESSION_HANDLE session_;
  bool loggedIn_;
  std::mutex mu_;
  std::vector<cachedObj> objects_;
};

base::Result<CK_SLOT_ID> findSlot(const Module& mod, const Config& cfg) {
  if (cfg.TokenLabel.empty()) return static_cast<CK_SLOT_ID>(cfg.SlotID);
  auto slots = mod.GetSlotList(true);
  if (!slots) return base::Errorf("pkcs11: get slots: %w", slots.error());
  for (CK_SLOT_ID slot : *slots) {
    auto info = mod.GetTokenInfo(slot);
    if (!info) continue;
    if (cryptoki::TokenLabel(*info) == cfg.TokenLabel) return slot;
  }
  return base::ErrorfIs(base::ErrNotExist, "pkcs11: token %q not found", cfg.TokenLabel);
}

base::Result<std::unique_ptr<keyring::Provider>> open(const Config& cfg) {
  auto mod = Module::Open(cfg.LibraryPath);
  if (!mod) return base::Fail(mod.error());
  // From here on, dropping `mod` releases the module (the last user finalises it).
  auto slot = findSlot(**mod, cfg);
  if (!slot) return base::Fail(slot.error());
  auto session = (*mod)->OpenSession(*slot, CKF_SERIAL_SESSION);
  if (!session) return base::Errorf("pkcs11: open session: %w", session.error());
  const bool login = !cfg.PIN.empty();
  if (login) {
    if (auto st = (*mod)->Login(*session, CKU_USER, cfg.PIN); !st) {
      (void)(*mod)->CloseSession(*session);
      base::Error cause = st.error();
      if (auto rv = cryptoki::ReturnValueOf(cause); rv && pinRefused(*rv)) {
        // Also the keyring's own value, so that callers class it as an authentication failure.
        cause = base::Error(cause.Message(), {cause, ErrNotAuthenticated});
      }
      return base::Errorf("pkcs11: login: %w", cause);
    }
  }
  // The PIN is not kept: the login lasts as long as the session.
  return std::unique_ptr<keyring::Provider>(new Provider(std::move(*mod), *session, login));
}

}  // namespace

base::Result<std::unique_ptr<keyring::Provider>> New(const Config& cfg) {
  const base::Time start = base::Now();
  auto p = open(cfg);
  // The PIN itself never reaches the trace; only whether one was given.
  trace::Log("keyring", "pkcs11:open",
             trace::Args("library", cfg.LibraryPath, "slotId", cfg.SlotID, "tokenLabel", cfg.TokenLabel, "pin",
                         cfg.PIN.empty() ? std::string() : std::string("[REDACTED]")),
             nullptr, base::Now() - start, p ? std::nullopt : std::optional<base::Error>(p.error()));
  return p;
}

}  // namespace tolvane::keyring::pkcs11
