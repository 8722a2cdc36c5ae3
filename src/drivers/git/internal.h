// What the files of the package share with each other and with its tests: the
// runner's configuration calls, the locked record files, the status lines, the
// signing key handle and the trust decision.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/format.h"
#include "base/timeutil.h"
#include "crypto/ossl.h"
#include "crypto/pubkey.h"
#include "drivers/git/git.h"
#include "keyring/keyring.h"
#include "platform/proc.h"
#include "signing/openpgp/openpgp.h"

namespace tolvane::drivers::git {

// ---- Runner.

// How long one git (or gpg) run may take before it is killed: a hung git must
// not block the signing program forever. Tests shorten it.
inline std::chrono::milliseconds childTimeout{30000};

// Program `name` (looked up on PATH when it holds no "/") with `args`, started
// without a window and with no standard input; not yet started.
platform::Command hiddenCommand(const std::string& name, const std::vector<std::string>& args);

struct RunOutput {
  int ExitCode = 0;
  std::string Stdout;
  std::string Stderr;  // empty when combined into Stdout
};

// Starts `cmd`, collects its output (standard error into standard output when
// `combine`) and waits for it, killing it after childTimeout. A program that
// cannot be started or runs too long is an error; a non-zero exit is not.
[[nodiscard]] base::Result<RunOutput> runCommand(platform::Command cmd, bool combine);

std::string gitConfigGet(const std::string& repo, const std::string& key);
// The values of the keys `keys` (lower case, as git lists them) in one run of
// git, each as `gitConfigGet` gives it: the last one set, trimmed; "" for a
// key that is not set.
std::map<std::string, std::string> gitConfigGetEach(const std::string& repo, const std::vector<std::string>& keys);
// The same read in this process from the files git would read, for the
// repository whose top level is `dir`; none when git could read them otherwise
// than this reader does (then git is asked).
std::optional<std::map<std::string, std::string>> readConfigDirect(const std::string& dir,
                                                                   const std::vector<std::string>& keys);
std::string gitConfigScope(const std::string& repo, const std::string& key);
std::string gitConfigInherited(const std::string& repo, const std::string& key);
[[nodiscard]] base::Status gitConfigSet(const std::string& repo, const std::string& scope, const std::string& key,
                                        const std::string& value);
[[nodiscard]] base::Status gitConfigUnset(const std::string& repo, const std::string& scope, const std::string& key);

// ---- Records.

std::string instancesDir();
std::string instanceFile(const std::string& repo);
std::string globalInstanceFile();
std::string marshalInstance(const Instance& inst);
[[nodiscard]] base::Result<Instance> unmarshalInstance(std::string_view text);

// Whole-file access under the exclusive lock on the file's first byte. A write
// replaces the file by rename while it holds the lock on the file it replaces;
// a lock that cannot be taken fails the call.
[[nodiscard]] base::Status writeFileLocked(const std::string& path, base::ByteSpan data, mode_t perm);
[[nodiscard]] base::Result<base::Bytes> readFileLocked(const std::string& path);

// ---- Status lines.

// Where "[GNUPG:]" lines go: standard output, standard error, another open
// descriptor, or nowhere.
class StatusWriter {
 public:
  StatusWriter() = default;
  static StatusWriter ToStream(std::FILE* f) {
    StatusWriter w;
    w.stream_ = f;
    return w;
  }
  static StatusWriter ToFD(int fd) {
    StatusWriter w;
    w.fd_ = fd;
    return w;
  }
  bool active() const { return stream_ != nullptr || fd_ >= 0; }
  std::FILE* stream() const { return stream_; }
  int fd() const { return fd_; }

 private:
  std::FILE* stream_ = nullptr;
  int fd_ = -1;
};

// The descriptor "--status-fd" names: 1 is `out`, 2 standard error, another
// number that descriptor when it is open at the time of the call.
StatusWriter statusWriter(const std::vector<std::string>& args, std::FILE* out = stdout);
// "[GNUPG:] " + msg + "\n" in one write; failures are ignored.
void writeStatus(const StatusWriter& w, std::string_view msg);
// The human report of a good signature, on standard error.
void printGoodSig(std::string_view kind, bool trusted,
                  const std::vector<std::pair<std::string, std::string>>& details);

// ---- Signing.

// LoadKeyring on the default store, then Build with no trust prompt.
[[nodiscard]] base::Result<std::unique_ptr<keyring::Provider>> openProvider(const std::string& keyringName);

// The raw form of a hash-and-sign mechanism (the input is already a digest).
keyring::Mechanism rawSignMechanism(keyring::Mechanism m);
std::string signFormat(const std::string& repo);
// The same from values already read ("tolvane.format", "gpg.format").
std::string signFormatOf(const std::map<std::string, std::string>& config);
[[nodiscard]] base::Result<std::string> signX509(crypto::DigestSigner& signer, const keyring::CryptokiObject& obj,
                                                 base::ByteSpan data);
[[nodiscard]] base::Result<std::string> signOpenPGP(crypto::DigestSigner& signer,
                                                    const keyring::CryptokiObject& obj, base::ByteSpan data,
                                                    uint64_t keyIDOverride);
uint64_t openpgpKeyID(const crypto::DigestSigner& signer, const keyring::CryptokiObject& obj);
uint64_t keyIDFromObj(const keyring::CryptokiObject& obj);
// A hexadecimal "tolvane.gpgkeyid" value; 0 for anything that does not parse.
uint64_t parseKeyID(std::string_view s);
// The parent process's image path and masked command line.
std::pair<std::string, std::string> triggeringCommand();

// PEM with `label`, base64 in lines of 64 characters, no headers.
std::string pemEncode(std::string_view label, base::ByteSpan der);
// The bytes of the first PEM block of `text` that decodes, whatever its label.
std::optional<base::Bytes> pemDecodeFirst(base::ByteSpan text);

// ---- Verification and trust.

// SHA-1 of the certificate's DER, 40 upper-case hex digits.
std::string certFingerprint(const X509* cert);
// The issuer pinned at setup: its name's DER and its certificate's SHA-256.
struct PinnedIssuer {
  base::Bytes NameDER;
  std::string CertSHA256;
};
bool isTrustedSigner(X509* signer, const std::vector<crypto::X509Ptr>& intermediates, const PinnedIssuer& pinned);
// Chains to a system root, for a signer whose certificate names code signing
// or e-mail protection among its extended key usages.
bool chainsToTrustedRoot(X509* signer, const std::vector<crypto::X509Ptr>& intermediates);
[[nodiscard]] base::Status handleGPGVerify(const std::vector<std::string>& args, std::FILE* in);

std::optional<Instance> repoInstance();
PinnedIssuer repoSignerIssuer();
std::string repoPKS();

// ---- Setup.

struct ResolvedKey {
  std::string Label;
  std::string IssuerB64;
  std::string IssuerFingerprint;
};
[[nodiscard]] base::Result<ResolvedKey> resolveSigningKey(const std::string& keyringName, const std::string& key,
                                                          const std::string& format);
[[nodiscard]] base::Status checkOpenPGPKeyType(const keyring::CryptokiObject& obj);
std::string availableSigningKeys(const std::vector<keyring::CryptokiObject>& objs);
[[nodiscard]] base::Result<std::string> programPath(const std::string& bin);
// The SHA-256 of the certificate in `obj`'s chain that issued its certificate;
// the certificate's own when no chain certificate did.
std::string issuerFingerprint(const keyring::CryptokiObject& obj);
std::string repairInstance();

// The ten keys a removal unsets, in order.
const std::vector<std::string>& gitConfigKeys();

// ---- OpenPGP key caches and discovery.

// The signer-key cache and the trusted-issuer store below the default home.
std::string gpgKeysDir();
std::string gpgIssuersDir();
// Replaces "<dir>/%016X.asc" with the armoured public key (0600, the folder
// made 0700 with its parents).
[[nodiscard]] base::Status saveEntityKey(const std::string& dir, const signing::openpgp::Entity& key);
// Every key of the ".asc" files of `dir`, in file-name order; unreadable files
// are skipped and a missing folder gives none.
std::vector<signing::openpgp::Entity> loadKeyDir(const std::string& dir);
std::vector<signing::openpgp::Entity> trustedIssuers();
// Armoured, leniently armoured or raw key packets; empty input gives no key.
[[nodiscard]] base::Result<std::vector<signing::openpgp::Entity>> parseGPGKeys(base::ByteSpan data);
std::optional<base::Bytes> dearmorLenient(base::ByteSpan data);

// Lookups. Tests shorten or point them elsewhere through the HTTP seams.
inline constexpr size_t kMaxKeyResponseBytes = 4u << 20;
[[nodiscard]] base::Result<std::vector<signing::openpgp::Entity>> hkpFetchKeys(const std::string& pksURL,
                                                                              const std::string& search);
[[nodiscard]] base::Result<std::vector<signing::openpgp::Entity>> wkdFetchKeys(const std::string& email);
inline std::chrono::milliseconds wkdTimeout{15000};
std::string zbase32(base::ByteSpan data);
// Go's url.QueryEscape: space as "+", every byte but letters, digits and
// "-_.~" as "%XX".
std::string queryEscape(std::string_view s);
// A domain a Web Key Directory lookup may name: a host name of letters,
// digits and hyphens in dot-separated labels, at least two of them, the last
// not numeric (no IP literal, port, path or user information).
bool validMailDomain(std::string_view domain);
// Both lookups for one address whose domain is a host name; failures dropped.
std::vector<signing::openpgp::Entity> discoverKeysByEmail(const std::string& pksURL, const std::string& email);
std::vector<std::string> emailsFromText(std::string_view s);

// What one verification may add to the signer-key cache from discovery.
inline constexpr size_t kMaxDiscoveredKeysSaved = 16;
inline constexpr size_t kMaxDiscoveredKeyBytes = 512u << 10;

struct CapturedIssuers {
  std::string PKS;
  uint64_t KeyID = 0;
};
CapturedIssuers captureIssuers(const std::string& keyringName, const std::string& keyLabel);
// Some key of `keys` carries a certification by `issuer` that holds now.
bool certifiesAny(const signing::openpgp::Entity& issuer, const std::vector<signing::openpgp::Entity>& keys);

struct gpgIdentity {
  std::string Name;
  std::string Email;
};
gpgIdentity entityIdentity(const signing::openpgp::Entity& e);
// The text of the key's primary user ID; its key ID ("%016X") without one.
std::string primaryUID(const signing::openpgp::Entity& e);
// The issuer key ID of the armoured signature's first packet; 0 when none.
uint64_t sigIssuerKeyID(base::ByteSpan sigArmored);
[[nodiscard]] base::Status verifyOpenPGPGit(const StatusWriter& status, base::ByteSpan signature,
                                            base::ByteSpan signedData, const std::function<std::string()>& pks);

}  // namespace tolvane::drivers::git
