// ML-DSA and SLH-DSA keys as crypto::PublicKey values over crypto/pqc.

#include "base/format.h"
#include "crypto/pqc/pqc.h"
#include "xverify/internal.h"

namespace tolvane::keyring::xverify {

namespace pqc = crypto::pqc;
using Kind = crypto::PublicKey::Kind;

// Resolves the name first, since the expected length depends on the set: ML-DSA-65 takes exactly
// 1952 bytes. The content of the key is not examined.
base::Result<crypto::PublicKey> MLDSADecodePublic(std::string_view fipsName, base::ByteSpan b) {
  auto p = pqc::MLDSAParamsFromName(fipsName);
  if (!p) return base::Errorf("ml-dsa: unknown parameter set %q", fipsName);
  if (b.size() != pqc::MLDSAPublicKeySize(*p)) {
    return base::Errorf("ml-dsa: %s public key must be %d bytes, not %d", pqc::Name(*p),
                        pqc::MLDSAPublicKeySize(*p), b.size());
  }
  // Stores the library's own spelling of the set rather than the caller's, so keys decoded under
  // different accepted names carry the same ParamSet.
  return crypto::PublicKey::FromRaw(Kind::MLDSA, std::string(pqc::Name(*p)),
                                    base::Bytes(b.begin(), b.end()));
}

// Lets a caller tell an unknown instance from bad key bytes before it has a key to decode.
bool SLHDSAInstanceKnown(std::string_view instance) {
  return pqc::SLHDSAParamsFromName(instance).has_value();
}

base::Result<crypto::PublicKey> SLHDSADecodePublic(std::string_view instance, base::ByteSpan b) {
  auto p = pqc::SLHDSAParamsFromName(instance);
  if (!p) return base::Errorf("slh-dsa: unknown parameter set %q", instance);
  if (b.size() != pqc::SLHDSAPublicKeySize(*p)) {
    return base::Errorf("slh-dsa: %s public key must be %d bytes, not %d", pqc::Name(*p),
                        pqc::SLHDSAPublicKeySize(*p), b.size());
  }
  return crypto::PublicKey::FromRaw(Kind::SLHDSA, std::string(pqc::Name(*p)),
                                    base::Bytes(b.begin(), b.end()));
}

base::Result<base::Bytes> SLHDSAEncodePublic(const crypto::PublicKey& pub) {
  // A key may carry a loose name. If slhdsaID cannot normalize it, the name is tried as it stands
  // before the set is reported as unknown.
  auto id = slhdsaID(pub.ParamSet());
  auto p = pqc::SLHDSAParamsFromName(id ? *id : pub.ParamSet());
  if (!p) return base::Errorf("slh-dsa: unknown parameter set %q", pub.ParamSet());
  // FromRaw accepts any length, so a key not made by SLHDSADecodePublic could otherwise be written
  // out at the wrong size.
  if (pub.Raw().size() != pqc::SLHDSAPublicKeySize(*p)) {
    return base::Errorf("slh-dsa: %s public key must be %d bytes, not %d", pqc::Name(*p),
                        pqc::SLHDSAPublicKeySize(*p), pub.Raw().size());
  }
  return pub.Raw();
}

base::Status MLDSAVerifyPure(const crypto::PublicKey& pub, base::ByteSpan msg, base::ByteSpan sig) {
  // A loosely named set ("ML-DSA65") is accepted as the remote keyring names them.
  auto params = mldsaParams(pub.ParamSet());
  if (!params) return base::Fail(params.error());
  auto p = pqc::MLDSAParamsFromName(params->name);
  if (!p) return base::Errorf("xverify: unrecognized ML-DSA parameter set %q", pub.ParamSet());
  // The empty braces are the context string: a signature made with a non-empty context fails here.
  // The library's status is returned unchanged.
  return pqc::MLDSAVerify(*p, pub.Raw(), msg, {}, sig);
}

base::Status SLHDSAVerifyPure(const crypto::PublicKey& pub, base::ByteSpan msg, base::ByteSpan sig) {
  auto id = slhdsaID(pub.ParamSet());
  if (!id) return base::Fail(id.error());
  auto p = pqc::SLHDSAParamsFromName(*id);
  // An unknown instance and a failed check share one message, so the library's own reason is not
  // passed on, unlike in the ML-DSA path.
  if (!p || !pqc::SLHDSAVerify(*p, pub.Raw(), msg, {}, sig)) {
    return base::Fail("xverify: SLH-DSA signature invalid");
  }
  return {};
}

}  // namespace tolvane::keyring::xverify
