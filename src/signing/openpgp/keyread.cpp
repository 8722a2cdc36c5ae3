// Reading transferable public keys: packets, version 4 key bodies, the
// structure of signatures, and ASCII armour with its CRC-24 line.

#include <algorithm>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "signing/openpgp/openpgp.h"
#include "signing/openpgp/packet.h"

namespace tolvane::signing::openpgp {

namespace {

// Packet tags ReadKeyRing acts on. Marker and trust packets are dropped, secret keys are refused
// outright, and the rest build or extend an Entity. A tag not listed here is an error inside a
// key, unless it is 60 or above.
constexpr uint8_t kTagSignature = 2;
constexpr uint8_t kTagSecretKey = 5;
constexpr uint8_t kTagPublicKey = 6;
constexpr uint8_t kTagSecretSubkey = 7;
constexpr uint8_t kTagMarker = 10;
constexpr uint8_t kTagTrust = 12;
constexpr uint8_t kTagUserID = 13;
constexpr uint8_t kTagPublicSubkey = 14;
constexpr uint8_t kTagUserAttribute = 17;

uint32_t be16(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }
// Each octet is widened to uint32_t before the shift: promoted to int, an octet of 0x80 or more
// shifted by 24 would reach the sign bit. Like be16 this checks no bounds, so callers test the
// remaining length first.
uint32_t be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

struct RawPacket {
  uint8_t tag = 0;
  // A view into the caller's input, not a copy. It is valid only while that input lives, so
  // ReadKeyRing copies whatever it keeps.
  base::ByteSpan body;
};

// The packet at `pos`, advancing `pos` past it. Partial lengths belong to data
// packets only, never to key material, and are refused.
base::Result<RawPacket> nextPacket(base::ByteSpan in, size_t& pos) {
  // `pos` must not exceed the input size, or this subtraction wraps. It moves only on success and
  // then by at least one octet, which is what ends the loop in ReadKeyRing.
  size_t left = in.size() - pos;
  const uint8_t* p = in.data() + pos;
  if (left < 2 || !(p[0] & 0x80)) return base::Errorf("openpgp: not an OpenPGP packet at offset %d", pos);
  RawPacket out;
  uint64_t len = 0;
  size_t hdr = 0;
  // Bit 6 tells the two header formats apart. The new one has a six-bit tag and a length whose
  // first octet selects its size; the old one has a four-bit tag and two bits for the length type.
  // So 0xC6 is tag 6 in the new format, and 0x99 is tag 6 in the old one with a two-octet length.
  if (p[0] & 0x40) {
    out.tag = p[0] & 0x3F;
    uint8_t l1 = p[1];
    if (l1 < 192) {
      len = l1;
      hdr = 2;
    } else if (l1 <= 223) {
      if (left < 3) return base::Errorf("openpgp: truncated packet header");
      // Two-octet lengths start where one octet stops, at 192. Octets 0xC1 0x10 give (193 - 192) *
      // 256 + 16 + 192 = 464, and the largest pair, 0xDF 0xFF, gives 8383.
      len = ((static_cast<uint64_t>(l1) - 192) << 8) + p[2] + 192;
      hdr = 3;
    } else if (l1 == 255) {
      if (left < 6) return base::Errorf("openpgp: truncated packet header");
      len = be32(p + 2);
      hdr = 6;
    } else {
      return base::Errorf("openpgp: partial-length packet (tag %d) in a key", out.tag);
    }
  } else {
    out.tag = (p[0] >> 2) & 0x0F;
    switch (p[0] & 0x03) {
      case 0:
        len = p[1];
        hdr = 2;
        break;
      case 1:
        if (left < 3) return base::Errorf("openpgp: truncated packet header");
        len = be16(p + 1);
        hdr = 3;
        break;
      case 2:
        if (left < 5) return base::Errorf("openpgp: truncated packet header");
        len = be32(p + 1);
        hdr = 5;
        break;
      default:
        // Indeterminate: the packet runs to the end of the data.
        hdr = 1;
        len = left - 1;
        break;
    }
  }
  // Every branch has made sure that `hdr` octets are present, so `left - hdr` cannot wrap.
  // Comparing this way round also avoids adding a length from the input to an offset, which could
  // overflow.
  if (len > left - hdr) return base::Errorf("openpgp: packet (tag %d) length exceeds data", out.tag);
  out.body = in.subspan(pos + hdr, static_cast<size_t>(len));
  pos += hdr + static_cast<size_t>(len);
  return out;
}

base::Status skipMPI(base::ByteSpan b, size_t& pos) {
  if (b.size() - pos < 2) return base::Errorf("openpgp: truncated MPI");
  // An MPI states its length in bits, rounded up here to whole octets: 255 and 256 bits both take
  // 32, 257 bits take 33. Zero bits take none and are accepted. The number itself is not looked
  // at.
  size_t n = (be16(b.data() + pos) + 7) / 8;
  pos += 2;
  if (b.size() - pos < n) return base::Errorf("openpgp: truncated MPI");
  pos += n;
  return {};
}

// The OID is one length octet followed by that many octets. Only its extent is checked; which
// curve it names is not compared with anything.
base::Status skipOID(base::ByteSpan b, size_t& pos) {
  if (b.size() - pos < 1) return base::Errorf("openpgp: truncated curve OID");
  size_t n = b[pos];
  // 0 and 0xFF are reserved for future extensions.
  if (n == 0 || n == 0xFF) return base::Errorf("openpgp: bad curve OID length %d", n);
  pos += 1;
  if (b.size() - pos < n) return base::Errorf("openpgp: truncated curve OID");
  pos += n;
  return {};
}

base::Status skipFixed(base::ByteSpan b, size_t& pos, size_t n) {
  if (b.size() - pos < n) return base::Errorf("openpgp: truncated key material");
  pos += n;
  return {};
}

// Checks the algorithm fields of a version 4 key body from offset 6. Fields of
// algorithms not listed are left unread: the fingerprint covers them as they are.
base::Status checkKeyFields(uint8_t algo, base::ByteSpan b) {
  // Version (1), creation time (4) and algorithm (1) come before the key material. readKeyBody has
  // checked that these six octets exist, so `b.size() - pos` starts at zero or more, and each skip
  // helper keeps it so.
  size_t pos = 6;
  auto mpis = [&](int n) -> base::Status {
    for (int i = 0; i < n; ++i) {
      if (auto st = skipMPI(b, pos); !st) return st;
    }
    return {};
  };
  base::Status st;
  switch (algo) {
    case 1:
    case 2:
    case 3: st = mpis(2); break;   // RSA: n, e
    case 16: st = mpis(3); break;  // Elgamal: p, g, y
    case 17: st = mpis(4); break;  // DSA: p, q, g, y
    case 18:                       // ECDH: OID, point, KDF parameters
      st = skipOID(b, pos);
      // Each step runs only if the one before succeeded, since a failed skip leaves `pos` inside a
      // field and the next read would start at the wrong place.
      if (st) st = mpis(1);
      if (st) {
        if (b.size() - pos < 1) return base::Errorf("openpgp: truncated KDF parameters");
        size_t n = b[pos];
        // The order of these tests matters: `n` of at least 3 and enough octets left together
        // guarantee that `b[pos + 1]` exists before it is read. The length octet does not count
        // itself, hence the extra 1 here and in the advance below.
        if (n < 3 || b.size() - pos - 1 < n || b[pos + 1] != 0x01) {
          return base::Errorf("openpgp: bad KDF parameters");
        }
        pos += 1 + n;
      }
      break;
    case 19:  // ECDSA
    case 22:  // EdDSA
      st = skipOID(b, pos);
      if (st) st = mpis(1);
      break;
    case 25: st = skipFixed(b, pos, 32); break;  // X25519
    case 26: st = skipFixed(b, pos, 56); break;  // X448
    case 27: st = skipFixed(b, pos, 32); break;  // Ed25519
    case 28: st = skipFixed(b, pos, 57); break;  // Ed448
    default: return {};
  }
  if (!st) return st;
  // The listed algorithms must use up the body exactly. One extra zero octet after a valid key is
  // an error, although every field before it parsed. Unlisted algorithms have already returned
  // from the default case.
  if (pos != b.size()) return base::Errorf("openpgp: %d unexpected octets after the key material", b.size() - pos);
  return {};
}

// A version 4 key body; nothing (and no error) for another version.
base::Result<std::optional<PublicKeyPacket>> readKeyBody(base::ByteSpan b) {
  if (b.empty()) return base::Errorf("openpgp: empty public-key packet");
  // The version is tested before the length, so a key of another version is passed over however
  // short it is. Callers must tell three results apart: an error, an empty optional and a key.
  if (b[0] != 4) return std::optional<PublicKeyPacket>();
  if (b.size() < 6) return base::Errorf("openpgp: truncated public-key packet");
  PublicKeyPacket k;
  k.Created = base::FromUnix(be32(b.data() + 1));
  k.Algo = b[5];
  if (auto st = checkKeyFields(k.Algo, b); !st) return base::Fail(st.error());
  // The whole body is copied, so the key outlives the input and its fingerprint can be computed
  // again from Body.
  k.Body.assign(b.begin(), b.end());
  k.Fingerprint = V4Fingerprint(b);
  k.KeyID = V4KeyID(b);
  return std::optional<PublicKeyPacket>(std::move(k));
}

// The layout of a version 3 or 4 signature; other versions are kept unread.
base::Status checkSignature(base::ByteSpan b) {
  if (b.empty()) return base::Errorf("openpgp: empty signature packet");
  if (b[0] == 3) {
    // version, 5, type, time(4), key ID(8), algorithms(2), left 16 bits(2), MPIs
    if (b.size() < 19 || b[1] != 5) return base::Errorf("openpgp: malformed version 3 signature");
    return {};
  }
  if (b[0] != 4) return {};
  // version, type, algorithms(2), then the two subpacket areas
  if (b.size() < 4) return base::Errorf("openpgp: truncated signature");
  size_t pos = 4;
  // The hashed and unhashed areas have the same shape, a two-octet length and then that many
  // octets, and either may be empty. The subpackets inside are not parsed.
  for (int area = 0; area < 2; ++area) {
    if (b.size() - pos < 2) return base::Errorf("openpgp: truncated signature");
    size_t n = be16(b.data() + pos);
    pos += 2;
    if (b.size() - pos < n) return base::Errorf("openpgp: signature subpacket area exceeds packet");
    pos += n;
  }
  // The left 16 bits of the hash must follow the two areas. What comes after them, the signature's
  // own numbers, is left unread.
  if (b.size() - pos < 2) return base::Errorf("openpgp: truncated signature");
  return {};
}

}  // namespace

// Walks the packets once and lets the order decide what belongs to what: a public key opens an
// Entity, and later packets attach to the newest one. Kept packets are stored twice, as parsed
// fields for lookup and as raw bodies in Packets for SerializeEntity. A structural error anywhere
// fails the whole ring, including the keys already read.
base::Result<std::vector<Entity>> ReadKeyRing(base::ByteSpan data) {
  std::vector<Entity> out;
  bool inEntity = false;  // the packets belong to out.back()
  bool skipping = false;  // the packets belong to a key of another version
  // Where the next signature belongs: the primary key, a user ID, a subkey,
  // or nothing kept (a user attribute, a subkey of another version).
  enum class Owner { Primary, UserID, Subkey, None } owner = Owner::Primary;
  size_t pos = 0;
  while (pos < data.size()) {
    auto pkt = nextPacket(data, pos);
    if (!pkt) return base::Fail(pkt.error());
    uint8_t tag = pkt->tag;
    if (tag == kTagMarker || tag == kTagTrust) continue;
    // Tested before `skipping`, so secret material is refused even behind a key of another
    // version.
    if (tag == kTagSecretKey || tag == kTagSecretSubkey) {
      return base::Errorf("openpgp: secret key packet where a public key was expected");
    }
    if (tag == kTagPublicKey) {
      auto key = readKeyBody(pkt->body);
      if (!key) return base::Fail(key.error());
      skipping = !key->has_value();
      inEntity = !skipping;
      // Everything up to the next public key is then ignored, so the user IDs and signatures of an
      // unread key cannot end up on the Entity before it.
      if (skipping) continue;
      Entity e;
      e.PrimaryKey = std::move(**key);
      // The primary key goes first into Packets, so an Entity written out again starts with the
      // packet this reader requires first.
      e.Packets.push_back({tag, base::Bytes(pkt->body.begin(), pkt->body.end())});
      out.push_back(std::move(e));
      owner = Owner::Primary;
      continue;
    }
    if (skipping) continue;
    if (!inEntity) return base::Errorf("openpgp: packet (tag %d) before the first public key", tag);
    // Taken afresh for each packet, because adding an Entity to `out` can move the existing ones
    // and leave an older reference dangling.
    Entity& e = out.back();
    switch (tag) {
      case kTagSignature: {
        if (auto st = checkSignature(pkt->body); !st) return base::Fail(st.error());
        base::Bytes body(pkt->body.begin(), pkt->body.end());
        switch (owner) {
          case Owner::Primary: e.PrimaryKey.Signatures.push_back(std::move(body)); break;
          case Owner::UserID: e.Identities.back().Signatures.push_back(std::move(body)); break;
          case Owner::Subkey: e.Subkeys.back().Signatures.push_back(std::move(body)); break;
          case Owner::None: break;
        }
        break;
      }
      case kTagUserID: {
        std::string text(base::AsText(pkt->body));
        // UserIDs and Identities grow together, so the same index means the same user ID in both.
        // The text is copied into the first and moved into the second. Repeated user IDs are kept.
        e.UserIDs.push_back(text);
        e.Identities.push_back({std::move(text), {}});
        owner = Owner::UserID;
        break;
      }
      case kTagUserAttribute: owner = Owner::None; break;
      case kTagPublicSubkey: {
        auto sub = readKeyBody(pkt->body);
        if (!sub) return base::Fail(sub.error());
        // Set before the version is known, so that signatures after a subkey of another version do
        // not land on the previous subkey or user ID. They still go into Packets, as does the
        // subkey itself.
        owner = Owner::None;
        if (sub->has_value()) {
          e.Subkeys.push_back(std::move(**sub));
          owner = Owner::Subkey;
        }
        break;
      }
      default:
        // Private and experimental tags carry nothing a reader here can use.
        if (tag >= 60) continue;
        return base::Errorf("openpgp: unexpected packet (tag %d) in a public key", tag);
    }
    // Reached by each case that ends in break, so user attributes and signatures without an owner
    // survive writing out even though no parsed field holds them.
    e.Packets.push_back({tag, base::Bytes(pkt->body.begin(), pkt->body.end())});
  }
  if (out.empty()) return base::Errorf("openpgp: no version 4 public key found");
  return out;
}

base::Result<std::vector<Entity>> ReadArmoredKeyRing(base::ByteSpan text) {
  auto bin = Dearmor(text, "PGP PUBLIC KEY BLOCK");
  if (!bin) return base::Fail(bin.error());
  // `bin` is local, which is fine because the entities hold copies and no views into it.
  return ReadKeyRing(*bin);
}

// Reads line by line through the states below and returns at the first matching END line, so later
// blocks are not looked at. The body is only collected on the way; decoding and the checksum
// comparison wait for that line.
base::Result<base::Bytes> Dearmor(base::ByteSpan text, std::string_view blockType) {
  const std::string begin = "-----BEGIN " + std::string(blockType) + "-----";
  const std::string end = "-----END " + std::string(blockType) + "-----";
  std::string_view all = base::AsText(text);
  enum class State { Before, Headers, Body, Checksum } state = State::Before;
  std::string b64;
  std::optional<std::string> crcText;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    std::string_view line = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? all.size() : nl + 1;
    // Trimming removes the carriage return of CRLF text as well as stray blanks, so the
    // comparisons below need only one form.
    std::string_view t = base::TrimSpace(line);
    switch (state) {
      case State::Before:
        if (t == begin) state = State::Headers;
        continue;
      case State::Headers:
        if (t.empty()) {
          state = State::Body;
          continue;
        }
        // Base64 never holds a colon: a line without one starts the body.
        if (t.find(':') != std::string_view::npos) continue;
        // This line is already data, so it leaves the switch and is handled below instead of being
        // passed over like the blank separator.
        state = State::Body;
        break;
      case State::Body:
      case State::Checksum: break;
    }
    if (t == end) {
      auto bin = base::Base64Decode(b64);
      if (!bin) return base::Errorf("openpgp: bad armour body: %w", bin.error());
      // The checksum line is optional; without one the decoded body is returned as it is.
      if (crcText) {
        auto crc = base::Base64Decode(*crcText);
        if (!crc || crc->size() != 3) return base::Errorf("openpgp: bad armour checksum line");
        uint32_t want = (static_cast<uint32_t>((*crc)[0]) << 16) | (static_cast<uint32_t>((*crc)[1]) << 8) | (*crc)[2];
        if (internal::crc24(*bin) != want) return base::Errorf("openpgp: armour checksum mismatch");
      }
      return bin;
    }
    if (state == State::Checksum) {
      if (!t.empty()) return base::Errorf("openpgp: text after the armour checksum");
      continue;
    }
    // Four base64 characters carry exactly the 24 bits of the CRC. Padding on a line of its own is
    // at most two characters long, so it is not taken for a checksum.
    if (t.starts_with('=') && t.size() == 5) {
      crcText = std::string(t.substr(1));
      state = State::Checksum;
      continue;
    }
    b64.append(t);
  }
  if (state == State::Before) return base::Errorf("openpgp: no %s armour found", blockType);
  return base::Errorf("openpgp: armour not terminated");
}

std::string Armor(std::string_view blockType, base::ByteSpan data) {
  std::string out = "-----BEGIN " + std::string(blockType) + "-----\n\n";
  // 48 octets make a 64-character line. As 48 is a multiple of 3, only the last line can carry
  // padding, which matters because Dearmor joins the lines before decoding them.
  for (size_t off = 0; off < data.size(); off += 48) {
    out += base::Base64Encode(data.subspan(off, std::min<size_t>(48, data.size() - off)));
    out += '\n';
  }
  // The CRC covers the binary data, not the base64 text, and is written high octet first, the
  // order in which Dearmor puts it together again.
  uint32_t crc = internal::crc24(data);
  uint8_t c[3] = {static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
  out += "=" + base::Base64Encode(c) + "\n";
  out += "-----END " + std::string(blockType) + "-----\n";
  return out;
}

// Writes from Packets alone, so changes to UserIDs, Subkeys or Signatures do not show in the
// output. Bodies are kept octet for octet, but headers are made anew and may differ from those
// that were read.
base::Bytes SerializeEntity(const Entity& e) {
  base::Bytes out;
  for (const Packet& p : e.Packets) {
    base::Bytes w = internal::wrapPacket(p.Tag, p.Body);
    out.insert(out.end(), w.begin(), w.end());
  }
  return out;
}

}  // namespace tolvane::signing::openpgp
