// X.509 helpers shared by the trust store and the HTTPS client: fingerprints,
// subject names for people, PEM reading and writing, and certificate pools
// (the system's roots plus certificates added to them).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/ossl.h"
#include "crypto/x509.h"

namespace tolvane::config {

// SHA-256 of the certificate's DER as 64 lower-case hexadecimal digits.
inline std::string CertFingerprint(X509* cert) { return crypto::CertFingerprint(cert); }
// The same digest as 32 upper-case pairs joined by ":".
std::string CertFingerprintFormatted(X509* cert);

// Subject and issuer in their RFC 2253 text form.
inline std::string CertSubject(X509* cert) { return crypto::SubjectRFC2253(cert); }
inline std::string CertIssuer(X509* cert) { return crypto::IssuerRFC2253(cert); }

// One DER certificate; errors read "parse certificate: ...".
base::Result<crypto::X509Ptr> ParseCertDER(base::ByteSpan der);
// Every PEM block of type exactly "CERTIFICATE" that parses, in order; other
// blocks are skipped.
std::vector<crypto::X509Ptr> ParseCertsPEM(base::ByteSpan pem);
// One "CERTIFICATE" block (base64 in lines of 64 characters).
std::string EncodeCertPEM(X509* cert);
// True when both hold the same DER bytes.
bool SameCert(X509* a, X509* b);
crypto::X509Ptr CloneCert(X509* cert);

// An immutable set of trust anchors: optionally the system's roots, plus
// certificates added to them. Extending a pool makes a new one, so a pool can
// be shared between threads without a lock.
class CertPool {
 public:
  // The system's roots (OpenSSL's default paths, which honour SSL_CERT_FILE and
  // SSL_CERT_DIR); an empty pool when they cannot be loaded.
  static std::shared_ptr<const CertPool> System();
  static std::shared_ptr<const CertPool> Empty();

  // A copy of this pool with `cert` added.
  std::shared_ptr<const CertPool> With(X509* cert) const;
  std::shared_ptr<const CertPool> With(const std::vector<crypto::X509Ptr>& certs) const;

  bool HasSystemRoots() const { return system_; }
  const std::vector<crypto::X509Ptr>& Added() const { return certs_; }

  // A store for verification, built once per pool and shared (X509_STORE is
  // reference counted and safe for concurrent verifications).
  base::Result<crypto::X509StorePtr> Store() const;

  CertPool(bool system, std::vector<crypto::X509Ptr> certs) : system_(system), certs_(std::move(certs)) {}

 private:
  bool system_ = false;
  std::vector<crypto::X509Ptr> certs_;
  mutable std::once_flag once_;
  mutable crypto::X509StorePtr store_;
  mutable std::string storeErr_;
};

using CertPoolPtr = std::shared_ptr<const CertPool>;

}  // namespace tolvane::config
