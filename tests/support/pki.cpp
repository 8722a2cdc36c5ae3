/*
 * Builds X.509 certificates with OpenSSL, each over a newly generated key, and turns certificates
 * and keys into PEM text. Issuing fills in the fields, adds the extensions through one helper,
 * then signs. A returned pair can be passed back as issuer to build a chain.
 */
#include "support/pki.h"

#include <atomic>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "support/testkeys.h"

namespace tolvane::testing {

namespace {

using ExtPtr = std::unique_ptr<X509_EXTENSION, crypto::Deleter<X509_EXTENSION_free>>;

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (ext) X509_add_ext(cert, ext.get(), -1);
}

}  // namespace

KeyCert IssueCert(const IssueOptions& o, const KeyCert* issuer) {
  // Atomic, so certificates issued from several threads of one process still get distinct serials:
  // 1000, 1001 and so on.
  static std::atomic<long> serial{1000};
  KeyCert kc;
  kc.key = GenerateKey(o.keyKind);
  kc.cert.reset(X509_new());
  X509* c = kc.cert.get();
  // The encoded version counts from zero: 2 means v3, which extensions need.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  X509_gmtime_adj(X509_getm_notBefore(c), o.notBeforeSecs);
  X509_gmtime_adj(X509_getm_notAfter(c), o.notAfterSecs);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(o.cn.c_str()), -1, -1, 0);
  // Without an issuer the certificate names itself as issuer.
  X509* issuerCert = issuer ? issuer->cert.get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(issuerCert));
  X509_set_pubkey(c, kc.key.get());
  addExt(c, issuerCert, NID_basic_constraints, o.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  addExt(c, issuerCert, NID_key_usage, o.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  // "hash" digests the certificate's public key, so the key must be set before this.
  addExt(c, issuerCert, NID_subject_key_identifier, "hash");
  if (issuer) addExt(c, issuerCert, NID_authority_key_identifier, "keyid:always");
  if (!o.eku.empty()) addExt(c, issuerCert, NID_ext_key_usage, o.eku);
  if (!o.sans.empty()) {
    std::string s;
    for (const auto& n : o.sans) s += (s.empty() ? "" : ",") + n;
    addExt(c, issuerCert, NID_subject_alt_name, s);
  }
  // Signing comes last because the signature covers every field and extension set above.
  X509_sign(c, issuer ? issuer->key.get() : kc.key.get(), EVP_sha256());
  return kc;
}

std::string CertPEM(X509* cert) {
  crypto::BIOPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), cert);
  return crypto::MemBIOText(b.get());
}

std::string KeyPEM(EVP_PKEY* key) {
  crypto::BIOPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return crypto::MemBIOText(b.get());
}

}  // namespace tolvane::testing
