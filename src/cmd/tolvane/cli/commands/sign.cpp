// The sign command: one file in any registered format with a keyring key, or
// in raw mode the SHA-256 digest of hex data or of a file's bytes.

#include <cstdio>
#include <optional>

#include "base/encoding.h"
#include "base/file.h"
#include "base/strings.h"
#include "cli/core/cli.h"
#include "cli/core/styles.h"
#include "cmd/tolvane/cli/commands/signcmds.h"
#include "cmd/tolvane/cli/forms.h"
#include "cmd/tolvane/cli/parts.h"
#include "cmd/tolvane/cli/picklists.h"
#include "config/config.h"
#include "crypto/hash.h"
#include "crypto/x509.h"
#include "signing/openpgp/openpgp.h"

namespace tolvane::cli {

namespace {

using Stream = tui::style::Stream;

// The keyrings that can sign, and their signing keys, as the form's loaders.
keyringLoader signingKeyrings(CliRun& run) {
  return [&run] { return keyringOptions(run, [](const keyring::Capabilities& c) { return c.Sign; }); };
}
keyLoader signingKeys(CliRun& run) {
  return [&run](const std::string& keyring) { return signingKeyOptions(run, keyring); };
}
// Every text that names a signing key, for finding the keyring that holds one.
keyLoader signingKeyRefs(CliRun& run) {
  return [&run](const std::string& keyring) { return keyReferenceOptions(run, keyring, true); };
}
bool canSign(const keyring::Capabilities& c) { return c.Sign; }

signing::KeyFunc keyCallback(const keyring::KeyRing& kr, const keyring::CryptokiObjectRef& ref) {
  return [kr, ref](const base::Context& ctx) -> base::Result<signing::KeyResult> {
    auto obj = kr.GetObject(ctx, ref);
    if (!obj) return base::Fail(obj.error());
    signing::KeyResult out;
    out.Key = std::make_shared<keyring::ProviderSigner>(base::Context::Background(), kr.Provider(), ref,
                                                        keyring::DefaultSignOpts(obj->KeyParam));
    if (obj->Certificate) out.Certs.push_back(crypto::CertDER(obj->Certificate.get()));
    for (const auto& c : obj->CertChain) out.Certs.push_back(crypto::CertDER(c.get()));
    return out;
  };
}

// The flag, else the keyring's service, else the keyring's settings as the run
// read them.
std::string chooseTimestampURL(const SignOptions& so, keyring::Provider& p, const config::KeyringConfig& cfg) {
  if (!so.signTimestamp.empty()) return so.signTimestamp;
  if (auto* adv = keyring::Offers<keyring::TimestampAdvertiser>(p)) {
    if (auto url = adv->TimestampURL(base::Context::Background()); url && !url->empty()) return *url;
  }
  return cfg.Timestamp;
}

// What --force does to a file already signed in `format`: formats that keep
// earlier signatures (a PDF gains a revision) add one, the others replace it.
std::string forceEffect(const signing::Registry& reg, const std::string& path, std::string_view format) {
  std::string f(format);
  if (f.empty()) {
    if (auto detected = reg.DetectFormat(path)) f = *detected;
  }
  return f == "pdf" ? "add another signature" : "replace the signature";
}

// The written file checked once more. The key's own public key goes along, so
// formats checked against a key (RPM, Debian) and detached OpenPGP can say valid.
base::Result<signing::VerifyResult> verifySigned(const SignOptions& so, const signing::Registry& reg,
                                                 const signing::SignResult& res, const std::string& dataPath,
                                                 const crypto::PublicKey& pub) {
  // The signer checked what it wrote from the digests it took on the way out:
  // reading a large input once more would only repeat that work.
  if (res.Checked && !pub.empty()) {
    signing::VerifyResult v = *res.Checked;
    if (res.Format == "gpg" && v.Valid) v.Signer = so.signKey;
    return v;
  }
  if (res.Format == "gpg") {
    signing::VerifyResult v;
    v.Format = res.Format;
    v.File = res.File;
    if (pub.empty()) {
      v.Error = "selected key has no public key to verify against";
      return v;
    }
    // Mapped, not read: a large file is checked without a copy in memory.
    auto data = base::MappedFile::Open(dataPath);
    if (!data) return base::Fail(data.error());
    auto sig = base::ReadFile(res.File);
    if (!sig) return base::Fail(sig.error());
    auto st = signing::openpgp::VerifyDetached(data->bytes(), *sig, pub);
    if (auto intact = data->Intact(); !intact) return base::Fail(intact.error());
    if (!st) {
      v.Error = st.error().Message();
      return v;
    }
    v.Valid = true;
    v.Signer = so.signKey;
    v.SignerPublicKey = pub;
    return v;
  }
  signing::VerifyOpts o;
  o.Format = res.Format;
  o.SignerKey = pub;
  return reg.Verify(base::Context::Background(), res.File, o);
}

}  // namespace

namespace {

// The signer of a freshly signed file compared with the chosen key: the key
// that verified the signature, whatever the format, against the selected one.
keyMatchResult keyMatchIn(keyring::Provider& p, const signing::VerifyResult& result,
                          const keyring::CryptokiObjectRef& ref) {
  keyMatchResult m;
  auto obj = p.GetObject(base::Context::Background(), ref);
  if (!obj) return m;
  crypto::PublicKey pub = objectPublicKey(*obj);
  if (!result.SignerPublicKey.empty() && !pub.empty()) {
    m.matches = pub.Equal(result.SignerPublicKey);
    m.msg = m.matches ? kVerifiedAgainstSelectedKey : kDifferentKey;
    return m;
  }
  // No comparison could be made: that is no evidence of another key.
  if (!result.Signer.empty()) {
    m.msg = kCouldNotCompare;
    m.undetermined = true;
  }
  return m;
}

}  // namespace

namespace {

// What a verifier that checks validity would say of the certificate the key
// signs under: expired or not yet valid.
std::vector<std::string> certificateWarnings(const X509* cert) {
  std::vector<std::string> out;
  if (!cert) return out;
  const base::Time now = base::Now();
  auto nb = crypto::NotBefore(cert);
  auto na = crypto::NotAfter(cert);
  if (na && *na < now) {
    out.push_back("the signing certificate expired on " + base::FormatRFC3339(*na) +
                  "; verifiers that check validity refuse this signature");
  } else if (nb && *nb > now) {
    out.push_back("the signing certificate is not valid until " + base::FormatRFC3339(*nb) +
                  "; verifiers that check validity refuse this signature");
  }
  return out;
}

// A signature written that its own check refuses: a failure, never "Signed
// successfully".
base::Status signedButInvalid(const signing::SignResult& res, std::string_view reason) {
  return codedErrorf(kCodeInvalidSignature, "%s was written but its signature does not verify: %s", res.File,
                     reason.empty() ? "signature is invalid" : reason);
}

// A bare key signs under a throw-away certificate, which may be short-lived
// (a format's own lifetime): said when it ends within a day. `throwAway` as
// for printSignText.
std::optional<std::string> throwAwayExpiryWarning(const signing::VerifyResult& v, const std::string& throwAway) {
  if (v.SignerNotAfter.empty() || throwAway.empty()) return std::nullopt;
  if (v.SignerNotAfter > crypto::FormatDate(base::Now() + std::chrono::hours(24))) return std::nullopt;
  return "the throw-away certificate made for this key expires within a day (" + v.SignerNotAfter + ")";
}

// `throwAway`: the fingerprint of the self-signed certificate the format made
// for a key without one, or empty.
base::Status printSignText(CliRun& run, const signing::Registry& reg, const signing::SignResult& res,
                           const std::string& path, const crypto::PublicKey& pub, keyring::Provider& p,
                           const keyring::CryptokiObjectRef& ref, const std::string& throwAway) {
  const SignOptions& so = signOpts(run);
  auto v = verifySigned(so, reg, res, path, pub);
  if (v && !v->Valid) return signedButInvalid(res, v->Error);
  std::fputs((okStyle.Render("Signed successfully", Stream::Stdout) + "\n").c_str(), stdout);
  printLabelLine("File:", res.File);
  printLabelLine("Format:", res.Format);
  if (!throwAway.empty()) printLabelLine("Certificate:", "throw-away, self-signed (the key has none)");
  std::fflush(stdout);

  if (!v) {
    printWarn("the signed file could not be checked: " + v.error().Message());
  } else {
    if (auto w = throwAwayExpiryWarning(*v, throwAway)) printWarn(*w);
    printStyledLine(resultGreen, "Verified");
    if (!v->Signer.empty()) printLabelLine("Signer:", v->Signer);
    if (!v->Timestamp.empty()) printLabelLine("Timestamp:", v->Timestamp);
    // The keyring that signed is still open: no second opening of it.
    keyMatchResult m = so.signKeyring.empty() ? keyMatchResult{} : keyMatchIn(p, *v, ref);
    // The certificate made here from the selected key signed: that key it is.
    if (!m.matches && !throwAway.empty() && v->SignerFingerprint == throwAway) {
      m = keyMatchResult{};
      m.msg = kMatchesSelectedKey;
      m.matches = true;
    }
    if (!m.msg.empty()) printStyledLine(m.matches ? resultGreen : resultYellow, m.msg);
  }
  std::fflush(stdout);

  if (isInteractive(run)) {
    std::string part = base::Sprintf("sign --keyring %q --key %q", so.signKeyring, so.signKey);
    if (so.signForce) part += " --force";
    printHint(run, {part + " " + shellQuote(path)});
  }
  return {};
}

}  // namespace

base::Status runSignFormat(CliRun& run, const std::string& path) {
  const SignOptions& so = signOpts(run);
  // A time-stamp authority is an HTTP(S) address: say so before any hashing.
  if (!so.signTimestamp.empty()) {
    std::string lower = base::ToLowerASCII(so.signTimestamp);
    if (!(lower.starts_with("http://") || lower.starts_with("https://")) || lower.find("://") + 3 == lower.size()) {
      return codedErrorf(kCodeUsage, "--timestamp %q is not an http:// or https:// URL", so.signTimestamp);
    }
  }
  // One reading of the keyring's settings serves the keyring and its time-stamp
  // authority.
  auto cfg = keyringConfigFor(run, so.signKeyring);
  if (!cfg) return base::Errorf("open keyring: %w", cfg.error());
  auto opened = providerFromConfig(run, *cfg);
  if (!opened) return base::Errorf("open keyring: %w", opened.error());
  scopedProvider sp(std::move(*opened));
  keyring::KeyRing kr = keyring::NewKeyRing(sp.p, base::Logger());
  auto ref = keyRefFor(kr, so.signKey, so.signKeyring);
  if (!ref) return base::Fail(ref.error());
  signing::Registry reg = newSignRegistry(so);

  signing::SignOpts opts;
  opts.Format = canonicalFormat(so.signFormat);
  opts.TimestampURL = chooseTimestampURL(so, *sp.p, *cfg);
  opts.Force = so.signForce;
  crypto::PublicKey pub;
  std::vector<std::string> warnings;
  if (auto obj = sp.p->GetObject(base::Context::Background(), *ref)) {
    pub = objectPublicKey(*obj);
    warnings = certificateWarnings(obj->Certificate.get());
  }
  // A key without a certificate signs under one the format makes up: said below.
  auto throwAway = std::make_shared<std::string>();
  signing::ThrowAwayCertificateNotice notice;
  notice.Made = [throwAway](const base::Bytes& der) {
    if (auto cert = crypto::ParseCertificate(der)) *throwAway = crypto::CertFingerprint(cert->get());
  };
  auto res = reg.Sign(base::Context::WithValue(base::Context::Background(), notice), {path, so.signOutput},
                      keyCallback(kr, *ref), opts);
  if (!res) {
    if (res.error().Is(signing::ErrAlreadySigned) && !so.signForce) {
      // The form's switch exists only in the form.
      const std::string effect = forceEffect(reg, path, opts.Format);
      if (!run.usedInteractivePrompt) return base::Errorf("%w: pass --force to %s", res.error(), effect);
      return base::Errorf("%w: enable \"Replace existing signature\" or pass --force to %s", res.error(), effect);
    }
    return base::Fail(res.error());
  }
  for (std::string& w : warnings) {
    printWarn(w);
    run.jsonWarnings.push_back(std::move(w));
  }
  // A key without a certificate signed under a throwaway self-signed one: say
  // so, since no verifier will trust it.
  if (!throwAway->empty()) {
    std::string text = base::Sprintf(
        "key %q has no certificate: the signature carries a throwaway self-signed one, which verifiers will not "
        "trust; import the key with its certificate",
        so.signKey);
    printWarn(text);
    run.jsonWarnings.push_back(std::move(text));
  }
  if (run.jsonOutput) {
    // The envelope says "signed" only over a file that verifies.
    auto v = verifySigned(so, reg, *res, path, pub);
    if (v && !v->Valid) return signedButInvalid(*res, v->Error);
    if (v) {
      if (auto w = throwAwayExpiryWarning(*v, *throwAway)) {
        printWarn(*w);
        run.jsonWarnings.push_back(std::move(*w));
      }
    }
    base::Json j = res->ToJSON();
    if (!throwAway->empty()) j["throwAwayCertificate"] = true;
    printJSON(run, std::move(j));
    return {};
  }
  return printSignText(run, reg, *res, path, pub, *sp.p, *ref, *throwAway);
}

namespace {

base::Result<base::Bytes> getSignData(const SignOptions& so, const std::vector<std::string>& args) {
  if (!so.signData.empty()) return base::HexDecode(so.signData);
  if (!args.empty()) return base::ReadFile(args[0]);
  return base::Fail(std::string("provide --data or a file path"));
}

}  // namespace

base::Status runSignRaw(CliRun& run, const std::vector<std::string>& args) {
  SignOptions& so = signOpts(run);
  // Without --key the keyring's first object would sign: a script that forgets
  // it must not sign with whatever key happens to be listed first.
  if (so.signKey.empty()) {
    return withHint(codedErrorf(kCodeUsage, "--key is required for raw signing"),
                    {"tolvane sign --format raw --keyring <keyring> --key <key> --data <hex>"});
  }
  if (auto st = resolveKeyRing(&so.signKeyring, so.signKey, signingKeyrings(run), signingKeyRefs(run)); !st) return st;
  auto opened = providerByName(run, so.signKeyring);
  if (!opened) return base::Errorf("open keyring: %w", opened.error());
  scopedProvider sp(std::move(*opened));
  keyring::KeyRing kr = keyring::NewKeyRing(sp.p, base::Logger());
  auto ref = keyRefFor(kr, so.signKey, so.signKeyring);
  if (!ref) return base::Fail(ref.error());
  auto obj = kr.GetObject(base::Context::Background(), *ref);
  if (!obj) return base::Errorf("get key: %w", obj.error());
  auto data = getSignData(so, args);
  if (!data) return base::Fail(data.error());

  keyring::SignOpts o = keyring::DefaultSignOpts(obj->KeyParam);
  auto digest = crypto::Digest(crypto::Hash::SHA256, *data);
  if (!digest) return base::Fail(digest.error());
  auto sig = kr.Sign(base::Context::Background(), *ref, *digest, o);
  if (!sig) return base::Errorf("sign: %w", sig.error());
  // One encoding whatever the keyring answers, so verify --format raw reads it.
  base::Bytes out = isECDSAParamSet(obj->KeyParam) ? ecdsaSignatureToDER(*sig) : std::move(*sig);
  std::string hex = base::HexEncode(out);
  if (run.jsonOutput) {
    base::Json j = base::Json::object();
    j["signature"] = hex;
    printJSON(run, std::move(j));
  } else {
    std::fputs((hex + "\n").c_str(), stdout);
  }
  return {};
}

base::Status runSign(Command& cmd, const std::vector<std::string>& args) {
  CliRun& run = runOf(cmd);
  SignOptions& so = signOpts(run);
  if (auto st = useKeyringInUse(run, &so.signKeyring, so.signKey, canSign, true); !st) return st;
  if (so.signFormat == "raw" || (so.signFormat.empty() && !so.signData.empty())) return runSignRaw(run, args);

  std::string path = args.empty() ? "" : args[0];
  signing::Registry memoReg = newSignRegistry(so);
  struct {
    bool asked = false;
    std::string path;
    bool answer = false;
  } memo;
  auto alreadySigned = [&]() -> bool {
    if (path.empty()) return false;
    if (memo.asked && memo.path == path) return memo.answer;
    memo.asked = true;
    memo.path = path;
    signing::InspectOpts io;
    auto r = memoReg.Inspect(base::Context::Background(), expandPathLocal(path), io);
    memo.answer = r && r->Signed;
    return memo.answer;
  };

  auto fileF = fileField("File", &path, {});
  auto keyF = keyField("Key", &so.signKeyring, &so.signKey, signingKeyrings(run), signingKeys(run), true);
  auto formatF = selectField("Format", &so.signFormat, signingFormatOptions(), false);
  auto outF = saveFileField("Output", &so.signOutput);
  outF->place = "sign in place";
  auto tsF = textField("Timestamp URL", &so.signTimestamp, false);
  tsF->place = "none";
  auto forceF = boolField("Replace existing signature", &so.signForce);
  form f(run);
  f.title = "Sign file";
  f.fields = {fileF, keyF, formatF, outF, tsF, forceF};
  f.help = so.signCmd;
  f.submitCheck = [&]() -> std::string {
    if (!so.signForce && alreadySigned()) {
      // The switch to name is the one the user can reach: the form's, or the flag.
      return isInteractive(run)
                 ? "already signed — enable Replace existing signature"
                 : "already signed — pass --force to " + forceEffect(memoReg, expandPathLocal(path),
                                                                        canonicalFormat(so.signFormat));
    }
    return "";
  };
  auto proceed = f.confirm();
  if (!proceed) return base::Fail(proceed.error());
  if (!*proceed) return {};

  if (path.empty()) return base::Fail(std::string("file path required"));
  if (auto st = resolveKeyRing(&so.signKeyring, so.signKey, signingKeyrings(run), signingKeyRefs(run)); !st) return st;
  return runSignFormat(run, path);
}

void signCommands(CliRun& run, Command& root) {
  auto& c = root.AddCommand("sign [file]", "Sign a file or data");
  // One file per run: a second would be left unsigned while the run says success.
  c.Args = [](const Command&, const std::vector<std::string>& args) -> base::Status {
    if (args.size() <= 1) return {};
    return base::Fail(command::NewUsageError(base::Sprintf(
        "sign takes one file, and %d were given (%s); sign each in a run of its own", static_cast<int>(args.size()),
        base::JoinStrings(args, ", "))));
  };
  c.GroupID = "signing";
  c.Run = runSign;
  auto& fl = c.Flags();
  SignOptions& so = signOpts(run);
  fl.String("format", 0, &so.signFormat, "",
            "signature format (apple, pe, openpgp, rpm, deb, cab, msi, jar, nuget, pdf, odf, powershell, raw; "
            "auto-detect if empty)");
  fl.String("keyring", 0, &so.signKeyring, "", "name of a configured keyring");
  fl.String("key", 0, &so.signKey, "", "key label, ID, or fingerprint");
  fl.String("data", 0, &so.signData, "", "hex-encoded data to sign (raw mode)");
  fl.String("timestamp", 0, &so.signTimestamp, "", "RFC 3161 timestamp server URL");
  fl.String("output", 0, &so.signOutput, "", "output file (default: sign in-place)");
  fl.Bool("force", 0, &so.signForce, false, "replace existing signature");
  so.signCmd = &c;
}

}  // namespace tolvane::cli
