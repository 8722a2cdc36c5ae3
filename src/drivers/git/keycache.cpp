// The OpenPGP key folders of the configuration home: the signer-key cache
// ("gpg-keys") and the trusted-issuer store ("gpg-issuers"), how keys get into
// them (setup capture, import from a file or from GnuPG), and the identity a
// keyring key carries.

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/config.h"
#include "drivers/git/internal.h"

namespace tolvane::drivers::git {

namespace openpgp = signing::openpgp;

namespace {

// Turns OpenPGP key material from a keyring, a file or gpg into one armoured file per primary key
// ID, and reads those folders back as parsed entities. Imported and keyring data pass through
// parseGPGKeys, and every write goes through saveEntityKey, so both folders follow one naming and
// replacement rule. Setup capture and the signing defaults open a provider and hold a
// ProviderCloser declared after it, so that Close runs on each return path while the provider
// still exists. The name and e-mail taken from a key depend on primaryIdentity, which ranks its
// user IDs.
struct ProviderCloser {
  keyring::Provider* p;
  ~ProviderCloser() {
    if (p) (void)p->Close();
  }
};

// The object's OpenPGP key as the keyring gives it, parsed.
base::Result<std::vector<openpgp::Entity>> providerKeys(keyring::GPGKeyProvider& gp, const keyring::CryptokiObjectRef& ref) {
  auto data = gp.GPGPublicKey(base::Context::Background(), ref);
  if (!data) return base::Fail(data.error());
  // The data may be armoured or raw. Empty data is a success with no keys, so a caller that needs
  // a key must test for an empty list as well as for an error.
  return parseGPGKeys(*data);
}

// Counts only a certification revocation that names the key itself as issuer. A signature that
// does not parse, or one issued by another key, is not counted.
bool isRevocation(const base::Bytes& sig, uint64_t self) {
  auto info = openpgp::ReadSignature(sig);
  return info && info->SigType == openpgp::SigTypeCertRevocation && info->IssuerKeyID == self;
}

// The newest self-certification of a user ID that checks out.
std::optional<openpgp::SignatureInfo> selfCertification(const openpgp::Entity& e, const openpgp::UserID& u) {
  std::optional<openpgp::SignatureInfo> best;
  for (const base::Bytes& body : u.Signatures) {
    auto info = openpgp::ReadSignature(body);
    if (!info || info->IssuerKeyID != e.PrimaryKey.KeyID) continue;
    // The certification types run without a gap from 0x10 to 0x13, so the range test admits all
    // four and leaves out revocations (0x30).
    if (info->SigType < openpgp::SigTypeCertGeneric || info->SigType > openpgp::SigTypeCertPositive) continue;
    // A missing creation time counts as Unix time 0. Only strictly older signatures are dropped,
    // so of two with equal times the later in the list wins if it verifies.
    if (best && info->Created.value_or(base::FromUnix(0)) < best->Created.value_or(base::FromUnix(0))) continue;
    // Verification comes before the assignment, so a newer signature that fails cannot displace a
    // good one: with times 100 (good), 200 (bad) and 150 (good), the result is 150.
    if (!openpgp::VerifyUserIDSignature(e.PrimaryKey, e.PrimaryKey, u.Text, body)) continue;
    best = std::move(*info);
  }
  return best;
}

// The index of the primary identity: fewest revocations, then the one its
// self-signature marks primary, then the newest self-signature; -1 for none.
int primaryIdentity(const openpgp::Entity& e) {
  int best = -1;
  size_t bestRevs = 0;
  bool bestPrimary = false;
  base::Time bestTime{};
  for (size_t i = 0; i < e.Identities.size(); ++i) {
    const openpgp::UserID& u = e.Identities[i];
    size_t revs = static_cast<size_t>(std::count_if(u.Signatures.begin(), u.Signatures.end(),
                                                    [&](const base::Bytes& s) { return isRevocation(s, e.PrimaryKey.KeyID); }));
    auto self = selfCertification(e, u);
    bool primary = self && self->PrimaryUserID;
    // Without a verified self-certification the user ID ranks as not primary with time 0, but it
    // can still be chosen. The result is -1 only for a key that has no identities.
    base::Time t = self ? self->Created.value_or(base::FromUnix(0)) : base::FromUnix(0);
    // Ties keep the earlier identity. Example: A has no revocation, no primary mark and time 200;
    // B has no revocation, the mark and time 100; C has one revocation, the mark and time 300. A
    // is taken first, B replaces it by the mark, C loses on revocations, and the result is index
    // 1.
    bool better = best < 0 || revs < bestRevs ||
                  (revs == bestRevs && ((primary && !bestPrimary) || (primary == bestPrimary && t > bestTime)));
    if (!better) continue;
    best = static_cast<int>(i);
    bestRevs = revs;
    bestPrimary = primary;
    bestTime = t;
  }
  return best;
}

// "Name (comment) <email>": the name and the e-mail; a text without angle
// brackets is all name.
gpgIdentity splitUserID(std::string_view uid) {
  gpgIdentity out;
  std::string_view name = uid;
  size_t lt = uid.find('<');
  if (lt != std::string_view::npos) {
    size_t gt = uid.find('>', lt + 1);
    // A "<" with no ">" after it is not an address: the e-mail stays empty and the whole text goes
    // on as the name.
    if (gt != std::string_view::npos) {
      out.Email = std::string(base::TrimSpace(uid.substr(lt + 1, gt - lt - 1)));
      name = uid.substr(0, lt);
    }
  }
  if (size_t open = name.find('('); open != std::string_view::npos) {
    size_t close = name.find(')', open);
    // Text on both sides of the comment is kept, and trimming touches only the ends, so "A (x) B"
    // becomes "A  B" with two spaces. When ")" is missing, everything from "(" on is dropped.
    std::string rest(name.substr(0, open));
    if (close != std::string_view::npos) rest += name.substr(close + 1);
    out.Name = std::string(base::TrimSpace(rest));
  } else {
    out.Name = std::string(base::TrimSpace(name));
  }
  return out;
}

base::Result<std::string> lookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  for (const std::string& dir : base::Split(path ? path : "", ":")) {
    // An empty PATH entry stands for the current directory.
    std::string cand = base::JoinPath(dir.empty() ? "." : dir, name);
    // Directories commonly carry the execute bit too, so access alone would accept a folder named
    // like the program.
    if (::access(cand.c_str(), X_OK) == 0 && !base::IsDir(cand)) return cand;
  }
  return base::ErrorfIs(base::ErrNotExist, "exec: %q: executable file not found in $PATH", name);
}

}  // namespace

std::string gpgKeysDir() { return base::JoinPath(config::DefaultStore().BaseDir, "gpg-keys"); }
std::string gpgIssuersDir() { return base::JoinPath(config::DefaultStore().BaseDir, "gpg-issuers"); }

base::Status saveEntityKey(const std::string& dir, const openpgp::Entity& key) {
  if (auto st = base::MkdirAll(dir, 0700); !st) return st;
  // The ID is padded to 16 digits, so 0x1A2B gives "0000000000001A2B.asc". Saving a key again
  // under the same ID replaces its file instead of adding one.
  const std::string path = base::JoinPath(dir, base::Sprintf("%016X.asc", key.PrimaryKey.KeyID));
  // Readers in other processes see the old key or the new one, never a part.
  return base::WriteFileAtomic(path, openpgp::Armor("PGP PUBLIC KEY BLOCK", openpgp::SerializeEntity(key)), 0600);
}

std::vector<openpgp::Entity> loadKeyDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing: the loop ends and the
  // names gathered so far are used.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    if (it->is_directory(tec)) continue;
    std::string name = it->path().filename().string();
    if (name.ends_with(".asc")) names.push_back(std::move(name));
  }
  // Directory order is unspecified. Sorting makes the result repeatable, and names of fixed-width
  // hex digits sort by key ID.
  std::sort(names.begin(), names.end());
  std::vector<openpgp::Entity> out;
  for (const std::string& name : names) {
    auto data = base::ReadFile(base::JoinPath(dir, name));
    if (!data) continue;
    auto keys = openpgp::ReadArmoredKeyRing(*data);
    if (!keys) continue;
    for (auto& k : *keys) out.push_back(std::move(k));
  }
  return out;
}

std::vector<openpgp::Entity> trustedIssuers() { return loadKeyDir(gpgIssuersDir()); }

std::optional<base::Bytes> dearmorLenient(base::ByteSpan data) {
  std::string_view text = base::AsText(data);
  size_t begin = text.find("-----BEGIN PGP");
  if (begin == std::string_view::npos) return std::nullopt;
  size_t bodyStart = text.find('\n', begin);
  if (bodyStart == std::string_view::npos) return std::nullopt;
  ++bodyStart;
  size_t end = text.find("-----END PGP", bodyStart);
  if (end == std::string_view::npos) return std::nullopt;
  std::string b64;
  for (const std::string& raw : base::Split(text.substr(bodyStart, end - bodyStart), "\n")) {
    std::string_view line = base::Trim(raw, " \t\r");
    // Blank lines, the armour checksum ("=...") and headers such as "Version: 1" are not key data.
    // Base64 has no colon, so the ": " test cannot drop a data line.
    if (line.empty() || line.starts_with('=') || line.find(": ") != std::string_view::npos) continue;
    b64.append(line);
  }
  auto bin = base::Base64Decode(b64);
  if (!bin) return std::nullopt;
  return std::move(*bin);
}

base::Result<std::vector<openpgp::Entity>> parseGPGKeys(base::ByteSpan data) {
  // A reader that succeeds but finds no key does not end the search; the next form is tried.
  if (auto keys = openpgp::ReadArmoredKeyRing(data); keys && !keys->empty()) return keys;
  if (auto body = dearmorLenient(data)) {
    if (auto keys = openpgp::ReadKeyRing(*body); keys && !keys->empty()) return keys;
  }
  // This must come before the last read, so that empty input is a success with no keys whatever
  // the packet reader makes of it.
  if (data.empty()) return std::vector<openpgp::Entity>{};
  // The error of this raw read is the one callers see, even when the input was armoured and both
  // earlier attempts failed.
  return openpgp::ReadKeyRing(data);
}

base::Result<int> ImportKeys(base::ByteSpan data, bool asIssuer) {
  auto keys = parseGPGKeys(data);
  if (!keys) return base::Errorf("git: parse keys: %w", keys.error());
  const std::string dir = asIssuer ? gpgIssuersDir() : gpgKeysDir();
  int saved = 0;
  for (const auto& k : *keys) {
    // Keys saved before a failure stay saved.
    if (auto st = saveEntityKey(dir, k); !st) return base::Fail(st.error());
    ++saved;
  }
  return saved;
}

base::Result<int> ImportKeysFromGPG(const std::vector<std::string>& ids, bool asIssuer) {
  auto gpg = lookPath("gpg");
  if (!gpg) return base::Errorf("git: gpg not found on PATH: %w", gpg.error());
  // "--" keeps an ID that begins with "-" an ID, never an option of gpg.
  std::vector<std::string> args = {"--export", "--armor", "--"};
  args.insert(args.end(), ids.begin(), ids.end());
  // Standard error is kept apart because Stdout is parsed as key data, and gpg's messages would
  // otherwise be mixed into it.
  auto out = runCommand(hiddenCommand(*gpg, args), false);
  if (!out) return base::Errorf("git: gpg --export: %w", out.error());
  // runCommand treats a non-zero exit as a normal result, so it has to be turned into an error
  // here.
  if (out->ExitCode != 0) {
    return base::Errorf("git: gpg --export: %w", base::Error(base::Sprintf("exit status %d", out->ExitCode)));
  }
  // Without this test, empty output would reach ImportKeys and be reported as a successful import
  // of 0 keys.
  if (base::TrimSpace(out->Stdout).empty()) {
    return base::Errorf("git: gpg exported no public keys (check the key IDs/emails)");
  }
  return ImportKeys(base::AsBytes(out->Stdout), asIssuer);
}

bool certifiesAny(const openpgp::Entity& issuer, const std::vector<openpgp::Entity>& keys) {
  // The time is read once, so that all keys are judged at the same moment.
  const base::Time now = base::Now();
  return std::any_of(keys.begin(), keys.end(), [&](const openpgp::Entity& k) { return openpgp::Certifies(issuer, k, now); });
}

CapturedIssuers captureIssuers(const std::string& keyringName, const std::string& keyLabel) {
  CapturedIssuers out;
  auto provider = openProvider(keyringName);
  if (!provider) return out;
  ProviderCloser closer{provider->get()};
  keyring::Provider& p = **provider;
  const base::Context ctx = base::Context::Background();

  if (auto* pks = keyring::Offers<keyring::PKSProvider>(p)) {
    // The URL is taken before the OpenPGP steps, so the early returns below still deliver it. A
    // keyring with a server but no OpenPGP key gives PKS with KeyID 0.
    if (auto url = pks->PublicKeyServerURL(ctx)) out.PKS = *url;
  }
  auto* gp = keyring::Offers<keyring::GPGKeyProvider>(p);
  if (!gp) return out;
  keyring::CryptokiObjectRef byLabel;
  byLabel.Label = keyLabel;
  auto ours = providerKeys(*gp, byLabel);
  if (!ours || ours->empty()) return out;
  out.KeyID = ours->front().PrimaryKey.KeyID;
  for (const auto& k : *ours) (void)saveEntityKey(gpgKeysDir(), k);

  // Collects the foreign key IDs that signed our user IDs, each once. If key AA has signatures by
  // AA, BB and BB again, only BB is wanted.
  std::vector<uint64_t> wanted;
  for (const auto& k : *ours) {
    for (const auto& u : k.Identities) {
      for (const auto& sig : u.Signatures) {
        auto info = openpgp::ReadSignature(sig);
        if (!info || info->IssuerKeyID == 0 || info->IssuerKeyID == k.PrimaryKey.KeyID) continue;
        if (std::find(wanted.begin(), wanted.end(), info->IssuerKeyID) == wanted.end()) wanted.push_back(info->IssuerKeyID);
      }
    }
  }
  if (wanted.empty()) return out;
  auto objs = p.ListObjects(ctx);
  if (!objs) return out;
  for (const auto& obj : *objs) {
    if (wanted.empty()) break;
    keyring::CryptokiObjectRef byID;
    byID.ID = obj.ID;
    auto keys = providerKeys(*gp, byID);
    if (!keys) continue;
    for (const auto& e : *keys) {
      auto it = std::find(wanted.begin(), wanted.end(), e.PrimaryKey.KeyID);
      // A matching ID alone does not admit a key to the trusted-issuer store: its certification of
      // one of our keys must hold as well. A key that fails leaves its ID wanted, so a later
      // object can still supply it.
      if (it == wanted.end() || !certifiesAny(e, *ours)) continue;
      (void)saveEntityKey(gpgIssuersDir(), e);
      wanted.erase(it);
    }
  }
  return out;
}

gpgIdentity entityIdentity(const openpgp::Entity& e) {
  int i = primaryIdentity(e);
  if (i < 0) return {};
  return splitUserID(e.Identities[static_cast<size_t>(i)].Text);
}

std::string primaryUID(const openpgp::Entity& e) {
  int i = primaryIdentity(e);
  if (i < 0) return base::Sprintf("%016X", e.PrimaryKey.KeyID);
  return e.Identities[static_cast<size_t>(i)].Text;
}

KeyDefaults SigningKeyDefaults(const std::string& keyringName, const std::string& keyLabel) {
  KeyDefaults d;
  d.Format = "openpgp";
  auto provider = openProvider(keyringName);
  if (!provider) return d;
  ProviderCloser closer{provider->get()};
  keyring::Provider& p = **provider;
  // The key as a listing names it: label, ID or fingerprint.
  keyring::CryptokiObjectRef ref;
  keyring::CryptokiObjectRef byLabel, byID, byFingerprint;
  byLabel.Label = keyLabel;
  byID.ID = keyLabel;
  byFingerprint.Fingerprint = keyLabel;
  for (const keyring::CryptokiObjectRef& r : {byLabel, byID, byFingerprint}) {
    auto obj = p.GetObject(base::Context::Background(), r);
    if (!obj) continue;
    // The object's own ID is used for the OpenPGP lookup, so both lookups name the same object. An
    // object without an ID falls back to the reference that found it.
    ref.ID = obj->ID;
    if (ref.ID.empty()) ref = r;
    if (obj->Certificate) d.Format = "x509";
    break;
  }
  if (auto* gp = keyring::Offers<keyring::GPGKeyProvider>(p)) {
    if (auto keys = providerKeys(*gp, ref); keys && !keys->empty()) {
      // Only a real "Name <email>" is an author; a key whose identity is its
      // label leaves the repository's own name in place.
      gpgIdentity id = entityIdentity(keys->front());
      if (!id.Name.empty() && id.Email.find('@') != std::string::npos) {
        d.Name = id.Name;
        d.Email = id.Email;
      }
    }
  }
  return d;
}

}  // namespace tolvane::drivers::git
