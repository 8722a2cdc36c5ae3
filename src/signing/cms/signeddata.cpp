// The SignedData builder: one signer, DER throughout; SHA-256 digests, but
// SHA-512 for Ed25519 and SHAKE256 for Ed448 signers.

#include <chrono>

#include "base/format.h"
#include "crypto/hash.h"
#include "crypto/ossl.h"
#include "crypto/selfsigned.h"
#include "crypto/x509.h"
#include "signing/cms/cms.h"
#include "signing/cms/internal.h"
#include "signing/errors/errors.h"
#include "trace/trace.h"

namespace tolvane::signing::cms {

namespace der = crypto::der;

namespace {

// The content octets of the DER element `content` holds; the whole content when
// its header does not describe a length within it.
base::ByteSpan contentOctets(base::ByteSpan content) {
  // Only single-byte tags and definite lengths are read here. For 30 03 02 01 05, len is 3 and hdr
  // is 2, so 02 01 05 comes back. Bytes after the element are dropped.
  if (content.size() < 2) return content;
  size_t len = content[1];
  size_t hdr = 2;
  if (len & 0x80) {
    size_t n = len & 0x7F;
    // In the long form the low seven bits count the length bytes. 82 01 00 gives n = 2, len = 256
    // and hdr = 4. The bound on n keeps the loop inside the content, and n = 0, the indefinite
    // form, is passed back whole.
    if (n == 0 || n > sizeof(size_t) || n > content.size() - 2) return content;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | content[2 + i];
    hdr += n;
  }
  // hdr is at most content.size() here, so the subtraction cannot wrap.
  if (len > content.size() - hdr) return content;
  return content.subspan(hdr, len);
}

// How the key signs and how that is labelled. EdDSA, ML-DSA and SLH-DSA sign the
// signed attributes themselves (RFC 8419 and the NIST CMS profiles); RSA and
// ECDSA sign their SHA-256 digest.
struct SigScheme {
  der::OID alg;
  // Tells Finish what to hand the key: the whole encoded attribute set when true, its SHA-256
  // digest when false.
  bool pure = false;
};

base::Result<SigScheme> signatureScheme(const crypto::PublicKey& keyPub, const X509* cert);

// The content digest a scheme's signer names. RFC 8419 fixes it for EdDSA
// (peers refuse anything else); every other key keeps SHA-256.
ContentHash contentHashOf(const SigScheme& s) {
  if (s.alg == der::oid::Ed25519) return {crypto::Hash::SHA512, der::oid::SHA512};
  if (s.alg == der::oid::Ed448) return {crypto::Hash::SHAKE256, der::oid::SHAKE256};
  // ML-DSA and SLH-DSA signers land here too: they sign without a prehash but still name SHA-256
  // for the content.
  return {crypto::Hash::SHA256, der::oid::SHA256};
}

base::Result<SigScheme> signatureScheme(const crypto::PublicKey& keyPub, const X509* cert) {
  // The key's own answer wins. The certificate is asked only when the key cannot report its public
  // half.
  crypto::PublicKey pub = keyPub.empty() ? crypto::CertPublicKey(cert) : keyPub;
  switch (pub.kind()) {
    case crypto::PublicKey::Kind::RSA: return SigScheme{der::oid::SHA256WithRSA, false};
    // Every ECDSA signature here is over a SHA-256 digest, whatever the curve.
    case crypto::PublicKey::Kind::ECDSA:
    case crypto::PublicKey::Kind::ECExtra: return SigScheme{der::oid::ECDSAWithSHA256, false};
    // Leaves the switch for the lookup by certificate OID below; the other cases return from
    // inside it.
    case crypto::PublicKey::Kind::None: break;
    default:
      if (auto oid = crypto::PureSignatureOID(pub)) return SigScheme{*oid, true};
      return base::ErrorfIs(signing::ErrUnsupportedInput, "cms: unsupported key type %s", crypto::KeyTypeText(pub));
  }
  // Neither the key nor OpenSSL names the key: go by the certificate's algorithm.
  auto oid = der::OID::Parse(crypto::CertKeyAlgorithmOID(cert));
  if (oid) {
    if (*oid == der::oid::RSAEncryption) return SigScheme{der::oid::SHA256WithRSA, false};
    if (*oid == der::oid::ECPublicKey) return SigScheme{der::oid::ECDSAWithSHA256, false};
    if (*oid == der::oid::Ed25519 || *oid == der::oid::Ed448) return SigScheme{*oid, true};
    auto arcs = oid->Arcs();
    // The prefix has eight arcs, so N in 2.16.840.1.101.3.4.3.N is arcs[8]. Testing the size first
    // makes that index valid and shuts out longer OIDs. N from 17 to 31 is accepted, 32 is not.
    if (arcs.size() == 9 && oid->String().starts_with("2.16.840.1.101.3.4.3.") && arcs[8] >= 17 &&
        arcs[8] <= 31) {
      return SigScheme{*oid, true};
    }
  }
  return base::ErrorfIs(signing::ErrUnsupportedInput, "cms: unsupported key type %s", crypto::CertKeyType(cert));
}

// `set` must be a complete SET encoding, tag and length included, because it is copied in as it
// stands.
void writeAttr(der::Builder& b, const der::OID& type, base::ByteSpan set) {
  b.Sequence([&](der::Builder& a) {
    a.OIDValue(type);
    a.Raw(set);
  });
}

}  // namespace

// The signing time is read here and not in Finish, so repeated Finish calls carry the same time.
// It is cut to whole seconds: 1700000000.999 becomes 1700000000.
SignedData::SignedData(base::ByteSpan content)
    : content_(content.begin(), content.end()),
      signingTime_(std::chrono::floor<std::chrono::seconds>(base::Now())) {}

SignedData NewSignedData(base::ByteSpan content) { return SignedData(content); }

// Takes the same path as Finish, so a caller who hashes the content beforehand learns which hash
// Finish will accept for this signer.
base::Result<ContentHash> ContentHashFor(const X509* cert, crypto::DigestSigner* key) {
  if (!key || !cert) return base::Fail("cms: signer not set");
  auto scheme = signatureScheme(key->Public(), cert);
  if (!scheme) return base::Fail(scheme.error());
  return contentHashOf(*scheme);
}

// A second call replaces the first signer. The key is kept as a plain pointer and must outlive the
// Finish calls, while the certificate is held by its own reference. A null certificate leaves
// signerCert_ empty, which Finish reports as a signer not set.
void SignedData::AddSigner(const X509* cert, crypto::DigestSigner* key) {
  signerKey_ = key;
  signerCert_.reset();
  if (cert && X509_up_ref(const_cast<X509*>(cert)) == 1) signerCert_.reset(const_cast<X509*>(cert));
}

// Certificates are kept as DER in the order added, without a check for duplicates; null is
// ignored.
void SignedData::AddCertificate(const X509* cert) {
  if (cert) certs_.push_back(crypto::CertDER(cert));
}

// `value` is what goes inside the attribute's SET, itself complete DER: 05 00 is stored as 31 02
// 05 00.
void SignedData::AddSignedAttribute(const der::OID& oid, base::ByteSpan value) {
  extraAttrs_.push_back(Attr{oid, der::TLV(der::kSet, value)});
}

// Works in a fixed order, since each stage needs the bytes of the one before: content digest,
// signed attributes, signature, time-stamp over the signature, then the outer encoding. The
// builder is not changed, so it can be adjusted and finished again.
base::Result<base::Bytes> SignedData::Finish() const {
  auto start = std::chrono::steady_clock::now();
  if (!signerKey_ || !signerCert_) return base::Fail("cms: signer not set");
  const X509* cert = signerCert_.get();
  base::Bytes certDER = crypto::CertDER(cert);
  auto fields = certFields(certDER);
  if (!fields) return base::Errorf("cms: signer certificate: %w", fields.error());

  std::optional<base::Bytes> ski;
  if (useSKI_) {
    ski = crypto::SubjectKeyID(cert);
    // An empty identifier would match no certificate at all.
    if (!ski || ski->empty()) return base::Fail("cms: signer certificate has no subject key identifier");
  }

  auto scheme = signatureScheme(signerKey_->Public(), cert);
  if (!scheme) return base::Fail(scheme.error());
  const ContentHash digestAlg = contentHashOf(*scheme);

  // Content digest.
  base::ByteSpan digested = rawContent_ ? contentOctets(content_) : base::ByteSpan(content_);
  // The message names digestAlg as the hash behind messageDigest, so a digest made with another
  // hash would never verify.
  if (!contentDigest_.empty() && contentDigestHash_ != digestAlg.Hash) {
    return base::Errorf("cms: the content digest is %s, the signer needs %s", crypto::ToString(contentDigestHash_),
                        crypto::ToString(digestAlg.Hash));
  }
  // A digest given beforehand stands in for hashing, and content_ is then not looked at for it.
  // This lets a detached message cover content the builder never held.
  auto contentDigest = contentDigest_.empty() ? crypto::Digest(digestAlg.Hash, digested)
                                              : base::Result<base::Bytes>(contentDigest_);
  if (!contentDigest) return base::Errorf("cms: %w", contentDigest.error());

  // Signed attributes in SET OF order.
  std::vector<base::Bytes> attrs;
  {
    der::Builder ct, st, md;
    ct.Set([&](der::Builder& s) { s.OIDValue(contentType_); });
    st.Set([&](der::Builder& s) { s.Time(signingTime_); });
    md.Set([&](der::Builder& s) { s.OctetString(*contentDigest); });
    // The OID pointers refer to the der::oid constants and to elements of extraAttrs_, both of
    // which outlive this vector.
    std::vector<std::pair<const der::OID*, base::Bytes>> all;
    for (auto* b : {&ct, &st, &md}) {
      if (auto status = b->status(); !status) return base::Errorf("cms: marshal attributes: %w", status.error());
    }
    all.emplace_back(&der::oid::ContentType, base::Bytes(ct.bytes().begin(), ct.bytes().end()));
    all.emplace_back(&der::oid::SigningTime, base::Bytes(st.bytes().begin(), st.bytes().end()));
    all.emplace_back(&der::oid::MessageDigest, base::Bytes(md.bytes().begin(), md.bytes().end()));
    for (const Attr& a : extraAttrs_) all.emplace_back(&a.type, a.set);
    for (const auto& [type, set] : all) {
      der::Builder a;
      writeAttr(a, *type, set);
      auto enc = std::move(a).Finish();
      if (!enc) return base::Errorf("cms: marshal attributes: %w", enc.error());
      attrs.push_back(std::move(*enc));
    }
    // DER orders a SET OF by its encoded elements, so a shorter attribute usually comes first
    // through its length byte. Sorting has to precede the joining below, because the same bytes
    // are both signed and written out.
    der::SortSetOf(attrs);
  }
  base::Bytes attrContent;
  for (const auto& a : attrs) attrContent.insert(attrContent.end(), a.begin(), a.end());
  // The signature covers the attributes under the SET tag, although the SignerInfo carries the
  // same content under [0]. Signing the [0] form would make verification fail.
  base::Bytes signedBytes = der::TLV(der::kSet, attrContent);

  // Signature.
  base::Result<base::Bytes> sig = base::Fail("cms: sign");
  if (scheme->pure) {
    // Hash::None marks the input as the message itself, not a digest.
    sig = signerKey_->Sign(signedBytes, crypto::Hash::None);
  } else {
    auto d = crypto::Digest(crypto::Hash::SHA256, signedBytes);
    if (!d) return base::Errorf("cms: sign: %w", d.error());
    sig = signerKey_->Sign(*d, crypto::Hash::SHA256);
  }
  if (!sig) return base::Errorf("cms: sign: %w", sig.error());

  std::optional<base::Bytes> tsAttr;
  // The token covers the signature value, so it can exist only after signing and has to travel as
  // an unsigned attribute.
  if (timestamper_) {
    auto token = timestamper_(*sig);
    if (!token) {
      // The time-stamp client's errors name their step already ("timestamp: TSA
      // request: ..."): the word is not repeated.
      if (token.error().Message().starts_with("timestamp: ")) return base::Errorf("cms: %w", token.error());
      return base::Errorf("cms: timestamp: %w", token.error());
    }
    der::Builder a;
    a.Sequence([&](der::Builder& s) {
      s.OIDValue(der::oid::TimeStampToken);
      s.Set([&](der::Builder& v) { v.Raw(*token); });
    });
    tsAttr = std::move(a).Finish().value_or(base::Bytes{});
  }

  der::Builder out;
  out.Sequence([&](der::Builder& ci) {
    ci.OIDValue(der::oid::SignedData);
    ci.Explicit(0, [&](der::Builder& e) {
      e.Sequence([&](der::Builder& sd) {
        sd.Integer(useSKI_ ? 3 : 1);
        sd.Set([&](der::Builder& algs) { algs.Sequence([&](der::Builder& a) { a.OIDValue(digestAlg.OID); }); });
        sd.Sequence([&](der::Builder& encap) {
          encap.OIDValue(contentType_);
          // A detached message leaves the content out; the messageDigest attribute still ties it
          // to the signature.
          if (!detached_) {
            encap.Explicit(0, [&](der::Builder& ec) {
              // Raw content is already a full DER element and goes in unchanged. Other content is
              // wrapped in an OCTET STRING, whose header the digest leaves out in the same way.
              if (rawContent_) {
                ec.Raw(content_);
              } else {
                ec.OctetString(content_);
              }
            });
          }
        });
        // The signer's certificate is written first without being added by the caller; adding it
        // as well writes it twice.
        sd.ImplicitConstructed(0, [&](der::Builder& cs) {
          cs.Raw(certDER);
          for (const auto& c : certs_) cs.Raw(c);
        });
        sd.Set([&](der::Builder& infos) {
          infos.Sequence([&](der::Builder& si) {
            // The version follows the way the signer is named: 1 for issuer and serial number, 3
            // for a subject key identifier.
            si.Integer(useSKI_ ? 3 : 1);
            if (useSKI_) {
              si.ImplicitPrimitive(0, *ski);
            } else {
              si.Sequence([&](der::Builder& ias) {
                // Issuer and serial are taken from the certificate's own encoding, so a reader can
                // match them byte for byte.
                ias.Raw(fields->issuer);
                ias.TLV(der::kInteger, fields->serial);
              });
            }
            si.Sequence([&](der::Builder& a) { a.OIDValue(digestAlg.OID); });
            // This must be the very attrContent that went into signedBytes; only the tag differs.
            si.TLV(der::ContextConstructed(0), attrContent);
            si.Sequence([&](der::Builder& a) { a.OIDValue(scheme->alg); });
            si.OctetString(*sig);
            if (tsAttr) si.TLV(der::ContextConstructed(1), *tsAttr);
          });
        });
      });
    });
  });
  auto result = std::move(out).Finish();

  // The time includes the key's and the time-stamper's work. Returns above this point leave no
  // trace record, while a failed encoding is logged with its error and a sigLen of 0.
  auto dur = std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start);
  std::optional<base::Error> err;
  if (!result) err = result.error();
  trace::Log("sign", "cms:sign", trace::Args("signer", crypto::SubjectCommonName(cert)),
             trace::Args("sigLen", result ? result->size() : size_t{0}), dur, err);
  return result;
}

}  // namespace tolvane::signing::cms
