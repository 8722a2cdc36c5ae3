// signing/openpgp/openpgp.h
//
// OpenPGP version 4 detached signature packets and their ASCII armour, the
// version 4 public-key forms (body, fingerprint, key ID, transferable public key)
// of a keyring key, all computed at the fixed creation time KeyEpoch, and the
// reader of transferable public keys (packets or armour) that exports display.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "crypto/pubkey.h"
#include "signing/signing.h"

namespace tolvane::signing::openpgp {

// The creation time of every OpenPGP key derived from a keyring key: the Unix
// epoch, so a key's ID and fingerprint depend on the public key alone.
inline const base::Time KeyEpoch = base::FromUnix(0);

// Public-key algorithm identifiers.
inline constexpr uint8_t PubKeyAlgoRSA = 1;
inline constexpr uint8_t PubKeyAlgoECDSA = 19;
inline constexpr uint8_t PubKeyAlgoEdDSA = 22;
// Hash algorithm identifiers.
inline constexpr uint8_t HashAlgoSHA256 = 8;
inline constexpr uint8_t HashAlgoSHA384 = 9;
inline constexpr uint8_t HashAlgoSHA512 = 10;

// Where a finished packet goes; called once with the whole packet.
using Writer = std::function<base::Status(base::ByteSpan)>;

// The fields of one signature before it is encoded.
struct SignaturePacket {
  uint8_t SigType = 0x00;
  uint8_t PubKeyAlgo = PubKeyAlgoRSA;
  uint8_t HashAlgo = HashAlgoSHA256;
  base::Time CreationTime{};
  uint64_t IssuerKeyID = 0;

  // Hashes `data`, signs and encodes the packet (header included).
  base::Result<base::Bytes> Build(base::ByteSpan data, crypto::DigestSigner& signer) const;
};

// Writes one binary signature packet over `data` to `w`, with the algorithms
// chosen from the signer's public key. A key kind OpenPGP cannot label (Ed448,
// ML-DSA, SLH-DSA) is refused with "openpgp: unsupported key type ...".
base::Status CreateDetachedSignature(const Writer& w, base::ByteSpan data, crypto::DigestSigner& signer,
                                     uint64_t keyID);
// The same with the caller's algorithm identifiers. keyID 0 means the key ID of
// the signer's public key at KeyEpoch (or 0 when it has no OpenPGP body).
base::Status CreateDetachedSignatureAlgo(const Writer& w, base::ByteSpan data, crypto::DigestSigner& signer,
                                         uint64_t keyID, uint8_t hashAlgo, uint8_t pubKeyAlgo);

uint8_t HashAlgoForSigner(const crypto::DigestSigner& signer);
uint8_t PubKeyAlgoForSigner(const crypto::DigestSigner& signer);
uint8_t HashAlgoForKeyParam(std::string_view kp);
uint8_t PubKeyAlgoForKeyParam(std::string_view kp);

// "-----BEGIN PGP SIGNATURE-----" armour with the CRC-24 checksum line.
std::string ArmorSignature(base::ByteSpan sig);

// The version 4 public-key packet body and its algorithm identifier (RSA, ECDSA on
// P-256/P-384/P-521, Ed25519; everything else fails).
struct PublicKeyBody {
  base::Bytes Body;
  uint8_t Algo = 0;
};
base::Result<PublicKeyBody> MarshalPublicKeyBody(const crypto::PublicKey& pub, base::Time created);
std::array<uint8_t, 20> V4Fingerprint(base::ByteSpan body);
uint64_t V4KeyID(base::ByteSpan body);

// Public-key packet, user ID packet and positive self-certification.
struct TransferablePublicKey {
  base::Bytes Data;
  uint64_t KeyID = 0;
};
base::Result<TransferablePublicKey> BuildTransferablePublicKey(crypto::DigestSigner& signer, std::string_view uid,
                                                               base::Time created, base::ByteSpan keyFlags);

// ---- Reading public keys ----

// One packet as read: its tag and body.
struct Packet {
  uint8_t Tag = 0;
  base::Bytes Body;
};

// A version 4 public key or subkey packet.
struct PublicKeyPacket {
  base::Bytes Body;  // as hashed for the fingerprint
  base::Time Created{};
  uint8_t Algo = 0;
  std::array<uint8_t, 20> Fingerprint{};
  uint64_t KeyID = 0;
};

// One transferable public key: the primary key, the texts of its user IDs in
// order, its subkeys, and every packet that belongs to it (trust and marker
// packets left out), in order, so it can be written out again. Self-signatures
// are read for their structure only; nothing here checks them.
struct Entity {
  PublicKeyPacket PrimaryKey;
  std::vector<std::string> UserIDs;
  std::vector<PublicKeyPacket> Subkeys;
  std::vector<Packet> Packets;
};

// The transferable public keys of a binary key ring (old or new packet
// headers). A key of a version other than 4 is skipped with its packets; bad
// structure (truncation, lengths past the data, partial lengths, a packet
// before the first key, a secret key) fails naming what is wrong. An input
// without any version 4 key fails.
base::Result<std::vector<Entity>> ReadKeyRing(base::ByteSpan data);
// The same from the first "PGP PUBLIC KEY BLOCK" armour in `text`.
base::Result<std::vector<Entity>> ReadArmoredKeyRing(base::ByteSpan text);

// The body of the first armour block of `blockType` ("PGP PUBLIC KEY BLOCK")
// in `text`; header lines are skipped, and the CRC-24 line, when there is one,
// must match.
base::Result<base::Bytes> Dearmor(base::ByteSpan text, std::string_view blockType);
// `data` in armour of `blockType`, without header lines, 64 characters a line,
// with the CRC-24 line.
std::string Armor(std::string_view blockType, base::ByteSpan data);

// The entity's packets with new-format headers.
base::Bytes SerializeEntity(const Entity& e);

// ---- Detached signatures as files ----

// No error when the first packet of `sigPacket` (binary, version 4; old or new
// packet header; octets after it ignored) is a valid signature over `data` by
// `pub` (RSA, ECDSA on platform or extra curves, Ed25519). Text signatures (type
// 0x01) are checked over the data with its line ends made CRLF. A signature with
// a critical subpacket this reader does not know, or whose expiration time has
// passed, is refused.
base::Status VerifyDetached(base::ByteSpan data, base::ByteSpan sigPacket, const crypto::PublicKey& pub);

// The "gpg" format: signs any file into a binary detached signature beside it
// ("<file>.sig"), and inspects a signature file's first packet header. It cannot
// verify without the signer's public key, and says so.
class Signer final : public signing::Signer {
 public:
  std::optional<Format> DetectFormat(base::ByteSpan header, std::string_view path) const override;
  std::vector<Format> Formats() const override;
  base::Result<InspectResult> Inspect(const base::Context& ctx, const std::string& path,
                                      const InspectOpts& opts) const override;
  base::Result<SignResult> Sign(const base::Context& ctx, const std::string& path, const KeyFunc& key,
                                const SignOpts& opts) const override;
  base::Result<VerifyResult> Verify(const base::Context& ctx, const std::string& path,
                                    const VerifyOpts& opts) const override;
};

}  // namespace tolvane::signing::openpgp
