// OpenPGP version 4 detached signature packets and their ASCII armour, the
// version 4 public-key forms (body, fingerprint, key ID, transferable public key)
// of a keyring key, all computed at the fixed creation time KeyEpoch, and the
// reader of transferable public keys (packets or armour) that exports display.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "crypto/hash.h"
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
inline constexpr uint8_t HashAlgoSHA224 = 11;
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
  // The same over data the caller has already fed to `dataHash`, a hasher of
  // this packet's HashAlgo, so a large file is hashed as it is read.
  base::Result<base::Bytes> BuildHashed(crypto::Hasher dataHash, crypto::DigestSigner& signer) const;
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

// The same over data already fed to `dataHash`, a hasher of `hashAlgo`.
base::Status CreateDetachedSignatureHashed(const Writer& w, crypto::Hasher dataHash, crypto::DigestSigner& signer,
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
  // The signature packet bodies that follow the key packet: for the primary
  // key its direct-key signatures and revocations, for a subkey its binding
  // signatures and revocations.
  std::vector<base::Bytes> Signatures;
};

// A user ID with the signature packet bodies that follow it (self-signatures,
// certifications by other keys, revocations), in order.
struct UserID {
  std::string Text;
  std::vector<base::Bytes> Signatures;
};

// One transferable public key: the primary key, the texts of its user IDs in
// order (and the same user IDs with their signatures), its subkeys, and every
// packet that belongs to it (trust and marker packets left out), in order, so
// it can be written out again. Reading checks the structure of signatures
// only; KeyStateOf, VerifyDetachedWithKeys and Certifies check them.
struct Entity {
  PublicKeyPacket PrimaryKey;
  std::vector<std::string> UserIDs;
  std::vector<UserID> Identities;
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

// ---- Signatures over keys, and the validity of keys ----

// Signature types.
inline constexpr uint8_t SigTypeBinary = 0x00;
inline constexpr uint8_t SigTypeText = 0x01;
inline constexpr uint8_t SigTypeCertGeneric = 0x10;
inline constexpr uint8_t SigTypeCertPositive = 0x13;
inline constexpr uint8_t SigTypeSubkeyBinding = 0x18;
inline constexpr uint8_t SigTypePrimaryKeyBinding = 0x19;
inline constexpr uint8_t SigTypeDirectKey = 0x1F;
inline constexpr uint8_t SigTypeKeyRevocation = 0x20;
inline constexpr uint8_t SigTypeSubkeyRevocation = 0x28;
inline constexpr uint8_t SigTypeCertRevocation = 0x30;

// The fields of a version 4 signature packet that decide what it means. Only
// the hashed subpacket area speaks for the signer; the issuer is also taken
// from the unhashed area, since it only names the key to try.
struct SignatureInfo {
  uint8_t SigType = 0;
  uint8_t PubKeyAlgo = 0;
  uint8_t HashAlgo = 0;
  std::optional<base::Time> Created;
  uint32_t ExpiresAfter = 0;     // seconds after Created; 0: never
  uint32_t KeyExpiresAfter = 0;  // seconds after the key's creation; 0: never
  // The issuer subpacket, else the key ID of the issuer fingerprint; 0: none.
  uint64_t IssuerKeyID = 0;
  bool PrimaryUserID = false;
  std::optional<uint8_t> KeyFlags;
  // The embedded signature (a signing subkey's back-signature), as a body.
  base::Bytes Embedded;
};

// Reads a version 4 signature packet body (no packet header). A critical
// subpacket whose meaning this reader does not know makes the signature
// unusable and is refused.
base::Result<SignatureInfo> ReadSignature(base::ByteSpan body);
// The same for the first packet of `packets`, which must be a signature.
base::Result<SignatureInfo> ReadSignaturePacket(base::ByteSpan packets);

// The public key of a key packet: RSA, ECDSA on the NIST and Brainpool curves,
// Ed25519 (legacy EdDSA and the native form); anything else fails.
base::Result<crypto::PublicKey> PublicKeyOf(const PublicKeyPacket& key);

// Checks a signature body made by `signer` over `key`'s user ID `uid`
// (certifications 0x10-0x13 and their revocation 0x30). Signature validity
// only: neither expiry nor revocation is looked at here.
base::Status VerifyUserIDSignature(const PublicKeyPacket& signer, const PublicKeyPacket& key, std::string_view uid,
                                   base::ByteSpan sigBody);
// The same for signatures over a primary key alone (0x1F, 0x20) or a primary
// key and a subkey (0x18, 0x19, 0x28).
base::Status VerifyKeySignature(const PublicKeyPacket& signer, const PublicKeyPacket& primary,
                                const PublicKeyPacket* subkey, base::ByteSpan sigBody);

// What the key's own valid self-signatures say about its primary key.
struct KeyState {
  bool Revoked = false;
  std::optional<base::Time> Expires;  // none: never
  std::optional<uint8_t> KeyFlags;    // of the newest self-signature that carries them

  bool ValidAt(base::Time t) const { return !Revoked && (!Expires || t < *Expires); }
};
KeyState KeyStateOf(const Entity& e);

// Whether `issuer`'s primary key made a certification of one of `key`'s user
// IDs that holds at `now`: the signature names the issuer's key ID and checks
// out, has not expired, has not been revoked by a later certification
// revocation of the issuer, and the user ID has not been revoked by `key`
// itself; neither key is revoked or expired at `now`.
bool Certifies(const Entity& issuer, const Entity& key, base::Time now);

// The key that made a detached signature.
struct DetachedSigner {
  size_t Index = 0;     // into the keys
  uint64_t KeyID = 0;   // the primary key's or the signing subkey's
};
// Checks the detached signature in `sigPacket` (binary, first packet; type
// binary or text) over `data` against `keys`: the keys whose primary key or
// subkey has the issuer key ID (every key when the signature names none). A
// primary key must be valid at the signature's creation; a subkey needs a
// valid binding that allows signing, its back-signature, and neither revocation
// nor expiry at that time.
base::Result<DetachedSigner> VerifyDetachedWithKeys(base::ByteSpan data, base::ByteSpan sigPacket,
                                                    const std::vector<Entity>& keys);

// ---- Detached signatures as files ----

// No error when the first packet of `sigPacket` (binary, version 4; old or new
// packet header; octets after it ignored) is a valid signature over `data` by
// `pub` (RSA, ECDSA on platform or extra curves, Ed25519). Text signatures (type
// 0x01) are checked over the data with its line ends made CRLF. A signature with
// a critical subpacket this reader does not know, or whose expiration time has
// passed, is refused.
base::Status VerifyDetached(base::ByteSpan data, base::ByteSpan sigPacket, const crypto::PublicKey& pub);

// An OpenPGP message that carries its data and signature together (gpg --sign,
// --clearsign), where a detached signature was expected.
inline const base::Error ErrInlineMessage(
    "an inline-signed OpenPGP message, not a detached signature (make one with a detached signing, e.g. gpg "
    "--detach-sign, and name the signed file)");

// The signature packets of a detached signature file, one per signer, in order
// (binary; old or new packet headers). Reading stops at the first packet that
// is not a signature; a file whose first packet is none fails, with
// ErrInlineMessage when it starts an inline-signed message.
base::Result<std::vector<base::ByteSpan>> SignaturePackets(base::ByteSpan packets);

// The issuer key ID a signature packet names (0: none or unreadable).
uint64_t SignatureIssuer(base::ByteSpan sigPacket);
// The failure of a signature that none of `tried` keys verified, naming the
// key ID it gives: "no key of the 3 tried made it (issuer key ID 0123...)".
std::string NoKeyMadeIt(size_t tried, base::ByteSpan sigPacket);

// The data of detached signatures, hashed once for each hash algorithm and
// signature type the signatures checked against it use.
class DetachedData {
 public:
  explicit DetachedData(base::ByteSpan data) : data_(data) {}
  // As VerifyDetached, for the first packet of `sigPacket`.
  base::Status Verify(base::ByteSpan sigPacket, const crypto::PublicKey& pub);

 private:
  base::ByteSpan data_;
  std::vector<std::pair<std::pair<uint8_t, uint8_t>, crypto::Hasher>> hashed_;
};

// The "gpg" format: signs any file into a binary detached signature beside it
// ("<file>.sig"), and inspects a signature file's first packet header. It cannot
// verify without the signer's public key, and says so.
class Signer final : public signing::Signer {
 public:
  std::optional<Format> DetectFormat(base::ByteSpan header, std::string_view path) const override;
  std::vector<Format> Formats() const override;
  base::Result<InspectResult> Inspect(const base::Context& ctx, const std::string& path,
                                      const InspectOpts& opts) const override;
  base::Result<SignResult> Sign(const base::Context& ctx, const SignRequest& req, const KeyFunc& key,
                                const SignOpts& opts) const override;
  base::Result<VerifyResult> Verify(const base::Context& ctx, const std::string& path,
                                    const VerifyOpts& opts) const override;
};

}  // namespace tolvane::signing::openpgp
