// CMS readers: signature checks, certificates, time-stamp token, content.

#include <algorithm>
#include <chrono>

#include <openssl/rsa.h>

#include "base/format.h"
#include "crypto/hash.h"
#include "crypto/x509.h"
#include "signing/cms/cms.h"
#include "signing/cms/internal.h"
#include "signing/errors/errors.h"
#include "trace/trace.h"

namespace tolvane::signing::cms {

namespace der = crypto::der;
namespace xverify = keyring::xverify;

namespace {

// A signature that was checked and is not valid: its own text, and the
// invalid-signature value in its chain.
base::Error invalidSignature(std::string text) { return base::Error(std::move(text), {crypto::ErrInvalidSignature}); }

// A signature this reader does not check: not valid, and marked unsupported,
// since nothing was found changed.
base::Error unsupported(std::string text) { return base::Error(std::move(text), {signing::ErrUnsupportedInput}); }

struct DigestEntry {
  // Points at the named OID constant, so a lookup has to compare `*oid` by value; comparing the
  // pointers would miss an equal OID that was read from a signature.
  const der::OID* oid;
  crypto::Hash hash;
};
// The digests a SignerInfo may name. SHA-1 is listed so that it is refused by
// name; anything else is refused as unknown.
constexpr DigestEntry kDigests[] = {
    {&der::oid::SHA1, crypto::Hash::SHA1},           {&der::oid::SHA224, crypto::Hash::SHA224},
    {&der::oid::SHA256, crypto::Hash::SHA256},       {&der::oid::SHA384, crypto::Hash::SHA384},
    {&der::oid::SHA512, crypto::Hash::SHA512},       {&der::oid::SHA512_224, crypto::Hash::SHA512_224},
    {&der::oid::SHA512_256, crypto::Hash::SHA512_256}, {&der::oid::SHA3_224, crypto::Hash::SHA3_224},
    {&der::oid::SHA3_256, crypto::Hash::SHA3_256},   {&der::oid::SHA3_384, crypto::Hash::SHA3_384},
    {&der::oid::SHA3_512, crypto::Hash::SHA3_512},   {&der::oid::SHAKE256, crypto::Hash::SHAKE256},
};

// Turns a digest OID into text for error messages. An OID outside the table comes back in dotted
// form, so a message still names what the signature asked for.
std::string digestName(const der::OID& alg) {
  for (const auto& e : kDigests) {
    // SHAKE256 gets its name spelled out here instead of going through `crypto::ToString`.
    if (*e.oid == alg) return e.hash == crypto::Hash::SHAKE256 ? "SHAKE256" : crypto::ToString(e.hash);
  }
  return alg.String();
}

// The gate that each digest named by a signer or by RSASSA-PSS parameters goes through. SHA-1 is
// turned away before the loop because the table holds it too and the loop would return it as
// usable. Both refusals carry the unsupported mark, not the invalid-signature one.
base::Result<crypto::Hash> hashOf(const der::OID& alg) {
  if (alg == der::oid::SHA1) return base::Fail(unsupported("cms verify: SHA-1 digests are not accepted"));
  for (const auto& e : kDigests) {
    if (*e.oid == alg) return e.hash;
  }
  return base::Fail(unsupported("cms verify: unsupported digest algorithm " + alg.String()));
}

// Signature algorithm labels outside the key's own OID: PKCS #1 v1.5 and ECDSA
// with SHA-2 and SHA-3 (the hash named beside them decides the digest).
constexpr der::OID kSHA3_224WithRSA{2, 16, 840, 1, 101, 3, 4, 3, 13};
constexpr der::OID kSHA3_256WithRSA{2, 16, 840, 1, 101, 3, 4, 3, 14};
constexpr der::OID kSHA3_384WithRSA{2, 16, 840, 1, 101, 3, 4, 3, 15};
constexpr der::OID kSHA3_512WithRSA{2, 16, 840, 1, 101, 3, 4, 3, 16};
constexpr der::OID kECDSAWithSHA3_224{2, 16, 840, 1, 101, 3, 4, 3, 9};
constexpr der::OID kECDSAWithSHA3_256{2, 16, 840, 1, 101, 3, 4, 3, 10};
constexpr der::OID kECDSAWithSHA3_384{2, 16, 840, 1, 101, 3, 4, 3, 11};
constexpr der::OID kECDSAWithSHA3_512{2, 16, 840, 1, 101, 3, 4, 3, 12};
// The one mask generation function `parsePSS` accepts.
constexpr der::OID kMGF1{1, 2, 840, 113549, 1, 1, 8};
constexpr der::OID kDSA{1, 2, 840, 10040, 4, 1};
constexpr der::OID kDSAWithSHA1{1, 2, 840, 10040, 4, 3};

// RSASSA-PSS is absent here because it carries parameters; `checkSignerInfo` handles that label
// before it looks at this table. A hash inside a label is not used: sha1WithRSA beside a SHA-256
// digest algorithm is checked as SHA-256.
constexpr const der::OID* kRSALabels[] = {
    &der::oid::RSAEncryption, &der::oid::SHA1WithRSA, &der::oid::SHA224WithRSA, &der::oid::SHA256WithRSA,
    &der::oid::SHA384WithRSA, &der::oid::SHA512WithRSA, &kSHA3_224WithRSA, &kSHA3_256WithRSA,
    &kSHA3_384WithRSA, &kSHA3_512WithRSA,
};
// Used for both the ECDSA and the ECExtra key kinds. The plain EC public key OID is accepted as a
// label as well, with the digest taken from the SignerInfo's own digest field.
constexpr const der::OID* kECDSALabels[] = {
    &der::oid::ECPublicKey, &der::oid::ECDSAWithSHA1, &der::oid::ECDSAWithSHA224, &der::oid::ECDSAWithSHA256,
    &der::oid::ECDSAWithSHA384, &der::oid::ECDSAWithSHA512, &kECDSAWithSHA3_224, &kECDSAWithSHA3_256,
    &kECDSAWithSHA3_384, &kECDSAWithSHA3_512,
};

// ML-DSA and SLH-DSA sign under their own identifiers only, one per parameter set.
constexpr const der::OID* kMLDSALabels[] = {&der::oid::MLDSA44, &der::oid::MLDSA65, &der::oid::MLDSA87};
constexpr const der::OID* kSLHDSALabels[] = {
    &der::oid::SLHDSA_SHA2_128s,  &der::oid::SLHDSA_SHA2_128f,  &der::oid::SLHDSA_SHA2_192s,
    &der::oid::SLHDSA_SHA2_192f,  &der::oid::SLHDSA_SHA2_256s,  &der::oid::SLHDSA_SHA2_256f,
    &der::oid::SLHDSA_SHAKE_128s, &der::oid::SLHDSA_SHAKE_128f, &der::oid::SLHDSA_SHAKE_192s,
    &der::oid::SLHDSA_SHAKE_192f, &der::oid::SLHDSA_SHAKE_256s, &der::oid::SLHDSA_SHAKE_256f,
};

// Linear search by OID value. The table length is deduced from the array, so a label can be added
// to a table without touching a count.
template <size_t N>
bool listed(const der::OID* const (&table)[N], const der::OID& alg) {
  for (const der::OID* o : table) {
    if (*o == alg) return true;
  }
  return false;
}

// A signature label a DSA key would use, named as DSA: this reader checks no DSA.
bool isDSALabel(const der::OID& alg) {
  if (alg == kDSA || alg == kDSAWithSHA1) return true;
  // id-dsa-with-sha224 .. sha3-512 share one arc.
  const der::OID arc{2, 16, 840, 1, 101, 3, 4, 3};
  // The trailing dot makes the prefix end at a whole arc. What follows is compared as a complete
  // string, because the same arc also holds ECDSA and RSA labels: "...4.3.1" is a DSA label, while
  // "...4.3.13" leaves "13" and is RSA with SHA3-224.
  auto s = alg.String(), a = arc.String() + ".";
  if (!s.starts_with(a)) return false;
  auto last = s.substr(a.size());
  return last == "1" || last == "2" || last == "3" || last == "4" || last == "5" || last == "6" || last == "7" ||
         last == "8";
}

// EdDSA in CMS has one digest per curve (RFC 8419): SHA-512 for Ed25519,
// SHAKE256 for Ed448, and the signature is over the signed attributes. A signer
// naming another digest made a signature that peers refuse.
base::Status checkEdDSALabels(const SignerInfo& si, std::string_view curve, const der::OID& sigAlg,
                              const der::OID& digest) {
  // The digest is looked at before the signature algorithm, so a signer with both wrong is
  // reported for its digest. Both refusals are marked unsupported, which `VerifySignature` relies
  // on to return them at once instead of trying its fallback.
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
  // Works on a copy, since the input is a view into the parsed signature. Only the first byte
  // changes: an implicit [0] tag 0xA0 becomes 0x31, and length and contents stay as they were.
  // Hashing the bytes with the 0xA0 tag would give a different digest and a good signature would
  // fail. Empty input gives empty output.
  base::Bytes b(attrs.begin(), attrs.end());
  if (!b.empty()) b[0] = der::kSet;
  return b;
}

// RSASSA-PSS parameters (RFC 4055), defaults filled in.
struct PSSParams {
  // These are the values the standard gives to omitted fields. Leaving out the hash field
  // therefore means SHA-1, which `parsePSS` refuses at its end.
  crypto::Hash hash = crypto::Hash::SHA1;
  crypto::Hash mgfHash = crypto::Hash::SHA1;
  // The default does not follow the hash: parameters that name SHA-256 but omit the salt length
  // mean 20 bytes, not 32.
  int64_t saltLength = 20;
};

// The hash of an AlgorithmIdentifier element.
base::Result<crypto::Hash> algHash(base::ByteSpan alg) {
  // Expects the whole AlgorithmIdentifier, SEQUENCE header included, and reads just the OID from
  // it; parameters after the OID are ignored. The refusals of `hashOf` pass through, so an
  // explicit SHA-1 is refused here.
  der::Reader r(alg);
  auto seq = r.ReadSequence();
  if (!seq) return base::Fail(seq.error());
  auto oid = seq->ReadOID();
  if (!oid) return base::Fail(oid.error());
  return hashOf(*oid);
}

// Reads the four optional fields in tag order, [0] hash, [1] mask generation, [2] salt length, [3]
// trailer, each replacing its default when present. Structural errors get the parameters prefix
// through `bad`; a refusal from `hashOf` already has its own text and is passed on unchanged.
base::Result<PSSParams> parsePSS(const SignerInfo& si) {
  auto bad = [](const base::Error& e) { return base::Errorf("cms verify: RSASSA-PSS parameters: %w", e); };
  PSSParams p;
  // Missing parameters are refused outright instead of being read as all defaults.
  if (!si.sigAlgParams) return base::Fail(unsupported("cms verify: RSASSA-PSS without parameters"));
  der::Reader top(*si.sigAlgParams);
  auto seq = top.ReadSequence();
  if (!seq) return bad(seq.error());
  auto hashAlg = seq->ReadOptional(der::ContextConstructed(0));
  if (!hashAlg) return bad(hashAlg.error());
  if (*hashAlg) {
    auto h = algHash((*hashAlg)->content);
    if (!h) return base::Fail(h.error());
    p.hash = *h;
  }
  auto mgf = seq->ReadOptional(der::ContextConstructed(1));
  if (!mgf) return bad(mgf.error());
  if (*mgf) {
    der::Reader mr((*mgf)->content);
    auto m = mr.ReadSequence();
    if (!m) return bad(m.error());
    auto moid = m->ReadOID();
    if (!moid) return bad(moid.error());
    if (*moid != kMGF1) return base::Fail(unsupported("cms verify: unsupported RSASSA-PSS mask generation " + moid->String()));
    // Takes the element whole, header included, because `algHash` opens the SEQUENCE itself. This
    // is the hash nested inside the MGF1 identifier, which may differ from the message hash.
    auto inner = m->Read(der::kSequence);
    if (!inner) return bad(inner.error());
    auto h = algHash(inner->full);
    if (!h) return base::Fail(h.error());
    p.mgfHash = *h;
  } else {
    p.mgfHash = crypto::Hash::SHA1;
  }
  auto salt = seq->ReadOptional(der::ContextConstructed(2));
  if (!salt) return bad(salt.error());
  if (*salt) {
    der::Reader sr((*salt)->content);
    auto n = sr.ReadInt64();
    if (!n) return bad(n.error());
    // The bounds keep the later cast to `int` lossless and keep out negative numbers, which
    // OpenSSL takes as special salt modes and not as lengths. With them, the value named in the
    // signature is the exact length demanded: 32 requires a 32-byte salt.
    if (*n < 0 || *n > 1024) return base::Fail(invalidSignature("cms verify: RSASSA-PSS salt length out of range"));
    p.saltLength = *n;
  }
  auto trailer = seq->ReadOptional(der::ContextConstructed(3));
  if (!trailer) return bad(trailer.error());
  if (*trailer) {
    der::Reader tr((*trailer)->content);
    auto n = tr.ReadInt64();
    if (!n) return bad(n.error());
    // One is the only value accepted, and it is also what an omitted field means.
    if (*n != 1) return base::Fail(unsupported("cms verify: unsupported RSASSA-PSS trailer field"));
  }
  // Explicit SHA-1 has already failed in `hashOf`, so this catches the defaults. For example,
  // parameters that set the hash to SHA-256 but leave out field [1] still have `mgfHash` at SHA-1
  // and are refused here.
  if (p.hash == crypto::Hash::SHA1 || p.mgfHash == crypto::Hash::SHA1) {
    return base::Fail(unsupported("cms verify: SHA-1 digests are not accepted (RSASSA-PSS parameters)"));
  }
  return p;
}

// RSA settings handed to `evpVerifyDigest`. `pss` is read only when `mode` is the PSS padding;
// with the default mode its contents do not matter.
struct Padding {
  int mode = RSA_PKCS1_PADDING;
  PSSParams pss;
};

// Checks a signature over a digest that is already computed. A null `rsa` means a key without
// padding, as for ECDSA, and then `h` is not used. Setup failures and bad signatures both give
// false; the caller picks the wording.
bool evpVerifyDigest(EVP_PKEY* key, crypto::Hash h, const Padding* rsa, base::ByteSpan digest, base::ByteSpan sig) {
  crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) > 0;
  if (ok && rsa) {
    // The signature digest has to be set for RSA: PKCS #1 v1.5 compares the hash identifier stored
    // in the signature with it, and PSS hashes with it. The mask hash and salt length are set
    // after the padding mode, because OpenSSL accepts them only in PSS mode.
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), rsa->mode) > 0 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), crypto::HashMD(h)) > 0;
    if (ok && rsa->mode == RSA_PKCS1_PSS_PADDING) {
      ok = EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), crypto::HashMD(rsa->pss.mgfHash)) > 0 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), static_cast<int>(rsa->pss.saltLength)) > 0;
    }
  }
  // Compared with 1 exactly, since OpenSSL returns 0 for a mismatch and may return a negative
  // number for other errors. The `ok &&` also keeps a null context from being used.
  ok = ok && EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  // A failed check leaves entries in OpenSSL's per-thread error queue. They are dropped so that a
  // later, unrelated call does not report them.
  crypto::ClearOpenSSLErrors();
  return ok;
}

// For keys that sign the message itself, as Ed25519 does. The digest argument stays null because
// the algorithm hashes internally, and the one-shot call is needed because Ed25519 has no
// update-by-pieces form in OpenSSL.
bool evpVerifyMessage(EVP_PKEY* key, base::ByteSpan msg, base::ByteSpan sig) {
  crypto::MDCtxPtr ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) > 0 &&
            EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  crypto::ClearOpenSSLErrors();
  return ok;
}

// What a SignerInfo's signature is over: the signed attributes when it has them,
// else the content itself (RFC 5652 5.4). `digest` is that message under the
// SignerInfo's digest; `message` is empty when only the digest is at hand
// (content read piece by piece).
struct SignedMessage {
  crypto::Hash hash = crypto::Hash::SHA256;
  base::Bytes digest;
  std::optional<base::Bytes> message;
};

// The verdict of the key's own verifier: only what it cannot check is not
// supported; a key it read (the certificate named its parameter set) whose
// signature fails is a signature that does not hold, whatever the wording.
base::Status checkedBy(base::Status st) {
  // Success and errors already marked invalid pass through untouched. What is left is sorted into
  // two groups: the library's general unsupported error becomes this package's own unsupported
  // mark, and any other failure counts as an invalid signature.
  if (st || st.error().Is(crypto::ErrInvalidSignature)) return st;
  if (st.error().Is(base::ErrUnsupported)) return base::Fail(unsupported("cms verify: " + st.error().Message()));
  return base::Fail(invalidSignature("cms verify: " + st.error().Message()));
}

// Checks one signature with one key, choosing the method by the kind of key and requiring the
// label to suit that kind. RSA and ECDSA use `m.digest`; the EdDSA, ML-DSA and SLH-DSA branches
// use `m.message` and call `needMessage` before they dereference it. No content is compared here;
// `signedMessage` does that beforehand.
base::Status checkSignerInfo(const SignerInfo& si, const crypto::PublicKey& pub, const SignedMessage& m) {
  auto needMessage = [&](std::string_view kind) -> base::Status {
    if (m.message) return {};
    return base::Fail(unsupported(base::Sprintf(
        "cms verify: a %s signature without signed attributes is over the whole content, which is not at hand here",
        kind)));
  };
  crypto::Hash h = m.hash;
  if (isDSALabel(si.sigAlg)) return base::Fail(unsupported("cms verify: DSA signatures are not supported"));

  switch (pub.kind()) {
    case crypto::PublicKey::Kind::ECDSA:
      // The label is checked before any cryptography, so an RSA label beside an ECDSA key is
      // reported as unsupported and not as a bad signature.
      if (!listed(kECDSALabels, si.sigAlg)) {
        return base::Fail(unsupported("cms verify: unsupported ECDSA signature algorithm " + si.sigAlg.String()));
      }
      if (!evpVerifyDigest(pub.evp(), h, nullptr, m.digest, si.signature)) {
        return base::Fail(invalidSignature("cms verify: ECDSA signature invalid"));
      }
      return {};
    case crypto::PublicKey::Kind::RSA: {
      Padding pad;
      if (si.sigAlg == der::oid::RSAPSS) {
        auto pss = parsePSS(si);
        if (!pss) return base::Fail(pss.error());
        // `m.digest` was computed under the SignerInfo's digest, so the PSS hash has to be the
        // same one. With SHA-256 as the digest and SHA-512 in the parameters, the 32 bytes at hand
        // are not what PSS would work on. The mask hash is free to differ.
        if (pss->hash != h) {
          return base::Fail(unsupported(base::Sprintf("cms verify: RSASSA-PSS hash %s differs from the digest %s",
                                                      crypto::ToString(pss->hash), crypto::ToString(h))));
        }
        pad.mode = RSA_PKCS1_PSS_PADDING;
        pad.pss = *pss;
      } else if (!listed(kRSALabels, si.sigAlg)) {
        return base::Fail(unsupported("cms verify: unsupported RSA signature algorithm " + si.sigAlg.String()));
      }
      if (!evpVerifyDigest(pub.evp(), h, &pad, m.digest, si.signature)) {
        return base::Fail(invalidSignature("rsa: verification error"));
      }
      return {};
    }
    case crypto::PublicKey::Kind::Ed25519:
      if (auto st = checkEdDSALabels(si, "Ed25519", der::oid::Ed25519, der::oid::SHA512); !st) return st;
      // Without signed attributes, and with only a digest at hand, there is nothing to give the
      // verifier. This must come before `*m.message` below, which would otherwise dereference an
      // empty optional.
      if (auto st = needMessage("Ed25519"); !st) return st;
      if (evpVerifyMessage(pub.evp(), *m.message, si.signature)) return {};
      return base::Fail(invalidSignature("cms verify: Ed25519 signature invalid"));
    case crypto::PublicKey::Kind::ECExtra:
      if (!listed(kECDSALabels, si.sigAlg)) {
        return base::Fail(unsupported("cms verify: unsupported ECDSA signature algorithm " + si.sigAlg.String()));
      }
      return checkedBy(xverify::Verify(pub, keyring::CKM_ECDSA, h, m.digest, si.signature));
    case crypto::PublicKey::Kind::Ed448:
      if (auto st = checkEdDSALabels(si, "Ed448", der::oid::Ed448, der::oid::SHAKE256); !st) return st;
      if (auto st = needMessage("Ed448"); !st) return st;
      // `Hash::None` goes with the whole message. The SHAKE256 digest named by the signer served
      // only for the messageDigest comparison.
      return checkedBy(xverify::Verify(pub, keyring::CKM_EDDSA, crypto::Hash::None, *m.message, si.signature));
    case crypto::PublicKey::Kind::SLHDSA:
      if (!listed(kSLHDSALabels, si.sigAlg)) {
        return base::Fail(unsupported("cms verify: unsupported SLH-DSA signature algorithm " + si.sigAlg.String()));
      }
      if (auto st = needMessage("SLH-DSA"); !st) return st;
      return checkedBy(xverify::Verify(pub, keyring::CKM_EDDSA, crypto::Hash::None, *m.message, si.signature));
    case crypto::PublicKey::Kind::MLDSA:
      if (!listed(kMLDSALabels, si.sigAlg)) {
        return base::Fail(unsupported("cms verify: unsupported ML-DSA signature algorithm " + si.sigAlg.String()));
      }
      if (auto st = needMessage("ML-DSA"); !st) return st;
      return checkedBy(xverify::Verify(pub, keyring::CKM_ML_DSA, crypto::Hash::None, *m.message, si.signature));
    case crypto::PublicKey::Kind::None:
      break;
  }
  return base::Fail(unsupported("cms verify: the signer's key kind is not supported"));
}

// The first signer's message digest attribute.
base::Result<base::ByteSpan> messageDigest(const SignerInfo& si, base::Bytes& holder) {
  if (!si.signedAttrs) return base::Fail("cms verify: no signed attributes");  // callers check first
  // `holder` belongs to the caller because the returned span points into it, so it has to outlive
  // every use of the result. The attributes are re-tagged so that `ReadSet` accepts them.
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
    // Attributes of other types are skipped, but their outer structure has already been parsed, so
    // a malformed one ahead of messageDigest fails the lookup. The first messageDigest attribute
    // and its first value are used.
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
  // The strict reading goes first, so input that is already DER is used byte for byte and `holder`
  // stays empty. Callers use that emptiness to tell which bytes the result was parsed from.
  auto first = strict(cmsDER);
  if (first) return first;
  // BER (indefinite lengths, as streaming signers write) gets one conversion.
  auto converted = berPrefixToDER(cmsDER);
  // When conversion or the second parse fails, the error of the first parse is returned, so the
  // message speaks of the input as it was given.
  if (!converted) return first;
  holder = std::move(*converted);
  auto second = strict(holder);
  if (!second) return first;
  return second;
}

base::Result<const SignerInfo*> firstSigner(const ParsedSignedData& sd) {
  // The pointer returned below refers into `sd`, which must stay alive and unmoved while it is
  // used.
  if (sd.signers.empty()) return base::Fail("cms verify: no signer info");
  return &sd.signers.front();
}

// The message a SignerInfo signed, after its messageDigest attribute (when it has
// signed attributes) was compared with the content. `content` is the content
// itself when at hand.
base::Result<SignedMessage> signedMessage(const SignerInfo& si, const ContentDigester& digestOf,
                                          std::optional<base::ByteSpan> content) {
  // A wrong EdDSA label is said as such, before its digest is compared under it.
  if (si.sigAlg == der::oid::Ed25519) {
    if (auto st = checkEdDSALabels(si, "Ed25519", der::oid::Ed25519, der::oid::SHA512); !st) return base::Fail(st.error());
  } else if (si.sigAlg == der::oid::Ed448) {
    if (auto st = checkEdDSALabels(si, "Ed448", der::oid::Ed448, der::oid::SHAKE256); !st) return base::Fail(st.error());
  }
  // Refused before `digestOf` runs, so a signature that cannot be checked does not cost a hash of
  // the whole content.
  if (isDSALabel(si.sigAlg)) return base::Fail(unsupported("cms verify: DSA signatures are not supported"));
  auto h = hashOf(si.digestAlg);
  if (!h) return base::Fail(h.error());
  auto got = digestOf(*h);
  if (!got) return base::Errorf("cms verify: %w", got.error());
  SignedMessage m;
  m.hash = *h;
  // Without signed attributes the content digest is itself what was signed. The content is copied
  // in when the caller has it; when it came only as a digest, `message` stays empty. RSA and ECDSA
  // can still be checked then, while Ed25519 is refused by `needMessage`.
  if (!si.signedAttrs) {
    m.digest = std::move(*got);
    if (content) m.message = base::Bytes(content->begin(), content->end());
    return m;
  }
  base::Bytes holder;
  auto want = messageDigest(si, holder);
  if (!want) return base::Fail(want.error());
  // Both ends of both ranges are given, so a value of another length is a mismatch and never a
  // read past the end: a 20-byte attribute against a 32-byte SHA-256 digest fails.
  if (!std::equal(got->begin(), got->end(), want->begin(), want->end())) {
    return base::Fail(invalidSignature("cms verify: content does not match signed messageDigest"));
  }
  // From here on the signed message is the attributes, not the content. The content is tied in
  // through the comparison above, and `digest` becomes the hash of the re-tagged attributes under
  // the same algorithm.
  m.message = signedBytes(*si.signedAttrs);
  auto d = crypto::Digest(*h, *m.message);
  if (!d) return base::Errorf("cms verify: %w", d.error());
  m.digest = std::move(*d);
  return m;
}

// Every element of a certificates field, in order, up to the first that does not
// form an element.
std::vector<base::ByteSpan> certCandidates(base::ByteSpan certs) {
  std::vector<base::ByteSpan> out;
  der::Reader r(certs);
  while (!r.empty()) {
    auto e = r.Read();
    // A broken element ends the list without an error, and those before it are kept. The verifiers
    // call `checkCarriedCerts` earlier, which does report such an element.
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
    // Decodes the length by hand. For 30 82 01 00 the second byte has the high bit set and a low
    // part of 2, so two length bytes follow: `len` becomes 256, `hdr` 4 and `total` 260. The short
    // form 30 0A gives `len` 10 and `total` 12.
    size_t hdr = 2, len = data[i + 1];
    if (len & 0x80) {
      size_t n = len & 0x7F;
      // Zero length bytes would be the indefinite form, which has no length to jump by. More than
      // four are refused, and the last test keeps the loop below from reading past the end.
      if (n == 0 || n > 4 || i + 2 + n > data.size()) {
        ++i;
        continue;
      }
      len = 0;
      for (size_t k = 0; k < n; ++k) len = (len << 8) | data[i + 2 + k];
      hdr += n;
    }
    // Written as a subtraction so that a huge `len` cannot overflow a sum. It cannot wrap, because
    // the tests before it ensure that `i + hdr` is within the data.
    if (len == 0 || len > data.size() - i - hdr) {
      ++i;
      continue;
    }
    size_t total = hdr + len;
    // An accepted element is skipped whole, so nothing inside it is offered again. A refused one
    // advances by a single byte, which lets the scan descend into outer SEQUENCEs that merely
    // contain a certificate.
    if (tryParse(data.subspan(i, total))) {
      i += total;
    } else {
      ++i;
    }
  }
}

// The serial a SignerInfo names, in hex, for messages.
std::string signerIDText(const SignerInfo& si) {
  static constexpr char hex[] = "0123456789abcdef";
  // A key identifier takes precedence when the SignerInfo has one. The output is cut at 32 bytes,
  // or 64 hex digits, to keep messages short; a serial of 4242, stored as bytes 10 92, prints as
  // "serial 1092".
  base::ByteSpan id = si.keyID ? *si.keyID : si.serial;
  std::string out;
  for (size_t i = 0; i < id.size() && i < 32; ++i) {
    out += hex[id[i] >> 4];
    out += hex[id[i] & 15];
  }
  return (si.keyID ? "subject key identifier " : "serial ") + out;
}

// The certificate the SignerInfo names (issuer and serial, or subject key
// identifier), whose key must verify the signature. None named: the signer's
// certificate is missing, as every CMS reader says; another certificate that
// happens to hold the key does not stand in for it.
template <typename Cert, typename RawOf, typename KeyOf>
base::Result<size_t> pickSigner(const SignerInfo& si, const std::vector<Cert>& certs, const SignedMessage& m,
                                RawOf rawOf, KeyOf keyOf) {
  // The first certificate that matches the SignerInfo decides: if its key does not verify the
  // signature, that error is returned and no later certificate is tried. The index is returned,
  // not the element, so the caller can move it out of the vector. `rawOf` and `keyOf` let one
  // routine serve both certificate types.
  for (size_t i = 0; i < certs.size(); ++i) {
    if (!identifies(si, rawOf(certs[i]))) continue;
    if (auto st = checkSignerInfo(si, keyOf(certs[i]), m); !st) return base::Fail(st.error());
    return i;
  }
  return base::Fail(invalidSignature("cms verify: the signer's certificate (" + signerIDText(si) +
                                     ") is not in the signature"));
}

// Every certificate the signature carries parses: readers refuse the whole
// signature over one that does not (other certificate choices, tagged, pass).
base::Status checkCarriedCerts(const ParsedSignedData& sd) {
  if (!sd.certs) return {};
  der::Reader r(*sd.certs);
  // `n` counts each element, skipped ones included, so it gives the position in the field: a
  // tagged element followed by a broken certificate is reported as certificate 2.
  for (int n = 1; !r.empty(); ++n) {
    auto e = r.Read();
    if (!e) return base::Fail(invalidSignature(base::Sprintf("cms verify: the certificates of the signature do not parse "
                                                             "from certificate %d on: %s",
                                                             n, e.error().Message())));
    if (e->tag != der::kSequence) continue;
    auto c = crypto::ParseCertificate(e->full);
    crypto::ClearOpenSSLErrors();
    if (!c) {
      return base::Fail(
          invalidSignature(base::Sprintf("cms verify: certificate %d carried in the signature is malformed", n)));
    }
  }
  return {};
}

// The SignedData's digest list names only digests readers know: one they do
// not is refused, as they refuse it before reading any signer.
base::Status checkDigestList(const ParsedSignedData& sd) {
  for (const der::OID& alg : sd.digestAlgs) {
    // MD5 passes here although it is not in `kDigests`, because being listed does not mean being
    // used. A signer that really names MD5 or SHA-1 is still refused by `hashOf`. An empty list
    // passes.
    bool known = alg == der::oid::MD5;
    for (const auto& e : kDigests) known = known || *e.oid == alg;
    if (!known) return base::Fail(unsupported("cms verify: unsupported digest algorithm " + alg.String() +
                                              " in the signature's digest list"));
  }
  return {};
}

// Signers checked per signature at most; each may hash the whole content.
constexpr size_t kMaxSigners = 16;

// Every SignerInfo after the first holds as well, each under its own digest
// and certificate (readers refuse the signature over any that does not).
// `check` verifies one against its signed message.
template <typename Check>
base::Status checkOtherSigners(const ParsedSignedData& sd, const ContentDigester& digestOf,
                               std::optional<base::ByteSpan> content, Check check) {
  const size_t n = sd.signers.size();
  // The limit counts the first signer too, so 16 pass and 17 are refused. It is tested before the
  // loop, so no further content hashing is done for a signature that will be refused.
  if (n > kMaxSigners) {
    return base::Fail(unsupported(base::Sprintf("cms verify: %d signers; only %d are checked", n, kMaxSigners)));
  }
  // Starts at 1 because the caller has already checked the first signer. Messages count from one,
  // so index 1 of three signers reads "signer 2 of 3".
  for (size_t i = 1; i < n; ++i) {
    auto m = signedMessage(sd.signers[i], digestOf, content);
    if (!m) return base::Errorf("cms verify: signer %d of %d: %w", i + 1, n, m.error());
    if (auto st = check(sd.signers[i], *m); !st) return base::Errorf("cms verify: signer %d of %d: %w", i + 1, n, st.error());
  }
  return {};
}

// Shared body of `VerifyDetached` and `VerifyDetachedDigest`. The cheap structural checks run
// before any content is hashed, then the first signer is checked, then the others, and the first
// signer's certificate is returned. `content` is empty when the caller can supply only digests.
base::Result<crypto::X509Ptr> verifyDetached(base::ByteSpan cmsDER, const ContentDigester& digestOf,
                                             std::optional<base::ByteSpan> content) {
  base::Bytes holder;
  auto sd = parseWithBER(cmsDER, holder);
  if (!sd) return base::Fail(sd.error());
  auto si = firstSigner(*sd);
  if (!si) return base::Fail(si.error());
  if (auto st = checkDigestList(*sd); !st) return base::Fail(st.error());
  if (auto st = checkCarriedCerts(*sd); !st) return base::Fail(st.error());
  auto m = signedMessage(**si, digestOf, content);
  if (!m) return base::Fail(m.error());
  // `ParseSignerCerts` parses strictly, without a BER conversion of its own, so it has to be given
  // the converted bytes when there are any.
  base::ByteSpan source = holder.empty() ? cmsDER : base::ByteSpan(holder);
  std::vector<crypto::X509Ptr> certs = ParseSignerCerts(source);
  if (certs.empty()) {
    return base::Fail(invalidSignature("cms verify: no certificate in the signature; the signer's certificate (" +
                                       signerIDText(**si) + ") is missing"));
  }
  // The platform reader knows the certificate but not every key kind in it.
  if (std::ranges::all_of(certs, [](const crypto::X509Ptr& c) { return crypto::CertPublicKey(c.get()).empty(); })) {
    return base::Fail(unsupported("cms verify: unsupported key type " + crypto::CertKeyType(certs.front().get())));
  }
  auto pick = pickSigner(
      **si, certs, *m, [](const crypto::X509Ptr& c) { return crypto::CertDER(c.get()); },
      [](const crypto::X509Ptr& c) { return crypto::CertPublicKey(c.get()); });
  if (!pick) return base::Fail(pick.error());
  // The other signers are looked up among the same certificates, each with its own signed message.
  // The picked certificate is not kept for them; only success or failure counts.
  auto others = checkOtherSigners(*sd, digestOf, content, [&](const SignerInfo& other, const SignedMessage& om) {
    auto p = pickSigner(
        other, certs, om, [](const crypto::X509Ptr& c) { return crypto::CertDER(c.get()); },
        [](const crypto::X509Ptr& c) { return crypto::CertPublicKey(c.get()); });
    if (!p) return base::Status(base::Fail(p.error()));
    return base::Status();
  });
  if (!others) return base::Fail(others.error());
  // The move comes last because the check of the other signers still reads `certs`.
  return std::move(certs[*pick]);
}

// Records either the signer's common name or the error, along with the elapsed time. It takes the
// result by reference and leaves it intact for the caller to return.
void traceVerify(std::chrono::steady_clock::time_point start, const base::Result<crypto::X509Ptr>& result) {
  auto dur = std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start);
  std::optional<base::Error> err;
  base::Json res = nullptr;
  if (result) {
    res = trace::Args("signer", crypto::SubjectCommonName(result->get()));
  } else {
    err = result.error();
  }
  trace::Log("sign", "cms:verify", nullptr, res, dur, err);
}

}  // namespace

// Tells whether the first signer's signature holds under the given key. The key comes from the
// caller, so carried certificates and further signers play no part in the answer.
base::Status VerifySignature(base::ByteSpan cmsDER, const crypto::PublicKey& pub) {
  base::Bytes holder;
  auto sd = parseWithBER(cmsDER, holder);
  if (!sd) return base::Fail(sd.error());
  auto si = firstSigner(*sd);
  if (!si) return base::Fail(si.error());
  // Without signed attributes the signature is over the content, which only an
  // embedded one brings along.
  std::optional<base::ByteSpan> content;
  if (sd->eContent) {
    der::Reader r(*sd->eContent);
    // Reading the element strips its header, since the digest is over the content bytes alone. An
    // embedded but empty content still sets `content`, which keeps it distinct from content that
    // is absent.
    if (auto e = r.Read()) content = e->content;
  }
  if (!(*si)->signedAttrs && !content) {
    return base::Fail(unsupported("cms verify: no signed attributes, and the signed content is not embedded"));
  }
  base::ByteSpan body = content.value_or(base::ByteSpan());
  auto m = signedMessage(**si, [body](crypto::Hash h) { return crypto::Digest(h, body); }, content);
  if (!m) {
    // With signed attributes the key check needs no content.
    if (!(*si)->signedAttrs || m.error().Is(signing::ErrUnsupportedInput)) return base::Fail(m.error());
    auto h = hashOf((*si)->digestAlg);
    if (!h) return base::Fail(h.error());
    // Builds the message from the attributes alone. This is the path for a detached signature,
    // where `body` is empty and its digest does not match messageDigest. Success here speaks for
    // the signature over the attributes, not for any content; `VerifyDetached` is the call that
    // compares content.
    SignedMessage own;
    own.hash = *h;
    own.message = signedBytes(*(*si)->signedAttrs);
    auto d = crypto::Digest(*h, *own.message);
    if (!d) return base::Fail(d.error());
    own.digest = std::move(*d);
    return checkSignerInfo(**si, pub, own);
  }
  return checkSignerInfo(**si, pub, *m);
}

base::Result<crypto::X509Ptr> VerifyDetached(base::ByteSpan cmsDER, base::ByteSpan content) {
  auto start = std::chrono::steady_clock::now();
  // The content goes in twice: as a digester for whichever hash each signer names, and as bytes
  // for signers that signed the content directly.
  auto result = verifyDetached(cmsDER, [content](crypto::Hash h) { return crypto::Digest(h, content); }, content);
  traceVerify(start, result);
  return result;
}

base::Result<crypto::X509Ptr> VerifyDetachedDigest(base::ByteSpan cmsDER, const ContentDigester& digestOf) {
  auto start = std::chrono::steady_clock::now();
  // Passing no content means that keys which sign whole messages can be checked only when the
  // signer has signed attributes.
  auto result = verifyDetached(cmsDER, digestOf, std::nullopt);
  traceVerify(start, result);
  return result;
}

// Follows the same order of steps as `verifyDetached`, but reads certificates with the `xverify`
// parser and returns its certificate type. It writes no trace entry.
base::Result<xverify::Certificate> VerifyDetachedAny(base::ByteSpan cmsDER, base::ByteSpan content) {
  base::Bytes holder;
  auto sd = parseWithBER(cmsDER, holder);
  if (!sd) return base::Fail(sd.error());
  auto si = firstSigner(*sd);
  if (!si) return base::Fail(si.error());
  if (auto st = checkDigestList(*sd); !st) return base::Fail(st.error());
  if (auto st = checkCarriedCerts(*sd); !st) return base::Fail(st.error());
  auto m = signedMessage(**si, [content](crypto::Hash h) { return crypto::Digest(h, content); }, content);
  if (!m) return base::Fail(m.error());

  base::ByteSpan source = holder.empty() ? cmsDER : base::ByteSpan(holder);
  std::vector<base::ByteSpan> candidates;
  if (sd->certs) candidates = certCandidates(*sd->certs);
  std::vector<xverify::Certificate> certs;
  // The raw scan is used only when the certificates field yields no element at all. If elements
  // exist but none can be read, `certs` stays empty and the block below explains why.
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
      // The other parser is tried only to word the error. If it can read an element, the
      // certificate is present but its key type is not handled, which is unsupported and not a
      // missing certificate.
      auto c = crypto::ParseCertificate(el);
      crypto::ClearOpenSSLErrors();
      if (c) return base::Fail(unsupported("cms verify: unsupported key type " + crypto::CertKeyType(c->get())));
    }
    return base::Fail(invalidSignature("cms verify: no certificate in the signature; the signer's certificate (" +
                                       signerIDText(**si) + ") is missing"));
  }
  // The key accessor names a reference as its return type; a plain lambda would return a copy of
  // the key for each certificate looked at.
  auto pick = pickSigner(
      **si, certs, *m, [](const xverify::Certificate& c) { return base::ByteSpan(c.Raw); },
      [](const xverify::Certificate& c) -> const crypto::PublicKey& { return c.PublicKey; });
  if (!pick) return base::Fail(pick.error());
  auto digestOf = [content](crypto::Hash h) { return crypto::Digest(h, content); };
  auto others = checkOtherSigners(*sd, digestOf, content, [&](const SignerInfo& other, const SignedMessage& om) {
    auto p = pickSigner(
        other, certs, om, [](const xverify::Certificate& c) { return base::ByteSpan(c.Raw); },
        [](const xverify::Certificate& c) -> const crypto::PublicKey& { return c.PublicKey; });
    if (!p) return base::Status(base::Fail(p.error()));
    return base::Status();
  });
  if (!others) return base::Fail(others.error());
  return std::move(certs[*pick]);
}

// Returns the certificates found in a signature, skipping elements that do not parse. It verifies
// nothing and reports no error: an empty vector means none was found.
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
  // Reached when the structure does not parse or gives no readable certificate. The bytes are then
  // searched directly, so input that is not a SignedData, such as a bare certificate, also yields
  // a result.
  scanForCerts(data, [&](base::ByteSpan el) {
    auto c = crypto::ParseCertificate(el);
    if (!c) return false;
    out.push_back(std::move(*c));
    return true;
  });
  crypto::ClearOpenSSLErrors();
  return out;
}

// Takes the time-stamp token from the first signer's unsigned attributes without verifying it.
// There are three outcomes: `Found` set with the token; neither `Found` nor `Err`, meaning there
// is no token; or `Err` set because something did not parse. Only the strict parse is used, with
// no BER conversion.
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
  // The helper for signed attributes is reused just to put a SET tag in place of the field's own
  // tag, so that `ReadSet` accepts it. Nothing is hashed here.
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
    // The token is copied with its header, as a complete element that can be parsed by itself. The
    // signature value goes along because a signature time-stamp covers that value. Both are
    // copies, so the result does not depend on the input staying alive.
    out.Token.assign(token->full.begin(), token->full.end());
    out.Signature.assign(si.signature.begin(), si.signature.end());
    return out;
  }
  return out;
}

// Returns the time the first signer stated in its signed attributes. No signature is checked here,
// so a caller that relies on the value has to verify separately. A missing attribute and one that
// does not parse both give an empty result.
std::optional<base::Time> SigningTime(base::ByteSpan cmsDER) {
  base::Bytes holder;
  auto sd = parseWithBER(cmsDER, holder);
  if (!sd || sd->signers.empty() || !sd->signers.front().signedAttrs) return std::nullopt;
  base::Bytes attrs = signedBytes(*sd->signers.front().signedAttrs);
  der::Reader top(attrs);
  auto set = top.ReadSet();
  if (!set) return std::nullopt;
  while (!set->empty()) {
    auto attr = set->ReadSequence();
    if (!attr) return std::nullopt;
    auto type = attr->ReadOID();
    if (!type) return std::nullopt;
    auto values = attr->ReadSet();
    if (!values) return std::nullopt;
    if (*type != der::oid::SigningTime) continue;
    auto t = values->ReadTime();
    if (!t) return std::nullopt;
    return *t;
  }
  return std::nullopt;
}

// Gives the first signer's digest algorithm. Since it goes through `hashOf`, a signature that
// names SHA-1 gives an empty result, just like one that cannot be parsed.
std::optional<crypto::Hash> SignerDigest(base::ByteSpan cmsDER) {
  base::Bytes holder;
  auto sd = parseWithBER(cmsDER, holder);
  if (!sd || sd->signers.empty()) return std::nullopt;
  auto h = hashOf(sd->signers.front().digestAlg);
  if (!h) return std::nullopt;
  return *h;
}

base::Result<EncapsulatedContent> EContent(base::ByteSpan cmsDER) {
  auto content = parseContentInfo(cmsDER);
  if (!content) return base::Errorf("cms econtent: parse contentInfo: %w", content.error());
  auto sd = parseSignedData(*content);
  if (!sd) return base::Errorf("cms econtent: parse signedData: %w", sd.error());
  EncapsulatedContent out;
  out.ContentType = sd->eContentType;
  // A detached signature is no error: the content type is returned and `Content` stays empty,
  // which looks the same as an embedded content of zero length.
  if (!sd->eContent) return out;
  der::Reader r(*sd->eContent);
  auto e = r.Read();
  if (!e) return base::Errorf("cms econtent: parse eContent: %w", e.error());
  // Copies the bytes inside the element, without its header, so the result owns its data.
  out.Content.assign(e->content.begin(), e->content.end());
  return out;
}

}  // namespace tolvane::signing::cms
