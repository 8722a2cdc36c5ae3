// Writing key files: PKCS#8 encodings, PEM blocks, and whole files through
// base::WriteFileAtomic, mode 0600, so a failed write never destroys the file
// that was there.
#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "crypto/der/der.h"
#include "keyring/file/keyfiles.h"

namespace tolvane::keyring::file {

namespace der = crypto::der;
namespace pqc = crypto::pqc;

namespace {

// Takes over a plain buffer that holds key material. The wipe must come before clear(), which sets
// the size to 0 and would leave Cleanse nothing to overwrite.
base::SecretBytes secretOf(base::Bytes&& b) {
  base::SecretBytes s(b);
  base::Cleanse(b.data(), b.size());
  b.clear();
  return s;
}

// Picks the algorithm identifier for the parameter set. It is the only place in the PKCS#8 output
// that names the set.
const der::OID& mldsaOID(pqc::MLDSAParams p) {
  switch (p) {
    case pqc::MLDSAParams::MLDSA44: return der::oid::MLDSA44;
    case pqc::MLDSAParams::MLDSA65: return der::oid::MLDSA65;
    case pqc::MLDSAParams::MLDSA87: return der::oid::MLDSA87;
  }
  return der::oid::MLDSA44;
}

// The same lookup for the twelve SLH-DSA sets. Since the key bytes are stored raw, the OID is what
// tells a reader how to interpret them.
const der::OID& slhdsaOID(pqc::SLHDSAParams p) {
  using P = pqc::SLHDSAParams;
  namespace o = der::oid;
  switch (p) {
    case P::SHA2_128s: return o::SLHDSA_SHA2_128s;
    case P::SHA2_128f: return o::SLHDSA_SHA2_128f;
    case P::SHA2_192s: return o::SLHDSA_SHA2_192s;
    case P::SHA2_192f: return o::SLHDSA_SHA2_192f;
    case P::SHA2_256s: return o::SLHDSA_SHA2_256s;
    case P::SHA2_256f: return o::SLHDSA_SHA2_256f;
    case P::SHAKE_128s: return o::SLHDSA_SHAKE_128s;
    case P::SHAKE_128f: return o::SLHDSA_SHAKE_128f;
    case P::SHAKE_192s: return o::SLHDSA_SHAKE_192s;
    case P::SHAKE_192f: return o::SLHDSA_SHAKE_192f;
    case P::SHAKE_256s: return o::SLHDSA_SHAKE_256s;
    case P::SHAKE_256f: return o::SLHDSA_SHAKE_256f;
  }
  return o::SLHDSA_SHA2_128s;
}

}  // namespace

// ML-DSA and SLH-DSA keys are encoded by hand from their raw bytes, and other kinds by OpenSSL
// from `evp`. The kind is tested first, so the hand-built path never needs `evp` to be set.
base::Result<base::SecretBytes> marshalPKCS8(const PrivateKey& key) {
  if (key.kind == PrivateKey::Kind::MLDSA || key.kind == PrivateKey::Kind::SLHDSA) {
    // ML-DSA: the seed-only form [0] xi when the seed is known, else the expanded key.
    der::Builder inner;
    // The inner tag tells a reader which form follows. A 32-byte seed becomes 80 20 and the seed,
    // 34 bytes. SLH-DSA bytes get no inner tag, because the outer OCTET STRING already wraps them.
    if (key.kind == PrivateKey::Kind::MLDSA && !key.seed.empty()) {
      inner.ImplicitPrimitive(0, key.seed);
    } else if (key.kind == PrivateKey::Kind::MLDSA) {
      inner.OctetString(key.priv);
    } else {
      inner.Raw(key.priv);
    }
    const der::OID& oid = key.kind == PrivateKey::Kind::MLDSA ? mldsaOID(key.ml) : slhdsaOID(key.slh);
    der::Builder b;
    // Version 0, then an algorithm SEQUENCE that holds the OID alone without parameters, then the
    // inner encoding as an OCTET STRING.
    b.Sequence([&](der::Builder& s) {
      s.Integer(0);
      s.Sequence([&](der::Builder& a) { a.OIDValue(oid); });
      s.OctetString(inner.bytes());
    });
    // Finishing the inner builder hands over its buffer so that it can be wiped. This has to
    // follow the Sequence call above, which still reads it.
    auto innerBytes = std::move(inner).Finish();
    if (innerBytes) base::Cleanse(innerBytes->data(), innerBytes->size());
    auto out = std::move(b).Finish();
    if (!out) return base::Fail(out.error());
    return secretOf(std::move(*out));
  }
  if (!key.evp) return base::Errorf("no key");
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, crypto::Deleter<PKCS8_PRIV_KEY_INFO_free>> p8(EVP_PKEY2PKCS8(key.evp.get()));
  if (!p8) return base::Fail(crypto::OpenSSLError("encode PKCS#8"));
  // With a null pointer i2d allocates the buffer itself. It holds the private key, so it is copied
  // out and then released with the call that clears it first.
  unsigned char* out = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &out);
  if (n <= 0) return base::Fail(crypto::OpenSSLError("encode PKCS#8"));
  base::SecretBytes s(base::ByteSpan(out, static_cast<size_t>(n)));
  OPENSSL_clear_free(out, static_cast<size_t>(n));
  return s;
}

base::SecretBytes pemBlock(std::string_view type, base::ByteSpan data) {
  std::string b64 = base::Base64Encode(data);
  // The fixed text takes 32 characters and a short last line one more newline, within the 40. For
  // "PRIVATE KEY" and 48 data bytes, 127 is reserved and 119 used.
  std::string text;
  // One allocation, so no partial copy of the key is left in freed memory.
  text.reserve(b64.size() + b64.size() / 64 + 2 * type.size() + 40);
  text += base::Sprintf("-----BEGIN %s-----\n", type);
  for (size_t off = 0; off < b64.size(); off += 64) {
    // append stops at the end of the string, so 100 base64 characters give lines of 64 and 36.
    // Empty data gives no line at all.
    text.append(b64, off, 64);
    text += '\n';
  }
  text += base::Sprintf("-----END %s-----\n", type);
  base::SecretBytes out(text);
  base::Cleanse(b64.data(), b64.size());
  base::Cleanse(text.data(), text.size());
  return out;
}

// The check up front refuses early, but a file can still appear before the write. NoReplace covers
// that gap, and the caller gets the same message in both cases.
base::Status writeKeyFile(const std::string& path, base::ByteSpan data, bool replace) {
  if (!replace && base::PathExists(path)) {
    return base::Errorf("key file %q already exists: %w", path, base::ErrExist);
  }
  base::AtomicOptions opts;
  opts.Mode = 0600;
  opts.NoReplace = !replace;  // never replaces a file that appeared meanwhile
  auto st = base::WriteFileAtomic(path, data, opts);
  if (!st && !replace && st.error().Is(base::ErrExist)) {
    return base::Errorf("key file %q already exists: %w", path, base::ErrExist);
  }
  return st;
}

// Keys with a PEM type of their own are sorted out first; the rest become PKCS#8. The curve test
// runs only for ECDSA keys.
base::Status writePKCS8PEM(const std::string& path, const PrivateKey& key, bool replace) {
  base::SecretBytes pem;
  if (key.kind == PrivateKey::Kind::SLHDSA) {
    auto b = marshalSLHDSAPEM(key);
    if (!b) return base::Errorf("slhdsa marshal: %w", b.error());
    pem = pemBlock("SLH-DSA PRIVATE KEY", *b);
  } else if (key.kind == PrivateKey::Kind::ECDSA && isNonStdECKey(extractPublicKey(key))) {
    auto b = marshalNonStdECPEM(key);
    if (!b) return base::Errorf("ec marshal: %w", b.error());
    pem = pemBlock("TOLVANE EC PRIVATE KEY", *b);
  } else {
    auto b = marshalPKCS8(key);
    if (!b) return base::Errorf("pkcs8 marshal: %w", b.error());
    pem = pemBlock("PRIVATE KEY", *b);
  }
  return writeKeyFile(path, pem, replace);
}

// Returns the path that was really written, which may differ from `path`: a key that cannot get a
// self-signed certificate is saved as PEM, where `password` is not used. Later failures are
// returned as errors without this fallback.
base::Result<std::string> writePKCS12(const std::string& path, const PrivateKey& key, const std::string& password,
                                      bool replace) {
  // "a.p12" becomes "a.pem", while a path with any other ending keeps it, so "a.pfx" becomes
  // "a.pfx.pem".
  std::string pemPath = path.ends_with(".p12") ? path.substr(0, path.size() - 4) + ".pem" : path + ".pem";
  auto cert = selfSignedCert(key);
  if (!cert) {
    if (auto st = writePKCS8PEM(pemPath, key, replace); !st) return base::Fail(st.error());
    return pemPath;
  }
  auto pkcs8 = marshalPKCS8(key);
  if (!pkcs8) return base::Errorf("pkcs12 encode: %w", pkcs8.error());
  auto p12 = encodePKCS12(*pkcs8, certDER(cert->get()), {}, password);
  if (!p12) return base::Errorf("pkcs12 encode: %w", p12.error());
  if (auto st = writeKeyFile(path, *p12, replace); !st) return base::Fail(st.error());
  return path;
}

}  // namespace tolvane::keyring::file
