/*
 * Obtains RFC 3161 time-stamp tokens over HTTP and checks them. Request hashes the signature
 * value, encodes the query with a fresh nonce, sends it through exchange and accepts the token
 * once its imprint and nonce match. VerifyToken serves tokens found later: it checks the token's
 * own signature and recomputes the imprint. Both rest on parseTSTInfo and on one table of hash
 * OIDs. The default-client slot is the shared state; it has no lock and must be filled before
 * requests run.
 */
#include "signing/timestamp/timestamp.h"

#include <array>
#include <optional>

#include "base/format.h"
#include "crypto/ossl.h"
#include "signing/errors/errors.h"
#include "signing/timestamp/internal.h"
#include "trace/trace.h"

namespace tolvane::signing::timestamp {

namespace der = crypto::der;

namespace {

// The slot is created on first use, so it can be filled at any point of start-up. Until then it
// holds an empty function, which exchange tests for.
std::function<HTTPClientPtr()>& defaultClient() {
  static std::function<HTTPClientPtr()> make;
  return make;
}

// 1 MiB, passed to the HTTP client as its limit on the response body.
constexpr size_t kMaxReply = 1 << 20;

struct HashOID {
  crypto::Hash hash;
  der::OID oid;
};
// Read in both directions: Request goes from hash to OID, VerifyToken from OID to hash. A new hash
// needs a row here and a larger array size.
constexpr std::array<HashOID, 4> hashOIDs{{
    {crypto::Hash::SHA1, der::oid::SHA1},
    {crypto::Hash::SHA256, der::oid::SHA256},
    {crypto::Hash::SHA384, der::oid::SHA384},
    {crypto::Hash::SHA512, der::oid::SHA512},
}};

std::optional<der::OID> oidForHash(crypto::Hash h) {
  for (const auto& e : hashOIDs) {
    if (e.hash == h) return e.oid;
  }
  return std::nullopt;
}

std::optional<crypto::Hash> hashForOID(const der::OID& oid) {
  for (const auto& e : hashOIDs) {
    if (e.oid == oid) return e.hash;
  }
  return std::nullopt;
}

// `token` points into the bytes given to parseReply, so it must not outlive the response body.
struct Reply {
  int64_t status = 0;
  std::optional<base::ByteSpan> token;
};

base::Result<Reply> parseReply(base::ByteSpan data) {
  der::Reader top(data);
  auto resp = top.ReadSequence();
  if (!resp) return base::Fail(resp.error());
  auto status = resp->ReadSequence();
  if (!status) return base::Fail(status.error());
  // Just the status number is read; any text or failure bits after it in the inner SEQUENCE are
  // passed over.
  auto code = status->ReadInt64();
  if (!code) return base::Fail(code.error());
  Reply r;
  r.status = *code;
  // A missing token is no error at this point. exchange looks at the status first, so a rejection
  // is reported with its PKIStatus and not as a missing token.
  if (!resp->empty()) {
    auto tok = resp->Read();
    if (!tok) return base::Fail(tok.error());
    r.token = tok->full;
  }
  return r;
}

// The token's TSTInfo, with the content-type check of both roads.
base::Result<TSTInfo> tokenInfo(base::ByteSpan token) {
  auto ec = cms::EContent(token);
  if (!ec) return base::Fail(ec.error());
  if (!(ec->ContentType == oidCTTSTInfo)) {
    return base::Errorf("timestamp: unexpected token content type %v", ec->ContentType.String());
  }
  auto info = parseTSTInfo(ec->Content);
  if (!info) return base::Errorf("timestamp: parse TSTInfo: %w", info.error());
  return info;
}

base::Result<Stamp> exchange(const base::Context& ctx, const std::string& url, const base::Bytes& reqDER,
                             HTTPClientPtr client) {
  if (auto st = keyring::zolhsm::CheckRequestURL(url); !st) return base::Fail(st.error());
  keyring::zolhsm::Request req;
  req.Method = "POST";
  req.URL = url;
  req.Header = {{"Content-Type", "application/timestamp-query"}, {"Accept", "application/timestamp-reply"}};
  req.Body = reqDER;
  req.MaxResponseBytes = kMaxReply;
  // A client passed by the caller wins. The slot is tested before the call because calling an
  // empty std::function throws, and the result is tested again below because the factory may
  // return null.
  if (!client && defaultClient()) client = defaultClient()();
  if (!client) return base::Errorf("timestamp: TSA request: no HTTPS client is set up in this program");
  auto resp = client->Do(ctx, req);
  if (!resp) return base::Errorf("timestamp: TSA request: %w", resp.error());
  // Carries ErrTSAStatus so that callers can tell a failing service from a malformed or refused
  // reply.
  if (resp->StatusCode != 200) {
    return base::Fail(
        base::Error(base::Sprintf("timestamp: TSA returned status %d", resp->StatusCode), {ErrTSAStatus}));
  }
  auto reply = parseReply(resp->Body);
  if (!reply) return base::Errorf("timestamp: parse TSA response: %w", reply.error());
  // 0 is granted and 1 is granted with modifications; with other values, such as 2 for rejection,
  // no token is to be expected.
  if (reply->status != 0 && reply->status != 1) {
    return base::Errorf("timestamp: TSA rejected the request (PKIStatus %d)", reply->status);
  }
  if (!reply->token) return base::Errorf("timestamp: TSA returned no token");
  auto gen = ParseToken(*reply->token);
  if (!gen) return base::Fail(gen.error());
  // Copies the token, since the span refers to `resp`, which ends with this function.
  return Stamp{base::Bytes(reply->token->begin(), reply->token->end()), *gen};
}

}  // namespace

// Reads the fields strictly in their ASN.1 order, so a value that is not kept, such as the version
// or the serial number, must still be read to reach the next one.
base::Result<TSTInfo> parseTSTInfo(base::ByteSpan data) {
  der::Reader top(data);
  auto r = top.ReadSequence();
  if (!r) return base::Fail(r.error());
  TSTInfo info;
  if (auto v = r->ReadInt64(); !v) return base::Fail(v.error());
  auto policy = r->ReadOID();
  if (!policy) return base::Fail(policy.error());
  info.Policy = *policy;
  auto mi = r->ReadSequence();
  if (!mi) return base::Fail(mi.error());
  auto alg = mi->ReadSequence();
  if (!alg) return base::Fail(alg.error());
  // Whatever follows the OID in the algorithm is ignored, so an imprint with or without NULL
  // parameters is accepted.
  auto hashOID = alg->ReadOID();
  if (!hashOID) return base::Fail(hashOID.error());
  info.ImprintHash = *hashOID;
  auto digest = mi->ReadOctetString();
  if (!digest) return base::Fail(digest.error());
  info.ImprintDigest.assign(digest->begin(), digest->end());
  if (auto serial = r->ReadIntegerBytes(); !serial) return base::Fail(serial.error());
  auto gen = r->ReadTime();
  if (!gen) return base::Fail(gen.error());
  info.GenTime = *gen;
  if (auto acc = r->ReadOptional(der::kSequence); !acc) return base::Fail(acc.error());
  if (auto ord = r->ReadOptional(der::kBoolean); !ord) return base::Fail(ord.error());
  // An absent nonce leaves `Nonce` empty, which Request then reports as a mismatch. Fields after
  // the nonce are not read.
  if (r->Peek(der::kInteger)) {
    auto nonce = r->ReadIntegerBytes();
    if (!nonce) return base::Fail(nonce.error());
    info.Nonce.assign(nonce->begin(), nonce->end());
  }
  return info;
}

base::Result<base::Bytes> marshalRequest(const der::OID& hashOID, base::ByteSpan digest, base::ByteSpan nonce) {
  der::Builder b;
  b.Sequence([&](der::Builder& s) {
    s.Integer(1);
    s.Sequence([&](der::Builder& mi) {
      mi.Sequence([&](der::Builder& alg) { alg.OIDValue(hashOID).Null(); });
      mi.OctetString(digest);
    });
    s.UnsignedInteger(nonce);
    // certReq: asks the authority to put its certificate into the token, which VerifyToken needs
    // to check the signature.
    s.Boolean(true);
  });
  return std::move(b).Finish();
}

base::Result<Stamp> Request(const base::Context& ctx, std::string_view url, crypto::Hash hash, base::ByteSpan signature,
                            HTTPClientPtr client) {
  base::Time start = base::Now();
  if (hash == crypto::Hash::None) hash = crypto::Hash::SHA256;
  auto oid = oidForHash(hash);
  if (!oid) {
    return base::ErrorfIs(signing::ErrUnsupportedInput, "timestamp: unsupported imprint hash %v",
                          crypto::ToString(hash));
  }
  // Sixteen random bytes, read as an unsigned number. The INTEGER form can differ in length: a
  // first byte of A5 gains a leading 00 and makes 17 octets, while a first byte of 00 may be
  // dropped. The reply is therefore compared with that form and not with these bytes.
  base::Bytes nonceMag(16);
  if (auto st = crypto::RandomBytes(nonceMag); !st) return base::Fail(st.error());
  auto digest = crypto::Digest(hash, signature);
  if (!digest) return base::Errorf("timestamp: marshal request: %w", digest.error());
  auto reqDER = marshalRequest(*oid, *digest, nonceMag);
  if (!reqDER) return base::Errorf("timestamp: marshal request: %w", reqDER.error());
  // The nonce as its minimal INTEGER content, the form the reply must echo.
  base::Bytes sentNonce = der::UnsignedIntegerContent(nonceMag);

  std::string u(url);
  auto stamp = exchange(ctx, u, *reqDER, std::move(client));
  if (stamp) {
    // A token is only used when it answers this request: its imprint must be
    // the hash of this signature value and its nonce the one sent.
    auto info = tokenInfo(stamp->Token);
    // Failed checks replace `stamp` with an error instead of returning, so the trace call below
    // records them too, with a token length of 0.
    if (!info) {
      stamp = base::Fail(info.error());
    } else if (!(info->ImprintHash == *oid) || info->ImprintDigest != *digest) {
      stamp = base::Errorf("timestamp: message imprint does not match signature");
    } else if (info->Nonce != sentNonce) {
      stamp = base::Errorf("timestamp: nonce does not match request");
    }
  }
  std::optional<base::Error> err;
  if (!stamp) err = stamp.error();
  // The URL may carry credentials of the authority; the trace shows it without them.
  trace::Log("sign", "timestamp:request", trace::Args("url", keyring::zolhsm::RedactURL(u)),
             trace::Args("tokenLen", stamp ? stamp->Token.size() : 0), base::Now() - start, err);
  return stamp;
}

// Replaces the factory as a whole; exchange calls it anew for each request that brings no client.
void SetDefaultClient(std::function<HTTPClientPtr()> make) { defaultClient() = std::move(make); }

// The returned function may run long after this call, so it keeps its own copy of the URL and a
// share in the client. With a null client, the default slot is consulted when the function runs,
// not here.
cms::Timestamper Timestamper(const base::Context& ctx, std::string_view url, crypto::Hash hash, HTTPClientPtr client) {
  return [ctx, u = std::string(url), hash, client](base::ByteSpan signature) -> base::Result<base::Bytes> {
    auto s = Request(ctx, u, hash, signature, client);
    if (!s) return base::Fail(s.error());
    return std::move(s->Token);
  };
}

cms::Timestamper TimestamperForURL(const base::Context& ctx, std::string_view url, HTTPClientPtr client) {
  return Timestamper(ctx, url, crypto::Hash::SHA256, std::move(client));
}

base::Result<base::Time> ParseToken(base::ByteSpan tokenDER) {
  auto info = tokenInfo(tokenDER);
  if (!info) return base::Fail(info.error());
  return info->GenTime;
}

base::Result<base::Time> VerifyToken(base::ByteSpan tokenDER, base::ByteSpan signature) {
  // Does not go through tokenInfo, because the signature has to be checked over the raw eContent
  // before its fields are parsed and used.
  auto ec = cms::EContent(tokenDER);
  if (!ec) return base::Fail(ec.error());
  if (!(ec->ContentType == oidCTTSTInfo)) {
    return base::Errorf("timestamp: unexpected token content type %v", ec->ContentType.String());
  }
  // The token's own signature over its eContent, by the certificate it carries;
  // the authority's chain is not judged here.
  if (auto signer = cms::VerifyDetached(tokenDER, ec->Content); !signer) {
    return base::Errorf("timestamp: token signature: %w", signer.error());
  }
  auto info = parseTSTInfo(ec->Content);
  if (!info) return base::Errorf("timestamp: parse TSTInfo: %w", info.error());
  auto h = hashForOID(info->ImprintHash);
  if (!h) {
    return base::ErrorfIs(signing::ErrUnsupportedInput, "timestamp: unsupported imprint hash OID %v",
                          info->ImprintHash.String());
  }
  // The hash is the one named in the token, so the caller need not know it: a token requested with
  // SHA-384 is checked with SHA-384.
  auto digest = crypto::Digest(*h, signature);
  if (!digest || *digest != info->ImprintDigest) return base::Errorf("timestamp: message imprint does not match signature");
  return info->GenTime;
}

}  // namespace tolvane::signing::timestamp
