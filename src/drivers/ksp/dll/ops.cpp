// The key operations of the function table: signing, decryption and secret
// agreement go to the daemon, one request each; verification, public key export,
// peer key import and key derivation are worked out here from the key's
// certificate or the agreed secret.
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

#include "base/strings.h"
#include "crypto/ossl.h"
#include "crypto/x509.h"
#include "drivers/ksp/blobs/blobs.h"
#include "drivers/ksp/dll/dll.h"
#include "drivers/ksp/dll/exports.h"
#include "trace/trace.h"

namespace tolvane::drivers::ksp::dll {

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a daemon request cannot distort the
// traced duration.
base::Duration since(Clock::time_point start) { return std::chrono::duration_cast<base::Duration>(Clock::now() - start); }

// Rounds the key size up to whole bytes: a 521-bit curve gives (521 + 7) / 8 = 66, a 2048-bit RSA
// key 256. For RSA this is the modulus length. A size of zero or less gives 0, which keeps a
// negative number from turning into a huge size_t.
size_t coordSize(const KeyObject& ko) { return ko.KeySizeBits > 0 ? (static_cast<size_t>(ko.KeySizeBits) + 7) / 8 : 0; }

bool isECDSA(const KeyObject& ko) { return ko.KeyType == "ECDSA"; }

// ECDSA returns two values of one coordinate each, so 256 bits give 2 * 32 = 64 bytes; an RSA
// signature is as long as the modulus.
size_t signatureSize(const KeyObject& ko) { return isECDSA(ko) ? 2 * coordSize(ko) : coordSize(ko); }

// Produces text for the trace only, which is why an unlisted length gets a description, such as
// "36-byte digest", and not an error.
std::string hashNameOfLength(size_t n) {
  switch (n) {
    case 20: return "SHA-1";
    case 32: return "SHA-256";
    case 48: return "SHA-384";
    case 64: return "SHA-512";
    default: return base::Sprintf("%d-byte digest", n);
  }
}

// The hash name of a padding record (they all begin with it), or "".
std::string paddingHash(const void* padding) {
  if (!padding) return "";
  // PSS and OAEP records are read through the PKCS#1 type here, which is valid for this first
  // field alone; the PSS salt length needs its own cast in rsaSchemeOf.
  auto* p = static_cast<const BCRYPT_PKCS1_PADDING_INFO*>(padding);
  return readWStr(p->pszAlgId);
}

// Also for the trace only. A record without a hash name falls back to the digest length, and a
// name not listed is shown as given. What may be signed is decided by digestLenOfName, not here.
std::string paddingHashName(const void* padding, size_t digestLen) {
  std::string h = paddingHash(padding);
  if (h.empty()) return hashNameOfLength(digestLen);
  if (h == "SHA1") return "SHA-1";
  if (h == "SHA256") return "SHA-256";
  if (h == "SHA384") return "SHA-384";
  if (h == "SHA512") return "SHA-512";
  return h;
}

// The digest length of the hash names the daemon can take from a length.
std::optional<size_t> digestLenOfName(std::string_view name) {
  // Folding the case lets "sha256" match as well as "SHA256". A name outside the four gives
  // nullopt, which rsaSchemeOf turns into a refusal.
  std::string up = base::ToUpperASCII(name);
  if (up == "SHA1") return 20;
  if (up == "SHA256") return 32;
  if (up == "SHA384") return 48;
  if (up == "SHA512") return 64;
  return std::nullopt;
}

std::string signAlgorithmText(const KeyObject& ko, const void* padding, size_t digestLen, DWORD flags) {
  // Padding flags mean nothing for ECDSA, so the key type is tested before them.
  if (isECDSA(ko)) return "ECDSA / " + hashNameOfLength(digestLen);
  if (flags & BCRYPT_PAD_PSS) return "RSA PSS / " + paddingHashName(padding, digestLen);
  if (flags & BCRYPT_PAD_PKCS1) return "RSA PKCS#1 v1.5 / " + paddingHashName(padding, digestLen);
  return "RSA / " + hashNameOfLength(digestLen);
}

// The fixed form r||s of an ECDSA signature that may come as a DER SEQUENCE.
base::Result<base::Bytes> toRS(const base::Bytes& sig, size_t c) {
  // The length decides first: for c = 32, a 64-byte signature is returned unparsed as r||s, and
  // other lengths must parse as DER.
  if (sig.size() == 2 * c) return sig;
  // d2i_ECDSA_SIG advances the pointer it is given, so it gets a local one.
  const unsigned char* p = sig.data();
  crypto::ECDSASigPtr s(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
  if (!s) return base::Fail("ecdsa signature is neither r||s nor DER");
  const BIGNUM* r = ECDSA_SIG_get0_r(s.get());
  const BIGNUM* sv = ECDSA_SIG_get0_s(s.get());
  // Makes sure both values fit in c bytes. BN_bn2binpad reports a value that is too large only
  // through its return value, which is not looked at below.
  if (static_cast<size_t>(BN_num_bytes(r)) > c || static_cast<size_t>(BN_num_bytes(sv)) > c) {
    return base::Fail("ecdsa signature value larger than the curve");
  }
  base::Bytes out(2 * c);
  // Pads on the left with zeros, so s starts at offset c even when r is short: with c = 32, a
  // 31-byte r gets one leading zero byte.
  BN_bn2binpad(r, out.data(), static_cast<int>(c));
  BN_bn2binpad(sv, out.data() + c, static_cast<int>(c));
  return out;
}

// Returns null when the key has no certificate, when it does not parse, or when OpenSSL cannot
// read its public key. X509_get_pubkey hands out a reference of its own, so the result outlives
// the parsed certificate.
crypto::PKeyPtr certPublicKey(const KeyObject& ko) {
  if (ko.CertDER.empty()) return nullptr;
  auto cert = crypto::ParseCertificate(ko.CertDER);
  if (!cert) return nullptr;
  return crypto::PKeyPtr(X509_get_pubkey(cert->get()));
}

// Must cover each length digestLenOfName can return, since rsaSchemeOf uses the result without a
// null check.
const EVP_MD* mdOfLength(size_t n) {
  switch (n) {
    case 20: return EVP_sha1();
    case 32: return EVP_sha256();
    case 48: return EVP_sha384();
    case 64: return EVP_sha512();
    default: return nullptr;
  }
}

// The RSA signature scheme a SignHash or VerifySignature asks for, or the
// status refusing it. Every combination is listed: PKCS#1 v1.5 with a named
// hash over its digest, PKCS#1 v1.5 without one over the bytes as given
// (TLS's 36-byte MD5+SHA-1 among them), RSA-PSS with a named hash and the
// caller's salt. No padding, or no padding record, is an invalid parameter.
struct rsaScheme {
  SECURITY_STATUS status = ERROR_SUCCESS;
  // 1 is PKCS#1 v1.5 with a named hash, 2 is RSA-PSS and 3 is PKCS#1 v1.5 over the bytes as given.
  // tlSignHash uses 0 for ECDSA, which does not pass through this struct.
  SignAlgo algo = 1;
  const EVP_MD* md = nullptr;  // null: no DigestInfo
  // Set only when algo is 2; tlVerifySignature relies on that when it dereferences it.
  std::optional<int64_t> salt;
};

// Signing and verifying both go through here, so they accept the same combinations. The checks run
// from flags to record to hash name, and each relies on the ones before it.
rsaScheme rsaSchemeOf(const KeyObject& ko, const void* padding, size_t len, DWORD flags) {
  rsaScheme s;
  // A refused scheme keeps its default algo, which looks like a valid one, so callers must test
  // status before they use any other field.
  auto refuse = [&s](SECURITY_STATUS st, std::string_view why) {
    dbg("RSA signature: %s", why);
    s.status = st;
    return s;
  };
  // Flags other than these two are masked out and ignored. The comparison below then fails both
  // when neither is set and when both are.
  DWORD kind = flags & (BCRYPT_PAD_PKCS1 | BCRYPT_PAD_PSS);
  if (kind != BCRYPT_PAD_PKCS1 && kind != BCRYPT_PAD_PSS) return refuse(NTE_INVALID_PARAMETER, "no single padding flag");
  if (!padding) return refuse(NTE_INVALID_PARAMETER, "no padding information");
  std::string named = paddingHash(padding);
  size_t k = coordSize(ko);
  if (named.empty()) {
    if (kind == BCRYPT_PAD_PSS) return refuse(NTE_INVALID_PARAMETER, "RSA-PSS without a hash");
    // PKCS#1 v1.5 adds at least 11 bytes, so a 256-byte key takes up to 245. Adding on the left
    // avoids the wraparound that k - 11 would give for a key of unknown size, where k is 0.
    if (len + 11 > k) return refuse(NTE_INVALID_PARAMETER, "data too long for the key");
    s.algo = 3;
    return s;
  }
  auto want = digestLenOfName(named);
  // The named hash and the digest must agree: "SHA256" with 20 bytes is refused, and so is an
  // unknown name.
  if (!want || *want != len) return refuse(NTE_NOT_SUPPORTED, "a hash not signed over a digest of this length");
  s.md = mdOfLength(len);
  if (kind == BCRYPT_PAD_PKCS1) return s;
  // EMSA-PSS: the encoded message is ceil((modBits-1)/8) bytes, with room for
  // the hash, the salt and two more.
  ULONG salt = static_cast<const BCRYPT_PSS_PADDING_INFO*>(padding)->cbSalt;
  // This can be one byte less than the modulus: 1025 bits give 128 here but 129 from coordSize,
  // while 2048 bits give 256 in both.
  size_t emLen = ko.KeySizeBits > 0 ? (static_cast<size_t>(ko.KeySizeBits) - 1 + 7) / 8 : 0;
  // The first test keeps the subtraction in the second from wrapping. With 2048 bits and SHA-256,
  // the largest salt is 256 - 32 - 2 = 222 bytes.
  if (emLen < len + 2 || salt > emLen - len - 2) return refuse(NTE_INVALID_PARAMETER, "a salt the key has no room for");
  s.algo = 2;
  s.salt = salt;
  return s;
}

struct kdfParams {
  std::string hashName;
  base::Bytes prepend, appendB;
  base::SecretBytes hmacKey;
};

// Gathers the parameters by type, so their order in the list does not matter. A missing list gives
// empty fields, and if a type appears twice the later entry replaces the earlier one.
kdfParams parseKDFParams(const NCryptBufferDesc* list) {
  kdfParams p;
  if (!list || !list->pBuffers) return p;
  for (ULONG i = 0; i < list->cBuffers; ++i) {
    const NCryptBuffer& b = list->pBuffers[i];
    // An empty buffer counts as absent, so it neither sets a field nor clears one set by an
    // earlier entry.
    if (!b.pvBuffer || b.cbBuffer == 0) continue;
    auto bytes = base::ByteSpan(static_cast<const uint8_t*>(b.pvBuffer), b.cbBuffer);
    switch (b.BufferType) {
      case KDF_HASH_ALGORITHM: p.hashName = readWStr(static_cast<LPCWSTR>(b.pvBuffer)); break;
      case KDF_SECRET_PREPEND: p.prepend.assign(bytes.begin(), bytes.end()); break;
      case KDF_SECRET_APPEND: p.appendB.assign(bytes.begin(), bytes.end()); break;
      case KDF_HMAC_KEY: p.hmacKey = base::SecretBytes(bytes); break;
      default: break;
    }
  }
  return p;
}

// Returns null for a name it does not know, which tlDeriveKey reports as NTE_NOT_SUPPORTED; only
// an absent name falls back to SHA-256.
const EVP_MD* kdfHash(std::string_view name) {
  std::string up = base::ToUpperASCII(name);
  if (up.empty() || up == "SHA256") return EVP_sha256();
  if (up == "SHA1") return EVP_sha1();
  if (up == "SHA384") return EVP_sha384();
  if (up == "SHA512") return EVP_sha512();
  return nullptr;
}

}  // namespace

}  // namespace tolvane::drivers::ksp::dll

namespace tolvane::drivers::ksp::win {

using namespace tolvane::drivers::ksp::dll;

// Settles everything it can locally, namely size query, buffer size and padding, before the one
// request to the daemon. The reply is then brought into the caller's format and copied out. Once
// the request has been made, its failure, a failed conversion and success are each traced.
SECURITY_STATUS tlSignHash(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, BYTE* pbHashValue,
                           DWORD cbHashValue, BYTE* pbSignature, DWORD cbSignature, DWORD* pcbResult, DWORD dwFlags) {
  auto start = Clock::now();
  auto k = lookupKey(hKey);
  if (!k) {
    dbg("SignHash -> no key handle");
    return NTE_INVALID_PARAMETER;
  }
  dbg("SignHash flags=%d hashLen=%d sigBufNil=%v cbSig=%d", dwFlags, cbHashValue, pbSignature == nullptr, cbSignature);
  size_t want = signatureSize(k->ko);
  // The size query comes before the padding checks, so a caller may ask for the size without valid
  // padding information.
  if (!pbSignature) {
    if (pcbResult) *pcbResult = static_cast<DWORD>(want);
    return ERROR_SUCCESS;
  }
  // Refuses a short buffer here so that no signature is requested only to be thrown away.
  if (cbSignature < want) return NTE_BUFFER_TOO_SMALL;
  // A null pointer is accepted together with length 0, which makes an empty digest.
  if (!pbHashValue && cbHashValue > 0) return NTE_INVALID_PARAMETER;

  // Stays 0 for ECDSA and so doubles as the mark, after the request, that the reply needs toRS.
  SignAlgo algo = 0;
  std::optional<int64_t> salt;
  if (!isECDSA(k->ko)) {
    rsaScheme scheme = rsaSchemeOf(k->ko, pPaddingInfo, cbHashValue, dwFlags);
    if (scheme.status != ERROR_SUCCESS) return scheme.status;
    algo = scheme.algo;
    salt = scheme.salt;
  }

  base::Bytes digest(pbHashValue, pbHashValue + cbHashValue);
  base::Json args = trace::Args("key", k->ko.Label, "algorithm",
                                signAlgorithmText(k->ko, pPaddingInfo, cbHashValue, dwFlags), "digest",
                                trace::SanitizeBytes(digest));
  // The handle names the key of its certificate: a key replaced since is refused.
  base::Bytes certHash;
  if (!k->ko.CertDER.empty()) {
    if (auto h = crypto::Digest(crypto::Hash::SHA256, k->ko.CertDER)) certHash = std::move(*h);
  }
  auto sig = ClientSign(k->name, algo, digest, salt, certHash);
  if (!sig) {
    kspTrace("NCryptSignHash", args, nullptr, since(start), sig.error());
    // A replaced key is told from other failures by the error's text alone. If that text changes
    // without kKeyChangedText, the caller gets NTE_INTERNAL_ERROR where NTE_BAD_KEY was meant.
    return sig.error().Message().find(kKeyChangedText) != std::string::npos ? NTE_BAD_KEY : NTE_INTERNAL_ERROR;
  }
  // The daemon's ECDSA signature may be DER, while the caller was promised 2 * coordSize bytes;
  // RSA signatures are passed on unchanged.
  if (algo == 0) {
    auto rs = toRS(*sig, coordSize(k->ko));
    if (!rs) {
      kspTrace("NCryptSignHash", args, nullptr, since(start), rs.error());
      return NTE_INTERNAL_ERROR;
    }
    *sig = std::move(*rs);
  }
  // The earlier check used a size computed from the key's bit length. This one uses the length
  // actually received and is what bounds the memcpy.
  if (sig->size() > cbSignature) return NTE_BUFFER_TOO_SMALL;
  std::memcpy(pbSignature, sig->data(), sig->size());
  if (pcbResult) *pcbResult = static_cast<DWORD>(sig->size());
  kspTrace("NCryptSignHash", args, trace::Args("signature", trace::SanitizeBytes(*sig)), since(start), std::nullopt);
  return ERROR_SUCCESS;
}

// Works from the certificate's public key, without a request to the daemon. The signature is first
// brought into the form OpenSSL expects for the key type, then checked by one common call.
SECURITY_STATUS tlVerifySignature(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, BYTE* pbHashValue,
                                  DWORD cbHashValue, BYTE* pbSignature, DWORD cbSignature, DWORD dwFlags) {
  auto k = lookupKey(hKey);
  if (!k) return NTE_INVALID_PARAMETER;
  auto pub = certPublicKey(k->ko);
  if (!pub) return NTE_INTERNAL_ERROR;
  if ((!pbHashValue && cbHashValue) || (!pbSignature && cbSignature)) return NTE_INVALID_PARAMETER;
  // Holds DER only for EC keys; the RSA branch puts the raw signature bytes in it.
  base::Bytes sigDER;
  crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new(pub.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return NTE_INTERNAL_ERROR;
  switch (EVP_PKEY_get_base_id(pub.get())) {
    case EVP_PKEY_EC: {
      // The two values are split at the middle, 64 bytes into 32 and 32, so an odd length cannot
      // be r||s.
      if (cbSignature % 2 != 0) return NTE_BAD_SIGNATURE;
      size_t half = cbSignature / 2;
      crypto::ECDSASigPtr s(ECDSA_SIG_new());
      BIGNUM* r = BN_bin2bn(pbSignature, static_cast<int>(half), nullptr);
      BIGNUM* sv = BN_bin2bn(pbSignature + half, static_cast<int>(half), nullptr);
      // ECDSA_SIG_set0 takes ownership of both numbers only when it succeeds. On this failure path
      // they still belong to this function and must be freed; BN_free accepts null.
      if (!s || !r || !sv || ECDSA_SIG_set0(s.get(), r, sv) != 1) {
        BN_free(r);
        BN_free(sv);
        return NTE_INTERNAL_ERROR;
      }
      unsigned char* der = nullptr;
      // With a null pointer passed in, OpenSSL allocates the output itself, hence the OPENSSL_free
      // after the copy.
      int n = i2d_ECDSA_SIG(s.get(), &der);
      if (n <= 0) return NTE_INTERNAL_ERROR;
      sigDER.assign(der, der + n);
      OPENSSL_free(der);
      break;
    }
    case EVP_PKEY_RSA: {
      rsaScheme scheme = rsaSchemeOf(k->ko, pPaddingInfo, cbHashValue, dwFlags);
      if (scheme.status != ERROR_SUCCESS) return scheme.status;
      // With no digest set, OpenSSL compares the bytes without a DigestInfo, which is what scheme
      // 3 needs.
      if (scheme.md && EVP_PKEY_CTX_set_signature_md(ctx.get(), scheme.md) != 1) return NTE_INTERNAL_ERROR;
      // Scheme 2 comes with both md and salt set, so they are used below without a test.
      if (scheme.algo == 2) {
        // The salt asked for is the only one accepted.
        if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) != 1 ||
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), scheme.md) != 1 ||
            EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), static_cast<int>(*scheme.salt)) != 1) {
          return NTE_INTERNAL_ERROR;
        }
      } else if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
        return NTE_INTERNAL_ERROR;
      }
      sigDER.assign(pbSignature, pbSignature + cbSignature);
      break;
    }
    default:
      return NTE_NOT_SUPPORTED;
  }
  int ok = EVP_PKEY_verify(ctx.get(), sigDER.data(), sigDER.size(), pbHashValue, cbHashValue);
  // EVP_PKEY_verify returns 0 for a mismatch and a negative value for other errors; both end up as
  // NTE_BAD_SIGNATURE.
  return ok == 1 ? ERROR_SUCCESS : NTE_BAD_SIGNATURE;
}

// The padding flag is translated into the daemon's names, the daemon decrypts, and the plaintext
// is copied out. Only its length goes into the trace, never its bytes.
SECURITY_STATUS tlDecrypt(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE hKey, BYTE* pbInput, DWORD cbInput,
                          void* pPaddingInfo, BYTE* pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags) {
  auto start = Clock::now();
  auto k = lookupKey(hKey);
  if (!k) return NTE_INVALID_PARAMETER;
  if (!pbOutput) {
    // An upper bound, since the plaintext length is not known yet: 256 for a 2048-bit key, though
    // PKCS#1 v1.5 leaves room for at most 245.
    if (pcbResult) *pcbResult = static_cast<DWORD>(coordSize(k->ko));
    return ERROR_SUCCESS;
  }
  if (!pbInput && cbInput) return NTE_INVALID_PARAMETER;
  std::string padding, hash;
  // PKCS#1 is tested first and wins if both flags are set.
  if (dwFlags & BCRYPT_PAD_PKCS1) {
    padding = "pkcs1";
  } else if (dwFlags & BCRYPT_PAD_OAEP) {
    padding = "oaep";
    hash = paddingHash(pPaddingInfo);
    // Covers both a missing padding record and one without a hash name.
    if (hash.empty()) hash = "SHA256";
  } else {
    // Without a padding the caller asked for raw RSA, which the daemon does not do;
    // reading it as OAEP would hand back another operation's result.
    dbg("Decrypt: no padding flag (flags=%d)", dwFlags);
    return NTE_NOT_SUPPORTED;
  }
  base::Json args = trace::Args("key", k->ko.Label);
  auto plain = ClientDecrypt(k->name, base::ByteSpan(pbInput, cbInput), padding, hash);
  if (!plain) {
    kspTrace("NCryptDecrypt", args, nullptr, since(start), plain.error());
    return NTE_INTERNAL_ERROR;
  }
  // The plaintext moves to a SecretBytes and the reply's own buffer is wiped at once, so that copy
  // does not linger in memory.
  base::SecretBytes secret(*plain);
  base::Cleanse(plain->data(), plain->size());
  kspTrace("NCryptDecrypt", args, trace::Args("plaintextLen", secret.size()), since(start), std::nullopt);
  // The buffer size comes into play only now, after the request, because the length was not known
  // before.
  return putBytes(pbOutput, cbOutput, pcbResult, base::ByteSpan(secret.data(), secret.size()));
}

SECURITY_STATUS tlExportKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE hKey, NCRYPT_KEY_HANDLE, LPCWSTR pszBlobType,
                            NCryptBufferDesc*, BYTE* pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD) {
  auto k = lookupKey(hKey);
  if (!k) return NTE_INVALID_PARAMETER;
  auto pub = certPublicKey(k->ko);
  if (!pub) return NTE_INTERNAL_ERROR;
  base::Bytes blob;
  // The public key's type picks the blob layout, not the blob type the caller named.
  switch (EVP_PKEY_get_base_id(pub.get())) {
    case EVP_PKEY_EC: blob = blobs::ecdsaPublicBlob(pub.get()); break;
    case EVP_PKEY_RSA: blob = blobs::rsaPublicBlob(pub.get()); break;
    default: return NTE_NOT_SUPPORTED;
  }
  // A size query is not traced, so the usual pair of calls leaves one entry.
  if (pbOutput) {
    kspTrace("NCryptExportKey", trace::Args("key", k->ko.Label, "blobType", readWStr(pszBlobType)),
             trace::Args("publicKey", trace::SanitizeBytes(blob)), std::nullopt, std::nullopt);
  }
  return putBytes(pbOutput, cbOutput, pcbResult, blob);
}

// The new key state holds nothing but the peer's point. It has no certificate, so
// tlVerifySignature and tlExportKey fail on its handle; tlSecretAgreement is the call that reads
// the point.
SECURITY_STATUS tlImportKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, LPCWSTR, NCryptBufferDesc*, NCRYPT_KEY_HANDLE* phKey,
                            BYTE* pbData, DWORD cbData, DWORD) {
  if (!phKey || !pbData) return NTE_INVALID_PARAMETER;
  auto point = blobs::EccPointFromBlob(base::ByteSpan(pbData, cbData));
  if (!point) {
    dbg("ImportKey: %v", point.error());
    return NTE_INVALID_PARAMETER;
  }
  keyState k;
  k.peerPoint = std::move(*point);
  *phKey = storeKey(std::move(k));
  return ERROR_SUCCESS;
}

SECURITY_STATUS tlSecretAgreement(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE hPrivKey, NCRYPT_KEY_HANDLE hPubKey,
                                  NCRYPT_SECRET_HANDLE* phSecret, DWORD) {
  auto start = Clock::now();
  if (!phSecret) return NTE_INVALID_PARAMETER;
  auto priv = lookupKey(hPrivKey);
  auto pub = lookupKey(hPubKey);
  // An empty peerPoint means the second handle did not come from tlImportKey, so passing one of
  // the provider's own keys there is refused.
  if (!priv || !pub || pub->peerPoint.empty()) return NTE_INVALID_PARAMETER;
  base::Json args = trace::Args("key", priv->ko.Label);
  auto secret = ClientDeriveKey(priv->name, pub->peerPoint);
  if (!secret) {
    kspTrace("NCryptSecretAgreement", args, nullptr, since(start), secret.error());
    return NTE_INTERNAL_ERROR;
  }
  base::SecretBytes kept(*secret);
  base::Cleanse(secret->data(), secret->size());
  // The length is read before the move below, after which kept can no longer be relied on to hold
  // the secret.
  size_t len = kept.size();
  *phSecret = storeSecret(std::move(kept));
  kspTrace("NCryptSecretAgreement", args, trace::Args("secretLen", len), since(start), std::nullopt);
  return ERROR_SUCCESS;
}

// Computes the whole result even when only its size is wanted, and leaves the stored secret in
// place for further calls.
SECURITY_STATUS tlDeriveKey(NCRYPT_PROV_HANDLE, NCRYPT_SECRET_HANDLE hSharedSecret, LPCWSTR pwszKDF,
                            NCryptBufferDesc* pParameterList, BYTE* pbDerivedKey, DWORD cbDerivedKey,
                            DWORD* pcbResult, ULONG) {
  auto secret = lookupSecret(hSharedSecret);
  if (!secret) return NTE_INVALID_PARAMETER;
  std::string kdf = readWStr(pwszKDF);
  base::SecretBytes out;
  // HASH and HMAC share the parameter parsing and the input layout; they differ only in the final
  // OpenSSL call.
  if (kdf.empty() || kdf == "HASH" || kdf == "HMAC") {
    bool hmac = kdf == "HMAC";
    kdfParams p = parseKDFParams(pParameterList);
    const EVP_MD* md = kdfHash(p.hashName);
    if (!md) {
      dbg(hmac ? "DeriveKey: unsupported KDF_HMAC algorithm %q" : "DeriveKey: unsupported KDF_HASH algorithm %q",
          p.hashName);
      return NTE_NOT_SUPPORTED;
    }
    // The input is prepend, secret, append without separators: 4, 32 and 0 bytes make 36, with the
    // secret at offset 4.
    base::SecretBytes input(p.prepend.size() + secret->size() + p.appendB.size());
    uint8_t* w = input.data();
    // The copies are skipped for empty parts because memcpy must not be given a null pointer even
    // for zero bytes, and an empty buffer may have one.
    if (!p.prepend.empty()) std::memcpy(w, p.prepend.data(), p.prepend.size());
    if (secret->size()) std::memcpy(w + p.prepend.size(), secret->data(), secret->size());
    if (!p.appendB.empty()) std::memcpy(w + p.prepend.size() + secret->size(), p.appendB.data(), p.appendB.size());
    // Allocated for the largest digest OpenSSL has, then cut to the n bytes written, for example
    // 32 for SHA-256.
    out = base::SecretBytes(static_cast<size_t>(EVP_MAX_MD_SIZE));
    unsigned int n = 0;
    int ok;
    if (hmac) {
      // Gives an empty HMAC key a valid address, since OpenSSL's HMAC interface can take a null
      // key to mean that none is being set.
      static const uint8_t empty = 0;
      ok = HMAC(md, p.hmacKey.size() ? p.hmacKey.data() : &empty, static_cast<int>(p.hmacKey.size()), input.data(),
                input.size(), out.data(), &n) != nullptr;
    } else {
      ok = EVP_Digest(input.data(), input.size(), out.data(), &n, md, nullptr);
    }
    if (!ok) return NTE_INTERNAL_ERROR;
    out.resize(n);
  } else if (kdf == "TRUNCATE") {
    out = base::SecretBytes(secret->size());
    // Returns the full secret with its bytes reversed, so 01 02 03 becomes 03 02 01; nothing is
    // cut off here. No hash is involved and the parameter list is not read.
    for (size_t i = 0; i < secret->size(); ++i) out.data()[i] = secret->data()[secret->size() - 1 - i];
  } else {
    dbg("DeriveKey: unsupported KDF %q", kdf);
    return NTE_NOT_SUPPORTED;
  }
  return putBytes(pbDerivedKey, cbDerivedKey, pcbResult, base::ByteSpan(out.data(), out.size()));
}

// Does not report whether the handle was known, so a caller cannot detect a stale handle from the
// result.
SECURITY_STATUS tlFreeSecret(NCRYPT_PROV_HANDLE, NCRYPT_SECRET_HANDLE hSharedSecret) {
  eraseSecret(hSharedSecret);
  return ERROR_SUCCESS;
}

}  // namespace tolvane::drivers::ksp::win
