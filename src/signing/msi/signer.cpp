// The "msi" format: Sign, Verify and Inspect of Windows Installer packages.

#include <algorithm>

#include "base/file.h"
#include "base/format.h"
#include "crypto/der/der.h"
#include "crypto/x509.h"
#include "signing/cms/cms.h"
#include "signing/msi/msi.h"
#include "signing/signercommon.h"
#include "signing/spc/spc.h"
#include "signing/timestamp/timestamp.h"

namespace tolvane::signing::msi {

namespace {

namespace der = crypto::der;

constexpr const char* kFormat = "msi";

constexpr SignerConventions kConventions = [] {
  SignerConventions c;
  c.Format = "msi";
  c.EphemeralCommonName = "ephemeral-msi-signer";
  c.EphemeralLifetime = std::chrono::hours(1);
  return c;
}();

base::Failure formatError(const std::string& path, base::Error err) {
  return base::Fail(NewFormatError(kFormat, path, std::move(err)));
}

base::Result<cfb::CFB> openPackage(const std::string& path) {
  auto src = cfb::FileSource(path);
  if (!src) return base::Fail(src.error());
  return cfb::ParseCFB(std::move(*src));
}

bool isInstallerCLSID(const std::array<uint8_t, 16>& id) {
  return id == kCLSIDPackage || id == kCLSIDPatch || id == kCLSIDTransform;
}

// Writes into the temporary file of an AtomicFile; keeps its own failure apart
// from the rebuild's.
class FileSink final : public cfb::Sink {
 public:
  explicit FileSink(base::AtomicFile& f) : f_(f) {}
  base::Status Write(base::ByteSpan d) override {
    auto st = f_.Write(d);
    if (!st) failed = true;
    return st;
  }
  bool failed = false;

 private:
  base::AtomicFile& f_;
};

constexpr std::string_view kExNotChecked = "the extended MsiDigitalSignatureEx digest is not checked";

// Why the signature does not hold for this package, or nothing when it does.
// `verified` receives the certificate whose key verified the CMS signature.
std::optional<std::string> checkSignature(const cfb::CFB& c, const base::Bytes& sig,
                                          std::optional<keyring::xverify::Certificate>& verified) {
  // The digest algorithm is checked first: a SHA-1 signature is refused as
  // such, not reported as a digest that does not match.
  auto v = spc::VerifyIndirectData("msi", sig);
  if (!v) return v.error().Message();
  verified = std::move(v->Signer);
  auto digest = ContentHash(c, v->Hash);
  if (!digest) return digest.error().Message();
  if (v->Indirect.Digest != *digest) {
    // Other signers may cover a digest of the streams' metadata too, kept in the
    // extended signature stream and hashed first. Its own value is not
    // recomputed here, so such a package is not reported valid; but whether the
    // streams are unchanged can still be told.
    if (int64_t ex = signatureExIndex(c); ex >= 0) {
      auto meta = c.StreamBytes(static_cast<uint32_t>(ex));
      if (!meta) return meta.error().Message();
      auto withMeta = ContentHash(c, v->Hash, *meta);
      if (!withMeta) return withMeta.error().Message();
      if (v->Indirect.Digest == *withMeta) return std::string(kExNotChecked);
    }
    return std::string("msi: the package content does not match its signature (digests differ)");
  }
  // Nothing signs bytes appended after the compound file.
  if (uint64_t after = c.BytesAfterLastSector(); after > 0) {
    return base::Sprintf("msi: data follows the package: %d bytes after its last sector are not signed", after);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Format> Signer::DetectFormat(base::ByteSpan header, std::string_view) const {
  if (header.size() >= cfb::cfbMagic.size() && std::equal(cfb::cfbMagic.begin(), cfb::cfbMagic.end(), header.begin())) {
    return Format(kFormat);
  }
  return std::nullopt;
}

std::vector<Format> Signer::Formats() const { return {kFormat}; }

base::Result<SignResult> Signer::Sign(const base::Context& ctx, const std::string& path, const KeyFunc& keyFunc,
                                      const SignOpts& opts) const {
  return TracedSign(kConventions, path, [&]() -> base::Result<SignResult> {
    auto c = openPackage(path);
    if (!c) return formatError(path, c.error());
    // Other structured-storage documents share the file format; a signature on
    // them is one no verifier reads.
    const auto& clsid = c->dirs[0].CLSID;
    if (!isInstallerCLSID(clsid)) {
      return formatError(path, base::Errorf("%w: the root storage's class identifier %s is not that of an installer "
                                            "package, patch or transform",
                                            ErrUnsupportedInput, FormatCLSID(clsid))
                                   .error());
    }
    if (HasSignature(*c) && !opts.Force) return formatError(path, ErrAlreadySigned);
    if (auto empty = emptyStorage(*c)) {
      return formatError(path, base::Errorf("%w: storage %q is empty, and Windows can't sign or verify an MSI that "
                                            "contains an empty storage",
                                            ErrUnsupportedInput, *empty)
                                   .error());
    }

    auto id = TakeSigningKey(ctx, keyFunc, kConventions);
    if (!id) return base::Fail(id.error());

    auto digest = ContentHash(*c);
    if (!digest) return base::Errorf("msi: read: %w", digest.error());
    auto indirect = spc::MarshalMSIIndirectData(*digest);
    if (!indirect) return base::Errorf("msi: marshal indirect data: %w", indirect.error());

    cms::SignedData sd = cms::NewSignedData(*indirect);
    sd.SetContentType(spc::OIDIndirectDataContent);
    sd.SetRawContent(true);
    sd.AddSigner(id->Cert.get(), id->Key.get());
    for (const auto& cert : id->Chain) sd.AddCertificate(cert.get());
    if (!opts.TimestampURL.empty()) sd.SetTimestamper(timestamp::TimestamperForURL(ctx, opts.TimestampURL));
    auto pkcs7 = sd.Finish();
    if (!pkcs7) return base::Errorf("msi: build CMS: %w", pkcs7.error());
    if (!opts.TimestampURL.empty()) {
      // Where Authenticode verifiers look for the token.
      pkcs7 = spc::MoveTimestampToAuthenticode(*pkcs7);
      if (!pkcs7) return base::Errorf("msi: build CMS: %w", pkcs7.error());
    }

    const std::string& target = opts.Output.empty() ? path : opts.Output;
    base::AtomicOptions ao;
    ao.Mode = 0644;
    auto out = base::AtomicFile::Create(target, ao);
    if (!out) return base::Errorf("msi: write: %w", out.error());
    FileSink sink(*out);
    if (auto st = WriteMSIWithSignature(*c, *pkcs7, sink); !st) {
      if (sink.failed) return base::Errorf("msi: write: %w", st.error());
      return base::Errorf("msi: rebuild: %w", st.error());
    }
    if (auto st = out->Commit(); !st) return base::Errorf("msi: write: %w", st.error());
    return SignResult{kFormat, target, true, !opts.TimestampURL.empty()};
  });
}

base::Result<VerifyResult> Signer::Verify(const base::Context&, const std::string& path, const VerifyOpts&) const {
  auto c = openPackage(path);
  if (!c) return formatError(path, c.error());
  VerifyResult r;
  r.Format = kFormat;
  r.File = path;
  if (!HasSignature(*c)) {
    r.Error = "not signed";
    return r;
  }
  r.Signer = "MSI Authenticode signature present";
  auto sig = GetSignatureStream(*c);
  if (!sig) return formatError(path, sig.error());

  r.Timestamp = VerifiedAuthenticodeTimestampText(**sig);

  std::optional<keyring::xverify::Certificate> verified;
  std::optional<std::string> failure = checkSignature(*c, **sig, verified);
  // Only a certificate whose key verified the signature speaks for it.
  if (verified) DescribeSigner(r, *verified, kConventions);
  r.Valid = !failure.has_value();
  if (failure) r.Error = *failure;
  if (failure && *failure == kExNotChecked) r.Cause = base::Error(*failure, {ErrUnsupportedInput});
  return r;
}

base::Result<InspectResult> Signer::Inspect(const base::Context&, const std::string& path,
                                            const InspectOpts&) const {
  auto c = openPackage(path);
  if (!c) return formatError(path, c.error());
  InspectResult r;
  r.Format = kFormat;
  r.File = path;
  r.Signed = HasSignature(*c);
  r.Details["sectorSize"] = c->sectorSize;
  r.Details["directoryCount"] = c->dirs.size();
  return r;
}

}  // namespace tolvane::signing::msi
