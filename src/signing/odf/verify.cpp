// Checking signature documents: canonical XML through libxml2 (loaded on first
// use), digests of the referenced entries, signature values with the
// certificates carried.

#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "crypto/hash.h"
#include "platform/lazylib/lazylib.h"
#include "signing/odf/internal.h"
#include "signing/signing.h"

namespace tolvane::signing::odf {

namespace zip = base::zip;
namespace xverify = keyring::xverify;

namespace {

// A referenced XML entry is parsed whole for its transform; anything larger is
// refused rather than held.
constexpr size_t kMaxTransformed = 256u << 20;

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

void silence(void*, const xmlError*) {}
void silenceGeneric(void*, const char*, ...) {}

base::Status initLibXML() {
  if (auto st = platform::lazylib::Require(platform::lazylib::Library::XML2); !st) {
    return base::Errorf("odf: %w", st.error());
  }
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
  // Per thread: libxml2 would print parse and canonicalisation errors.
  xmlSetStructuredErrorFunc(nullptr, reinterpret_cast<xmlStructuredErrorFunc>(silence));
  xmlSetGenericErrorFunc(nullptr, silenceGeneric);
  return {};
}

// A document without network access, entity expansion or a DTD; the parser's
// own depth limit bounds nesting.
base::Result<DocPtr> parseXML(base::ByteSpan data, std::string_view what) {
  if (data.size() > static_cast<size_t>(INT32_MAX)) return base::Errorf("odf: %s is too large", what);
  DocPtr doc(xmlReadMemory(reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), nullptr,
                           nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) {
    const xmlError* e = xmlGetLastError();
    std::string why = e && e->message ? std::string(base::TrimSpace(e->message)) : "not well-formed";
    return base::Errorf("odf: %s does not parse: %s", what, why);
  }
  if (doc->intSubset || doc->extSubset) return base::Errorf("odf: %s declares a DTD, which is not accepted", what);
  return doc;
}

std::string_view str(const xmlChar* s) { return s ? std::string_view(reinterpret_cast<const char*>(s)) : ""; }

bool isDSig(const xmlNode* n, std::string_view name) {
  return n && n->type == XML_ELEMENT_NODE && str(n->name) == name && n->ns && str(n->ns->href) == kNSDSig;
}

const xmlNode* child(const xmlNode* parent, std::string_view name) {
  for (const xmlNode* c = parent ? parent->children : nullptr; c; c = c->next) {
    if (isDSig(c, name)) return c;
  }
  return nullptr;
}

std::vector<const xmlNode*> children(const xmlNode* parent, std::string_view name) {
  std::vector<const xmlNode*> out;
  for (const xmlNode* c = parent ? parent->children : nullptr; c; c = c->next) {
    if (isDSig(c, name)) out.push_back(c);
  }
  return out;
}

std::optional<std::string> attr(const xmlNode* n, const char* name) {
  xmlChar* v = xmlGetNoNsProp(n, reinterpret_cast<const xmlChar*>(name));
  if (!v) return std::nullopt;
  std::string out(str(v));
  xmlFree(v);
  return out;
}

std::string text(const xmlNode* n) {
  xmlChar* v = xmlNodeGetContent(n);
  std::string out(str(v));
  xmlFree(v);
  return out;
}

// Base64 as XML signatures carry it: line breaks and blanks allowed.
base::Result<base::Bytes> base64Text(const xmlNode* n) {
  std::string t = text(n);
  std::string compact;
  compact.reserve(t.size());
  for (char c : t) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
  }
  return base::Base64Decode(compact);
}

struct C14NMethod {
  int mode = XML_C14N_1_0;
  bool comments = false;
};

std::optional<C14NMethod> c14nMethod(std::string_view uri) {
  static const std::map<std::string_view, C14NMethod> kMethods = {
      {"http://www.w3.org/TR/2001/REC-xml-c14n-20010315", {XML_C14N_1_0, false}},
      {"http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments", {XML_C14N_1_0, true}},
      {"http://www.w3.org/2001/10/xml-exc-c14n#", {XML_C14N_EXCLUSIVE_1_0, false}},
      {"http://www.w3.org/2001/10/xml-exc-c14n#WithComments", {XML_C14N_EXCLUSIVE_1_0, true}},
      {"http://www.w3.org/2006/12/xml-c14n11", {XML_C14N_1_1, false}},
      {"http://www.w3.org/2006/12/xml-c14n11#WithComments", {XML_C14N_1_1, true}},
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

// Nodes of the subtree at `apex` (user data), namespace and attribute nodes
// going by their element.
int inSubtree(void* apex, xmlNodePtr node, xmlNodePtr parent) {
  const xmlNode* n = node;
  if (!n || n->type == XML_NAMESPACE_DECL || n->type == XML_ATTRIBUTE_NODE) n = parent;
  for (; n; n = n->parent) {
    if (n == apex) return 1;
  }
  return 0;
}

// The canonical form of the subtree at `apex`, or of the whole document.
base::Result<base::Bytes> canonicalize(xmlDoc* doc, const xmlNode* apex, const C14NMethod& m) {
  xmlOutputBufferPtr buf = xmlAllocOutputBuffer(nullptr);
  if (!buf) return base::Fail("odf: out of memory");
  int rc = xmlC14NExecute(doc, apex ? inSubtree : nullptr, const_cast<xmlNode*>(apex), m.mode, nullptr,
                          m.comments ? 1 : 0, buf);
  base::Bytes out;
  if (rc >= 0) {
    const xmlChar* p = xmlOutputBufferGetContent(buf);
    size_t n = xmlOutputBufferGetSize(buf);
    if (p) out.assign(p, p + n);
  }
  xmlOutputBufferClose(buf);
  if (rc < 0) return base::Fail("odf: canonical XML failed");
  return out;
}

// The element whose Id (or ID, id) attribute is `id`, depth-first.
const xmlNode* findByID(const xmlNode* n, std::string_view id) {
  for (; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    for (const char* name : {"Id", "ID", "id"}) {
      if (auto v = attr(n, name); v && *v == id) return n;
    }
    if (const xmlNode* found = findByID(n->children, id)) return found;
  }
  return nullptr;
}

base::Result<base::Bytes> streamDigest(const zip::Reader& r, const zip::Entry& e, crypto::Hash h) {
  auto rd = r.Open(e);
  if (!rd) return base::Errorf("odf: open %s: %w", e.Header.Name, rd.error());
  auto hasher = crypto::Hasher::New(h);
  if (!hasher) return base::Fail(hasher.error());
  base::Bytes buf(256 << 10);
  for (;;) {
    auto n = (*rd)->Read(buf);
    if (!n) return base::Errorf("odf: read %s: %w", e.Header.Name, n.error());
    if (*n == 0) break;
    hasher->Update(base::ByteSpan(buf.data(), *n));
  }
  return hasher->Finish();
}

class Checker {
 public:
  Checker(const zip::Reader& r, xmlDoc* doc) : r_(r), doc_(doc) {}

  // Why `sig` does not hold, or nothing. `signer` gets the certificate that
  // verified its value.
  std::optional<std::string> check(const xmlNode* sig, std::optional<xverify::Certificate>& signer) {
    const xmlNode* si = child(sig, "SignedInfo");
    if (!si) return "odf: the signature has no SignedInfo";
    const xmlNode* cm = child(si, "CanonicalizationMethod");
    std::string cmURI = cm ? attr(cm, "Algorithm").value_or("") : "";
    auto c14n = c14nMethod(cmURI);
    if (!c14n) return notChecked(base::Sprintf("odf: unsupported canonicalization method %q", cmURI));
    const xmlNode* sm = child(si, "SignatureMethod");
    std::string smURI = sm ? attr(sm, "Algorithm").value_or("") : "";
    auto alg = signatureAlgorithm(smURI);
    if (!alg) return notChecked(base::Sprintf("odf: unsupported signature method %q", smURI));
    if (alg->hash == crypto::Hash::SHA1) {
      return notChecked(base::Sprintf("odf: the signature method %s uses SHA-1, which is not accepted", smURI));
    }

    auto canonical = canonicalize(doc_, si, *c14n);
    if (!canonical) return canonical.error().Message();
    auto digest = crypto::Digest(alg->hash, *canonical);
    if (!digest) return digest.error().Message();
    const xmlNode* sv = child(sig, "SignatureValue");
    if (!sv) return "odf: the signature has no SignatureValue";
    auto value = base64Text(sv);
    if (!value) return "odf: the SignatureValue is not base64";

    std::vector<xverify::Certificate> certs;
    for (const xmlNode* x509 : children(child(sig, "KeyInfo"), "X509Data")) {
      for (const xmlNode* c : children(x509, "X509Certificate")) {
        auto der = base64Text(c);
        if (!der) continue;
        if (auto cert = xverify::ParseCertificate(*der)) certs.push_back(std::move(*cert));
      }
    }
    if (certs.empty()) return "odf: the signature carries no certificate";
    for (xverify::Certificate& c : certs) {
      if (verifyValue(c.PublicKey, *alg, *digest, *value)) {
        signer = std::move(c);
        break;
      }
    }
    if (!signer) return "odf: the signature value does not verify with the certificates it carries";

    std::set<std::string, std::less<>> covered;
    for (const xmlNode* ref : children(si, "Reference")) {
      if (auto why = checkReference(ref, covered)) return why;
    }
    for (const zip::Entry& e : r_.Entries()) {
      const std::string& name = e.Header.Name;
      if (e.Header.IsDir() || name == kMimetype || base::EqualFoldASCII(name, kSignatureEntry)) continue;
      if (!covered.contains(name)) return base::Sprintf("odf: the entry %q is not covered by the signature", name);
    }
    return std::nullopt;
  }

 private:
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

  std::optional<std::string> checkReference(const xmlNode* ref, std::set<std::string, std::less<>>& covered) {
    std::string uri = attr(ref, "URI").value_or("");
    std::optional<C14NMethod> transform;
    if (const xmlNode* ts = child(ref, "Transforms")) {
      std::vector<const xmlNode*> list = children(ts, "Transform");
      for (const xmlNode* t : list) {
        std::string tURI = attr(t, "Algorithm").value_or("");
        auto m = c14nMethod(tURI);
        if (!m || list.size() > 1) {
          return notChecked(base::Sprintf("odf: unsupported transform %s in the reference to %q", tURI, uri));
        }
        transform = m;
      }
    }
    const xmlNode* dm = child(ref, "DigestMethod");
    std::string dmURI = dm ? attr(dm, "Algorithm").value_or("") : "";
    auto alg = digestMethod(dmURI);
    if (!alg) return notChecked(base::Sprintf("odf: unsupported digest method %q in the reference to %q", dmURI, uri));
    if (alg->hash == crypto::Hash::SHA1) {
      return notChecked(base::Sprintf("odf: the reference to %q uses SHA-1, which is not accepted", uri));
    }
    const xmlNode* dv = child(ref, "DigestValue");
    auto want = dv ? base64Text(dv) : base::Result<base::Bytes>(base::Fail("missing"));
    if (!want) return base::Sprintf("odf: the reference to %q has no readable DigestValue", uri);

    auto got = referencedDigest(uri, transform, alg->hash, covered);
    if (!got) return got.error().Message();
    if (*got != *want) return base::Sprintf("odf: the entry %q does not match its digest in the signature", uri);
    return std::nullopt;
  }

  base::Result<base::Bytes> referencedDigest(std::string_view uri, const std::optional<C14NMethod>& transform,
                                             crypto::Hash h, std::set<std::string, std::less<>>& covered) {
    if (uri.starts_with("#")) {
      const xmlNode* target = uri.size() > 1 ? findByID(xmlDocGetRootElement(doc_), uri.substr(1)) : nullptr;
      if (!target) return base::Errorf("odf: the signature references %q, which the document does not hold", uri);
      auto canonical = canonicalize(doc_, target, transform.value_or(C14NMethod{}));
      if (!canonical) return base::Fail(canonical.error());
      return crypto::Digest(h, *canonical);
    }
    if (uri.empty()) {
      return base::ErrorfIs(ErrUnsupportedInput, "odf: a reference to the whole signature document is not supported");
    }
    // A malformed escape leaves the text as it stands.
    const std::string name = uriDecode(uri).value_or(std::string(uri));
    const zip::Entry* entry = nullptr;
    for (const zip::Entry& e : r_.Entries()) {
      if (e.Header.Name == name) {
        entry = &e;
        break;
      }
    }
    if (!entry) return base::Errorf("odf: the signature references %q, which the archive does not hold", uri);
    if (base::EqualFoldASCII(entry->Header.Name, kSignatureEntry)) {
      return base::Fail("odf: a signature cannot reference its own signature entry");
    }
    covered.insert(entry->Header.Name);
    if (!transform) return streamDigest(r_, *entry, h);
    auto data = r_.ReadAll(*entry, kMaxTransformed);
    if (!data) return base::Errorf("odf: read %s: %w", entry->Header.Name, data.error());
    auto doc = parseXML(*data, entry->Header.Name);
    if (!doc) return base::Fail(doc.error());
    auto canonical = canonicalize(doc->get(), nullptr, *transform);
    if (!canonical) return base::Fail(canonical.error());
    return crypto::Digest(h, *canonical);
  }

  const zip::Reader& r_;
  xmlDoc* doc_;

 public:
  // The last failure is a method not checked (exit 9), not a changed document.
  bool unsupported = false;

 private:
  std::string notChecked(std::string why) {
    unsupported = true;
    return why;
  }
};

}  // namespace

Verification verifyDocument(const zip::Reader& r, base::ByteSpan data) {
  Verification out;
  if (auto st = initLibXML(); !st) {
    out.Failure = st.error().Message();
    return out;
  }
  auto doc = parseXML(data, kSignatureEntry);
  if (!doc) {
    out.Failure = doc.error().Message();
    return out;
  }
  const xmlNode* root = xmlDocGetRootElement(doc->get());
  std::vector<const xmlNode*> sigs;
  if (isDSig(root, "Signature")) {
    sigs.push_back(root);
  } else if (root) {
    sigs = children(root, "Signature");
  }
  if (sigs.empty()) {
    out.Failure = "odf: the signature entry holds no signature";
    return out;
  }
  Checker checker(r, doc->get());
  for (size_t i = 0; i < sigs.size(); ++i) {
    std::optional<xverify::Certificate> signer;
    std::optional<std::string> why = checker.check(sigs[i], signer);
    if (i == 0) out.Signer = std::move(signer);
    if (why) {
      out.Failure = std::move(why);
      out.Unsupported = checker.unsupported;
      return out;
    }
  }
  return out;
}

}  // namespace tolvane::signing::odf
