/*
 * Makes the keys a fake signing service holds and answers requests against them with real OpenSSL
 * and post-quantum operations. MakeKeys generates a set once per process and hands each caller its
 * own HeldKey records; ObjectsResponse and ChainResponse turn those into JSON listings. Sign,
 * Decrypt and Derive read a JSON request, choose the operation from the key's kind and the PKCS#11
 * mechanism number, and return an OpResult holding bytes or an error text. Store swaps the
 * material of a record in place, so later listings and operations on that record use the new key.
 * The kind string ties it together: it must agree with whichever of pkey or mldsaPriv is filled.
 */
#include "support/fakezolhsm_keys.h"

#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include "base/encoding.h"
#include "crypto/der/der.h"
#include "crypto/hash.h"
#include "crypto/memsigner.h"
#include "crypto/pqc/pqc.h"
#include "signing/openpgp/openpgp.h"
#include "support/pki.h"

namespace tolvane::testing::fakehsm {

namespace {

// PKCS#11 numbers, written out here so that the fake does not share the
// client's tables.
constexpr uint64_t kRSAPKCS = 0x1, kRSAOAEP = 0x9, kRSAPSS = 0xD, kECDSA = 0x1041, kEdDSA = 0x1057;
constexpr uint64_t kMLDSA = 0x1D, kHashMLDSA = 0x1F, kECDH1 = 0x1050, kMSHashECDH = 0x80001050;
constexpr uint64_t kSLHDSA = 0x2E, kHashSLHDSA = 0x34;

// A JSON null counts as absent, so callers test just the pointer. The result points into j and
// lives no longer than it does.
const base::Json* member(const base::Json& j, std::string_view k) {
  const base::Json* v = base::FindKeyFold(j, k);
  return v && !v->is_null() ? v : nullptr;
}
// A missing or non-string value reads as "", which then fails the comparison with an expected
// ParameterType and leads to a refusal.
std::string str(const base::Json& j, std::string_view k) {
  const base::Json* v = member(j, k);
  return v && v->is_string() ? v->get<std::string>() : "";
}
// Anything not held as an unsigned number reads as 0, including a negative number or a number sent
// as text. No mechanism or hash number accepted here is 0, so such a request ends in a refusal.
uint64_t u64(const base::Json& j, std::string_view k) {
  const base::Json* v = member(j, k);
  return v && v->is_number_unsigned() ? v->get<uint64_t>() : 0;
}
// Text that does not decode gives the same empty result as a missing field. Where the field must
// be there, the caller tests for empty, as Store does with PrivateKey.
base::Bytes bytes(const base::Json& j, std::string_view k) {
  auto b = base::Base64Decode(str(j, k));
  return b ? *b : base::Bytes{};
}

// Unknown numbers give null, which Sign, Decrypt and Derive answer as a bad parameter instead of
// falling back to a default hash.
const EVP_MD* mdOfMech(uint64_t m) {
  switch (m) {
    case 0x220: return EVP_sha1();
    case 0x255: return EVP_sha224();
    case 0x250: return EVP_sha256();
    case 0x260: return EVP_sha384();
    case 0x270: return EVP_sha512();
    default: return nullptr;
  }
}
// The mask generation functions have a numbering of their own that does not follow digest size:
// SHA-224 comes last, as 5. The hash of the mask may differ from the hash of the message, so
// callers look up both.
const EVP_MD* mdOfMGF(uint64_t m) {
  switch (m) {
    case 1: return EVP_sha1();
    case 2: return EVP_sha256();
    case 3: return EVP_sha384();
    case 4: return EVP_sha512();
    case 5: return EVP_sha224();
    default: return nullptr;
  }
}

OpResult fail(std::string why) {
  OpResult r;
  r.error = std::move(why);
  return r;
}
OpResult done(base::Bytes b) {
  OpResult r;
  r.ok = true;
  r.result = std::move(b);
  return r;
}

// OpenSSL allocates the number because bn starts as null, so it is freed here. The bytes are
// big-endian without leading zeros: a 2048-bit modulus gives 256 bytes, and the exponent 65537
// gives 01 00 01.
base::Bytes bnParam(EVP_PKEY* k, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &bn) != 1) return {};
  base::Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

// The first call passes no buffer and just reports the size. An uncompressed P-256 point takes 65
// bytes: 04, then 32 bytes each of X and Y.
base::Bytes ecPoint(EVP_PKEY* k) {
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &len);
  base::Bytes out(len);
  EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &len);
  out.resize(len);
  return out;
}

// The name is OpenSSL's own, such as "prime256v1" for the curve whose kind is "P-256"; kindOf
// translates between the two.
std::string groupName(EVP_PKEY* k) {
  char name[80] = {};
  size_t len = 0;
  EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len);
  return std::string(name, len);
}

// A value OpenSSL cannot turn into an extension is left out without an error. X509_add_ext stores
// a copy, so the local extension is freed afterwards.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// A certificate for `key`, issued by `issuer` (self-signed when null).
crypto::X509Ptr certify(EVP_PKEY* key, const std::string& cn, const KeyCert* issuer) {
  // The counter outlives the call, so successive certificates get different serial numbers, which
  // matters where they share an issuer name.
  static long serial = 5000;
  crypto::X509Ptr c(X509_new());
  // The version field counts from zero: 2 means X.509 v3, the version that allows the extensions
  // added below.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++);
  // Validity begins an hour in the past, so a clock running slightly behind still accepts the new
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 86400L * 365);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // For a self-signed certificate this is the certificate under construction, so its subject must
  // be set before the issuer name is copied from it.
  X509* issuerCert = issuer ? issuer->cert.get() : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(issuerCert));
  X509_set_pubkey(c.get(), key);
  addExt(c.get(), issuerCert, NID_basic_constraints, "critical,CA:FALSE");
  addExt(c.get(), issuerCert, NID_key_usage, "critical,digitalSignature");
  addExt(c.get(), issuerCert, NID_ext_key_usage, "codeSigning");
  // The digest follows the key that signs, not the key being certified. Ed25519 hashes internally,
  // and X509_sign needs a null digest for it. Signing comes last because the signature covers the
  // names, the public key and the extensions.
  bool ed = EVP_PKEY_get_id(issuer ? issuer->key.get() : key) == EVP_PKEY_ED25519;
  X509_sign(c.get(), issuer ? issuer->key.get() : key, ed ? nullptr : EVP_sha256());
  return c;
}

base::Bytes certDER(X509* c) { return crypto::EncodeDER(i2d_X509, c); }
base::Bytes nameDER(X509_NAME* n) { return crypto::EncodeDER(i2d_X509_NAME, n); }

// The id is the first 20 bytes of a hash over the KeyId, so it is the same in every run, and the
// certificate, public and private records of one key share it. In base64 it becomes 28 characters.
std::string idOf(const std::string& keyId) {
  auto d = crypto::Digest(crypto::Hash::SHA256, base::AsBytes("id:" + keyId));
  return base::ToString(base::ByteSpan(*d).first(20));
}

// The PKeyPtr given to the signer releases one reference when it goes away, so one is added first
// and the caller's key stays alive. A failed build gives empty bytes. The creation time is a
// constant, so it does not depend on the clock.
base::Bytes gpgKey(EVP_PKEY* key) {
  EVP_PKEY_up_ref(key);
  auto signer = crypto::NewMemorySigner(crypto::PKeyPtr(key));
  const uint8_t flags = 0x03;
  auto tpk = signing::openpgp::BuildTransferablePublicKey(*signer, "Fake Service Key <fake@example.com>",
                                                         base::FromUnix(1700000000), base::ByteSpan(&flags, 1));
  return tpk ? tpk->Data : base::Bytes{};
}

// Fills in the names and the derived id. The key, chain and OpenPGP data stay empty for the caller
// to add, and they must match the given kind.
std::shared_ptr<HeldKey> held(std::string keyId, std::string ctx, std::string label, std::string kind, int env) {
  auto k = std::make_shared<HeldKey>();
  k->keyId = std::move(keyId);
  k->keyContext = std::move(ctx);
  k->label = std::move(label);
  k->kind = std::move(kind);
  k->env = env;
  k->id = base::ToBytes(idOf(k->keyId));
  return k;
}

// Builds the prototype set that MakeKeys copies from. A chain is stored leaf first and root last,
// the order ChainResponse depends on to tell intermediates from the root.
std::vector<std::shared_ptr<HeldKey>> generate() {
  std::vector<std::shared_ptr<HeldKey>> keys;
  KeyCert root = IssueCert({.cn = "Fake Service Root", .notAfterSecs = 86400L * 3650, .ca = true});
  KeyCert inter = IssueCert({.cn = "Fake Service Issuing CA", .notAfterSecs = 86400L * 3650, .ca = true}, &root);

  auto rsa = held("rsa-2048", "", "RSA signing key", "RSA", 0);
  rsa->pkey.reset(EVP_RSA_gen(2048));
  rsa->chain.push_back(certify(rsa->pkey.get(), "Fake RSA Signer", &inter));
  // The chain entry and the local KeyCert both release the certificate, so the entry needs a
  // reference of its own. The same holds for the root, which a later entry shares as well.
  X509_up_ref(inter.cert.get());
  rsa->chain.emplace_back(inter.cert.get());
  X509_up_ref(root.cert.get());
  rsa->chain.emplace_back(root.cert.get());
  keys.push_back(rsa);

  auto p256 = held("p256", "k1", "P-256 signing key", "P-256", 1);
  p256->pkey.reset(EVP_EC_gen("P-256"));
  p256->chain.push_back(certify(p256->pkey.get(), "Fake P-256 Signer", nullptr));
  p256->gpg = gpgKey(p256->pkey.get());
  keys.push_back(p256);

  auto p384 = held("p384", "", "P-384 key", "P-384", 0);
  p384->pkey.reset(EVP_EC_gen("P-384"));
  keys.push_back(p384);

  auto bp = held("bp256", "", "Brainpool key", "brainpoolP256r1", 0);
  bp->pkey.reset(EVP_EC_gen("brainpoolP256r1"));
  keys.push_back(bp);

  auto ed = held("ed25519", "", "Ed25519 key", "Ed25519", 1);
  ed->pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ed->gpg = gpgKey(ed->pkey.get());
  keys.push_back(ed);

  // This key has no EVP_PKEY: its pkey stays null and the raw key bytes carry it. Sign therefore
  // has to pick the post-quantum branches by kind before it tests pkey.
  auto ml = held("mldsa65", "", "ML-DSA key", "ML-DSA-65", 0);
  auto pair = crypto::pqc::MLDSAGenerate(crypto::pqc::MLDSAParams::MLDSA65);
  ml->mldsaPub = pair->PublicKey;
  ml->mldsaPriv = std::move(pair->PrivateKey);
  keys.push_back(ml);

  // A certificate without a key: the root itself.
  auto ca = held("root-ca", "", "Fake Service Root", "cert", 0);
  // ObjectsResponse reads chain[0] of a "cert" entry without checking its size, so an entry of
  // this kind must always carry a certificate.
  X509_up_ref(root.cert.get());
  ca->chain.emplace_back(root.cert.get());
  keys.push_back(ca);
  return keys;
}

// Writes the fields that the record types have in common. The type is 1 for a certificate, 2 for a
// public key and 3 for a private key. An empty KeyContext is left out, not sent as "".
void objectHead(base::Json& o, const HeldKey& k, uint64_t type) {
  o["Label"] = k.label;
  o["Id"] = base::Base64Encode(k.id);
  o["EnvironmentType"] = k.env;
  o["KeyId"] = k.keyId;
  if (!k.keyContext.empty()) o["KeyContext"] = k.keyContext;
  if (type != 1) o["Signing"] = true;
  if (k.kind == "RSA") o["Encipherment"] = true;
  o["Modifiable"] = false;
  if (type == 3) o["Private"] = true;
  o["Token"] = true;
  o["ObjectType"] = type;
}

// Adds the public values, for private key records too, so no secret leaves through a listing.
// Kinds that match no earlier branch are taken for elliptic curves and need a pkey, which is why
// ObjectsResponse handles "cert" entries before it gets here.
void keyMaterial(base::Json& o, const HeldKey& k) {
  if (k.kind == "RSA") {
    o["KeyType"] = 0;
    o["Bits"] = EVP_PKEY_get_bits(k.pkey.get());
    o["Modulus"] = base::Base64Encode(bnParam(k.pkey.get(), OSSL_PKEY_PARAM_RSA_N));
    o["Exponent"] = base::Base64Encode(bnParam(k.pkey.get(), OSSL_PKEY_PARAM_RSA_E));
  } else if (k.kind == "Ed25519") {
    o["KeyType"] = 0x40;
    o["Bits"] = 256;
    o["Curve"] = "Ed25519";
    size_t len = 32;
    base::Bytes raw(32);
    EVP_PKEY_get_raw_public_key(k.pkey.get(), raw.data(), &len);
    // Tag 0x04 and length 0x20 (32) go before the raw key, 34 bytes in all.
    base::Bytes point = {0x04, 0x20};  // a DER OCTET STRING, as PKCS#11 keeps it
    point.insert(point.end(), raw.begin(), raw.end());
    o["ECPoint"] = base::Base64Encode(point);
  } else if (k.kind.starts_with("ML-DSA-")) {
    o["KeyType"] = 0x4A;
    // Dropping the 7 characters of "ML-DSA-" leaves the number, so the kind "ML-DSA-65" is listed
    // as "ML-DSA65". The SLH-DSA branch sends its kind unchanged.
    o["PkixParameterSetName"] = "ML-DSA" + k.kind.substr(7);  // the service's "ML-DSA65"
    o["Value"] = base::Base64Encode(k.mldsaPub);
  } else if (k.kind.starts_with("SLH-DSA-")) {
    o["KeyType"] = 0x4B;
    o["PkixParameterSetName"] = k.kind;
    o["Value"] = base::Base64Encode(k.mldsaPub);
  } else {
    o["KeyType"] = 3;
    if (k.kind == "brainpoolP256r1") o["PkixParameterSetName"] = "Brainpool P-256r1";
    o["Bits"] = EVP_PKEY_get_bits(k.pkey.get());
    o["Curve"] = k.kind;
    // The curve point goes out bare, unlike the Ed25519 one. Its leading 04 marks an uncompressed
    // point and is not a DER tag.
    o["ECPoint"] = base::Base64Encode(ecPoint(k.pkey.get()));
  }
}

// Label, Id and KeyId come from the held key even when cert is an intermediate or root of its
// chain. Records of one chain differ in Value, Subject and Issuer, and CACert marks those above
// the leaf.
base::Json certRecord(const HeldKey& k, X509* cert, bool ca) {
  base::Json o = base::Json::object();
  objectHead(o, k, 1);
  if (ca) o["CACert"] = true;
  o["Value"] = base::Base64Encode(certDER(cert));
  o["Subject"] = base::Base64Encode(nameDER(X509_get_subject_name(cert)));
  o["Issuer"] = base::Base64Encode(nameDER(X509_get_issuer_name(cert)));
  return o;
}

crypto::PKeyCtxPtr ctxFor(EVP_PKEY* k) { return crypto::PKeyCtxPtr(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr)); }

// The numbers are the hash-specific ML-DSA mechanisms, found inside the parameter of a pre-hash
// request. Sign shifts the SLH-DSA numbers into this range before calling.
std::optional<crypto::Hash> prehashOf(uint64_t m) {
  switch (m) {
    case 0x23: return crypto::Hash::SHA224;
    case 0x24: return crypto::Hash::SHA256;
    case 0x25: return crypto::Hash::SHA384;
    case 0x26: return crypto::Hash::SHA512;
    case 0x27: return crypto::Hash::SHA3_224;
    case 0x28: return crypto::Hash::SHA3_256;
    case 0x29: return crypto::Hash::SHA3_384;
    case 0x2A: return crypto::Hash::SHA3_512;
    case 0x2B: return crypto::Hash::SHAKE128;
    case 0x2C: return crypto::Hash::SHAKE256;
    default: return std::nullopt;
  }
}

// Older PKCS#12 files use ciphers found in the legacy provider. Loading a provider explicitly
// stops OpenSSL from loading the default one by itself, so both are named. If the legacy provider
// is not installed, the errors are dropped and files with current ciphers still open.
void loadLegacy() {
  static std::once_flag once;
  std::call_once(once, [] {
    OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER_load(nullptr, "legacy");
    crypto::ClearOpenSSLErrors();
  });
}

}  // namespace

// Generating keys is slow, so it happens once under the lock and later calls just copy. Copies
// share the OpenSSL objects by reference count, which works because Store replaces the pointers of
// a record and does not alter the objects behind them. A field added to HeldKey must be copied
// here too, or it is lost.
std::vector<std::shared_ptr<HeldKey>> MakeKeys() {
  static std::mutex mu;
  static std::vector<std::shared_ptr<HeldKey>> proto;
  std::lock_guard lk(mu);
  if (proto.empty()) proto = generate();
  // Each fake gets its own copies, so that a store in one test leaves the next alone.
  std::vector<std::shared_ptr<HeldKey>> out;
  for (const auto& p : proto) {
    auto k = std::make_shared<HeldKey>();
    k->keyId = p->keyId;
    k->keyContext = p->keyContext;
    k->label = p->label;
    k->kind = p->kind;
    k->env = p->env;
    k->id = p->id;
    if (p->pkey) {
      EVP_PKEY_up_ref(p->pkey.get());
      k->pkey.reset(p->pkey.get());
    }
    k->mldsaPub = p->mldsaPub;
    k->mldsaPriv = p->mldsaPriv.Clone();
    for (const auto& c : p->chain) {
      X509_up_ref(c.get());
      k->chain.emplace_back(c.get());
    }
    k->gpg = p->gpg;
    out.push_back(std::move(k));
  }
  return out;
}

// All records share one RSA key, so a long listing costs a single key generation plus one
// certificate signature per entry. They still differ in KeyId, Id and certificate, numbered from
// "bulk-1". An n of zero or less gives an empty list.
std::vector<std::shared_ptr<HeldKey>> MakeListedKeys(int n) {
  static std::mutex mu;
  static crypto::PKeyPtr key;
  std::lock_guard lk(mu);
  if (!key) key.reset(EVP_RSA_gen(2048));
  std::vector<std::shared_ptr<HeldKey>> out;
  for (int i = 1; i <= n; i++) {
    auto k = held("bulk-" + std::to_string(i), "", "Bulk key " + std::to_string(i), "RSA", 0);
    EVP_PKEY_up_ref(key.get());
    k->pkey.reset(key.get());
    k->chain.push_back(certify(key.get(), "Bulk Signer " + std::to_string(i), nullptr));
    out.push_back(std::move(k));
  }
  return out;
}

// Signs with a second key of the same kind, so the result has the right form but does not verify
// under the held key's public key.
OpResult SignWithOtherKey(const HeldKey& key, const base::Json& req, bool ecdsaRaw) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<HeldKey>> others;
  std::shared_ptr<HeldKey> other;
  {
    std::lock_guard lk(mu);
    // The size is part of the tag because the kind "RSA" does not tell it: a held 2048-bit key
    // maps to "RSA/2048" and a stored 3072-bit one to "RSA/3072". Keys without an EVP_PKEY use 0,
    // as in "ML-DSA-65/0".
    std::string tag = key.kind + "/" + std::to_string(key.pkey ? EVP_PKEY_get_bits(key.pkey.get()) : 0);
    // The first request with a tag inserts an empty slot, which is filled while the lock is held.
    // Later requests reuse that key, and the signing itself runs outside the lock.
    auto& o = others[tag];
    if (!o) {
      o = held("other", "", "other", key.kind, 0);
      if (key.kind == "RSA") {
        o->pkey.reset(EVP_RSA_gen(static_cast<unsigned>(EVP_PKEY_get_bits(key.pkey.get()))));
      } else if (key.kind == "Ed25519") {
        o->pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
      } else if (auto ml = crypto::pqc::MLDSAParamsFromName(key.kind)) {
        auto pair = crypto::pqc::MLDSAGenerate(*ml);
        o->mldsaPub = pair->PublicKey;
        o->mldsaPriv = std::move(pair->PrivateKey);
      } else if (key.kind != "cert") {
        o->pkey.reset(EVP_EC_gen(key.kind.c_str()));
      }
    }
    other = o;
  }
  return Sign(*other, req, ecdsaRaw);
}

// A key yields a private and a public record, plus one for its leaf certificate if it has a chain;
// a "cert" entry yields just a certificate. The set from MakeKeys gives 6 private keys, 6 public
// keys and 3 certificates.
base::Json ObjectsResponse(const std::vector<std::shared_ptr<HeldKey>>& keys) {
  base::Json certs = base::Json::array(), pubs = base::Json::array(), privs = base::Json::array();
  for (const auto& k : keys) {
    if (k->kind == "cert") {
      certs.push_back(certRecord(*k, k->chain[0].get(), true));
      continue;
    }
    base::Json priv = base::Json::object();
    objectHead(priv, *k, 3);
    keyMaterial(priv, *k);
    priv["Sensitive"] = true;
    if (k->kind == "RSA") priv["Decrypt"] = true;
    priv["Sign"] = true;
    privs.push_back(std::move(priv));
    base::Json pub = base::Json::object();
    objectHead(pub, *k, 2);
    keyMaterial(pub, *k);
    if (k->kind == "RSA") pub["Encrypt"] = true;
    pub["Verify"] = true;
    pubs.push_back(std::move(pub));
    if (!k->chain.empty()) certs.push_back(certRecord(*k, k->chain[0].get(), false));
  }
  // This secret key is fixed text with no HeldKey behind it, and it is listed whatever keys are
  // passed in.
  base::Json secret = base::Json::object();
  secret["Label"] = "wrapping key";
  secret["Id"] = "AAEC";
  secret["EnvironmentType"] = 0;
  secret["KeyId"] = "aes-1";
  secret["Modifiable"] = false;
  secret["ObjectType"] = 4;
  secret["Encrypt"] = true;
  base::Json o = base::Json::object();
  o["Success"] = true;
  o["Certificates"] = std::move(certs);
  o["PublicKeys"] = std::move(pubs);
  o["PrivateKeys"] = std::move(privs);
  o["SecretKeys"] = base::Json::array({secret});
  return o;
}

// The upper certificates are nested inside the leaf record. A chain of three gives one entry in
// Intermediates and a Root; a chain of two gives a Root alone; a self-signed certificate gives
// neither. A key without a chain still answers Success, with an empty list.
base::Json ChainResponse(const HeldKey& k) {
  base::Json list = base::Json::array();
  if (!k.chain.empty()) {
    base::Json leaf = certRecord(k, k.chain[0].get(), false);
    if (k.chain.size() >= 2) {
      base::Json inters = base::Json::array();
      for (size_t i = 1; i + 1 < k.chain.size(); i++) inters.push_back(certRecord(k, k.chain[i].get(), true));
      if (!inters.empty()) leaf["Intermediates"] = std::move(inters);
      leaf["Root"] = certRecord(k, k.chain.back().get(), true);
    }
    list.push_back(std::move(leaf));
  }
  base::Json o = base::Json::object();
  o["Success"] = true;
  o["Certificates"] = std::move(list);
  return o;
}

// Post-quantum kinds are tried first, by name, because they have no pkey. After them come Ed25519,
// which signs a whole message, and then RSA and ECDSA, which sign the input they are given without
// hashing it. A mechanism that does not fit the kind is refused.
OpResult Sign(const HeldKey& k, const base::Json& req, bool ecdsaRaw) {
  uint64_t mech = u64(req, "Mechanism");
  base::Bytes data = bytes(req, "Data");
  const base::Json* param = member(req, "Parameter");
  // Stands in for an absent Parameter, so the lookups below need no null test and read 0 or empty
  // instead.
  static const base::Json kNone = base::Json::object();
  const base::Json& p = param ? *param : kNone;

  if (auto slh = crypto::pqc::SLHDSAParamsFromName(k.kind)) {
    base::Bytes ctx = bytes(p, "ContextData");
    // Just the value 2 asks for a deterministic signature; a missing HedgeVariant reads as 0 and
    // leaves the flag false.
    bool det = u64(p, "HedgeVariant") == 2;
    base::Result<base::Bytes> sig = base::Bytes{};
    if (mech == kSLHDSA) {
      sig = crypto::pqc::SLHDSASign(*slh, k.mldsaPriv, data, ctx, det);
    } else if (mech == kHashSLHDSA) {
      // For example 0x37 becomes 0x24, which is SHA-256. A missing number reads as 0, and the
      // subtraction wraps to a huge value that prehashOf does not know, so the request is refused.
      auto h = prehashOf(u64(p, "Mechanism") - 0x13);  // the SLH-DSA range runs 0x13 above ML-DSA's
      if (!h || str(p, "ParameterType") != "HashSignAdditionalContext") return fail("bad pre-hash parameter");
      sig = crypto::pqc::SLHDSASignPreHash(*slh, k.mldsaPriv, *h, data, ctx, det);
    } else {
      return fail("mechanism not supported by this key");
    }
    if (!sig) return fail(sig.error().Message());
    return done(*sig);
  }
  if (auto ml = crypto::pqc::MLDSAParamsFromName(k.kind)) {
    auto ps = *ml;
    base::Bytes ctx = bytes(p, "ContextData");
    bool det = u64(p, "HedgeVariant") == 2;
    base::Result<base::Bytes> sig = base::Bytes{};
    if (mech == kMLDSA) {
      sig = crypto::pqc::MLDSASign(ps, k.mldsaPriv, data, ctx, det);
    } else if (mech == kHashMLDSA) {
      auto h = prehashOf(u64(p, "Mechanism"));
      if (!h || str(p, "ParameterType") != "HashSignAdditionalContext") return fail("bad pre-hash parameter");
      sig = crypto::pqc::MLDSASignPreHash(ps, k.mldsaPriv, *h, data, ctx, det);
    } else {
      return fail("mechanism not supported by this key");
    }
    if (!sig) return fail(sig.error().Message());
    return done(*sig);
  }
  // From here on an OpenSSL key is needed, which certificate entries do not have.
  if (!k.pkey || k.kind == "cert") return fail("not a private key");

  if (k.kind == "Ed25519") {
    if (mech != kEdDSA) return fail("mechanism not supported by this key");
    // Ed25519 takes the full message in one call and with a null digest, so it cannot share the
    // digest-signing path below. Its signature is always 64 bytes.
    crypto::MDCtxPtr md(EVP_MD_CTX_new());
    size_t len = 64;
    base::Bytes sig(64);
    if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, k.pkey.get()) != 1 ||
        EVP_DigestSign(md.get(), sig.data(), &len, data.data(), data.size()) != 1) {
      return fail("ed25519 signing failed");
    }
    return done(sig);
  }

  auto ctx = ctxFor(k.pkey.get());
  if (EVP_PKEY_sign_init(ctx.get()) != 1) return fail("sign init failed");
  if (k.kind == "RSA") {
    if (mech == kRSAPKCS) {
      // No signature digest is set, so OpenSSL pads the data exactly as it arrives. For a standard
      // PKCS#1 v1.5 signature the client must send the complete DigestInfo, not the bare hash.
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    } else if (mech == kRSAPSS) {
      const EVP_MD* md = mdOfMech(u64(p, "HashAlg"));
      const EVP_MD* mgf = mdOfMGF(u64(p, "MGF"));
      if (str(p, "ParameterType") != "PKCSPSS" || !md || !mgf) return fail("bad PSS parameter");
      // The padding has to be PSS before OpenSSL accepts the mask hash and salt length. With the
      // signature digest set, the data must be exactly that digest's length or signing fails. A
      // missing SaltLen reads as 0, meaning no salt.
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING);
      EVP_PKEY_CTX_set_signature_md(ctx.get(), md);
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), mgf);
      EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), static_cast<int>(u64(p, "SaltLen")));
    } else {
      return fail("mechanism not supported by this key");
    }
  } else if (mech != kECDSA) {
    return fail("mechanism not supported by this key");
  }
  // The first call gives an upper bound, the second the real length. A DER signature on P-256 can
  // take up to 72 bytes but is often a byte or two shorter, so the buffer is cut afterwards.
  size_t len = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1) return fail("signing failed");
  base::Bytes sig(len);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1) {
    crypto::ClearOpenSSLErrors();
    return fail("signing failed");
  }
  sig.resize(len);
  if (mech == kECDSA && ecdsaRaw) {
    const unsigned char* q = sig.data();
    crypto::ECDSASigPtr es(d2i_ECDSA_SIG(nullptr, &q, static_cast<long>(sig.size())));
    const BIGNUM *r = nullptr, *s = nullptr;
    ECDSA_SIG_get0(es.get(), &r, &s);
    // Both numbers are padded on the left to the full curve width, so a small r or s does not
    // shift the split. P-256 gives 32 bytes each and 64 in all; P-521 rounds up to 66 each, since
    // (521 + 7) / 8 is 66. r and s belong to es and are not freed.
    int size = (EVP_PKEY_get_bits(k.pkey.get()) + 7) / 8;
    base::Bytes raw(2 * static_cast<size_t>(size));
    BN_bn2binpad(r, raw.data(), size);
    BN_bn2binpad(s, raw.data() + size, size);
    return done(raw);
  }
  return done(sig);
}

// Undoes RSA encryption with OAEP or PKCS#1 v1.5 padding, as the mechanism says. The kind test
// comes first and also ensures there is a pkey to work with.
OpResult Decrypt(const HeldKey& k, const base::Json& req) {
  if (k.kind != "RSA") return fail("mechanism not supported by this key");
  uint64_t mech = u64(req, "Mechanism");
  base::Bytes data = bytes(req, "Data");
  auto ctx = ctxFor(k.pkey.get());
  if (EVP_PKEY_decrypt_init(ctx.get()) != 1) return fail("decrypt init failed");
  if (mech == kRSAOAEP) {
    const base::Json* p = member(req, "Parameter");
    // Without a parameter both digests are null, so the check below stops before it would read
    // through p.
    const EVP_MD* md = p ? mdOfMech(u64(*p, "HashAlg")) : nullptr;
    const EVP_MD* mgf = p ? mdOfMGF(u64(*p, "MGF")) : nullptr;
    if (!md || !mgf || str(*p, "ParameterType") != "OAEP") return fail("bad OAEP parameter");
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md);
    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), mgf);
  } else if (mech == kRSAPKCS) {
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  } else {
    return fail("mechanism not supported by this key");
  }
  // The reported size is the most the key can return, 256 bytes for RSA 2048. The plaintext is
  // shorter, so the buffer is cut to the length from the second call.
  size_t len = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, data.data(), data.size()) != 1) return fail("decryption failed");
  base::Bytes out(len);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, data.data(), data.size()) != 1) {
    crypto::ClearOpenSSLErrors();
    return fail("decryption failed");
  }
  out.resize(len);
  return done(out);
}

// Computes an ECDH shared secret with the peer's public point. The ECDH1 mechanism takes the point
// bare and returns the raw secret; the hashing one takes it wrapped in DER and returns a digest of
// the secret.
OpResult Derive(const HeldKey& k, const base::Json& req) {
  if (!k.pkey || (k.kind != "P-256" && k.kind != "P-384" && k.kind != "brainpoolP256r1")) {
    return fail("mechanism not supported by this key");
  }
  uint64_t mech = u64(req, "Mechanism");
  const base::Json* p = member(req, "Parameter");
  if (!p) return fail("missing parameter");
  base::Bytes point = bytes(*p, "PublicData");
  // Stays null for ECDH1 alone, since the hashing branch refuses an unknown hash. The end of the
  // method relies on that to decide whether to hash.
  const EVP_MD* kdf = nullptr;
  if (mech == kMSHashECDH) {
    if (str(*p, "ParameterType") != "MSHASHECDH") return fail("bad derive parameter");
    kdf = mdOfMech(u64(*p, "HashAlg"));
    // The point arrives as a DER OCTET STRING.
    if (point.size() >= 2 && point[0] == 0x04 && point[1] < 0x80 && point.size() == 2u + point[1]) {
      // Short length form: a 65-byte P-256 point arrives as 04 41 and the point, 67 bytes in all.
      // A bare point also starts with 04, so the length byte must account for the whole buffer
      // before two bytes are removed.
      point.erase(point.begin(), point.begin() + 2);
    } else if (point.size() >= 3 && point[0] == 0x04 && point[1] == 0x81 && point.size() == 3u + point[2]) {
      // Long form with one length byte, meant for contents of 128 bytes and more. Points on the
      // curves accepted above take 65 or 97 bytes uncompressed and fit the short form.
      point.erase(point.begin(), point.begin() + 3);
    } else {
      return fail("public data is not an OCTET STRING");
    }
    if (!kdf) return fail("bad hash");
  } else if (mech == kECDH1) {
    if (str(*p, "ParameterType") != "ECDH1") return fail("bad derive parameter");
  } else {
    return fail("mechanism not supported by this key");
  }
  // The peer is built on the held key's own curve, so a point from another curve is refused on
  // import. The parameter array keeps pointers, so group and point must stay alive and unchanged
  // until the import is done.
  std::string group = groupName(k.pkey.get());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end(),
  };
  crypto::PKeyCtxPtr pc(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* peerRaw = nullptr;
  if (EVP_PKEY_fromdata_init(pc.get()) != 1 || EVP_PKEY_fromdata(pc.get(), &peerRaw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    crypto::ClearOpenSSLErrors();
    return fail("bad peer point");
  }
  crypto::PKeyPtr peer(peerRaw);
  auto ctx = ctxFor(k.pkey.get());
  size_t len = 0;
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    crypto::ClearOpenSSLErrors();
    return fail("derivation failed");
  }
  // The secret is the X coordinate of the shared point: 32 bytes on the 256-bit curves and 48 on
  // P-384.
  base::Bytes z(len);
  EVP_PKEY_derive(ctx.get(), z.data(), &len);
  z.resize(len);
  if (!kdf) return done(z);
  unsigned int n = 0;
  // The buffer has room for the largest digest and is cut to the real length, 32 bytes for
  // SHA-256.
  base::Bytes h(EVP_MAX_MD_SIZE);
  EVP_Digest(z.data(), z.size(), h.data(), &n, kdf, nullptr);
  h.resize(n);
  return done(h);
}

namespace {

// The kind a stored OpenSSL key makes of the held key, "" for one the fake does not hold.
std::string kindOf(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: return "RSA";
    case EVP_PKEY_ED25519: return "Ed25519";
    case EVP_PKEY_EC: {
      // Curves are renamed to the kinds that the other methods compare with, and a curve not named
      // here makes the store fail.
      std::string g = groupName(key);
      if (g == "prime256v1") return "P-256";
      if (g == "secp384r1") return "P-384";
      if (g == "secp521r1") return "P-521";
      if (g == "brainpoolP256r1") return g;
      return "";
    }
    default: return "";
  }
}

// An ML-DSA or SLH-DSA PKCS#8 key, which OpenSSL 3.0 cannot read:
// SEQUENCE { INTEGER 0, SEQUENCE { OID 2.16.840.1.101.3.4.3.n }, OCTET STRING }.
OpResult storePQC(HeldKey& k, base::ByteSpan blob) {
  namespace der = crypto::der;
  // Every check that can fail comes before the first write to k, so a refused key leaves the held
  // one as it was.
  auto top = der::ParseElement(blob);
  if (!top || top->tag != der::kSequence) return fail("cannot read the PKCS#8 key");
  std::vector<der::Element> parts;
  base::ByteSpan rest = top->content;
  // Reads at most four elements. The first three are required; an optional fourth, such as
  // attributes, is read but not used.
  while (!rest.empty() && parts.size() < 4) {
    auto e = der::ParseFirst(rest);
    if (!e) return fail("cannot read the PKCS#8 key");
    parts.push_back(*e);
    rest = rest.subspan(e->full.size());
  }
  if (parts.size() < 3 || parts[1].tag != der::kSequence || parts[2].tag != der::kOctetString) {
    return fail("cannot read the PKCS#8 key");
  }
  auto oidEl = der::ParseFirst(parts[1].content);
  if (!oidEl || oidEl->tag != der::kOID) return fail("cannot read the PKCS#8 key");
  auto oid = der::OID::FromEncoded(oidEl->content);
  if (!oid) return fail("cannot read the PKCS#8 key");
  std::vector<uint64_t> arcs = oid->Arcs();
  const std::vector<uint64_t> nist = {2, 16, 840, 1, 101, 3, 4, 3};
  // The length test goes first, so the comparison stays within arcs and the ninth arc, which names
  // the algorithm, exists.
  if (arcs.size() != 9 || !std::equal(nist.begin(), nist.end(), arcs.begin())) return fail("unsupported key type");
  uint64_t n = arcs[8];
  if (n >= 17 && n <= 19) {
    // The expanded key inside its own OCTET STRING.
    auto inner = der::ParseElement(parts[2].content);
    if (!inner || inner->tag != der::kOctetString) return fail("cannot read the PKCS#8 key");
    // The last arc selects the set by its distance from 17, so 18 gives index 1, ML-DSA-65.
    auto ps = std::array{crypto::pqc::MLDSAParams::MLDSA44, crypto::pqc::MLDSAParams::MLDSA65,
                         crypto::pqc::MLDSAParams::MLDSA87}[n - 17];
    // The public key is computed from the private one, since no separate public key is taken from
    // the input.
    auto pub = crypto::pqc::MLDSAPublicFromPrivate(ps, inner->content);
    if (!pub) return fail(pub.error().Message());
    k.kind = std::string(crypto::pqc::Name(ps));
    k.mldsaPub = std::move(*pub);
    k.mldsaPriv = base::SecretBytes(inner->content);
  } else if (n >= 20 && n <= 31) {
    using P = crypto::pqc::SLHDSAParams;
    // The order of this list must follow the arcs: 20 is SHA2_128s and 26, at index 6, is
    // SHAKE_128s.
    auto ps = std::array{P::SHA2_128s,  P::SHA2_128f,  P::SHA2_192s,  P::SHA2_192f,  P::SHA2_256s,  P::SHA2_256f,
                         P::SHAKE_128s, P::SHAKE_128f, P::SHAKE_192s, P::SHAKE_192f, P::SHAKE_256s, P::SHAKE_256f}[n - 20];
    // Here the key bytes fill the OCTET STRING directly, without the inner one used for ML-DSA.
    // The exact size check also guarantees that the tail taken below exists.
    if (parts[2].content.size() != crypto::pqc::SLHDSAPrivateKeySize(ps)) return fail("cannot read the PKCS#8 key");
    size_t pubLen = crypto::pqc::SLHDSAPublicKeySize(ps);
    k.kind = std::string(crypto::pqc::Name(ps));
    // An SLH-DSA private key ends with its public key. For the 128-bit sets that is the last 32 of
    // 64 bytes.
    k.mldsaPub = base::Bytes(parts[2].content.end() - static_cast<long>(pubLen), parts[2].content.end());
    k.mldsaPriv = base::SecretBytes(parts[2].content);
  } else {
    return fail("unsupported key type");
  }
  // The old OpenSSL key and certificates belong to the replaced material. With pkey null,
  // PublicPEM answers "" and the listing shows no certificate.
  k.pkey.reset();
  k.chain.clear();
  return done({});
}

}  // namespace

// A password means PKCS#12, no password means PKCS#8. The new material is read and its kind
// checked before k changes, so a failed store keeps the old key. KeyId, label, id and environment
// stay, and clients find the new key under the old names.
OpResult Store(HeldKey& k, const base::Json& req) {
  base::Bytes blob = bytes(req, "PrivateKey");
  std::string password = str(req, "PrivateKeyPassword");
  if (blob.empty()) return fail("no key material");
  crypto::PKeyPtr key;
  crypto::X509Ptr cert;
  const unsigned char* q = blob.data();
  if (!password.empty()) {
    loadLegacy();
    std::unique_ptr<PKCS12, crypto::Deleter<PKCS12_free>> p12(d2i_PKCS12(nullptr, &q, static_cast<long>(blob.size())));
    EVP_PKEY* pk = nullptr;
    X509* c = nullptr;
    if (!p12 || PKCS12_parse(p12.get(), password.c_str(), &pk, &c, nullptr) != 1) {
      crypto::ClearOpenSSLErrors();
      return fail("cannot read the PKCS#12 blob");
    }
    // PKCS12_parse hands over ownership of both objects. The certificate may be null, when the
    // file holds none for the key.
    key.reset(pk);
    cert.reset(c);
  } else {
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, crypto::Deleter<PKCS8_PRIV_KEY_INFO_free>> p8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &q, static_cast<long>(blob.size())));
    if (p8) key.reset(EVP_PKCS82PKEY(p8.get()));
    if (!key) {
      // OpenSSL could not read the blob, so its errors are dropped to keep them out of later
      // reports, and the post-quantum parser gets the same bytes.
      crypto::ClearOpenSSLErrors();
      return storePQC(k, blob);
    }
  }
  std::string kind = kindOf(key.get());
  if (kind.empty()) return fail("unsupported key type");
  k.kind = std::move(kind);
  k.pkey = std::move(key);
  // Raw post-quantum bytes from an earlier store are cleared, so the record holds one key that
  // fits its kind.
  k.mldsaPub.clear();
  k.mldsaPriv = base::SecretBytes();
  k.chain.clear();
  // A PKCS#8 blob brings no certificate. The chain then stays empty, and ChainResponse answers an
  // empty list for this key.
  if (cert) k.chain.push_back(std::move(cert));
  return done({});
}

// Rewrites the keys of nested objects and arrays too, but leaves values alone, so "KeyId":"K"
// becomes "keyid":"K". Keys that differ in case alone would collapse into one, with the later
// value kept.
base::Json LowerKeys(const base::Json& v) {
  if (v.is_object()) {
    base::Json o = base::Json::object();
    for (const auto& [key, val] : v.items()) {
      std::string lk = key;
      // The cast to unsigned char matters because tolower is undefined for negative values, which
      // bytes above 0x7F can have as plain char.
      for (char& c : lk) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      o[lk] = LowerKeys(val);
    }
    return o;
  }
  if (v.is_array()) {
    base::Json a = base::Json::array();
    for (const auto& e : v) a.push_back(LowerKeys(e));
    return a;
  }
  return v;
}

// Post-quantum keys and certificate-only entries have no pkey and give "".
std::string PublicPEM(const HeldKey& k) {
  if (!k.pkey) return "";
  crypto::BIOPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(b.get(), k.pkey.get());
  return crypto::MemBIOText(b.get());
}

}  // namespace tolvane::testing::fakehsm
