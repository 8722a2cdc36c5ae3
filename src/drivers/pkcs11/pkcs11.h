// The PKCS#11 token model behind the PKCS#11 daemon: every keyring provider is
// one slot, its keys and certificates are PKCS#11 objects, and the private-key
// work of the hosts' sessions goes to the provider. The daemon calls one Driver
// operation per pipe request and records each call in the trace log.
//
// Attribute values are in the host's own PKCS#11 encoding, which the module
// passes through unchanged: CK_ULONG as sizeof(CK_ULONG) bytes in host order (8
// bytes little-endian on Linux x86-64), CK_BBOOL one byte, CK_DATE 8 ASCII
// digits, names and certificates DER.
//
// Parameters the driver applies, whatever the host's mechanism parameters say
// (the module refuses other parameters before they reach the daemon):
//   - CKM_RSA_PKCS_OAEP: SHA-256 for the label hash and for MGF1, empty label.
//   - CKM_SHA{256,384,512}_RSA_PKCS_PSS: the mechanism's hash over the data, MGF1
//     with that hash, the host's salt length (as long as the hash when the
//     host gives no parameters). A keyring signature with any other salt
//     length, or one that cannot be checked for lack of the key's public key,
//     is refused, never returned.
//   - CKM_RSA_PKCS_PSS with parameters: the data is the host's digest of their
//     hash, MGF1 with it, their salt length, checked as above.
//   - CKM_RSA_PKCS_PSS without parameters, CKM_SHA1_RSA_PKCS_PSS,
//     CKM_SHA224_RSA_PKCS_PSS: the data goes to the keyring with no hash named;
//     keyrings refuse that.
//   - The PSS mechanisms are listed for a slot only while its keyring holds an
//     RSA key pair.
//   - CKM_ECDSA*: the signature is r||s, each as long as the curve's field.
#pragma once

#include "keyring/pkcs11/cryptoki/pkcs11_3.h"  // first: its CKM_ macros stand in for the keyring's names

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "keyring/keyring.h"

namespace tolvane::drivers::pkcs11 {

using keyring::Mechanism;

// One attribute answer, or one entry of a search template.
struct AttrValue {
  uint64_t Type = 0;         // CKA_ number
  base::Bytes Value;         // empty when Unavailable or Sensitive
  bool Unavailable = false;  // the object has no such attribute
  bool Sensitive = false;    // the attribute exists but is never revealed
};

struct TokenInfo {
  std::string Label;   // the slot provider's Name()
  std::string Model;   // "tolvane"
  std::string Serial;  // the slot number in decimal
};

struct MechInfo {
  uint64_t Flags = 0;  // CKF_SIGN|CKF_VERIFY, CKF_ENCRYPT|CKF_DECRYPT, CKF_DERIVE
  uint64_t MinKeySize = 0;
  uint64_t MaxKeySize = 0;
};

// The RSA-PSS parameters a host gave with its mechanism.
struct PSSParams {
  crypto::Hash Hash = crypto::Hash::None;  // of the digest, and MGF1's
  uint32_t SaltLen = 0;                    // bytes
};

// One PKCS#11 object made from a keyring object.
struct p11Object {
  uint64_t cls = 0;             // CKO_CERTIFICATE 1, CKO_PUBLIC_KEY 2, CKO_PRIVATE_KEY 3
  base::Bytes id;               // CKA_ID: SHA-1 of the keyring object's ID
  keyring::CryptokiObject src;  // every attribute is computed from it
};

// A mechanism the slot does not list for the operation asked (CKR_MECHANISM_INVALID).
inline const base::Error ErrMechanismInvalid("mechanism invalid");
// A key handle whose key material the keyring no longer holds (CKR_KEY_HANDLE_INVALID).
inline const base::Error ErrKeyHandleInvalid("the key handle no longer names a key of the keyring");

struct opState;

// The most attributes a search template may have: a template names each
// attribute once, and no host needs more than a few dozen.
inline constexpr size_t kMaxTemplateAttrs = 256;

// A keyring's token serial: 16 hex digits of a digest of its name, so that each
// keyring is a token of its own that hosts tell apart, whatever its position.
std::string TokenSerial(std::string_view keyringName);

// A mechanism used with a key of another type (an ECDSA mechanism on an RSA key).
inline const base::Error ErrKeyTypeInconsistent("the mechanism does not fit the key's type");
// A hash-and-sign operation was handed a digest of the wrong length, or data to a
// mechanism that does not hash.
inline const base::Error ErrDataLenRange("data length out of range");

// Mechanism parameters that do not fit the mechanism or the key (a PSS hash
// other than the mechanism's, a salt the key has no room for).
inline const base::Error ErrMechanismParamInvalid("the mechanism's parameters are not valid");

// How long a slot's provider may take to list its objects for a search.
inline constexpr base::Duration kListTimeLimit = std::chrono::seconds(10);

// The token model. Every operation is safe to call from any number of threads.
// Lookup failures of a slot, session or handle are keyring::ErrKeyNotFound
// itself; provider errors come back unchanged.
class Driver {
 public:
  Driver() = default;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // ---- Slots (the daemon registers them at start; they are never removed)
  // `serial`: the token's serial number (empty: the slot number).
  void RegisterProvider(uint64_t slot, std::shared_ptr<keyring::Provider> provider, std::string serial = "");
  // Ascending.
  std::vector<uint64_t> GetSlotList() const;
  // Unknown slot: three empty texts.
  TokenInfo GetTokenInfo(uint64_t slot) const;
  // Signing, then decryption, then derivation mechanisms, each once; the PSS
  // ones only when a listing of the slot (made now) finds an RSA key pair.
  // Unknown slot: empty.
  std::vector<Mechanism> GetMechanismList(const base::Context& ctx, uint64_t slot);
  std::vector<Mechanism> GetMechanismList(uint64_t slot) { return GetMechanismList(base::Context::Background(), slot); }
  // Unknown slot: all zero. A PSS mechanism carries flags only when the slot's
  // last listing (or a new one, when there was none) found an RSA key pair.
  MechInfo GetMechanismInfo(const base::Context& ctx, uint64_t slot, Mechanism mech);
  MechInfo GetMechanismInfo(uint64_t slot, Mechanism mech) {
    return GetMechanismInfo(base::Context::Background(), slot, mech);
  }

  // ---- Sessions (numbered from 1, never reused)
  // Session and object numbers of this driver start after `epoch` << 32, so the
  // numbers of one daemon never name anything of another (epoch 0: from 1).
  void SetHandleEpoch(uint32_t epoch);
  [[nodiscard]] base::Result<uint64_t> OpenSession(uint64_t slot);
  // Opens the session already owned by `ownerPID`.
  [[nodiscard]] base::Result<uint64_t> OpenSession(uint64_t slot, int64_t ownerPID);
  // The host process that owns the session; unknown session: nothing happens.
  void SetSessionOwner(uint64_t session, int64_t pid);
  // False for a session that does not exist or that another process owns.
  bool SessionUsableBy(uint64_t session, int64_t pid) const;
  // The session's slot; none for a session that does not exist.
  std::optional<uint64_t> SessionSlot(uint64_t session) const;
  // True when `handle` names an object the session's slot handed out.
  bool HandleKnown(uint64_t session, uint64_t handle) const;
  void CloseSession(uint64_t session);
  // Closes the slot's sessions; those of `ownerPID` only when it is not 0.
  void CloseAllSessions(uint64_t slot, int64_t ownerPID = 0);
  size_t OpenSessionCount() const;
  // Closes the sessions whose owner is known and not `alive`; returns how many remain.
  size_t ReapDeadSessions(const std::function<bool(int64_t pid)>& alive);

  // ---- Objects
  // Lists the slot's keyring under the exclusive lock, at most for the list time
  // limit (a listing that takes longer fails with base::ErrDeadlineExceeded and
  // a later search of the slot waits for that same listing instead of starting
  // another), and keeps the objects that match every template entry.
  [[nodiscard]] base::Status FindObjectsInit(const base::Context& ctx, uint64_t session,
                                             const std::vector<AttrValue>& tmpl);
  // The next handles of the active search, at most `max`; empty without one.
  std::vector<uint64_t> FindObjectsAsHandles(uint64_t session, int64_t max);
  void FindObjectsFinal(uint64_t session);
  // One answer per type, in request order, from the object as the last search
  // that handed out `handle` saw it.
  [[nodiscard]] base::Result<std::vector<AttrValue>> GetAttributeValue(uint64_t session, uint64_t handle,
                                                                       const std::vector<uint64_t>& types) const;
  // The keyring label of the handle's object; "" when it does not resolve.
  std::string HandleLabel(uint64_t session, uint64_t handle) const;

  // ---- Signing, verification, decryption (the provider runs with no lock held)
  // `pss`: the host's parameters of a PSS mechanism; ErrMechanismParamInvalid
  // when they come with another mechanism, name a hash other than the
  // mechanism's, or ask for a salt longer than the key has room for.
  [[nodiscard]] base::Status SignInitByHandle(uint64_t session, Mechanism mech, uint64_t keyHandle,
                                              const std::optional<PSSParams>& pss = std::nullopt);
  [[nodiscard]] base::Result<base::Bytes> Sign(const base::Context& ctx, uint64_t session, base::ByteSpan data);
  [[nodiscard]] base::Status SignUpdate(uint64_t session, base::ByteSpan part);
  [[nodiscard]] base::Result<base::Bytes> SignFinal(const base::Context& ctx, uint64_t session);
  // The signature over a digest the host made for the session's hash-and-sign
  // mechanism; ErrDataLenRange for a mechanism that does not hash or a digest of
  // the wrong length.
  [[nodiscard]] base::Result<base::Bytes> SignDigest(const base::Context& ctx, uint64_t session,
                                                     base::ByteSpan digest);

  [[nodiscard]] base::Status VerifyInitByHandle(uint64_t session, Mechanism mech, uint64_t keyHandle,
                                                const std::optional<PSSParams>& pss = std::nullopt);
  [[nodiscard]] base::Status VerifyInit(uint64_t session, Mechanism mech, const keyring::CryptokiObjectRef& key,
                                        const std::optional<PSSParams>& pss = std::nullopt);
  // Succeeds only when the signature is valid.
  [[nodiscard]] base::Status Verify(const base::Context& ctx, uint64_t session, base::ByteSpan data,
                                    base::ByteSpan signature);
  [[nodiscard]] base::Status VerifyUpdate(uint64_t session, base::ByteSpan part);
  [[nodiscard]] base::Status VerifyFinal(const base::Context& ctx, uint64_t session, base::ByteSpan signature);

  [[nodiscard]] base::Status DecryptInitByHandle(uint64_t session, Mechanism mech, uint64_t keyHandle);
  [[nodiscard]] base::Status DecryptInit(uint64_t session, Mechanism mech, const keyring::CryptokiObjectRef& key);
  // The plaintext (often a wrapped key), cleansed when the caller drops it.
  [[nodiscard]] base::Result<base::SecretBytes> Decrypt(const base::Context& ctx, uint64_t session,
                                                        base::ByteSpan ciphertext);

  // Tests shorten the list time limit.
  void SetListTimeLimit(base::Duration d);

  // How a slot's keyring is opened anew. A search that finds the slot empty or
  // failing opens it again (at most every kReopenInterval), so a token taken
  // away and put back is served again: its sessions move to the new provider
  // and the old one is closed.
  using Reopen = std::function<base::Result<std::shared_ptr<keyring::Provider>>()>;
  void SetReopen(uint64_t slot, Reopen reopen);
  static constexpr base::Duration kReopenInterval = std::chrono::seconds(2);

 private:
  struct session {
    uint64_t slotID = 0;
    std::shared_ptr<keyring::Provider> provider;
    int64_t ownerPID = 0;
    std::vector<p11Object> objects;
    size_t findIdx = 0;
    bool finding = false;

    std::optional<keyring::CryptokiObjectRef> signKey;
    Mechanism signMech = 0;
    std::optional<PSSParams> signPSS;  // what PSS signing applies; none for other mechanisms
    crypto::PublicKey signPub;
    base::Bytes signBuf;
    std::optional<keyring::CryptokiObjectRef> decryptKey;
    Mechanism decryptMech = 0;
    std::optional<keyring::CryptokiObjectRef> verifyKey;
    Mechanism verifyMech = 0;
    std::optional<PSSParams> verifyPSS;
    crypto::PublicKey verifyPub;
    base::Bytes verifyBuf;
  };
  struct handleEntry {
    uint64_t slotID = 0;
    p11Object obj;
  };
  struct listing;  // one provider listing, possibly outliving the search that started it

  session* findSession(uint64_t id);
  const session* findSession(uint64_t id) const;
  base::Result<opState> takeSignOp(uint64_t id);
  uint64_t registerHandle(uint64_t slot, const p11Object& obj);
  const p11Object* resolveHandle(const session& s, uint64_t handle) const;
  [[nodiscard]] base::Result<std::vector<keyring::CryptokiObject>> listWithLimit(const base::Context& ctx,
                                                                                 uint64_t slot,
                                                                                 const std::shared_ptr<keyring::Provider>& p);
  std::shared_ptr<keyring::Provider> providerOf(uint64_t slot) const;
  // Whether the slot holds an RSA key pair: the last listing's answer unless
  // `fresh` or there was none, else a new listing (a failed one: false).
  bool slotHasRSAKeyPair(const base::Context& ctx, uint64_t slot, const std::shared_ptr<keyring::Provider>& p,
                         bool fresh);

  mutable std::shared_mutex mu_;
  std::map<uint64_t, std::shared_ptr<keyring::Provider>> providers_;
  std::map<uint64_t, std::string> serials_;
  std::map<uint64_t, Reopen> reopen_;
  std::map<uint64_t, std::chrono::steady_clock::time_point> lastReopen_;
  std::map<uint64_t, session> sessions_;
  uint64_t nextSess_ = 0;
  uint64_t epochBase_ = 0;
  std::map<uint64_t, handleEntry> handles_;
  std::map<std::string, uint64_t> handleByKey_;
  uint64_t nextHandle_ = 0;
  std::map<uint64_t, std::shared_ptr<listing>> pendingLists_;  // by slot; only listings past their limit
  std::map<uint64_t, bool> rsaKeyPairs_;  // by slot: whether its last listing held an RSA key pair
  base::Duration listLimit_ = kListTimeLimit;
};

// ---- Call trace

// One pipe request as the daemon decoded it.
struct Request {
  std::string Version;
  std::string Op;
  uint64_t SlotID = 0;
  uint64_t SessionID = 0;
  uint64_t Handle = 0;
  int64_t Max = 0;
  uint64_t Mechanism = 0;
  uint64_t KeyHandle = 0;
  base::Bytes Data;
  base::Bytes Signature;
  std::vector<uint64_t> AttrTypes;
  std::vector<AttrValue> Template;
  std::string Fn;
  int64_t Count = 0;
  std::string CallerExe;
  std::string CallerCmdLine;
  int64_t PID = 0;
  // The CK_RSA_PKCS_PSS_PARAMS of "signInit" and "verifyInit": the digest
  // mechanism (CKM_SHA256, ...; 0: no parameters) and the salt length.
  uint64_t PSSHashAlg = 0;
  uint64_t PSSSaltLen = 0;
  // "init": the pipe suffix of the host's configuration folder; a daemon of
  // another folder refuses it. Empty: not said.
  std::string Home;
};

// One reply as the daemon built it. Signature carries the plaintext of "decrypt".
struct Response {
  std::string Version;
  bool Shutdown = false;
  std::vector<uint64_t> Slots;
  uint64_t SessionID = 0;
  std::vector<uint64_t> Handles;
  std::vector<AttrValue> Attrs;
  base::Bytes Signature;
  std::string Label;
  std::string Model;
  std::string Serial;
  std::vector<uint64_t> Mechs;
  uint64_t MechFlags = 0;
  uint64_t MechMinKey = 0;
  uint64_t MechMaxKey = 0;
  std::string Error;
  // With Error: the CKR_ value the host is to see; 0 leaves the choice to the module.
  uint64_t Code = 0;
};

// The PKCS#11 function a pipe op answers ("sign" -> "C_Sign"); "" for an unknown op.
std::string cFuncForOp(std::string_view op);
// Writes the trace entry of one served call ("api", "pkcs11:C_..."). Byte
// strings appear as their length and first 16 bytes in hex; a decrypt's
// plaintext only as its length. `err` is set when the reply carries an error.
void logAPICall(const Driver& d, const Request& req, const Response& resp, base::Duration dur,
                const std::optional<base::Error>& err);
// Writes the entry of a "trace" request (a call the module answered itself);
// nothing when its "fn" is empty.
void logTraceOp(const Request& req);
// CKA_ names, else "0x%08x".
std::vector<std::string> attrNameList(const std::vector<uint64_t>& types);
// "CKF_SIGN|CKF_VERIFY"; "0x%x" of the whole value when none of the five named flags is set.
std::string ckfFlagNames(uint64_t flags);
// The key handle's label within the request's session, else "handle=%d".
std::string keyLabel(const Driver& d, const Request& req);

}  // namespace tolvane::drivers::pkcs11
