// Shared between the files of the package; not for other packages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "crypto/der/der.h"
#include "crypto/ossl.h"
#include "xverify/xverify.h"

namespace tolvane::keyring::xverify {

// y^2 = x^3 + a*x + b over GF(p), base point (gx, gy) of order n. `group` is the
// same curve as OpenSSL's named group, used for the scalar multiplications.
struct wCurve {
  std::string name;
  std::string paramSet;
  crypto::BNPtr p, a, b, n, gx, gy;
  int byteLen = 0;
  std::string oid;
  crypto::ECGroupPtr group;
};

bool onCurve(const wCurve& c, const BIGNUM* x, const BIGNUM* y);
// The digest as an integer of at most the order's bit length (not reduced mod n).
crypto::BNPtr hashToInt(base::ByteSpan digest, const wCurve& c);
const wCurve* CurveByOIDText(std::string_view dotted);

// Content of `in` when it is, as a whole, one DER OCTET STRING.
std::optional<base::ByteSpan> unwrapOctetString(base::ByteSpan in);

// The name of a key's type in messages ("RSA", "ECPublicKey", "X25519").
std::string keyTypeString(const crypto::PublicKey& pub);

// A SubjectPublicKeyInfo taken apart; `params` points into the input.
struct SPKIParts {
  crypto::der::OID alg;
  std::optional<crypto::der::Element> params;
  base::Bytes key;  // the BIT STRING right-aligned into bytes
};
// Strict DER; the whole input is the one SEQUENCE. Errors are the reader's, unwrapped.
base::Result<SPKIParts> decodeSPKI(base::ByteSpan in);
// The key as OpenSSL reads it, for the kinds the system keeps in OpenSSL form.
std::optional<crypto::PublicKey> platformPublicKey(base::ByteSpan spki);
base::Result<crypto::PublicKey> publicKeyFromInfo(const crypto::der::OID& alg,
                                                  std::optional<crypto::der::Element> params,
                                                  base::Bytes key);

// ---- ML-DSA / SLH-DSA over crypto/pqc ----

struct MLDSAParams {
  std::string name;  // FIPS name, "ML-DSA-65"
  size_t publicKeySize;
  size_t signatureSize;
};
base::Result<MLDSAParams> mldsaParams(std::string_view name);
// The normalised instance name ("SLH-DSA-SHAKE-128s") of a loosely written one.
base::Result<std::string> slhdsaID(std::string_view name);

// A key of the named parameter set from its encoding; the facility's error as is.
base::Result<crypto::PublicKey> MLDSADecodePublic(std::string_view fipsName, base::ByteSpan b);
bool SLHDSAInstanceKnown(std::string_view instance);
base::Result<crypto::PublicKey> SLHDSADecodePublic(std::string_view instance, base::ByteSpan b);
base::Result<base::Bytes> SLHDSAEncodePublic(const crypto::PublicKey& pub);
// Pure-form verification with the empty context.
base::Status MLDSAVerifyPure(const crypto::PublicKey& pub, base::ByteSpan msg, base::ByteSpan sig);
base::Status SLHDSAVerifyPure(const crypto::PublicKey& pub, base::ByteSpan msg, base::ByteSpan sig);

}  // namespace tolvane::keyring::xverify
