// The OpenPGP half of git's verification: the signature checked against the
// signer-key cache, then against keys discovered for the signed text's
// addresses, and trusted when a key of the trusted-issuer store certifies the
// signer.

#include "base/encoding.h"
#include "base/format.h"
#include "base/timeutil.h"
#include "drivers/git/internal.h"
#include "trace/trace.h"

namespace tolvane::drivers::git {

namespace openpgp = signing::openpgp;

namespace {

std::optional<base::Bytes> signaturePackets(base::ByteSpan sigArmored) {
  if (auto bin = openpgp::Dearmor(sigArmored, "PGP SIGNATURE")) return std::move(*bin);
  return dearmorLenient(sigArmored);
}

void writeStderr(const std::string& s) { (void)std::fwrite(s.data(), 1, s.size(), stderr); }

// The fields gpg writes after VALIDSIG, which git reads by position (%GF the
// first, %GP the tenth): the signing key's fingerprint, the signature's
// creation date and time, its expiry (0: none), version, a reserved 0, the
// public-key and hash algorithms, the class, the primary key's fingerprint.
std::string validSigFields(const openpgp::Entity& key, uint64_t signingKeyID, const openpgp::SignatureInfo& info) {
  std::string signing = base::HexEncodeUpper(key.PrimaryKey.Fingerprint);
  for (const openpgp::PublicKeyPacket& sub : key.Subkeys) {
    if (sub.KeyID == signingKeyID) signing = base::HexEncodeUpper(sub.Fingerprint);
  }
  const int64_t created = info.Created ? base::ToUnix(*info.Created) : 0;
  const int64_t expires = info.ExpiresAfter && created ? created + info.ExpiresAfter : 0;
  return base::Sprintf("%s %s %d %d 4 0 %d %d %02X %s", signing,
                       base::FormatRFC3339(base::FromUnix(created)).substr(0, 10), created, expires,
                       static_cast<int>(info.PubKeyAlgo), static_cast<int>(info.HashAlgo),
                       static_cast<int>(info.SigType), base::HexEncodeUpper(key.PrimaryKey.Fingerprint));
}

// ERRSIG as gpg writes it for a key it does not have: key ID, public-key and
// hash algorithms, class, creation time, 9 (no public key), and the issuer's
// fingerprint where the signature names none ("-").
std::string errSigFields(uint64_t keyID, base::ByteSpan packets) {
  openpgp::SignatureInfo info;
  if (auto read = openpgp::ReadSignaturePacket(packets)) info = *read;
  const int64_t created = info.Created ? base::ToUnix(*info.Created) : 0;
  return base::Sprintf("%016X %d %d %02X %d 9 -", keyID, static_cast<int>(info.PubKeyAlgo),
                       static_cast<int>(info.HashAlgo), static_cast<int>(info.SigType), created);
}

}  // namespace

uint64_t sigIssuerKeyID(base::ByteSpan sigArmored) {
  auto bin = signaturePackets(sigArmored);
  if (!bin) return 0;
  auto info = openpgp::ReadSignaturePacket(*bin);
  return info ? info->IssuerKeyID : 0;
}

base::Status verifyOpenPGPGit(const StatusWriter& status, base::ByteSpan signature, base::ByteSpan signedData,
                              const std::function<std::string()>& pks) {
  const base::Time start = base::Now();
  const uint64_t keyID = sigIssuerKeyID(signature);
  const base::Bytes packets = signaturePackets(signature).value_or(base::Bytes{});
  std::vector<openpgp::Entity> keys = loadKeyDir(gpgKeysDir());
  auto signer = openpgp::VerifyDetachedWithKeys(signedData, packets, keys);

  std::string pksURL;
  if (!signer) {
    // A signature by a cached key never reaches the network.
    if (pks) pksURL = pks();
    size_t saved = 0;
    for (const std::string& email : emailsFromText(base::AsText(signedData))) {
      for (auto& k : discoverKeysByEmail(pksURL, email)) {
        // What the signed text names may not fill the cache without bound.
        if (saved < kMaxDiscoveredKeysSaved && openpgp::SerializeEntity(k).size() <= kMaxDiscoveredKeyBytes) {
          if (saveEntityKey(gpgKeysDir(), k)) ++saved;
        }
        keys.push_back(std::move(k));
      }
    }
    signer = openpgp::VerifyDetachedWithKeys(signedData, packets, keys);
  }

  if (!signer) {
    writeStatus(status, "ERRSIG " + errSigFields(keyID, packets));
    writeStderr(base::Sprintf("tolvane: openpgp signer key %016X not found (tried %s).\n", keyID,
                              pksURL.empty() ? "local cache and WKD" : "local cache, key server, and WKD"));
    writeStderr("  To verify legacy signatures, import the signer's public key:\n");
    writeStderr("    tolvane git import-keys --from-gpg        # from your local gpg keyring\n");
    writeStderr("    tolvane git import-keys --file <key.asc>   # from an exported key file\n");
    return base::Errorf("git: openpgp signature not verified");
  }

  const openpgp::Entity& key = keys[signer->Index];
  const std::string uid = primaryUID(key);
  const std::string fpr = base::HexEncodeUpper(key.PrimaryKey.Fingerprint);
  writeStatus(status, "NEWSIG");
  writeStatus(status, base::Sprintf("GOODSIG %016X %s", signer->KeyID, uid));
  openpgp::SignatureInfo info;
  if (auto read = openpgp::ReadSignaturePacket(packets)) info = *read;
  writeStatus(status, "VALIDSIG " + validSigFields(key, signer->KeyID, info));
  bool trusted = false;
  for (const auto& issuer : trustedIssuers()) {
    if (certifiesAny(issuer, {key})) {
      trusted = true;
      break;
    }
  }
  writeStatus(status, trusted ? "TRUST_FULLY 0 shell" : "TRUST_UNDEFINED 0 shell");
  printGoodSig("openpgp", trusted, {{"signer", uid}, {"key", fpr}});
  trace::Log("git", "openpgp-verify", trace::Args("keyID", base::Sprintf("%016X", keyID)),
             trace::Args("trusted", trusted), base::Now() - start);
  return {};
}

}  // namespace tolvane::drivers::git
