/*
 * Turns a key callback's answer into the key and certificates a signature is built from, and later
 * turns a finished signature's certificates and time-stamps into text for the verify result. While
 * signing, TracedSign times the whole run, and TakeSigningKey falls back on GenerateEphemeralCert
 * when the callback gives a key without certificates. While verifying, the describing, time-stamp
 * and note helpers work on certificates or raw CMS bytes and return no errors: what cannot be read
 * or verified becomes an empty string or a note beside the verdict. Nothing is kept between calls
 * except OpenSSL's error queue, which CertificateNotes clears after its own probing.
 */
#include "signing/signercommon.h"

#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include <optional>

#include "base/format.h"
#include "crypto/selfsigned.h"
#include "crypto/x509.h"
#include "signing/cms/cms.h"
#include "signing/spc/spc.h"
#include "signing/timestamp/timestamp.h"
#include "trace/trace.h"

namespace tolvane::signing {

namespace {

// OPENSSL_free is a macro, so it cannot be a template argument itself; this function gives the
// Deleter something to name.
void freeOpenSSLString(char* p) { OPENSSL_free(p); }

// The decimal text of a serial's two's-complement content octets.
std::string serialDecimal(base::ByteSpan content) {
  if (content.empty()) return "";
  // The top bit of the first octet is the sign in DER, which is why a positive serial such as 128
  // is encoded as 00 80 and a lone 80 means -128.
  bool negative = (content[0] & 0x80) != 0;
  base::Bytes mag(content.begin(), content.end());
  if (negative) {
    // Two's complement back to the magnitude.
    for (auto& b : mag) b = static_cast<uint8_t>(~b);
    // Adds one from the last octet, carrying on only while an octet wraps to zero. FF 00 inverts
    // to 00 FF; the last octet wraps, the first becomes 01, and the magnitude 01 00 gives -256.
    for (size_t i = mag.size(); i-- > 0;) {
      if (++mag[i] != 0) break;
    }
  }
  crypto::BNPtr bn(BN_bin2bn(mag.data(), static_cast<int>(mag.size()), nullptr));
  if (!bn) return "";
  BN_set_negative(bn.get(), negative ? 1 : 0);
  std::unique_ptr<char, crypto::Deleter<freeOpenSSLString>> dec(BN_bn2dec(bn.get()));
  return dec ? std::string(dec.get()) : std::string();
}

}  // namespace

base::Result<crypto::X509Ptr> GenerateEphemeralCert(crypto::DigestSigner& key, const SignerConventions& c) {
  crypto::SelfSignedOptions o;
  o.Serial = {1};
  o.NotBefore = base::Now();
  o.Lifetime = c.EphemeralLifetime;
  o.KeyUsageCritical = c.EphemeralKeyUsageCritical;
  auto der = crypto::SelfSignedCert(key, c.EphemeralCommonName, o);
  if (!der) return base::Fail(der.error());
  // The fresh DER goes through the same parser as the callback's certificates, so callers hold an
  // X509 of the same kind either way.
  return crypto::ParseCertificate(*der);
}

base::Result<SigningIdentity> TakeSigningKey(const base::Context& ctx, const KeyFunc& keyFunc,
                                             const SignerConventions& c) {
  const std::string format(c.Format);
  auto got = keyFunc(ctx);
  if (!got) return base::Errorf("%s: get signing key: %w", format, got.error());
  if (!got->Key) return base::Errorf("%s: key does not implement DigestSigner", format);

  SigningIdentity id;
  id.Key = got->Key;
  if (c.UseCertificates) {
    // The index decides the role: entry 0 is the signer's certificate and the rest are chain. With
    // {own, bad, ca} and StrictChain off, Cert is own and Chain holds just ca, so positions in
    // Chain need not match those in Certs.
    for (size_t i = 0; i < got->Certs.size(); ++i) {
      auto cert = crypto::ParseCertificate(got->Certs[i]);
      if (!cert) {
        if (i == 0 || c.StrictChain) return base::Errorf("%s: parse cert %d: %w", format, i, cert.error());
        continue;
      }
      if (i == 0) {
        id.Cert = std::move(*cert);
      } else {
        id.Chain.push_back(std::move(*cert));
      }
    }
  }
  // Reached without a certificate only when the callback's list was empty, since an unreadable
  // entry 0 has already returned above.
  if (!id.Cert && c.UseCertificates) {
    auto eph = GenerateEphemeralCert(*id.Key, c);
    if (eph) {
      id.Cert = std::move(*eph);
      id.Ephemeral = true;
      // The notice is optional: the context may carry none, or one with no function set. It is
      // told at once, before anything has been signed with the certificate.
      if (const auto* n = ctx.Value<ThrowAwayCertificateNotice>(); n != nullptr && n->Made) {
        n->Made(crypto::CertDER(id.Cert.get()));
      }
    } else if (c.EphemeralFailureFails) {
      return base::Errorf("%s: generate ephemeral cert: %w", format, eph.error());
    }
  }
  return id;
}

std::string CertKeyTypeText(const X509* cert) { return crypto::CertKeyType(cert); }

void DescribeSigner(VerifyResult& r, const X509* cert, const SignerConventions& c) {
  r.Signer = crypto::SubjectCommonName(cert);
  r.SignerIssuer = crypto::IssuerCommonName(cert);
  r.SignerFingerprint = crypto::CertFingerprint(cert);
  r.SignerSerial = crypto::SerialDecimal(cert);
  r.SignerNotBefore = c.DescribeDates ? crypto::NotBeforeDate(cert) : "";
  r.SignerNotAfter = c.DescribeDates ? crypto::NotAfterDate(cert) : "";
  r.SignerKeyType = CertKeyTypeText(cert);
  r.SignerPublicKey = crypto::CertPublicKey(cert);
}

void DescribeSigner(VerifyResult& r, const keyring::xverify::Certificate& cert, const SignerConventions& c) {
  if (auto platform = crypto::ParseCertificate(cert.Raw)) {
    DescribeSigner(r, platform->get(), c);
    // The tolerant reader knows key kinds the platform one does not.
    r.SignerPublicKey = cert.PublicKey;
    return;
  }
  r.Signer = cert.Subject.CommonName;
  r.SignerIssuer = cert.Issuer.CommonName;
  r.SignerFingerprint = crypto::Fingerprint(cert.Raw);
  // This reader gives the serial as raw content octets, so the sign and decimal text are worked
  // out here instead of by the X509 helper.
  r.SignerSerial = serialDecimal(cert.SerialNumber);
  r.SignerNotBefore = c.DescribeDates ? crypto::FormatDate(cert.NotBefore) : "";
  r.SignerNotAfter = c.DescribeDates ? crypto::FormatDate(cert.NotAfter) : "";
  r.SignerKeyType = crypto::KeyTypeText(cert.PublicKey);
  r.SignerPublicKey = cert.PublicKey;
}

std::string VerifiedTimestampText(base::ByteSpan cmsDER) {
  cms::ExtractedTimestamp ts = cms::ExtractTimestamp(cmsDER);
  if (!ts.Found) return "";
  auto when = timestamp::VerifyToken(ts.Token, ts.Signature);
  // A token that fails to verify looks the same to the caller as no token; TimestampNote is what
  // tells the two apart.
  if (!when) return "";
  return base::FormatRFC3339(*when);
}

std::optional<std::string> TimestampNote(base::ByteSpan cmsDER) {
  cms::ExtractedTimestamp ts = cms::ExtractTimestamp(cmsDER);
  if (!ts.Found) return std::nullopt;
  auto when = timestamp::VerifyToken(ts.Token, ts.Signature);
  // Complements VerifiedTimestampText: for the same bytes a token that is found yields either a
  // time there or a note here, not both.
  if (when) return std::nullopt;
  return "the time-stamp token does not verify, so no signing time is shown: " + when.error().Message();
}

std::string VerifiedAuthenticodeTimestampText(base::ByteSpan cmsDER) {
  // The second place is searched when the first has no token and also when its token does not
  // verify, so a good Authenticode token still gives a time.
  if (std::string t = VerifiedTimestampText(cmsDER); !t.empty()) return t;
  spc::AuthenticodeTimestamp at = spc::FindAuthenticodeTimestamp(cmsDER);
  if (!at.Found) return "";
  auto when = timestamp::VerifyToken(at.Token, at.Signature);
  return when ? base::FormatRFC3339(*when) : "";
}

std::vector<std::string> CertificateNotes(base::ByteSpan cmsDER, base::ByteSpan signerDER,
                                         std::optional<base::Time> signedAt, bool codeSigning) {
  std::vector<std::string> out;
  auto parsed = crypto::ParseCertificate(signerDER);
  crypto::ClearOpenSSLErrors();
  if (!parsed) {
    // Only the tolerant reader takes it: X.509 readers refuse the names it shows.
    out.push_back("names unverified: the signer certificate is malformed (" + parsed.error().Message() + ")");
    return out;
  }
  X509* cert = parsed->get();
  std::vector<crypto::X509Ptr> carried = cms::ParseSignerCerts(cmsDER);

  // Its own signature, under the issuer it names when that is carried, else
  // under its own key when it names itself; then the same of each carried
  // intermediate up the chain, as far as the carried certificates go.
  X509* cur = cert;
  // Climbs one certificate per round. The bound of eight ends the walk even when carried
  // certificates name each other in a circle.
  for (int depth = 0; depth < 8; ++depth) {
    const std::string who =
        depth == 0 ? std::string("the signer certificate") : "the issuer certificate (" + crypto::SubjectCommonName(cur) + ")";
    const bool selfNamed = X509_NAME_cmp(X509_get_issuer_name(cur), X509_get_subject_name(cur)) == 0;
    // A carried root is the reader's own trust anchor's stand-in: readers check
    // the copy in their store, never its self-signature.
    if (selfNamed && depth > 0) break;
    X509* issuer = nullptr;
    if (!selfNamed) {
      // Several carried certificates may share the issuer's name, for example a CA before and
      // after a key change. The first whose key verifies wins; if none does, the last one with
      // that name stays as issuer, so that the failure below has a certificate to name.
      for (const crypto::X509Ptr& c : carried) {
        if (c.get() == cur || X509_NAME_cmp(X509_get_issuer_name(cur), X509_get_subject_name(c.get())) != 0) continue;
        issuer = c.get();
        EVP_PKEY* k = X509_get0_pubkey(c.get());
        if (k && X509_verify(cur, k) == 1) break;
      }
    }
    X509* by = selfNamed ? cur : issuer;
    EVP_PKEY* key = by ? X509_get0_pubkey(by) : nullptr;
    // An issuer not carried is the reader's to find in its trust store.
    if (!by) break;
    // X509_verify gives 1 for success and zero or a negative number otherwise, hence the
    // comparison with 1. A key that cannot be read yields no note and ends the climb below.
    if (key && X509_verify(cur, key) != 1) {
      out.push_back(base::Sprintf("names unverified: %s's own signature does not verify under %s", who,
                                  by == cur ? std::string("its own key")
                                            : "its issuer's key (" + crypto::SubjectCommonName(by) + ")"));
      break;
    }
    if (by == cur || !key) break;
    // The pointer is borrowed from `carried`, which has to outlive the loop.
    cur = by;
  }
  crypto::ClearOpenSSLErrors();

  // Its validity at the signing time (the verified time-stamp, else the signed
  // signing time, else now).
  base::Time at = signedAt.value_or(base::Now());
  auto nb = crypto::NotBefore(cert);
  auto na = crypto::NotAfter(cert);
  // Both bounds are inclusive: a signing time equal to either one gives no note. A bound that
  // could not be read is skipped.
  if (nb && at < *nb) {
    out.push_back("names unverified: the signer certificate was not yet valid at the signing time (valid from " +
                  base::FormatRFC3339(*nb) + ")");
  } else if (na && at > *na) {
    out.push_back("names unverified: the signer certificate had expired at the signing time (valid until " +
                  base::FormatRFC3339(*na) + ")");
  }

  // Its usage: a key usage without digitalSignature, and for code an extended
  // key usage without code signing.
  const uint32_t ku = X509_get_key_usage(cert);
  // OpenSSL returns UINT32_MAX when the extension is absent, and an absent extension restricts
  // nothing. Without that test the all-ones value would only pass by luck of its bits; the
  // extended usage below follows the same convention.
  if (ku != UINT32_MAX && !(ku & KU_DIGITAL_SIGNATURE)) {
    out.push_back("names unverified: the signer certificate's key usage does not allow digital signatures");
  }
  const uint32_t eku = X509_get_extended_key_usage(cert);
  if (codeSigning && eku != UINT32_MAX && !(eku & (XKU_CODE_SIGN | XKU_ANYEKU))) {
    out.push_back("names unverified: the signer certificate is not for code signing (its extended key usage lacks it)");
  }
  crypto::ClearOpenSSLErrors();
  return out;
}

base::Result<SignResult> TracedSign(const SignerConventions& c, const std::string& path,
                                    const std::function<base::Result<SignResult>()>& body) {
  const base::Time start = base::Now();
  base::Result<SignResult> out = body();
  if (c.TraceSign) {
    // The error is read only on failure, and the event is logged after the body has returned, so
    // an exception from the body would leave no event.
    std::optional<base::Error> err;
    if (!out) err = out.error();
    trace::Log("sign", std::string(c.Format) + ":sign", trace::Args("file", path), trace::Args("ok", out.has_value()),
               base::Now() - start, err);
  }
  return out;
}

}  // namespace tolvane::signing
