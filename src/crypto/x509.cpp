/*
 * Reads certificates from DER or PEM and turns their fields into plain values and texts.
 * ParseCertificate first asks a small process-wide cache, guarded by a mutex, and adds what it
 * parses, so callers may share one X509 object and must not change it. PEM input is parsed by
 * OpenSSL directly and bypasses that cache. The accessors borrow the certificate and return copies
 * or counted references, so results outlive it. Text accessors answer a failed lookup with an
 * empty string, and many clear OpenSSL's per-thread error queue so that a stale entry is not
 * blamed on a later call.
 */
#include "crypto/x509.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "base/encoding.h"
#include "base/format.h"
#include "crypto/hash.h"

namespace tolvane::crypto {

namespace {

// The failure with its own text, recognisable as a certificate that did not read.
base::Error badCert(const base::Error& err) { return base::Error(err.Message(), {err, ErrBadCertificate}); }
base::Error badCert(std::string text) { return badCert(base::Error(std::move(text))); }

std::string commonName(const X509_NAME* name) {
  if (!name) return "";
  // Starting from -1 searches from the first entry.
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return "";
  X509_NAME_ENTRY* e = X509_NAME_get_entry(name, idx);
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) {
    ClearOpenSSLErrors();
    return "";
  }
  // Copying by length keeps a NUL byte inside the name instead of cutting the text there. OpenSSL
  // allocated the buffer, so it is freed separately.
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

base::Result<base::Time> asn1Time(const ASN1_TIME* t) {
  struct tm tm = {};
  // The null check has to come first: ASN1_TIME_to_tm takes null to mean the current time and
  // would succeed.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return base::Fail(badCert(OpenSSLError("x509: invalid time")));
  return base::FromUTC(tm);
}

}  // namespace

namespace {

// The certificates read last, by their DER. OpenSSL 3.0 sets up its key
// decoders anew for every certificate it reads, and a signing run reads the
// signer's certificate three times over (the key file, the signature, the check
// of the result); the certificate is never changed after reading, so the same
// object serves each.
class recentCerts {
 public:
  X509Ptr Find(base::ByteSpan der) {
    std::lock_guard lk(mu_);
    for (const Entry& e : entries_) {
      if (e.der.size() == der.size() && std::equal(der.begin(), der.end(), e.der.begin())) {
        // The cache keeps its reference and the caller gets another, so a later eviction cannot
        // free a certificate still in use.
        X509_up_ref(e.cert.get());
        return X509Ptr(e.cert.get());
      }
    }
    return nullptr;
  }
  void Add(base::ByteSpan der, X509* cert) {
    std::lock_guard lk(mu_);
    // Drops the entry added first, not the one used least: with A, B, C and D held, adding E
    // removes A even if A was just found.
    if (entries_.size() == kEntries) entries_.erase(entries_.begin());
    X509_up_ref(cert);
    // The bytes are copied because the span belongs to the caller, while the entry lives until it
    // is evicted.
    entries_.push_back({base::Bytes(der.begin(), der.end()), X509Ptr(cert)});
  }

 private:
  static constexpr size_t kEntries = 4;
  struct Entry {
    base::Bytes der;
    X509Ptr cert;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
};

// Never destroyed: freeing a certificate after OpenSSL's own clean-up at exit
// would reach into the freed provider.
recentCerts& recent() {
  static recentCerts* r = new recentCerts();
  return *r;
}

}  // namespace

base::Result<X509Ptr> ParseCertificate(base::ByteSpan der) {
  if (X509Ptr seen = recent().Find(der)) return seen;
  const unsigned char* p = der.data();
  // d2i_X509 moves p past what it read, which is how the check below notices trailing bytes.
  X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!c) return base::Fail(badCert(OpenSSLError("x509: parse certificate")));
  X509Ptr cert(c);
  if (p != der.data() + der.size()) return base::Fail(badCert("x509: parse certificate: trailing data"));
  // Added only after the trailing-data check, so a hit in Find, which compares the full input,
  // needs no checks of its own.
  recent().Add(der, cert.get());
  return cert;
}

base::Result<std::vector<X509Ptr>> ParseCertificatesPEM(base::ByteSpan pem) {
  BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return base::Fail(badCert(OpenSSLError("x509: read PEM")));
  std::vector<X509Ptr> out;
  while (true) {
    // Blocks of other types, such as a private key ahead of the certificate, are passed over; null
    // means no further certificate could be read.
    X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!c) break;
    out.emplace_back(c);
  }
  ClearOpenSSLErrors();  // the end of the text reads as "no start line"
  if (out.empty()) return base::Fail(badCert("x509: no certificate in PEM data"));
  return out;
}

base::Result<X509Ptr> ParseCertificateAny(base::ByteSpan data) {
  std::string_view text = base::AsText(data);
  if (text.find("-----BEGIN") != std::string_view::npos) {
    auto certs = ParseCertificatesPEM(data);
    if (!certs) return base::Fail(certs.error());
    // front() exists because ParseCertificatesPEM fails on an empty list. The remaining
    // certificates are released with the vector.
    return std::move(certs->front());
  }
  return ParseCertificate(data);
}

base::Bytes CertDER(const X509* cert) { return EncodeDER(i2d_X509, cert); }

base::Bytes IssuerDER(const X509* cert) { return EncodeDER(i2d_X509_NAME, X509_get_issuer_name(cert)); }

base::Bytes SubjectDER(const X509* cert) { return EncodeDER(i2d_X509_NAME, X509_get_subject_name(cert)); }

base::Bytes SerialContent(const X509* cert) {
  base::Bytes der = EncodeDER(i2d_ASN1_INTEGER, X509_get0_serialNumber(cert));
  // Strip the INTEGER header: tag, then a short or long length.
  if (der.size() < 2) return {};
  size_t hdr = 2;
  // In the long form the low 7 bits count the length octets that follow: 02 03 00 80 01 has a
  // 2-byte header and leaves 00 80 01, while a length starting with 81 makes the header 3 bytes.
  if (der[1] & 0x80) hdr += der[1] & 0x7F;
  if (hdr > der.size()) return {};
  return base::Bytes(der.begin() + static_cast<ptrdiff_t>(hdr), der.end());
}

std::optional<base::Bytes> SubjectKeyID(const X509* cert) {
  // The getter takes a non-const pointer because OpenSSL parses the extensions on first use and
  // caches them in the object.
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(const_cast<X509*>(cert));
  ClearOpenSSLErrors();
  if (!ski) return std::nullopt;
  const unsigned char* p = ASN1_STRING_get0_data(ski);
  return base::Bytes(p, p + ASN1_STRING_length(ski));
}

std::string SubjectCommonName(const X509* cert) { return commonName(X509_get_subject_name(cert)); }
std::string IssuerCommonName(const X509* cert) { return commonName(X509_get_issuer_name(cert)); }
std::string NameRFC2253(const X509_NAME* name) {
  if (!name) return "";
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return "";
  // Without ESC_MSB: multi-byte characters stay UTF-8 instead of \XX escapes.
  if (X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
    ClearOpenSSLErrors();
    return "";
  }
  return MemBIOText(bio.get());
}

std::string SubjectRFC2253(const X509* cert) { return NameRFC2253(X509_get_subject_name(cert)); }
std::string IssuerRFC2253(const X509* cert) { return NameRFC2253(X509_get_issuer_name(cert)); }

std::string SerialDecimal(const X509* cert) {
  BNPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  if (!bn) {
    ClearOpenSSLErrors();
    return "";
  }
  char* s = BN_bn2dec(bn.get());
  if (!s) return "";
  std::string out(s);
  OPENSSL_free(s);
  return out;
}

base::Result<base::Time> NotBefore(const X509* cert) { return asn1Time(X509_get0_notBefore(cert)); }
base::Result<base::Time> NotAfter(const X509* cert) { return asn1Time(X509_get0_notAfter(cert)); }

std::string FormatDate(base::Time t) {
  std::string s = base::FormatRFC3339(t);
  // "2050-01-01T01:00:00Z" becomes "2050-01-01".
  return s.substr(0, s.find('T'));
}

std::string NotBeforeDate(const X509* cert) {
  auto t = NotBefore(cert);
  return t ? FormatDate(*t) : "";
}

std::string NotAfterDate(const X509* cert) {
  auto t = NotAfter(cert);
  return t ? FormatDate(*t) : "";
}

PublicKey CertPublicKey(const X509* cert) {
  // Borrowed from the certificate, and null when OpenSSL cannot read the key. FromEVP takes its
  // own reference, and turns null into an empty key.
  EVP_PKEY* k = X509_get0_pubkey(cert);
  ClearOpenSSLErrors();
  return PublicKey::FromEVP(k);
}

std::string CertKeyAlgorithmOID(const X509* cert) {
  X509_PUBKEY* pk = X509_get_X509_PUBKEY(cert);
  ASN1_OBJECT* obj = nullptr;
  if (!pk || X509_PUBKEY_get0_param(&obj, nullptr, nullptr, nullptr, pk) != 1 || !obj) return "";
  char buf[128];
  // The 1 asks for dotted digits instead of a name. The return value is the full length even when
  // the text was cut, so n at or above the buffer size means truncation and is refused.
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::string KeyTypeText(const PublicKey& key) {
  EVP_PKEY* k = key.evp();
  switch (key.kind()) {
    case PublicKey::Kind::RSA:
      return base::Sprintf("RSA %d", EVP_PKEY_get_bits(k));
    case PublicKey::Kind::ECDSA: {
      char name[80] = {};
      size_t len = 0;
      if (EVP_PKEY_get_utf8_string_param(k, "group", name, sizeof name, &len) != 1) {
        ClearOpenSSLErrors();
        return "ECDSA";
      }
      // OpenSSL's group name is its short name: "prime256v1" maps to "P-256", while "secp256k1"
      // has no NIST name and is shown as it is.
      int nid = OBJ_sn2nid(name);
      const char* nist = nid != NID_undef ? EC_curve_nid2nist(nid) : nullptr;
      return base::Sprintf("ECDSA %s", nist ? nist : name);
    }
    case PublicKey::Kind::Ed25519: return "Ed25519";
    case PublicKey::Kind::Ed448: return "Ed448";
    case PublicKey::Kind::MLDSA: return "ML-DSA";
    case PublicKey::Kind::SLHDSA: return "SLH-DSA";
    case PublicKey::Kind::ECExtra: return base::Sprintf("ECDSA %s", key.ParamSet());
    case PublicKey::Kind::None: break;
  }
  return "0";
}

std::string CertKeyType(const X509* cert) {
  PublicKey k = CertPublicKey(cert);
  // The OID is needed only when CertPublicKey is empty, either because OpenSSL could not read the
  // key or because FromEVP does not take its kind, as with DSA.
  if (!k.empty()) return KeyTypeText(k);
  std::string oid = CertKeyAlgorithmOID(cert);
  // The NIST arcs 2.16.840.1.101.3.4.3.17..19 are ML-DSA, 20..31 SLH-DSA.
  static constexpr std::string_view kSigArc = "2.16.840.1.101.3.4.3.";
  if (oid.starts_with(kSigArc)) {
    int n = std::atoi(oid.c_str() + kSigArc.size());
    if (n >= 17 && n <= 19) return "ML-DSA";
    if (n >= 20 && n <= 31) return "SLH-DSA";
  }
  if (oid == "1.2.840.10040.4.1") return "DSA";
  // Reached by an EC key that OpenSSL could not load, for example on a curve it lacks, so no curve
  // name can be given.
  if (oid == "1.2.840.10045.2.1") return "ECDSA";
  return "0";
}

std::string Fingerprint(base::ByteSpan der) {
  auto d = Digest(Hash::SHA256, der);
  // A failed digest gives an empty text, so two empty fingerprints do not mean equal certificates.
  return d ? base::HexEncode(*d) : "";
}

std::string CertFingerprint(const X509* cert) { return Fingerprint(CertDER(cert)); }

}  // namespace tolvane::crypto
