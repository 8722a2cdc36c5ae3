// ParsePKIX against OpenSSL's d2i_PUBKEY: it reads some kinds of public key by
// itself, and whatever it takes or refuses, OpenSSL's reader must take (all of
// the input) or refuse too, and take as the same key.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "crypto/ossl.h"
#include "fuzz.h"
#include "support/testkeys.h"

namespace tolvane::fuzz {

std::vector<base::Bytes> Seeds() {
  std::vector<base::Bytes> out;
  for (const char* kind : {"P-256", "P-384", "P-521", "EC:brainpoolP256r1", "RSA", "ED25519", "ED448"}) {
    crypto::PKeyPtr k = tolvane::testing::GenerateKey(kind);
    if (!k) continue;
    if (auto der = crypto::MarshalPKIX(k.get())) out.push_back(*der);
    if (std::string_view(kind) == "P-256" &&
        EVP_PKEY_set_utf8_string_param(k.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                       OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_COMPRESSED) == 1) {
      if (auto der = crypto::MarshalPKIX(k.get())) out.push_back(*der);
    }
  }
  return out;
}

}  // namespace tolvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvane;
  auto ours = crypto::ParsePKIX(base::ByteSpan(data, size));
  const unsigned char* p = data;
  crypto::PKeyPtr theirs(d2i_PUBKEY(nullptr, &p, static_cast<long>(size)));
  crypto::ClearOpenSSLErrors();
  const bool theyTake = theirs && p == data + size;
  fuzz::Check(ours.has_value() == theyTake, ours ? "ParsePKIX takes a key d2i_PUBKEY refuses"
                                                 : "ParsePKIX refuses a key d2i_PUBKEY takes");
  if (ours) {
    fuzz::Check(EVP_PKEY_eq(ours->get(), theirs.get()) == 1, "ParsePKIX reads another key than d2i_PUBKEY");
    fuzz::Check(EVP_PKEY_get_base_id(ours->get()) == EVP_PKEY_get_base_id(theirs.get()),
                "ParsePKIX reads another key type than d2i_PUBKEY");
  }
  return 0;
}
