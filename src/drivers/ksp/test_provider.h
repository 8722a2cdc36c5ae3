// A keyring provider for the package's tests: objects made with OpenSSL, canned
// answers, and a record of what each operation was asked.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "crypto/x509.h"
#include "keyring/keyring.h"
#include "support/testkeys.h"

namespace tolvane::drivers::ksp::testprovider {

// An object with a fresh key of `kind` (see testing::GenerateKey), with or
// without a self-issued certificate, signing allowed or not.
inline keyring::CryptokiObject ObjectWith(const std::string& id, std::string_view kind, bool withCert, bool signing) {
  keyring::CryptokiObject o;
  // The texts are derived from the id, so a test can tell which object and which field it got: id
  // "a" gives "label-a" and "param-a".
  o.ID = id;
  o.Label = "label-" + id;
  o.Type = "keypair";
  o.KeyParam = "param-" + id;
  o.Usage.Signing = signing;
  // Exactly one of the two usages is set, so signing=false means a key for encipherment.
  o.Usage.Encipherment = !signing;
  auto key = testing::GenerateKey(kind);
  o.PublicKey = crypto::PublicKey::FromEVP(key.get());
  if (withCert) {
    testing::CertOptions co;
    co.CommonName = id;
    // release() hands the certificate over to the new pointer, which frees it with X509_free; with
    // get() it would have two owners.
    o.Certificate = keyring::CertificatePtr(testing::MakeCert(key.get(), co).release(), X509_free);
  }
  return o;
}

// Sign, Decrypt and DeriveKey share one pattern: under the lock they record the request, then
// return the matching error if one is set, else the canned answer. No cryptography takes place,
// and the input bytes are not recorded. The fields are public and unguarded for tests, so set or
// read them directly only while no other thread is inside a call.
class FakeProvider : public keyring::Provider {
 public:
  std::vector<keyring::CryptokiObject> objects;
  // A set error makes its operation fail on each call until the test resets it.
  std::optional<base::Error> listErr, signErr, decryptErr, deriveErr;
  // The answers differ in content, so a result that came from the wrong operation shows up.
  base::Bytes signAnswer{1, 2, 3}, decryptAnswer{4}, deriveAnswer{5};

  // Written before the error is looked at, so a failing call is recorded as well. lastRef is
  // shared by Sign, Decrypt and DeriveKey and holds the latest of them.
  keyring::CryptokiObjectRef lastRef;
  keyring::SignOpts lastSign;
  keyring::DecryptOpts lastDecrypt;
  keyring::DeriveOpts lastDerive;
  crypto::PublicKey lastPeer;
  // Filled by Sign alone, from the caller information in its context.
  std::optional<keyring::CallerInfo> lastCaller;
  // Calls that end in a set error are counted too.
  int lists = 0, decrypts = 0, closes = 0;
  // Runs at the start of Sign, outside the provider's lock.
  std::function<void()> signHook;

  // Reads the count under the lock, for tests where Close may run on another thread.
  int Closes() {
    std::lock_guard l(mu_);
    return closes;
  }

  keyring::Capabilities Capabilities() override { return {}; }
  base::Status Close() override {
    std::lock_guard l(mu_);
    ++closes;
    return {};
  }
  base::Result<base::Bytes> Decrypt(const base::Context&, const keyring::CryptokiObjectRef& ref, base::ByteSpan,
                                    const keyring::DecryptOpts& opts) override {
    std::lock_guard l(mu_);
    ++decrypts;
    lastRef = ref;
    lastDecrypt = opts;
    if (decryptErr) return base::Fail(*decryptErr);
    return decryptAnswer;
  }
  base::Status DeleteObject(const base::Context&, const keyring::CryptokiObjectRef&) override {
    return base::Fail(keyring::ErrUnsupported);
  }
  base::Result<base::Bytes> DeriveKey(const base::Context&, const keyring::CryptokiObjectRef& ref,
                                      const crypto::PublicKey& peer, const keyring::DeriveOpts& opts) override {
    std::lock_guard l(mu_);
    lastRef = ref;
    lastDerive = opts;
    lastPeer = peer;
    if (deriveErr) return base::Fail(*deriveErr);
    return deriveAnswer;
  }
  base::Result<keyring::CryptokiObject> GenerateKey(const base::Context&, const keyring::GenerateKeyOpts&) override {
    return base::Fail(keyring::ErrUnsupported);
  }
  base::Result<keyring::CryptokiObject> GetObject(const base::Context&, const keyring::CryptokiObjectRef& ref) override {
    std::lock_guard l(mu_);
    // Only the ID of the reference is compared, and the first match wins if two objects share one.
    // listErr has no effect here.
    for (const auto& o : objects) {
      if (o.ID == ref.ID) return o;
    }
    return base::Fail(keyring::NewProviderError("fake", "getObject", keyring::ErrKeyNotFound));
  }
  base::Result<keyring::CryptokiObject> ImportKey(const base::Context&, const keyring::ImportKeyOpts&) override {
    return base::Fail(keyring::ErrUnsupported);
  }
  base::Result<std::vector<keyring::CryptokiObject>> ListObjects(const base::Context&) override {
    std::lock_guard l(mu_);
    ++lists;
    if (listErr) return base::Fail(*listErr);
    return objects;
  }
  std::string Name() override { return "fake"; }
  base::Result<base::Bytes> Sign(const base::Context& ctx, const keyring::CryptokiObjectRef& ref, base::ByteSpan,
                                 const keyring::SignOpts& opts) override {
    // Called before the lock is taken, so a hook may block or call the provider again; the mutex
    // is not recursive, and such a call would otherwise deadlock.
    if (signHook) signHook();
    std::lock_guard l(mu_);
    lastCaller = keyring::CallerInfoFromContext(ctx);
    lastRef = ref;
    lastSign = opts;
    if (signErr) return base::Fail(*signErr);
    return signAnswer;
  }
  bool Supports(const keyring::Feature&) override { return false; }
  base::Status Verify(const base::Context&, const keyring::CryptokiObjectRef&, base::ByteSpan, base::ByteSpan,
                      const keyring::SignOpts&) override {
    return base::Fail(keyring::ErrUnsupported);
  }

 private:
  std::mutex mu_;
};

}  // namespace tolvane::drivers::ksp::testprovider
