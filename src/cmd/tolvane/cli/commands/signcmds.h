// The sign, verify and inspect commands: their options in a run, and the helpers
// the three share (format names, the keyring key as a signing key, the key
// match, signature recognition).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/core/cli.h"
#include "crypto/pubkey.h"
#include "keyring/keyring.h"
#include "signing/signing.h"
#include "tui/style/style.h"

namespace tolvane::cli {

// ---------------------------------------------------------------------------
// Flag values. Handlers read their inputs from these alone, so the keyring
// browser may reset and preset them before calling a handler.

// The sign, verify and inspect commands' state in a run.
struct SignOptions {
  std::string signFormat, signKeyring, signKey, signData, signTimestamp, signOutput;
  bool signForce = false;
  std::string verifyFormat, verifyKeyring, verifyKey, verifySigFile, verifyData, verifySig;
  std::string inspectFormat, inspectSig;

  Command* signCmd = nullptr;
  Command* verifyCmd = nullptr;
  Command* inspectCmd = nullptr;

  // Makes the registry of newSignRegistry when set.
  std::function<signing::Registry()> registryForTest;
};
inline SignOptions& signOpts(CliRun& run) { return run.group<SignOptions>(); }

[[nodiscard]] base::Status runSign(Command& cmd, const std::vector<std::string>& args);
[[nodiscard]] base::Status runVerify(Command& cmd, const std::vector<std::string>& args);
[[nodiscard]] base::Status runInspect(Command& cmd, const std::vector<std::string>& args);
[[nodiscard]] base::Status runSignFormat(CliRun& run, const std::string& path);
[[nodiscard]] base::Status runSignRaw(CliRun& run, const std::vector<std::string>& args);
[[nodiscard]] base::Status runVerifyFormat(CliRun& run, const std::string& path);
[[nodiscard]] base::Status runVerifyDetached(CliRun& run, const std::string& dataPath, const std::string& sigPath);
[[nodiscard]] base::Status runVerifyRaw(CliRun& run);
[[nodiscard]] base::Status runInspectRaw(CliRun& run);

// ---------------------------------------------------------------------------
// Shared helpers.

// A fresh registry of every format for one run (never shared between runs);
// the run's `registryForTest`, when set, makes it instead.
signing::Registry newSignRegistry(const SignOptions& so);

// The registry's name for a user's spelling of a format ("PE" -> "authenticode",
// "" and "auto" -> ""); any other text comes back exactly as given.
signing::Format canonicalFormat(std::string_view text);

// A leading "~" becomes the home folder; any other path is made absolute. The
// input comes back unchanged when either step fails.
std::string expandPathLocal(const std::string& path);

// The key that `key` names by its label, ID or fingerprint (as resolveKeyText
// decides, ambiguity refused), as a reference by ID where the key has one; the
// keyring's first object when `key` is empty. `keyringName` is for messages.
[[nodiscard]] base::Result<keyring::CryptokiObjectRef> keyRefFor(const keyring::KeyRing& kr, const std::string& key,
                                                                 const std::string& keyringName);
// The key `verify --keyring/--key` name, read from that keyring.
[[nodiscard]] base::Result<keyring::CryptokiObject> loadVerifyKey(CliRun& run);

// `s` as one word for a POSIX shell: unchanged when it holds only characters
// no shell treats specially, else in single quotes.
std::string shellQuote(std::string_view s);

// The signer key's kind for display: "RSA 2048", "ECDSA P-256", "Ed25519", ...
std::string keyTypeOf(const crypto::PublicKey& pub);

// The object's public key, else its certificate's; empty when it has neither.
crypto::PublicKey objectPublicKey(const keyring::CryptokiObject& obj);

// Formats whose OpenPGP signatures carry no certificate and are checked against
// the caller's key (VerifyOpts::SignerKey): a valid result means that key made them.
bool checksAgainstSignerKey(std::string_view format);

// The parameter set is an ECDSA one (NIST, Brainpool or SEC curves).
bool isECDSAParamSet(std::string_view keyParam);
// `sig` is one DER SEQUENCE of two INTEGERs with nothing after it.
bool isDERECDSASignature(base::ByteSpan sig);
// A DER ECDSA signature unchanged; a fixed-width r||s (even length) as DER;
// anything else unchanged.
base::Bytes ecdsaSignatureToDER(base::ByteSpan sig);

// A keyring's provider, closed when this goes out of scope.
struct scopedProvider {
  std::shared_ptr<keyring::Provider> p;
  scopedProvider() = default;
  explicit scopedProvider(std::unique_ptr<keyring::Provider> up) : p(std::move(up)) {}
  scopedProvider(const scopedProvider&) = delete;
  scopedProvider& operator=(const scopedProvider&) = delete;
  ~scopedProvider() {
    // A close failure changes nothing the command did.
    if (p) (void)p->Close();
  }
};

// The outcome of comparing a signature's signer with the chosen key.
struct keyMatchResult {
  std::string msg;       // empty: nothing was compared
  bool matches = false;  // the signer is the chosen key
  // Neither comparison was possible: shown, but no failure.
  bool undetermined = false;
  std::optional<base::Error> err;  // what kept the comparison from being made

  // The command's outcome: the load error wrapped, a different key as
  // INVALID_SIGNATURE, otherwise success.
  [[nodiscard]] base::Status failure() const;
};

// The chosen key has no certificate (and no public key) to compare with.
inline const base::Error errKeyHasNoCertificate("selected key has no certificate");

inline constexpr std::string_view kMatchesSelectedKey = "Signature matches selected key";
inline constexpr std::string_view kVerifiedAgainstSelectedKey = "Signature cryptographically verified against selected key";
inline constexpr std::string_view kDifferentKey = "Signature was made by a different key";
inline constexpr std::string_view kCouldNotCompare = "Could not compare with the selected key";
inline constexpr std::string_view kSignerUnknown = "Signer identity could not be determined";
inline constexpr std::string_view kNoTrustAnchor = "signer not checked against a trust anchor";

// INVALID_SIGNATURE "verification failed: <reason>" ("signature is invalid"
// when the reason is empty).
base::Error verificationFailed(std::string_view reason);

// Detached signatures: OpenPGP is tested first.
bool isOpenPGPSignature(base::ByteSpan b);
bool isCMSSignature(base::ByteSpan b);
// The armour's body when `b` holds "-----BEGIN PGP", else `b` unchanged.
base::Result<base::Bytes> dearmorOpenPGP(base::ByteSpan b);
// The content of the first PEM block (of any type), else `b` unchanged.
base::Bytes decodeCMS(base::ByteSpan b);

// "DER" when `b` begins with one well-formed DER SEQUENCE (at least 3 bytes),
// else "raw".
std::string detectSigEncoding(base::ByteSpan b);

// Result views on standard output: "  <dim label> <value>", and "  <text>" in a style.
void printLabelLine(std::string_view label, std::string_view value);
void printStyledLine(const tui::style::Style& style, std::string_view text);

// A JSON value in its natural text form: texts as they are, numbers in
// decimal, lists in brackets separated by blanks.
std::string detailValueText(const base::Json& v);

// The lines that show one detail in text output: a scalar on its label's line;
// a record's members and a list's items on lines of their own, one level
// deeper (list items as "- value", records in a list under "[n]"), members in
// key order; an empty record or list as "(none)".
struct DetailLine {
  int Depth = 0;
  std::string Label;
  std::string Value;  // empty on a line that heads deeper ones
};
std::vector<DetailLine> detailLines(std::string_view key, const base::Json& v);

}  // namespace tolvane::cli
