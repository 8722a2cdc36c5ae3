// Cross-reference sections, object resolution and stream decoding.


#include <algorithm>
#include <cstring>
#include <set>
#include <string_view>

#include "base/format.h"
#include "base/module.h"
#include "base/zip/flate.h"
#include "signing/pdf/internal.h"
#include "signing/signing.h"

namespace tolvane::signing::pdf {

namespace {

// The view borrows the bytes of d and must not outlive them.
std::string_view text(base::ByteSpan d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

// The last occurrence of `needle` that ends at or before `end`.
std::optional<size_t> lastIndex(base::ByteSpan data, size_t end, std::string_view needle) {
  std::string_view hay = text(data.subspan(0, end));
  size_t at = hay.rfind(needle);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

// Entries a document may list: generous for real files (whose objects each take
// bytes of the file), small enough that a crafted stream cannot exhaust memory.
size_t maxEntries(size_t fileSize) { return std::max<size_t>(size_t{1} << 20, fileSize * 16); }

std::string trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Reads the file from its end: the last %%EOF, the startxref before it, then each cross-reference
// section from newest to oldest through /Prev. Objects themselves are not read here; resolve does
// that on demand from the merged entries.
base::Result<std::unique_ptr<Document>> loadDocument(base::ByteSpan data) {
  auto doc = std::make_unique<Document>();
  doc->data = data;
  auto eof = lastIndex(data, data.size(), "%%EOF");
  if (!eof) return base::Fail("pdf: no %%EOF found");
  auto sx = lastIndex(data, *eof, "startxref");
  if (!sx) return base::Fail("pdf: no startxref found");
  // Nine is the length of "startxref". lastIndex only finds a match that ends at or before the
  // %%EOF, so the length computed here cannot go below zero.
  std::string num = trimSpace(text(data.subspan(*sx + 9, *eof - (*sx + 9))));
  auto start = parseInt(num);
  if (!start) return base::Errorf("pdf: parse startxref: %w", base::Errorf("%q is not an integer", num).error());
  doc->startxref = *start;

  std::set<int64_t> seen;
  int64_t offset = *start;
  bool first = true;
  const size_t limit = maxEntries(data.size());
  for (;;) {
    // An offset seen before would repeat for ever. The cap on the number of sections also stops a
    // long chain of distinct offsets, and reports it with the same message.
    if (seen.count(offset) || static_cast<int>(seen.size()) >= kMaxSections) {
      return base::Errorf("pdf: cross-reference /Prev chain loops at offset %d", offset);
    }
    seen.insert(offset);
    auto sec = doc->readSection(offset);
    if (!sec) return base::Fail(sec.error());
    doc->sections.push_back(offset);
    if (first) {
      // Only the newest section supplies the document's trailer; older ones contribute their
      // entries and /Prev.
      doc->trailer = sec->trailer;
      doc->xrefIsStm = sec->isStream;
      first = false;
    }
    for (const auto& [n, e] : sec->entries) {
      // emplace leaves an existing entry alone, so the newest section to mention an object wins.
      // This covers free entries too: an object deleted in an update stays deleted even if an
      // older section still gives its offset.
      doc->entries.emplace(n, e);
      doc->maxNum = std::max(doc->maxNum, n);
    }
    // Each section may pass its own checks while the chain as a whole adds up to too much, so the
    // merged total is checked after each one. A 10,000-byte file may list 1,048,576 objects, and a
    // 1,000,000-byte file 16,000,000.
    if (doc->entries.size() > limit) return base::Fail("pdf: the cross-reference data lists more objects than the file can hold");
    const Value& prev = sec->trailer.get("Prev");
    const Number* pn = prev.number();
    // A trailer whose /Prev is missing or not a number ends the chain.
    if (!pn) break;
    auto p = parseInt(pn->text);
    if (!p) return base::Errorf("pdf: bad /Prev %q", pn->text);
    offset = *p;
  }
  if (!doc->trailer.get("Root").ref()) return base::Fail("pdf: the newest trailer has no /Root reference");
  return doc;
}

// Reads one section, either a classic table with its trailer or, when the word "xref" is not
// there, a cross-reference stream. White space before the keyword is allowed.
base::Result<Document::Section> Document::readSection(int64_t offset) {
  if (offset < 0 || static_cast<uint64_t>(offset) >= data.size()) {
    return base::Errorf("pdf: cross-reference offset %d is outside the file", offset);
  }
  Parser p(data, static_cast<size_t>(offset));
  p.skipSpace();
  if (text(data.subspan(p.pos())).substr(0, 4) != "xref") return readXrefStream(offset);
  p.setPos(p.pos() + 4);

  Section sec;
  const size_t limit = maxEntries(data.size());
  for (;;) {
    std::string_view t = p.token();
    if (t == "trailer") break;
    std::string_view c = p.token();
    auto first = parseInt(t), count = parseInt(c);
    // Each number is bounded before the two are added, so the sum is taken only over values
    // already within the limit.
    if (!first || !count || *first < 0 || *count < 0 || *first > kMaxXrefNumber || *count > kMaxXrefNumber ||
        *first + *count > kMaxXrefNumber) {
      return base::Fail(p.errorf(base::Sprintf("bad cross-reference subsection header %q %q", t, c)));
    }
    for (int64_t i = 0; i < *count; ++i) {
      // The three declarators are evaluated from left to right, which makes these the offset, the
      // generation and the kind in file order. Reading tokens rather than fixed-width rows
      // tolerates uneven spacing and line endings.
      std::string_view o = p.token(), g = p.token(), k = p.token();
      auto off = parseInt(o), gen = parseInt(g);
      if (!off || !gen || (k != "n" && k != "f")) {
        return base::Fail(p.errorf(base::Sprintf("bad cross-reference entry %q %q %q", o, g, k)));
      }
      XrefEntry e;
      // For an entry in use, a is the byte offset and b the generation: "0000000017 00000 n"
      // becomes {1, 17, 0}. An "f" row keeps the default entry.
      if (k == "n") e = XrefEntry{1, *off, *gen};
      sec.entries.emplace(*first + i, e);
      // Checked inside the loop because the count comes from the file, and memory would already be
      // spent by the time the loop ended.
      if (sec.entries.size() > limit) {
        return base::Fail("pdf: the cross-reference data lists more objects than the file can hold");
      }
    }
  }
  auto tr = p.object();
  if (!tr) return base::Fail(tr.error());
  const Dict* d = tr->dict();
  if (!d) return base::Fail(p.errorf("trailer is not a dictionary"));
  sec.trailer = *d;
  // A table may point to a stream that lists objects the table cannot express. Its entries fill in
  // numbers that are absent or free in the table, while those in use in the table stand. The
  // stream's own trailer and /Prev are not followed.
  if (auto xs = asInt(d->get("XRefStm"))) {
    auto stm = readXrefStream(*xs);
    if (!stm) return base::Fail(stm.error());
    for (const auto& [n, e] : stm->entries) {
      auto it = sec.entries.find(n);
      if (it == sec.entries.end()) {
        sec.entries.emplace(n, e);
      } else if (it->second.kind == 0) {
        it->second = e;
      }
    }
  }
  return sec;
}

// Decodes a section stored as a stream of fixed-width binary rows. The stream's dictionary doubles
// as the trailer, so loadDocument finds /Prev and /Root in it as it would after a table.
base::Result<Document::Section> Document::readXrefStream(int64_t offset) {
  if (offset < 0 || static_cast<uint64_t>(offset) >= data.size()) {
    return base::Errorf("pdf: cross-reference offset %d is outside the file", offset);
  }
  Parser p(data, static_cast<size_t>(offset));
  // No length callback is passed here, unlike in resolve, since the entries such a lookup would
  // need are still being gathered.
  auto ind = p.indirect();
  if (!ind) return base::Errorf("pdf: no cross-reference table or stream at offset %d: %w", offset, ind.error());
  const Stream* s = ind->value.stream();
  if (!s || !s->dict.get("Type").isName("XRef")) {
    return base::Errorf("pdf: no cross-reference table or stream at offset %d", offset);
  }
  auto decoded = decodeStream(*s);
  if (!decoded) return base::Fail(decoded.error());
  const Dict& d = s->dict;
  const Array* w = d.get("W").array();
  if (!w || w->size() != 3) return base::Fail("pdf: cross-reference stream /W is not three widths");
  int widths[3];
  for (int i = 0; i < 3; ++i) {
    auto n = asInt((*w)[static_cast<size_t>(i)]);
    // Eight bytes is the most that fits the 64-bit value each field is gathered into.
    if (!n || *n < 0 || *n > 8) return base::Fail("pdf: bad cross-reference stream /W");
    widths[i] = static_cast<int>(*n);
  }
  size_t rowLen = static_cast<size_t>(widths[0] + widths[1] + widths[2]);
  // Rows of no length would use up no data, so the check for running out of data could never stop
  // the loop below.
  if (rowLen == 0) return base::Fail("pdf: cross-reference stream /W is all zero");
  auto size = asInt(d.get("Size"));
  if (!size) return base::Fail("pdf: cross-reference stream has no /Size");
  std::vector<Value> index;
  if (const Array* idx = d.get("Index").array()) {
    index = *idx;
  } else {
    // Without /Index the rows cover the objects from 0 up to /Size.
    index = {Value(Number{"0"}), Value(Number{std::to_string(*size)})};
  }
  if (index.size() % 2) return base::Fail("pdf: cross-reference stream /Index has an odd length");

  Section sec;
  sec.trailer = d;
  sec.isStream = true;
  size_t pos = 0;
  for (size_t i = 0; i < index.size(); i += 2) {
    auto first = asInt(index[i]), count = asInt(index[i + 1]);
    if (!first || !count || *first < 0 || *count < 0 || *first > kMaxXrefNumber || *count > kMaxXrefNumber) {
      return base::Fail("pdf: bad cross-reference stream /Index");
    }
    for (int64_t j = 0; j < *count; ++j) {
      // pos never passes the end, so the subtraction cannot wrap. Each row takes at least one
      // byte, so a count larger than the data fails here.
      if (decoded->size() - pos < rowLen) return base::Fail("pdf: cross-reference stream is shorter than its /Index");
      uint64_t f[3];
      for (int k = 0; k < 3; ++k) {
        uint64_t v = 0;
        // Fields are big-endian. With /W [1 2 1] the row 01 01 2C 00 gives 1, 300 and 0: an object
        // at offset 300, generation 0.
        for (int b = 0; b < widths[k]; ++b) v = (v << 8) | (*decoded)[pos++];
        f[k] = v;
      }
      // A type field of width zero means that every row describes an object stored at an offset.
      if (widths[0] == 0) f[0] = 1;
      // Rows of an unknown type add no entry; pos has already moved past them, so the next row
      // stays aligned.
      if (f[0] > 2) continue;
      // Fields past 63 bits cannot be offsets or numbers of this file.
      XrefEntry e{static_cast<int>(f[0]), static_cast<int64_t>(f[1] & INT64_MAX), static_cast<int64_t>(f[2] & INT64_MAX)};
      if (f[0] == 0) e = XrefEntry{};
      sec.entries.emplace(*first + j, e);
    }
  }
  return sec;
}

// Reads one object by its cross-reference entry. A number with no entry, a free entry or another
// generation gives a null value rather than an error; damage such as a wrong offset does fail.
base::Result<Value> Document::resolve(const Ref& r) {
  auto it = entries.find(r.num);
  if (it == entries.end()) return Value();
  // Reading an object can lead back here through length. An object 5 whose /Length is 5 0 R would
  // otherwise recurse without end.
  if (resolving_.count(r.num)) return base::Errorf("pdf: object %d %d refers to itself while being read", r.num, r.gen);
  resolving_.insert(r.num);
  struct Done {
    std::set<int64_t>& s;
    int64_t n;
    // The destructor clears the mark on every way out, errors included; a mark left behind would
    // make the next read of the object look like a loop.
    ~Done() { s.erase(n); }
  } done{resolving_, r.num};

  const XrefEntry e = it->second;
  if (e.kind == 1) {
    if (r.gen != e.b) return Value();
    if (e.a < 0 || static_cast<uint64_t>(e.a) >= data.size()) {
      return base::Errorf("pdf: object %d is at offset %d, outside the file", r.num, e.a);
    }
    // A stream's /Length may itself be a reference, so the parser is given a way to look it up
    // while it reads.
    Parser p(data, static_cast<size_t>(e.a), [this](const Ref& lr) { return length(lr); });
    auto ind = p.indirect();
    if (!ind) return base::Errorf("pdf: read object %d %d: %w", r.num, r.gen, ind.error());
    // Without this check a stale or wrong offset would return some other object under the
    // requested number.
    if (!(ind->ref == r)) {
      return base::Errorf("pdf: cross-reference entry for object %d %d points at object %d %d", r.num, r.gen,
                          ind->ref.num, ind->ref.gen);
    }
    return std::move(ind->value);
  }
  // Here a is the number of the object stream. The object is found by its own number in that
  // stream's header, so the index held in b is not used. Objects stored this way have generation
  // 0.
  if (e.kind == 2 && r.gen == 0) {
    auto os = objStm(e.a);
    if (!os) return base::Fail(os.error());
    auto off = (*os)->offsets.find(r.num);
    if (off == (*os)->offsets.end()) return base::Errorf("pdf: object %d is not in object stream %d", r.num, e.a);
    Parser p((*os)->data, static_cast<size_t>((*os)->first + off->second));
    return p.object();
  }
  return Value();
}

// Follows a single step: if the object read is itself a reference, that reference is returned as
// it is.
base::Result<Value> Document::deref(const Value& v) {
  if (const Ref* r = v.ref()) return resolve(*r);
  return v;
}

base::Result<int64_t> Document::length(const Ref& r) {
  auto v = resolve(r);
  if (!v) return base::Fail(v.error());
  auto n = asInt(*v);
  if (!n) return base::Errorf("pdf: stream length object %d %d is not an integer", r.num, r.gen);
  return *n;
}

// Loads an object stream once and keeps it in objStms_. The returned pointer refers to that cached
// copy, which the document owns.
base::Result<const ObjStm*> Document::objStm(int64_t num) {
  if (auto it = objStms_.find(num); it != objStms_.end()) return &it->second;
  auto it = entries.find(num);
  // The container must lie at a byte offset. Refusing one that is itself inside an object stream
  // keeps resolve and objStm from calling each other down a chain.
  if (it == entries.end() || it->second.kind != 1) {
    return base::Errorf("pdf: object stream %d is not stored at a byte offset", num);
  }
  auto v = resolve(Ref{num, it->second.b});
  if (!v) return base::Fail(v.error());
  const Stream* s = v->stream();
  if (!s || !s->dict.get("Type").isName("ObjStm")) return base::Errorf("pdf: object %d is not an object stream", num);
  auto decoded = decodeStream(*s);
  if (!decoded) return base::Errorf("pdf: object stream %d: %w", num, decoded.error());
  auto n = asInt(s->dict.get("N")), first = asInt(s->dict.get("First"));
  if (!n || !first || *n < 0 || *first < 0 || static_cast<uint64_t>(*first) > decoded->size()) {
    return base::Errorf("pdf: object stream %d has a bad /N or /First", num);
  }
  ObjStm os;
  os.first = *first;
  // The header parser sees only the bytes before /First, so it cannot run on into the objects and
  // take their numbers for pairs.
  Parser hp(base::ByteSpan(*decoded).subspan(0, static_cast<size_t>(*first)));
  // Each pair takes at least four bytes of the header, so a larger /N is false.
  if (*n > *first) return base::Errorf("pdf: object stream %d has a bad header", num);
  // The header lists pairs of object number and offset, counted from /First. With the header "12 0
  // 15 40 " and /First 11, object 15 is parsed from byte 11 + 40 = 51.
  for (int64_t i = 0; i < *n; ++i) {
    auto on = parseInt(hp.token()), off = parseInt(hp.token());
    if (!on || !off || *off < 0 || static_cast<uint64_t>(*off) > decoded->size() - static_cast<uint64_t>(*first)) {
      return base::Errorf("pdf: object stream %d has a bad header", num);
    }
    os.offsets.emplace(*on, *off);
  }
  // Moved only now because the header parser was still reading from this buffer.
  os.data = std::move(*decoded);
  auto [pos, ok] = objStms_.emplace(num, std::move(os));
  (void)ok;
  return &pos->second;
}

namespace {

// Formats a filter entry for error messages: a name gives its bytes, and an array is bracketed
// with spaces between its items.
std::string valueText(const Value& v) {
  if (const Name* n = v.name()) return n->bytes;
  if (const Array* a = v.array()) {
    std::string out = "[";
    for (size_t i = 0; i < a->size(); ++i) {
      if (i) out += ' ';
      out += valueText((*a)[i]);
    }
    return out + "]";
  }
  std::string out;
  serialize(out, v);
  return out;
}

// Inflates a whole zlib stream in steps of up to 64 KiB. Bytes after the end of the zlib data are
// ignored.
base::Result<base::Bytes> inflate(base::ByteSpan raw) {
  auto z = base::zip::Flate::Open(base::zip::Flate::Kind::ZlibInflate);
  if (!z) {
    if (z.error().Is(base::ErrModuleUnavailable)) return base::Errorf("pdf: inflate stream: %w", z.error());
    return base::Errorf("pdf: inflate stream: %w", base::Errorf("zlib: init failed").error());
  }
  base::Bytes out;
  size_t pos = 0;
  uint8_t buf[64 << 10];
  for (;;) {
    base::zip::Flate::Step st = z->Run(raw.subspan(pos), buf);
    pos += st.read;
    size_t got = st.written;
    // Tested before the append, so the output never grows past the limit however far a small input
    // would expand.
    if (out.size() + got > kMaxInflated) {
      return base::Errorf("pdf: stream inflates to more than %d bytes", static_cast<uint64_t>(kMaxInflated));
    }
    out.insert(out.end(), buf, buf + got);
    // The output of the final step has been appended by this point, so returning here loses
    // nothing.
    if (st.code == base::zip::Flate::Code::End) return out;
    // With all input consumed and no end marker reached, the data was cut short.
    if (st.code == base::zip::Flate::Code::NoProgress && pos == raw.size()) {
      return base::Errorf("pdf: inflate stream: %w", base::Errorf("unexpected EOF").error());
    }
    if (st.code == base::zip::Flate::Code::Error) {
      return base::Errorf("pdf: inflate stream: %w",
                          base::Errorf("zlib: %s", st.message.empty() ? std::string("invalid data") : st.message).error());
    }
  }
}

}  // namespace

// Returns whichever neighbour is closest to a + b - c, with ties going to a, then b. For 10, 20
// and 12 the estimate is 18 and the distances are 8, 2 and 6, so the answer is 20. The sums use
// int because bytes would wrap.
uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
  int p = int(a) + int(b) - int(c);
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

// Undoes PNG row filters. Each row starts with a filter type octet that the output leaves out:
// with /Columns 4 and the other defaults a row takes 5 bytes, so 15 bytes become 3 rows and 12
// bytes.
base::Result<base::Bytes> unpredictPNG(base::ByteSpan data, const Dict& parms) {
  auto get = [&](std::string_view k, int64_t dflt) { return asInt(parms.get(k)).value_or(dflt); };
  int64_t colors = get("Colors", 1), bits = get("BitsPerComponent", 8), columns = get("Columns", 1);
  // The limits keep the size products below small. As /Columns must be at least 1 and at most the
  // data size, empty data is refused as well.
  if (colors < 1 || colors > 32 || bits < 1 || bits > 16 || columns < 1 ||
      static_cast<uint64_t>(columns) > data.size()) {
    return base::Fail("pdf: bad PNG predictor parameters");
  }
  // The distance back to the matching byte of the previous pixel, at least one byte even when
  // pixels are smaller than that.
  size_t bpp = std::max<size_t>(1, static_cast<size_t>((colors * bits + 7) / 8));
  size_t rowLen = static_cast<size_t>((colors * bits * columns + 7) / 8);
  if (data.size() % (rowLen + 1) != 0) return base::Fail("pdf: PNG-predicted stream is not a whole number of rows");
  size_t rows = data.size() / (rowLen + 1);
  base::Bytes out(rows * rowLen);
  // Stands in for the row above the first one.
  std::vector<uint8_t> zero(rowLen, 0);
  for (size_t r = 0; r < rows; ++r) {
    uint8_t type = data[r * (rowLen + 1)];
    const uint8_t* in = data.data() + r * (rowLen + 1) + 1;
    uint8_t* cur = out.data() + r * rowLen;
    const uint8_t* prev = r ? out.data() + (r - 1) * rowLen : zero.data();
    for (size_t j = 0; j < rowLen; ++j) {
      // left and up are bytes already decoded, not the filtered input, so rows and the bytes
      // within them must be handled in order.
      uint8_t left = j >= bpp ? cur[j - bpp] : 0;
      uint8_t up = prev[j];
      uint8_t upLeft = j >= bpp ? prev[j - bpp] : 0;
      uint8_t add = 0;
      switch (type) {
        case 0: add = 0; break;
        case 1: add = left; break;
        case 2: add = up; break;
        // The average is taken in int: 200 and 100 give 150, where a byte sum would have wrapped
        // to 44 first.
        case 3: add = static_cast<uint8_t>((int(left) + int(up)) / 2); break;
        case 4: add = paeth(left, up, upLeft); break;
        default: return base::Errorf("pdf: unknown PNG predictor row type %d", static_cast<int>(type));
      }
      // Addition is modulo 256, as the format needs: a stored 255 with a prediction of 5 gives 4.
      cur[j] = static_cast<uint8_t>(in[j] + add);
    }
  }
  return out;
}

// Returns a stream's data with its filter undone. No filter or a single FlateDecode is handled;
// the rest fails with ErrUnsupportedInput, so callers can tell an unsupported file from a damaged
// one.
base::Result<base::Bytes> decodeStream(const Stream& s) {
  Value filter = s.dict.get("Filter");
  Value parms = s.dict.get("DecodeParms");
  if (const Array* a = filter.array()) {
    if (a->size() > 1) {
      return base::ErrorfIs(ErrUnsupportedInput, "pdf: stream filter chain %v is not supported", valueText(filter));
    }
    // An array of one filter means the same as the bare name, and an empty array means no filter.
    // The parameters are unwrapped alongside so that they still belong to that filter.
    filter = a->empty() ? Value() : (*a)[0];
    if (const Array* pa = parms.array(); pa && pa->size() == 1) parms = (*pa)[0];
  }
  if (filter.isNull()) return base::Bytes(s.raw.begin(), s.raw.end());
  if (!filter.isName("FlateDecode")) {
    return base::ErrorfIs(ErrUnsupportedInput, "pdf: stream filter %v is not supported", valueText(filter));
  }
  auto out = inflate(s.raw);
  if (!out) return base::Fail(out.error());
  if (const Dict* pd = parms.dict()) {
    auto pred = asInt(pd->get("Predictor"));
    if (pred && *pred != 1) {
      // Values of 10 and above all mean PNG prediction. The type octet in each row, not this
      // number, selects the filter.
      if (*pred > 9) return unpredictPNG(*out, *pd);
      return base::ErrorfIs(ErrUnsupportedInput, "pdf: stream predictor %d is not supported", *pred);
    }
  }
  return out;
}

}  // namespace tolvane::signing::pdf
