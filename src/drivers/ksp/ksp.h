// drivers/ksp/ksp.h
//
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
  base::Bytes Digest;
  base::Bytes Ciphertext;
  base::Bytes PeerPublicKey;  // 04 || X || Y
  std::string Padding;        // "pkcs1", or "oaep"/empty for OAEP
  std::string OAEPHash;       // "SHA1", "SHA256" (or empty), "SHA384", "SHA512"
  std::string CallerExe;
  std::string CallerCmdLine;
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
std::string pipeName();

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
                                 base::ByteSpan digest) const;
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

[[nodiscard]] base::Result<keyring::SignOpts> signOptsFor(SignAlgo algo, size_t digestLen);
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

// The keyring names of the certificates bound in the user's store, which a daemon
// without keyrings of its own covers. Until certificate binding fills it, none are bound.
inline std::function<base::Result<std::vector<std::string>>()> ExposedKeyringNames =
    []() -> base::Result<std::vector<std::string>> { return std::vector<std::string>{}; };

// ===========================================================================
// Client: one connection per call, the daemon started on demand.

base::Result<std::vector<KeyObject>> ClientListKeys(const std::string& keyring);
base::Result<base::Bytes> ClientSign(const std::string& objID, SignAlgo algo, base::ByteSpan digest);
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

// The machine-wide registry key of the provider.
inline constexpr std::string_view kProviderRegistryKey =
    "SYSTEM\\CurrentControlSet\\Control\\Cryptography\\Providers\\Tolvane Key Storage Provider";

}  // namespace tolvane::drivers::ksp
