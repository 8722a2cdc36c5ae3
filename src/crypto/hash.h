// The hash choice: which hash function produced a digest (None: the bytes are the
// message itself), its name, its OpenSSL digest and one-shot hashing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "base/bytes.h"
#include "base/error.h"

namespace tolvane::crypto {

enum class Hash {
  None,
  SHA1,
  SHA224,
  SHA256,
  SHA384,
  SHA512,
  SHA512_224,
  SHA512_256,
  SHA3_224,
  SHA3_256,
  SHA3_384,
  SHA3_512,
  SHAKE128,
  SHAKE256,
  MD5,
};

// "SHA-256", "SHA3-256", "SHA-512/256", "none".
std::string ToString(Hash h);
// The digest for the hash (null for None).
const EVP_MD* HashMD(Hash h);
// Digest length in bytes (SHAKE: 32 for SHAKE128, 64 for SHAKE256; None: 0).
size_t HashSize(Hash h);
// The hash of an OpenSSL digest, or nothing for a digest this system does not name.
std::optional<Hash> HashFromMD(const EVP_MD* md);

base::Result<base::Bytes> Digest(Hash h, base::ByteSpan data);

// Incremental hashing.
class Hasher {
 public:
  static base::Result<Hasher> New(Hash h);
  void Update(base::ByteSpan data);
  base::Bytes Finish();
  Hash hash() const { return h_; }
  // An independent hasher in the same state, to finish two ways.
  base::Result<Hasher> Copy() const;

 private:
  Hasher(Hash h, EVP_MD_CTX* ctx) : h_(h), ctx_(ctx, EVP_MD_CTX_free) {}
  Hash h_;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

}  // namespace tolvane::crypto
