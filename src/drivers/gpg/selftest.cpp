// End-to-end tests of the card keys through GnuPG: sign and verify with gpg
// and gpgsm, encrypt and decrypt with gpg. Only the card's keys are used; the
// files live in a private temporary folder.
#include <stdlib.h>

#include <cstdio>

#include "base/env.h"
#include "base/file.h"
#include "base/strings.h"
#include "cli/core/cli.h"
#include "drivers/gpg/gpg.h"
#include "tui/style/style.h"

namespace tolvane::drivers::gpg {

namespace {

using tui::style::Stream;
using tui::style::Style;

const Style kGreen = Style().Fg(2);
const Style kRed = Style().Fg(1);
const Style kYellow = Style().Fg(3);
const Style kGrey = Style().Fg(8);

std::string green() { return kGreen.Render("\xE2\x9C\x93", Stream::Stdout); }
std::string red() { return kRed.Render("\xE2\x9C\x97", Stream::Stdout); }
std::string yellow() { return kYellow.Render("!", Stream::Stdout); }
std::string grey(std::string_view s) { return kGrey.Render(s, Stream::Stdout); }

// Under --json standard output carries the envelope alone.
void line(const cli::CliRun& run, const std::string& s) {
  // The flush after each line shows a result before the next card operation starts, which may take
  // a while or wait for a PIN.
  std::FILE* f = run.jsonOutput ? stderr : stdout;
  std::fputs(s.c_str(), f);
  std::fflush(f);
}

// One key to test. The grip is held in upper case so that it can be looked up in the set from
// activeGrips().
struct Entry {
  std::string fpr, uid, grip;
};

// Splits a --with-colons listing into records. Only lines with a three-letter tag and at least ten
// fields are kept, so callers may read f[9] unchecked; a later field still needs its own size
// check. For example "fpr:::::::::ABCD:" gives eleven fields with ABCD in f[9].
std::vector<std::vector<std::string>> records(std::string_view listing) {
  std::vector<std::vector<std::string>> out;
  for (const std::string& l : base::Split(listing, "\n")) {
    auto f = base::Split(l, ":");
    if (f.size() >= 10 && f[0].size() == 3) out.push_back(std::move(f));
  }
  return out;
}

// Keeps the last 16 digits, so a 40-digit fingerprint loses its first 24; a shorter string is
// returned whole.
std::string shortFpr(const std::string& fpr) { return fpr.size() > 16 ? fpr.substr(fpr.size() - 16) : fpr; }

// A private folder for the test files, removed when done.
struct TempFolder {
  // Stays empty when the folder could not be created, which is how signAndVerify() notices the
  // failure.
  std::string path;
  TempFolder() {
    std::string base = base::LookupEnv("TMPDIR").value_or("");
    if (base.empty()) base = "/tmp";
    std::string tmpl = base::JoinPath(base, "tolvane-selftest-XXXXXX");
    // mkdtemp writes the chosen name over the X's in place, so it gets the string's own buffer,
    // and path is set only once the folder exists.
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~TempFolder() {
    if (!path.empty()) (void)base::RemoveAll(path);
  }
};

std::string trimmedOut(const ToolResult& r) { return std::string(base::TrimSpace(r.Stdout + r.Stderr)); }

// Signs and verifies `data` with `tool`; failures are marked with `failMark`.
void signAndVerify(const cli::CliRun& run, bool gpgsm, const Entry& e, const std::string& label, const std::string& prefix,
                   const std::string& data, const std::string& failMark) {
  // Every return below destroys this object, so the data and signature files go away after a
  // failure too.
  TempFolder tmp;
  if (tmp.path.empty()) {
    line(run, "  " + failMark + " sign " + label + "  " + grey("could not create a temporary folder") + "\n");
    return;
  }
  std::string file = base::JoinPath(tmp.path, prefix + e.fpr.substr(0, 8) + ".dat");
  std::string sig = file + ".sig";
  (void)base::WriteFile(file, data, 0600);
  auto mk = [&](std::vector<std::string> a) { return gpgsm ? GPGSMCmd(std::move(a)) : GPGCmd(std::move(a)); };
  ToolResult got;
  if (auto r = runToolCmd(mk({"--batch", "--yes", "--detach-sign", "-u", e.fpr, "-o", sig, file}), true, &got); !r) {
    line(run, "  " + failMark + " sign " + label + "  " + grey(trimmedOut(got)) + "\n");
    return;
  }
  // Cleared so that a failed verify does not show output left from signing.
  got = {};
  if (auto r = runToolCmd(mk({"--batch", "--verify", sig, file}), true, &got); !r) {
    line(run, "  " + failMark + " verify " + label + "  " + grey(trimmedOut(got)) + "\n");
    return;
  }
  line(run, "  " + green() + " sign+verify " + label + "\n");
}

}  // namespace

// Keygrips of the keys on the card, in upper case, asked from the smart-card daemon through
// gpg-agent. A failed command gives an empty set, which callers treat as no card.
std::set<std::string> activeGrips() {
  std::set<std::string> out;
  auto r = runToolCmd(GPGConnectAgentCmd({"SCD LEARN", "/bye"}));
  if (!r) return out;
  for (const std::string& l : base::Split(r->Stdout, "\n")) {
    if (l.find("KEYPAIRINFO") == std::string::npos) continue;
    for (const std::string& f : base::Fields(l)) {
      // A keygrip is 20 bytes, so 40 hex digits, and is picked by its length. In "S KEYPAIRINFO
      // <grip> OPENPGP.1" the other words have 1, 11 and 9 characters.
      if (f.size() == 40) out.insert(base::ToUpperASCII(f));
    }
  }
  return out;
}

void runGpgSignAndVerify(cli::CliRun& run) {
  std::set<std::string> grips = activeGrips();
  auto listing = runToolCmd(GPGCmd({"--batch", "--with-colons", "--with-keygrip", "-K"}));
  if (!listing) {
    cli::printError("could not list secret keys");
    return;
  }
  std::vector<Entry> entries;
  std::string uid;
  // Indexes of entries still without a user ID. gpg lists a primary key's fpr and grp before its
  // uid, so the primary is stored first and named when the uid arrives; subkeys come later and
  // take the uid directly.
  std::vector<size_t> waiting;
  for (const auto& f : records(listing->Stdout)) {
    if (f[0] == "sec") {
      uid.clear();
      waiting.clear();
    } else if (f[0] == "fpr" && !f[9].empty()) {
      entries.push_back({f[9], uid, ""});
      if (uid.empty()) waiting.push_back(entries.size() - 1);
    } else if (f[0] == "grp" && !f[9].empty() && !entries.empty()) {
      // A grp record follows the fpr of the same key, so it belongs to the entry added last.
      entries.back().grip = base::ToUpperASCII(f[9]);
    } else if (f[0] == "uid") {
      uid = f[9];
      for (size_t i : waiting) entries[i].uid = uid;
      waiting.clear();
    }
  }
  // Only the card's keys: the user's own keys are never signed with.
  std::erase_if(entries, [&](const Entry& e) { return !grips.count(e.grip); });
  if (entries.empty()) {
    cli::printWarn(grips.empty() ? "no card keys found to test (the card is not visible to gpg-agent)"
                                 : "no secret keys of the card found to test");
    return;
  }
  for (const Entry& e : entries) {
    std::string label = e.uid.empty() ? shortFpr(e.fpr) : e.uid + " (" + shortFpr(e.fpr) + ")";
    // A failure here is marked red, while the gpgsm run passes the yellow mark.
    signAndVerify(run, false, e, label, "tolvane-sv-", "tolvane sign-and-verify test\n", red());
  }
  runGpgSMSignAndVerify(run, grips);
}

void runGpgSMSignAndVerify(cli::CliRun& run, const std::set<std::string>& grips) {
  auto listing = runToolCmd(GPGSMCmd({"--batch", "--with-colons", "-K"}));
  // Without a gpgsm listing this part ends silently, and the gpg results already printed stand.
  if (!listing) return;
  std::vector<Entry> entries;
  std::string uid;
  for (const auto& f : records(listing->Stdout)) {
    if (f[0] == "fpr" && !f[9].empty()) {
      entries.push_back({f[9], uid, ""});
    } else if (f[0] == "grp" && !f[9].empty() && !entries.empty()) {
      entries.back().grip = base::ToUpperASCII(f[9]);
    } else if (f[0] == "uid") {
      uid = f[9];
    }
  }
  std::erase_if(entries, [&](const Entry& e) { return !grips.count(e.grip); });
  for (const Entry& e : entries) {
    std::string label = "gpgsm " + (e.uid.empty() ? shortFpr(e.fpr) : e.uid + " (" + shortFpr(e.fpr) + ")");
    signAndVerify(run, true, e, label, "tolvane-sm-", "tolvane gpgsm sign-and-verify test\n", yellow());
  }
}

void runGpgDecryptTest(cli::CliRun& run) {
  auto listing = runToolCmd(GPGCmd({"--batch", "--with-colons", "--with-keygrip", "-K"}));
  if (!listing) return;
  std::set<std::string> grips = activeGrips();
  std::vector<Entry> entries;
  bool canEncrypt = false;
  std::string uid, fpr;
  for (const auto& f : records(listing->Stdout)) {
    if (f[0] == "sec" || f[0] == "ssb") {
      // Field 12 holds the capabilities. Lower-case letters are those of this very key and
      // upper-case ones those of the whole key, so a primary with "scESC" does not count but its
      // subkey with "e" does.
      canEncrypt = f.size() >= 12 && f[11].find('e') != std::string::npos;
      if (f[0] == "sec") uid.clear();
    } else if (f[0] == "uid") {
      uid = f[9];
    } else if (f[0] == "fpr") {
      fpr = f[9];
    } else if (f[0] == "grp") {
      std::string grip = base::ToUpperASCII(f[9]);
      if (canEncrypt && !grip.empty() && grips.count(grip)) entries.push_back({fpr, uid, grip});
      // Reset so that one sec or ssb record yields at most one entry.
      canEncrypt = false;
    }
  }
  const std::string data = "tolvane gpg decrypt full-path test\n";
  for (const Entry& e : entries) {
    std::string label = "gpg-decrypt " + (e.uid.empty() ? shortFpr(e.fpr) : e.uid + " (" + shortFpr(e.fpr) + ")");
    // The trust model keeps gpg from refusing a recipient whose key has no established validity,
    // which would stop a batch run.
    ToolCmd enc = GPGCmd({"--batch", "--yes", "--trust-model", "always", "--encrypt", "--recipient", e.fpr, "--armor"});
    enc.Stdin = data;
    auto armored = runToolCmd(enc);
    // Encryption needs only the public key, so a failure says nothing about the card: it is marked
    // yellow and the next key is tried.
    if (!armored) {
      line(run, "  " + yellow() + " encrypt " + label + "  " + grey("encrypt failed") + "\n");
      continue;
    }
    ToolCmd dec = GPGCmd({"--batch", "--decrypt"});
    dec.Stdin = armored->Stdout;
    ToolResult got;
    auto plain = runToolCmd(dec, false, &got);
    if (!plain) {
      // gpg's own message is preferred; the error of the call is shown only when standard error
      // was empty.
      std::string msg(base::TrimSpace(got.Stderr));
      if (msg.empty()) msg = plain.error().Message();
      line(run, "  " + red() + " decrypt " + label + "  " + grey(msg) + "\n");
      continue;
    }
    if (base::TrimSpace(plain->Stdout) == base::TrimSpace(data)) {
      line(run, "  " + green() + " encrypt+decrypt " + label + "\n");
    } else {
      line(run, "  " + red() + " decrypt " + label + "  " + grey("plaintext mismatch") + "\n");
    }
  }
}

}  // namespace tolvane::drivers::gpg
