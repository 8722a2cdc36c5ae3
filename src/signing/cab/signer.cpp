// The "cab" format: Sign, Verify and Inspect of cabinet files.

#include "base/file.h"
#include "base/format.h"
#include "signing/authenticode.h"
#include "signing/cab/cab.h"
#include "signing/cab/internal.h"
#include "signing/cab/stream.h"
#include "signing/signercommon.h"
#include "signing/spc/spc.h"

namespace tolvane::signing::cab {

using namespace internal;

namespace {

constexpr const char* kFormat = "cab";

// Shared by taking the key, building the signature, tracing and describing results, so that these
// agree on the format's name and the throw-away certificate.
constexpr SignerConventions kConventions = AuthenticodeSignerConventions({
    .Format = kFormat,
    .EphemeralCommonName = "ephemeral-cab-signer",
    .EphemeralLifetime = std::chrono::hours(1),
});

// The allowance for the signature when the output's size is checked before
// signing; the exact size is checked again once the signature is made.
constexpr uint64_t kSignatureAllowance = 1 << 20;

// Adds the format and path to failures that concern the input cabinet. Output failures in sign
// carry a "write output" prefix instead.
base::Failure formatError(const std::string& path, base::Error err) {
  return base::Fail(NewFormatError(kFormat, path, std::move(err)));
}

// The cabinet's signature and those nested in it, each checked against the
// cabinet's digest under the algorithm its indirect data names.
std::vector<AuthenticodeSignature> readSignatures(const CAB& c, base::ByteSpan sig) {
  // The callback refers to `c`, so `digests` must not outlive this function's cabinet.
  AuthenticodeDigests digests([&c](crypto::Hash h) { return c.AuthenticodeHash(h); });
  AuthenticodeFileCheck check = [&](const spc::IndirectData& indirect,
                                    crypto::Hash hash) -> std::optional<std::string> {
    // The digest comes first, so a changed cabinet is reported as such even when bytes also follow
    // the signature. An empty result means the check passed.
    auto differs = CompareAuthenticodeDigest(digests, indirect, hash,
                                             "cab: the cabinet does not match its signature (digests differ)");
    if (differs) return differs;
    if (uint64_t after = c.BytesAfterSignature(); after > 0) {
      return base::Sprintf("cab: data follows the signature: %d bytes after it are not signed", after);
    }
    return std::nullopt;
  };
  return ReadAuthenticodeSignatures(kFormat, sig, check);
}

// Writes the signed cabinet in one pass, hashing while it copies, so the size of the input does
// not affect memory use. The signature can be made only after the last copied byte, so the reserve
// that points to it is filled in at the end.
base::Result<SignResult> sign(const base::Context& ctx, const SignRequest& req, const KeyFunc& keyFunc,
                              const SignOpts& opts) {
  const std::string& path = req.Input;
  auto c = OpenCAB(path);
  if (!c) return formatError(path, c.error());
  if (c->HasSignature() && !opts.Force) return formatError(path, ErrAlreadySigned);
  auto plan = planPrepare(*c);
  if (!plan) return formatError(path, plan.error());
  // Offsets are 32-bit: refuse a cabinet whose signed form cannot be addressed
  // before anything is written.
  if (uint64_t est = plan->Size() + kSignatureAllowance; est > 0xFFFFFFFF) {
    return formatError(path, base::Errorf("%w: the signed cabinet would be about %d bytes, past the 4 GiB that its "
                                          "32-bit offsets can address",
                                          ErrUnsupportedInput, est)
                                 .error());
  }

  // The key is requested only after the checks above, so a refused cabinet never gets this far.
  auto id = TakeSigningKey(ctx, keyFunc, kConventions);
  if (!id) return base::Fail(id.error());

  const std::string& target = req.Output.empty() ? path : req.Output;
  // The input may also be the target. Writing to a temporary path keeps it readable through `c`
  // during the copy.
  auto out = base::AtomicFile::Create(target, req.Landing());
  if (!out) return base::Errorf("cab: write output: %w", out.error());
  auto h = crypto::Hasher::New(crypto::Hash::SHA256);
  if (!h) return base::Fail(h.error());
  // The head has to enter the hash before the copied range, as the digest follows file order. Its
  // marker, position and length are not hashed, so they can be written later without changing the
  // result.
  hashPreparedHead(*h, plan->Head);
  if (auto st = writeAt(out->fd(), plan->Head, 0, out->TempPath()); !st) {
    return base::Errorf("cab: write output: %w", st.error());
  }
  if (auto st = copyHashing(*c->Src, plan->CopyFrom, plan->CopyTo, out->fd(), out->TempPath(), plan->Head.size(), *h,
                            &ctx);
      !st) {
    return base::Errorf("cab: write output: %w", st.error());
  }
  base::Bytes digest = h->Finish();

  auto indirect = spc::MarshalCABIndirectData(digest);
  if (!indirect) return base::Errorf("cab: marshal indirect data: %w", indirect.error());
  auto pkcs7 = BuildAuthenticodeSignature(ctx, kConventions, *id, *indirect, opts.TimestampURL);
  if (!pkcs7) return base::Fail(pkcs7.error());

  // The signature after the cabinet, and its place in the reserve.
  const uint64_t sigPos = plan->Size();
  // The recorded length includes the padding: a 1501-byte signature is stored as 1504.
  base::Bytes tail(*pkcs7);
  tail.resize(roundUp8(tail.size()), 0);
  // The real signature may exceed the allowance. The 32-bit casts below rely on this check.
  if (sigPos + tail.size() > 0xFFFFFFFF) {
    return base::Errorf("cab: inject signature: %w: the signed cabinet would be %d bytes, past the 4 GiB that its "
                        "32-bit offsets can address",
                        ErrUnsupportedInput, sigPos + tail.size());
  }
  // Fills the first 12 of the 20 reserve bytes, at offset 40 (36 header bytes and 4 of sizes). The
  // other 8 stay as the plan wrote them.
  uint8_t reserve[12];
  putLE32(reserve, kSignatureReserveMarker);
  putLE32(reserve + 4, static_cast<uint32_t>(sigPos));
  putLE32(reserve + 8, static_cast<uint32_t>(tail.size()));
  if (auto st = writeAt(out->fd(), tail, sigPos, out->TempPath()); !st) {
    return base::Errorf("cab: write output: %w", st.error());
  }
  if (auto st = writeAt(out->fd(), reserve, 40, out->TempPath()); !st) {
    return base::Errorf("cab: write output: %w", st.error());
  }
  // Comes last, so a return on any failure above leaves the output uncommitted.
  if (auto st = out->Commit(); !st) return base::Errorf("cab: write output: %w", st.error());
  return SignResult{kFormat, target, true, !opts.TimestampURL.empty()};
}

}  // namespace

std::optional<Format> Signer::DetectFormat(base::ByteSpan header, std::string_view) const {
  // The length test must stay first, as it guards the indexing.
  if (header.size() >= 4 && header[0] == 'M' && header[1] == 'S' && header[2] == 'C' && header[3] == 'F') {
    return Format(kFormat);
  }
  return std::nullopt;
}

std::vector<Format> Signer::Formats() const { return {kFormat}; }

base::Result<SignResult> Signer::Sign(const base::Context& ctx, const SignRequest& req, const KeyFunc& key,
                                      const SignOpts& opts) const {
  // The lambda captures by reference, so it must run before this call returns.
  return TracedSign(kConventions, req.Input, [&] { return sign(ctx, req, key, opts); });
}

// Returns an error only when the cabinet cannot be opened or parsed. An unsigned cabinet or
// unreadable signature gives a result with Error set.
base::Result<VerifyResult> Signer::Verify(const base::Context&, const std::string& path, const VerifyOpts&) const {
  auto c = OpenCAB(path);
  if (!c) return formatError(path, c.error());
  VerifyResult r;
  r.Format = kFormat;
  r.File = path;
  if (!c->HasSignature()) {
    r.Error = "not signed";
    return r;
  }
  // Stands in until a signer is read, so a caller still learns that a signature is recorded if the
  // next step fails.
  r.Signer = "Authenticode signature present";
  // A reserve or signature outside the file leaves nothing to check.
  auto sig = c->SignatureBytes();
  if (!sig) {
    r.Error = sig.error().Message();
    return r;
  }
  // The cabinet's own signature decides; failures of nested ones are named.
  DescribeAuthenticodeResult(r, readSignatures(*c, *sig), kConventions);
  return r;
}

base::Result<InspectResult> Signer::Inspect(const base::Context&, const std::string& path,
                                            const InspectOpts&) const {
  auto c = OpenCAB(path);
  if (!c) return formatError(path, c.error());
  // Stricter than Verify: a reserve or signature outside the file fails the whole inspection.
  if (auto st = c->CheckLayout(); !st) return formatError(path, st.error());
  InspectResult r;
  r.Format = kFormat;
  r.File = path;
  r.Signed = c->HasSignature();
  r.Details["cFolders"] = c->CFolders;
  r.Details["reservePresent"] = c->HasReserve();
  if (r.Signed) {
    r.Details["sigOffset"] = c->SigPos;
    r.Details["sigSize"] = c->SigLen;
    // A failed read here is recorded among the details, so the header's fields are still reported.
    if (auto sig = c->SignatureBytes(); !sig) {
      r.Details["signaturesError"] = sig.error().Message();
    } else {
      r.Details["signatures"] = AuthenticodeSignatureList(readSignatures(*c, *sig));
    }
  }
  return r;
}

}  // namespace tolvane::signing::cab
