// Checking signature documents: canonical XML through the XML module (loaded on
// first use), digests of the referenced entries, signature values with the
// certificates carried.

#include <map>
#include <memory>
#include <set>

#include "base/encoding.h"
#include "base/format.h"
#include "base/module.h"
#include "base/strings.h"
#include "crypto/hash.h"
#include "platform/modules/xml.h"
#include "signing/odf/internal.h"
#include "signing/signing.h"

namespace tolvane::signing::odf {

namespace zip = base::zip;
namespace xverify = keyring::xverify;
namespace xml = platform::xml;
using xml::Node;

namespace {

// A referenced XML entry is parsed whole for its transform; anything larger is
// refused rather than held.
constexpr size_t kMaxTransformed = 256u << 20;

// Keeps the wrapped error, so a caller can still tell an unavailable module from a bad document.
base::Status initXML() {
  if (auto st = xml::Ready(); !st) return base::Errorf("odf: %w", st.error());
  return {};
}

// A document without network access, entity expansion or a DTD; the parser's
// own depth limit bounds nesting.
base::Result<xml::Document> parseXML(base::ByteSpan data, std::string_view what) {
  // The bound is the largest 32-bit signed integer, checked before the parser sees the data.
  if (data.size() > static_cast<size_t>(INT32_MAX)) return base::Errorf("odf: %s is too large", what);
  auto doc = xml::Document::Parse(data);
  if (!doc) {
    // The module failing to load says nothing about the document, so it must not be reported as a
    // parse failure. Wrapping keeps the error recognisable to callers.
    if (doc.error().Is(base::ErrModuleUnavailable)) return base::Errorf("odf: %w", doc.error());
    std::string why(base::TrimSpace(doc.error().Message()));
    if (why.empty()) why = "not well-formed";
    return base::Errorf("odf: %s does not parse: %s", what, why);
  }
  // Checked after parsing, since only the parsed document shows whether a DTD was declared.
  if (doc->HasDTD()) return base::Errorf("odf: %s declares a DTD, which is not accepted", what);
  return doc;
}

// Matches by local name and namespace, never by prefix, so ds:Signature and a default namespace
// are treated alike. A null node gives false.
bool isDSig(const xml::Document& doc, Node n, std::string_view name) {
  return n && doc.IsElement(n) && doc.Name(n) == name && doc.Namespace(n) == kNSDSig;
}

// Looks at direct children only and returns the first match. A null parent gives null, which lets
// lookups be chained without a check at each step.
Node child(const xml::Document& doc, Node parent, std::string_view name) {
  for (Node c = parent ? doc.FirstChild(parent) : nullptr; c; c = doc.Next(c)) {
    if (isDSig(doc, c, name)) return c;
  }
  return nullptr;
}

// Like child, but keeps every match in document order. A null parent gives an empty list, so a
// signature without KeyInfo simply yields no certificates.
std::vector<Node> children(const xml::Document& doc, Node parent, std::string_view name) {
  std::vector<Node> out;
  for (Node c = parent ? doc.FirstChild(parent) : nullptr; c; c = doc.Next(c)) {
    if (isDSig(doc, c, name)) out.push_back(c);
  }
  return out;
}

// Base64 as XML signatures carry it: line breaks and blanks allowed.
base::Result<base::Bytes> base64Text(const xml::Document& doc, Node n) {
  std::string t = doc.Content(n);
  std::string compact;
  compact.reserve(t.size());
  for (char c : t) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
  }
  // Whitespace was removed above; other characters outside the alphabet are left for the decoder
  // to judge.
  return base::Base64Decode(compact);
}

// The defaults are also used as they stand: a same-document reference without a transform is
// hashed as canonical XML 1.0 without comments.
struct C14NMethod {
  xml::C14N mode = xml::C14N::V1_0;
  bool comments = false;
};

// Serves both the CanonicalizationMethod and the transforms of references. The URI must match in
// full, so an unknown or empty one gives no value and the caller refuses it.
std::optional<C14NMethod> c14nMethod(std::string_view uri) {
  static const std::map<std::string_view, C14NMethod> kMethods = {
      {"http://www.w3.org/TR/2001/REC-xml-c14n-20010315", {xml::C14N::V1_0, false}},
      {"http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments", {xml::C14N::V1_0, true}},
      {"http://www.w3.org/2001/10/xml-exc-c14n#", {xml::C14N::Exclusive1_0, false}},
      {"http://www.w3.org/2001/10/xml-exc-c14n#WithComments", {xml::C14N::Exclusive1_0, true}},
      {"http://www.w3.org/2006/12/xml-c14n11", {xml::C14N::V1_1, false}},
      {"http://www.w3.org/2006/12/xml-c14n11#WithComments", {xml::C14N::V1_1, true}},
  };
  auto it = kMethods.find(uri);
  if (it == kMethods.end()) return std::nullopt;
  return it->second;
}

// The hash of a digest method or signature method; SHA-1 is named so that it
// can be refused as such.
struct Algorithm {
  crypto::Hash hash = crypto::Hash::None;
  enum class Key { None, RSA, ECDSA } key = Key::None;
};

// Covers the digests of references, where no key takes part, so the key kind stays None.
std::optional<Algorithm> digestMethod(std::string_view uri) {
  static const std::map<std::string_view, crypto::Hash> kDigests = {
      {"http://www.w3.org/2000/09/xmldsig#sha1", crypto::Hash::SHA1},
      {"http://www.w3.org/2001/04/xmlenc#sha256", crypto::Hash::SHA256},
      {"http://www.w3.org/2001/04/xmldsig-more#sha384", crypto::Hash::SHA384},
      {"http://www.w3.org/2001/04/xmlenc#sha512", crypto::Hash::SHA512},
  };
  auto it = kDigests.find(uri);
  if (it == kDigests.end()) return std::nullopt;
  return Algorithm{it->second, Algorithm::Key::None};
}

// The URI fixes both the hash and the key kind. verifyValue later holds the key kind against the
// certificate, so an RSA method cannot be satisfied by an EC key.
std::optional<Algorithm> signatureAlgorithm(std::string_view uri) {
  using K = Algorithm::Key;
  static const std::map<std::string_view, Algorithm> kMethods = {
      {"http://www.w3.org/2000/09/xmldsig#rsa-sha1", {crypto::Hash::SHA1, K::RSA}},
      {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256", {crypto::Hash::SHA256, K::RSA}},
      {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha384", {crypto::Hash::SHA384, K::RSA}},
      {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha512", {crypto::Hash::SHA512, K::RSA}},
      {"http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha1", {crypto::Hash::SHA1, K::ECDSA}},
      {"http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256", {crypto::Hash::SHA256, K::ECDSA}},
      {"http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha384", {crypto::Hash::SHA384, K::ECDSA}},
      {"http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha512", {crypto::Hash::SHA512, K::ECDSA}},
  };
  auto it = kMethods.find(uri);
  if (it == kMethods.end()) return std::nullopt;
  return it->second;
}

// The canonical form of the subtree at `apex`, or of the whole document.
base::Result<base::Bytes> canonicalize(const xml::Document& doc, Node apex, const C14NMethod& m) {
  // A null apex stands for the whole document. The mode matters for a subtree: inclusive forms
  // carry namespaces declared on its ancestors, while the exclusive form keeps just those in use.
  auto out = doc.Canonicalize(apex, m.mode, m.comments);
  if (!out) return base::Fail("odf: canonical XML failed");
  return out;
}

// The element whose Id (or ID, id) attribute is `id`, depth-first.
Node findByID(const xml::Document& doc, Node n, std::string_view id) {
  // The loop walks the siblings and the recursion goes down, so a parent is tested before its
  // children and the first match in document order wins.
  for (; n; n = doc.Next(n)) {
    if (!doc.IsElement(n)) continue;
    for (const char* name : {"Id", "ID", "id"}) {
      if (auto v = doc.Attribute(n, name); v && *v == id) return n;
    }
    if (Node found = findByID(doc, doc.FirstChild(n), id)) return found;
  }
  return nullptr;
}

// Hashes the entry's uncompressed content in pieces of 256 KiB, so memory use does not grow with
// the entry. An error part way gives no digest at all.
base::Result<base::Bytes> streamDigest(const zip::Reader& r, const zip::Entry& e, crypto::Hash h) {
  auto rd = r.Open(e);
  if (!rd) return base::Errorf("odf: open %s: %w", e.Header.Name, rd.error());
  auto hasher = crypto::Hasher::New(h);
  if (!hasher) return base::Fail(hasher.error());
  base::Bytes buf(256 << 10);
  for (;;) {
    auto n = (*rd)->Read(buf);
    if (!n) return base::Errorf("odf: read %s: %w", e.Header.Name, n.error());
    // A read of zero bytes marks the end.
    if (*n == 0) break;
    hasher->Update(base::ByteSpan(buf.data(), *n));
  }
  return hasher->Finish();
}

// Checks signatures of one parsed document against one archive. For each, check settles the
// methods first, then the signature value over SignedInfo, then each reference, and last whether
// the archive holds anything not referenced. The order matters: the digests in the references mean
// something only once the value over SignedInfo has verified.
class Checker {
 public:
  Checker(const zip::Reader& r, const xml::Document& doc) : r_(r), doc_(doc) {}

  // Why `sig` does not hold, or nothing. `signer` gets the certificate that
  // verified its value.
  std::optional<std::string> check(Node sig, std::optional<xverify::Certificate>& signer) {
    // What is signed is the canonical form of this element, so every method and digest read below
    // comes from inside it.
    Node si = child(doc_, sig, "SignedInfo");
    if (!si) return "odf: the signature has no SignedInfo";
    Node cm = child(doc_, si, "CanonicalizationMethod");
    // A missing element or attribute reads as an empty URI, which is in no table, and so ends in
    // the same refusal as an unknown method.
    std::string cmURI = cm ? doc_.Attribute(cm, "Algorithm").value_or("") : "";
    auto c14n = c14nMethod(cmURI);
    if (!c14n) return notChecked(base::Sprintf("odf: unsupported canonicalization method %q", cmURI));
    Node sm = child(doc_, si, "SignatureMethod");
    std::string smURI = sm ? doc_.Attribute(sm, "Algorithm").value_or("") : "";
    auto alg = signatureAlgorithm(smURI);
    if (!alg) return notChecked(base::Sprintf("odf: unsupported signature method %q", smURI));
    if (alg->hash == crypto::Hash::SHA1) {
      return notChecked(base::Sprintf("odf: the signature method %s uses SHA-1, which is not accepted", smURI));
    }

    // SignedInfo is canonicalized in place within its document, not parsed again on its own,
    // because inclusive canonical XML depends on the namespaces around it.
    auto canonical = canonicalize(doc_, si, *c14n);
    if (!canonical) return canonical.error().Message();
    auto digest = crypto::Digest(alg->hash, *canonical);
    if (!digest) return digest.error().Message();
    Node sv = child(doc_, sig, "SignatureValue");
    if (!sv) return "odf: the signature has no SignatureValue";
    auto value = base64Text(doc_, sv);
    if (!value) return "odf: the SignatureValue is not base64";

    std::vector<xverify::Certificate> certs;
    for (Node x509 : children(doc_, child(doc_, sig, "KeyInfo"), "X509Data")) {
      for (Node c : children(doc_, x509, "X509Certificate")) {
        auto der = base64Text(doc_, c);
        // An unreadable certificate is passed over, as another one may still verify the value. If
        // none is left, the check below refuses.
        if (!der) continue;
        if (auto cert = xverify::ParseCertificate(*der)) certs.push_back(std::move(*cert));
      }
    }
    if (certs.empty()) return "odf: the signature carries no certificate";
    // The certificates may come in any order, so each key is tried. The first that verifies is
    // taken as the signer, which keeps an issuer's certificate listed first from being reported.
    for (xverify::Certificate& c : certs) {
      if (verifyValue(c.PublicKey, *alg, *digest, *value)) {
        signer = std::move(c);
        break;
      }
    }
    if (!signer) return "odf: the signature value does not verify with the certificates it carries";

    std::set<std::string, std::less<>> covered;
    // The first failing reference ends the check, so the message names a single entry.
    for (Node ref : children(doc_, si, "Reference")) {
      if (auto why = checkReference(ref, covered)) return why;
    }
    // The references prove that the listed entries are unchanged; this loop covers the other
    // direction, an entry added after signing. Directories, mimetype and the signature entry
    // itself need no reference.
    for (const zip::Entry& e : r_.Entries()) {
      const std::string& name = e.Header.Name;
      if (e.Header.IsDir() || name == kMimetype || base::EqualFoldASCII(name, kSignatureEntry)) continue;
      if (!covered.contains(name)) return base::Sprintf("odf: the entry %q is not covered by the signature", name);
    }
    return std::nullopt;
  }

 private:
  // The key kind must fit the method before the value is tried. XML signatures carry ECDSA values
  // as r and s side by side, while the verifier takes DER, so the value is converted first; one
  // that cannot be converted counts as not verifying.
  static bool verifyValue(const crypto::PublicKey& pub, const Algorithm& alg, base::ByteSpan digest,
                          base::ByteSpan value) {
    using K = crypto::PublicKey::Kind;
    if (alg.key == Algorithm::Key::RSA) {
      return pub.kind() == K::RSA && xverify::Verify(pub, xverify::kCKM_RSA_PKCS, alg.hash, digest, value);
    }
    if (pub.kind() != K::ECDSA && pub.kind() != K::ECExtra) return false;
    auto der = ecdsaRawToDER(value);
    return der && xverify::Verify(pub, xverify::kCKM_ECDSA, alg.hash, digest, *der);
  }

  std::optional<std::string> checkReference(Node ref, std::set<std::string, std::less<>>& covered) {
    std::string uri = doc_.Attribute(ref, "URI").value_or("");
    std::optional<C14NMethod> transform;
    // Without a transform the raw bytes are hashed. One canonicalization is accepted; with two or
    // more, the first already leads to the refusal, since applying just one of them would give a
    // digest of something else.
    if (Node ts = child(doc_, ref, "Transforms")) {
      std::vector<Node> list = children(doc_, ts, "Transform");
      for (Node t : list) {
        std::string tURI = doc_.Attribute(t, "Algorithm").value_or("");
        auto m = c14nMethod(tURI);
        if (!m || list.size() > 1) {
          return notChecked(base::Sprintf("odf: unsupported transform %s in the reference to %q", tURI, uri));
        }
        transform = m;
      }
    }
    Node dm = child(doc_, ref, "DigestMethod");
    std::string dmURI = dm ? doc_.Attribute(dm, "Algorithm").value_or("") : "";
    auto alg = digestMethod(dmURI);
    if (!alg) return notChecked(base::Sprintf("odf: unsupported digest method %q in the reference to %q", dmURI, uri));
    // SHA-1 is in the table so that the message can say why it is refused, instead of calling it
    // unknown.
    if (alg->hash == crypto::Hash::SHA1) {
      return notChecked(base::Sprintf("odf: the reference to %q uses SHA-1, which is not accepted", uri));
    }
    Node dv = child(doc_, ref, "DigestValue");
    auto want = dv ? base64Text(doc_, dv) : base::Result<base::Bytes>(base::Fail("missing"));
    if (!want) return base::Sprintf("odf: the reference to %q has no readable DigestValue", uri);

    auto got = referencedDigest(uri, transform, alg->hash, covered);
    if (!got) return got.error().Message();
    // The decoded bytes are compared, so line breaks in the base64 text play no part.
    if (*got != *want) return base::Sprintf("odf: the entry %q does not match its digest in the signature", uri);
    return std::nullopt;
  }

  // A fragment such as #x names an element of the signature document itself and adds nothing to
  // covered. Any other URI names an archive entry, which is recorded there.
  base::Result<base::Bytes> referencedDigest(std::string_view uri, const std::optional<C14NMethod>& transform,
                                             crypto::Hash h, std::set<std::string, std::less<>>& covered) {
    // A lone # has no name to look for and takes the same refusal as an Id that is not found.
    if (uri.starts_with("#")) {
      Node target = uri.size() > 1 ? findByID(doc_, doc_.Root(), uri.substr(1)) : nullptr;
      if (!target) return base::Errorf("odf: the signature references %q, which the document does not hold", uri);
      auto canonical = canonicalize(doc_, target, transform.value_or(C14NMethod{}));
      if (!canonical) return base::Fail(canonical.error());
      return crypto::Digest(h, *canonical);
    }
    // A reference without a URI attribute also arrives here, because it was read as an empty
    // string.
    if (uri.empty()) {
      return base::ErrorfIs(ErrUnsupportedInput, "odf: a reference to the whole signature document is not supported");
    }
    // A malformed escape leaves the text as it stands.
    const std::string name = uriDecode(uri).value_or(std::string(uri));
    const zip::Entry* entry = nullptr;
    for (const zip::Entry& e : r_.Entries()) {
      // Names are compared exactly, with case, after decoding: Pictures/a%20b.png finds the entry
      // "Pictures/a b.png".
      if (e.Header.Name == name) {
        entry = &e;
        break;
      }
    }
    if (!entry) return base::Errorf("odf: the signature references %q, which the archive does not hold", uri);
    // The signature entry holds the digest itself, so its own digest could not be stated in it.
    // The comparison ignores case, as the coverage check does.
    if (base::EqualFoldASCII(entry->Header.Name, kSignatureEntry)) {
      return base::Fail("odf: a signature cannot reference its own signature entry");
    }
    covered.insert(entry->Header.Name);
    // Without a transform the entry need not be XML or fit in memory, so it is streamed. The path
    // below has to hold and parse it whole, hence the size limit.
    if (!transform) return streamDigest(r_, *entry, h);
    auto data = r_.ReadAll(*entry, kMaxTransformed);
    if (!data) return base::Errorf("odf: read %s: %w", entry->Header.Name, data.error());
    auto doc = parseXML(*data, entry->Header.Name);
    if (!doc) return base::Fail(doc.error());
    auto canonical = canonicalize(*doc, nullptr, *transform);
    if (!canonical) return base::Fail(canonical.error());
    return crypto::Digest(h, *canonical);
  }

  // Both are borrowed: the archive and the document must outlive the checker, and the nodes passed
  // in must belong to this document.
  const zip::Reader& r_;
  const xml::Document& doc_;

 public:
  // The last failure is a method not checked (exit 9), not a changed document.
  bool unsupported = false;

 private:
  // Sets the flag and hands the text back, so a caller can return it in one step. The flag is
  // never cleared, which works because verifyDocument stops at the first failure.
  std::string notChecked(std::string why) {
    unsupported = true;
    return why;
  }
};

}  // namespace

// Reports problems in the result and not as an error: Failure stays empty only when every
// signature found holds.
Verification verifyDocument(const zip::Reader& r, base::ByteSpan data) {
  Verification out;
  if (auto st = initXML(); !st) {
    out.Failure = st.error().Message();
    return out;
  }
  auto doc = parseXML(data, kSignatureEntry);
  if (!doc) {
    out.Failure = doc.error().Message();
    return out;
  }
  Node root = doc->Root();
  std::vector<Node> sigs;
  // The root may be a Signature itself or a wrapper with signatures as direct children; deeper
  // ones are not looked for.
  if (isDSig(*doc, root, "Signature")) {
    sigs.push_back(root);
  } else if (root) {
    sigs = children(*doc, root, "Signature");
  }
  if (sigs.empty()) {
    out.Failure = "odf: the signature entry holds no signature";
    return out;
  }
  Checker checker(r, *doc);
  for (size_t i = 0; i < sigs.size(); ++i) {
    std::optional<xverify::Certificate> signer;
    std::optional<std::string> why = checker.check(sigs[i], signer);
    // The first signature names the signer. It is set before the failure is looked at, so a
    // document whose value verified but whose content changed can still say who signed it.
    if (i == 0) out.Signer = std::move(signer);
    if (why) {
      out.Failure = std::move(why);
      // Tells a method that was refused from content that does not match.
      out.Unsupported = checker.unsupported;
      return out;
    }
  }
  return out;
}

}  // namespace tolvane::signing::odf
