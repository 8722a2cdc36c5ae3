// SLH-DSA (FIPS 205): WOTS+ chains, XMSS trees, the hypertree and FORS over
// either SHAKE256 or SHA-2. Nearly all the time goes into the tweakable hash
// F on short inputs, so the SHA-2 sets keep the compression state after the
// padded PK.seed block and finish each F, H and PRF with a single compression
// of a hand-padded block; SHAKE reuses one context. Whole XMSS and FORS trees
// are built bottom-up once per signature, yielding the authentication path and
// the root together.
//
// The low-level SHA-2 calls are deprecated in OpenSSL 3.0 but remain the only
// way to run a compression from a saved state without a heap copy per hash.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "base/format.h"
#include "crypto/ossl.h"
#include "crypto/pqc/internal.h"
#include "crypto/pqc/pqc.h"

namespace tolvane::crypto::pqc {
namespace {

using internal::Xof;

// kScheme goes into the shared framing, OID and error helpers of `internal`; the messages built in
// this file spell the same name out.
constexpr std::string_view kScheme = "slh-dsa";
constexpr int kW = 16;       // Winternitz parameter, lg_w = 4
constexpr int kMaxN = 32;
// Upper bound for Params::len(): 2 * 32 message digits plus 3 checksum digits, 67 in all. Stack
// buffers for digits and chain ends are sized by it, so a set with a larger n needs both constants
// raised.
constexpr int kMaxLen = 2 * kMaxN + 3;

// In each set h equals d * hp, and m is the sum of the three byte-rounded fields that splitDigest
// cuts. For SLH-DSA-SHA2-128s that is 21 + 7 + 2 = 30.
struct Params {
  std::string_view name;
  bool shake;
  int n, h, d, hp, a, k, m;
  // Two base-16 digits per message byte plus three checksum digits, so 35 chains for n = 16.
  int len() const { return 2 * n + 3; }
  size_t sigSize() const {
    // One n-byte R, then k FORS entries of a secret and a path of a nodes, then d WOTS+ signatures
    // and h path nodes across all layers. SLH-DSA-SHA2-128s gives 16 * (1 + 14 * 13 + 63 + 7 * 35)
    // = 7856 bytes.
    return static_cast<size_t>(n) * (1 + k * (a + 1) + h + d * len());
  }
};

// The row order must follow the values of SLHDSAParams: lookup indexes the table with the enum
// value and SLHDSAParamsFromName casts a row number back to it.
constexpr Params kParams[] = {
    {"SLH-DSA-SHA2-128s", false, 16, 63, 7, 9, 12, 14, 30},  {"SLH-DSA-SHA2-128f", false, 16, 66, 22, 3, 6, 33, 34},
    {"SLH-DSA-SHA2-192s", false, 24, 63, 7, 9, 14, 17, 39},  {"SLH-DSA-SHA2-192f", false, 24, 66, 22, 3, 8, 33, 42},
    {"SLH-DSA-SHA2-256s", false, 32, 64, 8, 8, 14, 22, 47},  {"SLH-DSA-SHA2-256f", false, 32, 68, 17, 4, 9, 35, 49},
    {"SLH-DSA-SHAKE-128s", true, 16, 63, 7, 9, 12, 14, 30},  {"SLH-DSA-SHAKE-128f", true, 16, 66, 22, 3, 6, 33, 34},
    {"SLH-DSA-SHAKE-192s", true, 24, 63, 7, 9, 14, 17, 39},  {"SLH-DSA-SHAKE-192f", true, 24, 66, 22, 3, 8, 33, 42},
    {"SLH-DSA-SHAKE-256s", true, 32, 64, 8, 8, 14, 22, 47},  {"SLH-DSA-SHAKE-256f", true, 32, 68, 17, 4, 9, 35, 49},
};

// A negative enum value turns into a huge size_t, so the single upper-bound test also rejects it
// with null.
const Params* lookup(SLHDSAParams p) {
  auto i = static_cast<size_t>(p);
  return i < std::size(kParams) ? &kParams[i] : nullptr;
}

// ------------------------------------------------------------- addresses

enum AdrsType : uint32_t { WotsHash = 0, WotsPK = 1, Tree = 2, ForsTree = 3, ForsRoots = 4, WotsPRF = 5, ForsPRF = 6 };

inline void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline uint32_t get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// layer(4) | tree(12) | type(4) | key pair(4) | chain or height(4) | hash or index(4)
struct Adrs {
  uint8_t b[32] = {};
  void setLayer(uint32_t v) { put32(b, v); }
  // The tree field is 12 bytes but indices here fit in 64 bits, so its top word is held at zero.
  // compress() relies on that when it drops those four bytes.
  void setTree(uint64_t v) {
    put32(b + 4, 0);
    put32(b + 8, static_cast<uint32_t>(v >> 32));
    put32(b + 12, static_cast<uint32_t>(v));
  }
  // Clears the three words after the type, whose meaning depends on it. The key pair must
  // therefore be set again after each call, while layer and tree survive.
  void setTypeAndClear(uint32_t t) {
    put32(b + 16, t);
    std::memset(b + 20, 0, 12);
  }
  void setKeyPair(uint32_t v) { put32(b + 20, v); }
  uint32_t keyPair() const { return get32(b + 20); }
  void setChain(uint32_t v) { put32(b + 24, v); }
  // Tree height shares bytes 24 to 27 with the chain number, and tree index shares bytes 28 to 31
  // with the hash number. The type word tells the two uses apart.
  void setTreeHeight(uint32_t v) { put32(b + 24, v); }
  void setHash(uint32_t v) { put32(b + 28, v); }
  void setTreeIndex(uint32_t v) { put32(b + 28, v); }
  uint32_t treeIndex() const { return get32(b + 28); }

  // The 22-byte form the SHA-2 sets hash: layer(1) | tree(8) | type(1) | last 12.
  void compress(uint8_t* out) const {
    // Only the low byte of layer and type is kept. Layers stay below d, at most 22, and types
    // below 7, so distinct addresses remain distinct.
    out[0] = b[3];
    std::memcpy(out + 1, b + 8, 8);
    out[9] = b[19];
    std::memcpy(out + 10, b + 20, 12);
  }
};

// ------------------------------------------------------------ the hashes

base::Failure shakeFailed() { return base::Fail("slh-dsa: SHAKE from OpenSSL failed"); }

// Stands in for SHA256_Final after a hand-padded block: the chaining words already are the digest
// and only need writing big-endian and cutting to n bytes. n must not exceed 32.
inline void sha256Output(const SHA256_CTX& c, uint8_t* out, int n) {
  uint8_t full[32];
  for (int i = 0; i < 8; i++) put32(full + 4 * i, c.h[i]);
  std::memcpy(out, full, n);
}

inline void sha512Output(const SHA512_CTX& c, uint8_t* out, int n) {
  uint8_t full[64];
  for (int i = 0; i < 8; i++) {
    put32(full + 8 * i, static_cast<uint32_t>(c.h[i] >> 32));
    put32(full + 8 * i + 4, static_cast<uint32_t>(c.h[i]));
  }
  std::memcpy(out, full, n);
}

// F, H, T_l and PRF of one key: PK.seed and SK.seed bound in.
class Hasher {
 public:
  // `skSeed` may be null for verification, which never calls PRF; the member then stays zero. Both
  // seeds are copied, so the caller's buffers need not outlive the object.
  Hasher(const Params& p, const uint8_t* pkSeed, const uint8_t* skSeed)
      : p_(p), n_(p.n), xof_(internal::Shake256()) {
    std::memcpy(pkSeed_, pkSeed, n_);
    if (skSeed) std::memcpy(skSeed_, skSeed, n_);
    if (!p.shake) {
      // One zero-padded buffer serves both widths: its first 64 bytes are the SHA-256 block and
      // all 128 are the SHA-512 block.
      uint8_t block[128] = {};
      std::memcpy(block, pkSeed, n_);
      SHA256_Init(&seeded256_);
      // Exactly one full block goes in, so it is compressed at once and nothing stays buffered.
      // tweak() depends on this when it applies a raw transform to a copy of the state.
      SHA256_Update(&seeded256_, block, 64);
      // The larger sets need both states: F and PRF stay on SHA-256 at every n, while H and T
      // switch to SHA-512 above n = 16.
      if (n_ > 16) {
        SHA512_Init(&seeded512_);
        SHA512_Update(&seeded512_, block, 128);
      }
    }
  }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  ~Hasher() {
    base::Cleanse(skSeed_, sizeof(skSeed_));
    // buf_ still holds the input of the last hash, which can be SK.seed itself after a PRF call.
    base::Cleanse(buf_, sizeof(buf_));
  }
  // False once SHAKE failed; everything hashed since is garbage.
  bool ok() const { return p_.shake ? xof_.ok() : true; }

  void F(const Adrs& a, const uint8_t* in, uint8_t* out) { tweak(a, in, 1, out); }
  void H(const Adrs& a, const uint8_t* in, uint8_t* out) { tweak(a, in, 2, out); }
  // The SHA-2 state left on the stack is the secret output: wiped.
  void PRF(const Adrs& a, uint8_t* out) { tweak(a, skSeed_, 1, out, true); }
  // Compresses many blocks into one: the len() chain ends of a WOTS+ key or the k FORS roots.
  // These inputs span several compressions, so they take the ordinary update and final calls
  // instead of the hand-padded path.
  void T(const Adrs& a, const uint8_t* in, int blocks, uint8_t* out) {
    if (p_.shake) {
      xof_.Init();
      xof_.Absorb(pkSeed_, n_);
      xof_.Absorb(a.b, 32);
      xof_.Absorb(in, static_cast<size_t>(blocks) * n_);
      xof_.Finish(out, n_);
      return;
    }
    uint8_t c[22];
    a.compress(c);
    if (n_ == 16) {
      // The copied context also carries the byte count of the PK.seed block, so the final call
      // pads with the right total length.
      SHA256_CTX ctx = seeded256_;
      SHA256_Update(&ctx, c, 22);
      SHA256_Update(&ctx, in, static_cast<size_t>(blocks) * n_);
      uint8_t full[32];
      SHA256_Final(full, &ctx);
      std::memcpy(out, full, n_);
    } else {
      SHA512_CTX ctx = seeded512_;
      SHA512_Update(&ctx, c, 22);
      SHA512_Update(&ctx, in, static_cast<size_t>(blocks) * n_);
      uint8_t full[64];
      SHA512_Final(full, &ctx);
      std::memcpy(out, full, n_);
    }
  }

 private:
  // The tweakable hash on 1 or 2 blocks of n bytes. `in` may overlap `out`.
  void tweak(const Adrs& a, const uint8_t* in, int blocks, uint8_t* out, bool secret = false) {
    // Every path copies `in` into buf_ before anything reaches `out`. That is what lets chain()
    // hash in place and the tree builders write a parent over its first child.
    const size_t inLen = static_cast<size_t>(blocks) * n_;
    if (p_.shake) {
      std::memcpy(buf_, pkSeed_, n_);
      std::memcpy(buf_ + n_, a.b, 32);
      std::memcpy(buf_ + n_ + 32, in, inLen);
      xof_.Init();
      xof_.Absorb(buf_, n_ + 32 + inLen);
      xof_.Finish(out, n_);
      return;
    }
    // H at n = 24 or 32 has 22 + 48 or 22 + 64 bytes after the seed block, too much for one
    // SHA-256 block with padding. In a 128-byte block even 86 bytes leave room for the 0x80 marker
    // and the 16-byte length.
    if (blocks == 2 && n_ > 16) {
      // SHA-512 over PK.seed || pad to 128 || ADRSc || in: one more block.
      SHA512_CTX ctx = seeded512_;
      std::memset(buf_, 0, 128);
      a.compress(buf_);
      std::memcpy(buf_ + 22, in, inLen);
      buf_[22 + inLen] = 0x80;
      // The length counts the PK.seed block compressed earlier: for n = 32 it is (128 + 22 + 64) *
      // 8 = 1712 bits. Only the low 8 bytes of SHA-512's 16-byte length field are written; the
      // memset left the others zero.
      uint64_t bits = (128 + 22 + inLen) * 8;
      for (int i = 0; i < 8; i++) buf_[127 - i] = static_cast<uint8_t>(bits >> (8 * i));
      SHA512_Transform(&ctx, buf_);
      sha512Output(ctx, out, n_);
      return;
    }
    // SHA-256 over PK.seed || pad to 64 || ADRSc || in: one more block.
    SHA256_CTX ctx = seeded256_;
    // Clearing first matters because buf_ keeps the previous input, and stale bytes between the
    // marker and the length would change the digest.
    std::memset(buf_, 0, 64);
    a.compress(buf_);
    // The input is at most 32 bytes here: one block of n up to 32, or two of 16. The address and
    // data then end at byte 54, the marker takes byte 54 and the length starts at 56, so the block
    // just fits.
    std::memcpy(buf_ + 22, in, inLen);
    buf_[22 + inLen] = 0x80;
    // For 32 input bytes this is (64 + 22 + 32) * 8 = 944 bits, stored big-endian in the last
    // eight bytes.
    uint64_t bits = (64 + 22 + inLen) * 8;
    for (int i = 0; i < 8; i++) buf_[63 - i] = static_cast<uint8_t>(bits >> (8 * i));
    SHA256_Transform(&ctx, buf_);
    sha256Output(ctx, out, n_);
    // Only PRF passes `secret`, and its single input block always leads to this SHA-256 path on
    // the SHA-2 sets.
    if (secret) base::Cleanse(&ctx, sizeof(ctx));
  }

  // A reference, so the Params must outlive the Hasher; the rows of kParams are static and do.
  const Params& p_;
  const int n_;
  uint8_t pkSeed_[kMaxN] = {};
  uint8_t skSeed_[kMaxN] = {};
  // Scratch for one hash input. The longest is 128 bytes, either a SHA-512 block or the SHAKE
  // input 32 + 32 + 64 at n = 32. Being shared, it makes the object unfit for concurrent use.
  uint8_t buf_[128 + 2 * kMaxN] = {};
  SHA256_CTX seeded256_{};
  SHA512_CTX seeded512_{};
  Xof xof_;
};

// The two SHA-2 widths HMAC runs over.
struct SHA256Ops {
  using Ctx = SHA256_CTX;
  static constexpr size_t kBlock = 64, kOut = 32;
  static void init(Ctx* c) { SHA256_Init(c); }
  static void update(Ctx* c, const void* d, size_t n) { SHA256_Update(c, d, n); }
  static void final(uint8_t* out, Ctx* c) { SHA256_Final(out, c); }
};
struct SHA512Ops {
  using Ctx = SHA512_CTX;
  static constexpr size_t kBlock = 128, kOut = 64;
  static void init(Ctx* c) { SHA512_Init(c); }
  static void update(Ctx* c, const void* d, size_t n) { SHA512_Update(c, d, n); }
  static void final(uint8_t* out, Ctx* c) { SHA512_Final(out, c); }
};

// The key must fit in one hash block, since there is no step that first hashes a longer key.
// Callers pass n bytes, at most 32. `full` must have room for kOut bytes.
template <typename H>
void hmacWith(const uint8_t* key, int keyLen, std::initializer_list<base::ByteSpan> parts, uint8_t* full) {
  uint8_t pad[H::kBlock];
  uint8_t inner[H::kOut];
  std::memset(pad, 0x36, H::kBlock);
  for (int i = 0; i < keyLen; i++) pad[i] ^= key[i];
  typename H::Ctx c;
  H::init(&c);
  H::update(&c, pad, H::kBlock);
  for (base::ByteSpan p : parts) H::update(&c, p.data(), p.size());
  H::final(inner, &c);
  // XOR with both constants turns the inner pad into the outer one without going back to the key:
  // (k ^ 0x36) ^ 0x36 ^ 0x5c is k ^ 0x5c.
  for (size_t i = 0; i < H::kBlock; i++) pad[i] ^= 0x36 ^ 0x5c;
  H::init(&c);
  H::update(&c, pad, H::kBlock);
  H::update(&c, inner, H::kOut);
  H::final(full, &c);
  base::Cleanse(&c, sizeof(c));
  base::Cleanse(pad, sizeof(pad));
  base::Cleanse(inner, sizeof(inner));
}

// HMAC over SHA-256 or SHA-512 of a short key, streaming the message parts.
void hmacSHA2(bool wide, const uint8_t* key, int keyLen, std::initializer_list<base::ByteSpan> parts, uint8_t* out,
              int outLen) {
  // The narrow variant fills only the first 32 bytes, so `outLen` may be at most 32 when `wide` is
  // false.
  uint8_t full[64];
  if (wide) {
    hmacWith<SHA512Ops>(key, keyLen, parts, full);
  } else {
    hmacWith<SHA256Ops>(key, keyLen, parts, full);
  }
  std::memcpy(out, full, outLen);
  base::Cleanse(full, sizeof(full));
}

// PRF_msg(SK.prf, opt_rand, M) = R.
bool prfMsg(const Params& p, const uint8_t* skPrf, const uint8_t* optRand, base::ByteSpan prefix, base::ByteSpan msg,
            uint8_t* r) {
  if (p.shake) {
    Xof x(internal::Shake256());
    x.Hash(std::span<uint8_t>(r, p.n), {base::ByteSpan(skPrf, p.n), base::ByteSpan(optRand, p.n), prefix, msg});
    return x.ok();
  }
  hmacSHA2(p.n > 16, skPrf, p.n, {base::ByteSpan(optRand, p.n), prefix, msg}, r, p.n);
  return true;
}

// H_msg(R, PK.seed, PK.root, M): m bytes.
bool hashMsg(const Params& p, const uint8_t* r, const uint8_t* pk, base::ByteSpan prefix, base::ByteSpan msg,
             uint8_t* out) {
  const size_t n = p.n;
  if (p.shake) {
    Xof x(internal::Shake256());
    x.Hash(std::span<uint8_t>(out, p.m), {base::ByteSpan(r, n), base::ByteSpan(pk, 2 * n), prefix, msg});
    return x.ok();
  }
  // MGF1(R || PK.seed || SHA(R || PK.seed || PK.root || M), m).
  uint8_t seed[2 * kMaxN + 64 + 4];
  std::memcpy(seed, r, n);
  // Only PK.seed is copied into the MGF1 seed; PK.root enters through the inner hash alone, which
  // absorbs all 2n bytes.
  std::memcpy(seed + n, pk, n);
  size_t seedLen = 2 * n;
  if (n == 16) {
    SHA256_CTX c;
    SHA256_Init(&c);
    SHA256_Update(&c, r, n);
    SHA256_Update(&c, pk, 2 * n);
    SHA256_Update(&c, prefix.data(), prefix.size());
    SHA256_Update(&c, msg.data(), msg.size());
    SHA256_Final(seed + seedLen, &c);
    seedLen += 32;
  } else {
    SHA512_CTX c;
    SHA512_Init(&c);
    SHA512_Update(&c, r, n);
    SHA512_Update(&c, pk, 2 * n);
    SHA512_Update(&c, prefix.data(), prefix.size());
    SHA512_Update(&c, msg.data(), msg.size());
    SHA512_Final(seed + seedLen, &c);
    seedLen += 64;
  }
  size_t done = 0;
  // At n = 16 one 32-byte block covers m = 30, while m = 34 needs a second block and takes 2 bytes
  // from it. The larger sets need at most 49 bytes, so one SHA-512 block is enough.
  for (uint32_t counter = 0; done < static_cast<size_t>(p.m); counter++) {
    put32(seed + seedLen, counter);
    uint8_t block[64];
    size_t blockLen;
    if (n == 16) {
      SHA256(seed, seedLen + 4, block);
      blockLen = 32;
    } else {
      SHA512(seed, seedLen + 4, block);
      blockLen = 64;
    }
    size_t take = std::min(blockLen, p.m - done);
    std::memcpy(out + done, block, take);
    done += take;
  }
  return true;
}

// ------------------------------------------------------------------ WOTS+

// The base-16 digits of an n-byte message followed by the three checksum digits.
void wotsDigits(const Params& p, const uint8_t* msg, uint8_t* digits) {
  uint32_t csum = 0;
  for (int i = 0; i < p.n; i++) {
    digits[2 * i] = msg[i] >> 4;
    digits[2 * i + 1] = msg[i] & 15;
    // Byte 0x3a gives digits 3 and 10 and adds 30 - 3 - 10 = 17. The largest sum, 64 * 15 = 960 =
    // 0x3c0 at n = 32, still fits the three checksum digits.
    csum += 30 - digits[2 * i] - digits[2 * i + 1];
  }
  digits[2 * p.n] = (csum >> 8) & 15;
  digits[2 * p.n + 1] = (csum >> 4) & 15;
  digits[2 * p.n + 2] = csum & 15;
}

// Advances `x` in place by `steps` applications of F, each bound to its position in the chain.
// Runs therefore join up: 0 to d followed by d to 15 ends at the same value as 0 to 15. Zero steps
// leave `x` as it is. The caller sets the chain number first.
void chain(Hasher& hs, uint8_t* x, int start, int steps, Adrs& a) {
  for (int j = start; j < start + steps; j++) {
    a.setHash(static_cast<uint32_t>(j));
    hs.F(a, x, x);
  }
}

// The WOTS+ secret of chain i at the key pair `a` names.
void wotsSecret(Hasher& hs, const Adrs& a, int i, uint8_t* out) {
  // Works on a copy, because changing the type wipes the key pair and chain that the caller's
  // address still needs. The key pair is put back, and the hash word stays zero.
  Adrs sk = a;
  sk.setTypeAndClear(WotsPRF);
  sk.setKeyPair(a.keyPair());
  sk.setChain(static_cast<uint32_t>(i));
  hs.PRF(sk, out);
}

// Folds all chain ends into the n-byte public key, which is the XMSS leaf. Like wotsSecret it
// leaves the caller's address untouched, so both signing and verifying can go on using it.
void wotsCompress(Hasher& hs, const Params& p, const Adrs& a, const uint8_t* ends, uint8_t* pk) {
  Adrs pa = a;
  pa.setTypeAndClear(WotsPK);
  pa.setKeyPair(a.keyPair());
  hs.T(pa, ends, p.len(), pk);
}

// `a`: type WOTS_HASH with the key pair set.
void wotsPublicKey(Hasher& hs, const Params& p, Adrs& a, uint8_t* pk) {
  uint8_t ends[kMaxLen * kMaxN];
  for (int i = 0; i < p.len(); i++) {
    // Each slot first holds the chain's secret and is then overwritten by the chain end, 15 steps
    // later.
    uint8_t* x = ends + i * p.n;
    wotsSecret(hs, a, i, x);
    a.setChain(static_cast<uint32_t>(i));
    chain(hs, x, 0, kW - 1, a);
  }
  wotsCompress(hs, p, a, ends, pk);
  base::Cleanse(ends, sizeof(ends));
}

// Writes each chain's value after as many steps as its digit says. Digit 0 publishes the chain's
// secret itself and digit 15 its end, so a key pair must sign only one message.
void wotsSign(Hasher& hs, const Params& p, const uint8_t* msg, Adrs& a, uint8_t* sig) {
  uint8_t digits[kMaxLen];
  wotsDigits(p, msg, digits);
  for (int i = 0; i < p.len(); i++) {
    uint8_t* x = sig + i * p.n;
    wotsSecret(hs, a, i, x);
    a.setChain(static_cast<uint32_t>(i));
    chain(hs, x, 0, digits[i], a);
  }
}

// Finishes the chains that wotsSign began. For digit 5 the signer ran steps 0 to 4 and this runs 5
// to 14. A wrong message or signature raises no error here; it just yields a different public key,
// which shows up at the final root comparison.
void wotsPublicFromSig(Hasher& hs, const Params& p, const uint8_t* sig, const uint8_t* msg, Adrs& a, uint8_t* pk) {
  uint8_t digits[kMaxLen];
  uint8_t ends[kMaxLen * kMaxN];
  wotsDigits(p, msg, digits);
  std::memcpy(ends, sig, static_cast<size_t>(p.len()) * p.n);
  for (int i = 0; i < p.len(); i++) {
    a.setChain(static_cast<uint32_t>(i));
    chain(hs, ends + i * p.n, digits[i], kW - 1 - digits[i], a);
  }
  wotsCompress(hs, p, a, ends, pk);
}

// ------------------------------------------------------------------- XMSS

// Builds the XMSS tree at `a` (layer and tree set). With `msg`, also signs it
// with leaf `idx` into `sig` (WOTS+ signature then authentication path).
void xmssTree(Hasher& hs, const Params& p, Adrs& a, const uint8_t* msg, uint32_t idx, uint8_t* sig, uint8_t* root) {
  const size_t n = p.n;
  const uint32_t leaves = 1u << p.hp;
  // Holds one level at a time: the leaves first, then each level packed into the front over the
  // one below. The root ends up in the first n bytes.
  std::vector<uint8_t> nodes(leaves * n);
  for (uint32_t i = 0; i < leaves; i++) {
    a.setTypeAndClear(WotsHash);
    a.setKeyPair(i);
    wotsPublicKey(hs, p, a, nodes.data() + i * n);
  }
  // Key generation passes null for both `msg` and `sig` and gets the root only. When `msg` is
  // given, `sig` must be given too.
  uint8_t* auth = sig ? sig + p.len() * n : nullptr;
  for (int z = 1; z <= p.hp; z++) {
    // Saves the sibling before this level is overwritten. For idx = 5 the path takes node 4 of the
    // leaves, node 3 one level up and node 0 above that.
    if (auth) std::memcpy(auth + (z - 1) * n, nodes.data() + (((idx >> (z - 1)) ^ 1) * n), n);
    a.setTypeAndClear(Tree);
    a.setTreeHeight(static_cast<uint32_t>(z));
    // Going upwards is what makes in-place reduction work: parent i lands at slot i after reading
    // slots 2i and 2i + 1, so no child still to be read is lost.
    for (uint32_t i = 0; i < (leaves >> z); i++) {
      a.setTreeIndex(i);
      hs.H(a, nodes.data() + 2 * i * n, nodes.data() + i * n);
    }
  }
  // `root` may be `msg` (the layer below's root), so sign before writing it.
  if (msg) {
    // The loops above left the address typed as Tree, so it has to be rebuilt for the signing
    // leaf.
    a.setTypeAndClear(WotsHash);
    a.setKeyPair(idx);
    wotsSign(hs, p, msg, a, sig);
  }
  std::memcpy(root, nodes.data(), n);
}

// Recomputes the root from leaf `idx` and its path. `root` may be the same buffer as `msg`, as in
// hypertreeVerify, since `msg` is last read before `root` is written.
void xmssRootFromSig(Hasher& hs, const Params& p, uint32_t idx, const uint8_t* sig, const uint8_t* msg, Adrs& a,
                     uint8_t* root) {
  const size_t n = p.n;
  uint8_t node[2 * kMaxN];
  a.setTypeAndClear(WotsHash);
  a.setKeyPair(idx);
  wotsPublicFromSig(hs, p, sig, msg, a, node);
  const uint8_t* auth = sig + p.len() * n;
  a.setTypeAndClear(Tree);
  uint32_t index = idx;
  for (int k = 0; k < p.hp; k++) {
    a.setTreeHeight(static_cast<uint32_t>(k + 1));
    uint8_t pair[2 * kMaxN];
    // An even index is a left child, so its sibling goes on the right; an odd one is the reverse.
    // With idx = 5 the node sits right, then left (2), then right (1).
    if ((index & 1) == 0) {
      std::memcpy(pair, node, n);
      std::memcpy(pair + n, auth + k * n, n);
    } else {
      std::memcpy(pair, auth + k * n, n);
      std::memcpy(pair + n, node, n);
    }
    // H is addressed by the parent, so the index is halved before it goes into the address.
    index >>= 1;
    a.setTreeIndex(index);
    hs.H(a, pair, node);
  }
  std::memcpy(root, node, n);
}

// Layer 0 signs the FORS public key, and each higher layer signs the root of the tree below. Layer
// j's signature starts at j * xmssLen.
void hypertreeSign(Hasher& hs, const Params& p, const uint8_t* msg, uint64_t idxTree, uint32_t idxLeaf, uint8_t* sig) {
  const size_t xmssLen = static_cast<size_t>(p.len() + p.hp) * p.n;
  uint8_t root[kMaxN];
  Adrs a;
  a.setTree(idxTree);
  xmssTree(hs, p, a, msg, idxLeaf, sig, root);
  for (int j = 1; j < p.d; j++) {
    // The low hp bits of the tree index choose the leaf in the parent tree, and the rest choose
    // the tree there. With hp = 9, index 677 becomes leaf 165 of tree 1.
    idxLeaf = static_cast<uint32_t>(idxTree & ((1u << p.hp) - 1));
    idxTree >>= p.hp;
    a.setLayer(static_cast<uint32_t>(j));
    a.setTree(idxTree);
    xmssTree(hs, p, a, root, idxLeaf, sig + j * xmssLen, root);
  }
}

bool hypertreeVerify(Hasher& hs, const Params& p, const uint8_t* msg, const uint8_t* sig, uint64_t idxTree,
                     uint32_t idxLeaf, const uint8_t* pkRoot) {
  const size_t xmssLen = static_cast<size_t>(p.len() + p.hp) * p.n;
  uint8_t node[kMaxN];
  Adrs a;
  a.setTree(idxTree);
  xmssRootFromSig(hs, p, idxLeaf, sig, msg, a, node);
  // The index arithmetic must mirror hypertreeSign exactly. Each computed root becomes the message
  // of the next layer, so an error at any level carries through to the last node.
  for (int j = 1; j < p.d; j++) {
    idxLeaf = static_cast<uint32_t>(idxTree & ((1u << p.hp) - 1));
    idxTree >>= p.hp;
    a.setLayer(static_cast<uint32_t>(j));
    a.setTree(idxTree);
    xmssRootFromSig(hs, p, idxLeaf, sig + j * xmssLen, node, a, node);
  }
  return CRYPTO_memcmp(node, pkRoot, p.n) == 0;
}

// ------------------------------------------------------------------- FORS

// base_2b(md, a, k): k indices of a bits, most significant bit first.
void forsIndices(const Params& p, const uint8_t* md, uint32_t* idx) {
  uint32_t total = 0;
  int bits = 0;
  size_t in = 0;
  for (int i = 0; i < p.k; i++) {
    while (bits < p.a) {
      // Bits already used are shifted out at the top of `total`. At most 13 + 8 = 21 unread bits
      // are held at once, so none of those are lost.
      total = (total << 8) | md[in++];
      bits += 8;
    }
    bits -= p.a;
    idx[i] = (total >> bits) & ((1u << p.a) - 1);
  }
}

// `a`: type FORS_TREE with the key pair set. Writes the FORS signature and the
// FORS public key.
void forsSign(Hasher& hs, const Params& p, const uint8_t* md, Adrs& a, uint8_t* sig, uint8_t* pk) {
  const size_t n = p.n;
  const uint32_t leaves = 1u << p.a;
  // Fixed at 64 here and in the verifier; k in the table reaches 35.
  uint32_t indices[64];
  forsIndices(p, md, indices);
  std::vector<uint8_t> nodes(leaves * n);
  uint8_t roots[64 * kMaxN];
  // A second address with the PRF type, so secrets and leaves can be derived in one loop without
  // switching the type of `a` back and forth.
  Adrs skA = a;
  skA.setTypeAndClear(ForsPRF);
  skA.setKeyPair(a.keyPair());
  for (int i = 0; i < p.k; i++) {
    uint8_t* out = sig + i * (p.a + 1) * n;
    // Leaves are numbered across all k trees, which keeps hash addresses distinct between them.
    // With a = 12, tree 2 starts at leaf 8192.
    const uint32_t base = static_cast<uint32_t>(i) << p.a;
    for (uint32_t t = 0; t < leaves; t++) {
      uint8_t* leaf = nodes.data() + t * n;
      skA.setTreeIndex(base + t);
      hs.PRF(skA, leaf);
      // Must come before F, which replaces the secret with its leaf in the same slot. Only the
      // secret at the selected index is published.
      if (t == indices[i]) std::memcpy(out, leaf, n);
      a.setTreeHeight(0);
      a.setTreeIndex(base + t);
      hs.F(a, leaf, leaf);
    }
    uint8_t* auth = out + n;
    for (int z = 1; z <= p.a; z++) {
      std::memcpy(auth + (z - 1) * n, nodes.data() + (((indices[i] >> (z - 1)) ^ 1) * n), n);
      a.setTreeHeight(static_cast<uint32_t>(z));
      for (uint32_t t = 0; t < (leaves >> z); t++) {
        // The numbering across trees holds at each height with 2^(a - z) nodes per tree, so at a =
        // 12 tree 2 starts at node 4096 for z = 1.
        a.setTreeIndex((static_cast<uint32_t>(i) << (p.a - z)) + t);
        hs.H(a, nodes.data() + 2 * t * n, nodes.data() + t * n);
      }
    }
    std::memcpy(roots + i * n, nodes.data(), n);
  }
  // The buffer held the secret leaf values before they were hashed in place.
  base::Cleanse(nodes.data(), nodes.size());
  Adrs ra = a;
  ra.setTypeAndClear(ForsRoots);
  ra.setKeyPair(a.keyPair());
  hs.T(ra, roots, p.k, pk);
}

void forsPublicFromSig(Hasher& hs, const Params& p, const uint8_t* sig, const uint8_t* md, Adrs& a, uint8_t* pk) {
  const size_t n = p.n;
  uint32_t indices[64];
  forsIndices(p, md, indices);
  uint8_t roots[64 * kMaxN];
  for (int i = 0; i < p.k; i++) {
    const uint8_t* in = sig + i * (p.a + 1) * n;
    const uint8_t* auth = in + n;
    uint8_t node[kMaxN];
    // The index counts across all trees. Halving it on each level gives the node numbers that
    // forsSign used, while the left or right choice can be read from the index within the tree
    // because the offset is a multiple of 2^a.
    uint32_t index = (static_cast<uint32_t>(i) << p.a) + indices[i];
    a.setTreeHeight(0);
    a.setTreeIndex(index);
    // The signature carries the secret value, so it is hashed once to reach the leaf before
    // climbing.
    hs.F(a, in, node);
    for (int j = 0; j < p.a; j++) {
      uint8_t pair[2 * kMaxN];
      if (((indices[i] >> j) & 1) == 0) {
        std::memcpy(pair, node, n);
        std::memcpy(pair + n, auth + j * n, n);
      } else {
        std::memcpy(pair, auth + j * n, n);
        std::memcpy(pair + n, node, n);
      }
      index >>= 1;
      a.setTreeHeight(static_cast<uint32_t>(j + 1));
      a.setTreeIndex(index);
      hs.H(a, pair, node);
    }
    std::memcpy(roots + i * n, node, n);
  }
  Adrs ra = a;
  ra.setTypeAndClear(ForsRoots);
  ra.setKeyPair(a.keyPair());
  hs.T(ra, roots, p.k, pk);
}

// ------------------------------------------------------------ the scheme

struct Digest {
  uint8_t md[64];
  uint64_t idxTree;
  uint32_t idxLeaf;
};

uint64_t bigEndian(const uint8_t* b, size_t len) {
  uint64_t v = 0;
  for (size_t i = 0; i < len; i++) v = (v << 8) | b[i];
  return v;
}

Digest splitDigest(const Params& p, const uint8_t* digest) {
  Digest d{};
  // Each of the three fields starts on a byte boundary, and surplus high bits of the two indices
  // are masked off. SLH-DSA-SHA2-128s uses bytes 0 to 20, 21 to 27 and 28 to 29.
  const size_t mdLen = (p.k * p.a + 7) / 8;
  const int treeBits = p.h - p.hp;
  const size_t treeLen = (treeBits + 7) / 8;
  const size_t leafLen = (p.hp + 7) / 8;
  std::memcpy(d.md, digest, mdLen);
  d.idxTree = bigEndian(digest + mdLen, treeLen);
  // Shifting a 64-bit value by 64 is undefined, and the 256f sets have exactly 64 tree bits; they
  // need no mask.
  if (treeBits < 64) d.idxTree &= (uint64_t{1} << treeBits) - 1;
  d.idxLeaf = static_cast<uint32_t>(bigEndian(digest + mdLen + treeLen, leafLen) & ((1u << p.hp) - 1));
  return d;
}

// Private key layout: SK.seed | SK.prf | PK.seed | PK.root.
base::Result<base::Bytes> signInternal(const Params& p, base::ByteSpan sk, base::ByteSpan prefix, base::ByteSpan msg,
                                       const uint8_t* optRand) {
  const size_t n = p.n;
  const uint8_t* skSeed = sk.data();
  const uint8_t* skPrf = sk.data() + n;
  const uint8_t* pk = sk.data() + 2 * n;
  auto hs = std::make_unique<Hasher>(p, pk, skSeed);
  base::Bytes sig(p.sigSize());
  uint8_t* r = sig.data();
  uint8_t digest[64];
  if (!hs->ok() || !prfMsg(p, skPrf, optRand, prefix, msg, r) || !hashMsg(p, r, pk, prefix, msg, digest)) {
    return shakeFailed();
  }
  Digest d = splitDigest(p, digest);

  Adrs a;
  // The FORS key belongs to the bottom-layer leaf that will sign it, so it takes that tree and
  // leaf as its address. The key pair is set last because setting the type clears it.
  a.setTree(d.idxTree);
  a.setTypeAndClear(ForsTree);
  a.setKeyPair(d.idxLeaf);
  uint8_t forsPK[kMaxN];
  uint8_t* forsSig = sig.data() + n;
  forsSign(*hs, p, d.md, a, forsSig, forsPK);
  // The hypertree part follows R and the k FORS entries, at byte 16 + 14 * 13 * 16 = 2928 for
  // SLH-DSA-SHA2-128s.
  hypertreeSign(*hs, p, forsPK, d.idxTree, d.idxLeaf, forsSig + p.k * (p.a + 1) * n);
  // The hashing helpers return no status, so this one check covers all the SHAKE calls since the
  // start and keeps a garbage signature from being returned.
  if (!hs->ok()) return shakeFailed();
  return sig;
}

// Reads R and all offsets straight from `sig`, so the lengths of `pk` and `sig` must be checked
// before the call, as verifyFramed does.
base::Status verifyInternal(const Params& p, base::ByteSpan pk, base::ByteSpan prefix, base::ByteSpan msg,
                            base::ByteSpan sig) {
  const size_t n = p.n;
  auto hs = std::make_unique<Hasher>(p, pk.data(), nullptr);
  uint8_t digest[64];
  if (!hs->ok() || !hashMsg(p, sig.data(), pk.data(), prefix, msg, digest)) return shakeFailed();
  Digest d = splitDigest(p, digest);
  Adrs a;
  a.setTree(d.idxTree);
  a.setTypeAndClear(ForsTree);
  a.setKeyPair(d.idxLeaf);
  uint8_t forsPK[kMaxN];
  const uint8_t* forsSig = sig.data() + n;
  forsPublicFromSig(*hs, p, forsSig, d.md, a, forsPK);
  bool valid = hypertreeVerify(*hs, p, forsPK, forsSig + p.k * (p.a + 1) * n, d.idxTree, d.idxLeaf, pk.data() + n);
  // Tested before the verdict, so that a failure in SHAKE is reported as such and not as an
  // invalid signature.
  if (!hs->ok()) return shakeFailed();
  if (!valid) return internal::SignatureInvalid(kScheme);
  return {};
}

base::Status computeRoot(const Params& p, const uint8_t* skSeed, const uint8_t* pkSeed, uint8_t* root) {
  auto hs = std::make_unique<Hasher>(p, pkSeed, skSeed);
  Adrs a;
  // PK.root is the root of the single tree on the top layer, so the layer is d - 1 and the tree
  // index stays 0.
  a.setLayer(static_cast<uint32_t>(p.d - 1));
  xmssTree(*hs, p, a, nullptr, 0, nullptr, root);
  // By now `root` has been written even if SHAKE failed, so callers must not use it without
  // checking the status.
  if (!hs->ok()) return shakeFailed();
  return {};
}

base::Result<const Params*> paramsFor(SLHDSAParams sp) {
  const Params* p = lookup(sp);
  if (!p) return base::Errorf("slh-dsa: unknown parameter set %d", static_cast<int>(sp));
  return p;
}

base::Status checkLength(std::string_view what, size_t got, size_t want) {
  if (got != want) return base::Errorf("slh-dsa: invalid %s length %d (want %d)", what, got, want);
  return {};
}

base::Result<base::Bytes> signFramed(SLHDSAParams sp, base::ByteSpan sk, base::ByteSpan prefix, base::ByteSpan msg,
                                     bool deterministic) {
  auto p = paramsFor(sp);
  if (!p) return base::Fail(p.error());
  const size_t n = (*p)->n;
  // Comes before any slicing of the key, since the code below reads at offsets up to 4n without
  // further checks.
  if (auto st = checkLength("private key", sk.size(), 4 * n); !st) return base::Fail(st.error());
  uint8_t optRand[kMaxN];
  if (deterministic) {
    // Deterministic signing uses PK.seed in place of fresh randomness, so equal inputs give equal
    // signatures.
    std::memcpy(optRand, sk.data() + 2 * n, n);
  } else if (auto st = RandomBytes(std::span<uint8_t>(optRand, n)); !st) {
    return base::Errorf("slh-dsa: %w", st.error());
  }
  auto sig = signInternal(**p, sk, prefix, msg, optRand);
  base::Cleanse(optRand, sizeof(optRand));
  return sig;
}

base::Status verifyFramed(SLHDSAParams sp, base::ByteSpan pk, base::ByteSpan prefix, base::ByteSpan msg,
                          base::ByteSpan sig) {
  auto p = paramsFor(sp);
  if (!p) return base::Fail(p.error());
  if (auto st = checkLength("public key", pk.size(), 2 * (*p)->n); !st) return st;
  if (auto st = checkLength("signature", sig.size(), (*p)->sigSize()); !st) return st;
  return verifyInternal(**p, pk, prefix, msg, sig);
}

// The 1 marks a pre-hashed message, where SLHDSASign and SLHDSAVerify pass 0. The two kinds
// therefore sign different inputs even for the same bytes.
base::Result<base::Bytes> preHashFraming(crypto::Hash ph, base::ByteSpan digest, base::ByteSpan context) {
  auto oid = internal::PreHashOID(kScheme, ph, digest.size());
  if (!oid) return base::Fail(oid.error());
  return internal::FramePrefix(kScheme, 1, context, *oid);
}

}  // namespace

std::string_view Name(SLHDSAParams p) {
  const Params* params = lookup(p);
  return params ? params->name : "SLH-DSA-?";
}

// The match is exact, including case, and anything else gives nullopt.
std::optional<SLHDSAParams> SLHDSAParamsFromName(std::string_view name) {
  for (size_t i = 0; i < std::size(kParams); i++) {
    if (kParams[i].name == name) return static_cast<SLHDSAParams>(i);
  }
  return std::nullopt;
}

// Returns 0 for an unknown set, and the public and private key sizes derived from it then become 0
// as well.
size_t SLHDSASeedSize(SLHDSAParams p) {
  const Params* params = lookup(p);
  return params ? params->n : 0;
}
size_t SLHDSAPublicKeySize(SLHDSAParams p) { return 2 * SLHDSASeedSize(p); }
size_t SLHDSAPrivateKeySize(SLHDSAParams p) { return 4 * SLHDSASeedSize(p); }
size_t SLHDSASignatureSize(SLHDSAParams p) {
  const Params* params = lookup(p);
  return params ? params->sigSize() : 0;
}

// Derives the whole key pair from three n-byte seeds, so the same seeds always give the same keys.
base::Result<SLHDSAKeyPair> SLHDSAKeyGen(SLHDSAParams sp, base::ByteSpan skSeed, base::ByteSpan skPrf,
                                         base::ByteSpan pkSeed) {
  auto p = paramsFor(sp);
  if (!p) return base::Fail(p.error());
  const size_t n = (*p)->n;
  for (auto [what, b] : {std::pair{"SK.seed", skSeed}, std::pair{"SK.prf", skPrf}, std::pair{"PK.seed", pkSeed}}) {
    if (auto st = checkLength(what, b.size(), n); !st) return base::Fail(st.error());
  }
  SLHDSAKeyPair kp;
  kp.PrivateKey = base::SecretBytes(4 * n);
  uint8_t* sk = kp.PrivateKey.data();
  std::memcpy(sk, skSeed.data(), n);
  std::memcpy(sk + n, skPrf.data(), n);
  std::memcpy(sk + 2 * n, pkSeed.data(), n);
  // The root goes straight into the last quarter of the private key; PK.seed and PK.root then lie
  // side by side and are copied out together as the public key.
  if (auto st = computeRoot(**p, sk, sk + 2 * n, sk + 3 * n); !st) return base::Fail(st.error());
  kp.PublicKey.assign(sk + 2 * n, sk + 4 * n);
  return kp;
}

base::Result<SLHDSAKeyPair> SLHDSAGenerate(SLHDSAParams sp) {
  auto p = paramsFor(sp);
  if (!p) return base::Fail(p.error());
  const size_t n = (*p)->n;
  base::SecretBytes seeds(3 * n);
  if (auto st = RandomBytes(seeds.mutable_span()); !st) return base::Errorf("slh-dsa: %w", st.error());
  base::ByteSpan s = seeds;
  return SLHDSAKeyGen(sp, s.subspan(0, n), s.subspan(n, n), s.subspan(2 * n, n));
}

// Rebuilds the top XMSS tree to check the stored root, so it costs about as much as key generation
// rather than a plain copy.
base::Result<base::Bytes> SLHDSAPublicFromPrivate(SLHDSAParams sp, base::ByteSpan privateKey) {
  auto p = paramsFor(sp);
  if (!p) return base::Fail(p.error());
  const size_t n = (*p)->n;
  if (auto st = checkLength("private key", privateKey.size(), 4 * n); !st) return base::Fail(st.error());
  uint8_t root[kMaxN];
  if (auto st = computeRoot(**p, privateKey.data(), privateKey.data() + 2 * n, root); !st) {
    return base::Fail(st.error());
  }
  if (CRYPTO_memcmp(root, privateKey.data() + 3 * n, n) != 0) {
    return base::Errorf("slh-dsa: private key inconsistent (PK.root does not match the seeds)");
  }
  return base::Bytes(privateKey.begin() + 2 * n, privateKey.end());
}

base::Result<base::Bytes> SLHDSASign(SLHDSAParams p, base::ByteSpan privateKey, base::ByteSpan message,
                                     base::ByteSpan context, bool deterministic) {
  auto prefix = internal::FramePrefix(kScheme, 0, context, {});
  if (!prefix) return base::Fail(prefix.error());
  return signFramed(p, privateKey, *prefix, message, deterministic);
}

// `digest` is the hash already computed by the caller. It is signed as the message, with the
// hash's identifier in the prefix.
base::Result<base::Bytes> SLHDSASignPreHash(SLHDSAParams p, base::ByteSpan privateKey, crypto::Hash ph,
                                            base::ByteSpan digest, base::ByteSpan context, bool deterministic) {
  auto prefix = preHashFraming(ph, digest, context);
  if (!prefix) return base::Fail(prefix.error());
  return signFramed(p, privateKey, *prefix, digest, deterministic);
}

// Signs with an empty prefix and takes no context, so the result verifies with
// SLHDSAVerifyInternal and not with SLHDSAVerify. opt_rand comes from the caller and must be n
// bytes.
base::Result<base::Bytes> SLHDSASignInternal(SLHDSAParams sp, base::ByteSpan privateKey, base::ByteSpan message,
                                             base::ByteSpan optRand) {
  auto p = paramsFor(sp);
  if (!p) return base::Fail(p.error());
  const size_t n = (*p)->n;
  if (auto st = checkLength("private key", privateKey.size(), 4 * n); !st) return base::Fail(st.error());
  if (auto st = checkLength("opt_rand", optRand.size(), n); !st) return base::Fail(st.error());
  return signInternal(**p, privateKey, {}, message, optRand.data());
}

base::Status SLHDSAVerify(SLHDSAParams p, base::ByteSpan publicKey, base::ByteSpan message, base::ByteSpan context,
                          base::ByteSpan signature) {
  auto prefix = internal::FramePrefix(kScheme, 0, context, {});
  if (!prefix) return base::Fail(prefix.error());
  return verifyFramed(p, publicKey, *prefix, message, signature);
}

// Must be given the same hash, digest and context as in signing, since all three go into the
// signed input.
base::Status SLHDSAVerifyPreHash(SLHDSAParams p, base::ByteSpan publicKey, crypto::Hash ph, base::ByteSpan digest,
                                 base::ByteSpan context, base::ByteSpan signature) {
  auto prefix = preHashFraming(ph, digest, context);
  if (!prefix) return base::Fail(prefix.error());
  return verifyFramed(p, publicKey, *prefix, digest, signature);
}

base::Status SLHDSAVerifyInternal(SLHDSAParams p, base::ByteSpan publicKey, base::ByteSpan message,
                                  base::ByteSpan signature) {
  return verifyFramed(p, publicKey, {}, message, signature);
}

}  // namespace tolvane::crypto::pqc
