// How a keyring key looks on the card: libgcrypt keygrips, canonical
// S-expressions, OpenPGP fingerprints, key attributes and the signature and
// digest forms gpg-agent exchanges with a card. Internal to the package.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/hash.h"
#include "crypto/pubkey.h"
#include "keyring/keyring.h"

namespace tolvane::drivers::gpg {

// ---- Canonical S-expressions ----

// "<len>:<bytes>".
base::Bytes sexpBytes(base::ByteSpan b);
base::Bytes sexpBytes(std::string_view s);
// "(" the atom of `name`, the children as they are, ")".
base::Bytes sexp(std::string_view name, const std::vector<base::Bytes>& children);

// ---- Key kinds the card can describe ----

// An ECDSA key on P-256, P-384 or P-521: its OpenSSL curve identifier, the
// libgcrypt name ("nistp256") and the uncompressed public point.
struct NistECKey {
  int Nid = 0;
  std::string Curve;
  base::Bytes Point;
};
std::optional<NistECKey> nistECKey(const crypto::PublicKey& pub);
// "nistp256", "nistp384", "nistp521", or "" for another OpenSSL curve identifier.
std::string ecCurveName(int nid);

// RSA, ECDSA on the three NIST curves and Ed25519: the kinds with a keygrip,
// an S-expression and an OpenPGP form. Other keys stay off the card's slots.
bool cardDescribable(const crypto::PublicKey& pub);

// ---- Keygrips (SHA-1, 40 upper-case hexadecimal digits) ----

std::string ecKeygrip(int nid, base::ByteSpan point);
std::string ed25519KeygripWith(base::ByteSpan pub, base::ByteSpan a, base::ByteSpan b);
// A = p - 1, B = d.
std::string ed25519Keygrip(base::ByteSpan pub);
// A = 1, B = p - d: what libgcrypt computes for a key with (flags eddsa).
std::string ed25519KeygripLibgcrypt18(base::ByteSpan pub);

// The key's keygrip, "" for a kind without one.
std::string keygrip(const keyring::CryptokiObject& o);
// Every keygrip that names the key: two for Ed25519 (keygrip first), else one or none.
std::vector<std::string> keygrips(const keyring::CryptokiObject& o);
bool hasKeygrip(const keyring::CryptokiObject& o, std::string_view grip);

// ---- Public keys ----

// (public-key (rsa (n N) (e E))), (public-key (ecc (curve NAME) (q POINT))) or
// (public-key (ecc (curve Ed25519) (flags eddsa) (q 0x40||A))).
base::Result<base::Bytes> publicKeyToSExp(const crypto::PublicKey& pub, std::string_view paramSet);

// The recorded fingerprint, else the version 4 fingerprint at KeyEpoch, else
// the object's own fingerprint (upper case, at most 40 characters).
std::string openpgpFingerprint(const keyring::CryptokiObject& o, std::string_view recorded);

// The text after "S KEY-ATTR <slot> " for a key: "1 rsa2048", "19 nistp256",
// "22 ed25519".
std::string keyAttrValue(const keyring::CryptokiObject& o);

// ---- Signatures and digests ----

// 66 for P-521, 48 for P-384, else 32 (case ignored).
size_t ecCoordSize(std::string_view paramSet);
// r||s, each right-aligned to the coordinate size; nothing when `der` is not a
// SEQUENCE of two INTEGERs that fit.
std::optional<base::Bytes> derToRawECDSA(base::ByteSpan der, std::string_view paramSet);
// The digest and its hash when `data` is exactly a DigestInfo of SHA-256,
// SHA-384, SHA-512 or SHA-1.
std::optional<std::pair<crypto::Hash, base::Bytes>> stripDigestInfo(base::ByteSpan data);
// The hash of a PKSIGN --hash name: sha1, sha224, sha384, sha512, else SHA-256.
crypto::Hash hashFromName(std::string_view name);

}  // namespace tolvane::drivers::gpg
