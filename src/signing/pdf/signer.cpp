// The "pdf" format: Sign, Verify and Inspect of PDF documents.
//
// Signing reads the input once, in chunks: each is hashed (the input is the
// start of the first signed range), scanned for an existing signature and
// written into the temporary output by a thread of its own. The
// objects the update needs are read from a mapping of the file, so only the
// pages that hold them are touched.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/writebehind.h"
#include "crypto/hash.h"
#include "crypto/x509.h"
#include "signing/cms/cms.h"
#include "signing/pdf/internal.h"
#include "signing/pdf/patterns.h"
#include "signing/pdf/pdf.h"
#include "signing/signercommon.h"
#include "signing/timestamp/timestamp.h"

namespace tolvane::signing::pdf {

namespace {

constexpr const char* kFormat = "pdf";
constexpr size_t kChunk = 8 << 20;

constexpr SignerConventions kConventions = [] {
  SignerConventions c;
  c.Format = "pdf";
  c.EphemeralCommonName = "ephemeral-pdf-signer";
  return c;
}();

base::Failure formatError(const std::string& path, base::Error err) {
  return base::Fail(NewFormatError(kFormat, path, std::move(err)));
}

using base::MappedFile;

base::Status preadAll(int fd, uint8_t* buf, size_t n, uint64_t off, const std::string& path) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(off + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Fail(base::PathErr("read", path, errno));
    if (r == 0) return base::Fail(base::PathErr("read", path, EIO));  // the file shrank
    done += static_cast<size_t>(r);
  }
  return {};
}

// The temporary output beside the target, written from the very buffers the
// digest pass reads, on a thread of its own and with direct I/O where the file
// system allows it (a large document then costs no page cache, and is on disk
// when the digest is done). A failure to create or write it is kept until the
// output is due, so that every earlier failure is reported first.
class StagedOutput {
 public:
  // Buffers in flight bound the memory used.
  static constexpr size_t kBuffers = 4;

  StagedOutput(const std::string& target, const base::AtomicOptions& opts) {
    auto f = base::AtomicFile::Create(target, opts);
    if (!f) {
      err_ = f.error();
      return;
    }
    file_ = std::move(*f);
    direct_.emplace(file_->fd(), file_->TempPath());
    direct_->Enable(true);
    writer_.emplace(kBuffers, kChunk,
                    [this](base::ByteSpan data, uint64_t off) { return direct_->WriteAt(data, off); });
  }

  // False when the copy buffers could not be allocated.
  bool ok() const { return !writer_ || writer_->ok(); }

  // A free buffer of kChunk bytes.
  uint8_t* Acquire() {
    if (!writer_) {
      spare_.resize(kChunk);
      return spare_.data();
    }
    return writer_->Acquire();
  }
  // The first `n` bytes of `buf` are the input at `off`: written, then freed.
  void Submit(uint8_t* buf, size_t n, uint64_t off) {
    if (writer_) (void)writer_->Submit(buf, n, off);
  }

  // Adds `tail` at `at` and lands the file on its target.
  base::Status Commit(uint64_t at, base::ByteSpan tail) {
    if (err_) return base::Fail(*err_);
    if (auto st = writer_->Drain(); !st) return st;
    direct_->Enable(false);
    if (auto st = direct_->WriteAt(tail, at); !st) return st;
    return file_->Commit();
  }

 private:
  std::optional<base::AtomicFile> file_;
  std::optional<base::DirectWrites> direct_;
  // Declared after what its thread uses, so that it stops first.
  std::optional<base::WriteBehind> writer_;
  std::optional<base::Error> err_;
  base::Bytes spare_;  // the buffer read into when the output could not be made
};

// SHA-256 whose state can be read part way.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Update(base::ByteSpan d) { EVP_DigestUpdate(ctx_.get(), d.data(), d.size()); }
  // The digest of everything so far; hashing may go on.
  base::Bytes Snapshot() const {
    crypto::MDCtxPtr copy(EVP_MD_CTX_new());
    base::Bytes out(32);
    unsigned int n = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1 || EVP_DigestFinal_ex(copy.get(), out.data(), &n) != 1) {
      return {};
    }
    return out;
  }

 private:
  crypto::MDCtxPtr ctx_;
};

// The CMS value of a /Contents hole: its outer element when the header gives its
// length, else the bytes without the hole's zero padding. An indefinite length
// (BER) ends in zero octets of its own: the whole hole goes to the reader, which
// ignores what follows the element.
base::ByteSpan cmsValue(base::ByteSpan contents) {
  if (contents.size() >= 2 && contents[0] == 0x30 && contents[1] == 0x80) return contents;
  if (contents.size() >= 2 && contents[0] == 0x30) {
    size_t len = contents[1], hdr = 2;
    if (len & 0x80) {
      size_t n = len & 0x7F;
      if (n >= 1 && n <= 4 && contents.size() >= 2 + n) {
        len = 0;
        for (size_t i = 0; i < n; ++i) len = (len << 8) | contents[2 + i];
        hdr += n;
      } else {
        len = SIZE_MAX;
      }
    }
    if (len != SIZE_MAX && len <= contents.size() - hdr) return contents.subspan(0, hdr + len);
  }
  size_t n = contents.size();
  while (n > 0 && contents[n - 1] == 0) --n;
  return contents.subspan(0, n);
}

// Why the bytes of a /Contents hole after its CMS value are not the zero
// padding readers expect (they refuse anything else), or nothing.
std::optional<std::string> paddingProblem(base::ByteSpan contents) {
  if (contents.size() < 2 || contents[0] != 0x30 || contents[1] == 0x80) return std::nullopt;
  base::ByteSpan value = cmsValue(contents);
  size_t extra = 0;
  for (size_t i = value.size(); i < contents.size(); ++i) extra += contents[i] != 0;
  if (extra == 0) return std::nullopt;
  return base::Sprintf("pdf: the /Contents value holds %d nonzero bytes after its CMS signature, where only zero "
                       "padding may stand",
                       extra);
}

// How many bytes of the file lie outside both ranges and the signature's hole.
uint64_t uncoveredBytes(uint64_t size, const ByteRange& r, std::optional<std::pair<uint64_t, uint64_t>> hole) {
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (auto [off, len] : {std::pair{r.Offset1, r.Length1}, std::pair{r.Offset2, r.Length2}}) {
    if (off < 0 || len <= 0 || static_cast<uint64_t>(off) >= size) continue;
    uint64_t end = static_cast<uint64_t>(off) + std::min<uint64_t>(static_cast<uint64_t>(len), size - static_cast<uint64_t>(off));
    spans.push_back({static_cast<uint64_t>(off), end});
  }
  if (hole) spans.push_back(*hole);
  std::sort(spans.begin(), spans.end());
  uint64_t covered = 0, reach = 0;
  for (auto [a, b] : spans) {
    a = std::max(a, reach);
    if (b > a) {
      covered += b - a;
      reach = b;
    }
  }
  return size - std::min(size, covered);
}

bool containsEndobj(base::ByteSpan d, size_t from, size_t to) {
  std::string_view t(reinterpret_cast<const char*>(d.data()) + from, to - from);
  return t.find("endobj") != std::string_view::npos;
}

}  // namespace

namespace {

constexpr size_t kMaxSignaturesChecked = 64;
// Form fields walked at most, and how deep their /Kids nest.
constexpr size_t kMaxFields = 4096;
constexpr int kMaxFieldDepth = 32;

// The /ByteRange of every signature field's value, in file order of the ranges:
// the signatures the document holds, as its form says, not every text that
// looks like one. Nothing when the document does not load or has no form.
std::optional<std::vector<ByteRangeMatch>> fieldSignatures(base::ByteSpan data) {
  auto doc = loadDocument(data);
  if (!doc) return std::nullopt;
  Document& d = **doc;
  // The resolved values, kept while their dictionaries are read.
  std::deque<Value> keep;
  auto dictOf = [&](const Value& v) -> const Dict* {
    auto r = d.deref(v);
    if (!r) return nullptr;
    keep.push_back(std::move(*r));
    return keep.back().dict();
  };
  std::vector<ByteRangeMatch> out;
  const Dict* root = dictOf(d.trailer.get("Root"));
  const Dict* form = root ? dictOf(root->get("AcroForm")) : nullptr;
  if (!form) return out;
  auto fieldsV = d.deref(form->get("Fields"));
  if (!fieldsV || !fieldsV->array()) return out;
  size_t walked = 0;
  std::function<void(const Array&, bool, int)> walk = [&](const Array& fields, bool sigParent, int depth) {
    for (const Value& fv : fields) {
      if (++walked > kMaxFields || depth > kMaxFieldDepth) return;
      const Dict* f = dictOf(fv);
      if (!f) continue;
      bool isSig = f->get("FT").isNull() ? sigParent : f->get("FT").isName("Sig");
      if (auto kids = d.deref(f->get("Kids")); kids && kids->array()) walk(*kids->array(), isSig, depth + 1);
      if (!isSig) continue;
      const Dict* v = dictOf(f->get("V"));
      if (!v) continue;
      auto br = d.deref(v->get("ByteRange"));
      if (!br || !br->array() || br->array()->size() != 4) continue;
      int64_t n[4];
      bool ok = true;
      for (size_t i = 0; i < 4; ++i) {
        auto x = d.deref((*br->array())[i]);
        auto iv = x ? asInt(*x) : std::nullopt;
        ok = ok && iv && *iv >= 0;
        if (ok) n[i] = *iv;
      }
      ByteRangeMatch m;
      if (auto sf = d.deref(v->get("SubFilter")); sf && sf->name()) m.subFilter = sf->name()->bytes;
      if (ok) {
        m.range = ByteRange{n[0], n[1], n[2], n[3]};
      } else {
        m.overflow = true;
      }
      out.push_back(m);
    }
  };
  walk(*fieldsV->array(), false, 0);
  std::stable_sort(out.begin(), out.end(), [](const ByteRangeMatch& a, const ByteRangeMatch& b) {
    return a.range.Offset2 + a.range.Length2 < b.range.Offset2 + b.range.Length2;
  });
  return out;
}

base::Result<VerifyResult> verifyNewest(const std::string& path, base::ByteSpan data);

// Why a signature of this /SubFilter is not checked, or nothing: the detached
// CMS forms are (a dictionary without one is read as such); the SHA-1 forms,
// bare PKCS #1 values and document time-stamps are not.
std::optional<std::string> subFilterNotChecked(const std::string& subFilter) {
  if (subFilter.empty() || subFilter == "adbe.pkcs7.detached" || subFilter == "ETSI.CAdES.detached") {
    return std::nullopt;
  }
  return base::Sprintf("its /SubFilter %s is not checked (adbe.pkcs7.detached and ETSI.CAdES.detached are)",
                       base::EscapeControls(subFilter));
}

// Why each signature of `data` but the one whose /ByteRange is at `skipAt` does
// not hold, one text each, in file order. An earlier signature covers its own
// revision only: what later updates appended is not its concern.
std::vector<std::string> otherSignatureFailures(base::ByteSpan data, std::optional<size_t> skipAt,
                                                std::vector<std::pair<ByteRange, std::string>>* signers = nullptr) {
  // The form's signature fields name the signatures; a document that does not
  // load is scanned instead, so that no broken signature goes unnamed.
  std::optional<std::vector<ByteRangeMatch>> fields = fieldSignatures(data);
  std::vector<ByteRangeMatch> all = fields ? std::move(*fields) : allByteRanges(data);
  std::optional<ByteRange> skipRange;
  if (skipAt) {
    for (const ByteRangeMatch& m : allByteRanges(data)) {
      if (m.at == *skipAt) skipRange = m.range;
    }
  }
  std::vector<std::string> out;
  // Each check hashes up to the whole file: a file claiming thousands of
  // signatures gets the newest ones checked and the rest named.
  size_t first = all.size() > kMaxSignaturesChecked ? all.size() - kMaxSignaturesChecked : 0;
  if (first > 0) {
    out.push_back(base::Sprintf("signatures 1 to %d of %d are not checked: only the newest %d are", first, all.size(),
                                kMaxSignaturesChecked));
  }
  for (size_t i = first; i < all.size(); ++i) {
    const ByteRangeMatch& m = all[i];
    if (skipAt && (fields ? skipRange && m.range == *skipRange : m.at == *skipAt)) continue;
    const ByteRange& br = m.range;
    auto why = [&]() -> std::optional<std::string> {
      if (m.overflow) return std::string("its /ByteRange holds a number too large for a file offset");
      if (auto refused = subFilterNotChecked(m.subFilter)) return refused;
      // The numbers are digits only, so none is negative; compared so that no sum can overflow.
      const int64_t size = static_cast<int64_t>(data.size());
      bool framed = br.Offset1 == 0 && br.Length1 > 0 && br.Offset2 <= size && br.Length1 < br.Offset2 - 1 &&
                    br.Length2 <= size - br.Offset2;
      const int64_t holeStart = br.Length1, holeEnd = br.Offset2;
      framed = framed && data[static_cast<size_t>(holeStart)] == '<' && data[static_cast<size_t>(holeEnd - 1)] == '>';
      if (!framed) return std::string("its /ByteRange does not frame a /Contents value");
      ContentsMatch cm{static_cast<size_t>(holeStart), static_cast<size_t>(holeStart),
                       static_cast<size_t>(holeEnd - 1)};
      for (size_t k = cm.open + 1; k < cm.close; ++k) {
        uint8_t c = data[k];
        if (!std::isxdigit(c)) return std::string("its /ByteRange does not frame a /Contents value");
      }
      auto dec = decodeContents(data, cm);
      if (!dec) return dec.error().Message();
      if (auto bad = paddingProblem(*dec)) return *bad;
      base::ByteSpan sig = cmsValue(*dec);
      auto digestOf = [&](crypto::Hash h) -> base::Result<base::Bytes> {
        auto hs = crypto::Hasher::New(h);
        if (!hs) return base::Fail(hs.error());
        hs->Update(data.subspan(0, static_cast<size_t>(br.Length1)));
        hs->Update(data.subspan(static_cast<size_t>(br.Offset2), static_cast<size_t>(br.Length2)));
        return hs->Finish();
      };
      auto cert = cms::VerifyDetachedDigest(sig, digestOf);
      if (!cert) return cert.error().Message();
      if (signers) signers->emplace_back(br, crypto::SubjectCommonName(cert->get()));
      return std::nullopt;
    }();
    if (!why) continue;
    out.push_back(base::Sprintf("signature %d of %d is not valid: %s", i + 1, all.size(), *why));
  }
  return out;
}

// Signed as the document's form says: some signature field has a value. A
// document that does not load is judged by the scan, which finds more, not less.
bool documentSigned(base::ByteSpan data) {
  if (!IsSigned(data)) return false;
  auto fields = fieldSignatures(data);
  if (!fields || !fields->empty()) return true;
  // No field, yet the scan found a signature: a decoy when none of the
  // /ByteRange texts frames a hex /Contents hole (a signature whose form was
  // damaged still does, and stays signed; so does one without any range).
  std::vector<ByteRangeMatch> scanned = allByteRanges(data);
  if (scanned.empty()) return true;
  const int64_t size = static_cast<int64_t>(data.size());
  for (const ByteRangeMatch& m : scanned) {
    const ByteRange& br = m.range;
    if (m.overflow || br.Offset1 != 0 || br.Length1 <= 0 || br.Offset2 > size || br.Length1 >= br.Offset2 - 1) continue;
    if (data[static_cast<size_t>(br.Length1)] != '<' || data[static_cast<size_t>(br.Offset2 - 1)] != '>') continue;
    bool hex = true;
    for (int64_t k = br.Length1 + 1; k < br.Offset2 - 1 && hex; ++k) hex = std::isxdigit(data[static_cast<size_t>(k)]);
    if (hex) return true;
  }
  return false;
}

// What was added after the signature of `earlier` by updates that are not
// the signing update of `next` (the signature after it): a signing update is
// one revision, so any other revision between the two changed what the
// earlier signer signed without a signature of its own. Nothing when there
// is none, or the revisions cannot be read.
std::optional<std::string> unsignedUpdatesBetween(base::ByteSpan data, const ByteRange& earlier, const ByteRange& next) {
  const int64_t from = earlier.Offset2 + earlier.Length2, to = next.Offset2 + next.Length2;
  if (from <= 0 || to <= from || static_cast<uint64_t>(to) > data.size()) return std::nullopt;
  auto doc = loadDocument(data.first(static_cast<size_t>(to)));
  if (!doc) return std::nullopt;
  // The sections of the revisions after the earlier signature, newest first:
  // the first is the next signature's own.
  std::vector<int64_t> after;
  for (int64_t at : (*doc)->sections) {
    if (at >= from) after.push_back(at);
  }
  if (after.size() < 2) return std::nullopt;
  // The next signature's update starts after the revision before it ends.
  int64_t until = to;
  std::string_view text(reinterpret_cast<const char*>(data.data()), static_cast<size_t>(to));
  if (size_t eof = text.find("%%EOF", static_cast<size_t>(after[1])); eof != std::string_view::npos) {
    until = static_cast<int64_t>(eof) + 5;
    while (until < to && (text[static_cast<size_t>(until)] == '\r' || text[static_cast<size_t>(until)] == '\n')) ++until;
  }
  return base::Sprintf("%d %s that no signature made changed the document after it (bytes %d to %d)",
                       after.size() - 1, after.size() == 2 ? "update" : "updates", from, until);
}

// The failures of the earlier signatures, said after the newest one's; each
// earlier signature's reach is noted, with what later updates added after it.
void addEarlierFailures(VerifyResult& r, base::ByteSpan data) {
  auto newest = lastByteRange(data);
  std::vector<std::pair<ByteRange, std::string>> signers;
  std::vector<std::string> bad =
      otherSignatureFailures(data, newest ? std::optional(newest->at) : std::nullopt, &signers);
  if (auto fields = fieldSignatures(data); fields && fields->size() > 1) {
    for (size_t i = 0; i + 1 < fields->size() && i < kMaxSignaturesChecked; ++i) {
      const ByteRangeMatch& m = (*fields)[i];
      if (m.overflow) continue;
      const int64_t end = m.range.Offset2 + m.range.Length2;
      if (end < 0 || static_cast<uint64_t>(end) >= data.size()) continue;
      std::string by;
      for (const auto& [range, cn] : signers) {
        if (range == m.range && !cn.empty()) by = " (" + cn + ")";
      }
      r.Notes.push_back(base::Sprintf("signature %d of %d%s covers bytes 0 to %d of %d; the %d bytes after it were "
                                      "added by later updates",
                                      i + 1, fields->size(), by, end, data.size(),
                                      data.size() - static_cast<uint64_t>(end)));
      if (auto change = unsignedUpdatesBetween(data, m.range, (*fields)[i + 1].range)) {
        r.Notes.push_back(base::Sprintf("signature %d of %d%s: %s, before signature %d signed", i + 1, fields->size(),
                                        by, *change, i + 2));
      }
    }
    const ByteRangeMatch& last = fields->back();
    if (!last.overflow && last.range.Offset2 + last.range.Length2 == static_cast<int64_t>(data.size())) {
      r.Notes.push_back(base::Sprintf("signature %d of %d%s covers the whole file (%d bytes)", fields->size(),
                                      fields->size(), r.Signer.empty() ? "" : " (" + r.Signer + ")", data.size()));
    }
  }
  if (bad.empty()) return;
  std::string text = "pdf: earlier " + base::JoinStrings(bad, "; earlier ");
  r.Valid = false;
  r.Error = r.Error.empty() ? text : r.Error + "; " + text;
}

}  // namespace

std::string pdfCertKeyType(const X509* cert) { return CertKeyTypeText(cert); }

base::Result<crypto::X509Ptr> generateEphemeralCert(crypto::DigestSigner& key) {
  return GenerateEphemeralCert(key, kConventions);
}

std::optional<Format> Signer::DetectFormat(base::ByteSpan header, std::string_view) const {
  if (header.size() >= 4 && std::memcmp(header.data(), "%PDF", 4) == 0) return Format(kFormat);
  return std::nullopt;
}

std::vector<Format> Signer::Formats() const { return {kFormat}; }

base::Result<SignResult> Signer::Sign(const base::Context& ctx, const SignRequest& req, const KeyFunc& keyFunc,
                                      const SignOpts& opts) const {
  const std::string& path = req.Input;
  return TracedSign(kConventions, path, [&]() -> base::Result<SignResult> {
    auto in = MappedFile::Open(path);
    if (!in) return formatError(path, in.error());
    base::ByteSpan data = in->bytes();
    const std::string& target = req.Output.empty() ? path : req.Output;

    // One pass over the input: its digest, the scan for a signature, and the
    // copy into the output beside it.
    Sha256 running;
    SignedScanner scanner;
    StagedOutput staged(target, req.Landing());
    if (!staged.ok()) return base::Fail("pdf: out of memory for the copy buffers");
    for (uint64_t off = 0; off < data.size();) {
      if (auto cancelled = ctx.Err()) return base::Fail(*cancelled);
      size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, data.size() - off));
      uint8_t* buf = staged.Acquire();
      if (auto st = preadAll(in->fd(), buf, n, off, path); !st) {
        staged.Submit(buf, 0, off);
        return formatError(path, st.error());
      }
      base::ByteSpan chunk(buf, n);
      running.Update(chunk);
      scanner.Feed(chunk);
      staged.Submit(buf, n, off);
      off += n;
    }
    const bool alreadySigned = scanner.Signed() && documentSigned(data);
    if (alreadySigned && !opts.Force) return formatError(path, ErrAlreadySigned);
    if (alreadySigned) {
      // The new signature covers a broken one as it is; the signer should know.
      for (const std::string& bad : otherSignatureFailures(data, std::nullopt)) {
        std::string line = "warning: pdf: " + path + ": " + bad + "\n";
        std::fputs(line.c_str(), stderr);
      }
    }

    // The input's digest names the new revision in /ID; the running digest goes
    // on over the update, which is all of the first range after the input.
    auto update = PrepareUpdate(data, running.Snapshot());
    if (!update) return formatError(path, update.error());
    const uint64_t base = data.size();
    const ByteRange br = update->Range;
    base::ByteSpan tail = update->Tail;
    const size_t holeAt = static_cast<size_t>(static_cast<uint64_t>(br.Length1) - base);
    running.Update(tail.subspan(0, holeAt));
    running.Update(tail.subspan(holeAt + kHoleSize));

    auto id = TakeSigningKey(ctx, keyFunc, kConventions);
    if (!id) return base::Fail(id.error());

    cms::SignedData sd = cms::NewSignedData({});
    auto want = cms::ContentHashFor(id->Cert.get(), id->Key.get());
    if (!want) return base::Errorf("pdf: build CMS: %w", want.error());
    if (want->Hash == crypto::Hash::SHA256) {
      sd.SetContentDigest(running.Snapshot());
    } else {
      // EdDSA signers name another digest: one more pass over the signed bytes.
      auto h = crypto::Hasher::New(want->Hash);
      if (!h) return base::Errorf("pdf: build CMS: %w", h.error());
      for (uint64_t off = 0; off < data.size(); off += kChunk) {
        if (auto cancelled = ctx.Err()) return base::Fail(*cancelled);
        h->Update(data.subspan(static_cast<size_t>(off), static_cast<size_t>(std::min<uint64_t>(kChunk, data.size() - off))));
      }
      h->Update(tail.subspan(0, holeAt));
      h->Update(tail.subspan(holeAt + kHoleSize));
      sd.SetContentDigest(want->Hash, h->Finish());
    }
    sd.AddSigner(id->Cert.get(), id->Key.get());
    sd.SetDetached(true);
    for (const auto& c : id->Chain) sd.AddCertificate(c.get());
    if (!opts.TimestampURL.empty()) sd.SetTimestamper(timestamp::TimestamperForURL(ctx, opts.TimestampURL));
    auto der = sd.Finish();
    if (!der) return base::Errorf("pdf: build CMS: %w", der.error());

    if (auto st = InjectInto(update->Tail, base, base + update->Tail.size(), br, *der); !st) return base::Fail(st.error());
    // A document cut short or rewritten meanwhile was not signed as it now is.
    if (auto st = in->Intact(); !st) return formatError(path, st.error());
    if (auto st = staged.Commit(base, update->Tail); !st) return base::Errorf("pdf: write output: %w", st.error());
    return SignResult{kFormat, target, true, !opts.TimestampURL.empty()};
  });
}

base::Result<VerifyResult> Signer::Verify(const base::Context&, const std::string& path, const VerifyOpts&) const {
  auto in = MappedFile::Open(path);
  if (!in) return formatError(path, in.error());
  auto r = verifyNewest(path, in->bytes());
  if (r && documentSigned(in->bytes())) addEarlierFailures(*r, in->bytes());
  if (auto st = in->Intact(); !st) return formatError(path, st.error());
  return r;
}

namespace {

base::Result<VerifyResult> verifyNewest(const std::string& path, base::ByteSpan data) {
  VerifyResult r;
  r.Format = kFormat;
  r.File = path;
  if (!documentSigned(data)) {
    r.Error = "not signed";
    return r;
  }
  r.Signer = "PDF signature present";

  auto cm = lastContents(data);
  base::Bytes contents;
  if (cm) {
    auto c = decodeContents(data, *cm);
    if (c) contents = std::move(*c);
  }
  base::ByteSpan sig = cmsValue(contents);
  if (!sig.empty()) {
    r.Timestamp = VerifiedTimestampText(sig);
    if (auto note = TimestampNote(sig)) r.Notes.push_back(*note);
  }

  auto fail = [&](std::string msg) {
    // Name the certificate whose key made the signature, even when the
    // content no longer matches it.
    if (!sig.empty()) {
      for (auto& c : cms::ParseSignerCerts(sig)) {
        if (cms::VerifySignature(sig, crypto::CertPublicKey(c.get()))) {
          DescribeSigner(r, c.get(), kConventions);
          break;
        }
      }
    }
    r.Valid = false;
    r.Error = std::move(msg);
    return r;
  };

  if (!cm) return fail("pdf: no /Contents found");
  auto dec = decodeContents(data, *cm);
  if (!dec) return fail(dec.error().Message());
  auto bm = lastByteRange(data);
  if (!bm) return fail("pdf: no /ByteRange found");
  if (bm->overflow) return fail("pdf: /ByteRange holds a number too large for a file offset");
  const ByteRange range = bm->range;
  if (auto fields = fieldSignatures(data)) {
    for (const ByteRangeMatch& m : *fields) {
      if (m.overflow || !(m.range == range)) continue;
      if (auto refused = subFilterNotChecked(m.subFilter)) {
        std::string text = "pdf: the signature is not checked: " + *refused;
        r.Cause = base::Error(text, {ErrUnsupportedInput});
        return fail(std::move(text));
      }
    }
  }

  auto digestOf = [&](crypto::Hash h) -> base::Result<base::Bytes> {
    auto hs = crypto::Hasher::New(h);
    if (!hs) return base::Fail(hs.error());
    for (auto [off, len] : {std::pair{range.Offset1, range.Length1}, std::pair{range.Offset2, range.Length2}}) {
      if (off < 0 || len <= 0 || static_cast<uint64_t>(off) >= data.size()) continue;
      uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(len), data.size() - static_cast<uint64_t>(off));
      hs->Update(data.subspan(static_cast<size_t>(off), static_cast<size_t>(n)));
    }
    return hs->Finish();
  };
  base::ByteSpan full = *dec;
  auto cert = cms::VerifyDetachedDigest(full.empty() ? base::ByteSpan() : full, digestOf);
  if (!cert) return fail(cert.error().Message());
  DescribeSigner(r, cert->get(), kConventions);
  if (auto bad = paddingProblem(full)) {
    r.Error = *bad;
    return r;
  }

  // The ranges must take in the whole file but the hole of this very
  // signature, or a later change to the document would pass unseen.
  const uint64_t holeStart = cm->open, holeEnd = cm->close + 1;
  bool framed = range.Offset1 >= 0 && range.Length1 >= 0 &&
                static_cast<uint64_t>(range.Offset1 + range.Length1) == holeStart &&
                static_cast<uint64_t>(range.Offset2) == holeEnd;
  bool sameDict = !containsEndobj(data, std::min(bm->at, cm->at), std::max(bm->end, cm->close));
  uint64_t missing = uncoveredBytes(data.size(), range,
                                    framed && sameDict ? std::optional(std::pair{holeStart, holeEnd}) : std::nullopt);
  if (!sameDict) {
    r.Error = base::Sprintf(
        "pdf: the /ByteRange and the /Contents are not from the same signature dictionary; %d bytes of the file are "
        "not covered by the signature",
        missing);
    return r;
  }
  if (missing > 0) {
    r.Error = base::Sprintf("pdf: %d bytes of the file are not covered by the signature", missing);
    return r;
  }
  r.Valid = true;
  return r;
}

}  // namespace

base::Result<InspectResult> Signer::Inspect(const base::Context&, const std::string& path,
                                            const InspectOpts&) const {
  auto in = MappedFile::Open(path);
  if (!in) return formatError(path, in.error());
  base::ByteSpan data = in->bytes();
  InspectResult r;
  r.Format = kFormat;
  r.File = path;
  r.Signed = documentSigned(data);
  r.Details["fileSize"] = static_cast<int64_t>(data.size());
  if (r.Signed) {
    if (auto br = FindByteRange(data)) {
      r.Details["byteRange"] = base::Sprintf("[%d %d %d %d]", br->Offset1, br->Length1, br->Offset2, br->Length2);
    }
  }
  if (auto st = in->Intact(); !st) return formatError(path, st.error());
  return r;
}

}  // namespace tolvane::signing::pdf
