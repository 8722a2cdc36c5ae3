// Keygrips, S-expressions, fingerprints and key attributes of card keys.
#include "drivers/gpg/cardkeys.h"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <array>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "crypto/ossl.h"
#include "keyring/keyring.h"
#include "signing/openpgp/openpgp.h"

namespace tolvane::drivers::gpg {

namespace {

// Big-endian with no leading zeros, so the length depends on the value: 65537 gives 01 00 01, and
// zero gives no bytes at all.
base::Bytes bnBytes(const BIGNUM* bn) {
  base::Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  if (!out.empty()) BN_bn2bin(bn, out.data());
  return out;
}

// Fixed width for values whose position matters, such as coordinates: a 31-byte number in 32 bytes
// gets one zero in front. A number too big for the width gives empty bytes.
base::Bytes bnBytesPadded(const BIGNUM* bn, size_t len) {
  base::Bytes out(len);
  if (BN_bn2binpad(bn, out.data(), static_cast<int>(len)) < 0) return {};
  return out;
}

base::Bytes unhex(std::string_view hex) {
  auto b = base::HexDecode(hex);
  return b ? *b : base::Bytes{};
}

std::string sha1Hex(base::ByteSpan data) {
  std::array<uint8_t, SHA_DIGEST_LENGTH> md{};
  SHA1(data.data(), data.size(), md.data());
  return base::HexEncodeUpper(md);
}

void append(base::Bytes& out, base::ByteSpan b) { out.insert(out.end(), b.begin(), b.end()); }
void append(base::Bytes& out, std::string_view s) { append(out, base::AsBytes(s)); }

// One component of the keygrip hash: "(1:<name><len>:<bytes>)".
void gripPart(base::Bytes& h, char name, base::ByteSpan value) {
  // The length counts the raw bytes of the value: a 32-byte n is hashed as "(1:n32:", the bytes
  // and ")". A different length or spelling changes the keygrip.
  append(h, base::Sprintf("(1:%s%d:", std::string(1, name), value.size()));
  append(h, value);
  append(h, ")");
}

// Integers in S-expressions are signed, so a set top bit would read as negative. A 2048-bit
// modulus has that bit set and goes from 256 to 257 bytes; one starting with 7F stays as it is.
base::Bytes leadingZeroIfHigh(base::Bytes n) {
  if (!n.empty() && (n[0] & 0x80)) n.insert(n.begin(), 0);
  return n;
}

// Ed25519 constants of RFC 8032.
constexpr std::string_view kEdP = "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed";
// The curve coefficient a = -1, written modulo p.
constexpr std::string_view kEdPMinus1 = "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffec";
constexpr std::string_view kEdD = "52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3";
// The negative of d modulo p, for the second form of the keygrip.
constexpr std::string_view kEdPMinusD = "2dfc9311d490018c7338bf8688861767ff8ff5b2bebe27548a14b235eca6874a";
constexpr std::string_view kEdGx = "216936d3cd6e53fec0a4e231fdd6dc5c692cc7609525a7b2c9562d608f25d51a";
constexpr std::string_view kEdGy = "6666666666666666666666666666666666666666666666666666666666666658";
constexpr std::string_view kEdN = "1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed";

// The 32 raw key bytes; empty for any other kind of key or when OpenSSL cannot give them out,
// which callers take as "not usable".
base::Bytes ed25519Raw(const crypto::PublicKey& pub) {
  if (pub.kind() != crypto::PublicKey::Kind::Ed25519 || !pub.evp()) return {};
  size_t len = 0;
  // With no buffer this call only reports the length, which is checked before anything is
  // allocated.
  if (EVP_PKEY_get_raw_public_key(pub.evp(), nullptr, &len) != 1 || len != 32) return {};
  base::Bytes out(len);
  if (EVP_PKEY_get_raw_public_key(pub.evp(), out.data(), &len) != 1) return {};
  return out;
}

struct RSAParts {
  base::Bytes N, E;
};

std::optional<RSAParts> rsaParts(const crypto::PublicKey& pub) {
  if (pub.kind() != crypto::PublicKey::Kind::RSA || !pub.evp()) return std::nullopt;
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  // OpenSSL allocates both numbers and the caller owns them. If only the second call fails the
  // first number still has to be freed, and BN_free accepts null for the one never set.
  if (EVP_PKEY_get_bn_param(pub.evp(), OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
      EVP_PKEY_get_bn_param(pub.evp(), OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
    BN_free(n);
    BN_free(e);
    // OpenSSL's error queue outlives the call, so a leftover entry could be taken for the failure
    // of a later, unrelated operation.
    crypto::ClearOpenSSLErrors();
    return std::nullopt;
  }
  RSAParts parts{bnBytes(n), bnBytes(e)};
  BN_free(n);
  BN_free(e);
  return parts;
}

}  // namespace

// ---- S-expressions ----

base::Bytes sexpBytes(base::ByteSpan b) {
  // The length in decimal, a colon and the raw bytes: "rsa" becomes "3:rsa". Nothing needs
  // quoting, so binary values can go in as they are.
  base::Bytes out = base::ToBytes(base::Sprintf("%d:", b.size()));
  append(out, b);
  return out;
}

base::Bytes sexpBytes(std::string_view s) { return sexpBytes(base::AsBytes(s)); }

// The name is encoded here, but the children are appended as they come and must already be
// encoded. sexp("e", {sexpBytes(...)}) with the bytes 01 00 01 gives "(1:e3:", the three bytes and
// ")".
base::Bytes sexp(std::string_view name, const std::vector<base::Bytes>& children) {
  base::Bytes out = {'('};
  append(out, sexpBytes(name));
  for (const auto& c : children) append(out, c);
  out.push_back(')');
  return out;
}

// ---- Key kinds ----

std::string ecCurveName(int nid) {
  // These are the only curves supported; the empty name is how nistECKey recognises any other.
  switch (nid) {
    case NID_X9_62_prime256v1: return "nistp256";
    case NID_secp384r1: return "nistp384";
    case NID_secp521r1: return "nistp521";
    default: return "";
  }
}

std::optional<NistECKey> nistECKey(const crypto::PublicKey& pub) {
  if (pub.kind() != crypto::PublicKey::Kind::ECDSA || !pub.evp()) return std::nullopt;
  char group[64] = {0};
  size_t glen = 0;
  if (EVP_PKEY_get_utf8_string_param(pub.evp(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1) {
    crypto::ClearOpenSSLErrors();
    return std::nullopt;
  }
  // The group name may be an OpenSSL short name such as "prime256v1" or a NIST name such as
  // "P-256", so both tables are tried. If neither knows it, the curve name below stays empty.
  int nid = OBJ_sn2nid(group);
  if (nid == NID_undef) nid = EC_curve_nist2nid(group);
  std::string curve = ecCurveName(nid);
  if (curve.empty()) return std::nullopt;
  size_t plen = 0;
  // The first call asks only for the length, the second fills a buffer of that size.
  if (EVP_PKEY_get_octet_string_param(pub.evp(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &plen) != 1 || plen == 0) {
    crypto::ClearOpenSSLErrors();
    return std::nullopt;
  }
  base::Bytes enc(plen);
  if (EVP_PKEY_get_octet_string_param(pub.evp(), OSSL_PKEY_PARAM_PUB_KEY, enc.data(), enc.size(), &plen) != 1) {
    crypto::ClearOpenSSLErrors();
    return std::nullopt;
  }
  // The key may hold its point compressed; the card forms want it whole.
  crypto::ECGroupPtr g(EC_GROUP_new_by_curve_name(nid));
  crypto::ECPointPtr pt(g ? EC_POINT_new(g.get()) : nullptr);
  // Decoding accepts the compressed and the whole form, and fails for a point that is not on the
  // curve.
  if (!pt || EC_POINT_oct2point(g.get(), pt.get(), enc.data(), plen, nullptr) != 1) {
    crypto::ClearOpenSSLErrors();
    return std::nullopt;
  }
  // Called without a buffer this returns the size needed, or 0 on failure. P-256 needs 65 bytes:
  // the 04 marker and two coordinates of 32.
  size_t ulen = EC_POINT_point2oct(g.get(), pt.get(), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr);
  base::Bytes point(ulen);
  if (ulen == 0 ||
      EC_POINT_point2oct(g.get(), pt.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(), ulen, nullptr) != ulen) {
    crypto::ClearOpenSSLErrors();
    return std::nullopt;
  }
  return NistECKey{nid, curve, point};
}

// Runs the same extraction that keygrip and publicKeyToSExp start from, so a key accepted here
// will not be turned down there for its type or curve.
bool cardDescribable(const crypto::PublicKey& pub) {
  switch (pub.kind()) {
    case crypto::PublicKey::Kind::RSA: return rsaParts(pub).has_value();
    case crypto::PublicKey::Kind::ECDSA: return nistECKey(pub).has_value();
    case crypto::PublicKey::Kind::Ed25519: return !ed25519Raw(pub).empty();
    default: return false;
  }
}

// ---- Keygrips ----

std::string ecKeygrip(int nid, base::ByteSpan point) {
  // The keygrip is the SHA-1 over the curve's parameters and the public point, hashed in the fixed
  // order p, a, b, g, n, q. gpg computes the same value on its own, so neither the order nor the
  // encoding of a part may change. An empty string means that OpenSSL could not supply the
  // parameters.
  crypto::ECGroupPtr g(EC_GROUP_new_by_curve_name(nid));
  crypto::BNPtr p(BN_new()), a(BN_new()), b(BN_new());
  if (!g || !p || !a || !b || EC_GROUP_get_curve(g.get(), p.get(), a.get(), b.get(), nullptr) != 1) {
    crypto::ClearOpenSSLErrors();
    return "";
  }
  // The coordinate width comes from the prime: 32 bytes for P-256, 48 for P-384 and 66 for P-521.
  size_t fieldLen = static_cast<size_t>(BN_num_bytes(p.get()));
  const EC_POINT* gen = EC_GROUP_get0_generator(g.get());
  crypto::BNPtr gx(BN_new()), gy(BN_new());
  if (!gen || !gx || !gy || EC_POINT_get_affine_coordinates(g.get(), gen, gx.get(), gy.get(), nullptr) != 1) {
    crypto::ClearOpenSSLErrors();
    return "";
  }
  // The generator is built as an uncompressed point: the 04 marker, then x and y. Both are padded
  // to the field width, or a coordinate with a leading zero byte would shift the bytes behind it.
  base::Bytes gBytes = {0x04};
  append(gBytes, bnBytesPadded(gx.get(), fieldLen));
  append(gBytes, bnBytesPadded(gy.get(), fieldLen));

  base::Bytes h;
  // Unlike the coordinates, these numbers go in at their shortest length; the b of P-521, for
  // example, takes 65 bytes although the field has 66.
  gripPart(h, 'p', bnBytes(p.get()));
  gripPart(h, 'a', bnBytes(a.get()));
  gripPart(h, 'b', bnBytes(b.get()));
  gripPart(h, 'g', gBytes);
  gripPart(h, 'n', bnBytes(EC_GROUP_get0_order(g.get())));
  gripPart(h, 'q', point);
  return sha1Hex(h);
}

// Both Ed25519 keygrips share this hash and differ only in the coefficients a and b. The curve's d
// takes the place of b. The public key goes in as its raw 32 bytes, without the 40 prefix it
// carries in the S-expression.
std::string ed25519KeygripWith(base::ByteSpan pub, base::ByteSpan a, base::ByteSpan b) {
  base::Bytes gBytes = {0x04};
  append(gBytes, unhex(kEdGx));
  append(gBytes, unhex(kEdGy));
  base::Bytes h;
  gripPart(h, 'p', unhex(kEdP));
  gripPart(h, 'a', a);
  gripPart(h, 'b', b);
  gripPart(h, 'g', gBytes);
  gripPart(h, 'n', unhex(kEdN));
  gripPart(h, 'q', pub);
  return sha1Hex(h);
}

std::string ed25519Keygrip(base::ByteSpan pub) { return ed25519KeygripWith(pub, unhex(kEdPMinus1), unhex(kEdD)); }

std::string ed25519KeygripLibgcrypt18(base::ByteSpan pub) {
  const base::Bytes one = {0x01};
  // Both coefficients are the negatives of those in ed25519Keygrip: 1 for p-1, and p-d for d. The
  // same key therefore has a second keygrip, and a request may name either.
  return ed25519KeygripWith(pub, one, unhex(kEdPMinusD));
}

// An empty result means the key has no keygrip, either for its type or because its parts could not
// be read; callers have to test for it before using the value.
std::string keygrip(const keyring::CryptokiObject& o) {
  const crypto::PublicKey& pub = o.PublicKey;
  switch (pub.kind()) {
    case crypto::PublicKey::Kind::RSA: {
      auto parts = rsaParts(pub);
      if (!parts) return "";
      // For RSA only the modulus is hashed, without the named parts used for curves and without
      // the exponent. The leading zero belongs to the hashed bytes, so leaving it out would give a
      // different keygrip.
      return sha1Hex(leadingZeroIfHigh(parts->N));
    }
    case crypto::PublicKey::Kind::ECDSA: {
      auto ec = nistECKey(pub);
      return ec ? ecKeygrip(ec->Nid, ec->Point) : "";
    }
    case crypto::PublicKey::Kind::Ed25519: {
      base::Bytes raw = ed25519Raw(pub);
      return raw.empty() ? "" : ed25519Keygrip(raw);
    }
    default: return "";
  }
}

// The first entry is the same one keygrip returns, so code that needs a single name and code that
// lists them all agree.
std::vector<std::string> keygrips(const keyring::CryptokiObject& o) {
  if (o.PublicKey.kind() == crypto::PublicKey::Kind::Ed25519) {
    base::Bytes raw = ed25519Raw(o.PublicKey);
    if (raw.empty()) return {};
    return {ed25519Keygrip(raw), ed25519KeygripLibgcrypt18(raw)};
  }
  std::string g = keygrip(o);
  if (g.empty()) return {};
  return {g};
}

bool hasKeygrip(const keyring::CryptokiObject& o, std::string_view grip) {
  for (const auto& g : keygrips(o)) {
    // Requests may write the hex digits in either case, while the keygrips made here are upper
    // case.
    if (base::EqualFoldASCII(g, grip)) return true;
  }
  return false;
}

// ---- Public keys ----

base::Result<base::Bytes> publicKeyToSExp(const crypto::PublicKey& pub, std::string_view) {
  // Each supported kind becomes a "public-key" expression in canonical form; all others fail with
  // ErrUnsupported.
  switch (pub.kind()) {
    case crypto::PublicKey::Kind::RSA: {
      auto parts = rsaParts(pub);
      if (!parts) return base::ErrorfIs(keyring::ErrUnsupported, "unsupported key type RSA");
      // A zero exponent comes back as no bytes, and is written as a single 00 so that the value is
      // not empty.
      base::Bytes e = parts->E.empty() ? base::Bytes{0} : parts->E;
      return sexp("public-key", {sexp("rsa", {sexp("n", {sexpBytes(leadingZeroIfHigh(parts->N))}),
                                              sexp("e", {sexpBytes(e)})})});
    }
    case crypto::PublicKey::Kind::ECDSA: {
      auto ec = nistECKey(pub);
      if (!ec) return base::ErrorfIs(keyring::ErrUnsupported, "unsupported ECDSA curve");
      return sexp("public-key",
                  {sexp("ecc", {sexp("curve", {sexpBytes(ec->Curve)}), sexp("q", {sexpBytes(ec->Point)})})});
    }
    case crypto::PublicKey::Kind::Ed25519: {
      base::Bytes raw = ed25519Raw(pub);
      if (raw.empty()) return base::ErrorfIs(keyring::ErrUnsupported, "unsupported key type Ed25519");
      // The 40 byte marks a point in the curve's native form, so q is 33 bytes long here.
      base::Bytes q = {0x40};
      append(q, raw);
      // "(flags eddsa)" makes gpg-agent treat the key as EdDSA, and libgcrypt's
      // keygrip of this form is the card's second keygrip.
      return sexp("public-key", {sexp("ecc", {sexp("curve", {sexpBytes("Ed25519")}),
                                              sexp("flags", {sexpBytes("eddsa")}), sexp("q", {sexpBytes(q)})})});
    }
    case crypto::PublicKey::Kind::None: return base::ErrorfIs(keyring::ErrUnsupported, "unsupported key type none");
    case crypto::PublicKey::Kind::Ed448: return base::ErrorfIs(keyring::ErrUnsupported, "unsupported key type Ed448");
    case crypto::PublicKey::Kind::MLDSA:
    case crypto::PublicKey::Kind::SLHDSA:
    case crypto::PublicKey::Kind::ECExtra:
      return base::ErrorfIs(keyring::ErrUnsupported, "unsupported key type %s", pub.ParamSet());
  }
  return base::ErrorfIs(keyring::ErrUnsupported, "unsupported key type");
}

// Tries three sources in order: the recorded fingerprint, one computed from the public key, and
// last the object's own fingerprint.
std::string openpgpFingerprint(const keyring::CryptokiObject& o, std::string_view recorded) {
  if (!recorded.empty()) return std::string(recorded);
  if (!o.PublicKey.empty()) {
    // A V4 fingerprint covers the creation time as well as the key, so a constant is used for it;
    // with the current time the same key would get a new fingerprint on each request.
    auto body = signing::openpgp::MarshalPublicKeyBody(o.PublicKey, signing::openpgp::KeyEpoch);
    if (body) return base::HexEncodeUpper(signing::openpgp::V4Fingerprint(body->Body));
  }
  std::string own = base::ToUpperASCII(o.Fingerprint);
  // A V4 fingerprint is a SHA-1 and has 40 hex digits, so a longer one is cut to that length.
  if (own.size() > 40) own.resize(40);
  return own;
}

std::string keyAttrValue(const keyring::CryptokiObject& o) {
  std::string lower = base::ToLowerASCII(o.KeyParam);
  if (lower.starts_with("rsa")) {
    // The modulus itself says how big the key is; the text is only a label.
    if (o.PublicKey.kind() == crypto::PublicKey::Kind::RSA && o.PublicKey.evp()) {
      // A 3072-bit modulus gives "1 rsa3072" even when the label says something else.
      int bits = EVP_PKEY_get_bits(o.PublicKey.evp());
      if (bits > 0) return base::Sprintf("1 rsa%d", bits);
    }
    // Without a readable RSA key the label decides, and one that matches none of these gives 2048.
    std::string size = "2048";
    if (o.KeyParam == "RSA 3072") size = "3072";
    if (o.KeyParam == "RSA 4096") size = "4096";
    if (o.KeyParam == "RSA 8192") size = "8192";
    return "1 rsa" + size;
  }
  if (lower.find("p-256") != std::string::npos || lower.find("p256") != std::string::npos) return "19 nistp256";
  if (lower.find("p-384") != std::string::npos || lower.find("p384") != std::string::npos) return "19 nistp384";
  if (lower.find("p-521") != std::string::npos || lower.find("p521") != std::string::npos) return "19 nistp521";
  if (lower.find("ed25519") != std::string::npos) return "22 ed25519";
  return "1 rsa2048";
}

// ---- Signatures and digests ----

size_t ecCoordSize(std::string_view paramSet) {
  // Bytes per coordinate, rounded up to whole bytes: 521 bits need 66, since 65 bytes hold only
  // 520. Names that match neither test get the 32 bytes of P-256.
  std::string lower = base::ToLowerASCII(paramSet);
  if (lower.find("p-521") != std::string::npos) return 66;
  if (lower.find("p-384") != std::string::npos) return 48;
  return 32;
}

// Turns the DER form, where r and s vary in length, into r and s side by side at fixed width, 64
// bytes in all for P-256. The reader can then split the result in the middle.
std::optional<base::Bytes> derToRawECDSA(base::ByteSpan der, std::string_view paramSet) {
  // The decoder moves the pointer it is given, so it gets a copy.
  const unsigned char* p = der.data();
  crypto::ECDSASigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) {
    crypto::ClearOpenSSLErrors();
    return std::nullopt;
  }
  // Both numbers still belong to sig and must not be freed or used after it.
  const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
  size_t size = ecCoordSize(paramSet);
  // Numbers wider than the curve allows mean that the signature and paramSet do not belong
  // together. Turning them away here also means the padding below has room for both.
  if (!r || !s || static_cast<size_t>(BN_num_bytes(r)) > size || static_cast<size_t>(BN_num_bytes(s)) > size) {
    return std::nullopt;
  }
  base::Bytes out = bnBytesPadded(r, size);
  append(out, bnBytesPadded(s, size));
  return out;
}

// Splits a PKCS #1 DigestInfo into its hash algorithm and the bare digest. The input has to be
// exactly one known header and a digest of the right length; anything else gives nothing, a bare
// digest included.
std::optional<std::pair<crypto::Hash, base::Bytes>> stripDigestInfo(base::ByteSpan data) {
  struct Prefix {
    crypto::Hash hash;
    std::string_view hex;
    size_t digestLen;
  };
  static const Prefix prefixes[] = {
      {crypto::Hash::SHA256, "3031300d060960864801650304020105000420", 32},
      {crypto::Hash::SHA384, "3041300d060960864801650304020205000430", 48},
      {crypto::Hash::SHA512, "3051300d060960864801650304020305000440", 64},
      {crypto::Hash::SHA1, "3021300906052b0e03021a05000414", 20},
  };
  for (const Prefix& pr : prefixes) {
    base::Bytes prefix = unhex(pr.hex);
    // For SHA-256 the header has 19 bytes and the digest 32, so only an input of 51 bytes goes on.
    // Checking the size first also keeps the comparison below from reading past the end of a short
    // input.
    if (data.size() != prefix.size() + pr.digestLen) continue;
    if (!std::equal(prefix.begin(), prefix.end(), data.begin())) continue;
    return std::make_pair(pr.hash, base::Bytes(data.begin() + static_cast<ptrdiff_t>(prefix.size()), data.end()));
  }
  return std::nullopt;
}

// Names are matched in lower case only, and any name not listed, "sha256" among them, means
// SHA-256.
crypto::Hash hashFromName(std::string_view name) {
  if (name == "sha1") return crypto::Hash::SHA1;
  if (name == "sha224") return crypto::Hash::SHA224;
  if (name == "sha384") return crypto::Hash::SHA384;
  if (name == "sha512") return crypto::Hash::SHA512;
  return crypto::Hash::SHA256;
}

}  // namespace tolvane::drivers::gpg
