// signing/cms/test_util.h
//
// Keys and certificates for the package's tests.
#pragma once

#include <memory>
#include <string_view>

#include <openssl/x509v3.h>

#include "base/encoding.h"
#include "crypto/memsigner.h"
#include "crypto/selfsigned.h"
#include "crypto/x509.h"

namespace tolvane::signing::cms::testutil {

inline crypto::PKeyPtr genKey(std::string_view spec) {
  if (spec == "RSA") return crypto::PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  if (spec.starts_with("P-")) {
    return crypto::PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", std::string(spec).c_str()));
  }
  return crypto::PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, std::string(spec).c_str()));
}

// A signer and its certificate. With `ski` the certificate is made by OpenSSL
// and carries a subject key identifier; otherwise it is our throw-away form
// (which has none).
struct Identity {
  std::unique_ptr<crypto::DigestSigner> signer;
  crypto::X509Ptr cert;
};

inline Identity makeIdentity(std::string_view spec, bool ski = false, std::string_view cn = "cms test") {
  Identity id;
  crypto::PKeyPtr key = genKey(spec);
  if (ski) {
    crypto::X509Ptr c(X509_new());
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), 4242);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(c.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(std::string(cn).c_str()), -1, -1, 0);
    X509_NAME_add_entry_by_txt(X509_get_issuer_name(c.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("cms test CA"), -1, -1, 0);
    ASN1_TIME_set(X509_getm_notBefore(c.get()), 1700000000);
    ASN1_TIME_set(X509_getm_notAfter(c.get()), 1900000000);
    X509_set_pubkey(c.get(), key.get());
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, c.get(), c.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_key_identifier, "hash");
    X509_add_ext(c.get(), ext, -1);
    X509_EXTENSION_free(ext);
    int id_ = EVP_PKEY_get_base_id(key.get());
    X509_sign(c.get(), key.get(), id_ == EVP_PKEY_ED25519 || id_ == EVP_PKEY_ED448 ? nullptr : EVP_sha256());
    id.cert = std::move(c);
    id.signer = crypto::NewMemorySigner(std::move(key));
    return id;
  }
  id.signer = crypto::NewMemorySigner(std::move(key));
  auto der = crypto::SelfSignedCert(*id.signer, cn);
  if (der) {
    auto c = crypto::ParseCertificate(*der);
    if (c) id.cert = std::move(*c);
  }
  return id;
}

inline std::string hex(base::ByteSpan b) { return base::HexEncode(b); }
inline base::Bytes unhex(std::string_view s) { return base::HexDecode(s).value_or(base::Bytes{}); }

// Finds `needle` in `hay`, or npos.
inline size_t find(base::ByteSpan hay, base::ByteSpan needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  return it == hay.end() ? std::string::npos : static_cast<size_t>(it - hay.begin());
}

}  // namespace tolvane::signing::cms::testutil
