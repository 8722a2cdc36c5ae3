// What the four Authenticode formats (PE images, cabinets, MSI packages and
// scripts) share beyond signercommon.h: the one builder of the signature over a
// format's indirect data, and the one reading of the signatures a file carries
// (each with the signatures nested in it and their time-stamps) that Verify and
// Inspect both report. A format supplies only where its signature lies and how
// its file digest is compared.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "crypto/hash.h"
#include "signing/signercommon.h"
#include "signing/signing.h"
#include "signing/spc/spc.h"
#include "xverify/xverify.h"

namespace tolvane::signing {

// What sets the four Authenticode signers apart. The rest of their conventions
// is shared: the key callback's certificates are read, the throw-away
// certificate's key usage is critical, and verify results carry validity dates.
struct AuthenticodeConventions {
  std::string_view Format;
  // The throw-away certificate made for a key that comes without one.
  std::string_view EphemeralCommonName;
  base::Duration EphemeralLifetime = std::chrono::hours(1);
  // The PE image signer's stricter intake (see SignerConventions): a chain
  // certificate that does not parse, or a throw-away certificate that cannot
  // be made, fails the signing.
  bool StrictChain = false;
  bool EphemeralFailureFails = false;
  // Sign records "<format>:sign" (the PE image signer records none of its own).
  bool TraceSign = true;
};

// The signer conventions of an Authenticode format: `a`'s values and the shared rest.
constexpr SignerConventions AuthenticodeSignerConventions(const AuthenticodeConventions& a) {
  SignerConventions c;
  c.Format = a.Format;
  c.EphemeralCommonName = a.EphemeralCommonName;
  c.EphemeralLifetime = a.EphemeralLifetime;
  c.StrictChain = a.StrictChain;
  c.EphemeralFailureFails = a.EphemeralFailureFails;
  c.TraceSign = a.TraceSign;
  return c;
}

// The PKCS#7 signature over `indirectData` (the DER of an SpcIndirectDataContent)
// by the identity's key and certificate, its chain after it; with
// `timestampURL` set, time-stamped there and the token kept under the attribute
// Authenticode verifiers read. Fails with "<format>: build CMS: %w".
[[nodiscard]] base::Result<base::Bytes> BuildAuthenticodeSignature(const base::Context& ctx,
                                                                   const SignerConventions& c,
                                                                   const SigningIdentity& id,
                                                                   base::ByteSpan indirectData,
                                                                   const std::string& timestampURL);

// The check of one signature: a whole signature of the file, or one nested in
// it (dual signing).
struct AuthenticodeSignature {
  std::string Where;            // "entry 1", "signature", "signature, nested 1"
  std::string Type;             // a PE entry's wCertificateType ("0x0002"); "" elsewhere
  std::string DigestAlgorithm;  // "SHA-256", ...; the OID when unknown; "" when unread
  std::optional<keyring::xverify::Certificate> Cert;  // the one whose key verified it
  std::string Timestamp;        // its verified RFC 3161 time, RFC 3339; "" when none
  std::optional<std::string> Failure;
  // The failure is a signature not checked (an algorithm not accepted).
  bool Unsupported = false;
  // Nested in another signature (dual signing), not a whole signature of the file.
  bool Nested = false;
  // What the verdict leaves unchecked but was found failing: a time-stamp token
  // that does not verify, the certificate's names unverified.
  std::vector<std::string> Notes;
};

// Compares the file with one signature's indirect data, whose digest algorithm
// verification accepts: the file's digest under `hash` against
// `indirect.Digest`, then whatever else the format asks of the bytes around the
// signature. Why the signature does not hold, or nothing.
using AuthenticodeFileCheck =
    std::function<std::optional<std::string>(const spc::IndirectData& indirect, crypto::Hash hash)>;

// A file's Authenticode digest under each hash, computed once however many of
// its signatures name that hash.
class AuthenticodeDigests {
 public:
  using Compute = std::function<base::Result<base::Bytes>(crypto::Hash)>;
  explicit AuthenticodeDigests(Compute compute) : compute_(std::move(compute)) {}
  base::Result<base::Bytes> Get(crypto::Hash h);
  // A digest already known, such as the one taken while the file was written.
  void Seed(crypto::Hash h, base::Bytes d) { done_.emplace_back(h, std::move(d)); }

 private:
  Compute compute_;
  std::vector<std::pair<crypto::Hash, base::Bytes>> done_;
};

// The step every format's check starts with: the file's digest under `hash`
// against the one in `indirect`. Why they do not agree (the digest's own error,
// or `mismatch`), or nothing when they do.
std::optional<std::string> CompareAuthenticodeDigest(AuthenticodeDigests& digests, const spc::IndirectData& indirect,
                                                     crypto::Hash hash, std::string_view mismatch);

// Signatures nest inside signatures; deeper ones are not read.
inline constexpr int kMaxAuthenticodeNesting = 4;
// Signatures read per file at most, nested ones included.
inline constexpr size_t kMaxAuthenticodeSignatures = 64;

// Checks the signature `sig` (a ContentInfo) and then, depth first, the
// signatures nested in it, appending one entry each to `out` (none once `out`
// holds kMaxAuthenticodeSignatures). `first` carries the Where (and Type) of
// `sig`; a nested one is "<where>, nested N". The checks, in order: the signed
// content is indirect data, its digest algorithm is one verification accepts
// (so SHA-1 is refused as such, never reported as a mismatch), the CMS signature
// verifies over it, and `check` holds. Messages of its own start "<prefix>: ".
void ReadAuthenticodeSignatures(std::string_view prefix, base::ByteSpan sig, AuthenticodeSignature first,
                                const AuthenticodeFileCheck& check, std::vector<AuthenticodeSignature>& out);
// The same for a file with one signature slot (cabinet, MSI package, script):
// "signature" and the signatures nested in it.
std::vector<AuthenticodeSignature> ReadAuthenticodeSignatures(std::string_view prefix, base::ByteSpan sig,
                                                              const AuthenticodeFileCheck& check);

// The verify result of a file whose signatures `all` lists in file order (at
// least one): valid when every whole signature of the file holds; the first's
// verifying certificate and time-stamp fill the identity fields and Timestamp,
// and the failures of the other whole signatures are named after its own
// ("other signatures not valid: <where>: <why>; ..."). A nested signature that
// fails is a note beside the verdict ("<where>: not valid: <why>").
void DescribeAuthenticodeResult(VerifyResult& r, const std::vector<AuthenticodeSignature>& all,
                                const SignerConventions& c);

// Inspect's "signatures" detail: one object per signature with "where", "type"
// (PE entries), "digestAlgorithm", "signer", "timestamp" (when verified),
// "valid", "error" (when not valid) and "notes" (when any).
base::Json AuthenticodeSignatureList(const std::vector<AuthenticodeSignature>& all);

}  // namespace tolvane::signing
