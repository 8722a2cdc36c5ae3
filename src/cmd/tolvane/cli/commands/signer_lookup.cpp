/*
 * Finds the keyring key behind a signature by listing the keyring's public keys, computing an
 * OpenPGP key ID for each and trying the keys with the issuer's ID first. The ID only sets the
 * order; a signature counts as verified when the cryptographic check succeeds. In
 * verifyOpenPGPSignatures a signature that doesn't hold is reported in the result with a success
 * status, while a keyring or key that can't be had is an error status. The two optional-returning
 * lookups report such trouble as "none" instead.
 */
#include "cmd/tolvane/cli/commands/signer_lookup.h"

#include <cstdlib>

#include "base/format.h"
#include "base/strings.h"
#include "cmd/tolvane/cli/commands/signcmds.h"
#include "cmd/tolvane/cli/picklists.h"
#include "crypto/x509.h"
#include "signing/openpgp/openpgp.h"

namespace tolvane::cli {

namespace {

// A version 4 key ID is derived from a hash that covers the creation time as well as the key. The
// fixed KeyEpoch therefore gives a stable ID, but one that differs from the ID of the same key
// published with another time. Returns 0, meaning no ID, when the key can't be encoded.
uint64_t keyIDOf(const crypto::PublicKey& pub) {
  auto body = signing::openpgp::MarshalPublicKeyBody(pub, signing::openpgp::KeyEpoch);
  return body ? signing::openpgp::V4KeyID(body->Body) : 0;
}

// Pads to 16 upper-case digits, so 0x1A becomes 000000000000001A.
std::string keyIDText(uint64_t id) { return base::Sprintf("%016X", id); }

}  // namespace

std::string signerLabel(const keyring::CryptokiObject& obj) {
  if (!obj.Label.empty()) return obj.Label;
  if (obj.Certificate) return crypto::SubjectCommonName(obj.Certificate.get());
  return obj.ID;
}

base::Result<std::vector<openPGPCandidate>> openPGPCandidates(CliRun& run, const std::string& name) {
  auto opened = providerByName(run, name);
  if (!opened) return base::Errorf("open keyring: %w", opened.error());
  // Closes the provider on every return below, including the error paths.
  scopedProvider sp(std::move(*opened));
  keyring::KeyRing kr = keyring::NewKeyRing(sp.p, base::Logger());
  auto objs = kr.ListObjects(base::Context::Background());
  if (!objs) return base::Fail(objs.error());
  std::vector<openPGPCandidate> out;
  for (auto& o : *objs) {
    crypto::PublicKey pub = objectPublicKey(o);
    if (pub.empty()) {
      // A listing may leave the key out; the object itself has it.
      keyring::CryptokiObjectRef ref;
      ref.ID = o.ID;
      // A failed lookup is not an error; the object simply stays without a key and is skipped
      // below.
      if (auto full = kr.GetObject(base::Context::Background(), ref)) {
        pub = objectPublicKey(*full);
        // Takes over the whole object, so that its label and certificate belong to the entry whose
        // key is used.
        if (!pub.empty()) o = std::move(*full);
      }
    }
    if (pub.empty()) continue;
    openPGPCandidate c;
    // Must come before pub is moved into the candidate.
    c.KeyID = keyIDOf(pub);
    c.Public = std::move(pub);
    c.Object = std::move(o);
    out.push_back(std::move(c));
  }
  // A successful result is therefore never empty, and callers can tell this case by
  // ErrKeyNotFound.
  if (out.empty()) return base::Fail(base::Error("no keys found in keyring", {keyring::ErrKeyNotFound}));
  return out;
}

// The pointers refer into `keys`, which must outlive the result and not be resized. With IDs A, B,
// C and issuer B the order is B, A, C. An issuer of 0 matches no key, so all come back in keyring
// order if `others` is set and none otherwise.
std::vector<const openPGPCandidate*> candidatesFor(const std::vector<openPGPCandidate>& keys, uint64_t issuer,
                                                   bool others) {
  std::vector<const openPGPCandidate*> out;
  for (const auto& k : keys) {
    if (issuer != 0 && k.KeyID == issuer) out.push_back(&k);
  }
  if (!others) return out;
  for (const auto& k : keys) {
    if (issuer == 0 || k.KeyID != issuer) out.push_back(&k);
  }
  return out;
}

base::Status verifyOpenPGPSignatures(CliRun& run, base::ByteSpan data, base::ByteSpan packets,
                                     signing::VerifyResult& r) {
  const SignOptions& so = signOpts(run);
  auto sigs = signing::openpgp::SignaturePackets(packets);
  if (!sigs) {
    r.Error = sigs.error().Message();
    if (sigs.error().Is(signing::openpgp::ErrInlineMessage)) r.Cause = signing::ErrUnsupportedInput;
    return {};
  }
  if (so.verifyKeyring.empty()) {
    return base::Fail(std::string("--keyring (and --key) is required to verify an OpenPGP detached signature"));
  }
  signing::openpgp::DetachedData dd(data);
  if (!so.verifyKey.empty()) {
    // One signer asked about: one of the file's signatures is that key's.
    auto obj = loadVerifyKey(run);
    if (!obj) return base::Fail(obj.error());
    crypto::PublicKey pub = objectPublicKey(*obj);
    if (pub.empty()) return base::Fail(std::string("selected key has no public key to verify against"));
    const uint64_t id = keyIDOf(pub);
    // ownErr is the failure of a signature that names this very key, which tells the user more
    // than the failure of somebody else's signature. firstErr is the fallback.
    std::optional<std::string> firstErr, ownErr;
    for (base::ByteSpan sig : *sigs) {
      auto st = dd.Verify(sig, pub);
      if (st) {
        r.Valid = true;
        r.Signer = signerLabel(*obj);
        return {};
      }
      if (!firstErr) firstErr = st.error().Message();
      if (!ownErr && id != 0 && signing::openpgp::SignatureIssuer(sig) == id) ownErr = st.error().Message();
    }
    r.Error = ownErr ? *ownErr : *firstErr;
    // With three signatures, none naming the key, the text becomes "none of the 3 signatures is by
    // the key: " and the first error.
    if (sigs->size() > 1 && !ownErr) r.Error = base::Sprintf("none of the %d signatures is by the key: %s", sigs->size(), r.Error);
    return {};
  }
  auto keys = openPGPCandidates(run, so.verifyKeyring);
  if (!keys) return base::Fail(keys.error());
  std::vector<std::string> signers;
  for (size_t i = 0; i < sigs->size(); ++i) {
    const base::ByteSpan sig = (*sigs)[i];
    const uint64_t issuer = signing::openpgp::SignatureIssuer(sig);
    std::optional<std::string> named;
    const openPGPCandidate* by = nullptr;
    // Keys with other IDs are tried too, since the signer's ID may stem from another creation
    // time.
    for (const openPGPCandidate* k : candidatesFor(*keys, issuer, true)) {
      auto st = dd.Verify(sig, k->Public);
      if (st) {
        by = k;
        break;
      }
      // The key the signature names explains a failure best.
      if (!named && issuer != 0 && k->KeyID == issuer) named = st.error().Message();
    }
    // One signature without a matching key ends the whole check: Valid is not set and the signers
    // found so far are dropped. For the second of three the message starts with "signature 2 of 3:
    // ".
    if (!by) {
      std::string which = sigs->size() > 1 ? base::Sprintf("signature %d of %d: ", i + 1, sigs->size()) : "";
      r.Error = named ? which + *named
                      : which + base::Sprintf("no key of keyring %q made it (issuer key ID %s)", so.verifyKeyring,
                                               issuer ? keyIDText(issuer) : std::string("not named"));
      return {};
    }
    signers.push_back(signerLabel(by->Object));
  }
  r.Valid = true;
  r.Signer = base::JoinStrings(signers, ", ");
  return {};
}

std::optional<std::vector<openPGPCandidate>> signerCandidates(CliRun& run, const signing::Registry& reg,
                                                              const std::string& path, const signing::Format& format) {
  signing::InspectOpts io;
  io.Format = format;
  auto ins = reg.Inspect(base::Context::Background(), path, io);
  if (!ins || !checksAgainstSignerKey(ins->Format)) return std::nullopt;
  uint64_t named = 0;
  if (auto it = ins->Details.find("signerKeyID"); it != ins->Details.end() && it->second.is_string()) {
    // Text that doesn't start with a hex number gives 0, which candidatesFor treats as no issuer
    // named.
    named = std::strtoull(it->second.get<std::string>().c_str(), nullptr, 16);
  }
  auto keys = openPGPCandidates(run, signOpts(run).verifyKeyring);
  if (!keys) return std::nullopt;
  std::vector<openPGPCandidate> out;
  // Copies each candidate, because the pointers lead into the local `keys`, which is gone after
  // the return.
  for (const openPGPCandidate* k : candidatesFor(*keys, named, true)) out.push_back(*k);
  return out;
}

// With nothing to search for, returns before opening the keyring. The certificate pass covers all
// keys before the public key pass starts, so a certificate match late in the keyring wins over an
// earlier entry that merely shares the public key.
std::optional<keyring::CryptokiObject> keyringSignerOf(CliRun& run, const std::string& fingerprint,
                                                       const crypto::PublicKey& signerPub) {
  if (fingerprint.empty() && signerPub.empty()) return std::nullopt;
  auto keys = openPGPCandidates(run, signOpts(run).verifyKeyring);
  if (!keys) return std::nullopt;
  for (auto& k : *keys) {
    if (!fingerprint.empty() && k.Object.Certificate && crypto::CertFingerprint(k.Object.Certificate.get()) == fingerprint) {
      return std::move(k.Object);
    }
  }
  for (auto& k : *keys) {
    if (!signerPub.empty() && k.Public.Equal(signerPub)) return std::move(k.Object);
  }
  return std::nullopt;
}

}  // namespace tolvane::cli
