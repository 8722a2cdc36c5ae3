/* SHA-256, SHA-384 and SHA-512 for data too long to send: the module hashes it
 * and sends the digest, so a host does not take in a crypto library with it. */
#include <string.h>

#include "pkcs11module/module.h"

/* Computes a digest in one call from data that is wholly in memory. tl_digest picks the algorithm
   and the starting state; the hash function feeds whole blocks straight from the caller's data to
   a block function, then builds the padded end in a local buffer and feeds that too. The state
   array `h` carries the result from block to block, so blocks must go in order, and it is written
   out high byte first at the end. SHA-384 and SHA-512 share all code but the starting state and
   the output length. */
static uint32_t ror32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
/* `n` must lie between 1 and 63, since a shift by the full width is undefined; the callers pass
   constants in that range. */
static uint64_t ror64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

/* One constant per round, read by round number in block256, so the order matters as much as the
   values. */
static const uint32_t k256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

/* One constant per round of block512, which has 80 rounds against 64 in block256. */
static const uint64_t k512[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL};

/* Mixes 64 bytes at `p` into the state in place. */
static void block256(uint32_t h[8], const unsigned char *p) {
  uint32_t w[64];
  for (int i = 0; i < 16; i++) {
    /* Builds the word from single bytes, high byte first, so neither the byte order of the machine
       nor the alignment of `p` matters. The casts come before the shifts because a byte of 0x80 or
       more moved up by 24 would overflow a signed int. */
    w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 | p[4 * i + 3];
  }
  /* Each further word depends on words up to 16 places back, so the first 16 must be in place and
     the loop must run upwards. */
  for (int i = 16; i < 64; i++) {
    uint32_t s0 = ror32(w[i - 15], 7) ^ ror32(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = ror32(w[i - 2], 17) ^ ror32(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  /* The rounds work on copies because the old state is needed once more at the end. `k` is the
     eighth working value, not a round constant. */
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; i++) {
    /* The term with `e`, `f` and `g` is a bitwise choice: where a bit of `e` is 1 it takes the bit
       of `f`, elsewhere that of `g`. */
    uint32_t t1 = k + (ror32(e, 6) ^ ror32(e, 11) ^ ror32(e, 25)) + ((e & f) ^ (~e & g)) + k256[i] + w[i];
    /* The last term is a bitwise majority of `a`, `b` and `c`. */
    uint32_t t2 = (ror32(a, 2) ^ ror32(a, 13) ^ ror32(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    /* The values move along by one, starting from the last, so each is read before it is
       overwritten; `e` in particular needs `d` from before this round. */
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  /* Adds to the old state instead of replacing it, which links each block to those before it.
     Unsigned sums wrap at 2^32, as the algorithm requires. */
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
}

/* The same scheme as block256 with 64-bit words: 128 bytes at `p`, 80 rounds and other rotation
   counts. */
static void block512(uint64_t h[8], const unsigned char *p) {
  uint64_t w[80];
  for (int i = 0; i < 16; i++) {
    uint64_t v = 0;
    /* Eight steps shift the earlier bytes up, so the first byte ends in the top position. */
    for (int j = 0; j < 8; j++) v = v << 8 | p[8 * i + j];
    w[i] = v;
  }
  for (int i = 16; i < 80; i++) {
    uint64_t s0 = ror64(w[i - 15], 1) ^ ror64(w[i - 15], 8) ^ (w[i - 15] >> 7);
    uint64_t s1 = ror64(w[i - 2], 19) ^ ror64(w[i - 2], 61) ^ (w[i - 2] >> 6);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint64_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 80; i++) {
    uint64_t t1 = k + (ror64(e, 14) ^ ror64(e, 18) ^ ror64(e, 41)) + ((e & f) ^ (~e & g)) + k512[i] + w[i];
    uint64_t t2 = (ror64(a, 28) ^ ror64(a, 34) ^ ror64(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
}

static void sha256(const unsigned char *data, size_t len, unsigned char out[32]) {
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  /* Rounds down to whole blocks: 100 bytes give 64 here and leave 36 for the tail. */
  size_t full = len / 64 * 64;
  for (size_t i = 0; i < full; i += 64) block256(h, data + i);
  /* Room for two blocks, zeroed beforehand so that the gap between the 0x80 mark and the length is
     already padding. Empty input still yields one block from here. */
  unsigned char tail[128] = {0};
  size_t rest = len - full;
  memcpy(tail, data + full, rest);
  tail[rest] = 0x80;
  /* The mark and the 8 length bytes need 9 bytes after the rest: 55 left over still fit in one
     block, 56 make 65 and need a second. */
  size_t tl = rest + 9 <= 64 ? 64 : 128;
  uint64_t bits = (uint64_t)len * 8;
  /* Stores the length in bits with its lowest byte last. For 100 bytes that is 800, or 0x320, so
     the block ends in 0x03 0x20. */
  for (int i = 0; i < 8; i++) tail[tl - 1 - i] = (unsigned char)(bits >> (8 * i));
  for (size_t i = 0; i < tl; i += 64) block256(h, tail + i);
  for (int i = 0; i < 8; i++) {
    out[4 * i] = (unsigned char)(h[i] >> 24);
    out[4 * i + 1] = (unsigned char)(h[i] >> 16);
    out[4 * i + 2] = (unsigned char)(h[i] >> 8);
    out[4 * i + 3] = (unsigned char)h[i];
  }
}

/* `outLen` may be at most 64, the size of the state. */
static void sha512_family(const uint64_t iv[8], const unsigned char *data, size_t len, unsigned char *out,
                          size_t outLen) {
  uint64_t h[8];
  /* The starting values are shared constants, so the rounds work on a copy. */
  memcpy(h, iv, sizeof(h));
  size_t full = len / 128 * 128;
  for (size_t i = 0; i < full; i += 128) block512(h, data + i);
  unsigned char tail[256] = {0};
  size_t rest = len - full;
  memcpy(tail, data + full, rest);
  tail[rest] = 0x80;
  /* Here the length field has 16 bytes, so 17 are needed: 111 left over fit in one block, 112 take
     two. */
  size_t tl = rest + 17 <= 128 ? 128 : 256;
  /* A 128-bit length whose upper half is zero for any size_t. */
  uint64_t bits = (uint64_t)len * 8;
  for (int i = 0; i < 8; i++) tail[tl - 1 - i] = (unsigned char)(bits >> (8 * i));
  /* Multiplying by 8 pushes the top three bits of `len` out of `bits`; they belong in the byte
     just above the eight written before. */
  tail[tl - 9] = (unsigned char)((uint64_t)len >> 61);
  for (size_t i = 0; i < tl; i += 128) block512(h, tail + i);
  /* Takes byte i % 8 of word i / 8, counted from the top: byte 10 is h[1] >> 40. SHA-384 thus
     stops after six words. */
  for (size_t i = 0; i < outLen; i++) out[i] = (unsigned char)(h[i / 8] >> (56 - 8 * (i % 8)));
}

/* `out` is written only up to the returned length, and not at all for a mechanism that is not
   listed. */
size_t tl_digest(CK_MECHANISM_TYPE hash, const unsigned char *data, size_t len, unsigned char out[64]) {
  static const uint64_t iv384[8] = {0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL,
                                    0x152fecd8f70e5939ULL, 0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL,
                                    0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL};
  static const uint64_t iv512[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                                    0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                                    0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
  switch (hash) {
    case CKM_SHA256: sha256(data, len, out); return 32;
    case CKM_SHA384: sha512_family(iv384, data, len, out, 48); return 48;
    case CKM_SHA512: sha512_family(iv512, data, len, out, 64); return 64;
    default: return 0;
  }
}
