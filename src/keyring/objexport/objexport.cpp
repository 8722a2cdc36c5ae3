/*
 * Turns the public key, certificates and OpenPGP key of a keyring object into text for export,
 * each with a list of labelled properties. PublicKey, Certificates and GPGKey take what the object
 * already carries or ask the provider through the optional interfaces that Offers finds. OpenSSL
 * reads certificates first and xverify takes over for keys it does not know; certificates and
 * OpenPGP data that cannot be parsed are still exported, with a note in place of properties.
 * HasCertificate, HasGPG and SupportsGPG answer whether an export is worth offering without
 * fetching the data.
 */
#include "keyring/objexport/objexport.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/x509v3.h>

#include "base/encoding.h"
#include "base/format.h"
#include "crypto/ossl.h"
#include "crypto/x509.h"
#include "xverify/xverify.h"

namespace tolvane::keyring::objexport {

namespace openpgp = signing::openpgp;

namespace {

using Kind = crypto::PublicKey::Kind;

// Shown in place of a value that cannot be read, so that the property keeps its row.
constexpr std::string_view kNoValue = "(none)";

// Each 48 bytes give a line of 64 base64 characters. As 48 is a multiple of 3, padding can appear
// only on the last line: 100 bytes are cut into 48, 48 and 4 and give lines of 64, 64 and 8
// characters. Empty input leaves just the two marker lines.
std::string pemBlock(std::string_view type, base::ByteSpan der) {
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  for (size_t off = 0; off < der.size(); off += 48) {
    out += base::Base64Encode(der.subspan(off, std::min<size_t>(48, der.size() - off)));
    out += '\n';
  }
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

// An array of objects, not one object keyed by label, so the order of the properties is kept; an
// empty list gives an empty array.
base::Json propertiesJSON(const std::vector<Property>& props) {
  base::Json a = base::Json::array();
  for (const Property& p : props) a.push_back(p.ToJSON());
  return a;
}

// The curve's name as KeyTypeText gives it after "ECDSA " ("P-256", "brainpoolP256r1").
std::string ecCurveName(const crypto::PublicKey& key) {
  std::string t = crypto::KeyTypeText(key);
  constexpr std::string_view prefix = "ECDSA ";
  return t.starts_with(prefix) ? t.substr(prefix.size()) : "";
}

std::string rsaExponent(EVP_PKEY* k) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &raw) != 1) {
    // OpenSSL keeps errors in a queue per thread; one left there could be taken for the failure of
    // a later call.
    crypto::ClearOpenSSLErrors();
    return std::string(kNoValue);
  }
  // OpenSSL allocated the number for the caller, so it is owned from here on and freed on every
  // return.
  crypto::BNPtr e(raw);
  char* s = BN_bn2dec(e.get());
  if (!s) return std::string(kNoValue);
  std::string out(s);
  // The text comes from OpenSSL's allocator and must go back to it, after the copy.
  OPENSSL_free(s);
  return out;
}

// A serial number's INTEGER content octets (two's complement) in decimal.
std::string serialDecimal(base::ByteSpan content) {
  // Must come before mag[0] is read.
  if (content.empty()) return std::string(kNoValue);
  base::Bytes mag(content.begin(), content.end());
  // The top bit of the first octet is the sign. For a negative number the magnitude is found by
  // inverting all bits and adding one: FF 7F becomes 00 80, then 00 81, which is 129, so the
  // result is -129. A positive 00 80 is left alone and gives 128.
  bool negative = (mag[0] & 0x80) != 0;
  if (negative) {
    for (auto& b : mag) b = static_cast<uint8_t>(~b);
    // Adds one from the last octet on; the carry goes further only while an octet wraps to 0. FF
    // 00 inverts to 00 FF and becomes 01 00, giving -256.
    for (size_t i = mag.size(); i-- > 0;) {
      if (++mag[i] != 0) break;
    }
  }
  crypto::BNPtr bn(BN_bin2bn(mag.data(), static_cast<int>(mag.size()), nullptr));
  if (!bn) return std::string(kNoValue);
  BN_set_negative(bn.get(), negative ? 1 : 0);
  char* s = BN_bn2dec(bn.get());
  if (!s) return std::string(kNoValue);
  std::string out(s);
  OPENSSL_free(s);
  return out;
}

// The RFC 2253 text of a DER Name, as crypto::NameRFC2253 gives it for the
// certificates OpenSSL reads; "" when the bytes are no Name.
std::string nameRFC2253(base::ByteSpan der) {
  // d2i_X509_NAME moves the pointer it is given, so it gets a copy.
  const unsigned char* p = der.data();
  crypto::X509NamePtr name(d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size())));
  if (!name) {
    crypto::ClearOpenSSLErrors();
    return "";
  }
  return crypto::NameRFC2253(name.get());
}

// The DNS entries of the subject alternative name, in their order; other kinds of entry are
// skipped. Empty when the extension is absent or cannot be decoded.
std::vector<std::string> dnsNames(X509* cert) {
  std::vector<std::string> out;
  // The decoded list belongs to this function and is freed below, after the names have been copied
  // out.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  crypto::ClearOpenSSLErrors();
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type != GEN_DNS) continue;
    const ASN1_STRING* s = g->d.dNSName;
    // Copied by length, because an ASN.1 string may hold zero bytes.
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

// X.509 key usage as the bits keyUsageString names (bit 0 of the BIT STRING is
// 1); 0 without the extension.
uint32_t keyUsageBits(X509* cert) {
  // Needed because X509_get_key_usage returns all bits set when the extension is absent, which
  // would read as every usage allowed.
  if (!(X509_get_extension_flags(cert) & EXFLAG_KUSAGE)) return 0;
  uint32_t ku = X509_get_key_usage(cert);
  // OpenSSL's constants follow the encoded octets, where digital signature is 0x80, so each bit is
  // mapped one by one. 0x80 with key encipherment 0x20 gives 1 + 4 = 5, which keyUsageString shows
  // as "Digital Signature, Key Encipherment".
  static constexpr std::pair<uint32_t, uint32_t> kMap[] = {
      {KU_DIGITAL_SIGNATURE, 1}, {KU_NON_REPUDIATION, 2}, {KU_KEY_ENCIPHERMENT, 4}, {KU_DATA_ENCIPHERMENT, 8},
      {KU_KEY_AGREEMENT, 16},    {KU_KEY_CERT_SIGN, 32},  {KU_CRL_SIGN, 64},        {KU_ENCIPHER_ONLY, 128},
      {KU_DECIPHER_ONLY, 256},
  };
  uint32_t out = 0;
  for (auto [ossl, bit] : kMap) {
    if (ku & ossl) out |= bit;
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// The day in the machine's local time zone, so the same instant can show as different days on two
// machines.
std::string localDate(base::Time t) {
  time_t secs = static_cast<time_t>(base::ToUnix(t));
  struct tm tm {};
  if (!localtime_r(&secs, &tm)) return std::string(kNoValue);
  char buf[32];
  // tm_year counts from 1900 and tm_mon from 0, so January is printed as 01.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

// Carries over only the ID and the label, which is what the provider's lookups here are given.
CryptokiObjectRef refOf(const CryptokiObject& o) {
  CryptokiObjectRef r;
  r.ID = o.ID;
  r.Label = o.Label;
  return r;
}

}  // namespace

base::Json Property::ToJSON() const {
  base::Json j = base::Json::object();
  j["label"] = Label;
  j["value"] = Value;
  return j;
}

base::Json PublicKeyExport::ToJSON() const {
  base::Json j = base::Json::object();
  j["properties"] = propertiesJSON(Properties);
  j["pem"] = PEM;
  return j;
}

base::Json CertExport::ToJSON() const {
  base::Json j = base::Json::object();
  j["index"] = Index;
  j["role"] = Role;
  j["properties"] = propertiesJSON(Properties);
  j["pem"] = PEM;
  j["parseable"] = Parseable;
  return j;
}

base::Json GPGExport::ToJSON() const {
  base::Json j = base::Json::object();
  j["properties"] = propertiesJSON(Properties);
  j["armored"] = Armored;
  return j;
}

// RSA, ECDSA and Ed25519 are described here; other kinds get the name xverify knows, or "unknown",
// so the Algorithm row is always filled.
std::vector<Property> publicKeyProperties(const crypto::PublicKey& key) {
  switch (key.kind()) {
    case Kind::RSA:
      return {{"Algorithm", "RSA"},
              {"Size", base::Sprintf("%d bits", EVP_PKEY_get_bits(key.evp()))},
              {"Exponent", rsaExponent(key.evp())}};
    case Kind::ECDSA: return {{"Algorithm", "ECDSA"}, {"Curve", ecCurveName(key)}};
    case Kind::Ed25519: return {{"Algorithm", "Ed25519"}};
    default: break;
  }
  std::string name = keyring::xverify::KeyTypeName(key);
  return {{"Algorithm", name.empty() ? std::string("unknown") : name}};
}

// The key in one short text, such as "RSA 2048". A kind without a name gives an empty text, on
// which certProperties leaves the row out.
std::string certKeyType(const crypto::PublicKey& key) {
  switch (key.kind()) {
    case Kind::RSA: return base::Sprintf("RSA %d", EVP_PKEY_get_bits(key.evp()));
    case Kind::ECDSA: return "ECDSA " + ecCurveName(key);
    case Kind::Ed25519: return "Ed25519";
    default: return keyring::xverify::KeyTypeName(key);
  }
}

// Names follow the table's order, not the order of any input. Bits 128 and 256 have no name here
// and add nothing, so a value with only those gives an empty text.
std::string keyUsageString(uint32_t bits) {
  static constexpr std::pair<uint32_t, std::string_view> kNames[] = {
      {1, "Digital Signature"}, {2, "Content Commitment"}, {4, "Key Encipherment"}, {8, "Data Encipherment"},
      {16, "Key Agreement"},    {32, "Certificate Sign"},  {64, "CRL Sign"},
  };
  std::vector<std::string> set;
  for (auto [bit, name] : kNames) {
    if (bits & bit) set.emplace_back(name);
  }
  return joined(set);
}

// Describes one certificate at its place in the export. It does not fail: bytes that neither
// reader accepts give a Note as the only property.
CertInfo certProperties(int index, base::ByteSpan der) {
  CertInfo out;
  out.Role = index == 0 ? "leaf" : "intermediate";
  std::string subject, issuer, serial, notBefore, notAfter, keyType;
  std::vector<std::string> dns;
  std::string usage;

  // OpenSSL reads the structure of certificates whose key it does not know;
  // only one whose key it reads counts as read by the platform.
  auto x = crypto::ParseCertificate(der);
  crypto::PublicKey osslKey = x ? crypto::CertPublicKey(x->get()) : crypto::PublicKey();
  if (x && !osslKey.empty()) {
    X509* c = x->get();
    out.Parseable = true;
    subject = crypto::SubjectRFC2253(c);
    issuer = crypto::IssuerRFC2253(c);
    serial = crypto::SerialDecimal(c);
    if (serial.empty()) serial = kNoValue;
    notBefore = crypto::NotBeforeDate(c);
    notAfter = crypto::NotAfterDate(c);
    dns = dnsNames(c);
    usage = keyUsageString(keyUsageBits(c));
    keyType = certKeyType(osslKey);
  } else {
    // On this path the DNS names and the key usage stay empty, so their rows are left out, and
    // Parseable stays false although the other properties are filled.
    auto xc = keyring::xverify::ParseCertificate(der);
    if (!xc) {
      out.Properties = {{"Note", "certificate could not be parsed; PEM below is the raw DER"}};
      return out;
    }
    subject = nameRFC2253(xc->RawSubject);
    issuer = nameRFC2253(xc->RawIssuer);
    serial = serialDecimal(xc->SerialNumber);
    notBefore = crypto::FormatDate(xc->NotBefore);
    notAfter = crypto::FormatDate(xc->NotAfter);
    keyType = certKeyType(xc->PublicKey);
  }
  // Subject and issuer are compared as text. The first certificate stays "leaf" even when
  // self-signed; a self-issued one further on becomes "root".
  if (index != 0 && subject == issuer) out.Role = "root";
  out.Properties = {{"Subject", subject},
                    {"Issuer", issuer},
                    {"Serial", serial},
                    {"Not Before", notBefore},
                    {"Not After", notAfter}};
  if (!dns.empty()) out.Properties.push_back({"DNS Names", joined(dns)});
  if (!usage.empty()) out.Properties.push_back({"Key Usage", usage});
  if (!keyType.empty()) out.Properties.push_back({"Key Type", keyType});
  return out;
}

base::Result<PublicKeyExport> PublicKey(const CryptokiObject& object) {
  // The object's own key comes first; its certificate is consulted only when that is empty.
  crypto::PublicKey key = object.PublicKey;
  if (key.empty() && object.Certificate) {
    key = crypto::CertPublicKey(object.Certificate.get());
    if (key.empty()) {
      // A key kind OpenSSL does not read (ML-DSA, SLH-DSA, extra curves).
      if (auto xc = keyring::xverify::ParseCertificate(crypto::CertDER(object.Certificate.get()))) key = xc->PublicKey;
    }
  }
  if (key.empty()) return base::Fail(ErrNoPublicKey);
  // The encoding is the SubjectPublicKeyInfo structure, the one that the PEM label "PUBLIC KEY"
  // stands for.
  auto der = keyring::xverify::MarshalPKIXPublicKey(key);
  if (!der) return base::Fail(der.error());
  PublicKeyExport out;
  out.Properties = publicKeyProperties(key);
  out.PEM = pemBlock("PUBLIC KEY", *der);
  return out;
}

// Gathers DER blocks from the first source that applies: the object's certificate with its chain,
// the provider's chain, or the object's certificate alone. The leaf goes in first, because the
// position later decides the role.
base::Result<std::vector<CertExport>> Certificates(const base::Context& ctx, Provider& provider,
                                                   const CryptokiObject& object) {
  std::vector<base::Bytes> blocks;
  // With both parts at hand the provider is not asked at all.
  if (object.Certificate && !object.CertChain.empty()) {
    blocks.push_back(crypto::CertDER(object.Certificate.get()));
    for (const auto& c : object.CertChain) {
      if (c) blocks.push_back(crypto::CertDER(c.get()));
    }
  } else if (auto* chain = Offers<CertChainProvider>(provider)) {
    auto got = chain->CertificateChainDER(ctx, refOf(object));
    // An error from the provider ends the export, even when the object has a certificate of its
    // own.
    if (!got) return base::Fail(got.error());
    // A provider may return the chain without the leaf; the object's certificate then takes its
    // place in front.
    if (!got->Leaf.empty()) {
      blocks.push_back(std::move(got->Leaf));
    } else if (object.Certificate) {
      blocks.push_back(crypto::CertDER(object.Certificate.get()));
    }
    for (auto& c : got->Chain) blocks.push_back(std::move(c));
  } else if (object.Certificate) {
    blocks.push_back(crypto::CertDER(object.Certificate.get()));
  }

  std::vector<base::Bytes> kept;
  for (auto& b : blocks) {
    // Drops empty blocks and exact repeats, keeping the first. A provider that lists the leaf
    // again in its chain, as leaf, intermediate, leaf, yields two entries.
    if (b.empty() || std::find(kept.begin(), kept.end(), b) != kept.end()) continue;
    kept.push_back(std::move(b));
  }
  if (kept.empty()) return base::Fail(ErrNoCertificate);

  std::vector<CertExport> out;
  // Numbered after the repeats are gone, so Index runs from 0 without gaps.
  for (size_t i = 0; i < kept.size(); ++i) {
    CertInfo info = certProperties(static_cast<int>(i), kept[i]);
    CertExport e;
    e.Index = static_cast<int>(i);
    e.Role = std::move(info.Role);
    e.Properties = std::move(info.Properties);
    e.PEM = pemBlock("CERTIFICATE", kept[i]);
    e.Parseable = info.Parseable;
    out.push_back(std::move(e));
  }
  return out;
}

// Each block from pemBlock ends with a newline, so they can be joined without a separator; the
// order of the list is kept.
std::string ConcatPEM(const std::vector<CertExport>& certs) {
  std::string out;
  for (const CertExport& c : certs) out += c.PEM;
  return out;
}

// Tries the armored form first and then the binary one. Only the first key of a ring is returned;
// no value means that neither form gave a key.
std::optional<openpgp::Entity> firstEntity(base::ByteSpan data) {
  if (auto ring = openpgp::ReadArmoredKeyRing(data); ring && !ring->empty()) return std::move(ring->front());
  if (auto ring = openpgp::ReadKeyRing(data); ring && !ring->empty()) return std::move(ring->front());
  return std::nullopt;
}

NormalizedGPG normalizeGPG(base::ByteSpan data) {
  NormalizedGPG out;
  // Parsed before the form is decided, so that text which is already armored gets its properties
  // too.
  out.Key = firstEntity(data);
  // Text that already has the armor header is passed on byte for byte, whether or not it could be
  // parsed.
  if (base::AsText(data).find("BEGIN PGP PUBLIC KEY") != std::string_view::npos) {
    out.Armored = std::string(base::AsText(data));
    return out;
  }
  if (out.Key) {
    // Binary input that parses is written anew from the entity found, so further keys in the same
    // ring are not exported. Input that does not parse is armored as it came.
    out.Armored = openpgp::Armor("PGP PUBLIC KEY BLOCK", openpgp::SerializeEntity(*out.Key));
  } else {
    out.Armored = openpgp::Armor("PGP PUBLIC KEY BLOCK", data);
  }
  return out;
}

std::vector<Property> gpgProperties(const std::optional<openpgp::Entity>& key) {
  if (!key) return {{"Note", "OpenPGP document could not be parsed; armored text below"}};
  const openpgp::PublicKeyPacket& pk = key->PrimaryKey;
  // The key ID is the last 8 bytes of a 20-byte fingerprint, offsets 12 to 19: the last 16 of its
  // 40 hex digits.
  base::ByteSpan keyID = base::ByteSpan(pk.Fingerprint).subspan(12, 8);
  std::vector<Property> out = {{"Fingerprint", base::HexEncodeUpper(pk.Fingerprint)},
                               {"Key ID", base::HexEncodeUpper(keyID)},
                               {"Created", localDate(pk.Created)}};
  if (!key->UserIDs.empty()) out.push_back({"User IDs", joined(key->UserIDs)});
  return out;
}

// ErrNoGPG means that the provider has no OpenPGP support at all, ErrNoGPGDocument that this one
// key has no document.
base::Result<GPGExport> GPGKey(const base::Context& ctx, Provider& provider, const CryptokiObjectRef& ref) {
  auto* gpg = Offers<GPGKeyProvider>(provider);
  if (!gpg) return base::Fail(ErrNoGPG);
  // Asked only of providers that can tell; a plain no spares the fetch.
  if (auto* presence = Offers<GPGPresence>(provider); presence && !presence->GPGAvailable(ref)) {
    return base::Fail(ErrNoGPGDocument);
  }
  auto data = gpg->GPGPublicKey(ctx, ref);
  if (!data) return base::Fail(data.error());
  // Providers without a presence check can show a missing document as empty data.
  if (data->empty()) return base::Fail(ErrNoGPGDocument);
  NormalizedGPG n = normalizeGPG(*data);
  GPGExport out;
  out.Properties = gpgProperties(n.Key);
  out.Armored = std::move(n.Armored);
  return out;
}

// The object's own data answers first, and the provider is asked only when there is none. One that
// cannot tell counts as having no certificate.
bool HasCertificate(Provider& provider, const CryptokiObject& object) {
  if (object.Certificate || !object.CertChain.empty()) return true;
  if (auto* p = Offers<CertPresence>(provider)) return p->CertificatePresent(refOf(object));
  return false;
}

bool HasGPG(Provider& provider, const CryptokiObject& object) {
  if (!Offers<GPGKeyProvider>(provider)) return false;
  if (auto* p = Offers<GPGPresence>(provider)) return p->GPGAvailable(refOf(object));
  // Without a presence check the key's signing use is the best hint. GPGKey can therefore still
  // end in ErrNoGPGDocument after a true here.
  return object.Usage.Signing;
}

// Speaks of the provider as a whole, whatever the object; HasGPG asks about a single one.
bool SupportsGPG(Provider& provider) { return Offers<GPGKeyProvider>(provider) != nullptr; }

}  // namespace tolvane::keyring::objexport
