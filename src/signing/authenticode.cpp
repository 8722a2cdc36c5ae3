/*
 * Wraps a format's indirect data in a CMS signature, and unwraps such signatures again to check
 * them. Reading goes through readWithNested, which adds an entry for the signature it is given and
 * then calls itself for those inside; checkOne gives the failure and checkTimestamp the time. The
 * format's own check runs last and can compare digests through an AuthenticodeDigests cache shared
 * by a file's signatures. The finished list then feeds two reports, a single verdict and a JSON
 * list, and neither checks anything again.
 */
#include "signing/authenticode.h"

#include "base/format.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "signing/cms/cms.h"
#include "signing/timestamp/timestamp.h"

namespace tolvane::signing {

namespace {

// Gives a name even to an algorithm that verification refuses: SHA-1 is named by hand when the
// lookup yields no hash for it, and an unknown one shows as its OID text.
std::string digestAlgorithmName(const crypto::der::OID& alg) {
  auto h = spc::AuthenticodeDigestHash(alg);
  if (h) return crypto::ToString(*h);
  if (alg == crypto::der::oid::SHA1) return crypto::ToString(crypto::Hash::SHA1);
  return alg.String();
}

// Why `sig` does not hold for the file, or nothing when it does; fills the
// digest algorithm and the verifying certificate of `s` as far as it gets.
std::optional<std::string> checkOne(std::string_view prefix, base::ByteSpan sig, const AuthenticodeFileCheck& check,
                                    AuthenticodeSignature& s) {
  auto content = cms::EContent(sig);
  if (!content) return content.error().Message();
  if (!(content->ContentType == spc::OIDIndirectDataContent)) {
    return base::Sprintf("%s: the signed content is %v, not Authenticode indirect data", prefix,
                         content->ContentType);
  }
  auto indirect = spc::ParseIndirectDataContent(content->Content);
  if (!indirect) return indirect.error().Message();
  // Stored before the refusal below, so that a refused entry still shows which algorithm it used.
  s.DigestAlgorithm = digestAlgorithmName(indirect->DigestAlgorithm);
  // An algorithm refused says so, rather than failing later as a digest mismatch.
  auto hash = spc::AuthenticodeDigestHash(indirect->DigestAlgorithm);
  if (!hash) {
    s.Unsupported = hash.error().Is(ErrUnsupportedInput);
    return base::Sprintf("%s: %s", prefix, hash.error().Message());
  }
  auto cert = cms::VerifyDetachedAny(sig, content->Content);
  if (!cert) {
    s.Unsupported = cert.error().Is(ErrUnsupportedInput);
    return cert.error().Message();
  }
  // Set before the file is compared: a changed file still names its signer, while a signature that
  // does not verify leaves Cert empty and never reaches `check`, which may have to hash the whole
  // file.
  s.Cert = std::move(*cert);
  return check(*indirect, *hash);
}

// The time of the token that verifies over `sig`, looked for where RFC 3161 and
// Authenticode keep it; a token found that does not verify is named in `notes`.
std::optional<base::Time> checkTimestamp(base::ByteSpan sig, std::vector<std::string>& notes) {
  std::optional<std::string> why;
  cms::ExtractedTimestamp ts = cms::ExtractTimestamp(sig);
  if (ts.Found) {
    auto when = timestamp::VerifyToken(ts.Token, ts.Signature);
    if (when) return *when;
    why = when.error().Message();
  }
  spc::AuthenticodeTimestamp at = spc::FindAuthenticodeTimestamp(sig);
  if (at.Found) {
    auto when = timestamp::VerifyToken(at.Token, at.Signature);
    if (when) return *when;
    // When both tokens fail, the first one's reason is reported.
    if (!why) why = when.error().Message();
  }
  if (why) notes.push_back("the time-stamp token does not verify, so no signing time is shown: " + *why);
  return std::nullopt;
}

// `s` arrives with only its labels filled in. `out` is shared by the whole recursion, so its size
// counts signatures of all levels, and `depth` is 0 for a whole signature of the file.
void readWithNested(std::string_view prefix, base::ByteSpan sig, AuthenticodeSignature s, int depth,
                    const AuthenticodeFileCheck& check, std::vector<AuthenticodeSignature>& out) {
  if (out.size() >= kMaxAuthenticodeSignatures) {
    // Once, for all that follow: what is not read is not taken as holding.
    if (out.size() == kMaxAuthenticodeSignatures) {
      // With 64 entries held, the next call adds this one as the 65th, and a call after that finds
      // 65 and adds nothing. Nested is copied because it decides the effect: a whole signature
      // left unread makes the file not valid, a nested one only adds a note.
      AuthenticodeSignature rest;
      rest.Where = s.Where;
      rest.Nested = s.Nested;
      rest.Failure = base::Sprintf("%s: more than %d signatures; this one and those after it are not checked",
                                   prefix, kMaxAuthenticodeSignatures);
      rest.Unsupported = true;
      out.push_back(std::move(rest));
    }
    return;
  }
  std::optional<base::Time> stamped = checkTimestamp(sig, s.Notes);
  if (stamped) s.Timestamp = base::FormatRFC3339(*stamped);
  s.Failure = checkOne(prefix, sig, check, s);
  if (s.Cert) {
    // Without a verified token, the signing time the CMS itself states is passed on for the
    // certificate notes; it is never shown as Timestamp, which holds token times only.
    std::optional<base::Time> at = stamped ? stamped : cms::SigningTime(sig);
    for (std::string& n : CertificateNotes(sig, s.Cert->Raw, at, true)) s.Notes.push_back(std::move(n));
  }
  // Copied now, since `s` is moved away on the next line and nested entries still need its label.
  const std::string where = s.Where;
  out.push_back(std::move(s));
  auto nested = spc::NestedSignatures(sig);
  // Levels 1 to 4 are read: a signature at depth 4 gets its own entry, and if it holds more, one
  // entry stands for all of them.
  if (nested && !nested->empty() && depth >= kMaxAuthenticodeNesting) {
    AuthenticodeSignature deep;
    deep.Nested = true;
    deep.Where = where + ", nested";
    deep.Failure = base::Sprintf("%s: signatures nested more than %d deep are not checked", prefix,
                                 kMaxAuthenticodeNesting);
    deep.Unsupported = true;
    out.push_back(std::move(deep));
    return;
  }
  // A nested list that cannot be read becomes a failed nested entry, so the outer signature keeps
  // its own verdict and the trouble appears as a note.
  if (!nested) {
    AuthenticodeSignature bad;
    bad.Nested = true;
    bad.Where = where + ", nested";
    bad.Failure = nested.error().Message();
    out.push_back(std::move(bad));
    return;
  }
  for (size_t i = 0; i < nested->size(); ++i) {
    AuthenticodeSignature n;
    n.Nested = true;
    n.Where = base::Sprintf("%s, nested %d", where, i + 1);
    readWithNested(prefix, (*nested)[i], std::move(n), depth + 1, check, out);
  }
}

}  // namespace

base::Result<base::Bytes> AuthenticodeDigests::Get(crypto::Hash h) {
  for (const auto& [hash, d] : done_) {
    if (hash == h) return d;
  }
  auto d = compute_(h);
  // Only a digest that was computed is kept; after an error the next call for the same hash
  // computes again.
  if (d) done_.emplace_back(h, *d);
  return d;
}

base::Result<base::Bytes> BuildAuthenticodeSignature(const base::Context& ctx, const SignerConventions& c,
                                                     const SigningIdentity& id, base::ByteSpan indirectData,
                                                     const std::string& timestampURL) {
  const std::string format(c.Format);
  cms::SignedData sd = cms::NewSignedData(indirectData);
  sd.SetContentType(spc::OIDIndirectDataContent);
  // The signed message digest covers the content octets of the indirect data.
  sd.SetRawContent(true);
  sd.AddSigner(id.Cert.get(), id.Key.get());
  for (const auto& cert : id.Chain) sd.AddCertificate(cert.get());
  if (!timestampURL.empty()) sd.SetTimestamper(timestamp::TimestamperForURL(ctx, timestampURL));
  // An identity that cannot sign, such as one without a certificate, shows up as the error of this
  // call.
  auto pkcs7 = sd.Finish();
  if (!pkcs7) return base::Errorf("%s: build CMS: %w", format, pkcs7.error());
  if (timestampURL.empty()) return pkcs7;
  // Where Authenticode verifiers look for the token.
  auto moved = spc::MoveTimestampToAuthenticode(*pkcs7);
  if (!moved) return base::Errorf("%s: build CMS: %w", format, moved.error());
  return moved;
}

// Appends to the caller's list, so the limit on signatures counts across a file's entries when the
// same list is passed for each.
void ReadAuthenticodeSignatures(std::string_view prefix, base::ByteSpan sig, AuthenticodeSignature first,
                                const AuthenticodeFileCheck& check, std::vector<AuthenticodeSignature>& out) {
  readWithNested(prefix, sig, std::move(first), 0, check, out);
}

std::vector<AuthenticodeSignature> ReadAuthenticodeSignatures(std::string_view prefix, base::ByteSpan sig,
                                                              const AuthenticodeFileCheck& check) {
  std::vector<AuthenticodeSignature> out;
  AuthenticodeSignature first;
  first.Where = "signature";
  readWithNested(prefix, sig, std::move(first), 0, check, out);
  return out;
}

std::optional<std::string> CompareAuthenticodeDigest(AuthenticodeDigests& digests, const spc::IndirectData& indirect,
                                                     crypto::Hash hash, std::string_view mismatch) {
  auto digest = digests.Get(hash);
  if (!digest) return digest.error().Message();
  if (indirect.Digest != *digest) return std::string(mismatch);
  return std::nullopt;
}

// Expects a fresh result: notes are appended, and Cause is set but never cleared. An empty list
// leaves `r` untouched.
void DescribeAuthenticodeResult(VerifyResult& r, const std::vector<AuthenticodeSignature>& all,
                                const SignerConventions& c) {
  if (all.empty()) return;
  const AuthenticodeSignature& lead = all.front();
  r.Timestamp = lead.Timestamp;
  // Only a certificate whose key verified the signature speaks for it.
  if (lead.Cert) DescribeSigner(r, *lead.Cert, c);
  for (const AuthenticodeSignature& s : all) {
    for (const std::string& n : s.Notes) r.Notes.push_back(&s == &lead ? n : s.Where + ": " + n);
    if (s.Nested && s.Failure) r.Notes.push_back(s.Where + ": not valid: " + *s.Failure);
  }
  std::vector<std::string> errors;
  // Not checked, rather than not holding, when no whole signature fails
  // otherwise: the caller says so (exit 9).
  bool unsupported = !lead.Failure || lead.Unsupported;
  if (lead.Failure) errors.push_back(*lead.Failure);
  std::vector<std::string> others;
  for (size_t i = 1; i < all.size(); ++i) {
    if (!all[i].Failure || all[i].Nested) continue;
    others.push_back(all[i].Where + ": " + *all[i].Failure);
    unsupported = unsupported && all[i].Unsupported;
  }
  // Every whole signature of the file counts, not only the one Windows reads.
  r.Valid = !lead.Failure && others.empty();
  if (!others.empty()) errors.push_back("other signatures not valid: " + base::JoinStrings(others, "; "));
  r.Error = base::JoinStrings(errors, "; ");
  // Valid is tested too because `unsupported` is also true when nothing failed at all.
  if (!r.Valid && unsupported) r.Cause = base::Error(r.Error, {ErrUnsupportedInput});
}

// Here "valid" speaks for one entry alone: it may be false for a nested signature in a file whose
// verdict is valid.
base::Json AuthenticodeSignatureList(const std::vector<AuthenticodeSignature>& all) {
  base::Json list = base::Json::array();
  for (const AuthenticodeSignature& s : all) {
    base::Json e = base::Json::object();
    e["where"] = s.Where;
    if (!s.Type.empty()) e["type"] = s.Type;
    if (!s.DigestAlgorithm.empty()) e["digestAlgorithm"] = s.DigestAlgorithm;
    if (s.Cert) e["signer"] = s.Cert->Subject.CommonName;
    if (!s.Timestamp.empty()) e["timestamp"] = s.Timestamp;
    e["valid"] = !s.Failure.has_value();
    if (s.Failure) e["error"] = *s.Failure;
    if (!s.Notes.empty()) e["notes"] = s.Notes;
    list.push_back(std::move(e));
  }
  return list;
}

}  // namespace tolvane::signing
