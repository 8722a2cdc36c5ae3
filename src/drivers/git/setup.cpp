// Git signing setup: the configuration keys that make git run tolvane, their
// removal, and the record of each setup.

#include <filesystem>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "cli/core/cli.h"
#include "crypto/x509.h"
#include "drivers/git/internal.h"
#include "keyring/keyring.h"
#include "trace/trace.h"

namespace tolvane::drivers::git {

namespace {

// Compared with the start of the lower-cased key parameter, so entries must be lower case. "rsa"
// takes any RSA size, while ECDSA is bound to the named curves.
constexpr std::string_view kOpenPGPKeyPrefixes[] = {"rsa", "ecdsa p-256", "ecdsa p-384", "ecdsa p-521", "ed25519"};

// Leading zeros are kept: 0xAB becomes "00000000000000AB", sixteen digits, the longest form
// parseKeyID accepts.
std::string hex16(uint64_t id) { return base::Sprintf("%016X", id); }

// The label wins when one key's label equals another's ID. Any failure of the first lookup leads
// to the second, whose error is the one returned.
base::Result<keyring::CryptokiObject> lookupKey(keyring::Provider& p, const std::string& key) {
  const base::Context ctx = base::Context::Background();
  keyring::CryptokiObjectRef byLabel;
  byLabel.Label = key;
  if (auto obj = p.GetObject(ctx, byLabel)) return obj;
  keyring::CryptokiObjectRef byID;
  byID.ID = key;
  return p.GetObject(ctx, byID);
}

}  // namespace

// Remove and RemoveGlobal unset just these keys, so a new signing key written by Install has to be
// added here or it outlives the setup. user.name and user.email are not listed, so removal leaves
// the author identity in place.
const std::vector<std::string>& gitConfigKeys() {
  static const std::vector<std::string> keys = {
      "gpg.format",     "gpg.openpgp.program", "gpg.x509.program", "user.signingkey", "commit.gpgsign",
      "tag.gpgsign",    "tolvane.keyring",     "tolvane.key",      "tolvane.format",  "tolvane.gpgkeyid",
  };
  return keys;
}

// The path must be absolute because git starts the program from the work tree, not from the folder
// of the install. The tidying is textual: /opt/a/../bin/tolvane becomes /opt/bin/tolvane, with no
// look at links or at whether the file exists.
base::Result<std::string> programPath(const std::string& bin) {
  // On Linux a backslash is part of a file name, not a separator, so the path
  // stays as the file system has it.
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(bin, ec);
  if (ec || bin.empty()) {
    return base::Errorf("git: resolve signer program: %w", base::Error(ec ? ec.message() : "empty path"));
  }
  return abs.lexically_normal().string();
}

base::Status checkOpenPGPKeyType(const keyring::CryptokiObject& obj) {
  std::string kp = base::ToLowerASCII(obj.KeyParam);
  for (std::string_view prefix : kOpenPGPKeyPrefixes) {
    if (kp.starts_with(prefix)) return {};
  }
  return base::ErrorfIs(keyring::ErrUnsupported, 
      "git: key type %q is not supported for OpenPGP signing; supported types: RSA, ECDSA P-256/P-384/P-521, "
      "Ed25519",
      obj.KeyParam);
}

std::string availableSigningKeys(const std::vector<keyring::CryptokiObject>& objs) {
  std::vector<std::string> labels;
  for (const auto& o : objs) {
    if (!o.Usage.Signing || o.Label.empty()) continue;
    labels.push_back(o.Label);
    // Eight labels end in "…" whether or not more keys follow.
    if (labels.size() == 8) {
      labels.push_back("…");
      break;
    }
  }
  if (labels.empty()) return "";
  return "; available signing keys: " + base::JoinStrings(labels, ", ");
}

// Picks the issuer by name and by signature, since a renewed authority can keep its name under a
// new key, and then only the right certificate verifies the leaf. Empty without a certificate.
std::string issuerFingerprint(const keyring::CryptokiObject& obj) {
  X509* leaf = obj.Certificate.get();
  if (!leaf) return "";
  const base::Bytes issuerName = crypto::IssuerDER(leaf);
  for (const auto& c : obj.CertChain) {
    if (!c || crypto::SubjectDER(c.get()) != issuerName) continue;
    EVP_PKEY* key = X509_get0_pubkey(c.get());
    bool signedLeaf = key && X509_verify(leaf, key) == 1;
    // A failed verification leaves entries in OpenSSL's error queue, which later calls could take
    // for their own.
    crypto::ClearOpenSSLErrors();
    if (signedLeaf) return crypto::CertFingerprint(c.get());
  }
  // No chain certificate issued it: pin the signing certificate itself.
  return crypto::CertFingerprint(leaf);
}

base::Result<ResolvedKey> resolveSigningKey(const std::string& keyringName, const std::string& key,
                                            const std::string& format) {
  ResolvedKey out;
  out.Label = key;
  if (keyringName.empty() || key.empty()) return out;
  auto provider = openProvider(keyringName);
  if (!provider) {
    // Signing would fail at every commit: say so now.
    return base::Fail(cli::NewCodedError(
        cli::kCodeUsage, base::Sprintf("git: keyring %q cannot be opened, so git could not sign with it", keyringName),
        provider.error()));
  }
  // Declared after provider, so it is destroyed first and closes the object before the owning
  // pointer frees it.
  struct Closer {
    keyring::Provider* p;
    ~Closer() { (void)p->Close(); }
  } closer{provider->get()};
  keyring::Provider& p = **provider;

  auto obj = lookupKey(p, key);
  if (!obj) {
    // The listing only feeds the hint; if it fails, the error still names the missing key.
    auto list = p.ListObjects(base::Context::Background());
    std::vector<keyring::CryptokiObject> objs = list ? std::move(*list) : std::vector<keyring::CryptokiObject>{};
    return base::Errorf("git: no signing key %q in keyring %q%s", key, keyringName, availableSigningKeys(objs));
  }
  if (format == "x509" && !obj->Certificate) {
    return base::Errorf(
        "git: key %q in keyring %q has no x509 certificate; choose a key that has one, or install with --format "
        "openpgp",
        key, keyringName);
  }
  if (format == "openpgp") {
    if (auto st = checkOpenPGPKeyType(*obj); !st) return base::Fail(st.error());
  }
  // A key found by its ID is stored under its label, because the signing side fills in only the
  // label of its lookup.
  out.Label = obj->Label.empty() ? obj->ID : obj->Label;
  if (obj->Certificate) {
    out.IssuerB64 = base::Base64Encode(crypto::IssuerDER(obj->Certificate.get()));
    out.IssuerFingerprint = issuerFingerprint(*obj);
  }
  return out;
}

// Checks the key and format first, then writes git's configuration, then saves the record, so a
// refused key changes no setting. inst is also an output: Repo becomes the top level, Key the
// resolved label, and the issuer fields are filled in. Each return goes through finish, which
// traces the outcome.
base::Status Install(Instance& inst, const std::string& tolvaneBin) {
  const base::Time start = base::Now();
  auto finish = [&](base::Status st) -> base::Status {
    std::optional<base::Error> err;
    if (!st) err = st.error();
    trace::Log("git", "install", trace::Args("keyring", inst.Keyring, "format", inst.Format, "global", inst.Global),
               nullptr, base::Now() - start, err);
    return st;
  };

  std::string scope = "--global";
  std::string dir = ".";
  if (!inst.Global) {
    auto top = TopLevel(inst.Repo);
    if (!top) return finish(base::Fail(top.error()));
    inst.Repo = *top;
    scope = "--local";
    dir = *top;
  }
  // Filled in before the keys are written, because signing falls back to openpgp, not x509, when
  // no format is set.
  if (inst.Format.empty()) inst.Format = "x509";
  if (!ValidFormat(inst.Format)) {
    return finish(base::ErrorfIs(keyring::ErrUnsupported, "git: unsupported signature format %q (want %s or %s)",
                                 inst.Format, "openpgp", "x509"));
  }
  auto key = resolveSigningKey(inst.Keyring, inst.Key, inst.Format);
  if (!key) return finish(base::Fail(key.error()));
  inst.Key = key->Label;
  inst.SignerIssuer = key->IssuerB64;
  inst.SignerIssuerFingerprint = key->IssuerFingerprint;

  CapturedIssuers cap = captureIssuers(inst.Keyring, inst.Key);
  // Captured values win; where nothing was captured, what the caller put in inst stays.
  if (!cap.PKS.empty()) inst.PKS = cap.PKS;
  if (cap.KeyID != 0) inst.SignerKeyID = hex16(cap.KeyID);

  auto prog = programPath(tolvaneBin);
  if (!prog) return finish(base::Fail(prog.error()));

  // Both program keys get the same path, so git reaches this program whichever of the two formats
  // is in force.
  std::vector<std::pair<std::string, std::string>> keys = {
      {"gpg.format", inst.Format},    {"gpg.openpgp.program", *prog}, {"gpg.x509.program", *prog},
      {"user.signingkey", inst.Key},  {"commit.gpgsign", "true"},     {"tag.gpgsign", "true"},
      {"tolvane.keyring", inst.Keyring}, {"tolvane.key", inst.Key},   {"tolvane.format", inst.Format},
  };
  if (!inst.UserName.empty()) keys.emplace_back("user.name", inst.UserName);
  if (!inst.UserEmail.empty()) keys.emplace_back("user.email", inst.UserEmail);
  if (!inst.SignerKeyID.empty()) keys.emplace_back("tolvane.gpgkeyid", inst.SignerKeyID);
  for (const auto& [k, v] : keys) {
    if (auto st = gitConfigSet(dir, scope, k, v); !st) {
      return finish(base::Errorf("git: set %s: %w", k, st.error()));
    }
  }
  // An issuer key ID left by an earlier setup would name another key in
  // every new signature.
  if (inst.SignerKeyID.empty()) (void)gitConfigUnset(dir, scope, "tolvane.gpgkeyid");

  return finish(SaveInstance(inst));
}

base::Status Remove(const std::string& repo) {
  auto top = TopLevel(repo);
  // A folder that is gone cannot be asked for its top level; its record is still deleted, under
  // the path exactly as given.
  if (!top) return DeleteInstance(repo);
  for (const auto& k : gitConfigKeys()) (void)gitConfigUnset(*top, "--local", k);
  return DeleteInstance(*top);
}

base::Status RemoveGlobal() {
  for (const auto& k : gitConfigKeys()) (void)gitConfigUnset(".", "--global", k);
  return DeleteGlobalInstance();
}

// Captures the issuer again for the key configured in the current directory and refreshes the
// record. The returned PKS does not depend on the save. Empty means that no keyring is configured
// or no PKS was captured.
std::string repairInstance() {
  const std::string keyringName = gitConfigGet(".", "tolvane.keyring");
  if (keyringName.empty()) return "";
  const std::string key = gitConfigGet(".", "tolvane.key");
  CapturedIssuers cap = captureIssuers(keyringName, key);
  if (cap.PKS.empty()) return "";

  std::optional<Instance> inst = repoInstance();
  // Without a record, one is rebuilt from git's configuration. The scope that supplied
  // tolvane.keyring decides between a global record and one for this repository.
  if (!inst) {
    Instance fresh;
    fresh.Keyring = keyringName;
    fresh.Key = key;
    fresh.Format = signFormat(".");
    if (gitConfigScope(".", "tolvane.keyring") == "global") {
      fresh.Global = true;
    } else {
      auto top = TopLevel(".");
      if (!top) return cap.PKS;
      fresh.Repo = *top;
    }
    inst = std::move(fresh);
  }
  inst->PKS = cap.PKS;
  if (cap.KeyID != 0) inst->SignerKeyID = hex16(cap.KeyID);
  (void)SaveInstance(*inst);
  return cap.PKS;
}

}  // namespace tolvane::drivers::git
