// The "odf" format: Sign, Verify and Inspect of OpenDocument files.

#include <algorithm>
#include <set>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "crypto/hash.h"
#include "crypto/x509.h"
#include "signing/internal/zipcopy/zipcopy.h"
#include "signing/odf/internal.h"
#include "signing/odf/odf.h"
#include "signing/signercommon.h"

namespace tolvane::signing::odf {

namespace zip = base::zip;

namespace {

constexpr const char* kFormat = "odf";
// A signature document is small; anything larger is not one.
constexpr size_t kMaxSignatureDoc = 16u << 20;

const SignerConventions kConventions = [] {
  SignerConventions c;
  c.Format = kFormat;
  c.EphemeralCommonName = "ephemeral-odf-signer";
  c.EphemeralFailureFails = true;
  return c;
}();

base::Failure formatError(const std::string& path, base::Error err) {
  return base::Fail(NewFormatError(kFormat, path, std::move(err)));
}

bool isSigEntry(std::string_view name) { return base::EqualFoldASCII(name, kSignatureEntry); }

// The archive's first entry is a stored `mimetype` whose content, as far as the
// header reaches, is an OpenDocument media type: every kind (text, template,
// formula, database, ...) is known this way, as the format requires the entry
// to be first and stored.
bool mimetypeIsOpenDocument(base::ByteSpan h) {
  constexpr std::string_view kPrefix = "application/vnd.oasis.opendocument.";
  if (h.size() < 30) return false;
  auto u16 = [&](size_t at) { return static_cast<size_t>(h[at]) | (static_cast<size_t>(h[at + 1]) << 8); };
  if (u16(8) != 0 || u16(26) != kMimetype.size()) return false;
  size_t nameAt = 30, dataAt = nameAt + kMimetype.size() + u16(28);
  if (h.size() < nameAt + kMimetype.size()) return false;
  if (std::string_view(reinterpret_cast<const char*>(h.data()) + nameAt, kMimetype.size()) != kMimetype) return false;
  if (dataAt >= h.size()) return false;
  size_t n = std::min(kPrefix.size(), h.size() - dataAt);
  // Enough of the type to tell it from another zipped format's mimetype.
  if (n < 16) return false;
  return std::string_view(reinterpret_cast<const char*>(h.data()) + dataAt, n) == kPrefix.substr(0, n);
}

}  // namespace

bool hasSig(const zip::Reader& r) {
  return std::any_of(r.Entries().begin(), r.Entries().end(),
                     [](const zip::Entry& e) { return isSigEntry(e.Header.Name); });
}

base::Result<std::vector<odfFile>> collectFiles(const zip::Reader& r) {
  std::vector<size_t> which;
  for (size_t i = 0; i < r.Entries().size(); ++i) {
    const zip::Entry& e = r.Entries()[i];
    if (isSigEntry(e.Header.Name) || e.Header.IsDir()) continue;
    which.push_back(i);
  }
  // Digested while streaming, several entries at once; the first failure in
  // archive order is the one reported.
  std::vector<base::Result<base::Bytes>> digests(which.size(), base::Fail("odf: not digested"));
  zip::ForEachParallel(which.size(), 0, [&](size_t k) {
    const zip::Entry& e = r.Entries()[which[k]];
    auto rd = r.Open(e);
    if (!rd) {
      digests[k] = base::Fail(base::Errorf("odf: open %s: %w", e.Header.Name, rd.error()).error());
      return false;
    }
    auto h = crypto::Hasher::New(crypto::Hash::SHA256);
    if (!h) {
      digests[k] = base::Fail(h.error());
      return false;
    }
    thread_local base::Bytes buf(256 << 10);
    for (;;) {
      auto n = (*rd)->Read(buf);
      if (!n) {
        digests[k] = base::Fail(base::Errorf("odf: read %s: %w", e.Header.Name, n.error()).error());
        return false;
      }
      if (*n == 0) break;
      h->Update(base::ByteSpan(buf.data(), *n));
    }
    digests[k] = h->Finish();
    return true;
  });
  std::vector<odfFile> out;
  out.reserve(which.size());
  for (size_t k = 0; k < which.size(); ++k) {
    if (!digests[k]) return base::Fail(digests[k].error());
    out.push_back(odfFile{r.Entries()[which[k]].Header.Name, std::move(*digests[k])});
  }
  return out;
}

base::Status writeMimetype(const zip::Reader& r, zip::Writer& w, const zip::Entry& e) {
  auto content = r.ReadAll(e);
  if (!content) return base::Errorf("copy %s: %w", e.Header.Name, content.error());
  // Stored, with its sizes in the local header and no extra field, so that the
  // file's type can be read at a fixed offset.
  zip::FileHeader h = e.Header;
  h.Method = zip::kStore;
  h.Flags = static_cast<uint16_t>(h.Flags & ~zip::kFlagDataDescriptor);
  h.Extra.clear();
  h.LocalExtra.clear();
  h.CompressedSize = content->size();
  h.UncompressedSize = content->size();
  auto ew = w.CreateRaw(std::move(h));
  if (!ew) return base::Fail(ew.error());
  return (*ew)->Write(*content);
}

base::Status rewriteWithSig(const zip::Reader& r, zip::Writer& w, std::string_view doc) {
  if (auto st = w.SetComment(r.Comment()); !st) return base::Fail(st.error());
  for (const zip::Entry& e : r.Entries()) {
    if (e.Header.Name != kMimetype) continue;
    if (auto st = writeMimetype(r, w, e); !st) return base::Fail(st.error());
    break;
  }
  for (const zip::Entry& e : r.Entries()) {
    if (e.Header.Name == kMimetype || isSigEntry(e.Header.Name)) continue;
    if (auto st = internal::zipcopy::Entry(w, r, e); !st) return base::Fail(st.error());
  }
  zip::FileHeader h;
  h.Name = kSignatureEntry;
  h.Method = zip::kDeflate;
  auto ew = w.Create(std::move(h));
  if (!ew) return base::Fail(ew.error());
  if (auto st = (*ew)->Write(base::AsBytes(doc)); !st) return base::Fail(st.error());
  return w.Close();
}

std::optional<Format> Signer::DetectFormat(base::ByteSpan header, std::string_view path) const {
  if (header.size() < 4 || header[0] != 0x50 || header[1] != 0x4B || header[2] != 0x03 || header[3] != 0x04) {
    return std::nullopt;
  }
  if (mimetypeIsOpenDocument(header)) return Format(kFormat);
  // A file whose mimetype entry is not first (or is compressed) is known by name.
  std::string lower = base::ToLowerASCII(path);
  for (std::string_view ext : {".odt", ".ods", ".odp", ".odg", ".ott", ".ots", ".otp", ".otg", ".odf", ".odb",
                               ".odc", ".odm", ".oth", ".odi", ".otc", ".otf", ".oti"}) {
    if (lower.ends_with(ext)) return Format(kFormat);
  }
  return std::nullopt;
}

std::vector<Format> Signer::Formats() const { return {kFormat}; }

base::Result<SignResult> Signer::Sign(const base::Context& ctx, const SignRequest& req, const KeyFunc& keyFunc,
                                      const SignOpts& opts) const {
  const std::string& path = req.Input;
  return TracedSign(kConventions, path, [&]() -> base::Result<SignResult> {
    // These signatures carry no time-stamp: a request for one is refused before
    // anything is read or written, not dropped.
    if (!opts.TimestampURL.empty()) {
      return formatError(path, base::ErrorfIs(ErrUnsupportedInput, "--timestamp is not supported for OpenDocument files"));
    }
    auto archive = zip::Reader::OpenFile(path);
    if (!archive) return formatError(path, archive.error());
    if (hasSig(*archive) && !opts.Force) return formatError(path, ErrAlreadySigned);
    // Two references of one name cannot both hold; readers refuse such archives.
    std::set<std::string, std::less<>> seen;
    for (const zip::Entry& e : archive->Entries()) {
      if (isSigEntry(e.Header.Name)) continue;
      if (!seen.insert(e.Header.Name).second) {
        return formatError(path, base::Errorf("the archive holds two entries named %q, so it is not signed",
                                              e.Header.Name));
      }
    }

    auto id = TakeSigningKey(ctx, keyFunc, kConventions);
    if (!id) return base::Fail(id.error());
    crypto::PublicKey pub = id->Key->Public();
    if (pub.empty()) pub = crypto::CertPublicKey(id->Cert.get());

    auto files = collectFiles(*archive);
    if (!files) return formatError(path, files.error());
    auto doc = buildODFSignature(*files, *id->Key, pub, id->Cert.get(), id->Chain);
    if (!doc) return base::Fail(doc.error());

    // The new archive goes to a temporary file beside the target, which
    // replaces the target only once it stands complete.
    const std::string& target = req.Output.empty() ? path : req.Output;
    base::AtomicOptions ao;
    ao.Mode = 0644;
    auto out = base::AtomicFile::Create(target, req.Landing(ao));
    if (!out) return base::Errorf("odf: write: %w", out.error());
    zip::FileSink sink(out->fd(), out->TempPath());
    zip::Writer w(sink);
    if (auto st = rewriteWithSig(*archive, w, *doc); !st) return base::Fail(st.error());
    if (auto st = out->Commit(); !st) return base::Errorf("odf: write: %w", st.error());

    SignResult r;
    r.Format = kFormat;
    r.File = target;
    r.Signed = true;
    return r;
  });
}

base::Result<VerifyResult> Signer::Verify(const base::Context&, const std::string& path, const VerifyOpts&) const {
  auto archive = zip::Reader::OpenFile(path);
  if (!archive) return formatError(path, archive.error());
  VerifyResult r;
  r.Format = kFormat;
  r.File = path;
  const zip::Entry* sigEntry = nullptr;
  for (const zip::Entry& e : archive->Entries()) {
    if (isSigEntry(e.Header.Name)) {
      sigEntry = &e;
      break;
    }
  }
  if (!sigEntry) {
    r.Error = "not signed";
    return r;
  }
  r.Signer = "ODF signature present";
  auto doc = archive->ReadAll(*sigEntry, kMaxSignatureDoc);
  if (!doc) {
    r.Error = base::Sprintf("odf: read %s: %s", sigEntry->Header.Name, doc.error().Message());
    return r;
  }
  Verification v = verifyDocument(*archive, *doc);
  // Only the certificate whose key verified the signature speaks for it.
  if (v.Signer) DescribeSigner(r, *v.Signer, kConventions);
  r.Valid = !v.Failure.has_value();
  if (v.Failure) r.Error = *v.Failure;
  if (v.Failure && v.Unsupported) r.Cause = base::Error(r.Error, {ErrUnsupportedInput});
  return r;
}

base::Result<InspectResult> Signer::Inspect(const base::Context&, const std::string& path,
                                            const InspectOpts&) const {
  auto archive = zip::Reader::OpenFile(path);
  if (!archive) return formatError(path, archive.error());
  InspectResult r;
  r.Format = kFormat;
  r.File = path;
  r.Signed = hasSig(*archive);
  r.Details["entries"] = static_cast<int64_t>(archive->Entries().size());
  return r;
}

}  // namespace tolvane::signing::odf
