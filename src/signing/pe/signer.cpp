// The "authenticode" format: Sign, Verify and Inspect of PE images.

#include <openssl/bn.h>

#include "base/format.h"
#include "base/strings.h"
#include "crypto/selfsigned.h"
#include "crypto/x509.h"
#include "signing/cms/cms.h"
#include "signing/pe/internal.h"
#include "signing/pe/pe.h"
#include "signing/signercommon.h"
#include "signing/spc/spc.h"
#include "signing/timestamp/timestamp.h"

namespace tolvane::signing::pe {

namespace {

constexpr const char* kFormat = "authenticode";

base::Failure formatError(const std::string& path, base::Error err) {
  return base::Fail(NewFormatError(kFormat, path, std::move(err)));
}

void freeOpenSSLString(char* p) { OPENSSL_free(p); }

// The identity fields of a verify result from the certificate that verified.
void fillIdentity(VerifyResult& r, const X509* cert) {
  r.Signer = crypto::SubjectCommonName(cert);
  r.SignerFingerprint = crypto::CertFingerprint(cert);
  r.SignerIssuer = crypto::IssuerCommonName(cert);
  r.SignerSerial = crypto::SerialDecimal(cert);
  r.SignerNotBefore = crypto::NotBeforeDate(cert);
  r.SignerNotAfter = crypto::NotAfterDate(cert);
  r.SignerKeyType = crypto::CertKeyType(cert);
}

// The same for a certificate that only the tolerant reader takes (key kinds the
// platform's parser refuses).
void fillIdentity(VerifyResult& r, const keyring::xverify::Certificate& cert) {
  if (auto platform = crypto::ParseCertificate(cert.Raw)) {
    fillIdentity(r, platform->get());
    return;
  }
  r.Signer = cert.Subject.CommonName;
  r.SignerFingerprint = crypto::Fingerprint(cert.Raw);
  r.SignerIssuer = cert.Issuer.CommonName;
  r.SignerSerial.clear();
  if (!cert.SerialNumber.empty() && (cert.SerialNumber[0] & 0x80) == 0) {
    crypto::BNPtr bn(BN_bin2bn(cert.SerialNumber.data(), static_cast<int>(cert.SerialNumber.size()), nullptr));
    if (bn) {
      std::unique_ptr<char, crypto::Deleter<freeOpenSSLString>> dec(BN_bn2dec(bn.get()));
      if (dec) r.SignerSerial = dec.get();
    }
  }
  r.SignerNotBefore = crypto::FormatDate(cert.NotBefore);
  r.SignerNotAfter = crypto::FormatDate(cert.NotAfter);
  r.SignerKeyType = crypto::KeyTypeText(cert.PublicKey);
}

// The image's Authenticode digests, each computed once however many
// signatures name its hash.
class imageDigests {
 public:
  explicit imageDigests(const PEFile& f) : f_(f) {}
  // A digest already known, such as the one taken while the image was written.
  void Seed(crypto::Hash h, base::Bytes d) { done_.emplace_back(h, std::move(d)); }
  base::Result<base::Bytes> Get(crypto::Hash h) {
    for (const auto& [hash, d] : done_) {
      if (hash == h) return d;
    }
    auto d = digestImage(f_, nullptr, nullptr, h);
    if (d) done_.emplace_back(h, *d);
    return d;
  }

 private:
  const PEFile& f_;
  std::vector<std::pair<crypto::Hash, base::Bytes>> done_;
};

// The check of one signature: a certificate-table entry, or a signature nested
// in one (dual signing).
struct Checked {
  std::string Where;            // "entry 1", "entry 1, nested 1"
  std::string Type;             // the entry's wCertificateType; "" for nested ones
  std::string DigestAlgorithm;  // "SHA-256", ...; the OID when unknown; "" when unread
  std::optional<keyring::xverify::Certificate> Cert;  // the one whose key verified it
  std::optional<std::string> Failure;
};

// Signatures nest inside signatures; deeper ones are not read.
constexpr int kMaxNesting = 4;
// Signatures checked per file at most, entries and nested ones together.
constexpr size_t kMaxSignatures = 64;

std::string digestAlgorithmName(const crypto::der::OID& alg) {
  auto h = spc::AuthenticodeDigestHash(alg);
  if (h) return crypto::ToString(*h);
  if (alg == crypto::der::oid::SHA1) return crypto::ToString(crypto::Hash::SHA1);
  return alg.String();
}

// Why the signature does not hold for this image, or nothing when it does. The
// image digest is computed with the algorithm the indirect data names.
std::optional<std::string> checkSignature(const PEFile& f, imageDigests& digests, const base::Bytes& sig, Checked& c) {
  auto content = cms::EContent(sig);
  if (!content) return content.error().Message();
  if (!(content->ContentType == spc::OIDIndirectDataContent)) {
    return base::Sprintf("pe: the signed content is %v, not Authenticode indirect data", content->ContentType);
  }
  auto indirect = spc::ParseIndirectDataContent(content->Content);
  if (!indirect) return indirect.error().Message();
  c.DigestAlgorithm = digestAlgorithmName(indirect->DigestAlgorithm);
  // An algorithm refused says so, rather than failing later as a digest mismatch.
  auto hash = spc::AuthenticodeDigestHash(indirect->DigestAlgorithm);
  if (!hash) return "pe: " + hash.error().Message();
  auto cert = cms::VerifyDetachedAny(sig, content->Content);
  if (!cert) return cert.error().Message();
  c.Cert = std::move(*cert);
  auto digest = digests.Get(*hash);
  if (!digest) return digest.error().Message();
  if (indirect->Digest != *digest) return std::string("pe: the image does not match its signature (digests differ)");
  // Nothing signs what follows the certificate table.
  if (uint64_t after = f.BytesAfterCertTable(); after > 0) {
    return base::Sprintf("pe: data follows the signature: %d bytes after the certificate table are not signed", after);
  }
  return std::nullopt;
}

// Checks `sig` and the signatures nested in it, in that order.
void checkWithNested(const PEFile& f, imageDigests& digests, const base::Bytes& sig, Checked c, int depth,
                     std::vector<Checked>& out) {
  if (out.size() >= kMaxSignatures) return;
  c.Failure = checkSignature(f, digests, sig, c);
  const std::string where = c.Where;
  out.push_back(std::move(c));
  if (depth >= kMaxNesting) return;
  auto nested = spc::NestedSignatures(sig);
  if (!nested) {
    Checked bad;
    bad.Where = where + ", nested";
    bad.Failure = nested.error().Message();
    out.push_back(std::move(bad));
    return;
  }
  for (size_t i = 0; i < nested->size(); ++i) {
    Checked n;
    n.Where = base::Sprintf("%s, nested %d", where, i + 1);
    checkWithNested(f, digests, (*nested)[i], std::move(n), depth + 1, out);
  }
}

// Every signature of the image: each certificate-table entry in order, each
// followed by the signatures nested in it. Windows reads only a PKCS#7 signed
// data entry (type 0x0002); any other is not a valid signature.
std::vector<Checked> checkAll(const PEFile& f, const std::vector<CertEntry>& entries, imageDigests& digests) {
  std::vector<Checked> out;
  for (size_t i = 0; i < entries.size() && out.size() < kMaxSignatures; ++i) {
    Checked c;
    c.Where = base::Sprintf("entry %d", i + 1);
    c.Type = base::Sprintf("0x%04X", entries[i].Type);
    if (entries[i].Type != kWinCertTypePKCS7) {
      c.Failure = base::Sprintf("pe: certificate-table entry %d is of type %s, not PKCS#7 signed data (0x0002)", i + 1,
                                c.Type);
      out.push_back(std::move(c));
      continue;
    }
    checkWithNested(f, digests, entries[i].Content, std::move(c), 0, out);
  }
  return out;
}

base::Result<VerifyResult> verifyFile(const std::string& path,
                                      const std::optional<std::pair<crypto::Hash, base::Bytes>>& known);

}  // namespace

std::optional<Format> Signer::DetectFormat(base::ByteSpan header, std::string_view) const {
  if (header.size() >= 2 && header[0] == 'M' && header[1] == 'Z') return Format(kFormat);
  return std::nullopt;
}

std::vector<Format> Signer::Formats() const { return {kFormat}; }

base::Result<SignResult> Signer::Sign(const base::Context& ctx, const std::string& path, const KeyFunc& keyFunc,
                                      const SignOpts& opts) const {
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

  auto key = keyFunc(ctx);
  if (!key) return base::Errorf("authenticode: get signing key: %w", key.error());
  if (!key->Key) return base::Errorf("authenticode: key does not implement DigestSigner");

  std::vector<crypto::X509Ptr> certs;
  for (size_t i = 0; i < key->Certs.size(); ++i) {
    auto c = crypto::ParseCertificate(key->Certs[i]);
    if (!c) return base::Errorf("authenticode: parse cert %d: %w", i, c.error());
    certs.push_back(std::move(*c));
  }
  if (certs.empty()) {
    auto der = crypto::SelfSignedCert(*key->Key, "tolvane");
    if (!der) return base::Errorf("authenticode: generate ephemeral cert: %w", der.error());
    auto c = crypto::ParseCertificate(*der);
    if (!c) return base::Errorf("authenticode: generate ephemeral cert: %w", c.error());
    certs.push_back(std::move(*c));
  }

  const std::string& target = opts.Output.empty() ? path : opts.Output;
  auto staged = StagedImage::Create(*f, target);
  if (!staged) return base::Errorf("authenticode: write output: %w", staged.error());
  auto digest = digestImage(*f, &ctx, staged->get());
  if (!digest) return base::Errorf("authenticode: compute hash: %w", digest.error());
  auto indirect = spc::MarshalIndirectData(*digest);
  if (!indirect) return base::Errorf("authenticode: marshal indirect data: %w", indirect.error());

  cms::SignedData sd = cms::NewSignedData(*indirect);
  sd.SetContentType(spc::OIDIndirectDataContent);
  sd.SetRawContent(true);
  sd.AddSigner(certs[0].get(), key->Key.get());
  for (size_t i = 1; i < certs.size(); ++i) sd.AddCertificate(certs[i].get());
  if (!opts.TimestampURL.empty()) sd.SetTimestamper(timestamp::TimestamperForURL(ctx, opts.TimestampURL));
  auto pkcs7 = sd.Finish();
  if (!pkcs7) return base::Errorf("authenticode: build CMS: %w", pkcs7.error());
  if (!opts.TimestampURL.empty()) {
    // Where Authenticode verifiers look for the token.
    pkcs7 = spc::MoveTimestampToAuthenticode(*pkcs7);
    if (!pkcs7) return base::Errorf("authenticode: build CMS: %w", pkcs7.error());
  }

  if (auto st = (*staged)->Commit(*pkcs7); !st) return base::Errorf("authenticode: write output: %w", st.error());
  SignResult res{kFormat, target, true, !opts.TimestampURL.empty()};
  // The image written is the very buffers hashed, so its digest is known: the
  // check reads back only the headers and the certificate table just written.
  if (auto v = verifyFile(target, std::pair{crypto::Hash::SHA256, *digest})) {
    res.Checked = std::make_shared<VerifyResult>(std::move(*v));
  }
  return res;
}

namespace {

// Verify of the file at `path`; `known` a digest of its image already taken.
base::Result<VerifyResult> verifyFile(const std::string& path,
                                      const std::optional<std::pair<crypto::Hash, base::Bytes>>& known) {
  auto f = OpenPE(path);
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

  const CertEntry& first = entries->front();
  if (first.Type == kWinCertTypePKCS7) r.Timestamp = VerifiedAuthenticodeTimestampText(first.Content);

  // The result is the first entry's, as Windows reads the file; the others'
  // failures are named after it.
  imageDigests digests(*f);
  if (known) digests.Seed(known->first, known->second);
  std::vector<Checked> all = checkAll(*f, *entries, digests);
  const Checked& lead = all.front();
  // Only a certificate whose key verified the signature speaks for it.
  if (lead.Cert) fillIdentity(r, *lead.Cert);
  r.Valid = !lead.Failure.has_value();
  std::vector<std::string> errors;
  if (lead.Failure) errors.push_back(*lead.Failure);
  std::vector<std::string> others;
  for (size_t i = 1; i < all.size(); ++i) {
    if (all[i].Failure) others.push_back(all[i].Where + ": " + *all[i].Failure);
  }
  if (!others.empty()) errors.push_back("other signatures not valid: " + base::JoinStrings(others, "; "));
  r.Error = base::JoinStrings(errors, "; ");
  return r;
}

}  // namespace

base::Result<VerifyResult> Signer::Verify(const base::Context&, const std::string& path, const VerifyOpts&) const {
  return verifyFile(path, std::nullopt);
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
      base::Json list = base::Json::array();
      imageDigests digests(*f);
      for (const Checked& c : checkAll(*f, *entries, digests)) {
        base::Json e = base::Json::object();
        e["where"] = c.Where;
        if (!c.Type.empty()) e["type"] = c.Type;
        if (!c.DigestAlgorithm.empty()) e["digestAlgorithm"] = c.DigestAlgorithm;
        if (c.Cert) e["signer"] = c.Cert->Subject.CommonName;
        e["valid"] = !c.Failure.has_value();
        if (c.Failure) e["error"] = *c.Failure;
        list.push_back(std::move(e));
      }
      r.Details["signatures"] = std::move(list);
    }
  }
  return r;
}

}  // namespace tolvane::signing::pe
