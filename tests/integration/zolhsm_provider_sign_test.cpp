// Signatures, decryption and key agreement of the remote keyring against the
// fake service: every key kind it holds with each mechanism the keyring maps,
// judged by openssl over the exported public keys and by the verifiers.
#include <openssl/pem.h>

#include "crypto/hash.h"
#include "crypto/pqc/pqc.h"
#include "integration/zolhsm_provider_fixtures.h"
#include "support/status_matchers.h"

using tolvane::testing::IsOk;

namespace tolvane {
namespace {

using ::testing::HasSubstr;
using namespace keyring;
using H = crypto::Hash;
using testing::ProviderTest;

// Checks the remote keyring's private key operations end to end: signing, decryption and key
// agreement run through the provider, and openssl or the local verifiers confirm the outcome
// independently. Most tests walk a table of keys and mechanisms, then read the fake's request log
// to pin down how options were translated for the service. Where the fake has no suitable key, the
// test makes its own and scripts the listing and the answers, which must be queued before the call
// that consumes them. The helpers here prepare digests, options and openssl digest names for those
// tables; a hash of None passes the message through unhashed.
base::Bytes digestOf(H h, std::string_view msg) {
  if (h == H::None) return base::ToBytes(msg);
  return *crypto::Digest(h, base::AsBytes(msg));
}

// Everything beyond mechanism and hash keeps its default, so tests set Context, Deterministic or
// ClientMechanism on the result.
SignOpts opts(Mechanism m, H h) {
  SignOpts o;
  o.Mechanism = m;
  o.HashFunc = h;
  return o;
}

// Spells the hash the way openssl's -pkeyopt values expect. Other hashes give an empty string,
// which would leave an option such as "digest:" without a value, so table rows using it must stay
// within these five.
std::string mdName(H h) {
  switch (h) {
    case H::SHA1: return "sha1";
    case H::SHA224: return "sha224";
    case H::SHA256: return "sha256";
    case H::SHA384: return "sha384";
    case H::SHA512: return "sha512";
    default: return "";
  }
}

struct SignCase {
  std::string key;
  Mechanism mech;
  H hash;
  std::vector<std::string> openssl;  // pkeyutl options; empty: openssl is not asked
  bool raw = false;                  // the data is the block to sign, not a digest
};

TEST_F(ProviderTest, EveryKeySignsWithEveryMappedMechanism) {
  const std::string msg = "tolvane remote keyring signature";
  // No padding mode is given because pkeyutl defaults to PKCS #1 v1.5 for RSA. The digest option
  // tells it that the input is a bare digest and that the signature wraps it in a DigestInfo.
  auto pkcs1 = [](H h) { return std::vector<std::string>{"-pkeyopt", "digest:" + mdName(h)}; };
  // The MGF1 hash is tied to the message hash, as a signature made with a different one would not
  // verify. The auto salt length lets openssl recover the length from the signature itself, so
  // this check alone does not fix which length was used.
  auto pss = [](H h) {
    return std::vector<std::string>{"-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "digest:" + mdName(h), "-pkeyopt",
                                    "rsa_mgf1_md:" + mdName(h), "-pkeyopt", "rsa_pss_saltlen:auto"};
  };
  const std::vector<std::string> ecdsa = {"-pkeyopt", "digest:sha256"};
  // Mechanisms without a hash in their name, such as CKM_RSA_PKCS, depend on the hash column;
  // those that name one are paired with the same hash. Ed25519 needs -rawin because pkeyutl must
  // be given the message and not a digest.
  std::vector<SignCase> cases = {
      {"rsa-2048", CKM_RSA_PKCS, H::SHA256, pkcs1(H::SHA256)},
      {"rsa-2048", CKM_RSA_PKCS, H::SHA512, pkcs1(H::SHA512)},
      {"rsa-2048", CKM_SHA1_RSA_PKCS, H::SHA1, pkcs1(H::SHA1)},
      {"rsa-2048", CKM_SHA224_RSA_PKCS, H::SHA224, pkcs1(H::SHA224)},
      {"rsa-2048", CKM_SHA256_RSA_PKCS, H::SHA256, pkcs1(H::SHA256)},
      {"rsa-2048", CKM_SHA384_RSA_PKCS, H::SHA384, pkcs1(H::SHA384)},
      {"rsa-2048", CKM_SHA512_RSA_PKCS, H::SHA512, pkcs1(H::SHA512)},
      {"rsa-2048", CKM_RSA_PKCS_PSS, H::SHA256, pss(H::SHA256)},
      {"rsa-2048", CKM_SHA1_RSA_PKCS_PSS, H::SHA1, pss(H::SHA1)},
      {"rsa-2048", CKM_SHA224_RSA_PKCS_PSS, H::SHA224, pss(H::SHA224)},
      {"rsa-2048", CKM_SHA256_RSA_PKCS_PSS, H::SHA256, pss(H::SHA256)},
      {"rsa-2048", CKM_SHA384_RSA_PKCS_PSS, H::SHA384, pss(H::SHA384)},
      {"rsa-2048", CKM_SHA512_RSA_PKCS_PSS, H::SHA512, pss(H::SHA512)},
      {"p256:k1", CKM_ECDSA, H::SHA256, ecdsa},
      {"p256:k1", CKM_ECDSA_SHA1, H::SHA1, {"-pkeyopt", "digest:sha1"}},
      {"p256:k1", CKM_ECDSA_SHA224, H::SHA224, {"-pkeyopt", "digest:sha224"}},
      {"p256:k1", CKM_ECDSA_SHA256, H::SHA256, ecdsa},
      {"p256:k1", CKM_ECDSA_SHA384, H::SHA384, {"-pkeyopt", "digest:sha384"}},
      {"p256:k1", CKM_ECDSA_SHA512, H::SHA512, {"-pkeyopt", "digest:sha512"}},
      {"p384", CKM_ECDSA_SHA384, H::SHA384, {"-pkeyopt", "digest:sha384"}},
      {"p384", CKM_ECDSA, H::SHA256, ecdsa},
      {"bp256", CKM_ECDSA_SHA256, H::SHA256, ecdsa},
      {"ed25519", CKM_EDDSA, H::None, {"-rawin"}},
      {"mldsa65", CKM_ML_DSA, H::None, {}},
  };
  // The second pass repeats the ECDSA rows with the fake giving raw answers. Since pkeyutl reads
  // ECDSA signatures as DER, Sign has to return DER in both passes for openssl to accept them.
  for (bool rawECDSA : {false, true}) {
    fake.SetECDSARaw(rawECDSA);
    for (const SignCase& c : cases) {
      // Keeps only EC keys in the raw pass. "p256:k1" has its p at position 0 and stays,
      // "rsa-2048" has none and is skipped, and "bp256" has it at position 1 and so needs its own
      // clause. A new key whose name starts with p would also be kept.
      if (rawECDSA && c.key.find('p') != 0 && c.key != "bp256") continue;
      std::string what = c.key + " " + MechanismName(c.mech) + " " + crypto::ToString(c.hash) +
                         (rawECDSA ? " (raw answer)" : "");
      CryptokiObject obj = Object(c.key);
      base::Bytes data = digestOf(c.hash, msg);
      // These two schemes sign the message itself. Their rows already use H::None, so the bytes do
      // not change here, but the listed key parameter enforces the rule even if a row named a
      // hash.
      if (obj.KeyParam == "ed25519" || obj.KeyParam == "ML-DSA65") data = base::ToBytes(msg);
      SignOpts o = opts(c.mech, c.hash);
      auto sig = prov->Sign(bg, Ref(c.key), data, o);
      ASSERT_THAT(sig, IsOk()) << what;
      // The signature is checked against the exported key directly, then through the provider with
      // the same options, then by openssl where the row has options for it, so an error shared by
      // signer and provider would still show.
      EXPECT_TRUE(xverify::Verify(obj.PublicKey, c.mech, c.hash, data, *sig)) << what;
      EXPECT_TRUE(prov->Verify(bg, Ref(c.key), data, *sig, o)) << what;
      if (!c.openssl.empty()) ExpectOpenSSLVerifies(obj, data, *sig, c.openssl, what);

      base::Bytes bad = *sig;
      // One flipped bit in the middle is enough to spoil the signature while its length stays the
      // same. For RSA 2048 that is byte 128 of 256.
      bad[bad.size() / 2] ^= 0x40;
      auto st = prov->Verify(bg, Ref(c.key), data, bad, o);
      // Stops here if the damaged signature verifies, because error() below is only meaningful on
      // a failure.
      ASSERT_FALSE(st) << what;
      EXPECT_THAT(st.error().Message(), HasSubstr("zolhsm: verify: ")) << what;
    }
  }
}

TEST_F(ProviderTest, RequestsCarryTheServicesMechanismForms) {
  base::Bytes digest = digestOf(H::SHA256, "worked example");
  ASSERT_TRUE(prov->Sign(bg, Ref("rsa-2048"), digest, DefaultSignOpts("RSA 2048")));
  base::Json req = LastRequest("/zolhsm/api/sign");
  EXPECT_EQ(req["KeyId"], "rsa-2048");
  EXPECT_EQ(req["Mechanism"], 1);
  EXPECT_EQ(req["ClientMechanism"], 64);
  // The digest is 32 bytes, and RSA PKCS #1 v1.5 puts the 19-byte SHA-256 DigestInfo header in
  // front of it: 19 + 32 = 51. The keyring adds that header before sending, whereas the ECDSA
  // request below carries the digest unchanged.
  EXPECT_EQ(B64(req["Data"]).size(), 51u);
  EXPECT_EQ(req["ClientInfo"]["ClientLibraryName"], "tolvane");

  ASSERT_TRUE(prov->Sign(bg, Ref("p256"), digest, DefaultSignOpts("ECDSA P-256")));
  req = LastRequest("/zolhsm/api/sign");
  EXPECT_EQ(req["KeyId"], "p256");
  // The reference named only "p256"; the context comes from the object the lookup found, and the
  // service receives the two parts in separate fields.
  EXPECT_EQ(req["KeyContext"], "k1");
  EXPECT_EQ(req["Mechanism"], 4161);
  EXPECT_EQ(req["ClientMechanism"], 4164);
  EXPECT_EQ(B64(req["Data"]), digest);

  // A daemon passes on the application's mechanism.
  SignOpts o = opts(CKM_RSA_PKCS_PSS, H::SHA384);
  o.ClientMechanism = CKM_SHA384_RSA_PKCS_PSS;
  auto sig = prov->Sign(bg, Ref("rsa-2048"), digestOf(H::SHA384, "x"), o);
  ASSERT_TRUE(sig);
  req = LastRequest("/zolhsm/api/sign");
  // Comparing the whole encoded object also catches extra fields. The salt length of 48 is the
  // size of a SHA-384 digest in bytes, so it follows the hash given in the options.
  EXPECT_EQ(base::EncodeJSON(req["Parameter"], {.Indent = false}),
            R"({"ParameterType":"PKCSPSS","HashAlg":608,"MGF":3,"SaltLen":48})");
}

TEST_F(ProviderTest, MLDSAPureAndPreHashWithContext) {
  CryptokiObject obj = Object("mldsa65");
  ASSERT_EQ(obj.PublicKey.kind(), crypto::PublicKey::Kind::MLDSA);
  base::Bytes pub = base::ToBytes(fake.MLDSAPublicKey("mldsa65"));
  EXPECT_EQ(obj.PublicKey.Raw(), pub);
  auto p = crypto::pqc::MLDSAParams::MLDSA65;
  const base::Bytes msg = base::ToBytes("message signed by ML-DSA-65");
  const base::Bytes ctx = base::ToBytes("tolvane context");

  // Pure, deterministic: two signatures are the same bytes.
  SignOpts det = opts(CKM_ML_DSA, H::None);
  // Without this flag ML-DSA may mix in fresh randomness, and the byte comparison of the two
  // signatures could not hold.
  det.Deterministic = true;
  auto s1 = prov->Sign(bg, Ref("mldsa65"), msg, det);
  auto s2 = prov->Sign(bg, Ref("mldsa65"), msg, det);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(*s1, *s2);
  EXPECT_TRUE(xverify::Verify(obj.PublicKey, CKM_ML_DSA, H::None, msg, *s1));
  // The deterministic request reaches the service as this variant, and a Parameter is sent for it
  // even though there is no context.
  EXPECT_EQ(LastRequest("/zolhsm/api/sign")["Parameter"]["HedgeVariant"], 2);

  // Pure with a context.
  SignOpts withCtx = opts(CKM_ML_DSA, H::None);
  withCtx.Context = ctx;
  auto s3 = prov->Sign(bg, Ref("mldsa65"), msg, withCtx);
  ASSERT_THAT(s3, IsOk());
  EXPECT_TRUE(crypto::pqc::MLDSAVerify(p, pub, msg, ctx, *s3));
  // The context is bound into the signature, so the same message under an empty context must fail.
  // The provider has to show the same difference below, which proves that it passes the context on
  // when verifying.
  EXPECT_FALSE(crypto::pqc::MLDSAVerify(p, pub, msg, {}, *s3));
  EXPECT_TRUE(prov->Verify(bg, Ref("mldsa65"), msg, *s3, withCtx));
  EXPECT_FALSE(prov->Verify(bg, Ref("mldsa65"), msg, *s3, opts(CKM_ML_DSA, H::None)));
  base::Json req = LastRequest("/zolhsm/api/sign");
  EXPECT_EQ(req["Parameter"]["ParameterType"], "SignAdditionalContext");
  EXPECT_EQ(B64(req["Parameter"]["ContextData"]), ctx);

  // Pre-hash over the caller's digest, with a context.
  struct Pre {
    Mechanism mech;
    H hash;
  };
  for (const Pre& c : {Pre{CKM_HASH_ML_DSA_SHA256, H::SHA256}, Pre{CKM_HASH_ML_DSA_SHA512, H::SHA512},
                       Pre{CKM_HASH_ML_DSA_SHA3_256, H::SHA3_256}}) {
    // HashFunc stays None because the mechanism itself names the hash; the caller only supplies
    // the finished digest.
    SignOpts o = opts(c.mech, H::None);
    o.Context = ctx;
    o.Deterministic = true;
    base::Bytes digest = digestOf(c.hash, base::AsText(msg));
    auto sig = prov->Sign(bg, Ref("mldsa65"), digest, o);
    ASSERT_THAT(sig, IsOk()) << MechanismName(c.mech);
    EXPECT_TRUE(crypto::pqc::MLDSAVerifyPreHash(p, pub, c.hash, digest, ctx, *sig)) << MechanismName(c.mech);
    EXPECT_TRUE(prov->Verify(bg, Ref("mldsa65"), digest, *sig, o)) << MechanismName(c.mech);
    req = LastRequest("/zolhsm/api/sign");
    // The request carries the general pre-hash mechanism at the top level and moves the specific
    // one, for example CKM_HASH_ML_DSA_SHA256, into Parameter.
    EXPECT_EQ(req["Mechanism"], CKM_HASH_ML_DSA);
    EXPECT_FALSE(req.contains("ClientMechanism"));
    EXPECT_EQ(req["Parameter"]["Mechanism"], c.mech);
    EXPECT_EQ(req["Parameter"]["HedgeVariant"], 2);
  }
}

// The fake holds no SLH-DSA key; the test plays the service for one scripted key.
TEST_F(ProviderTest, SLHDSAThroughAScriptedService) {
  // The test keeps the private key and signs locally, so the scripted service can return real
  // signatures that verify under the listed public key.
  auto p = crypto::pqc::SLHDSAParams::SHA2_128f;
  auto pair = crypto::pqc::SLHDSAGenerate(p);
  ASSERT_TRUE(pair);
  base::Json rec = KeyRecord("slh", "", "SLH-DSA key");
  rec["PkixParameterSetName"] = "SLH-DSA-SHA2-128f";
  rec["Value"] = base::Base64Encode(pair->PublicKey);
  // Must be queued before Object, whose lookup is what asks for the listing.
  ScriptListing(base::Json::array({rec}));
  CryptokiObject obj = Object("slh");
  ASSERT_EQ(obj.PublicKey.kind(), crypto::PublicKey::Kind::SLHDSA);
  EXPECT_FALSE(obj.Usage.Derivation);

  const base::Bytes msg = base::ToBytes("message signed by SLH-DSA");
  const base::Bytes ctx = base::ToBytes("ctx");
  // Queues one signature as the service's reply. Call it before each Sign, since the fake has no
  // key of its own to answer with.
  auto answer = [&](const base::Bytes& sig) {
    base::Json o = base::Json::object();
    o["Success"] = true;
    o["ResultData"] = base::Base64Encode(sig);
    Answer("/zolhsm/api/sign", o);
  };

  auto pure = crypto::pqc::SLHDSASign(p, pair->PrivateKey, msg, {});
  answer(*pure);
  auto sig = prov->Sign(bg, Ref("slh"), msg, DefaultSignOpts("SLH-DSA-SHA2-128f"));
  ASSERT_THAT(sig, IsOk());
  EXPECT_TRUE(xverify::Verify(obj.PublicKey, CKM_SLH_DSA, H::None, msg, *sig));
  base::Json req = LastRequest("/zolhsm/api/sign");
  EXPECT_EQ(req["Mechanism"], CKM_SLH_DSA);
  // With no context and no deterministic flag there is nothing to describe, so the field is left
  // out entirely.
  EXPECT_FALSE(req.contains("Parameter"));

  SignOpts o = opts(CKM_SLH_DSA, H::None);
  o.Deterministic = true;
  o.Context = ctx;
  // Signed under the same context as in the options, or the provider's Verify below would reject
  // it.
  answer(*crypto::pqc::SLHDSASign(p, pair->PrivateKey, msg, ctx, true));
  sig = prov->Sign(bg, Ref("slh"), msg, o);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(prov->Verify(bg, Ref("slh"), msg, *sig, o));
  req = LastRequest("/zolhsm/api/sign");
  // "Y3R4" is the base64 form of the three context bytes "ctx".
  EXPECT_EQ(base::EncodeJSON(req["Parameter"], {.Indent = false}),
            R"({"ParameterType":"SignAdditionalContext","HedgeVariant":2,"ContextData":"Y3R4"})");

  base::Bytes digest = digestOf(H::SHA256, base::AsText(msg));
  // The context and the deterministic flag carry over from the previous step; only the mechanism
  // changes, and the data becomes the SHA-256 digest it names.
  o.Mechanism = CKM_HASH_SLH_DSA_SHA256;
  answer(*crypto::pqc::SLHDSASignPreHash(p, pair->PrivateKey, H::SHA256, digest, ctx, true));
  sig = prov->Sign(bg, Ref("slh"), digest, o);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(crypto::pqc::SLHDSAVerifyPreHash(p, pair->PublicKey, H::SHA256, digest, ctx, *sig));
  EXPECT_TRUE(prov->Verify(bg, Ref("slh"), digest, *sig, o));
  req = LastRequest("/zolhsm/api/sign");
  EXPECT_EQ(req["Mechanism"], CKM_HASH_SLH_DSA);
  EXPECT_EQ(req["Parameter"]["Mechanism"], CKM_HASH_SLH_DSA_SHA256);
}

TEST_F(ProviderTest, DecryptsWhatOpenSSLEncrypted) {
  CryptokiObject obj = Object("rsa-2048");
  EXPECT_TRUE(obj.Usage.Encipherment);
  const std::string secret = "session key 0123456789abcdef";
  struct Case {
    Mechanism mech;
    H hash;
    std::vector<std::string> openssl;
  };
  // Sets the OAEP hash and the MGF1 hash to the same digest. Openssl takes them as separate
  // options, and decryption fails if either differs from what the service uses.
  auto oaep = [](const std::string& md) {
    return std::vector<std::string>{"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:" + md, "-pkeyopt",
                                    "rsa_mgf1_md:" + md};
  };
  // The first two rows give openssl no options, which means PKCS #1 v1.5 padding, so mechanism 0
  // must behave like CKM_RSA_PKCS. The OAEP row without a hash is encrypted with SHA-256 and so
  // fixes that as the default.
  for (const Case& c : std::vector<Case>{{0, H::None, {}},
                                         {CKM_RSA_PKCS, H::None, {}},
                                         {CKM_RSA_PKCS_OAEP, H::SHA256, oaep("sha256")},
                                         {CKM_RSA_PKCS_OAEP, H::None, oaep("sha256")},
                                         {CKM_RSA_PKCS_OAEP, H::SHA1, oaep("sha1")},
                                         {CKM_RSA_PKCS_OAEP, H::SHA384, oaep("sha384")}}) {
    std::string what = MechanismName(c.mech) + " " + crypto::ToString(c.hash);
    std::string out = tmp.File("ct" + std::to_string(files++));
    std::vector<std::string> args = {"pkeyutl", "-encrypt", "-pubin", "-keyform", "DER", "-inkey", PublicKeyFile(obj),
                                     "-in", File("pt", base::AsBytes(secret)), "-out", out};
    args.insert(args.end(), c.openssl.begin(), c.openssl.end());
    auto r = OpenSSL(args);
    ASSERT_EQ(r.ExitCode, 0) << what << r.Stderr;
    auto ct = base::ReadFile(out);
    ASSERT_TRUE(ct);
    DecryptOpts o;
    o.Mechanism = c.mech;
    o.HashFunc = c.hash;
    auto pt = prov->Decrypt(bg, Ref("rsa-2048"), *ct, o);
    ASSERT_THAT(pt, IsOk()) << what;
    EXPECT_EQ(base::ToString(*pt), secret) << what;
  }
  // This is the request of the last table row, OAEP with SHA-384. Reordering or extending the
  // table changes what is expected here.
  base::Json req = LastRequest("/zolhsm/api/decrypt");
  EXPECT_EQ(req["Mechanism"], CKM_RSA_PKCS_OAEP);
  EXPECT_EQ(base::EncodeJSON(req["Parameter"], {.Indent = false}),
            R"({"ParameterType":"OAEP","HashAlg":608,"MGF":3})");

  DecryptOpts o;
  // An EC key cannot decrypt, so the call must fail. The input has the length of an RSA 2048
  // ciphertext, and the full message is compared, including its doubled prefix.
  auto pt = prov->Decrypt(bg, Ref("p256"), base::Bytes(256, 1), o);
  ASSERT_FALSE(pt);
  EXPECT_EQ(pt.error().Message(), "zolhsm: decrypt: zolhsm: decrypt: mechanism not supported by this key");
}

TEST_F(ProviderTest, DerivesTheSecretOpenSSLDerives) {
  struct Case {
    std::string key, curve;
    Mechanism mech;
    // Length of the uncompressed point: one format byte plus two coordinates, so 1 + 2 * 32 = 65
    // for the 256-bit curves and 1 + 2 * 48 = 97 for P-384.
    size_t pointLen;
  };
  // CKM_ECDH1_DERIVE is expected to give the plain shared secret. Mechanism 0 and 0x80001050 both
  // take the other branch below, where the result is hashed.
  for (const Case& c : std::vector<Case>{{"p256", "P-256", 0, 65},
                                         {"p256", "P-256", CKM_ECDH1_DERIVE, 65},
                                         {"p384", "P-384", 0x80001050, 97},
                                         {"p384", "P-384", CKM_ECDH1_DERIVE, 97},
                                         {"bp256", "brainpoolP256r1", 0, 65},
                                         {"bp256", "brainpoolP256r1", CKM_ECDH1_DERIVE, 65}}) {
    std::string what = c.key + " " + MechanismName(c.mech);
    CryptokiObject obj = Object(c.key);
    EXPECT_TRUE(obj.Usage.Derivation) << what;
    std::string peerPEM = tmp.File("peer" + std::to_string(files++) + ".pem");
    auto gen = OpenSSL({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + c.curve, "-out", peerPEM});
    ASSERT_EQ(gen.ExitCode, 0) << gen.Stderr;
    std::string zFile = tmp.File("z" + std::to_string(files++));
    // Openssl combines the peer's private key with the service key's public half, while the
    // provider does the reverse. Both reach the same secret, so z is an independent reference
    // value.
    auto der = OpenSSL({"pkeyutl", "-derive", "-inkey", peerPEM, "-peerkey", PublicKeyFile(obj), "-peerform", "DER",
                        "-out", zFile});
    ASSERT_EQ(der.ExitCode, 0) << der.Stderr;
    base::Bytes z = *base::ReadFile(zFile);

    std::string pem = testing::ReadText(peerPEM);
    crypto::BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    crypto::PKeyPtr peer(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(peer);
    // The round trip through SubjectPublicKeyInfo drops the private half, so the provider gets
    // only what a real peer would publish.
    auto spki = crypto::MarshalPKIX(peer.get());
    auto peerPub = crypto::ParsePKIX(*spki);
    DeriveOpts o;
    o.Mechanism = c.mech;
    auto secret = prov->DeriveKey(bg, Ref(c.key), crypto::PublicKey::FromEVP(peerPub->get()), o);
    ASSERT_THAT(secret, IsOk()) << what;
    base::Json req = LastRequest("/zolhsm/api/derive");
    // The peer's point travels in Parameter, so Data has to be null.
    EXPECT_TRUE(req["Data"].is_null()) << what;
    base::Bytes sent = B64(req["Parameter"]["PublicData"]);
    if (c.mech == CKM_ECDH1_DERIVE) {
      EXPECT_EQ(*secret, z) << what;
      EXPECT_EQ(req["Mechanism"], CKM_ECDH1_DERIVE);
      EXPECT_EQ(req["Parameter"]["ParameterType"], "ECDH1");
      EXPECT_EQ(sent.size(), c.pointLen) << what;
      EXPECT_EQ(sent[0], 0x04);
    } else {
      // The service's default derivation returns the SHA-256 of the shared secret, not the secret
      // itself, so z is hashed before comparing.
      EXPECT_EQ(*secret, *crypto::Digest(H::SHA256, z)) << what;
      EXPECT_EQ(req["Mechanism"], 0x80001050u);
      EXPECT_EQ(req["Parameter"]["ParameterType"], "MSHASHECDH");
      EXPECT_EQ(req["Parameter"]["HashAlg"], CKM_SHA256);
      // Here the point is wrapped in a DER OCTET STRING, adding a tag and one length byte. P-256
      // gives 04 41 04 and 67 bytes in all, P-384 gives 04 61 04 and 99. The first 04 is the tag,
      // the third byte is the mark of an uncompressed point. One length byte suffices because both
      // lengths are below 128.
      ASSERT_EQ(sent.size(), c.pointLen + 2) << what;
      EXPECT_EQ(sent[0], 0x04);
      EXPECT_EQ(sent[1], c.pointLen);
      EXPECT_EQ(sent[2], 0x04);
    }
  }
}

TEST_F(ProviderTest, DeriveRefusesPeersWithoutAnECDHForm) {
  crypto::PKeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  CryptokiObject bp = Object("bp256");  // an extra-curve key, as the listing makes it
  // The refusal below rests on this kind and not on the curve: the derivation test expects a
  // brainpool peer made by FromEVP to be accepted.
  ASSERT_EQ(bp.PublicKey.kind(), crypto::PublicKey::Kind::ECExtra);
  struct Case {
    crypto::PublicKey peer;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {crypto::PublicKey::FromEVP(ed.get()), "zolhsm: deriveKey: peer key must be an ECDSA or ECDH public key, got Ed25519"},
           {Object("rsa-2048").PublicKey, "zolhsm: deriveKey: peer key must be an ECDSA or ECDH public key, got RSA"},
           {bp.PublicKey, "zolhsm: deriveKey: peer key must be an ECDSA or ECDH public key, got ECDSA on "
                          "brainpoolP256r1 (no ECDH form)"},
           {crypto::PublicKey(), "zolhsm: deriveKey: peer key must be an ECDSA or ECDH public key, got none"},
       }) {
    auto r = prov->DeriveKey(bg, Ref("p256"), c.peer, DeriveOpts{});
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // Every refusal has to happen before anything is sent, so the service must have seen no derive
  // request at all.
  EXPECT_EQ(fake.Count("/zolhsm/api/derive"), 0);
}

}  // namespace
}  // namespace tolvane
