// Strict DER readers of the CMS shapes the builder writes, and the BER conversion.

#include <algorithm>

#include "base/format.h"
#include "signing/cms/cms.h"
#include "signing/cms/internal.h"

namespace tolvane::signing::cms {

namespace der = crypto::der;

// Walks DER with der::Reader, field by field in encoded order, and gives back spans into the
// caller's buffer, which must therefore outlive the results. The output of parseContentInfo is the
// input of parseSignedData, which runs parseSignerInfo for each member of the signer SET.
// identifies matches such a signer to a certificate, using certSubjectKeyID or certFields to pull
// out the bytes to compare. BER has to pass through berToDER or berPrefixToDER first; both run the
// recursive convertElement and return new bytes, so spans parsed afterwards depend on that new
// buffer.
base::Result<CertFields> certFields(base::ByteSpan certDER) {
  der::Reader top(certDER);
  auto cert = top.ReadSequence();
  if (!cert) return base::Fail(cert.error());
  auto tbs = cert->ReadSequence();
  if (!tbs) return base::Fail(tbs.error());
  // DER leaves out a field that has its default value, so a version 1 certificate has no [0] here
  // and starts with the serial.
  if (tbs->Peek(der::ContextConstructed(0))) {
    if (auto st = tbs->Skip(); !st) return base::Fail(st.error());
  }
  auto serial = tbs->Read(der::kInteger);
  if (!serial) return base::Fail(serial.error());
  if (auto st = tbs->Skip(); !st) return base::Fail(st.error());  // signature algorithm
  auto issuer = tbs->Read(der::kSequence);
  if (!issuer) return base::Fail(issuer.error());
  // The issuer keeps its tag and length while the serial is content only, the same forms
  // parseSignerInfo stores, so identifies can compare the bytes directly.
  return CertFields{issuer->full, serial->content};
}

std::optional<base::ByteSpan> certSubjectKeyID(base::ByteSpan certDER) {
  der::Reader top(certDER);
  auto cert = top.ReadSequence();
  if (!cert) return std::nullopt;
  auto tbs = cert->ReadSequence();
  if (!tbs) return std::nullopt;
  // version, serial, signature, issuer, validity, subject, key; then the
  // optional unique identifiers [1] [2] and the extensions [3].
  if (tbs->Peek(der::ContextConstructed(0)) && !tbs->Skip()) return std::nullopt;
  for (int i = 0; i < 6; ++i) {
    if (!tbs->Skip()) return std::nullopt;
  }
  while (!tbs->empty()) {
    auto e = tbs->Read();
    if (!e) return std::nullopt;
    if (e->tag != der::ContextConstructed(3)) continue;
    auto wrap = tbs->Child(*e);
    if (!wrap) return std::nullopt;
    auto exts = wrap->ReadSequence();
    if (!exts) return std::nullopt;
    while (!exts->empty()) {
      auto ext = exts->ReadSequence();
      if (!ext) return std::nullopt;
      auto id = ext->ReadOID();
      if (!id) return std::nullopt;
      if (*id != der::oid::SubjectKeyIdentifier) continue;
      // The critical flag defaults to false and DER then omits it, so the value may follow the OID
      // directly.
      if (ext->Peek(der::kBoolean) && !ext->Skip()) return std::nullopt;
      auto value = ext->ReadOctetString();
      if (!value) return std::nullopt;
      // The extension value is an OCTET STRING around another one: from 04 16 04 14 and 20 more
      // bytes, the outer read gives 22 bytes and the inner read the last 20.
      der::Reader inner(*value);
      auto keyID = inner.ReadOctetString();
      if (!keyID) return std::nullopt;
      return *keyID;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

bool identifies(const SignerInfo& si, base::ByteSpan certDER) {
  // The form the signer used decides; a key identifier that does not match is not followed by a
  // try with issuer and serial.
  if (si.keyID) {
    auto ski = certSubjectKeyID(certDER);
    return ski && !ski->empty() && std::ranges::equal(*ski, *si.keyID);
  }
  auto f = certFields(certDER);
  return f && std::ranges::equal(f->serial, si.serial) && std::ranges::equal(f->issuer, si.issuer);
}

base::Result<base::ByteSpan> parseContentInfo(base::ByteSpan data) {
  der::Reader top(data);
  auto ci = top.ReadSequence();
  if (!ci) return base::Fail(ci.error());
  if (auto t = ci->Read(der::kOID); !t) return base::Fail(t.error());
  auto content = ci->Read(der::ContextConstructed(0));
  if (!content) return base::Fail(content.error());
  return content->content;
}

namespace {

base::Result<SignerInfo> parseSignerInfo(der::Reader& r) {
  auto si = r.ReadSequence();
  if (!si) return base::Fail(si.error());
  SignerInfo out;
  auto v = si->Read(der::kInteger);
  if (!v) return base::Fail(v.error());
  out.version = der::ParseInt64(v->content).value_or(-1);
  // SignerIdentifier: issuerAndSerialNumber, or [0] IMPLICIT SubjectKeyIdentifier.
  if (si->Peek(der::ContextPrimitive(0))) {
    auto ski = si->Read(der::ContextPrimitive(0));
    if (!ski) return base::Fail(ski.error());
    if (ski->content.empty()) return base::Fail("cms: empty subject key identifier");
    out.keyID = ski->content;
  } else {
    auto ias = si->ReadSequence();
    if (!ias) return base::Fail(ias.error());
    auto issuer = ias->Read(der::kSequence);
    if (!issuer) return base::Fail(issuer.error());
    auto serial = ias->Read(der::kInteger);
    if (!serial) return base::Fail(serial.error());
    out.issuer = issuer->full;
    out.serial = serial->content;
  }
  auto dalg = si->ReadSequence();
  if (!dalg) return base::Fail(dalg.error());
  auto doid = dalg->ReadOID();
  if (!doid) return base::Fail(doid.error());
  out.digestAlg = *doid;
  auto sa = si->ReadOptional(der::ContextConstructed(0));
  if (!sa) return base::Fail(sa.error());
  // Kept with its A0 tag. CMS signs the attributes under the SET tag 31, so a check has to swap
  // that first byte before hashing.
  if (*sa) out.signedAttrs = (*sa)->full;
  auto salg = si->ReadSequence();
  if (!salg) return base::Fail(salg.error());
  // The label and its parameters: checks accept only the labels their key kind lists.
  if (auto o = salg->ReadOID()) out.sigAlg = *o;
  if (!salg->empty()) out.sigAlgParams = salg->rest();
  auto sig = si->ReadOctetString();
  if (!sig) return base::Fail(sig.error());
  out.signature = *sig;
  auto ua = si->ReadOptional(der::ContextConstructed(1));
  if (!ua) return base::Fail(ua.error());
  if (*ua) out.unsignedAttrs = (*ua)->full;
  return out;
}

}  // namespace

base::Result<ParsedSignedData> parseSignedData(base::ByteSpan data) {
  der::Reader top(data);
  auto sd = top.ReadSequence();
  if (!sd) return base::Fail(sd.error());
  ParsedSignedData out;
  if (auto v = sd->Read(der::kInteger); !v) return base::Fail(v.error());
  auto algs = sd->ReadSet();
  if (!algs) return base::Fail(algs.error());
  while (!algs->empty()) {
    auto alg = algs->ReadSequence();
    if (!alg) break;
    if (auto o = alg->ReadOID()) out.digestAlgs.push_back(*o);
  }
  auto encap = sd->ReadSequence();
  if (!encap) return base::Fail(encap.error());
  auto ect = encap->ReadOID();
  if (!ect) return base::Fail(ect.error());
  out.eContentType = *ect;
  auto ec = encap->ReadOptional(der::ContextConstructed(0));
  if (!ec) return base::Fail(ec.error());
  // This still holds the wrapped element: A0 05 04 03 61 62 63 leaves 04 03 61 62 63, not the last
  // three bytes alone.
  if (*ec) out.eContent = (*ec)->content;
  auto certs = sd->ReadOptional(der::ContextConstructed(0));
  if (!certs) return base::Fail(certs.error());
  if (*certs) out.certs = (*certs)->content;
  auto infos = sd->ReadSet();
  if (!infos) return base::Fail(infos.error());
  while (!infos->empty()) {
    // Moves the shared reader on by one signer. One bad signer fails the whole parse, but an empty
    // SET gives an empty list, so test for that before taking the first.
    auto si = parseSignerInfo(*infos);
    if (!si) return base::Fail(si.error());
    out.signers.push_back(std::move(*si));
  }
  return out;
}

// ---------------------------------------------------------------------------
// BER to DER

namespace {

void appendDERLength(base::Bytes& out, size_t n) { der::AppendLength(out, n); }

// Converts one element at the start of `in` and appends it to `out`; gives the
// number of input bytes it used.
base::Result<size_t> convertElement(base::ByteSpan in, base::Bytes& out, int depth) {
  if (in.size() < 2) return base::Fail("ber2der: truncated element");
  // Tested before any recursion, so the input cannot decide how much stack is used.
  if (depth > der::kMaxDepth) return base::Errorf("ber2der: nesting deeper than %d levels", der::kMaxDepth);
  size_t pos = 1;
  // Low five bits all set mean that the tag number follows, with the top bit set on all its bytes
  // but the last. For 1F 81 01 the loop stops at 01 and pos becomes 3.
  if ((in[0] & 0x1F) == 0x1F) {
    while (pos < in.size() && (in[pos] & 0x80)) ++pos;
    ++pos;  // the last tag byte
    if (pos >= in.size()) return base::Fail("ber2der: truncated tag");
  }
  base::ByteSpan tag = in.first(pos);
  bool constructed = (in[0] & 0x20) != 0;
  uint8_t lb = in[pos++];
  base::Bytes content;

  // Must come before the long-form branch, which would take 80 as a length in zero octets and so
  // as empty content.
  if (lb == 0x80) {
    if (!constructed) return base::Fail("ber2der: indefinite length on primitive element");
    while (true) {
      if (in.size() - pos < 2) return base::Fail("ber2der: unterminated indefinite length");
      if (in[pos] == 0 && in[pos + 1] == 0) {
        pos += 2;
        break;
      }
      auto used = convertElement(in.subspan(pos), content, depth + 1);
      if (!used) return base::Fail(used.error());
      pos += *used;
    }
  } else {
    size_t len = lb;
    if (lb & 0x80) {
      size_t n = lb & 0x7F;
      // Four octets at most keep len within 32 bits, and the second test keeps the loop below
      // inside the input. 82 01 2C gives n = 2 and len = 1, then 300.
      if (n > 4 || n > in.size() - pos) return base::Fail("ber2der: invalid length encoding");
      len = 0;
      for (size_t i = 0; i < n; ++i) len = (len << 8) | in[pos + i];
      pos += n;
    }
    if (len > in.size() - pos) return base::Fail("ber2der: content extends past data");
    base::ByteSpan body = in.subspan(pos, len);
    pos += len;
    if (constructed) {
      size_t off = 0;
      while (off < body.size()) {
        auto used = convertElement(body.subspan(off), content, depth + 1);
        if (!used) return base::Fail(used.error());
        off += *used;
      }
    } else {
      content.assign(body.begin(), body.end());
    }
  }
  // The header can be written only now, because converting the children may change the content's
  // size. 30 80 04 01 61 00 00 becomes 30 03 04 01 61, and the return value is 7, the bytes read,
  // not the 5 written.
  out.insert(out.end(), tag.begin(), tag.end());
  appendDERLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return pos;
}

}  // namespace

base::Result<base::Bytes> berToDER(base::ByteSpan ber) {
  base::Bytes out;
  auto used = convertElement(ber, out, 0);
  if (!used) return base::Fail(used.error());
  // The element must fill the input exactly; berPrefixToDER is the variant that leaves out this
  // test.
  if (*used != ber.size()) return base::Errorf("ber2der: %d trailing bytes", ber.size() - *used);
  return out;
}

base::Result<base::Bytes> berPrefixToDER(base::ByteSpan ber) {
  base::Bytes out;
  auto used = convertElement(ber, out, 0);
  if (!used) return base::Fail(used.error());
  return out;
}

}  // namespace tolvane::signing::cms
