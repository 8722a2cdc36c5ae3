/*
 * Encodes public keys as version 4 packet bodies and derives fingerprints, key IDs and
 * self-certified transferable keys from them. MarshalPublicKeyBody reads the key's numbers through
 * OpenSSL, V4Fingerprint hashes the resulting body, and V4KeyID cuts the ID out of that hash.
 * BuildTransferablePublicKey uses the same body three times, for the ID, for the certified hash
 * and for the key packet, so these agree only while the body stays unchanged between the steps.
 */
#include <openssl/core_names.h>

#include "base/format.h"
#include "crypto/eccurve.h"
#include "crypto/ossl.h"
#include "signing/openpgp/openpgp.h"
#include "signing/openpgp/packet.h"
#include "signing/signing.h"

namespace tolvane::signing::openpgp {

using internal::putU16;
using internal::putU32;

namespace {

// The NIST curves OpenPGP has identifiers for: P-224 is not one of them.
const crypto::NISTCurve* curveByName(std::string_view group) {
  const crypto::NISTCurve* c = crypto::NISTCurveByGroup(group);
  return c && c->Group != "secp224r1" ? c : nullptr;
}

// The bare identifier octets, without tag or length; the length octet 9 is written in front of
// them when the body is built.
const base::Bytes kEd25519OID = {0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01};

// OpenSSL allocates the number because `raw` starts null, and BNPtr then owns it. The result has
// no leading zero octets, so a curve coordinate can come back shorter than its field.
base::Result<base::Bytes> bnParam(EVP_PKEY* k, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &raw) != 1) return base::Fail(crypto::OpenSSLError("openpgp: read key"));
  crypto::BNPtr bn(raw);
  base::Bytes b(static_cast<size_t>(BN_num_bytes(bn.get())));
  BN_bn2bin(bn.get(), b.data());
  return b;
}

void append(base::Bytes& to, base::ByteSpan b) { to.insert(to.end(), b.begin(), b.end()); }

}  // namespace

base::Result<PublicKeyBody> MarshalPublicKeyBody(const crypto::PublicKey& pub, base::Time created) {
  PublicKeyBody out;
  base::Bytes& b = out.Body;
  b.push_back(0x04);
  // The time is part of what the fingerprint covers: the same key with another `created` gets
  // another key ID. KeyEpoch gives four zero octets.
  putU32(b, static_cast<uint32_t>(static_cast<uint64_t>(base::ToUnix(created))));
  using K = crypto::PublicKey::Kind;
  switch (pub.kind()) {
    case K::RSA: {
      auto n = bnParam(pub.evp(), OSSL_PKEY_PARAM_RSA_N);
      if (!n) return base::Fail(n.error());
      auto e = bnParam(pub.evp(), OSSL_PKEY_PARAM_RSA_E);
      if (!e) return base::Fail(e.error());
      out.Algo = PubKeyAlgoRSA;
      b.push_back(out.Algo);
      append(b, internal::encodeMPI(*n));
      append(b, internal::encodeMPI(*e));
      return out;
    }
    case K::ECDSA: {
      char name[80] = {};
      size_t nameLen = 0;
      if (EVP_PKEY_get_utf8_string_param(pub.evp(), OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &nameLen) != 1) {
        return base::Fail(crypto::OpenSSLError("openpgp: read EC curve"));
      }
      const crypto::NISTCurve* c = curveByName(std::string_view(name, nameLen));
      if (!c) {
        return base::ErrorfIs(signing::ErrUnsupportedInput, "openpgp: unsupported ECDSA curve %v",
                              std::string_view(name, nameLen));
      }
      auto x = bnParam(pub.evp(), OSSL_PKEY_PARAM_EC_PUB_X);
      if (!x) return base::Fail(x.error());
      auto y = bnParam(pub.evp(), OSSL_PKEY_PARAM_EC_PUB_Y);
      if (!y) return base::Fail(y.error());
      // Keeps the padding arithmetic below from going negative.
      if (x->size() > c->CoordBytes || y->size() > c->CoordBytes) return base::Errorf("openpgp: bad EC point");
      base::Bytes point(1 + 2 * c->CoordBytes, 0);
      point[0] = 0x04;
      // Right-aligns each coordinate in its fixed-width half. On P-256 an x of 31 octets starts at
      // index 2 and leaves index 1 zero; without the padding the point would shift and name a
      // different key.
      std::copy(x->begin(), x->end(), point.begin() + 1 + (c->CoordBytes - x->size()));
      std::copy(y->begin(), y->end(), point.end() - static_cast<ptrdiff_t>(y->size()));
      out.Algo = PubKeyAlgoECDSA;
      b.push_back(out.Algo);
      b.push_back(static_cast<uint8_t>(c->OID.Encoded().size()));
      append(b, c->OID.Encoded());
      append(b, internal::encodeMPI(point));
      return out;
    }
    case K::Ed25519: {
      uint8_t raw[32];
      size_t len = sizeof raw;
      if (EVP_PKEY_get_raw_public_key(pub.evp(), raw, &len) != 1 || len != 32) {
        return base::Fail(crypto::OpenSSLError("openpgp: read Ed25519 key"));
      }
      // The 0x40 prefix marks a native point and, being non-zero, also keeps encodeMPI from
      // dropping leading zero octets of the key itself.
      base::Bytes point = {0x40};
      point.insert(point.end(), raw, raw + 32);
      out.Algo = PubKeyAlgoEdDSA;
      b.push_back(out.Algo);
      b.push_back(static_cast<uint8_t>(kEd25519OID.size()));
      append(b, kEd25519OID);
      append(b, internal::encodeMPI(point));
      return out;
    }
    default:
      return base::ErrorfIs(signing::ErrUnsupportedInput, "openpgp: unsupported key type %s",
                            internal::keyKindName(pub));
  }
}

// Hashes 0x99, a two-octet length and the body, so the length must fit 16 bits. There is no error
// return: if SHA-1 gives no digest, the result is all zeros.
std::array<uint8_t, 20> V4Fingerprint(base::ByteSpan body) {
  base::Bytes pre = {0x99};
  putU16(pre, static_cast<uint32_t>(body.size()));
  append(pre, body);
  std::array<uint8_t, 20> fp{};
  if (auto d = crypto::Digest(crypto::Hash::SHA1, pre); d && d->size() == fp.size()) {
    std::copy(d->begin(), d->end(), fp.begin());
  }
  return fp;
}

uint64_t V4KeyID(base::ByteSpan body) {
  auto fp = V4Fingerprint(body);
  uint64_t id = 0;
  // The key ID is the last eight of the twenty octets, read big-endian.
  for (int i = 12; i < 20; ++i) id = (id << 8) | fp[static_cast<size_t>(i)];
  return id;
}

base::Result<TransferablePublicKey> BuildTransferablePublicKey(crypto::DigestSigner& signer, std::string_view uid,
                                                               base::Time created, base::ByteSpan keyFlags) {
  crypto::PublicKey pub = signer.Public();
  auto body = MarshalPublicKeyBody(pub, created);
  if (!body) return base::Fail(body.error());
  uint64_t keyID = V4KeyID(body->Body);

  uint8_t hashAlgo = HashAlgoSHA256;
  // Only ECDSA keys choose the hash by curve size, so P-384 gets identifier 9; RSA and Ed25519
  // stay with SHA-256.
  if (pub.kind() == crypto::PublicKey::Kind::ECDSA) hashAlgo = internal::hashAlgoForBits(EVP_PKEY_get_bits(pub.evp()));
  auto hash = internal::hashFor(hashAlgo);
  if (!hash) return base::Fail(hash.error());

  base::Bytes created4;
  // The certification carries the current time, not `created`, so two runs give different
  // signatures under the same key ID.
  putU32(created4, static_cast<uint32_t>(static_cast<uint64_t>(base::ToUnix(base::Now()))));
  // Only the first flags octet is used; none, or zero, means 0x03.
  uint8_t flags = keyFlags.empty() || keyFlags[0] == 0 ? 0x03 : keyFlags[0];
  base::Bytes hashed = internal::buildSubpacket(2, created4);
  append(hashed, internal::buildSubpacket(27, base::ByteSpan(&flags, 1)));

  // These octets are both hashed and stored in the packet, so a reader can rebuild the digest only
  // if the two uses stay identical.
  base::Bytes trailer = {0x04, 0x13, body->Algo, hashAlgo};
  putU16(trailer, static_cast<uint32_t>(hashed.size()));
  append(trailer, hashed);
  base::Bytes final = {0x04, 0xFF};
  // Counts the trailer without these six closing octets: 6 fixed octets and subpackets of 6 and 3
  // make 15.
  putU32(final, static_cast<uint32_t>(trailer.size()));

  auto h = crypto::Hasher::New(*hash);
  if (!h) return base::Fail(h.error());
  // The hash takes the key exactly as V4Fingerprint does, then the user ID, then the trailer; a
  // verifier repeats this order.
  base::Bytes pre = {0x99};
  putU16(pre, static_cast<uint32_t>(body->Body.size()));
  h->Update(pre);
  h->Update(body->Body);
  // The user ID is hashed behind 0xB4 and a four-octet length, not behind the packet header
  // written below.
  base::Bytes uidPre = {0xB4};
  putU32(uidPre, static_cast<uint32_t>(uid.size()));
  h->Update(uidPre);
  h->Update(base::AsBytes(uid));
  h->Update(trailer);
  h->Update(final);
  base::Bytes digest = h->Finish();

  auto value = internal::signDigest(signer, digest, *hash, body->Algo);
  if (!value) return base::Fail(value.error());

  base::Bytes sig = internal::signatureBody(trailer, keyID, digest, *value);

  TransferablePublicKey out;
  out.KeyID = keyID;
  // The order matters to readers, which attach a signature to the key or user ID before it.
  append(out.Data, internal::wrapPacket(6, body->Body));
  append(out.Data, internal::wrapPacket(13, base::AsBytes(uid)));
  append(out.Data, internal::wrapPacket(2, sig));
  return out;
}

}  // namespace tolvane::signing::openpgp
