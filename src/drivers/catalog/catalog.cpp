// The integration catalog and its rules.

#include "drivers/catalog/catalog.h"

#include <openssl/x509v3.h>

#include <algorithm>

#include "base/strings.h"
#include "crypto/x509.h"

namespace tolvane::drivers::catalog {

namespace {

bool isSigning(const keyring::CryptokiObject& o) { return o.Usage.Signing; }

// Every e-mail address among the certificate's subject alternative names.
bool certHasEmailSAN(const X509* cert) {
  // The decoded list is a new object owned by this function, and null when the extension is absent
  // or cannot be decoded. The loop therefore ends through its condition on a hit instead of
  // returning, so that the free below is reached.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return false;
  bool found = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    // The type must be tested first, because `d` is a union and rfc822Name is meaningful only for
    // GEN_EMAIL. An empty address does not count.
    found = n->type == GEN_EMAIL && n->d.rfc822Name != nullptr && ASN1_STRING_length(n->d.rfc822Name) > 0;
  }
  GENERAL_NAMES_free(names);
  return found;
}

bool hasCodeSigningEKU(const X509* cert) {
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
  if (eku == nullptr) return false;
  bool found = false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku) && !found; ++i) {
    // Only the code-signing purpose itself matches; a certificate that lists just the "any"
    // purpose is not counted.
    found = OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i)) == NID_code_sign;
  }
  EXTENDED_KEY_USAGE_free(eku);
  return found;
}

// rsaEncryption or id-ecPublicKey in the certificate's key info.
bool certKeyIsRSAOrECDSA(const X509* cert) {
  // The OID names the key algorithm and not the curve, so P-256 and P-384 both pass, while Ed25519
  // has an OID of its own and fails.
  std::string oid = crypto::CertKeyAlgorithmOID(cert);
  return oid == "1.2.840.113549.1.1.1" || oid == "1.2.840.10045.2.1";
}

// The first signing object whose certificate subject mentions git or commit,
// or that has an e-mail identity, decides.
Verdict gitDetect(const Objects& objs) {
  // List order outranks the kind of match: an earlier object with an e-mail identity gives the
  // reason even if a later one has "git" in its subject. Within one object the subject is tried
  // first.
  for (const auto& o : objs) {
    if (!isSigning(o)) continue;
    if (o.Certificate) {
      // The whole subject is searched, not just the common name, and as a substring after
      // lower-casing, so "COMMIT bot" matches.
      std::string dn = base::ToLowerASCII(crypto::SubjectRFC2253(o.Certificate.get()));
      if (dn.find("commit") != std::string::npos || dn.find("git") != std::string::npos) {
        return {true, "a certificate subject mentions git/commit"};
      }
    }
    if (hasEmailIdentity(o)) return {true, "the key has an email identity"};
  }
  return {false, ""};
}

// For `applies` rules, where the text explains a refusal and is dropped on success. The `detect`
// rules work the other way round and build their pairs themselves.
Verdict verdict(bool ok, std::string_view text) { return {ok, ok ? std::string() : std::string(text)}; }

// The prefix is captured by value because the returned function outlives this call. It must end in
// a space, since nothing is put between it and the quoted name.
std::function<std::string(const std::string&)> commandFor(std::string prefix) {
  return [prefix](const std::string& keyring) { return prefix + quote(keyring); };
}

}  // namespace

base::Json Recommendation::ToJSON() const {
  base::Json o = base::Json::object();
  o["id"] = ID;
  o["name"] = Name;
  o["recommended"] = Recommended;
  o["reason"] = Reason;
  o["applicable"] = Applicable;
  o["unavailable"] = Unavailable;
  o["command"] = Command;
  return o;
}

// The values must be spelled as in Driver::oses, which is compared exactly. Any build for neither
// Windows nor Apple reports "linux".
std::string_view runningOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

bool hasSigningKey(const Objects& objs) { return std::any_of(objs.begin(), objs.end(), isSigning); }

// Usage and certificate must sit on the same object: a signing key beside a separate
// certificate-only object does not qualify.
bool hasSigningCert(const Objects& objs) {
  return std::any_of(objs.begin(), objs.end(), [](const auto& o) { return isSigning(o) && o.Certificate; });
}

bool hasCTKUsableIdentity(const Objects& objs) {
  return std::any_of(objs.begin(), objs.end(), [](const auto& o) {
    return isSigning(o) && o.Certificate && certKeyIsRSAOrECDSA(o.Certificate.get());
  });
}

// Does not look at the usage flag, so callers that want signing keys test isSigning first, as both
// detect rules here do.
bool hasEmailIdentity(const keyring::CryptokiObject& o) {
  if (o.Certificate && certHasEmailSAN(o.Certificate.get())) return true;
  return o.Label.find('@') != std::string::npos;
}

// The null test has to come first because the helpers pass the pointer on to OpenSSL. Issuer names
// are matched as case-sensitive substrings.
bool isAppleCodesigning(const X509* cert) {
  if (cert == nullptr || !hasCodeSigningEKU(cert)) return false;
  std::string issuer = crypto::IssuerCommonName(cert);
  return issuer.find("Apple Worldwide Developer Relations") != std::string::npos ||
         issuer.find("Developer ID Certification Authority") != std::string::npos;
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Printed commands are copied into a shell: a name with ";", "$(" or a quote
// must stay one inert word, so anything beyond the plain characters is quoted.
std::string quote(std::string_view name) { return base::ShellQuote(name); }

// The order of the entries is visible to users: recommendFor keeps it among entries of equal rank.
std::vector<Driver> drivers() {
  std::vector<Driver> out;

  Driver git;
  git.ID = "git";
  git.Name = "Git commit & tag signing";
  git.applies = [](const Objects& objs) { return verdict(hasSigningKey(objs), "this keyring has no signing key"); };
  git.detect = gitDetect;
  git.command = commandFor("tolvane git install --keyring ");
  out.push_back(std::move(git));

  Driver ctk;
  ctk.ID = "ctk";
  ctk.Name = "macOS CryptoTokenKit (codesign, Xcode)";
  ctk.oses = {"darwin"};
  ctk.applies = [](const Objects& objs) {
    return verdict(hasCTKUsableIdentity(objs), "needs a signing key with an RSA or ECDSA certificate");
  };
  // Any certificate counts here, signing object or not.
  ctk.detect = [](const Objects& objs) {
    bool found = std::any_of(objs.begin(), objs.end(),
                             [](const auto& o) { return o.Certificate && isAppleCodesigning(o.Certificate.get()); });
    return Verdict{found, found ? "an Apple code-signing certificate was found" : ""};
  };
  ctk.command = commandFor("tolvane ctk install --keyring ");
  out.push_back(std::move(ctk));

  // On Linux the provider and its certificate stores are this program's own
  // stand-ins, which the ksp commands set up all the same.
  Driver ksp;
  ksp.ID = "ksp";
  ksp.Name = "Windows crypto provider — CryptoAPI CSP + CNG KSP (signtool, jarsigner)";
  ksp.oses = {"windows", "linux"};
  // `applies` and `detect` use the same predicate, so with a known object list this entry is
  // either recommended or unavailable, never merely applicable.
  ksp.applies = [](const Objects& objs) {
    return verdict(hasSigningCert(objs), "needs a signing certificate for Authenticode");
  };
  ksp.detect = [](const Objects& objs) {
    bool found = hasSigningCert(objs);
    return Verdict{found, found ? "a signing certificate is available for Authenticode" : ""};
  };
  ksp.command = commandFor("tolvane ksp install --keyring ");
  out.push_back(std::move(ksp));

  Driver gpg;
  gpg.ID = "gpg-scdaemon";
  gpg.Name = "GPG smartcard daemon (gpg, rpm, yum)";
  gpg.applies = [](const Objects& objs) { return verdict(hasSigningKey(objs), "this keyring has no signing key"); };
  gpg.detect = [](const Objects& objs) {
    bool found = std::any_of(objs.begin(), objs.end(),
                             [](const auto& o) { return isSigning(o) && !o.Certificate && !hasEmailIdentity(o); });
    return Verdict{found, found ? "a signing key without a certificate was found" : ""};
  };
  gpg.command = commandFor("tolvane gpg install --keyring ");
  out.push_back(std::move(gpg));

  return out;
}

std::vector<Recommendation> recommendFor(const std::string& keyringName, const std::optional<Objects>& objs,
                                         std::string_view goos) {
  std::vector<Recommendation> recs;
  for (const Driver& d : drivers()) {
    if (!d.oses.empty() && !contains(d.oses, goos)) continue;
    Recommendation r;
    r.ID = d.ID;
    r.Name = d.Name;
    // Without a list the defaults stand, Applicable true and no texts. An empty list is different:
    // the rules run on it and refuse.
    if (objs && d.applies) {
      auto [ok, why] = d.applies(*objs);
      r.Applicable = ok;
      r.Unavailable = ok ? "" : why;
    }
    // Detection runs only on applicable entries, so Recommended implies Applicable. The ranking
    // below relies on that when it tests Recommended first.
    if (r.Applicable && objs && d.detect) {
      auto [ok, why] = d.detect(*objs);
      r.Recommended = ok;
      r.Reason = ok ? why : "";
    }
    // Filled in for unavailable entries too.
    r.Command = d.command(keyringName);
    recs.push_back(std::move(r));
  }
  auto rank = [](const Recommendation& r) { return r.Recommended ? 0 : r.Applicable ? 1 : 2; };
  // Stability keeps catalog order inside a rank: git applicable, ksp recommended, gpg-scdaemon
  // applicable have ranks 1, 0, 1 and come out as ksp, git, gpg-scdaemon.
  std::stable_sort(recs.begin(), recs.end(),
                   [&](const Recommendation& a, const Recommendation& b) { return rank(a) < rank(b); });
  return recs;
}

std::vector<Recommendation> Recommend(const std::string& keyringName, const std::optional<Objects>& objs) {
  return recommendFor(keyringName, objs, runningOS());
}

}  // namespace tolvane::drivers::catalog
