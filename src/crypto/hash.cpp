/*
 * Maps the Hash enum to display names, OpenSSL digests and output lengths, and hashes data on top
 * of those maps. HashMD is the central table: HashSize, HashFromMD and Hasher::New look digests up
 * through it, so a new enum value needs an entry there as well as in ToString. Digest shows the
 * order a Hasher expects: New, then Update, then one Finish.
 */
#include "crypto/hash.h"

#include "base/format.h"
#include "crypto/ossl.h"

namespace tolvane::crypto {

std::string ToString(Hash h) {
  switch (h) {
    case Hash::None: return "none";
    case Hash::SHA1: return "SHA-1";
    case Hash::SHA224: return "SHA-224";
    case Hash::SHA256: return "SHA-256";
    case Hash::SHA384: return "SHA-384";
    case Hash::SHA512: return "SHA-512";
    case Hash::SHA512_224: return "SHA-512/224";
    case Hash::SHA512_256: return "SHA-512/256";
    case Hash::SHA3_224: return "SHA3-224";
    case Hash::SHA3_256: return "SHA3-256";
    case Hash::SHA3_384: return "SHA3-384";
    case Hash::SHA3_512: return "SHA3-512";
    case Hash::SHAKE128: return "SHAKE128";
    case Hash::SHAKE256: return "SHAKE256";
    case Hash::MD5: return "MD5";
  }
  return "unknown";
}

const EVP_MD* HashMD(Hash h) {
  switch (h) {
    case Hash::None: return nullptr;
    case Hash::SHA1: return EVP_sha1();
    case Hash::SHA224: return EVP_sha224();
    case Hash::SHA256: return EVP_sha256();
    case Hash::SHA384: return EVP_sha384();
    case Hash::SHA512: return EVP_sha512();
    case Hash::SHA512_224: return EVP_sha512_224();
    case Hash::SHA512_256: return EVP_sha512_256();
    case Hash::SHA3_224: return EVP_sha3_224();
    case Hash::SHA3_256: return EVP_sha3_256();
    case Hash::SHA3_384: return EVP_sha3_384();
    case Hash::SHA3_512: return EVP_sha3_512();
    case Hash::SHAKE128: return EVP_shake128();
    case Hash::SHAKE256: return EVP_shake256();
    case Hash::MD5: return EVP_md5();
  }
  return nullptr;
}

size_t HashSize(Hash h) {
  if (h == Hash::None) return 0;
  // SHAKE has no fixed output length, so it is set here instead of being asked of OpenSSL. Finish
  // sizes its buffer from these values.
  if (h == Hash::SHAKE128) return 32;
  if (h == Hash::SHAKE256) return 64;
  return static_cast<size_t>(EVP_MD_get_size(HashMD(h)));
}

std::optional<Hash> HashFromMD(const EVP_MD* md) {
  if (!md) return std::nullopt;
  int nid = EVP_MD_get_type(md);
  // Hash::None is left out because HashMD gives null for it. Comparing NIDs rather than pointers
  // also matches a digest object that came from EVP_MD_fetch.
  for (Hash h : {Hash::SHA1, Hash::SHA224, Hash::SHA256, Hash::SHA384, Hash::SHA512, Hash::SHA512_224,
                 Hash::SHA512_256, Hash::SHA3_224, Hash::SHA3_256, Hash::SHA3_384, Hash::SHA3_512, Hash::SHAKE128,
                 Hash::SHAKE256, Hash::MD5}) {
    if (EVP_MD_get_type(HashMD(h)) == nid) return h;
  }
  return std::nullopt;
}

base::Result<Hasher> Hasher::New(Hash h) {
  const EVP_MD* md = HashMD(h);
  if (!md) return base::Errorf("hash %v is not a hash function", ToString(h));
  MDCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return base::Fail(OpenSSLError("digest init"));
  // release() passes ownership to the Hasher, whose unique_ptr has another deleter type but frees
  // with the same function.
  return Hasher(h, ctx.release());
}

base::Result<Hasher> Hasher::Copy() const {
  MDCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_MD_CTX_copy_ex(ctx.get(), ctx_.get()) != 1) return base::Fail(OpenSSLError("digest copy"));
  return Hasher(h_, ctx.release());
}

void Hasher::Update(base::ByteSpan data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }

// Finalising ends the OpenSSL context's computation, so a caller who needs the digest so far and
// wants to go on hashing must take a Copy first.
base::Bytes Hasher::Finish() {
  base::Bytes out(HashSize(h_));
  if (h_ == Hash::SHAKE128 || h_ == Hash::SHAKE256) {
    EVP_DigestFinalXOF(ctx_.get(), out.data(), out.size());
  } else {
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &n);
    out.resize(n);
  }
  return out;
}

base::Result<base::Bytes> Digest(Hash h, base::ByteSpan data) {
  auto hs = Hasher::New(h);
  if (!hs) return base::Fail(hs.error());
  hs->Update(data);
  return hs->Finish();
}

}  // namespace tolvane::crypto
