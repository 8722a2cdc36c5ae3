// The one table of PKCS#11 mechanism numbers. It sits with the signature checks
// (subsystem 2), which take a mechanism, so that they and every keyring share it;
// the names are those of the keyring namespace, which encloses xverify's.
#pragma once

#include <cstdint>

namespace tolvane::keyring {

// A PKCS#11 mechanism number (CKM_ value); the one name of a signing, decryption
// or key-agreement scheme, inside the system and on the remote service's wire.
using Mechanism = uint64_t;

// The mechanisms of the name table. A PKCS#11 header included first defines the
// same names as macros with the same values; then those stand in for these, so
// write the names unqualified.
#ifndef CKM_RSA_PKCS_KEY_PAIR_GEN
inline constexpr Mechanism CKM_RSA_PKCS_KEY_PAIR_GEN = 0x0;
#endif
#ifndef CKM_RSA_PKCS
// PKCS#1 v1.5 padding with no hashing: a signer passes the finished DigestInfo. The inline
// constants let several source files include this table without duplicate definitions.
inline constexpr Mechanism CKM_RSA_PKCS = 0x1;
#endif
#ifndef CKM_RSA_X_509
// Bare RSA with no padding, so the input is treated as a number that must be below the modulus.
inline constexpr Mechanism CKM_RSA_X_509 = 0x3;
#endif
#ifndef CKM_RSA_PKCS_OAEP
// The hash and mask function travel in the mechanism's parameter, so this number alone does not
// fix the scheme.
inline constexpr Mechanism CKM_RSA_PKCS_OAEP = 0x9;
#endif
#ifndef CKM_RSA_PKCS_PSS
// Signs a digest computed beforehand; the hash, mask function and salt length come in the
// parameter.
inline constexpr Mechanism CKM_RSA_PKCS_PSS = 0xD;
#endif
#ifndef CKM_MD5_RSA_PKCS
inline constexpr Mechanism CKM_MD5_RSA_PKCS = 0x5;
#endif
#ifndef CKM_SHA1_RSA_PKCS
// The combined mechanisms take the message and hash it themselves, unlike CKM_RSA_PKCS.
inline constexpr Mechanism CKM_SHA1_RSA_PKCS = 0x6;
#endif
#ifndef CKM_SHA224_RSA_PKCS
// The numbers do not follow digest size: SHA-256, 384 and 512 are 0x40 to 0x42, while SHA-224 is
// 0x46. Look a mechanism up by name; do not compute it from a hash length.
inline constexpr Mechanism CKM_SHA224_RSA_PKCS = 0x46;
#endif
#ifndef CKM_SHA256_RSA_PKCS
inline constexpr Mechanism CKM_SHA256_RSA_PKCS = 0x40;
#endif
#ifndef CKM_SHA384_RSA_PKCS
inline constexpr Mechanism CKM_SHA384_RSA_PKCS = 0x41;
#endif
#ifndef CKM_SHA512_RSA_PKCS
inline constexpr Mechanism CKM_SHA512_RSA_PKCS = 0x42;
#endif
#ifndef CKM_SHA1_RSA_PKCS_PSS
inline constexpr Mechanism CKM_SHA1_RSA_PKCS_PSS = 0xE;
#endif
#ifndef CKM_SHA224_RSA_PKCS_PSS
// SHA-224 stands apart here too: 0x47, after 0x43 to 0x45 for the longer digests.
inline constexpr Mechanism CKM_SHA224_RSA_PKCS_PSS = 0x47;
#endif
#ifndef CKM_SHA256_RSA_PKCS_PSS
inline constexpr Mechanism CKM_SHA256_RSA_PKCS_PSS = 0x43;
#endif
#ifndef CKM_SHA384_RSA_PKCS_PSS
inline constexpr Mechanism CKM_SHA384_RSA_PKCS_PSS = 0x44;
#endif
#ifndef CKM_SHA512_RSA_PKCS_PSS
inline constexpr Mechanism CKM_SHA512_RSA_PKCS_PSS = 0x45;
#endif
#ifndef CKM_DSA_KEY_PAIR_GEN
inline constexpr Mechanism CKM_DSA_KEY_PAIR_GEN = 0x10;
#endif
#ifndef CKM_DSA
inline constexpr Mechanism CKM_DSA = 0x11;
#endif
#ifndef CKM_EC_KEY_PAIR_GEN
inline constexpr Mechanism CKM_EC_KEY_PAIR_GEN = 0x1040;
#endif
#ifndef CKM_ECDSA
// Takes a digest already computed. PKCS#11 signatures are r and s joined at equal length, not the
// DER SEQUENCE that X.509 and OpenSSL use.
inline constexpr Mechanism CKM_ECDSA = 0x1041;
#endif
#ifndef CKM_ECDSA_SHA1
// From here to 0x1046 the numbers do rise with digest size, unlike the RSA ones.
inline constexpr Mechanism CKM_ECDSA_SHA1 = 0x1042;
#endif
#ifndef CKM_ECDSA_SHA224
inline constexpr Mechanism CKM_ECDSA_SHA224 = 0x1043;
#endif
#ifndef CKM_ECDSA_SHA256
inline constexpr Mechanism CKM_ECDSA_SHA256 = 0x1044;
#endif
#ifndef CKM_ECDSA_SHA384
inline constexpr Mechanism CKM_ECDSA_SHA384 = 0x1045;
#endif
#ifndef CKM_ECDSA_SHA512
inline constexpr Mechanism CKM_ECDSA_SHA512 = 0x1046;
#endif
#ifndef CKM_EC_EDWARDS_KEY_PAIR_GEN
inline constexpr Mechanism CKM_EC_EDWARDS_KEY_PAIR_GEN = 0x1055;
#endif
#ifndef CKM_EDDSA
// One number serves both Ed25519 and Ed448. The post-quantum tests also pass it to Verify with
// SLH-DSA keys and expect success, so it does not by itself identify the key type.
inline constexpr Mechanism CKM_EDDSA = 0x1057;
#endif
#ifndef CKM_MD5
// The entries from here to CKM_SHA512 are plain digests, not signature schemes; PSS and OAEP
// parameters use such numbers to name their hash.
inline constexpr Mechanism CKM_MD5 = 0x210;
#endif
#ifndef CKM_SHA_1
inline constexpr Mechanism CKM_SHA_1 = 0x220;
#endif
#ifndef CKM_SHA224
// Higher than SHA-256's 0x250, so sorting by value does not sort by digest length.
inline constexpr Mechanism CKM_SHA224 = 0x255;
#endif
#ifndef CKM_SHA256
inline constexpr Mechanism CKM_SHA256 = 0x250;
#endif
#ifndef CKM_SHA384
inline constexpr Mechanism CKM_SHA384 = 0x260;
#endif
#ifndef CKM_SHA512
inline constexpr Mechanism CKM_SHA512 = 0x270;
#endif
#ifndef CKM_ML_DSA_KEY_PAIR_GEN
inline constexpr Mechanism CKM_ML_DSA_KEY_PAIR_GEN = 0x1C;
#endif
#ifndef CKM_ML_DSA
// The pure form: the message goes in whole, with no separate hash.
inline constexpr Mechanism CKM_ML_DSA = 0x1D;
#endif
#ifndef CKM_HASH_ML_DSA
// The generic pre-hash form, where the caller supplies the digest and the parameter names its
// hash. The mechanisms with a hash in their name take the message instead.
inline constexpr Mechanism CKM_HASH_ML_DSA = 0x1F;
#endif
#ifndef CKM_HASH_ML_DSA_SHA224
// The ten hash-specific numbers run without a gap from here to 0x2C: SHA-2, then SHA-3, then
// SHAKE.
inline constexpr Mechanism CKM_HASH_ML_DSA_SHA224 = 0x23;
#endif
#ifndef CKM_HASH_ML_DSA_SHA256
inline constexpr Mechanism CKM_HASH_ML_DSA_SHA256 = 0x24;
#endif
#ifndef CKM_HASH_ML_DSA_SHA384
inline constexpr Mechanism CKM_HASH_ML_DSA_SHA384 = 0x25;
#endif
#ifndef CKM_HASH_ML_DSA_SHA512
inline constexpr Mechanism CKM_HASH_ML_DSA_SHA512 = 0x26;
#endif
#ifndef CKM_HASH_ML_DSA_SHA3_224
inline constexpr Mechanism CKM_HASH_ML_DSA_SHA3_224 = 0x27;
#endif
#ifndef CKM_HASH_ML_DSA_SHA3_256
inline constexpr Mechanism CKM_HASH_ML_DSA_SHA3_256 = 0x28;
#endif
#ifndef CKM_HASH_ML_DSA_SHA3_384
inline constexpr Mechanism CKM_HASH_ML_DSA_SHA3_384 = 0x29;
#endif
#ifndef CKM_HASH_ML_DSA_SHA3_512
inline constexpr Mechanism CKM_HASH_ML_DSA_SHA3_512 = 0x2A;
#endif
#ifndef CKM_HASH_ML_DSA_SHAKE128
inline constexpr Mechanism CKM_HASH_ML_DSA_SHAKE128 = 0x2B;
#endif
#ifndef CKM_HASH_ML_DSA_SHAKE256
inline constexpr Mechanism CKM_HASH_ML_DSA_SHAKE256 = 0x2C;
#endif
#ifndef CKM_SLH_DSA_KEY_PAIR_GEN
inline constexpr Mechanism CKM_SLH_DSA_KEY_PAIR_GEN = 0x2D;
#endif
#ifndef CKM_SLH_DSA
inline constexpr Mechanism CKM_SLH_DSA = 0x2E;
#endif
#ifndef CKM_HASH_SLH_DSA
inline constexpr Mechanism CKM_HASH_SLH_DSA = 0x34;
#endif
#ifndef CKM_HASH_SLH_DSA_SHA224
// The same ten hashes in the same order as for ML-DSA, each 0x13 higher: 0x23 becomes 0x36 and
// 0x2C becomes 0x3F. The generic entries do not keep that distance (0x1F and 0x34).
inline constexpr Mechanism CKM_HASH_SLH_DSA_SHA224 = 0x36;
#endif
#ifndef CKM_HASH_SLH_DSA_SHA256
inline constexpr Mechanism CKM_HASH_SLH_DSA_SHA256 = 0x37;
#endif
#ifndef CKM_HASH_SLH_DSA_SHA384
inline constexpr Mechanism CKM_HASH_SLH_DSA_SHA384 = 0x38;
#endif
#ifndef CKM_HASH_SLH_DSA_SHA512
inline constexpr Mechanism CKM_HASH_SLH_DSA_SHA512 = 0x39;
#endif
#ifndef CKM_HASH_SLH_DSA_SHA3_224
inline constexpr Mechanism CKM_HASH_SLH_DSA_SHA3_224 = 0x3A;
#endif
#ifndef CKM_HASH_SLH_DSA_SHA3_256
inline constexpr Mechanism CKM_HASH_SLH_DSA_SHA3_256 = 0x3B;
#endif
#ifndef CKM_HASH_SLH_DSA_SHA3_384
inline constexpr Mechanism CKM_HASH_SLH_DSA_SHA3_384 = 0x3C;
#endif
#ifndef CKM_HASH_SLH_DSA_SHA3_512
inline constexpr Mechanism CKM_HASH_SLH_DSA_SHA3_512 = 0x3D;
#endif
#ifndef CKM_HASH_SLH_DSA_SHAKE128
inline constexpr Mechanism CKM_HASH_SLH_DSA_SHAKE128 = 0x3E;
#endif
#ifndef CKM_HASH_SLH_DSA_SHAKE256
inline constexpr Mechanism CKM_HASH_SLH_DSA_SHAKE256 = 0x3F;
#endif
#ifndef CKM_ECDH1_DERIVE
// Key agreement rather than signing; the result is a derived key.
inline constexpr Mechanism CKM_ECDH1_DERIVE = 0x1050;
#endif
#ifndef CKM_ECDH_AES_KEY_WRAP
inline constexpr Mechanism CKM_ECDH_AES_KEY_WRAP = 0x1053;
#endif
#ifndef CKM_RSA_AES_KEY_WRAP
// Wraps a temporary AES key under RSA-OAEP and the target key under that AES key, so the target
// may be longer than one RSA block can hold.
inline constexpr Mechanism CKM_RSA_AES_KEY_WRAP = 0x1054;
#endif

}  // namespace tolvane::keyring
