// The key storage provider's side of the main program: the pipe protocol that
// the provider library speaks (records, key names, pipe name, version check), the
// `Backend` that exposes one keyring's signing keys, the daemon that serves them
// on the per-user pipe, and the client that reaches (and starts) that daemon.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "keyring/keyring.h"
#include "platform/pipe.h"
#include "version/version.h"

namespace tolvane::drivers::ksp {

// ===========================================================================
// Protocol.

// The release version the daemon answers with and the client sends. The command
// group fills it from the program version when it is empty.
inline std::string DaemonVersion = std::string(version::Version);

// The signature kind of a "sign" request: 0 ECDSA over the digest, 1 PKCS#1 v1.5
// with the DigestInfo the digest length names, 2 RSA-PSS likewise, 3 PKCS#1 v1.5
// over the bytes given (no DigestInfo).
using SignAlgo = int64_t;

// One exposed key. On the wire every field is written, under its own name.
struct KeyObject {
  std::string ID;  // the key name on the wire; the keyring's identifier inside
  std::string Label;
  base::Bytes CertDER;
  std::optional<std::vector<base::Bytes>> ChainDER;  // none: the keyring gives no chain (null)
  std::string KeyType;                               // "RSA" or "ECDSA"
  int64_t KeySizeBits = 0;
  std::string KeyParameterSet;
};

struct Request {
  std::string Version;
  std::string Op;  // "list", "sign", "decrypt", "derive"
  std::string Keyring;
  std::string ObjID;  // a key name
  SignAlgo Algo = 0;
  std::optional<int64_t> SaltLen;  // RSA-PSS: the salt in bytes; none: the keyring's choice
  // SHA-256 of the certificate the caller's key handle was opened with: the
  // key signs only while it still has that certificate. Empty: not checked.
  base::Bytes CertSHA256;
  base::Bytes Digest;
  base::Bytes Ciphertext;
  base::Bytes PeerPublicKey;  // 04 || X || Y
  std::string Padding;        // "pkcs1", or "oaep"/empty for OAEP
  std::string OAEPHash;       // "SHA1", "SHA256" (or empty), "SHA384", "SHA512"
  std::string CallerExe;
  std::string CallerCmdLine;
  // The pipe suffix of the host's configuration folder; a daemon of another
  // folder refuses the request. Empty: not said (older clients).
  std::string Home;
};

struct Response {
  std::string Version;
  bool Shutdown = false;
  std::vector<KeyObject> Keys;
  base::Bytes Sig;
  base::Bytes Plaintext;
  base::Bytes DerivedSecret;
  std::string Error;

  // Overwrites the plaintext and the derived secret.
  void Wipe();
};

// One compact JSON object and a line feed; byte fields as padded standard base64,
// fields left out as the protocol says.
std::string EncodeRequest(const Request& r);
std::string EncodeResponse(const Response& r);
// Keys in any order and any case, unknown keys ignored, absent ones zero; text
// that is not a JSON object, or a value of the wrong type, fails.
base::Result<Request> DecodeRequest(std::string_view line);
base::Result<Response> DecodeResponse(std::string_view line);
// The "version" text of a line that DecodeRequest refused, as far as it can be read.
std::string versionOfUndecodable(std::string_view line);

// Unpadded base64url of keyring, 0x1F and the object identifier.
std::string EncodeKeyName(std::string_view keyring, std::string_view objID);
struct KeyName {
  std::string Keyring;
  std::string ObjID;
};
// "ksp: invalid key name: %w" for text that is not unpadded base64url,
// "ksp: malformed key name" without a 0x1F.
base::Result<KeyName> DecodeKeyName(std::string_view name);

// True when both versions are set and differ after one leading "v" is dropped.
bool staleDaemon(std::string_view client, std::string_view daemon);

// "\\.\pipe\tolvane-ksp-<SID>", or "\\.\pipe\tolvane-ksp" without a SID.
std::string pipeNameForSID(std::string_view sid);
std::string currentUserSID();
// platform::FolderPipeSuffix of the configuration folder in use.
std::string homePipeSuffix();
// pipeNameForSID(currentUserSID()) + homePipeSuffix().
std::string pipeName();
// The error a daemon answers a host of another configuration folder with.
inline constexpr std::string_view kOtherFolderText = "this daemon serves another configuration folder";

// ===========================================================================
// Backend: one keyring opened for the provider.

class Backend {
 public:
  // The keyring `name` of the default configuration home, built without a trust prompt.
  static base::Result<Backend> Open(const std::string& name);
  // A backend over a provider already built (tests, and callers holding one).
  Backend(std::string keyringName, std::shared_ptr<keyring::Provider> provider);

  const std::string& KeyringName() const { return keyringName_; }

  // The signing keys with an RSA or ECDSA certificate, with the keyring's own identifiers.
  base::Result<std::vector<KeyObject>> Objects(const base::Context& ctx) const;
  // ECDSA signatures come back DER-encoded whatever encoding the keyring gives.
  base::Result<base::Bytes> Sign(const base::Context& ctx, const std::string& objID, SignAlgo algo,
                                 base::ByteSpan digest, std::optional<int64_t> saltLen = std::nullopt,
                                 base::ByteSpan certSHA256 = {}) const;
  base::Result<base::Bytes> Decrypt(const base::Context& ctx, const std::string& objID, base::ByteSpan ciphertext,
                                    std::string_view padding, std::string_view oaepHash) const;
  base::Result<base::Bytes> DeriveKey(const base::Context& ctx, const std::string& objID,
                                      base::ByteSpan peerPublicKey) const;
  // Closes the keyring's provider.
  base::Status Close() const;

 private:
  std::string keyringName_;
  std::shared_ptr<keyring::Provider> provider_;
  std::shared_ptr<keyring::KeyRing> kr_;
};

inline base::Result<Backend> OpenBackend(const std::string& keyringName) { return Backend::Open(keyringName); }

// `saltLen` only with algorithm 2; a negative one is refused.
[[nodiscard]] base::Result<keyring::SignOpts> signOptsFor(SignAlgo algo, size_t digestLen,
                                                          std::optional<int64_t> saltLen = std::nullopt);
// Unknown padding and hash names are refused, never read as OAEP with SHA-256.
[[nodiscard]] base::Result<keyring::DecryptOpts> decryptOptsFor(std::string_view padding, std::string_view oaepHash);
[[nodiscard]] base::Result<crypto::Hash> hashForDigestLen(size_t n);
struct KeyTypeSize {
  std::string Type;  // "RSA", "ECDSA" or ""
  int64_t Bits = 0;
};
KeyTypeSize keyTypeAndSize(const crypto::PublicKey& pub);

// ===========================================================================
// Daemon.

class Daemon {
 public:
  // `idle` of zero or less: never stop for idleness.
  Daemon(std::vector<std::string> keyrings, std::chrono::nanoseconds idle);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Serves the pipe until the idle time passes, a client of another version is
  // answered, `ctx` ends, or accepting fails. A pipe already served by another
  // daemon returns at once without error; any other failure to create it is an error.
  base::Status Run(const base::Context& ctx);
  // Serves at a socket path instead of the pipe name (tests).
  base::Status RunAt(const base::Context& ctx, const std::string& socketPath);
  // Waits (bounded) for running requests, then closes every cached backend. A
  // backend still in use by a request is closed when that request ends.
  void Close();

  // How the cache opens a keyring (default OpenBackend), and which file's change
  // (size, time, identity) reloads it and whose removal drops it (default: the
  // keyring's file in the configuration home). Set before Run.
  void setBackendOpener(std::function<base::Result<Backend>(const std::string&)> open);
  void setKeyringFile(std::function<std::string(const std::string&)> file);
  // The time one connection may take (tests shorten it).
  void setConnDeadline(std::chrono::milliseconds d);

 private:
  struct State;
  // Shared with the connection tasks, which Run does not wait for.
  std::shared_ptr<State> s_;
};

inline std::unique_ptr<Daemon> NewDaemon(std::vector<std::string> keyrings, std::chrono::nanoseconds idle) {
  return std::make_unique<Daemon>(std::move(keyrings), idle);
}

// ===========================================================================
// Client: one connection per call, the daemon started on demand.

base::Result<std::vector<KeyObject>> ClientListKeys(const std::string& keyring);
base::Result<base::Bytes> ClientSign(const std::string& objID, SignAlgo algo, base::ByteSpan digest,
                                     std::optional<int64_t> saltLen = std::nullopt, base::ByteSpan certSHA256 = {});
// The text of a sign refused because the key is no longer the handle's.
inline constexpr std::string_view kKeyChangedText = "the key is no longer the one the handle was opened for";
base::Result<base::Bytes> ClientDecrypt(const std::string& objID, base::ByteSpan ciphertext,
                                        const std::string& padding, const std::string& oaepHash);
base::Result<base::Bytes> ClientDeriveKey(const std::string& objID, base::ByteSpan peerPublicKey);
// A daemon answers within 500 ms and runs as the current user; never starts one.
bool DaemonReachable();

base::Result<Response> roundTrip(Request req);
base::Result<platform::PipeConn> dialDaemon(std::chrono::milliseconds timeout);
base::Result<platform::PipeConn> startDaemonAndDial();
// The registered program (TlDaemonExe of the provider's machine-wide key), "" when none.
std::string daemonExePath();
// Fails unless `path` is absolute and it and every folder above it are owned by
// root and writable by nobody else (group and other write bits clear).
base::Status checkRootOwnedPath(const std::string& path);

// ===========================================================================
// Registration: the installed library, the provider's machine-wide records and
// the program path that the library and the client start the daemon from.

inline constexpr std::string_view kProviderName = "Tolvane Key Storage Provider";
inline constexpr std::string_view kCSPName = "Tolvane Cryptographic Provider";
inline constexpr uint32_t kCSPType = 24;  // PROV_RSA_AES
inline constexpr std::string_view kLibraryFileName = "libtlksp.so";

// The machine-wide registry key of the provider.
inline constexpr std::string_view kProviderRegistryKey =
    "SYSTEM\\CurrentControlSet\\Control\\Cryptography\\Providers\\Tolvane Key Storage Provider";
inline constexpr std::string_view kProviderIndexKey =
    "SYSTEM\\CurrentControlSet\\Control\\Cryptography\\Configuration\\Local\\Default\\00010001\\KEY_STORAGE";
inline constexpr std::string_view kCSPRegistryKey =
    "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\Tolvane Cryptographic Provider";

// The library's exports that make it a key storage provider.
inline constexpr std::string_view kLibraryEntryPoints[] = {
    "GetKeyStorageInterface", "tlOpenProvider",   "tlOpenKey",         "tlGetProviderProperty", "tlGetKeyProperty",
    "tlFreeProvider",         "tlFreeKey",        "tlFreeBuffer",      "tlDecrypt",             "tlIsAlgSupported",
    "tlEnumAlgorithms",       "tlEnumKeys",       "tlImportKey",       "tlExportKey",           "tlSignHash",
    "tlVerifySignature",      "tlSecretAgreement", "tlDeriveKey",      "tlFreeSecret",          "tlNotSupported",
};
// The library's release version travels in an ELF note, not in an export, so
// that the library exports its entry points alone: a note of this owner and
// type whose descriptor is the NUL-terminated version text.
inline constexpr std::string_view kVersionNoteOwner = "tolvane";
inline constexpr uint32_t kVersionNoteType = 0x564b5354;  // "TSKV"
inline constexpr std::string_view kVersionNoteSection = ".note.tolvane.version";

// The library in the fixed system library folder (never a path from the environment).
std::string installedDLLPath();
// Fails unless `path` is an ELF shared object for this machine that exports
// every entry point above and carries this program's release version.
[[nodiscard]] base::Status CheckProviderLibrary(const std::string& path);
[[nodiscard]] base::Status checkProviderImage(base::ByteSpan image, std::string_view version);

// Installs `srcDLL` (root-owned, 0644), registers it as the key storage and the
// CryptoAPI provider, and records this program as the daemon. Refuses, before
// changing anything, a library that fails CheckProviderLibrary and a program
// that an account other than root could change.
[[nodiscard]] base::Status RegisterProvider(const std::string& srcDLL);
// The same with `exe` as the program to record ("" records none).
[[nodiscard]] base::Status registerProviderFor(const std::string& srcDLL, const std::string& exe);
// Undoes RegisterProvider. True when the library's removal waits for its users;
// on this system an unlinked library lives on only in the processes that map
// it, so the answer is false.
[[nodiscard]] base::Result<bool> UnregisterProvider();
// After removal: the registration values, hive file, machine folders and
// certificate stores that removal left empty go too; anything that still
// holds something stays.
void PruneLeftovers();

struct RegisteredImageInfo {
  std::string Image;
  bool Registered = false;
};
RegisteredImageInfo RegisteredImage();
bool ProviderInstalled();
bool RegistrationCurrent(const std::string& srcDLL, const std::string& exe);
bool ProviderVisibleToCNG();
bool CSPRegistered();

// ===========================================================================
// Certificate store binding: keyring certificates in the user's MY store with
// key provider information naming our providers and the key name.

inline constexpr std::string_view kChainMarker = "tolvane KSP chain";
inline constexpr uint32_t kNCryptKeySpec = 0xFFFFFFFF;  // CERT_NCRYPT_KEY_SPEC
inline constexpr uint32_t kATSignature = 2;             // AT_SIGNATURE

struct ExposedCert {
  std::string Keyring;
  std::string Subject;
};

[[nodiscard]] base::Status InstallCert(base::ByteSpan certDER, const std::string& containerName);
[[nodiscard]] base::Status InstallCertForCSP(base::ByteSpan certDER, const std::string& containerName);

// An issuer of a chain that would be added to the trusted roots.
struct ChainRoot {
  base::Bytes DER;
  std::string Subject;
};
// The self-signed issuers of `chain` that the Root store does not hold yet.
std::vector<ChainRoot> chainRootsToAdd(const std::vector<base::Bytes>& chain);
// Adds the chain's issuers to CA, and with `addRoots` the self-signed ones to
// Root, marked as ours; how many were added.
[[nodiscard]] base::Result<size_t> InstallChain(const std::vector<base::Bytes>& chain, bool addRoots = true);
[[nodiscard]] base::Result<size_t> RemoveInstalledChain();
[[nodiscard]] base::Result<size_t> RemoveExposedCerts();
[[nodiscard]] base::Result<size_t> RemoveExposedCertsForKeyring(const std::string& keyring);
// The keyring's bindings whose certificate is not among `keep`.
[[nodiscard]] base::Result<size_t> RemoveStaleCertsForKeyring(const std::string& keyring,
                                                              const std::vector<base::Bytes>& keep);
[[nodiscard]] base::Result<std::vector<ExposedCert>> ExposedCerts();
// The keyring names of the certificates bound in the user's store, in the order
// of their first binding: what a daemon without keyrings of its own covers.
[[nodiscard]] base::Result<std::vector<std::string>> ExposedKeyringNames();
bool isSelfSigned(X509* cert);

// ===========================================================================
// Elevation and the library's users.

// "Elevated" is running as root; there is no way to ask for it.
inline const base::Error ErrElevationUnavailable(
    "elevation is not available: run this command as root (for example with sudo)");

bool IsElevated();
// Runs this program with `args` as root and waits for its exit code: directly
// when already root, otherwise ErrElevationUnavailable.
[[nodiscard]] base::Result<int> RunElevated(const std::vector<std::string>& args);

struct DLLUser {
  uint32_t PID = 0;
  std::string Name;
};
// The processes that have the installed library mapped; empty on any failure.
std::vector<DLLUser> ProcessesUsingDLL();
[[nodiscard]] base::Result<std::vector<DLLUser>> processesUsingFile(const std::string& path);

}  // namespace tolvane::drivers::ksp
