// The remote keyring against the fake service: listing and lookups, the keys a
// reference may and may not name, chains and OpenPGP keys, replacing key
// material (the PKCS#12 judged by openssl), failures, and what reaches the trace.
#include <openssl/pem.h>

#include <atomic>
#include <thread>

#include "config/config.h"
#include "crypto/hash.h"
#include "crypto/x509.h"
#include "integration/zolhsm_provider_fixtures.h"
#include "support/status_matchers.h"
#include "trace/trace.h"

using tolvane::testing::IsOk;

namespace tolvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace keyring;
using H = crypto::Hash;
using K = crypto::PublicKey::Kind;
using testing::ProviderTest;

// A PEM that does not parse gives a default-constructed PublicKey, and FromEVP is not handed a
// null pointer. Nothing here reports the parse failure, so it shows up in the caller's comparison.
crypto::PublicKey pubOfPEM(const std::string& pem) {
  crypto::PKeyPtr k = testing::PublicFromPEM(pem);
  return k ? crypto::PublicKey::FromEVP(k.get()) : crypto::PublicKey();
}

// Checks the listing row by row, then one key pair in depth, and last which calls reach the
// service. The request counts near the end depend on the exact number of listings made before
// them.
TEST_F(ProviderTest, ListsKeyPairsThenLoneCertificates) {
  auto list = prov->ListObjects(bg);
  ASSERT_THAT(list, IsOk());
  // One expected row. Signing has no column because the loop derives it from the type: a key pair
  // signs, a lone certificate does not.
  struct Want {
    std::string id, type, param;
    K kind;
    bool cert, derive, encipher;
  };
  // The order is part of the expectation, since rows are compared by index. A key with a context
  // is listed as key ID, colon, context, so "p256" under "k1" becomes "p256:k1". The
  // elliptic-curve key pairs derive, RSA enciphers, and the certificate row does neither and has
  // no key parameter.
  std::vector<Want> want = {
      {"rsa-2048", "keypair", "RSA 2048", K::RSA, true, false, true},
      {"p256:k1", "keypair", "ECDSA P-256", K::ECDSA, true, true, false},
      {"p384", "keypair", "ECDSA P-384", K::ECDSA, false, true, false},
      {"bp256", "keypair", "Brainpool P-256r1", K::ECExtra, false, true, false},
      {"ed25519", "keypair", "ed25519", K::Ed25519, false, false, false},
      {"mldsa65", "keypair", "ML-DSA65", K::MLDSA, false, false, false},
      {"root-ca", "certificate", "", K::ECDSA, true, false, false},
  };
  // Fatal on purpose: the loop indexes the listing by the positions of the expected rows, and a
  // shorter listing would be read past its end.
  ASSERT_EQ(list->size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    const CryptokiObject& o = (*list)[i];
    const Want& w = want[i];
    EXPECT_EQ(o.ID, w.id);
    EXPECT_EQ(o.Type, w.type) << w.id;
    EXPECT_EQ(o.KeyParam, w.param) << w.id;
    EXPECT_EQ(o.PublicKey.kind(), w.kind) << w.id;
    EXPECT_EQ(o.Certificate != nullptr, w.cert) << w.id;
    EXPECT_EQ(o.Usage.Derivation, w.derive) << w.id;
    EXPECT_EQ(o.Usage.Encipherment, w.encipher) << w.id;
    EXPECT_EQ(o.Usage.Signing, w.type == "keypair") << w.id;
    EXPECT_FALSE(o.Fingerprint.empty()) << w.id;
  }
  // Index 1 is the "p256:k1" row above; index 4 further down is the Ed25519 row. Moving rows in
  // the table means changing these numbers too.
  const CryptokiObject& p256 = (*list)[1];
  EXPECT_EQ(p256.KeyContext, "k1");
  EXPECT_EQ(p256.Label, "P-256 signing key");
  EXPECT_EQ(crypto::CertDER(p256.Certificate.get()), base::ToBytes(fake.ChainDER("p256")[0]));
  // The service keeps the Ed25519 point inside a DER OCTET STRING (34 bytes).
  EXPECT_TRUE((*list)[4].PublicKey.Equal(pubOfPEM(fake.PublicKeyPEM("ed25519"))));
  // Both sides go through the same route before they are compared: the listed key and the key from
  // the service's own PEM are each marshalled to a SubjectPublicKeyInfo and parsed again by
  // xverify. The Brainpool key is included, although it is listed with a different kind from the
  // two NIST curves.
  for (const char* id : {"rsa-2048", "p256", "p384", "bp256"}) {
    auto spki = xverify::MarshalPKIXPublicKey(Object(id).PublicKey);
    ASSERT_TRUE(spki) << id;
    EXPECT_TRUE(xverify::PublicKeyFromSPKI(*spki)->Equal(*xverify::PublicKeyFromSPKI(
        *crypto::MarshalPKIX(testing::PublicFromPEM(fake.PublicKeyPEM(id)).get()))))
        << id;
  }
  // Pins the field names and their order in the compact JSON. The fingerprint is spliced in from
  // the object itself, so its place is checked here but not its value.
  EXPECT_EQ(base::EncodeJSON((*list)[1].ToJSON(), {.Indent = false}),
            R"({"id":"p256:k1","keyContext":"k1","label":"P-256 signing key","type":"keypair","keyParam":"ECDSA P-256",)"
            R"("usage":{"signing":true,"encipherment":false,"derivation":true},"exportable":false,"imported":false,)"
            R"("locked":false,"fingerprint":")" +
                p256.Fingerprint + R"("})");

  // Every listing asks the service; lookups afterwards do not.
  ASSERT_TRUE(prov->ListObjects(bg));
  // Two requests: the listing at the top of the test and the one just made. The three lookups that
  // follow must leave the count at two.
  EXPECT_EQ(fake.Count("/zolhsm/api/getobjects"), 2);
  // The bare key ID is enough while a single key carries it, and the object found still reports
  // its composite ID.
  EXPECT_EQ(Object("p256").ID, "p256:k1");
  EXPECT_EQ(Object("p256:k1").ID, "p256:k1");
  // An empty ID makes the second argument, the label, do the matching.
  EXPECT_TRUE(prov->CertificatePresent(Ref("", "RSA signing key")));
  EXPECT_EQ(fake.Count("/zolhsm/api/getobjects"), 2);
  auto body = base::ParseJSON(fake.Requests("/zolhsm/api/getobjects")[0].Body);
  ASSERT_TRUE(body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body->items()) keys.push_back(k);
  // The comparison is exact, so a field added to the listing request fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"ClientInfo", "ProcessInfo"}));
}

// The same listing is read twice, once with the usual key names and once with lower-case ones, and
// both must give equal objects.
TEST_F(ProviderTest, ListingInLowerCaseKeysReadsTheSame) {
  auto normal = prov->ListObjects(bg);
  fake.SetLowercaseKeys(true);
  // A second provider reads the changed answer from scratch, so nothing held by the first one can
  // hide a name it failed to recognise.
  auto lower = keyring::zolhsm::New(config())->ListObjects(bg);
  ASSERT_TRUE(normal && lower);
  ASSERT_EQ(normal->size(), lower->size());
  for (size_t i = 0; i < normal->size(); i++) {
    EXPECT_EQ(base::EncodeJSON((*lower)[i].ToJSON()), base::EncodeJSON((*normal)[i].ToJSON()));
    // The public key is compared on its own because the JSON form carries just a fingerprint and a
    // parameter name, not the key.
    EXPECT_TRUE((*lower)[i].PublicKey.Equal((*normal)[i].PublicKey)) << (*normal)[i].ID;
  }
}

// Two keys share a "KeyId" under different key contexts, two share a label:
// such references are refused naming the candidates, and nothing is signed.
TEST_F(ProviderTest, AmbiguousReferencesSignNothing) {
  crypto::PKeyPtr p256 = testing::PublicFromPEM(fake.PublicKeyPEM("p256"));
  size_t len = 0;
  // The first call has no buffer and returns just the length; the second fills a buffer of that
  // size with the encoded point.
  EVP_PKEY_get_octet_string_param(p256.get(), "encoded-pub-key", nullptr, 0, &len);
  base::Bytes point(len);
  EVP_PKEY_get_octet_string_param(p256.get(), "encoded-pub-key", point.data(), len, &len);
  // Each record built here carries the fake's real P-256 point, whatever its ID, context or label.
  // A signature made by the service under "p256:k1" can therefore be verified against the scripted
  // listing.
  auto ec = [&](std::string keyID, std::string ctx, std::string label) {
    base::Json r = KeyRecord(std::move(keyID), std::move(ctx), std::move(label));
    r["Curve"] = "P-256";
    r["Bits"] = 256;
    r["ECPoint"] = base::Base64Encode(point);
    return r;
  };
  // This record gets no curve and no point. It can be resolved like the others but has no public
  // key, which the last check of the test needs.
  base::Json noMaterial = KeyRecord("bare", "", "No material");
  // "p256x" starts with "p256" but must not count as a match for it: the expected message speaks
  // of 2 keys, not 3.
  ScriptListing(base::Json::array({ec("p256", "k1", "Release key"), ec("p256", "k2", "Release key"),
                                   ec("p256x", "", "Other"), noMaterial}));
  base::Bytes digest = *crypto::Digest(H::SHA256, base::AsBytes("x"));
  SignOpts o = DefaultSignOpts("ECDSA P-256");

  struct Case {
    CryptokiObjectRef ref;
    std::string want;
  };
  // The first two references match two keys each, by key ID and by label. The third joins a known
  // key ID with a context no key has, and it must be reported as not found rather than fall back
  // to the keys that share the ID.
  for (const Case& c : std::vector<Case>{
           {Ref("p256"), "zolhsm: resolve: reference matches more than one key: key ID \"p256\" names 2 keys: "
                         "\"p256:k1\" (label \"Release key\"), \"p256:k2\" (label \"Release key\"); use one of their IDs"},
           {Ref("", "Release key"), "zolhsm: resolve: reference matches more than one key: label \"Release key\" "
                                    "names 2 keys: \"p256:k1\" (label \"Release key\"), \"p256:k2\" (label \"Release "
                                    "key\"); use one of their IDs"},
           {Ref("p256:k3"), "zolhsm: resolve: key not found"},
       }) {
    // Each reference is tried on three paths. Signing returns the full message, the object lookup
    // fails too, and the presence check, which has no error to return, answers false.
    auto sig = prov->Sign(bg, c.ref, digest, o);
    ASSERT_FALSE(sig) << c.want;
    EXPECT_EQ(sig.error().Message(), c.want);
    EXPECT_TRUE(sig.error().As<ProviderError>());
    EXPECT_FALSE(prov->GetObject(bg, c.ref));
    EXPECT_FALSE(prov->CertificatePresent(c.ref));
  }
  // Callers can tell the two refusals apart by error value, without comparing texts.
  EXPECT_TRUE(prov->Sign(bg, Ref("p256"), digest, o).error().Is(keyring::zolhsm::ErrAmbiguousKey));
  EXPECT_TRUE(prov->Sign(bg, Ref("p256:k3"), digest, o).error().Is(ErrKeyNotFound));
  // The refusals happen before a signing request is sent, so the service has seen none of the
  // attempts above.
  EXPECT_EQ(fake.Count("/zolhsm/api/sign"), 0);

  // The exact composite ID signs with its own context.
  auto sig = prov->Sign(bg, Ref("p256:k1"), digest, o);
  ASSERT_THAT(sig, IsOk());
  // The context travels in a field of its own, apart from the key ID.
  EXPECT_EQ(LastRequest("/zolhsm/api/sign")["KeyContext"], "k1");
  EXPECT_TRUE(prov->Verify(bg, Ref("p256:k1"), digest, *sig, o));
  // An ID that matches exactly wins over a label, and a fingerprint over a label.
  EXPECT_EQ(Object("p256x").Label, "Other");
  // The label alone would be ambiguous, as two keys carry it. The fingerprint in the same
  // reference decides, even though the key it names has a different label.
  auto byFp = prov->GetObject(bg, Ref("", "Release key", Object("p256x").Fingerprint));
  ASSERT_TRUE(byFp);
  EXPECT_EQ(byFp->ID, "p256x");

  // Resolving succeeds here, so the error comes from the verify step and names the key by its
  // label.
  auto st = prov->Verify(bg, Ref("bare"), digest, *sig, o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "zolhsm: verify: no public key available for \"No material\"");
}

TEST_F(ProviderTest, CertificateChainsWithoutRepeats) {
  std::vector<std::string> rsa = fake.ChainDER("rsa-2048");
  // The fixture orders a chain as leaf, intermediate, root. The leaf is returned in its own field,
  // which leaves two certificates for the chain.
  ASSERT_EQ(rsa.size(), 3u);
  auto chain = prov->CertificateChainDER(bg, Ref("rsa-2048"));
  ASSERT_THAT(chain, IsOk());
  EXPECT_EQ(chain->Leaf, base::ToBytes(rsa[0]));
  EXPECT_EQ(chain->Chain, (std::vector<base::Bytes>{base::ToBytes(rsa[1]), base::ToBytes(rsa[2])}));
  EXPECT_EQ(LastRequest("/zolhsm/api/getchain")["KeyId"], "rsa-2048");

  chain = prov->CertificateChainDER(bg, Ref("p256"));
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->Leaf, base::ToBytes(fake.ChainDER("p256")[0]));
  EXPECT_TRUE(chain->Chain.empty());
  // The listed key has the context "k1", yet the chain request goes out without one. Signing, by
  // contrast, sends the context.
  EXPECT_FALSE(LastRequest("/zolhsm/api/getchain").contains("KeyContext"));

  chain = prov->CertificateChainDER(bg, Ref("p384"));
  ASSERT_TRUE(chain);
  // A key without certificates is a success with both parts empty, so callers must test for
  // emptiness and not rely on an error.
  EXPECT_TRUE(chain->Leaf.empty() && chain->Chain.empty());

  // A service that repeats the leaf among the intermediates and the root twice;
  // for a key listed without a certificate the first one becomes the leaf.
  auto cert = [](const std::string& der) {
    // Builds one certificate in the shape of the service's answer, with the DER as base64 in
    // "Value". Intermediates and root are nested inside such an object.
    base::Json c = base::Json::object();
    c["Value"] = base::Base64Encode(base::AsBytes(der));
    return c;
  };
  base::Json leaf = cert(rsa[0]);
  // Together with the root and the repeated root below, the answer has six entries: leaf, leaf
  // again, intermediate, an object without a value, root, root again. Once the repeats and the
  // empty object are dropped, the leaf and a chain of two remain.
  leaf["Intermediates"] = base::Json::array({cert(rsa[0]), cert(rsa[1]), base::Json::object()});
  leaf["Root"] = cert(rsa[2]);
  base::Json again = cert(rsa[2]);
  base::Json answer = base::Json::object();
  answer["Success"] = true;
  answer["Certificates"] = base::Json::array({leaf, again});
  Answer("/zolhsm/api/getchain", answer);
  chain = prov->CertificateChainDER(bg, Ref("rsa-2048"));
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->Leaf, base::ToBytes(rsa[0]));
  EXPECT_EQ(chain->Chain.size(), 2u);
  Answer("/zolhsm/api/getchain", answer);
  chain = prov->CertificateChainDER(bg, Ref("ed25519"));
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->Leaf, base::ToBytes(rsa[0]));
  EXPECT_EQ(chain->Chain, (std::vector<base::Bytes>{base::ToBytes(rsa[1]), base::ToBytes(rsa[2])}));

  // The lambda is called on the spot, simply to build a fault with one field set. Its text must
  // come back behind the provider's prefix.
  fake.Inject("/zolhsm/api/getchain", [] {
    testing::FakeZolhsm::Fault f;
    f.Error = "no chain";
    return f;
  }());
  chain = prov->CertificateChainDER(bg, Ref("rsa-2048"));
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error().Message(), "zolhsm: getchain: no chain");
}

TEST_F(ProviderTest, OpenPGPKeysAndPresence) {
  auto gpg = prov->GPGPublicKey(bg, Ref("p256"));
  ASSERT_THAT(gpg, IsOk());
  ASSERT_FALSE(gpg->empty());
  // The high bit is set in every OpenPGP packet header. ASCII armour would start with a dash,
  // 0x2D, and fail this check.
  EXPECT_TRUE((*gpg)[0] & 0x80);  // an OpenPGP packet header
  base::Json req = LastRequest("/zolhsm/api/getgpgpublickey");
  EXPECT_EQ(req["KeyId"], "p256");
  EXPECT_EQ(req["KeyContext"], "k1");
  // gpg itself reads it as a public key.
  std::string gpgBin = testing::RequireProgram("gpg", "gnupg");
  // The temporary home directory keeps the run away from the user's own keyring, and --show-keys
  // prints the key without importing it.
  auto shown = testing::Run({gpgBin, "--homedir", tmp.path(), "--batch", "--show-keys", File("key.gpg", *gpg)});
  EXPECT_EQ(shown.ExitCode, 0) << shown.Stderr;
  EXPECT_THAT(shown.Stdout, HasSubstr("Fake Service Key"));

  auto none = prov->GPGPublicKey(bg, Ref("rsa-2048"));
  // A key without an OpenPGP form gives success and no bytes, the same convention as for missing
  // certificates.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // These checks return a plain bool, so an unknown reference cannot be told from a key that
  // merely lacks the item: "missing" and "rsa-2048" both answer false.
  EXPECT_TRUE(prov->GPGAvailable(Ref("p256:k1")));
  EXPECT_TRUE(prov->GPGAvailable(Ref("ed25519")));
  EXPECT_FALSE(prov->GPGAvailable(Ref("rsa-2048")));
  EXPECT_FALSE(prov->GPGAvailable(Ref("missing")));
  EXPECT_TRUE(prov->CertificatePresent(Ref("rsa-2048")));
  EXPECT_TRUE(prov->CertificatePresent(Ref("root-ca")));
  EXPECT_FALSE(prov->CertificatePresent(Ref("p384")));
  EXPECT_FALSE(prov->CertificatePresent(Ref("missing")));
}

TEST_F(ProviderTest, ServiceAddressesFromDiscovery) {
  auto ts = prov->TimestampURL(bg);
  ASSERT_THAT(ts, IsOk());
  EXPECT_EQ(*ts, fake.URL() + "/tsa");
  auto pks = prov->PublicKeyServerURL(bg);
  ASSERT_TRUE(pks);
  EXPECT_EQ(*pks, fake.URL() + "/pks");
  // Both addresses come out of one discovery answer: two lookups, one request.
  EXPECT_EQ(fake.Count("/zolhsm/api/ishsm"), 1);

  fake.SetDiscovery(testing::FakeZolhsm::Discovery::NotFound);
  // The first provider has already used its discovery answer, so a new one is needed to meet the
  // changed behaviour.
  auto p2 = keyring::zolhsm::New(config());
  auto err = p2->TimestampURL(bg);
  ASSERT_FALSE(err);
  EXPECT_THAT(err.error().Message(), HasSubstr("404"));
}

// The steps share one provider and one fake, and their order matters: the expired token comes last
// because every later request to the service would fail with it.
TEST_F(ProviderTest, FailuresAndUnsupportedOperations) {
  EXPECT_EQ(prov->Name(), "zolhsm");
  // Closing does not end the provider's use here; the lookups and signatures below go through the
  // same object.
  EXPECT_TRUE(prov->Close());
  EXPECT_FALSE(prov->Supports("anything"));
  auto gen = prov->GenerateKey(bg, GenerateKeyOpts{});
  ASSERT_FALSE(gen);
  EXPECT_EQ(gen.error().Message(), "zolhsm: generateKey: unsupported operation");
  // The message names the operation, while the error value is shared and lets callers recognise an
  // unsupported operation whichever one it was.
  EXPECT_TRUE(gen.error().Is(ErrUnsupported));
  EXPECT_EQ(prov->ImportKey(bg, ImportKeyOpts{}).error().Message(), "zolhsm: importKey: unsupported operation");
  EXPECT_EQ(prov->DeleteObject(bg, Ref("p256")).error().Message(), "zolhsm: deleteObject: unsupported operation");

  Capabilities caps = prov->Capabilities();
  // The list is compared as text, so the order of the mechanisms is pinned along with the values.
  EXPECT_EQ(base::EncodeJSON(caps.ToJSON()["signingMechanisms"], {.Indent = false}),
            "[1,6,70,64,65,66,13,67,68,69,4161,4162,4163,4164,4165,4166,4183,29,46]");
  EXPECT_EQ(caps.SupportedParameterSets.size(), 27u);
  EXPECT_EQ(caps.SupportedParameterSets.back(), "SEC P-256k1");
  EXPECT_TRUE(caps.Sign && caps.SignCSR && caps.Decrypt && caps.Derive);
  EXPECT_FALSE(caps.KeyCreation || caps.KeyImport || caps.KeyExport);

  // The listing fails: the first lookup reports it, the next one lists again.
  fake.Inject("/zolhsm/api/getobjects", testing::FakeStatus(500, "database down"));
  // This is the first lookup in the test that needs a listing, so it meets the injected failure.
  // The failure must not be remembered, as the same lookup succeeds right after. The prefix
  // appears twice because the operation wraps an error that already has one.
  auto obj = prov->GetObject(bg, Ref("p256"));
  ASSERT_FALSE(obj);
  EXPECT_EQ(obj.error().Message(), "zolhsm: listObjects: zolhsm: unexpected status 500: database down");
  EXPECT_TRUE(prov->GetObject(bg, Ref("p256")));

  EXPECT_EQ(prov->GetObject(bg, Ref("nope")).error().Message(), "zolhsm: resolve: key not found");
  // Thirty-two bytes is the length of a SHA-256 digest, which suits P-256; the content plays no
  // part in the failures checked here.
  base::Bytes digest(32, 7);
  testing::FakeZolhsm::Fault busy;
  busy.TryLater = true;
  fake.Inject("/zolhsm/api/sign", busy);
  auto sig = prov->Sign(bg, Ref("p256"), digest, DefaultSignOpts("ECDSA P-256"));
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().Message(), "zolhsm: sign: zolhsm: sign: server busy, try later");
  // The options are those of an RSA key while the reference names an Ed25519 key, so the mechanism
  // does not fit.
  sig = prov->Sign(bg, Ref("ed25519"), digest, DefaultSignOpts("RSA 2048"));
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().Message(), "zolhsm: sign: zolhsm: sign: mechanism not supported by this key");

  // The token dies: the client has no way to renew it.
  fake.ExpireAccessTokens();
  // The key was found by an earlier lookup, so the 401 is met by the signing request itself, and
  // the message begins with the signing operation.
  sig = prov->Sign(bg, Ref("p256"), digest, DefaultSignOpts("ECDSA P-256"));
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().Message(), "zolhsm: sign: zolhsm: unauthorized (401)");
  // Three arbitrary bytes are not a private key, but the answer is still the 401.
  auto st = prov->StoreRawKey(bg, Ref("p256"), base::Bytes{1, 2, 3});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "zolhsm: storeRawKey: zolhsm: unauthorized (401)");
}

// Runs the provider over the tracing HTTP client, so that a test can both replace a key and search
// the trace for what must not be in it.
class StoreTest : public ProviderTest {
 protected:
  // The base set-up goes first, so that the traced provider is the last one assigned to prov and
  // the one the tests use.
  void SetUp() override {
    ProviderTest::SetUp();
    // The command line's client: every exchange is traced.
    auto cfg = config();
    cfg.HTTPClient = keyring::zolhsm::NewHTTPClient(config::DefaultStore(), nullptr);
    prov = keyring::zolhsm::New(cfg);
  }

  // Reads the trace file as it is at the moment of the call, so it has to be called after the
  // requests it is meant to cover.
  std::string TraceText() { return testing::ReadText(trace::FilePath()); }
};

TEST_F(StoreTest, StoreKeySendsALegacyPKCS12ThatOpenSSLReads) {
  // Fills the cache before the store. Without this, the listing counted further down could not
  // show that the store had dropped it.
  ASSERT_TRUE(prov->ListObjects(bg));
  // The key is generated in the test, so a signature that verifies against it later proves the
  // service is using the stored key and not its earlier one.
  crypto::PKeyPtr key(EVP_EC_gen("P-384"));
  ASSERT_TRUE(prov->StoreKey(bg, Ref("", "P-384 key"), key.get()));
  EXPECT_EQ(fake.Stores(), 1);
  base::Json req = LastRequest("/zolhsm/api/storeobject");
  // The reference held just a label; the request names the key ID it was resolved to, and no
  // context because the key has none.
  EXPECT_EQ(req["KeyId"], "p384");
  EXPECT_FALSE(req.contains("KeyContext"));
  std::string password = req["PrivateKeyPassword"].get<std::string>();
  // Thirty-two lower-case hexadecimal digits, which stand for 16 bytes.
  EXPECT_EQ(password.size(), 32u);
  EXPECT_EQ(password.find_first_not_of("0123456789abcdef"), std::string::npos) << password;
  base::Bytes blob = B64(req["PrivateKey"]);
  std::string blobPath = File("stored.p12", blob);
  std::string passPath = File("stored.pass", base::AsBytes(password));

  // The certificates are encrypted with 40-bit RC2, which OpenSSL 3 offers through its legacy
  // provider, hence -legacy. The password is passed in a file, not on the command line.
  auto info = OpenSSL({"pkcs12", "-info", "-legacy", "-in", blobPath, "-passin", "file:" + passPath, "-nodes"});
  ASSERT_EQ(info.ExitCode, 0) << info.Stderr;
  // The two streams are joined so that the search below does not depend on which one openssl uses
  // for the structure details and which for the certificate.
  std::string all = info.Stdout + info.Stderr;
  // Pins the container's format: a SHA-1 MAC with one iteration, the certificate under RC2 and the
  // key under triple DES, both with 2048 iterations. A change to stronger algorithms would fail
  // here.
  for (const char* line : {"MAC: sha1, Iteration 1", "MAC length: 20, salt length: 8",
                           "PKCS7 Encrypted data: pbeWithSHA1And40BitRC2-CBC, Iteration 2048",
                           "Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048",
                           "subject=CN = tolvane vector-test"}) {
    EXPECT_THAT(all, HasSubstr(line));
  }
  // Takes out the certificate that belongs to the key and leaves the key behind, since the next
  // steps need a certificate alone.
  auto leafOut = OpenSSL({"pkcs12", "-legacy", "-in", blobPath, "-passin", "file:" + passPath, "-nokeys", "-clcerts",
                       "-out", tmp.File("leaf.pem")});
  ASSERT_EQ(leafOut.ExitCode, 0) << leafOut.Stderr;
  auto x = OpenSSL({"x509", "-in", tmp.File("leaf.pem"), "-noout", "-serial", "-ext", "keyUsage", "-dates"});
  EXPECT_THAT(x.Stdout, HasSubstr("serial=01"));
  EXPECT_THAT(x.Stdout, HasSubstr("Digital Signature"));
  auto leaf = crypto::ParseCertificatesPEM(base::AsBytes(testing::ReadText(tmp.File("leaf.pem"))));
  ASSERT_TRUE(leaf);
  auto nb = crypto::NotBefore((*leaf)[0].get());
  auto na = crypto::NotAfter((*leaf)[0].get());
  // The certificate starts one hour in the past, 3600 seconds, and ends one day ahead, 86400
  // seconds. The margin of 60 seconds allows for the time the test has taken since the store.
  EXPECT_NEAR(std::chrono::duration<double>(base::Now() - *nb).count(), 3600, 60);
  EXPECT_NEAR(std::chrono::duration<double>(*na - base::Now()).count(), 86400, 60);

  // The cache is gone: the next lookup lists again and finds the new key, which signs.
  int listings = fake.Count("/zolhsm/api/getobjects");
  CryptokiObject obj = Object("p384");
  EXPECT_EQ(fake.Count("/zolhsm/api/getobjects"), listings + 1);
  EXPECT_TRUE(obj.PublicKey.Equal(crypto::PublicKey::FromEVP(key.get())));
  base::Bytes digest = *crypto::Digest(H::SHA384, base::AsBytes("after the store"));
  // The mechanism and hash are set by hand and must agree with the SHA-384 digest computed above.
  SignOpts o;
  o.Mechanism = CKM_ECDSA_SHA384;
  o.HashFunc = H::SHA384;
  auto sig = prov->Sign(bg, Ref("p384"), digest, o);
  ASSERT_THAT(sig, IsOk());
  ExpectOpenSSLVerifies(obj, digest, *sig, {}, "stored P-384 key");

  // Neither the password nor the key reached the trace; the store did.
  std::string traced = TraceText();
  EXPECT_THAT(traced, HasSubstr("\"zolhsm:store-key\""));
  EXPECT_THAT(traced, HasSubstr("/zolhsm/api/storeobject"));
  EXPECT_THAT(traced, Not(HasSubstr(password)));
  // Twenty-four base64 characters are the first 18 bytes of the container, so a trace that held
  // only its beginning would be caught too.
  EXPECT_THAT(traced, Not(HasSubstr(req["PrivateKey"].get<std::string>().substr(0, 24))));
}

// One store succeeds and three are refused. The counts at the end rely on that single success.
TEST_F(StoreTest, StoreRawKeyAndRefusals) {
  crypto::PKeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  // The raw path takes a PKCS#8 structure in DER, so the generated key is converted first; the
  // smart pointer frees the structure.
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, crypto::Deleter<PKCS8_PRIV_KEY_INFO_free>> p8(EVP_PKEY2PKCS8(ed.get()));
  base::Bytes der = crypto::EncodeDER(i2d_PKCS8_PRIV_KEY_INFO, p8.get());
  ASSERT_TRUE(prov->StoreRawKey(bg, Ref("ed25519"), der));
  base::Json req = LastRequest("/zolhsm/api/storeobject");
  // A raw key travels without a password, and the service must receive the same bytes that were
  // passed in.
  EXPECT_FALSE(req.contains("PrivateKeyPassword"));
  EXPECT_EQ(B64(req["PrivateKey"]), der);
  const base::Bytes msg = base::ToBytes("signed by the stored key");
  // Ed25519 signs the message itself and not a digest, which is why the text is passed whole and
  // openssl is given -rawin below.
  auto sig = prov->Sign(bg, Ref("ed25519"), msg, DefaultSignOpts("ed25519"));
  ASSERT_TRUE(sig);
  CryptokiObject obj = Object("ed25519");
  EXPECT_TRUE(obj.PublicKey.Equal(crypto::PublicKey::FromEVP(ed.get())));
  ExpectOpenSSLVerifies(obj, msg, *sig, {"-rawin"}, "stored Ed25519 key");
  EXPECT_THAT(TraceText(), HasSubstr("\"zolhsm:store-raw-key\""));

  // A key that cannot sign, an unknown reference, a service that refuses: no
  // store, and the cache stays.
  int listings = fake.Count("/zolhsm/api/getobjects");
  // X25519 is for key agreement and has no signature operation, so the key type alone is enough to
  // refuse it.
  crypto::PKeyPtr x(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  auto st = prov->StoreKey(bg, Ref("p384"), x.get());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "zolhsm: storeKey: key of type X25519 cannot sign");
  // The key is one that can sign, which leaves the unknown reference as the reason for the
  // failure.
  EXPECT_EQ(prov->StoreKey(bg, Ref("gone"), ed.get()).error().Message(), "zolhsm: resolve: key not found");
  testing::FakeZolhsm::Fault refuse;
  refuse.Error = "key is locked";
  fake.Inject("/zolhsm/api/storeobject", refuse);
  st = prov->StoreKey(bg, Ref("p384"), ed.get());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "zolhsm: storeKey: zolhsm: storeobject: key is locked");
  // The one store is the raw key at the top; the three refused attempts add nothing.
  EXPECT_EQ(fake.Stores(), 1);
  // Called for its effect on the request count: had a refused store dropped the cache, this lookup
  // would list again.
  Object("p384");
  EXPECT_EQ(fake.Count("/zolhsm/api/getobjects"), listings);
}

// Lookups share the published listing while another task replaces it.
TEST_F(ProviderTest, ConcurrentSigningWhileListing) {
  // Both are atomic because several threads touch them: the flag ends the listing loop, and the
  // counter is raised by the lister and the signers alike.
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread lister([&] {
    // Lists without a pause until told to stop, so that listings are replaced while the signers
    // look up their key.
    while (!stop) {
      if (!prov->ListObjects(bg)) failures++;
    }
  });
  std::vector<std::thread> signers;
  const base::Bytes msg = base::ToBytes("many at once");
  for (int t = 0; t < 6; t++) {
    signers.emplace_back([&] {
      for (int i = 0; i < 5; i++) {
        auto sig = prov->Sign(bg, Ref("ed25519"), msg, DefaultSignOpts("ed25519"));
        // A failed signature ends the condition early, so the result is dereferenced only when it
        // holds a value.
        if (!sig || !prov->Verify(bg, Ref("ed25519"), msg, *sig, DefaultSignOpts("ed25519"))) failures++;
      }
    });
  }
  // The signers finish before the flag is set, which keeps the lister running for their whole
  // life. All threads are joined before the checks, so none still uses these locals when the test
  // returns.
  for (auto& t : signers) t.join();
  stop = true;
  lister.join();
  EXPECT_EQ(failures.load(), 0);
  // Six threads with five signatures each make 30. Verifying adds no signing requests.
  EXPECT_EQ(fake.Count("/zolhsm/api/sign"), 30);
}

}  // namespace
}  // namespace tolvane
