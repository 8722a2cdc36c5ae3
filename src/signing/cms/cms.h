// CMS SignedData with one signer: the builder every signature format uses, and
// the readers that take such signatures apart and check them (strict DER, with
// one conversion from BER for detached checks).
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "crypto/der/der.h"
#include "crypto/hash.h"
#include "crypto/ossl.h"
#include "crypto/pubkey.h"
#include "xverify/xverify.h"

namespace tolvane::signing::cms {

// Gets an RFC 3161 time-stamp token (the DER of its ContentInfo) for the bytes of
// a signature value.
using Timestamper = std::function<base::Result<base::Bytes>(base::ByteSpan signature)>;

// The hash of the content digest and of the messageDigest attribute, and the
// identifier a SignerInfo names it by.
struct ContentHash {
  crypto::Hash Hash = crypto::Hash::SHA256;
  crypto::der::OID OID = crypto::der::oid::SHA256;
};

// One signature under construction. Fill it, call Finish once, drop it.
class SignedData {
 public:
  explicit SignedData(base::ByteSpan content);
  SignedData(SignedData&&) = default;
  SignedData& operator=(SignedData&&) = default;

  // The signer's certificate and key. The key must outlive Finish.
  void AddSigner(const X509* cert, crypto::DigestSigner* key);
  // A chain certificate, written after the signer's, in the order added.
  void AddCertificate(const X509* cert);
  void SetContentType(const crypto::der::OID& oid) { contentType_ = oid; }
  // The content is the DER of one element, embedded unchanged; its digest covers
  // only that element's content octets.
  void SetRawContent(bool on) { rawContent_ = on; }
  void SetDetached(bool on) { detached_ = on; }
  // Identify the signer by subject key identifier (version 3) instead of issuer
  // and serial number.
  void SetUseSubjectKeyID(bool on) { useSKI_ = on; }
  void SetTimestamper(Timestamper ts) { timestamper_ = std::move(ts); }
  // The digest of content too large to hold, which stands for the content given
  // at construction (leave that empty and set detached). Its hash must be the
  // one ContentHashFor gives for the signer, or Finish fails.
  void SetContentDigest(base::ByteSpan sha256) { SetContentDigest(crypto::Hash::SHA256, sha256); }
  void SetContentDigest(crypto::Hash h, base::ByteSpan digest) {
    contentDigestHash_ = h;
    contentDigest_.assign(digest.begin(), digest.end());
  }
  // A further signed attribute; `value` is the full DER of its one value.
  void AddSignedAttribute(const crypto::der::OID& oid, base::ByteSpan value);

  // Signs and encodes; the DER of the ContentInfo.
  base::Result<base::Bytes> Finish() const;

 private:
  struct Attr {
    crypto::der::OID type;
    base::Bytes set;  // the value SET, 31 len value
  };

  base::Bytes content_;
  crypto::der::OID contentType_ = crypto::der::oid::Data;
  std::vector<base::Bytes> certs_;
  crypto::DigestSigner* signerKey_ = nullptr;
  crypto::X509Ptr signerCert_;
  bool detached_ = false;
  bool rawContent_ = false;
  bool useSKI_ = false;
  base::Time signingTime_;
  Timestamper timestamper_;
  base::Bytes contentDigest_;
  crypto::Hash contentDigestHash_ = crypto::Hash::SHA256;
  std::vector<Attr> extraAttrs_;
};

// A new SignedData over `content`, signing time now (UTC).
SignedData NewSignedData(base::ByteSpan content);
// The content hash a signature by this certificate and key names: SHA-512 for
// Ed25519 and SHAKE256 (64 bytes) for Ed448 (RFC 8419), SHA-256 for the rest.
base::Result<ContentHash> ContentHashFor(const X509* cert, crypto::DigestSigner* key);

// ---- Reading ----

// No error when the first signer's signature holds under `pub`: over its signed
// attributes, or over the embedded content when it has none. BER is converted.
base::Status VerifySignature(base::ByteSpan cmsDER, const crypto::PublicKey& pub);
// Checks a signature over detached `content` and returns the signer's
// certificate. Records a trace event.
base::Result<crypto::X509Ptr> VerifyDetached(base::ByteSpan cmsDER, base::ByteSpan content);
// The digest of detached content under the hash a SignerInfo names, for content
// that is read piece by piece.
using ContentDigester = std::function<base::Result<base::Bytes>(crypto::Hash)>;
// As VerifyDetached, with the content given by its digest.
base::Result<crypto::X509Ptr> VerifyDetachedDigest(base::ByteSpan cmsDER, const ContentDigester& digestOf);
// As VerifyDetached, reading certificates with the tolerant parser so that every
// key kind verifies. Records no trace event.
base::Result<keyring::xverify::Certificate> VerifyDetachedAny(base::ByteSpan cmsDER, base::ByteSpan content);
// The certificates carried, in order, falling back to a scan of the bytes when the
// structure does not parse. Possibly none.
std::vector<crypto::X509Ptr> ParseSignerCerts(base::ByteSpan data);

struct ExtractedTimestamp {
  ExtractedTimestamp() = default;
  ExtractedTimestamp(bool found, base::Bytes token, base::Bytes signature)
      : Found(found), Token(std::move(token)), Signature(std::move(signature)) {}

  bool Found = false;
  base::Bytes Token;      // DER of the token's ContentInfo, unchecked
  base::Bytes Signature;  // the first signer's signature value
  // Why nothing was found when the bytes did not parse; none when they parsed
  // and simply hold no token.
  std::optional<base::Error> Err;
};
// The first signer's RFC 3161 token; Found is false on any failure, with the
// failure in Err.
ExtractedTimestamp ExtractTimestamp(base::ByteSpan cmsDER);

// The first signer's signing-time attribute, when it has one that parses.
std::optional<base::Time> SigningTime(base::ByteSpan cmsDER);
// The digest algorithm the first signer names, when it is one verify accepts.
std::optional<crypto::Hash> SignerDigest(base::ByteSpan cmsDER);

struct EncapsulatedContent {
  crypto::der::OID ContentType;
  base::Bytes Content;  // the eContent's content octets; empty when absent
};
base::Result<EncapsulatedContent> EContent(base::ByteSpan cmsDER);

// Converts one BER element (indefinite lengths, long-form lengths) to DER lengths;
// nothing else is normalised. Nesting deeper than crypto::der::kMaxDepth fails.
base::Result<base::Bytes> berToDER(base::ByteSpan ber);

}  // namespace tolvane::signing::cms
