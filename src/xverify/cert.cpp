// Certificates of any key kind, read with the strict DER reader so that keys
// OpenSSL's X.509 layer does not know still come through.

#include <openssl/x509.h>

#include "base/format.h"
#include "base/utf8.h"
#include "crypto/ossl.h"
#include "xverify/internal.h"
#include "xverify/xverify.h"

namespace tolvane::keyring::xverify {

namespace der = crypto::der;

namespace {

constexpr uint8_t kNumericString = 0x12;
constexpr uint8_t kVisibleString = 0x1A;
constexpr uint8_t kUniversalString = 0x1C;

// Gives the text of a string element, or nothing when the tag is no string type or a wide string
// does not divide into whole characters. parseName then keeps the value in hexadecimal form
// instead of failing the certificate.
std::optional<std::string> stringValue(const der::Element& e) {
  switch (e.tag) {
    case der::kUTF8String:
    case der::kPrintableString:
    case der::kT61String:
    case der::kIA5String:
    case kNumericString:
    case kVisibleString:
      return std::string(base::AsText(e.content));
    case der::kBMPString: {
      if (e.content.size() % 2 != 0) return std::nullopt;
      std::u16string u;
      for (size_t i = 0; i < e.content.size(); i += 2) {
        // Two bytes, high one first, make one UTF-16 unit: 00 50 becomes "P".
        u.push_back(static_cast<char16_t>((e.content[i] << 8) | e.content[i + 1]));
      }
      return base::Utf16ToUtf8(u);
    }
    case kUniversalString: {
      if (e.content.size() % 4 != 0) return std::nullopt;
      std::u16string u;
      for (size_t i = 0; i < e.content.size(); i += 4) {
        uint32_t cp = (uint32_t{e.content[i]} << 24) | (uint32_t{e.content[i + 1]} << 16) |
                      (uint32_t{e.content[i + 2]} << 8) | e.content[i + 3];
        // Code points from 0x10000 up need two UTF-16 units. For 0x1F600 the remainder is 0xF600,
        // whose upper bits 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
        if (cp >= 0x10000) {
          cp -= 0x10000;
          u.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
          u.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
          u.push_back(static_cast<char16_t>(cp));
        }
      }
      return base::Utf16ToUtf8(u);
    }
    default:
      return std::nullopt;
  }
}

// Attributes held in lists keep every value in order of appearance, while a repeated serial number
// or common name replaces the one before. Types not listed here are dropped by fill and remain
// visible through Names.
void fill(Name& n, const std::string& type, const std::string& v) {
  if (type == "2.5.4.6") n.Country.push_back(v);
  else if (type == "2.5.4.10") n.Organization.push_back(v);
  else if (type == "2.5.4.11") n.OrganizationalUnit.push_back(v);
  else if (type == "2.5.4.7") n.Locality.push_back(v);
  else if (type == "2.5.4.8") n.Province.push_back(v);
  else if (type == "2.5.4.9") n.StreetAddress.push_back(v);
  else if (type == "2.5.4.17") n.PostalCode.push_back(v);
  else if (type == "2.5.4.5") n.SerialNumber = v;
  else if (type == "2.5.4.3") n.CommonName = v;
}

// RDNSequence ::= SEQUENCE OF SET OF SEQUENCE { type OID, value ANY }
base::Result<Name> parseName(base::ByteSpan full) {
  der::Reader top(full);
  auto seq = top.ReadSequence();
  if (!seq) return base::Fail(seq.error());
  if (auto st = top.Finish(); !st) return base::Fail(st.error());
  Name n;
  while (!seq->empty()) {
    auto set = seq->ReadSet();
    if (!set) return base::Fail(set.error());
    // One set may hold several attributes. They are appended to Names one after another, so the
    // grouping into sets is not kept there.
    while (!set->empty()) {
      auto atv = set->ReadSequence();
      if (!atv) return base::Fail(atv.error());
      auto type = atv->ReadOID();
      if (!type) return base::Fail(type.error());
      auto val = atv->Read();
      if (!val) return base::Fail(val.error());
      // An attribute is exactly a type and a value; a third element is an error.
      if (auto st = atv->Finish(); !st) return base::Fail(st.error());
      AttributeTypeAndValue a{type->String(), {}};
      if (auto s = stringValue(*val)) {
        a.Value = *s;
        // Values in hexadecimal form do not come this way, so the named fields hold real text and
        // the "#" form shows up in Names alone.
        fill(n, a.Type, a.Value);
      } else {
        // Not a string: kept as "#" and the hexadecimal DER, the way RFC 4514 shows it.
        static const char* hex = "0123456789abcdef";
        // One "#" and two digits per byte of the whole element, tag and length included: a NULL,
        // 05 00, becomes "#0500".
        std::string v(1 + 2 * val->full.size(), '#');
        for (size_t i = 0; i < val->full.size(); ++i) {
          v[1 + 2 * i] = hex[val->full[i] >> 4];
          v[2 + 2 * i] = hex[val->full[i] & 15];
        }
        a.Value = std::move(v);
      }
      n.Names.push_back(std::move(a));
    }
  }
  return n;
}

// Takes the certificate apart field by field, in the fixed order of the X.509 structure, so the
// reads cannot be rearranged. The outer signature is checked for its shape and then dropped;
// nothing here verifies it.
base::Result<Certificate> parseOwn(base::ByteSpan in) {
  auto wrap = [](const base::Error& e) { return base::Errorf("xverify: parse certificate: %w", e); };
  // Takes the first element and ignores bytes behind it. Raw is filled from this element, so a
  // tail does not end up in it.
  auto outer = der::ParseFirst(in);
  if (!outer) return wrap(outer.error());
  der::Reader top(outer->full);
  auto cert = top.ReadSequence();
  if (!cert) return wrap(cert.error());
  auto tbs = cert->ReadSequence();
  if (!tbs) return wrap(tbs.error());
  if (auto st = cert->ReadSequence(); !st) return wrap(st.error());  // signatureAlgorithm
  if (auto st = cert->ReadBitString(); !st) return wrap(st.error());
  if (auto st = cert->Finish(); !st) return wrap(st.error());

  // The version is left out in v1 certificates. When present it must hold a single integer, whose
  // value is not used further.
  auto version = tbs->ReadOptional(der::ContextConstructed(0));
  if (!version) return wrap(version.error());
  if (*version) {
    auto vr = tbs->Child(**version);
    if (!vr) return wrap(vr.error());
    if (auto v = vr->ReadInt64(); !v) return wrap(v.error());
    if (auto st = vr->Finish(); !st) return wrap(st.error());
  }
  // Kept as bytes, so a serial number of any length or sign fits: -5 comes out as the single byte
  // 0xFB.
  auto serial = tbs->ReadIntegerBytes();
  if (!serial) return wrap(serial.error());
  if (auto st = tbs->ReadSequence(); !st) return wrap(st.error());  // signature
  // The whole element is kept because RawIssuer needs its exact encoding. Its type is not checked
  // until parseName asks for a sequence.
  auto issuer = tbs->Read();
  if (!issuer) return wrap(issuer.error());
  auto validity = tbs->ReadSequence();
  if (!validity) return wrap(validity.error());
  auto nb = validity->ReadTime();
  if (!nb) return wrap(nb.error());
  auto na = validity->ReadTime();
  if (!na) return wrap(na.error());
  if (auto st = validity->Finish(); !st) return wrap(st.error());
  auto subject = tbs->Read();
  if (!subject) return wrap(subject.error());
  auto spki = tbs->Read(der::kSequence);
  if (!spki) return wrap(spki.error());
  // Unique identifiers and extensions follow; they are not needed here.

  auto parts = decodeSPKI(spki->full);
  if (!parts) return wrap(parts.error());
  // RFC 8410: a certificate's EdDSA key names no parameters; X.509 readers
  // refuse one that does, so its signatures are not taken here either.
  if ((parts->alg == der::oid::Ed25519 || parts->alg == der::oid::Ed448) && parts->params) {
    return base::Errorf("xverify: parse certificate: the %s key's algorithm identifier has parameters",
                        parts->alg == der::oid::Ed25519 ? "Ed25519" : "Ed448");
  }
  // The platform's reader gets the first try. Keys it does not give, such as ML-DSA or the extra
  // curves, are built from the algorithm, parameters and key bits already split out.
  auto key = platformPublicKey(spki->full);
  if (!key) {
    auto own = publicKeyFromInfo(parts->alg, parts->params, parts->key);
    // The key reader's error is passed on unchanged, without the "parse certificate" prefix.
    if (!own) return base::Fail(own.error());
    key = std::move(*own);
  }
  auto iss = parseName(issuer->full);
  if (!iss) return base::Errorf("xverify: parse issuer: %w", iss.error());
  auto sub = parseName(subject->full);
  if (!sub) return base::Errorf("xverify: parse subject: %w", sub.error());

  Certificate c;
  c.Raw.assign(outer->full.begin(), outer->full.end());
  c.RawIssuer.assign(issuer->full.begin(), issuer->full.end());
  c.RawSubject.assign(subject->full.begin(), subject->full.end());
  c.Issuer = std::move(*iss);
  c.Subject = std::move(*sub);
  c.SerialNumber.assign(serial->begin(), serial->end());
  c.NotBefore = *nb;
  c.NotAfter = *na;
  c.PublicKey = std::move(*key);
  return c;
}

base::Result<base::Time> asn1Time(const ASN1_TIME* t) {
  struct tm tm {};
  // The null test is needed, because ASN1_TIME_to_tm takes a null pointer to mean the current time
  // and would succeed.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return base::Fail("xverify: parse certificate: bad time");
  return base::FromUTC(tm);
}

// OpenSSL's reader accepts some encodings the strict reader refuses (BER
// lengths, non-minimal integers); such certificates are taken apart through it.
base::Result<Certificate> parseWithOpenSSL(base::ByteSpan in) {
  const unsigned char* p = in.data();
  crypto::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(in.size())));
  // d2i_X509 moves p past what it has read, so a p short of the end means trailing bytes. This
  // path refuses them, while parseOwn lets them pass.
  if (!x || p != in.data() + in.size()) {
    // Otherwise the failed read stays in OpenSSL's error queue and could turn up in a later,
    // unrelated message.
    crypto::ClearOpenSSLErrors();
    return base::Fail("xverify: certificate not readable");
  }
  base::Bytes spki = crypto::EncodeDER(i2d_X509_PUBKEY, X509_get_X509_PUBKEY(x.get()));
  // The same EdDSA rule as in parseOwn must stand here too. ParseCertificate tries this path after
  // any failure of the other, so without it a key refused there could be accepted here.
  if (auto parts = decodeSPKI(spki);
      parts && (parts->alg == der::oid::Ed25519 || parts->alg == der::oid::Ed448) && parts->params) {
    return base::Fail("xverify: parse certificate: the EdDSA key's algorithm identifier has parameters");
  }
  auto key = PublicKeyFromSPKI(spki);
  if (!key) return base::Fail(key.error());
  // parseName works on encoded bytes, so the names are encoded again first; the same bytes then
  // become RawIssuer and RawSubject.
  base::Bytes issuer = crypto::EncodeDER(i2d_X509_NAME, X509_get_issuer_name(x.get()));
  base::Bytes subject = crypto::EncodeDER(i2d_X509_NAME, X509_get_subject_name(x.get()));
  auto iss = parseName(issuer);
  if (!iss) return base::Errorf("xverify: parse issuer: %w", iss.error());
  auto sub = parseName(subject);
  if (!sub) return base::Errorf("xverify: parse subject: %w", sub.error());
  auto nb = asn1Time(X509_get0_notBefore(x.get()));
  if (!nb) return base::Fail(nb.error());
  auto na = asn1Time(X509_get0_notAfter(x.get()));
  if (!na) return base::Fail(na.error());
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x.get());
  // OpenSSL holds magnitude and sign apart. Encoding the number and keeping the content gives
  // two's-complement bytes, so the sign is not lost.
  base::Bytes serialDER = crypto::EncodeDER(i2d_ASN1_INTEGER, serial);
  auto se = der::ParseElement(serialDER);
  if (!se) return base::Errorf("xverify: parse certificate: %w", se.error());

  Certificate c;
  // The whole input can be taken, since trailing bytes were refused above.
  c.Raw.assign(in.begin(), in.end());
  c.RawIssuer = std::move(issuer);
  c.RawSubject = std::move(subject);
  c.Issuer = std::move(*iss);
  c.Subject = std::move(*sub);
  c.SerialNumber.assign(se->content.begin(), se->content.end());
  c.NotBefore = *nb;
  c.NotAfter = *na;
  c.PublicKey = std::move(*key);
  return c;
}

}  // namespace

// Tries the strict reader, then OpenSSL. When both fail, the strict reader's error is returned,
// because it tells which step of the parse went wrong while the other often says no more than "not
// readable".
base::Result<Certificate> ParseCertificate(base::ByteSpan der) {
  auto own = parseOwn(der);
  if (own) return own;
  if (auto viaOpenSSL = parseWithOpenSSL(der)) return viaOpenSSL;
  return own;
}

}  // namespace tolvane::keyring::xverify
