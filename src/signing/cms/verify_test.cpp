/*
 * Tests the checking side of CMS signatures: real ones are built in memory, edited at byte level,
 * and the verifiers must then accept them or fail with the expected message. build() signs with a
 * generated identity; VerifyDetached and VerifyDetachedAny then look for the signer's certificate
 * inside the bytes, while VerifySignature is handed the public key. Edits made in place keep their
 * length, so the enclosing DER lengths stay right, and withCerts rebuilds the outer layers where
 * the size changes. The last part signs with post-quantum keys, which VerifyDetachedAny checks and
 * VerifyDetached refuses as unsupported.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/hash.h"
#include "crypto/pqc/pqc.h"
#include "signing/cms/cms.h"
#include "signing/cms/internal.h"
#include "signing/cms/test_util.h"
#include "signing/errors/errors.h"
#include "support/status_matchers.h"

using tolvane::testing::StatusIs;

using tolvane::testing::IsOk;

namespace tolvane::signing::cms {
namespace {

namespace der = crypto::der;
using testutil::hex;
using testutil::makeIdentity;
using testutil::toIndefinite;
using testutil::unhex;

// A failed Finish() comes back as an empty buffer, not as a test failure, so it shows up later as
// a parse error in whatever reads the bytes. The EdDSA test checks for emptiness before it goes
// on.
base::Bytes build(testutil::Identity& id, base::ByteSpan content, bool detached = false) {
  auto sd = NewSignedData(content);
  sd.AddSigner(id.cert.get(), id.signer.get());
  sd.SetDetached(detached);
  return sd.Finish().value_or(base::Bytes{});
}

TEST(BerToDER, Cases) {
  struct Case {
    // An empty err means the conversion must succeed and give want; otherwise it must fail with
    // exactly err, and want is not looked at.
    std::string_view in, want, err;
  };
  // In the first row 30 80 opens a SEQUENCE of indefinite length and 00 00 ends it, so the three
  // bytes between them give 30 03 02 01 05. 04 81 05 spells the length 5 in the long form and
  // shrinks to 04 05. In 30 06 04 81 01 aa 04 00 the inner element loses one byte that way, so the
  // outer length must drop from 6 to 5 as well.
  for (const Case& c : std::initializer_list<Case>{
           {"308002010500 00", "3003020105", ""},
           {"3080020105", "", "ber2der: unterminated indefinite length"},
           {"0280", "", "ber2der: indefinite length on primitive element"},
           {"3003020105ff", "", "ber2der: 1 trailing bytes"},
           {"04810501020304 05", "04050102030405", ""},
           {"30", "", "ber2der: truncated element"},
           {"1f81", "", "ber2der: truncated tag"},
           {"1f8101 00", "1f810100", ""},
           {"0485000000000001", "", "ber2der: invalid length encoding"},
           {"048301", "", "ber2der: invalid length encoding"},
           {"0405aabb", "", "ber2der: content extends past data"},
           {"3006 0481 01aa 0400", "30050401aa0400", ""},
           {"2480 0401aa 0401bb 0000", "24060401aa0401bb", ""},  // pieces stay pieces
       }) {
    // The blanks only group the bytes for the reader; they are removed from a copy because the
    // view points at a literal.
    std::string in(c.in);
    std::erase(in, ' ');
    auto got = berToDER(unhex(in));
    if (c.err.empty()) {
      ASSERT_THAT(got, IsOk()) << c.in;
      EXPECT_EQ(hex(*got), c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), c.err) << c.in;
    }
  }
}

// Each level adds 30 80 in front and 00 00 behind a single NULL, so n levels take 4n + 2 bytes and
// nest(100000) is 400002 bytes of well-formed BER. The depth is thus the only reason to refuse it.
// A converter that recursed once per level without a cap could run out of stack here.
TEST(BerToDER, NestingDepthIsCapped) {
  auto nest = [](int levels) {
    base::Bytes b;
    for (int i = 0; i < levels; ++i) b.insert(b.end(), {0x30, 0x80});
    b.insert(b.end(), {0x05, 0x00});
    for (int i = 0; i < levels; ++i) b.insert(b.end(), {0x00, 0x00});
    return b;
  };
  // The limit itself is still accepted; refusal starts beyond it.
  EXPECT_TRUE(berToDER(nest(der::kMaxDepth)));
  auto deep = berToDER(nest(100000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "ber2der: nesting deeper than 64 levels");
}

TEST(VerifyDetached, IndefiniteLengthForm) {
  auto id = makeIdentity("P-256");
  base::Bytes content = base::ToBytes("streamed");
  base::Bytes der = build(id, content);
  base::Bytes ber = toIndefinite(der);
  // Proves that the helper really produced an indefinite outer length. Without this the checks
  // below could pass on plain DER and show nothing about the conversion.
  ASSERT_EQ(ber[1], 0x80);
  // The round trip must be exact to the byte, because a CMS signature covers the DER encoding of
  // its attributes and would not hold over a different one.
  EXPECT_EQ(*berToDER(ber), der);
  auto cert = VerifyDetached(ber, content);
  ASSERT_THAT(cert, IsOk());
  EXPECT_TRUE(VerifyDetachedAny(ber, content));
  // The key check converts too: an earlier PDF signature made by a streaming
  // signer is checked this way.
  EXPECT_TRUE(VerifySignature(ber, id.signer->Public()));
  // Zero padding after the element (a signature slot) does not stop the conversion.
  base::Bytes padded = ber;
  // The 64 added bytes are all zero, which is what sets them apart from the table above, where a
  // single trailing ff makes berToDER fail.
  padded.resize(ber.size() + 64, 0);
  EXPECT_TRUE(VerifyDetached(padded, content));
  EXPECT_TRUE(VerifySignature(padded, id.signer->Public()));

  // Garbage that is neither DER nor BER keeps the first parse's error.
  base::Bytes junk = {0x30, 0x80, 0x01};
  // The junk is an indefinite SEQUENCE that breaks off inside its first element, so the conversion
  // fails too. The message expected is the DER parser's complaint about the 80 byte, not one that
  // starts with "ber2der".
  auto bad = VerifyDetached(junk, content);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "cms verify: parse contentInfo: der: indefinite length");
}

TEST(VerifyDetached, DigestAlgorithmChoosesTheHash) {
  auto id = makeIdentity("P-384");
  base::Bytes content = base::ToBytes("hash choice");
  base::Bytes der = build(id, content);
  // 06 is the object identifier tag and 09 its length, so the whole pattern is 11 bytes and its
  // last byte selects the hash.
  base::Bytes sha256 = unhex("0609608648016503040201");
  // The second occurrence is the SignerInfo's digest algorithm.
  size_t first = testutil::find(der, sha256);
  // The second search runs on the rest after the first hit, so its result is relative and first +
  // 1 has to be added back. With a first hit at 30 and the next one 100 bytes into the rest, at is
  // 131.
  size_t at = first + 1 + testutil::find(base::ByteSpan(der).subspan(first + 1), sha256);
  ASSERT_NE(first, std::string::npos);

  // Every listed digest is taken at its word: relabelled, the digest no longer
  // matches (it is never read as SHA-256).
  for (uint8_t last : {0x04, 0x06, 0x08, 0x0A}) {
    // Each round starts from the good signature, so exactly one byte is different.
    base::Bytes other = der;
    other[at + sha256.size() - 1] = last;
    auto v = VerifyDetached(other, content);
    ASSERT_FALSE(v) << int(last);
    EXPECT_EQ(v.error().Message(), "cms verify: content does not match signed messageDigest");
  }
  // One not listed is refused as unsupported, named.
  base::Bytes unknown = der;
  // 0x0F is 15, the last number of the dotted identifier that the message below must name.
  unknown[at + sha256.size() - 1] = 0x0F;
  auto u = VerifyDetached(unknown, content);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Message(), "cms verify: unsupported digest algorithm 2.16.840.1.101.3.4.2.15");
  EXPECT_TRUE(u.error().Is(signing::ErrUnsupportedInput));

  // A P-384 key might suggest SHA-384, but the hash is taken from the label alone. The stored
  // digest was made with SHA-256, so it cannot match.
  base::Bytes sha384 = der;
  sha384[at + sha256.size() - 1] = 0x02;
  auto bad = VerifyDetached(sha384, content);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "cms verify: content does not match signed messageDigest");
}

TEST(VerifyDetached, ToleratesOldSignatureLabels) {
  // Older builds labelled a P-384 signature over SHA-256 as ecdsa-with-SHA384.
  auto id = makeIdentity("P-384");
  base::Bytes content = base::ToBytes("old label");
  base::Bytes der = build(id, content);
  size_t at = testutil::find(der, der::oid::ECDSAWithSHA256.DER());
  ASSERT_NE(at, std::string::npos);
  // The two identifiers differ only in their last byte, 2 for SHA-256 and 3 for SHA-384, so one
  // write changes the label and leaves every length as it was.
  der[at + der::oid::ECDSAWithSHA256.DER().size() - 1] = 0x03;
  EXPECT_TRUE(VerifyDetached(der, content));
  EXPECT_TRUE(VerifySignature(der, id.signer->Public()));
}

// Replaces every copy of `from` in `der` by `to` (same length).
void relabel(base::Bytes& der, const der::OID& from, const der::OID& to) {
  // DER() includes the tag and the length byte, so a match cannot be the beginning of a longer
  // identifier.
  base::Bytes f = from.DER(), t = to.DER();
  // A different size would overrun or break the enclosing lengths. On failure ASSERT leaves only
  // this function, and the calling test carries on with the bytes unchanged.
  ASSERT_EQ(f.size(), t.size());
  // Each round searches from the start again and ends when no copy of from is left, so from and to
  // must differ or the loop would never stop.
  for (size_t at = testutil::find(der, f); at != std::string::npos; at = testutil::find(der, f)) {
    std::copy(t.begin(), t.end(), der.begin() + static_cast<ptrdiff_t>(at));
  }
}

TEST(VerifySignature, EdDSAIsCheckedAsRFC8419Says) {
  // Earlier builds labelled Ed25519 with SHA-256, which peers refuse; so is a
  // signature over the digest instead of the attributes.
  struct Case {
    std::string_view key, name;
    bool overDigest;
    // The identifier to look for and the one to put in its place; without a value the labels stay
    // as signed.
    std::optional<std::pair<der::OID, der::OID>> relabel;
    std::string_view err;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"ED25519", "as written", false, std::nullopt, ""},
           {"ED448", "as written", false, std::nullopt, ""},
           {"ED25519", "labelled SHA-256", false, std::pair{der::oid::SHA512, der::oid::SHA256},
            "cms verify: the Ed25519 signer names the digest SHA-256; Ed25519 signatures use SHA-512"},
           {"ED448", "labelled SHA3-512", false, std::pair{der::oid::SHAKE256, der::oid::SHA3_512},
            "cms verify: the Ed448 signer names the digest SHA3-512; Ed448 signatures use SHAKE256"},
           {"ED25519", "over the digest", true, std::nullopt, "cms verify: Ed25519 signature invalid"},
       }) {
    auto id = makeIdentity(c.key);
    base::Bytes content = base::ToBytes("ed");
    base::Bytes der = build(id, content);
    ASSERT_FALSE(der.empty()) << c.key;
    // Swaps in a signature made over the SHA-512 digest of the attributes, while Ed25519 in CMS
    // signs the attributes themselves. Nothing else changes, so only the signature check can fail.
    if (c.overDigest) {
      auto content0 = parseContentInfo(der);
      auto sd = parseSignedData(*content0);
      const SignerInfo& si = sd->signers[0];
      base::Bytes msg(si.signedAttrs->begin(), si.signedAttrs->end());
      // The attributes are stored under the context tag [0] but signed as a SET, whose tag is
      // 0x31. Without this byte the signature would be wrong for a second reason, and the case
      // would no longer single out the digest.
      msg[0] = 0x31;
      base::Bytes old = *id.signer->Sign(*crypto::Digest(crypto::Hash::SHA512, msg), crypto::Hash::None);
      size_t at = testutil::find(der, si.signature);
      // An Ed25519 signature is 64 bytes whatever was signed, so the new one fits exactly over the
      // old.
      std::copy(old.begin(), old.end(), der.begin() + static_cast<ptrdiff_t>(at));
    }
    // Under another hash the content digest would not match either. The message expected from
    // VerifyDetached names the label, so that check has to come before the digest comparison.
    if (c.relabel) relabel(der, c.relabel->first, c.relabel->second);
    std::string what = std::string(c.key) + " " + std::string(c.name);
    auto v = VerifySignature(der, id.signer->Public());
    auto d = VerifyDetached(der, content);
    auto a = VerifyDetachedAny(der, content);
    if (c.err.empty()) {
      EXPECT_THAT(v, IsOk()) << what;
      EXPECT_THAT(d, IsOk()) << what;
      EXPECT_THAT(a, IsOk()) << what;
      continue;
    }
    // VerifySignature gives a status and the other two give a certificate or an error, so those
    // are turned into statuses to share one loop. An unexpected success becomes an OK status,
    // which the ASSERT below catches.
    for (const base::Status& st : {v, base::Status(d ? base::Status{} : base::Status(base::Fail(d.error()))),
                                   base::Status(a ? base::Status{} : base::Status(base::Fail(a.error())))}) {
      ASSERT_FALSE(st) << what;
      EXPECT_EQ(st.error().Message(), c.err) << what;
      // A label no peer accepts is not tampering.
      EXPECT_EQ(st.error().Is(crypto::ErrInvalidSignature), c.overDigest) << what;
    }
  }
}

TEST(VerifySignature, WrongKey) {
  auto id = makeIdentity("P-256");
  auto other = makeIdentity("P-256");
  auto rsa = makeIdentity("RSA");
  base::Bytes der = build(id, base::ToBytes("k"));
  auto e = VerifySignature(der, other.signer->Public());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "cms verify: ECDSA signature invalid");
  base::Bytes rder = build(rsa, base::ToBytes("k"));
  // This needs makeIdentity to generate a new RSA key on each call; a cached key would verify and
  // fail the test.
  EXPECT_FALSE(VerifySignature(rder, makeIdentity("RSA").signer->Public()));
}

TEST(ParseSignerCerts, ScansBytesThatAreNotCMS) {
  auto id = makeIdentity("P-256", false, "scanned");
  base::Bytes certDER = crypto::CertDER(id.cert.get());
  // The character 0 is the byte 0x30 as well, so the junk ends in two false SEQUENCE starts. The
  // last claims three bytes and would swallow the beginning of the certificate if the scan jumped
  // over claimed lengths instead of trying the next position.
  base::Bytes blob = base::ToBytes("junk before 0\x30\x03");
  blob.insert(blob.end(), certDER.begin(), certDER.end());
  // Claims a length of 4294967295 with one byte behind it, so the scan must compare the claim with
  // what is left before it reads.
  blob.insert(blob.end(), {0x30, 0x84, 0xff, 0xff, 0xff, 0xff, 0x01});
  auto certs = ParseSignerCerts(blob);
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(crypto::SubjectCommonName(certs[0].get()), "scanned");
  EXPECT_TRUE(ParseSignerCerts(base::ToBytes("nothing")).empty());
}

// The signature with its certificates field replaced by `certs` (none: no field).
base::Bytes withCerts(base::ByteSpan cms, const std::vector<base::Bytes>& certs) {
  // Both parse results are used without a check, so cms must be well-formed DER.
  auto ci = parseContentInfo(cms);
  der::Reader r(*ci);
  auto sd = r.ReadSequence();
  der::Builder b;
  // New certificates change the length of every layer around them, so those layers are written
  // anew. The remaining fields are copied as they stand, which keeps the signed attributes and the
  // signature intact.
  b.Sequence([&](der::Builder& o) {
    o.OIDValue(der::oid::SignedData);
    o.Explicit(0, [&](der::Builder& e) {
      e.Sequence([&](der::Builder& s) {
        // The loop uses up the reader, so it can fill the sequence only once.
        while (!sd->empty()) {
          auto el = sd->Read();
          // The replacement happens only where the old field is met; a signature that has no
          // certificates field does not gain one.
          if (el->tag == der::ContextConstructed(0)) {
            if (!certs.empty()) {
              s.ImplicitConstructed(0, [&](der::Builder& cs) {
                for (const auto& c : certs) cs.Raw(c);
              });
            }
          } else {
            s.Raw(el->full);
          }
        }
      });
    });
  });
  return *std::move(b).Finish();
}

TEST(VerifyDetached, CertificateChoice) {
  auto id = makeIdentity("P-256", true);
  base::Bytes content = base::ToBytes("choice");
  base::Bytes der = build(id, content);
  // Another certificate for the same key (other issuer and serial), and a stranger.
  base::Bytes alt = *crypto::SelfSignedCert(*id.signer, "same key, other name");
  auto stranger = makeIdentity("P-256", false, "stranger");
  base::Bytes strangerDER = crypto::CertDER(stranger.cert.get());
  base::Bytes signerDER = crypto::CertDER(id.cert.get());

  // The issuer and serial match picks the signer's certificate wherever it is.
  auto picked = VerifyDetached(withCerts(der, {strangerDER, signerDER}), content);
  ASSERT_THAT(picked, IsOk());
  // The signer's certificate is second in the list, so equality here shows that it was matched and
  // not just taken from the front.
  EXPECT_EQ(crypto::CertDER(picked->get()), signerDER);

  // With no match the signer's certificate is missing, as openssl cms says: a
  // certificate of another name that holds the same key does not stand in.
  for (const auto& order : {std::vector<base::Bytes>{alt, strangerDER}, std::vector<base::Bytes>{strangerDER}}) {
    auto missing = VerifyDetached(withCerts(der, order), content);
    ASSERT_FALSE(missing);
    // The serial number differs from run to run, so only the text on either side of it is
    // compared.
    EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("cms verify: the signer's certificate (serial "));
    EXPECT_THAT(missing.error().Message(), ::testing::EndsWith(") is not in the signature"));
    EXPECT_FALSE(VerifyDetachedAny(withCerts(der, order), content));
  }

  // An element that is no certificate is skipped.
  auto certs = ParseSignerCerts(withCerts(der, {unhex("3003020105"), signerDER}));
  // 30 03 02 01 05 is a valid SEQUENCE holding the integer 5: it reads as an element of the field
  // and fails only as a certificate.
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(crypto::CertDER(certs[0].get()), signerDER);
}

TEST(VerifyDetached, NoCertificates) {
  auto id = makeIdentity("P-256");
  base::Bytes content = base::ToBytes("n");
  base::Bytes der = build(id, content);
  base::Bytes stripped = withCerts(der, {});
  auto v = VerifyDetached(stripped, content);
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().Message(), ::testing::StartsWith("cms verify: no certificate in the signature; the signer's "
                                                          "certificate (serial "));
  EXPECT_TRUE(v.error().Is(crypto::ErrInvalidSignature)) << "a bad signature, not a missing file";
  // With the key given by the caller no certificate is needed, so the same bytes still verify.
  EXPECT_TRUE(VerifySignature(stripped, id.signer->Public()));
}

// The third argument to build() leaves the content out of the signature, so the digest can only
// come from the content passed to the verifier.
TEST(VerifyDetachedAny, ReturnsTheTolerantCertificate) {
  for (std::string_view k : {"RSA", "P-256", "ED25519"}) {
    auto id = makeIdentity(k, false, "any signer");
    base::Bytes content = base::ToBytes("any");
    base::Bytes der = build(id, content, true);
    auto cert = VerifyDetachedAny(der, content);
    ASSERT_THAT(cert, IsOk()) << k;
    EXPECT_EQ(cert->Subject.CommonName, "any signer") << k;
    EXPECT_EQ(cert->Raw, crypto::CertDER(id.cert.get())) << k;
  }
}

TEST(ExtractTimestamp, AbsentWithoutUnsignedAttributes) {
  auto id = makeIdentity("P-256");
  // Found is false in both halves of this test; Err alone tells a signature without a timestamp
  // from input that could not be read.
  auto none = ExtractTimestamp(build(id, base::ToBytes("x")));
  EXPECT_FALSE(none.Found);
  EXPECT_FALSE(none.Err);  // parsed, and simply no token
  auto bad = ExtractTimestamp(base::ToBytes("not cms"));
  EXPECT_FALSE(bad.Found);
  ASSERT_TRUE(bad.Err);  // the cause is kept
  EXPECT_TRUE(bad.Err->Message().starts_with("cms timestamp: parse contentInfo: ")) << bad.Err->Message();
}

TEST(EContent, Errors) {
  // 30 00 is an empty SEQUENCE, valid as DER, so the failure comes from the missing contentInfo
  // fields.
  auto e = EContent(unhex("3000"));
  ASSERT_FALSE(e);
  EXPECT_THAT(e, StatusIs(::testing::_, ::testing::StartsWith("cms econtent: parse contentInfo: ")));
}

// ---- Post-quantum signers, through the tolerant certificate reader ----

class PQCSigner : public crypto::DigestSigner {
 public:
  // The parameter set is not kept in the object. Sign() names it again and must use the same one
  // as this factory, or the key would not fit.
  static std::unique_ptr<PQCSigner> MLDSA() {
    auto kp = crypto::pqc::MLDSAGenerate(crypto::pqc::MLDSAParams::MLDSA44);
    auto s = std::make_unique<PQCSigner>();
    s->pub_ = crypto::PublicKey::FromRaw(crypto::PublicKey::Kind::MLDSA, "ML-DSA-44", kp->PublicKey);
    s->priv_ = std::move(kp->PrivateKey);
    return s;
  }
  static std::unique_ptr<PQCSigner> SLHDSA() {
    auto kp = crypto::pqc::SLHDSAGenerate(crypto::pqc::SLHDSAParams::SHA2_128f);
    auto s = std::make_unique<PQCSigner>();
    s->pub_ = crypto::PublicKey::FromRaw(crypto::PublicKey::Kind::SLHDSA, "SLH-DSA-SHA2-128f", kp->PublicKey);
    s->priv_ = std::move(kp->PrivateKey);
    return s;
  }
  crypto::PublicKey Public() const override { return pub_; }
  // The key kind picks the scheme, and whatever is not ML-DSA goes to SLH-DSA, so objects must
  // come from one of the two factories. A caller that passes a hash is refused, because both
  // schemes get the message itself here.
  base::Result<base::Bytes> Sign(base::ByteSpan msg, crypto::Hash h) override {
    if (h != crypto::Hash::None) return base::Fail("pure signing only");
    auto sig = pub_.kind() == crypto::PublicKey::Kind::MLDSA
                   ? crypto::pqc::MLDSASign(crypto::pqc::MLDSAParams::MLDSA44, priv_, msg, {})
                   : crypto::pqc::SLHDSASign(crypto::pqc::SLHDSAParams::SHA2_128f, priv_, msg, {});
    // One flipped bit in the middle keeps the length, so the signature still parses and only its
    // verification fails.
    if (sig && corrupt) (*sig)[sig->size() / 2] ^= 0x01;
    return sig;
  }
  // Read on each Sign() call, so a test can turn it on after the certificate and a good signature
  // have been made.
  bool corrupt = false;

 private:
  crypto::PublicKey pub_;
  base::SecretBytes priv_;
};

TEST(VerifyDetachedAny, PostQuantumSigners) {
  struct Case {
    std::unique_ptr<PQCSigner> signer;
    der::OID alg;
  };
  // Filled with push_back because a unique_ptr cannot be moved out of an initializer list, whose
  // elements are const.
  std::vector<Case> cases;
  cases.push_back({PQCSigner::MLDSA(), der::oid::MLDSA44});
  cases.push_back({PQCSigner::SLHDSA(), der::oid::SLHDSA_SHA2_128f});
  for (Case& c : cases) {
    auto certDER = crypto::SelfSignedCert(*c.signer, "pq signer");
    ASSERT_THAT(certDER, IsOk()) << c.alg.String();
    auto cert = crypto::ParseCertificate(*certDER);
    ASSERT_THAT(cert, IsOk()) << c.alg.String();
    EXPECT_EQ(crypto::CertKeyType(cert->get()), c.alg == der::oid::MLDSA44 ? "ML-DSA" : "SLH-DSA");
    base::Bytes content = base::ToBytes("post-quantum");
    auto sd = NewSignedData(content);
    sd.AddSigner(cert->get(), c.signer.get());
    auto out = sd.Finish();
    ASSERT_THAT(out, IsOk()) << c.alg.String();
    auto parsed = parseSignedData(*parseContentInfo(*out));
    EXPECT_EQ(parsed->signers[0].sigAlg, c.alg);
    auto v = VerifyDetachedAny(*out, content);
    ASSERT_THAT(v, IsOk()) << c.alg.String();
    EXPECT_EQ(v->Subject.CommonName, "pq signer");
    EXPECT_TRUE(VerifySignature(*out, c.signer->Public()));
    // The platform parser reads the certificate but not its key.
    auto plain = VerifyDetached(*out, content);
    ASSERT_FALSE(plain) << c.alg.String();
    EXPECT_EQ(plain.error().Message(),
              std::string("cms verify: unsupported key type ") + (c.alg == der::oid::MLDSA44 ? "ML-DSA" : "SLH-DSA"));
    EXPECT_TRUE(plain.error().Is(signing::ErrUnsupportedInput));

    // A signature of a key kind that is checked, which does not hold, is
    // invalid, never "not supported".
    c.signer->corrupt = true;
    // Building must still succeed with the damaged signature, since the fault is meant to be found
    // by the verifier.
    auto badSD = NewSignedData(content);
    badSD.AddSigner(cert->get(), c.signer.get());
    auto bad = badSD.Finish();
    ASSERT_THAT(bad, IsOk()) << c.alg.String();
    auto refused = VerifyDetachedAny(*bad, content);
    ASSERT_FALSE(refused) << c.alg.String();
    EXPECT_TRUE(refused.error().Is(crypto::ErrInvalidSignature)) << refused.error().Message();
    EXPECT_FALSE(refused.error().Is(signing::ErrUnsupportedInput)) << refused.error().Message();
    EXPECT_THAT(refused.error().Message(), ::testing::Not(::testing::HasSubstr("unsupported"))) << c.alg.String();

    // The signer's label is the key's own identifier; another (here the other
    // family's) is not checked.
    base::Bytes relabelled = *out;
    const base::Bytes oid(c.alg.Encoded().begin(), c.alg.Encoded().end());
    // The self-signed certificate inside carries the same identifier and stands before the signer
    // information, so the last occurrence is the one to change.
    auto at = std::find_end(relabelled.begin(), relabelled.end(), oid.begin(), oid.end());
    // The identifiers of the two families differ only in the last byte, 0x11 for ML-DSA-44 and
    // 0x15 for SLH-DSA-SHA2-128f, so a single write turns one into the other.
    ASSERT_NE(at, relabelled.end());
    *(at + static_cast<ptrdiff_t>(oid.size()) - 1) = c.alg == der::oid::MLDSA44 ? 0x15 : 0x11;
    auto other = VerifyDetachedAny(relabelled, content);
    ASSERT_FALSE(other) << c.alg.String();
    EXPECT_TRUE(other.error().Is(signing::ErrUnsupportedInput)) << other.error().Message();
    // The family named is that of the key, not that of the label just written.
    EXPECT_THAT(other.error().Message(),
                ::testing::HasSubstr(c.alg == der::oid::MLDSA44 ? "unsupported ML-DSA signature algorithm"
                                                                : "unsupported SLH-DSA signature algorithm"));
  }
}

}  // namespace
}  // namespace tolvane::signing::cms
