// The verify command: a signature embedded in a file (through the format
// registry), a detached OpenPGP or CMS signature over a data file, or a raw hex
// signature over the SHA-256 of hex data; with a keyring named, the signer is
// also compared with a key of it.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include <openssl/bn.h>

#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "cli/core/cli.h"
#include "cli/core/styles.h"
#include "cmd/tolvane/cli/commands/signcmds.h"
#include "cmd/tolvane/cli/commands/signer_lookup.h"
#include "cmd/tolvane/cli/forms.h"
#include "cmd/tolvane/cli/parts.h"
#include "cmd/tolvane/cli/picklists.h"
#include "crypto/hash.h"
#include "crypto/ossl.h"
#include "crypto/x509.h"
#include "signing/cms/cms.h"
#include "signing/openpgp/openpgp.h"
#include "xverify/xverify.h"

namespace tolvane::cli {

base::Result<keyring::CryptokiObject> loadVerifyKey(CliRun& run) {
  const SignOptions& so = signOpts(run);
  auto opened = providerByName(run, so.verifyKeyring);
  if (!opened) return base::Fail(opened.error());
  scopedProvider sp(std::move(*opened));
  keyring::KeyRing kr = keyring::NewKeyRing(sp.p, base::Logger());
  auto ref = keyRefFor(kr, so.verifyKey, so.verifyKeyring);
  if (!ref) return base::Fail(ref.error());
  return kr.GetObject(base::Context::Background(), *ref);
}

namespace {

using Stream = tui::style::Stream;

void fingerprintMatch(keyMatchResult& m, const keyring::CryptokiObject& obj, const signing::VerifyResult& result) {
  m.matches = crypto::CertFingerprint(obj.Certificate.get()) == result.SignerFingerprint;
  // The key that verified decides: a renewed certificate of the same key is the same signer.
  crypto::PublicKey mine = objectPublicKey(obj);
  if (!m.matches && !result.SignerPublicKey.empty() && !mine.empty()) m.matches = mine.Equal(result.SignerPublicKey);
  if (m.matches) {
    m.msg = kMatchesSelectedKey;
  } else {
    m.msg = kDifferentKey;
    if (!result.Signer.empty()) m.msg += " (" + result.Signer + ")";
  }
}

// The key match of an embedded signature, from the key that verified it, which
// every format names: a signer certificate is compared with the selected key's
// own (matching, as a renewed one does, when the public keys are the same);
// otherwise the public keys are.
keyMatchResult verifyKeyMatch(const signing::VerifyResult& result, const base::Result<keyring::CryptokiObject>& obj) {
  keyMatchResult m;
  if (!obj) {
    m.err = obj.error();
    return m;
  }
  if (!result.SignerFingerprint.empty() && obj->Certificate) {
    fingerprintMatch(m, *obj, result);
    return m;
  }
  crypto::PublicKey pub = objectPublicKey(*obj);
  if (!result.SignerPublicKey.empty() && !pub.empty()) {
    m.matches = pub.Equal(result.SignerPublicKey);
    m.msg = m.matches ? kVerifiedAgainstSelectedKey : kDifferentKey;
    if (!m.matches && !result.Signer.empty()) m.msg += " (" + result.Signer + ")";
    return m;
  }
  if (result.Signer.empty()) {
    m.msg = kSignerUnknown;
    return m;
  }
  // Neither comparison could be made: no evidence of another key either.
  m.msg = kCouldNotCompare;
  m.undetermined = true;
  return m;
}

// The key match of a detached CMS signature whose signer certificate holds `signerPub`.
keyMatchResult fingerprintKeyMatch(const base::Result<keyring::CryptokiObject>& obj, const signing::VerifyResult& result,
                                   const crypto::PublicKey& signerPub) {
  keyMatchResult m;
  if (!obj) {
    m.err = obj.error();
    return m;
  }
  if (obj->Certificate) {
    fingerprintMatch(m, *obj, result);
    return m;
  }
  // A key without a certificate is compared by its public key.
  if (obj->PublicKey.empty()) {
    m.err = errKeyHasNoCertificate;
    return m;
  }
  m.matches = obj->PublicKey.Equal(signerPub);
  if (m.matches) {
    m.msg = kVerifiedAgainstSelectedKey;
  } else {
    m.msg = kDifferentKey;
    if (!result.Signer.empty()) m.msg += " (" + result.Signer + ")";
  }
  return m;
}

keyMatchResult verifyKeyMatchFingerprint(CliRun& run, const signing::VerifyResult& result,
                                         const crypto::PublicKey& signerPub) {
  keyMatchResult m = fingerprintKeyMatch(loadVerifyKey(run), result, signerPub);
  // Without --key the keyring's first key was a guess: the one with the
  // signer's certificate or key, when another key is, is the signer.
  if (!m.matches && !m.err && signOpts(run).verifyKey.empty()) {
    if (auto named = keyringSignerOf(run, result.SignerFingerprint, signerPub)) {
      m = fingerprintKeyMatch(std::move(*named), result, signerPub);
    }
  }
  return m;
}

std::string serialDecimal(const base::Bytes& content) {
  if (content.empty()) return "<nil>";
  crypto::BNPtr n(BN_bin2bn(content.data(), static_cast<int>(content.size()), nullptr));
  if (!n) return "<nil>";
  // Two's complement: a set top bit means the value less 2^(8·len).
  if (content[0] & 0x80) {
    crypto::BNPtr full(BN_new());
    if (!full || BN_set_bit(full.get(), static_cast<int>(content.size() * 8)) != 1 ||
        BN_sub(n.get(), n.get(), full.get()) != 1) {
      return "<nil>";
    }
  }
  char* text = BN_bn2dec(n.get());
  if (!text) return "<nil>";
  std::string out(text);
  OPENSSL_free(text);
  return out;
}

// The failure of a result that is not valid: a signature that does not hold, or
// one of a kind that is not checked, by the result's cause.
base::Error notValid(const signing::VerifyResult& r) {
  if (r.Cause && r.Cause->Is(signing::ErrUnsupportedInput)) {
    return NewCodedError(kCodeUnsupported, "verification failed", base::Error(r.Error, {*r.Cause}));
  }
  return verificationFailed(r.Error);
}

void printVerifyResult(CliRun& run, const signing::VerifyResult& r, const keyMatchResult& m) {
  if (run.jsonOutput) {
    std::map<std::string, base::Json> o;
    o["valid"] = r.Valid;
    o["format"] = r.Format;
    if (!r.Signer.empty()) {
      std::map<std::string, base::Json> cert;
      if (!r.SignerIssuer.empty()) cert["issuer"] = r.SignerIssuer;
      if (!r.SignerKeyType.empty()) cert["keyType"] = r.SignerKeyType;
      if (!r.SignerNotBefore.empty()) {
        cert["notBefore"] = r.SignerNotBefore;
        cert["notAfter"] = r.SignerNotAfter;
      }
      if (!r.SignerSerial.empty()) cert["serial"] = r.SignerSerial;
      o["signer"] = r.Signer;
      if (!cert.empty()) o["certificate"] = base::SortedObject(cert);
    }
    if (!r.Timestamp.empty()) o["timestamp"] = r.Timestamp;
    if (!m.msg.empty()) {
      o["keyMatch"] = m.msg;
      o["matchesKey"] = m.matches;
    }
    if (m.err) o["keyMatchError"] = m.err->Message();
    if (!r.Error.empty()) o["error"] = r.Error;
    if (!r.Notes.empty()) o["notes"] = r.Notes;
    printJSON(run, base::SortedObject(o));
    return;
  }
  if (!r.Valid) {
    std::fputs((errStyle.Render("Verification Failed", Stream::Stdout) + "\n").c_str(), stdout);
    if (!r.Error.empty()) printStyledLine(resultRed, r.Error);
    for (const std::string& n : r.Notes) printStyledLine(resultYellow, "Note: " + n);
    std::fflush(stdout);
    return;
  }
  std::fputs((okStyle.Render("Signature Valid", Stream::Stdout) + "\n").c_str(), stdout);
  printLabelLine("Format:", r.Format);
  if (!r.Signer.empty()) printLabelLine("Signer:", r.Signer);
  if (!r.SignerIssuer.empty()) printLabelLine("Issuer:", r.SignerIssuer);
  if (!r.SignerKeyType.empty()) printLabelLine("Key:", r.SignerKeyType);
  if (!r.SignerNotBefore.empty()) printLabelLine("Valid:", r.SignerNotBefore + " to " + r.SignerNotAfter);
  if (!r.SignerSerial.empty()) printLabelLine("Serial:", r.SignerSerial);
  if (!r.Timestamp.empty()) printLabelLine("Timestamp:", r.Timestamp);
  // What the verdict does not check but found failing, beside it.
  for (const std::string& n : r.Notes) printStyledLine(resultYellow, "Note: " + n);
  if (!m.msg.empty()) printStyledLine(m.matches ? resultGreen : resultYellow, m.msg);
  if (m.err && m.err->Is(errKeyHasNoCertificate)) {
    printStyledLine(dimStyle, "Couldn't compare with the selected key: " + m.err->Message());
  }
  // Valid means consistent with the certificate the signature carries; only a
  // matched key (or a format checked against it) says who made it.
  if (!m.matches && r.Format != "gpg" && r.Format != "raw") printLabelLine("Trust:", kNoTrustAnchor);
  std::fflush(stdout);
}

}  // namespace

base::Status runVerifyFormat(CliRun& run, const std::string& path) {
  const SignOptions& so = signOpts(run);
  signing::Registry reg = newSignRegistry(so);
  std::optional<base::Result<keyring::CryptokiObject>> chosen;
  signing::VerifyOpts o;
  o.Format = canonicalFormat(so.verifyFormat);
  // Without --key, formats checked against a key try the keyring's keys, the
  // one the signature names first.
  std::optional<std::vector<openPGPCandidate>> tried;
  if (!so.verifyKeyring.empty() && so.verifyKey.empty()) {
    tried = signerCandidates(run, reg, path, o.Format);
    if (tried) {
      for (const openPGPCandidate& k : *tried) o.SignerKeys.push_back(k.Public);
    }
  }
  if (!so.verifyKeyring.empty() && !tried) chosen = loadVerifyKey(run);
  // Formats whose signatures carry no certificate (RPM, Debian) check against it.
  if (chosen && *chosen) o.SignerKey = objectPublicKey(**chosen);
  auto res = reg.Verify(base::Context::Background(), path, o);
  if (!res) return base::Fail(res.error());
  if (tried && res->Valid) {
    // The key that verified is the signer, named as a detached signature's is.
    for (const openPGPCandidate& k : *tried) {
      if (!res->SignerPublicKey.empty() && k.Public.Equal(res->SignerPublicKey)) {
        res->Signer = signerLabel(k.Object);
        chosen = k.Object;
        break;
      }
    }
  }
  // These formats are checked only against the chosen key: a key that cannot be
  // had is the answer, not a signature that could not be checked.
  if (chosen && !*chosen && checksAgainstSignerKey(res->Format)) {
    return base::Errorf("key %q of keyring %q: %w", so.verifyKey, so.verifyKeyring, chosen->error());
  }
  keyMatchResult m;
  if (res->Valid && chosen) m = verifyKeyMatch(*res, *chosen);
  // Without --key the keyring's first key was a guess: the one with the
  // signer's certificate or key, when another key is, is the signer.
  if (!m.matches && !m.msg.empty() && !m.undetermined && !tried && so.verifyKey.empty()) {
    if (auto named = keyringSignerOf(run, res->SignerFingerprint, res->SignerPublicKey)) {
      m = verifyKeyMatch(*res, base::Result<keyring::CryptokiObject>(std::move(*named)));
    }
  }
  printVerifyResult(run, *res, m);
  if (!res->Valid) return base::Fail(notValid(*res));
  return m.failure();
}

// A detached OpenPGP signature named alone ("f.sig", "f.asc"): the file it
// signs, by its name less that extension.
std::optional<std::string> detachedSignatureAlone(const SignOptions& so, const std::string& path) {
  if (!so.verifyFormat.empty() && canonicalFormat(so.verifyFormat) != "gpg") return std::nullopt;
  const std::string lower = base::ToLowerASCII(path);
  if (!lower.ends_with(".sig") && !lower.ends_with(".asc")) return std::nullopt;
  auto f = base::File::Open(expandPathLocal(path), O_RDONLY);
  if (!f) return std::nullopt;
  std::array<uint8_t, 64> head{};
  ssize_t n;
  do {
    n = ::read(f->fd(), head.data(), head.size());
  } while (n < 0 && errno == EINTR);
  if (n <= 0 || !isOpenPGPSignature(base::ByteSpan(head.data(), size_t(n)))) return std::nullopt;
  return path.substr(0, path.size() - 4);
}

base::Status runVerifyDetached(CliRun& run, const std::string& dataPath, const std::string& sigPath) {
  // Mapped, not read: a large file is checked without a copy in memory. What
  // cannot be mapped (a pipe) is read.
  auto mapped = base::MappedFile::Open(expandPathLocal(dataPath));
  base::Bytes read;
  if (!mapped) {
    auto b = base::ReadFile(expandPathLocal(dataPath));
    if (!b) return base::Errorf("read data file: %w", b.error());
    read = std::move(*b);
  }
  const base::ByteSpan data = mapped ? mapped->bytes() : base::ByteSpan(read);
  auto sig = base::ReadFile(expandPathLocal(sigPath));
  if (!sig) return base::Errorf("read signature file: %w", sig.error());

  signing::VerifyResult r;
  r.File = dataPath;
  keyMatchResult m;
  if (isOpenPGPSignature(*sig)) {
    r.Format = "gpg";
    auto packets = dearmorOpenPGP(*sig);
    if (!packets) return base::Fail(packets.error());
    if (auto st = verifyOpenPGPSignatures(run, data, *packets, r); !st) return st;
  } else if (isCMSSignature(*sig)) {
    r.Format = "cms";
    base::Bytes cmsDER = decodeCMS(*sig);
    auto cert = signing::cms::VerifyDetachedAny(cmsDER, data);
    if (!cert) {
      r.Error = cert.error().Message();
    } else {
      r.Valid = true;
      r.Signer = cert->Subject.CommonName;
      r.SignerFingerprint = crypto::Fingerprint(cert->Raw);
      r.SignerIssuer = cert->Issuer.CommonName;
      r.SignerSerial = serialDecimal(cert->SerialNumber);
      r.SignerNotBefore = crypto::FormatDate(cert->NotBefore);
      r.SignerNotAfter = crypto::FormatDate(cert->NotAfter);
      r.SignerKeyType = keyTypeOf(cert->PublicKey);
      if (!signOpts(run).verifyKeyring.empty()) m = verifyKeyMatchFingerprint(run, r, cert->PublicKey);
    }
  } else {
    if (auto packets = dearmorOpenPGP(*sig); packets && !packets->empty()) {
      if (auto sigs = signing::openpgp::SignaturePackets(*packets);
          !sigs && sigs.error().Is(signing::openpgp::ErrInlineMessage)) {
        return base::Fail(NewCodedError(kCodeUnsupported, sigPath, sigs.error()));
      }
    }
    return base::Errorf("unrecognized detached signature format in %s (expected OpenPGP or CMS/PKCS#7)", sigPath);
  }
  // Data cut short or rewritten while it was checked gives no verdict.
  if (mapped) {
    if (auto st = mapped->Intact(); !st) return base::Errorf("read data file: %w", st.error());
  }
  printVerifyResult(run, r, m);
  if (r.Valid) return m.failure();
  return base::Fail(notValid(r));
}

base::Status runVerifyRaw(CliRun& run) {
  const SignOptions& so = signOpts(run);
  if (so.verifyData.empty()) return base::Fail(std::string("--data is required for raw verification"));
  if (so.verifySig.empty()) return base::Fail(std::string("--sig is required for raw verification"));
  auto data = base::HexDecode(so.verifyData);
  if (!data) return base::Errorf("decode --data: %w", data.error());
  auto sig = base::HexDecode(so.verifySig);
  if (!sig) return base::Errorf("decode --sig: %w", sig.error());
  auto opened = providerByName(run, so.verifyKeyring);
  if (!opened) return base::Errorf("open keyring: %w", opened.error());
  scopedProvider sp(std::move(*opened));
  keyring::KeyRing kr = keyring::NewKeyRing(sp.p, base::Logger());
  auto ref = keyRefFor(kr, so.verifyKey, so.verifyKeyring);
  if (!ref) return base::Fail(ref.error());
  auto obj = kr.GetObject(base::Context::Background(), *ref);
  if (!obj) return base::Errorf("get key: %w", obj.error());

  keyring::SignOpts o = keyring::DefaultSignOpts(obj->KeyParam);
  auto digest = crypto::Digest(crypto::Hash::SHA256, *data);
  if (!digest) return base::Fail(digest.error());
  signing::VerifyResult r;
  r.Format = "raw";
  r.Signer = obj->Label;
  if (isECDSAParamSet(obj->KeyParam) && !isDERECDSASignature(*sig)) {
    // Raw ECDSA signatures are DER both ways, whatever a keyring speaks.
    r.Error = "an ECDSA signature must be DER (a SEQUENCE of r and s)";
  } else {
    base::Status st = kr.Verify(base::Context::Background(), *ref, *digest, *sig, o);
    // A keyring that cannot verify leaves it to the object's public key.
    if (!st && st.error().Is(keyring::ErrUnsupported)) {
      if (crypto::PublicKey pub = objectPublicKey(*obj); !pub.empty()) {
        st = keyring::xverify::Verify(pub, o.Mechanism, o.HashFunc, *digest, *sig);
      }
    }
    r.Valid = static_cast<bool>(st);
    if (!st) r.Error = st.error().Message();
  }
  if (run.jsonOutput) {
    base::Json j = base::Json::object();
    j["valid"] = r.Valid;
    j["format"] = r.Format;
    j["error"] = r.Error;
    printJSON(run, std::move(j));
  } else {
    printVerifyResult(run, r, {});
  }
  if (r.Valid) return {};
  return base::Fail(verificationFailed(r.Error));
}

base::Status runVerify(Command& cmd, const std::vector<std::string>& args) {
  CliRun& run = runOf(cmd);
  SignOptions& so = signOpts(run);
  auto allKeyrings = [&run] { return keyringOptions(run); };
  auto signingKeys = [&run](const std::string& keyring) { return signingKeyOptions(run, keyring); };
  auto signingKeyRefs = [&run](const std::string& keyring) { return keyReferenceOptions(run, keyring, true); };
  if (so.verifyFormat == "raw" || (so.verifyFormat.empty() && (!so.verifyData.empty() || !so.verifySig.empty()))) {
    return runVerifyRaw(run);
  }
  std::string path = args.empty() ? "" : args[0];
  auto fileF = fileField("File", &path, {});
  auto sigF = fileField("Detached signature", &so.verifySigFile, {".sig", ".asc", ".p7s", ".pem"});
  sigF->required = false;
  sigF->place = "(embedded in the file)";
  auto formatF = selectField("Format", &so.verifyFormat, signingFormatOptions(), false);
  auto keyF = keyField(
      "Key (optional)", &so.verifyKeyring, &so.verifyKey, allKeyrings, signingKeys, false);
  form f(run);
  f.title = "Verify signature";
  f.fields = {fileF, sigF, formatF, keyF};
  f.help = so.verifyCmd;
  auto proceed = f.prompt();
  if (!proceed) return base::Fail(proceed.error());
  if (!*proceed) return {};

  if (path.empty()) return base::Fail(std::string("file path required"));
  // A named key is looked for in the keyring in use first, which alone is opened.
  if (!so.verifyKey.empty()) {
    if (auto st = useKeyringInUse(run, &so.verifyKeyring, so.verifyKey, {}, true); !st) return st;
  }
  if (auto st = resolveKeyRing(&so.verifyKeyring, so.verifyKey, allKeyrings, signingKeyRefs); !st) {
    return st;
  }
  if (so.verifySigFile.empty()) {
    if (auto data = detachedSignatureAlone(so, path)) {
      if (!base::PathExists(expandPathLocal(*data))) {
        return base::Fail(command::NewUsageError(
            base::Sprintf("%s is a detached signature and %s does not exist: name the signed file and pass the "
                          "signature with --signature",
                          path, *data)));
      }
      return runVerifyDetached(run, *data, path);
    }
    return runVerifyFormat(run, path);
  }
  return runVerifyDetached(run, path, so.verifySigFile);
}

void verifyCommands(CliRun& run, Command& root) {
  auto& c = root.AddCommand("verify [file]", "Verify a signature on a file");
  c.Args = command::MaximumNArgs(1);
  c.GroupID = "signing";
  c.Run = runVerify;
  auto& fl = c.Flags();
  SignOptions& so = signOpts(run);
  fl.String("format", 0, &so.verifyFormat, "",
            "signature format (apple, pe, openpgp, rpm, deb, cab, msi, jar, nuget, pdf, odf, powershell, raw; "
            "auto-detect if empty)");
  fl.String("keyring", 0, &so.verifyKeyring, "", "keyring to check the signer against (required for OpenPGP and raw)");
  fl.String("key", 0, &so.verifyKey, "", "key label, ID, or fingerprint");
  fl.String("signature", 0, &so.verifySigFile, "", "detached signature file (for signatures stored separately)");
  fl.String("data", 0, &so.verifyData, "", "hex-encoded data to verify (raw mode)");
  fl.String("sig", 0, &so.verifySig, "", "hex-encoded signature to verify (raw mode)");
  so.verifyCmd = &c;
}

}  // namespace tolvane::cli
