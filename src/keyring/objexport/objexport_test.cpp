/*
 * Exercises the object export functions against in-memory fake providers, with keys and
 * certificates made on the spot and one OpenPGP key read from test data. The fakes form a ladder:
 * a base that offers no optional interface, one that adds certificate chains and OpenPGP keys from
 * plain fields, and one that also answers whether an OpenPGP key exists. A test sets those fields,
 * calls an export function and compares the label and value pairs, the PEM or armour text, or the
 * error. Several tests reuse one provider for successive cases, so its fields and its log of
 * requests carry over and the order of the steps matters.
 */
#include "keyring/objexport/objexport.h"

#include <openssl/pem.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "crypto/der/der.h"
#include "crypto/x509.h"
#include "support/pki.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/testkeys.h"

using tolvane::testing::IsOk;

namespace tolvane::keyring::objexport {
namespace {

namespace der = crypto::der;
namespace openpgp = signing::openpgp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

base::Context bg() { return base::Context::Background(); }

// A provider that offers none of the optional interfaces (like the PKCS#11 keyring).
class BareProvider : public Provider {
 public:
  // The key operations below all answer ErrUnsupported, and the derived fakes inherit that. An
  // export that succeeds in these tests therefore got its data from the object itself or from an
  // optional interface.
  keyring::Capabilities Capabilities() override { return {}; }
  base::Status Close() override { return {}; }
  base::Result<base::Bytes> Decrypt(const base::Context&, const CryptokiObjectRef&, base::ByteSpan,
                                    const DecryptOpts&) override {
    return base::Fail(ErrUnsupported);
  }
  base::Status DeleteObject(const base::Context&, const CryptokiObjectRef&) override { return base::Fail(ErrUnsupported); }
  base::Result<base::Bytes> DeriveKey(const base::Context&, const CryptokiObjectRef&, const crypto::PublicKey&,
                                      const DeriveOpts&) override {
    return base::Fail(ErrUnsupported);
  }
  base::Result<CryptokiObject> GenerateKey(const base::Context&, const GenerateKeyOpts&) override {
    return base::Fail(ErrUnsupported);
  }
  base::Result<CryptokiObject> GetObject(const base::Context&, const CryptokiObjectRef&) override {
    return base::Fail(ErrUnsupported);
  }
  base::Result<CryptokiObject> ImportKey(const base::Context&, const ImportKeyOpts&) override {
    return base::Fail(ErrUnsupported);
  }
  base::Result<std::vector<CryptokiObject>> ListObjects(const base::Context&) override { return {}; }
  std::string Name() override { return "bare"; }
  base::Result<base::Bytes> Sign(const base::Context&, const CryptokiObjectRef&, base::ByteSpan,
                                 const SignOpts&) override {
    return base::Fail(ErrUnsupported);
  }
  bool Supports(const Feature&) override { return false; }
  base::Status Verify(const base::Context&, const CryptokiObjectRef&, base::ByteSpan, base::ByteSpan,
                      const SignOpts&) override {
    return base::Fail(ErrUnsupported);
  }
};

// A provider that hands out a chain and an OpenPGP key as scripted.
class ScriptedProvider : public BareProvider, public CertChainProvider, public CertPresence, public GPGKeyProvider {
 public:
  base::Result<CertChainDER> CertificateChainDER(const base::Context&, const CryptokiObjectRef& ref) override {
    // The request is logged before the error is considered, so a failing call counts too. Tests
    // read the log to tell whether the provider was consulted and with which reference.
    asked.push_back(ref);
    if (chainErr) return base::Fail(*chainErr);
    return chain;
  }
  // Independent of the chain field, so a test can report a certificate as present while there is
  // none to fetch.
  bool CertificatePresent(const CryptokiObjectRef&) override { return present; }
  // The bytes go out as set, binary or armoured. Left empty, they make GPGKey report
  // ErrNoGPGDocument.
  base::Result<base::Bytes> GPGPublicKey(const base::Context&, const CryptokiObjectRef&) override { return gpg; }

  CertChainDER chain;
  // When set, it wins over the chain.
  std::optional<base::Error> chainErr;
  bool present = false;
  base::Bytes gpg;
  std::vector<CryptokiObjectRef> asked;
};

// Kept apart from ScriptedProvider so that both paths can be tested: a provider that can say
// whether a key exists, and one that cannot. The answer starts as false, even when gpg holds a
// key.
class PresenceProvider : public ScriptedProvider, public GPGPresence {
 public:
  bool GPGAvailable(const CryptokiObjectRef&) override { return available; }
  bool available = false;
};

// EXPECT is used because the ASSERT macros return without a value and so cannot be used in a
// function that returns one. A failure is recorded and the function runs on.
crypto::PublicKey keyOf(std::string_view kind) {
  auto k = testing::GenerateKey(kind);
  EXPECT_TRUE(k) << kind;
  return crypto::PublicKey::FromEVP(k.get());
}

// Takes over the sole ownership of the certificate, and X509_free runs when the last
// CertificatePtr goes. Since the argument is used up, callers that need the certificate again pass
// an X509_dup of it.
CertificatePtr share(crypto::X509Ptr x) { return CertificatePtr(x.release(), X509_free); }

// Turns properties into standard pairs, which can be compared with == and matched with Pair. The
// order is kept, so a comparison also checks the order in which properties are shown.
std::vector<std::pair<std::string, std::string>> pairs(const std::vector<Property>& props) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : props) out.emplace_back(p.Label, p.Value);
  return out;
}

// Gives the value of the first property with that label. The marker for a missing label keeps it
// distinct from a property whose value is empty.
std::string valueOf(const std::vector<Property>& props, std::string_view label) {
  for (const auto& p : props) {
    if (p.Label == label) return p.Value;
  }
  return "<absent>";
}

TEST(PublicKey, PropertiesByKind) {
  struct Case {
    std::string kind;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // The properties depend on the kind of key: RSA shows size and exponent, elliptic curve keys
  // show their curve, and the Ed25519 and Ed448 keys have nothing beyond the algorithm name.
  for (const Case& c : std::vector<Case>{
           {"RSA", {{"Algorithm", "RSA"}, {"Size", "2048 bits"}, {"Exponent", "65537"}}},
           {"P-384", {{"Algorithm", "ECDSA"}, {"Curve", "P-384"}}},
           {"EC:secp256k1", {{"Algorithm", "ECDSA"}, {"Curve", "secp256k1"}}},
           {"ED25519", {{"Algorithm", "Ed25519"}}},
           {"ED448", {{"Algorithm", "Ed448"}}},
       }) {
    CryptokiObject o;
    o.PublicKey = keyOf(c.kind);
    auto e = PublicKey(o);
    ASSERT_THAT(e, IsOk()) << c.kind;
    EXPECT_EQ(pairs(e->Properties), c.want) << c.kind;
    // The PEM is the key: OpenSSL reads it back as the same key.
    crypto::BIOPtr bio(BIO_new_mem_buf(e->PEM.data(), static_cast<int>(e->PEM.size())));
    crypto::PKeyPtr back(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(back) << c.kind;
    // EVP_PKEY_eq returns 1 only for equal keys; 0 and negative results mean different or not
    // comparable, so a plain truth test would let negative results pass.
    EXPECT_EQ(EVP_PKEY_eq(back.get(), o.PublicKey.evp()), 1) << c.kind;
  }
  CryptokiObject mldsa;
  // This key is built from raw bytes rather than from an OpenSSL key, so only its properties and
  // the PEM header are checked, without the read-back used above.
  mldsa.PublicKey = crypto::PublicKey::FromRaw(crypto::PublicKey::Kind::MLDSA, "ML-DSA-65", base::Bytes(1952, 7));
  auto e = PublicKey(mldsa);
  ASSERT_THAT(e, IsOk());
  EXPECT_THAT(pairs(e->Properties), ElementsAre(Pair("Algorithm", "ML-DSA")));
  EXPECT_TRUE(e->PEM.starts_with("-----BEGIN PUBLIC KEY-----\n"));
}

// An ML-DSA-65 certificate, made by hand: OpenSSL reads its structure but not its key.
base::Bytes mldsaCert() {
  // Writes a distinguished name with a single common name: a sequence of one set holding one type
  // and value pair. "PQ CA" is later displayed as "CN=PQ CA".
  auto name = [](der::Builder& n, std::string_view cn) {
    n.Sequence([&](der::Builder& rdns) {
      rdns.Set([&](der::Builder& set) {
        set.Sequence([&](der::Builder& atv) {
          atv.OIDValue(der::oid::CommonName);
          atv.String(der::kPrintableString, cn);
        });
      });
    });
  };
  der::Builder b;
  b.Sequence([&](der::Builder& cert) {
    cert.Sequence([&](der::Builder& tbs) {
      // X.509 stores the version less one, so 2 means version 3.
      tbs.Explicit(0, [](der::Builder& v) { v.Integer(2); });
      // A negative serial shows that the sign survives to the display: the property must read
      // "-5".
      tbs.Integer(-5);
      tbs.Sequence([](der::Builder& a) { a.OIDValue(der::oid::MLDSA65); });
      name(tbs, "PQ CA");
      tbs.Sequence([&](der::Builder& v) {
        // UTCTime has a two-digit year that X.509 reads as 1950 to 2049, so the end date in 2100
        // needs GeneralizedTime. The pair covers both encodings.
        v.UTCTime(base::FromUnix(1700000000));     // 2023-11-14
        v.GeneralizedTime(base::FromUnix(4102444800));  // 2100-01-01
      });
      name(tbs, "PQ Signer");
      tbs.Sequence([&](der::Builder& spki) {
        spki.Sequence([](der::Builder& a) { a.OIDValue(der::oid::MLDSA65); });
        spki.BitString(base::Bytes(1952, 0x42));
      });
    });
    // The algorithm must be the same as the one inside the signed part, as X.509 requires the two
    // to agree.
    cert.Sequence([](der::Builder& a) { a.OIDValue(der::oid::MLDSA65); });
    // Filler bytes, not a real signature over the part above. The tests using this certificate
    // only read its fields.
    cert.BitString(base::Bytes(3309, 1));
  });
  return std::move(b).Finish().value();
}

TEST(PublicKey, FromTheCertificateOrNone) {
  CryptokiObject none;
  auto missing = PublicKey(none);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNoPublicKey));
  EXPECT_EQ(missing.error().Message(), "objexport: object has no public key");

  testing::KeyCert kc = testing::IssueCert({.cn = "leaf"});
  CryptokiObject fromCert;
  fromCert.Certificate = share(std::move(kc.cert));
  auto e = PublicKey(fromCert);
  ASSERT_THAT(e, IsOk());
  EXPECT_THAT(pairs(e->Properties), ElementsAre(Pair("Algorithm", "ECDSA"), Pair("Curve", "P-256")));

  // Parsing succeeds although OpenSSL cannot read the key, and PublicKey must still find the
  // algorithm through the certificate.
  auto pq = crypto::ParseCertificate(mldsaCert());
  ASSERT_THAT(pq, IsOk());
  CryptokiObject fromPQ;
  fromPQ.Certificate = share(std::move(*pq));
  auto p = PublicKey(fromPQ);
  ASSERT_THAT(p, IsOk());
  EXPECT_EQ(valueOf(p->Properties, "Algorithm"), "ML-DSA");
}

TEST(Certificates, ChainRolesDuplicatesAndOrder) {
  testing::KeyCert root = testing::IssueCert({.cn = "Root", .ca = true});
  testing::KeyCert mid = testing::IssueCert({.cn = "Intermediate", .ca = true}, &root);
  // The IP entry is there to be left out: the DNS Names property below must list just the two host
  // names.
  testing::KeyCert leaf = testing::IssueCert({.cn = "Leaf", .sans = {"DNS:a.example", "DNS:b.example", "IP:10.0.0.1"}},
                                             &mid);
  base::Bytes rootDER = crypto::CertDER(root.cert.get()), midDER = crypto::CertDER(mid.cert.get()),
              leafDER = crypto::CertDER(leaf.cert.get());

  // Carried by the object.
  CryptokiObject o;
  o.ID = "k1";
  o.Label = "signer";
  // Duplicates go into the object because the originals are still needed for the comparisons and
  // for a later case.
  o.Certificate = share(crypto::X509Ptr(X509_dup(leaf.cert.get())));
  o.CertChain = {share(crypto::X509Ptr(X509_dup(mid.cert.get()))), share(crypto::X509Ptr(X509_dup(root.cert.get())))};
  ScriptedProvider p;
  auto certs = Certificates(bg(), p, o);
  ASSERT_THAT(certs, IsOk());
  ASSERT_EQ(certs->size(), 3u);
  EXPECT_TRUE(p.asked.empty());  // the object's own chain needs no provider
  std::vector<std::string> roles;
  for (const auto& c : *certs) roles.push_back(c.Role);
  EXPECT_THAT(roles, ElementsAre("leaf", "intermediate", "root"));
  const auto& l = (*certs)[0];
  EXPECT_TRUE(l.Parseable);
  // This pins the complete list and its order. The serial is left open here and compared
  // separately below.
  EXPECT_THAT(pairs(l.Properties),
              ElementsAre(Pair("Subject", "CN=Leaf"), Pair("Issuer", "CN=Intermediate"), Pair("Serial", ::testing::_),
                          Pair("Not Before", crypto::NotBeforeDate(leaf.cert.get())),
                          Pair("Not After", crypto::NotAfterDate(leaf.cert.get())),
                          Pair("DNS Names", "a.example, b.example"), Pair("Key Usage", "Digital Signature"),
                          Pair("Key Type", "ECDSA P-256")));
  EXPECT_EQ(valueOf(l.Properties, "Serial"), crypto::SerialDecimal(leaf.cert.get()));
  EXPECT_EQ(valueOf((*certs)[1].Properties, "Key Usage"), "Certificate Sign, CRL Sign");
  // The records are joined without a separator, since each PEM text already ends in a newline.
  EXPECT_EQ(ConcatPEM(*certs), (*certs)[0].PEM + (*certs)[1].PEM + (*certs)[2].PEM);
  auto back = crypto::ParseCertificatesPEM(base::AsBytes(ConcatPEM(*certs)));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ(crypto::CertDER((*back)[2].get()), rootDER);

  // From the provider, which repeats the leaf in the chain and adds an empty block.
  CryptokiObject bare;
  bare.ID = "k2";
  bare.Label = "remote";
  p.chain.Leaf = leafDER;
  // With the leaf in front, six entries go in: leaf, leaf, intermediate, empty, root,
  // intermediate. Dropping the empty one and the repeats leaves leaf, intermediate, root.
  p.chain.Chain = {leafDER, midDER, {}, rootDER, midDER};
  certs = Certificates(bg(), p, bare);
  ASSERT_THAT(certs, IsOk());
  ASSERT_EQ(certs->size(), 3u);
  // Index counts the certificates that were kept, not their input positions: the root was at
  // position 4 of the six but has index 2.
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*certs)[static_cast<size_t>(i)].Index, i);
  EXPECT_EQ((*certs)[2].Role, "root");
  // The log was still empty after the first case, so a size of 1 means that this export asked the
  // provider exactly once.
  ASSERT_EQ(p.asked.size(), 1u);
  EXPECT_EQ(p.asked[0].ID, "k2");
  EXPECT_EQ(p.asked[0].Label, "remote");
  EXPECT_EQ(p.asked[0].Fingerprint, "");

  // No leaf from the provider: the object's own certificate leads.
  p.chain.Leaf.clear();
  p.chain.Chain = {midDER};
  // This object has a certificate but no chain. Two results show that the provider is still asked
  // in that case, unlike for the first object, which carried its chain.
  CryptokiObject own;
  own.Certificate = share(crypto::X509Ptr(X509_dup(leaf.cert.get())));
  certs = Certificates(bg(), p, own);
  ASSERT_TRUE(certs);
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ(valueOf((*certs)[0].Properties, "Subject"), "CN=Leaf");

  // The provider's error comes back unchanged.
  p.chainErr = base::Error("zolhsm: getchain: boom");
  auto failed = Certificates(bg(), p, bare);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "zolhsm: getchain: boom");
}

TEST(Certificates, SelfSignedAloneIsTheLeafAndNoneIsAnError) {
  testing::KeyCert self = testing::IssueCert({.cn = "Self", .ca = true});
  CryptokiObject o;
  o.Certificate = share(std::move(self.cert));
  BareProvider bare;
  auto certs = Certificates(bg(), bare, o);
  ASSERT_TRUE(certs);
  ASSERT_EQ(certs->size(), 1u);
  // The first place decides before subject and issuer are compared, so a self-signed certificate
  // on its own is a leaf and not a root.
  EXPECT_EQ((*certs)[0].Role, "leaf");

  CryptokiObject keyOnly;
  keyOnly.PublicKey = keyOf("P-256");
  auto none = Certificates(bg(), bare, keyOnly);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoCertificate));
  EXPECT_EQ(none.error().Message(), "objexport: object has no certificate");
  // A provider with a chain supplies one.
  ScriptedProvider p;
  // The self-signed certificate was moved into the first object, so its bytes are taken from
  // there.
  p.chain.Leaf = crypto::CertDER(o.Certificate.get());
  EXPECT_TRUE(Certificates(bg(), p, keyOnly));
}

TEST(CertProperties, ExtendedParserAndUnparseableBytes) {
  CertInfo pq = certProperties(0, mldsaCert());
  // Parseable stays false even though the fields below were read, because OpenSSL could not read
  // the key.
  EXPECT_FALSE(pq.Parseable);
  EXPECT_EQ(pq.Role, "leaf");
  // The handmade certificate has no extensions, so there are no DNS Names or Key Usage entries at
  // all, rather than empty ones.
  EXPECT_THAT(pairs(pq.Properties),
              ElementsAre(Pair("Subject", "CN=PQ Signer"), Pair("Issuer", "CN=PQ CA"), Pair("Serial", "-5"),
                          Pair("Not Before", "2023-11-14"), Pair("Not After", "2100-01-01"),
                          Pair("Key Type", "ML-DSA")));
  // At another place, a certificate whose subject is its issuer is the root.
  testing::KeyCert self = testing::IssueCert({.cn = "Self", .ca = true});
  EXPECT_EQ(certProperties(2, crypto::CertDER(self.cert.get())).Role, "root");

  base::Bytes junk = base::ToBytes("not a certificate at all");
  // Without a readable subject and issuer only the index decides the role: 0 gives leaf, and 1
  // gives intermediate because nothing shows it to be a root.
  for (int index : {0, 1}) {
    CertInfo bad = certProperties(index, junk);
    EXPECT_FALSE(bad.Parseable);
    EXPECT_EQ(bad.Role, index == 0 ? "leaf" : "intermediate");
    EXPECT_THAT(pairs(bad.Properties),
                ElementsAre(Pair("Note", "certificate could not be parsed; PEM below is the raw DER")));
  }
  CryptokiObject o;
  ScriptedProvider p;
  p.chain.Leaf = junk;
  auto certs = Certificates(bg(), p, o);
  ASSERT_TRUE(certs);
  // Unreadable bytes are still exported, wrapped as they are. The 24 input bytes become 32 base64
  // characters, which fit on one PEM line, so the expected text needs no line breaks inside.
  EXPECT_EQ((*certs)[0].PEM, "-----BEGIN CERTIFICATE-----\n" + base::Base64Encode(junk) + "\n-----END CERTIFICATE-----\n");
}

TEST(KeyUsageString, NamesInBitOrder) {
  struct Case {
    uint32_t bits;
    std::string want;
  };
  // Names follow ascending bit order, joined by a comma and a space: 1 + 4 + 64 = 69 gives the
  // first, third and seventh names. Bits without a name add nothing, so 128 + 256 gives an empty
  // string.
  for (const Case& c : std::initializer_list<Case>{
           {0, ""},
           {1, "Digital Signature"},
           {1 | 4 | 64, "Digital Signature, Key Encipherment, CRL Sign"},
           {2 | 8 | 16 | 32, "Content Commitment, Data Encipherment, Key Agreement, Certificate Sign"},
           {128 | 256, ""},  // encipher-only and decipher-only are not named
       }) {
    EXPECT_EQ(keyUsageString(c.bits), c.want) << c.bits;
  }
}

base::Bytes gpgFixture() {
  auto bin = openpgp::Dearmor(base::AsBytes(testing::ReadText(testing::DataPath("openpgp/gpg-ed25519-two-uids.asc"))),
                              "PGP PUBLIC KEY BLOCK");
  EXPECT_TRUE(bin);
  // If the fixture cannot be decoded, the failure above is recorded and the callers go on with
  // empty bytes.
  return bin.value_or(base::Bytes{});
}

TEST(GPGKey, PacketsAreArmouredAndArmourIsKept) {
  ScriptedProvider p;
  p.gpg = gpgFixture();
  auto e = GPGKey(bg(), p, CryptokiObjectRef{"k", "", ""});
  ASSERT_THAT(e, IsOk());
  // The key written out again (gpg's old-format headers become new-format ones).
  auto read = openpgp::ReadKeyRing(p.gpg);
  ASSERT_TRUE(read);
  EXPECT_EQ(openpgp::Dearmor(base::AsBytes(e->Armored), "PGP PUBLIC KEY BLOCK").value_or(base::Bytes{}),
            openpgp::SerializeEntity(read->front()));
  ASSERT_EQ(e->Properties.size(), 4u);
  EXPECT_EQ(valueOf(e->Properties, "Fingerprint"), "025E4E9A2167182EF403EBD88A81811D20FD1C85");
  // For this key the Key ID is the last 16 hex digits of the 40-digit fingerprint.
  EXPECT_EQ(valueOf(e->Properties, "Key ID"), "8A81811D20FD1C85");
  EXPECT_THAT(valueOf(e->Properties, "Created"), ::testing::MatchesRegex("20[0-9][0-9]-[01][0-9]-[0-3][0-9]"));
  // Both user IDs share one property, so each is looked for as a substring and the separator is
  // left open.
  EXPECT_THAT(valueOf(e->Properties, "User IDs"), HasSubstr("Test Signer <signer@example.test>"));
  EXPECT_THAT(valueOf(e->Properties, "User IDs"), HasSubstr("Second Identity <second@example.test>"));

  std::string armoured = testing::ReadText(testing::DataPath("openpgp/gpg-ed25519-two-uids.asc"));
  p.gpg = base::ToBytes(armoured);
  e = GPGKey(bg(), p, CryptokiObjectRef{"k", "", ""});
  ASSERT_TRUE(e);
  // Armoured input that can be parsed is returned character for character, while binary input was
  // written out anew above.
  EXPECT_EQ(e->Armored, armoured);
  EXPECT_EQ(valueOf(e->Properties, "Key ID"), "8A81811D20FD1C85");

  // Bytes that are no key: armoured as they came, with a note.
  p.gpg = base::ToBytes("garbage");
  e = GPGKey(bg(), p, CryptokiObjectRef{"k", "", ""});
  ASSERT_TRUE(e);
  EXPECT_THAT(pairs(e->Properties),
              ElementsAre(Pair("Note", "OpenPGP document could not be parsed; armored text below")));
  // Removing the armour must give back the same bytes, so a document that cannot be parsed is
  // passed on without loss instead of being refused.
  EXPECT_EQ(openpgp::Dearmor(base::AsBytes(e->Armored), "PGP PUBLIC KEY BLOCK").value_or(base::Bytes{}), p.gpg);
}

TEST(GPGKey, RefusalsInOrder) {
  BareProvider bare;
  auto none = GPGKey(bg(), bare, {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoGPG));
  EXPECT_EQ(none.error().Message(), "objexport: provider does not support GPG public keys");

  PresenceProvider p;
  // The key is there to be fetched, but the presence answer is still false. The refusal shows that
  // GPGKey asks for presence first and does not fetch regardless.
  p.gpg = gpgFixture();
  auto absent = GPGKey(bg(), p, {});
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().Is(ErrNoGPGDocument));
  EXPECT_EQ(absent.error().Message(), "this object does not have a GPG public key");

  // This provider has no presence interface, so the lack of a key only shows in the empty bytes it
  // returns; the error is the same.
  ScriptedProvider empty;
  auto nothing = GPGKey(bg(), empty, {});
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().Is(ErrNoGPGDocument));
}

TEST(Presence, AskedOfTheObjectThenTheProvider) {
  CryptokiObject plain;
  plain.Usage.Signing = true;
  BareProvider pkcs11Like;
  EXPECT_FALSE(HasCertificate(pkcs11Like, plain));
  EXPECT_FALSE(HasGPG(pkcs11Like, plain));
  EXPECT_FALSE(SupportsGPG(pkcs11Like));

  CryptokiObject withCert = plain;
  // IssueCert returns a temporary, so its cert member can be moved into share without std::move.
  withCert.Certificate = share(testing::IssueCert({.cn = "x"}).cert);
  EXPECT_TRUE(HasCertificate(pkcs11Like, withCert));

  ScriptedProvider s;
  EXPECT_FALSE(HasCertificate(s, plain));
  s.present = true;
  // The scripted chain is still empty, so a true answer can only come from the presence question,
  // not from fetching certificates.
  EXPECT_TRUE(HasCertificate(s, plain));
  EXPECT_TRUE(SupportsGPG(s));
  // Without GPGPresence the signing usage decides.
  EXPECT_TRUE(HasGPG(s, plain));
  CryptokiObject noSign;
  EXPECT_FALSE(HasGPG(s, noSign));
  PresenceProvider pp;
  // Where the provider can answer for itself, the signing usage no longer counts, in either
  // direction: a signing object is refused here, and an object without signing usage is accepted
  // below.
  EXPECT_FALSE(HasGPG(pp, plain));
  pp.available = true;
  EXPECT_TRUE(HasGPG(pp, noSign));
}

TEST(Records, JSONKeysInOrderAndAlwaysWritten) {
  base::EncodeOptions compact;
  // Without indentation the output is a single line that can be compared with a literal, key order
  // included.
  compact.Indent = false;
  CertExport c;
  // The empty value checks that a property keeps its value key even when there is nothing in it.
  c.Properties = {{"Note", ""}};
  EXPECT_EQ(base::EncodeJSON(c.ToJSON(), compact),
            R"({"index":0,"role":"","properties":[{"label":"Note","value":""}],"pem":"","parseable":false})");
  // A default record writes its empty list as [] and its empty text as "", so readers can rely on
  // both keys being there.
  EXPECT_EQ(base::EncodeJSON(PublicKeyExport{}.ToJSON(), compact), R"({"properties":[],"pem":""})");
  EXPECT_EQ(base::EncodeJSON(GPGExport{}.ToJSON(), compact), R"({"properties":[],"armored":""})");
}

}  // namespace
}  // namespace tolvane::keyring::objexport
