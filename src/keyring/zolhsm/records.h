// The JSON records exchanged with the remote signing service: the client and
// process descriptions, the discovery record, and the object, chain, OpenPGP key,
// store and crypto records. Keys are written in the order of the fields below;
// on reading, keys match without regard to case and unknown keys are ignored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"

namespace tolvane::keyring::zolhsm {

// Field rules used in the comments: "omit" = left out when empty, zero or false;
// "always" = always written (an absent byte string as null). Byte strings travel
// as standard base64.

// "ClientInfo": both keys omit.
struct ClientInfo {
  std::string ClientLibraryName;
  std::string ClientLibraryVersion;
  bool empty() const { return ClientLibraryName.empty() && ClientLibraryVersion.empty(); }
};

// "ProcessInfo": every key omit.
struct ProcessInfo {
  std::string Executable;
  std::string ExecutableSigner;
  std::string ExecutableIssuer;
  int64_t ExecutableSize = 0;
  std::string ExecutableHash;  // SHA-256, lower-case hex
  std::string CommandLine;     // secret-bearing option values masked
  std::string Username;
  std::string Machine;
  bool empty() const;
};

// The discovery record of "/zolhsm/api/ishsm"; every key omit.
struct HsmServiceOptions {
  std::string Plom;       // "plom"
  std::string PKS;        // "pks"
  std::string Timestamp;  // "timestamp"
  std::string ZolAuth;    // "zolauth"
  bool SupportsServiceAccounts = false;  // "supportsServiceAccounts"
  bool SupportsKmzoApiKey = false;       // "supportsKmzoApiKey"
};

struct HsmObjectsRequest {
  zolhsm::ClientInfo ClientInfo;    // omit
  zolhsm::ProcessInfo ProcessInfo;  // omit
  std::string KeyId;        // omit
  bool IncludeChains = false;
  bool IncludePending = false;
  bool IncludeArchived = false;
  std::vector<uint64_t> ObjectTypeFilter;
  std::vector<int64_t> EnvironmentFilter;
  std::vector<std::string> LabelFilter;
};

// The fields every object record starts with.
struct HsmObject {
  std::string Label;                // always
  std::optional<base::Bytes> Id;    // always
  int64_t EnvironmentType = 0;      // always; 1 is the OpenPGP environment
  std::string KeyId;                // always
  std::string CreatedOn;            // omit
  std::string KeyContext;           // omit
  bool Authentication = false;      // omit
  bool Signing = false;             // omit
  bool Encipherment = false;        // omit
  bool Modifiable = false;          // always
  bool Private = false;             // omit
  bool Token = false;               // omit
  bool Pending = false;             // omit
  int64_t Handle = 0;               // omit
  uint64_t ObjectType = 0;          // always
};

// Key material of public- and private-key records; all omit.
struct HsmCommonKeyFields {
  uint64_t KeyType = 0;
  std::string PkixParameterSet;
  std::string PkixParameterSetName;
  int64_t Bits = 0;
  base::Bytes Modulus;
  base::Bytes Exponent;
  std::string Curve;
  base::Bytes Params;
  base::Bytes ECPoint;
  base::Bytes Value;
};

struct HsmPrivateKeyObject : HsmObject, HsmCommonKeyFields {
  bool Sensitive = false, AlwaysSensitive = false, Decrypt = false, Sign = false, SignRecover = false,
       Unwrap = false, Extractable = false, NeverExtractable = false;
};

struct HsmPublicKeyObject : HsmObject, HsmCommonKeyFields {
  bool Encrypt = false, Verify = false, VerifyRecover = false, Wrap = false;
};

struct HsmCertificateObject : HsmObject {
  bool Trusted = false;
  bool CACert = false;
  std::string TargetStore;
  base::Bytes Value;  // the certificate's DER
  base::Bytes CheckValue;
  std::string StartDate;
  std::string EndDate;
  base::Bytes Subject;
  base::Bytes Issuer;
  std::shared_ptr<HsmCertificateObject> Root;  // omit when null
  std::vector<HsmCertificateObject> Intermediates;
};

struct HsmSecretKeyObject : HsmObject {
  bool Sensitive = false, AlwaysSensitive = false, Extractable = false, NeverExtractable = false, Encrypt = false,
       Decrypt = false, Sign = false, Verify = false, Wrap = false, Unwrap = false, WrapWithTrusted = false;
};

struct HsmObjectsResponse {
  bool Success = false;
  std::string Error;  // omit
  bool Pending = false;
  std::vector<HsmCertificateObject> Certificates;
  std::vector<HsmPublicKeyObject> PublicKeys;
  std::vector<HsmPrivateKeyObject> PrivateKeys;
  std::vector<HsmSecretKeyObject> SecretKeys;
};

struct HsmChainRequest {
  zolhsm::ClientInfo ClientInfo;
  zolhsm::ProcessInfo ProcessInfo;
  std::string KeyId;  // always
};

struct HsmChainResponse {
  bool Success = false;
  std::string Error;
  std::vector<HsmCertificateObject> Certificates;
};

struct GpgPublicKeyRequest {
  zolhsm::ClientInfo ClientInfo;
  zolhsm::ProcessInfo ProcessInfo;
  std::string KeyId;       // always
  std::string KeyContext;  // omit
};

struct GpgPublicKeyResponse {
  bool Success = false;
  std::string Error;
  std::string Fingerprint;
  std::string Location;
  base::Bytes PublicKey;  // OpenPGP packets without armour
};

// Holds key material and its password: both are cleansed on destruction.
struct HsmStoreObjectRequest {
  zolhsm::ClientInfo ClientInfo;
  std::string ClientKeyIdentifier;
  std::string KeyContext;
  std::string KeyCreationTimestamp;
  std::string KeyId;  // always
  base::SecretBytes PrivateKey;
  std::string PrivateKeyPassword;
  zolhsm::ProcessInfo ProcessInfo;
  base::Bytes PublicKey;

  HsmStoreObjectRequest() = default;
  HsmStoreObjectRequest(HsmStoreObjectRequest&&) = default;
  HsmStoreObjectRequest& operator=(HsmStoreObjectRequest&&) = default;
  ~HsmStoreObjectRequest();
};

struct HsmStoreObjectResponse {
  bool Success = false;
  std::string Error;
};

// Mechanism parameters; all omit.
struct CryptokiParameter {
  std::string ParameterType;  // "HashSignAdditionalContext", "SignAdditionalContext", "PKCSPSS", "OAEP", "ECDH1", "MSHASHECDH"
  uint64_t IVLength = 0;
  base::Bytes IV;
  base::Bytes AAD;
  uint64_t HashAlg = 0;
  uint64_t KDF = 0;
  uint64_t MGF = 0;
  uint64_t Source = 0;
  base::Bytes SourceData;
  base::Bytes HmacKeyData;
  base::Bytes PrependData;
  base::Bytes AppendData;
  base::Bytes SharedData;
  base::Bytes PublicData;
  uint64_t SaltLen = 0;
  uint64_t HedgeVariant = 0;
  base::Bytes ContextData;
  uint64_t Mechanism = 0;
};

struct HsmCryptoRequest {
  zolhsm::ClientInfo ClientInfo;
  zolhsm::ProcessInfo ProcessInfo;
  std::string KeyId;       // always
  std::string KeyContext;  // omit
  uint64_t Mechanism = 0;
  uint64_t ClientMechanism = 0;
  std::optional<CryptokiParameter> Parameter;  // omit when none
  std::optional<base::Bytes> Data;             // always (null when none)
  base::Bytes VerifyData;
};

struct HsmCryptoResponse {
  bool Success = false;
  std::string Error;
  bool TryLater = false;
  base::Bytes ResultData;
};

// Encoding: an object with the keys in field order (EncodeJSON writes it).
base::Json ToJSON(const ClientInfo& r);
base::Json ToJSON(const ProcessInfo& r);
base::Json ToJSON(const HsmServiceOptions& r);
base::Json ToJSON(const HsmObjectsRequest& r);
base::Json ToJSON(const HsmObjectsResponse& r);
base::Json ToJSON(const HsmPrivateKeyObject& r);
base::Json ToJSON(const HsmPublicKeyObject& r);
base::Json ToJSON(const HsmCertificateObject& r);
base::Json ToJSON(const HsmSecretKeyObject& r);
base::Json ToJSON(const HsmChainRequest& r);
base::Json ToJSON(const HsmChainResponse& r);
base::Json ToJSON(const GpgPublicKeyRequest& r);
base::Json ToJSON(const GpgPublicKeyResponse& r);
base::Json ToJSON(const HsmStoreObjectRequest& r);
base::Json ToJSON(const HsmStoreObjectResponse& r);
base::Json ToJSON(const CryptokiParameter& r);
base::Json ToJSON(const HsmCryptoRequest& r);
base::Json ToJSON(const HsmCryptoResponse& r);

// Decoding into `out`: a value that is not an object, a member of the wrong kind
// or bad base64 is an error naming the key; members left out keep their value.
[[nodiscard]] base::Status FromJSON(const base::Json& v, ClientInfo& out);
[[nodiscard]] base::Status FromJSON(const base::Json& v, ProcessInfo& out);
[[nodiscard]] base::Status FromJSON(const base::Json& v, HsmServiceOptions& out);
[[nodiscard]] base::Status FromJSON(const base::Json& v, HsmObjectsRequest& out);
[[nodiscard]] base::Status FromJSON(const base::Json& v, HsmObjectsResponse& out);
[[nodiscard]] base::Status FromJSON(const base::Json& v, HsmPrivateKeyObject& out);
[[nodiscard]] base::Status FromJSON(const base::Json& v, HsmPublicKeyObject& out);
[[nodiscard]] base::Status FromJSON(const base::Json& v, HsmCertificateObject& out);
[[nodiscard]] base::Status FromJSON(const base::Json& v, HsmSecretKeyObject& out);
[[nodiscard]] base::Status FromJSON(const base::Json& v, HsmChainRequest& out);
[[nodiscard]] base::Status FromJSON(const base::Json& v, HsmChainResponse& out);
[[nodiscard]] base::Status FromJSON(const base::Json& v, GpgPublicKeyRequest& out);
[[nodiscard]] base::Status FromJSON(const base::Json& v, GpgPublicKeyResponse& out);
[[nodiscard]] base::Status FromJSON(const base::Json& v, HsmStoreObjectRequest& out);
[[nodiscard]] base::Status FromJSON(const base::Json& v, HsmStoreObjectResponse& out);
[[nodiscard]] base::Status FromJSON(const base::Json& v, CryptokiParameter& out);
[[nodiscard]] base::Status FromJSON(const base::Json& v, HsmCryptoRequest& out);
[[nodiscard]] base::Status FromJSON(const base::Json& v, HsmCryptoResponse& out);

// Certificate records nest ("Root", "Intermediates"); deeper nesting than this
// is refused when reading.
inline constexpr int kMaxCertificateNesting = 16;

}  // namespace tolvane::keyring::zolhsm
