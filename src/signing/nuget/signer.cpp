// The "nuget" format: the author signature, and Sign, Verify and Inspect.

#include <algorithm>

#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "crypto/hash.h"
#include "crypto/x509.h"
#include "signing/cms/cms.h"
#include "signing/nuget/internal.h"
#include "signing/nuget/nuget.h"
#include "signing/signercommon.h"

namespace tolvane::signing::nuget {

namespace zip = base::zip;
namespace der = crypto::der;

namespace {

constexpr const char* kFormat = "nuget";

// Passed to the signing trace, the key lookup and DescribeSigner. The common name is what Verify
// reports for a package signed with a bare key, and with DescribeDates off the validity dates stay
// empty.
const SignerConventions kConventions = [] {
  SignerConventions c;
  c.Format = kFormat;
  c.EphemeralCommonName = "ephemeral-nuget-signer";
  c.EphemeralFailureFails = true;
  c.DescribeDates = false;
  return c;
}();

// Wraps failures that concern the input file with the format and path. Later failures in Sign,
// such as building or writing, carry a "nuget:" prefix instead.
base::Failure formatError(const std::string& path, base::Error err) {
  return base::Fail(NewFormatError(kFormat, path, std::move(err)));
}

// The issuer Name exactly as the certificate encodes it.
base::Result<base::Bytes> rawIssuer(const X509* cert) {
  // This local does not hide the namespace in der::Reader, because a name before :: is looked up
  // among namespaces and types, not variables.
  base::Bytes der = crypto::CertDER(cert);
  der::Reader top(der);
  auto c = top.ReadSequence();
  if (!c) return base::Fail(c.error());
  auto tbs = c->ReadSequence();
  if (!tbs) return base::Fail(tbs.error());
  // The version field is optional in X.509 and left out of version 1 certificates, so it is
  // skipped just when present. Otherwise the two skips below would land one field off.
  if (tbs->Peek(der::ContextConstructed(0))) {
    if (auto st = tbs->Skip(); !st) return base::Fail(st.error());
  }
  for (int i = 0; i < 2; ++i) {  // serial, signature algorithm
    if (auto st = tbs->Skip(); !st) return base::Fail(st.error());
  }
  auto issuer = tbs->Read(der::kSequence);
  if (!issuer) return base::Fail(issuer.error());
  // The whole element is copied, since marshalESSCertIDv2 inserts these bytes raw and adds no
  // SEQUENCE header of its own.
  return base::Bytes(issuer->full.begin(), issuer->full.end());
}

// The hash a content line names ("<oid>-Hash:<base64>"), for the digests a
// package hash is made with.
std::optional<crypto::Hash> hashLineAlgorithm(std::string_view oid) {
  // New signatures name SHA-256, the one digest signatureContent writes; the two longer ones are
  // accepted when verifying.
  if (oid == sha256OID) return crypto::Hash::SHA256;
  if (oid == "2.16.840.1.101.3.4.2.2") return crypto::Hash::SHA384;
  if (oid == "2.16.840.1.101.3.4.2.3") return crypto::Hash::SHA512;
  return std::nullopt;
}

// Why the content's hash line does not match `unsignedPkg`, or nothing.
std::optional<std::string> checkHashLine(std::string_view content, base::ByteSpan unsignedPkg) {
  // The first line with an accepted hash decides the result. A line with an unknown one is
  // remembered and reported if no accepted line follows; with several unknown lines, the last is
  // named.
  std::optional<std::string> unknown;
  for (std::string_view line : base::Split(content, "\n")) {
    // A carriage return left on the line would become part of the base64 value and make an equal
    // hash compare as different.
    line = base::TrimSuffix(line, "\r");
    size_t at = line.find("-Hash:");
    // Passes over lines such as "Version:1" and the blank ones.
    if (at == std::string_view::npos) continue;
    std::string_view oid = line.substr(0, at);
    std::string_view value = line.substr(at + 6);
    auto h = hashLineAlgorithm(oid);
    if (!h) {
      // Verify recognises this case by the closing words of the message, so the two texts must be
      // changed together.
      unknown = base::Sprintf("nuget: the signature names the package hash %s, which is not accepted", oid);
      continue;
    }
    auto digest = crypto::Digest(*h, unsignedPkg);
    if (!digest) return digest.error().Message();
    // Compares the encoded text, so the value must be spelled exactly as Base64Encode writes it.
    if (base::Base64Encode(*digest) != value) {
      return std::string("nuget: the package does not match the hash in its signature");
    }
    return std::nullopt;
  }
  return unknown ? *unknown : std::string("nuget: the signature content holds no package hash");
}

}  // namespace

std::string certKeyType(const X509* cert) { return CertKeyTypeText(cert); }

// The digest must be SHA-256, because the line names that OID whatever bytes are passed. A 32-byte
// digest gives 44 base64 characters.
std::string signatureContent(base::ByteSpan packageHash) {
  return "Version:1\n\n" + std::string(sha256OID) + "-Hash:" + base::Base64Encode(packageHash) + "\n\n";
}

// The algorithm named here and the digest taken below must stay the same one, as a reader
// recomputes CertHash with the named algorithm.
base::Result<essCertIDv2> essCertIDForCert(const X509* cert) {
  essCertIDv2 id;
  id.HashAlgorithm.Algorithm = der::oid::SHA256;
  auto hash = crypto::Digest(crypto::Hash::SHA256, crypto::CertDER(cert));
  if (!hash) return base::Fail(hash.error());
  id.CertHash = std::move(*hash);
  auto issuer = rawIssuer(cert);
  if (!issuer) return base::Fail(issuer.error());
  id.IssuerSerial.Issuer = std::move(*issuer);
  id.IssuerSerial.Serial = crypto::SerialContent(cert);
  return id;
}

base::Result<base::Bytes> marshalESSCertIDv2(const essCertIDv2& id) {
  der::Builder b;
  b.Sequence([&](der::Builder& s) {
    s.Sequence([&](der::Builder& alg) { alg.OIDValue(id.HashAlgorithm.Algorithm); });
    s.OctetString(id.CertHash);
    s.Sequence([&](der::Builder& is) {
      // GeneralNames holding one directoryName: [4] EXPLICIT Name.
      is.Sequence([&](der::Builder& names) { names.Explicit(4, [&](der::Builder& n) { n.Raw(id.IssuerSerial.Issuer); }); });
      // The serial is already in INTEGER content form, so it gets a tag and length but no
      // conversion.
      is.TLV(der::kInteger, id.IssuerSerial.Serial);
    });
  });
  return std::move(b).Finish();
}

// Ties the package hash to the signer: the text becomes the CMS content, and two signed attributes
// state the commitment and the certificate used. Key and certificate are borrowed pointers. The
// attributes must be added before Finish, which produces the signature.
base::Result<base::Bytes> buildNuGetSignature(base::ByteSpan packageHash, crypto::DigestSigner* key, const X509* cert,
                                              const std::vector<crypto::X509Ptr>& chain) {
  std::string content = signatureContent(packageHash);
  cms::SignedData sd = cms::NewSignedData(base::AsBytes(content));
  sd.AddSigner(cert, key);
  // The builder names the problem when the key or certificate is missing.
  if (!cert || !key) return sd.Finish();
  // A certificate without a subject key identifier (the throw-away one has
  // none) is named by issuer and serial, which every reader takes.
  if (auto ski = crypto::SubjectKeyID(cert); ski && !ski->empty()) sd.SetUseSubjectKeyID(true);
  for (const crypto::X509Ptr& c : chain) sd.AddCertificate(c.get());

  der::Builder commitment;
  commitment.Sequence([&](der::Builder& s) { s.OIDValue(oidProofOfOrigin); });
  auto commitmentDER = std::move(commitment).Finish();
  if (!commitmentDER) return base::Errorf("nuget: marshal commitment type: %w", commitmentDER.error());
  sd.AddSignedAttribute(oidCommitmentTypeIndication, *commitmentDER);

  auto essID = essCertIDForCert(cert);
  if (!essID) return base::Errorf("nuget: marshal signing-certificate-v2: %w", essID.error());
  auto essDER = marshalESSCertIDv2(*essID);
  if (!essDER) return base::Errorf("nuget: marshal signing-certificate-v2: %w", essDER.error());
  der::Builder scv2;
  // The outer SEQUENCE is the attribute value and the inner one its list of certificate
  // identifiers, here holding a single entry.
  scv2.Sequence([&](der::Builder& s) { s.Sequence([&](der::Builder& certs) { certs.Raw(*essDER); }); });
  auto scv2DER = std::move(scv2).Finish();
  if (!scv2DER) return base::Errorf("nuget: marshal signing-certificate-v2: %w", scv2DER.error());
  sd.AddSignedAttribute(oidSigningCertificateV2, *scv2DER);
  return sd.Finish();
}

// Needs both the local file header magic and the name, as other zip files share the magic. The
// length test comes first so that a short header is not indexed past its end.
std::optional<Format> Signer::DetectFormat(base::ByteSpan header, std::string_view path) const {
  if (header.size() < 4 || header[0] != 0x50 || header[1] != 0x4B || header[2] != 0x03 || header[3] != 0x04) {
    return std::nullopt;
  }
  if (base::ToLowerASCII(path).ends_with(".nupkg")) return Format(kFormat);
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
      return formatError(path, base::ErrorfIs(ErrUnsupportedInput, "--timestamp is not supported for NuGet packages"));
    }
    auto data = base::ReadFile(path);
    if (!data) return formatError(path, data.error());
    auto archive = zip::Reader::OpenBytes(*data);
    if (!archive) return formatError(path, archive.error());
    const bool signedAlready = hasSig(*archive);
    // Without Force an existing signature ends the call before the key function runs.
    if (signedAlready && !opts.Force) return formatError(path, ErrAlreadySigned);

    // Declared outside the branch because unsignedPkg is a view into it and is used until the
    // entry has been appended.
    base::Bytes stripped;
    if (signedAlready) {
      auto s = stripSignature(*archive);
      if (!s) return base::Errorf("nuget: strip existing signature: %w", s.error());
      stripped = std::move(*s);
    }
    base::ByteSpan unsignedPkg = signedAlready ? base::ByteSpan(stripped) : base::ByteSpan(*data);
    // Just the check matters here and the value is dropped. appendZipEntry would refuse the same
    // package, but after a key had already been asked for.
    if (auto eocd = readEndOfCentralDir(unsignedPkg); !eocd) return formatError(path, eocd.error());

    auto id = TakeSigningKey(ctx, keyFunc, kConventions);
    if (!id) return base::Fail(id.error());

    // The digest covers the same span that is handed to appendZipEntry; rebuildUnsigned must later
    // give back exactly these bytes.
    auto hash = crypto::Digest(crypto::Hash::SHA256, unsignedPkg);
    if (!hash) return base::Errorf("nuget: build signature: %w", hash.error());
    auto sig = buildNuGetSignature(*hash, id->Key.get(), id->Cert.get(), id->Chain);
    if (!sig) return base::Errorf("nuget: build signature: %w", sig.error());
    auto out = appendZipEntry(unsignedPkg, kSignatureName, *sig);
    if (!out) return base::Errorf("nuget: append signature: %w", out.error());

    // An empty Output means signing in place. The write is the last step, so a failure in an
    // earlier one leaves the target as it was.
    const std::string& target = req.Output.empty() ? path : req.Output;
    if (auto st = base::WriteFileAtomic(target, *out, req.Landing()); !st) {
      return base::Errorf("nuget: write: %w", st.error());
    }

    SignResult r;
    r.Format = kFormat;
    r.File = target;
    r.Signed = true;
    return r;
  });
}

// Returns an error when the file cannot be read or opened as a zip. Later problems are put into
// the result's Error with Valid left unset, so callers must look at both.
base::Result<VerifyResult> Signer::Verify(const base::Context&, const std::string& path, const VerifyOpts&) const {
  auto data = base::ReadFile(path);
  if (!data) return formatError(path, data.error());
  auto archive = zip::Reader::OpenBytes(*data);
  if (!archive) return formatError(path, archive.error());
  VerifyResult r;
  r.Format = kFormat;
  r.File = path;
  if (!hasSig(*archive)) {
    r.Error = "not signed";
    return r;
  }
  r.Signer = "NuGet signature present";
  base::Bytes sig = extractSig(*archive);
  if (sig.empty()) {
    r.Error = "nuget: the signature entry is empty or cannot be read";
    return r;
  }
  // Set before the signature is checked, so these fields are filled in for a signature that then
  // fails.
  r.Timestamp = VerifiedTimestampText(sig);
  if (auto note = TimestampNote(sig)) r.Notes.push_back(*note);

  auto content = cms::EContent(sig);
  if (!content) {
    r.Error = content.error().Message();
    return r;
  }
  // The same content is verified here and read by checkHashLine below, so the hash line that
  // counts is one the signature covers.
  auto cert = cms::VerifyDetachedAny(sig, content->Content);
  if (!cert) {
    r.Error = cert.error().Message();
    // An algorithm not accepted is not checked (exit 9), not a changed package.
    if (cert.error().Is(ErrUnsupportedInput)) r.Cause = cert.error();
    return r;
  }
  // Only the certificate whose key verified the signature speaks for it.
  DescribeSigner(r, *cert, kConventions);

  // A good CMS signature proves just the text. The package itself is tied to it by rebuilding the
  // unsigned bytes and comparing their hash.
  auto rebuilt = rebuildUnsigned(*data, *archive);
  if (!rebuilt) {
    r.Error = rebuilt.error().Message();
    return r;
  }
  std::string_view text(reinterpret_cast<const char*>(content->Content.data()), content->Content.size());
  if (auto why = checkHashLine(text, *rebuilt)) {
    r.Error = *why;
    // An unaccepted hash is marked as unsupported input, to keep it apart from a package that does
    // not match.
    if (why->ends_with("which is not accepted")) r.Cause = base::Error(r.Error, {ErrUnsupportedInput});
    return r;
  }
  // Reached after the signature, the layout and the hash have each passed.
  r.Valid = true;
  return r;
}

// Looks for the entry by name and checks nothing about it, so Signed can be true where Verify
// fails. The count includes the signature entry.
base::Result<InspectResult> Signer::Inspect(const base::Context&, const std::string& path,
                                            const InspectOpts&) const {
  auto data = base::ReadFile(path);
  if (!data) return formatError(path, data.error());
  auto archive = zip::Reader::OpenBytes(*data);
  if (!archive) return formatError(path, archive.error());
  InspectResult r;
  r.Format = kFormat;
  r.File = path;
  r.Signed = hasSig(*archive);
  r.Details["entries"] = static_cast<int64_t>(archive->Entries().size());
  return r;
}

}  // namespace tolvane::signing::nuget
