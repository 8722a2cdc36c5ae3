// PKCS#12 reading (modern and legacy profiles) and writing (the modern profile:
// PBES2/PBKDF2-HMAC-SHA-256/AES-256-CBC with 16-byte salts, HMAC-SHA-256 MAC).
// PKCS12_create cannot be used for writing: it always takes 8-byte salts.
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>


#include "base/format.h"
#include "crypto/der/der.h"
#include "crypto/hash.h"
#include "crypto/ossl.h"
#include "crypto/x509.h"
#include "keyring/file/keyfiles.h"

namespace tolvane::keyring::file {

namespace {

using P12Ptr = std::unique_ptr<PKCS12, crypto::Deleter<PKCS12_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, crypto::Deleter<PKCS8_PRIV_KEY_INFO_free>>;
using BagPtr = std::unique_ptr<PKCS12_SAFEBAG, crypto::Deleter<PKCS12_SAFEBAG_free>>;

// Frees the bags along with the stack, so a bag that has been pushed belongs to the stack and its
// former owner must let go of it.
struct BagsFree {
  void operator()(STACK_OF(PKCS12_SAFEBAG) * s) const { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); }
};
using BagsPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagsFree>;
struct P7sFree {
  void operator()(STACK_OF(PKCS7) * s) const { sk_PKCS7_pop_free(s, PKCS7_free); }
};
using P7sPtr = std::unique_ptr<STACK_OF(PKCS7), P7sFree>;

// Used for the key, the certificates and the MAC alike. It must stay at or below kMaxIterations,
// or readPKCS12 would refuse the files written here.
constexpr int kIterations = 2048;
constexpr int kSaltLen = 16;

// RC2 and the other old ciphers of legacy PKCS#12 files live in OpenSSL's legacy
// provider; loading it explicitly means loading the default one too. Both stay
// loaded for the life of the process and are released at its end, before
// OpenSSL's own clean-up, so no process that read a PKCS#12 file leaks them.
class legacyProviders {
 public:
  // A provider that fails to load leaves a null pointer and no error to the caller. The queue is
  // cleared so that the failure does not linger there and get mixed up with a later one.
  legacyProviders() : default_(OSSL_PROVIDER_load(nullptr, "default")), legacy_(OSSL_PROVIDER_load(nullptr, "legacy")) {
    crypto::ClearOpenSSLErrors();
  }
  // A copy would unload the same two providers a second time.
  legacyProviders(const legacyProviders&) = delete;
  legacyProviders& operator=(const legacyProviders&) = delete;
  ~legacyProviders() {
    if (legacy_) OSSL_PROVIDER_unload(legacy_);
    if (default_) OSSL_PROVIDER_unload(default_);
  }

 private:
  OSSL_PROVIDER* default_;
  OSSL_PROVIDER* legacy_;
};

// The function-local static is built on the first call, once even if several threads arrive
// together; later calls do nothing.
void loadLegacyProvider() { static legacyProviders providers; }

// Copies the content, because the ASN.1 value belongs to the bag and goes when the bag is freed. A
// missing attribute, another type and a zero-length string all give the same empty result.
base::Bytes octets(const ASN1_TYPE* t) {
  if (!t || t->type != V_ASN1_OCTET_STRING || !t->value.octet_string) return {};
  const ASN1_OCTET_STRING* os = t->value.octet_string;
  return base::Bytes(os->data, os->data + os->length);
}

base::Bytes localKeyID(const PKCS12_SAFEBAG* bag) { return octets(PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID)); }

// The key derivations run as many rounds as the file asks for; 2^31 of them
// keep a reader busy for many minutes. Real files use thousands to a few
// hundred thousand.
constexpr int64_t kMaxIterations = 10000000;

// The iteration count of a password-based encryption AlgorithmIdentifier: the
// PBKDF2 parameters under PBES2, or the PKCS#12 PBE parameters (salt, count).
// 0 when it has neither form; OpenSSL then judges it.
int64_t pbeIterations(const X509_ALGOR* alg) {
  namespace der = crypto::der;
  static constexpr der::OID kPBES2{1, 2, 840, 113549, 1, 5, 13};
  if (alg == nullptr) return 0;
  unsigned char* buf = nullptr;
  // With a null buffer pointer OpenSSL allocates the output itself. It is copied into `b` so that
  // it can be freed here, ahead of the many early returns below.
  int n = i2d_X509_ALGOR(alg, &buf);
  if (n <= 0) return 0;
  base::Bytes b(buf, buf + n);
  OPENSSL_free(buf);
  der::Reader top(b);
  auto a = top.ReadSequence();
  if (!a) return 0;
  auto oid = a->ReadOID();
  if (!oid) return 0;
  auto params = a->ReadSequence();
  if (!params) return 0;
  // PBES2 wraps the derivation one level deeper: its parameters begin with a sequence of an OID
  // and the PBKDF2 parameters. Stepping into that leaves `params` at a salt followed by a count,
  // the same shape as the older form, so the lines below serve both.
  if (*oid == kPBES2) {
    auto kdf = params->ReadSequence();
    if (!kdf || !kdf->ReadOID()) return 0;
    params = kdf->ReadSequence();
    if (!params) return 0;
  }
  if (!params->Skip()) return 0;  // the salt
  auto it = params->ReadInt64();
  return it ? *it : 0;
}

// The limit itself is allowed: 10000000 passes and 10000001 is refused. The 0 that pbeIterations
// gives for an unknown form passes too.
base::Status checkIterations(int64_t n, std::string_view what) {
  if (n > kMaxIterations) {
    return base::Errorf("%s iteration count %d is above the limit of %d", what, n, kMaxIterations);
  }
  return {};
}

}  // namespace

// Checks the MAC first, which settles the form of the password, then walks every safe and collects
// bags into `out`. The file must hold exactly one private key and at least one certificate;
// anything else is an error, never a partial result.
base::Result<RawPKCS12> readPKCS12(base::ByteSpan data, const std::string& password) {
  loadLegacyProvider();
  // d2i_PKCS12 moves the pointer it is given past what it has read, hence the separate variable.
  const unsigned char* p = data.data();
  P12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())));
  if (!p12) return base::Fail(crypto::OpenSSLError("not a PKCS#12 file"));
  if (!PKCS12_mac_present(p12.get())) {
    return base::Errorf("no MAC");
  }
  const ASN1_INTEGER* macIter = nullptr;
  // Hands back a pointer into `p12`, not to be freed; it is null when the file leaves the count
  // out. The check has to come before PKCS12_verify_mac, which already runs the derivation that
  // many times.
  PKCS12_get0_mac(nullptr, nullptr, nullptr, &macIter, p12.get());
  if (macIter != nullptr) {
    int64_t n = 0;
    // A count too large for 64 bits is turned into the largest value, so the limit refuses it.
    if (ASN1_INTEGER_get_int64(&n, macIter) != 1) n = INT64_MAX;
    if (auto st = checkIterations(n, "MAC"); !st) return base::Fail(st.error());
  }
  // An empty password may have been encoded either as no password or as the
  // empty text; take whichever the MAC accepts and use it for the bags too.
  const char* pass = password.c_str();
  int passLen = static_cast<int>(password.size());
  if (PKCS12_verify_mac(p12.get(), pass, passLen) != 1) {
    bool ok = false;
    if (password.empty() && PKCS12_verify_mac(p12.get(), nullptr, 0) == 1) {
      // `passLen` is already 0 here, so the pointer alone tells OpenSSL which of the two encodings
      // to use.
      pass = nullptr;
      ok = true;
    }
    if (!ok) {
      crypto::ClearOpenSSLErrors();
      // The only failure here tagged ErrNotAuthenticated; Provider::loadFile relies on the tag to
      // tell a refused password from a damaged file.
      return base::Fail(base::Error("mac verify failure (wrong password?)", {ErrNotAuthenticated}));
    }
  }

  P7sPtr safes(PKCS12_unpack_authsafes(p12.get()));
  if (!safes) return base::Fail(crypto::OpenSSLError("read safes"));
  RawPKCS12 out;
  int keys = 0;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
    BagsPtr bags;
    switch (OBJ_obj2nid(p7->type)) {
      case NID_pkcs7_data: bags.reset(PKCS12_unpack_p7data(p7)); break;
      case NID_pkcs7_encrypted: {
        const X509_ALGOR* alg = nullptr;
        // Either part may be absent in a malformed file. `alg` then stays null, which
        // pbeIterations answers with 0.
        if (p7->d.encrypted != nullptr && p7->d.encrypted->enc_data != nullptr) {
          alg = p7->d.encrypted->enc_data->algorithm;
        }
        if (auto st = checkIterations(pbeIterations(alg), "encryption"); !st) return base::Fail(st.error());
        bags.reset(PKCS12_unpack_p7encdata(p7, pass, passLen));
        break;
      }
      // Goes on to the next safe, past the null check below, so a safe of another type is skipped
      // instead of failing the file.
      default: continue;
    }
    if (!bags) return base::Fail(crypto::OpenSSLError("decrypt safe"));
    for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags.get()); ++j) {
      const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags.get(), j);
      switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_keyBag:
        case NID_pkcs8ShroudedKeyBag: {
          P8Ptr owned;
          // `p8` is what the code below reads. For a plain key bag it borrows from the bag; for a
          // shrouded one it points into `owned`, which frees the decrypted key at the end of the
          // case.
          const PKCS8_PRIV_KEY_INFO* p8 = nullptr;
          if (PKCS12_SAFEBAG_get_nid(bag) == NID_keyBag) {
            p8 = PKCS12_SAFEBAG_get0_p8inf(bag);
          } else {
            const X509_ALGOR* alg = nullptr;
            if (const X509_SIG* sig = PKCS12_SAFEBAG_get0_pkcs8(bag)) X509_SIG_get0(sig, &alg, nullptr);
            // Each shrouded key carries its own count, apart from those of the MAC and of the safe
            // around it.
            if (auto st = checkIterations(pbeIterations(alg), "key encryption"); !st) return base::Fail(st.error());
            owned.reset(PKCS12_decrypt_skey(bag, pass, passLen));
            p8 = owned.get();
          }
          if (!p8) return base::Fail(crypto::OpenSSLError("decrypt key"));
          if (++keys > 1) return base::Errorf("more than one private key");
          unsigned char* der = nullptr;
          int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
          if (n <= 0) return base::Fail(crypto::OpenSSLError("encode key"));
          out.KeyPKCS8 = base::SecretBytes(base::ByteSpan(der, static_cast<size_t>(n)));
          // The buffer holds the private key unencrypted, so it is wiped as it is freed.
          OPENSSL_clear_free(der, static_cast<size_t>(n));
          out.KeyLocalID = localKeyID(bag);
          break;
        }
        case NID_certBag: {
          // Certificates of other kinds than X.509 are passed over without an error.
          if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
          crypto::X509Ptr x(PKCS12_SAFEBAG_get1_cert(bag));
          if (!x) return base::Fail(crypto::OpenSSLError("read certificate bag"));
          base::Bytes der = crypto::CertDER(x.get());
          if (der.empty()) return base::Fail(crypto::OpenSSLError("read certificate bag"));
          // Certificates keep the order of the file, each with its own local key ID; comparing
          // these with KeyLocalID is left to the caller.
          out.Certs.push_back({std::move(der), localKeyID(bag)});
          break;
        }
        default: break;
      }
    }
  }
  // Checked only after all the safes, since keys and certificates may come in any order.
  if (keys == 0) return base::Errorf("no private key found");
  if (out.Certs.empty()) return base::Errorf("no certificate found");
  return out;
}

// Builds two safes, one with the encrypted certificates and one with the separately encrypted key,
// then adds a MAC over both. `certDER` must be the certificate of the key, as the two get the same
// local key ID.
base::Result<base::Bytes> encodePKCS12(base::ByteSpan keyPKCS8, base::ByteSpan certDER,
                                       const std::vector<base::Bytes>& chain, const std::string& password) {
  const char* pass = password.c_str();
  int passLen = static_cast<int>(password.size());
  const unsigned char* p = keyPKCS8.data();
  P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(keyPKCS8.size())));
  if (!p8) return base::Fail(crypto::OpenSSLError("read PKCS#8"));

  // The SHA-1 digest serves only as an identifier that ties the key bag to its certificate.
  auto keyID = crypto::Digest(crypto::Hash::SHA1, certDER);
  if (!keyID) return base::Fail(keyID.error());

  unsigned char salt[kSaltLen];
  if (RAND_bytes(salt, sizeof salt) != 1) return base::Fail(crypto::OpenSSLError("random"));
  // Naming a plain cipher here, not one of the PKCS#12 PBE algorithms, is what makes OpenSSL use
  // PBES2.
  BagPtr keyBag(PKCS12_SAFEBAG_create_pkcs8_encrypt(NID_aes_256_cbc, pass, passLen, salt, kSaltLen, kIterations,
                                                    p8.get()));
  if (!keyBag) return base::Fail(crypto::OpenSSLError("encrypt key"));
  if (PKCS12_add_localkeyid(keyBag.get(), keyID->data(), static_cast<int>(keyID->size())) != 1) {
    return base::Fail(crypto::OpenSSLError("key ID"));
  }

  BagsPtr certBags(sk_PKCS12_SAFEBAG_new_null());
  bool first = true;
  // Puts the key's own certificate ahead of the chain, so `first` marks it: with a chain of two,
  // three bags are written and only the first gets the key ID. The spans point into the arguments,
  // which outlive the loop.
  for (base::ByteSpan der : [&] {
         std::vector<base::ByteSpan> all = {certDER};
         for (const auto& c : chain) all.emplace_back(c);
         return all;
       }()) {
    const unsigned char* cp = der.data();
    crypto::X509Ptr x(d2i_X509(nullptr, &cp, static_cast<long>(der.size())));
    if (!x) return base::Fail(crypto::OpenSSLError("read certificate"));
    BagPtr bag(PKCS12_SAFEBAG_create_cert(x.get()));
    if (!bag) return base::Fail(crypto::OpenSSLError("certificate bag"));
    if (first && PKCS12_add_localkeyid(bag.get(), keyID->data(), static_cast<int>(keyID->size())) != 1) {
      return base::Fail(crypto::OpenSSLError("key ID"));
    }
    first = false;
    if (!sk_PKCS12_SAFEBAG_push(certBags.get(), bag.get())) return base::Fail(crypto::OpenSSLError("push"));
    // Released only once the push has succeeded; on a failed push `bag` still owns it and frees
    // it.
    bag.release();
  }
  // A fresh salt, so that the key and the certificates are not encrypted under the same derived
  // key.
  if (RAND_bytes(salt, sizeof salt) != 1) return base::Fail(crypto::OpenSSLError("random"));
  PKCS7* certSafe = PKCS12_pack_p7encdata(NID_aes_256_cbc, pass, passLen, salt, kSaltLen, kIterations,
                                          certBags.get());
  if (!certSafe) return base::Fail(crypto::OpenSSLError("encrypt certificates"));
  P7sPtr safes(sk_PKCS7_new_null());
  sk_PKCS7_push(safes.get(), certSafe);

  BagsPtr keyBags(sk_PKCS12_SAFEBAG_new_null());
  // The key bag is already encrypted by itself, so its safe is packed as plain data.
  sk_PKCS12_SAFEBAG_push(keyBags.get(), keyBag.release());
  PKCS7* keySafe = PKCS12_pack_p7data(keyBags.get());
  if (!keySafe) return base::Fail(crypto::OpenSSLError("key safe"));
  sk_PKCS7_push(safes.get(), keySafe);

  // The 0 selects the default content type, plain data.
  P12Ptr p12(PKCS12_add_safes(safes.get(), 0));
  if (!p12) return base::Fail(crypto::OpenSSLError("assemble"));
  // Comes last because the MAC covers the packed safes. With a null salt OpenSSL draws a random
  // one of the given length.
  if (PKCS12_set_mac(p12.get(), pass, passLen, nullptr, kSaltLen, kIterations, EVP_sha256()) != 1) {
    return base::Fail(crypto::OpenSSLError("mac"));
  }
  base::Bytes out = crypto::EncodeDER(i2d_PKCS12, p12.get());
  if (out.empty()) return base::Fail(crypto::OpenSSLError("encode"));
  return out;
}

}  // namespace tolvane::keyring::file
