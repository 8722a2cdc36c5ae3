// Post-quantum signatures written in-house: ML-DSA (FIPS 204) and SLH-DSA
// (FIPS 205), with the standards' encodings, the pure, pre-hash and internal
// interfaces, and hedged or deterministic signing. Keys and signatures are the
// raw FIPS byte strings; every input length is checked exactly.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/hash.h"

namespace tolvane::crypto::pqc {

// ---------------------------------------------------------------- ML-DSA

enum class MLDSAParams { MLDSA44, MLDSA65, MLDSA87 };

// "ML-DSA-44", "ML-DSA-65", "ML-DSA-87".
std::string_view Name(MLDSAParams p);
// The parameter set of a FIPS 204 name (exact spelling), or nothing.
std::optional<MLDSAParams> MLDSAParamsFromName(std::string_view name);

// 1312 / 1952 / 2592.
size_t MLDSAPublicKeySize(MLDSAParams p);
// The expanded private key of skEncode: 2560 / 4032 / 4896.
size_t MLDSAPrivateKeySize(MLDSAParams p);
// 2420 / 3309 / 4627.
size_t MLDSASignatureSize(MLDSAParams p);
// The seed ML-DSA.KeyGen_internal takes: 32.
inline constexpr size_t kMLDSASeedSize = 32;
// The external mu: 64.
inline constexpr size_t kMLDSAMuSize = 64;

struct MLDSAKeyPair {
  base::Bytes PublicKey;
  base::SecretBytes PrivateKey;
};

// ML-DSA.KeyGen_internal from the 32-byte seed xi.
base::Result<MLDSAKeyPair> MLDSAKeyGen(MLDSAParams p, base::ByteSpan seed32);
// A key pair from a fresh seed of the random source.
base::Result<MLDSAKeyPair> MLDSAGenerate(MLDSAParams p);
// The public key belonging to an expanded private key: recomputed from rho, s1
// and s2, then checked against the key's t0 and tr. Keys whose s1 or s2 leave
// [-eta, eta] are refused here and by signing ("ml-dsa: invalid private key").
base::Result<base::Bytes> MLDSAPublicFromPrivate(MLDSAParams p, base::ByteSpan privateKey);

// Pure ML-DSA.Sign over M' = 0 || len(ctx) || ctx || M. The context is 0..255
// bytes. Hedged by default (rnd from the random source); deterministic signing
// uses rnd = 32 zero bytes.
base::Result<base::Bytes> MLDSASign(MLDSAParams p, base::ByteSpan privateKey, base::ByteSpan message,
                                    base::ByteSpan context, bool deterministic = false);
// HashML-DSA.Sign: `digest` is the hash `ph` of the message (its exact length is
// checked; SHAKE128 gives 32 bytes, SHAKE256 64). M' = 1 || len(ctx) || ctx ||
// OID(ph) || digest. `ph` may be SHA-224/256/384/512, SHA-512/224, SHA-512/256,
// SHA3-224/256/384/512, SHAKE128 or SHAKE256.
base::Result<base::Bytes> MLDSASignPreHash(MLDSAParams p, base::ByteSpan privateKey, crypto::Hash ph,
                                           base::ByteSpan digest, base::ByteSpan context,
                                           bool deterministic = false);
// Signing with an external mu = H(tr || M', 64) computed by the caller.
base::Result<base::Bytes> MLDSASignMu(MLDSAParams p, base::ByteSpan privateKey, base::ByteSpan mu,
                                      bool deterministic = false);
// ML-DSA.Sign_internal over the already formatted M' with the given 32-byte rnd.
base::Result<base::Bytes> MLDSASignInternal(MLDSAParams p, base::ByteSpan privateKey, base::ByteSpan mprime,
                                            base::ByteSpan rnd32);

// Verification: success, or an error ("ml-dsa: signature invalid" when the
// inputs were well formed but the signature does not verify).
base::Status MLDSAVerify(MLDSAParams p, base::ByteSpan publicKey, base::ByteSpan message,
                         base::ByteSpan context, base::ByteSpan signature);
base::Status MLDSAVerifyPreHash(MLDSAParams p, base::ByteSpan publicKey, crypto::Hash ph,
                                base::ByteSpan digest, base::ByteSpan context, base::ByteSpan signature);
base::Status MLDSAVerifyMu(MLDSAParams p, base::ByteSpan publicKey, base::ByteSpan mu,
                           base::ByteSpan signature);
base::Status MLDSAVerifyInternal(MLDSAParams p, base::ByteSpan publicKey, base::ByteSpan mprime,
                                 base::ByteSpan signature);

// mu = SHAKE256(SHAKE256(pk, 64) || M', 64) for the pure form with this context,
// as a caller computing an external mu would.
base::Result<base::Bytes> MLDSAComputeMu(MLDSAParams p, base::ByteSpan publicKey, base::ByteSpan message,
                                         base::ByteSpan context);

// --------------------------------------------------------------- SLH-DSA

enum class SLHDSAParams {
  SHA2_128s,
  SHA2_128f,
  SHA2_192s,
  SHA2_192f,
  SHA2_256s,
  SHA2_256f,
  SHAKE_128s,
  SHAKE_128f,
  SHAKE_192s,
  SHAKE_192f,
  SHAKE_256s,
  SHAKE_256f,
};

// "SLH-DSA-SHA2-128s" ... "SLH-DSA-SHAKE-256f".
std::string_view Name(SLHDSAParams p);
std::optional<SLHDSAParams> SLHDSAParamsFromName(std::string_view name);

// n: 16 / 24 / 32.
size_t SLHDSASeedSize(SLHDSAParams p);
// PK.seed || PK.root: 2n.
size_t SLHDSAPublicKeySize(SLHDSAParams p);
// SK.seed || SK.prf || PK.seed || PK.root: 4n.
size_t SLHDSAPrivateKeySize(SLHDSAParams p);
// 7856 / 17088 / 16224 / 35664 / 29792 / 49856 (SHA2 and SHAKE alike).
size_t SLHDSASignatureSize(SLHDSAParams p);

struct SLHDSAKeyPair {
  base::Bytes PublicKey;
  base::SecretBytes PrivateKey;
};

// slh_keygen_internal from the three n-byte seeds.
base::Result<SLHDSAKeyPair> SLHDSAKeyGen(SLHDSAParams p, base::ByteSpan skSeed, base::ByteSpan skPrf,
                                         base::ByteSpan pkSeed);
// A key pair from seeds of the random source.
base::Result<SLHDSAKeyPair> SLHDSAGenerate(SLHDSAParams p);
// The public key of a private key: its last 2n bytes, after checking that
// PK.root is the root the seeds give (as costly as key generation).
base::Result<base::Bytes> SLHDSAPublicFromPrivate(SLHDSAParams p, base::ByteSpan privateKey);

// Pure slh_sign over M' = 0 || len(ctx) || ctx || M, context 0..255 bytes.
// Hedged by default (opt_rand from the random source); deterministic signing
// uses opt_rand = PK.seed.
base::Result<base::Bytes> SLHDSASign(SLHDSAParams p, base::ByteSpan privateKey, base::ByteSpan message,
                                     base::ByteSpan context, bool deterministic = false);
// HashSLH-DSA: M' = 1 || len(ctx) || ctx || OID(ph) || digest; the hashes are
// those of MLDSASignPreHash.
base::Result<base::Bytes> SLHDSASignPreHash(SLHDSAParams p, base::ByteSpan privateKey, crypto::Hash ph,
                                            base::ByteSpan digest, base::ByteSpan context,
                                            bool deterministic = false);
// slh_sign_internal over M with the n-byte opt_rand.
base::Result<base::Bytes> SLHDSASignInternal(SLHDSAParams p, base::ByteSpan privateKey, base::ByteSpan message,
                                             base::ByteSpan optRand);

// Verification: success, or an error ("slh-dsa: signature invalid" when the
// inputs were well formed but the signature does not verify).
base::Status SLHDSAVerify(SLHDSAParams p, base::ByteSpan publicKey, base::ByteSpan message,
                          base::ByteSpan context, base::ByteSpan signature);
base::Status SLHDSAVerifyPreHash(SLHDSAParams p, base::ByteSpan publicKey, crypto::Hash ph,
                                 base::ByteSpan digest, base::ByteSpan context, base::ByteSpan signature);
base::Status SLHDSAVerifyInternal(SLHDSAParams p, base::ByteSpan publicKey, base::ByteSpan message,
                                  base::ByteSpan signature);

// Wrapped by every "signature invalid" error of both schemes ("ml-dsa: signature
// invalid"), so callers can tell a bad signature from bad input with
// err.Is(ErrSignatureInvalid).
inline const base::Error ErrSignatureInvalid("signature invalid");

}  // namespace tolvane::crypto::pqc
