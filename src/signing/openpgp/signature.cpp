/*
 * Builds version 4 OpenPGP detached signature packets and can armour signature bytes as text. The
 * CreateDetachedSignature functions settle the algorithm numbers, fill in a packet once the key
 * fits its label, and hand the finished bytes to the caller's writer. Build hashes the data
 * itself, while BuildHashed takes a hasher that has already consumed it; the packet's own fields
 * then join the digest before signing. Those fields must be hashed in the same bytes that are
 * later written, so one trailer buffer serves both uses.
 */
#include <openssl/ecdsa.h>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "crypto/ossl.h"
#include "signing/openpgp/openpgp.h"
#include "signing/openpgp/packet.h"
#include "signing/signing.h"

namespace tolvane::signing::openpgp {

using internal::putU16;
using internal::putU32;

namespace internal {

// Puts a new-format header before the body: a tag octet, then the length in one, two or five
// octets. For a body of 1000 bytes, 1000 - 192 = 808, so the length is written as 0xC3 0x28.
base::Bytes wrapPacket(uint8_t tag, base::ByteSpan body) {
  base::Bytes out;
  // Six is the largest header: the tag, the 0xFF marker and four length octets.
  out.reserve(body.size() + 6);
  out.push_back(static_cast<uint8_t>(0xC0 | tag));
  size_t n = body.size();
  if (n < 192) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n <= 8383) {
    out.push_back(static_cast<uint8_t>(((n - 192) >> 8) + 192));
    out.push_back(static_cast<uint8_t>((n - 192) & 0xFF));
  } else {
    out.push_back(0xFF);
    putU32(out, static_cast<uint32_t>(n));
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The length counts the type octet as well as the data, so a four-byte time gives l = 5 and six
// bytes in all. The two-octet form reaches 16319 here, further than in wrapPacket, because a
// subpacket's first length octet may run up to 254.
base::Bytes buildSubpacket(uint8_t type, base::ByteSpan data) {
  base::Bytes out;
  size_t l = data.size() + 1;
  if (l < 192) {
    out.push_back(static_cast<uint8_t>(l));
  } else if (l < 16320) {
    out.push_back(static_cast<uint8_t>(((l - 192) >> 8) + 192));
    out.push_back(static_cast<uint8_t>((l - 192) & 0xFF));
  } else {
    out.push_back(0xFF);
    putU32(out, static_cast<uint32_t>(l));
  }
  // The top bit would mark the subpacket as critical; clearing it lets a reader that does not know
  // the type ignore it.
  out.push_back(type & 0x7F);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Lays out the packet body once the digest has been signed. The issuer key ID goes in the unhashed
// area, so the signature does not cover it. The digest must hold at least two bytes, as its first
// two are copied without a check.
base::Bytes signatureBody(base::ByteSpan trailer, uint64_t issuerKeyID, base::ByteSpan digest, base::ByteSpan value) {
  base::Bytes issuer;
  putU32(issuer, static_cast<uint32_t>(issuerKeyID >> 32));
  putU32(issuer, static_cast<uint32_t>(issuerKeyID));
  base::Bytes unhashed = buildSubpacket(16, issuer);

  base::Bytes body(trailer.begin(), trailer.end());
  putU16(body, static_cast<uint32_t>(unhashed.size()));
  body.insert(body.end(), unhashed.begin(), unhashed.end());
  body.push_back(digest[0]);
  body.push_back(digest[1]);
  body.insert(body.end(), value.begin(), value.end());
  return body;
}

// Writes a big-endian number as a 16-bit count of significant bits and then its bytes without
// leading zeros. For 00 01 FF the zero is dropped, the top byte has one significant bit, and 8 + 1
// = 9 gives 00 09 01 FF.
base::Bytes encodeMPI(base::ByteSpan number) {
  size_t i = 0;
  while (i < number.size() && number[i] == 0) ++i;
  base::ByteSpan mag = number.subspan(i);
  uint32_t bits = 0;
  // Zero has no top byte to measure, so it becomes a bit count of 0 with nothing after it.
  if (!mag.empty()) {
    int top = 8;
    while (top > 0 && !(mag[0] & (1u << (top - 1)))) --top;
    bits = static_cast<uint32_t>((mag.size() - 1) * 8 + top);
  }
  base::Bytes out;
  putU16(out, bits);
  out.insert(out.end(), mag.begin(), mag.end());
  return out;
}

// Numbers other than these four fail with ErrUnsupportedInput, before any data is hashed or the
// signer is called.
base::Result<crypto::Hash> hashFor(uint8_t hashAlgo) {
  switch (hashAlgo) {
    case HashAlgoSHA224: return crypto::Hash::SHA224;
    case HashAlgoSHA256: return crypto::Hash::SHA256;
    case HashAlgoSHA384: return crypto::Hash::SHA384;
    case HashAlgoSHA512: return crypto::Hash::SHA512;
  }
  return base::ErrorfIs(signing::ErrUnsupportedInput, "openpgp: unsupported hash algorithm %d",
                        static_cast<int>(hashAlgo));
}

// Accepts either form a signer may return: a DER sequence is tried first, then r and s of equal
// length laid end to end. A raw signature must therefore have an even length, and 64 bytes split
// into 32 and 32.
base::Result<std::pair<base::Bytes, base::Bytes>> decodeECDSASig(base::ByteSpan sig) {
  const unsigned char* p = sig.data();
  crypto::ECDSASigPtr der(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
  if (der) {
    auto toBytes = [](const BIGNUM* bn) {
      base::Bytes b(static_cast<size_t>(BN_num_bytes(bn)));
      BN_bn2bin(bn, b.data());
      return b;
    };
    return std::pair{toBytes(ECDSA_SIG_get0_r(der.get())), toBytes(ECDSA_SIG_get0_s(der.get()))};
  }
  // The failed DER attempt leaves entries in OpenSSL's error queue, where a later call could take
  // them for its own.
  crypto::ClearOpenSSLErrors();
  if (sig.size() < 2 || sig.size() % 2 != 0) {
    return base::Errorf("openpgp: cannot decode ECDSA signature (%d bytes)", sig.size());
  }
  size_t h = sig.size() / 2;
  return std::pair{base::Bytes(sig.begin(), sig.begin() + h), base::Bytes(sig.begin() + h, sig.end())};
}

// Has the signer sign the finished digest and recodes the result as the packet's integers: r and s
// for ECDSA, the two halves for EdDSA, and one integer for the rest.
base::Result<base::Bytes> signDigest(crypto::DigestSigner& signer, base::ByteSpan digest, crypto::Hash hash,
                                     uint8_t pubKeyAlgo) {
  // EdDSA signs the digest octets as its message, so no hash is named.
  crypto::Hash choice = pubKeyAlgo == PubKeyAlgoEdDSA ? crypto::Hash::None : hash;
  auto sig = signer.Sign(digest, choice);
  if (!sig) return base::Errorf("openpgp: sign: %w", sig.error());
  base::Bytes out;
  if (pubKeyAlgo == PubKeyAlgoECDSA) {
    auto rs = decodeECDSASig(*sig);
    if (!rs) return base::Fail(rs.error());
    auto r = encodeMPI(rs->first);
    auto s = encodeMPI(rs->second);
    out.insert(out.end(), r.begin(), r.end());
    out.insert(out.end(), s.begin(), s.end());
  } else if (pubKeyAlgo == PubKeyAlgoEdDSA) {
    // The split below relies on exactly 32 bytes for each half. encodeMPI may then shorten either
    // half, so a reader has to pad it back to 32.
    if (sig->size() != 64) return base::Errorf("openpgp: unexpected Ed25519 signature size %d", sig->size());
    auto r = encodeMPI(base::ByteSpan(*sig).first(32));
    auto s = encodeMPI(base::ByteSpan(*sig).subspan(32));
    out.insert(out.end(), r.begin(), r.end());
    out.insert(out.end(), s.begin(), s.end());
  } else {
    out = encodeMPI(*sig);
  }
  return out;
}

// Picks the smallest of the three hashes that is at least as wide as the key, stopping at SHA-512:
// 384 bits gives SHA-384 and 521 gives SHA-512.
uint8_t hashAlgoForBits(int bits) {
  if (bits <= 256) return HashAlgoSHA256;
  if (bits <= 384) return HashAlgoSHA384;
  return HashAlgoSHA512;
}

std::string keyKindName(const crypto::PublicKey& pub) {
  using K = crypto::PublicKey::Kind;
  switch (pub.kind()) {
    case K::None: return "none";
    case K::RSA: return "RSA";
    case K::ECDSA: return "ECDSA";
    case K::Ed25519: return "Ed25519";
    case K::Ed448: return "Ed448";
    case K::MLDSA: return "ML-DSA";
    case K::SLHDSA: return "SLH-DSA";
    case K::ECExtra: return "ECPublicKey";
  }
  return "unknown";
}

// Tells whether a key of this kind can be announced under the given number. Kinds with no number
// here, such as ML-DSA, are refused whatever the label.
bool keyFitsAlgo(const crypto::PublicKey& pub, uint8_t pubKeyAlgo) {
  using K = crypto::PublicKey::Kind;
  switch (pub.kind()) {
    // With no public key to compare, the caller's label is accepted as it stands.
    case K::None: return true;
    case K::RSA: return pubKeyAlgo == PubKeyAlgoRSA;
    case K::ECDSA:
    case K::ECExtra: return pubKeyAlgo == PubKeyAlgoECDSA;
    case K::Ed25519: return pubKeyAlgo == PubKeyAlgoEdDSA;
    default: return false;
  }
}

}  // namespace internal

base::Result<base::Bytes> SignaturePacket::Build(base::ByteSpan data, crypto::DigestSigner& signer) const {
  auto hash = internal::hashFor(HashAlgo);
  if (!hash) return base::Fail(hash.error());
  auto h = crypto::Hasher::New(*hash);
  if (!h) return base::Fail(h.error());
  h->Update(data);
  return BuildHashed(std::move(*h), signer);
}

// Finishes a signature over data the hasher has already taken in. The hasher is passed by value
// and used up here, so a caller that needs the data's state afterwards must copy it first.
base::Result<base::Bytes> SignaturePacket::BuildHashed(crypto::Hasher dataHash, crypto::DigestSigner& signer) const {
  auto hash = internal::hashFor(HashAlgo);
  if (!hash) return base::Fail(hash.error());
  // A digest made with another algorithm than the packet names would never verify, so the mismatch
  // stops here, before the signer is called.
  if (dataHash.hash() != *hash) return base::Errorf("openpgp: data hashed with %s, packet names %s",
                                                    crypto::ToString(dataHash.hash()), crypto::ToString(*hash));

  base::Bytes created;
  putU32(created, static_cast<uint32_t>(static_cast<uint64_t>(base::ToUnix(CreationTime))));
  base::Bytes hashed = internal::buildSubpacket(2, created);

  // Trailer: the first six body fields and the hashed area.
  base::Bytes trailer = {0x04, SigType, PubKeyAlgo, HashAlgo};
  putU16(trailer, static_cast<uint32_t>(hashed.size()));
  trailer.insert(trailer.end(), hashed.begin(), hashed.end());
  // The closing six octets hold the version, 0xFF and the trailer's length. The time subpacket
  // takes 6 bytes, so the trailer is 4 + 2 + 6 = 12 bytes and this becomes 04 FF 00 00 00 0C.
  base::Bytes final = {0x04, 0xFF};
  putU32(final, static_cast<uint32_t>(trailer.size()));

  // Order matters: a verifier hashes the data, then the trailer, then these closing octets.
  dataHash.Update(trailer);
  dataHash.Update(final);
  base::Bytes digest = dataHash.Finish();

  auto value = internal::signDigest(signer, digest, *hash, PubKeyAlgo);
  if (!value) return base::Fail(value.error());

  return internal::wrapPacket(2, internal::signatureBody(trailer, IssuerKeyID, digest, *value));
}

// Matches the hash to the curve size for ECDSA keys and uses SHA-256 for other kinds. A 97-byte
// raw point gives (97 - 1) / 2 = 48 bytes, or 384 bits, and so SHA-384; an empty one counts as 0
// bits and gets SHA-256.
uint8_t HashAlgoForSigner(const crypto::DigestSigner& signer) {
  crypto::PublicKey pub = signer.Public();
  switch (pub.kind()) {
    case crypto::PublicKey::Kind::ECDSA: return internal::hashAlgoForBits(EVP_PKEY_get_bits(pub.evp()));
    case crypto::PublicKey::Kind::ECExtra: {
      // Raw point 04||X||Y: the field length is half of what follows the 04.
      size_t fieldLen = pub.Raw().empty() ? 0 : (pub.Raw().size() - 1) / 2;
      return internal::hashAlgoForBits(static_cast<int>(fieldLen * 8));
    }
    default: return HashAlgoSHA256;
  }
}

// Kinds without a number of their own also come out as RSA. detachedPacket relies on keyFitsAlgo
// to turn those away, so this result should not be used without that check.
uint8_t PubKeyAlgoForSigner(const crypto::DigestSigner& signer) {
  switch (signer.Public().kind()) {
    case crypto::PublicKey::Kind::Ed25519: return PubKeyAlgoEdDSA;
    case crypto::PublicKey::Kind::ECDSA:
    case crypto::PublicKey::Kind::ECExtra: return PubKeyAlgoECDSA;
    default: return PubKeyAlgoRSA;
  }
}

// Looks for a curve name anywhere in the text, ignoring case. Text that names none of them, the
// empty string included, gives SHA-256.
uint8_t HashAlgoForKeyParam(std::string_view kp) {
  std::string l = base::ToLowerASCII(kp);
  if (l.find("p-521") != std::string::npos) return HashAlgoSHA512;
  if (l.find("p-384") != std::string::npos) return HashAlgoSHA384;
  if (l.find("p-512") != std::string::npos) return HashAlgoSHA512;
  return HashAlgoSHA256;
}

uint8_t PubKeyAlgoForKeyParam(std::string_view kp) {
  std::string l = base::ToLowerASCII(kp);
  if (l.find("ecdsa") != std::string::npos) return PubKeyAlgoECDSA;
  if (l.find("ed25519") != std::string::npos) return PubKeyAlgoEdDSA;
  return PubKeyAlgoRSA;
}

base::Status CreateDetachedSignature(const Writer& w, base::ByteSpan data, crypto::DigestSigner& signer,
                                     uint64_t keyID) {
  return CreateDetachedSignatureAlgo(w, data, signer, keyID, HashAlgoForSigner(signer), PubKeyAlgoForSigner(signer));
}

namespace {

// The packet's fields for `signer`, after checking that its key fits the label.
base::Result<SignaturePacket> detachedPacket(crypto::DigestSigner& signer, uint64_t keyID, uint8_t hashAlgo,
                                             uint8_t pubKeyAlgo) {
  crypto::PublicKey pub = signer.Public();
  // A label that does not match the key (ML-DSA under the RSA number, say) gives
  // a packet no verifier can check.
  if (!internal::keyFitsAlgo(pub, pubKeyAlgo)) {
    using K = crypto::PublicKey::Kind;
    // Keys of these kinds do fit some number, so the message names the one that was passed. The
    // other kinds fit none, and the number would tell the reader nothing.
    bool labelled = pub.kind() == K::RSA || pub.kind() == K::ECDSA || pub.kind() == K::ECExtra ||
                    pub.kind() == K::Ed25519;
    if (labelled) {
      return base::ErrorfIs(signing::ErrUnsupportedInput, "openpgp: unsupported key type %s for public-key algorithm %d", internal::keyKindName(pub),
                          static_cast<int>(pubKeyAlgo));
    }
    return base::ErrorfIs(signing::ErrUnsupportedInput, "openpgp: unsupported key type %s", internal::keyKindName(pub));
  }
  // A key ID of 0 asks for the ID to be worked out from the public key. If the key cannot be
  // marshalled the ID stays 0 and signing still goes ahead.
  if (keyID == 0 && !pub.empty()) {
    if (auto body = MarshalPublicKeyBody(pub, KeyEpoch)) keyID = V4KeyID(body->Body);
  }
  SignaturePacket pkt;
  // Type 0x00 is a signature over a binary document: the data is hashed byte for byte, with no
  // change to line endings.
  pkt.SigType = 0x00;
  pkt.PubKeyAlgo = pubKeyAlgo;
  pkt.HashAlgo = hashAlgo;
  pkt.CreationTime = base::Now();
  pkt.IssuerKeyID = keyID;
  return pkt;
}

}  // namespace

// The writer is called once, with the whole packet, and only after signing has succeeded, so a
// failure before that writes nothing.
base::Status CreateDetachedSignatureAlgo(const Writer& w, base::ByteSpan data, crypto::DigestSigner& signer,
                                         uint64_t keyID, uint8_t hashAlgo, uint8_t pubKeyAlgo) {
  auto pkt = detachedPacket(signer, keyID, hashAlgo, pubKeyAlgo);
  if (!pkt) return base::Fail(pkt.error());
  auto packet = pkt->Build(data, signer);
  if (!packet) return base::Fail(packet.error());
  return w(*packet);
}

// For callers that hash the data as they read it. The hasher must have been made for hashAlgo, or
// BuildHashed refuses it.
base::Status CreateDetachedSignatureHashed(const Writer& w, crypto::Hasher dataHash, crypto::DigestSigner& signer,
                                           uint64_t keyID, uint8_t hashAlgo, uint8_t pubKeyAlgo) {
  auto pkt = detachedPacket(signer, keyID, hashAlgo, pubKeyAlgo);
  if (!pkt) return base::Fail(pkt.error());
  auto packet = pkt->BuildHashed(std::move(dataHash), signer);
  if (!packet) return base::Fail(packet.error());
  return w(*packet);
}

namespace internal {

// Computes the armour checksum, taking each byte from its highest bit down. Empty input returns
// the starting value, 0xB704CE.
uint32_t crc24(base::ByteSpan data) {
  uint32_t crc = 0xB704CE;
  for (uint8_t b : data) {
    crc ^= static_cast<uint32_t>(b) << 16;
    for (int i = 0; i < 8; ++i) {
      crc <<= 1;
      // A bit shifted out to position 24 triggers the polynomial, whose own bit 24 clears it
      // again, so the value stays within 24 bits.
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

}  // namespace internal

std::string ArmorSignature(base::ByteSpan sig) {
  std::string out = "-----BEGIN PGP SIGNATURE-----\n\n";
  // 48 bytes encode to exactly 64 characters, and as 48 is a multiple of three, padding can appear
  // only on the last line.
  for (size_t off = 0; off < sig.size(); off += 48) {
    out += base::Base64Encode(sig.subspan(off, std::min<size_t>(48, sig.size() - off)));
    out += '\n';
  }
  uint32_t crc = internal::crc24(sig);
  // The checksum goes out high byte first. Three bytes make four characters without padding, so an
  // empty signature ends in =twTO.
  uint8_t c[3] = {static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
  out += "=" + base::Base64Encode(c) + "\n";
  out += "-----END PGP SIGNATURE-----\n";
  return out;
}

}  // namespace tolvane::signing::openpgp
