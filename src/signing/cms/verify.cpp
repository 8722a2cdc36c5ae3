// CMS readers: signature checks, certificates, time-stamp token, content.

#include <chrono>

#include <openssl/rsa.h>

#include "base/format.h"
#include "crypto/hash.h"
#include "crypto/x509.h"
#include "signing/cms/cms.h"
#include "signing/cms/internal.h"
#include "signing/signing.h"
#include "trace/trace.h"

namespace tolvane::signing::cms {

namespace der = crypto::der;
namespace xverify = keyring::xverify;

namespace {

// A signature that was checked and is not valid: its own text, and the
// invalid-signature value in its chain.
base::Error invalidSignature(std::string text) { return base::Error(std::move(text), {crypto::ErrInvalidSignature}); }

// A signature this reader does not check: not valid, but without the
// invalid-signature value, since nothing was found changed.
base::Error unsupported(std::string text) { return base::Error(std::move(text)); }

crypto::Hash hashOf(const der::OID& alg) {
  if (alg == der::oid::SHA384) return crypto::Hash::SHA384;
  if (alg == der::oid::SHA512) return crypto::Hash::SHA512;
  if (alg == der::oid::SHAKE256) return crypto::Hash::SHAKE256;
  return crypto::Hash::SHA256;
}

std::string digestName(const der::OID& alg) {
  if (alg == der::oid::SHA256) return "SHA-256";
  if (alg == der::oid::SHA384) return "SHA-384";
  if (alg == der::oid::SHA512) return "SHA-512";
  if (alg == der::oid::SHAKE256) return "SHAKE256";
  if (alg == der::oid::SHA1) return "SHA-1";
  return alg.String();
}

// EdDSA in CMS has one digest per curve (RFC 8419): SHA-512 for Ed25519,
// SHAKE256 for Ed448, and the signature is over the signed attributes. A signer
// naming another digest made a signature that peers refuse.
base::Status checkEdDSALabels(const SignerInfo& si, std::string_view curve, const der::OID& sigAlg,
                              const der::OID& digest) {
  if (si.digestAlg != digest) {
    return base::Fail(unsupported(base::Sprintf("cms verify: the %s signer names the digest %s; %s signatures use %s",
                                                curve, digestName(si.digestAlg), curve, digestName(digest))));
  }
  if (si.sigAlg != sigAlg) {
    return base::Fail(unsupported(
        base::Sprintf("cms verify: the %s signer names the signature algorithm %s", curve, si.sigAlg.String())));
  }
  return {};
}

// The signed attributes with their [0] tag replaced by the SET OF tag: the bytes
// that were signed.
base::Bytes signedBytes(base::ByteSpan attrs) {
  base::Bytes b(attrs.begin(), attrs.end());
  if (!b.empty()) b[0] = der::kSet;
  return b;
}

bool evpVerifyDigest(EVP_PKEY* key, crypto::Hash h, bool rsa, base::ByteSpan digest, base::ByteSpan sig) {
  crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) > 0;
  if (ok && rsa) {
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), crypto::HashMD(h)) > 0;
  }
  ok = ok && EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  crypto::ClearOpenSSLErrors();
  return ok;
}

bool evpVerifyMessage(EVP_PKEY* key, base::ByteSpan msg, base::ByteSpan sig) {
  crypto::MDCtxPtr ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) > 0 &&
            EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  crypto::ClearOpenSSLErrors();
  return ok;
}

base::Status checkSignerInfo(const SignerInfo& si, const crypto::PublicKey& pub) {
  if (!si.signedAttrs) return base::Fail("cms verify: no signed attributes");
  base::Bytes msg = signedBytes(*si.signedAttrs);
  crypto::Hash h = hashOf(si.digestAlg);
  auto digest = crypto::Digest(h, msg);
  if (!digest) return base::Errorf("cms verify: %w", digest.error());

  switch (pub.kind()) {
    case crypto::PublicKey::Kind::ECDSA:
      if (!evpVerifyDigest(pub.evp(), h, false, *digest, si.signature)) {
        return base::Fail(invalidSignature("cms verify: ECDSA signature invalid"));
      }
      return {};
    case crypto::PublicKey::Kind::RSA:
      if (si.sigAlg == der::oid::RSAPSS) {
        return base::Fail(unsupported("cms verify: RSASSA-PSS signatures are not supported"));
      }
      if (!evpVerifyDigest(pub.evp(), h, true, *digest, si.signature)) return base::Fail(invalidSignature("rsa: verification error"));
      return {};
    case crypto::PublicKey::Kind::Ed25519:
      if (auto st = checkEdDSALabels(si, "Ed25519", der::oid::Ed25519, der::oid::SHA512); !st) return st;
      if (evpVerifyMessage(pub.evp(), msg, si.signature)) return {};
      return base::Fail(invalidSignature("cms verify: Ed25519 signature invalid"));
    case crypto::PublicKey::Kind::ECExtra:
      return xverify::Verify(pub, keyring::CKM_ECDSA, h, *digest, si.signature);
    case crypto::PublicKey::Kind::Ed448:
      if (auto st = checkEdDSALabels(si, "Ed448", der::oid::Ed448, der::oid::SHAKE256); !st) return st;
      return xverify::Verify(pub, keyring::CKM_EDDSA, crypto::Hash::None, msg, si.signature);
    case crypto::PublicKey::Kind::SLHDSA:
      return xverify::Verify(pub, keyring::CKM_EDDSA, crypto::Hash::None, msg, si.signature);
    default:
      break;
  }
  if (auto st = xverify::Verify(pub, keyring::CKM_ML_DSA, crypto::Hash::None, msg, si.signature); !st) {
    std::string name = xverify::KeyTypeName(pub);
    return base::ErrorfIs(signing::ErrUnsupportedInput, "cms verify: unsupported key type %s",
                          name.empty() ? crypto::KeyTypeText(pub) : name);
  }
  return {};
}

// The first signer's message digest attribute.
base::Result<base::ByteSpan> messageDigest(const SignerInfo& si, base::Bytes& holder) {
  if (!si.signedAttrs) return base::Fail("cms verify: no signed attributes");
  holder = signedBytes(*si.signedAttrs);
  der::Reader top(holder);
  auto set = top.ReadSet();
  if (!set) return base::Errorf("cms verify: parse signed attrs: %w", set.error());
  while (!set->empty()) {
    auto attr = set->ReadSequence();
    if (!attr) return base::Errorf("cms verify: parse attribute: %w", attr.error());
    auto type = attr->ReadOID();
    if (!type) return base::Errorf("cms verify: parse attribute: %w", type.error());
    auto values = attr->ReadSet();
    if (!values) return base::Errorf("cms verify: parse attribute: %w", values.error());
    if (*type != der::oid::MessageDigest) continue;
    auto v = values->Read();
    if (!v) return base::Errorf("cms verify: parse messageDigest: %w", v.error());
    return v->content;
  }
  return base::Fail("cms verify: messageDigest attribute missing");
}

// A strictly parsed signature, or the same after one BER conversion. `holder`
// keeps converted bytes alive.
base::Result<ParsedSignedData> parseWithBER(base::ByteSpan cmsDER, base::Bytes& holder) {
  auto strict = [](base::ByteSpan in) -> base::Result<ParsedSignedData> {
    auto content = parseContentInfo(in);
    if (!content) return base::Errorf("cms verify: parse contentInfo: %w", content.error());
    auto sd = parseSignedData(*content);
    if (!sd) return base::Errorf("cms verify: parse signedData: %w", sd.error());
    return sd;
  };
  auto first = strict(cmsDER);
  if (first) return first;
  // BER (indefinite lengths, as streaming signers write) gets one conversion.
  auto converted = berToDER(cmsDER);
  if (!converted) return first;
  holder = std::move(*converted);
  auto second = strict(holder);
  if (!second) return first;
  return second;
}

base::Result<const SignerInfo*> firstSigner(const ParsedSignedData& sd) {
  if (sd.signers.empty()) return base::Fail("cms verify: no signer info");
  return &sd.signers.front();
}

base::Status checkDigest(const SignerInfo& si, const ContentDigester& digestOf) {
  // A wrong EdDSA label is said as such, before its digest is compared under it.
  if (si.sigAlg == der::oid::Ed25519) {
    if (auto st = checkEdDSALabels(si, "Ed25519", der::oid::Ed25519, der::oid::SHA512); !st) return st;
  } else if (si.sigAlg == der::oid::Ed448) {
    if (auto st = checkEdDSALabels(si, "Ed448", der::oid::Ed448, der::oid::SHAKE256); !st) return st;
  }
  base::Bytes holder;
  auto want = messageDigest(si, holder);
  if (!want) return base::Fail(want.error());
  auto got = digestOf(hashOf(si.digestAlg));
  if (!got) return base::Errorf("cms verify: %w", got.error());
  if (!std::equal(got->begin(), got->end(), want->begin(), want->end())) {
    return base::Fail(invalidSignature("cms verify: content does not match signed messageDigest"));
  }
  return {};
}

// Every element of a certificates field, in order, up to the first that does not
// form an element.
std::vector<base::ByteSpan> certCandidates(base::ByteSpan certs) {
  std::vector<base::ByteSpan> out;
  der::Reader r(certs);
  while (!r.empty()) {
    auto e = r.Read();
    if (!e) break;
    out.push_back(e->full);
  }
  return out;
}

// Positions in `data` where a plausible DER SEQUENCE lies wholly within it.
template <typename F>
void scanForCerts(base::ByteSpan data, F&& tryParse) {
  if (data.size() < 5) return;
  size_t i = 0;
  while (i + 5 <= data.size()) {
    if (data[i] != 0x30) {
      ++i;
      continue;
    }
    size_t hdr = 2, len = data[i + 1];
    if (len & 0x80) {
      size_t n = len & 0x7F;
      if (n == 0 || n > 4 || i + 2 + n > data.size()) {
        ++i;
        continue;
      }
      len = 0;
      for (size_t k = 0; k < n; ++k) len = (len << 8) | data[i + 2 + k];
      hdr += n;
    }
    if (len == 0 || len > data.size() - i - hdr) {
      ++i;
      continue;
    }
    size_t total = hdr + len;
    if (tryParse(data.subspan(i, total))) {
      i += total;
    } else {
      ++i;
    }
  }
}

}  // namespace

base::Status VerifySignature(base::ByteSpan cmsDER, const crypto::PublicKey& pub) {
  auto content = parseContentInfo(cmsDER);
  if (!content) return base::Errorf("cms verify: parse contentInfo: %w", content.error());
  auto sd = parseSignedData(*content);
  if (!sd) return base::Errorf("cms verify: parse signedData: %w", sd.error());
  auto si = firstSigner(*sd);
  if (!si) return base::Fail(si.error());
  return checkSignerInfo(**si, pub);
}

base::Result<crypto::X509Ptr> VerifyDetached(base::ByteSpan cmsDER, base::ByteSpan content) {
  return VerifyDetachedDigest(cmsDER, [content](crypto::Hash h) { return crypto::Digest(h, content); });
}

base::Result<crypto::X509Ptr> VerifyDetachedDigest(base::ByteSpan cmsDER, const ContentDigester& digestOf) {
  auto start = std::chrono::steady_clock::now();
  auto run = [&]() -> base::Result<crypto::X509Ptr> {
    base::Bytes holder;
    auto sd = parseWithBER(cmsDER, holder);
    if (!sd) return base::Fail(sd.error());
    auto si = firstSigner(*sd);
    if (!si) return base::Fail(si.error());
    if (auto st = checkDigest(**si, digestOf); !st) return base::Fail(st.error());
    base::ByteSpan source = holder.empty() ? cmsDER : base::ByteSpan(holder);
    std::vector<crypto::X509Ptr> certs = ParseSignerCerts(source);
    if (certs.empty()) return base::Fail(invalidSignature("cms verify: signer certificate not found in signature"));
    size_t pick = 0;
    for (size_t i = 0; i < certs.size(); ++i) {
      if (identifies(**si, crypto::CertDER(certs[i].get()))) {
        pick = i;
        break;
      }
    }
    auto pub = crypto::CertPublicKey(certs[pick].get());
    if (auto st = checkSignerInfo(**si, pub); !st) return base::Fail(st.error());
    return std::move(certs[pick]);
  };
  auto result = run();
  auto dur = std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start);
  std::optional<base::Error> err;
  base::Json res = nullptr;
  if (result) {
    res = trace::Args("signer", crypto::SubjectCommonName(result->get()));
  } else {
    err = result.error();
  }
  trace::Log("sign", "cms:verify", nullptr, res, dur, err);
  return result;
}

base::Result<xverify::Certificate> VerifyDetachedAny(base::ByteSpan cmsDER, base::ByteSpan content) {
  base::Bytes holder;
  auto sd = parseWithBER(cmsDER, holder);
  if (!sd) return base::Fail(sd.error());
  auto si = firstSigner(*sd);
  if (!si) return base::Fail(si.error());
  if (auto st = checkDigest(**si, [content](crypto::Hash h) { return crypto::Digest(h, content); }); !st) {
    return base::Fail(st.error());
  }

  base::ByteSpan source = holder.empty() ? cmsDER : base::ByteSpan(holder);
  std::vector<base::ByteSpan> candidates;
  if (sd->certs) candidates = certCandidates(*sd->certs);
  std::vector<xverify::Certificate> certs;
  if (candidates.empty()) {
    scanForCerts(source, [&](base::ByteSpan el) {
      auto c = xverify::ParseCertificate(el);
      if (!c) return false;
      certs.push_back(std::move(*c));
      return true;
    });
  } else {
    for (base::ByteSpan el : candidates) {
      if (auto c = xverify::ParseCertificate(el)) certs.push_back(std::move(*c));
    }
  }
  if (certs.empty()) {
    // A certificate whose key kind is not checked here (DSA) is no missing one.
    for (base::ByteSpan el : candidates) {
      auto c = crypto::ParseCertificate(el);
      crypto::ClearOpenSSLErrors();
      if (c) return base::Fail(unsupported("cms verify: unsupported key type " + crypto::CertKeyType(c->get())));
    }
    return base::Fail(invalidSignature("cms verify: signer certificate not found in signature"));
  }
  // Issuer and serial together name the signer: two throw-away certificates can
  // share a serial, so the serial alone may pick the wrong one.
  size_t pick = 0;
  bool exact = false;
  if ((*si)->keyID) {
    for (size_t i = 0; i < certs.size() && !exact; ++i) {
      if (identifies(**si, certs[i].Raw)) {
        pick = i;
        exact = true;
      }
    }
  }
  for (size_t i = 0; i < certs.size() && !exact; ++i) {
    if (!std::ranges::equal(certs[i].SerialNumber, (*si)->serial)) continue;
    if (std::ranges::equal(certs[i].RawIssuer, (*si)->issuer)) {
      pick = i;
      exact = true;
    } else if (pick == 0) {
      pick = i;
    }
  }
  if (auto st = checkSignerInfo(**si, certs[pick].PublicKey); !st) return base::Fail(st.error());
  return std::move(certs[pick]);
}

std::vector<crypto::X509Ptr> ParseSignerCerts(base::ByteSpan data) {
  std::vector<crypto::X509Ptr> out;
  if (auto content = parseContentInfo(data)) {
    if (auto sd = parseSignedData(*content); sd && sd->certs) {
      for (base::ByteSpan el : certCandidates(*sd->certs)) {
        if (auto c = crypto::ParseCertificate(el)) out.push_back(std::move(*c));
      }
    }
  }
  crypto::ClearOpenSSLErrors();
  if (!out.empty()) return out;
  scanForCerts(data, [&](base::ByteSpan el) {
    auto c = crypto::ParseCertificate(el);
    if (!c) return false;
    out.push_back(std::move(*c));
    return true;
  });
  crypto::ClearOpenSSLErrors();
  return out;
}

ExtractedTimestamp ExtractTimestamp(base::ByteSpan cmsDER) {
  ExtractedTimestamp out;
  auto fail = [&](std::string_view step, const base::Error& e) {
    out.Err = base::Errorf("cms timestamp: %s: %w", step, e);
    return out;
  };
  auto content = parseContentInfo(cmsDER);
  if (!content) return fail("parse contentInfo", content.error());
  auto sd = parseSignedData(*content);
  if (!sd) return fail("parse signedData", sd.error());
  if (sd->signers.empty() || !sd->signers.front().unsignedAttrs) return out;
  const SignerInfo& si = sd->signers.front();
  base::Bytes attrs = signedBytes(*si.unsignedAttrs);
  der::Reader top(attrs);
  auto set = top.ReadSet();
  if (!set) return fail("parse unsigned attributes", set.error());
  // Reading stops at the first attribute that does not parse.
  while (!set->empty()) {
    auto attr = set->ReadSequence();
    if (!attr) return fail("parse unsigned attribute", attr.error());
    auto type = attr->ReadOID();
    if (!type) return fail("parse unsigned attribute", type.error());
    auto values = attr->ReadSet();
    if (!values) return fail("parse unsigned attribute", values.error());
    if (*type != der::oid::TimeStampToken) continue;
    auto token = values->Read();
    if (!token) return fail("parse time-stamp token", token.error());
    out.Found = true;
    out.Token.assign(token->full.begin(), token->full.end());
    out.Signature.assign(si.signature.begin(), si.signature.end());
    return out;
  }
  return out;
}

base::Result<EncapsulatedContent> EContent(base::ByteSpan cmsDER) {
  auto content = parseContentInfo(cmsDER);
  if (!content) return base::Errorf("cms econtent: parse contentInfo: %w", content.error());
  auto sd = parseSignedData(*content);
  if (!sd) return base::Errorf("cms econtent: parse signedData: %w", sd.error());
  EncapsulatedContent out;
  out.ContentType = sd->eContentType;
  if (!sd->eContent) return out;
  der::Reader r(*sd->eContent);
  auto e = r.Read();
  if (!e) return base::Errorf("cms econtent: parse eContent: %w", e.error());
  out.Content.assign(e->content.begin(), e->content.end());
  return out;
}

}  // namespace tolvane::signing::cms
