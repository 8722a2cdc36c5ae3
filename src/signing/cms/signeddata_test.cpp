/*
 * Builds messages with NewSignedData and Finish, then reads them back in two ways: through the
 * internal parsers, to compare single fields and exact bytes, and through the public verify and
 * extract functions, to show that the output is accepted. Identities are generated per test, so
 * expected signatures are not fixed; digests, attributes and headers are. Trace records go to one
 * folder shared by the whole run, which is why the trace test compares counts with a starting
 * value.
 */
#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "signing/cms/cms.h"
#include "signing/cms/internal.h"
#include "signing/cms/test_util.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "trace/trace.h"

using tolvane::testing::IsOk;

namespace tolvane::signing::cms {
namespace {

namespace der = crypto::der;
using testutil::hex;
using testutil::makeIdentity;
using testutil::unhex;

// Trace records go to a folder of the test's own.
class TraceHome : public ::testing::Environment {
 public:
  void SetUp() override { env_.Set("TOLVANE_HOME", dir_.path()); }

 private:
  // Declared before env_ and so destroyed after it: the folder object outlasts the setting that
  // names its path.
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};
// Registration happens during static initialisation, so SetUp runs before the first test.
// GoogleTest takes ownership of the object and deletes it; the pointer itself is not read again.
[[maybe_unused]] ::testing::Environment* const kTraceHome = ::testing::AddGlobalTestEnvironment(new TraceHome);

// A failed read gives an empty list, which shows up in the trace test as a wrong count and not as
// a crash.
std::vector<trace::Entry> cmsEntries() {
  auto all = trace::Read(0, {"sign"});
  return all.value_or(std::vector<trace::Entry>{});
}

// The signed attributes in sd are a span over encoded bytes, so the encoding is kept beside it and
// the two have to live equally long.
struct Parsed {
  base::Bytes der;
  ParsedSignedData sd;
};

Parsed parse(base::Bytes cms) {
  Parsed p;
  // The input moves into the result before parsing, so that what is parsed is the copy the caller
  // receives. A parse failure is recorded without stopping the test, and sd then stays empty.
  p.der = std::move(cms);
  auto content = parseContentInfo(p.der);
  EXPECT_THAT(content, IsOk());
  if (!content) return p;
  auto sd = parseSignedData(*content);
  EXPECT_THAT(sd, IsOk());
  if (sd) p.sd = std::move(*sd);
  return p;
}

// The complete encodings of the signed attributes, in order.
std::vector<std::string> attrHex(const SignerInfo& si) {
  std::vector<std::string> out;
  // Skips one tag byte and one length byte, which is right only below 128 bytes of attributes. The
  // three standard ones with SHA-256 take 26 + 30 + 49 = 105 bytes.
  der::Reader r(si.signedAttrs->subspan(2));  // short header in these tests
  while (!r.empty()) out.push_back(hex(r.Read()->full));
  return out;
}

// The messageDigest attribute's value.
base::Bytes messageDigestOf(const SignerInfo& si) {
  // Works on a copy because the first byte has to change: the attributes are carried under a [0]
  // tag, and ReadSet needs the SET tag.
  base::Bytes set(si.signedAttrs->begin(), si.signedAttrs->end());
  set[0] = der::kSet;
  der::Reader top(set);
  auto attrs = top.ReadSet();
  while (attrs && !attrs->empty()) {
    auto a = attrs->ReadSequence();
    if (!a) break;
    auto type = a->ReadOID();
    auto values = a->ReadSet();
    // Each attribute has already been consumed from attrs at this point, so skipping one still
    // moves the loop towards its end.
    if (!type || !values || *type != der::oid::MessageDigest) continue;
    auto v = values->ReadOctetString();
    if (v) return base::Bytes(v->begin(), v->end());
  }
  // No messageDigest found gives an empty value, which cannot equal a real digest in the
  // comparisons.
  return {};
}

// An AlgorithmIdentifier with absent parameters: SEQUENCE { OID }.
base::Bytes algID(const der::OID& oid) { return der::TLV(der::kSequence, oid.DER()); }

TEST(SignedData, EmptyContentLayout) {
  // The clock has to be replaced before NewSignedData, which reads the time. The 999 ms are there
  // to show that the time is cut and not rounded up.
  base::ScopedClock clock([] { return base::FromUnix(1700000000, 999000000); });
  auto id = makeIdentity("P-256");
  auto sd = NewSignedData({});
  sd.AddSigner(id.cert.get(), id.signer.get());
  auto out = sd.Finish();
  ASSERT_THAT(out, IsOk());
  Parsed p = parse(*out);
  EXPECT_EQ(p.sd.eContentType, der::oid::Data);
  ASSERT_TRUE(p.sd.eContent);
  // An OCTET STRING of length zero: empty content is still attached, unlike detached content,
  // which has no element at all.
  EXPECT_EQ(hex(*p.sd.eContent), "0400");
  ASSERT_EQ(p.sd.digestAlgs.size(), 1u);
  EXPECT_EQ(p.sd.digestAlgs[0], der::oid::SHA256);
  ASSERT_EQ(p.sd.signers.size(), 1u);
  const SignerInfo& si = p.sd.signers[0];
  EXPECT_EQ(si.version, 1);
  EXPECT_EQ(si.digestAlg, der::oid::SHA256);
  // No NULL parameters after either algorithm.
  EXPECT_NE(testutil::find(*out, unhex("300b0609608648016503040201")), std::string::npos);
  auto attrs = attrHex(si);
  ASSERT_EQ(attrs.size(), 3u);
  EXPECT_EQ(attrs[0], "301806092a864886f70d010903310b06092a864886f70d010701");
  // The tail is the UTCTime 231114221320Z, which is 1700000000 with the fraction dropped.
  EXPECT_EQ(attrs[1], "301c06092a864886f70d010905310f170d3233313131343232313332305a");
  EXPECT_EQ(attrs[2], "302f06092a864886f70d01090431220420" + hex(*crypto::Digest(crypto::Hash::SHA256, {})));
  EXPECT_TRUE(VerifySignature(*out, id.signer->Public()));
  EXPECT_TRUE(VerifyDetached(*out, {}));
  auto ec = EContent(*out);
  ASSERT_TRUE(ec);
  EXPECT_TRUE(ec->Content.empty());
}

// Runs each key type through signing, parsing and verification. The rows give a digest only where
// it differs from the SHA-256 default.
TEST(SignedData, SignatureAlgorithmMatchesHowItWasSigned) {
  struct Case {
    std::string_view key;
    der::OID alg;
    der::OID digest = der::oid::SHA256;
    crypto::Hash hash = crypto::Hash::SHA256;
  };
  base::Bytes content = base::ToBytes("payload");
  for (const Case& c : std::initializer_list<Case>{
           {"RSA", der::oid::SHA256WithRSA},
           {"P-256", der::oid::ECDSAWithSHA256},
           {"P-384", der::oid::ECDSAWithSHA256},  // a SHA-256 digest, whatever the curve
           {"P-521", der::oid::ECDSAWithSHA256},
           // EdDSA's digests are fixed by RFC 8419.
           {"ED25519", der::oid::Ed25519, der::oid::SHA512, crypto::Hash::SHA512},
           {"ED448", der::oid::Ed448, der::oid::SHAKE256, crypto::Hash::SHAKE256},
       }) {
    auto id = makeIdentity(c.key);
    ASSERT_TRUE(id.cert) << c.key;
    auto sd = NewSignedData(content);
    sd.AddSigner(id.cert.get(), id.signer.get());
    auto out = sd.Finish();
    ASSERT_THAT(out, IsOk()) << c.key;
    Parsed p = parse(*out);
    EXPECT_EQ(p.sd.signers[0].sigAlg, c.alg) << c.key;
    EXPECT_EQ(p.sd.signers[0].digestAlg, c.digest) << c.key;
    ASSERT_EQ(p.sd.digestAlgs.size(), 1u) << c.key;
    EXPECT_EQ(p.sd.digestAlgs[0], c.digest) << c.key;
    EXPECT_EQ(hex(messageDigestOf(p.sd.signers[0])), hex(*crypto::Digest(c.hash, content))) << c.key;
    // The hash announced beforehand must be the one Finish wrote, or callers who hash large
    // content themselves would be turned away.
    auto want = ContentHashFor(id.cert.get(), id.signer.get());
    ASSERT_TRUE(want) << c.key;
    EXPECT_EQ(want->OID, c.digest) << c.key;
    auto v = VerifySignature(*out, id.signer->Public());
    EXPECT_THAT(v, IsOk()) << c.key;
    auto cert = VerifyDetached(*out, content);
    EXPECT_THAT(cert, IsOk()) << c.key;

    // Flipping one bit of the content leaves the signature over the attributes valid, so the
    // failure has to come from comparing messageDigest, as the message confirms.
    base::Bytes changed = content;
    changed[0] ^= 1;
    auto bad = VerifyDetached(*out, changed);
    ASSERT_FALSE(bad) << c.key;
    EXPECT_EQ(bad.error().Message(), "cms verify: content does not match signed messageDigest");
  }
}

// RFC 8419 field by field, for peers that cannot check EdDSA in CMS themselves.
TEST(SignedData, EdDSAFollowsRFC8419) {
  struct Case {
    std::string_view key;
    der::OID sigAlg, digest;
    crypto::Hash hash;
    size_t sigLen;
  };
  // The last column is the fixed signature length of the curve, 64 bytes for Ed25519 and 114 for
  // Ed448.
  for (const Case& c : std::initializer_list<Case>{
           {"ED25519", der::oid::Ed25519, der::oid::SHA512, crypto::Hash::SHA512, 64},
           {"ED448", der::oid::Ed448, der::oid::SHAKE256, crypto::Hash::SHAKE256, 114},
       }) {
    auto id = makeIdentity(c.key);
    base::Bytes content = base::ToBytes("x");
    auto sd = NewSignedData(content);
    sd.AddSigner(id.cert.get(), id.signer.get());
    auto out = sd.Finish();
    ASSERT_TRUE(out) << c.key;
    Parsed p = parse(*out);
    const SignerInfo& si = p.sd.signers[0];
    // digestAlgorithms: the one digest, parameters absent.
    EXPECT_NE(testutil::find(*out, der::TLV(der::kSet, algID(c.digest))), std::string::npos) << c.key;
    // SignerInfo: digestAlgorithm, then the signed attributes, then the
    // signatureAlgorithm, both identifiers without parameters.
    base::ByteSpan after = base::ByteSpan(*out).subspan(static_cast<size_t>(si.signedAttrs->data() - out->data()));
    base::Bytes dig = algID(c.digest), sig = algID(c.sigAlg);
    base::ByteSpan before = base::ByteSpan(*out).first(static_cast<size_t>(si.signedAttrs->data() - out->data()));
    ASSERT_GE(before.size(), dig.size());
    EXPECT_EQ(hex(before.last(dig.size())), hex(dig)) << c.key;
    base::ByteSpan rest = after.subspan(si.signedAttrs->size());
    ASSERT_GE(rest.size(), sig.size());
    EXPECT_EQ(hex(rest.first(sig.size())), hex(sig)) << c.key;
    // messageDigest: the 64-byte digest of the content.
    base::Bytes md = messageDigestOf(si);
    // Ed448 reaches 64 bytes as well, since SHAKE256 is used here with a 64-byte output.
    EXPECT_EQ(md.size(), 64u) << c.key;
    EXPECT_EQ(hex(md), hex(*crypto::Digest(c.hash, content))) << c.key;
    // The signature: pure EdDSA over the DER of the signed attributes.
    EXPECT_EQ(si.signature.size(), c.sigLen) << c.key;
    base::Bytes msg(si.signedAttrs->begin(), si.signedAttrs->end());
    // Puts the SET tag back in place of the [0] tag, because that is the form that was signed.
    msg[0] = 0x31;
    crypto::MDCtxPtr ctx(EVP_MD_CTX_new());
    // The digest argument is null because EdDSA takes the message whole. Calling OpenSSL directly
    // keeps this check independent of the module's own verify code.
    ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, id.signer->Public().evp()), 1) << c.key;
    EXPECT_EQ(EVP_DigestVerify(ctx.get(), si.signature.data(), si.signature.size(), msg.data(), msg.size()), 1)
        << c.key;
  }
}

// The content stays empty while the digest is that of "big", so a successful verification proves
// that Finish used the given digest. The form without a hash argument counts as SHA-256, which an
// Ed25519 signer refuses.
TEST(SignedData, AGivenContentDigestMustBeTheSignersHash) {
  auto id = makeIdentity("ED25519");
  auto sd = NewSignedData({});
  sd.SetDetached(true);
  sd.SetContentDigest(*crypto::Digest(crypto::Hash::SHA256, base::ToBytes("big")));
  sd.AddSigner(id.cert.get(), id.signer.get());
  auto out = sd.Finish();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "cms: the content digest is SHA-256, the signer needs SHA-512");

  auto ok = NewSignedData({});
  ok.SetDetached(true);
  ok.SetContentDigest(crypto::Hash::SHA512, *crypto::Digest(crypto::Hash::SHA512, base::ToBytes("big")));
  ok.AddSigner(id.cert.get(), id.signer.get());
  auto der = ok.Finish();
  ASSERT_THAT(der, IsOk());
  EXPECT_TRUE(VerifyDetached(*der, base::ToBytes("big")));
}

// A key that cannot report its public key.
class NoPublic : public crypto::DigestSigner {
 public:
  // The inner signer is borrowed and must outlive this wrapper.
  explicit NoPublic(crypto::DigestSigner* inner) : inner_(inner) {}
  // The empty key is what sends the choice of algorithm to the certificate.
  crypto::PublicKey Public() const override { return {}; }
  base::Result<base::Bytes> Sign(base::ByteSpan d, crypto::Hash h) override { return inner_->Sign(d, h); }

 private:
  crypto::DigestSigner* inner_;
};

TEST(SignedData, EmptyPublicFallsBackToCertificateKey) {
  // One key that signs a digest and one that signs the attributes directly: a wrong fallback would
  // give the inner signer the wrong kind of input.
  for (std::string_view k : {"P-384", "ED25519"}) {
    auto id = makeIdentity(k);
    NoPublic key(id.signer.get());
    auto sd = NewSignedData(base::ToBytes("abc"));
    sd.AddSigner(id.cert.get(), &key);
    auto out = sd.Finish();
    ASSERT_TRUE(out) << k;
    Parsed p = parse(*out);
    EXPECT_EQ(p.sd.signers[0].sigAlg, k == "ED25519" ? der::oid::Ed25519 : der::oid::ECDSAWithSHA256) << k;
    EXPECT_TRUE(VerifyDetached(*out, base::ToBytes("abc"))) << k;
  }
}

TEST(SignedData, DetachedAndRawContent) {
  auto id = makeIdentity("RSA");
  base::Bytes content = base::ToBytes("detached data");
  auto sd = NewSignedData(content);
  sd.AddSigner(id.cert.get(), id.signer.get());
  sd.SetDetached(true);
  auto out = sd.Finish();
  ASSERT_TRUE(out);
  Parsed p = parse(*out);
  // The content is absent from the message, so the verification below depends on the copy passed
  // in.
  EXPECT_FALSE(p.sd.eContent);
  EXPECT_TRUE(VerifyDetached(*out, content));

  // A SEQUENCE holding INTEGER 5. It is embedded unchanged, but the digest skips the 30 03 header
  // and covers 02 01 05.
  base::Bytes raw = unhex("3003020105");
  auto rd = NewSignedData(raw);
  rd.AddSigner(id.cert.get(), id.signer.get());
  rd.SetRawContent(true);
  rd.SetContentType(der::oid::TSTInfo);
  auto rout = rd.Finish();
  ASSERT_TRUE(rout);
  Parsed rp = parse(*rout);
  EXPECT_EQ(rp.sd.eContentType, der::oid::TSTInfo);
  EXPECT_EQ(hex(*rp.sd.eContent), "3003020105");
  // The digest covers the content octets only.
  EXPECT_TRUE(VerifyDetached(*rout, unhex("020105")));
  auto ec = EContent(*rout);
  ASSERT_TRUE(ec);
  EXPECT_EQ(hex(ec->Content), "020105");
  EXPECT_EQ(ec->ContentType, der::oid::TSTInfo);
}

TEST(SignedData, ExtraAttributeSortsIntoPlace) {
  auto id = makeIdentity("P-256");
  auto sd = NewSignedData(base::ToBytes("a"));
  sd.AddSigner(id.cert.get(), id.signer.get());
  // The OID takes 4 bytes and the SET another 4, hence 30 08. Extra attributes are appended after
  // the standard ones, so finding this one first shows that the sort ran.
  sd.AddSignedAttribute(der::OID{1, 2, 3}, unhex("0500"));  // 30 08 ...: shorter than content type
  auto out = sd.Finish();
  ASSERT_TRUE(out);
  auto attrs = attrHex(parse(*out).sd.signers[0]);
  ASSERT_EQ(attrs.size(), 4u);
  EXPECT_EQ(attrs[0], "300806022a0331020500");
  EXPECT_EQ(attrs[1].substr(0, 4), "3018");
  EXPECT_TRUE(VerifyDetached(*out, base::ToBytes("a")));
}

// The signer's certificate is added explicitly as well, so three distinct certificates give four
// entries, with the signer both first and last.
TEST(SignedData, CertificatesInOrderWithoutDeduplication) {
  auto id = makeIdentity("P-256", false, "signer");
  auto a = makeIdentity("P-256", false, "chain a");
  auto b = makeIdentity("P-256", false, "chain b");
  auto sd = NewSignedData(base::ToBytes("c"));
  sd.AddSigner(id.cert.get(), id.signer.get());
  sd.AddCertificate(a.cert.get());
  sd.AddCertificate(b.cert.get());
  sd.AddCertificate(id.cert.get());
  auto out = sd.Finish();
  ASSERT_TRUE(out);
  auto certs = ParseSignerCerts(*out);
  ASSERT_EQ(certs.size(), 4u);
  EXPECT_EQ(crypto::SubjectCommonName(certs[0].get()), "signer");
  EXPECT_EQ(crypto::SubjectCommonName(certs[1].get()), "chain a");
  EXPECT_EQ(crypto::SubjectCommonName(certs[2].get()), "chain b");
  EXPECT_EQ(crypto::SubjectCommonName(certs[3].get()), "signer");
}

// Covers the form that names the signer by key identifier, from the written bytes through each
// reader, and then the refusal when the certificate has none.
TEST(SignedData, SubjectKeyIdentifierForm) {
  auto id = makeIdentity("P-256", true);
  auto ski = crypto::SubjectKeyID(id.cert.get());
  ASSERT_TRUE(ski);
  auto sd = NewSignedData(base::ToBytes("s"));
  sd.AddSigner(id.cert.get(), id.signer.get());
  sd.SetUseSubjectKeyID(true);
  auto out = sd.Finish();
  ASSERT_THAT(out, IsOk());
  // version 3 and [0] primitive with the identifier.
  EXPECT_NE(testutil::find(*out, unhex("0201038014" + hex(*ski))), std::string::npos);

  // The readers take the version-3 form and find the signer by its identifier.
  auto v = VerifyDetached(*out, base::ToBytes("s"));
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(crypto::SubjectCommonName(v->get()), "cms test");
  auto any = VerifyDetachedAny(*out, base::ToBytes("s"));
  ASSERT_THAT(any, IsOk());
  EXPECT_EQ(any->Subject.CommonName, "cms test");
  EXPECT_FALSE(VerifyDetached(*out, base::ToBytes("t")));
  EXPECT_FALSE(ExtractTimestamp(*out).Found);
  EXPECT_EQ(ParseSignerCerts(*out).size(), 1u);
  EXPECT_TRUE(VerifySignature(*out, crypto::CertPublicKey(id.cert.get())));

  // A certificate without an identifier is refused rather than written as 80 00.
  auto plain = makeIdentity("P-256");
  // Guards the premise: if makeIdentity gave this certificate an identifier, the refusal below
  // would not be tested.
  ASSERT_FALSE(crypto::SubjectKeyID(plain.cert.get()));
  auto sd2 = NewSignedData(base::ToBytes("s"));
  sd2.AddSigner(plain.cert.get(), plain.signer.get());
  sd2.SetUseSubjectKeyID(true);
  auto bad = sd2.Finish();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "cms: signer certificate has no subject key identifier");
}

TEST(SignedData, TimestamperGetsTheSignatureValue) {
  auto id = makeIdentity("P-256");
  base::Bytes seen;
  // The token has to be well-formed DER, since Finish copies it into the attribute unwrapped; its
  // meaning does not matter here.
  base::Bytes token = unhex("3006020101020102");
  auto sd = NewSignedData(base::ToBytes("t"));
  sd.AddSigner(id.cert.get(), id.signer.get());
  sd.SetTimestamper([&](base::ByteSpan sig) -> base::Result<base::Bytes> {
    seen.assign(sig.begin(), sig.end());
    return token;
  });
  auto out = sd.Finish();
  ASSERT_TRUE(out);
  auto ts = ExtractTimestamp(*out);
  ASSERT_TRUE(ts.Found);
  EXPECT_EQ(ts.Token, token);
  // Compares what the callback received with the signature found in the finished message, so
  // stamping other bytes would be noticed.
  EXPECT_EQ(ts.Signature, seen);
  EXPECT_EQ(parse(*out).sd.signers[0].signature.size(), seen.size());
  EXPECT_TRUE(VerifyDetached(*out, base::ToBytes("t")));

  // The same builder is finished again with another callback. "boom" lacks the "timestamp: "
  // prefix, so Finish adds the word itself.
  sd.SetTimestamper([](base::ByteSpan) -> base::Result<base::Bytes> { return base::Fail("boom"); });
  auto bad = sd.Finish();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "cms: timestamp: boom");
}

TEST(SignedData, TraceRecords) {
  auto id = makeIdentity("P-256", false, "traced signer");
  // Other tests sign into the same trace folder, so the checks count upwards from this value: one
  // more after signing, one after each VerifyDetached.
  size_t before = cmsEntries().size();
  auto sd = NewSignedData(base::ToBytes("trace"));
  sd.AddSigner(id.cert.get(), id.signer.get());
  auto out = sd.Finish();
  ASSERT_TRUE(out);
  auto entries = cmsEntries();
  ASSERT_EQ(entries.size(), before + 1);
  EXPECT_EQ(entries.back().Op, "cms:sign");
  EXPECT_EQ(entries.back().Args["signer"], "traced signer");
  EXPECT_EQ(entries.back().Result["sigLen"], out->size());

  ASSERT_TRUE(VerifyDetached(*out, base::ToBytes("trace")));
  entries = cmsEntries();
  ASSERT_EQ(entries.size(), before + 2);
  EXPECT_EQ(entries.back().Op, "cms:verify");
  EXPECT_EQ(entries.back().Result["signer"], "traced signer");
  EXPECT_TRUE(entries.back().Error.empty());

  ASSERT_FALSE(VerifyDetached(*out, base::ToBytes("other")));
  entries = cmsEntries();
  ASSERT_EQ(entries.size(), before + 3);
  EXPECT_EQ(entries.back().Error, "cms verify: content does not match signed messageDigest");
  // A failed verification is recorded with its error but does not name a signer.
  EXPECT_FALSE(entries.back().Result.contains("signer"));

  // Failures before the encoding leave no record.
  sd.SetTimestamper([](base::ByteSpan) -> base::Result<base::Bytes> { return base::Fail("down"); });
  // The time-stamper fails before the outer encoding starts, so Finish returns without reaching
  // its log call.
  ASSERT_FALSE(sd.Finish());
  EXPECT_EQ(cmsEntries().size(), before + 3);
  // VerifyDetachedAny succeeds without adding a record, unlike VerifyDetached above.
  ASSERT_TRUE(VerifyDetachedAny(*out, base::ToBytes("trace")));
  EXPECT_EQ(cmsEntries().size(), before + 3);
}

// Finish checks for a signer before it does any other work, so a builder with content alone gets
// an error and no partial output.
TEST(SignedData, SignerNotSet) {
  auto sd = NewSignedData(base::ToBytes("x"));
  auto out = sd.Finish();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "cms: signer not set");
}

}  // namespace
}  // namespace tolvane::signing::cms
