/*
 * Converts the HSM service's request and response records to JSON and back. A record's field list
 * is one template function that runs with either an Encoder or a Decoder, so both directions share
 * the same names and order. encode and decode choose the list by a type tag; nested records go
 * through ToJSON on the way out and through decode, one level deeper, on the way in. A Decoder
 * keeps the first error it meets, and decode reports it once the list has run. The ToJSON and
 * FromJSON pairs at the end are the entry points for other code.
 */
#include "keyring/zolhsm/records.h"

#include <type_traits>

#include "base/encoding.h"
#include "base/format.h"

namespace tolvane::keyring::zolhsm {

namespace {

// Omit leaves out a member that is empty, zero or false; Always writes it regardless. Only the
// Encoder acts on this, and the Decoder accepts a missing member under either rule.
enum class Rule { Omit, Always };

// Each record lists its fields once, in wire order, through `fields(visitor,
// record)`; the encoder and the decoder below are the two visitors.

class Encoder {
 public:
  // Starts as an object, not null, so a record whose fields are all omitted becomes {}.
  base::Json out = base::Json::object();

  // An empty Label, listed with Always, is written as "", while an empty KeyContext does not
  // appear at all.
  void str(const char* k, const std::string& v, Rule r = Rule::Omit) {
    if (r == Rule::Always || !v.empty()) out[k] = v;
  }
  void boolean(const char* k, bool v, Rule r = Rule::Omit) {
    if (r == Rule::Always || v) out[k] = v;
  }
  void i64(const char* k, int64_t v, Rule r = Rule::Omit) {
    if (r == Rule::Always || v != 0) out[k] = v;
  }
  void u64(const char* k, uint64_t v, Rule r = Rule::Omit) {
    if (r == Rule::Always || v != 0) out[k] = v;
  }
  // An empty value is left out, so after a round trip it cannot be told apart from one that was
  // never set. Use bytesAlways where that difference matters.
  void bytes(const char* k, const base::Bytes& v) {
    if (!v.empty()) out[k] = base::Base64Encode(v);
  }
  void secret(const char* k, const base::SecretBytes& v) {
    if (!v.empty()) out[k] = base::Base64Encode(v.span());
  }
  // Writes the member in either case: null when there is no value, and the Base64 text when there
  // is one, even for zero bytes.
  void bytesAlways(const char* k, const std::optional<base::Bytes>& v) {
    if (v) {
      out[k] = base::Base64Encode(*v);
    } else {
      out[k] = nullptr;
    }
  }
  template <typename T>
  void list(const char* k, const std::vector<T>& v) {
    if (v.empty()) return;
    base::Json a = base::Json::array();
    for (const T& e : v) {
      // Records are converted by ToJSON, while numbers and strings go into the array as they are.
      // std::string is a class too, so it has to be excluded by name or it would be sent to
      // ToJSON.
      if constexpr (std::is_class_v<T> && !std::is_same_v<T, std::string>) {
        a.push_back(ToJSON(e));
      } else {
        a.push_back(e);
      }
    }
    out[k] = std::move(a);
  }
  template <typename T>
  void object(const char* k, const T& v) {
    // Decided at compile time: a type that has empty() is left out when it reports true, and a
    // type without it is always written. Giving a record an empty() method therefore changes what
    // is sent.
    if constexpr (requires { v.empty(); }) {
      if (v.empty()) return;
    }
    out[k] = ToJSON(v);
  }
  // The presence of the value decides, not its content, so a present record with nothing set is
  // still written as {}.
  template <typename T>
  void optional(const char* k, const std::optional<T>& v) {
    if (v) out[k] = ToJSON(*v);
  }
  // A certificate can hold another one as its Root, so this call recurses until a null pointer
  // ends the chain.
  void cert(const char* k, const std::shared_ptr<HsmCertificateObject>& v) {
    if (v) out[k] = ToJSON(*v);
  }
};

// Reads one JSON object into a record, offering the same method names as the Encoder so that a
// single field list fits both. It refers to the JSON without copying it, so that value must
// outlive the Decoder. A missing or null byte string, list or nested record leaves the target as
// it was.
class Decoder {
 public:
  Decoder(const base::Json& in, int depth) : in_(in), depth_(depth) {}
  std::optional<base::Error> err;

  // The Rule argument has no name because reading ignores it; it exists so that the field lists
  // compile for both visitors. These scalar reads also run after an earlier error, and keep() then
  // holds on to the first one.
  void str(const char* k, std::string& v, Rule = Rule::Omit) { keep(base::GetString(in_, k, v)); }
  void boolean(const char* k, bool& v, Rule = Rule::Omit) { keep(base::GetBool(in_, k, v)); }
  void i64(const char* k, int64_t& v, Rule = Rule::Omit) { keep(base::GetInt64(in_, k, v)); }
  void u64(const char* k, uint64_t& v, Rule = Rule::Omit) { keep(base::GetUint64(in_, k, v)); }
  void bytes(const char* k, base::Bytes& v) {
    // The double dereference passes through two optionals: the outer says whether a member was
    // read, the inner holds its bytes.
    if (auto b = readBytes(k)) v = std::move(**b);
  }
  void secret(const char* k, base::SecretBytes& v) {
    if (auto b = readBytes(k)) {
      // The key is copied into the secret buffer first, then the ordinary decoded buffer is wiped,
      // since releasing it would not clear its memory.
      v = base::SecretBytes(base::ByteSpan(**b));
      base::Cleanse((*b)->data(), (*b)->size());
    }
  }
  void bytesAlways(const char* k, std::optional<base::Bytes>& v) {
    // Moves the inner optional across, so a member that was present but decoded to zero bytes
    // still counts as set. Null and missing leave the target without a value, matching what the
    // Encoder writes.
    if (auto b = readBytes(k)) v = std::move(*b);
  }
  template <typename T>
  void list(const char* k, std::vector<T>& v) {
    if (err) return;
    const base::Json* a = base::FindKeyFold(in_, k);
    if (!a || a->is_null()) return;
    if (!a->is_array()) return fail(base::Error("json: cannot unmarshal " + base::JsonKindName(*a) +
                                                " into field \"" + k + "\" of type array"));
    // Elements are collected here and moved to the target after the last one has passed, so a bad
    // element leaves the caller's list untouched.
    std::vector<T> got;
    for (const base::Json& e : *a) {
      T item{};
      if constexpr (std::is_same_v<T, std::string>) {
        if (!e.is_string()) return fail(elemError(k, e, "string"));
        item = e.get<std::string>();
      } else if constexpr (std::is_same_v<T, uint64_t>) {
        // JSON numbers may be held as signed or unsigned. A signed 5 is accepted like an unsigned
        // one, while -1 and 1.5 are rejected with an error.
        if (!e.is_number_unsigned() && !(e.is_number_integer() && e.get<int64_t>() >= 0)) {
          return fail(elemError(k, e, "uint64"));
        }
        item = e.get<uint64_t>();
      } else if constexpr (std::is_same_v<T, int64_t>) {
        if (!e.is_number_integer()) return fail(elemError(k, e, "int64"));
        item = e.get<int64_t>();
      } else {
        if (auto s = nested(e, item); !s) return fail(s.error());
      }
      got.push_back(std::move(item));
    }
    v = std::move(got);
  }
  // Decodes straight into the existing member, so members absent from the JSON keep their values
  // and a failure may leave some already changed. optional() and cert() build a new value first
  // instead.
  template <typename T>
  void object(const char* k, T& v) {
    if (err) return;
    const base::Json* o = base::FindKeyFold(in_, k);
    if (!o || o->is_null()) return;
    if (auto s = nested(*o, v); !s) fail(s.error());
  }
  template <typename T>
  void optional(const char* k, std::optional<T>& v) {
    if (err) return;
    const base::Json* o = base::FindKeyFold(in_, k);
    if (!o || o->is_null()) return;
    // A separate value is filled and then stored, so a failed decode does not leave a half-read
    // record that looks present.
    T got{};
    if (auto s = nested(*o, got); !s) return fail(s.error());
    v = std::move(got);
  }
  void cert(const char* k, std::shared_ptr<HsmCertificateObject>& v) {
    if (err) return;
    const base::Json* o = base::FindKeyFold(in_, k);
    if (!o || o->is_null()) return;
    auto got = std::make_shared<HsmCertificateObject>();
    if (auto s = nested(*o, *got); !s) return fail(s.error());
    v = std::move(got);
  }

  int depth() const { return depth_; }

 private:
  // The first failure wins, so the message points to the earliest bad field in wire order even
  // when later ones are bad as well.
  void keep(const base::Status& s) {
    if (!err && !s) err = s.error();
  }
  void fail(base::Error e) {
    if (!err) err = std::move(e);
  }
  static base::Error elemError(const char* k, const base::Json& e, const char* type) {
    return base::Error("json: cannot unmarshal " + base::JsonKindName(e) + " into field \"" + k + "\" of type " + type);
  }
  // Separates two failures: a member of the wrong JSON type, and a string that is not valid
  // Base64. Both are recorded through fail(), and the caller just sees no value.
  std::optional<base::Bytes> readBytesValue(const char* k, const base::Json& v) {
    if (!v.is_string()) {
      fail(base::Error("json: cannot unmarshal " + base::JsonKindName(v) + " into field \"" + k + "\" of type []byte"));
      return std::nullopt;
    }
    auto b = base::Base64Decode(v.get_ref<const std::string&>());
    if (!b) {
      fail(base::Errorf("json: field %q: illegal base64 data", k));
      return std::nullopt;
    }
    return std::move(*b);
  }
  // Nothing for a missing or null member (or after an error).
  std::optional<std::optional<base::Bytes>> readBytes(const char* k) {
    if (err) return std::nullopt;
    const base::Json* v = base::FindKeyFold(in_, k);
    if (!v || v->is_null()) return std::nullopt;
    auto b = readBytesValue(k, *v);
    if (!b) return std::nullopt;
    return std::optional<base::Bytes>(std::move(*b));
  }
  // Only declared here because it calls decode, which in turn creates a Decoder; the definition
  // follows once both are known.
  template <typename T>
  base::Status nested(const base::Json& v, T& out);

  const base::Json& in_;
  int depth_;
};

// ---------------------------------------------------------------------------
// The field lists.

template <typename V, typename R>
void fields(V& v, R& r, std::type_identity<ClientInfo>) {
  // The last parameter carries no data and only selects the overload. It is needed because R is
  // const when encoding and non-const when decoding, while the tag is the plain record type in
  // both cases.
  v.str("ClientLibraryName", r.ClientLibraryName);
  v.str("ClientLibraryVersion", r.ClientLibraryVersion);
}

template <typename V, typename R>
void fields(V& v, R& r, std::type_identity<ProcessInfo>) {
  v.str("Executable", r.Executable);
  v.str("ExecutableSigner", r.ExecutableSigner);
  v.str("ExecutableIssuer", r.ExecutableIssuer);
  v.i64("ExecutableSize", r.ExecutableSize);
  v.str("ExecutableHash", r.ExecutableHash);
  v.str("CommandLine", r.CommandLine);
  v.str("Username", r.Username);
  v.str("Machine", r.Machine);
}

// Here the names on the wire differ in case from the members, for example "zolauth" for ZolAuth.
// Renaming a member does not affect the format, but changing the string does.
template <typename V, typename R>
void fields(V& v, R& r, std::type_identity<HsmServiceOptions>) {
  v.str("plom", r.Plom);
  v.str("pks", r.PKS);
  v.str("timestamp", r.Timestamp);
  v.str("zolauth", r.ZolAuth);
  v.boolean("supportsServiceAccounts", r.SupportsServiceAccounts);
  v.boolean("supportsKmzoApiKey", r.SupportsKmzoApiKey);
}

// Shared start of the requests that place both descriptions first. HsmStoreObjectRequest lists
// them itself because ProcessInfo comes later in its order.
template <typename V, typename R>
void descriptions(V& v, R& r) {
  v.object("ClientInfo", r.ClientInfo);
  v.object("ProcessInfo", r.ProcessInfo);
}

template <typename V, typename R>
void fields(V& v, R& r, std::type_identity<HsmObjectsRequest>) {
  descriptions(v, r);
  // An empty KeyId is left out of this request, whereas the chain, GPG, store and crypto requests
  // send it even when empty.
  v.str("KeyId", r.KeyId);
  v.boolean("IncludeChains", r.IncludeChains);
  v.boolean("IncludePending", r.IncludePending);
  v.boolean("IncludeArchived", r.IncludeArchived);
  v.list("ObjectTypeFilter", r.ObjectTypeFilter);
  v.list("EnvironmentFilter", r.EnvironmentFilter);
  v.list("LabelFilter", r.LabelFilter);
}

// Common to the listed object types. Label, Id, EnvironmentType, KeyId, Modifiable and ObjectType
// appear in the output even when unset, with Id as null; the remaining members appear only when
// they hold something.
template <typename V, typename R>
void objectFields(V& v, R& r) {
  v.str("Label", r.Label, Rule::Always);
  v.bytesAlways("Id", r.Id);
  v.i64("EnvironmentType", r.EnvironmentType, Rule::Always);
  v.str("KeyId", r.KeyId, Rule::Always);
  v.str("CreatedOn", r.CreatedOn);
  v.str("KeyContext", r.KeyContext);
  v.boolean("Authentication", r.Authentication);
  v.boolean("Signing", r.Signing);
  v.boolean("Encipherment", r.Encipherment);
  v.boolean("Modifiable", r.Modifiable, Rule::Always);
  v.boolean("Private", r.Private);
  v.boolean("Token", r.Token);
  v.boolean("Pending", r.Pending);
  v.i64("Handle", r.Handle);
  v.u64("ObjectType", r.ObjectType, Rule::Always);
}

// Key material shared by private and public keys. Certificates and secret keys do not use it: a
// certificate lists its own Value, and the secret key list has no member for key bytes.
template <typename V, typename R>
void keyFields(V& v, R& r) {
  v.u64("KeyType", r.KeyType);
  v.str("PkixParameterSet", r.PkixParameterSet);
  v.str("PkixParameterSetName", r.PkixParameterSetName);
  v.i64("Bits", r.Bits);
  v.bytes("Modulus", r.Modulus);
  v.bytes("Exponent", r.Exponent);
  v.str("Curve", r.Curve);
  v.bytes("Params", r.Params);
  v.bytes("ECPoint", r.ECPoint);
  v.bytes("Value", r.Value);
}

template <typename V, typename R>
void fields(V& v, R& r, std::type_identity<HsmPrivateKeyObject>) {
  objectFields(v, r);
  keyFields(v, r);
  v.boolean("Sensitive", r.Sensitive);
  v.boolean("AlwaysSensitive", r.AlwaysSensitive);
  v.boolean("Decrypt", r.Decrypt);
  v.boolean("Sign", r.Sign);
  v.boolean("SignRecover", r.SignRecover);
  v.boolean("Unwrap", r.Unwrap);
  v.boolean("Extractable", r.Extractable);
  v.boolean("NeverExtractable", r.NeverExtractable);
}

template <typename V, typename R>
void fields(V& v, R& r, std::type_identity<HsmPublicKeyObject>) {
  objectFields(v, r);
  keyFields(v, r);
  v.boolean("Encrypt", r.Encrypt);
  v.boolean("Verify", r.Verify);
  v.boolean("VerifyRecover", r.VerifyRecover);
  v.boolean("Wrap", r.Wrap);
}

template <typename V, typename R>
void fields(V& v, R& r, std::type_identity<HsmCertificateObject>) {
  objectFields(v, r);
  v.boolean("Trusted", r.Trusted);
  v.boolean("CACert", r.CACert);
  v.str("TargetStore", r.TargetStore);
  v.bytes("Value", r.Value);
  v.bytes("CheckValue", r.CheckValue);
  v.str("StartDate", r.StartDate);
  v.str("EndDate", r.EndDate);
  v.bytes("Subject", r.Subject);
  v.bytes("Issuer", r.Issuer);
  // Root and Intermediates are certificates with the same field list, so they can nest further.
  // Each step inward raises the depth that decode checks.
  v.cert("Root", r.Root);
  v.list("Intermediates", r.Intermediates);
}

template <typename V, typename R>
void fields(V& v, R& r, std::type_identity<HsmSecretKeyObject>) {
  objectFields(v, r);
  v.boolean("Sensitive", r.Sensitive);
  v.boolean("AlwaysSensitive", r.AlwaysSensitive);
  v.boolean("Extractable", r.Extractable);
  v.boolean("NeverExtractable", r.NeverExtractable);
  v.boolean("Encrypt", r.Encrypt);
  v.boolean("Decrypt", r.Decrypt);
  v.boolean("Sign", r.Sign);
  v.boolean("Verify", r.Verify);
  v.boolean("Wrap", r.Wrap);
  v.boolean("Unwrap", r.Unwrap);
  v.boolean("WrapWithTrusted", r.WrapWithTrusted);
}

// Success is written even when false, so a failed answer states it openly. Error appears only when
// it has text.
template <typename V, typename R>
void status(V& v, R& r) {
  v.boolean("Success", r.Success, Rule::Always);
  v.str("Error", r.Error);
}

template <typename V, typename R>
void fields(V& v, R& r, std::type_identity<HsmObjectsResponse>) {
  status(v, r);
  v.boolean("Pending", r.Pending);
  v.list("Certificates", r.Certificates);
  v.list("PublicKeys", r.PublicKeys);
  v.list("PrivateKeys", r.PrivateKeys);
  v.list("SecretKeys", r.SecretKeys);
}

template <typename V, typename R>
void fields(V& v, R& r, std::type_identity<HsmChainRequest>) {
  descriptions(v, r);
  v.str("KeyId", r.KeyId, Rule::Always);
}

template <typename V, typename R>
void fields(V& v, R& r, std::type_identity<HsmChainResponse>) {
  status(v, r);
  v.list("Certificates", r.Certificates);
}

template <typename V, typename R>
void fields(V& v, R& r, std::type_identity<GpgPublicKeyRequest>) {
  descriptions(v, r);
  v.str("KeyId", r.KeyId, Rule::Always);
  v.str("KeyContext", r.KeyContext);
}

template <typename V, typename R>
void fields(V& v, R& r, std::type_identity<GpgPublicKeyResponse>) {
  status(v, r);
  v.str("Fingerprint", r.Fingerprint);
  v.str("Location", r.Location);
  v.bytes("PublicKey", r.PublicKey);
}

// Does not start with descriptions(), because the order here places the key fields between the two
// records. The private key goes through secret(), which wipes the temporary buffer when reading.
template <typename V, typename R>
void fields(V& v, R& r, std::type_identity<HsmStoreObjectRequest>) {
  v.object("ClientInfo", r.ClientInfo);
  v.str("ClientKeyIdentifier", r.ClientKeyIdentifier);
  v.str("KeyContext", r.KeyContext);
  v.str("KeyCreationTimestamp", r.KeyCreationTimestamp);
  v.str("KeyId", r.KeyId, Rule::Always);
  v.secret("PrivateKey", r.PrivateKey);
  v.str("PrivateKeyPassword", r.PrivateKeyPassword);
  v.object("ProcessInfo", r.ProcessInfo);
  v.bytes("PublicKey", r.PublicKey);
}

template <typename V, typename R>
void fields(V& v, R& r, std::type_identity<HsmStoreObjectResponse>) {
  status(v, r);
}

// One record serves several mechanisms, and members that stay zero or empty are dropped. A PSS
// parameter thus shrinks to ParameterType, HashAlg, MGF and SaltLen. A zero can't be sent
// explicitly: it looks the same as a member that was not set.
template <typename V, typename R>
void fields(V& v, R& r, std::type_identity<CryptokiParameter>) {
  v.str("ParameterType", r.ParameterType);
  v.u64("IVLength", r.IVLength);
  v.bytes("IV", r.IV);
  v.bytes("AAD", r.AAD);
  v.u64("HashAlg", r.HashAlg);
  v.u64("KDF", r.KDF);
  v.u64("MGF", r.MGF);
  v.u64("Source", r.Source);
  v.bytes("SourceData", r.SourceData);
  v.bytes("HmacKeyData", r.HmacKeyData);
  v.bytes("PrependData", r.PrependData);
  v.bytes("AppendData", r.AppendData);
  v.bytes("SharedData", r.SharedData);
  v.bytes("PublicData", r.PublicData);
  v.u64("SaltLen", r.SaltLen);
  v.u64("HedgeVariant", r.HedgeVariant);
  v.bytes("ContextData", r.ContextData);
  v.u64("Mechanism", r.Mechanism);
}

template <typename V, typename R>
void fields(V& v, R& r, std::type_identity<HsmCryptoRequest>) {
  descriptions(v, r);
  v.str("KeyId", r.KeyId, Rule::Always);
  v.str("KeyContext", r.KeyContext);
  v.u64("Mechanism", r.Mechanism);
  v.u64("ClientMechanism", r.ClientMechanism);
  // Parameter is missing unless it was set, while Data is always present and becomes null without
  // a value. A ClientMechanism of zero is left out, which is how a request avoids naming one.
  v.optional("Parameter", r.Parameter);
  v.bytesAlways("Data", r.Data);
  v.bytes("VerifyData", r.VerifyData);
}

template <typename V, typename R>
void fields(V& v, R& r, std::type_identity<HsmCryptoResponse>) {
  status(v, r);
  v.boolean("TryLater", r.TryLater);
  v.bytes("ResultData", r.ResultData);
}

template <typename T>
base::Json encode(const T& r) {
  Encoder e;
  fields(e, r, std::type_identity<T>{});
  return std::move(e.out);
}

template <typename T>
base::Status decode(const base::Json& v, T& out, int depth) {
  // Checked before a Decoder exists, because its member lookups expect an object.
  if (!v.is_object()) return base::Fail("json: cannot unmarshal " + base::JsonKindName(v) + " into an object record");
  // The outermost record has depth 0, and a depth equal to the limit is still accepted. The check
  // bounds the recursion, since certificates nested as Root could otherwise go as deep as the
  // input does.
  if (depth > kMaxCertificateNesting) return base::Fail(std::string("json: records nested too deeply"));
  Decoder d(v, depth);
  fields(d, out, std::type_identity<T>{});
  // On failure the target may already hold fields that were read, so a caller should discard it.
  if (d.err) return base::Fail(*d.err);
  return {};
}

template <typename T>
base::Status Decoder::nested(const base::Json& v, T& out) {
  return decode(v, out, depth_ + 1);
}

}  // namespace

// Decides whether the Encoder leaves ProcessInfo out. It must test the same members as the field
// list: a record with only an untested member set would be dropped from the request.
bool ProcessInfo::empty() const {
  return Executable.empty() && ExecutableSigner.empty() && ExecutableIssuer.empty() && ExecutableSize == 0 &&
         ExecutableHash.empty() && CommandLine.empty() && Username.empty() && Machine.empty();
}

HsmStoreObjectRequest::~HsmStoreObjectRequest() {
  // std::string does not clear its memory when it is destroyed, so the password is overwritten
  // here, before the member's own destructor releases the buffer.
  if (!PrivateKeyPassword.empty()) base::Cleanse(PrivateKeyPassword.data(), PrivateKeyPassword.size());
}

// Defines the two ordinary functions for one record type, with decoding starting at depth 0. A new
// record needs a field list above and a line below; encode and decode themselves are visible only
// inside this source file.
#define ZOLHSM_RECORD(T)                                                                    \
  base::Json ToJSON(const T& r) { return encode(r); }                                       \
  base::Status FromJSON(const base::Json& v, T& out) { return decode(v, out, 0); }

ZOLHSM_RECORD(ClientInfo)
ZOLHSM_RECORD(ProcessInfo)
ZOLHSM_RECORD(HsmServiceOptions)
ZOLHSM_RECORD(HsmObjectsRequest)
ZOLHSM_RECORD(HsmObjectsResponse)
ZOLHSM_RECORD(HsmPrivateKeyObject)
ZOLHSM_RECORD(HsmPublicKeyObject)
ZOLHSM_RECORD(HsmCertificateObject)
ZOLHSM_RECORD(HsmSecretKeyObject)
ZOLHSM_RECORD(HsmChainRequest)
ZOLHSM_RECORD(HsmChainResponse)
ZOLHSM_RECORD(GpgPublicKeyRequest)
ZOLHSM_RECORD(GpgPublicKeyResponse)
ZOLHSM_RECORD(HsmStoreObjectRequest)
ZOLHSM_RECORD(HsmStoreObjectResponse)
ZOLHSM_RECORD(CryptokiParameter)
ZOLHSM_RECORD(HsmCryptoRequest)
ZOLHSM_RECORD(HsmCryptoResponse)

#undef ZOLHSM_RECORD

}  // namespace tolvane::keyring::zolhsm
