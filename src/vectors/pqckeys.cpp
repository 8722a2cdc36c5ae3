// The post-quantum private keys of the vectors as PKCS#8, and SLH-DSA public
// keys and checks.

#include <array>
#include <utility>

#include "base/format.h"
#include "crypto/der/der.h"
#include "crypto/pqc/pqc.h"
#include "vectors/internal.h"
#include "xverify/xverify.h"

namespace tolvane::vectors {

namespace {

namespace der = crypto::der;

// NIST signature algorithms, 2.16.840.1.101.3.4.3.n.
constexpr std::array<std::pair<std::string_view, uint64_t>, 15> kPQCOIDs = {{
    {"ML-DSA-44", 17},
    {"ML-DSA-65", 18},
    {"ML-DSA-87", 19},
    {"SLH-DSA-SHA2-128s", 20},
    {"SLH-DSA-SHA2-128f", 21},
    {"SLH-DSA-SHA2-192s", 22},
    {"SLH-DSA-SHA2-192f", 23},
    {"SLH-DSA-SHA2-256s", 24},
    {"SLH-DSA-SHA2-256f", 25},
    {"SLH-DSA-SHAKE-128s", 26},
    {"SLH-DSA-SHAKE-128f", 27},
    {"SLH-DSA-SHAKE-192s", 28},
    {"SLH-DSA-SHAKE-192f", 29},
    {"SLH-DSA-SHAKE-256s", 30},
    {"SLH-DSA-SHAKE-256f", 31},
}};

// The match is exact and case-sensitive: "ML-DSA-65" gives 18, "ml-dsa-65" gives nothing. The
// callers turn that into their own error or an empty result.
std::optional<uint64_t> lastArc(std::string_view set) {
  for (const auto& [name, arc] : kPQCOIDs) {
    if (name == set) return arc;
  }
  return std::nullopt;
}

// OneAsymmetricKey: SEQUENCE { INTEGER 0, SEQUENCE { OID }, OCTET STRING key }.
base::Bytes oneAsymmetricKey(uint64_t arc, base::ByteSpan privateKey) {
  der::OID oid{2, 16, 840, 1, 101, 3, 4, 3, arc};
  // Version 0 comes first, and the algorithm SEQUENCE holds the OID alone, with no parameters
  // element after it.
  base::Bytes body = der::TLV(der::kInteger, der::IntegerContent(0));
  der::AppendTLV(body, der::kSequence, oid.DER());
  der::AppendTLV(body, der::kOctetString, privateKey);
  return der::TLV(der::kSequence, body);
}

}  // namespace

std::optional<std::string> pqcOID(std::string_view set) {
  auto arc = lastArc(set);
  if (!arc) return std::nullopt;
  return "2.16.840.1.101.3.4.3." + std::to_string(*arc);
}

// The table also holds the ML-DSA sets, so a hit in it is not enough; the prefix picks the family.
bool isSLHDSASet(std::string_view name) { return name.starts_with("SLH-DSA") && lastArc(name).has_value(); }

base::Result<base::Bytes> mldsaPKCS8(std::string_view set, base::ByteSpan raw) {
  auto arc = lastArc(set);
  // Both families share one table, so without the prefix test "SLH-DSA-SHA2-128s" would be wrapped
  // here as an ML-DSA key. The length of raw is not checked.
  if (!arc || !set.starts_with("ML-DSA")) return base::Errorf("unknown ML-DSA parameter set %q", set);
  // The expanded key inside its own OCTET STRING (the "expandedKey" choice).
  return oneAsymmetricKey(*arc, der::TLV(der::kOctetString, raw));
}

base::Result<base::Bytes> slhdsaPKCS8(std::string_view set, base::ByteSpan raw) {
  auto arc = lastArc(set);
  if (!arc || !set.starts_with("SLH-DSA")) return base::Errorf("unknown SLH-DSA parameter set %q", set);
  // The raw key sits directly in the outer OCTET STRING, without the second one that mldsaPKCS8
  // adds.
  return oneAsymmetricKey(*arc, raw);
}

base::Result<crypto::PublicKey> slhdsaPublicKey(std::string_view set, base::ByteSpan raw) {
  auto pub = keyring::xverify::SLHDSAPublicKeyFromBytes(set, raw);
  // The set name is judged before the conversion result, so a bad name is reported as such even if
  // the key bytes are wrong too.
  if (!crypto::pqc::SLHDSAParamsFromName(set)) {
    // If the conversion succeeded for a name that is not a known set, there is no error to wrap,
    // so a cause is made up here.
    base::Error cause = pub ? base::Error("not a FIPS 205 parameter set") : pub.error();
    return base::Errorf("unknown SLH-DSA parameter set %q: %w", set, cause);
  }
  if (!pub) return base::Fail(pub.error());
  if (pub->kind() != crypto::PublicKey::Kind::SLHDSA) return base::Errorf("unexpected key kind for SLH-DSA set %q", set);
  return *pub;
}

base::Status verifySLHDSA(const crypto::PublicKey& pub, base::ByteSpan msg, base::ByteSpan ctx, base::ByteSpan sig) {
  auto p = crypto::pqc::SLHDSAParamsFromName(pub.ParamSet());
  // A set name that does not resolve and a signature that does not match give the same message.
  if (!p || !crypto::pqc::SLHDSAVerify(*p, pub.Raw(), msg, ctx, sig)) {
    return base::Fail(std::string("slh-dsa signature failed verification"));
  }
  return {};
}

base::Status verifySLHDSAPreHash(const crypto::PublicKey& pub, crypto::Hash h, base::ByteSpan msg,
                                 base::ByteSpan ctx, base::ByteSpan sig) {
  auto p = crypto::pqc::SLHDSAParamsFromName(pub.ParamSet());
  if (!p) return base::Fail(std::string("slh-dsa prehash signature failed verification"));
  // The verifier takes the digest, not the message, so the message is hashed here; h is passed
  // along as well.
  auto digest = crypto::Digest(h, msg);
  if (!digest) return base::Errorf("slh-dsa prehash %v: %w", crypto::ToString(h), digest.error());
  auto st = crypto::pqc::SLHDSAVerifyPreHash(*p, pub.Raw(), h, *digest, ctx, sig);
  if (!st) {
    // Only ErrSignatureInvalid means that the signature was judged and refused. Other errors keep
    // their cause and the hash name, so a check that could not be carried out is not reported as a
    // bad signature.
    if (!st.error().Is(crypto::pqc::ErrSignatureInvalid)) {
      return base::Errorf("slh-dsa prehash %v: %w", crypto::ToString(h), st.error());
    }
    return base::Fail(std::string("slh-dsa prehash signature failed verification"));
  }
  return {};
}

}  // namespace tolvane::vectors
