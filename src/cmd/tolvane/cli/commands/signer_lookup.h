// The keyring key that made an OpenPGP signature, found by the key ID the
// signature names, for verify without --key (detached files, RPM, Debian).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "cli/core/cli.h"
#include "crypto/pubkey.h"
#include "keyring/keyring.h"
#include "signing/signing.h"

namespace tolvane::cli {

// A key of a keyring that can check OpenPGP signatures.
struct openPGPCandidate {
  keyring::CryptokiObject Object;
  crypto::PublicKey Public;
  uint64_t KeyID = 0;  // its OpenPGP key ID at the fixed key creation time; 0: none
};

// How a signer found in a keyring is named: its label, else its certificate's
// common name, else its ID.
std::string signerLabel(const keyring::CryptokiObject& obj);

// The keys of the keyring `name` that have a public key, in the keyring's order.
[[nodiscard]] base::Result<std::vector<openPGPCandidate>> openPGPCandidates(CliRun& run, const std::string& name);

// The candidates to try for a signature naming `issuer`: the keys with that key
// ID first, then (when `others`) the rest, whose IDs may have been made at
// another creation time.
std::vector<const openPGPCandidate*> candidatesFor(const std::vector<openPGPCandidate>& keys, uint64_t issuer,
                                                   bool others);

// Checks the detached OpenPGP signatures in `packets` over `data` and fills the
// result's Valid, Signer and Error: with --key, valid when a signature holds
// for that key; without it, each signature's key is found in the keyring by
// the ID the signature names (else by trying each key), and every signature
// must hold. A keyring or key that cannot be had is returned as an error.
[[nodiscard]] base::Status verifyOpenPGPSignatures(CliRun& run, base::ByteSpan data, base::ByteSpan packets,
                                                   signing::VerifyResult& r);

// For verify of `path` without --key, in a format whose signature is checked
// against a key (RPM, Debian): the keys of the keyring to try, the one whose
// OpenPGP key ID the file's signature names (its inspect detail "signerKeyID")
// first, since a key's ID depends on a creation time the keyring may not
// hold. None for other formats or when the keyring cannot be listed.
std::optional<std::vector<openPGPCandidate>> signerCandidates(CliRun& run, const signing::Registry& reg,
                                                              const std::string& path, const signing::Format& format);

// For verify without --key of a signature that names its signer by a
// certificate: the keyring's key with that certificate (its SHA-256
// `fingerprint`) or with the public key `signerPub`; none when no key is.
std::optional<keyring::CryptokiObject> keyringSignerOf(CliRun& run, const std::string& fingerprint,
                                                       const crypto::PublicKey& signerPub);

}  // namespace tolvane::cli
