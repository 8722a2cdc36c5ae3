/*
 * Checks how a time-stamp request is built and sent, and how the signed reply content is parsed. A
 * fake transport stands in for the timestamp authority and keeps the request, which OpenSSL then
 * decodes as an independent reader. The parser is fed structures assembled with the DER builder,
 * first whole and then cut short. The remaining cases pin down which layer reports an error, by
 * comparing messages.
 */
#include "signing/timestamp/timestamp.h"


#include <openssl/ts.h>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "crypto/ossl.h"
#include "signing/timestamp/internal.h"
#include "support/status_matchers.h"

using tolvane::testing::StatusIs;

using tolvane::testing::IsOk;

namespace tolvane::signing::timestamp {
namespace {

namespace der = crypto::der;

// Records the request and answers with a fixed status.
class recordingTransport : public keyring::zolhsm::RoundTripper {
 public:
  // The request is copied before answering, so a test can inspect it after the call failed. Status
  // 503 ends the exchange before any reply body matters.
  base::Result<keyring::zolhsm::Response> RoundTrip(const base::Context&, const keyring::zolhsm::Request& req) override {
    seen.push_back(req);
    keyring::zolhsm::Response r;
    r.StatusCode = 503;
    return r;
  }
  std::vector<keyring::zolhsm::Request> seen;
};

TEST(Request, GoesThroughTheCallersClient) {
  auto t = std::make_shared<recordingTransport>();
  auto client = std::make_shared<keyring::zolhsm::HTTPClient>(t);
  // Timestamper only returns a callable; the second pair of parentheses runs it on the signature.
  auto stamp = Timestamper(base::Context::Background(), "https://tsa.invalid/ts", crypto::Hash::SHA384, client)(
      base::ToBytes("signature value"));
  ASSERT_FALSE(stamp);
  EXPECT_EQ(stamp.error().Message(), "timestamp: TSA returned status 503");
  EXPECT_TRUE(stamp.error().Is(ErrTSAStatus));
  // Guards the index below, and shows that a 503 is not retried.
  ASSERT_EQ(t->seen.size(), 1u);
  const auto& req = t->seen[0];
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.URL, "https://tsa.invalid/ts");
  EXPECT_EQ(keyring::zolhsm::HeaderValue(req.Header, "Content-Type"), "application/timestamp-query");
  ASSERT_TRUE(req.Body);
  // d2i_TS_REQ advances the pointer it is given, hence a separate variable.
  const unsigned char* p = req.Body->data();
  std::unique_ptr<TS_REQ, crypto::Deleter<TS_REQ_free>> r(d2i_TS_REQ(nullptr, &p, static_cast<long>(req.Body->size())));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(OBJ_obj2nid(TS_MSG_IMPRINT_get_algo(TS_REQ_get_msg_imprint(r.get()))->algorithm), NID_sha384);
}

TEST(MarshalRequest, OpenSSLReadsItBack) {
  base::Bytes digest(32, 0xAB);
  base::Bytes nonce(16, 0x00);
  nonce[0] = 0x80;  // top bit set: needs a leading zero byte
  nonce[15] = 0x01;
  auto req = marshalRequest(der::oid::SHA256, digest, nonce);
  ASSERT_TRUE(req.has_value());
  const unsigned char* p = req->data();
  std::unique_ptr<TS_REQ, crypto::Deleter<TS_REQ_free>> r(d2i_TS_REQ(nullptr, &p, static_cast<long>(req->size())));
  ASSERT_NE(r, nullptr);
  // The decoder stopped exactly at the end, so nothing trails the request.
  EXPECT_EQ(p, req->data() + req->size());
  EXPECT_EQ(TS_REQ_get_version(r.get()), 1);
  EXPECT_EQ(TS_REQ_get_cert_req(r.get()), 1);
  EXPECT_EQ(TS_REQ_get_policy_id(r.get()), nullptr);
  EXPECT_EQ(TS_REQ_get_exts(r.get()), nullptr);
  TS_MSG_IMPRINT* mi = TS_REQ_get_msg_imprint(r.get());
  EXPECT_EQ(OBJ_obj2nid(TS_MSG_IMPRINT_get_algo(mi)->algorithm), NID_sha256);
  ASN1_OCTET_STRING* d = TS_MSG_IMPRINT_get_msg(mi);
  EXPECT_EQ(base::Bytes(ASN1_STRING_get0_data(d), ASN1_STRING_get0_data(d) + ASN1_STRING_length(d)), digest);
  std::unique_ptr<BIGNUM, crypto::Deleter<BN_free>> bn(ASN1_INTEGER_to_BN(TS_REQ_get_nonce(r.get()), nullptr));
  // Left-pads to 16 bytes, so the comparison with the nonce holds whatever the number's length.
  base::Bytes got(16);
  BN_bn2binpad(bn.get(), got.data(), 16);
  EXPECT_EQ(got, nonce);
  EXPECT_FALSE(BN_is_negative(bn.get()));
  // 30 len | 02 01 01 | 30 .. imprint | 02 11 00 80 .. | 01 01 ff
  std::string hex = base::HexEncode(*req);
  // Tag 02, length 0x11 = 17: the zero byte plus the 16 nonce bytes, which start 80 00. Without
  // that zero the INTEGER would read as negative.
  EXPECT_NE(hex.find("0211008000"), std::string::npos);
  EXPECT_TRUE(hex.ends_with("0101ff"));
}

TEST(ParseTSTInfo, ReadsTheUsedFieldsAndRefusesDamage) {
  base::Time gen = base::FromUnix(1700000000, 500000000);
  // Fields must follow the TSTInfo order: version, policy, imprint, serial, time, accuracy, nonce.
  // Serial 42 and nonce 99 differ so that mixing them up would show.
  auto build = [&](bool withNonce) {
    der::Builder b;
    b.Sequence([&](der::Builder& s) {
      s.Integer(1);
      s.OIDValue(der::OID{1, 2, 3, 4});
      s.Sequence([&](der::Builder& mi) {
        mi.Sequence([&](der::Builder& alg) { alg.OIDValue(der::oid::SHA384); });
        mi.OctetString(base::Bytes(48, 7));
      });
      s.Integer(42);
      // 1700000000 seconds is 2023-11-14 22:13:20 UTC, and .5 is the 500000000 nanoseconds of
      // `gen`.
      s.TLV(der::kGeneralizedTime, base::AsBytes("20231114221320.5Z"));  // with a fraction
      // Accuracy is optional and sits before the nonce, so the parser has to step over it.
      s.Sequence([&](der::Builder& acc) { acc.Integer(1); });
      if (withNonce) s.Integer(99);
    });
    return *std::move(b).Finish();
  };
  auto info = parseTSTInfo(build(true));
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->ImprintHash, der::oid::SHA384);
  EXPECT_EQ(info->ImprintDigest, base::Bytes(48, 7));
  EXPECT_EQ(info->Nonce, base::Bytes{99});
  EXPECT_EQ(info->GenTime, gen);
  // A missing nonce is not an error; it comes back as empty bytes.
  auto noNonce = parseTSTInfo(build(false));
  ASSERT_TRUE(noNonce.has_value());
  EXPECT_TRUE(noNonce->Nonce.empty());

  base::Bytes full = build(true);
  // The outer SEQUENCE states its full length, so a shorter prefix must be refused. Cuts run 1, 8,
  // 15 and so on, landing inside different fields.
  for (size_t cut = 1; cut < full.size(); cut += 7) {
    EXPECT_FALSE(parseTSTInfo(base::ByteSpan(full).first(cut)).has_value()) << cut;
  }
}

TEST(ParseToken, RefusesWhatIsNotAToken) {
  // Well-formed DER, a SEQUENCE holding INTEGER 1, so the refusal is about structure and not
  // encoding.
  EXPECT_FALSE(ParseToken(base::Bytes{0x30, 0x03, 0x02, 0x01, 0x01}).has_value());
  EXPECT_FALSE(ParseToken(base::Bytes{}).has_value());
  EXPECT_FALSE(VerifyToken(base::Bytes{0x30, 0x80}, base::Bytes{1}).has_value());
}

TEST(Request, UnsupportedHashFailsFirst) {
  // The exact message proves the hash is checked before any connection to the URL is tried.
  auto r = Request(base::Context::Background(), "http://127.0.0.1:1/", crypto::Hash::MD5, base::Bytes{1});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "timestamp: unsupported imprint hash MD5");
}

TEST(Request, UnusableURLIsTheHTTPLayersError) {
  auto r = Request(base::Context::Background(), "ftp://127.0.0.1/", crypto::Hash::SHA256, base::Bytes{1});
  ASSERT_FALSE(r.has_value());
  // The error must come through without this package's prefix; its code is left open.
  EXPECT_THAT(r, StatusIs(::testing::_, ::testing::Not(::testing::HasSubstr("timestamp: "))));
}

}  // namespace
}  // namespace tolvane::signing::timestamp
