// The "msi" format: Sign, Verify and Inspect of Windows Installer packages.

#include <algorithm>

#include "base/file.h"
#include "base/format.h"
#include "crypto/der/der.h"
#include "crypto/x509.h"
#include "signing/authenticode.h"
#include "signing/msi/msi.h"
#include "signing/signercommon.h"
#include "signing/spc/spc.h"

namespace tolvane::signing::msi {

namespace {

namespace der = crypto::der;

constexpr const char* kFormat = "msi";

// Sign and Verify share these. The common name and lifetime apply when the key callback supplies
// no certificate.
constexpr SignerConventions kConventions = AuthenticodeSignerConventions({
    .Format = kFormat,
    .EphemeralCommonName = "ephemeral-msi-signer",
    .EphemeralLifetime = std::chrono::hours(1),
});

base::Failure formatError(const std::string& path, base::Error err) {
  return base::Fail(NewFormatError(kFormat, path, std::move(err)));
}

// The CFB takes over the file source, and streams are read through it later, so a read error can
// still turn up after a successful open.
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
  // Holds a reference, so the AtomicFile must outlive the sink.
  explicit FileSink(base::AtomicFile& f) : f_(f) {}
  base::Status Write(base::ByteSpan d) override {
    auto st = f_.Write(d);
    if (!st) failed = true;
    return st;
  }
  // Rebuild returns one status for two kinds of failure, reading the old package and writing the
  // new one. Sign looks here to word its error as "write" or "rebuild".
  bool failed = false;

 private:
  base::AtomicFile& f_;
};

// Verify recognises this case by the start of the error text, so the constant must stay at the
// front of the message.
constexpr std::string_view kExNotChecked = "the extended MsiDigitalSignatureEx digest is not checked";

// The package's signature and those nested in it, each checked against the
// package's content digest under the algorithm its indirect data names.
std::vector<AuthenticodeSignature> readSignatures(const cfb::CFB& c, base::ByteSpan sig) {
  AuthenticodeDigests digests([&c](crypto::Hash h) { return ContentHash(c, h); });
  // Returns nothing when the content matches, otherwise the reason it does not. It captures locals
  // by reference and is used just within this call.
  AuthenticodeFileCheck check = [&](const spc::IndirectData& indirect,
                                    crypto::Hash hash) -> std::optional<std::string> {
    auto digest = digests.Get(hash);
    if (!digest) return digest.error().Message();
    if (indirect.Digest != *digest) {
      // Other signers may cover a digest of the streams' metadata too, kept in the
      // extended signature stream and hashed first. Its own value is not
      // recomputed here, so such a package is not reported valid; but whether the
      // streams are unchanged can still be told.
      if (int64_t ex = signatureExIndex(c); ex >= 0) {
        auto meta = c.StreamBytes(static_cast<uint32_t>(ex));
        if (!meta) return meta.error().Message();
        // Passes the extended stream as the prefix, so it is hashed before the content.
        auto withMeta = ContentHash(c, hash, *meta);
        if (!withMeta) return withMeta.error().Message();
        if (indirect.Digest == *withMeta) return std::string(kExNotChecked);
      }
      return std::string("msi: the package content does not match its signature (digests differ)");
    }
    // Nothing signs bytes appended after the compound file.
    if (uint64_t after = c.BytesAfterLastSector(); after > 0) {
      return base::Sprintf("msi: data follows the package: %d bytes after its last sector are not signed", after);
    }
    return std::nullopt;
  };
  return ReadAuthenticodeSignatures(kFormat, sig, check);
}

}  // namespace

// Decides by content and ignores the file name. The length is tested first so that the comparison
// can't read past a short header.
std::optional<Format> Signer::DetectFormat(base::ByteSpan header, std::string_view) const {
  if (header.size() >= cfb::cfbMagic.size() && std::equal(cfb::cfbMagic.begin(), cfb::cfbMagic.end(), header.begin())) {
    return Format(kFormat);
  }
  return std::nullopt;
}

std::vector<Format> Signer::Formats() const { return {kFormat}; }

base::Result<SignResult> Signer::Sign(const base::Context& ctx, const SignRequest& req, const KeyFunc& keyFunc,
                                      const SignOpts& opts) const {
  const std::string& path = req.Input;
  // The steps run from cheap refusals to the write: class identifier, existing signature and empty
  // storages are checked before the key is asked for, and the target is not opened until the
  // signature exists.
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
    // Force lets a signed package through; the rebuild then drops the old signature streams.
    if (HasSignature(*c) && !opts.Force) return formatError(path, ErrAlreadySigned);
    if (auto empty = emptyStorage(*c)) {
      return formatError(path, base::Errorf("%w: storage %q is empty, and Windows can't sign or verify an MSI that "
                                            "contains an empty storage",
                                            ErrUnsupportedInput, *empty)
                                   .error());
    }

    // May call out to the caller's key source, so it waits until the package has been accepted.
    auto id = TakeSigningKey(ctx, keyFunc, kConventions);
    if (!id) return base::Fail(id.error());

    // Leaves out signature streams already at the root, so signing again with Force covers the
    // same digest as the first time.
    auto digest = ContentHash(*c);
    if (!digest) return base::Errorf("msi: read: %w", digest.error());
    auto indirect = spc::MarshalMSIIndirectData(*digest);
    if (!indirect) return base::Errorf("msi: marshal indirect data: %w", indirect.error());

    auto pkcs7 = BuildAuthenticodeSignature(ctx, kConventions, *id, *indirect, opts.TimestampURL);
    if (!pkcs7) return base::Fail(pkcs7.error());

    const std::string& target = req.Output.empty() ? path : req.Output;
    base::AtomicOptions ao;
    ao.Mode = 0644;
    // With an empty Output the target is also the input, and its streams are still being read
    // during the rebuild. Writing to a temporary file keeps the two apart until Commit.
    auto out = base::AtomicFile::Create(target, req.Landing(ao));
    if (!out) return base::Errorf("msi: write: %w", out.error());
    FileSink sink(*out);
    // A failure here returns before Commit, so a partly written package does not take the target's
    // place.
    if (auto st = WriteMSIWithSignature(*c, *pkcs7, sink); !st) {
      if (sink.failed) return base::Errorf("msi: write: %w", st.error());
      return base::Errorf("msi: rebuild: %w", st.error());
    }
    if (auto st = out->Commit(); !st) return base::Errorf("msi: write: %w", st.error());
    // The last field reports a timestamp exactly when a timestamp URL was given.
    return SignResult{kFormat, target, true, !opts.TimestampURL.empty()};
  });
}

// A file that can't be opened or parsed is an error. An unsigned package or a signature that does
// not match is a result with the reason in Error.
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
  // Stands in until a signer is known, and remains when the signature names none.
  r.Signer = "MSI Authenticode signature present";
  auto sig = GetSignatureStream(*c);
  if (!sig) return formatError(path, sig.error());

  // The package's own signature decides; failures of nested ones are named.
  DescribeAuthenticodeResult(r, readSignatures(*c, **sig), kConventions);
  // Gives callers a cause that tells "could not be fully checked" from "content changed". The test
  // is on the prefix because more text about nested signatures may follow.
  if (!r.Valid && r.Error.starts_with(kExNotChecked)) r.Cause = base::Error(r.Error, {ErrUnsupportedInput});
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
  if (r.Signed) {
    // An unreadable signature stream does not fail the inspection: it goes into the details, and
    // the other facts are still returned.
    if (auto sig = GetSignatureStream(*c); !sig) {
      r.Details["signaturesError"] = sig.error().Message();
    } else if (*sig) {
      r.Details["signatures"] = AuthenticodeSignatureList(readSignatures(*c, **sig));
    }
  }
  return r;
}

}  // namespace tolvane::signing::msi
