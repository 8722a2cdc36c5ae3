// What the file keyring does with its keys: generate, import, delete, sign,
// verify, decrypt, derive, and hand out certificates and OpenPGP keys.
#include <openssl/core_names.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/file.h"
#include "base/format.h"
#include "keyring/file/file.h"
#include "keyring/file/keyfiles.h"
#include "signing/openpgp/openpgp.h"
#include "trace/trace.h"
#include "xverify/xverify.h"

namespace tolvane::keyring::file {

namespace pqc = crypto::pqc;

namespace {

// Puts the provider name "file" and the operation around a cause. The Failure it returns fits
// methods that return a Status as well as those that return a Result.
base::Failure providerErr(std::string_view op, base::Error cause) {
  return base::Fail(NewProviderError("file", std::string(op), std::move(cause)));
}

// Decides the padding alone. The hash comes from the options' HashFunc, even when the mechanism
// names one.
bool isPSS(Mechanism m) {
  return m == CKM_RSA_PKCS_PSS || m == CKM_SHA1_RSA_PKCS_PSS || m == CKM_SHA224_RSA_PKCS_PSS ||
         m == CKM_SHA256_RSA_PKCS_PSS || m == CKM_SHA384_RSA_PKCS_PSS || m == CKM_SHA512_RSA_PKCS_PSS;
}

// A slash in a label would make the joined path point into another folder. Different labels can
// end up as one name: "a b" and "a_b" both give "a_b", and the second write then meets an existing
// file, which the callers do not replace.
std::string sanitizeFilename(std::string_view label) {
  std::string out(label);
  for (char& c : out) {
    if (c == '/' || c == '\\' || c == ' ' || c == '\t') c = '_';
  }
  return out;
}

// Keeps the dot and looks at the last path component alone: "dir.d/key.tar.pem" gives ".pem",
// "dir.d/key" gives "".
std::string extOfName(std::string_view path) {
  std::string name = base::BaseName(path);
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot);
}

// One signature through a context made ready for `key`. The key's size
// bounds its signatures: no call to ask for the length first.
base::Result<base::Bytes> signReady(EVP_PKEY_CTX* ctx, EVP_PKEY* key, base::ByteSpan data) {
  const int most = EVP_PKEY_get_size(key);
  if (most <= 0) return base::Fail(crypto::OpenSSLError("sign"));
  // len goes in as the room in the buffer and comes out as the bytes written, which for ECDSA
  // varies from one signature to the next; hence the resize at the end.
  size_t len = static_cast<size_t>(most);
  base::Bytes sig(len);
  if (EVP_PKEY_sign(ctx, sig.data(), &len, data.data(), data.size()) != 1) {
    return base::Fail(crypto::OpenSSLError("sign"));
  }
  sig.resize(len);
  return sig;
}

// Signs data as it stands, without hashing it. setup may be empty; otherwise it must return 1 to
// go on.
base::Result<base::Bytes> evpSign(EVP_PKEY* key, base::ByteSpan data, const std::function<int(EVP_PKEY_CTX*)>& setup) {
  crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return base::Fail(crypto::OpenSSLError("sign"));
  // Runs after sign_init because padding and digest are settings of the started operation, and
  // OpenSSL refuses them before it.
  if (setup && setup(ctx.get()) != 1) return base::Fail(crypto::OpenSSLError("sign"));
  return signReady(ctx.get(), key, data);
}

// At most this many ECDSA contexts kept a key: one for each thread that signs
// with it at once, as far as that goes.
constexpr size_t kKeptSignContexts = 16;

// evpSign for ECDSA through a context kept by the key: a context made ready
// signs again with no further set-up.
base::Result<base::Bytes> ecdsaSign(const PrivateKey& key, base::ByteSpan data) {
  crypto::PKeyCtxPtr ctx;
  {
    // The lock covers just the taking of a context. While one is out of the list it belongs to
    // this call alone, so several threads can sign with the same key at once.
    std::lock_guard lk(key.signMu);
    if (!key.signCtxs.empty()) {
      ctx = std::move(key.signCtxs.back());
      key.signCtxs.pop_back();
    }
  }
  // Each kept context is in use, or this is the first signature: make one, outside the lock.
  if (!ctx) {
    ctx.reset(EVP_PKEY_CTX_new(key.evp.get(), nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return base::Fail(crypto::OpenSSLError("sign"));
  }
  auto sig = signReady(ctx.get(), key.evp.get(), data);
  // A context that failed is not kept.
  if (!sig) return sig;
  std::lock_guard lk(key.signMu);
  // With 16 contexts already kept, this one is not stored and is freed on return, after lk has let
  // go of the mutex, since locals are destroyed in reverse order.
  if (key.signCtxs.size() < kKeptSignContexts) key.signCtxs.push_back(std::move(ctx));
  return sig;
}

// The digest's length must match its hash; OpenSSL would otherwise sign a
// truncated or padded value under the wrong DigestInfo.
base::Status checkDigest(crypto::Hash h, base::ByteSpan data) {
  // With no hash named there is no length to hold the data to; it is signed as given.
  if (h == crypto::Hash::None) return {};
  // SHA-256 takes exactly 32 bytes, so a 20-byte SHA-1 digest passed under that name is refused.
  if (data.size() != crypto::HashSize(h)) {
    return base::Errorf("digest of %d bytes does not match %s", data.size(), crypto::ToString(h));
  }
  return {};
}

}  // namespace

// The signature of one key kind, as Sign returns it. A null result with an
// unsupported-kind error means the key cannot sign.
base::Result<base::Bytes> signWith(const PrivateKey& key, base::ByteSpan data, const SignOpts& opts) {
  switch (key.kind) {
    case PrivateKey::Kind::RSA: {
      if (auto st = checkDigest(opts.HashFunc, data); !st) return base::Fail(st.error());
      if (isPSS(opts.Mechanism)) {
        // PSS hashes inside its encoding and its mask, so it cannot work on unnamed data as the
        // older padding below can.
        if (opts.HashFunc == crypto::Hash::None) return base::Errorf("rsa-pss: a hash function is required");
        const EVP_MD* md = crypto::HashMD(opts.HashFunc);
        // Unless the caller sets a length, the salt fills the space the encoding leaves.
        int salt = RSA_PSS_SALTLEN_MAX;
        if (opts.SaltLength) {
          // Bounded by the room the encoding has: a number past INT_MAX would
          // otherwise reach OpenSSL as one of its negative special lengths.
          int room = EVP_PKEY_get_size(key.evp.get()) - static_cast<int>(crypto::HashSize(opts.HashFunc)) - 2;
          // A 2048-bit key with SHA-256 has 256 - 32 - 2 = 222 bytes of room, so 222 passes and
          // 223 is refused. A key too small for its hash makes room negative; without the max it
          // would turn into a huge unsigned bound and let nearly each length through.
          if (*opts.SaltLength > static_cast<uint32_t>(std::max(room, 0))) {
            return base::Errorf("rsa-pss: a salt of %d bytes does not fit this key", uint64_t{*opts.SaltLength});
          }
          salt = static_cast<int>(*opts.SaltLength);
        }
        return evpSign(key.evp.get(), data, [md, salt](EVP_PKEY_CTX* c) {
          // The padding has to be set first, since OpenSSL accepts a salt length under PSS padding
          // only. The one md serves the message and the mask, and Verify sets up the same pair.
          return EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PSS_PADDING) == 1 &&
                         EVP_PKEY_CTX_set_signature_md(c, md) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(c, md) == 1 &&
                         EVP_PKEY_CTX_set_rsa_pss_saltlen(c, salt) == 1
                     ? 1
                     : 0;
        });
      }
      // With a hash, OpenSSL puts the DigestInfo prefix before the digest. With a null md it pads
      // the data as given, so a caller passing None has to supply any prefix itself.
      const EVP_MD* md = opts.HashFunc == crypto::Hash::None ? nullptr : crypto::HashMD(opts.HashFunc);
      return evpSign(key.evp.get(), data, [md](EVP_PKEY_CTX* c) {
        if (EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) != 1) return 0;
        return md ? EVP_PKEY_CTX_set_signature_md(c, md) : 1;
      });
    }
    // The options are not consulted: ECDSA signs the given digest, and neither hash nor mechanism
    // appears in the signature.
    case PrivateKey::Kind::ECDSA: return ecdsaSign(key, data);
    case PrivateKey::Kind::Ed25519: {
      crypto::MDCtxPtr ctx(EVP_MD_CTX_new());
      // An Ed25519 signature is 64 bytes for each key, so no length is asked for. The data is the
      // message itself, not a digest.
      size_t len = 64;
      base::Bytes sig(len);
      if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.evp.get()) != 1 ||
          EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1) {
        return base::Fail(crypto::OpenSSLError("sign"));
      }
      sig.resize(len);
      return sig;
    }
    case PrivateKey::Kind::MLDSA: return pqc::MLDSASign(key.ml, key.priv, data, opts.Context);
    case PrivateKey::Kind::SLHDSA: return pqc::SLHDSASign(key.slh, key.priv, data, opts.Context);
    case PrivateKey::Kind::Other: break;
  }
  return providerErr("sign", base::Errorf("%w: %s keys cannot sign", ErrUnsupported, keyKindName(key)));
}

namespace {

// A keyring key as the signing-key interface of the OpenPGP encoders.
class keySigner : public crypto::DigestSigner {
 public:
  // Shares the key, so the signer may outlive the keyring's entry for it.
  keySigner(std::shared_ptr<const PrivateKey> key, crypto::PublicKey pub) : key_(std::move(key)), pub_(std::move(pub)) {}
  crypto::PublicKey Public() const override { return pub_; }
  // Fixes the mechanism to CKM_RSA_PKCS because OpenPGP defines RSA signatures with PKCS#1 v1.5
  // padding. The other kinds do not read the mechanism in signWith, so it does them no harm.
  base::Result<base::Bytes> Sign(base::ByteSpan digest, crypto::Hash hash) override {
    SignOpts o;
    o.Mechanism = CKM_RSA_PKCS;
    o.HashFunc = hash;
    return signWith(*key_, digest, o);
  }

 private:
  std::shared_ptr<const PrivateKey> key_;
  crypto::PublicKey pub_;
};

// The counterpart of evpSign: data is again the digest, and setup must choose the same padding and
// hash as the signing side did.
base::Status evpVerify(EVP_PKEY* key, base::ByteSpan data, base::ByteSpan sig,
                       const std::function<int(EVP_PKEY_CTX*)>& setup) {
  crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return base::Fail(crypto::OpenSSLError("verify"));
  if (setup && setup(ctx.get()) != 1) return base::Fail(crypto::OpenSSLError("verify"));
  int r = EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), data.data(), data.size());
  // OpenSSL returns 0 for a mismatch and a negative value for, say, a malformed DER signature.
  // Both mean "does not verify" here, so the queued details are dropped before they can show up in
  // a later error.
  crypto::ClearOpenSSLErrors();
  if (r != 1) return base::Errorf("signature does not verify");
  return {};
}

}  // namespace

// Finds the key, signs through signWith and logs the outcome with its duration. A reference that
// finds no key returns before the log entry.
base::Result<base::Bytes> Provider::Sign(const base::Context&, const CryptokiObjectRef& ref, base::ByteSpan data,
                                         const SignOpts& opts) {
  auto start = base::Now();
  auto k = findKey(ref);
  if (!k) return base::Fail(k.error());
  // An entry made by ImportPublicKey has no private key; it gets an unsupported error before
  // signWith would dereference it.
  base::Result<base::Bytes> sig =
      (*k)->privKey ? signWith(*(*k)->privKey, data, opts)
                    : base::Result<base::Bytes>(providerErr(
                          "sign", base::Errorf("%w: a public key alone cannot sign", ErrUnsupported)));
  trace::Log("keyring", "file:sign", trace::Args("key", (*k)->obj.Label),
             trace::Args("sigLen", sig ? sig->size() : size_t{0}), base::Now() - start,
             sig ? std::nullopt : std::optional<base::Error>(sig.error()));
  return sig;
}

// Works from the public key alone, so it serves imported public keys too. A signature that fails
// its check comes back wrapping ErrInvalidSignature; options that cannot be used and unsupported
// key kinds give other errors, so a caller can tell a bad signature from a bad request.
base::Status Provider::Verify(const base::Context&, const CryptokiObjectRef& ref, base::ByteSpan data,
                              base::ByteSpan signature, const SignOpts& opts) {
  auto k = findKey(ref);
  if (!k) return base::Fail(k.error());
  const crypto::PublicKey& pub = (*k)->obj.PublicKey;
  using K = crypto::PublicKey::Kind;
  auto invalid = [] { return providerErr("verify", ErrInvalidSignature); };
  switch (pub.kind()) {
    case K::SLHDSA: {
      auto p = pqc::SLHDSAParamsFromName(pub.ParamSet());
      if (!p || !pqc::SLHDSAVerify(*p, pub.Raw(), data, opts.Context, signature)) return invalid();
      return {};
    }
    case K::MLDSA: {
      auto p = pqc::MLDSAParamsFromName(pub.ParamSet());
      if (!p) return invalid();
      if (auto st = pqc::MLDSAVerify(*p, pub.Raw(), data, opts.Context, signature); !st) {
        // Wraps both errors: callers can still test for ErrInvalidSignature and the text keeps the
        // detail.
        return providerErr("verify", base::Errorf("%w: %w", ErrInvalidSignature, st.error()));
      }
      return {};
    }
    case K::ECDSA:
      // No setup is needed: the digest is compared as given, as ecdsaSign signed it.
      if (!evpVerify(pub.evp(), data, signature, nullptr)) return invalid();
      return {};
    case K::ECExtra:
      // These curves are checked by xverify and not by evpVerify; the hash goes along as an
      // argument.
      if (!xverify::Verify(pub, CKM_ECDSA, opts.HashFunc, data, signature)) return invalid();
      return {};
    case K::RSA: {
      if (isPSS(opts.Mechanism)) {
        if (opts.HashFunc == crypto::Hash::None) {
          return providerErr("verify", base::Errorf("rsa-pss: a hash function is required"));
        }
        const EVP_MD* md = crypto::HashMD(opts.HashFunc);
        // A salt length asked for is the only one accepted.
        int salt = RSA_PSS_SALTLEN_AUTO;
        // Without a requested length the salt length is read from the signature itself, so the
        // default of signWith, the longest salt, is accepted. The bound keeps the cast to int from
        // turning a huge number into a negative special length. It is looser than the one for
        // signing: for a 2048-bit key and SHA-256, 300 stops here, while 250 goes on and fails in
        // OpenSSL.
        if (opts.SaltLength) {
          if (*opts.SaltLength > static_cast<uint32_t>(EVP_PKEY_get_size(pub.evp()))) return invalid();
          salt = static_cast<int>(*opts.SaltLength);
        }
        auto st = evpVerify(pub.evp(), data, signature, [md, salt](EVP_PKEY_CTX* c) {
          return EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PSS_PADDING) == 1 &&
                         EVP_PKEY_CTX_set_signature_md(c, md) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(c, md) == 1 &&
                         EVP_PKEY_CTX_set_rsa_pss_saltlen(c, salt) == 1
                     ? 1
                     : 0;
        });
        if (!st) return invalid();
        return {};
      }
      const EVP_MD* md = opts.HashFunc == crypto::Hash::None ? nullptr : crypto::HashMD(opts.HashFunc);
      // Mirrors the PKCS#1 v1.5 setup in signWith; a null md on one side and a named hash on the
      // other would not match, because of the DigestInfo prefix.
      auto st = evpVerify(pub.evp(), data, signature, [md](EVP_PKEY_CTX* c) {
        if (EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) != 1) return 0;
        return md ? EVP_PKEY_CTX_set_signature_md(c, md) : 1;
      });
      if (!st) return invalid();
      return {};
    }
    case K::Ed25519: {
      crypto::MDCtxPtr ctx(EVP_MD_CTX_new());
      // A failed context or init leaves r at 0 and is reported as an invalid signature, like a
      // mismatch.
      int r = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pub.evp()) == 1
                  ? EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size())
                  : 0;
      crypto::ClearOpenSSLErrors();
      if (r != 1) return invalid();
      return {};
    }
    default: break;
  }
  std::string kind = xverify::KeyTypeName(pub);
  // xverify may have no name for the key type; the message then says "these keys".
  return providerErr("verify", base::Errorf("%w: cannot verify with %s keys", ErrUnsupported,
                                            kind.empty() ? std::string("these") : kind));
}

// The mechanism picks the padding: CKM_RSA_X_509 means none, CKM_RSA_PKCS_OAEP means OAEP, and
// every other value falls to PKCS#1 v1.5.
base::Result<base::Bytes> Provider::Decrypt(const base::Context&, const CryptokiObjectRef& ref,
                                            base::ByteSpan ciphertext, const DecryptOpts& opts) {
  auto start = base::Now();
  auto k = findKey(ref);
  if (!k) return base::Fail(k.error());
  const auto& key = (*k)->privKey;
  if (!key || key->kind != PrivateKey::Kind::RSA) {
    return providerErr("decrypt", base::Errorf("%w: only RSA keys support decryption", ErrUnsupported));
  }
  // Gathered in a lambda so that its many early returns still pass through the one log entry and
  // the one error wrapping below.
  auto run = [&]() -> base::Result<base::Bytes> {
    crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key->evp.get(), nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1) return base::Fail(crypto::OpenSSLError("decrypt"));
    if (opts.Mechanism == CKM_RSA_X_509) {
      if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1) {
        return base::Fail(crypto::OpenSSLError("decrypt"));
      }
    } else if (opts.Mechanism == CKM_RSA_PKCS_OAEP) {
      // OAEP without a named hash uses SHA-256, for the label and the mask alike. Data encrypted
      // with another pair of hashes does not decrypt.
      crypto::Hash h = opts.HashFunc == crypto::Hash::None ? crypto::Hash::SHA256 : opts.HashFunc;
      const EVP_MD* md = crypto::HashMD(h);
      if (!md || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
          EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1) {
        return base::Fail(crypto::OpenSSLError("decrypt"));
      }
    } else if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
      return base::Fail(crypto::OpenSSLError("decrypt"));
    }
    size_t modLen = static_cast<size_t>(EVP_PKEY_get_size(key->evp.get()));
    // Without padding OpenSSL wants exactly the modulus length. For a 256-byte modulus, a 254-byte
    // ciphertext gets two zero bytes in front, which leaves its value as a number unchanged;
    // appended at the end they would alter it.
    if (opts.Mechanism == CKM_RSA_X_509 && ciphertext.size() < modLen) {
      // Raw RSA reads the ciphertext as a number: left-pad it to the modulus length.
      base::Bytes padded(modLen - ciphertext.size(), 0);
      padded.insert(padded.end(), ciphertext.begin(), ciphertext.end());
      size_t len = modLen;
      base::Bytes out(len);
      if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, padded.data(), padded.size()) != 1) {
        return base::Fail(crypto::OpenSSLError("decrypt"));
      }
      out.resize(len);
      return out;
    }
    // The plaintext is never longer than the modulus, so this buffer is large enough. After
    // padding is removed len holds the true length.
    size_t len = modLen;
    base::Bytes out(len);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, ciphertext.data(), ciphertext.size()) != 1) {
      return base::Fail(crypto::OpenSSLError("decrypt"));
    }
    out.resize(len);
    return out;
  };
  auto pt = run();
  trace::Log("keyring", "file:decrypt", trace::Args("key", (*k)->obj.Label),
             trace::Args("ptLen", pt ? pt->size() : size_t{0}), base::Now() - start,
             pt ? std::nullopt : std::optional<base::Error>(pt.error()));
  // Wrapped after logging, so the log entry holds the bare cause and the caller gets the provider
  // error.
  if (!pt) return providerErr("decrypt", pt.error());
  return pt;
}

// Plain ECDH: the result is the shared x coordinate, 32 bytes for P-256, with no key derivation
// function applied. A caller that needs a uniform key has to run one itself.
base::Result<base::Bytes> Provider::DeriveKey(const base::Context&, const CryptokiObjectRef& ref,
                                              const crypto::PublicKey& peer, const DeriveOpts&) {
  auto start = base::Now();
  auto k = findKey(ref);
  if (!k) return base::Fail(k.error());
  const auto& key = (*k)->privKey;
  if (!key || key->kind != PrivateKey::Kind::ECDSA) {
    return providerErr("deriveKey", base::Errorf("%w: only ECDSA keys support key derivation", ErrUnsupported));
  }
  // These keys have kind ECDSA as well and would pass the check above, so the curve is tested
  // separately.
  if (isNonStdECKey((*k)->obj.PublicKey)) {
    return providerErr("deriveKey", base::ErrorfIs(ErrUnsupported, "ecdh: curve %s is not supported",
                                                   (*k)->obj.KeyParam));
  }
  if (peer.kind() != crypto::PublicKey::Kind::ECDSA) {
    return providerErr("deriveKey", base::Errorf("peer key must be an EC public key"));
  }
  crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key->evp.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) {
    return providerErr("deriveKey", crypto::OpenSSLError("ecdh"));
  }
  // OpenSSL checks the peer here and refuses a key on another curve, such as a P-384 peer for a
  // P-256 key.
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer.evp()) != 1) {
    return providerErr("deriveKey", crypto::OpenSSLError("ecdh: peer key"));
  }
  size_t len = 0;
  // A placeholder, as a Result needs some state: each path below overwrites it, and the log and
  // the return can then share one variable.
  base::Result<base::Bytes> secret = base::Fail("");
  // Called without a buffer first, to learn the length; the second call writes the secret.
  if (EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    secret = base::Fail(crypto::OpenSSLError("ecdh"));
  } else {
    base::Bytes out(len);
    if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) {
      secret = base::Fail(crypto::OpenSSLError("ecdh"));
    } else {
      out.resize(len);
      secret = std::move(out);
    }
  }
  trace::Log("keyring", "file:derive-key", trace::Args("key", (*k)->obj.Label),
             trace::Args("secretLen", secret ? secret->size() : size_t{0}), base::Now() - start,
             secret ? std::nullopt : std::optional<base::Error>(secret.error()));
  if (!secret) return providerErr("deriveKey", secret.error());
  return secret;
}

base::Result<CryptokiObject> Provider::GenerateKey(const base::Context&, const GenerateKeyOpts& opts) {
  // The labels taken are those of every file of the folder.
  ensureScanned();
  // Done before mu_ is taken: a large RSA key can take seconds to generate, and other callers
  // would wait that long.
  auto key = generateKeyPair(opts.KeyParam);
  if (!key) return providerErr("generateKey", key.error());
  crypto::PublicKey pub = extractPublicKey(**key);

  // Held from the choice of the label to the end of the write, so that two calls without a label
  // cannot both settle on the same one.
  std::unique_lock lock(mu_);
  std::string label = opts.Label.empty() ? unusedLabelLocked() : opts.Label;
  std::string path = base::JoinPath(dir_, sanitizeFilename(label) + ".p12");
  // An existing file of that name may hold another private key: never replace it.
  auto written = writePKCS12(path, **key, password_, /*replace=*/false);
  if (!written) return providerErr("generateKey", written.error());

  // Must be released here: rlock below takes mu_ again in the same thread, which would deadlock.
  // From now on *written is used and not path, since the writer reports where the key really went.
  lock.unlock();
  // What a later run lists is what the file holds (its certificate, the usage
  // that certificate allows): read it back, so the answer is that, not the ask.
  auto id = loadFile(*written);
  if (!id) return providerErr("generateKey", id.error());
  std::shared_lock rlock(mu_);
  auto it = keys_.find(*id);
  // The lock was free between loading and this lookup, so another thread may have deleted the key
  // meanwhile.
  if (it == keys_.end()) return providerErr("generateKey", base::Error("generated but not found"));
  // The object is copied into the result while rlock is still held.
  return it->second->obj;
}

// The caller must hold mu_, as this reads keys_. It counts up from 1 to the first free number:
// with key-1.p12 on disk and an entry labelled "key-2", the answer is "key-3".
std::string Provider::unusedLabelLocked() const {
  for (uint64_t n = 1;; ++n) {
    std::string label = base::Sprintf("key-%d", n);
    // Files are tested under both extensions a stored key can get. The entries are searched as
    // well, because an imported public key has a label but no file.
    bool taken = base::PathExists(base::JoinPath(dir_, label + ".p12")) ||
                 base::PathExists(base::JoinPath(dir_, label + ".pem")) ||
                 std::any_of(keys_.begin(), keys_.end(), [&](const auto& kv) { return kv.second->obj.Label == label; });
    if (!taken) return label;
  }
}

base::Result<CryptokiObject> Provider::ImportKey(const base::Context&, const ImportKeyOpts& opts) {
  // The labels taken are those of every file of the folder.
  ensureScanned();
  struct stat st {};
  // Refuses a large file before reading it. A failing stat is passed over here, because the read
  // below then reports the reason.
  if (::stat(opts.FilePath.c_str(), &st) == 0 && st.st_size > kMaxKeyFileSize) {
    return providerErr("importKey", base::Errorf("%s: too large for a key file", opts.FilePath));
  }
  // The limit applies again while reading: the file may have grown since stat, and a pipe has no
  // useful size.
  auto data = base::ReadFileLimited(opts.FilePath, kMaxKeyFileSize);
  if (!data && data.error().Is(base::ErrTooLarge)) {
    return providerErr("importKey", base::Errorf("%s: too large for a key file", opts.FilePath));
  }
  if (!data) return providerErr("importKey", data.error());
  // The bytes may hold a private key, so they are overwritten on each way out, errors included.
  // wipe refers to *data and must be declared after it, so that it is destroyed first.
  struct Wipe {
    base::Bytes& b;
    ~Wipe() { base::Cleanse(b.data(), b.size()); }
  } wipe{*data};

  // An empty password means the keyring's own, which is the right one for files copied from
  // another keyring with the same password.
  const std::string& pass = opts.Password.empty() ? password_ : opts.Password;
  auto kf = DecodeKeyFile(*data, pass);
  if (!kf) return providerErr("importKey", kf.error());

  std::string srcName = base::BaseName(opts.FilePath);
  // The extension comes from the source, because the format is judged by the name too: label "my
  // key" and source "old.p12" give "my_key.p12". Without a label the source name is kept.
  std::string destName = opts.Label.empty() ? srcName : sanitizeFilename(opts.Label) + extOfName(srcName);
  std::string dest = base::JoinPath(dir_, destName);
  base::Status written;
  // A trial of what loading will do later: the destination name and the keyring's password, not
  // the source name and the caller's password. Success means that the bytes can be stored
  // unchanged.
  if (decodeByFormat(detectFormat(dest, *data), *data, password_)) {
    // Loads as it is: the copy keeps the file's bytes.
    written = writeKeyFile(dest, *data, /*replace=*/false);
  } else if (detectFormat(srcName, *data) == "pkcs12") {
    // A PKCS#12 file under its own password: the keyring reads its files with
    // the keyring's password, so the key and certificates are stored again
    // under that one.
    std::string ext = extOfName(destName);
    // Stored under its old name, a PKCS#12 file called "old.key" could later be taken for another
    // format, so it becomes "old.key.p12".
    if (ext != ".p12" && ext != ".pfx") {
      dest += ".p12";
      destName += ".p12";
    }
    // dest is passed by reference and may come back ending in ".pem"; loadFile below has to use
    // the changed path.
    written = writeReencoded(dest, *kf);
  } else {
    return providerErr("importKey", base::Errorf("%s would not load in the keyring (its name says another format)",
                                                 destName));
  }
  if (!written) return providerErr("importKey", written.error());
  auto id = loadFile(dest);
  if (!id) return providerErr("importKey", id.error());

  std::shared_lock lock(mu_);
  auto it = keys_.find(*id);
  if (it == keys_.end()) return providerErr("importKey", base::Error("imported but not found"));
  CryptokiObject o = it->second->obj;
  // Set on the copy that is handed back; the entry in keys_ is left as loadFile made it.
  o.Imported = true;
  return o;
}

// Stores a decoded key again under the keyring's password. dest must end in an extension, which
// ImportKey has seen to, because the branch without a certificate cuts at the last dot. That
// branch turns "old.p12" into "old.pem" and tells the caller through dest.
base::Status Provider::writeReencoded(std::string& dest, const KeyFile& kf) const {
  if (!kf.Certificate) {
    // Without a certificate there is nothing a PKCS#12 file adds: the key goes
    // in as PKCS#8 PEM, as generated keys without a certificate do.
    dest = dest.substr(0, dest.rfind('.')) + ".pem";
    // An existing file is left alone, here as at the end of the other branch, since it may hold a
    // different key.
    return writePKCS8PEM(dest, *kf.Key, /*replace=*/false);
  }
  auto pkcs8 = marshalPKCS8(*kf.Key);
  if (!pkcs8) return base::Errorf("pkcs12 encode: %w", pkcs8.error());
  std::vector<base::Bytes> chain;
  // The order of the chain is kept; the leaf is passed apart from it.
  for (const auto& c : kf.Chain) chain.push_back(certDER(c.get()));
  auto p12 = encodePKCS12(*pkcs8, certDER(kf.Certificate.get()), chain, password_);
  if (!p12) return base::Errorf("pkcs12 encode: %w", p12.error());
  return writeKeyFile(dest, *p12, /*replace=*/false);
}

// Adds an entry in memory with neither a file nor a private key. Sign, Decrypt and DeriveKey
// therefore refuse it, and DeleteObject has no file to remove.
base::Result<CryptokiObject> Provider::ImportPublicKey(const base::Context&, const crypto::PublicKey& pub,
                                                       std::string_view label) {
  if (pub.empty()) return providerErr("importPublicKey", base::Error("nil public key"));
  auto sk = std::make_shared<storedKey>();
  CryptokiObject& o = sk->obj;
  o.Label = std::string(label);
  o.Type = std::string(ObjectTypePublicKey);
  // May be "" for a curve or size the keyring has no name for; the key is still accepted.
  o.KeyParam = detectKeyParamFromPublic(pub);
  o.Usage.Signing = true;
  o.Imported = true;
  o.Exportable = false;
  o.PublicKey = pub;
  o.Fingerprint = fingerprint(pub);
  // The object is filled in before locking; just the choice of the ID and the insertion need mu_,
  // and they must share one lock so that no other call can come between.
  std::unique_lock lock(mu_);
  o.ID = nextIDLocked();
  keys_[o.ID] = sk;
  // o refers to the stored object, so the returned copy is made while the lock is still held.
  return o;
}

base::Status Provider::DeleteObject(const base::Context&, const CryptokiObjectRef& ref) {
  // Runs before the lock is taken, so that the reference is resolved against the folder as it is
  // now.
  refresh();
  std::unique_lock lock(mu_);
  auto k = resolveRefLocked(ref);
  if (!k) return base::Fail(k.error());
  // The file goes first: were the entry erased and the file left behind, a later scan could bring
  // the key back. A file already gone counts as deleted; another error keeps the entry, so the
  // call can be repeated.
  if (!(*k)->filePath.empty() && ::unlink((*k)->filePath.c_str()) != 0 && errno != ENOENT) {
    return providerErr("delete", base::PathErr("remove", (*k)->filePath, errno));
  }
  keys_.erase((*k)->obj.ID);
  return {};
}

base::Result<CertChainDER> Provider::CertificateChainDER(const base::Context&, const CryptokiObjectRef& ref) {
  auto k = findKey(ref);
  if (!k) return base::Fail(k.error());
  // The leaf is required, while the chain after it may be empty, as for a self-signed certificate.
  if (!(*k)->obj.Certificate) return providerErr("certChain", base::Error("no certificate"));
  CertChainDER out;
  out.Leaf = certDER((*k)->obj.Certificate.get());
  for (const auto& c : (*k)->obj.CertChain) out.Chain.push_back(certDER(c.get()));
  return out;
}

bool Provider::CertificatePresent(const CryptokiObjectRef& ref) {
  auto k = findKey(ref);
  // A reference that finds nothing answers false, and && keeps *k from being read in that case.
  return k && (*k)->obj.Certificate != nullptr;
}

bool Provider::GPGAvailable(const CryptokiObjectRef& ref) {
  auto k = findKey(ref);
  // Answers from the entry's signing usage; a failed lookup gives false and no error.
  return k && (*k)->obj.Usage.Signing;
}

base::Result<base::Bytes> Provider::GPGPublicKey(const base::Context&, const CryptokiObjectRef& ref) {
  auto k = findKey(ref);
  if (!k) return base::Fail(k.error());
  const auto& key = (*k)->privKey;
  // The encoder needs signatures by the key itself, so an entry without a private key, or one of a
  // kind signWith cannot use, stops here.
  if (!key || key->kind == PrivateKey::Kind::Other) return providerErr("gpgPublicKey", base::Error("key is not a signer"));
  const CryptokiObject& o = (*k)->obj;
  keySigner signer(key, o.PublicKey);
  // OpenPGP key flags: 0x01 certify and 0x02 sign make 0x03; 0x04 and 0x08, encryption of messages
  // and of storage, are added when the key may encipher, giving 0x0F.
  uint8_t flags = o.Usage.Encipherment ? 0x0F : 0x03;
  // An entry without a label is named by its ID, so the name passed for the key is not left blank.
  auto tpk = signing::openpgp::BuildTransferablePublicKey(signer, o.Label.empty() ? o.ID : o.Label,
                                                          signing::openpgp::KeyEpoch, base::ByteSpan(&flags, 1));
  if (!tpk) return providerErr("gpgPublicKey", tpk.error());
  return std::move(tpk->Data);
}

}  // namespace tolvane::keyring::file
