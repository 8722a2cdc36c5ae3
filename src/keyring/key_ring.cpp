/*
 * Puts logging around a key provider. Listing, lookup, signing, verifying, decrypting and deriving
 * each write a debug line, call the provider, log an error if it fails and return its result
 * unchanged. Generating, importing, deleting, closing and asking for capabilities go straight
 * through without a log line. The only state is the shared provider and the logger; no method
 * tests the provider for null, so it must be set at construction.
 */
#include <string>

#include "base/json.h"
#include "keyring/keyring.h"

namespace tolvane::keyring {

namespace {

// Puts the reference on one line so it fits a log field. Empty parts are left out, so a reference
// with only an ID shows just that.
std::string refText(const CryptokiObjectRef& ref) { return base::EncodeJSON(ref.ToJSON(), {.Indent = false}); }

}  // namespace

// Shared ownership keeps the provider alive as long as this object exists, even if the caller
// drops its own pointer.
KeyRing::KeyRing(std::shared_ptr<keyring::Provider> provider, base::Logger logger)
    : provider_(std::move(provider)), logger_(logger) {}

KeyRing NewKeyRing(std::shared_ptr<Provider> provider, base::Logger logger) {
  return KeyRing(std::move(provider), logger);
}

// The one logged call that also reports success, because the count is useful when an expected
// object is missing.
base::Result<std::vector<CryptokiObject>> KeyRing::ListObjects(const base::Context& ctx) const {
  const std::string name = provider_->Name();
  logger_.Debug("listing objects", {{"provider", name}});
  auto r = provider_->ListObjects(ctx);
  if (!r) {
    logger_.Error("list objects failed", {{"provider", name}, {"error", r.error().Message()}});
  } else {
    logger_.Debug("listed objects", {{"provider", name}, {"count", std::to_string(r->size())}});
  }
  return r;
}

base::Result<CryptokiObject> KeyRing::GetObject(const base::Context& ctx, const CryptokiObjectRef& ref) const {
  const std::string name = provider_->Name();
  logger_.Debug("getting object", {{"provider", name}, {"ref", refText(ref)}});
  auto r = provider_->GetObject(ctx, ref);
  if (!r) logger_.Error("get object failed", {{"provider", name}, {"ref", refText(ref)}, {"error", r.error().Message()}});
  return r;
}

// The mechanism is logged in decimal, so CKM_ECDSA_SHA256, 0x1044 in the mechanism table, appears
// as 4164. The data to be signed is not logged, only the reference to the key.
base::Result<base::Bytes> KeyRing::Sign(const base::Context& ctx, const CryptokiObjectRef& ref, base::ByteSpan data,
                                        const SignOpts& opts) const {
  const std::string name = provider_->Name();
  logger_.Debug("signing", {{"provider", name}, {"ref", refText(ref)}, {"mechanism", std::to_string(opts.Mechanism)}});
  auto r = provider_->Sign(ctx, ref, data, opts);
  if (!r) logger_.Error("sign failed", {{"provider", name}, {"ref", refText(ref)}, {"error", r.error().Message()}});
  return r;
}

// A Status has no separate yes or no, so a signature that does not match can only come back as a
// failure, and it is then logged as an error.
base::Status KeyRing::Verify(const base::Context& ctx, const CryptokiObjectRef& ref, base::ByteSpan data,
                             base::ByteSpan signature, const SignOpts& opts) const {
  const std::string name = provider_->Name();
  logger_.Debug("verifying", {{"provider", name}, {"ref", refText(ref)}, {"mechanism", std::to_string(opts.Mechanism)}});
  auto r = provider_->Verify(ctx, ref, data, signature, opts);
  if (!r) logger_.Error("verify failed", {{"provider", name}, {"ref", refText(ref)}, {"error", r.error().Message()}});
  return r;
}

// Neither the ciphertext nor the decrypted bytes go into the log, and the same should hold for
// anything added here.
base::Result<base::Bytes> KeyRing::Decrypt(const base::Context& ctx, const CryptokiObjectRef& ref,
                                           base::ByteSpan ciphertext, const DecryptOpts& opts) const {
  const std::string name = provider_->Name();
  logger_.Debug("decrypting", {{"provider", name}, {"ref", refText(ref)}, {"mechanism", std::to_string(opts.Mechanism)}});
  auto r = provider_->Decrypt(ctx, ref, ciphertext, opts);
  if (!r) logger_.Error("decrypt failed", {{"provider", name}, {"ref", refText(ref)}, {"error", r.error().Message()}});
  return r;
}

// Logs which key and mechanism were used, but not the peer key or the derived bytes.
base::Result<base::Bytes> KeyRing::DeriveKey(const base::Context& ctx, const CryptokiObjectRef& ref,
                                             const crypto::PublicKey& peer, const DeriveOpts& opts) const {
  const std::string name = provider_->Name();
  logger_.Debug("deriving key",
                {{"provider", name}, {"ref", refText(ref)}, {"mechanism", std::to_string(opts.Mechanism)}});
  auto r = provider_->DeriveKey(ctx, ref, peer, opts);
  if (!r) logger_.Error("derive key failed", {{"provider", name}, {"ref", refText(ref)}, {"error", r.error().Message()}});
  return r;
}

// The return type needs its namespace because inside the class the plain name means this method.
keyring::Capabilities KeyRing::Capabilities() const { return provider_->Capabilities(); }
// Closes the provider itself, so others that share the pointer are affected too.
base::Status KeyRing::Close() const { return provider_->Close(); }
// From here on errors reach the caller only, with no log entry.
base::Result<CryptokiObject> KeyRing::GenerateKey(const base::Context& ctx, const GenerateKeyOpts& opts) const {
  return provider_->GenerateKey(ctx, opts);
}
base::Result<CryptokiObject> KeyRing::ImportKey(const base::Context& ctx, const ImportKeyOpts& opts) const {
  return provider_->ImportKey(ctx, opts);
}
base::Status KeyRing::DeleteObject(const base::Context& ctx, const CryptokiObjectRef& ref) const {
  return provider_->DeleteObject(ctx, ref);
}

}  // namespace tolvane::keyring
