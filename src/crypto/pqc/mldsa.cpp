// ML-DSA (FIPS 204). Polynomials live in Z_q[X]/(X^256+1) with q = 8380417;
// products go through the NTT in Montgomery form (R = 2^32). The three
// parameter sets are template instances so every bound and width is a
// compile-time constant. Arithmetic on secrets is branch-free; only the
// signing loop's rejections and the public verification branch.
#include <array>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>

#include "base/format.h"
#include "crypto/ossl.h"
#include "crypto/pqc/internal.h"
#include "crypto/pqc/pqc.h"

namespace tolvane::crypto::pqc {
namespace {

using internal::Wiped;
using internal::Xof;

constexpr std::string_view kScheme = "ml-dsa";
constexpr int N = 256;
constexpr int32_t Q = 8380417;
constexpr int32_t QINV = 58728449;  // q^-1 mod 2^32
// Number of low bits of t that Power2Round splits off into t0. Since q is below 2^23, t1 needs 23
// - 13 = 10 bits.
constexpr int D = 13;
constexpr size_t kShake128Rate = 168;
constexpr size_t kShake256Rate = 136;

struct Poly {
  int32_t c[N];
};

// ------------------------------------------------------------ arithmetic

// a * 2^-32 mod q for |a| < 2^31 q; the result is in (-q, q).
constexpr int32_t montReduce(int64_t a) {
  // t is chosen so that a - t * q is divisible by 2^32, which makes the shift below exact. For a =
  // 2^32 the low word is 0, so t = 0 and the result is 1.
  int32_t t = static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(QINV));
  return static_cast<int32_t>((a - static_cast<int64_t>(t) * Q) >> 32);
}

// A representative of a in about (-6.3e6, 6.3e6) for a < 2^31 - 2^22.
inline int32_t reduce32(int32_t a) {
  // q is close to 2^23, so a rounded shift by 23 estimates the quotient without a division. For a
  // = q, (8380417 + 4194304) >> 23 = 1 and the result is 0.
  int32_t t = (a + (1 << 22)) >> 23;
  return a - t * Q;
}

// a + q when a is negative.
inline int32_t caddq(int32_t a) { return a + ((a >> 31) & Q); }

// The representative in [0, q) of any a from reduce32's range or (-q, q).
inline int32_t freeze(int32_t a) { return caddq(reduce32(a)); }

// The centred representative in (-(q-1)/2, (q-1)/2] of a in [0, q).
inline int32_t centre(int32_t a) { return a - (((Q - 1) / 2 - a) >> 31 & Q); }

inline int32_t absValue(int32_t a) {
  // m is 0 or -1. For a = -5 the exclusive or gives 4, and subtracting -1 gives 5, with no branch
  // on the sign.
  int32_t m = a >> 31;
  return (a ^ m) - m;
}

constexpr uint64_t powMod(uint64_t b, uint64_t e) {
  // Square and multiply. Both factors stay below q, so a product is below 2^46 and cannot
  // overflow.
  uint64_t r = 1;
  b %= Q;
  while (e) {
    if (e & 1) r = r * b % Q;
    b = b * b % Q;
    e >>= 1;
  }
  return r;
}

constexpr unsigned bitRev8(unsigned x) {
  unsigned r = 0;
  for (int i = 0; i < 8; i++) r |= ((x >> i) & 1) << (7 - i);
  return r;
}

// zetas[k] = 1753^brv8(k) * 2^32 mod q, centred; 1753 is a primitive 512th root of unity.
constexpr std::array<int32_t, N> makeZetas() {
  std::array<int32_t, N> z{};
  const uint64_t mont = (uint64_t{1} << 32) % Q;
  for (unsigned k = 0; k < N; k++) {
    int64_t v = static_cast<int64_t>(powMod(1753, bitRev8(k)) * mont % Q);
    // Centring halves the bound on a twiddle's size, which leaves more room for unreduced
    // coefficients in montReduce's input.
    if (v > Q / 2) v -= Q;
    z[k] = static_cast<int32_t>(v);
  }
  return z;
}
constexpr std::array<int32_t, N> kZetas = makeZetas();
// 2^64 / 256 mod q: undoes the 1/256 of the inverse transform and leaves a factor R.
constexpr int32_t kInvNTTFactor = static_cast<int32_t>(powMod(2, 56));

// One layer of the forward transform: Cooley-Tukey butterflies at distance
// Len. A template so each layer's loops have constant bounds.
template <unsigned Len>
inline void nttLayer(int32_t* a, unsigned& k) {
  for (unsigned start = 0; start < N; start += 2 * Len) {
    // k runs on from layer to layer: distance 128 uses kZetas[1], distance 64 uses [2] and [3],
    // and distance 1 uses [128] to [255]. The layers must therefore run in exactly this order, and
    // kZetas[0] is not used.
    const int64_t zeta = kZetas[++k];
    int32_t* lo = a + start;
    int32_t* hi = lo + Len;
    for (unsigned j = 0; j < Len; j++) {
      // t lies in (-q, q), so a coefficient grows by less than q per layer. Eight layers take an
      // input below q to below 9q without any reduction in between.
      int32_t t = montReduce(zeta * hi[j]);
      hi[j] = lo[j] - t;
      lo[j] = lo[j] + t;
    }
  }
}

// Forward transform; input |a| < q, output |a| < 9q.
void ntt(Poly& p) {
  unsigned k = 0;
  nttLayer<128>(p.c, k);
  nttLayer<64>(p.c, k);
  nttLayer<32>(p.c, k);
  nttLayer<16>(p.c, k);
  nttLayer<8>(p.c, k);
  nttLayer<4>(p.c, k);
  nttLayer<2>(p.c, k);
  nttLayer<1>(p.c, k);
}

// One layer of the inverse transform: Gentleman-Sande butterflies.
template <unsigned Len>
inline void invnttLayer(int32_t* a, unsigned& k) {
  for (unsigned start = 0; start < N; start += 2 * Len) {
    // Walks the twiddles backwards from 256, the reverse of nttLayer, with the sign changed for
    // the inverse. Seven layers use [255] down to [2] and leave [1] for the merged last layer.
    const int64_t zeta = -kZetas[--k];
    int32_t* lo = a + start;
    int32_t* hi = lo + Len;
    for (unsigned j = 0; j < Len; j++) {
      int32_t t = lo[j];
      // The sum is not reduced, so the bound doubles in each layer, from q to 128q after seven
      // layers.
      lo[j] = t + hi[j];
      hi[j] = montReduce(zeta * (t - hi[j]));
    }
  }
}

// Inverse transform times R; input |a| < q, output |a| < q. The last layer
// folds in the scaling by 2^64 / 256.
void invnttToMont(Poly& p) {
  // The last layer's twiddle times the scale, in Montgomery form and centred
  // so that its products with sums below 256q stay in montReduce's range.
  constexpr int64_t lastZeta = [] {
    int32_t z = montReduce(static_cast<int64_t>(kInvNTTFactor) * -kZetas[1]);
    return z > Q / 2 ? z - Q : z < -Q / 2 ? z + Q : z;
  }();
  int32_t* a = p.c;
  unsigned k = N;
  invnttLayer<1>(a, k);
  invnttLayer<2>(a, k);
  invnttLayer<4>(a, k);
  invnttLayer<8>(a, k);
  invnttLayer<16>(a, k);
  invnttLayer<32>(a, k);
  invnttLayer<64>(a, k);
  for (unsigned j = 0; j < N / 2; j++) {
    // The two halves are each below 128q, so their sum is below 256q = 2145386752, which just fits
    // an int32_t. That is why inputs of q or more must be reduced before the transform.
    int32_t t = a[j];
    a[j] = montReduce(static_cast<int64_t>(kInvNTTFactor) * (t + a[j + N / 2]));
    a[j + N / 2] = montReduce(lastZeta * (t - a[j + N / 2]));
  }
}

// The product carries a factor 2^-32 from montReduce. invnttToMont multiplies by 2^32, so a
// pointwise product followed by that transform is the plain product.
inline void pointwise(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < N; i++) r.c[i] = montReduce(static_cast<int64_t>(a.c[i]) * b.c[i]);
}

// Each call adds less than q in size, so a row of up to 7 products stays below 7q. Such a sum must
// go through reduce32 before invnttToMont.
inline void pointwiseAcc(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < N; i++) r.c[i] += montReduce(static_cast<int64_t>(a.c[i]) * b.c[i]);
}

inline void reducePoly(Poly& p) {
  for (int i = 0; i < N; i++) p.c[i] = reduce32(p.c[i]);
}

inline void freezePoly(Poly& p) {
  for (int i = 0; i < N; i++) p.c[i] = freeze(p.c[i]);
}

// ------------------------------------------------------------- bit packing

// Little-endian packing of 256 values of `Bits` bits each.
template <int Bits>
void packBits(uint8_t* out, const uint32_t* v) {
  uint64_t acc = 0;
  int nb = 0;
  for (int i = 0; i < N; i++) {
    // Each value must be below 2^Bits, or its upper bits would be merged into the next value. With
    // 10 bits, the values 1, 1 start the output with bytes 01 04. All 256 values fill exactly 32 *
    // Bits bytes, so nothing is left in acc at the end.
    acc |= static_cast<uint64_t>(v[i]) << nb;
    nb += Bits;
    while (nb >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      nb -= 8;
    }
  }
}

template <int Bits>
void unpackBits(uint32_t* v, const uint8_t* in) {
  uint64_t acc = 0;
  int nb = 0;
  for (int i = 0; i < N; i++) {
    while (nb < Bits) {
      acc |= static_cast<uint64_t>(*in++) << nb;
      nb += 8;
    }
    // The mask limits a value to Bits bits and checks nothing more. Encodings with unused values,
    // such as those for eta, need a range check by the caller.
    v[i] = static_cast<uint32_t>(acc & ((uint64_t{1} << Bits) - 1));
    acc >>= Bits;
    nb -= Bits;
  }
}

// BitPack(w, a, b): stores b - w_i.
template <int Bits>
void packSigned(uint8_t* out, const Poly& p, int32_t b) {
  uint32_t v[N];
  // The subtraction makes the stored value non-negative when the coefficient is at most b: for eta
  // = 2, coefficients 2 to -2 become 0 to 4.
  for (int i = 0; i < N; i++) v[i] = static_cast<uint32_t>(b - p.c[i]);
  packBits<Bits>(out, v);
  base::Cleanse(v, sizeof(v));
}

template <int Bits>
void unpackSigned(Poly& p, const uint8_t* in, int32_t b) {
  uint32_t v[N];
  unpackBits<Bits>(v, in);
  // Undoes packSigned. For eta = 2 a 3-bit field can also hold 5 to 7, which come out as -3 to -5;
  // decodePrivateKey looks for these.
  for (int i = 0; i < N; i++) p.c[i] = b - static_cast<int32_t>(v[i]);
  base::Cleanse(v, sizeof(v));
}

template <int Bits>
void packUnsigned(uint8_t* out, const Poly& p) {
  uint32_t v[N];
  // Coefficients must already be non-negative, as a negative one would become a huge unsigned
  // value and spoil its neighbours.
  for (int i = 0; i < N; i++) v[i] = static_cast<uint32_t>(p.c[i]);
  packBits<Bits>(out, v);
}

template <int Bits>
void unpackUnsigned(Poly& p, const uint8_t* in) {
  uint32_t v[N];
  unpackBits<Bits>(v, in);
  for (int i = 0; i < N; i++) p.c[i] = static_cast<int32_t>(v[i]);
}

base::Failure shakeFailed() { return base::Fail("ml-dsa: SHAKE from OpenSSL failed"); }

// ---------------------------------------------------------- parameter sets

struct Params44 {
  // Beta is Tau * Eta: 39 * 2 = 78 here, then 49 * 4 = 196 and 60 * 2 = 120 in the sets below. It
  // bounds the coefficients of c * s1 and c * s2, because c has Tau entries of +-1. Changing Tau
  // or Eta means changing Beta with them.
  static constexpr int K = 4, L = 4, Eta = 2, Tau = 39, Beta = 78, Omega = 80, Lambda = 128;
  static constexpr int32_t Gamma1 = 1 << 17, Gamma2 = (Q - 1) / 88;
};
struct Params65 {
  static constexpr int K = 6, L = 5, Eta = 4, Tau = 49, Beta = 196, Omega = 55, Lambda = 192;
  static constexpr int32_t Gamma1 = 1 << 19, Gamma2 = (Q - 1) / 32;
};
struct Params87 {
  static constexpr int K = 8, L = 7, Eta = 2, Tau = 60, Beta = 120, Omega = 75, Lambda = 256;
  static constexpr int32_t Gamma1 = 1 << 19, Gamma2 = (Q - 1) / 32;
};

template <typename P>
struct Sizes {
  // Field widths follow from the number of possible values: 5 or 9 for eta, 2 * gamma1 = 2^18 or
  // 2^20 for z, and 44 or 16 for the high bits w1.
  static constexpr int EtaBits = P::Eta == 2 ? 3 : 4;
  static constexpr int ZBits = P::Gamma1 == (1 << 17) ? 18 : 20;
  static constexpr int W1Bits = P::Gamma2 == (Q - 1) / 88 ? 6 : 4;
  static constexpr size_t CTilde = P::Lambda / 4;
  // 32 * 10 and 32 * 13 bytes: 256 coefficients of 10 bits for t1 and 13 bits for t0.
  static constexpr size_t PolyT1 = 320, PolyT0 = 416;
  static constexpr size_t PolyEta = 32 * EtaBits, PolyZ = 32 * ZBits, PolyW1 = 32 * W1Bits;
  static constexpr size_t PublicKey = 32 + P::K * PolyT1;
  static constexpr size_t PrivateKey = 128 + (P::K + P::L) * PolyEta + P::K * PolyT0;
  // Challenge hash, z, then the hint as Omega index slots and K counts. For ML-DSA-44 this is 32 +
  // 4 * 576 + 80 + 4 = 2420.
  static constexpr size_t Signature = CTilde + P::L * PolyZ + P::Omega + P::K;
};

static_assert(Sizes<Params44>::PublicKey == 1312 && Sizes<Params44>::PrivateKey == 2560 &&
              Sizes<Params44>::Signature == 2420);
static_assert(Sizes<Params65>::PublicKey == 1952 && Sizes<Params65>::PrivateKey == 4032 &&
              Sizes<Params65>::Signature == 3309);
static_assert(Sizes<Params87>::PublicKey == 2592 && Sizes<Params87>::PrivateKey == 4896 &&
              Sizes<Params87>::Signature == 4627);

// ---------------------------------------------------------------- sampling

// RejNTTPoly: coefficients of the matrix entry from SHAKE128(rho || s || r).
void rejNTTPoly(Xof& xof, Poly& out, const uint8_t rho[32], uint8_t col, uint8_t row) {
  uint8_t seed[34];
  std::memcpy(seed, rho, 32);
  seed[32] = col;
  seed[33] = row;
  // Five blocks are nearly always enough; a short stream is recomputed longer.
  size_t len = 5 * kShake128Rate;
  for (;;) {
    uint8_t buf[5 * kShake128Rate * 16];
    // The XOF can be finished only once, so a retry hashes the seed again with a longer output.
    // The longer stream begins with the same bytes, so the coefficients already found come out the
    // same.
    xof.Hash(std::span<uint8_t>(buf, len), {base::ByteSpan(seed, sizeof(seed))});
    int n = 0;
    for (size_t pos = 0; pos + 3 <= len && n < N; pos += 3) {
      // Three bytes make a 23-bit number, and values of q or more are dropped rather than reduced
      // to keep the distribution even. 840 bytes give 280 candidates for 256 places. A failed XOF
      // yields zeros, which are accepted, so the loop still ends and the caller finds the failure
      // through ok().
      int32_t v = buf[pos] | (buf[pos + 1] << 8) | ((buf[pos + 2] & 0x7f) << 16);
      if (v < Q) out.c[n++] = v;
    }
    if (n == N) return;
    len *= 2;
    if (len > sizeof(buf)) len = sizeof(buf);
  }
}

template <typename P>
void expandA(Xof& shake128, Poly (&a)[P::K][P::L], const uint8_t rho[32]) {
  for (int r = 0; r < P::K; r++) {
    // The column goes into the seed before the row; swapping them would produce the transposed
    // matrix and incompatible keys.
    for (int s = 0; s < P::L; s++) rejNTTPoly(shake128, a[r][s], rho, static_cast<uint8_t>(s), static_cast<uint8_t>(r));
  }
}

// RejBoundedPoly: coefficients in [-eta, eta] from SHAKE256(rho' || index).
template <typename P>
void rejBoundedPoly(Xof& shake256, Poly& out, const uint8_t rhoPrime[64], uint16_t index) {
  uint8_t seed[66];
  std::memcpy(seed, rhoPrime, 64);
  seed[64] = static_cast<uint8_t>(index);
  seed[65] = static_cast<uint8_t>(index >> 8);
  // Each byte gives two candidates. Eta 2 keeps 15 of 16, so 272 bytes are plenty; eta 4 keeps 9
  // of 16, so 408 bytes yield about 459 for the 256 places.
  size_t len = (P::Eta == 2 ? 2 : 3) * kShake256Rate;
  uint8_t buf[3 * kShake256Rate * 16];
  for (;;) {
    shake256.Hash(std::span<uint8_t>(buf, len), {base::ByteSpan(seed, sizeof(seed))});
    int n = 0;
    for (size_t pos = 0; pos < len && n < N; pos++) {
      int32_t z[2] = {buf[pos] & 0x0f, buf[pos] >> 4};
      for (int32_t b : z) {
        if (n == N) break;
        if constexpr (P::Eta == 2) {
          // 15 is dropped so that each remainder modulo 5 has exactly three sources among 0 to 14.
          // For example, b = 7 gives 2 - 2 = 0.
          if (b < 15) out.c[n++] = 2 - (b % 5);
        } else {
          if (b < 9) out.c[n++] = 4 - b;
        }
      }
    }
    if (n == N) break;
    len *= 2;
    if (len > sizeof(buf)) len = sizeof(buf);
  }
  // The buffer and the seed determine coefficients of s1 or s2, so neither may stay on the stack.
  base::Cleanse(buf, sizeof(buf));
  base::Cleanse(seed, sizeof(seed));
}

// ExpandMask: y with coefficients in (-gamma1, gamma1].
template <typename P>
void expandMask(Xof& shake256, Poly (&y)[P::L], const uint8_t rhoPP[64], uint16_t kappa) {
  using S = Sizes<P>;
  uint8_t seed[66];
  uint8_t buf[S::PolyZ];
  std::memcpy(seed, rhoPP, 64);
  for (int r = 0; r < P::L; r++) {
    uint16_t idx = static_cast<uint16_t>(kappa + r);
    seed[64] = static_cast<uint8_t>(idx);
    seed[65] = static_cast<uint8_t>(idx >> 8);
    shake256.Hash(buf, {base::ByteSpan(seed, sizeof(seed))});
    // The buffer holds exactly one value per coefficient and all bit patterns are valid, so no
    // rejection is needed: v in [0, 2 * gamma1) becomes gamma1 - v.
    unpackSigned<S::ZBits>(y[r], buf, P::Gamma1);
  }
  base::Cleanse(buf, sizeof(buf));
  base::Cleanse(seed, sizeof(seed));
}

// SampleInBall: tau coefficients of +-1 from SHAKE256(c~).
template <typename P>
void sampleInBall(Xof& shake256, Poly& c, const uint8_t* ctilde) {
  size_t len = kShake256Rate;
  uint8_t buf[kShake256Rate * 16];
  for (;;) {
    shake256.Hash(std::span<uint8_t>(buf, len), {base::ByteSpan(ctilde, Sizes<P>::CTilde)});
    uint64_t signs = 0;
    // The first 8 bytes supply 64 sign bits, enough for the largest Tau of 60. Position bytes
    // start at offset 8.
    for (int i = 0; i < 8; i++) signs |= static_cast<uint64_t>(buf[i]) << (8 * i);
    // Cleared inside the loop because a retry with a longer stream places the entries again from
    // the beginning.
    std::memset(c.c, 0, sizeof(c.c));
    size_t pos = 8;
    bool shortStream = false;
    for (int i = N - P::Tau; i < N && !shortStream; i++) {
      unsigned j;
      do {
        if (pos == len) {
          shortStream = true;
          break;
        }
        j = buf[pos++];
      } while (j > static_cast<unsigned>(i));
      if (shortStream) break;
      // An in-place shuffle: the old value at j moves to the new position i, then j receives +-1.
      // Since c[i] was still zero, each step adds exactly one nonzero entry, giving Tau in the
      // end. When j equals i, the entry is simply set.
      c.c[i] = c.c[j];
      c.c[j] = 1 - 2 * static_cast<int32_t>(signs & 1);
      signs >>= 1;
    }
    if (!shortStream) return;
    len *= 2;
    if (len > sizeof(buf)) len = sizeof(buf);
  }
}

// ------------------------------------------------------------ rounding

struct Decomposed {
  int32_t r1, r0;
};

// Decompose for r in [0, q): r = r1 * 2 gamma2 + r0 with r0 centred, except
// that the top interval folds to r1 = 0.
template <typename P>
inline Decomposed decompose(int32_t r) {
  constexpr int32_t a = 2 * P::Gamma2;
  int32_t r0 = r % a;
  r0 -= ((P::Gamma2 - r0) >> 31) & a;  // r0 > gamma2: r0 - 2 gamma2
  int32_t r1 = (r - r0) / a;
  // For r = q - 1 and gamma2 = 95232, r0 is 0 and r1 would be 44, one past the last valid value
  // 43. top becomes -1, which clears r1 and makes r0 = -1, matching q - 1 = -1 mod q.
  int32_t top = -static_cast<int32_t>(r - r0 == Q - 1);
  r1 &= ~top;
  r0 += top;  // r0 - 1 in the folded case
  return {r1, r0};
}

template <typename P>
inline int32_t useHint(int32_t h, int32_t r) {
  constexpr int32_t m = (Q - 1) / (2 * P::Gamma2);
  Decomposed d = decompose<P>(r);
  if (h == 0) return d.r1;
  // The high bits move one step towards the side r0 lies on and wrap modulo m. With m = 44, r1 =
  // 43 goes up to 0, and r1 = 0 goes down to 43.
  if (d.r0 > 0) return d.r1 + 1 == m ? 0 : d.r1 + 1;
  return d.r1 == 0 ? m - 1 : d.r1 - 1;
}

// --------------------------------------------------------------- key data

template <typename P>
struct PrivateKey {
  // Expands into the matrix A and is also the first part of the public key.
  uint8_t rho[32];
  // Secret seed that signMu hashes with rnd and mu to derive the masks.
  uint8_t key[32];
  // SHAKE256 of the encoded public key; hashing it into mu binds a signature to this key.
  uint8_t tr[64];
  Poly s1[P::L];
  Poly s2[P::K];
  Poly t0[P::K];
};

template <typename P>
void encodePublicKey(uint8_t* out, const uint8_t rho[32], const Poly (&t1)[P::K]) {
  std::memcpy(out, rho, 32);
  for (int i = 0; i < P::K; i++) packUnsigned<10>(out + 32 + i * Sizes<P>::PolyT1, t1[i]);
}

template <typename P>
void encodePrivateKey(uint8_t* out, const PrivateKey<P>& sk) {
  using S = Sizes<P>;
  std::memcpy(out, sk.rho, 32);
  std::memcpy(out + 32, sk.key, 32);
  std::memcpy(out + 64, sk.tr, 64);
  out += 128;
  for (int i = 0; i < P::L; i++, out += S::PolyEta) packSigned<S::EtaBits>(out, sk.s1[i], P::Eta);
  for (int i = 0; i < P::K; i++, out += S::PolyEta) packSigned<S::EtaBits>(out, sk.s2[i], P::Eta);
  // t0 lies in (-4096, 4096], so 4096 - t0 fits 13 bits.
  for (int i = 0; i < P::K; i++, out += S::PolyT0) packSigned<D>(out, sk.t0[i], 1 << (D - 1));
}

// False when a coefficient of s1 or s2 lies outside [-eta, eta]: such a key
// was not made by key generation.
template <typename P>
bool decodePrivateKey(PrivateKey<P>& sk, const uint8_t* in) {
  using S = Sizes<P>;
  std::memcpy(sk.rho, in, 32);
  std::memcpy(sk.key, in + 32, 32);
  std::memcpy(sk.tr, in + 64, 64);
  in += 128;
  // Collects sign masks over all coefficients, so the position of a bad one does not affect the
  // timing. With eta = 2, a coefficient of -3 gives (2 - 3) >> 31 = -1 and sets it.
  int32_t bad = 0;
  auto check = [&](const Poly& p) {
    for (int j = 0; j < N; j++) bad |= (P::Eta - absValue(p.c[j])) >> 31;
  };
  for (int i = 0; i < P::L; i++, in += S::PolyEta) {
    unpackSigned<S::EtaBits>(sk.s1[i], in, P::Eta);
    check(sk.s1[i]);
  }
  for (int i = 0; i < P::K; i++, in += S::PolyEta) {
    unpackSigned<S::EtaBits>(sk.s2[i], in, P::Eta);
    check(sk.s2[i]);
  }
  // No range check is needed: 13 bits hold 0 to 8191, which decode to 4096 down to -4095, all
  // valid for t0.
  for (int i = 0; i < P::K; i++, in += S::PolyT0) unpackSigned<D>(sk.t0[i], in, 1 << (D - 1));
  return bad == 0;
}

// t = A s1 + s2 in [0, q), split by Power2Round into t1 and t0.
template <typename P>
void computeT(Xof& shake128, const uint8_t rho[32], const Poly (&s1)[P::L], const Poly (&s2)[P::K],
              Poly (&t1)[P::K], Poly (&t0)[P::K]) {
  struct Work {
    Poly a[P::K][P::L];
    Poly s1hat[P::L];
    Poly t;
  };
  // On the heap because of its size: a Poly takes 1 KiB, so the 8 by 7 matrix alone is 56 KiB.
  // Wiped clears the transformed s1 on every way out.
  auto w = std::make_unique<Wiped<Work>>();
  expandA<P>(shake128, (*w)->a, rho);
  for (int j = 0; j < P::L; j++) {
    (*w)->s1hat[j] = s1[j];
    ntt((*w)->s1hat[j]);
  }
  for (int i = 0; i < P::K; i++) {
    Poly& t = (*w)->t;
    pointwise(t, (*w)->a[i][0], (*w)->s1hat[0]);
    for (int j = 1; j < P::L; j++) pointwiseAcc(t, (*w)->a[i][j], (*w)->s1hat[j]);
    // The accumulated row can reach L * q, more than the inverse transform accepts.
    reducePoly(t);
    invnttToMont(t);
    for (int n = 0; n < N; n++) {
      int32_t v = freeze(t.c[n] + s2[i].c[n]);
      // Rounds to the nearest multiple of 8192, with ties going down: v = 5000 gives hi = 1 and t0
      // = -3192, while v = 4096 gives hi = 0 and t0 = 4096. hi is at most 1023, which fits the 10
      // bits of encodePublicKey.
      int32_t hi = (v + (1 << (D - 1)) - 1) >> D;
      t1[i].c[n] = hi;
      t0[i].c[n] = v - (hi << D);
    }
  }
}

template <typename P>
base::Result<MLDSAKeyPair> keyGen(base::ByteSpan xi) {
  using S = Sizes<P>;
  Xof shake128(internal::Shake128()), shake256(internal::Shake256());
  if (!shake128.ok() || !shake256.ok()) return shakeFailed();
  struct Work {
    uint8_t seed[34];
    uint8_t expanded[128];
    PrivateKey<P> sk;
    Poly t1[P::K];
  };
  auto w = std::make_unique<Wiped<Work>>();
  Work& k = **w;
  std::memcpy(k.seed, xi.data(), 32);
  // K and L are hashed with the seed, so one seed gives unrelated keys for different parameter
  // sets.
  k.seed[32] = P::K;
  k.seed[33] = P::L;
  shake256.Hash(k.expanded, {base::ByteSpan(k.seed)});
  // The 128 expanded bytes split into rho (0 to 31), rhoPrime (32 to 95) and key (96 to 127).
  const uint8_t* rhoPrime = k.expanded + 32;
  std::memcpy(k.sk.rho, k.expanded, 32);
  std::memcpy(k.sk.key, k.expanded + 96, 32);
  for (int r = 0; r < P::L; r++) rejBoundedPoly<P>(shake256, k.sk.s1[r], rhoPrime, static_cast<uint16_t>(r));
  // Indices continue after those of s1, so no two polynomials share a stream: for ML-DSA-44, s1
  // takes 0 to 3 and s2 takes 4 to 7.
  for (int r = 0; r < P::K; r++) rejBoundedPoly<P>(shake256, k.sk.s2[r], rhoPrime, static_cast<uint16_t>(r + P::L));
  computeT<P>(shake128, k.sk.rho, k.sk.s1, k.sk.s2, k.t1, k.sk.t0);

  MLDSAKeyPair kp;
  kp.PublicKey.resize(S::PublicKey);
  encodePublicKey<P>(kp.PublicKey.data(), k.sk.rho, k.t1);
  // tr covers the encoded public key, so this has to come after encodePublicKey and before
  // encodePrivateKey, which writes tr out.
  shake256.Hash(k.sk.tr, {base::ByteSpan(kp.PublicKey)});
  kp.PrivateKey = base::SecretBytes(S::PrivateKey);
  encodePrivateKey<P>(kp.PrivateKey.data(), k.sk);
  // ok() stays false after any failed step, so this one test covers all the hashing above. A
  // failure leaves zeros behind, and a key built from them must not be returned.
  if (!shake128.ok() || !shake256.ok()) return shakeFailed();
  return kp;
}

template <typename P>
base::Result<base::Bytes> publicFromPrivate(base::ByteSpan skBytes) {
  using S = Sizes<P>;
  Xof shake128(internal::Shake128()), shake256(internal::Shake256());
  if (!shake128.ok() || !shake256.ok()) return shakeFailed();
  struct Work {
    PrivateKey<P> sk;
    Poly t1[P::K];
    Poly t0[P::K];
  };
  auto w = std::make_unique<Wiped<Work>>();
  Work& k = **w;
  if (!decodePrivateKey<P>(k.sk, skBytes.data())) return base::Errorf("ml-dsa: invalid private key");
  // The recomputed t0 goes to its own array, so that it can be compared with the one stored in the
  // key.
  computeT<P>(shake128, k.sk.rho, k.sk.s1, k.sk.s2, k.t1, k.t0);
  base::Bytes pk(S::PublicKey);
  encodePublicKey<P>(pk.data(), k.sk.rho, k.t1);
  uint8_t tr[64];
  shake256.Hash(tr, {base::ByteSpan(pk)});
  if (!shake128.ok() || !shake256.ok()) return shakeFailed();
  // Both t0 arrays hold the single representative in (-4096, 4096], so comparing bytes is the same
  // as comparing coefficients. CRYPTO_memcmp does not stop at the first difference.
  bool same = CRYPTO_memcmp(tr, k.sk.tr, 64) == 0 && CRYPTO_memcmp(k.t0, k.sk.t0, sizeof(k.t0)) == 0;
  if (!same) return base::Errorf("ml-dsa: private key inconsistent (t0 or tr do not match the key)");
  return pk;
}

// ----------------------------------------------------------------- signing

template <typename P>
base::Result<base::Bytes> signMu(base::ByteSpan skBytes, const uint8_t mu[64], const uint8_t rnd[32]) {
  using S = Sizes<P>;
  Xof shake128(internal::Shake128()), shake256(internal::Shake256());
  if (!shake128.ok() || !shake256.ok()) return shakeFailed();
  struct Work {
    PrivateKey<P> sk;
    Poly a[P::K][P::L];
    Poly s1hat[P::L], s2hat[P::K], t0hat[P::K];
    Poly y[P::L], yhat[P::L];
    Poly w[P::K], w1[P::K];
    Poly chat, cs1, cs2, ct0;
    Poly z[P::L];
    uint8_t h[P::K][N];
    uint8_t rhoPP[64];
    uint8_t keyInput[32 + 32 + 64];
    uint8_t w1Enc[P::K * S::PolyW1];
    uint8_t ctilde[S::CTilde];
  };
  auto work = std::make_unique<Wiped<Work>>();
  Work& k = **work;
  if (!decodePrivateKey<P>(k.sk, skBytes.data())) return base::Errorf("ml-dsa: invalid private key");

  // These transforms and the matrix do not depend on the round, so they are computed once before
  // the rejection loop.
  for (int j = 0; j < P::L; j++) {
    k.s1hat[j] = k.sk.s1[j];
    ntt(k.s1hat[j]);
  }
  for (int i = 0; i < P::K; i++) {
    k.s2hat[i] = k.sk.s2[i];
    ntt(k.s2hat[i]);
    k.t0hat[i] = k.sk.t0[i];
    ntt(k.t0hat[i]);
  }
  expandA<P>(shake128, k.a, k.sk.rho);

  std::memcpy(k.keyInput, k.sk.key, 32);
  std::memcpy(k.keyInput + 32, rnd, 32);
  std::memcpy(k.keyInput + 64, mu, 64);
  // The masks depend on the key, the message and rnd. When rnd is fixed, so is the whole sequence
  // of rounds, and the signature is repeatable.
  shake256.Hash(k.rhoPP, {base::ByteSpan(k.keyInput)});

  // Each round uses L mask indices, so stepping by L keeps them fresh: with L = 4, rounds use 0 to
  // 3, then 4 to 7. Reusing a mask with a different challenge would expose s1.
  for (uint32_t kappa = 0;; kappa += P::L) {
    expandMask<P>(shake256, k.y, k.rhoPP, static_cast<uint16_t>(kappa));
    for (int j = 0; j < P::L; j++) {
      // Transformed on a copy, because z below needs y in its ordinary form.
      k.yhat[j] = k.y[j];
      ntt(k.yhat[j]);
    }
    for (int i = 0; i < P::K; i++) {
      pointwise(k.w[i], k.a[i][0], k.yhat[0]);
      for (int j = 1; j < P::L; j++) pointwiseAcc(k.w[i], k.a[i][j], k.yhat[j]);
      reducePoly(k.w[i]);
      invnttToMont(k.w[i]);
      // decompose requires values in [0, q), whereas the inverse transform gives (-q, q).
      freezePoly(k.w[i]);
      for (int n = 0; n < N; n++) k.w1[i].c[n] = decompose<P>(k.w[i].c[n]).r1;
      packUnsigned<S::W1Bits>(k.w1Enc + i * S::PolyW1, k.w1[i]);
    }
    // The challenge commits to the message and to the high bits of w; verifyMu must arrive at the
    // same bytes.
    shake256.Hash(k.ctilde, {base::ByteSpan(mu, 64), base::ByteSpan(k.w1Enc)});
    sampleInBall<P>(shake256, k.chat, k.ctilde);
    // A failed XOF gives the same zero stream on every round, which could be
    // rejected for ever.
    if (!shake128.ok() || !shake256.ok()) return shakeFailed();
    ntt(k.chat);

    // z = y + c s1, rejected when ||z|| >= gamma1 - beta.
    int32_t reject = 0;
    for (int j = 0; j < P::L; j++) {
      pointwise(k.cs1, k.chat, k.s1hat[j]);
      invnttToMont(k.cs1);
      for (int n = 0; n < N; n++) {
        // No reduction modulo q is needed: y is at most gamma1 in size and c * s1 at most beta,
        // far below q.
        int32_t z = k.y[j].c[n] + centre(freeze(k.cs1.c[n]));
        k.z[j].c[n] = z;
        // The difference is negative exactly when the size of z is gamma1 - beta or more, and its
        // sign mask is ORed in. Scanning all coefficients hides which one failed.
        reject |= (P::Gamma1 - P::Beta - 1 - absValue(z)) >> 31;
      }
    }
    // Such a z would reveal something about s1, so it is discarded and the next round draws a new
    // mask.
    if (reject) continue;

    // r = w - c s2: its low bits must stay below gamma2 - beta. r replaces w
    // and its high bits replace w1, both no longer needed.
    for (int i = 0; i < P::K; i++) {
      pointwise(k.cs2, k.chat, k.s2hat[i]);
      invnttToMont(k.cs2);
      for (int n = 0; n < N; n++) {
        int32_t r = k.w[i].c[n] - centre(freeze(k.cs2.c[n]));
        // r may lie up to beta outside [0, q) on either side. The two masked steps bring it back:
        // -3 becomes q - 3, and q + 2 becomes 2.
        r = caddq(r);
        r -= ((Q - 1 - r) >> 31) & Q;
        Decomposed d = decompose<P>(r);
        // With the low bits of r this small, subtracting c * s2 cannot have changed the high bits,
        // so r still has the w1 that was hashed into the challenge.
        reject |= (P::Gamma2 - P::Beta - 1 - absValue(d.r0)) >> 31;
        k.w[i].c[n] = r;
        k.w1[i].c[n] = d.r1;
      }
    }
    if (reject) continue;

    // The hint marks where adding c t0 would move the high bits of r.
    int hints = 0;
    for (int i = 0; i < P::K; i++) {
      pointwise(k.ct0, k.chat, k.t0hat[i]);
      invnttToMont(k.ct0);
      for (int n = 0; n < N; n++) {
        int32_t ct0 = centre(freeze(k.ct0.c[n]));
        // A change below gamma2 moves the high bits by at most one step, which is all that a
        // one-bit hint can undo.
        reject |= (P::Gamma2 - 1 - absValue(ct0)) >> 31;
        // v equals w - c * s2 + c * t0, the value that verifyMu computes as A * z - c * t1 * 2^13
        // without knowing t0.
        int32_t v = caddq(k.w[i].c[n] + ct0);
        v -= ((Q - 1 - v) >> 31) & Q;
        uint8_t hint = decompose<P>(v).r1 != k.w1[i].c[n];
        k.h[i][n] = hint;
        hints += hint;
      }
    }
    // The signature has room for just Omega hint indices, so a round with more starts over.
    if (reject || hints > P::Omega) continue;

    // Zero-filled because verifyMu insists that unused index slots are zero.
    base::Bytes sig(S::Signature, 0);
    uint8_t* out = sig.data();
    std::memcpy(out, k.ctilde, S::CTilde);
    out += S::CTilde;
    for (int j = 0; j < P::L; j++, out += S::PolyZ) packSigned<S::ZBits>(out, k.z[j], P::Gamma1);
    int idx = 0;
    for (int i = 0; i < P::K; i++) {
      for (int n = 0; n < N; n++) {
        if (k.h[i][n]) out[idx++] = static_cast<uint8_t>(n);
      }
      // The count is cumulative over the polynomials: hints of 2, 0, 1 and 0 are stored as 2, 2,
      // 3, 3. It is written even when a polynomial has none.
      out[P::Omega + i] = static_cast<uint8_t>(idx);
    }
    if (!shake128.ok() || !shake256.ok()) return shakeFailed();
    return sig;
  }
}

// ------------------------------------------------------------ verification

template <typename P>
base::Status verifyMu(base::ByteSpan pk, const uint8_t mu[64], base::ByteSpan sig) {
  using S = Sizes<P>;
  Xof shake128(internal::Shake128()), shake256(internal::Shake256());
  if (!shake128.ok() || !shake256.ok()) return shakeFailed();
  struct Work {
    Poly a[P::K][P::L];
    Poly t1hat[P::K];
    Poly zhat[P::L];
    Poly chat, w, ct1;
    uint8_t h[P::K][N];
    uint8_t w1Enc[P::K * S::PolyW1];
    uint8_t ctilde[S::CTilde];
  };
  // Plain storage without Wiped, since the key, mu and signature handled here are public.
  auto work = std::make_unique<Work>();
  Work& k = *work;

  // z, then the hints: indices strictly increasing within each polynomial,
  // cumulative counts non-decreasing up to omega, unused slots zero.
  const uint8_t* in = sig.data() + S::CTilde;
  for (int j = 0; j < P::L; j++, in += S::PolyZ) {
    unpackSigned<S::ZBits>(k.zhat[j], in, P::Gamma1);
    for (int n = 0; n < N; n++) {
      // The same bound as in signMu, tested before z is transformed, because the size has no
      // meaning afterwards.
      if (absValue(k.zhat[j].c[n]) >= P::Gamma1 - P::Beta) return internal::SignatureInvalid(kScheme);
    }
  }
  std::memset(k.h, 0, sizeof(k.h));
  int idx = 0;
  for (int i = 0; i < P::K; i++) {
    int end = in[P::Omega + i];
    // Counts may not fall or pass Omega; this also keeps the index reads below inside the Omega
    // slots.
    if (end < idx || end > P::Omega) return internal::SignatureInvalid(kScheme);
    for (int first = idx; idx < end; idx++) {
      // Strictly rising indices allow one encoding for each set of hints and exclude duplicates.
      // The first index of a polynomial has no predecessor to compare with.
      if (idx > first && in[idx - 1] >= in[idx]) return internal::SignatureInvalid(kScheme);
      k.h[i][in[idx]] = 1;
    }
  }
  for (; idx < P::Omega; idx++) {
    if (in[idx] != 0) return internal::SignatureInvalid(kScheme);
  }

  expandA<P>(shake128, k.a, pk.data());
  for (int i = 0; i < P::K; i++) {
    unpackUnsigned<10>(k.t1hat[i], pk.data() + 32 + i * S::PolyT1);
    // t1 is at most 1023, and 1023 * 8192 = 8380416 = q - 1, so the scaled value still meets the
    // input bound of ntt.
    for (int n = 0; n < N; n++) k.t1hat[i].c[n] <<= D;
    ntt(k.t1hat[i]);
  }
  for (int j = 0; j < P::L; j++) ntt(k.zhat[j]);
  std::memcpy(k.ctilde, sig.data(), S::CTilde);
  sampleInBall<P>(shake256, k.chat, k.ctilde);
  ntt(k.chat);

  for (int i = 0; i < P::K; i++) {
    pointwise(k.w, k.a[i][0], k.zhat[0]);
    for (int j = 1; j < P::L; j++) pointwiseAcc(k.w, k.a[i][j], k.zhat[j]);
    pointwise(k.ct1, k.chat, k.t1hat[i]);
    // Subtracting in the transformed domain saves an inverse transform. The sum stays below (L +
    // 1) * q, and reduce32 brings it under the bound that invnttToMont needs.
    for (int n = 0; n < N; n++) k.w.c[n] = reduce32(k.w.c[n] - k.ct1.c[n]);
    invnttToMont(k.w);
    freezePoly(k.w);
    // The hint corrects the high bits for the missing c * t0, which gives back the signer's w1
    // when the signature is valid.
    for (int n = 0; n < N; n++) k.w.c[n] = useHint<P>(k.h[i][n], k.w.c[n]);
    packUnsigned<S::W1Bits>(k.w1Enc + i * S::PolyW1, k.w);
  }
  uint8_t check[S::CTilde];
  shake256.Hash(check, {base::ByteSpan(mu, 64), base::ByteSpan(k.w1Enc)});
  if (!shake128.ok() || !shake256.ok()) return shakeFailed();
  // The recomputed challenge matches only if the message, the key and w1 all agree with what was
  // signed.
  if (CRYPTO_memcmp(check, k.ctilde, S::CTilde) != 0) return internal::SignatureInvalid(kScheme);
  return {};
}

// --------------------------------------------------------------- dispatch

template <typename F>
auto dispatch(MLDSAParams p, F&& f) {
  // Turns the runtime choice into a type: f receives an empty parameter struct and picks its
  // template instance from it. Values other than the first two end in Params87, so p has to pass
  // validParams beforehand.
  switch (p) {
    case MLDSAParams::MLDSA44: return f(Params44{});
    case MLDSAParams::MLDSA65: return f(Params65{});
    case MLDSAParams::MLDSA87: break;
  }
  return f(Params87{});
}

bool validParams(MLDSAParams p) {
  return p == MLDSAParams::MLDSA44 || p == MLDSAParams::MLDSA65 || p == MLDSAParams::MLDSA87;
}

base::Status checkLength(MLDSAParams p, std::string_view what, size_t got, size_t want) {
  // Tested before the length, since the size functions return 0 for an unknown set and the length
  // message would mislead.
  if (!validParams(p)) return base::Errorf("ml-dsa: unknown parameter set %d", static_cast<int>(p));
  if (got != want) return base::Errorf("ml-dsa: invalid %s length %d (want %d)", what, got, want);
  return {};
}

// mu = SHAKE256(tr || M', 64) with M' = prefix || msg; tr = SHAKE256(pk, 64)
// when `pk` is given, else the tr of a private key.
base::Status computeMu(uint8_t mu[64], base::ByteSpan pk, const uint8_t* tr, base::ByteSpan prefix,
                       base::ByteSpan msg) {
  Xof shake256(internal::Shake256());
  uint8_t pkTr[64];
  // An empty pk selects the caller's tr, which must then point to 64 readable bytes.
  if (!pk.empty()) {
    shake256.Hash(pkTr, {pk});
    tr = pkTr;
  }
  // Prefix and message are absorbed one after the other, so a long message need not be copied to
  // join them.
  shake256.Hash(std::span<uint8_t>(mu, 64), {base::ByteSpan(tr, 64), prefix, msg});
  if (!shake256.ok()) return shakeFailed();
  return {};
}

base::Result<base::Bytes> signFramed(MLDSAParams p, base::ByteSpan sk, base::ByteSpan prefix, base::ByteSpan msg,
                                     bool deterministic) {
  // Must come first: the tr pointer below and the decoding in signMu both rely on the full key
  // length.
  if (auto st = checkLength(p, "private key", sk.size(), MLDSAPrivateKeySize(p)); !st) return base::Fail(st.error());
  // Stays zero for deterministic signing, so the same key and message give the same signature.
  uint8_t rnd[32] = {};
  if (!deterministic) {
    if (auto st = RandomBytes(rnd); !st) return base::Errorf("ml-dsa: %w", st.error());
  }
  uint8_t mu[64];
  // tr follows the 32 bytes of rho and 32 of key, hence offset 64.
  if (auto st = computeMu(mu, {}, sk.data() + 64, prefix, msg); !st) return base::Fail(st.error());
  auto sig = dispatch(p, [&](auto params) { return signMu<decltype(params)>(sk, mu, rnd); });
  base::Cleanse(rnd, sizeof(rnd));
  return sig;
}

base::Status verifyFramed(MLDSAParams p, base::ByteSpan pk, base::ByteSpan prefix, base::ByteSpan msg,
                          base::ByteSpan sig) {
  if (auto st = checkLength(p, "public key", pk.size(), MLDSAPublicKeySize(p)); !st) return st;
  if (auto st = checkLength(p, "signature", sig.size(), MLDSASignatureSize(p)); !st) return st;
  uint8_t mu[64];
  if (auto st = computeMu(mu, pk, nullptr, prefix, msg); !st) return st;
  return dispatch(p, [&](auto params) { return verifyMu<decltype(params)>(pk, mu, sig); });
}

base::Result<base::Bytes> pureFraming(base::ByteSpan context) {
  return internal::FramePrefix(kScheme, 0, context, {});
}

base::Result<base::Bytes> preHashFraming(crypto::Hash ph, base::ByteSpan digest, base::ByteSpan context) {
  // The digest length is checked against ph here. The OID then enters the framing, so a signature
  // made for one hash function does not verify under another of equal length.
  auto oid = internal::PreHashOID(kScheme, ph, digest.size());
  if (!oid) return base::Fail(oid.error());
  return internal::FramePrefix(kScheme, 1, context, *oid);
}

}  // namespace

std::string_view Name(MLDSAParams p) {
  switch (p) {
    case MLDSAParams::MLDSA44: return "ML-DSA-44";
    case MLDSAParams::MLDSA65: return "ML-DSA-65";
    case MLDSAParams::MLDSA87: return "ML-DSA-87";
  }
  return "ML-DSA-?";
}

std::optional<MLDSAParams> MLDSAParamsFromName(std::string_view name) {
  for (MLDSAParams p : {MLDSAParams::MLDSA44, MLDSAParams::MLDSA65, MLDSAParams::MLDSA87}) {
    // An exact, case-sensitive match against Name, so the two directions cannot drift apart.
    if (name == Name(p)) return p;
  }
  return std::nullopt;
}

size_t MLDSAPublicKeySize(MLDSAParams p) {
  switch (p) {
    case MLDSAParams::MLDSA44: return Sizes<Params44>::PublicKey;
    case MLDSAParams::MLDSA65: return Sizes<Params65>::PublicKey;
    case MLDSAParams::MLDSA87: return Sizes<Params87>::PublicKey;
  }
  return 0;
}

size_t MLDSAPrivateKeySize(MLDSAParams p) {
  switch (p) {
    case MLDSAParams::MLDSA44: return Sizes<Params44>::PrivateKey;
    case MLDSAParams::MLDSA65: return Sizes<Params65>::PrivateKey;
    case MLDSAParams::MLDSA87: return Sizes<Params87>::PrivateKey;
  }
  return 0;
}

size_t MLDSASignatureSize(MLDSAParams p) {
  switch (p) {
    case MLDSAParams::MLDSA44: return Sizes<Params44>::Signature;
    case MLDSAParams::MLDSA65: return Sizes<Params65>::Signature;
    case MLDSAParams::MLDSA87: return Sizes<Params87>::Signature;
  }
  return 0;
}

// Fully determined by the seed, so the seed alone can recreate the pair.
base::Result<MLDSAKeyPair> MLDSAKeyGen(MLDSAParams p, base::ByteSpan seed32) {
  if (auto st = checkLength(p, "seed", seed32.size(), kMLDSASeedSize); !st) return base::Fail(st.error());
  return dispatch(p, [&](auto params) { return keyGen<decltype(params)>(seed32); });
}

base::Result<MLDSAKeyPair> MLDSAGenerate(MLDSAParams p) {
  base::SecretBytes seed(kMLDSASeedSize);
  if (auto st = RandomBytes(seed.mutable_span()); !st) return base::Errorf("ml-dsa: %w", st.error());
  return MLDSAKeyGen(p, seed);
}

base::Result<base::Bytes> MLDSAPublicFromPrivate(MLDSAParams p, base::ByteSpan privateKey) {
  if (auto st = checkLength(p, "private key", privateKey.size(), MLDSAPrivateKeySize(p)); !st) {
    return base::Fail(st.error());
  }
  return dispatch(p, [&](auto params) { return publicFromPrivate<decltype(params)>(privateKey); });
}

base::Result<base::Bytes> MLDSASign(MLDSAParams p, base::ByteSpan privateKey, base::ByteSpan message,
                                    base::ByteSpan context, bool deterministic) {
  auto prefix = pureFraming(context);
  if (!prefix) return base::Fail(prefix.error());
  return signFramed(p, privateKey, *prefix, message, deterministic);
}

base::Result<base::Bytes> MLDSASignPreHash(MLDSAParams p, base::ByteSpan privateKey, crypto::Hash ph,
                                           base::ByteSpan digest, base::ByteSpan context, bool deterministic) {
  auto prefix = preHashFraming(ph, digest, context);
  if (!prefix) return base::Fail(prefix.error());
  // The digest takes the place of the message behind the prefix; the original message is not
  // needed.
  return signFramed(p, privateKey, *prefix, digest, deterministic);
}

// Skips the framing and the hash of tr, so the mu given must already include the context and the
// matching public key, as MLDSAComputeMu makes it. The key is not compared with mu, and a mismatch
// only shows when verification fails.
base::Result<base::Bytes> MLDSASignMu(MLDSAParams p, base::ByteSpan privateKey, base::ByteSpan mu,
                                      bool deterministic) {
  if (auto st = checkLength(p, "private key", privateKey.size(), MLDSAPrivateKeySize(p)); !st) {
    return base::Fail(st.error());
  }
  // signMu receives a bare pointer and reads 64 bytes from it, so the length has to be settled
  // here.
  if (auto st = checkLength(p, "mu", mu.size(), kMLDSAMuSize); !st) return base::Fail(st.error());
  uint8_t rnd[32] = {};
  if (!deterministic) {
    if (auto st = RandomBytes(rnd); !st) return base::Errorf("ml-dsa: %w", st.error());
  }
  auto sig = dispatch(p, [&](auto params) { return signMu<decltype(params)>(privateKey, mu.data(), rnd); });
  base::Cleanse(rnd, sizeof(rnd));
  return sig;
}

base::Result<base::Bytes> MLDSASignInternal(MLDSAParams p, base::ByteSpan privateKey, base::ByteSpan mprime,
                                            base::ByteSpan rnd32) {
  if (auto st = checkLength(p, "private key", privateKey.size(), MLDSAPrivateKeySize(p)); !st) {
    return base::Fail(st.error());
  }
  if (auto st = checkLength(p, "rnd", rnd32.size(), 32); !st) return base::Fail(st.error());
  uint8_t mu[64];
  // mprime already carries its domain and context bytes, so the prefix is empty. MLDSASignInternal
  // leaves the framing and the choice of rnd to the caller.
  if (auto st = computeMu(mu, {}, privateKey.data() + 64, {}, mprime); !st) return base::Fail(st.error());
  return dispatch(p, [&](auto params) { return signMu<decltype(params)>(privateKey, mu, rnd32.data()); });
}

base::Status MLDSAVerify(MLDSAParams p, base::ByteSpan publicKey, base::ByteSpan message, base::ByteSpan context,
                         base::ByteSpan signature) {
  auto prefix = pureFraming(context);
  if (!prefix) return base::Fail(prefix.error());
  return verifyFramed(p, publicKey, *prefix, message, signature);
}

base::Status MLDSAVerifyPreHash(MLDSAParams p, base::ByteSpan publicKey, crypto::Hash ph, base::ByteSpan digest,
                                base::ByteSpan context, base::ByteSpan signature) {
  auto prefix = preHashFraming(ph, digest, context);
  if (!prefix) return base::Fail(prefix.error());
  return verifyFramed(p, publicKey, *prefix, digest, signature);
}

base::Status MLDSAVerifyMu(MLDSAParams p, base::ByteSpan publicKey, base::ByteSpan mu, base::ByteSpan signature) {
  if (auto st = checkLength(p, "public key", publicKey.size(), MLDSAPublicKeySize(p)); !st) return st;
  if (auto st = checkLength(p, "signature", signature.size(), MLDSASignatureSize(p)); !st) return st;
  if (auto st = checkLength(p, "mu", mu.size(), kMLDSAMuSize); !st) return st;
  return dispatch(p, [&](auto params) { return verifyMu<decltype(params)>(publicKey, mu.data(), signature); });
}

base::Status MLDSAVerifyInternal(MLDSAParams p, base::ByteSpan publicKey, base::ByteSpan mprime,
                                 base::ByteSpan signature) {
  // The counterpart of MLDSASignInternal: the empty prefix means that mprime is hashed as it is.
  return verifyFramed(p, publicKey, {}, mprime, signature);
}

base::Result<base::Bytes> MLDSAComputeMu(MLDSAParams p, base::ByteSpan publicKey, base::ByteSpan message,
                                         base::ByteSpan context) {
  if (auto st = checkLength(p, "public key", publicKey.size(), MLDSAPublicKeySize(p)); !st) {
    return base::Fail(st.error());
  }
  // Uses the pure framing, so the mu suits MLDSASignMu and MLDSAVerifyMu and is the same one
  // MLDSASign derives for this message and context.
  auto prefix = pureFraming(context);
  if (!prefix) return base::Fail(prefix.error());
  base::Bytes mu(64);
  if (auto st = computeMu(mu.data(), publicKey, nullptr, *prefix, message); !st) return base::Fail(st.error());
  return mu;
}

}  // namespace tolvane::crypto::pqc
