// Checking one detached version 4 signature packet against its data and a key.

#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <algorithm>

#include "base/format.h"
#include "base/timeutil.h"
#include "crypto/ossl.h"
#include "signing/openpgp/openpgp.h"
#include "signing/openpgp/packet.h"
#include "signing/signing.h"
#include "xverify/xverify.h"

namespace tolvane::signing::openpgp {

namespace {

namespace xverify = keyring::xverify;

// Subpacket types whose meaning this reader knows, so a critical one is fine.
constexpr uint8_t kSubCreationTime = 2;
constexpr uint8_t kSubExpirationTime = 3;
constexpr uint8_t kSubKeyExpirationTime = 9;
constexpr uint8_t kSubIssuer = 16;
constexpr uint8_t kSubPrimaryUserID = 25;
constexpr uint8_t kSubKeyFlags = 27;
constexpr uint8_t kSubEmbeddedSignature = 32;
constexpr uint8_t kSubIssuerFingerprint = 33;

// Neither reader checks bounds, so the caller must have made sure that two octets, or four for
// be32, are there. The widening casts come before the shifts so that a high octet of 0x80 or more
// does not shift into the sign bit of an int.
uint32_t be16(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }
uint32_t be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The body of the first packet, by the new or old header form.
base::Result<base::ByteSpan> firstPacketBody(base::ByteSpan in) {
  // Two octets are the least any header with a length can have, and checking them here lets both
  // branches read in[1] freely. Bit 7 is set in every OpenPGP packet header.
  if (in.size() < 2 || !(in[0] & 0x80)) return base::Errorf("openpgp: not an OpenPGP packet");
  uint8_t first = in[0];
  unsigned tag;
  size_t pos = 1;
  uint64_t len = 0;
  // Bit 6 tells the two header forms apart. The new form keeps the tag in the low six bits and
  // lets the next octet choose the length's width; the old form has four tag bits and puts the
  // length's width in the low two.
  if (first & 0x40) {
    tag = first & 0x3F;
    if (tag != 2) return base::Errorf("openpgp: expected a signature packet, got tag %d", tag);
    uint8_t l1 = in[1];
    if (l1 < 192) {
      len = l1;
      pos = 2;
    } else if (l1 <= 223) {
      if (in.size() < 3) return base::Errorf("openpgp: truncated packet length");
      // The two-octet form starts where the one-octet form ends: 0xC0 0x00 gives 0 + 0 + 192 =
      // 192, and the largest, 0xDF 0xFF, gives (31 << 8) + 255 + 192 = 8383.
      len = ((static_cast<uint64_t>(l1) - 192) << 8) + in[2] + 192;
      pos = 3;
    } else if (l1 == 255) {
      if (in.size() < 6) return base::Errorf("openpgp: truncated packet length");
      len = be32(in.data() + 2);
      pos = 6;
    } else {
      return base::ErrorfIs(signing::ErrUnsupportedInput, "openpgp: partial-length packets not supported");
    }
  } else {
    // For 0x89 the shift gives 0x22, whose low four bits are tag 2, and the low two bits of the
    // octet are 1, so a two-octet length follows.
    tag = (first >> 2) & 0x0F;
    if (tag != 2) return base::Errorf("openpgp: expected a signature packet, got tag %d", tag);
    switch (first & 0x03) {
      case 0:
        len = in[1];
        pos = 2;
        break;
      case 1:
        if (in.size() < 3) return base::Errorf("openpgp: truncated packet length");
        len = be16(in.data() + 1);
        pos = 3;
        break;
      case 2:
        if (in.size() < 5) return base::Errorf("openpgp: truncated packet length");
        len = be32(in.data() + 1);
        pos = 5;
        break;
      default:
        return base::ErrorfIs(signing::ErrUnsupportedInput, "openpgp: indeterminate packet length not supported");
    }
  }
  // Each branch has checked that the header fits, so the subtraction cannot wrap. Comparing with
  // what is left, rather than adding pos to len, also keeps a length of 0xFFFFFFFF from
  // overflowing a narrow size_t.
  if (len > in.size() - pos) return base::Errorf("openpgp: signature packet length exceeds data");
  // The result is a view into the caller's buffer, which must outlive it. Octets after the packet
  // are left out without an error; SignaturePackets relies on that to step from one packet to the
  // next.
  return in.subspan(pos, static_cast<size_t>(len));
}

// Subpacket types whose meaning this reader knows, so a critical one is fine:
// times, exportable and revocable marks, preferences, issuer, primary user ID,
// key flags, signer's user ID, revocation reason, features, the embedded
// signature and the issuer fingerprint.
bool knownSubpacket(uint8_t type) {
  // The type must come without its critical bit, which readSubpackets masks off. A type missing
  // from this list, such as 20, is skipped when not critical and fails the whole signature when
  // critical. Adding a type here therefore means that a critical one will be accepted, whether or
  // not readSubpackets acts on it.
  switch (type) {
    case kSubCreationTime:
    case kSubExpirationTime:
    case 4:   // exportable
    case 7:   // revocable
    case kSubKeyExpirationTime:
    case 11:  // preferred symmetric algorithms
    case kSubIssuer:
    case 21:  // preferred hashes
    case 22:  // preferred compression
    case 23:  // key server preferences
    case 24:  // preferred key server
    case kSubPrimaryUserID:
    case kSubKeyFlags:
    case 28:  // signer's user ID
    case 29:  // reason for revocation
    case 30:  // features
    case kSubEmbeddedSignature:
    case kSubIssuerFingerprint:
    case 34:  // preferred AEAD algorithms
      return true;
    default: return false;
  }
}

// Walks one subpacket area. A critical subpacket of a type not known here makes
// the signature unusable: its signer asked that a reader who cannot honour it
// not accept the signature.
base::Status readSubpackets(base::ByteSpan area, bool hashed, SignatureInfo& out) {
  size_t pos = 0;
  while (pos < area.size()) {
    uint8_t l0 = area[pos];
    uint64_t len;
    size_t hdr;
    if (l0 < 192) {
      len = l0;
      hdr = 1;
    } else if (l0 < 255) {
      if (area.size() - pos < 2) return base::Errorf("openpgp: malformed subpacket area");
      len = ((static_cast<uint64_t>(l0) - 192) << 8) + area[pos + 1] + 192;
      hdr = 2;
    } else {
      if (area.size() - pos < 5) return base::Errorf("openpgp: malformed subpacket area");
      len = be32(area.data() + pos + 1);
      hdr = 5;
    }
    // The length counts the type octet, so zero would leave no type to read and make len - 1 wrap
    // below. The header is known to fit by now, which keeps the subtraction from going under zero.
    if (len == 0 || len > area.size() - pos - hdr) return base::Errorf("openpgp: malformed subpacket area");
    const uint8_t* p = area.data() + pos + hdr;
    uint8_t type = p[0] & 0x7F;
    bool critical = (p[0] & 0x80) != 0;
    base::ByteSpan data(p + 1, static_cast<size_t>(len - 1));
    if (critical && !knownSubpacket(type)) {
      return base::Errorf("openpgp: unknown critical subpacket %d", static_cast<int>(type));
    }
    // Only the signed area speaks for the signer; the unhashed one may only
    // name the issuer (a hint of which key to try) and carry a back-signature,
    // which is checked on its own.
    if (hashed) {
      switch (type) {
        case kSubCreationTime:
        case kSubExpirationTime:
        case kSubKeyExpirationTime:
          // All three times are four-octet big-endian numbers, so be32 needs exactly this size. If
          // a type is repeated in the hashed area, the last one wins, whereas the issuer below
          // keeps the first.
          if (data.size() != 4) return base::Errorf("openpgp: malformed subpacket area");
          if (type == kSubCreationTime) {
            out.Created = base::FromUnix(be32(data.data()));
          } else {
            (type == kSubExpirationTime ? out.ExpiresAfter : out.KeyExpiresAfter) = be32(data.data());
          }
          break;
        case kSubPrimaryUserID: out.PrimaryUserID = !data.empty() && data[0] != 0; break;
        case kSubKeyFlags:
          // Only the first octet of the flags is kept; an empty subpacket leaves KeyFlags as it
          // was.
          if (!data.empty()) out.KeyFlags = data[0];
          break;
        default: break;
      }
    }
    // This switch runs for both areas. ReadSignature reads the hashed area first, and each case
    // fills its field only while it is still unset, so a value the signer covered wins over an
    // unhashed one. A key ID of 0 means that none has been found yet. Subpackets of the wrong size
    // are passed over, as they are only hints.
    switch (type) {
      case kSubIssuer:
        if (data.size() == 8 && out.IssuerKeyID == 0) {
          out.IssuerKeyID = (static_cast<uint64_t>(be32(data.data())) << 32) | be32(data.data() + 4);
        }
        break;
      case kSubIssuerFingerprint:
        // Version 4: the version octet, then 20 octets whose last 8 are the key ID.
        if (data.size() == 21 && data[0] == 4 && out.IssuerKeyID == 0) {
          // With the version at index 0 the fingerprint fills 1 to 20, so its last eight octets
          // are 13 to 20, read as two halves.
          out.IssuerKeyID = (static_cast<uint64_t>(be32(data.data() + 13)) << 32) | be32(data.data() + 17);
        }
        break;
      case kSubEmbeddedSignature:
        if (out.Embedded.empty()) out.Embedded.assign(data.begin(), data.end());
        break;
      default: break;
    }
    pos += hdr + static_cast<size_t>(len);
  }
  return {};
}

// Reads one MPI at `pos`, advancing it.
base::Result<base::ByteSpan> readMPI(base::ByteSpan body, size_t& pos) {
  // The caller must pass a pos no greater than body.size(), or the subtraction wraps. On success
  // pos stands just after the number, so successive calls read r and then s.
  if (body.size() - pos < 2) return base::Errorf("openpgp: truncated MPI");
  // The prefix counts bits, not octets, and is rounded up: 256 and 249 bits both take 32 octets,
  // 248 take 31. Leading zero octets are thus missing from the value, which is why fixed-width
  // users call leftPad. A count of zero gives an empty span.
  size_t n = (be16(body.data() + pos) + 7) / 8;
  pos += 2;
  if (body.size() - pos < n) return base::Errorf("openpgp: truncated MPI");
  base::ByteSpan v = body.subspan(pos, n);
  pos += n;
  return v;
}

// A value already wider than `width` comes back whole, not cut, so callers that need an exact size
// must reject longer input first.
base::Bytes leftPad(base::ByteSpan v, size_t width) {
  base::Bytes out;
  if (v.size() < width) out.assign(width - v.size(), 0);
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

base::Result<base::Bytes> ecdsaDER(base::ByteSpan r, base::ByteSpan s) {
  crypto::ECDSASigPtr sig(ECDSA_SIG_new());
  BIGNUM* br = BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr);
  BIGNUM* bs = BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr);
  // ECDSA_SIG_set0 takes ownership of both numbers only when it succeeds. On every path into this
  // block they are still ours and must be freed; BN_free accepts null, so it does not matter which
  // step failed.
  if (!sig || !br || !bs || ECDSA_SIG_set0(sig.get(), br, bs) != 1) {
    BN_free(br);
    BN_free(bs);
    return base::Fail(crypto::OpenSSLError("openpgp: encode ECDSA signature"));
  }
  int n = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (n <= 0) return base::Fail(crypto::OpenSSLError("openpgp: encode ECDSA signature"));
  base::Bytes der(static_cast<size_t>(n));
  // i2d_ECDSA_SIG moves the pointer it is given past what it wrote, so it gets a copy and not the
  // buffer's own start. The first call, with null, only measured the size.
  unsigned char* p = der.data();
  i2d_ECDSA_SIG(sig.get(), &p);
  return der;
}

// The data as a text signature hashes it: every line ending, LF with any CRs
// before it, becomes CR LF, and CRs at the very end are dropped, as OpenPGP
// implementations canonicalise text they sign.
void hashCanonicalText(crypto::Hasher& h, base::ByteSpan data) {
  static const uint8_t kCRLF[2] = {'\r', '\n'};
  // Works line by line so that no converted copy of the data is built. For example "a\r\r\nb\r" is
  // hashed as "a", CR LF, "b". A CR in the middle of a line is kept, because only those directly
  // before the LF or the end are trimmed.
  size_t start = 0;
  while (start < data.size()) {
    size_t lf = start;
    while (lf < data.size() && data[lf] != '\n') ++lf;
    size_t end = lf;
    while (end > start && data[end - 1] == '\r') --end;
    h.Update(data.subspan(start, end - start));
    // A last line without LF gets no line ending added, so "a" and "a\n" hash differently.
    if (lf == data.size()) break;
    h.Update(kCRLF);
    start = lf + 1;
  }
}

}  // namespace

// Checks the whole layout before anything is used. With h and u the sizes of the two areas, the
// hashed area starts at 6, the unhashed length at 6 + h, its area at 8 + h, the two digest octets
// at 8 + h + u and the signature values at 10 + h + u. Both sizes are at most 65535, so the sums
// cannot overflow.
base::Result<SignatureInfo> ReadSignature(base::ByteSpan body) {
  if (body.size() < 6 || body[0] != 4) return base::Errorf("openpgp: not a v4 signature packet");
  SignatureInfo info;
  info.SigType = body[1];
  info.PubKeyAlgo = body[2];
  info.HashAlgo = body[3];
  size_t h = be16(body.data() + 4);
  if (body.size() < 6 + h) return base::Errorf("openpgp: truncated hashed subpackets");
  if (body.size() < 8 + h) return base::Errorf("openpgp: truncated unhashed subpackets");
  size_t u = be16(body.data() + 6 + h);
  if (body.size() < 8 + h + u) return base::Errorf("openpgp: truncated unhashed subpackets");
  // This is what lets verifySignature start reading values at 10 + h + u: the offset may equal the
  // body's size but cannot pass it.
  if (body.size() < 10 + h + u) return base::Errorf("openpgp: truncated hash prefix");
  if (auto st = readSubpackets(body.subspan(6, h), true, info); !st) return base::Fail(st.error());
  if (auto st = readSubpackets(body.subspan(8 + h, u), false, info); !st) return base::Fail(st.error());
  return info;
}

base::Result<SignatureInfo> ReadSignaturePacket(base::ByteSpan packets) {
  auto body = firstPacketBody(packets);
  if (!body) return base::Fail(body.error());
  return ReadSignature(*body);
}

namespace internal {

// Rebuilds the signed digest and checks the signature values over it. `body` must be one that
// ReadSignature accepted and `info` its result. `feed` supplies only the signed material; the
// octets taken from the packet are added here. Expiry is not looked at, so callers test it
// themselves after success.
base::Status verifySignature(base::ByteSpan body, const SignatureInfo& info,
                             const std::function<void(crypto::Hasher&)>& feed, const crypto::PublicKey& pub) {
  // ReadSignature has checked the lengths read here.
  size_t h = be16(body.data() + 4);
  size_t u = be16(body.data() + 6 + h);
  auto hash = hashFor(info.HashAlgo);
  if (!hash) return base::Fail(hash.error());
  auto hasher = crypto::Hasher::New(*hash);
  if (!hasher) return base::Fail(hasher.error());
  // The feed has to run before any other update: the one from DetachedData::Verify replaces the
  // hasher outright, and whatever had been hashed earlier would be lost.
  feed(*hasher);
  hasher->Update(body.first(6 + h));
  // The closing six octets are 0x04, 0xFF and the count of packet octets just hashed, in
  // big-endian order. With a hashed area of 6 octets the count is 12, giving 04 FF 00 00 00 0C.
  uint8_t final[6] = {0x04, 0xFF};
  uint32_t trailerLen = static_cast<uint32_t>(6 + h);
  for (int i = 0; i < 4; ++i) final[2 + i] = static_cast<uint8_t>(trailerLen >> (24 - 8 * i));
  hasher->Update(final);
  base::Bytes digest = hasher->Finish();

  // Steps over the two digest octets too. They are a quick hint in the format and are not
  // compared, so a wrong hint does not fail a good signature.
  size_t pos = 10 + h + u;
  using K = crypto::PublicKey::Kind;
  switch (info.PubKeyAlgo) {
    case PubKeyAlgoRSA: {
      if (pub.kind() != K::RSA) return base::Errorf("openpgp: signature is RSA but the key is not");
      auto m = readMPI(body, pos);
      if (!m) return base::Fail(m.error());
      size_t modLen = (static_cast<size_t>(EVP_PKEY_get_bits(pub.evp())) + 7) / 8;
      // A number longer than the modulus cannot be a signature by this key, and leftPad would pass
      // it on at the wrong length.
      if (m->size() > modLen) return base::Errorf("openpgp: RSA signature verification failed: %w",
                                                  crypto::ErrInvalidSignature);
      // RSA verification wants exactly as many octets as the modulus has. For a 2048-bit key that
      // is 256, so a value whose top octet was zero arrives with 255 and gets the zero back.
      base::Bytes sig = leftPad(*m, modLen);
      if (auto st = xverify::Verify(pub, xverify::kCKM_RSA_PKCS, *hash, digest, sig); !st) {
        return base::Errorf("openpgp: RSA signature verification failed: %w", st.error());
      }
      return {};
    }
    case PubKeyAlgoECDSA: {
      auto r = readMPI(body, pos);
      if (!r) return base::Fail(r.error());
      auto s = readMPI(body, pos);
      if (!s) return base::Fail(s.error());
      // The key kind is compared only after both numbers were read, so a cut packet is reported as
      // truncated even when the key is of the wrong kind.
      if (pub.kind() != K::ECDSA && pub.kind() != K::ECExtra) {
        return base::Errorf("openpgp: signature is ECDSA but the key is not");
      }
      auto der = ecdsaDER(*r, *s);
      if (!der) return base::Fail(der.error());
      auto st = xverify::Verify(pub, xverify::kCKM_ECDSA, *hash, digest, *der);
      // For ECExtra keys the cause is kept in the error; for plain ECDSA keys every failure
      // becomes ErrInvalidSignature with a fixed message.
      if (!st && pub.kind() == K::ECExtra) {
        return base::Errorf("openpgp: ECDSA signature verification failed: %w", st.error());
      }
      if (!st) return base::ErrorfIs(crypto::ErrInvalidSignature, "openpgp: ECDSA signature verification failed");
      return {};
    }
    case PubKeyAlgoEdDSA:
    case kPubKeyAlgoEd25519: {
      if (pub.kind() != K::Ed25519) return base::Errorf("openpgp: signature is EdDSA but the key is not Ed25519");
      base::Bytes rs;
      if (info.PubKeyAlgo == PubKeyAlgoEdDSA) {
        auto r = readMPI(body, pos);
        if (!r) return base::Fail(r.error());
        auto s = readMPI(body, pos);
        if (!s) return base::Fail(s.error());
        // Each half must fill exactly 32 octets of the 64. A longer r would pass through leftPad
        // unchanged and push s out of its place.
        if (r->size() > 32 || s->size() > 32) {
          return base::ErrorfIs(crypto::ErrInvalidSignature, "openpgp: EdDSA signature verification failed");
        }
        rs = leftPad(*r, 32);
        base::Bytes sPad = leftPad(*s, 32);
        rs.insert(rs.end(), sPad.begin(), sPad.end());
      } else {
        // The native form: 64 octets, no MPIs.
        if (body.size() - pos < 64) return base::Errorf("openpgp: truncated Ed25519 signature");
        rs.assign(body.begin() + static_cast<ptrdiff_t>(pos), body.begin() + static_cast<ptrdiff_t>(pos + 64));
      }
      // The digest is the message Ed25519 signed.
      if (!xverify::Verify(pub, xverify::kCKM_EDDSA, crypto::Hash::None, digest, rs)) {
        return base::ErrorfIs(crypto::ErrInvalidSignature, "openpgp: EdDSA signature verification failed");
      }
      return {};
    }
    default:
      return base::ErrorfIs(signing::ErrUnsupportedInput, "openpgp: unsupported public key algorithm %d",
                            static_cast<int>(info.PubKeyAlgo));
  }
}

base::Result<base::ByteSpan> firstSignatureBody(base::ByteSpan sigPacket) { return firstPacketBody(sigPacket); }

// The lifetime counts seconds from creation, and zero means that the signature does not expire.
// Without a creation time the count starts at the Unix epoch, so a lifetime of 60 ends at one
// minute past midnight on 1 January 1970.
std::optional<base::Time> signatureExpiry(const SignatureInfo& info) {
  if (info.ExpiresAfter == 0) return std::nullopt;
  int64_t created = info.Created ? base::ToUnix(*info.Created) : 0;
  return base::FromUnix(created + info.ExpiresAfter);
}

// Text signatures alone are canonicalised; every other type hashes the octets as they are.
// DetachedData::Verify builds its cache key on this same split, so the two must change together.
void hashDocument(crypto::Hasher& h, const SignatureInfo& info, base::ByteSpan data) {
  if (info.SigType == SigTypeText) {
    hashCanonicalText(h, data);
  } else {
    h.Update(data);
  }
}

}  // namespace internal

// Splits a run of signature packets into views that each keep their own header, ready for
// ReadSignaturePacket or the Verify functions. Once one packet has been found, the first thing
// that is not a signature ends the list quietly; before that it is an error.
base::Result<std::vector<base::ByteSpan>> SignaturePackets(base::ByteSpan packets) {
  std::vector<base::ByteSpan> out;
  base::ByteSpan rest = packets;
  while (!rest.empty()) {
    auto body = firstPacketBody(rest);
    if (!body) {
      if (!out.empty()) break;
      // One-pass signature, compressed data, literal data: a message, not a detached signature.
      if (rest[0] & 0x80) {
        unsigned tag = (rest[0] & 0x40) ? (rest[0] & 0x3F) : ((rest[0] >> 2) & 0x0F);
        if (tag == 4 || tag == 8 || tag == 11) return base::Fail(ErrInlineMessage);
      }
      return base::Fail(body.error());
    }
    // The body is a view inside `rest`, so the distance from the start of `rest` to the body's end
    // is header plus body. A header takes at least two octets, so every round moves forward and
    // the loop ends.
    const size_t end = size_t(body->data() + body->size() - rest.data());
    out.push_back(rest.first(end));
    rest = rest.subspan(end);
  }
  // Reached with nothing found only when the input was empty, as a failure on the first packet
  // returns from inside the loop.
  if (out.empty()) return base::Errorf("openpgp: not an OpenPGP packet");
  return out;
}

// Zero stands both for a packet that cannot be read and for one that names no issuer.
uint64_t SignatureIssuer(base::ByteSpan sigPacket) {
  auto info = ReadSignaturePacket(sigPacket);
  return info ? info->IssuerKeyID : 0;
}

std::string NoKeyMadeIt(size_t tried, base::ByteSpan sigPacket) {
  const uint64_t id = SignatureIssuer(sigPacket);
  return base::Sprintf("no key of the %d tried made it (issuer key ID %s)", tried,
                       id ? base::Sprintf("%016X", id) : std::string("not named"));
}

// Keeps the hash state of the document for each pair of hash algorithm and text or binary form, so
// trying many keys or signatures reads the data once per pair. A call may add to hashed_, so calls
// on one object must not overlap.
base::Status DetachedData::Verify(base::ByteSpan sigPacket, const crypto::PublicKey& pub) {
  auto body = firstPacketBody(sigPacket);
  if (!body) return base::Fail(body.error());
  auto info = ReadSignature(*body);
  if (!info) return base::Fail(info.error());
  // Types other than text are filed under binary because hashDocument treats them alike; the real
  // type still enters the digest through the packet's own octets.
  const auto kind = std::make_pair(info->HashAlgo, info->SigType == SigTypeText ? SigTypeText : SigTypeBinary);
  auto it = std::find_if(hashed_.begin(), hashed_.end(), [&](const auto& e) { return e.first == kind; });
  if (it == hashed_.end()) {
    auto hash = internal::hashFor(info->HashAlgo);
    if (!hash) return base::Fail(hash.error());
    auto h = crypto::Hasher::New(*hash);
    if (!h) return base::Fail(h.error());
    internal::hashDocument(*h, *info, data_);
    hashed_.emplace_back(kind, std::move(*h));
    // The iterator is taken afresh because emplace_back may move the vector's storage.
    it = hashed_.end() - 1;
  }
  // verifySignature adds the packet's octets and finishes the hasher, so it works on a copy and
  // the stored state stays at the end of the document for the next call.
  auto copy = it->second.Copy();
  if (!copy) return base::Fail(copy.error());
  // Swaps the new hasher for the prepared copy. The copy is moved from, so this feed can be used
  // only once.
  auto feed = [&](crypto::Hasher& h) { h = std::move(*copy); };
  if (auto st = internal::verifySignature(*body, *info, feed, pub); !st) return st;
  // The lifetime is read from the hashed area, so it is judged only after the signature over it
  // has held. The very second of expiry already counts as expired.
  if (auto expires = internal::signatureExpiry(*info); expires && base::Now() >= *expires) {
    return base::Errorf("openpgp: signature expired at %s", base::FormatRFC3339(*expires));
  }
  return {};
}

// Hashes the data anew on every call; DetachedData suits several signatures or keys over the same
// data. Only the first packet in `sigPacket` is looked at.
base::Status VerifyDetached(base::ByteSpan data, base::ByteSpan sigPacket, const crypto::PublicKey& pub) {
  auto body = firstPacketBody(sigPacket);
  if (!body) return base::Fail(body.error());
  auto info = ReadSignature(*body);
  if (!info) return base::Fail(info.error());
  auto feed = [&](crypto::Hasher& h) { internal::hashDocument(h, *info, data); };
  if (auto st = internal::verifySignature(*body, *info, feed, pub); !st) return st;
  // A signature past its expiration time no longer speaks for its signer.
  if (auto expires = internal::signatureExpiry(*info); expires && base::Now() >= *expires) {
    return base::Errorf("openpgp: signature expired at %s", base::FormatRFC3339(*expires));
  }
  return {};
}

}  // namespace tolvane::signing::openpgp
