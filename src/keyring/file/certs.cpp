// Certificates for keys, built with the DER toolkit so that every key kind with
// an X.509 form (ML-DSA included, which OpenSSL 3.0 cannot sign) gets the same
// layout. SLH-DSA keys and keys on the non-standard curves get none on purpose.
#include <openssl/x509v3.h>

#include "base/format.h"
#include "crypto/der/der.h"
#include "crypto/x509.h"
#include "keyring/file/keyfiles.h"
#include "xverify/xverify.h"

namespace tolvane::keyring::file {

namespace der = crypto::der;

namespace {

inline constexpr der::OID kEmailProtection{1, 3, 6, 1, 5, 5, 7, 3, 4};

// Whether the text fits the ASN.1 PrintableString alphabet, which lacks characters such as `@`,
// `_` and `*`: "Build (CI)" fits, "a@b" does not and is written as UTF8String. An empty text fits.
bool printable(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view(" '()+,-./:=?").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Writes each attribute as a set of its own, organization before common name. An empty
// organization is left out, the common name is written in any case.
void writeName(der::Builder& b, const CertTemplate& t) {
  b.Sequence([&](der::Builder& name) {
    auto rdn = [&](const der::OID& oid, const std::string& v) {
      name.Set([&](der::Builder& set) {
        set.Sequence([&](der::Builder& atv) {
          atv.OIDValue(oid).String(printable(v) ? der::kPrintableString : der::kUTF8String, v);
        });
      });
    };
    if (!t.Organization.empty()) rdn(der::oid::OrganizationName, t.Organization);
    rdn(der::oid::CommonName, t.CommonName);
  });
}

// KeyUsage bits, most significant first: digitalSignature(0) keyEncipherment(2)
// keyCertSign(5) cRLSign(6).
void writeKeyUsage(der::Builder& b, uint8_t bits) {
  // DER wants the trailing zero bits of a named bit list declared as unused. 0x80 gives 7, 0xA0
  // gives 5 and 0x06 gives 1.
  uint8_t unused = 0;
  while (unused < 7 && !(bits & (1u << unused))) ++unused;
  der::Builder v;
  v.BitString(base::ByteSpan(&bits, 1), unused);
  b.Sequence([&](der::Builder& ext) { ext.OIDValue(der::oid::KeyUsage).Boolean(true).OctetString(v.bytes()); });
}

}  // namespace

base::Bytes certDER(const X509* cert) { return crypto::CertDER(cert); }

base::Result<CertificatePtr> parseCertificate(base::ByteSpan der) {
  // Through the shared reader, which keeps the certificates read last: a
  // signing run reads the signer's certificate again for the signature and for
  // the check of its result. Bytes it refuses are read here for the error.
  if (auto shared = crypto::ParseCertificate(der)) return CertificatePtr(shared->release(), X509_free);
  // Drops errors left by the shared reader, so that the one reported comes from the parse below.
  crypto::ClearOpenSSLErrors();
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return base::Fail(crypto::OpenSSLError("parse certificate"));
  CertificatePtr cert(x, X509_free);
  // d2i_X509 moves `p` past what it consumed, so bytes after the certificate show as a difference
  // here.
  if (p != der.data() + der.size()) return base::Errorf("parse certificate: trailing data");
  return cert;
}

// Gives an empty key for a null certificate or one the reader refuses, so callers must not take an
// empty result for a match.
crypto::PublicKey certPublicKey(const X509* cert) {
  if (!cert) return {};
  auto parsed = xverify::ParseCertificate(certDER(cert));
  if (!parsed) return {};
  return parsed->PublicKey;
}

// Builds the part to be signed, signs it with issuerKey and wraps both into the certificate. With
// an issuerCert, issuerKey has to be the key that certificate is for. A null issuerCert means
// self-signed: the issuer is then the template's own name and there is no authority key
// identifier.
base::Result<base::Bytes> createCertificate(const CertTemplate& t, const crypto::PublicKey& subjectKey,
                                            const PrivateKey& issuerKey, const X509* issuerCert) {
  // No certificate for these even where a library could write one: verifiers
  // elsewhere in the system cannot check such certificates.
  if (subjectKey.kind() == crypto::PublicKey::Kind::SLHDSA) {
    return base::Errorf("%w: no certificate for SLH-DSA keys", ErrUnsupported);
  }
  if (isNonStdECKey(subjectKey)) {
    return base::Errorf("%w: no certificate for keys on the curve %s", ErrUnsupported,
                        detectKeyParamFromPublic(subjectKey));
  }
  if (issuerKey.kind == PrivateKey::Kind::SLHDSA ||
      (issuerKey.kind == PrivateKey::Kind::ECDSA && isNonStdECKey(extractPublicKey(issuerKey)))) {
    return base::Errorf("%w: no certificate signed by %s keys", ErrUnsupported, detectKeyParam(issuerKey));
  }
  auto spki = xverify::MarshalPKIXPublicKey(subjectKey);
  if (!spki) return base::Fail(spki.error());
  // The same encoded algorithm goes inside the signed part and beside the signature; X.509
  // requires the two to be identical.
  auto sigAlg = certSignatureAlgorithm(issuerKey);
  if (!sigAlg) return base::Fail(sigAlg.error());

  base::Bytes issuerName;
  base::Bytes authorityKeyID;
  if (issuerCert) {
    // The issuer's subject is copied as encoded, because chain building compares names and a
    // rewritten one could differ in its string types.
    issuerName = crypto::SubjectDER(issuerCert);
    if (issuerName.empty()) return base::Fail(crypto::OpenSSLError("issuer name"));
    // An issuer without a subject key identifier leaves authorityKeyID empty, and the extension is
    // then omitted.
    if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(const_cast<X509*>(issuerCert))) {
      authorityKeyID.assign(ski->data, ski->data + ski->length);
    }
  }

  // With bit 0 as the highest, 0x80 is digitalSignature and 0x20 keyEncipherment, so both together
  // give 0xA0. A CA gets 0x06, keyCertSign and cRLSign, in place of these and not in addition.
  uint8_t usage = 0x80;
  if (t.KeyEncipherment) usage |= 0x20;
  if (t.IsCA) usage = 0x06;

  der::Builder tbs;
  tbs.Sequence([&](der::Builder& s) {
    // The version counts from zero: 2 means v3, the version that allows extensions.
    s.Explicit(0, [](der::Builder& v) { v.Integer(2); });
    s.UnsignedInteger(t.Serial);
    s.Raw(*sigAlg);
    if (issuerCert) {
      s.Raw(issuerName);
    } else {
      writeName(s, t);
    }
    s.Sequence([&](der::Builder& v) { v.Time(t.NotBefore).Time(t.NotAfter); });
    writeName(s, t);
    s.Raw(*spki);
    s.Explicit(3, [&](der::Builder& e) {
      e.Sequence([&](der::Builder& exts) {
        writeKeyUsage(exts, usage);
        // Only end-entity certificates are limited to purposes; a CA gets a critical
        // BasicConstraints instead, without a path length.
        if (!t.IsCA) {
          der::Builder eku;
          eku.Sequence([&](der::Builder& l) {
            l.OIDValue(der::oid::CodeSigning);
            if (!t.CodeSigningOnly) l.OIDValue(kEmailProtection);
          });
          exts.Sequence([&](der::Builder& ext) { ext.OIDValue(der::oid::ExtKeyUsage).OctetString(eku.bytes()); });
        }
        if (t.IsCA) {
          der::Builder bc;
          bc.Sequence([](der::Builder& v) { v.Boolean(true); });
          exts.Sequence(
              [&](der::Builder& ext) { ext.OIDValue(der::oid::BasicConstraints).Boolean(true).OctetString(bc.bytes()); });
        }
        if (t.SubjectKeyID) {
          // The SHA-1 of the whole SubjectPublicKeyInfo.
          auto id = crypto::Digest(crypto::Hash::SHA1, *spki);
          if (id) {
            der::Builder v;
            v.OctetString(*id);
            exts.Sequence(
                [&](der::Builder& ext) { ext.OIDValue(der::oid::SubjectKeyIdentifier).OctetString(v.bytes()); });
          }
        }
        if (!authorityKeyID.empty()) {
          der::Builder v;
          v.Sequence([&](der::Builder& a) { a.ImplicitPrimitive(0, authorityKeyID); });
          exts.Sequence(
              [&](der::Builder& ext) { ext.OIDValue(der::oid::AuthorityKeyIdentifier).OctetString(v.bytes()); });
        }
      });
    });
  });
  // The signature covers exactly these bytes, so they are put into the certificate unchanged and
  // not encoded again.
  auto tbsDER = std::move(tbs).Finish();
  if (!tbsDER) return base::Fail(tbsDER.error());
  auto sig = signMessage(issuerKey, *tbsDER);
  if (!sig) return base::Fail(sig.error());

  der::Builder cert;
  cert.Sequence([&](der::Builder& c) { c.Raw(*tbsDER).Raw(*sigAlg).BitString(*sig); });
  return std::move(cert).Finish();
}

// Makes a certificate whose subject and issuer are the same key, with a random 16-byte serial
// number. It is valid from now for 87600 hours, which is 3650 days, and is marked for code signing
// only. The result is parsed back from its own DER.
base::Result<CertificatePtr> selfSignedCert(const PrivateKey& key) {
  CertTemplate t;
  t.Serial.resize(16);
  if (auto st = crypto::RandomBytes(t.Serial); !st) return base::Fail(st.error());
  t.CommonName = "tolvane ephemeral";
  t.NotBefore = base::Now();
  t.NotAfter = t.NotBefore + std::chrono::hours(87600);
  t.CodeSigningOnly = true;
  auto der = createCertificate(t, extractPublicKey(key), key, nullptr);
  if (!der) return base::Fail(der.error());
  return parseCertificate(*der);
}

}  // namespace tolvane::keyring::file
