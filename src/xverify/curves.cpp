// The extra-curve table and ECDSA verification on it. Domain parameters come
// from OpenSSL's built-in named groups; the table is built once on first use.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include "base/format.h"
#include "crypto/ossl.h"
#include "xverify/internal.h"
#include "xverify/xverify.h"

namespace tolvane::keyring::xverify {

namespace {

struct CurveRow {
  // The name that keys carry: ToPublicKey stores it, and FromPublicKey finds the curve by it. A
  // key's ParamSet() is therefore this text and not the paramSet below.
  const char* name;
  // The label that CurveByParam looks for.
  const char* paramSet;
  int nid;
  // Bytes of one coordinate. Points are cut by this length, so table() checks it against the
  // prime.
  int byteLen;
  const char* oid;
};

constexpr CurveRow kCurveRows[] = {
    {"brainpoolP160r1", "Brainpool P-160r1", NID_brainpoolP160r1, 20, "1.3.36.3.3.2.8.1.1.1"},
    {"brainpoolP160t1", "Brainpool P-160t1", NID_brainpoolP160t1, 20, "1.3.36.3.3.2.8.1.1.2"},
    {"brainpoolP192r1", "Brainpool P-192r1", NID_brainpoolP192r1, 24, "1.3.36.3.3.2.8.1.1.3"},
    {"brainpoolP192t1", "Brainpool P-192t1", NID_brainpoolP192t1, 24, "1.3.36.3.3.2.8.1.1.4"},
    {"brainpoolP224r1", "Brainpool P-224r1", NID_brainpoolP224r1, 28, "1.3.36.3.3.2.8.1.1.5"},
    {"brainpoolP224t1", "Brainpool P-224t1", NID_brainpoolP224t1, 28, "1.3.36.3.3.2.8.1.1.6"},
    {"brainpoolP256r1", "Brainpool P-256r1", NID_brainpoolP256r1, 32, "1.3.36.3.3.2.8.1.1.7"},
    {"brainpoolP256t1", "Brainpool P-256t1", NID_brainpoolP256t1, 32, "1.3.36.3.3.2.8.1.1.8"},
    {"brainpoolP320r1", "Brainpool P-320r1", NID_brainpoolP320r1, 40, "1.3.36.3.3.2.8.1.1.9"},
    {"brainpoolP320t1", "Brainpool P-320t1", NID_brainpoolP320t1, 40, "1.3.36.3.3.2.8.1.1.10"},
    {"brainpoolP384r1", "Brainpool P-384r1", NID_brainpoolP384r1, 48, "1.3.36.3.3.2.8.1.1.11"},
    {"brainpoolP384t1", "Brainpool P-384t1", NID_brainpoolP384t1, 48, "1.3.36.3.3.2.8.1.1.12"},
    {"brainpoolP512r1", "Brainpool P-512r1", NID_brainpoolP512r1, 64, "1.3.36.3.3.2.8.1.1.13"},
    {"brainpoolP512t1", "Brainpool P-512t1", NID_brainpoolP512t1, 64, "1.3.36.3.3.2.8.1.1.14"},
    {"secp192k1", "SEC P-192k1", NID_secp192k1, 24, "1.3.132.0.31"},
    {"secp224k1", "SEC P-224k1", NID_secp224k1, 28, "1.3.132.0.32"},
    {"secp256k1", "SEC P-256k1", NID_secp256k1, 32, "1.3.132.0.10"},
    {"secp192r1", "SEC P-192r1", NID_X9_62_prime192v1, 24, "1.2.840.10045.3.1.1"},
};

// A fault of the built-in table, never of input: OpenSSL lacks a named group or
// its parameters disagree with the table.
[[noreturn]] void tableFault(const std::string& msg) {
  // The lookups report an unknown curve as null, so a broken row could pass for an unsupported
  // curve if it were merely left out. Stopping the process keeps the two apart.
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::abort();
}

// Each curve has its own allocation, so its address stays the same while the vector grows. The
// lookups hand out these addresses.
struct Table {
  std::vector<std::unique_ptr<wCurve>> curves;
};

// The first call builds the table; C++ makes other threads wait until a static local is ready. The
// table is not freed, so curve pointers held by keys stay valid until the process ends.
const Table& table() {
  static const Table* t = [] {
    auto* tab = new Table;
    crypto::BNCtxPtr ctx(BN_CTX_new());
    for (const CurveRow& row : kCurveRows) {
      auto c = std::make_unique<wCurve>();
      c->name = row.name;
      c->paramSet = row.paramSet;
      c->byteLen = row.byteLen;
      c->group.reset(EC_GROUP_new_by_curve_name(row.nid));
      if (!c->group) tableFault(std::string("xverify: bad curve constant ") + row.name);
      c->p.reset(BN_new());
      c->a.reset(BN_new());
      c->b.reset(BN_new());
      // The order returned by OpenSSL belongs to the group, so the curve takes its own copy. A
      // failed copy is caught by the null checks below.
      c->n.reset(BN_dup(EC_GROUP_get0_order(c->group.get())));
      c->gx.reset(BN_new());
      c->gy.reset(BN_new());
      if (!c->p || !c->a || !c->b || !c->n || !c->gx || !c->gy ||
          EC_GROUP_get_curve(c->group.get(), c->p.get(), c->a.get(), c->b.get(), ctx.get()) != 1 ||
          EC_POINT_get_affine_coordinates(c->group.get(), EC_GROUP_get0_generator(c->group.get()),
                                          c->gx.get(), c->gy.get(), ctx.get()) != 1) {
        tableFault(std::string("xverify: bad curve constant ") + row.name);
      }
      // A wrong length would split x and y at the wrong place in FromPoint. For brainpoolP384r1
      // the prime has 384 bits, which is 48 bytes.
      if (BN_num_bytes(c->p.get()) != row.byteLen) {
        tableFault(std::string("xverify: bad curve constant ") + row.name);
      }
      // The base point must pass the same check that later decides about keys, so a bad p, a or b
      // is noticed here.
      if (!onCurve(*c, c->gx.get(), c->gy.get())) {
        tableFault(std::string("xverify: base point not on curve ") + row.name);
      }
      // Parsed just to prove that the text is a well-formed OID; the curve keeps the text itself.
      auto oid = crypto::der::OID::Parse(row.oid);
      if (!oid) tableFault(std::string("xverify: bad curve OID ") + row.oid);
      c->oid = row.oid;
      tab->curves.push_back(std::move(c));
    }
    crypto::ClearOpenSSLErrors();
    return tab;
  }();
  return *t;
}

}  // namespace

// Multiplying out gives x^3 + a*x + b with one multiplication fewer. With p = 23, a = b = 1 and
// the point (3, 10), the right side goes 9, 10, 30 mod 23 = 7, 8, and the left is 100 mod 23 = 8,
// so the point is on the curve. A failed allocation or calculation also gives false, so the point
// is refused in that case too.
bool onCurve(const wCurve& c, const BIGNUM* x, const BIGNUM* y) {
  crypto::BNCtxPtr ctx(BN_CTX_new());
  crypto::BNPtr lhs(BN_new()), rhs(BN_new());
  if (!ctx || !lhs || !rhs) return false;
  // y^2 mod p == (x^2 + a)*x + b mod p
  if (BN_mod_sqr(lhs.get(), y, c.p.get(), ctx.get()) != 1) return false;
  if (BN_mod_sqr(rhs.get(), x, c.p.get(), ctx.get()) != 1) return false;
  if (BN_mod_add(rhs.get(), rhs.get(), c.a.get(), c.p.get(), ctx.get()) != 1) return false;
  if (BN_mod_mul(rhs.get(), rhs.get(), x, c.p.get(), ctx.get()) != 1) return false;
  if (BN_mod_add(rhs.get(), rhs.get(), c.b.get(), c.p.get(), ctx.get()) != 1) return false;
  return BN_cmp(lhs.get(), rhs.get()) == 0;
}

// ECDSA uses the leftmost bits of the digest, as many as the group order has. The result may still
// be as large as the order or larger; verify reduces it when multiplying. Null means that memory
// ran out.
crypto::BNPtr hashToInt(base::ByteSpan digest, const wCurve& c) {
  int orderBits = BN_num_bits(c.n.get());
  size_t orderBytes = static_cast<size_t>(orderBits + 7) / 8;
  if (digest.size() > orderBytes) digest = digest.first(orderBytes);
  crypto::BNPtr e(BN_bin2bn(digest.data(), static_cast<int>(digest.size()), nullptr));
  if (!e) return e;
  // Whole bytes were cut above, so at most seven bits are left over. The order of secp224k1 has
  // 225 bits: a 32-byte digest is cut to 29 bytes, 232 bits, and shifted right by 7. A digest
  // shorter than the order gives a negative excess and is used whole.
  int excess = static_cast<int>(digest.size()) * 8 - orderBits;
  if (excess > 0) BN_rshift(e.get(), e.get(), excess);
  return e;
}

const std::string& CurveName(const wCurve& c) { return c.name; }
int CurveByteLen(const wCurve& c) { return c.byteLen; }
const std::string& CurveOID(const wCurve& c) { return c.oid; }

// Like the two lookups below, this compares exact text, case included, and gives null for no
// match. The curve belongs to the table and must not be freed.
const wCurve* CurveByParam(std::string_view paramSet) {
  for (const auto& c : table().curves) {
    if (c->paramSet == paramSet) return c.get();
  }
  return nullptr;
}

const wCurve* CurveByName(std::string_view curveName) {
  for (const auto& c : table().curves) {
    if (c->name == curveName) return c.get();
  }
  return nullptr;
}

const wCurve* CurveByOIDText(std::string_view dotted) {
  for (const auto& c : table().curves) {
    if (c->oid == dotted) return c.get();
  }
  return nullptr;
}

// The curves come in the order of kCurveRows.
std::vector<const wCurve*> AllCurves() {
  std::vector<const wCurve*> out;
  for (const auto& c : table().curves) out.push_back(c.get());
  return out;
}

// Makes a key from an uncompressed point: 0x04, then x and y at full length, so 65 bytes for a
// 32-byte curve. Compressed points are refused.
base::Result<ECPublicKey> ECPublicKey::FromPoint(const wCurve& c, base::ByteSpan point) {
  const size_t n = static_cast<size_t>(c.byteLen);
  // The size is tested first, so point[0] is not read from an empty input.
  if (point.size() != 1 + 2 * n || point[0] != 0x04) {
    return base::Errorf("xverify: bad %s point (%d bytes)", c.name, point.size());
  }
  base::ByteSpan xs = point.subspan(1, n), ys = point.subspan(1 + n, n);
  crypto::BNPtr x(BN_bin2bn(xs.data(), static_cast<int>(n), nullptr));
  crypto::BNPtr y(BN_bin2bn(ys.data(), static_cast<int>(n), nullptr));
  // The point is checked when the key is made, so a bad one is refused before any signature is
  // looked at.
  if (!x || !y || !onCurve(c, x.get(), y.get())) {
    return base::Errorf("xverify: %s point not on curve", c.name);
  }
  return ECPublicKey(&c, base::Bytes(xs.begin(), xs.end()), base::Bytes(ys.begin(), ys.end()));
}

// The size of the field and not of the order: 224 for secp224k1, although its order has 225 bits.
int ECPublicKey::BitSize() const { return curve_->byteLen * 8; }

// Writes the layout that FromPoint reads, so a key survives the way there and back. The
// coordinates are stored as bytes and not as numbers, which keeps their leading zeros and thus the
// fixed length.
crypto::PublicKey ECPublicKey::ToPublicKey() const {
  base::Bytes raw;
  raw.reserve(1 + x_.size() + y_.size());
  raw.push_back(0x04);
  raw.insert(raw.end(), x_.begin(), x_.end());
  raw.insert(raw.end(), y_.begin(), y_.end());
  return crypto::PublicKey::FromRaw(crypto::PublicKey::Kind::ECExtra, curve_->name, std::move(raw));
}

base::Result<ECPublicKey> ECPublicKey::FromPublicKey(const crypto::PublicKey& pub) {
  if (pub.kind() != crypto::PublicKey::Kind::ECExtra) {
    return base::Fail("xverify: not an extra-curve ECDSA key");
  }
  const wCurve* c = CurveByName(pub.ParamSet());
  if (!c) return base::ErrorfIs(base::ErrUnsupported, "xverify: unsupported curve %q", pub.ParamSet());
  // The raw bytes go through the length and curve checks again, whatever made the key object.
  return FromPoint(*c, pub.Raw());
}

// SEC 1 section 4.1.4, with u1*G + u2*Q computed by OpenSSL's group arithmetic.
base::Status ECPublicKey::verify(base::ByteSpan digest, base::ByteSpan derSig) const {
  const wCurve& c = *curve_;
  // DER only: decode, then demand that re-encoding gives back the very input.
  const unsigned char* p = derSig.data();
  crypto::ECDSASigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derSig.size())));
  // Bytes left behind the signature make it as malformed as an unreadable one.
  if (!sig || p != derSig.data() + derSig.size()) {
    crypto::ClearOpenSSLErrors();
    return base::Fail("xverify: bad ECDSA signature encoding");
  }
  // OpenSSL's decoder also takes looser forms, such as a length written with more bytes than
  // needed. Those give the same r and s but other bytes when encoded again, so one pair of numbers
  // has one accepted encoding.
  if (!std::ranges::equal(crypto::EncodeDER(i2d_ECDSA_SIG, sig.get()), derSig)) return base::Fail("xverify: bad ECDSA signature encoding");

  const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
  auto inRange = [&](const BIGNUM* v) {
    return !BN_is_negative(v) && !BN_is_zero(v) && BN_cmp(v, c.n.get()) < 0;
  };
  // Both must lie in 1 to n - 1. The inverse below depends on it, since zero has none.
  if (!inRange(r) || !inRange(s)) return base::Fail("xverify: ECDSA signature out of range");

  // Separates a failure of the calculation, such as missing memory, from a signature that is
  // wrong, and carries OpenSSL's own error text.
  auto internalErr = [] { return base::Fail(crypto::OpenSSLError("xverify: ECDSA arithmetic")); };
  crypto::BNCtxPtr ctx(BN_CTX_new());
  crypto::BNPtr e = hashToInt(digest, c);
  crypto::BNPtr w(BN_new()), u1(BN_new()), u2(BN_new());
  crypto::BNPtr qx(BN_bin2bn(x_.data(), static_cast<int>(x_.size()), nullptr));
  crypto::BNPtr qy(BN_bin2bn(y_.data(), static_cast<int>(y_.size()), nullptr));
  if (!ctx || !e || !w || !u1 || !u2 || !qx || !qy) return internalErr();
  // w is the inverse of s. As n is prime and s is in range, it exists, so a failure here is no
  // verdict on the signature.
  if (!BN_mod_inverse(w.get(), s, c.n.get(), ctx.get())) return internalErr();
  if (BN_mod_mul(u1.get(), e.get(), w.get(), c.n.get(), ctx.get()) != 1) return internalErr();
  if (BN_mod_mul(u2.get(), r, w.get(), c.n.get(), ctx.get()) != 1) return internalErr();

  crypto::ECPointPtr q(EC_POINT_new(c.group.get())), rp(EC_POINT_new(c.group.get()));
  if (!q || !rp) return internalErr();
  if (EC_POINT_set_affine_coordinates(c.group.get(), q.get(), qx.get(), qy.get(), ctx.get()) != 1) {
    crypto::ClearOpenSSLErrors();
    return base::Errorf("xverify: %s point not on curve", c.name);
  }
  // Calculates u1 times the generator plus u2 times q in one call; the scalar for the generator
  // comes before the point.
  if (EC_POINT_mul(c.group.get(), rp.get(), u1.get(), q.get(), u2.get(), ctx.get()) != 1) {
    return internalErr();
  }
  // Must come before the coordinates are read, because the point at infinity has none.
  if (EC_POINT_is_at_infinity(c.group.get(), rp.get())) {
    return base::Fail("xverify: ECDSA verify produced point at infinity");
  }
  crypto::BNPtr rx(BN_new());
  if (!rx || EC_POINT_get_affine_coordinates(c.group.get(), rp.get(), rx.get(), nullptr,
                                             ctx.get()) != 1) {
    return internalErr();
  }
  // x is a number below p and can exceed the order n, while r is below n. An x of n + 3 has to
  // match an r of 3, so it is reduced before the comparison.
  if (BN_nnmod(rx.get(), rx.get(), c.n.get(), ctx.get()) != 1) return internalErr();
  if (BN_cmp(rx.get(), r) != 0) return base::Fail("xverify: ECDSA signature invalid");
  return {};
}

}  // namespace tolvane::keyring::xverify
