// X.509 certificates through OpenSSL: parsing DER and PEM, and the identity texts
// that verify results show (names, decimal serial, dates, key type, fingerprint).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "crypto/ossl.h"
#include "crypto/pubkey.h"

namespace tolvane::crypto {

// In the chain of every failure to read a certificate here (DER or PEM): a
// local parse error, never a network one, whatever its "x509:" text suggests.
inline const base::Error ErrBadCertificate("x509: certificate could not be read");

// One DER certificate; bytes after it are refused.
base::Result<X509Ptr> ParseCertificate(base::ByteSpan der);
// Every CERTIFICATE block of a PEM text, in order; none is an error.
base::Result<std::vector<X509Ptr>> ParseCertificatesPEM(base::ByteSpan pem);
// A PEM text or a DER certificate; PEM gives its first certificate.
base::Result<X509Ptr> ParseCertificateAny(base::ByteSpan data);

// DER of the certificate, of its issuer and subject Names (as encoded in it).
base::Bytes CertDER(const X509* cert);
base::Bytes IssuerDER(const X509* cert);
base::Bytes SubjectDER(const X509* cert);
// The serial number's INTEGER content octets (two's complement, as encoded).
base::Bytes SerialContent(const X509* cert);
// The subject key identifier extension's key bytes, or nothing without one.
std::optional<base::Bytes> SubjectKeyID(const X509* cert);

// The first common name of the subject or issuer; "" when there is none.
std::string SubjectCommonName(const X509* cert);
std::string IssuerCommonName(const X509* cert);
// RFC 2253 texts ("CN=Test,O=Example").
std::string NameRFC2253(const X509_NAME* name);
std::string SubjectRFC2253(const X509* cert);
std::string IssuerRFC2253(const X509* cert);
// The serial number in decimal ("-5" for a negative one).
std::string SerialDecimal(const X509* cert);

// Validity in UTC, and as "YYYY-MM-DD".
base::Result<base::Time> NotBefore(const X509* cert);
base::Result<base::Time> NotAfter(const X509* cert);
std::string FormatDate(base::Time t);
std::string NotBeforeDate(const X509* cert);
std::string NotAfterDate(const X509* cert);

// The certificate's public key as far as OpenSSL reads it (RSA, EC, Ed25519,
// Ed448); empty for other kinds.
PublicKey CertPublicKey(const X509* cert);
// The subject public key algorithm OID of the certificate, dotted.
std::string CertKeyAlgorithmOID(const X509* cert);

// "RSA 2048", "ECDSA P-256" (the NIST name, else the curve's short name such as
// "secp256k1" or "brainpoolP256r1"), "Ed25519", "Ed448"; for keys OpenSSL does not
// read, the algorithm's name ("ML-DSA", "SLH-DSA", "DSA"), or "0" when unknown.
std::string KeyTypeText(const PublicKey& key);
std::string CertKeyType(const X509* cert);

// Lower-case hex SHA-256 of the DER, 64 digits.
std::string Fingerprint(base::ByteSpan der);
std::string CertFingerprint(const X509* cert);

}  // namespace tolvane::crypto
