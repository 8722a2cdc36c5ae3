// Writing the signature document: SignedInfo written directly in canonical
// form, so that the bytes written are the bytes signed.

#include <openssl/evp.h>

#include "base/encoding.h"
#include "base/format.h"
#include "crypto/der/der.h"
#include "crypto/hash.h"
#include "crypto/x509.h"
#include "signing/odf/internal.h"
#include "signing/signing.h"
#include "xverify/xverify.h"

namespace tolvane::signing::odf {

namespace der = crypto::der;

namespace {

// Values are written as given, so the caller must escape them. Attributes keep the order of the
// list, which must be the canonical one with xmlns first, since the result is signed without being
// canonicalized again.
std::string startTag(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string_view>> attrs) {
  std::string out = "<" + std::string(name);
  for (const auto& [k, v] : attrs) {
    out += ' ';
    out += k;
    out += "=\"";
    out += v;
    out += '"';
  }
  out += '>';
  return out;
}

std::string endTag(std::string_view name) { return "</" + std::string(name) + ">"; }

// Text content needs no escapes: base64 only.
std::string element(std::string_view name, std::string_view text) {
  return startTag(name, {}) + std::string(text) + endTag(name);
}

// The width of one of r and s for the key's curve.
base::Result<int> curveBits(const crypto::PublicKey& pub) {
  // For an EC key this is the size of the group order, which bounds r and s: 521 for P-521.
  if (pub.kind() == crypto::PublicKey::Kind::ECDSA && pub.evp()) return EVP_PKEY_get_bits(pub.evp());
  if (pub.kind() == crypto::PublicKey::Kind::ECExtra) {
    int bits = keyring::xverify::BitSize(pub);
    if (bits > 0) return bits;
  }
  return base::Fail("odf: the curve of the ECDSA key is not known");
}

}  // namespace

// Replaces exactly what canonical XML replaces in attribute values. The greater-than sign stays as
// it is there; escaping it would make the signed bytes differ from what a verifier computes.
std::string xmlAttrEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '"': out += "&quot;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
  return out;
}

// Works on bytes, so a UTF-8 character gives one escape for each byte: ü is C3 BC and becomes
// %C3%BC. The slash stays, as it separates path parts.
std::string uriEncode(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    // Where char is signed, bytes from 0x80 up would be negative, and both the comparisons and the
    // table index need the unsigned value.
    auto c = static_cast<unsigned char>(ch);
    // '#' and '?' would end the path: a fragment or a query to a resolver.
    if (c <= 0x20 || c == 0x7F || c == '%' || c == '#' || c == '?' || c >= 0x80) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// The reverse of uriEncode, but it takes lower-case digits too. A plus sign is kept, not read as a
// blank. A malformed escape gives no value, and the verifier then falls back to the text as
// written.
std::optional<std::string> uriDecode(std::string_view uri) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(uri.size());
  for (size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] != '%') {
      out += uri[i];
      continue;
    }
    // Two digits must follow. In "bad%2" the percent sign is at 3 and the size is 5, so 3 + 2
    // reaches the end and the escape is incomplete.
    if (i + 2 >= uri.size()) return std::nullopt;
    int hi = hex(uri[i + 1]), lo = hex(uri[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    // With the loop's own step this moves past all three characters of the escape.
    i += 2;
  }
  return out;
}

// The key kind alone decides, and the hash is SHA-256 for both, matching what xmldsigSign asks of
// the key.
base::Result<std::string> signatureMethod(const crypto::PublicKey& pub) {
  switch (pub.kind()) {
    case crypto::PublicKey::Kind::ECDSA:
    case crypto::PublicKey::Kind::ECExtra: return std::string(kECDSASHA256);
    case crypto::PublicKey::Kind::RSA: return std::string(kRSASHA256);
    default: break;
  }
  return base::ErrorfIs(ErrUnsupportedInput, "odf: unsupported key type %s for XMLDSig (use RSA or ECDSA)",
                        crypto::KeyTypeText(pub));
}

// Turns the DER sequence of r and s into two halves of equal width, each padded with zeros on the
// left.
base::Result<base::Bytes> ecdsaDERToRaw(base::ByteSpan sig, int bits) {
  der::Reader top(sig);
  auto seq = top.ReadSequence();
  if (!seq) return base::Errorf("odf: parse ECDSA signature: %w", seq.error());
  auto r = seq->ReadUnsignedInteger();
  if (!r) return base::Errorf("odf: parse ECDSA signature: %w", r.error());
  auto s = seq->ReadUnsignedInteger();
  if (!s) return base::Errorf("odf: parse ECDSA signature: %w", s.error());
  // Rounds up to whole bytes: 521 bits give 528 / 8 = 66.
  const size_t n = static_cast<size_t>((bits + 7) / 8);
  base::Bytes out(2 * n, 0);
  for (auto [v, at] : {std::pair{*r, size_t{0}}, std::pair{*s, n}}) {
    // Must come before the copy, where n - v.size() would wrap around for a wider value.
    if (v.size() > n) return base::Errorf("odf: ECDSA signature value wider than %d bytes", n);
    // Aligns the value to the right in its half: with n = 66, a 65-byte s starts at 66 + 1 = 67
    // and the byte at 66 stays zero.
    std::copy(v.begin(), v.end(), out.begin() + static_cast<long>(at + n - v.size()));
  }
  return out;
}

// The curve is not needed, as both halves have the same width. An empty or odd-sized value cannot
// be split that way and is refused.
base::Result<base::Bytes> ecdsaRawToDER(base::ByteSpan raw) {
  if (raw.empty() || raw.size() % 2 != 0) return base::Fail("odf: ECDSA signature value of odd length");
  const size_t n = raw.size() / 2;
  der::Builder b;
  b.Sequence([&](der::Builder& s) {
    s.UnsignedInteger(raw.first(n));
    s.UnsignedInteger(raw.subspan(n));
  });
  return std::move(b).Finish();
}

base::Result<base::Bytes> xmldsigSign(crypto::DigestSigner& key, const crypto::PublicKey& pub,
                                      std::string_view signedInfo) {
  auto digest = crypto::Digest(crypto::Hash::SHA256, base::AsBytes(signedInfo));
  if (!digest) return base::Fail(digest.error());
  auto sig = key.Sign(*digest, crypto::Hash::SHA256);
  if (!sig) return base::Fail(sig.error());
  // An RSA signature is already in the form XML signatures carry; only ECDSA needs the conversion
  // from DER below.
  if (pub.kind() == crypto::PublicKey::Kind::RSA) return sig;
  auto bits = curveBits(pub);
  if (!bits) return base::Fail(bits.error());
  return ecdsaDERToRaw(*sig, *bits);
}

base::Result<std::string> buildODFSignature(const std::vector<odfFile>& files, crypto::DigestSigner& key,
                                            const crypto::PublicKey& pub, const X509* cert,
                                            const std::vector<crypto::X509Ptr>& chain) {
  // Settled first, so an unsupported key type is refused before the key is asked to sign.
  auto method = signatureMethod(pub);
  if (!method) return base::Fail(method.error());

  // Repeats the namespace that Signature declares. Canonical XML of this element alone must show
  // the declaration, so leaving it out would make a verifier hash other bytes.
  std::string si = startTag("SignedInfo", {{"xmlns", kNSDSig}});
  si += startTag("CanonicalizationMethod", {{"Algorithm", kC14N10}}) + endTag("CanonicalizationMethod");
  si += startTag("SignatureMethod", {{"Algorithm", *method}}) + endTag("SignatureMethod");
  for (const odfFile& f : files) {
    // The URI encoding comes first and the XML escape second: "a &b" becomes a%20&b and then
    // a%20&amp;b. A verifier undoes them in reverse, the parser first and uriDecode after it.
    std::string uri = xmlAttrEscape(uriEncode(f.Name));
    si += startTag("Reference", {{"URI", uri}});
    si += startTag("DigestMethod", {{"Algorithm", kSHA256}}) + endTag("DigestMethod");
    si += element("DigestValue", base::Base64Encode(f.Digest));
    si += endTag("Reference");
  }
  si += endTag("SignedInfo");

  auto value = xmldsigSign(key, pub, si);
  if (!value) return base::Fail(value.error());

  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  doc += startTag("document-signatures", {{"xmlns", kNSDocSig}, {"version", "1.2"}});
  doc += startTag("Signature", {{"xmlns", kNSDSig}, {"Id", kSignatureID}});
  // The same string that was signed goes in unchanged; adding whitespace or line breaks here would
  // break the signature.
  doc += si;
  doc += element("SignatureValue", base::Base64Encode(*value));
  doc += startTag("KeyInfo", {}) + startTag("X509Data", {});
  // The signer's certificate goes first, followed by the chain in the order given.
  doc += element("X509Certificate", base::Base64Encode(crypto::CertDER(cert)));
  for (const crypto::X509Ptr& c : chain) doc += element("X509Certificate", base::Base64Encode(crypto::CertDER(c.get())));
  doc += endTag("X509Data") + endTag("KeyInfo");
  doc += endTag("Signature") + endTag("document-signatures") + "\n";
  return doc;
}

}  // namespace tolvane::signing::odf
