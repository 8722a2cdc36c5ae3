/*
 * Makes fresh key pairs through OpenSSL's one-call key generator and assembles X.509 certificates
 * field by field. A key from GenerateKey can be wrapped by GenerateSigner or handed to MakeCert,
 * which both certifies it and signs with it, so MakeCert needs the private half.
 */
#include "support/testkeys.h"

#include <string>

#include <openssl/x509v3.h>

#include "crypto/memsigner.h"

namespace tolvane::testing {

crypto::PKeyPtr GenerateKey(std::string_view kind) {
  // The variadic RSA length is read as size_t, so a plain int here could be misread.
  if (kind == "RSA") return crypto::PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  std::string curve;
  if (kind.starts_with("EC:")) {
    curve = kind.substr(3);
  } else if (kind.starts_with("P-")) {
    curve = kind;
  }
  // "EC:secp256k1" arrives here as "secp256k1", while "P-256" arrives whole.
  if (!curve.empty()) return crypto::PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.c_str()));
  return crypto::PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, std::string(kind).c_str()));
}

std::unique_ptr<crypto::DigestSigner> GenerateSigner(std::string_view kind) {
  return crypto::NewMemorySigner(GenerateKey(kind));
}

crypto::X509Ptr MakeCert(EVP_PKEY* key, const CertOptions& opts) {
  auto addEntry = [](X509_NAME* name, const char* field, std::string_view v) {
    std::string s(v);
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(s.c_str()), -1,
                               -1, 0);
  };
  crypto::X509Ptr c(X509_new());
  // X.509 versions count from zero: 2 means v3, which extensions require.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), opts.Serial);
  X509_NAME* subj = X509_get_subject_name(c.get());
  if (!opts.Organization.empty()) addEntry(subj, "O", opts.Organization);
  addEntry(subj, "CN", opts.CommonName);
  addEntry(X509_get_issuer_name(c.get()), "CN", opts.IssuerCommonName);
  ASN1_TIME_set(X509_getm_notBefore(c.get()), static_cast<time_t>(opts.NotBefore));
  ASN1_TIME_set(X509_getm_notAfter(c.get()), static_cast<time_t>(opts.NotAfter));
  X509_set_pubkey(c.get(), key);
  if (opts.SubjectKeyID) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, c.get(), c.get(), nullptr, nullptr, 0);
    using ExtPtr = std::unique_ptr<X509_EXTENSION, crypto::Deleter<X509_EXTENSION_free>>;
    // "hash" digests the public key found through ctx, so X509_set_pubkey must run first.
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_key_identifier, "hash"));
    X509_add_ext(c.get(), ext.get(), -1);
  }
  int id = EVP_PKEY_get_base_id(key);
  // Signing comes last because the signature covers every field above. Ed25519 and Ed448 fail if
  // given a digest.
  X509_sign(c.get(), key, id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448 ? nullptr : EVP_sha256());
  return c;
}

}  // namespace tolvane::testing
