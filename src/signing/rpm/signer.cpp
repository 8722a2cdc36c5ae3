#include <openssl/evp.h>

#include "base/file.h"
#include "base/format.h"
#include "signing/openpgp/openpgp.h"
#include "signing/rpm/rpm.h"
#include "signing/signercommon.h"

namespace tolvane::signing::rpm {
namespace {

const SignerConventions kConventions = [] {
  SignerConventions c;
  c.Format = "rpm";
  c.UseCertificates = false;
  return c;
}();

constexpr uint32_t TagDSA = 267, TagRSA = 268, TagPGP = 1002, TagGPG = 1005;

base::Result<RPM> parseFile(const std::string& path) {
  auto r = Parse(path);
  if (!r) return base::Fail(NewFormatError("rpm", path, r.error()));
  return r;
}

base::Result<base::Bytes> detachedSignature(base::ByteSpan data, crypto::DigestSigner& key) {
  base::Bytes sig;
  auto st = openpgp::CreateDetachedSignature(
      [&](base::ByteSpan b) -> base::Status {
        sig.assign(b.begin(), b.end());
        return {};
      },
      data, key, 0);
  if (!st) return base::Fail(st.error());
  return sig;
}

}  // namespace

std::optional<Format> Signer::DetectFormat(base::ByteSpan header, std::string_view) const {
  if (header.size() >= 4 && header[0] == 0xED && header[1] == 0xAB && header[2] == 0xEE && header[3] == 0xDB) {
    return Format("rpm");
  }
  return std::nullopt;
}

std::vector<Format> Signer::Formats() const { return {"rpm"}; }

base::Result<SignResult> Signer::Sign(const base::Context& ctx, const std::string& path, const KeyFunc& keyFunc,
                                      const SignOpts& opts) const {
  return TracedSign(kConventions, path, [&]() -> base::Result<SignResult> {
    auto pkg = parseFile(path);
    if (!pkg) return base::Fail(pkg.error());
    if (pkg->HasSignature() && !opts.Force) return base::Fail(NewFormatError("rpm", path, ErrAlreadySigned));
    auto id = TakeSigningKey(ctx, keyFunc, kConventions);
    if (!id) return base::Fail(id.error());
    crypto::DigestSigner& key = *id->Key;
    const bool isRSA = key.Public().kind() == crypto::PublicKey::Kind::RSA;

    auto headerSig = detachedSignature(pkg->HeaderBytes(), key);
    if (!headerSig) return base::Errorf("rpm: header-only signature: %w", headerSig.error());
    auto fullSig = detachedSignature(pkg->HeaderPayloadBytes(), key);
    if (!fullSig) return base::Errorf("rpm: header+payload signature: %w", fullSig.error());

    // The package is written straight into the temporary output; the target is
    // replaced only once all of it is there.
    const std::string out = opts.Output.empty() ? path : opts.Output;
    auto file = base::AtomicFile::Create(out);
    if (!file) return base::Errorf("rpm: write output: %w", file.error());
    // A failed disk write is an output failure, not a fault of the package.
    std::optional<base::Error> writeErr;
    auto st = pkg->RebuildWithSignatures(
        [&](base::ByteSpan b) -> base::Status {
          auto w = file->Write(b);
          if (!w) writeErr = w.error();
          return w;
        },
        *headerSig, *fullSig, isRSA);
    if (writeErr) return base::Errorf("rpm: write output: %w", *writeErr);
    if (!st) return base::Errorf("rpm: rebuild: %w", st.error());
    if (auto c = file->Commit(); !c) return base::Errorf("rpm: write output: %w", c.error());
    SignResult r;
    r.Format = "rpm";
    r.File = out;
    r.Signed = true;
    return r;
  });
}

base::Result<VerifyResult> Signer::Verify(const base::Context&, const std::string& path, const VerifyOpts& opts) const {
  auto pkg = parseFile(path);
  if (!pkg) return base::Fail(pkg.error());
  VerifyResult r;
  r.Format = "rpm";
  r.File = path;
  if (!pkg->HasSignature()) {
    r.Error = "not signed";
    return r;
  }
  r.Signer = "RPM signature present";
  auto headerSig = pkg->GetSignatureTag(TagRSA);
  if (!headerSig) headerSig = pkg->GetSignatureTag(TagDSA);
  auto fullSig = pkg->GetSignatureTag(TagPGP);
  if (!fullSig) fullSig = pkg->GetSignatureTag(TagGPG);
  if (headerSig) r.Signer = "RPM header-only signature present";
  if (fullSig) r.Signer = "RPM header+payload signature present";
  // The digests need no key: a package changed after it was built is named so
  // whatever key is at hand.
  DigestCheck digests = pkg->CheckDigests();
  if (!digests.Failure.empty()) {
    r.Error = digests.Failure;
    return r;
  }
  // Without the signer's key nothing can be checked, so the package is not
  // called valid; what it carries is still named.
  if (opts.SignerKey.empty()) {
    r.Error = std::string(kNoSignerKey);
    return r;
  }
  if (!headerSig && !fullSig) {
    r.Error = "no OpenPGP header or header+payload signature to check";
    return r;
  }
  // A header-only signature vouches for the payload only through the digest the
  // header holds.
  if (!fullSig && !digests.PayloadDigest) {
    r.Error = "the header-only signature does not cover the payload: the header holds no payload digest";
    return r;
  }
  if (headerSig) {
    if (auto st = openpgp::VerifyDetached(pkg->HeaderBytes(), *headerSig, opts.SignerKey); !st) {
      r.Error = "header-only signature: " + st.error().Message();
      return r;
    }
  }
  if (fullSig) {
    if (auto st = openpgp::VerifyDetached(pkg->HeaderPayloadBytes(), *fullSig, opts.SignerKey); !st) {
      r.Error = "header+payload signature: " + st.error().Message();
      return r;
    }
  }
  r.Valid = true;
  return r;
}

base::Result<InspectResult> Signer::Inspect(const base::Context&, const std::string& path, const InspectOpts&) const {
  auto pkg = parseFile(path);
  if (!pkg) return base::Fail(pkg.error());
  InspectResult r;
  r.Format = "rpm";
  r.File = path;
  r.Signed = pkg->HasSignature();
  r.Details["headerSize"] = pkg->MainHeader.size();
  r.Details["payloadSize"] = pkg->Payload.size();
  r.Details["sigEntries"] = pkg->SigHeader.Entries.size();
  if (r.Signed) {
    struct Tag {
      uint32_t tag;
      const char* text;
      const char* tagKey;
      const char* sizeKey;
    };
    for (const Tag& t : {Tag{TagRSA, "RSA (268)", "headerOnlySigTag", "headerOnlySigSize"},
                         Tag{TagDSA, "DSA (267)", "headerOnlySigTag", "headerOnlySigSize"},
                         Tag{TagPGP, "PGP (1002)", "headerPayloadSigTag", "headerPayloadSigSize"},
                         Tag{TagGPG, "GPG (1005)", "headerPayloadSigTag", "headerPayloadSigSize"}}) {
      if (auto v = pkg->GetSignatureTag(t.tag)) {
        r.Details[t.tagKey] = t.text;
        r.Details[t.sizeKey] = v->size();
      }
    }
  }
  return r;
}

}  // namespace tolvane::signing::rpm
