/*
 * Drives Backend against a fake provider that holds a list of objects, returns prepared answers or
 * errors, and records the last reference and options it was given. The tests thus check both
 * directions: what reaches the keyring after the number, padding and hash names have been mapped,
 * and what comes back after filtering, DER conversion and error prefixes. The mapping functions
 * are also tested alone with tables of cases. Tests that share one fake across several calls
 * depend on their order, since an error set on it stays set for the calls that follow.
 */
#include <openssl/core_names.h>
#include <openssl/ec.h>

#include <gtest/gtest.h>

#include "crypto/ossl.h"
#include "crypto/x509.h"
#include "drivers/ksp/ksp.h"
#include "drivers/ksp/test_provider.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/testkeys.h"

using tolvane::testing::IsOk;

namespace tolvane::drivers::ksp {
namespace {

using keyring::CryptokiObject;
using testprovider::FakeProvider;
using testprovider::ObjectWith;

TEST(Backend, ExposesSigningKeysWithRSAOrECDSACertificates) {
  auto p = std::make_shared<FakeProvider>();
  // Of these five objects only the first two may appear. The others fail one condition apiece: an
  // Ed25519 certificate, no certificate, and no signing usage.
  p->objects.push_back(ObjectWith("rsa", "RSA", true, true));
  p->objects.push_back(ObjectWith("p384", "P-384", true, true));
  p->objects.push_back(ObjectWith("ed", "ED25519", true, true));
  p->objects.push_back(ObjectWith("rsa-nocert", "RSA", false, true));
  p->objects.push_back(ObjectWith("rsa-decrypt-only", "RSA", true, false));
  Backend b("ring", p);
  auto objs = b.Objects(base::Context::Background());
  ASSERT_THAT(objs, IsOk());
  ASSERT_EQ(objs->size(), 2u);
  EXPECT_EQ((*objs)[0].ID, "rsa");
  EXPECT_EQ((*objs)[0].KeyType, "RSA");
  EXPECT_EQ((*objs)[0].KeySizeBits, 2048);
  EXPECT_EQ((*objs)[0].CertDER, crypto::CertDER(p->objects[0].Certificate.get()));
  // No chain must read as unset and not as an empty list.
  EXPECT_FALSE((*objs)[0].ChainDER.has_value());
  EXPECT_EQ((*objs)[1].ID, "p384");
  EXPECT_EQ((*objs)[1].KeyType, "ECDSA");
  EXPECT_EQ((*objs)[1].KeySizeBits, 384);
  EXPECT_EQ((*objs)[1].Label, "label-p384");
  EXPECT_EQ((*objs)[1].KeyParameterSet, "param-p384");

  // An error from the provider is passed on with the step that failed in front of it.
  p->listErr = base::Error("offline");
  auto failed = b.Objects(base::Context::Background());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "ksp: list objects: offline");
}

TEST(Backend, KeySizeIsTheCertificatesNotTheObjects) {
  auto p = std::make_shared<FakeProvider>();
  CryptokiObject o = ObjectWith("mixed", "P-521", true, true);
  // The object now contradicts itself, with a P-521 certificate and an RSA public key. Expecting
  // ECDSA and 521 proves that the certificate is the one consulted.
  o.PublicKey = ObjectWith("x", "RSA", false, true).PublicKey;
  o.CertChain.push_back(ObjectWith("ca", "P-256", true, true).Certificate);
  p->objects.push_back(o);
  auto objs = Backend("ring", p).Objects(base::Context::Background());
  ASSERT_TRUE(objs.has_value());
  ASSERT_EQ(objs->size(), 1u);
  EXPECT_EQ((*objs)[0].KeyType, "ECDSA");
  EXPECT_EQ((*objs)[0].KeySizeBits, 521);
  ASSERT_TRUE((*objs)[0].ChainDER.has_value());
  EXPECT_EQ((*objs)[0].ChainDER->size(), 1u);
}

TEST(SignOptsFor, MapsKindsAndDigestLengths) {
  using keyring::Mechanism;
  struct Case {
    SignAlgo algo;
    size_t len;
    Mechanism mech;
    crypto::Hash hash;
  };
  // A length of 28 passes for kind 0, which names no hash, and is refused for kind 1 further down.
  // Kind 3 takes 36 bytes, a length that belongs to none of the known hashes.
  for (const Case& c : std::initializer_list<Case>{
           {0, 32, keyring::CKM_ECDSA, crypto::Hash::None},
           {0, 28, keyring::CKM_ECDSA, crypto::Hash::None},
           {1, 20, keyring::CKM_RSA_PKCS, crypto::Hash::SHA1},
           {1, 32, keyring::CKM_RSA_PKCS, crypto::Hash::SHA256},
           {1, 48, keyring::CKM_RSA_PKCS, crypto::Hash::SHA384},
           {2, 64, keyring::CKM_RSA_PKCS_PSS, crypto::Hash::SHA512},
           {3, 36, keyring::CKM_RSA_PKCS, crypto::Hash::None},
       }) {
    auto o = signOptsFor(c.algo, c.len);
    ASSERT_TRUE(o.has_value()) << c.algo << "/" << c.len;
    EXPECT_EQ(o->Mechanism, c.mech) << c.algo;
    EXPECT_EQ(o->HashFunc, c.hash) << c.algo << "/" << c.len;
    EXPECT_EQ(o->ClientMechanism, 0u);
    EXPECT_FALSE(o->Deterministic);
  }
  // Kinds 1 and 2 fail on the digest's length, while 5 and -1 fail on the kind itself although 32
  // is a good length.
  EXPECT_EQ(signOptsFor(1, 28).error().Message(), "ksp: unexpected digest length 28");
  EXPECT_EQ(signOptsFor(2, 0).error().Message(), "ksp: unexpected digest length 0");
  EXPECT_EQ(signOptsFor(5, 32).error().Message(), "ksp: unsupported sign algorithm 5");
  EXPECT_EQ(signOptsFor(-1, 32).error().Message(), "ksp: unsupported sign algorithm -1");
}

TEST(DecryptOptsFor, KnownNamesOnly) {
  struct Case {
    std::string_view padding, hash;
    keyring::Mechanism mech;
    crypto::Hash want;
  };
  // The second row has a hash name that would be refused under OAEP, but PKCS #1 does not read it.
  // The rows with an empty hash or empty padding pin the defaults, SHA-256 and OAEP.
  for (const Case& c : std::initializer_list<Case>{
           {"PKCS1", "", keyring::CKM_RSA_PKCS, crypto::Hash::None},
           {"pkcs1", "whatever", keyring::CKM_RSA_PKCS, crypto::Hash::None},
           {"oaep", "sha384", keyring::CKM_RSA_PKCS_OAEP, crypto::Hash::SHA384},
           {"OAEP", "SHA1", keyring::CKM_RSA_PKCS_OAEP, crypto::Hash::SHA1},
           {"oaep", "", keyring::CKM_RSA_PKCS_OAEP, crypto::Hash::SHA256},
           {"", "Sha256", keyring::CKM_RSA_PKCS_OAEP, crypto::Hash::SHA256},
           {"oaep", "SHA512", keyring::CKM_RSA_PKCS_OAEP, crypto::Hash::SHA512},
       }) {
    auto o = decryptOptsFor(c.padding, c.hash);
    ASSERT_THAT(o, IsOk()) << c.padding << "/" << c.hash;
    EXPECT_EQ(o->Mechanism, c.mech) << c.padding;
    EXPECT_EQ(o->HashFunc, c.want) << c.padding << "/" << c.hash;
  }
  // Never a hash nobody asked for.
  EXPECT_EQ(decryptOptsFor("oaep", "SHA-1").error().Message(), "ksp: unsupported OAEP hash \"SHA-1\"");
  // A real hash that is not on the list is refused just like a misspelt one.
  EXPECT_EQ(decryptOptsFor("oaep", "MD5").error().Message(), "ksp: unsupported OAEP hash \"MD5\"");
  EXPECT_EQ(decryptOptsFor("raw", "").error().Message(), "ksp: unsupported padding \"raw\"");
}

TEST(Backend, SignPassesTheOptionsAndAnswersECDSAInDER) {
  auto p = std::make_shared<FakeProvider>();
  Backend b("ring", p);
  base::Bytes digest(32, 0xaa);

  // r||s of a keyring that answers raw: converted once, leading zeros dropped.
  base::Bytes raw(64, 0x11);
  // r starts with a zero byte that DER must drop. s starts with 0x80, whose top bit would make a
  // DER INTEGER negative, so a zero byte has to be added.
  raw[0] = 0x00;
  raw[32] = 0x80;
  p->signAnswer = raw;
  auto der = b.Sign(base::Context::Background(), "k1", 0, digest);
  ASSERT_THAT(der, IsOk());
  // d2i_ECDSA_SIG moves the pointer it is given, so it works on a copy.
  const unsigned char* q = der->data();
  crypto::ECDSASigPtr sig(d2i_ECDSA_SIG(nullptr, &q, static_cast<long>(der->size())));
  ASSERT_TRUE(sig);
  // r shrinks to 31 bytes and s keeps its 32. With the added zero byte and the headers, the DER
  // form is 2 + (2 + 31) + (2 + 33) = 70 bytes.
  EXPECT_EQ(BN_num_bytes(ECDSA_SIG_get0_r(sig.get())), 31);
  EXPECT_EQ(BN_num_bytes(ECDSA_SIG_get0_s(sig.get())), 32);
  // The key is looked up by ID alone, with no label to narrow it.
  EXPECT_EQ(p->lastRef.ID, "k1");
  EXPECT_TRUE(p->lastRef.Label.empty());
  EXPECT_EQ(p->lastSign.Mechanism, keyring::CKM_ECDSA);

  // DER from the keyring passes unchanged.
  p->signAnswer = *der;
  // These 70 bytes are an even number and could be split in halves. Only the check for existing
  // DER keeps them from being converted a second time.
  EXPECT_EQ(*b.Sign(base::Context::Background(), "k1", 0, digest), *der);

  // RSA signatures are never touched.
  p->signAnswer = raw;
  // The same 64 bytes that were converted for kind 0 must come back as they are for kind 2.
  EXPECT_EQ(*b.Sign(base::Context::Background(), "k1", 2, digest), raw);
  EXPECT_EQ(p->lastSign.Mechanism, keyring::CKM_RSA_PKCS_PSS);
  EXPECT_EQ(p->lastSign.HashFunc, crypto::Hash::SHA256);

  p->signErr = base::Error("token removed");
  EXPECT_EQ(b.Sign(base::Context::Background(), "k1", 1, digest).error().Message(),
            "ksp: sign with \"k1\": token removed");
  // signErr is still set, yet the length error is the one reported, so the options are checked
  // before the keyring is called.
  EXPECT_EQ(b.Sign(base::Context::Background(), "k1", 1, base::Bytes(28)).error().Message(),
            "ksp: unexpected digest length 28");
}

TEST(Backend, DecryptRefusesUnknownNamesBeforeTheKeyring) {
  auto p = std::make_shared<FakeProvider>();
  Backend b("ring", p);
  p->decryptAnswer = {1, 2};
  // The hash name is in lower case here and must still arrive as SHA384.
  auto plain = b.Decrypt(base::Context::Background(), "k2", base::Bytes(256), "oaep", "sha384");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(p->lastDecrypt.Mechanism, keyring::CKM_RSA_PKCS_OAEP);
  EXPECT_EQ(p->lastDecrypt.HashFunc, crypto::Hash::SHA384);
  // The counter is cleared after the successful call, so a count of 0 below means that the refused
  // call never reached the provider.
  p->decrypts = 0;
  EXPECT_FALSE(b.Decrypt(base::Context::Background(), "k2", base::Bytes(256), "oaep", "SHA-1").has_value());
  EXPECT_EQ(p->decrypts, 0);
  p->decryptErr = base::Error("bad padding");
  EXPECT_EQ(b.Decrypt(base::Context::Background(), "k2", base::Bytes(256), "pkcs1", "").error().Message(),
            "ksp: decrypt with \"k2\": bad padding");
}

// The uncompressed point of `key`.
base::Bytes pointOf(EVP_PKEY* key) {
  // Asks twice: the first call has no buffer and only fills in the length, the second copies the
  // bytes.
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len);
  base::Bytes out(len);
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &len);
  return out;
}

TEST(Backend, DeriveChecksThePeerPoint) {
  auto p = std::make_shared<FakeProvider>();
  p->objects.push_back(ObjectWith("ec", "P-256", true, true));
  p->objects.push_back(ObjectWith("rsa", "RSA", true, true));
  Backend b("ring", p);
  auto peer = testing::GenerateKey("P-256");
  base::Bytes point = pointOf(peer.get());
  // One byte for the 04 prefix and 32 each for X and Y. The offsets 33 and 64 used below rely on
  // this layout.
  ASSERT_EQ(point.size(), 65u);

  p->deriveAnswer = {9, 9};
  auto secret = b.DeriveKey(base::Context::Background(), "ec", point);
  ASSERT_THAT(secret, IsOk());
  EXPECT_EQ(*secret, (base::Bytes{9, 9}));
  EXPECT_EQ(p->lastDerive.Mechanism, keyring::CKM_ECDH1_DERIVE);
  // The point goes through an OpenSSL key on its way to the provider and has to come out with the
  // same bytes.
  EXPECT_EQ(pointOf(p->lastPeer.evp()), point);

  EXPECT_EQ(b.DeriveKey(base::Context::Background(), "rsa", point).error().Message(),
            "ksp: deriveKey: key \"rsa\" is not ECDSA");
  // The prefix byte and X alone, marked as compressed with 2. It is refused even though that form
  // could describe a valid point, since only the uncompressed form is taken.
  base::Bytes compressed(point.begin(), point.begin() + 33);
  compressed[0] = 2;
  base::Bytes offCurve = point;
  // Flipping the lowest bit of Y leaves length and prefix right, so only the curve check can catch
  // it.
  offCurve[64] ^= 1;
  // A good point on the wrong curve: 97 bytes where 65 are expected.
  base::Bytes p384 = pointOf(testing::GenerateKey("P-384").get());
  // The empty entry also makes sure that the prefix is not read from a point without bytes.
  for (const base::Bytes& bad : {compressed, offCurve, p384, base::Bytes{}}) {
    EXPECT_EQ(b.DeriveKey(base::Context::Background(), "ec", bad).error().Message(),
              "ksp: deriveKey: invalid peer public key");
  }
  // Only the beginning is compared, because the rest of the text comes from the provider.
  EXPECT_TRUE(b.DeriveKey(base::Context::Background(), "missing", point)
                  .error()
                  .Message()
                  .starts_with("ksp: get object \"missing\": "));
  // The point is good this time, so the error comes from the derivation itself and carries the
  // key's ID.
  p->deriveErr = base::Error("no ECDH");
  EXPECT_EQ(b.DeriveKey(base::Context::Background(), "ec", point).error().Message(),
            "ksp: deriveKey with \"ec\": no ECDH");
}

TEST(Backend, OpenNamesTheMissingKeyring) {
  // The lookup runs against a home of its own, so the result does not depend on the keyrings of
  // whoever runs the tests.
  testing::ScopedHome home;
  auto b = OpenBackend("nope");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Message(), "ksp: load keyring \"nope\": keyring \"nope\" not found");
}

TEST(Backend, CloseClosesTheProvider) {
  auto p = std::make_shared<FakeProvider>();
  // The Backend is a temporary and is gone after this line. The test's own shared pointer keeps
  // the fake alive for reading the count.
  ASSERT_TRUE(Backend("ring", p).Close().has_value());
  EXPECT_EQ(p->closes, 1);
}

}  // namespace
}  // namespace tolvane::drivers::ksp
