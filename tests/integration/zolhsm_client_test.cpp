// The remote service client against the local fake service: discovery, the
// object, chain, OpenPGP, store and crypto operations, token renewal after a
// 401, the credential headers and the request records as they travel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/rsa.h>

#include <atomic>
#include <thread>

#include "base/encoding.h"
#include "base/file.h"
#include "crypto/hash.h"
#include "crypto/memsigner.h"
#include "crypto/pqc/pqc.h"
#include "integration/zolhsm_fixtures.h"
#include "keyring/keyring.h"
#include "support/status_matchers.h"
#include "support/testkeys.h"
#include "trace/trace.h"

using tolvane::testing::IsOk;

namespace tolvane {
namespace {

using ::testing::HasSubstr;
using namespace keyring::zolhsm;
using testing::FakeZolhsm;
using testing::ZolhsmTest;

// Returns the top-level keys in the order the parsed object yields them, so comparing with a list
// checks the order of the fields as well as their presence. A body that is not JSON gives an empty
// list, which fails the comparison instead of stopping the test.
std::vector<std::string> topKeys(const std::string& body) {
  std::vector<std::string> keys;
  auto j = base::ParseJSON(body);
  if (!j) return keys;
  for (const auto& [k, v] : j->items()) keys.push_back(k);
  return keys;
}

// The callback counter and the fake's request count are followed side by side: both stay at one
// while the record is cached and both reach two after it is cleared.
TEST_F(ZolhsmTest, DiscoveryReadsTheRecordOnceAndAsksWithoutCredentials) {
  int refreshed = 0;
  Config cfg = config();
  cfg.OnOptionsRefresh = [&](const HsmServiceOptions&) { refreshed++; };
  Client c(cfg);
  auto opts = c.Discover(bg);
  ASSERT_THAT(opts, IsOk());
  EXPECT_EQ(opts->Timestamp, fake.URL() + "/tsa");
  EXPECT_EQ(opts->PKS, fake.URL() + "/pks");
  EXPECT_EQ(opts->ZolAuth, fake.URL() + "/zolauth/");
  EXPECT_TRUE(opts->SupportsServiceAccounts);
  EXPECT_TRUE(opts->SupportsKmzoApiKey);
  // This is answered from the record that Discover fetched, so the request count below is still
  // one.
  ASSERT_TRUE(c.IsHsm(bg));
  EXPECT_EQ(fake.Count("/zolhsm/api/ishsm"), 1);
  EXPECT_EQ(refreshed, 1);
  EXPECT_EQ(fake.Requests("/zolhsm/api/ishsm")[0].Header("Authorization"), "");
  // Dropping the cached record makes the next question travel again, which also runs the refresh
  // callback a second time.
  c.ClearOptions();
  ASSERT_TRUE(c.IsHsm(bg));
  EXPECT_EQ(fake.Count("/zolhsm/api/ishsm"), 2);
  EXPECT_EQ(refreshed, 2);
}

// A page that is not a discovery record still counts as a successful discovery. The optional
// addresses and features stay empty or false, and the authorization address falls back to the
// service address followed by /zolauth/.
TEST_F(ZolhsmTest, DiscoveryOfAWebPageIsAServiceWithoutOptions) {
  fake.SetDiscovery(FakeZolhsm::Discovery::HTML);
  Client c(config());
  auto opts = c.Discover(bg);
  ASSERT_THAT(opts, IsOk());
  EXPECT_EQ(opts->Timestamp, "");
  EXPECT_FALSE(opts->SupportsKmzoApiKey);
  EXPECT_EQ(opts->ZolAuth, fake.URL() + "/zolauth/");
}

TEST_F(ZolhsmTest, DiscoveryOfA404IsNotAServiceAndIsNotCached) {
  fake.SetDiscovery(FakeZolhsm::Discovery::NotFound);
  Client c(config());
  auto opts = c.Discover(bg);
  ASSERT_FALSE(opts);
  EXPECT_EQ(opts.error().Message(),
            "zolhsm: not a Sablewick instance or unreachable: zolhsm: unexpected status 404: 404 page not found");
  EXPECT_FALSE(c.IsHsm(bg));
  // Discover and IsHsm each sent a request of their own. Had the failure been remembered, the
  // count would be one.
  EXPECT_EQ(fake.Count("/zolhsm/api/ishsm"), 2);
}

TEST_F(ZolhsmTest, DiscoveredAuthorizationAddressesOutsideTheServiceDomainAreNotUsed) {
  struct Case {
    std::string named, used;
  };
  // The first two addresses are on other hosts, the second even being another loopback address,
  // and both are replaced by the default. The third differs from the default only in its path and
  // is kept.
  for (const Case& c : std::vector<Case>{
           {"https://auth.example.net/zolauth/", fake.URL() + "/zolauth/"},
           {"http://127.0.0.2:1/zolauth", fake.URL() + "/zolauth/"},
           {fake.URL() + "/custom-auth/", fake.URL() + "/custom-auth/"},
       }) {
    base::Json rec = base::Json::object();
    rec["zolauth"] = c.named;
    fake.SetDiscovery(FakeZolhsm::Discovery::JSON, rec);
    // A new client for each case starts without a cached record, so it has to read the one just
    // set.
    Client client(config());
    auto opts = client.IsHsm(bg);
    ASSERT_THAT(opts, IsOk());
    EXPECT_EQ(opts->ZolAuth, c.used) << c.named;
  }
  // The refusal is not returned as an error, since discovery succeeds either way; it can only be
  // seen in the trace. Entries of other operations are skipped.
  auto entries = trace::Read(0, {});
  ASSERT_TRUE(entries);
  int warnings = 0;
  for (const auto& e : *entries) {
    if (e.Op != "zolhsm:discover") continue;
    warnings++;
    EXPECT_THAT(e.Error, HasSubstr("ignoring the discovered authorization address"));
  }
  // Two of the three addresses are refused, so the accepted one must not have left a warning.
  EXPECT_EQ(warnings, 2);
}

TEST_F(ZolhsmTest, PlainHTTPIsRefusedExceptOnLoopback) {
  Config cfg;
  cfg.URL = "http://hsm.example.com";
  cfg.Token = "secret-token";
  Client c(cfg);
  // The request is refused while it is being created, before anything is sent, so the token never
  // leaves the process. Discovery is held to the same rule although it carries no credentials.
  auto r = c.GetObjects(bg, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "zolhsm: create request: insecure address \"http://hsm.example.com/\": plain http "
            "would send credentials unencrypted; use https (http is accepted only for localhost and loopback addresses)");
  EXPECT_THAT(c.Discover(bg).error().Message(), HasSubstr("insecure address"));

  // A second fake without TLS listens on loopback, where the same scheme is accepted, and its full
  // listing comes back.
  FakeZolhsm plain({.HTTPS = false, .Dir = tmp.path()});
  Config pc;
  pc.URL = plain.URL();
  pc.Token = plain.IssueAccessToken();
  Client p(pc);
  auto objs = p.GetObjects(bg, {});
  ASSERT_THAT(objs, IsOk());
  EXPECT_EQ(objs->PrivateKeys.size(), 6u);
}

TEST_F(ZolhsmTest, ListsEveryRecordInAnyLetterCase) {
  Client c(config());
  // The fake answers first with its usual key names and then with lowercase ones. The same client
  // must fill the same fields both times, so its JSON names have to match without regard to case.
  for (bool lower : {false, true}) {
    fake.SetLowercaseKeys(lower);
    auto r = c.GetObjects(bg, {});
    ASSERT_THAT(r, IsOk());
    ASSERT_EQ(r->PrivateKeys.size(), 6u);
    EXPECT_EQ(r->PublicKeys.size(), 6u);
    EXPECT_EQ(r->Certificates.size(), 3u);
    EXPECT_EQ(r->SecretKeys.size(), 1u);
    // Records are picked by position, so these checks rely on the order in which the fake lists
    // its keys.
    const auto& p256 = r->PrivateKeys[1];
    EXPECT_EQ(p256.KeyId, "p256");
    EXPECT_EQ(p256.KeyContext, "k1");
    EXPECT_EQ(p256.EnvironmentType, 1);
    EXPECT_EQ(p256.Curve, "P-256");
    // An uncompressed P-256 point is one format byte and two coordinates of 32 bytes, 65 in all.
    EXPECT_EQ(p256.ECPoint.size(), 65u);
    EXPECT_EQ(r->PrivateKeys[0].Bits, 2048);
    EXPECT_EQ(r->PrivateKeys[5].PkixParameterSetName, "ML-DSA65");
    // An ML-DSA-65 public key is 1952 bytes long.
    EXPECT_EQ(r->PrivateKeys[5].Value.size(), 1952u);
    EXPECT_EQ(base::ToString(r->Certificates[0].Value), fake.ChainDER("rsa-2048")[0]);
  }
  // Only the two descriptions travel in a list request.
  auto sent = fake.Requests("/zolhsm/api/getobjects");
  ASSERT_FALSE(sent.empty());
  // No filter or empty field is sent along: an empty list request holds just these two objects, in
  // this order.
  EXPECT_EQ(topKeys(sent[0].Body), (std::vector<std::string>{"ClientInfo", "ProcessInfo"}));
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  EXPECT_THAT(sent[0].Body, HasSubstr(R"("ClientInfo":{"ClientLibraryName":"tolvane","ClientLibraryVersion":"0.1.0"})"));
}

TEST_F(ZolhsmTest, ChainAndOpenPGPKey) {
  Client c(config());
  auto chain = c.GetCertificateChain(bg, "rsa-2048");
  ASSERT_THAT(chain, IsOk());
  ASSERT_EQ(chain->Certificates.size(), 1u);
  const auto& leaf = chain->Certificates[0];
  // The fake returns its chain as leaf, intermediate and root at indexes 0, 1 and 2. The client
  // exposes the same three as one certificate with its intermediates and root attached to it.
  auto want = fake.ChainDER("rsa-2048");
  EXPECT_EQ(base::ToString(leaf.Value), want[0]);
  ASSERT_EQ(leaf.Intermediates.size(), 1u);
  EXPECT_EQ(base::ToString(leaf.Intermediates[0].Value), want[1]);
  ASSERT_TRUE(leaf.Root);
  EXPECT_EQ(base::ToString(leaf.Root->Value), want[2]);
  EXPECT_EQ(fake.Requests("/zolhsm/api/getchain")[0].Body.find(R"("KeyId":"rsa-2048")") != std::string::npos, true);

  auto gpgKey = c.GetGPGPublicKey(bg, "p256", "k1");
  ASSERT_THAT(gpgKey, IsOk());
  ASSERT_FALSE(gpgKey->PublicKey.empty());
  auto sent = fake.Requests("/zolhsm/api/getgpgpublickey");
  // The key context was given in the call, so it travels as a field of its own after the key id.
  EXPECT_EQ(topKeys(sent[0].Body), (std::vector<std::string>{"ClientInfo", "ProcessInfo", "KeyId", "KeyContext"}));

  // gpg itself reads the key.
  std::string gpg = testing::RequireProgram("gpg", "gnupg");
  // A home directory of its own keeps the import away from the user's keyring. The mode is 0700
  // because gpg warns about a home that others can access.
  std::string gh = tmp.File("gnupg");
  ASSERT_TRUE(base::MkdirAll(gh, 0700));
  ASSERT_TRUE(base::WriteFile(tmp.File("key.gpg"), gpgKey->PublicKey));
  auto r = testing::Run({gpg, "--homedir", gh, "--batch", "--import", tmp.File("key.gpg")});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  // gpg writes its import summary to stderr, and the count shows that the key was really taken in.
  EXPECT_THAT(r.Stderr, HasSubstr("imported: 1"));

  // An unknown key is reported by the service in its answer. The client puts the name of the
  // operation in front, which is why the two messages differ only there.
  auto none = c.GetGPGPublicKey(bg, "nope", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "zolhsm: getgpgpublickey: key not found");
  EXPECT_EQ(c.GetCertificateChain(bg, "nope").error().Message(), "zolhsm: getchain: key not found");
}

// Returns the bare digest without a DigestInfo around it, so a caller signing with PKCS#1 v1.5 has
// to add that header itself.
base::Bytes digestOf(std::string_view text, crypto::Hash h = crypto::Hash::SHA256) {
  return *crypto::Digest(h, base::AsBytes(text));
}

// No digest is set on the context, so data is checked exactly as given: a digest for ECDSA, a
// whole DigestInfo for RSA with PKCS#1 v1.5 padding. A padding of zero leaves the setting alone,
// as elliptic curve keys have none. Only a result of 1 counts as verified; a bad signature and an
// OpenSSL error both give false. An ECDSA signature must be in DER form here.
bool verifyRaw(EVP_PKEY* pub, base::ByteSpan data, base::ByteSpan sig, int padding) {
  crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr));
  EVP_PKEY_verify_init(ctx.get());
  if (padding) EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding);
  return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

// Each signature is checked with OpenSSL or the ML-DSA code against the public key the fake
// publishes, so a wrong mechanism, parameter or input encoding shows up as a failed verification.
TEST_F(ZolhsmTest, EverySignatureOfTheServiceVerifies) {
  Client c(config());
  const base::Bytes digest = digestOf("message");
  // A failed call is recorded under the name of its key and yields an empty signature, so the
  // verification that follows fails too instead of reading a missing result.
  auto sign = [&](const std::string& key, uint64_t mech, std::optional<base::Bytes> data,
                  std::optional<CryptokiParameter> param = std::nullopt) {
    HsmCryptoRequest req;
    req.KeyId = key;
    req.Mechanism = mech;
    req.Data = std::move(data);
    req.Parameter = std::move(param);
    auto r = c.CryptoOperation(bg, "sign", std::move(req));
    EXPECT_THAT(r, IsOk()) << key;
    return r ? r->ResultData : base::Bytes{};
  };

  // RSA PKCS#1 v1.5 over a DigestInfo, and PSS.
  auto rsa = testing::PublicFromPEM(fake.PublicKeyPEM("rsa-2048"));
  base::Bytes info = *base::HexDecode("3031300d060960864801650304020105000420");
  // The 19-byte header and the 32-byte digest make 51 bytes. The service pads and signs them as
  // they are, so the same 51 bytes go to the verification.
  info.insert(info.end(), digest.begin(), digest.end());
  EXPECT_TRUE(verifyRaw(rsa.get(), info, sign("rsa-2048", 0x1, info), RSA_PKCS1_PADDING));
  CryptokiParameter pss;
  pss.ParameterType = "PKCSPSS";
  pss.HashAlg = 0x250;
  pss.MGF = 2;
  pss.SaltLen = 32;
  // PSS takes the bare digest, since the hash is named in the parameter and not in the signed
  // data.
  base::Bytes pssSig = sign("rsa-2048", 0xD, digest, pss);
  {
    // PSS needs the digest and the salt length set on the context, which verifyRaw does not do.
    // The salt of 32 bytes must match the one asked for in the request. The mask function follows
    // the signature digest when it is not set separately.
    crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, rsa.get(), nullptr));
    EVP_PKEY_verify_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
    EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), 32);
    EXPECT_EQ(EVP_PKEY_verify(ctx.get(), pssSig.data(), pssSig.size(), digest.data(), digest.size()), 1);
  }

  // ECDSA as DER, and as r||s when the service answers that way.
  for (const std::string key : {"p256", "p384", "bp256"}) {
    auto pub = testing::PublicFromPEM(fake.PublicKeyPEM(key));
    // The same SHA-256 digest serves all three curves, including the 384-bit one, since ECDSA
    // accepts a digest shorter than the curve order.
    EXPECT_TRUE(verifyRaw(pub.get(), digest, sign(key, 0x1041, digest), 0)) << key;
  }
  fake.SetECDSARaw(true);
  // Both halves have the width of the curve, so the lengths are 2 times 32 and 2 times 48 bytes. A
  // DER signature would carry extra header bytes and vary in length.
  EXPECT_EQ(sign("p256", 0x1041, digest).size(), 64u);
  EXPECT_EQ(sign("p384", 0x1041, digest).size(), 96u);
  fake.SetECDSARaw(false);

  // Ed25519 over the message itself.
  {
    auto pub = testing::PublicFromPEM(fake.PublicKeyPEM("ed25519"));
    base::Bytes msg = base::ToBytes("whole message");
    base::Bytes sig = sign("ed25519", 0x1057, msg);
    crypto::MDCtxPtr md(EVP_MD_CTX_new());
    // Ed25519 does its own hashing, so no digest may be named, and the message has to be passed in
    // a single call.
    EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pub.get());
    EXPECT_EQ(EVP_DigestVerify(md.get(), sig.data(), sig.size(), msg.data(), msg.size()), 1);
  }

  // ML-DSA pure with a context, and pre-hash SHA-512 deterministic.
  {
    base::Bytes pk = base::ToBytes(fake.MLDSAPublicKey("mldsa65"));
    auto ps = crypto::pqc::MLDSAParams::MLDSA65;
    CryptokiParameter ctxParam;
    ctxParam.ParameterType = "SignAdditionalContext";
    ctxParam.ContextData = {1, 2, 3};
    base::Bytes msg = base::ToBytes("post-quantum");
    // The context is part of what is signed, so verification must be given the same three bytes.
    // An empty context would make it fail.
    EXPECT_TRUE(crypto::pqc::MLDSAVerify(ps, pk, msg, ctxParam.ContextData, sign("mldsa65", 0x1D, msg, ctxParam)));
    CryptokiParameter pre;
    pre.ParameterType = "HashSignAdditionalContext";
    pre.HedgeVariant = 2;
    pre.Mechanism = 0x26;
    // For the pre-hash form only the digest travels. The verifier is told which hash made it, and
    // its context is empty because the request names none.
    base::Bytes d512 = digestOf("post-quantum", crypto::Hash::SHA512);
    base::Bytes s1 = sign("mldsa65", 0x1F, d512, pre), s2 = sign("mldsa65", 0x1F, d512, pre);
    EXPECT_TRUE(crypto::pqc::MLDSAVerifyPreHash(ps, pk, crypto::Hash::SHA512, d512, {}, s1));
    EXPECT_EQ(s1, s2);  // deterministic
  }

  auto sent = fake.Requests("/zolhsm/api/sign");
  // The first two requests are the PKCS#1 v1.5 and the PSS signature, so those calls have to stay
  // first and in that order. A parameter that is not set is left out of the body altogether, not
  // sent as null.
  EXPECT_EQ(topKeys(sent[0].Body), (std::vector<std::string>{"ClientInfo", "ProcessInfo", "KeyId", "Mechanism", "Data"}));
  EXPECT_EQ(topKeys(sent[1].Body),
            (std::vector<std::string>{"ClientInfo", "ProcessInfo", "KeyId", "Mechanism", "Parameter", "Data"}));
  // The hash number 0x250 appears in JSON as decimal 592, which is 2 times 256 plus 5 times 16.
  // The members of the parameter that were never set do not appear.
  EXPECT_THAT(sent[1].Body, HasSubstr(R"("Parameter":{"ParameterType":"PKCSPSS","HashAlg":592,"MGF":2,"SaltLen":32})"));
}

// The decrypt and derive parts compute the expected result with OpenSSL first. The store part then
// proves the change by using the key afterwards.
TEST_F(ZolhsmTest, DecryptDeriveAndStore) {
  Client c(config());
  // RSA OAEP SHA-256, encrypted here, decrypted by the service.
  auto rsa = testing::PublicFromPEM(fake.PublicKeyPEM("rsa-2048"));
  const std::string secret = "a session key!";
  // RSA output is as long as the modulus, 2048 bits or 256 bytes.
  base::Bytes ct(256);
  {
    crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, rsa.get(), nullptr));
    EVP_PKEY_encrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING);
    // The OAEP digest and the mask digest are both SHA-256 and must agree with the parameter sent
    // below, or the service could not remove the padding.
    EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256());
    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256());
    size_t len = ct.size();
    ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), ct.data(), &len, reinterpret_cast<const unsigned char*>(secret.data()),
                               secret.size()),
              1);
  }
  HsmCryptoRequest dec;
  dec.KeyId = "rsa-2048";
  dec.Mechanism = 0x9;
  // The parameter is optional and starts empty, so it has to be created before its members can be
  // set.
  dec.Parameter.emplace();
  dec.Parameter->ParameterType = "OAEP";
  dec.Parameter->HashAlg = 0x250;
  dec.Parameter->MGF = 2;
  dec.Data = ct;
  auto pt = c.CryptoOperation(bg, "decrypt", std::move(dec));
  ASSERT_THAT(pt, IsOk());
  EXPECT_EQ(base::ToString(pt->ResultData), secret);

  // ECDH with a peer key of our own: both sides get the same secret.
  auto peer = testing::GenerateKey("P-256");
  auto own = testing::PublicFromPEM(fake.PublicKeyPEM("p256"));
  // The P-256 shared secret is one coordinate, 32 bytes.
  base::Bytes z(32);
  {
    crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr));
    size_t len = z.size();
    EVP_PKEY_derive_init(ctx.get());
    // Our private key meets the service's public key here, while the request below sends our
    // public key to meet the service's private one. Both directions give the same coordinate.
    EVP_PKEY_derive_set_peer(ctx.get(), own.get());
    ASSERT_EQ(EVP_PKEY_derive(ctx.get(), z.data(), &len), 1);
  }
  base::Bytes point(65);
  size_t plen = 0;
  // The peer's public key is passed as an uncompressed point, which fills the 65 bytes exactly.
  EVP_PKEY_get_octet_string_param(peer.get(), "encoded-pub-key", point.data(), point.size(), &plen);
  HsmCryptoRequest der;
  der.KeyId = "p256";
  der.KeyContext = "k1";
  der.Mechanism = 0x1050;
  der.Parameter.emplace();
  der.Parameter->ParameterType = "ECDH1";
  der.Parameter->PublicData = point;
  auto shared = c.CryptoOperation(bg, "derive", std::move(der));
  ASSERT_THAT(shared, IsOk());
  EXPECT_EQ(shared->ResultData, z);
  // A derivation has no input data, yet the field is still sent, as null. This differs from an
  // unset parameter, which a signature request leaves out.
  EXPECT_THAT(fake.Requests("/zolhsm/api/derive")[0].Body, HasSubstr(R"("Data":null)"));

  // Store new material under "p384", then sign with it.
  auto fresh = testing::GenerateKey("P-384");
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, crypto::Deleter<PKCS8_PRIV_KEY_INFO_free>> p8(EVP_PKEY2PKCS8(fresh.get()));
  HsmStoreObjectRequest store;
  store.KeyId = "p384";
  // The private key travels as a DER-encoded PKCS#8 structure held in a secret buffer. The request
  // is then moved into the call, so it must not be used again.
  store.PrivateKey = base::SecretBytes(base::ByteSpan(crypto::EncodeDER(i2d_PKCS8_PRIV_KEY_INFO, p8.get())));
  ASSERT_TRUE(c.StoreObject(bg, std::move(store)));
  EXPECT_EQ(fake.Stores(), 1);
  auto sent = fake.Requests("/zolhsm/api/storeobject");
  // A store request has its own field order, with the process description last instead of second.
  EXPECT_EQ(topKeys(sent[0].Body), (std::vector<std::string>{"ClientInfo", "KeyId", "PrivateKey", "ProcessInfo"}));
  HsmCryptoRequest s;
  s.KeyId = "p384";
  s.Mechanism = 0x1041;
  s.Data = digestOf("x", crypto::Hash::SHA384);
  // The request is passed without a move because its data is needed again for the verification.
  auto sig = c.CryptoOperation(bg, "sign", s);
  ASSERT_TRUE(sig);
  // Verifying with the fresh key shows that the service really replaced its own: a signature by
  // the former p384 key would not pass.
  EXPECT_TRUE(verifyRaw(fresh.get(), *s.Data, sig->ResultData, 0));

  HsmStoreObjectRequest bad;
  bad.KeyId = "nope";
  bad.PrivateKey = base::SecretBytes(std::string_view("x"));
  // The material is not a valid key either, but the unknown id is what the service reports.
  EXPECT_EQ(c.StoreObject(bg, std::move(bad)).error().Message(), "zolhsm: storeobject: key not found");
}

// Faults are set just before the call they are meant for. The first half covers answers in which
// the service itself reports failure, and the second half covers HTTP errors and bodies that are
// too long.
TEST_F(ZolhsmTest, UnsuccessfulAnswersAndServerPages) {
  Client c(config());
  HsmCryptoRequest req;
  req.KeyId = "p256";
  req.Mechanism = 0x1041;
  req.Data = digestOf("m");
  fake.Inject("/zolhsm/api/sign", {.TryLater = true});
  EXPECT_EQ(c.CryptoOperation(bg, "sign", req).error().Message(), "zolhsm: sign: server busy, try later");
  fake.Inject("/zolhsm/api/sign", {.Error = "HSM offline"});
  EXPECT_EQ(c.CryptoOperation(bg, "sign", req).error().Message(), "zolhsm: sign: HSM offline");
  req.KeyId = "unknown";
  // No fault is set here; the unknown id alone causes the failure. The prefix names the operation
  // that was asked for, decrypt and not sign.
  EXPECT_EQ(c.CryptoOperation(bg, "decrypt", req).error().Message(), "zolhsm: decrypt: key not found");
  fake.Inject("/zolhsm/api/getobjects", {.Error = "no objects for you"});
  EXPECT_EQ(c.GetObjects(bg, {}).error().Message(), "zolhsm: getobjects: no objects for you");

  // From an HTML error page only the title is taken into the message, so the markup and the body
  // text do not reach the user.
  fake.Inject("/zolhsm/api/storeobject",
              {.Status = 400,
               .Body = "<html><head><title>Request Error</title></head><body>The server encountered an error</body></html>",
               .ContentType = "text/html"});
  HsmStoreObjectRequest store;
  store.KeyId = "p256";
  EXPECT_EQ(c.StoreObject(bg, std::move(store)).error().Message(),
            "zolhsm: unexpected status 400 Request Error (see the ZOLHsm service help page for the required request "
            "format)");

  fake.Inject("/zolhsm/api/getobjects", {.Status = 503, .Body = std::string(4000, 'z'), .ContentType = "text/plain"});
  auto r = c.GetObjects(bg, {});
  ASSERT_FALSE(r);
  // A plain text body is shown in the error, but only its first 256 characters of 4000, with dots
  // to mark the cut.
  EXPECT_EQ(r.error().Message(), "zolhsm: unexpected status 503: " + std::string(256, 'z') + "...");

  // Other answers stop at 1 MiB; the key listing at its own, larger bound.
  fake.Inject("/zolhsm/api/getchain", {.Status = 200, .Body = std::string(2 << 20, ' ')});
  // The body is 2 MiB, 2097152 bytes, against the limit of 1048576. Reading stops with an error
  // before anything is parsed.
  EXPECT_EQ(c.GetCertificateChain(bg, "rsa-2048").error().Message(),
            "zolhsm: read response: response body exceeds 1048576 bytes");
  fake.Inject("/zolhsm/api/getobjects", {.Status = 200, .Body = std::string(33 << 20, ' ')});
  // The listing has a bound of 32 MiB, and 33 MiB goes just past it.
  EXPECT_EQ(c.GetObjects(bg, {}).error().Message(), "zolhsm: read response: response body exceeds 33554432 bytes");
}

TEST_F(ZolhsmTest, A401IsRenewedOnceWithTheRefreshToken) {
  // Both rounds share one fake. The log is cleared so that the request counts start again, and
  // renewals are compared with the number noted at the start of the round.
  for (bool rotate : {false, true}) {
    fake.SetRotateRefreshToken(rotate);
    fake.ClearLog();
    int before = fake.Renewals();
    Config cfg = config();
    std::string firstRefresh = fake.IssueRefreshToken();
    cfg.RefreshToken = firstRefresh;
    cfg.ZolAuthURL = fake.AuthURL();
    std::vector<std::pair<std::string, std::string>> told;
    cfg.OnTokenRefresh = [&](const std::string& t, const std::string& r) { told.emplace_back(t, r); };
    Client c(cfg);
    // The tokens expire after the client has been built with one, so its first request is certain
    // to meet a 401.
    fake.ExpireAccessTokens();
    auto r = c.GetObjects(bg, {});
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(fake.Renewals(), before + 1);
    // One request met the 401 and one repeated it after the renewal.
    EXPECT_EQ(fake.Count("/zolhsm/api/getobjects"), 2);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(fake.TokenValid(told[0].first));
    if (rotate) {
      // With rotation the callback must hand over the new refresh token, because it is what the
      // caller has to keep. Without rotation it hands back the one already in use.
      EXPECT_NE(told[0].second, firstRefresh);
    } else {
      EXPECT_EQ(told[0].second, firstRefresh);
    }
    // The repeat carried the new token.
    EXPECT_EQ(fake.Requests("/zolhsm/api/getobjects")[1].Header("Authorization"), "Bearer " + told[0].first);
  }
}

TEST_F(ZolhsmTest, A401AfterRenewalOrWithoutMeansToRenewIsReturned) {
  Config cfg = config();
  cfg.RefreshToken = fake.IssueRefreshToken();
  cfg.ZolAuthURL = fake.AuthURL();
  Client c(cfg);
  // A negative count keeps the fault in place, so the repeat after the renewal meets a 401 as
  // well. The client must stop there: one renewal and two requests, with no further round.
  fake.Inject("/zolhsm/api/getobjects", {.Times = -1, .Status = 401});
  auto r = c.GetObjects(bg, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "zolhsm: unauthorized (401)");
  EXPECT_EQ(fake.Renewals(), 1);
  EXPECT_EQ(fake.Count("/zolhsm/api/getobjects"), 2);
  // The lasting fault has to go, or the cases below would get their 401 from it and not from the
  // expired tokens.
  fake.ClearFaults();

  // No refresh token, no service-account key: the 401 at once.
  fake.ClearLog();
  Client bare(config());
  fake.ExpireAccessTokens();
  EXPECT_EQ(bare.GetObjects(bg, {}).error().Message(), "zolhsm: unauthorized (401)");
  // With nothing to renew with, the request is not repeated.
  EXPECT_EQ(fake.Count("/zolhsm/api/getobjects"), 1);

  // A renewal that fails: the first 401, and what to do about it.
  fake.ClearLog();
  Config dead = config();
  // The authorization service does not know this refresh token, so the renewal itself is what
  // fails.
  dead.RefreshToken = "rt-unknown";
  dead.ZolAuthURL = fake.AuthURL();
  Client d(dead);
  fake.ExpireAccessTokens();
  auto failed = d.GetObjects(bg, {});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), ::testing::StartsWith("zolhsm: unauthorized (401); the token could not be renewed"));
  EXPECT_THAT(failed.error().Message(), ::testing::HasSubstr("sign in again with tolvane keyring add"));
  // The error can also be recognized by kind, so callers need not compare the text.
  EXPECT_TRUE(failed.error().Is(keyring::ErrNotAuthenticated));
  // The token address was asked once, and since no new token came back, the listing was not sent
  // again.
  EXPECT_EQ(fake.Count("/zolhsm/api/getobjects"), 1);
  EXPECT_EQ(fake.Count("/zolauth/authorize/token"), 1);
}

// Both threads share one client, so the renewal by one call has to serve the other as well. The
// log must show two calls refused and both repeated with a single renewal between them.
TEST_F(ZolhsmTest, TwoCallsMeetingA401RenewOnce) {
  Config cfg = config();
  cfg.RefreshToken = fake.IssueRefreshToken();
  cfg.ZolAuthURL = fake.AuthURL();
  // The counter is atomic because the callback may run on either of the two threads.
  std::atomic<int> told{0};
  cfg.OnTokenRefresh = [&](const std::string&, const std::string&) { told++; };
  Client c(cfg);
  fake.ExpireAccessTokens();
  // The renewal is slow, so that the second call meets its 401 while the first renews.
  fake.Inject("/zolauth/authorize/token", {.Delay = std::chrono::milliseconds(300)});
  // The delay of 100 ms is shorter than the 300 ms of the renewal, so a call held up here still
  // gets its 401 while the other one is renewing.
  fake.Inject("/zolhsm/api/getobjects", {.Delay = std::chrono::milliseconds(100)});
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; i++) {
    ts.emplace_back([&] {
      if (c.GetObjects(bg, {})) ok++;
    });
  }
  // The threads use the client and the counters by reference, so both must end before the results
  // are read and the locals go away.
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(fake.Renewals(), 1);
  EXPECT_EQ(told, 1);
  // Two first attempts and two repeats make four. A second call that started with the new token
  // would have made it three.
  EXPECT_EQ(fake.Count("/zolhsm/api/getobjects"), 4);
}

// A service account proves itself with a signed token made with its own key. The fake is given
// only the public half, so it can check the signature but not make one.
TEST_F(ZolhsmTest, ServiceAccountKeysRenewAndForgetTheDiscoveryRecord) {
  auto key = std::shared_ptr<crypto::DigestSigner>(crypto::NewMemorySigner(testing::GenerateKey("P-256")));
  fake.RegisterServiceAccount("svc-7", key->Public().evp());
  Config cfg = config();
  cfg.JWTSigner = key;
  cfg.JWTClientID = "svc-7";
  // A refresh token is set as well, to show that the signing key takes precedence; the count of
  // zero for the refresh address confirms it.
  cfg.RefreshToken = "rt-not-used";
  cfg.ZolAuthURL = fake.AuthURL();
  std::vector<std::pair<std::string, std::string>> told;
  cfg.OnTokenRefresh = [&](const std::string& t, const std::string& r) { told.emplace_back(t, r); };
  Client c(cfg);
  // This fills the cached discovery record, so that the last check can tell whether the renewal
  // dropped it.
  ASSERT_TRUE(c.IsHsm(bg));
  fake.ExpireAccessTokens();
  auto r = c.GetObjects(bg, {});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(fake.Renewals(), 1);
  EXPECT_EQ(fake.Count("/zolauth/authorize/token"), 0);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(fake.TokenValid(told[0].first));
  // This kind of renewal yields no refresh token, and the callback gets an empty string, not the
  // unused one from the configuration.
  EXPECT_EQ(told[0].second, "");
  ASSERT_TRUE(c.IsHsm(bg));
  // The second question was sent again: renewing discarded the cached record.
  EXPECT_EQ(fake.Count("/zolhsm/api/ishsm"), 2);
}

TEST_F(ZolhsmTest, APIKeysTravelInTheirOwnHeader) {
  fake.AddAPIKey("ak-12345");
  // The configuration is built from scratch, with the API key in the token field. The
  // authentication method alone decides which header carries it.
  Config cfg;
  cfg.URL = fake.URL();
  cfg.AuthMethod = kAuthAPIKey;
  cfg.Token = "ak-12345";
  Client c(cfg);
  ASSERT_TRUE(c.GetObjects(bg, {}));
  auto sent = fake.Requests("/zolhsm/api/getobjects");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Kmzo-Api-Key"), "ak-12345");
  // The key must not appear as a bearer token too.
  EXPECT_EQ(sent[0].Header("Authorization"), "");
}

TEST_F(ZolhsmTest, RequestsForADaemonsCallerDescribeThatCaller) {
  Client c(config());
  // The caller is attached to the context of this one call, not to the client, so a single client
  // can act for different callers.
  base::Context ctx = keyring::WithCallerInfo(bg, keyring::CallerInfo{"/bin/sh", "jarsigner -storepass hunter2 a.jar"});
  ASSERT_TRUE(c.GetCertificateChain(ctx, "rsa-2048"));
  auto body = base::ParseJSON(fake.Requests("/zolhsm/api/getchain")[0].Body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["ProcessInfo"]["Executable"], "/bin/sh");
  // The password after the option is masked before the command line is sent, while the other
  // arguments stay readable.
  EXPECT_EQ((*body)["ProcessInfo"]["CommandLine"], "jarsigner -storepass *** a.jar");
  // Only the executable and the command line come from the caller. The machine is still that of
  // the process making the request.
  EXPECT_EQ((*body)["ProcessInfo"]["Machine"], currentProcessInfo().Machine);
}

}  // namespace
}  // namespace tolvane
