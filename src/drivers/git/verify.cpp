// The verifying road of git's signing program: an X.509 CMS signature checked
// here with a trust decision, an OpenPGP one handed to the key caches.

#include <openssl/x509v3.h>

#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/timeutil.h"
#include "config/certs.h"
#include "crypto/hash.h"
#include "crypto/x509.h"
#include "drivers/git/internal.h"
#include "keyring/keyring.h"
#include "signing/cms/cms.h"
#include "trace/trace.h"

namespace tolvane::drivers::git {

namespace {

bool contains(base::ByteSpan hay, std::string_view needle) {
  std::string_view s(reinterpret_cast<const char*>(hay.data()), hay.size());
  return s.find(needle) != std::string_view::npos;
}

// This is the form in which pins are compared. certFingerprint below yields the SHA-1 for status
// lines, and the two must not be mixed.
std::string sha256Hex(const X509* cert) { return crypto::CertFingerprint(cert); }

// The first value of `nid` in `name`; "" when there is none.
std::string firstEntry(const X509_NAME* name, int nid) {
  // Starting at -1 makes the search include entry 0.
  int idx = X509_NAME_get_index_by_NID(name, nid, -1);
  if (idx < 0) return "";
  const ASN1_STRING* d = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  // OpenSSL allocates the buffer and returns its length, or a negative number on failure, when
  // there is nothing to free.
  int n = ASN1_STRING_to_UTF8(&utf8, d);
  if (n < 0) {
    crypto::ClearOpenSSLErrors();
    return "";
  }
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

bool allowsSigningPurpose(X509* cert) {
  uint32_t flags = X509_get_extension_flags(cert);
  // Without the extension X509_get_extended_key_usage returns all bits set, which would pass the
  // mask below, so absence has to be refused first.
  if (!(flags & EXFLAG_XKUSAGE)) return false;
  // Either usage is enough. The bit for "any usage" is a separate one and is not counted.
  return (X509_get_extended_key_usage(cert) & (XKU_CODE_SIGN | XKU_SMIME)) != 0;
}

// A time as gpgsm writes it in status lines: 20261228T210641.
std::string isoTime(base::Time t) {
  std::string out;
  for (char c : base::FormatRFC3339(t)) {
    if (c != '-' && c != ':' && c != 'Z') out += c;
  }
  return out;
}

// libgcrypt's numbers for the algorithms, which gpgsm's status lines carry.
int gcryptPubKeyAlgo(const crypto::PublicKey& pub) {
  switch (pub.kind()) {
    case crypto::PublicKey::Kind::RSA:
      return 1;
    case crypto::PublicKey::Kind::ECDSA:
    case crypto::PublicKey::Kind::ECExtra:
      return 301;
    case crypto::PublicKey::Kind::Ed25519:
    case crypto::PublicKey::Kind::Ed448:
      return 303;
    default:
      return 0;
  }
}

int gcryptHashAlgo(std::optional<crypto::Hash> h) {
  // An unknown digest and one without a number here both give 0, so the field is still filled.
  if (!h) return 0;
  switch (*h) {
    case crypto::Hash::SHA1:
      return 2;
    case crypto::Hash::SHA256:
      return 8;
    case crypto::Hash::SHA384:
      return 9;
    case crypto::Hash::SHA512:
      return 10;
    case crypto::Hash::SHA224:
      return 11;
    case crypto::Hash::SHA3_224:
      return 312;
    case crypto::Hash::SHA3_256:
      return 313;
    case crypto::Hash::SHA3_384:
      return 314;
    case crypto::Hash::SHA3_512:
      return 315;
    case crypto::Hash::SHA512_256:
      return 327;
    case crypto::Hash::SHA512_224:
      return 328;
    default:
      return 0;
  }
}

// The fields gpgsm writes after VALIDSIG: the certificate's SHA-1
// fingerprint, the signing date and time ("none 0" without a signing-time
// attribute), the certificate's expiry, version and reserved (0 0), the
// public-key and hash algorithms and the class 00. CMS has no primary key, so
// gpgsm writes no tenth field and git's %GP stays empty for it.
std::string validSigX509(const X509* cert, const std::string& fpr, base::ByteSpan cms) {
  const std::optional<base::Time> signedAt = signing::cms::SigningTime(cms);
  // Both branches yield two fields, as in "2026-12-28 20261228T210641" or "none 0", so the fields
  // that follow keep their positions.
  const std::string when = signedAt ? base::FormatRFC3339(*signedAt).substr(0, 10) + " " + isoTime(*signedAt) : "none 0";
  auto notAfter = crypto::NotAfter(cert);
  return base::Sprintf("%s %s %s 0 0 %d %d 00", fpr, when, notAfter ? isoTime(*notAfter) : std::string("0"),
                       gcryptPubKeyAlgo(crypto::CertPublicKey(cert)), gcryptHashAlgo(signing::cms::SignerDigest(cms)));
}

struct VerifyArgs {
  std::optional<std::string> sigFile;
  bool dataOnStdin = false;
};

// Arguments up to and including --verify are ignored. For "--status-fd=1 --verify sig -" the
// result is sigFile "sig" with the data on standard input.
VerifyArgs verifyArgs(const std::vector<std::string>& args) {
  VerifyArgs v;
  bool after = false;
  for (const auto& a : args) {
    if (!after) {
      after = a == "--verify";
      continue;
    }
    if (a == "-") {
      v.dataOnStdin = true;
    } else if (!a.starts_with("-") && !v.sigFile) {
      v.sigFile = a;
    }
  }
  return v;
}

// Succeeds whenever the signature itself verifies, even for an untrusted issuer; the trust
// decision shows only in the TRUST line and the report. No GOODSIG is written before the CMS check
// has passed.
base::Status verifyX509(const StatusWriter& status, base::ByteSpan sigFile, base::ByteSpan data) {
  auto block = pemDecodeFirst(sigFile);
  if (!block) {
    writeStatus(status, "NODATA 3");
    return base::Errorf("git: malformed x509 signature");
  }
  auto signer = signing::cms::VerifyDetached(*block, data);
  if (!signer) {
    // No signer has been established at this point, so a zero key ID and "unknown" fill the
    // fields.
    writeStatus(status, "BADSIG 0000000000000000 unknown");
    std::string line = base::Sprintf("tolvane: BAD x509 signature: %v\n", signer.error());
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    return base::Fail(signer.error());
  }
  // Borrowed from signer, which has to stay alive until the report is printed.
  X509* cert = signer->get();
  const std::string fpr = certFingerprint(cert);
  const std::string subject = crypto::SubjectRFC2253(cert);
  const base::Bytes signerDER = crypto::CertDER(cert);
  std::vector<crypto::X509Ptr> intermediates;
  for (auto& c : signing::cms::ParseSignerCerts(*block)) {
    // The signer's own certificate is left out by comparing DER, so the list holds just what may
    // link it to an issuer.
    if (crypto::CertDER(c.get()) != signerDER) intermediates.push_back(std::move(c));
  }
  const bool trusted = isTrustedSigner(cert, intermediates, repoSignerIssuer());

  writeStatus(status, "NEWSIG");
  writeStatus(status, "GOODSIG " + fpr + " " + subject);
  writeStatus(status, "VALIDSIG " + validSigX509(cert, fpr, *block));
  // git reads the trust level from this line; TRUST_UNDEFINED marks a good signature whose signer
  // is not known to be trusted.
  writeStatus(status, trusted ? "TRUST_FULLY 0 shell" : "TRUST_UNDEFINED 0 shell");

  std::string signerName = crypto::SubjectCommonName(cert);
  if (signerName.empty()) signerName = subject;
  std::string issuer = crypto::IssuerCommonName(cert);
  // A CA may have no common name, so its organization is used. If that is missing too, the value
  // stays empty and printGoodSig leaves the line out.
  if (issuer.empty()) issuer = firstEntry(X509_get_issuer_name(cert), NID_organizationName);
  printGoodSig("x509", trusted, {{"signer", signerName}, {"issuer", issuer}, {"expires", crypto::NotAfterDate(cert)}});
  return {};
}

}  // namespace

// SHA-1 in upper-case hex, used to name the certificate in status lines and not to decide trust.
// Empty if the digest fails.
std::string certFingerprint(const X509* cert) {
  auto sum = crypto::Digest(crypto::Hash::SHA1, crypto::CertDER(cert));
  return sum ? base::HexEncodeUpper(*sum) : std::string();
}

// Asks the pin first and then the system roots. A pin that does not match is not a refusal: the
// signer may still be trusted through a root.
bool isTrustedSigner(X509* signer, const std::vector<crypto::X509Ptr>& intermediates, const PinnedIssuer& pinned) {
  // The name alone proves nothing (anyone can make a CA of that name): the
  // certificate pinned at setup must be the signer's, or have signed it.
  if (!pinned.NameDER.empty() && !pinned.CertSHA256.empty() && pinned.NameDER == crypto::IssuerDER(signer)) {
    // Covers a pin on the signer itself, as with a self-signed certificate; nothing needs to be
    // carried then.
    if (sha256Hex(signer) == pinned.CertSHA256) return true;
    for (const auto& c : intermediates) {
      if (sha256Hex(c.get()) != pinned.CertSHA256) continue;
      EVP_PKEY* key = X509_get0_pubkey(c.get());
      // The fingerprint only finds the pinned certificate among those carried. Its key must also
      // verify the signer's certificate, or carrying a copy of the real CA would be enough to gain
      // trust.
      bool ok = key && X509_verify(signer, key) == 1;
      // A failed check leaves entries in OpenSSL's error queue, which later calls could mistake
      // for their own.
      crypto::ClearOpenSSLErrors();
      if (ok) return true;
    }
  }
  return chainsToTrustedRoot(signer, intermediates);
}

bool chainsToTrustedRoot(X509* signer, const std::vector<crypto::X509Ptr>& intermediates) {
  // System roots vouch for web servers too; only a certificate issued for
  // signing code or mail says its holder may sign. The TLS trust list vouches
  // for servers the user accepted, never for signers.
  if (!allowsSigningPurpose(signer)) return false;
  // Anything missing from here on, whether the pool, its roots or the store, means not trusted.
  auto pool = config::CertPool::System();
  if (!pool || !pool->HasSystemRoots()) return false;
  auto store = pool->Store();
  if (!store) return false;
  // The stack only borrows the certificates, so sk_X509_free releases the stack alone; freeing its
  // elements too would free them twice.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(sk_X509_new_null(),
                                                                    [](STACK_OF(X509)* s) { sk_X509_free(s); });
  for (const auto& c : intermediates) sk_X509_push(chain.get(), c.get());
  std::unique_ptr<X509_STORE_CTX, void (*)(X509_STORE_CTX*)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  // The carried certificates help to build a path but are not anchors; that has to end in the
  // store. Comparing with 1 matters because a negative result is an error.
  bool ok = ctx && X509_STORE_CTX_init(ctx.get(), store->get(), signer, chain.get()) == 1 &&
            X509_verify_cert(ctx.get()) == 1;
  crypto::ClearOpenSSLErrors();
  return ok;
}

// The repository around the current directory comes first. If it has no instance or loading fails,
// the global one is used.
std::optional<Instance> repoInstance() {
  if (auto top = TopLevel(".")) {
    auto inst = LoadInstance(*top);
    // The outer test is for a failed load, the inner one for a load that found no instance.
    if (inst && *inst) return **inst;
  }
  auto g = LoadGlobalInstance();
  if (!g) return std::nullopt;
  return *g;
}

// Returns an empty pin when there is no instance, no recorded issuer or undecodable base64.
// isTrustedSigner then skips the pin and relies on system roots.
PinnedIssuer repoSignerIssuer() {
  auto inst = repoInstance();
  if (!inst || inst->SignerIssuer.empty()) return {};
  auto der = base::Base64Decode(inst->SignerIssuer);
  if (!der) return {};
  return PinnedIssuer{std::move(*der), inst->SignerIssuerFingerprint};
}

// Passed on as a function, so the instance is looked up only when the cached keys do not verify
// the signature.
std::string repoPKS() {
  if (auto inst = repoInstance(); inst && !inst->PKS.empty()) return inst->PKS;
  return repairInstance();
}

base::Status handleGPGVerify(const std::vector<std::string>& args, std::FILE* in) {
  StatusWriter status = statusWriter(args);
  const base::Time start = base::Now();
  // Wrapping the work in a lambda brings every return, early errors included, to the single trace
  // call below.
  auto run = [&]() -> base::Status {
    VerifyArgs va = verifyArgs(args);
    if (!va.sigFile) return base::Errorf("git: --verify: no signature file given");
    auto sig = base::ReadFile(*va.sigFile);
    if (!sig) return base::Errorf("git: read signature: %w", sig.error());
    base::Bytes data;
    // Without "-" the data stays empty, and the signature is checked against zero bytes.
    if (va.dataOnStdin) {
      auto d = base::ReadStream(in);
      if (!d) return base::Errorf("git: read signed data: %w", d.error());
      data = std::move(*d);
    }
    // The armour text in the file picks the method, not the configured format, so a history with
    // both kinds can be verified.
    if (contains(*sig, "BEGIN PGP SIGNATURE")) return verifyOpenPGPGit(status, *sig, data, repoPKS);
    if (contains(*sig, "BEGIN SIGNED MESSAGE")) return verifyX509(status, *sig, data);
    std::fputs("tolvane: unrecognized signature format\n", stderr);
    writeStatus(status, "NODATA 1");
    // Carries ErrUnsupported so that a caller can tell an unknown format from a failed check.
    return base::ErrorfIs(keyring::ErrUnsupported, "git: unsupported signature format for verification");
  };
  base::Status st = run();
  std::optional<base::Error> err;
  if (!st) err = st.error();
  trace::Log("git", "verify", nullptr, trace::Args("ok", st.has_value()), base::Now() - start, err);
  return st;
}

}  // namespace tolvane::drivers::git
