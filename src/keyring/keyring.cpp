/*
 * Holds what key providers and their callers share: names for PKCS#11 mechanisms, JSON forms of
 * objects and capabilities, errors labelled with provider and operation, and caller details
 * carried in a context. It also connects keys to signing. DefaultSignOpts picks a mechanism from a
 * parameter set's name, and ProviderSigner turns that into its sign-only form before it passes a
 * finished digest to the provider. Apart from the mechanism table, which is built once and then
 * only read, the functions keep no state between calls.
 */
#include "keyring/keyring.h"

#include "base/format.h"
#include "base/strings.h"
#include "crypto/x509.h"

namespace tolvane::keyring {

// Both lookups below scan this list from the top and take the first match, so a number or name
// entered twice would hide the later row. The rows need no particular order.
const std::vector<std::pair<Mechanism, std::string_view>>& MechanismTable() {
  // Numbers written out rather than by name, so a PKCS#11 header's macros cannot
  // change this table.
  static const std::vector<std::pair<Mechanism, std::string_view>> table = {
    {0x0, "CKM_RSA_PKCS_KEY_PAIR_GEN"},
    {0x1, "CKM_RSA_PKCS"},
    {0x3, "CKM_RSA_X_509"},
    {0x9, "CKM_RSA_PKCS_OAEP"},
    {0xD, "CKM_RSA_PKCS_PSS"},
    {0x5, "CKM_MD5_RSA_PKCS"},
    {0x6, "CKM_SHA1_RSA_PKCS"},
    {0x46, "CKM_SHA224_RSA_PKCS"},
    {0x40, "CKM_SHA256_RSA_PKCS"},
    {0x41, "CKM_SHA384_RSA_PKCS"},
    {0x42, "CKM_SHA512_RSA_PKCS"},
    {0xE, "CKM_SHA1_RSA_PKCS_PSS"},
    {0x47, "CKM_SHA224_RSA_PKCS_PSS"},
    {0x43, "CKM_SHA256_RSA_PKCS_PSS"},
    {0x44, "CKM_SHA384_RSA_PKCS_PSS"},
    {0x45, "CKM_SHA512_RSA_PKCS_PSS"},
    {0x10, "CKM_DSA_KEY_PAIR_GEN"},
    {0x11, "CKM_DSA"},
    {0x1040, "CKM_EC_KEY_PAIR_GEN"},
    {0x1041, "CKM_ECDSA"},
    {0x1042, "CKM_ECDSA_SHA1"},
    {0x1043, "CKM_ECDSA_SHA224"},
    {0x1044, "CKM_ECDSA_SHA256"},
    {0x1045, "CKM_ECDSA_SHA384"},
    {0x1046, "CKM_ECDSA_SHA512"},
    {0x1055, "CKM_EC_EDWARDS_KEY_PAIR_GEN"},
    {0x1057, "CKM_EDDSA"},
    {0x210, "CKM_MD5"},
    {0x220, "CKM_SHA_1"},
    {0x255, "CKM_SHA224"},
    {0x250, "CKM_SHA256"},
    {0x260, "CKM_SHA384"},
    {0x270, "CKM_SHA512"},
    {0x1C, "CKM_ML_DSA_KEY_PAIR_GEN"},
    {0x1D, "CKM_ML_DSA"},
    {0x1F, "CKM_HASH_ML_DSA"},
    {0x23, "CKM_HASH_ML_DSA_SHA224"},
    {0x24, "CKM_HASH_ML_DSA_SHA256"},
    {0x25, "CKM_HASH_ML_DSA_SHA384"},
    {0x26, "CKM_HASH_ML_DSA_SHA512"},
    {0x27, "CKM_HASH_ML_DSA_SHA3_224"},
    {0x28, "CKM_HASH_ML_DSA_SHA3_256"},
    {0x29, "CKM_HASH_ML_DSA_SHA3_384"},
    {0x2A, "CKM_HASH_ML_DSA_SHA3_512"},
    {0x2B, "CKM_HASH_ML_DSA_SHAKE128"},
    {0x2C, "CKM_HASH_ML_DSA_SHAKE256"},
    {0x2D, "CKM_SLH_DSA_KEY_PAIR_GEN"},
    {0x2E, "CKM_SLH_DSA"},
    {0x34, "CKM_HASH_SLH_DSA"},
    {0x36, "CKM_HASH_SLH_DSA_SHA224"},
    {0x37, "CKM_HASH_SLH_DSA_SHA256"},
    {0x38, "CKM_HASH_SLH_DSA_SHA384"},
    {0x39, "CKM_HASH_SLH_DSA_SHA512"},
    {0x3A, "CKM_HASH_SLH_DSA_SHA3_224"},
    {0x3B, "CKM_HASH_SLH_DSA_SHA3_256"},
    {0x3C, "CKM_HASH_SLH_DSA_SHA3_384"},
    {0x3D, "CKM_HASH_SLH_DSA_SHA3_512"},
    {0x3E, "CKM_HASH_SLH_DSA_SHAKE128"},
    {0x3F, "CKM_HASH_SLH_DSA_SHAKE256"},
    {0x1050, "CKM_ECDH1_DERIVE"},
    {0x1053, "CKM_ECDH_AES_KEY_WRAP"},
    {0x1054, "CKM_RSA_AES_KEY_WRAP"},
  };
  return table;
}

std::string MechanismName(Mechanism m) {
  for (const auto& [num, name] : MechanismTable()) {
    if (num == m) return std::string(name);
  }
  // An unknown number is still printable: 0x1234 gives "0x00001234". MechanismFromName does not
  // read this form back.
  return base::Sprintf("0x%08x", m);
}

// The match is exact, including case. An unknown name gives nullopt and not 0, because 0 is itself
// a mechanism in the table.
std::optional<Mechanism> MechanismFromName(std::string_view name) {
  for (const auto& [num, n] : MechanismTable()) {
    if (n == name) return num;
  }
  return std::nullopt;
}

base::Json KeyUsage::ToJSON() const {
  base::Json j = base::Json::object();
  j["signing"] = Signing;
  j["encipherment"] = Encipherment;
  j["derivation"] = Derivation;
  return j;
}

// Optional texts are left out when empty, while id, label, type and the flags are always written,
// so a reader need not tell a missing flag from a false one. The object's public key is not part
// of the output.
base::Json CryptokiObject::ToJSON() const {
  base::Json j = base::Json::object();
  j["id"] = ID;
  if (!KeyContext.empty()) j["keyContext"] = KeyContext;
  j["label"] = Label;
  j["type"] = Type;
  if (!KeyParam.empty()) j["keyParam"] = KeyParam;
  j["usage"] = Usage.ToJSON();
  j["exportable"] = Exportable;
  j["imported"] = Imported;
  j["locked"] = Locked;
  if (!Fingerprint.empty()) j["fingerprint"] = Fingerprint;
  return j;
}

// Writes just the parts that are set, so an empty reference becomes an empty object. KeyRing uses
// this form in its log lines.
base::Json CryptokiObjectRef::ToJSON() const {
  base::Json j = base::Json::object();
  if (!ID.empty()) j["id"] = ID;
  if (!Label.empty()) j["label"] = Label;
  if (!Fingerprint.empty()) j["fingerprint"] = Fingerprint;
  return j;
}

// The three mechanism lists disappear when empty, but supportedParameterSets is always present,
// even as an empty list.
base::Json Capabilities::ToJSON() const {
  base::Json j = base::Json::object();
  j["keyCreation"] = KeyCreation;
  j["keyImport"] = KeyImport;
  j["keyExport"] = KeyExport;
  j["sign"] = Sign;
  j["signCSR"] = SignCSR;
  j["decrypt"] = Decrypt;
  j["derive"] = Derive;
  if (!SigningMechanisms.empty()) j["signingMechanisms"] = SigningMechanisms;
  if (!DecryptionMechanisms.empty()) j["decryptionMechanisms"] = DecryptionMechanisms;
  if (!DerivationMechanisms.empty()) j["derivationMechanisms"] = DerivationMechanisms;
  j["supportedParameterSets"] = SupportedParameterSets;
  return j;
}

// Reads from the outside in, for example "file: sign: no such key".
std::string ProviderError::Message() const { return Provider + ": " + Op + ": " + Err.Message(); }
// Exposes the cause, so that code checking for a particular error can look past the provider
// label.
std::vector<base::Error> ProviderError::Unwrap() const { return {Err}; }

base::Error NewProviderError(std::string provider, std::string op, base::Error cause) {
  return base::Error::From(ProviderError(std::move(provider), std::move(op), std::move(cause)));
}

// The value is stored under its type, so there is one CallerInfo to find in a context, and a later
// call hides an earlier one. The context passed in is left as it was.
base::Context WithCallerInfo(const base::Context& ctx, CallerInfo info) {
  return base::Context::WithValue(ctx, std::move(info));
}

std::optional<CallerInfo> CallerInfoFromContext(const base::Context& ctx) {
  // Returns a copy, so the result stays valid after the context is gone. A context without caller
  // details gives nullopt.
  if (const CallerInfo* c = ctx.Value<CallerInfo>()) return *c;
  return std::nullopt;
}

// Compares in lower case, so "ECDSA P-256" is tested as "ecdsa p-256" and gets CKM_ECDSA_SHA256.
// SLH-DSA, ML-DSA and EdDSA leave HashFunc at its default, as their mechanisms here take the
// message itself. A name that matches nothing is treated like RSA.
SignOpts DefaultSignOpts(std::string_view paramSet) {
  const std::string p = base::ToLowerASCII(paramSet);
  auto has = [&](std::string_view s) { return p.find(s) != std::string::npos; };
  SignOpts o;
  if (has("slh-dsa")) {
    o.Mechanism = CKM_SLH_DSA;
  } else if (has("ml-dsa")) {
    o.Mechanism = CKM_ML_DSA;
  } else if (p.starts_with("rsa")) {
    // SHA-256 is chosen whatever the key size. The same holds for the elliptic curves below, so
    // "ECDSA P-521" also gets SHA-256 unless the caller changes it.
    o.Mechanism = CKM_SHA256_RSA_PKCS, o.HashFunc = crypto::Hash::SHA256;
  } else if (p.starts_with("ecdsa") || p.starts_with("brainpool") || p.starts_with("sec ")) {
    o.Mechanism = CKM_ECDSA_SHA256, o.HashFunc = crypto::Hash::SHA256;
  } else if (has("ed25519") || has("ed448") || has("eddsa")) {
    o.Mechanism = CKM_EDDSA;
  } else {
    o.Mechanism = CKM_SHA256_RSA_PKCS, o.HashFunc = crypto::Hash::SHA256;
  }
  return o;
}

// Maps mechanisms that hash and sign onto those that only sign. Without this a provider given a
// digest would hash it a second time. Mechanisms not listed, such as the PSS ones and CKM_EDDSA,
// come back unchanged.
Mechanism RawSignMechanism(Mechanism m) {
  switch (m) {
    case CKM_SHA1_RSA_PKCS:
    case CKM_SHA224_RSA_PKCS:
    case CKM_SHA256_RSA_PKCS:
    case CKM_SHA384_RSA_PKCS:
    case CKM_SHA512_RSA_PKCS:
      return CKM_RSA_PKCS;
    case CKM_ECDSA_SHA1:
    case CKM_ECDSA_SHA224:
    case CKM_ECDSA_SHA256:
    case CKM_ECDSA_SHA384:
    case CKM_ECDSA_SHA512:
      return CKM_ECDSA;
    default:
      return m;
  }
}

// Asks the provider on each call and keeps no copy. The return type has no room for an error, so a
// failed lookup shows up as an empty key that the caller has to check for.
crypto::PublicKey ProviderSigner::Public() const {
  auto obj = provider_.GetObject(ctx_, ref_);
  if (!obj) return {};
  return obj->PublicKey;
}

base::Result<base::Bytes> ProviderSigner::Sign(base::ByteSpan digest, crypto::Hash hash) {
  // Works on a copy, so a hash given for one call does not carry over to the next.
  SignOpts opts = signOpts_;
  // With None the configured hash stays. Otherwise the caller's hash wins: options set to
  // CKM_ECDSA_SHA256 and a SHA-384 digest end up as CKM_ECDSA with HashFunc SHA384.
  if (hash != crypto::Hash::None) opts.HashFunc = hash;
  opts.Mechanism = RawSignMechanism(opts.Mechanism);
  return provider_.Sign(ctx_, ref_, digest, opts);
}

// Builds a lookup key from issuer and serial, which together identify a certificate. The result
// holds raw DER and is not meant for display. A null certificate gives an empty string, which no
// real one can, since the separator is always added.
std::string CertIdentityKey(const X509* cert) {
  if (!cert) return "";
  std::string out = base::ToString(crypto::IssuerDER(cert));
  // The issuer bytes may contain zeros, but the decimal serial cannot, so the last zero byte
  // always marks the border and two different pairs cannot give the same key.
  out.push_back('\0');
  out += crypto::SerialDecimal(cert);
  return out;
}

}  // namespace tolvane::keyring
