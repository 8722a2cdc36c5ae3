// The time-stamp client against a local authority whose replies are real
// RFC 3161 tokens made by OpenSSL's TS API; `openssl ts -verify` judges them.
#include <openssl/ts.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/file.h"
#include "crypto/der/der.h"
#include "crypto/hash.h"
#include "integration/https_fixtures.h"
#include "keyring/zolhsm/systemproxy.h"
#include "signing/timestamp/timestamp.h"
#include "support/support.h"
#include "trace/trace.h"

namespace tolvane {
namespace {

using ::testing::HasSubstr;
using testing::KeyCert;
using testing::LocalServer;
using testing::MakeCert;
namespace ts = signing::timestamp;

using TSReqPtr = std::unique_ptr<TS_REQ, crypto::Deleter<TS_REQ_free>>;
using TSRespPtr = std::unique_ptr<TS_RESP, crypto::Deleter<TS_RESP_free>>;

// What the authority does to a request before it answers it.
enum class Mode { Good, WrongImprint, WrongNonce, GrantedWithMods, Reject, NoToken, ServerError };

class FakeTSA {
 public:
  explicit FakeTSA(const std::string& dir) : dir_(dir) {
    ca_ = MakeCert({.cn = "Test TSA Root", .ca = true});
    tsa_ = MakeCert({.cn = "Test TSA", .eku = "critical,timeStamping"}, &ca_);
    (void)base::WriteFile(CAFile(), testing::CertPEM(ca_.cert.get()), 0600);
    srv_->Post(R"(/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      contentType_ = req.get_header_value("Content-Type");
      accept_ = req.get_header_value("Accept");
      Mode m = modeOf(req.matches[1]);
      if (m == Mode::ServerError) {
        res.status = 500;
        return;
      }
      res.set_content(reply(m, base::ToBytes(req.body)), "application/timestamp-reply");
    });
    srv_.Start();
  }

  std::string URL(const std::string& mode) const { return "http://127.0.0.1:" + std::to_string(srv_.port()) + "/" + mode; }
  std::string CAFile() const { return dir_ + "/tsa-ca.pem"; }
  const std::string& contentType() const { return contentType_; }
  const std::string& accept() const { return accept_; }

  // A token over `digest` with `md`, made from a request the test builds itself.
  base::Bytes TokenFor(const EVP_MD* md, base::ByteSpan digest) {
    TSReqPtr req(TS_REQ_new());
    TS_REQ_set_version(req.get(), 1);
    std::unique_ptr<TS_MSG_IMPRINT, crypto::Deleter<TS_MSG_IMPRINT_free>> mi(TS_MSG_IMPRINT_new());
    std::unique_ptr<X509_ALGOR, crypto::Deleter<X509_ALGOR_free>> alg(X509_ALGOR_new());
    X509_ALGOR_set0(alg.get(), OBJ_nid2obj(EVP_MD_type(md)), V_ASN1_NULL, nullptr);
    TS_MSG_IMPRINT_set_algo(mi.get(), alg.get());
    TS_MSG_IMPRINT_set_msg(mi.get(), const_cast<unsigned char*>(digest.data()), static_cast<int>(digest.size()));
    TS_REQ_set_msg_imprint(req.get(), mi.get());
    TS_REQ_set_cert_req(req.get(), 1);
    unsigned char* der = nullptr;
    int n = i2d_TS_REQ(req.get(), &der);
    base::Bytes reqDER(der, der + n);
    OPENSSL_free(der);
    return tokenOf(respond(reqDER));
  }

 private:
  static Mode modeOf(const std::string& s) {
    if (s == "imprint") return Mode::WrongImprint;
    if (s == "nonce") return Mode::WrongNonce;
    if (s == "mods") return Mode::GrantedWithMods;
    if (s == "reject") return Mode::Reject;
    if (s == "notoken") return Mode::NoToken;
    if (s == "error") return Mode::ServerError;
    return Mode::Good;
  }

  TSRespPtr respond(const base::Bytes& reqDER) {
    std::unique_ptr<TS_RESP_CTX, crypto::Deleter<TS_RESP_CTX_free>> ctx(TS_RESP_CTX_new());
    TS_RESP_CTX_set_signer_cert(ctx.get(), tsa_.cert.get());
    TS_RESP_CTX_set_signer_key(ctx.get(), tsa_.key.get());
    TS_RESP_CTX_set_signer_digest(ctx.get(), EVP_sha256());
    std::unique_ptr<ASN1_OBJECT, crypto::Deleter<ASN1_OBJECT_free>> policy(OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1));
    TS_RESP_CTX_set_def_policy(ctx.get(), policy.get());
    for (const EVP_MD* md : {EVP_sha1(), EVP_sha224(), EVP_sha256(), EVP_sha384(), EVP_sha512()}) {
      TS_RESP_CTX_add_md(ctx.get(), md);
    }
    TS_RESP_CTX_set_accuracy(ctx.get(), 1, 0, 0);
    crypto::BIOPtr in(BIO_new_mem_buf(reqDER.data(), static_cast<int>(reqDER.size())));
    return TSRespPtr(TS_RESP_create_response(ctx.get(), in.get()));
  }

  static base::Bytes tokenOf(const TSRespPtr& resp) {
    unsigned char* der = nullptr;
    int n = i2d_PKCS7(TS_RESP_get_token(resp.get()), &der);
    base::Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
  }

  std::string reply(Mode m, base::Bytes reqDER) {
    namespace der = crypto::der;
    if (m == Mode::Reject || m == Mode::NoToken) {
      der::Builder b;
      b.Sequence([&](der::Builder& s) { s.Sequence([&](der::Builder& st) { st.Integer(m == Mode::Reject ? 2 : 0); }); });
      return base::ToString(*std::move(b).Finish());
    }
    if (m == Mode::WrongImprint || m == Mode::WrongNonce) {
      const unsigned char* p = reqDER.data();
      TSReqPtr req(d2i_TS_REQ(nullptr, &p, static_cast<long>(reqDER.size())));
      if (m == Mode::WrongImprint) {
        ASN1_OCTET_STRING* d = TS_MSG_IMPRINT_get_msg(TS_REQ_get_msg_imprint(req.get()));
        base::Bytes changed(ASN1_STRING_get0_data(d), ASN1_STRING_get0_data(d) + ASN1_STRING_length(d));
        changed[0] ^= 0x01;
        ASN1_OCTET_STRING_set(d, changed.data(), static_cast<int>(changed.size()));
      } else {
        std::unique_ptr<ASN1_INTEGER, crypto::Deleter<ASN1_INTEGER_free>> n(ASN1_INTEGER_new());
        ASN1_INTEGER_set(n.get(), 12345);
        TS_REQ_set_nonce(req.get(), n.get());
      }
      unsigned char* out = nullptr;
      int len = i2d_TS_REQ(req.get(), &out);
      reqDER.assign(out, out + len);
      OPENSSL_free(out);
    }
    TSRespPtr resp = respond(reqDER);
    if (m == Mode::GrantedWithMods) {
      base::Bytes token = tokenOf(resp);
      der::Builder b;
      b.Sequence([&](der::Builder& s) {
        s.Sequence([&](der::Builder& st) { st.Integer(1); });
        s.Raw(token);
      });
      return base::ToString(*std::move(b).Finish());
    }
    unsigned char* raw = nullptr;
    int n = i2d_TS_RESP(resp.get(), &raw);
    std::string out(reinterpret_cast<char*>(raw), static_cast<size_t>(n));
    OPENSSL_free(raw);
    return out;
  }

  std::string dir_;
  KeyCert ca_, tsa_;
  LocalServer srv_;
  std::string contentType_, accept_;
};

class TimestampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string home = tmp.File("home");
    ASSERT_TRUE(base::MkdirAll(home, 0700));
    env.Set("TOLVANE_HOME", home);
    env.Set("TOLVANE_REGISTRY_HKCU", tmp.File("hkcu.json"));
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) env.Set(v, std::nullopt);
    keyring::zolhsm::resetEnvProxyForTesting();
  }

  std::string Hex(crypto::Hash h, base::ByteSpan data) { return base::HexEncode(*crypto::Digest(h, data)); }

  testing::TempDir tmp;
  testing::ScopedEnv env;
  FakeTSA tsa{tmp.path()};
  const base::Bytes signature = base::ToBytes("a signature value to be stamped");
};

TEST_F(TimestampTest, TokensAreAcceptedByOpenSSL) {
  std::string openssl = testing::RequireProgram("openssl", "openssl");
  for (crypto::Hash h : {crypto::Hash::SHA256, crypto::Hash::None, crypto::Hash::SHA384, crypto::Hash::SHA512}) {
    auto stamp = ts::Request(base::Context::Background(), tsa.URL("good"), h, signature);
    ASSERT_TRUE(stamp.has_value()) << stamp.error().Message();
    EXPECT_EQ(tsa.contentType(), "application/timestamp-query");
    EXPECT_EQ(tsa.accept(), "application/timestamp-reply");
    EXPECT_LT(std::chrono::abs(stamp->GenTime - base::Now()), std::chrono::minutes(1));

    std::string path = tmp.File("token.der");
    ASSERT_TRUE(base::WriteFile(path, stamp->Token));
    crypto::Hash used = h == crypto::Hash::None ? crypto::Hash::SHA256 : h;
    auto r = testing::Run({openssl, "ts", "-verify", "-token_in", "-in", path, "-digest", Hex(used, signature), "-CAfile",
                           tsa.CAFile()});
    EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
    EXPECT_THAT(r.Stdout, HasSubstr("Verification: OK"));

    // And our own check over the signature agrees.
    auto when = ts::VerifyToken(stamp->Token, signature);
    ASSERT_TRUE(when.has_value()) << when.error().Message();
    EXPECT_EQ(*when, stamp->GenTime);
  }
}

TEST_F(TimestampTest, RepliesThatDoNotAnswerTheRequestAreRefused) {
  struct Case {
    std::string mode, want;
  };
  for (const Case& c : std::vector<Case>{
           {"imprint", "timestamp: message imprint does not match signature"},
           {"nonce", "timestamp: nonce does not match request"},
           {"reject", "timestamp: TSA rejected the request (PKIStatus 2)"},
           {"notoken", "timestamp: TSA returned no token"},
           {"error", "timestamp: TSA returned status 500"},
       }) {
    auto stamp = ts::Request(base::Context::Background(), tsa.URL(c.mode), crypto::Hash::SHA256, signature);
    ASSERT_FALSE(stamp.has_value()) << c.mode;
    EXPECT_EQ(stamp.error().Message(), c.want) << c.mode;
  }
  // Status 1 (granted with modifications) is a grant.
  auto mods = ts::Request(base::Context::Background(), tsa.URL("mods"), crypto::Hash::SHA256, signature);
  EXPECT_TRUE(mods.has_value()) << mods.error().Message();
}

TEST_F(TimestampTest, EveryRequestIsTraced) {
  ASSERT_TRUE(ts::Request(base::Context::Background(), tsa.URL("good"), crypto::Hash::SHA256, signature));
  ASSERT_FALSE(ts::Request(base::Context::Background(), tsa.URL("error"), crypto::Hash::SHA256, signature));
  auto entries = trace::Read(0, {"sign"});
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].Op, "timestamp:request");
  EXPECT_EQ((*entries)[0].Args["url"], tsa.URL("good"));
  EXPECT_GT((*entries)[0].Result["tokenLen"].get<int>(), 0);
  EXPECT_EQ((*entries)[0].Error, "");
  EXPECT_EQ((*entries)[1].Result["tokenLen"], 0);
  EXPECT_EQ((*entries)[1].Error, "timestamp: TSA returned status 500");
  // The HTTP exchange has its own entry.
  auto http = trace::Read(0, {"http"});
  ASSERT_TRUE(http.has_value());
  EXPECT_FALSE(http->empty());
}

TEST_F(TimestampTest, UnsupportedHashIsRefusedBeforeAskingAndNotTraced) {
  auto stamp = ts::Request(base::Context::Background(), tsa.URL("good"), crypto::Hash::SHA224, signature);
  ASSERT_FALSE(stamp.has_value());
  EXPECT_EQ(stamp.error().Message(), "timestamp: unsupported imprint hash SHA-224");
  auto entries = trace::Read(0, {"sign"});
  EXPECT_TRUE(!entries || entries->empty());
}

TEST_F(TimestampTest, VerifyTokenChecksImprintAndSignature) {
  base::Bytes d384 = *crypto::Digest(crypto::Hash::SHA384, signature);
  base::Bytes t384 = tsa.TokenFor(EVP_sha384(), d384);
  EXPECT_TRUE(ts::VerifyToken(t384, signature).has_value());

  auto other = ts::VerifyToken(t384, base::ToBytes("another signature"));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Message(), "timestamp: message imprint does not match signature");

  base::Bytes t224 = tsa.TokenFor(EVP_sha224(), *crypto::Digest(crypto::Hash::SHA224, signature));
  auto r224 = ts::VerifyToken(t224, signature);
  ASSERT_FALSE(r224.has_value());
  EXPECT_EQ(r224.error().Message(), "timestamp: unsupported imprint hash OID 2.16.840.1.101.3.4.2.4");

  // A token whose signed content was changed.
  base::Bytes bad = t384;
  auto pos = std::search(bad.begin(), bad.end(), d384.begin(), d384.end());
  ASSERT_NE(pos, bad.end());
  *pos ^= 0x01;
  auto rbad = ts::VerifyToken(bad, signature);
  ASSERT_FALSE(rbad.has_value());
  EXPECT_THAT(rbad.error().Message(), HasSubstr("timestamp: token signature: "));
}

TEST_F(TimestampTest, UntrustedTLSAuthorityIsRefusedWithoutAQuestion) {
  KeyCert leaf = MakeCert({.cn = "tls tsa", .sans = {"IP:127.0.0.1"}, .eku = "serverAuth"});
  LocalServer srv(tmp.path(), {leaf.cert.get()}, leaf.key.get());
  srv->Post("/", [](const httplib::Request&, httplib::Response& r) { r.set_content("x", "text/plain"); });
  srv.Start();
  auto stamp = ts::Request(base::Context::Background(), "https://127.0.0.1:" + std::to_string(srv.port()) + "/",
                           crypto::Hash::SHA256, signature);
  ASSERT_FALSE(stamp.has_value());
  EXPECT_THAT(stamp.error().Message(), HasSubstr("timestamp: TSA request: "));
  EXPECT_THAT(stamp.error().Message(), HasSubstr("self-signed certificate"));
}

}  // namespace
}  // namespace tolvane
