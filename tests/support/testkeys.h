// Throw-away keys, signers and certificates for tests, made with OpenSSL's own
// API so that our encoders are judged against output we did not write.
#pragma once

#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "crypto/ossl.h"
#include "crypto/pubkey.h"

namespace tolvane::testing {

// A fresh key: "RSA" (2048 bits), "P-256"/"P-384"/"P-521", "EC:<curve>" for any
// curve OpenSSL names, or an OpenSSL key type such as "ED25519", "ED448" or
// "X25519". Null when OpenSSL cannot make it.
crypto::PKeyPtr GenerateKey(std::string_view kind);

// GenerateKey's key as an in-memory signer (null for kinds that cannot sign).
std::unique_ptr<crypto::DigestSigner> GenerateSigner(std::string_view kind);

// What MakeCert puts into a certificate. Version 3, self-issued by `key`.
struct CertOptions {
  long Serial = 1;
  std::string_view Organization = {};  // subject O, left out when empty
  std::string_view CommonName = "Test Signer";
  std::string_view IssuerCommonName = "Test CA";
  int64_t NotBefore = 1700000000;  // Unix seconds
  int64_t NotAfter = 1800000000;
  bool SubjectKeyID = false;  // the "hash" form of the extension
};

// A certificate for `key`, signed by it (SHA-256, or pure for Ed25519/Ed448).
crypto::X509Ptr MakeCert(EVP_PKEY* key, const CertOptions& opts = {});

}  // namespace tolvane::testing
