/*
 * Wraps the OpenSSL calls shared by the crypto code: error texts, public key encoding and parsing,
 * random bytes and the choice of generator. ParsePKIX first tries commonPKIX, which builds the key
 * from its parsed numbers, and falls back to d2i_PUBKEY when that gives null. Failures are
 * reported through OpenSSLError, which empties OpenSSL's per-thread error queue, so errors left
 * behind by an abandoned attempt have to be dropped or they would turn up in a later message.
 */
#include "crypto/ossl.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <optional>

#include "base/format.h"
#include "crypto/der/der.h"
#include "crypto/eccurve.h"

namespace tolvane::crypto {

namespace {

using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;

// Builds a public key from the collected parameters. The builder stays with the caller, and a null
// key means that some step failed, with OpenSSL's reasons left on the queue.
PKeyPtr fromParams(const char* type, OSSL_PARAM_BLD* bld) {
  ParamsPtr params(OSSL_PARAM_BLD_to_param(bld));
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* k = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return PKeyPtr(k);
}

// The kinds read most (RSA, ECDSA on a NIST curve with an uncompressed point,
// Ed25519, Ed448) made from their numbers: OpenSSL 3.0's decoder sets itself
// up anew on every call and costs twenty times as much, and a signing run
// reads the same few keys again and again. Null for anything else, and for
// anything these refuse, which then goes to d2i_PUBKEY for its verdict.
PKeyPtr commonPKIX(base::ByteSpan in) {
  der::Reader top(in);
  auto spki = top.ReadSequence();
  if (!spki || !top.Finish()) return nullptr;
  auto alg = spki->ReadSequence();
  if (!alg) return nullptr;
  auto oid = alg->ReadOID();
  if (!oid) return nullptr;
  std::optional<der::OID> curve;
  if (*oid == der::oid::ECPublicKey) {
    auto c = alg->ReadOID();
    if (!c) return nullptr;
    curve = *c;
  } else if (*oid == der::oid::RSAEncryption) {
    if (!alg->ReadNull()) return nullptr;
  } else if (*oid != der::oid::Ed25519 && *oid != der::oid::Ed448) {
    return nullptr;
  }
  auto bits = spki->ReadBitString();
  // For Ed25519 and Ed448 nothing was read after the OID, so this is also where parameters they
  // must not have are refused.
  if (!alg->Finish() || !bits || bits->unusedBits != 0 || !spki->Finish()) return nullptr;
  base::ByteSpan key = bits->bytes;

  if (*oid == der::oid::Ed25519 || *oid == der::oid::Ed448) {
    bool ed25519 = *oid == der::oid::Ed25519;
    // Raw public keys are 32 bytes for Ed25519 and 57 for Ed448.
    if (key.size() != (ed25519 ? 32u : 57u)) return nullptr;
    return PKeyPtr(
        EVP_PKEY_new_raw_public_key(ed25519 ? EVP_PKEY_ED25519 : EVP_PKEY_ED448, nullptr, key.data(), key.size()));
  }
  if (curve) {
    const NISTCurve* named = NISTCurveByOID(*curve);
    // Uncompressed points only: a compressed one must keep its form when the
    // key is written out again.
    return named ? ECKeyFromNumbers(*named, key) : nullptr;
  }
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  der::Reader body(key);
  auto rsa = body.ReadSequence();
  if (!rsa || !body.Finish()) return nullptr;
  auto n = rsa->ReadUnsignedInteger();
  // When the modulus is missing, e is made a failure too, so the one test below covers both and n
  // is not dereferenced while empty.
  auto e = n ? rsa->ReadUnsignedInteger() : base::Result<base::ByteSpan>(base::Fail("no modulus"));
  if (!e || !rsa->Finish()) return nullptr;
  BNPtr bn(BN_bin2bn(n->data(), static_cast<int>(n->size()), nullptr));
  BNPtr be(BN_bin2bn(e->data(), static_cast<int>(e->size()), nullptr));
  if (!bn || !be || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1) {
    return nullptr;
  }
  return fromParams("RSA", bld.get());
}

}  // namespace

base::Error OpenSSLError(std::string_view what) {
  std::string reasons;
  unsigned long e;
  // ERR_get_error removes the oldest entry each time, so the loop both collects and clears. With
  // reasons a and b queued, what = "random" gives "random: a; b".
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!reasons.empty()) reasons += "; ";
    const char* r = ERR_reason_error_string(e);
    reasons += r ? r : buf;
  }
  if (reasons.empty()) return base::Error(std::string(what));
  return base::Error(std::string(what) + ": " + reasons);
}

void ClearOpenSSLErrors() { ERR_clear_error(); }

std::string MemBIOText(BIO* bio) {
  char* p = nullptr;
  long n = bio ? BIO_get_mem_data(bio, &p) : 0;
  return n > 0 && p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

base::Result<base::Bytes> MarshalPKIX(EVP_PKEY* key) {
  base::Bytes b = EncodeDER(i2d_PUBKEY, key);
  if (b.empty()) return base::Fail(OpenSSLError("marshal public key"));
  return b;
}

base::Result<PKeyPtr> ParsePKIX(base::ByteSpan der) {
  // The mark lets ParsePKIX drop just the errors queued by the quick attempt, on success and on
  // fallback, while entries queued earlier stay.
  ERR_set_mark();
  if (PKeyPtr k = commonPKIX(der)) {
    ERR_pop_to_mark();
    return k;
  }
  ERR_pop_to_mark();
  const unsigned char* p = der.data();
  PKeyPtr k(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!k) return base::Fail(OpenSSLError("parse public key"));
  // d2i_PUBKEY moves p past what it read and accepts extra bytes, so leftovers have to be caught
  // here.
  if (p != der.data() + der.size()) return base::Errorf("parse public key: trailing data");
  return k;
}

base::Status RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return base::Fail(OpenSSLError("random"));
  return {};
}

bool PreferHashDRBG() {
  if (RAND_set_DRBG_type(nullptr, "HASH-DRBG", nullptr, nullptr, "SHA256") == 1) return true;
  // The refusal is reported by the return value, so its queue entry is removed before it can leak
  // into another error text.
  ClearOpenSSLErrors();
  return false;
}

}  // namespace tolvane::crypto
