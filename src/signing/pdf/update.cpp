// The incremental update that adds an invisible signature field: the signature
// dictionary with its hole, the field, the changed form and page objects, and
// a cross-reference section of the document's own kind.

#include <algorithm>
#include <cstring>

#include "base/encoding.h"
#include "base/format.h"
#include "crypto/hash.h"
#include "signing/pdf/internal.h"
#include "signing/pdf/pdf.h"

namespace tolvane::signing::pdf {

namespace {

// Appends an incremental update to a PDF and later fills in the signature, leaving the bytes
// already in the file as they are. PrepareUpdate collects the changed form and page objects in a
// PendingList, writes them after the signature and field objects, adds a cross-reference section
// that points back to the old one, and fills in /ByteRange last, when the final length is known.
// PrepareForSigning joins that tail to the input. The caller then takes the covered bytes from
// HashByteRange, which returns the bytes themselves and not a digest, and puts the finished
// signature into the hole with InjectInto or InjectSignature.
constexpr std::string_view kFieldName = "tolvane_sig";
// Blank space kept for the /ByteRange array, whose numbers are known only after everything is laid
// out. Four 19-digit numbers, three spaces and two brackets take 81 characters, so the largest
// int64 offsets still fit.
constexpr size_t kByteRangeSlot = 85;
// Bounds the walk down /Kids, so a page tree that loops back on itself ends in an error.
constexpr int kMaxPageDepth = 64;
// Object numbers past this cannot be written in any reader's table.
constexpr int64_t kMaxObjectNumber = int64_t{1} << 40;

// A non-empty `body` is written as it stands and `value` is then ignored; with an empty `body`,
// `value` is serialized.
struct Pending {
  Ref ref;
  Value value;       // rewritten objects
  std::string body;  // or the text as it stands
};

// The update's objects; a second change of one object replaces the first in its place.
class PendingList {
 public:
  // Entries made here hold a value and no body. PrepareUpdate adds the two ready-made bodies to
  // its own list afterwards.
  void put(const Ref& r, Value v) {
    for (auto& p : items) {
      if (p.ref == r) {
        p.value = std::move(v);
        return;
      }
    }
    items.push_back({r, std::move(v), {}});
  }
  // The pending value of `r`, when the update changes it already.
  const Value* find(const Ref& r) const {
    // The pointer returned leads into `items`, so it holds only until the next put, which may move
    // the entries or replace the value.
    for (const auto& p : items) {
      if (p.ref == r && p.body.empty()) return &p.value;
    }
    return nullptr;
  }
  std::vector<Pending> items;
};

// Wraps a value as a complete indirect object, keeping its generation number so that references to
// it still match.
std::string pendingBody(const Ref& r, const Value& v) {
  std::string out = std::to_string(r.num) + " " + std::to_string(r.gen) + " obj\n";
  serialize(out, v);
  out += "\nendobj\n";
  return out;
}

struct FieldResult {
  std::string name;
};

// Adds `field` to the form and returns the name chosen for it. The change goes into the smallest
// object that holds it: an indirect /Fields array is rewritten by itself, a direct one inside the
// form; the form in turn is rewritten as its own object or inside the catalog. A missing form or
// /Fields starts out empty, while one of the wrong type is an error. The trailer's /Root must be a
// reference.
base::Result<FieldResult> addSignatureField(Document& doc, const Ref& field, PendingList& out) {
  const Ref root = *doc.trailer.get("Root").ref();
  auto cat = doc.resolve(root);
  if (!cat) return base::Fail(cat.error());
  const Dict* catalog = cat->dict();
  if (!catalog) return base::Errorf("pdf: catalog %d %d R is not a dictionary", root.num, root.gen);

  const Value& formVal = catalog->get("AcroForm");
  const Ref* formRef = formVal.ref();
  auto form = doc.deref(formVal);
  if (!form) return base::Fail(form.error());
  if (!form->isNull() && !form->dict()) return base::Fail("pdf: the catalog's /AcroForm is not a dictionary");
  Dict formDict = form->dict() ? *form->dict() : Dict{};

  const Value& fieldsVal = formDict.get("Fields");
  const Ref* fieldsRef = fieldsVal.ref();
  std::optional<Ref> fieldsRefCopy;
  if (fieldsRef) fieldsRefCopy = *fieldsRef;
  auto fields = doc.deref(fieldsVal);
  if (!fields) return base::Fail(fields.error());
  if (!fields->isNull() && !fields->array()) return base::Fail("pdf: the form's /Fields is not an array");
  Array list = fields->array() ? *fields->array() : Array{};

  std::set<std::string> used;
  for (const Value& item : list) {
    auto f = doc.deref(item);
    if (!f) return base::Fail(f.error());
    if (const Dict* fd = f->dict()) {
      const String* t = fd->get("T").string();
      // A field without a text /T counts as an empty name, which can never clash with the one
      // chosen below.
      used.insert(t ? t->bytes : std::string());
    }
  }
  std::string name(kFieldName);
  // Tries suffixes from 2 upwards: with tolvane_sig and tolvane_sig_2 taken, the result is
  // tolvane_sig_3.
  for (int i = 2; used.count(name); ++i) name = base::Sprintf("%s_%d", kFieldName, i);

  list.push_back(Value(field));
  if (fieldsRefCopy) {
    out.put(*fieldsRefCopy, Value(std::move(list)));
  } else {
    formDict = formDict.with("Fields", Value(std::move(list)));
  }
  // Sets the two low bits, which PDF defines as "signatures exist" and "append only", and keeps
  // the others: 4 becomes 7.
  int64_t flags = asInt(formDict.get("SigFlags")).value_or(0);
  formDict = formDict.with("SigFlags", Value(int64_t{flags | 3}));
  if (formRef) {
    out.put(*formRef, Value(std::move(formDict)));
  } else {
    out.put(root, Value(catalog->with("AcroForm", Value(std::move(formDict)))));
  }
  return FieldResult{std::move(name)};
}

// `found` being false is not a failure: the update is then written without a page annotation and
// without /P.
struct PageResult {
  bool found = false;
  Ref ref;
  Dict dict;
};

// Follows the first kid at each level until it reaches a page. A broken lookup is an error, but a
// node that is not a reference, not a dictionary or has an empty /Kids gives a result with `found`
// false.
base::Result<PageResult> firstPage(Document& doc) {
  auto cat = doc.resolve(*doc.trailer.get("Root").ref());
  if (!cat) return base::Fail(cat.error());
  Value node = cat->dict() ? cat->dict()->get("Pages") : Value();
  for (int depth = 0;; ++depth) {
    if (depth >= kMaxPageDepth) return base::Fail("pdf: the page tree is too deep");
    const Ref* r = node.ref();
    if (!r) return PageResult{};
    Ref ref = *r;
    auto v = doc.resolve(ref);
    if (!v) return base::Fail(v.error());
    const Dict* d = v->dict();
    if (!d) return PageResult{};
    auto kids = doc.deref(d->get("Kids"));
    if (!kids) return base::Fail(kids.error());
    // A node without a /Kids array is taken as a page even when its /Type is missing or different.
    if (d->get("Type").isName("Page") || !kids->array()) return PageResult{true, ref, *d};
    if (kids->array()->empty()) return PageResult{};
    node = (*kids->array())[0];
  }
}

// Appends the field to the page's /Annots. The page or its array may already be among the pending
// changes, and put replaces a whole value, so the pending version is the starting point; taking
// the document's copy would drop the earlier change.
base::Status addPageAnnot(Document& doc, const Ref& page, const Dict& pageDict, const Ref& field, PendingList& out) {
  const Value* pendingPage = out.find(page);
  const Dict& pd = pendingPage && pendingPage->dict() ? *pendingPage->dict() : pageDict;
  const Value& annotsVal = pd.get("Annots");
  Array annots;
  if (const Ref* ar = annotsVal.ref(); ar && out.find(*ar) && out.find(*ar)->array()) {
    annots = *out.find(*ar)->array();
  } else {
    auto a = doc.deref(annotsVal);
    if (!a) return base::Fail(a.error());
    if (a->array()) annots = *a->array();
  }
  annots.push_back(Value(field));
  // An array that is its own object is rewritten alone and the page stays untouched; otherwise the
  // page is rewritten with the array inside it.
  if (const Ref* ar = annotsVal.ref()) {
    out.put(*ar, Value(std::move(annots)));
  } else {
    out.put(page, Value(pd.with("Annots", Value(std::move(annots)))));
  }
  return {};
}

// Builds the new section's trailer from the old one, so /Root and other entries carry over. /Prev
// leads readers to the old section for the objects this update does not touch, and the old /Prev
// and /XRefStm are dropped because they belong to that section.
Dict updateTrailer(const Document& doc, int64_t size, base::ByteSpan inputSHA256) {
  Dict t = doc.trailer.without({"Prev", "XRefStm"});
  // These keys describe the old stream's own data. A leftover /Filter, for example, would make
  // readers try to decompress the new rows, which are stored raw.
  if (doc.xrefIsStm) t = t.without({"Type", "W", "Index", "Length", "Filter", "DecodeParms", "F", "FFilter", "FDecodeParms", "DL"});
  t = t.with("Size", Value(size));
  t.entries.push_back({"Prev", Value(doc.startxref)});
  if (const Array* id = t.get("ID").array(); id && id->size() == 2) {
    // The first /ID string stays the same through all updates and the second changes with each.
    // The new one is the first 16 bytes of the input's hash, so equal input gives equal output.
    std::string second(reinterpret_cast<const char*>(inputSHA256.data()), std::min<size_t>(16, inputSHA256.size()));
    t = t.with("ID", Value(Array{(*id)[0], Value(String{std::move(second)})}));
  }
  return t;
}

struct XrefLine {
  Ref r;
  int64_t off;
};

// Runs of consecutive numbers: (first, count).
std::vector<std::pair<int64_t, int64_t>> runsOf(const std::vector<XrefLine>& sorted) {
  std::vector<std::pair<int64_t, int64_t>> runs;
  for (const auto& e : sorted) {
    // Works only on ascending numbers: 4, 10, 11 gives (4, 1) and (10, 2).
    if (!runs.empty() && runs.back().first + runs.back().second == e.r.num) {
      ++runs.back().second;
    } else {
      runs.push_back({e.r.num, 1});
    }
  }
  return runs;
}

// Appends the objects and the new section to `tail`, whose first byte lies at
// file offset `base`; gives each object's offset.
std::vector<int64_t> appendUpdate(const Document& doc, std::string& tail, uint64_t base, const std::vector<Pending>& objs,
                                  int64_t size, base::ByteSpan inputSHA256) {
  // `lines` is sorted by object number further down, while `offsets` keeps the order of `objs`.
  // PrepareUpdate relies on that to find the signature object at index 0.
  std::vector<XrefLine> lines;
  std::vector<int64_t> offsets;
  for (const auto& o : objs) {
    int64_t off = static_cast<int64_t>(base + tail.size());
    offsets.push_back(off);
    lines.push_back({o.ref, off});
    tail += o.body.empty() ? pendingBody(o.ref, o.value) : o.body;
  }
  const int64_t x = static_cast<int64_t>(base + tail.size());
  if (doc.xrefIsStm) {
    // A cross-reference stream is an object itself, so it takes the next free number and gets a
    // row of its own. /Size grows to cover it, which is why its number is written as size - 1
    // below.
    lines.push_back({Ref{size, 0}, x});
    ++size;
  }
  std::stable_sort(lines.begin(), lines.end(), [](const XrefLine& a, const XrefLine& b) { return a.r.num < b.r.num; });
  auto runs = runsOf(lines);
  Dict trailer = updateTrailer(doc, size, inputSHA256);

  if (!doc.xrefIsStm) {
    tail += "xref\n";
    size_t i = 0;
    for (const auto& [first, count] : runs) {
      tail += base::Sprintf("%d %d\n", first, count);
      for (int64_t k = 0; k < count; ++k, ++i) {
        // Each entry must be exactly 20 bytes, since readers compute its position: 10 digits, a
        // space, 5 digits, a space, "n", a space and a newline.
        tail += base::Sprintf("%010d %05d n \n", lines[i].off, lines[i].r.gen);
      }
    }
    tail += "trailer\n";
    serialize(tail, Value(trailer));
    tail += "\n";
  } else {
    // The stream comes last, so its offset x is the largest one and its width suits every row. An
    // x of 70000 needs 3 bytes, because 70000 >> 16 is 1 and 70000 >> 24 is 0.
    int w = 1;
    while (w < 8 && (static_cast<uint64_t>(x) >> (8 * w)) != 0) ++w;
    std::string rows;
    for (const auto& l : lines) {
      // Type 1 marks an object stored directly in the file; the offset and a two-byte generation
      // follow, high byte first, matching the /W written below.
      rows += '\x01';
      for (int b = w - 1; b >= 0; --b) rows += static_cast<char>((static_cast<uint64_t>(l.off) >> (8 * b)) & 0xFF);
      rows += static_cast<char>((l.r.gen >> 8) & 0xFF);
      rows += static_cast<char>(l.r.gen & 0xFF);
    }
    Dict d;
    d.entries.push_back({"Type", Value(Name{"XRef"})});
    for (const auto& e : trailer.entries) d.entries.push_back(e);
    d = d.with("W", Value(Array{Value(int64_t{1}), Value(int64_t{w}), Value(int64_t{2})}));
    Array index;
    for (const auto& [first, count] : runs) {
      index.push_back(Value(first));
      index.push_back(Value(count));
    }
    d = d.with("Index", Value(std::move(index)));
    d = d.with("Length", Value(static_cast<int64_t>(rows.size())));
    tail += std::to_string(size - 1) + " 0 obj\n";
    serialize(tail, Value(std::move(d)));
    tail += "\nstream\n";
    tail += rows;
    tail += "\nendstream\nendobj\n";
  }
  tail += base::Sprintf("startxref\n%d\n%%%%EOF\n", x);
  return offsets;
}

}  // namespace

// Returns only the bytes to append and the range to sign; the offsets inside are right only if the
// tail directly follows `data`. The hash is used for the /ID alone.
base::Result<Update> PrepareUpdate(base::ByteSpan data, base::ByteSpan inputSHA256) {
  if (!IsPDF(data)) return base::Fail("pdf: not a PDF file");
  auto loaded = loadDocument(data);
  if (!loaded) {
    return base::Errorf(
        "pdf: cannot follow the cross-reference data, so the update would not be found by readers (repair the file "
        "first, e.g. qpdf in.pdf out.pdf): %w: %w",
        ErrUnsupportedInput, loaded.error());
  }
  Document& doc = **loaded;
  if (!doc.trailer.get("Encrypt").isNull()) {
    return base::Errorf("pdf: encrypted PDFs are not supported (decrypt it first, e.g. qpdf --decrypt): %w",
                        ErrUnsupportedInput);
  }
  // /Size can be absent or too low, so the highest number seen counts as well; otherwise a new
  // object could replace an existing one. With /Size 5 and a highest number of 9, the signature
  // becomes object 10 and the field 11.
  int64_t s = std::max(asInt(doc.trailer.get("Size")).value_or(0), doc.maxNum + 1);
  if (s > kMaxObjectNumber) return base::Errorf("pdf: the trailer's /Size %d is too large", s);
  const Ref sigRef{s, 0}, fieldRef{s + 1, 0};

  PendingList changed;
  auto field = addSignatureField(doc, fieldRef, changed);
  if (!field) return base::Fail(field.error());
  auto page = firstPage(doc);
  if (!page) return base::Fail(page.error());
  std::string pageEntry;
  if (page->found) {
    if (auto st = addPageAnnot(doc, page->ref, page->dict, fieldRef, changed); !st) return base::Fail(st.error());
    pageEntry = base::Sprintf(" /P %d %d R", page->ref.num, page->ref.gen);
  }

  Update u;
  std::string tail;
  // The first new object must start on a line of its own. The added newline is part of the tail,
  // so the offsets already count it.
  if (data.empty() || data.back() != '\n') tail += '\n';
  const uint64_t base = data.size();

  std::string sigBody = base::Sprintf("%d 0 obj\n", s);
  sigBody += "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached\n   /ByteRange ";
  // `slotAt` and `holeAt` are positions within this body; they become file positions once
  // appendUpdate has placed the object.
  const size_t slotAt = sigBody.size();
  sigBody += std::string(kByteRangeSlot, ' ');
  sigBody += "\n   /Contents ";
  // The hole starts at the "<" and ends after the ">", so both brackets are left out of the signed
  // range along with the digits.
  const size_t holeAt = sigBody.size();
  sigBody += "<" + std::string(kContentsHexDigits, '0') + ">\n   /Reason (Digital Signature)\n>>\nendobj\n";

  // The zero /Rect makes the widget invisible, and /F 132 is Print (4) plus Locked (128). The name
  // holds only letters, digits and underscores, so it needs no escaping inside the parentheses.
  std::string fieldBody = base::Sprintf(
      "%d 0 obj\n<< /Type /Annot /Subtype /Widget /FT /Sig /T (%s) /V %d 0 R /F 132 /Rect [0 0 0 0]%s >>\nendobj\n",
      fieldRef.num, field->name, s, pageEntry);

  std::vector<Pending> objs;
  // The signature object has to stay first, because offsets[0] is used below to locate the slot
  // and the hole.
  objs.push_back({sigRef, {}, std::move(sigBody)});
  objs.push_back({fieldRef, {}, std::move(fieldBody)});
  for (auto& p : changed.items) objs.push_back(std::move(p));

  auto offsets = appendUpdate(doc, tail, base, objs, s + 2, inputSHA256);
  const int64_t fileLen = static_cast<int64_t>(base + tail.size());
  u.Range.Offset1 = 0;
  // With the object at 1000 and the hole 200 bytes into it, the first range is [0, 1200) and the
  // second runs from 1200 + kHoleSize to the end of the file.
  u.Range.Length1 = offsets[0] + static_cast<int64_t>(holeAt);
  u.Range.Offset2 = u.Range.Length1 + static_cast<int64_t>(kHoleSize);
  u.Range.Length2 = fileLen - u.Range.Offset2;
  std::string br = base::Sprintf("[%d %d %d %d]", u.Range.Offset1, u.Range.Length1, u.Range.Offset2, u.Range.Length2);
  size_t slotInTail = static_cast<size_t>(offsets[0] - static_cast<int64_t>(base)) + slotAt;
  // Overwriting blanks in place changes no length, so the offsets and the range stay true. The
  // unused rest of the slot remains spaces, which PDF ignores.
  std::memcpy(tail.data() + slotInTail, br.data(), br.size());
  u.Tail.assign(tail.begin(), tail.end());
  return u;
}

base::Result<PreparedFile> PrepareForSigning(base::ByteSpan data) {
  auto digest = crypto::Digest(crypto::Hash::SHA256, data);
  if (!digest) return base::Fail(digest.error());
  auto u = PrepareUpdate(data, *digest);
  if (!u) return base::Fail(u.error());
  PreparedFile p;
  p.File.reserve(data.size() + u->Tail.size());
  p.File.assign(data.begin(), data.end());
  p.File.insert(p.File.end(), u->Tail.begin(), u->Tail.end());
  p.Range = u->Range;
  return p;
}

// `buf` may be just a part of the file, beginning at file offset `at`, while `r` and `fileSize`
// refer to the whole file. When an error is returned, `buf` is unchanged.
base::Status InjectInto(base::Bytes& buf, uint64_t at, uint64_t fileSize, const ByteRange& r, base::ByteSpan cms) {
  std::string hex = base::HexEncode(cms);
  if (hex.size() > kContentsHexDigits) {
    return base::Errorf("pdf: signature too large (%d hex chars, max %d)", static_cast<uint64_t>(hex.size()),
                        static_cast<uint64_t>(kContentsHexDigits));
  }
  // The hole's ends, checked without overflow on hostile ranges.
  const int64_t start = r.Offset1 + r.Length1;
  bool ok = r.Offset1 >= 0 && r.Length1 >= 0 && start >= 0 && r.Offset2 >= start &&
            static_cast<uint64_t>(r.Offset2) <= fileSize && r.Offset2 - start == static_cast<int64_t>(kHoleSize) &&
            static_cast<uint64_t>(start) >= at && static_cast<uint64_t>(r.Offset2) <= at + buf.size();
  if (ok) {
    // Turns file offsets into positions in `buf`: with `at` 5000 and the hole at 6200, s is 1200.
    size_t s = static_cast<size_t>(static_cast<uint64_t>(start) - at);
    size_t e = static_cast<size_t>(static_cast<uint64_t>(r.Offset2) - at);
    ok = buf[s] == '<' && buf[e - 1] == '>';
    // A shorter signature leaves the placeholder's zeros after it. The hole keeps its size and no
    // byte covered by the range changes.
    if (ok) std::memcpy(buf.data() + s + 1, hex.data(), hex.size());
  }
  if (!ok) return base::Fail("pdf: /Contents placeholder not found");
  return {};
}

base::Result<base::Bytes> InjectSignature(base::ByteSpan prepared, const ByteRange& r, base::ByteSpan cms) {
  // Works on a copy that is the whole file, so the window starts at 0.
  base::Bytes out(prepared.begin(), prepared.end());
  if (auto st = InjectInto(out, 0, out.size(), r, cms); !st) return base::Fail(st.error());
  return out;
}

base::Bytes HashByteRange(base::ByteSpan file, const ByteRange& r) {
  base::Bytes out;
  // Joins the covered parts in order. A range that is empty, negative or starts past the end adds
  // nothing, and one that runs over the end is cut: offset 90 with length 20 in a 100-byte file
  // gives the last 10 bytes.
  for (auto [off, len] : {std::pair{r.Offset1, r.Length1}, std::pair{r.Offset2, r.Length2}}) {
    if (off < 0 || len <= 0 || static_cast<uint64_t>(off) >= file.size()) continue;
    uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(len), file.size() - static_cast<uint64_t>(off));
    out.insert(out.end(), file.begin() + off, file.begin() + static_cast<int64_t>(off + n));
  }
  return out;
}

}  // namespace tolvane::signing::pdf
