// Certificate chains for tests against TLS and time-stamp peers: a key and a
// certificate issued by a test root, with the extensions those peers check
// (basic constraints, key usage, key identifiers, extended key usage, names).
#pragma once

#include <string>
#include <vector>

#include "crypto/ossl.h"

namespace tolvane::testing {

struct KeyCert {
  crypto::PKeyPtr key;
  crypto::X509Ptr cert;
};

struct IssueOptions {
  std::string cn{};
  std::vector<std::string> sans{};  // "DNS:name", "IP:1.2.3.4"
  long notBeforeSecs = -3600;       // from now
  long notAfterSecs = 86400;
  bool ca = false;
  std::string eku{};             // "serverAuth", "critical,timeStamping" or ""
  std::string keyKind = "P-256";  // as GenerateKey names it
};

// A fresh key and its certificate, signed by `issuer` (self-signed when null).
KeyCert IssueCert(const IssueOptions& o, const KeyCert* issuer = nullptr);

std::string CertPEM(X509* cert);
// The key unencrypted: for peers started by the test only.
std::string KeyPEM(EVP_PKEY* key);

}  // namespace tolvane::testing
