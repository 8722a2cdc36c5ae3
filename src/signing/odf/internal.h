// The pieces of the OpenDocument signer that its tests reach.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/zip/zip.h"
#include "crypto/ossl.h"
#include "crypto/pubkey.h"
#include "xverify/xverify.h"

namespace tolvane::signing::odf {

inline constexpr std::string_view kSignatureEntry = "META-INF/documentsignatures.xml";
inline constexpr std::string_view kMimetype = "mimetype";
inline constexpr std::string_view kSignatureID = "tolvane-odf-sig";

inline constexpr std::string_view kNSDSig = "http://www.w3.org/2000/09/xmldsig#";
inline constexpr std::string_view kNSDocSig = "urn:oasis:names:tc:opendocument:xmlns:digitalsignature:1.0";
inline constexpr std::string_view kC14N10 = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
inline constexpr std::string_view kSHA256 = "http://www.w3.org/2001/04/xmlenc#sha256";
inline constexpr std::string_view kECDSASHA256 = "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256";
inline constexpr std::string_view kRSASHA256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";

// One referenced entry. Its content is digested while it is read, so that only
// the digest is kept.
struct odfFile {
  std::string Name;
  base::Bytes Digest;  // SHA-256 of the uncompressed content
};

bool hasSig(const base::zip::Reader& r);
// Every entry but folders and the signature entry, in archive order.
[[nodiscard]] base::Result<std::vector<odfFile>> collectFiles(const base::zip::Reader& r);

[[nodiscard]] base::Result<std::string> signatureMethod(const crypto::PublicKey& pub);
// The signature value over the SHA-256 of `signedInfo`: PKCS#1 v1.5 for RSA,
// r || s of the curve's width for ECDSA.
[[nodiscard]] base::Result<base::Bytes> xmldsigSign(crypto::DigestSigner& key, const crypto::PublicKey& pub,
                                                    std::string_view signedInfo);
[[nodiscard]] base::Result<base::Bytes> ecdsaDERToRaw(base::ByteSpan der, int curveBits);
// And back, for verification.
[[nodiscard]] base::Result<base::Bytes> ecdsaRawToDER(base::ByteSpan raw);

// An attribute value as canonical XML writes it: & < " and tab, LF, CR as
// references; > and everything else unchanged.
std::string xmlAttrEscape(std::string_view s);
// An entry name as a relative URI reference: blanks, controls, "%" and
// non-ASCII bytes percent-encoded.
std::string uriEncode(std::string_view name);
// The percent-decoded URI, or nothing when an escape is malformed.
std::optional<std::string> uriDecode(std::string_view uri);

// The signature document. `pub` is the key's public key (the certificate's when
// the key reports none).
[[nodiscard]] base::Result<std::string> buildODFSignature(const std::vector<odfFile>& files, crypto::DigestSigner& key,
                                                          const crypto::PublicKey& pub, const X509* cert,
                                                          const std::vector<crypto::X509Ptr>& chain);

// Writes the signed archive: the mimetype entry first and stored, every other
// entry but old signatures copied raw, the signature entry last. Closes `w`.
[[nodiscard]] base::Status rewriteWithSig(const base::zip::Reader& r, base::zip::Writer& w, std::string_view doc);
[[nodiscard]] base::Status writeMimetype(const base::zip::Reader& r, base::zip::Writer& w, const base::zip::Entry& e);

// What the check of a signature document found.
struct Verification {
  // The certificate whose key verified the first signature's value.
  std::optional<keyring::xverify::Certificate> Signer;
  // Why the document does not hold, or nothing when every check passed.
  std::optional<std::string> Failure;
  // The failure is a method not checked, rather than a signature that fails.
  bool Unsupported = false;
};
// Checks every signature of the document: the value over the canonical
// SignedInfo with a certificate the signature carries, every reference's digest
// against its entry, and that every file entry but "mimetype" is referenced.
Verification verifyDocument(const base::zip::Reader& r, base::ByteSpan doc);

}  // namespace tolvane::signing::odf
