// The "authenticode" format: Sign, Verify and Inspect of PE images.

#include "base/format.h"
#include "crypto/pubkey.h"
#include "signing/authenticode.h"
#include "signing/pe/internal.h"
#include "signing/pe/pe.h"
#include "signing/signercommon.h"
#include "signing/spc/spc.h"

namespace tolvane::signing::pe {

namespace {

constexpr const char* kFormat = "authenticode";

// Every certificate the key gives must parse, and a bare key signs under a
// throw-away certificate or not at all.
constexpr SignerConventions kConventions = AuthenticodeSignerConventions({
    .Format = kFormat,
    .EphemeralCommonName = "tolvane",
    .EphemeralLifetime = std::chrono::hours(24 * 3650),
    .StrictChain = true,
    .EphemeralFailureFails = true,
    .TraceSign = false,
});

base::Failure formatError(const std::string& path, base::Error err) {
  return base::Fail(NewFormatError(kFormat, path, std::move(err)));
}

// Every signature of the image: each certificate-table entry in order, each
// followed by the signatures nested in it. Windows reads only a PKCS#7 signed
// data entry (type 0x0002); any other is not a valid signature.
// `known` is a digest of the image already taken.
std::vector<AuthenticodeSignature> checkAll(const PEFile& f, const std::vector<CertEntry>& entries,
                                            const std::optional<std::pair<crypto::Hash, base::Bytes>>& known = {}) {
  AuthenticodeDigests digests([&f](crypto::Hash h) { return digestImage(f, nullptr, nullptr, h); });
  if (known) digests.Seed(known->first, known->second);
  // The image digest with the algorithm the indirect data names.
  AuthenticodeFileCheck check = [&](const spc::IndirectData& indirect,
                                    crypto::Hash hash) -> std::optional<std::string> {
    auto differs = CompareAuthenticodeDigest(digests, indirect, hash,
                                             "pe: the image does not match its signature (digests differ)");
    if (differs) return differs;
    // Nothing signs what follows the certificate table.
    if (uint64_t after = f.BytesAfterCertTable(); after > 0) {
      return base::Sprintf("pe: data follows the signature: %d bytes after the certificate table are not signed",
                           after);
    }
    return std::nullopt;
  };
  std::vector<AuthenticodeSignature> out;
  for (size_t i = 0; i < entries.size() && out.size() < kMaxAuthenticodeSignatures; ++i) {
    AuthenticodeSignature s;
    s.Where = base::Sprintf("entry %d", i + 1);
    if (entries[i].Broken) {
      s.Failure = *entries[i].Broken;
      out.push_back(std::move(s));
      continue;
    }
    s.Type = base::Sprintf("0x%04X", entries[i].Type);
    if (entries[i].Type != kWinCertTypePKCS7) {
      s.Failure = base::Sprintf("pe: certificate-table entry %d is of type %s, not PKCS#7 signed data (0x0002)", i + 1,
                                s.Type);
      out.push_back(std::move(s));
      continue;
    }
    // Revision 1.0 and 2.0 are the layouts there are; readers refuse the rest.
    if (entries[i].Revision != kWinCertRevision && entries[i].Revision != 0x0100) {
      s.Failure = base::Sprintf("pe: certificate-table entry %d has revision 0x%04X, not 0x0200", i + 1,
                                entries[i].Revision);
      out.push_back(std::move(s));
      continue;
    }
    ReadAuthenticodeSignatures("pe", entries[i].Content, std::move(s), check, out);
  }
  return out;
}

base::Result<VerifyResult> verifyImage(const std::string& path, base::Result<PEFile> f,
                                       const std::optional<std::pair<crypto::Hash, base::Bytes>>& known);

}  // namespace

std::optional<Format> Signer::DetectFormat(base::ByteSpan header, std::string_view) const {
  if (header.size() >= 2 && header[0] == 'M' && header[1] == 'Z') return Format(kFormat);
  return std::nullopt;
}

std::vector<Format> Signer::Formats() const { return {kFormat}; }

base::Result<SignResult> Signer::Sign(const base::Context& ctx, const SignRequest& req, const KeyFunc& keyFunc,
                                      const SignOpts& opts) const {
  const std::string& path = req.Input;
  auto f = OpenPE(path);
  if (!f) return formatError(path, f.error());
  if (f->HasSignature()) {
    if (!opts.Force) return formatError(path, ErrAlreadySigned);
    auto after = f->DataAfterCertTable();
    if (!after) return formatError(path, after.error());
    if (*after) {
      return formatError(path, base::Errorf("%w: data follows the certificate table, and signing again would drop it",
                                            ErrUnsupportedInput)
                                   .error());
    }
  }
  // A table past 4 GiB cannot be addressed; refuse before any work. The DER
  // length is not known yet, so allow a generous signature.
  if (auto fits = signedLength(*f, 1 << 20); !fits) return formatError(path, fits.error());

  auto id = TakeSigningKey(ctx, keyFunc, kConventions);
  if (!id) return base::Fail(id.error());

  const std::string& target = req.Output.empty() ? path : req.Output;
  auto staged = StagedImage::Create(*f, target, req.Landing());
  if (!staged) return base::Errorf("authenticode: write output: %w", staged.error());
  auto digest = digestImage(*f, &ctx, staged->get());
  if (!digest) return base::Errorf("authenticode: compute hash: %w", digest.error());
  auto indirect = spc::MarshalIndirectData(*digest);
  if (!indirect) return base::Errorf("authenticode: marshal indirect data: %w", indirect.error());

  auto pkcs7 = BuildAuthenticodeSignature(ctx, kConventions, *id, *indirect, opts.TimestampURL);
  if (!pkcs7) return base::Fail(pkcs7.error());

  if (auto st = (*staged)->Finish(*pkcs7); !st) return base::Errorf("authenticode: write output: %w", st.error());
  SignResult res{kFormat, target, true, !opts.TimestampURL.empty()};
  // The image written is the very buffers hashed, so its digest is known, and
  // the headers and certificate table are the bytes just written: the check
  // needs no read back, and runs while the disk takes the file.
  if (auto v = verifyImage(target, ParsePESource((*staged)->Written()), std::pair{crypto::Hash::SHA256, *digest})) {
    res.Checked = std::make_shared<VerifyResult>(std::move(*v));
  }
  // A signature the image's own check refuses (a key whose certificate is
  // another key's) never replaces the target: the staged copy is dropped.
  if (res.Checked && !res.Checked->Valid) {
    return base::Errorf("authenticode: %w: the signature made does not verify (%s); nothing was written",
                        crypto::ErrInvalidSignature, res.Checked->Error);
  }
  if (auto st = (*staged)->Land(); !st) return base::Errorf("authenticode: write output: %w", st.error());
  return res;
}

namespace {

// Verify of the file at `path`, whose headers `f` are; `known` a digest of its
// image already taken.
base::Result<VerifyResult> verifyImage(const std::string& path, base::Result<PEFile> f,
                                       const std::optional<std::pair<crypto::Hash, base::Bytes>>& known) {
  if (!f) return formatError(path, f.error());
  VerifyResult r;
  r.Format = kFormat;
  r.File = path;
  if (!f->HasSignature()) {
    r.Error = "not signed";
    return r;
  }
  r.Signer = "Authenticode signature present";
  auto entries = certEntries(*f);
  if (!entries) {
    r.Error = entries.error().Message();
    return r;
  }
  if (entries->empty()) {
    r.Error = "pe: the certificate table holds no signature";
    return r;
  }

  // The result is the first entry's, as Windows reads the file; the others'
  // failures are named after it.
  DescribeAuthenticodeResult(r, checkAll(*f, *entries, known), kConventions);
  return r;
}

}  // namespace

base::Result<VerifyResult> Signer::Verify(const base::Context&, const std::string& path, const VerifyOpts&) const {
  return verifyImage(path, OpenPE(path), std::nullopt);
}

base::Result<InspectResult> Signer::Inspect(const base::Context&, const std::string& path,
                                            const InspectOpts&) const {
  auto f = OpenPE(path);
  if (!f) return formatError(path, f.error());
  InspectResult r;
  r.Format = kFormat;
  r.File = path;
  r.Signed = f->HasSignature();
  r.Details["is64"] = f->Is64;
  r.Details["peHeaderOffset"] = f->PEHeaderOffset;
  if (r.Signed) {
    r.Details["certTableOffset"] = f->CertTableRVA;
    r.Details["certTableSize"] = f->CertTableSize;
    uint8_t hdr[8];
    if (static_cast<uint64_t>(f->CertTableRVA) + 8 <= f->Size && f->Source->ReadAt(f->CertTableRVA, hdr)) {
      r.Details["winCertLength"] = le32(hdr);
      r.Details["winCertRevision"] = base::Sprintf("0x%04X", le16(hdr + 4));
      r.Details["winCertType"] = base::Sprintf("0x%04X", le16(hdr + 6));
    }
    // Every entry and every nested signature with the outcome of its check.
    auto entries = certEntries(*f);
    if (!entries) {
      r.Details["signaturesError"] = entries.error().Message();
    } else {
      r.Details["signatures"] = AuthenticodeSignatureList(checkAll(*f, *entries));
    }
  }
  return r;
}

}  // namespace tolvane::signing::pe
