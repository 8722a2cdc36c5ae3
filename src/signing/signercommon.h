// What the format signers have in common beyond the Signer interface: taking the
// key and certificates from the key callback, the throw-away certificate for a
// bare key, the key-type text and signer description of verify results, and the
// "<format>:sign" trace event. One copy of each; what differs between formats is
// a `SignerConventions` value that each signer keeps as a constant.
//
//   constexpr SignerConventions kConventions = [] { SignerConventions c; ...; return c; }();
//   Sign(...) { return TracedSign(kConventions, path, [&]() -> Result<SignResult> {
//     ... auto id = TakeSigningKey(ctx, keyFunc, kConventions); ... }); }
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "crypto/ossl.h"
#include "signing/signing.h"
#include "xverify/xverify.h"

namespace tolvane::signing {

// One format's values of the shared conventions.
struct SignerConventions {
  // The format name; every message of the helpers starts with it and a colon.
  std::string_view Format;

  // Key intake. Certificates of the callback are read at all (deb, rpm and gpg
  // sign without one, and then no throw-away certificate is made either).
  bool UseCertificates = true;
  // A chain entry (index 1 on) that does not parse fails the signing instead of
  // being passed over. Entry 0, the signer's certificate, always fails: a key
  // whose certificate is unreadable never signs under a throw-away one.
  bool StrictChain = false;

  // The throw-away certificate made when the callback gives no certificate.
  std::string_view EphemeralCommonName;
  base::Duration EphemeralLifetime = std::chrono::hours(1);
  bool EphemeralKeyUsageCritical = true;
  // When it cannot be made: fail with "<format>: generate ephemeral cert: %w"
  // (true), or go on without a signer certificate so that the signature builder
  // reports it (false).
  bool EphemeralFailureFails = false;

  // Sign records "<format>:sign" (apple and authenticode record none).
  bool TraceSign = true;
  // Verify results carry the validity dates (nuget leaves them empty).
  bool DescribeDates = true;
};

// The key and certificates a signing works with.
struct SigningIdentity {
  std::shared_ptr<crypto::DigestSigner> Key;
  // The signer's certificate: the callback's entry 0, else the throw-away one;
  // null only when that could not be made and the conventions go on without.
  crypto::X509Ptr Cert;
  // The further certificates that parsed, in the callback's order.
  std::vector<crypto::X509Ptr> Chain;
  // Cert is the throw-away certificate.
  bool Ephemeral = false;
};

// Calls `keyFunc` once with `ctx` and collects key and certificates:
//   "<format>: get signing key: %w"               the callback failed
//   "<format>: key does not implement DigestSigner"  it gave no key
//   "<format>: parse cert %d: %w"                 entry 0 (or, under StrictChain,
//                                                 any entry) is not DER X.509
//   "<format>: generate ephemeral cert: %w"       under EphemeralFailureFails
[[nodiscard]] base::Result<SigningIdentity> TakeSigningKey(const base::Context& ctx, const KeyFunc& keyFunc,
                                                           const SignerConventions& c);

// A fresh self-signed certificate for `key`: serial 1, subject and issuer the
// common name alone, valid from now (whole seconds) for the lifetime, key usage
// digitalSignature and no other extension.
[[nodiscard]] base::Result<crypto::X509Ptr> GenerateEphemeralCert(crypto::DigestSigner& key,
                                                                  const SignerConventions& c);

// "ECDSA P-256", "RSA 3072", else the algorithm's name ("Ed25519") or number.
std::string CertKeyTypeText(const X509* cert);

// Fills the identity fields of `r` (Signer, SignerIssuer, SignerFingerprint,
// SignerSerial, SignerNotBefore/After unless DescribeDates is off, SignerKeyType,
// SignerPublicKey) from `cert`. Give the certificate whose key verified the signature.
void DescribeSigner(VerifyResult& r, const X509* cert, const SignerConventions& c);
// The same for a certificate only the tolerant reader takes (key kinds the
// platform parser refuses).
void DescribeSigner(VerifyResult& r, const keyring::xverify::Certificate& cert, const SignerConventions& c);

// The time of the RFC 3161 token in the first SignerInfo of `cmsDER`, in RFC 3339
// to the second, when the token verifies over that signer's signature; else "".
std::string VerifiedTimestampText(base::ByteSpan cmsDER);
// What to say beside the verdict of an RFC 3161 token in the first SignerInfo
// that does not verify over its signature (a broken authority signature,
// another signature's token); nothing when there is none or it verifies.
std::optional<std::string> TimestampNote(base::ByteSpan cmsDER);
// The same as VerifiedTimestampText, also taking the token where Authenticode
// verifiers keep it.
std::string VerifiedAuthenticodeTimestampText(base::ByteSpan cmsDER);

// What the verdict does not check but a reader should know of the certificate
// `signerDER`, whose key verified the signature `cmsDER`: its own signature
// does not verify (under the carried issuer, or its own key when it
// names itself; then each carried intermediate up the chain), it was not valid at `signedAt` (now when
// unknown), its key usage forbids signatures or, under `codeSigning`, its
// extended key usage leaves out code signing. One "names unverified: ..." text
// each; none when all hold.
std::vector<std::string> CertificateNotes(base::ByteSpan cmsDER, base::ByteSpan signerDER,
                                         std::optional<base::Time> signedAt, bool codeSigning);

// Runs `body` (the whole of a Sign) and, under TraceSign, records the event
// "<format>:sign" (source "sign", args {"file": path}, result {"ok": ...}, the
// duration from the call and the error) once its outcome is final. The outcome
// is returned unchanged.
[[nodiscard]] base::Result<SignResult> TracedSign(const SignerConventions& c, const std::string& path,
                                                  const std::function<base::Result<SignResult>()>& body);

}  // namespace tolvane::signing
