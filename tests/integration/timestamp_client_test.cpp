// The time-stamp client against a local authority whose replies are real
// RFC 3161 tokens made by OpenSSL's TS API; `openssl ts -verify` judges them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/file.h"
#include "crypto/hash.h"
#include "integration/https_fixtures.h"
#include "signing/timestamp/timestamp.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/tsa.h"
#include "trace/trace.h"

using tolvane::testing::IsOk;

namespace tolvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::IssueCert;
using testing::KeyCert;
using testing::LocalServer;
namespace ts = signing::timestamp;

class TimestampTest : public ::testing::Test {
 protected:
  // Runs after the members are constructed, so the authority already exists when the client's
  // environment is set up.
  void SetUp() override {
    testing::IsolateHTTPClient(tmp, env);
  }

  // Dereferences the digest without a check, so pass only hashes that crypto::Digest supports;
  // None has to be mapped to a real hash first.
  std::string Hex(crypto::Hash h, base::ByteSpan data) { return base::HexEncode(*crypto::Digest(h, data)); }

  // Declaration order matters: tsa is built from tmp.path(), so tmp must be constructed before it
  // and destroyed after it.
  testing::TempDir tmp;
  testing::ScopedEnv env;
  testing::TimestampAuthority tsa{tmp.path()};
  const base::Bytes signature = base::ToBytes("a signature value to be stamped");
};

TEST_F(TimestampTest, TokensAreAcceptedByOpenSSL) {
  std::string openssl = testing::RequireProgram("openssl", "openssl");
  // None asks for the client's default. The openssl call below shows that this is SHA-256, since
  // the digest it is given is computed with that hash.
  for (crypto::Hash h : {crypto::Hash::SHA256, crypto::Hash::None, crypto::Hash::SHA384, crypto::Hash::SHA512}) {
    auto stamp = ts::Request(base::Context::Background(), tsa.URL("good"), h, signature);
    ASSERT_THAT(stamp, IsOk());
    EXPECT_EQ(tsa.ContentType(), "application/timestamp-query");
    EXPECT_EQ(tsa.Accept(), "application/timestamp-reply");
    // The absolute difference lets the token's time fall on either side of the local clock, within
    // a minute.
    EXPECT_LT(std::chrono::abs(stamp->GenTime - base::Now()), std::chrono::minutes(1));

    std::string path = tmp.File("token.der");
    ASSERT_TRUE(base::WriteFile(path, stamp->Token));
    crypto::Hash used = h == crypto::Hash::None ? crypto::Hash::SHA256 : h;
    // -token_in tells openssl that the file holds the bare token, not the whole reply around it.
    // The digest is computed here, independently of the client, so a client that hashed the wrong
    // bytes would fail.
    auto r = testing::Run({openssl, "ts", "-verify", "-token_in", "-in", path, "-digest", Hex(used, signature), "-CAfile",
                           tsa.CAFile()});
    EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
    EXPECT_THAT(r.Stdout, HasSubstr("Verification: OK"));

    // And our own check over the signature agrees.
    auto when = ts::VerifyToken(stamp->Token, signature);
    ASSERT_THAT(when, IsOk());
    EXPECT_EQ(*when, stamp->GenTime);
  }
}

// Each mode selects one kind of faulty reply through the URL. The messages are compared whole, so
// a reply refused for some other reason doesn't pass.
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
  EXPECT_THAT(mods, IsOk());
}

TEST_F(TimestampTest, EveryRequestIsTraced) {
  ASSERT_TRUE(ts::Request(base::Context::Background(), tsa.URL("good"), crypto::Hash::SHA256, signature));
  ASSERT_FALSE(ts::Request(base::Context::Background(), tsa.URL("error"), crypto::Hash::SHA256, signature));
  auto entries = trace::Read(0, {"sign"});
  ASSERT_TRUE(entries.has_value());
  // The exact count needs a trace that was empty when the test began. The entries come back in the
  // order of the requests: the granted one first, the failed one second.
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].Op, "timestamp:request");
  EXPECT_EQ((*entries)[0].Args["url"], tsa.URL("good"));
  EXPECT_GT((*entries)[0].Result["tokenLen"].get<int>(), 0);
  EXPECT_EQ((*entries)[0].Error, "");
  // A failed request is still recorded, with a token length of 0 and the same message the caller
  // received.
  EXPECT_EQ((*entries)[1].Result["tokenLen"], 0);
  EXPECT_EQ((*entries)[1].Error, "timestamp: TSA returned status 500");
  // The HTTP exchange has its own entry.
  auto http = trace::Read(0, {"http"});
  ASSERT_TRUE(http.has_value());
  EXPECT_FALSE(http->empty());
}

TEST_F(TimestampTest, TracedURLCarriesNoCredentials) {
  std::string url = tsa.URL("good");
  std::string withSecrets = "http://user:SECRET-PW@" + url.substr(7) + "?apikey=SECRET-KEY#SECRET-FRAG";
  auto stamp = ts::Request(base::Context::Background(), withSecrets, crypto::Hash::SHA256, signature);
  // The request must succeed with the full URL, which shows that shortening the traced address
  // doesn't stop the request from being answered.
  ASSERT_THAT(stamp, IsOk());
  auto entries = trace::Read(0, {"sign"});
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Args["url"], url);
  // Searches the text of the whole trace file, so entries other than the "sign" one are covered
  // too.
  EXPECT_THAT(testing::ReadText(trace::FilePath()), Not(HasSubstr("SECRET-")));
}

TEST_F(TimestampTest, UnsupportedHashIsRefusedBeforeAskingAndNotTraced) {
  auto stamp = ts::Request(base::Context::Background(), tsa.URL("good"), crypto::Hash::SHA224, signature);
  ASSERT_FALSE(stamp.has_value());
  EXPECT_EQ(stamp.error().Message(), "timestamp: unsupported imprint hash SHA-224");
  auto entries = trace::Read(0, {"sign"});
  // A trace that can't be read and a trace without matching entries both count as nothing
  // recorded.
  EXPECT_TRUE(!entries || entries->empty());
}

TEST_F(TimestampTest, VerifyTokenChecksImprintAndSignature) {
  base::Bytes d384 = *crypto::Digest(crypto::Hash::SHA384, signature);
  // Made directly by the authority, without the client. VerifyToken is given no hash, so it has to
  // take SHA-384 from the token itself.
  base::Bytes t384 = tsa.TokenFor(EVP_sha384(), d384);
  EXPECT_TRUE(ts::VerifyToken(t384, signature).has_value());

  auto other = ts::VerifyToken(t384, base::ToBytes("another signature"));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Message(), "timestamp: message imprint does not match signature");

  // The imprint is correct for this signature, so the hash algorithm alone causes the refusal.
  base::Bytes t224 = tsa.TokenFor(EVP_sha224(), *crypto::Digest(crypto::Hash::SHA224, signature));
  auto r224 = ts::VerifyToken(t224, signature);
  ASSERT_FALSE(r224.has_value());
  EXPECT_EQ(r224.error().Message(), "timestamp: unsupported imprint hash OID 2.16.840.1.101.3.4.2.4");

  // A token whose signed content was changed.
  base::Bytes bad = t384;
  // Finds the digest inside the encoded token, so the flipped bit lands in the signed imprint.
  // That makes the imprint wrong as well, yet the expected message is about the token's signature,
  // so the signature must be checked before the imprint.
  auto pos = std::search(bad.begin(), bad.end(), d384.begin(), d384.end());
  ASSERT_NE(pos, bad.end());
  *pos ^= 0x01;
  auto rbad = ts::VerifyToken(bad, signature);
  ASSERT_FALSE(rbad.has_value());
  EXPECT_THAT(rbad.error().Message(), HasSubstr("timestamp: token signature: "));
}

TEST_F(TimestampTest, UntrustedTLSAuthorityIsRefusedWithoutAQuestion) {
  KeyCert leaf = IssueCert({.cn = "tls tsa", .sans = {"IP:127.0.0.1"}, .eku = "serverAuth"});
  LocalServer srv(tmp.path(), {leaf.cert.get()}, leaf.key.get());
  // Had the query reached the server, this reply would have led to a complaint about its content
  // instead of the certificate error expected below.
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
