// The "powershell" format: Sign, Verify and Inspect of scripts.

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "crypto/hash.h"
#include "signing/authenticode.h"
#include "signing/powershell/powershell.h"
#include "signing/powershell/script.h"
#include "signing/signercommon.h"
#include "signing/spc/spc.h"

namespace tolvane::signing::powershell {

namespace {

constexpr const char* kFormat = "powershell";

constexpr SignerConventions kConventions = AuthenticodeSignerConventions({
    .Format = kFormat,
    .EphemeralCommonName = "tolvane ephemeral",
    .EphemeralLifetime = std::chrono::hours(24 * 3650),
});

base::Failure formatError(const std::string& path, base::Error err) {
  return base::Fail(NewFormatError(kFormat, path, std::move(err)));
}

base::Error damaged(const base::Error& decodeErr) {
  return base::Errorf("powershell: the signature block does not decode: %w", decodeErr).error();
}

// The script's signature and those nested in it, each checked against the
// digest of the script's content under the algorithm its indirect data names.
std::vector<AuthenticodeSignature> readSignatures(scriptEncoding enc, const Split& s) {
  const base::Bytes input = hashInput(enc, s.Content);
  AuthenticodeDigests digests([&input](crypto::Hash h) { return crypto::Digest(h, input); });
  AuthenticodeFileCheck check = [&](const spc::IndirectData& indirect, crypto::Hash hash) {
    return CompareAuthenticodeDigest(digests, indirect, hash,
                                     "powershell: the script does not match its signature (digests differ)");
  };
  return ReadAuthenticodeSignatures(kFormat, s.Signature, check);
}

// A signature block in a script whose encoding signing refuses (another tool
// signed a UTF-8 script without a byte order mark, say): the block's text is
// ASCII, so it is found as in UTF-8, and the script counts as signed although
// it cannot be checked.
bool blockInRefusedEncoding(base::ByteSpan data) { return splitSignature(scriptEncoding::UTF8, data).Found; }

base::Result<SignResult> sign(const base::Context& ctx, const SignRequest& req, const KeyFunc& keyFunc,
                              const SignOpts& opts) {
  const std::string& path = req.Input;
  auto data = base::ReadFile(path);
  if (!data) return formatError(path, data.error());
  auto enc = detectEncoding(*data);
  if (!enc) return formatError(path, enc.error());
  // A block that does not decode is a damaged signature: replaced only by Force.
  Split split = splitSignature(*enc, *data);
  if (split.Found && !opts.Force) return formatError(path, ErrAlreadySigned);

  auto id = TakeSigningKey(ctx, keyFunc, kConventions);
  if (!id) return base::Fail(id.error());

  auto digest = crypto::Digest(crypto::Hash::SHA256, hashInput(*enc, split.Content));
  if (!digest) return base::Fail(digest.error());
  auto indirect = marshalIndirectData(*digest);
  if (!indirect) return base::Errorf("powershell: marshal indirect data: %w", indirect.error());
  auto pkcs7 = BuildAuthenticodeSignature(ctx, kConventions, *id, *indirect, opts.TimestampURL);
  if (!pkcs7) return base::Fail(pkcs7.error());

  base::Bytes out(split.Content.begin(), split.Content.end());
  base::Bytes block = signatureBlock(*enc, *pkcs7);
  out.insert(out.end(), block.begin(), block.end());
  const std::string& target = req.Output.empty() ? path : req.Output;
  if (auto st = base::WriteFileAtomic(target, out, req.Landing()); !st) {
    return base::Errorf("powershell: write: %w", st.error());
  }
  return SignResult{kFormat, target, true, !opts.TimestampURL.empty()};
}

}  // namespace

std::optional<Format> Signer::DetectFormat(base::ByteSpan, std::string_view path) const {
  std::string lower = base::ToLowerASCII(path);
  for (std::string_view ext : {".ps1", ".psm1", ".psd1"}) {
    if (lower.ends_with(ext)) return Format(kFormat);
  }
  return std::nullopt;
}

std::vector<Format> Signer::Formats() const { return {kFormat}; }

base::Result<SignResult> Signer::Sign(const base::Context& ctx, const SignRequest& req, const KeyFunc& key,
                                      const SignOpts& opts) const {
  return TracedSign(kConventions, req.Input, [&] { return sign(ctx, req, key, opts); });
}

base::Result<VerifyResult> Signer::Verify(const base::Context&, const std::string& path, const VerifyOpts&) const {
  auto data = base::ReadFile(path);
  if (!data) return formatError(path, data.error());
  VerifyResult r;
  r.Format = kFormat;
  r.File = path;
  auto enc = detectEncoding(*data);
  if (!enc) {
    if (!blockInRefusedEncoding(*data)) {
      r.Error = "not signed";
      return r;
    }
    r.Signer = "PowerShell signature present";
    r.Error = "powershell: " + enc.error().Message();
    // Not checked, as sign refuses it: exit 9, not a changed script.
    if (enc.error().Is(ErrUnsupportedInput)) r.Cause = base::Error(r.Error, {enc.error()});
    return r;
  }
  Split split = splitSignature(*enc, *data);
  if (!split.Found) {
    r.Error = "not signed";
    return r;
  }
  r.Signer = "PowerShell signature present";
  if (split.DecodeError) {
    r.Error = damaged(*split.DecodeError).Message();
    return r;
  }
  // The script's own signature decides; failures of nested ones are named.
  DescribeAuthenticodeResult(r, readSignatures(*enc, split), kConventions);
  return r;
}

base::Result<InspectResult> Signer::Inspect(const base::Context&, const std::string& path,
                                            const InspectOpts&) const {
  auto data = base::ReadFile(path);
  if (!data) return formatError(path, data.error());
  InspectResult r;
  r.Format = kFormat;
  r.File = path;
  r.Details["size"] = data->size();
  auto enc = detectEncoding(*data);
  if (!enc) {
    if (blockInRefusedEncoding(*data)) {
      r.Signed = true;
      r.Details["error"] = "powershell: " + enc.error().Message();
    }
    return r;
  }
  Split split = splitSignature(*enc, *data);
  r.Signed = split.Found;
  if (split.DecodeError) {
    r.Details["error"] = damaged(*split.DecodeError).Message();
  } else if (split.Found) {
    r.Details["signatures"] = AuthenticodeSignatureList(readSignatures(*enc, split));
  }
  return r;
}

}  // namespace tolvane::signing::powershell
