// Setting GnuPG up to start tolvane as its smart-card daemon, bringing the
// keyrings' keys into GnuPG, and taking the setup away again.
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "config/config.h"
#include "config/lockedfile.h"
#include "crypto/hash.h"
#include "crypto/x509.h"
#include "drivers/gpg/gpg.h"
#include "keyring/krconfig/krconfig.h"
#include "signing/openpgp/openpgp.h"
#include "trace/trace.h"

namespace tolvane::drivers::gpg {

namespace {

// Limits on what is read from configuration files. The file limit also bounds the reads of
// trustlist.txt in PendingCARoots() and of the files checked by removeIfBlank().
constexpr size_t kMaxConfigLine = 64 * 1024;
constexpr size_t kMaxConfigFile = 16 * 1024 * 1024;

// An empty callback is allowed: SyncKeysTo() passes nullptr to run without progress messages.
void say(const ProgressFunc& report, const std::string& text) {
  if (report) report(text);
}

// Splits a configuration file's text into lines (CR before LF dropped, a last
// line without LF kept); a line of 64 KiB or more is an error.
base::Result<std::vector<std::string>> splitLines(const std::string& path, std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    // Without an LF, lf is npos and substr takes the whole rest. "a\r\nb" gives "a" and "b", while
    // "a\n" gives only "a", because the loop ends once the text is used up.
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (line.size() >= kMaxConfigLine) return base::Errorf("%s: line too long", path);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

// An edit of a configuration file under its first-byte lock: `edit` gets the
// lines (none for a missing file when `createMissing`) and says whether to write.
// The new file replaces the old by rename with mode 0600.
base::Status editConfig(const std::string& path, bool createMissing,
                        const std::function<bool(std::vector<std::string>&)>& edit) {
  // Only losing the race to create the file leads to another round; every other outcome returns
  // from the loop body.
  for (int attempt = 0; attempt < 8; attempt++) {
    auto lock = config::lockFile(path);
    if (!lock) {
      // With createMissing false, a missing file is reported as an error to the caller. The
      // functions that remove lines work this way, so they never create a file.
      if (!lock.error().Is(base::ErrNotExist) || !createMissing) return base::Fail(lock.error());
      std::vector<std::string> lines;
      if (!edit(lines)) return {};
      std::string text = base::JoinStrings(lines, "\n") + "\n";
      // The file was missing, so there was nothing to lock. Exclusive creation fails if another
      // process made the file meanwhile, and the next round then locks that file and runs the edit
      // on its lines instead of overwriting them.
      auto st = config::createFileExclusive(path, base::AsBytes(text), 0600);
      if (!st && st.error().Is(base::ErrExist)) continue;
      return st;
    }
    auto data = lock->ReadAll();
    if (!data) return base::Fail(data.error());
    if (data->size() > kMaxConfigFile) return base::Errorf("%s: file too large", path);
    auto lines = splitLines(path, base::AsText(*data));
    if (!lines) return base::Fail(lines.error());
    if (!edit(*lines)) return {};
    // The text always ends in LF. When the edit leaves no lines the file becomes a single "\n",
    // which removeIfBlank() recognises as blank.
    std::string text = base::JoinStrings(*lines, "\n") + "\n";
    base::AtomicOptions o;
    o.Mode = 0600;
    // The lock is still in scope here, so it is held from the read until the new file has replaced
    // the old one.
    return base::WriteFileAtomic(path, base::AsBytes(text), o);
  }
  return base::Errorf("%s: changed by another process while editing", path);
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The text after the first space, trimmed, or "" when there is none. Later spaces are kept:
// "scdaemon-program /opt/my app/x" gives "/opt/my app/x".
std::string lineValue(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  size_t sp = t.find(' ');
  if (sp == std::string_view::npos) return "";
  return trimmed(t.substr(sp + 1));
}

// Upper-case hex without colons, 40 digits, as addTrustLines() writes it to trustlist.txt. A
// failed digest gives "", which PendingCARoots() skips.
std::string sha1Fingerprint(base::ByteSpan der) {
  auto d = crypto::Digest(crypto::Hash::SHA1, der);
  return d ? base::HexEncodeUpper(*d) : "";
}

// EXFLAG_CA is set by OpenSSL when the basic constraints extension marks the certificate as a CA.
// A null certificate is not one.
bool isCA(X509* cert) { return cert && (X509_get_extension_flags(cert) & EXFLAG_CA) != 0; }

std::string pemBlock(base::ByteSpan der) {
  std::string b64 = base::Base64Encode(der);
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  // PEM wraps base64 at 64 characters; substr shortens the last piece, so 100 characters become
  // lines of 64 and 36.
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END CERTIFICATE-----\n";
}

// A keyring of the default store, open, with its objects; closed when done.
struct OpenKeyring {
  config::KeyringConfig Cfg;
  std::unique_ptr<keyring::Provider> P;
  std::vector<keyring::CryptokiObject> Objs;
  // P is null until the provider has been built, so a failed open closes nothing. Close runs while
  // Objs still exists, and Objs, declared after P, is then destroyed before it.
  ~OpenKeyring() {
    if (P) (void)P->Close();
  }
};

// Fills `kr` step by step. On an error it may be partly filled, and its destructor closes the
// provider if that was already built.
base::Status openKeyring(const std::string& name, OpenKeyring& kr) {
  auto cfg = config::DefaultStore().LoadKeyring(name);
  if (!cfg) return base::Fail(cfg.error());
  kr.Cfg = *cfg;
  auto p = keyring::krconfig::Build(*cfg, {});
  if (!p) return base::Fail(p.error());
  kr.P = std::move(*p);
  auto objs = kr.P->ListObjects(base::Context::Background());
  if (!objs) return base::Fail(objs.error());
  kr.Objs = std::move(*objs);
  return {};
}

// A key pair with its public key that the keyring signs with.
bool signsWithPublicKey(const keyring::CryptokiObject& o) {
  return o.Type == keyring::ObjectTypeKeyPair && o.Usage.Signing && !o.PublicKey.empty();
}

// Joins the binary OpenPGP keys of all objects into one stream for a single gpg --import. Only a
// keyring that cannot be opened is an error; an object that yields no key is left out, so an empty
// result is a valid one.
base::Result<base::Bytes> exportKeyringKeys(const std::string& name, const ProgressFunc& report) {
  OpenKeyring kr;
  if (auto st = openKeyring(name, kr); !st) return base::Fail(st.error());
  // Null when the provider does not offer OpenPGP keys. The pointer belongs to kr.P and is valid
  // only while `kr` is.
  auto* exporter = keyring::Offers<keyring::GPGKeyProvider>(*kr.P);
  base::Bytes out;
  for (const auto& o : kr.Objs) {
    std::string label = o.Label.empty() ? o.ID : o.Label;
    say(report, "importing public key: " + label);
    keyring::CryptokiObjectRef ref;
    ref.ID = o.ID;
    ref.Label = o.Label;
    if (exporter) {
      auto pub = exporter->GPGPublicKey(base::Context::Background(), ref);
      // A failed or empty export falls through, so a signing key pair is still built from its
      // public key below.
      if (pub && !pub->empty()) {
        out.insert(out.end(), pub->begin(), pub->end());
        continue;
      }
    }
    // A keyring without OpenPGP keys of its own (a token): the key is built
    // here and self-certified by the keyring, at the same creation time the
    // card uses, so gpg ties it to the card's key.
    if (!signsWithPublicKey(o)) continue;
    // The signer makes the self-signature through the keyring itself, so the private key never has
    // to be read out.
    keyring::ProviderSigner signer(base::Context::Background(), *kr.P, ref, keyring::DefaultSignOpts(o.KeyParam));
    // OpenPGP key flags: 0x01 certify and 0x02 sign give 0x03; 0x04 and 0x08, encrypting messages
    // and storage, bring it to 0x0F. Certify is always set because the key signs its own user ID.
    uint8_t flags = o.Usage.Encipherment ? 0x0F : 0x03;
    // The creation time is hashed into an OpenPGP fingerprint. With the current time, each run
    // would import the same key under a new fingerprint.
    auto tpk = signing::openpgp::BuildTransferablePublicKey(signer, label, signing::openpgp::KeyEpoch,
                                                            base::ByteSpan(&flags, 1));
    if (tpk) out.insert(out.end(), tpk->Data.begin(), tpk->Data.end());
  }
  return out;
}

// PEM of each object's certificate followed by its chain. A keyring that cannot be opened and one
// without certificates both give "", and SyncKeys() skips the gpgsm steps for either.
std::string exportKeyringCerts(const std::string& name) {
  OpenKeyring kr;
  if (!openKeyring(name, kr)) return "";
  std::string out;
  for (const auto& o : kr.Objs) {
    if (!o.Certificate) continue;
    out += pemBlock(crypto::CertDER(o.Certificate.get()));
    for (const auto& c : o.CertChain) {
      if (c) out += pemBlock(crypto::CertDER(c.get()));
    }
  }
  return out;
}

std::string trustlistPath() { return base::JoinPath(GnupgHome(), "trustlist.txt"); }

// Adds "FPR S" lines for `roots` not yet named in trustlist.txt; the lines added.
std::vector<std::string> addTrustLines(const std::vector<CARoot>& roots) {
  std::vector<std::string> added;
  if (roots.empty()) return added;
  (void)base::MkdirAll(GnupgHome(), 0700);
  auto st = editConfig(trustlistPath(), true, [&](std::vector<std::string>& lines) {
    // The whole file is searched as one text, so a fingerprint in a comment or on a line disabled
    // with "!" counts as named. A root the user has turned off is thus not trusted again.
    std::string text = base::JoinStrings(lines, "\n");
    for (const CARoot& r : roots) {
      if (text.find(r.Fingerprint) != std::string::npos) continue;
      lines.push_back(r.Fingerprint + " S");
      added.push_back(r.Fingerprint + " S");
      // The search text grows with each addition, so a root given twice is added once.
      text += "\n" + r.Fingerprint;
    }
    return !added.empty();
  });
  // After a failed write nothing is reported as added; otherwise SyncKeys() would record lines
  // that are not in the file.
  if (!st) added.clear();
  return added;
}

std::string instancesDir() { return base::JoinPath(config::DefaultStore().BaseDir, "gpg-instances"); }

std::string instanceFile() {
  std::string home = GnupgHome();
  auto d = crypto::Digest(crypto::Hash::SHA256, base::AsBytes(home));
  // Eight bytes of the digest give 16 hex digits, so each GnuPG home has a record of its own and
  // the characters of its path do not matter.
  std::string name = d ? base::HexEncode(base::ByteSpan(d->data(), 8)) : "0000000000000000";
  return base::JoinPath(instancesDir(), name + ".json");
}

// A missing, unreadable or malformed record gives an empty Instance rather than an error, so
// callers can fill it in and save it as a first one.
Instance loadInstance() {
  Instance inst;
  auto data = base::ReadFileLimited(instanceFile(), 1 << 20);
  if (!data) return inst;
  auto j = base::ParseJSON(base::AsText(*data), 8);
  if (!j) return inst;
  (void)base::GetString(*j, "keyring", inst.Keyring);
  (void)base::GetString(*j, "gnupgHome", inst.GnupgHome);
  (void)base::GetStringList(*j, "trustedRoots", inst.TrustedRoots);
  return inst;
}

base::Status saveInstance(const Instance& inst) {
  if (auto st = base::MkdirAll(instancesDir(), 0700); !st) return st;
  std::string text = base::EncodeJSON(inst.ToJSON());
  return base::WriteFileAtomic(instanceFile(), base::AsBytes(text), 0600);
}

base::Status deleteInstance() { return base::RemoveIfExists(instanceFile()); }

// The agent is only stopped here; the next gpg command that needs it starts it again with the
// current configuration.
void restartAgent() { (void)runToolCmd(GPGConfCmd({"--kill", "gpg-agent"})); }

// Ends the agent (and with it this home's smart-card daemon) of each home.
void killAgents(const std::vector<std::string>& homes) {
  // The smart-card daemon goes first because gpgconf reaches it through the agent. Failures are
  // ignored, as neither may be running.
  for (const std::string& h : homes) {
    (void)runToolCmd(GPGConfCmd({"--homedir", h, "--kill", "scdaemon"}));
    (void)runToolCmd(GPGConfCmd({"--homedir", h, "--kill", "gpg-agent"}));
  }
}

// Gives the card's keys ultimate ownertrust, value 6. It relies on gpg having seen the card
// already, since -K lists a card key only once its stub exists. If a step gives nothing, trust
// stays as it was.
void setOwnertrust() {
  auto status = runToolCmd(GPGCmd({"--batch", "--with-colons", "--card-status"}));
  if (!status) return;
  std::string serial = cardSerialFromStatus(status->Stdout);
  if (serial.empty()) return;
  auto listing = runToolCmd(GPGCmd({"--batch", "--with-colons", "-K"}));
  if (!listing) return;
  std::string input;
  for (const std::string& f : cardKeyFingerprints(listing->Stdout, serial)) input += f + ":6:\n";
  if (input.empty()) return;
  ToolCmd c = GPGCmd({"--batch", "--import-ownertrust"});
  c.Stdin = input;
  (void)runToolCmd(c, true);
}

// Equal paths match even if the file is gone. Otherwise symbolic links are resolved, and a path
// that cannot be resolved matches nothing. The buffers come from malloc, and free accepts null.
bool sameProgram(const std::string& a, const std::string& b) {
  if (a == b) return true;
  char* ra = ::realpath(a.c_str(), nullptr);
  char* rb = ::realpath(b.c_str(), nullptr);
  bool same = ra && rb && std::string(ra) == rb;
  std::free(ra);
  std::free(rb);
  return same;
}

// Every home that an installation reports, then the default home, each once.
std::vector<std::string> allHomes(const std::vector<GPGInstance>& insts) {
  std::vector<std::string> homes;
  // Homes are compared as text and kept in the order first seen, so the same folder under two
  // spellings appears twice.
  auto add = [&](const std::string& h) {
    if (!h.empty() && std::find(homes.begin(), homes.end(), h) == homes.end()) homes.push_back(h);
  };
  for (const auto& i : insts) add(i.HomeDir);
  for (const auto& h : gpgCandidateHomes()) add(h);
  add(GnupgHome());
  return homes;
}

}  // namespace

base::Json Instance::ToJSON() const {
  base::Json o = base::Json::object();
  o["keyring"] = Keyring;
  // Empty optional values are left out; loadInstance() reads a missing name back as the default.
  if (!GnupgHome.empty()) o["gnupgHome"] = GnupgHome;
  if (!TrustedRoots.empty()) o["trustedRoots"] = TrustedRoots;
  return o;
}

// For keys with a single value: the first line with the key is replaced where it stands, and a new
// line is appended only when there is none.
base::Status setConfigLine(const std::string& path, std::string_view key, std::string_view value) {
  return editConfig(path, true, [&](std::vector<std::string>& lines) {
    std::string line = std::string(key) + " " + std::string(value);
    for (auto& l : lines) {
      if (configKey(l) == key) {
        l = line;
        return true;
      }
    }
    lines.push_back(line);
    return true;
  });
}

// For keys that may repeat. With "tolvane-keyring a" present, adding b keeps both lines, and
// adding a again leaves the file unwritten.
base::Status addConfigValue(const std::string& path, std::string_view key, std::string_view value) {
  return editConfig(path, true, [&](std::vector<std::string>& lines) {
    std::string line = std::string(key) + " " + std::string(value);
    for (const auto& l : lines) {
      if (base::TrimSpace(l) == line) return false;
    }
    lines.push_back(line);
    return true;
  });
}

// Drops every line with the key, whatever its value. A missing file comes back as an error, which
// the removal code ignores.
base::Status removeConfigLine(const std::string& path, std::string_view key) {
  return editConfig(path, false, [&](std::vector<std::string>& lines) {
    std::erase_if(lines, [&](const std::string& l) { return configKey(l) == key; });
    return true;
  });
}

base::Status removeConfigEntry(const std::string& path, std::string_view key, std::string_view value) {
  std::string line = std::string(key) + " " + std::string(value);
  return editConfig(path, false, [&](std::vector<std::string>& lines) {
    // The whole trimmed line must match, so removing keyring "a" leaves the line of keyring "ab"
    // alone.
    std::erase_if(lines, [&](const std::string& l) { return base::TrimSpace(l) == line; });
    return true;
  });
}

base::Status removeProgramLines(const std::string& path, const std::string& program) {
  return editConfig(path, false, [&](std::vector<std::string>& lines) {
    std::erase_if(lines, [&](const std::string& l) {
      if (configKey(l) != "scdaemon-program") return false;
      std::string named = lineValue(l);
      // The same file name in another folder also counts, so a line written before the program was
      // moved is still removed: /opt/tolvane matches /usr/bin/tolvane.
      return sameProgram(named, program) || base::BaseName(named) == base::BaseName(program);
    });
    return true;
  });
}

std::string cardSerialFromStatus(std::string_view status) {
  for (const std::string& line : base::Split(status, "\n")) {
    auto f = base::Split(line, ":");
    // The AID's value is the field after its label, so "Reader:x:AID:D276:" gives "D276". The
    // bound keeps f[i + 1] inside the line.
    for (size_t i = 0; i + 1 < f.size(); i++) {
      if (f[i] == "AID" && !f[i + 1].empty()) return base::ToUpperASCII(f[i + 1]);
    }
  }
  return "";
}

// Fingerprints of the primary keys that have at least one key, primary or subkey, on the card with
// this serial. An empty serial gives none; otherwise it would match the keys that carry no serial.
std::vector<std::string> cardKeyFingerprints(std::string_view listing, std::string_view serial) {
  std::vector<std::string> out;
  if (serial.empty()) return out;
  std::string want = base::ToUpperASCII(serial);
  // State of the current key block. onCard stays set once any key of the block names the card;
  // wantFpr holds only from sec to its own fpr, so a subkey's fingerprint is never taken for the
  // primary's.
  bool inBlock = false, onCard = false, wantFpr = false;
  auto flush = [&] { inBlock = onCard = wantFpr = false; };
  std::string primary;
  for (const std::string& line : base::Split(listing, "\n")) {
    auto f = base::Split(line, ":");
    if (f.empty()) continue;
    if (f[0] == "sec") {
      flush();
      inBlock = true;
      primary.clear();
      wantFpr = true;
      // Field 15 is the serial number of the token that holds the secret key.
      if (f.size() >= 15 && base::ToUpperASCII(f[14]) == want) onCard = true;
    } else if (f[0] == "ssb" && inBlock) {
      if (f.size() >= 15 && base::ToUpperASCII(f[14]) == want) onCard = true;
      wantFpr = false;
    } else if (f[0] == "fpr" && inBlock && wantFpr && f.size() >= 10 && !f[9].empty()) {
      primary = f[9];
      wantFpr = false;
    } else if (f[0] == "pub") {
      flush();
    }
    // Tested after each line because the two facts come in either order: a primary on the card has
    // its serial before the fpr, while an on-disk primary P with a card subkey is added only at
    // the ssb line.
    if (inBlock && onCard && !primary.empty() && std::find(out.begin(), out.end(), primary) == out.end()) {
      out.push_back(primary);
    }
  }
  return out;
}

// CA certificates of the keyring that trustlist.txt does not name yet. It changes nothing;
// addTrustLines() does the writing. A keyring that cannot be opened gives an empty list.
std::vector<CARoot> PendingCARoots(const std::string& keyring) {
  std::vector<CARoot> roots;
  OpenKeyring kr;
  if (!openKeyring(keyring, kr)) return roots;
  std::set<std::string> seen;
  auto add = [&](X509* c, base::ByteSpan der) {
    // Intermediate CAs pass this test as well as self-signed roots.
    if (!isCA(c)) return;
    std::string fp = sha1Fingerprint(der);
    // The same CA often stands in several chains; insert reports false for a fingerprint already
    // seen, so it is listed once.
    if (fp.empty() || !seen.insert(fp).second) return;
    CARoot r;
    r.Fingerprint = fp;
    r.Subject = crypto::SubjectRFC2253(c);
    roots.push_back(std::move(r));
  };
  for (const auto& o : kr.Objs) {
    if (!o.Certificate) continue;
    for (const auto& c : o.CertChain) {
      if (c) add(c.get(), crypto::CertDER(c.get()));
    }
    add(o.Certificate.get(), crypto::CertDER(o.Certificate.get()));
  }
  // Without a CA among the keyring's own certificates the ca.pem file is not read at all.
  if (roots.empty()) return roots;
  if (!kr.Cfg.Path.empty()) {
    if (auto pem = base::ReadFileLimited(base::JoinPath(kr.Cfg.Path, "ca.pem"), 4 << 20)) {
      if (auto certs = crypto::ParseCertificatesPEM(*pem)) {
        for (const auto& c : *certs) add(c.get(), crypto::CertDER(c.get()));
      }
    }
  }
  std::string text;
  if (auto t = base::ReadFileLimited(trustlistPath(), kMaxConfigFile)) text = std::string(base::AsText(*t));
  // The same text search as in addTrustLines(), so what is offered here is what would be added
  // there. An unreadable list leaves all roots pending.
  std::erase_if(roots, [&](const CARoot& r) { return text.find(r.Fingerprint) != std::string::npos; });
  return roots;
}

// Imports only the public keys, into a given home with that installation's own gpg. Certificates,
// trust and the agent are left to SyncKeys(), which works on the default home.
base::Status SyncKeysTo(const std::string& keyring, const std::string& gpgPath, const std::string& home) {
  auto keys = exportKeyringKeys(keyring, nullptr);
  if (!keys) return base::Fail(keys.error());
  if (keys->empty()) return {};
  ToolCmd c = hiddenCommand(gpgPath.empty() ? "gpg" : gpgPath, {"--batch", "--homedir", home, "--import"});
  c.Stdin = std::string(base::AsText(*keys));
  auto r = runToolCmd(c, true);
  if (!r) return base::Fail(r.error());
  return {};
}

// Brings a keyring's keys, and its certificates if it has any, into the default home. Export comes
// before the agent is stopped, so a keyring that cannot be read leaves GnuPG untouched. Only
// export and gpg import can fail the call.
base::Status SyncKeys(const std::string& keyring, const ProgressFunc& report, const InstallOptions& opts) {
  const base::Time start = base::Now();
  // Each return goes through this, so the trace has one entry with duration and error for every
  // outcome.
  auto done = [&](base::Status st) {
    trace::Log("gpg", "sync-keys", trace::Args("keyring", keyring), nullptr, base::Now() - start,
               st ? std::nullopt : std::optional<base::Error>(st.error()));
    return st;
  };
  say(report, "exporting public keys");
  auto keys = exportKeyringKeys(keyring, report);
  if (!keys) return done(base::Errorf("gpg sync: %w", keys.error()));
  // No keys is a success, and it also ends the call before any certificate is looked at.
  if (keys->empty()) return done({});
  say(report, "stopping gpg components");
  killAgents({GnupgHome()});
  say(report, "importing keys into gpg");
  ToolCmd imp = GPGCmd({"--batch", "--import"});
  imp.Stdin = std::string(base::AsText(*keys));
  ToolResult got;
  if (auto r = runToolCmd(imp, true, &got); !r) {
    return done(base::Errorf("gpg --import: %w: %s", r.error(), base::TrimSpace(got.Stdout)));
  }
  std::string certs = exportKeyringCerts(keyring);
  if (!certs.empty()) {
    say(report, "importing certificates into gpgsm");
    ToolCmd sm = GPGSMCmd({"--batch", "--import"});
    sm.Stdin = certs;
    (void)runToolCmd(sm, true);
    if (opts.TrustCARoots) {
      std::vector<std::string> added = addTrustLines(PendingCARoots(keyring));
      if (!added.empty()) {
        Instance inst = loadInstance();
        // What was really written is recorded, so that removal can later take out these lines and
        // no others. Lines recorded by earlier runs are kept.
        for (const auto& l : added) {
          if (std::find(inst.TrustedRoots.begin(), inst.TrustedRoots.end(), l) == inst.TrustedRoots.end()) {
            inst.TrustedRoots.push_back(l);
          }
        }
        // A record that already names a keyring keeps it; Install() sets the name itself
        // afterwards.
        if (inst.Keyring.empty()) inst.Keyring = keyring;
        (void)saveInstance(inst);
      }
    }
  }
  say(report, "restarting gpg-agent");
  (void)runToolCmd(GPGConfCmd({"--launch", "gpg-agent"}));
  if (!certs.empty()) {
    say(report, "learning card keys");
    (void)runToolCmd(GPGSMCmd({"--learn-card"}), true);
  }
  return done({});
}

// Configures every GnuPG home found, then imports keys, registers the card and sets trust, in that
// order, since each step needs the one before. It fails for an unknown keyring, an unresolvable
// program, no writable home or an unsaved record; failures in the gpg steps are passed over.
base::Result<Instance> Install(const std::string& keyring, const std::string& programPath, const ProgressFunc& report,
                               const InstallOptions& opts) {
  const base::Time start = base::Now();
  auto done = [&](base::Result<Instance> r) {
    trace::Log("gpg", "install", trace::Args("keyring", keyring), nullptr, base::Now() - start,
               r ? std::nullopt : std::optional<base::Error>(r.error()));
    return r;
  };
  config::Store store = config::DefaultStore();
  if (!store.LoadKeyring(keyring)) {
    return done(base::ErrorfIs(config::ErrKeyringNotFound, "gpg install: keyring %q not found", keyring));
  }
  // The resolved absolute path goes into the configuration, so it does not depend on the current
  // folder or a symbolic link. The buffer is from malloc and is freed once copied.
  char* real = ::realpath(programPath.c_str(), nullptr);
  if (!real) return done(base::Errorf("gpg install: resolve binary: %w", base::PathErr("realpath", programPath, errno)));
  std::string program = real;
  std::free(real);

  say(report, "locating GPG installations");
  std::vector<GPGInstance> insts = FindAllGPG();
  std::vector<std::string> homes = allHomes(insts);

  say(report, "writing GPG configuration");
  // One home that cannot be written does not stop the others: with three homes and one failure,
  // configured is 2 and setup goes on. The error is used only when the count stays 0.
  std::optional<base::Error> lastErr;
  int configured = 0;
  for (const std::string& home : homes) {
    if (auto st = base::MkdirAll(home, 0700); !st) {
      lastErr = st.error();
      continue;
    }
    if (auto st = setConfigLine(base::JoinPath(home, "gpg-agent.conf"), "scdaemon-program", program); !st) {
      lastErr = st.error();
      continue;
    }
    const std::string scd = base::JoinPath(home, "scdaemon.conf");
    // Added rather than set, because one card can serve several keyrings; the program line above
    // has a single value and is replaced.
    if (auto st = addConfigValue(scd, "tolvane-keyring", keyring); !st) {
      lastErr = st.error();
      continue;
    }
    (void)setConfigLine(scd, "tolvane-home", store.BaseDir);
    configured++;
  }
  if (configured == 0) {
    return done(base::Errorf("gpg install: could not write config to any GPG homedir%s",
                             lastErr ? ": " + lastErr->Message() : std::string()));
  }

  say(report, "restarting gpg-agent");
  // Running agents and daemons read their configuration at start, so they must end before the new
  // lines take effect.
  killAgents(homes);
  const std::string primary = GnupgHome();

  say(report, "importing public keys");
  // All keyrings configured for the default home are imported again, not just the new one, because
  // the card now stands for the whole set.
  for (const std::string& name : ReadKeyringsFromSCDConf(primary)) {
    InstallOptions o = opts;
    // The consent to trust roots covers only the keyring being installed. Adding b while a is set
    // up leaves a's roots as they are.
    o.TrustCARoots = opts.TrustCARoots && name == keyring;
    (void)SyncKeys(name, report, o);
    for (const auto& i : insts) {
      if (!i.HomeDir.empty() && i.HomeDir != primary) (void)SyncKeysTo(name, i.GPG, i.HomeDir);
    }
  }

  say(report, "registering virtual card");
  // SyncKeys() has started an agent again, so it is stopped once more. The card status that
  // follows makes gpg write the stubs setOwnertrust() depends on.
  killAgents({primary});
  (void)runToolCmd(GPGCmd({"--batch", "--card-status"}), true);
  (void)runToolCmd(GPGConnectAgentCmd({"LEARN --sendinfo", "/bye"}), true);

  say(report, "setting owner trust");
  setOwnertrust();

  // Loaded again rather than built new, because SyncKeys() may just have saved trusted roots that
  // would otherwise be lost.
  Instance inst = loadInstance();
  inst.Keyring = keyring;
  inst.GnupgHome = primary;
  if (auto st = saveInstance(inst); !st) {
    return done(base::Errorf("gpg install: save instance: %w", st.error()));
  }
  return done(inst);
}

namespace {

// The serials the card had with the keyrings set up in `homes`: the whole set,
// and each keyring alone (the card of an earlier, smaller set).
std::set<std::string> cardSerialsOf(const std::vector<std::string>& homes) {
  std::set<std::string> out;
  for (const std::string& home : homes) {
    std::vector<std::string> names = ReadKeyringsFromSCDConf(home);
    if (names.empty()) continue;
    out.insert(cardSerial(names));
    // Keyrings a and b give three serials: for both together, for a and for b. With one keyring
    // the two inserts are the same serial and the set keeps one.
    for (const std::string& n : names) out.insert(cardSerial({n}));
  }
  return out;
}

// Ownertrust that setup set (ultimate) on the card's keys goes back to
// "undefined"; trust the user changed since stays. How many were reset.
size_t resetCardTrust(const std::set<std::string>& serials) {
  auto listing = runToolCmd(GPGCmd({"--batch", "--with-colons", "-K"}));
  if (!listing) return 0;
  std::set<std::string> fprs;
  for (const std::string& serial : serials) {
    for (const std::string& f : cardKeyFingerprints(listing->Stdout, serial)) fprs.insert(f);
  }
  if (fprs.empty()) return 0;
  auto current = runToolCmd(GPGCmd({"--batch", "--export-ownertrust"}));
  if (!current) return 0;
  std::string input;
  size_t n = 0;
  for (const std::string& line : base::Split(current->Stdout, "\n")) {
    std::string t = trimmed(line);
    size_t colon = t.find(':');
    // Only a line exactly at ultimate is taken, so "F:6:" becomes "F:2:" while "F:5:", a level the
    // user chose, stays. Comment lines fail the same test.
    if (colon == std::string::npos || t.substr(colon) != ":6:" || fprs.count(t.substr(0, colon)) == 0) continue;
    input += t.substr(0, colon) + ":2:\n";
    ++n;
  }
  if (input.empty()) return 0;
  ToolCmd c = GPGCmd({"--batch", "--import-ownertrust"});
  c.Stdin = input;
  // The count is given only if the import succeeded, so a failed reset is not reported as done.
  return runToolCmd(c, true) ? n : 0;
}

// The key stubs gpg wrote for the card: files of private-keys-v1.d that shadow
// a key of one of `serials`. Keys of any other card or on disk stay.
size_t removeCardStubs(const std::vector<std::string>& homes, const std::set<std::string>& serials) {
  size_t n = 0;
  for (const std::string& home : homes) {
    std::string dir = base::JoinPath(home, "private-keys-v1.d");
    std::error_code ec;
    // With the error code a home without this folder gives an empty loop instead of an exception.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      std::string name = e.path().filename().string();
      if (!name.ends_with(".key")) continue;
      std::string path = e.path().string();
      auto data = base::ReadFileLimited(path, 1 << 20);
      if (!data) continue;
      std::string text = base::ToUpperASCII(base::AsText(*data));
      // A stub is marked by this word; a key stored on disk lacks it and is passed over before
      // serials are compared.
      if (text.find("SHADOWED") == std::string::npos) continue;
      bool ours = std::any_of(serials.begin(), serials.end(),
                              [&](const std::string& sn) { return text.find(base::ToUpperASCII(sn)) != std::string::npos; });
      if (ours && ::unlink(path.c_str()) == 0) ++n;
    }
  }
  return n;
}

// A configuration file setup's lines were all there was to: removed, rather
// than left as an empty file gpg would still read.
void removeIfBlank(const std::string& path, std::vector<std::string>* kept) {
  auto data = base::ReadFileLimited(path, kMaxConfigFile);
  if (!data) return;
  if (base::TrimSpace(base::AsText(*data)).empty()) {
    (void)::unlink(path.c_str());
  } else if (kept != nullptr) {
    // `kept` collects, for the user, what removal leaves behind; a null pointer means nobody asked
    // for the list.
    kept->push_back(base::Sprintf("%s (its other settings)", path));
  }
}

base::Status removeWithSerials(std::set<std::string> serials, std::vector<std::string>* kept);

}  // namespace

base::Status RemoveKeyring(const std::string& keyring) {
  const std::string home = GnupgHome();
  // Read before the line is removed, since the serials are derived from the keyrings the file
  // still names.
  std::set<std::string> serials = cardSerialsOf({home});
  (void)removeConfigEntry(base::JoinPath(home, "scdaemon.conf"), "tolvane-keyring", keyring);
  // With the last keyring gone the whole setup is taken away. The serials are handed over because
  // scdaemon.conf no longer yields them.
  if (ReadKeyringsFromSCDConf(home).empty()) return removeWithSerials(std::move(serials), nullptr);
  restartAgent();
  return {};
}

// Starts with no serials; removeWithSerials() gathers them from the configuration still in place.
base::Status Remove(std::vector<std::string>* kept) { return removeWithSerials({}, kept); }

namespace {

// Takes the setup away in an order where each step still finds what it needs: serials from the
// configuration, trust through the stubs, trusted roots from the record. The steps before the last
// are best effort, and the result is that of deleting the record.
base::Status removeWithSerials(std::set<std::string> serials, std::vector<std::string>* kept) {
  std::vector<std::string> homes = allHomes(FindAllGPG());
  // Must come before the loop below, which deletes the tolvane-keyring lines these serials are
  // computed from.
  serials.merge(cardSerialsOf(homes));
  // While the stubs are there, gpg still names the card's keys.
  size_t trust = resetCardTrust(serials);
  if (trust > 0 && kept != nullptr) {
    kept->push_back(base::Sprintf("the public keys of the card's %d key%s (their ownertrust reset)",
                                  static_cast<uint64_t>(trust), trust == 1 ? "" : "s"));
  }
  std::string self;
  // /proc/self/exe exists on Linux. Where it cannot be resolved, `self` stays empty and the
  // scdaemon-program lines are left alone.
  if (char* real = ::realpath("/proc/self/exe", nullptr)) {
    self = real;
    std::free(real);
  }
  for (const std::string& home : homes) {
    const std::string agent = base::JoinPath(home, "gpg-agent.conf");
    // The line this setup wrote names this program; lines naming another stay.
    if (!self.empty()) (void)removeProgramLines(agent, self);
    const std::string scd = base::JoinPath(home, "scdaemon.conf");
    (void)removeConfigLine(scd, "tolvane-keyring");
    (void)removeConfigLine(scd, "tolvane-home");
    // Checked after the lines are gone: a file that held nothing else is deleted, and one with
    // other settings is listed in `kept`.
    removeIfBlank(agent, kept);
    removeIfBlank(scd, kept);
  }
  // The agent and daemon are ended before the stub files they work with are deleted.
  killAgents(homes);
  removeCardStubs(homes, serials);
  Instance inst = loadInstance();
  if (!inst.TrustedRoots.empty()) {
    std::set<std::string> ours(inst.TrustedRoots.begin(), inst.TrustedRoots.end());
    (void)editConfig(trustlistPath(), false, [&](std::vector<std::string>& lines) {
      // Only a line still equal to the recorded one goes. If the user changed "F S" to "F S
      // relax", it stays.
      std::erase_if(lines, [&](const std::string& l) { return ours.count(trimmed(l)) > 0; });
      return true;
    });
  }
  // An agent started in the meantime may hold the trust list it read earlier, so it is ended again
  // after the edit.
  killAgents(homes);
  return deleteInstance();
}

}  // namespace

}  // namespace tolvane::drivers::gpg
