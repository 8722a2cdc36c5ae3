/*
 * Answers time-stamp requests over local HTTP, with good replies or with faults chosen by the URL
 * path. The POST handler records the request's headers, counts it, maps the path segment to a Mode
 * and lets State::reply build the body, which goes through State::respond whenever a signed token
 * is needed. TokenFor calls respond directly, so it bypasses HTTP and leaves the count alone. The
 * handler and the accessors share State: a mutex guards the header strings and the counter is
 * atomic.
 */
#include "support/tsa.h"

#include <atomic>
#include <mutex>

#include <openssl/ts.h>

#include "config/config.h"
#include "crypto/der/der.h"
#include "internal/http/httputil.h"
#include "signing/timestamp/timestamp.h"
#include "support/localserver.h"
#include "support/pki.h"

namespace tolvane::testing {

namespace {

namespace der = crypto::der;

// Signers time-stamp through the default client, which the program sets at
// start-up; a test that runs an authority sets the same one.
const bool timestampClientSet = [] {
  signing::timestamp::SetDefaultClient(
      [] { return keyring::zolhsm::NewHTTPClient(config::DefaultStore(), nullptr); });
  // The bool exists to give the call above an initialiser to run in, so the client is set during
  // static initialisation.
  return true;
}();

using TSReqPtr = std::unique_ptr<TS_REQ, crypto::Deleter<TS_REQ_free>>;
using TSRespPtr = std::unique_ptr<TS_RESP, crypto::Deleter<TS_RESP_free>>;
using TSRespCtxPtr = std::unique_ptr<TS_RESP_CTX, crypto::Deleter<TS_RESP_CTX_free>>;
using TSMsgImprintPtr = std::unique_ptr<TS_MSG_IMPRINT, crypto::Deleter<TS_MSG_IMPRINT_free>>;
using AlgorPtr = std::unique_ptr<X509_ALGOR, crypto::Deleter<X509_ALGOR_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, crypto::Deleter<ASN1_OBJECT_free>>;
using IntegerPtr = std::unique_ptr<ASN1_INTEGER, crypto::Deleter<ASN1_INTEGER_free>>;

enum class Mode { Good, WrongImprint, WrongNonce, GrantedWithMods, Reject, NoToken, ServerError };

Mode modeOf(const std::string& s) {
  if (s == "imprint") return Mode::WrongImprint;
  if (s == "nonce") return Mode::WrongNonce;
  if (s == "mods") return Mode::GrantedWithMods;
  if (s == "reject") return Mode::Reject;
  if (s == "notoken") return Mode::NoToken;
  if (s == "error") return Mode::ServerError;
  return Mode::Good;
}

base::Bytes tokenOf(const TSRespPtr& resp) { return crypto::EncodeDER(i2d_PKCS7, TS_RESP_get_token(resp.get())); }

// PKIStatusInfo alone, or followed by `token`.
std::string statusReply(int status, base::ByteSpan token = {}) {
  // The outer sequence is the TimeStampResp and the inner one its PKIStatusInfo; statusReply(2)
  // gives the bytes 30 05 30 03 02 01 02.
  der::Builder b;
  b.Sequence([&](der::Builder& s) {
    s.Sequence([&](der::Builder& st) { st.Integer(status); });
    if (!token.empty()) s.Raw(token);
  });
  return base::ToString(*std::move(b).Finish());
}

}  // namespace

struct TimestampAuthority::State {
  std::string dir;
  KeyCert ca, tsa;
  LocalServer srv;
  std::atomic<int> requests{0};
  mutable std::mutex mu;
  std::string contentType, accept;

  // Builds a new context for each call, so concurrent requests share no OpenSSL response state.
  // The signature uses SHA-256 whatever digest the request's imprint names.
  TSRespPtr respond(const base::Bytes& reqDER) {
    TSRespCtxPtr ctx(TS_RESP_CTX_new());
    TS_RESP_CTX_set_signer_cert(ctx.get(), tsa.cert.get());
    TS_RESP_CTX_set_signer_key(ctx.get(), tsa.key.get());
    TS_RESP_CTX_set_signer_digest(ctx.get(), EVP_sha256());
    ObjectPtr policy(OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1));
    TS_RESP_CTX_set_def_policy(ctx.get(), policy.get());
    // A request whose imprint uses a digest outside this list is refused by OpenSSL and gets no
    // token.
    for (const EVP_MD* md : {EVP_sha1(), EVP_sha224(), EVP_sha256(), EVP_sha384(), EVP_sha512()}) {
      TS_RESP_CTX_add_md(ctx.get(), md);
    }
    TS_RESP_CTX_set_accuracy(ctx.get(), 1, 0, 0);
    crypto::BIOPtr in(BIO_new_mem_buf(reqDER.data(), static_cast<int>(reqDER.size())));
    return TSRespPtr(TS_RESP_create_response(ctx.get(), in.get()));
  }

  std::string reply(Mode m, base::Bytes reqDER) {
    if (m == Mode::Reject) return statusReply(2);
    if (m == Mode::NoToken) return statusReply(0);
    if (m == Mode::WrongImprint || m == Mode::WrongNonce) {
      // d2i_TS_REQ advances the pointer it is given, hence the separate p.
      const unsigned char* p = reqDER.data();
      TSReqPtr req(d2i_TS_REQ(nullptr, &p, static_cast<long>(reqDER.size())));
      if (!req) return "";
      if (m == Mode::WrongImprint) {
        ASN1_OCTET_STRING* d = TS_MSG_IMPRINT_get_msg(TS_REQ_get_msg_imprint(req.get()));
        base::Bytes changed(ASN1_STRING_get0_data(d), ASN1_STRING_get0_data(d) + ASN1_STRING_length(d));
        // Flipping one bit (0xAB becomes 0xAA) keeps the length right for the algorithm, so
        // OpenSSL still signs a valid token, but over another digest than the client sent.
        if (!changed.empty()) changed[0] ^= 0x01;
        ASN1_OCTET_STRING_set(d, changed.data(), static_cast<int>(changed.size()));
      } else {
        IntegerPtr n(ASN1_INTEGER_new());
        ASN1_INTEGER_set(n.get(), 12345);
        // The setter stores a copy, so n keeps its own integer. A request that had no nonce gains
        // one here.
        TS_REQ_set_nonce(req.get(), n.get());
      }
      reqDER = crypto::EncodeDER(i2d_TS_REQ, req.get());
    }
    TSRespPtr resp = respond(reqDER);
    // The status lies outside the signed token, so a normally made token can be wrapped again
    // under status 1.
    if (m == Mode::GrantedWithMods) return statusReply(1, tokenOf(resp));
    return base::ToString(crypto::EncodeDER(i2d_TS_RESP, resp.get()));
  }
};

TimestampAuthority::TimestampAuthority(const std::string& dir) : s_(std::make_unique<State>()) {
  s_->dir = dir;
  s_->ca = IssueCert({.cn = "Test TSA Root", .notAfterSecs = 86400 * 30, .ca = true});
  // OpenSSL accepts a time-stamp signer only if timeStamping is its sole extended key usage and is
  // marked critical.
  s_->tsa = IssueCert({.cn = "Test TSA", .notAfterSecs = 86400 * 30, .eku = "critical,timeStamping"}, &s_->ca);
  (void)base::WriteFile(CAFile(), CertPEM(s_->ca.cert.get()), 0600);
  // The handler keeps this raw pointer, which stays valid because State lives on the heap until s_
  // is destroyed.
  State* s = s_.get();
  s->srv->Post(R"(/(\w+))", [s](const httplib::Request& req, httplib::Response& res) {
    {
      // The lock covers just the two strings, so signing a reply does not hold up the accessors.
      std::lock_guard lk(s->mu);
      s->contentType = req.get_header_value("Content-Type");
      s->accept = req.get_header_value("Accept");
    }
    // Counted before the mode is looked at, so refused and HTTP 500 requests count too.
    ++s->requests;
    Mode m = modeOf(req.matches[1]);
    if (m == Mode::ServerError) {
      res.status = 500;
      return;
    }
    res.set_content(s->reply(m, base::ToBytes(req.body)), "application/timestamp-reply");
  });
  // Serving starts last, once the certificates and the route are in place.
  s_->srv.Start();
}

// Stops the server while State still exists, since the handler uses it.
TimestampAuthority::~TimestampAuthority() { s_->srv.Stop(); }

std::string TimestampAuthority::URL(std::string_view mode) const {
  return "http://127.0.0.1:" + std::to_string(s_->srv.port()) + "/" + std::string(mode);
}

std::string TimestampAuthority::CAFile() const { return s_->dir + "/tsa-ca.pem"; }

int TimestampAuthority::Requests() const { return s_->requests; }

std::string TimestampAuthority::ContentType() const {
  std::lock_guard lk(s_->mu);
  return s_->contentType;
}

std::string TimestampAuthority::Accept() const {
  std::lock_guard lk(s_->mu);
  return s_->accept;
}

// The digest must have md's length, such as 32 bytes for SHA-256, and md must be one that respond
// accepts; otherwise the response carries no token. The request has no nonce.
base::Bytes TimestampAuthority::TokenFor(const EVP_MD* md, base::ByteSpan digest) {
  TSReqPtr req(TS_REQ_new());
  TS_REQ_set_version(req.get(), 1);
  TSMsgImprintPtr mi(TS_MSG_IMPRINT_new());
  AlgorPtr alg(X509_ALGOR_new());
  X509_ALGOR_set0(alg.get(), OBJ_nid2obj(EVP_MD_type(md)), V_ASN1_NULL, nullptr);
  TS_MSG_IMPRINT_set_algo(mi.get(), alg.get());
  // OpenSSL copies the bytes, so the const_cast does not lead to a write into the caller's digest.
  TS_MSG_IMPRINT_set_msg(mi.get(), const_cast<unsigned char*>(digest.data()), static_cast<int>(digest.size()));
  TS_REQ_set_msg_imprint(req.get(), mi.get());
  // Asks for the signer's certificate to be embedded in the token.
  TS_REQ_set_cert_req(req.get(), 1);
  return tokenOf(s_->respond(crypto::EncodeDER(i2d_TS_REQ, req.get())));
}

}  // namespace tolvane::testing
