// The signing core: the `Signer` interface every file format implements, the
// `Registry` that detects a file's format and dispatches to its signer, the shared
// option and result records, the key callback, and the shared error values.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "crypto/pubkey.h"
#include "signing/errors/errors.h"

namespace tolvane::signing {

// A file format's name ("authenticode", "gpg", "apple", ...), compared byte for byte.
using Format = std::string;

// The signing-key interface a key callback returns and signature builders call.
using DigestSigner = crypto::DigestSigner;

// What a key callback gives: the key and the certificates as DER (certificate 0
// is the signer's, the rest its chain in order; none: the format makes a
// throw-away certificate of its own).
struct KeyResult {
  std::shared_ptr<crypto::DigestSigner> Key;
  std::vector<base::Bytes> Certs;
};

// The caller's key callback. A format calls it once per signing, after it has
// validated its input and before it builds the signature, with the context the
// caller passed to Sign.
using KeyFunc = std::function<base::Result<KeyResult>(const base::Context&)>;

// Given as a value of the context passed to Sign, it hears when a format signs
// with a throw-away self-signed certificate because the key came without one;
// Made gets that certificate (DER).
struct ThrowAwayCertificateNotice {
  std::function<void(const base::Bytes& der)> Made;
};

struct SignOpts {
  signing::Format Format;    // empty: detect
  std::string TimestampURL;  // empty: no time-stamp
  bool Force = false;        // replace an existing signature
};

// One signing as a signer is given it: the file it reads, where the signed
// file (or the detached signature) lands, and how landing there replaces the
// file that is there.
struct SignRequest {
  std::string Input{};
  // Empty: over Input (a detached signature beside it, Input + ".sig").
  std::string Output{};
  // What the output keeps of the file it replaces (see base::ReplacePlan);
  // none: a new file with the format's own mode.
  std::optional<base::ReplacePlan> Replace = std::nullopt;

  // `opts` under the request's replace plan: what the output lands with.
  base::AtomicOptions Landing(base::AtomicOptions opts = {}) const {
    opts.Replace = Replace;
    return opts;
  }
};

struct VerifyOpts {
  signing::Format Format;  // empty: detect
  // The signer's public key, when the caller has one (empty: none). Formats whose
  // OpenPGP signatures carry no certificate (RPM, Debian) check them against it;
  // without it they cannot call a signature valid.
  crypto::PublicKey SignerKey;
  // Without SignerKey, the keys the signer may be, tried in turn (those
  // formats); the result's SignerPublicKey is the one that verified.
  std::vector<crypto::PublicKey> SignerKeys = {};
};

struct InspectOpts {
  signing::Format Format;  // empty: detect
};

struct VerifyResult;

// {"format", "file", "signed", "timestamp" (only when true)}
struct SignResult {
  signing::Format Format;
  std::string File;
  bool Signed = false;
  bool Timestamp = false;
  // The output checked against the signing key's public key from the digests
  // taken as it was written, by signers that do so; the sign command then shows
  // this instead of reading the output again. Not part of the JSON.
  std::shared_ptr<const VerifyResult> Checked = nullptr;

  base::Json ToJSON() const;
};

// {"format", "file", "valid", then each text below only when not empty}
struct VerifyResult {
  signing::Format Format;
  std::string File;
  bool Valid = false;
  std::string Signer;
  std::string SignerFingerprint;
  std::string SignerIssuer;
  std::string SignerSerial;
  std::string SignerNotBefore;
  std::string SignerNotAfter;
  std::string SignerKeyType;
  std::string Timestamp;
  std::string Error;
  // The error value behind Error, when the format has one (not part of the
  // record's JSON): its identity tells a signature that does not hold from one
  // that is not checked (ErrUnsupportedInput).
  std::optional<base::Error> Cause;
  // What the verdict does not check but was found failing, said beside it and
  // never changing Valid: a signer certificate whose names are unverified (its
  // own signature, its validity at the signing time, its usage), a time-stamp
  // token that does not verify. "notes" in the JSON when any.
  std::vector<std::string> Notes;
  // The public key that verified the signature, when one did (not part of the
  // JSON): the signer certificate's, or for signatures that carry none (RPM,
  // Debian, detached OpenPGP) the caller's key that checked them. The key a
  // selected key is compared with.
  crypto::PublicKey SignerPublicKey;

  base::Json ToJSON() const;
};

// {"format", "file", "signed", "details" (only when not empty, keys sorted)}
struct InspectResult {
  signing::Format Format;
  std::string File;
  bool Signed = false;
  std::map<std::string, base::Json> Details;

  base::Json ToJSON() const;
};

// One format's signer. Signers are stateless; one instance of each is registered.
class Signer {
 public:
  virtual ~Signer() = default;

  // The format when this signer recognises the file from its first bytes (at
  // most 64, possibly none) and the path as the caller passed it; reads nothing else.
  virtual std::optional<Format> DetectFormat(base::ByteSpan header, std::string_view path) const = 0;
  // The names this signer answers to.
  virtual std::vector<Format> Formats() const = 0;
  virtual base::Result<InspectResult> Inspect(const base::Context& ctx, const std::string& path,
                                              const InspectOpts& opts) const = 0;
  virtual base::Result<SignResult> Sign(const base::Context& ctx, const SignRequest& req, const KeyFunc& key,
                                        const SignOpts& opts) const = 0;
  virtual base::Result<VerifyResult> Verify(const base::Context& ctx, const std::string& path,
                                            const VerifyOpts& opts) const = 0;
};

// The registered signers in registration order, which is also detection order.
class Registry {
 public:
  // Appends `signer`. Give each format name to one signer only.
  void Register(std::shared_ptr<const Signer> signer);

  // A folder whose lower-cased path ends in ".app" is "apple"; a file is offered
  // by its first 64 bytes and its path to each signer in turn.
  base::Result<Format> DetectFormat(const std::string& path) const;
  // The first signer listing `format` exactly.
  base::Result<std::shared_ptr<const Signer>> FindSigner(std::string_view format) const;

  // Detect (when the options name no format), look up, and return what the signer
  // returns. The options and the request's files reach the signer as given;
  // its replace plan is worked out here: signing in place keeps the file's
  // mode and owner and serializes with other signings of it, and an output
  // lands only while the input is as it was read.
  base::Result<SignResult> Sign(const base::Context& ctx, SignRequest req, const KeyFunc& key,
                                const SignOpts& opts) const;
  base::Result<VerifyResult> Verify(const base::Context& ctx, const std::string& path,
                                    const VerifyOpts& opts) const;
  base::Result<InspectResult> Inspect(const base::Context& ctx, const std::string& path,
                                      const InspectOpts& opts) const;

  const std::vector<std::shared_ptr<const Signer>>& Signers() const { return signers_; }

 private:
  std::vector<std::shared_ptr<const Signer>> signers_;
};

// An empty registry.
Registry NewRegistry();

// A failure tied to one file of one format: "<format>: <file>: <cause>". It
// unwraps to its cause, so Is sees the error values (signing/errors/errors.h) through it.
struct FormatError : base::ErrorDetail {
  FormatError(std::string format, std::string file, base::Error err)
      : Format(std::move(format)), File(std::move(file)), Err(std::move(err)) {}

  std::string Format;
  std::string File;
  base::Error Err;

  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
};

// A FormatError as an error value (`return base::Fail(NewFormatError(...))`).
base::Error NewFormatError(std::string format, std::string file, base::Error err);

// Why a signature that carries no certificate (RPM, Debian, OpenPGP) is not
// valid when the caller named no key to check it against.
inline constexpr std::string_view kNoSignerKey =
    "verification requires the signer's public key: name it with --keyring and --key";

}  // namespace tolvane::signing
