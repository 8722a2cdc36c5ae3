// The remote keyring's operations: listing into the cache, and the sign,
// verify, decrypt, derive, chain and OpenPGP-key requests over the service client.
#include "keyring/zolhsm/provider.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <array>
#include <mutex>
#include <optional>
#include <set>

#include "base/format.h"
#include "base/timeutil.h"
#include "crypto/ossl.h"
#include "crypto/pqc/pqc.h"
#include "trace/trace.h"
#include "xverify/xverify.h"

namespace tolvane::keyring::zolhsm {

namespace {

// The standard ECDH mechanism with the vendor bit of PKCS#11 set. DeriveKey uses it both as the
// default and as the mark of the hashed form.
constexpr Mechanism kVendorECDH = 0x80000000u | CKM_ECDH1_DERIVE;

// Names the provider and the operation in front of the cause. The Failure converts to a Status as
// well as to a Result, so every method can return it directly.
base::Failure providerErr(std::string_view op, base::Error cause) {
  return base::Fail(NewProviderError("zolhsm", std::string(op), std::move(cause)));
}

// Records the key's label, the result's size and the time taken, never the data or the result's
// bytes. Failures pass a null result and the error.
void traceOp(std::string_view op, const cachedKey& k, base::Json result, base::Time start,
             const std::optional<base::Error>& err = std::nullopt) {
  trace::Log("keyring", op, trace::Args("key", k.obj.Label), std::move(result), base::Now() - start, err);
}

// Both ends are included. The range tests built on it, and the table index in preHashOf, rely on
// the mechanism numbers being consecutive.
bool between(Mechanism m, Mechanism lo, Mechanism hi) { return m >= lo && m <= hi; }
bool isHashMLDSA(Mechanism m) { return between(m, CKM_HASH_ML_DSA_SHA224, CKM_HASH_ML_DSA_SHAKE256); }
bool isHashSLHDSA(Mechanism m) { return between(m, CKM_HASH_SLH_DSA_SHA224, CKM_HASH_SLH_DSA_SHAKE256); }

// The hash of a pre-hash ML-DSA or SLH-DSA mechanism; both ranges run in the same order.
std::optional<crypto::Hash> preHashOf(Mechanism m) {
  // The position is the offset from the range's first mechanism: CKM_HASH_ML_DSA_SHA224 gives 0
  // and CKM_HASH_SLH_DSA_SHAKE256 gives 9. Reordering the entries would verify with the wrong
  // hash.
  static constexpr crypto::Hash kOrder[] = {
      crypto::Hash::SHA224,   crypto::Hash::SHA256,   crypto::Hash::SHA384,   crypto::Hash::SHA512,
      crypto::Hash::SHA3_224, crypto::Hash::SHA3_256, crypto::Hash::SHA3_384, crypto::Hash::SHA3_512,
      crypto::Hash::SHAKE128, crypto::Hash::SHAKE256,
  };
  if (isHashMLDSA(m)) return kOrder[m - CKM_HASH_ML_DSA_SHA224];
  if (isHashSLHDSA(m)) return kOrder[m - CKM_HASH_SLH_DSA_SHA224];
  return std::nullopt;
}

// ML-DSA and SLH-DSA signatures made with a context or over a pre-hash: the
// extended verifier checks only the pure form with the empty context, which
// would call every such signature this keyring makes invalid.
std::optional<base::Status> verifyPQCWithOptions(const crypto::PublicKey& pub, base::ByteSpan data,
                                                 base::ByteSpan sig, const SignOpts& opts) {
  namespace pqc = crypto::pqc;
  using K = crypto::PublicKey::Kind;
  std::optional<crypto::Hash> ph = preHashOf(opts.Mechanism);
  // No value means "not a case for this function", and Verify then goes on to the extended
  // verifier. An engaged value is final, whether success or error.
  if ((pub.kind() != K::MLDSA && pub.kind() != K::SLHDSA) || (!ph && opts.Context.empty())) return std::nullopt;
  if (pub.kind() == K::MLDSA) {
    auto p = pqc::MLDSAParamsFromName(pub.ParamSet());
    // Returned as an engaged error, so an unknown parameter set does not fall through to the other
    // verifier.
    if (!p) return base::Errorf("xverify: no verifier for public key type %s", pub.ParamSet());
    return ph ? pqc::MLDSAVerifyPreHash(*p, pub.Raw(), *ph, data, opts.Context, sig)
              : pqc::MLDSAVerify(*p, pub.Raw(), data, opts.Context, sig);
  }
  auto p = pqc::SLHDSAParamsFromName(pub.ParamSet());
  if (!p) return base::Errorf("xverify: no verifier for public key type %s", pub.ParamSet());
  return ph ? pqc::SLHDSAVerifyPreHash(*p, pub.Raw(), *ph, data, opts.Context, sig)
            : pqc::SLHDSAVerify(*p, pub.Raw(), data, opts.Context, sig);
}

// Words for the error DeriveKey gives about an unsuitable peer key.
std::string keyKind(const crypto::PublicKey& k) {
  using K = crypto::PublicKey::Kind;
  switch (k.kind()) {
    case K::None: return "none";
    case K::RSA: return "RSA";
    case K::ECDSA: return "ECDSA";
    case K::Ed25519: return "Ed25519";
    case K::Ed448: return "Ed448";
    case K::MLDSA: return "ML-DSA";
    case K::SLHDSA: return "SLH-DSA";
    case K::ECExtra: return "ECDSA on " + k.ParamSet() + " (no ECDH form)";
  }
  return "unknown";
}

// The uncompressed point of a platform EC key.
base::Result<base::Bytes> uncompressedPoint(EVP_PKEY* key) {
  char group[80] = {};
  size_t glen = 0;
  size_t len = 0;
  // A null buffer asks just for the length of the encoded point, which then sizes the buffer for
  // the second call.
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1 ||
      EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &len) != 1) {
    return base::Fail(crypto::OpenSSLError("ecdh public key"));
  }
  base::Bytes enc(len);
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, enc.data(), enc.size(), &len) != 1) {
    return base::Fail(crypto::OpenSSLError("ecdh public key"));
  }
  enc.resize(len);
  // A leading 0x04 marks the uncompressed form, which holds both coordinates and can be returned
  // as it is.
  if (!enc.empty() && enc[0] == 0x04) return enc;
  // A key kept in compressed form.
  crypto::ECGroupPtr g(EC_GROUP_new_by_curve_name(OBJ_txt2nid(group)));
  // A compressed point holds X and one sign bit of Y, so the curve is needed to work out Y. An
  // unknown group name leaves g null, hence pt null, and the test below fails before g is used.
  crypto::ECPointPtr pt(g ? EC_POINT_new(g.get()) : nullptr);
  if (!pt || EC_POINT_oct2point(g.get(), pt.get(), enc.data(), enc.size(), nullptr) != 1) {
    return base::Fail(crypto::OpenSSLError("ecdh public key"));
  }
  // The first call measures, the second writes. A P-256 point grows from 33 bytes to 65.
  size_t n = EC_POINT_point2oct(g.get(), pt.get(), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr);
  base::Bytes out(n);
  if (n == 0 || EC_POINT_point2oct(g.get(), pt.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), n, nullptr) != n) {
    return base::Fail(crypto::OpenSSLError("ecdh public key"));
  }
  return out;
}

// Walks depth first: the certificate, its intermediates with whatever hangs below them, then its
// root. The pointers lead into c, so the response must outlive the list. Empty and repeated values
// are kept here and dropped by CertificateChainDER.
void flattenCert(const HsmCertificateObject& c, std::vector<const base::Bytes*>& out) {
  out.push_back(&c.Value);
  for (const auto& i : c.Intermediates) flattenCert(i, out);
  if (c.Root) flattenCert(*c.Root, out);
}

}  // namespace

// ---- tables

uint64_t cryptokiHashMech(crypto::Hash h) {
  switch (h) {
    case crypto::Hash::SHA1: return CKM_SHA_1;
    case crypto::Hash::SHA224: return CKM_SHA224;
    case crypto::Hash::SHA384: return CKM_SHA384;
    case crypto::Hash::SHA512: return CKM_SHA512;
    default: return CKM_SHA256;
  }
}

// The numbers do not follow the digest size: SHA-224 was given 5, after SHA-512 with 4.
uint64_t cryptokiMGF1(crypto::Hash h) {
  // CKG_MGF1_SHA1 .. CKG_MGF1_SHA224.
  switch (h) {
    case crypto::Hash::SHA1: return 1;
    case crypto::Hash::SHA224: return 5;
    case crypto::Hash::SHA384: return 3;
    case crypto::Hash::SHA512: return 4;
    default: return 2;
  }
}

// The view points at static storage, so it stays valid after the return. A hash without a prefix
// here gives an empty view, and signRequest then sends the data unprefixed.
base::ByteSpan pkcs1DigestInfoPrefix(crypto::Hash h) {
  // RFC 8017, section 9.2, note 1.
  static const base::Bytes kSHA1 = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00,
                                    0x04, 0x14};
  static const base::Bytes kSHA224 = {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                      0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c};
  static const base::Bytes kSHA256 = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                      0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  static const base::Bytes kSHA384 = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                      0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
  static const base::Bytes kSHA512 = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                      0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
  switch (h) {
    case crypto::Hash::SHA1: return kSHA1;
    case crypto::Hash::SHA224: return kSHA224;
    case crypto::Hash::SHA256: return kSHA256;
    case crypto::Hash::SHA384: return kSHA384;
    case crypto::Hash::SHA512: return kSHA512;
    default: return {};
  }
}

// Names the combined mechanism that the caller's digest and raw mechanism amount to: CKM_ECDSA
// with SHA-384 selects index 1, CKM_ECDSA_SHA384. Other hashes, and mechanisms that are already
// combined, come back unchanged.
Mechanism hashThenSignMechanism(Mechanism m, crypto::Hash h) {
  int i = h == crypto::Hash::SHA256 ? 0 : h == crypto::Hash::SHA384 ? 1 : h == crypto::Hash::SHA512 ? 2 : -1;
  if (i < 0) return m;
  if (m == CKM_RSA_PKCS) return std::array{CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS}[i];
  if (m == CKM_RSA_PKCS_PSS) {
    return std::array{CKM_SHA256_RSA_PKCS_PSS, CKM_SHA384_RSA_PKCS_PSS, CKM_SHA512_RSA_PKCS_PSS}[i];
  }
  if (m == CKM_ECDSA) return std::array{CKM_ECDSA_SHA256, CKM_ECDSA_SHA384, CKM_ECDSA_SHA512}[i];
  return m;
}

// The opposite direction: the hash is stripped from the mechanism, because signRequest hands over
// data that is already a digest, and the service would otherwise hash it again. Mechanisms without
// a raw counterpart in the list, such as CKM_EDDSA, pass through.
Mechanism rawMechanism(Mechanism m) {
  switch (m) {
    case CKM_SHA1_RSA_PKCS:
    case CKM_SHA224_RSA_PKCS:
    case CKM_SHA256_RSA_PKCS:
    case CKM_SHA384_RSA_PKCS:
    case CKM_SHA512_RSA_PKCS: return CKM_RSA_PKCS;
    case CKM_SHA1_RSA_PKCS_PSS:
    case CKM_SHA224_RSA_PKCS_PSS:
    case CKM_SHA256_RSA_PKCS_PSS:
    case CKM_SHA384_RSA_PKCS_PSS:
    case CKM_SHA512_RSA_PKCS_PSS: return CKM_RSA_PKCS_PSS;
    case CKM_ECDSA_SHA1:
    case CKM_ECDSA_SHA224:
    case CKM_ECDSA_SHA256:
    case CKM_ECDSA_SHA384:
    case CKM_ECDSA_SHA512: return CKM_ECDSA;
    default: return m;
  }
}

// Builds all of a signing request but the key, which Sign adds. For CKM_RSA_PKCS with SHA-256 and
// a 32-byte digest it sets ClientMechanism to CKM_SHA256_RSA_PKCS, Mechanism to CKM_RSA_PKCS, and
// Data to 19 prefix bytes plus the digest, 51 in all.
HsmCryptoRequest signRequest(base::ByteSpan data, const SignOpts& opts) {
  HsmCryptoRequest req;
  uint64_t hedge = opts.Deterministic ? 2 : 0;
  // Pre-hash signing names the family in the request and the exact mechanism, with its hash, in
  // the parameter. It returns early because the digest prefix and the padding rules below do not
  // concern it.
  if (isHashMLDSA(opts.Mechanism) || isHashSLHDSA(opts.Mechanism)) {
    req.Mechanism = isHashMLDSA(opts.Mechanism) ? CKM_HASH_ML_DSA : CKM_HASH_SLH_DSA;
    CryptokiParameter p;
    p.ParameterType = "HashSignAdditionalContext";
    p.HedgeVariant = hedge;
    p.Mechanism = opts.Mechanism;
    p.ContextData = opts.Context;
    req.Parameter = std::move(p);
    req.Data = base::Bytes(data.begin(), data.end());
    return req;
  }
  // A mechanism the caller states takes precedence over the derived one. The derivation starts
  // from opts.Mechanism, before the hash is stripped from it on the next line.
  req.ClientMechanism = opts.ClientMechanism ? opts.ClientMechanism : hashThenSignMechanism(opts.Mechanism, opts.HashFunc);
  req.Mechanism = rawMechanism(opts.Mechanism);
  base::Bytes payload;
  // Only PKCS #1 v1.5 padding signs a DigestInfo, so the prefix is left out for other mechanisms.
  // With Hash::None the data goes out as given, and the caller must have supplied whatever
  // encoding the signature needs.
  if (base::ByteSpan prefix = pkcs1DigestInfoPrefix(opts.HashFunc);
      req.Mechanism == CKM_RSA_PKCS && opts.HashFunc != crypto::Hash::None && !prefix.empty()) {
    payload.assign(prefix.begin(), prefix.end());
  }
  payload.insert(payload.end(), data.begin(), data.end());
  req.Data = std::move(payload);
  if (req.Mechanism == CKM_RSA_PKCS_PSS) {
    CryptokiParameter p;
    p.ParameterType = "PKCSPSS";
    p.HashAlg = cryptokiHashMech(opts.HashFunc);
    p.MGF = cryptokiMGF1(opts.HashFunc);
    // A given salt length wins, even 0, as the optional tells it from "not set". Otherwise the
    // salt is as long as the digest, and with no hash it is 32, matching the SHA-256 that the two
    // helpers fall back to.
    p.SaltLen = opts.SaltLength ? *opts.SaltLength
                : opts.HashFunc == crypto::Hash::None ? 32
                                                      : crypto::HashSize(opts.HashFunc);
    req.Parameter = std::move(p);
  }
  // The parameter is sent just when it says something; a plain signature with an empty context
  // goes without one.
  if ((req.Mechanism == CKM_ML_DSA || req.Mechanism == CKM_SLH_DSA) && (opts.Deterministic || !opts.Context.empty())) {
    CryptokiParameter p;
    p.ParameterType = "SignAdditionalContext";
    p.HedgeVariant = hedge;
    p.ContextData = opts.Context;
    req.Parameter = std::move(p);
  }
  return req;
}

// Accepts an ECDSA signature as DER or as r and s side by side in equal halves, and gives DER.
// What cannot be read as a pair, being empty or of odd length, is returned unchanged, as is the
// input when a conversion step fails.
base::Bytes ecdsaSigToDER(base::ByteSpan sig) {
  if (sig.empty() || sig.size() % 2 != 0) return base::Bytes(sig.begin(), sig.end());
  const unsigned char* p = sig.data();
  crypto::ECDSASigPtr parsed(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
  // Fixed-width bytes may happen to begin like DER, so the parse counts only if it consumed the
  // whole input.
  if (parsed && p == sig.data() + sig.size()) return base::Bytes(sig.begin(), sig.end());
  // The failed parse left entries in OpenSSL's error queue, which a later OpenSSLError could
  // otherwise report as its own cause.
  crypto::ClearOpenSSLErrors();
  // A 64-byte P-256 signature splits into 32 bytes of r and 32 of s.
  size_t half = sig.size() / 2;
  crypto::ECDSASigPtr es(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(sig.data(), static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(sig.data() + half, static_cast<int>(half), nullptr);
  // ECDSA_SIG_set0 takes over r and s only on success, so the failure path still owns them and
  // frees them; BN_free accepts null.
  if (!es || !r || !s || ECDSA_SIG_set0(es.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    crypto::ClearOpenSSLErrors();
    return base::Bytes(sig.begin(), sig.end());
  }
  base::Bytes der = crypto::EncodeDER(i2d_ECDSA_SIG, es.get());
  if (der.empty()) return base::Bytes(sig.begin(), sig.end());
  return der;
}

// Writes the tag, the length and the bytes in DER. Lengths up to 127 fit in one byte, so a 65-byte
// point starts 04 41; above that 0x81 announces one length byte, so 133 bytes start 04 81 85. The
// form ends at 255 bytes, and DeriveKey's limit of 133 keeps within it.
base::Bytes wrapOctetString(base::ByteSpan b) {
  base::Bytes out = {0x04};
  if (b.size() > 127) out.push_back(0x81);
  out.push_back(static_cast<uint8_t>(b.size()));
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// ---- the provider

Provider::Provider(std::shared_ptr<Client> client) : client_(std::move(client)) {}

std::unique_ptr<Provider> New(Config cfg) { return std::make_unique<Provider>(NewClient(std::move(cfg))); }

// A fixed answer, made without a request to the service, so it says what this code can ask for and
// not what a certain key allows.
keyring::Capabilities Provider::Capabilities() {
  keyring::Capabilities c;
  c.Sign = true;
  c.SignCSR = true;
  c.Decrypt = true;
  c.Derive = true;
  c.SigningMechanisms = {CKM_RSA_PKCS,           CKM_SHA1_RSA_PKCS,       CKM_SHA224_RSA_PKCS,
                         CKM_SHA256_RSA_PKCS,    CKM_SHA384_RSA_PKCS,     CKM_SHA512_RSA_PKCS,
                         CKM_RSA_PKCS_PSS,       CKM_SHA256_RSA_PKCS_PSS, CKM_SHA384_RSA_PKCS_PSS,
                         CKM_SHA512_RSA_PKCS_PSS, CKM_ECDSA,              CKM_ECDSA_SHA1,
                         CKM_ECDSA_SHA224,       CKM_ECDSA_SHA256,        CKM_ECDSA_SHA384,
                         CKM_ECDSA_SHA512,       CKM_EDDSA,               CKM_ML_DSA,
                         CKM_SLH_DSA};
  c.DecryptionMechanisms = {CKM_RSA_PKCS, CKM_RSA_PKCS_OAEP};
  c.DerivationMechanisms = {CKM_ECDH1_DERIVE};
  c.SupportedParameterSets = {
      "RSA 2048",          "RSA 3072",          "RSA 4096",          "ECDSA P-256",        "ECDSA P-384",
      "ECDSA P-521",       "ed25519",           "ed448",             "ML-DSA44",           "ML-DSA65",
      "ML-DSA87",          "SLH-DSA-SHA2-128s", "SLH-DSA-SHA2-128f", "SLH-DSA-SHA2-192s",  "SLH-DSA-SHA2-192f",
      "SLH-DSA-SHA2-256s", "SLH-DSA-SHA2-256f", "SLH-DSA-Shake-128s", "SLH-DSA-Shake-128f", "SLH-DSA-Shake-192s",
      "SLH-DSA-Shake-192f", "SLH-DSA-Shake-256s", "SLH-DSA-Shake-256f", "Brainpool P-256r1", "Brainpool P-384r1",
      "Brainpool P-512r1", "SEC P-256k1",
  };
  return c;
}

base::Status Provider::Close() { return {}; }

std::string Provider::Name() { return "zolhsm"; }

bool Provider::Supports(const Feature&) { return false; }

// Keys are managed on the service's side: deleting, generating and importing fail at once with
// ErrUnsupported and send nothing.
base::Status Provider::DeleteObject(const base::Context&, const CryptokiObjectRef&) {
  return providerErr("deleteObject", ErrUnsupported);
}

base::Result<CryptokiObject> Provider::GenerateKey(const base::Context&, const GenerateKeyOpts&) {
  return providerErr("generateKey", ErrUnsupported);
}

base::Result<CryptokiObject> Provider::ImportKey(const base::Context&, const ImportKeyOpts&) {
  return providerErr("importKey", ErrUnsupported);
}

// Fetches the listing and builds a new cache before taking the lock. Replacing the shared pointer
// leaves callers that hold entries of the old cache undisturbed. On failure the previous cache
// stays in place.
base::Result<std::vector<CryptokiObject>> Provider::ListObjects(const base::Context& ctx) {
  auto resp = client_->GetObjects(ctx, HsmObjectsRequest{});
  if (!resp) return providerErr("listObjects", resp.error());
  std::shared_ptr<const objectCache> cache = buildObjectCache(*resp);
  {
    // Held for the pointer swap alone. The code after it uses the local pointer, since another
    // thread may already have replaced or dropped cache_.
    std::unique_lock lk(mu_);
    cache_ = cache;
  }
  trace::Log("keyring", "zolhsm:list-objects", nullptr,
             trace::Args("count", static_cast<int64_t>(cache->objects.size())));
  return cache->objects;
}

// Makes the next resolveRef list again; entries already handed out keep their cache alive.
void Provider::dropCache() {
  std::unique_lock lk(mu_);
  cache_.reset();
}

// Finds the cached entry for a reference, listing first when there is no cache. The other methods
// start here, so the first of them may cost an additional request. A reference that is absent from
// an existing cache is reported as not found without listing again.
base::Result<std::shared_ptr<const cachedKey>> Provider::resolveRef(const base::Context& ctx,
                                                                    const CryptokiObjectRef& ref) {
  std::shared_ptr<const objectCache> cache;
  {
    std::shared_lock lk(mu_);
    cache = cache_;
  }
  if (!cache) {
    // Called with no lock held, because ListObjects takes mu_ exclusively and would block on a
    // shared lock of this thread. Its error already names the operation and is passed on
    // unwrapped.
    if (auto listed = ListObjects(ctx); !listed) return base::Fail(listed.error());
    std::shared_lock lk(mu_);
    cache = cache_;
  }
  // A store on another task dropped the listing just made: nothing to look in.
  if (!cache) return providerErr("resolve", ErrKeyNotFound);
  // The lookup yields a pointer into the cache, so the cache must be kept alive for as long as the
  // entry is used.
  auto k = lookupRef(*cache, ref);
  if (!k) return providerErr("resolve", k.error());
  // The entry shares the life of the cache it came from.
  return std::shared_ptr<const cachedKey>(cache, k->get());
}

base::Result<CryptokiObject> Provider::GetObject(const base::Context& ctx, const CryptokiObjectRef& ref) {
  auto k = resolveRef(ctx, ref);
  if (!k) return base::Fail(k.error());
  return (*k)->obj;
}

// Resolves the key, lets signRequest shape the data, and has the service sign it. The time
// measured includes a listing, if one was needed; a key that cannot be resolved is reported
// without a trace entry.
base::Result<base::Bytes> Provider::Sign(const base::Context& ctx, const CryptokiObjectRef& ref,
                                         base::ByteSpan data, const SignOpts& opts) {
  auto start = base::Now();
  auto k = resolveRef(ctx, ref);
  if (!k) return base::Fail(k.error());
  HsmCryptoRequest req = signRequest(data, opts);
  req.KeyId = (*k)->keyID;
  req.KeyContext = (*k)->keyContext;
  auto resp = client_->CryptoOperation(ctx, "sign", std::move(req));
  if (!resp) {
    traceOp("zolhsm:sign", **k, nullptr, start, resp.error());
    return providerErr("sign", resp.error());
  }
  base::Bytes sig = std::move(resp->ResultData);
  // Callers get DER for EC keys whichever of the two forms the service returned; signatures of
  // other keys are left alone.
  if (isECKey((*k)->obj)) sig = ecdsaSigToDER(sig);
  traceOp("zolhsm:sign", **k, trace::Args("sigLen", static_cast<int64_t>(sig.size())), start);
  return sig;
}

// Computed locally with the public key from the listing; the service is contacted at most to
// resolve the reference.
base::Status Provider::Verify(const base::Context& ctx, const CryptokiObjectRef& ref, base::ByteSpan data,
                              base::ByteSpan signature, const SignOpts& opts) {
  auto k = resolveRef(ctx, ref);
  if (!k) return base::Fail(k.error());
  const crypto::PublicKey& pub = (*k)->obj.PublicKey;
  if (pub.empty()) return providerErr("verify", base::Errorf("no public key available for %q", (*k)->obj.Label));
  // Must come before the extended verifier, which would reject signatures made with a context or a
  // pre-hash.
  if (auto st = verifyPQCWithOptions(pub, data, signature, opts)) {
    if (!*st) return providerErr("verify", st->error());
    return {};
  }
  if (auto st = xverify::Verify(pub, opts.Mechanism, opts.HashFunc, data, signature); !st) {
    return providerErr("verify", st.error());
  }
  return {};
}

base::Result<base::Bytes> Provider::Decrypt(const base::Context& ctx, const CryptokiObjectRef& ref,
                                            base::ByteSpan ciphertext, const DecryptOpts& opts) {
  auto start = base::Now();
  auto k = resolveRef(ctx, ref);
  if (!k) return base::Fail(k.error());
  HsmCryptoRequest req;
  req.KeyId = (*k)->keyID;
  req.KeyContext = (*k)->keyContext;
  // Mechanism 0 means PKCS #1 v1.5 padding.
  req.Mechanism = opts.Mechanism ? opts.Mechanism : CKM_RSA_PKCS;
  // OAEP takes one hash for both the label and the mask generation; PKCS #1 v1.5 needs no
  // parameter.
  if (req.Mechanism == CKM_RSA_PKCS_OAEP) {
    CryptokiParameter p;
    p.ParameterType = "OAEP";
    p.HashAlg = cryptokiHashMech(opts.HashFunc);
    p.MGF = cryptokiMGF1(opts.HashFunc);
    req.Parameter = std::move(p);
  }
  req.Data = base::Bytes(ciphertext.begin(), ciphertext.end());
  auto resp = client_->CryptoOperation(ctx, "decrypt", std::move(req));
  if (!resp) {
    traceOp("zolhsm:decrypt", **k, nullptr, start, resp.error());
    return providerErr("decrypt", resp.error());
  }
  traceOp("zolhsm:decrypt", **k, trace::Args("ptLen", static_cast<int64_t>(resp->ResultData.size())), start);
  return std::move(resp->ResultData);
}

// Sends the peer's point to the service, which combines it with the private key it holds. The peer
// key is checked and encoded before any derive request is made.
base::Result<base::Bytes> Provider::DeriveKey(const base::Context& ctx, const CryptokiObjectRef& ref,
                                              const crypto::PublicKey& peer, const DeriveOpts& opts) {
  auto start = base::Now();
  auto k = resolveRef(ctx, ref);
  if (!k) return base::Fail(k.error());
  // The tests run in this order so that the EVP key is known to be present before its type is
  // read.
  if (peer.kind() != crypto::PublicKey::Kind::ECDSA || !peer.evp() || EVP_PKEY_get_base_id(peer.evp()) != EVP_PKEY_EC) {
    return providerErr("deriveKey", base::Errorf("peer key must be an ECDSA or ECDH public key, got %s", keyKind(peer)));
  }
  auto point = uncompressedPoint(peer.evp());
  if (!point) return providerErr("deriveKey", point.error());
  // 133 bytes is the uncompressed point of P-521: one format byte and two coordinates of 66.
  if (point->size() > 133) return providerErr("deriveKey", base::Errorf("peer point of %d bytes", point->size()));

  HsmCryptoRequest req;
  req.KeyId = (*k)->keyID;
  req.KeyContext = (*k)->keyContext;
  CryptokiParameter p;
  // A mechanism named by the caller is passed on with the bare point. Mechanism 0 selects the
  // hashed form, so a caller that wants standard ECDH must name CKM_ECDH1_DERIVE.
  if (opts.Mechanism != 0 && opts.Mechanism != kVendorECDH) {
    req.Mechanism = opts.Mechanism;
    p.ParameterType = "ECDH1";
    p.PublicData = *point;
  } else {
    // The service's hashed ECDH: SHA-256 over the shared secret, the peer point
    // as a DER OCTET STRING.
    req.Mechanism = kVendorECDH;
    p.ParameterType = "MSHASHECDH";
    p.HashAlg = CKM_SHA256;
    p.PublicData = wrapOctetString(*point);
  }
  req.Parameter = std::move(p);
  auto resp = client_->CryptoOperation(ctx, "derive", std::move(req));
  if (!resp) {
    traceOp("zolhsm:derive-key", **k, nullptr, start, resp.error());
    return providerErr("deriveKey", resp.error());
  }
  traceOp("zolhsm:derive-key", **k, trace::Args("secretLen", static_cast<int64_t>(resp->ResultData.size())), start);
  return std::move(resp->ResultData);
}

// Puts the certificate from the listing first, and the service's certificates after it without
// repeats. With A in the listing and A, B, B, R from the service, the leaf is A and the chain is
// B, R. Without a listed certificate, the first non-empty one received becomes the leaf.
base::Result<CertChainDER> Provider::CertificateChainDER(const base::Context& ctx, const CryptokiObjectRef& ref) {
  auto start = base::Now();
  auto k = resolveRef(ctx, ref);
  if (!k) return base::Fail(k.error());
  auto resp = client_->GetCertificateChain(ctx, (*k)->keyID);
  if (!resp) return base::Fail(resp.error());
  std::vector<const base::Bytes*> flat;
  for (const auto& c : resp->Certificates) flattenCert(c, flat);

  CertChainDER out;
  out.Leaf = (*k)->certDER;
  std::set<base::Bytes> seen;
  // Entered beforehand, so that the service's copy of the leaf does not turn up again in the
  // chain.
  if (!out.Leaf.empty()) seen.insert(out.Leaf);
  for (const base::Bytes* der : flat) {
    // insert reports false for a value already seen, so the test both records the certificate and
    // filters it.
    if (der->empty() || !seen.insert(*der).second) continue;
    if (out.Leaf.empty()) {
      out.Leaf = *der;
    } else {
      out.Chain.push_back(*der);
    }
  }
  traceOp("zolhsm:cert-chain", **k, trace::Args("chainLen", static_cast<int64_t>(out.Chain.size())), start);
  return out;
}

// Judges by the listing alone and does not ask for a chain. It has no caller's context, so a
// listing it triggers cannot be cancelled from outside, and a failure to resolve counts as false.
bool Provider::CertificatePresent(const CryptokiObjectRef& ref) {
  auto k = resolveRef(base::Context::Background(), ref);
  return k && !(*k)->certDER.empty();
}

base::Result<base::Bytes> Provider::GPGPublicKey(const base::Context& ctx, const CryptokiObjectRef& ref) {
  auto start = base::Now();
  auto k = resolveRef(ctx, ref);
  if (!k) return base::Fail(k.error());
  auto resp = client_->GetGPGPublicKey(ctx, (*k)->keyID, (*k)->keyContext);
  int64_t len = resp ? static_cast<int64_t>(resp->PublicKey.size()) : 0;
  // One trace entry serves both outcomes: on failure the length is 0 and the error is attached.
  traceOp("zolhsm:gpg-public-key", **k, trace::Args("keyLen", len), start,
          resp ? std::nullopt : std::optional<base::Error>(resp.error()));
  if (!resp) return base::Fail(resp.error());
  return std::move(resp->PublicKey);
}

// Answers from the cached entry without fetching the OpenPGP key; a reference that cannot be
// resolved gives false.
bool Provider::GPGAvailable(const CryptokiObjectRef& ref) {
  auto k = resolveRef(base::Context::Background(), ref);
  return k && (*k)->envType == 1;
}

// Takes the address from the options the service reports about itself, as TimestampURL does for
// its own; an empty one is returned as it is, and a failed query keeps the client's error.
base::Result<std::string> Provider::PublicKeyServerURL(const base::Context& ctx) {
  auto opts = client_->IsHsm(ctx);
  if (!opts) return base::Fail(opts.error());
  return opts->PKS;
}

base::Result<std::string> Provider::TimestampURL(const base::Context& ctx) {
  auto opts = client_->IsHsm(ctx);
  if (!opts) return base::Fail(opts.error());
  return opts->Timestamp;
}

}  // namespace tolvane::keyring::zolhsm
