// Signatures over keys and user IDs (self-signatures, certifications by other
// keys, bindings, revocations), the validity of a key that they decide, and a
// detached signature checked against a set of transferable public keys.

#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include "base/format.h"
#include "crypto/ossl.h"
#include "signing/openpgp/openpgp.h"
#include "signing/openpgp/packet.h"
#include "signing/signing.h"
#include "xverify/xverify.h"

namespace tolvane::signing::openpgp {

namespace {

using internal::putU16;
using internal::putU32;

// A bit of the KeyFlags octet: flags of 0x03 include it and so allow signing, 0x01 alone does not.
constexpr uint8_t kFlagSign = 0x02;

uint32_t be16(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }

// One MPI of a key body at `pos`, advancing it.
base::Result<base::ByteSpan> keyMPI(base::ByteSpan b, size_t& pos) {
  // pos must not exceed b.size(), or this subtraction wraps and the check passes.
  if (b.size() - pos < 2) return base::Errorf("openpgp: truncated MPI");
  // The two-octet prefix counts bits, not octets, so it is rounded up: 9 bits give (9 + 7) / 8 = 2
  // octets.
  size_t n = (be16(b.data() + pos) + 7) / 8;
  pos += 2;
  if (b.size() - pos < n) return base::Errorf("openpgp: truncated MPI");
  base::ByteSpan v = b.subspan(pos, n);
  pos += n;
  return v;
}

// Reads one length octet and that many octets of curve OID, returned as a view into b without the
// length. pos moves only on success.
base::Result<base::ByteSpan> keyOID(base::ByteSpan b, size_t& pos) {
  if (b.size() - pos < 1) return base::Errorf("openpgp: truncated curve OID");
  size_t n = b[pos];
  // Lengths 0 and 0xFF are reserved by the format.
  if (n == 0 || n == 0xFF || b.size() - pos - 1 < n) return base::Errorf("openpgp: bad curve OID");
  base::ByteSpan v = b.subspan(pos + 1, n);
  pos += 1 + n;
  return v;
}

base::Result<crypto::PublicKey> rsaKey(base::ByteSpan n, base::ByteSpan e) {
  crypto::BNPtr bn(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
  crypto::BNPtr be(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, void (*)(OSSL_PARAM_BLD*)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bn || !be || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1) {
    return base::Fail(crypto::OpenSSLError("openpgp: RSA key"));
  }
  // The builder only refers to bn and be until this call, so both must stay alive up to here.
  std::unique_ptr<OSSL_PARAM, void (*)(OSSL_PARAM*)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* k = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params.get()) != 1 || !k) {
    crypto::ClearOpenSSLErrors();
    return base::Errorf("openpgp: bad RSA key");
  }
  crypto::PKeyPtr owned(k);
  return crypto::PublicKey::FromEVP(owned.get());
}

base::Result<crypto::PublicKey> ed25519Key(base::ByteSpan raw) {
  if (raw.size() != 32) return base::Errorf("openpgp: bad Ed25519 key");
  crypto::PKeyPtr k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
  if (!k) {
    crypto::ClearOpenSSLErrors();
    return base::Errorf("openpgp: bad Ed25519 key");
  }
  return crypto::PublicKey::FromEVP(k.get());
}

// The parameter-set name of an ECDSA curve OID, as xverify names them.
const char* ecdsaCurve(base::ByteSpan oid) {
  struct Curve {
    base::Bytes oid;
    const char* param;
  };
  static const Curve curves[] = {
      {{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, "ECDSA P-256"},
      {{0x2B, 0x81, 0x04, 0x00, 0x22}, "ECDSA P-384"},
      {{0x2B, 0x81, 0x04, 0x00, 0x23}, "ECDSA P-521"},
      {{0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07}, "Brainpool P-256r1"},
      {{0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0B}, "Brainpool P-384r1"},
      {{0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0D}, "Brainpool P-512r1"},
  };
  for (const Curve& c : curves) {
    // Comparing with both end iterators makes the lengths count, so an OID that is only a prefix
    // of an entry does not match.
    if (std::equal(oid.begin(), oid.end(), c.oid.begin(), c.oid.end())) return c.param;
  }
  return nullptr;
}

const base::Bytes kEd25519OID = {0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01};

// What every signature over a key hashes first: 0x99, the body's length, the body.
void hashKey(crypto::Hasher& h, const PublicKeyPacket& k) {
  // The length is two octets, high octet first: a body of 51 octets is preceded by 99 00 33.
  base::Bytes pre = {0x99};
  putU16(pre, static_cast<uint32_t>(k.Body.size()));
  h.Update(pre);
  h.Update(k.Body);
}

bool isCertification(uint8_t t) { return t >= SigTypeCertGeneric && t <= SigTypeCertPositive; }

// A signature of `e`'s primary key over `e` itself, and what it says.
struct SelfSig {
  SignatureInfo info;
  base::Time created;
};

// A signature without a creation time counts as made at the Unix epoch, so it loses to one with a
// later date.
base::Time createdOf(const SignatureInfo& info) { return info.Created.value_or(base::FromUnix(0)); }

// Signatures that name the issuer `id`; those that name none are ignored, so
// a key's signatures are only ever checked against the key they name.
bool names(const SignatureInfo& info, uint64_t id) { return info.IssuerKeyID != 0 && info.IssuerKeyID == id; }

// The newest valid binding of `sub` to `e`'s primary key, when the subkey is
// not revoked.
struct Binding {
  SignatureInfo info;
  bool ok = false;
};

Binding subkeyBinding(const Entity& e, const PublicKeyPacket& sub) {
  Binding best;
  for (const base::Bytes& body : sub.Signatures) {
    auto info = ReadSignature(body);
    if (!info || !names(*info, e.PrimaryKey.KeyID)) continue;
    if (info->SigType == SigTypeSubkeyRevocation) {
      // One valid revocation ends the search with an empty result, whatever its date and whatever
      // bindings came before; one that does not verify is passed over.
      if (VerifyKeySignature(e.PrimaryKey, e.PrimaryKey, &sub, body)) return {};
      continue;
    }
    if (info->SigType != SigTypeSubkeyBinding) continue;
    // Dates are compared first to spare a signature check that could not change the result. On
    // equal dates the binding met first is kept.
    if (best.ok && createdOf(best.info) >= createdOf(*info)) continue;
    if (!VerifyKeySignature(e.PrimaryKey, e.PrimaryKey, &sub, body)) continue;
    best.info = std::move(*info);
    best.ok = true;
  }
  return best;
}

// A subkey signs for its primary key only when the binding allows signing
// and the subkey itself consented, by the back-signature the binding embeds.
base::Status signingSubkeyUsable(const Entity& e, const PublicKeyPacket& sub, base::Time at) {
  Binding b = subkeyBinding(e, sub);
  if (!b.ok) return base::Errorf("openpgp: subkey %016X has no valid binding", sub.KeyID);
  // Absent key flags are taken as no restriction; only flags that are present and lack the signing
  // bit refuse the subkey.
  if (b.info.KeyFlags && !(*b.info.KeyFlags & kFlagSign)) {
    return base::Errorf("openpgp: subkey %016X may not sign", sub.KeyID);
  }
  if (b.info.Embedded.empty()) return base::Errorf("openpgp: signing subkey %016X has no back-signature", sub.KeyID);
  auto back = ReadSignature(b.info.Embedded);
  // The back-signature covers the same two keys as the binding, but the subkey signs it. Without
  // it, a key owner could attach someone else's subkey and claim its signatures. The type is
  // tested here because VerifyKeySignature accepts other subkey types as well.
  if (!back || back->SigType != SigTypePrimaryKeyBinding ||
      !VerifyKeySignature(sub, e.PrimaryKey, &sub, b.info.Embedded)) {
    return base::Errorf("openpgp: signing subkey %016X has no valid back-signature", sub.KeyID);
  }
  // The lifetime runs from the subkey's creation, not the binding's, and 0 means no expiry.
  // Created at 1000 with a lifetime of 100, it may sign at 1099 but not at 1100.
  if (b.info.KeyExpiresAfter != 0 && at >= sub.Created + std::chrono::seconds(b.info.KeyExpiresAfter)) {
    return base::Errorf("openpgp: subkey %016X had expired", sub.KeyID);
  }
  return {};
}

}  // namespace

base::Result<crypto::PublicKey> PublicKeyOf(const PublicKeyPacket& key) {
  base::ByteSpan b = key.Body;
  if (b.size() < 6 || b[0] != 4) return base::Errorf("openpgp: not a version 4 key");
  // The fixed part is six octets: version, four of creation time, algorithm. The key material
  // follows.
  size_t pos = 6;
  switch (key.Algo) {
    case 1:
    case 3: {  // RSA (encrypt or sign), RSA sign-only
      auto n = keyMPI(b, pos);
      if (!n) return base::Fail(n.error());
      auto e = keyMPI(b, pos);
      if (!e) return base::Fail(e.error());
      return rsaKey(*n, *e);
    }
    case PubKeyAlgoECDSA: {
      auto oid = keyOID(b, pos);
      if (!oid) return base::Fail(oid.error());
      auto point = keyMPI(b, pos);
      if (!point) return base::Fail(point.error());
      const char* param = ecdsaCurve(*oid);
      if (!param) return base::ErrorfIs(signing::ErrUnsupportedInput, "openpgp: unsupported ECDSA curve");
      auto k = keyring::xverify::ECDSAPublicKey(param, *point);
      if (!k) return base::Errorf("openpgp: bad ECDSA key: %w", k.error());
      return k;
    }
    case PubKeyAlgoEdDSA: {
      auto oid = keyOID(b, pos);
      if (!oid) return base::Fail(oid.error());
      auto point = keyMPI(b, pos);
      if (!point) return base::Fail(point.error());
      if (!std::equal(oid->begin(), oid->end(), kEd25519OID.begin(), kEd25519OID.end())) {
        return base::ErrorfIs(signing::ErrUnsupportedInput, "openpgp: unsupported EdDSA curve");
      }
      // 0x40 marks the native point encoding.
      if (point->size() != 33 || (*point)[0] != 0x40) return base::Errorf("openpgp: bad Ed25519 key");
      return ed25519Key(point->subspan(1));
    }
    case internal::kPubKeyAlgoEd25519:
      // This algorithm stores the raw point with neither OID nor MPI length, so the rest of the
      // body must be exactly the key.
      if (b.size() - pos != 32) return base::Errorf("openpgp: bad Ed25519 key");
      return ed25519Key(b.subspan(pos));
    default:
      return base::ErrorfIs(signing::ErrUnsupportedInput, "openpgp: unsupported public key algorithm %d",
                            static_cast<int>(key.Algo));
  }
}

// Checks a signature by signer that ties uid to key. Only key is hashed, not signer; for a
// self-signature both are the same packet.
base::Status VerifyUserIDSignature(const PublicKeyPacket& signer, const PublicKeyPacket& key, std::string_view uid,
                                   base::ByteSpan sigBody) {
  auto info = ReadSignature(sigBody);
  if (!info) return base::Fail(info.error());
  if (!isCertification(info->SigType) && info->SigType != SigTypeCertRevocation) {
    return base::Errorf("openpgp: signature type %#x is not over a user ID", static_cast<int>(info->SigType));
  }
  auto pub = PublicKeyOf(signer);
  if (!pub) return base::Fail(pub.error());
  return internal::verifySignature(sigBody, *info, [&](crypto::Hasher& h) {
    hashKey(h, key);
    // The text is preceded by 0xB4 and a four-octet length: for the five octets of Alice, B4 00 00
    // 00 05.
    base::Bytes pre = {0xB4};
    putU32(pre, static_cast<uint32_t>(uid.size()));
    h.Update(pre);
    h.Update(base::AsBytes(uid));
  }, *pub);
}

// Checks a signature over a primary key alone, or over it and a subkey when subkey is not null.
// signer is separate because a back-signature is made by the subkey, though the keys are hashed in
// the same order.
base::Status VerifyKeySignature(const PublicKeyPacket& signer, const PublicKeyPacket& primary,
                                const PublicKeyPacket* subkey, base::ByteSpan sigBody) {
  auto info = ReadSignature(sigBody);
  if (!info) return base::Fail(info.error());
  const uint8_t t = info->SigType;
  // The type must agree with what is hashed: a subkey signature passed without its subkey would be
  // checked over the wrong octets.
  const bool fits = subkey ? (t == SigTypeSubkeyBinding || t == SigTypePrimaryKeyBinding || t == SigTypeSubkeyRevocation)
                           : (t == SigTypeDirectKey || t == SigTypeKeyRevocation);
  if (!fits) return base::Errorf("openpgp: signature type %#x does not fit these keys", static_cast<int>(t));
  auto pub = PublicKeyOf(signer);
  if (!pub) return base::Fail(pub.error());
  return internal::verifySignature(sigBody, *info, [&](crypto::Hasher& h) {
    hashKey(h, primary);
    if (subkey) hashKey(h, *subkey);
  }, *pub);
}

// Derives a key's state from its self-signatures alone. The newest valid direct-key signature or
// user ID certification supplies expiry and flags together, not a mix of several. With none valid,
// only a revocation can change the initial state.
KeyState KeyStateOf(const Entity& e) {
  KeyState st;
  const uint64_t self = e.PrimaryKey.KeyID;
  std::optional<SelfSig> newest;
  auto consider = [&](SignatureInfo info) {
    base::Time t = createdOf(info);
    // On a tie the later packet wins, as a key's newer signatures come after.
    if (!newest || t >= newest->created) newest = SelfSig{std::move(info), t};
  };
  for (const base::Bytes& body : e.PrimaryKey.Signatures) {
    auto info = ReadSignature(body);
    if (!info || !names(*info, self)) continue;
    if (info->SigType != SigTypeKeyRevocation && info->SigType != SigTypeDirectKey) continue;
    if (!VerifyKeySignature(e.PrimaryKey, e.PrimaryKey, nullptr, body)) continue;
    if (info->SigType == SigTypeKeyRevocation) {
      // A valid revocation is final: no dates are compared, so a newer self-signature does not
      // undo it.
      st.Revoked = true;
    } else {
      consider(std::move(*info));
    }
  }
  for (const UserID& u : e.Identities) {
    for (const base::Bytes& body : u.Signatures) {
      auto info = ReadSignature(body);
      if (!info || !names(*info, self) || !isCertification(info->SigType)) continue;
      // Skips the costly verification for a signature that is strictly older. One of equal date
      // must go on, since consider lets it replace the current one.
      if (newest && createdOf(*info) < newest->created) continue;
      if (!VerifyUserIDSignature(e.PrimaryKey, e.PrimaryKey, u.Text, body)) continue;
      consider(std::move(*info));
    }
  }
  if (newest) {
    if (newest->info.KeyExpiresAfter != 0) {
      // The lifetime counts from the key's creation, however recent the self-signature that states
      // it.
      st.Expires = e.PrimaryKey.Created + std::chrono::seconds(newest->info.KeyExpiresAfter);
    }
    st.KeyFlags = newest->info.KeyFlags;
  }
  return st;
}

// True when at least one user ID of key carries a standing certification by issuer. Each user ID
// is judged by itself, so a revocation on one leaves the others untouched.
bool Certifies(const Entity& issuer, const Entity& key, base::Time now) {
  if (!KeyStateOf(issuer).ValidAt(now) || !KeyStateOf(key).ValidAt(now)) return false;
  const uint64_t by = issuer.PrimaryKey.KeyID;
  const uint64_t self = key.PrimaryKey.KeyID;
  for (const UserID& u : key.Identities) {
    std::optional<base::Time> certified, revoked, selfRevoked;
    for (const base::Bytes& body : u.Signatures) {
      auto info = ReadSignature(body);
      if (!info) continue;
      const bool byIssuer = names(*info, by);
      const bool bySelf = names(*info, self);
      if (!byIssuer && !bySelf) continue;
      const base::Time t = createdOf(*info);
      if (info->SigType == SigTypeCertRevocation) {
        // A revocation made by the key itself withdraws the user ID.
        if (bySelf && VerifyUserIDSignature(key.PrimaryKey, key.PrimaryKey, u.Text, body)) {
          if (!selfRevoked || t > *selfRevoked) selfRevoked = t;
        }
        if (byIssuer && VerifyUserIDSignature(issuer.PrimaryKey, key.PrimaryKey, u.Text, body)) {
          if (!revoked || t > *revoked) revoked = t;
        }
        continue;
      }
      if (!byIssuer || !isCertification(info->SigType)) continue;
      // An expired certification is ignored as if absent, so an older one that has not expired can
      // still count.
      if (auto exp = internal::signatureExpiry(*info); exp && now >= *exp) continue;
      if (certified && t <= *certified) continue;
      if (VerifyUserIDSignature(issuer.PrimaryKey, key.PrimaryKey, u.Text, body)) certified = t;
    }
    // Unlike the issuer's revocation, this one is not weighed against dates: a later certification
    // does not bring the user ID back.
    if (selfRevoked) continue;
    // A revocation withdraws the certifications made up to its own time; a
    // certification made after it stands.
    if (certified && (!revoked || *revoked < *certified)) return true;
  }
  return false;
}

// Checks the signature's type and expiry, then tries the candidates in order, a primary key before
// its subkeys. The first that passes is returned with its entity's index in keys.
base::Result<DetachedSigner> VerifyDetachedWithKeys(base::ByteSpan data, base::ByteSpan sigPacket,
                                                    const std::vector<Entity>& keys) {
  auto body = internal::firstSignatureBody(sigPacket);
  if (!body) return base::Fail(body.error());
  auto info = ReadSignature(*body);
  if (!info) return base::Fail(info.error());
  if (info->SigType != SigTypeBinary && info->SigType != SigTypeText) {
    return base::Errorf("openpgp: signature type %#x is not a document signature", static_cast<int>(info->SigType));
  }
  if (auto expires = internal::signatureExpiry(*info); expires && base::Now() >= *expires) {
    return base::Errorf("openpgp: signature expired at %s", base::FormatRFC3339(*expires));
  }
  // Key expiry is judged at the time the signature states, so one made before the key expired
  // still verifies afterwards. Revocation is not tied to this time and refuses the key outright.
  const base::Time at = createdOf(*info);
  const uint64_t issuer = info->IssuerKeyID;
  auto feed = [&](crypto::Hasher& h) { internal::hashDocument(h, *info, data); };
  auto tryKey = [&](const PublicKeyPacket& k) -> base::Status {
    auto pub = PublicKeyOf(k);
    if (!pub) return base::Fail(pub.error());
    return internal::verifySignature(*body, *info, feed, *pub);
  };

  // Keeps the latest candidate's reason, so that a revoked or expired key is reported as such
  // instead of as not found.
  std::optional<base::Error> last;
  for (size_t i = 0; i < keys.size(); ++i) {
    const Entity& e = keys[i];
    // Filled on first need and shared by the primary key and its subkeys, because KeyStateOf has
    // signatures to verify.
    std::optional<KeyState> state;
    auto primaryValid = [&]() -> base::Status {
      if (!state) state = KeyStateOf(e);
      if (state->Revoked) return base::Errorf("openpgp: key %016X is revoked", e.PrimaryKey.KeyID);
      if (!state->ValidAt(at)) return base::Errorf("openpgp: key %016X had expired", e.PrimaryKey.KeyID);
      return {};
    };
    // An issuer of 0 means the signature names none, so every key becomes a candidate.
    if (issuer == 0 || issuer == e.PrimaryKey.KeyID) {
      base::Status st = primaryValid();
      // state is set here because primaryValid has just run. The flags limit only the primary key
      // itself; one that may not sign can still have a signing subkey.
      if (st && state->KeyFlags && !(*state->KeyFlags & kFlagSign)) {
        st = base::Errorf("openpgp: key %016X may not sign", e.PrimaryKey.KeyID);
      }
      if (st) st = tryKey(e.PrimaryKey);
      if (st) return DetachedSigner{i, e.PrimaryKey.KeyID};
      last = st.error();
    }
    for (const PublicKeyPacket& sub : e.Subkeys) {
      if (issuer != 0 && issuer != sub.KeyID) continue;
      base::Status st = primaryValid();
      if (st) st = signingSubkeyUsable(e, sub, at);
      if (st) st = tryKey(sub);
      if (st) return DetachedSigner{i, sub.KeyID};
      last = st.error();
    }
  }
  if (last) return base::Fail(*last);
  return base::Errorf("openpgp: no key %016X among %d", issuer, keys.size());
}

}  // namespace tolvane::signing::openpgp
