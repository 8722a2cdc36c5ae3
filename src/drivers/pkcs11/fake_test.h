// An in-memory keyring for the driver's unit tests: it lists what the test put
// in it, records what it was asked, and signs through a test-given function.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "drivers/pkcs11/internal.h"
#include "support/testkeys.h"

namespace tolvane::drivers::pkcs11 {

// The public fields are the test's controls and the last* fields are its record of the latest
// call. mu guards that record and the reads of objects; caps, signFn, listErr and the other
// controls are read without it, so set them before a second thread calls in.
class FakeProvider final : public keyring::Provider {
 public:
  using SignFn = std::function<base::Result<base::Bytes>(base::ByteSpan data, const keyring::SignOpts&)>;

  // Filled directly by the test. GetObject returns the first match in this order and ListObjects
  // returns the whole list, duplicates included.
  std::vector<keyring::CryptokiObject> objects;
  // Every mechanism the driver implements, unless a test narrows it.
  keyring::Capabilities caps = [] {
    // Runs once per instance, so a test that narrows caps leaves other providers untouched.
    keyring::Capabilities c;
    c.SigningMechanisms = {CKM_RSA_PKCS,           CKM_SHA1_RSA_PKCS,       CKM_SHA224_RSA_PKCS,
                           CKM_SHA256_RSA_PKCS,    CKM_SHA384_RSA_PKCS,     CKM_SHA512_RSA_PKCS,
                           CKM_RSA_PKCS_PSS,       CKM_SHA256_RSA_PKCS_PSS, CKM_SHA384_RSA_PKCS_PSS,
                           CKM_SHA512_RSA_PKCS_PSS, CKM_ECDSA,              CKM_ECDSA_SHA1,
                           CKM_ECDSA_SHA224,       CKM_ECDSA_SHA256,        CKM_ECDSA_SHA384,
                           CKM_ECDSA_SHA512,       CKM_EDDSA,               CKM_ML_DSA,
                           CKM_SLH_DSA};
    c.DecryptionMechanisms = {CKM_RSA_PKCS, CKM_RSA_PKCS_OAEP};
    return c;
  }();
  std::string name = "file";
  // Empty by default, in which case Sign returns the fixed bytes "sig".
  SignFn signFn;
  // Slept through before each listing; zero means no sleep.
  std::chrono::milliseconds listDelay{0};
  // When set, every listing fails with it, whatever objects holds.
  std::optional<base::Error> listErr;
  // What Decrypt returns for any ciphertext.
  base::Bytes plaintext = base::ToBytes("plain");

  // What the last Sign, Verify or Decrypt received.
  std::mutex mu;
  // Shared by Sign, Verify and Decrypt, so a later call of any of them overwrites it.
  keyring::CryptokiObjectRef lastRef;
  // lastData is the signed or verified data, or the ciphertext. lastSig is written by Verify alone
  // and keeps its old value across a Sign.
  base::Bytes lastData, lastSig;
  keyring::SignOpts lastOpts;
  keyring::DecryptOpts lastDecrypt;
  // Atomic because ListObjects raises it before taking mu.
  std::atomic<int> lists{0};

  keyring::Capabilities Capabilities() override { return caps; }
  base::Status Close() override { return {}; }
  base::Result<base::Bytes> Decrypt(const base::Context&, const keyring::CryptokiObjectRef& ref, base::ByteSpan ct,
                                    const keyring::DecryptOpts& o) override {
    std::lock_guard g(mu);
    lastRef = ref;
    // Copied because ct is only a view of the caller's bytes, which may be gone when the test
    // looks.
    lastData.assign(ct.begin(), ct.end());
    lastDecrypt = o;
    return plaintext;
  }
  base::Status DeleteObject(const base::Context&, const keyring::CryptokiObjectRef&) override {
    return base::Fail(keyring::ErrUnsupported);
  }
  base::Result<base::Bytes> DeriveKey(const base::Context&, const keyring::CryptokiObjectRef&,
                                      const crypto::PublicKey&, const keyring::DeriveOpts&) override {
    return base::Fail(keyring::ErrUnsupported);
  }
  base::Result<keyring::CryptokiObject> GenerateKey(const base::Context&, const keyring::GenerateKeyOpts&) override {
    return base::Fail(keyring::ErrUnsupported);
  }
  base::Result<keyring::CryptokiObject> GetObject(const base::Context&, const keyring::CryptokiObjectRef& ref) override {
    std::lock_guard g(mu);
    for (const auto& o : objects) {
      // An empty field in ref is a wildcard: ID "k1" with no label matches on the ID alone, and a
      // ref with both empty matches the first object.
      if ((ref.ID.empty() || ref.ID == o.ID) && (ref.Label.empty() || ref.Label == o.Label)) return o;
    }
    return base::Fail(keyring::ErrKeyNotFound);
  }
  base::Result<keyring::CryptokiObject> ImportKey(const base::Context&, const keyring::ImportKeyOpts&) override {
    return base::Fail(keyring::ErrUnsupported);
  }
  base::Result<std::vector<keyring::CryptokiObject>> ListObjects(const base::Context&) override {
    // Counted first, so failed and delayed listings count too.
    lists++;
    // The sleep comes before the lock, so a slow listing does not hold up a concurrent Sign or
    // Verify.
    if (listDelay.count() > 0) std::this_thread::sleep_for(listDelay);
    if (listErr) return base::Fail(*listErr);
    std::lock_guard g(mu);
    return objects;
  }
  std::string Name() override { return name; }
  base::Result<base::Bytes> Sign(const base::Context&, const keyring::CryptokiObjectRef& ref, base::ByteSpan data,
                                 const keyring::SignOpts& o) override {
    {
      // The inner block releases mu before signFn runs. std::mutex is not recursive, so a signFn
      // that locks mu to read the record would otherwise deadlock.
      std::lock_guard g(mu);
      lastRef = ref;
      lastData.assign(data.begin(), data.end());
      lastOpts = o;
    }
    if (signFn) return signFn(data, o);
    return base::ToBytes("sig");
  }
  bool Supports(const keyring::Feature&) override { return false; }
  base::Status Verify(const base::Context&, const keyring::CryptokiObjectRef& ref, base::ByteSpan data,
                      base::ByteSpan sig, const keyring::SignOpts& o) override {
    std::lock_guard g(mu);
    lastRef = ref;
    lastData.assign(data.begin(), data.end());
    lastSig.assign(sig.begin(), sig.end());
    lastOpts = o;
    // Any signature is accepted; a test checks what was passed through lastData and lastSig.
    return {};
  }
};

// A keyring object with a fresh key of `kind` (testkeys' names; "" for none),
// optionally with a self-signed certificate.
inline keyring::CryptokiObject makeObject(const std::string& id, const std::string& label, std::string_view kind,
                                          bool withCert = false) {
  keyring::CryptokiObject o;
  o.ID = id;
  o.Label = label;
  o.Type = std::string(keyring::ObjectTypeKeyPair);
  o.Usage.Signing = true;
  // With an empty kind there is no key to certify, so withCert has no effect.
  if (!kind.empty()) {
    crypto::PKeyPtr k = testing::GenerateKey(kind);
    o.PublicKey = crypto::PublicKey::FromEVP(k.get());
    // release() gives up the first owner's claim, so X509_free runs only through the
    // CertificatePtr.
    if (withCert) o.Certificate = keyring::CertificatePtr(testing::MakeCert(k.get()).release(), X509_free);
  }
  return o;
}

}  // namespace tolvane::drivers::pkcs11
