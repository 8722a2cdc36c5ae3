// The time-stamp attribute of an Authenticode signature. Authenticode verifiers
// look for an RFC 3161 token under the Microsoft attribute 1.3.6.1.4.1.311.3.3.1,
// not under id-aa-timeStampToken that plain CMS uses; a token under the latter
// is ignored and the signature reads as never stamped.

#include <optional>
#include <vector>

#include "base/format.h"
#include "crypto/der/der.h"
#include "signing/spc/spc.h"

namespace tolvane::signing::spc {

namespace der = crypto::der;

namespace {

// The elements from the ContentInfo down to one attribute of the first
// SignerInfo's unsigned attributes.
struct AttrPath {
  std::vector<der::Element> outer;  // ContentInfo ... [1], outermost first
  der::Element attr;                // SEQUENCE { OID, SET }
  der::Element type;                // the attribute's OID element
  der::Element values;              // the SET
  base::ByteSpan signature;         // the SignerInfo's signature value
};

// The `nth` (from 0) attribute of that type.
base::Result<std::optional<AttrPath>> findUnsignedAttr(base::ByteSpan cmsDER, const der::OID& type, size_t nth = 0) {
  AttrPath p;
  auto ci = der::ParseFirst(cmsDER);
  if (!ci || ci->tag != der::kSequence) return base::Errorf("authenticode: the signature is not a ContentInfo");
  p.outer.push_back(*ci);
  der::Reader r(ci->content);
  if (auto st = r.Skip(); !st) return base::Fail(st.error());
  auto explicit0 = r.Read(der::ContextConstructed(0));
  if (!explicit0) return base::Fail(explicit0.error());
  p.outer.push_back(*explicit0);
  auto sdR = r.Child(*explicit0);
  if (!sdR) return base::Fail(sdR.error());
  auto sd = sdR->Read(der::kSequence);
  if (!sd) return base::Fail(sd.error());
  p.outer.push_back(*sd);
  auto s = sdR->Child(*sd);
  if (!s) return base::Fail(s.error());
  for (int i = 0; i < 3; ++i) {  // version, digest algorithms, encapsulated content
    if (auto st = s->Skip(); !st) return base::Fail(st.error());
  }
  for (uint8_t optional : {der::ContextConstructed(0), der::ContextConstructed(1)}) {
    if (s->Peek(optional)) {
      if (auto st = s->Skip(); !st) return base::Fail(st.error());
    }
  }
  auto infos = s->Read(der::kSet);
  if (!infos) return base::Fail(infos.error());
  p.outer.push_back(*infos);
  auto infosR = s->Child(*infos);
  if (!infosR) return base::Fail(infosR.error());
  auto si = infosR->Read(der::kSequence);
  if (!si) return base::Fail(si.error());
  p.outer.push_back(*si);
  auto siR = infosR->Child(*si);
  if (!siR) return base::Fail(siR.error());
  std::optional<der::Element> unsignedAttrs;
  while (!siR->empty()) {
    auto e = siR->Read();
    if (!e) return base::Fail(e.error());
    if (e->tag == der::ContextConstructed(1)) unsignedAttrs = *e;
    if (e->tag == der::kOctetString) p.signature = e->content;
  }
  if (!unsignedAttrs) return std::nullopt;
  p.outer.push_back(*unsignedAttrs);
  auto attrs = siR->Child(*unsignedAttrs);
  if (!attrs) return base::Fail(attrs.error());
  while (!attrs->empty()) {
    auto a = attrs->Read(der::kSequence);
    if (!a) return base::Fail(a.error());
    auto aR = attrs->Child(*a);
    if (!aR) return base::Fail(aR.error());
    auto t = aR->Read(der::kOID);
    if (!t) return base::Fail(t.error());
    auto v = aR->Read(der::kSet);
    if (!v) return base::Fail(v.error());
    auto oid = der::OID::FromEncoded(t->content);
    if (oid && *oid == type && nth-- == 0) {
      p.attr = *a;
      p.type = *t;
      p.values = *v;
      return std::optional<AttrPath>(std::move(p));
    }
  }
  return std::nullopt;
}

// `outer` with the bytes of `old` (which lies inside it) replaced by `now`, every
// enclosing length rewritten.
base::Bytes replaceWithin(const std::vector<der::Element>& outer, const der::Element& old, base::Bytes now) {
  base::ByteSpan child = old.full;
  for (auto it = outer.rbegin(); it != outer.rend(); ++it) {
    base::Bytes content(it->content.data(), child.data());
    content.insert(content.end(), now.begin(), now.end());
    content.insert(content.end(), child.data() + child.size(), it->content.data() + it->content.size());
    now = der::TLV(it->tag, content);
    child = it->full;
  }
  return now;
}

}  // namespace

base::Result<base::Bytes> MoveTimestampToAuthenticode(base::ByteSpan cmsDER) {
  auto p = findUnsignedAttr(cmsDER, der::oid::TimeStampToken);
  if (!p) return base::Fail(p.error());
  if (!*p) return base::Bytes(cmsDER.begin(), cmsDER.end());
  der::Builder b;
  b.Sequence([&](der::Builder& a) {
    a.OIDValue(OIDSpcRFC3161Timestamp);
    a.Raw((*p)->values.full);
  });
  auto attr = std::move(b).Finish();
  if (!attr) return base::Fail(attr.error());
  return replaceWithin((*p)->outer, (*p)->attr, std::move(*attr));
}

AuthenticodeTimestamp FindAuthenticodeTimestamp(base::ByteSpan cmsDER) {
  auto p = findUnsignedAttr(cmsDER, OIDSpcRFC3161Timestamp);
  if (!p || !*p) return {};
  der::Reader v((*p)->values.content);
  auto token = v.Read();
  if (!token) return {};
  return {true, base::Bytes(token->full.begin(), token->full.end()),
          base::Bytes((*p)->signature.begin(), (*p)->signature.end())};
}

base::Result<std::vector<base::Bytes>> NestedSignatures(base::ByteSpan cmsDER) {
  std::vector<base::Bytes> out;
  // Every attribute of the type counts, not only the first a signer wrote.
  for (size_t nth = 0;; ++nth) {
    auto p = findUnsignedAttr(cmsDER, OIDSpcNestedSignature, nth);
    if (!p) return base::Fail(p.error());
    if (!*p) return out;
    der::Reader v((*p)->values.content);
    while (!v.empty()) {
      auto sig = v.Read(der::kSequence);
      if (!sig) return base::Errorf("authenticode: nested signature %d: %w", out.size() + 1, sig.error());
      out.emplace_back(sig->full.begin(), sig->full.end());
    }
  }
}

}  // namespace tolvane::signing::spc
