// ksp validate --test: each exposed key signs, decrypts and agrees a key through
// the signing daemon, the way a tool that loaded the provider library would,
// and every answer is checked against the key's certificate here.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <set>

#include "base/encoding.h"
#include "base/format.h"
#include "cli/core/cli.h"
#include "cli/core/styles.h"
#include "crypto/ossl.h"
#include "crypto/x509.h"
#include "drivers/ksp/ksp.h"

namespace tolvane::cli {

namespace ksp = drivers::ksp;

namespace {

// Asks the daemon for its keys and puts them through three passes: signing for each key, then
// decryption for RSA, then key agreement for ECDSA. The daemon does the private half of each
// operation, and OpenSSL does the public half here with the key taken from the certificate. The
// key list, the parsed certificates and the reports share one index, and a set of failed indexes
// ties the passes together. Results collect in the reports and leave as one JSON value after the
// last pass, before the overall status is returned.
constexpr std::string_view kTestText = "tolvane ksp self-test";
constexpr std::string_view kDecryptText = "tolvane ksp decrypt test";
constexpr Style markOK = Style().Fg(2);
constexpr Style markBad = Style().Fg(1);
constexpr Style markWarn = Style().Fg(3);

base::Bytes sha256(base::ByteSpan data) {
  base::Bytes out(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// Takes the digest itself, not the text: EVP_PKEY_verify does not hash, and the signature digest
// set here must match the SHA-256 the caller used. An algo of 0 is the ECDSA case, which has no
// padding to choose; otherwise PKCS#1 v1.5 is required. A null context and a failed step give the
// same error as a bad signature.
base::Status verifyDigestSignature(EVP_PKEY* pub, ksp::SignAlgo algo, base::ByteSpan digest, base::ByteSpan sig) {
  crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new(pub, nullptr));
  bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            (algo == 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1) &&
            EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
            EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  crypto::ClearOpenSSLErrors();
  if (!ok) return base::Fail("the signature does not verify with the certificate's key");
  return {};
}

// A fresh key on the curve of `pub`.
crypto::PKeyPtr ephemeralOn(EVP_PKEY* pub) {
  // The context is made from the certificate's key, so key generation takes over its curve; a key
  // on another curve could not be used for ECDH with it.
  crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new(pub, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    crypto::ClearOpenSSLErrors();
    return nullptr;
  }
  return crypto::PKeyPtr(raw);
}

base::Result<base::Bytes> uncompressedPoint(EVP_PKEY* key) {
  size_t n = 0;
  // The first call only asks for the length, the second fills the buffer. The leading byte 0x04
  // marks an uncompressed point, and another encoding is refused. On P-256 the result is 65 bytes:
  // the marker and two coordinates of 32 bytes each.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &n) != 1 || n == 0) {
    return base::Fail(crypto::OpenSSLError("public point"));
  }
  base::Bytes out(n);
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), n, &n) != 1 ||
      out.empty() || out[0] != 0x04) {
    return base::Fail(crypto::OpenSSLError("public point"));
  }
  out.resize(n);
  return out;
}

// Gives the raw shared secret, with no key derivation applied, so the caller can compare it
// directly or hash it first. The first derive call reports the size needed and the second writes
// the secret.
base::Result<base::Bytes> ecdh(EVP_PKEY* own, EVP_PKEY* peer) {
  crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new(own, nullptr));
  size_t n = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &n) != 1) {
    return base::Fail(crypto::OpenSSLError("ECDH"));
  }
  base::Bytes out(n);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1) return base::Fail(crypto::OpenSSLError("ECDH"));
  out.resize(n);
  return out;
}

// Collects one key's results over the passes. Each line is always stored as JSON but printed only
// when the run is not in JSON mode, so the two forms cannot drift apart.
struct KeyReport {
  std::string label;
  bool jsonOutput = false;  // the run's: the lines are not shown
  base::Json checks = base::Json::array();
  void line(std::string_view m, std::string_view check, std::string_view result, const std::string& rest,
            base::ByteSpan signature = {}) {
    const Style& st = m == "✓" ? markOK : m == "✗" ? markBad : markWarn;
    // The label and the detail can carry text from the daemon, so control characters are escaped
    // before they reach the terminal. The JSON below keeps the unescaped text.
    if (!jsonOutput) std::fputs(("  " + st.Render(m) + " " + EscapeControls(label) + " — " + EscapeControls(rest) + "\n").c_str(), stdout);
    base::Json j = base::Json::object();
    j["check"] = std::string(check);
    j["result"] = std::string(result);
    j["detail"] = rest;
    if (!signature.empty()) j["signature"] = base::Base64Encode(signature);
    checks.push_back(std::move(j));
  }
};

}  // namespace

base::Status runKspSelfTest(CliRun& run, const std::string& keyring) {
  auto keys = ksp::ClientListKeys(keyring);
  if (!keys) return base::Errorf("reach signing daemon: %w", keys.error());
  if (keys->empty()) {
    printWarn("No exposed keys to test (run: tolvane ksp install --keyring <name>)");
    return {};
  }
  const base::Bytes digest = sha256(base::AsBytes(kTestText));
  std::vector<KeyReport> reports(keys->size());
  // Holds indexes rather than a running count, so a key that fails both signing and decryption
  // counts once.
  std::set<size_t> failed;
  std::vector<crypto::X509Ptr> certs(keys->size());
  for (size_t i = 0; i < keys->size(); i++) {
    const auto& k = (*keys)[i];
    reports[i].label = k.Label;
    reports[i].jsonOutput = run.jsonOutput;
    if (auto kn = ksp::DecodeKeyName(k.ID); kn && !kn->Keyring.empty()) reports[i].label = kn->Keyring + " / " + k.Label;
    // A certificate that does not parse leaves a null entry. The signing pass turns that into a
    // failure, while the two later passes skip the key.
    if (auto c = crypto::ParseCertificate(k.CertDER)) certs[i] = std::move(*c);
  }

  for (size_t i = 0; i < keys->size(); i++) {
    const auto& k = (*keys)[i];
    ksp::SignAlgo algo = k.KeyType == "ECDSA" ? 0 : 1;
    auto sig = ksp::ClientSign(k.ID, algo, digest);
    // A signing failure does not take the key out of the later passes; an RSA key refused here is
    // still asked to decrypt.
    if (!sig) {
      reports[i].line("✗", "sign", "failed", sig.error().Message());
      failed.insert(i);
      continue;
    }
    // A signature counts only when the certificate's key verifies it.
    EVP_PKEY* pub = certs[i] ? X509_get0_pubkey(certs[i].get()) : nullptr;
    auto ok = pub ? verifyDigestSignature(pub, algo, digest, *sig)
                  : base::Status(base::Fail("the key's certificate cannot be read"));
    if (!ok) {
      reports[i].line("✗", "sign", "failed", "signature check: " + ok.error().Message());
      failed.insert(i);
      continue;
    }
    reports[i].line("✓", "sign", "ok", base::Sprintf("signed OK (%s), signature verified", k.KeyType), *sig);
  }

  for (size_t i = 0; i < keys->size(); i++) {
    const auto& k = (*keys)[i];
    if (k.KeyType != "RSA" || !certs[i]) continue;
    EVP_PKEY* pub = X509_get0_pubkey(certs[i].get());
    // The daemon's key type and the certificate must both say RSA before anything is encrypted.
    if (!pub || EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA) continue;
    auto ct = crypto::EncryptOAEPSHA256(pub, base::AsBytes(kDecryptText));
    // Encryption happens locally, so a failure here says nothing about the daemon and adds no
    // check. OAEP with SHA-256 costs 66 bytes, so a 2048-bit key has room for 190, well above the
    // 24 of the test text.
    if (!ct) continue;
    auto plain = ksp::ClientDecrypt(k.ID, *ct, "oaep", "SHA256");
    if (!plain) {
      reports[i].line("✗", "decrypt", "failed", "decrypt: " + plain.error().Message());
      failed.insert(i);
    } else if (base::AsText(*plain) == kDecryptText) {
      reports[i].line("✓", "decrypt", "ok", "decrypt OK");
    } else {
      reports[i].line("✗", "decrypt", "failed", "decrypt: plaintext mismatch");
      failed.insert(i);
    }
    base::Cleanse(plain ? plain->data() : nullptr, plain ? plain->size() : 0);
  }

  for (size_t i = 0; i < keys->size(); i++) {
    const auto& k = (*keys)[i];
    if (k.KeyType != "ECDSA" || !certs[i]) continue;
    EVP_PKEY* pub = X509_get0_pubkey(certs[i].get());
    if (!pub || EVP_PKEY_get_base_id(pub) != EVP_PKEY_EC) continue;
    crypto::PKeyPtr eph = ephemeralOn(pub);
    if (!eph) continue;
    auto point = uncompressedPoint(eph.get());
    if (!point) continue;
    auto secret = ksp::ClientDeriveKey(k.ID, *point);
    if (!secret) {
      reports[i].line("✗", "derive", "failed", "derive: " + secret.error().Message());
      failed.insert(i);
      continue;
    }
    if (secret->empty()) {
      reports[i].line("✗", "derive", "failed", "derive: empty secret");
      failed.insert(i);
      continue;
    }
    // The daemon combined its private key with the ephemeral point; this combines the ephemeral
    // private key with the certificate's point. Both must arrive at the same secret.
    auto expected = ecdh(eph.get(), pub);
    if (!expected) {
      // The daemon did answer but there is nothing to compare with, so the check is recorded as
      // unchecked and the key is not marked failed.
      reports[i].line("!", "derive", "unchecked", "derive: peer ECDH failed: " + expected.error().Message());
    } else if (*secret == *expected) {
      reports[i].line("✓", "derive", "ok",
                      base::Sprintf("derive OK (%d-byte secret, verified)", static_cast<int64_t>(secret->size())));
    } else if (secret->size() == 32 && *secret == sha256(*expected)) {
      // A daemon may also return the SHA-256 of the shared secret. On P-256 both forms are 32
      // bytes long, so the contents decide which one it was, not the length.
      reports[i].line("✓", "derive", "ok", base::Sprintf("derive OK (%d-byte derived key, verified)", int64_t(32)));
    } else {
      reports[i].line("✗", "derive", "failed",
                      base::Sprintf("derive: secret mismatch (got %d bytes, expected %d)",
                                    static_cast<int64_t>(secret->size()), static_cast<int64_t>(expected->size())));
      failed.insert(i);
    }
    base::Cleanse(secret->data(), secret->size());
    if (expected) base::Cleanse(expected->data(), expected->size());
  }

  base::Json keysJ = base::Json::array();
  for (size_t i = 0; i < reports.size(); i++) {
    base::Json j = base::Json::object();
    j["label"] = reports[i].label;
    j["keyType"] = (*keys)[i].KeyType;
    // Means that no check failed: a key whose decrypt or derive check was skipped or left
    // unchecked still passes.
    j["passed"] = failed.count(i) == 0;
    j["checks"] = std::move(reports[i].checks);
    keysJ.push_back(std::move(j));
  }
  base::Json data = base::Json::object();
  data["keys"] = std::move(keysJ);
  data["failed"] = failed.size();
  data["total"] = keys->size();
  // Printed before the failure is returned, so a failing run still delivers the result of each
  // key.
  printJSON(run, std::move(data));
  if (!failed.empty()) {
    return base::Fail(base::Sprintf("%d of %d key(s) failed", static_cast<int64_t>(failed.size()),
                                    static_cast<int64_t>(keys->size())));
  }
  return {};
}

}  // namespace tolvane::cli
