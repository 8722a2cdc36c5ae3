// Verdicts judged by the peers: files the peers sign, their signer certificates
// and time-stamps made defective, then mutated byte by byte with a fixed seed;
// on every file tolvane's verdict must be the peer's. A verdict here is "valid"
// only when the signature holds and nothing is noted beside it (names
// unverified, a time-stamp token that does not verify): the peers, given the
// root, refuse those too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <random>
#include <regex>
#include <tuple>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "crypto/memsigner.h"
#include "crypto/x509.h"
#include "pe_fixtures.h"
#include "signing/cms/cms.h"
#include "signing/jar/jar.h"
#include "signing/odf/odf.h"
#include "signing/pdf/pdf.h"
#include "signing/pe/pe.h"
#include "signing/signercommon.h"
#include "support/pki.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/tsa.h"

namespace tolvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunResult;

std::string program() { return testing::BuiltProgram("src/cmd/tolvane/tolvane"); }

// The search resumes one character past each hit, so overlapping occurrences are counted too: "aa"
// in "aaa" gives 2. It is case-sensitive, which the PDF revision test needs to tell "- Total
// document signed" from "Not total document signed".
int count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// Every test here makes its signer certificates under one root that SetUp issues and writes to
// ca.pem; osslsigncode, openssl and xmlsec1 are given that file as their trusted root. Tests that
// check wording and exit codes run the built program through tolvane(), while the mutation tests
// call the verifiers in-process.
class VerdictPeers : public ::testing::Test {
 protected:
  // The fatal assertion matters: gtest does not run a test body after a fatal failure in SetUp, so
  // no test runs without its home. The root has to exist before leaf() is called, since leaf()
  // issues under it.
  void SetUp() override {
    osslsigncode = testing::RequireProgram("osslsigncode", "osslsigncode");
    home = tmp.File("home");
    ASSERT_TRUE(base::MkdirAll(home, 0700));
    testing::IssueOptions o;
    o.cn = "Verdict Root";
    o.ca = true;
    o.notAfterSecs = 86400 * 30;
    ca = testing::IssueCert(o);
    testing::WriteText(tmp.File("ca.pem"), testing::CertPEM(ca.cert.get()));
  }

  // The validity bounds are offsets in seconds from now. The defaults open the period an hour ago
  // and close it in 30 days; -86400 * 10 and -86400 give a certificate that ran from ten days ago
  // until yesterday. `eku` is the other property the tests vary, to get a signer that is not meant
  // for code signing.
  testing::KeyCert leaf(const std::string& cn, long notBefore = -3600, long notAfter = 86400 * 30,
                        const std::string& eku = "codeSigning") {
    testing::IssueOptions o;
    o.cn = cn;
    o.eku = eku;
    o.keyKind = "RSA";
    o.notBeforeSecs = notBefore;
    o.notAfterSecs = notAfter;
    return testing::IssueCert(o, &ca);
  }

  // The home, the config folder and the cleared variables keep the settings of whoever runs the
  // tests (a keyring, interactive mode, a proxy) from changing a verdict. The result is returned
  // unjudged, because several tests expect a failing exit code.
  RunResult tolvane(std::vector<std::string> args) {
    args.insert(args.begin(), program());
    testing::RunOptions o;
    o.Timeout = std::chrono::seconds(30);
    o.Env["TOLVANE_HOME"] = home;
    o.Env["HOME"] = tmp.path();
    o.Env["XDG_CONFIG_HOME"] = tmp.File("xdg");
    o.Env["NO_COLOR"] = "1";
    for (const char* v : {"TOLVANE_KEYRING", "TOLVANE_INTERACTIVE", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                          "http_proxy"}) {
      o.Env[v] = std::nullopt;
    }
    return testing::Run(args, o);
  }

  // An image signed by osslsigncode under `kc` (its chain: the root).
  std::string peerSignedPE(const std::string& name, const testing::KeyCert& kc, bool stamped = false) {
    // All the files of one signing take their names from `name`, so two calls in a test need
    // different names or the second overwrites the first one's image, key and chain. Failures are
    // EXPECTs because ASSERT cannot be used in a function that returns a value; the path comes
    // back even when signing failed.
    std::string in = tmp.File(name + ".in.exe"), out = tmp.File(name);
    testing::PELayout l;
    l.length = 0x1000;
    EXPECT_TRUE(base::WriteFile(in, testing::MakePE(l)));
    testing::WriteText(tmp.File(name + ".certs.pem"), testing::CertPEM(kc.cert.get()) + testing::CertPEM(ca.cert.get()));
    testing::WriteText(tmp.File(name + ".key"), testing::KeyPEM(kc.key.get()), 0600);
    std::vector<std::string> argv = {osslsigncode, "sign", "-h", "sha256", "-certs", tmp.File(name + ".certs.pem"),
                                     "-key", tmp.File(name + ".key")};
    // With -ts osslsigncode asks the test's own authority for an RFC 3161 token and stores it in
    // the signature. Without it the image carries no trusted time.
    if (stamped) argv.insert(argv.end(), {"-ts", tsa.URL()});
    argv.insert(argv.end(), {"-in", in, "-out", out});
    RunResult s = testing::Run(argv);
    EXPECT_EQ(s.ExitCode, 0) << s.Stdout << s.Stderr;
    return out;
  }

  // Only the exit code is read here. That is not enough for an image whose time-stamp token is
  // broken, where osslsigncode still exits 0, so that case of the defects test reads the peer's
  // output itself.
  bool peerSaysValid(const std::string& pe) {
    RunResult r = testing::Run({osslsigncode, "verify", "-CAfile", tmp.File("ca.pem"), "-TSA-CAfile", tsa.CAFile(),
                                "-in", pe});
    return r.ExitCode == 0;
  }

  testing::TempDir tmp;
  // Members are initialised in the order they are declared, and this one takes its folder from
  // `tmp`, so it has to stay below it. Destruction runs the other way round: the authority goes
  // before the folder it works in.
  testing::TimestampAuthority tsa{tmp.path()};
  std::string osslsigncode, home;
  testing::KeyCert ca;
};

// The file offset and size of a PE32 image's certificate table.
std::pair<size_t, size_t> certTable(const base::Bytes& pe) {
  // The four bytes at 60 hold the offset of the PE header. From there 4 bytes of signature and 20
  // of COFF header are skipped, then the 96 bytes of a PE32 optional header before its data
  // directories, then four directories of 8 bytes. With the PE header at 128 this gives 280. A
  // PE32+ image has its directories 16 bytes further on, so this does not fit one.
  size_t dir = testing::get32(pe, 60) + 24 + 96 + 4 * 8;
  // Unlike the other data directories, the certificate table's holds a file offset, not a virtual
  // address, so the first number indexes the file's bytes directly.
  return {testing::get32(pe, dir), testing::get32(pe, dir + 4)};
}

// Replaces the first `from` in the file by `to` (same length).
void replaceOnce(const std::string& path, std::string_view from, std::string_view to) {
  // An equal length leaves the DER lengths around the text, and every later offset in the file, as
  // they were: "Verdict Edited" and "Verdict Editex" both have 14 characters. A failed assertion
  // leaves only this helper; the caller goes on with the file unchanged.
  ASSERT_EQ(from.size(), to.size());
  base::Bytes b = *base::ReadFile(path);
  std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  size_t at = text.find(from);
  ASSERT_NE(at, std::string_view::npos) << from;
  std::copy(to.begin(), to.end(), b.begin() + static_cast<ptrdiff_t>(at));
  ASSERT_TRUE(base::WriteFile(path, b));
}

// Each defect of the carried signer certificate, or of its time-stamp, keeps
// the verdict (the signature holds) and is named beside it, in text and in
// --json; osslsigncode, given the root, refuses every one.
TEST_F(VerdictPeers, CertificateAndTimestampDefectsOfAPEAreNamed) {
  // `make` is a function, not a path, so each image is built inside the loop, under the trace that
  // names its case, and not while the table is being filled.
  struct Case {
    std::string name;
    std::function<std::string()> make;
    std::string note;  // empty: none, and the peer accepts
    // What osslsigncode says of a broken token: it goes on to exit 0, naming it.
    std::string peerSays = "";
  };
  std::vector<Case> cases = {
      {"good", [&] { return peerSignedPE("good.exe", leaf("Verdict Good")); }, ""},
      {"edited subject",
       [&] {
         // One letter of the subject changes. The root's signature covers the certificate's
         // contents and so no longer matches, but the public key is untouched and the image's own
         // signature still verifies with it. That separates a bad certificate from a bad file
         // signature.
         std::string p = peerSignedPE("edited.exe", leaf("Verdict Edited"));
         replaceOnce(p, "Verdict Edited", "Verdict Editex");
         return p;
       },
       "names unverified: the signer certificate's own signature does not verify under its issuer's key (Verdict "
       "Root)"},
      {"expired", [&] { return peerSignedPE("expired.exe", leaf("Verdict Expired", -86400 * 10, -86400)); },
       "names unverified: the signer certificate had expired at the signing time"},
      {"not yet valid", [&] { return peerSignedPE("early.exe", leaf("Verdict Early", 86400, 86400 * 10)); },
       "names unverified: the signer certificate was not yet valid at the signing time"},
      {"server only", [&] { return peerSignedPE("server.exe", leaf("Verdict Server", -3600, 86400, "serverAuth")); },
       "names unverified: the signer certificate is not for code signing"},
      {"broken time-stamp",
       [&] {
         std::string p = peerSignedPE("stamped.exe", leaf("Verdict Stamped"), true);
         // The outer signature ends with its token, and the token with the
         // authority's signature value: one byte of that changed.
         base::Bytes b = *base::ReadFile(p);
         auto [off, size] = certTable(b);
         // Each table entry starts with an 8-byte header (length, revision, type); the DER of the
         // signature follows it.
         size_t cmsAt = off + 8;
         // The outer SEQUENCE is taken to have a two-byte length, which holds for contents of 256
         // to 65535 bytes. Bytes 12 34 in hex would give 4660.
         size_t len = (static_cast<size_t>(b[cmsAt + 2]) << 8) | b[cmsAt + 3];  // 30 82 hh ll
         // The DER ends at cmsAt + 4 + len, so this is the fifth byte from its end. Counting from
         // the DER length and not from the table size keeps the change out of the zero bytes that
         // may pad the entry to a multiple of 8. The token sits in an unsigned attribute, so the
         // image's own signature still holds.
         b[cmsAt + 4 + len - 5] ^= 0x01;
         EXPECT_TRUE(base::WriteFile(p, b));
         (void)size;
         return p;
       },
       "the time-stamp token does not verify", "Timestamp Server Signature verification: failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = c.make();
    // Where the peer's exit code carries its verdict, it must accept exactly the case without a
    // note. The broken token is matched by the peer's message instead.
    if (c.peerSays.empty()) {
      EXPECT_EQ(peerSaysValid(p), c.note.empty()) << "osslsigncode's verdict";
    } else {
      RunResult peer = testing::Run(
          {osslsigncode, "verify", "-CAfile", tmp.File("ca.pem"), "-TSA-CAfile", tsa.CAFile(), "-in", p});
      EXPECT_THAT(peer.Stdout + peer.Stderr, HasSubstr(c.peerSays));
    }

    RunResult text = tolvane({"verify", p});
    // The exit code stays 0 for the defective certificates too: a note qualifies a verdict but
    // does not overturn it. The same holds for "valid" in the JSON below.
    EXPECT_EQ(text.ExitCode, 0) << text.Stdout << text.Stderr;
    EXPECT_THAT(text.Stdout, HasSubstr("Signature Valid\n"));
    RunResult json = tolvane({"verify", p, "--json"});
    auto env = base::ParseJSON(json.Stdout);
    ASSERT_TRUE(env) << json.Stdout;
    const base::Json& data = (*env)["data"];
    EXPECT_EQ(data["valid"], true);
    // The good case has to show no note at all, in either form of output; otherwise a verifier
    // that added a note to every file would pass the other cases.
    if (c.note.empty()) {
      EXPECT_THAT(text.Stdout, Not(HasSubstr("Note: ")));
      EXPECT_FALSE(data.contains("notes")) << data.dump();
      continue;
    }
    EXPECT_THAT(text.Stdout, HasSubstr("  Note: " + c.note));
    ASSERT_TRUE(data.contains("notes")) << data.dump();
    EXPECT_THAT(data["notes"].dump(), HasSubstr(c.note));
  }
}

// A second certificate-table entry that is broken makes the file not valid,
// named in text and --json beside the first entry's signer; osslsigncode
// refuses each such table.
TEST_F(VerdictPeers, ABrokenSecondCertificateTableEntryIsNamed) {
  std::string p = peerSignedPE("entries.exe", leaf("Verdict Entries"));
  const base::Bytes signedPE = *base::ReadFile(p);
  auto [off, size] = certTable(signedPE);
  // An entry's first four bytes are its own length, header included, so this copies exactly one
  // entry, ready to be damaged and added again as the second.
  const base::Bytes entry(signedPE.begin() + static_cast<ptrdiff_t>(off),
                          signedPE.begin() + static_cast<ptrdiff_t>(off + testing::get32(signedPE, off)));
  // The image with `second` after the first entry (padded to 8).
  auto withSecond = [&](const std::string& name, base::Bytes second) {
    // The copy stops at the end of the existing table, so the new entry lands directly behind it
    // and the table stays one continuous range.
    base::Bytes b(signedPE.begin(), signedPE.begin() + static_cast<ptrdiff_t>(off + size));
    // Rounds up to the next multiple of 8: 1234 becomes 1240, and 1240 stays 1240. The added bytes
    // are zero.
    second.resize((second.size() + 7) & ~size_t{7}, 0);
    b.insert(b.end(), second.begin(), second.end());
    size_t dir = testing::get32(b, 60) + 24 + 96 + 4 * 8;
    // Only the directory's size field grows; its offset still points at the first entry. The
    // Authenticode digest leaves out this directory entry and the table itself, so the first
    // signature still holds and what fails is the second entry alone.
    testing::put32(b, dir + 4, static_cast<uint32_t>(size + second.size()));
    std::string out = tmp.File(name);
    EXPECT_TRUE(base::WriteFile(out, b));
    return out;
  };
  base::Bytes flipped = entry, lost = entry;
  // An RSA signature value is far longer than 20 bytes, so counting back this far passes the
  // padding of at most 7 bytes and still lands inside the value. The DER around it stays readable.
  flipped[flipped.size() - 20] ^= 0x01;  // in the signature value
  // An entry of length 0 cannot even hold its own 8-byte header, and a walk that moved on by that
  // length would never advance. This case wants the entry reported, not skipped or taken for the
  // end of the table.
  testing::put32(lost, 0, 0);
  struct Case {
    std::string name;
    std::string file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a broken signature", withSecond("flipped.exe", flipped), "other signatures not valid: entry 2: "},
      {"its length lost", withSecond("lost.exe", lost),
       "other signatures not valid: entry 2: pe: certificate-table entry 2 (at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(peerSaysValid(c.file)) << "osslsigncode's verdict";
    RunResult text = tolvane({"verify", c.file});
    // One bad entry fails the whole file, with exit code 6 in place of 0, although the first
    // signature verifies. The JSON below must still name the first entry's signer, so the user can
    // tell whose file it is.
    EXPECT_EQ(text.ExitCode, 6) << text.Stdout << text.Stderr;
    EXPECT_THAT(text.Stdout, HasSubstr("Verification Failed\n"));
    EXPECT_THAT(text.Stdout, HasSubstr(c.error));
    RunResult json = tolvane({"verify", c.file, "--json"});
    auto env = base::ParseJSON(json.Stdout);
    ASSERT_TRUE(env) << json.Stdout;
    EXPECT_EQ((*env)["data"]["valid"], false);
    EXPECT_EQ((*env)["data"]["signer"], "Verdict Entries");
    EXPECT_THAT((*env)["data"]["error"].get<std::string>(), HasSubstr(c.error));
  }
}

// Each mutant ends up either in `agreements` or in exactly one of the three lists, so `mutants`
// equals that count plus the lists' sizes. Only `disagreements` fails a test. The two refused
// lists hold mutants that the peer accepts; they are printed so that growth in them gets noticed.
struct Tally {
  int mutants = 0, agreements = 0;
  std::vector<std::string> disagreements;
  // Mutants the peer accepts and tolvane refuses as not checked (exit 9): a
  // label its closed tables do not list, which the peer does not read.
  std::vector<std::string> refusedUnsupported;
  // Mutants the peers' ZIP readers accept and tolvane's refuses: a central
  // directory record whose CRC-32, sizes or flags contradict the entry's
  // local header, which readers may take either way.
  std::vector<std::string> refusedContradiction;
};

// tolvane's verdict on a mutant.
enum class Ours { Valid, NotValid, Unsupported };

// Printed whether or not the test passes, since the refused lists do not fail it and would
// otherwise go unseen.
void report(const std::string& format, const Tally& t) {
  std::cout << format << ": " << t.mutants << " mutants, " << t.agreements << " agreements, "
            << t.disagreements.size() << " disagreements, " << t.refusedUnsupported.size()
            << " refused here as unsupported";
  if (!t.refusedContradiction.empty()) {
    std::cout << ", " << t.refusedContradiction.size() << " refused here as contradicting ZIP headers";
  }
  std::cout << "\n";
  for (const std::string& d : t.disagreements) std::cout << "  disagreement: " << d << "\n";
  for (const std::string& d : t.refusedUnsupported) std::cout << "  unsupported: " << d << "\n";
  for (const std::string& d : t.refusedContradiction) std::cout << "  contradicting headers: " << d << "\n";
}

// A result that is valid but carries a note falls through the first line and, unless its cause
// says unsupported, counts as NotValid, matching peers that refuse such files. Unsupported input
// can arrive in two ways, as the cause inside a result or as the error in place of one, and both
// are looked at.
Ours verdictOf(const base::Result<signing::VerifyResult>& v) {
  if (v && v->Valid && v->Notes.empty()) return Ours::Valid;
  if (v && v->Cause && v->Cause->Is(signing::ErrUnsupportedInput)) return Ours::Unsupported;
  if (!v && v.error().Is(signing::ErrUnsupportedInput)) return Ours::Unsupported;
  return Ours::NotValid;
}

// `count` one-byte changes of a file of `size` bytes: an offset and a mask
// each, drawn from a fixed seed.
std::vector<std::pair<size_t, uint8_t>> mutations(size_t size, int count) {
  // The list depends only on `size` and `count`, so two calls with the same arguments give the
  // same changes in the same order; the OpenDocument test relies on this. A signed file of another
  // length gets other offsets. `size` must be at least 1, because size - 1 would wrap round for 0.
  std::vector<std::pair<size_t, uint8_t>> out;
  std::mt19937 rng(66);
  for (int i = 0; i < count; ++i) {
    size_t at = std::uniform_int_distribution<size_t>(0, size - 1)(rng);
    // The mask starts at 1 because XOR with 0 would leave the file as it was and count an
    // unchanged file as a mutant. It is drawn as an int since the standard distribution is not
    // defined for 8-bit types.
    uint8_t mask = static_cast<uint8_t>(std::uniform_int_distribution<int>(1, 255)(rng));
    out.emplace_back(at, mask);
  }
  return out;
}

// Mutants of `signedFile`: one byte each, at an offset and with a mask drawn
// from a fixed seed; `region` names the field an offset lies in.
// `why` is what the verifiers said of the last mutant, for a disagreement's line.
template <typename Peer, typename Mine, typename Region>
Tally mutate(const std::string& signedFile, const std::string& scratch, int count, Peer peer, Mine ours,
             Region region, const std::string* why = nullptr) {
  // For each change the mutant is written to `scratch`, then `peer` judges it, then `ours`, and
  // only then is `why` read. Callers depend on that order: `ours` may build its explanation from
  // what `peer` has just stored. `region` is given the original bytes, so a damaged length cannot
  // mislead it.
  Tally t;
  base::Bytes orig = *base::ReadFile(signedFile);
  for (auto [at, mask] : mutations(orig.size(), count)) {
    // Starting from a new copy each time keeps the mutants one byte away from the signed file; the
    // changes do not add up.
    base::Bytes m = orig;
    m[at] ^= mask;
    EXPECT_TRUE(base::WriteFile(scratch, m));
    bool theirs = peer(scratch);
    Ours verdict = ours(scratch);
    bool mine = verdict == Ours::Valid;
    ++t.mutants;
    // Agreement compares only valid with not valid. A mutant that both sides refuse counts as
    // agreed, even when tolvane refuses it as unsupported.
    if (theirs == mine) {
      ++t.agreements;
      continue;
    }
    char line[160];
    // snprintf cuts a text that is too long for the buffer instead of writing past it. The
    // explanation is appended afterwards as a string, so its length does not matter. The
    // OpenDocument test matches the wording of this line with a regular expression; change both
    // together.
    std::snprintf(line, sizeof line, "offset %zu (%s) ^%02x: peer %s, tolvane %s", at, region(orig, at).c_str(), mask,
                  theirs ? "valid" : "not valid", mine ? "valid" : "not valid");
    std::string text = line + (why ? ": " + *why : std::string());
    // Unsupported is never Valid, so on reaching this point the peer must have accepted the
    // mutant.
    if (verdict == Ours::Unsupported) {
      t.refusedUnsupported.push_back(std::move(text));
    } else {
      t.disagreements.push_back(std::move(text));
    }
  }
  return t;
}

TEST_F(VerdictPeers, MutatedPEsGetThePeersVerdict) {
  std::string p = peerSignedPE("mut.exe", leaf("Verdict Mutant"));
  // Without this check a peer that refused every file, over a wrong root for instance, would agree
  // with tolvane on each refused mutant and the test would prove little.
  ASSERT_TRUE(peerSaysValid(p));
  signing::pe::Signer signer;
  base::Bytes orig = *base::ReadFile(p);
  auto [off, size] = certTable(orig);
  std::string why;
  Tally t = mutate(
      p, tmp.File("mutant.exe"), 200, [&](const std::string& f) { return peerSaysValid(f); },
      [&](const std::string& f) {
        auto v = signer.Verify(base::Context::Background(), f, {});
        // A note alone makes a result count as not valid, so the first note is added to the
        // explanation; the error text could be empty then.
        why = !v ? v.error().Message() : v->Error + (v->Notes.empty() ? "" : " [" + v->Notes.front() + "]");
        return verdictOf(v);
      },
      [&](const base::Bytes&, size_t at) -> std::string {
        // The table is tested first because its place is read from the file, while the other
        // borders are fixed offsets. The names only label the printed lines and do not affect a
        // verdict.
        if (at >= off && at < off + size) return "certificate table";
        if (at < 64) return "DOS header";
        if (at < 0x200) return "PE headers";
        return "section data";
      },
      &why);
  report("pe", t);
  EXPECT_TRUE(t.disagreements.empty());
  EXPECT_EQ(t.mutants, 200);
}

TEST_F(VerdictPeers, MutatedPDFsGetThePeersVerdict) {
  std::string pdfsig = testing::RequireProgram("pdfsig", "poppler-utils");
  std::string gs = testing::RequireProgram("gs", "ghostscript");
  std::string in = tmp.File("mut.pdf");
  RunResult g = testing::Run({gs, "-q", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pdfwrite", "-sOutputFile=" + in, "-c",
                              "/Helvetica findfont 20 scalefont setfont 72 720 moveto (Mutant) show showpage"});
  ASSERT_EQ(g.ExitCode, 0) << g.Stderr;
  testing::KeyCert kc = leaf("Verdict PDF");
  // The pointer made from kc.key.get() below becomes a second owner that frees the key when it
  // goes. The extra reference taken here pays for that; without it the key would be released
  // twice.
  EVP_PKEY_up_ref(kc.key.get());
  std::shared_ptr<crypto::DigestSigner> key(crypto::NewMemorySigner(crypto::PKeyPtr(kc.key.get())));
  std::vector<base::Bytes> certs{crypto::CertDER(kc.cert.get()), crypto::CertDER(ca.cert.get())};
  // The function captures a shared pointer and a copy of the chain, so it can be copied and called
  // repeatedly, each call handing out the same key. The signer certificate stands first in the
  // chain and the root after it.
  signing::KeyFunc kf = [key, certs](const base::Context&) -> base::Result<signing::KeyResult> {
    return signing::KeyResult{key, certs};
  };
  signing::pdf::Signer signer;
  ASSERT_TRUE(signer.Sign(base::Context::Background(), {in}, kf, {}));
  auto peer = [&](const std::string& f) {
    // With -nocert pdfsig does not validate the certificate, so this peer judges only the
    // signature's mathematics and its coverage. The capital T matters: a signature that leaves
    // bytes uncovered is reported as "Not total document signed", which the search does not match.
    RunResult r = testing::Run({pdfsig, "-nocert", f});
    // Every signature valid and the last one over the whole document.
    return r.ExitCode == 0 && r.Stdout.find("Signature is Valid.") != std::string::npos &&
           r.Stdout.find("Signature is Invalid") == std::string::npos &&
           r.Stdout.find("Total document signed") != std::string::npos;
  };
  ASSERT_TRUE(peer(in));
  base::Bytes orig = *base::ReadFile(in);
  std::string_view text(reinterpret_cast<const char*>(orig.data()), orig.size());
  // The signature value is a hex string, hence the "<" in the search; a page's /Contents is a
  // reference such as "5 0 R" and does not match. Searching from the end finds the value in the
  // update that signing appended.
  size_t hole = text.rfind("/Contents <");
  Tally t = mutate(
      in, tmp.File("mutant.pdf"), 200, peer,
      [&](const std::string& f) { return verdictOf(signer.Verify(base::Context::Background(), f, {})); },
      [&](const base::Bytes&, size_t at) -> std::string {
        if (hole != std::string_view::npos && at > hole && at < text.find('>', hole)) return "signature value";
        // The last %%EOF before the signature value closes the document as it was before signing;
        // what follows that marker belongs to the signing update.
        if (at > text.rfind("%%EOF", hole)) return "signing update";
        return "original document";
      });
  report("pdf", t);
  EXPECT_TRUE(t.disagreements.empty());
}

// `pdf` with one more incremental update, signed by no one: page content
// object `/Contents N 0 R` (the first named) replaced by one that draws `text`.
void appendContentChange(const std::string& pdf, const std::string& text) {
  // `text` goes into a PDF string as it stands, so it must not hold a backslash or unbalanced
  // parentheses. Nothing already in the file is altered except for a newline added at the end if
  // there was none: the signed bytes stay put and the earlier signature still verifies.
  std::string b = testing::ReadText(pdf);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(b, m, std::regex(R"(/Contents (\d+) 0 R)")));
  const std::string num = m[1];
  std::string stream = "BT /F1 20 Tf 72 700 Td (" + text + ") Tj ET\n";
  // Each match overwrites the one before, so the last in the file remains. Updates are appended,
  // which makes the last startxref, /Root and /Size the current ones. An empty string means that
  // nothing matched.
  auto last = [&](const std::string& re) {
    std::string found;
    const std::regex pattern(re);
    for (std::sregex_iterator it(b.begin(), b.end(), pattern), end; it != end; ++it) found = (*it)[1];
    return found;
  };
  std::string prev = last(R"(startxref\s+(\d+))"), root = last(R"(/Root (\d+ \d+ R))"), size = last(R"(/Size (\d+))");
  ASSERT_FALSE(prev.empty() || root.empty() || size.empty());
  if (b.back() != '\n') b += "\n";
  // Taken after the newline has been added, because the cross-reference entry must point at the
  // first digit of the object number.
  size_t at = b.size();
  // The object keeps its number, so a reader that starts from the newest cross-reference section
  // finds this definition before the old one, and the page draws the new text without being edited
  // itself.
  b += num + " 0 obj\n<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "endstream\nendobj\n";
  size_t xref = b.size();
  char entry[32];
  // A cross-reference entry is exactly 20 bytes long, the space before the newline included,
  // because readers index the section by that size. Offset 1234 becomes "0000001234 00000 n " and
  // a newline.
  std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", at);
  // /Size can stay the same because no new object number is used. /Prev links to the older
  // section, where all the other objects are still found.
  b += "xref\n" + num + " 1\n" + entry + "trailer\n<< /Size " + size + " /Root " + root + " /Prev " + prev +
       " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  testing::WriteText(pdf, b);
}

// Signatures of a PDF listed with what each covers, and a page changed by an
// update between two signatures named once someone signs after it (pdfsig:
// the earlier one is valid but "not total document signed"); the signing
// update of the later signature is no such change.
TEST_F(VerdictPeers, APDFChangeBetweenTwoSignaturesIsNamed) {
  std::string pdfsig = testing::RequireProgram("pdfsig", "poppler-utils");
  std::string gs = testing::RequireProgram("gs", "ghostscript");
  std::string doc = tmp.File("rev.pdf");
  RunResult g = testing::Run({gs, "-q", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pdfwrite", "-sOutputFile=" + doc, "-c",
                              "/Helvetica findfont 20 scalefont setfont 72 720 moveto (Agreed text) show showpage"});
  ASSERT_EQ(g.ExitCode, 0) << g.Stderr;
  testing::KeyCert kc = leaf("Verdict Revisions");
  EVP_PKEY_up_ref(kc.key.get());
  std::shared_ptr<crypto::DigestSigner> key(crypto::NewMemorySigner(crypto::PKeyPtr(kc.key.get())));
  std::vector<base::Bytes> certs{crypto::CertDER(kc.cert.get()), crypto::CertDER(ca.cert.get())};
  signing::KeyFunc kf = [key, certs](const base::Context&) -> base::Result<signing::KeyResult> {
    return signing::KeyResult{key, certs};
  };
  signing::pdf::Signer signer;
  auto signTo = [&](const std::string& in, const std::string& out) {
    signing::SignOpts o;
    o.Force = true;
    ASSERT_THAT(signer.Sign(base::Context::Background(), {in, out}, kf, o), testing::IsOk());
  };
  signTo(doc, tmp.File("once.pdf"));
  // The first signature covers the file as it stands here, and later updates only append, so this
  // size remains the end of its coverage in both files signed again.
  const size_t firstEnd = base::ReadFile(tmp.File("once.pdf"))->size();

  // Signed again directly, and signed again after an unsigned change.
  signTo(tmp.File("once.pdf"), tmp.File("twice.pdf"));
  ASSERT_TRUE(base::WriteFile(tmp.File("changed.pdf"), *base::ReadFile(tmp.File("once.pdf"))));
  appendContentChange(tmp.File("changed.pdf"), "Other text");
  const size_t changedEnd = base::ReadFile(tmp.File("changed.pdf"))->size();
  RunResult lastChange = tolvane({"verify", tmp.File("changed.pdf")});
  // While no later signature covers the change, the only signature no longer reaches the end of
  // the file, and the verdict is failure. Signing once more turns that into a valid file with a
  // note, which is why the note has to name the change.
  EXPECT_EQ(lastChange.ExitCode, 6) << lastChange.Stdout;
  signTo(tmp.File("changed.pdf"), tmp.File("resigned.pdf"));

  // The range runs from the end of the first signing to the end of the unsigned update. If
  // once.pdf had 20000 bytes and changed.pdf 20400, the note would say bytes 20000 to 20400. The
  // second signing update lies beyond that and is not part of it.
  const std::string change = base::Sprintf(
      "signature 1 of 2 (Verdict Revisions): 1 update that no signature made changed the document after it (bytes %d "
      "to %d), before signature 2 signed",
      firstEnd, changedEnd);
  for (const std::string name : {"twice.pdf", "resigned.pdf"}) {
    SCOPED_TRACE(name);
    const std::string f = tmp.File(name);
    RunResult peer = testing::Run({pdfsig, "-nocert", f});
    // Both signatures hold mathematically in both files, and pdfsig describes their coverage in
    // the same words, so its output does not tell the two apart. Only tolvane's note about the
    // change does.
    EXPECT_EQ(count(peer.Stdout, "Signature is Valid."), 2) << peer.Stdout;
    EXPECT_EQ(count(peer.Stdout, "Not total document signed"), 1) << peer.Stdout;
    EXPECT_EQ(count(peer.Stdout, "- Total document signed"), 1) << peer.Stdout;
    const size_t size = base::ReadFile(f)->size();
    const std::string first =
        base::Sprintf("signature 1 of 2 (Verdict Revisions) covers bytes 0 to %d of %d", firstEnd, size);
    const std::string whole =
        base::Sprintf("signature 2 of 2 (Verdict Revisions) covers the whole file (%d bytes)", size);

    RunResult text = tolvane({"verify", f});
    EXPECT_EQ(text.ExitCode, 0) << text.Stdout << text.Stderr;
    EXPECT_THAT(text.Stdout, HasSubstr("Note: " + first));
    EXPECT_THAT(text.Stdout, HasSubstr("Note: " + whole));
    RunResult json = tolvane({"verify", f, "--json"});
    auto env = base::ParseJSON(json.Stdout);
    ASSERT_TRUE(env) << json.Stdout;
    const std::string notes = (*env)["data"]["notes"].dump();
    EXPECT_THAT(notes, HasSubstr(first));
    EXPECT_THAT(notes, HasSubstr(whole));
    if (name == std::string("resigned.pdf")) {
      EXPECT_THAT(text.Stdout, HasSubstr("Note: " + change));
      EXPECT_THAT(notes, HasSubstr(change));
    } else {
      // The second signature is itself an incremental update; this guards against reporting it as
      // a change that no signature made.
      EXPECT_THAT(text.Stdout, Not(HasSubstr("no signature made")));
    }
  }
}

// A detached CMS signature made by openssl cms, judged by it with the root:
// tolvane's check of the signature, with the signer certificate's notes.
TEST_F(VerdictPeers, MutatedDetachedCMSGetsThePeersVerdict) {
  std::string openssl = testing::RequireProgram("openssl", "openssl");
  testing::KeyCert kc = leaf("Verdict CMS");
  testing::WriteText(tmp.File("cms-cert.pem"), testing::CertPEM(kc.cert.get()));
  testing::WriteText(tmp.File("cms-key.pem"), testing::KeyPEM(kc.key.get()), 0600);
  testing::WriteText(tmp.File("data.bin"), std::string(2000, 'd') + "payload");
  // -binary keeps openssl from rewriting line endings before it hashes. The content is not
  // embedded in the output, so each verification has to be handed data.bin again.
  RunResult made = testing::Run({openssl, "cms", "-sign", "-binary", "-md", "sha256", "-in", tmp.File("data.bin"),
                                 "-signer", tmp.File("cms-cert.pem"), "-inkey", tmp.File("cms-key.pem"), "-certfile",
                                 tmp.File("ca.pem"), "-outform", "DER", "-out", tmp.File("sig.der")});
  ASSERT_EQ(made.ExitCode, 0) << made.Stderr;
  base::Bytes data = *base::ReadFile(tmp.File("data.bin"));
  // -purpose any is needed because openssl cms checks for an e-mail signing certificate by default
  // and would refuse these code-signing ones, mutated or not.
  auto peer = [&](const std::string& f) {
    return testing::Run({openssl, "cms", "-verify", "-binary", "-inform", "DER", "-in", f, "-content",
                         tmp.File("data.bin"), "-CAfile", tmp.File("ca.pem"), "-purpose", "any", "-out", "/dev/null"})
               .ExitCode == 0;
  };
  ASSERT_TRUE(peer(tmp.File("sig.der")));
  std::string why;
  Tally t = mutate(
      tmp.File("sig.der"), tmp.File("mutant.der"), 200, peer,
      [&](const std::string& f) {
        base::Bytes sig = *base::ReadFile(f);
        // This checks the signature alone and returns the signer's certificate. Whether that
        // certificate holds is a separate question, answered by the notes below; openssl, given
        // the root, answers both with one exit code, so both are needed for a comparable verdict.
        auto cert = signing::cms::VerifyDetachedAny(sig, data);
        if (!cert) {
          why = cert.error().Message();
          return cert.error().Is(signing::ErrUnsupportedInput) ? Ours::Unsupported : Ours::NotValid;
        }
        auto notes = signing::CertificateNotes(sig, cert->Raw, signing::cms::SigningTime(sig), false);
        why = notes.empty() ? "" : notes.front();
        return notes.empty() ? Ours::Valid : Ours::NotValid;
      },
      [](const base::Bytes&, size_t at) -> std::string { return at < 64 ? "SignedData header" : "SignedData body"; },
      &why);
  report("cms", t);
  EXPECT_TRUE(t.disagreements.empty());
}

// Every signer of a CMS signature counts: openssl cms refuses one whose
// second SignerInfo does not hold, and so does tolvane.
TEST_F(VerdictPeers, EverySignerOfACMSSignatureCounts) {
  std::string openssl = testing::RequireProgram("openssl", "openssl");
  for (const char* who : {"one", "two"}) {
    testing::KeyCert kc = leaf(std::string("Verdict Signer ") + who);
    testing::WriteText(tmp.File(std::string(who) + ".pem"), testing::CertPEM(kc.cert.get()));
    testing::WriteText(tmp.File(std::string(who) + ".key"), testing::KeyPEM(kc.key.get()), 0600);
  }
  testing::WriteText(tmp.File("two-signers.bin"), "signed by two");
  RunResult made = testing::Run({openssl, "cms", "-sign", "-binary", "-md", "sha256", "-in", tmp.File("two-signers.bin"),
                                 "-signer", tmp.File("one.pem"), "-inkey", tmp.File("one.key"), "-signer",
                                 tmp.File("two.pem"), "-inkey", tmp.File("two.key"), "-outform", "DER", "-out",
                                 tmp.File("two.der")});
  ASSERT_EQ(made.ExitCode, 0) << made.Stderr;
  base::Bytes good = *base::ReadFile(tmp.File("two.der"));
  base::Bytes broken = good;
  // Only the second signer is damaged. A verifier that stopped at the first signature that holds
  // would accept this file, and that is the behaviour the test rules out.
  broken[broken.size() - 10] ^= 0x01;  // in the last SignerInfo's signature value
  ASSERT_TRUE(base::WriteFile(tmp.File("broken.der"), broken));
  base::Bytes data = *base::ReadFile(tmp.File("two-signers.bin"));
  // An empty `error` marks the file that both sides must accept. The file on disk and `sig` hold
  // the same bytes: openssl reads the one, tolvane's function the other.
  for (const auto& [name, sig, error] : std::vector<std::tuple<std::string, base::Bytes, std::string>>{
           {"two.der", good, ""}, {"broken.der", broken, "cms verify: signer 2 of 2: "}}) {
    SCOPED_TRACE(name);
    RunResult peer = testing::Run({openssl, "cms", "-verify", "-binary", "-inform", "DER", "-in", tmp.File(name),
                                   "-content", tmp.File("two-signers.bin"), "-CAfile", tmp.File("ca.pem"), "-purpose",
                                   "any", "-out", "/dev/null"});
    EXPECT_EQ(peer.ExitCode == 0, error.empty()) << peer.Stderr;
    auto v = signing::cms::VerifyDetachedAny(sig, data);
    EXPECT_EQ(v.has_value(), error.empty()) << (v ? "" : v.error().Message());
    if (!error.empty() && !v) {
      EXPECT_THAT(v.error().Message(), HasSubstr(error));
    }
  }
}

// A jar signed by jarsigner, judged by it and by unzip (the peer is slow to
// start: a few mutants only).
TEST_F(VerdictPeers, MutatedJarsGetThePeersVerdict) {
  std::string jarsigner = testing::RequireProgram("jarsigner", "default-jdk-headless");
  std::string keytool = testing::RequireProgram("keytool", "default-jdk-headless");
  std::string zipTool = testing::RequireProgram("zip", "zip");
  std::string src = tmp.File("jar-src");
  ASSERT_TRUE(base::MkdirAll(src + "/a", 0700));
  testing::WriteText(src + "/a/One.class", std::string(400, 'o'));
  testing::WriteText(src + "/a/two.txt", "two");
  std::string jar = tmp.File("mut.jar");
  testing::RunOptions in;
  // zip runs inside the source folder so that the entries are named a/One.class and a/two.txt,
  // without the temporary path.
  in.Dir = src;
  ASSERT_EQ(testing::Run({zipTool, "-X", "-0", "-q", "-r", jar, "a"}, in).ExitCode, 0);
  testing::RunOptions o;
  // The password reaches both Java tools through the environment; their command lines carry only
  // the variable's name.
  o.Env["KS_PASS"] = "store-password";
  std::string ks = tmp.File("mut.p12");
  ASSERT_EQ(testing::Run({keytool, "-genkeypair", "-keyalg", "EC", "-alias", "m", "-dname", "CN=Verdict Jar",
                          "-validity", "30", "-keystore", ks, "-storetype", "PKCS12", "-storepass:env", "KS_PASS",
                          "-keypass:env", "KS_PASS"},
                         o)
                .ExitCode,
            0);
  ASSERT_EQ(testing::Run({jarsigner, "-keystore", ks, "-storepass:env", "KS_PASS", jar, "m"}, o).ExitCode, 0);
  // Java's reader skips the CRC of a deflated entry; the ZIP reader's check is
  // the other judge of an archive's bytes.
  std::string unzip = testing::RequireProgram("unzip", "unzip");
  auto peer = [&](const std::string& f) {
    // The text is needed as well as the exit code, because jarsigner -verify also exits 0 for a
    // jar without a signature. Then unzip -t reads every entry and compares its CRC; it is not
    // started when jarsigner has already refused.
    RunResult r = testing::Run({jarsigner, "-verify", f});
    return r.ExitCode == 0 && r.Stdout.find("jar verified.") != std::string::npos &&
           testing::Run({unzip, "-tqq", f}).ExitCode == 0;
  };
  ASSERT_TRUE(peer(jar));
  signing::jar::Signer signer;
  std::string why;
  Tally t = mutate(
      jar, tmp.File("mutant.jar"), 8, peer,
      [&](const std::string& f) {
        auto v = signer.Verify(base::Context::Background(), f, {});
        why = v ? v->Error : v.error().Message();
        return verdictOf(v);
      },
      [](const base::Bytes&, size_t) -> std::string { return "archive"; }, &why);
  report("jar", t);
  EXPECT_TRUE(t.disagreements.empty());
}

// The program prints one line per archive, in argument order, with newlines in a message replaced,
// so that line n belongs to archive n. An archive it refuses does not change its exit code. The
// check on the canonical path stops a mutated entry name from being written outside the tree. The
// raw string ends at the first closing parenthesis followed by a double quote, so the Java text
// must not contain that pair.
constexpr const char* kZipJudge = R"(import java.io.*;
import java.util.*;
import java.util.zip.*;

// For each archive: "ok" when Java's two ZIP readers, the central
// directory's and the stream's, read every entry to its end (the first also
// writes them to <archive>.tree), else why not.
public class ZipJudge {
  static void drain(InputStream in) throws IOException {
    byte[] buf = new byte[8192];
    while (in.read(buf) >= 0) {}
  }
  public static void main(String[] args) {
    for (String name : args) {
      String verdict = "ok";
      File tree = new File(name + ".tree");
      try (ZipFile zf = new ZipFile(name)) {
        for (Enumeration<? extends ZipEntry> e = zf.entries(); e.hasMoreElements();) {
          ZipEntry entry = e.nextElement();
          File out = new File(tree, entry.getName());
          if (!out.getCanonicalPath().startsWith(tree.getCanonicalPath() + File.separator)) {
            throw new ZipException("entry name outside the tree: " + entry.getName());
          }
          if (entry.isDirectory()) continue;
          out.getParentFile().mkdirs();
          try (InputStream in = zf.getInputStream(entry); OutputStream o = new FileOutputStream(out)) {
            in.transferTo(o);
          }
        }
        try (ZipInputStream zin = new ZipInputStream(new FileInputStream(name))) {
          while (zin.getNextEntry() != null) drain(zin);
        }
      } catch (Exception ex) {
        verdict = ex.toString().replace('\n', ' ');
      }
      System.out.println(verdict);
    }
  }
}
)";

// An OpenDocument file signed here, judged by unzip (which checks every
// entry's CRC and the archive's structure) and xmlsec1 over the unzipped tree,
// given the root: every reference checked and the signer certificate verified.
TEST_F(VerdictPeers, MutatedOpenDocumentsGetThePeersVerdict) {
  std::string xmlsec1 = testing::RequireProgram("xmlsec1", "xmlsec1");
  std::string zipTool = testing::RequireProgram("zip", "zip");
  std::string unzip = testing::RequireProgram("unzip", "unzip");
  std::string src = tmp.File("odf-src");
  ASSERT_TRUE(base::MkdirAll(src + "/META-INF", 0700));
  testing::WriteText(src + "/mimetype", "application/vnd.oasis.opendocument.text");
  testing::WriteText(src + "/content.xml",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-content "
                     "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\"><office:body>"
                     "Mutant text</office:body></office:document-content>\n");
  testing::WriteText(src + "/styles.xml", "<?xml version=\"1.0\"?>\n<styles>" + std::string(300, ' ') + "</styles>\n");
  testing::WriteText(src + "/META-INF/manifest.xml", "<?xml version=\"1.0\"?>\n<manifest/>\n");
  std::string doc = tmp.File("mut.odt");
  testing::RunOptions in;
  in.Dir = src;
  // zip appends entries in the order of these commands. An OpenDocument package wants mimetype
  // first and uncompressed, so it gets a command of its own. The others are stored too, except
  // styles.xml, which is deflated so that mutants also hit compressed data.
  ASSERT_EQ(testing::Run({zipTool, "-X", "-0", "-q", doc, "mimetype"}, in).ExitCode, 0);
  ASSERT_EQ(testing::Run({zipTool, "-X", "-0", "-q", doc, "content.xml", "META-INF/manifest.xml"}, in).ExitCode, 0);
  ASSERT_EQ(testing::Run({zipTool, "-X", "-9", "-q", doc, "styles.xml"}, in).ExitCode, 0);

  testing::KeyCert kc = leaf("Verdict ODF");
  EVP_PKEY_up_ref(kc.key.get());
  std::shared_ptr<crypto::DigestSigner> key(crypto::NewMemorySigner(crypto::PKeyPtr(kc.key.get())));
  std::vector<base::Bytes> certs{crypto::CertDER(kc.cert.get()), crypto::CertDER(ca.cert.get())};
  signing::KeyFunc kf = [key, certs](const base::Context&) -> base::Result<signing::KeyResult> {
    return signing::KeyResult{key, certs};
  };
  signing::odf::Signer signer;
  ASSERT_THAT(signer.Sign(base::Context::Background(), {doc}, kf, {}), testing::IsOk());

  std::string peerWhy;  // which judge refused the last mutant
  // unzip's test of every entry's CRC and the archive's structure, then
  // xmlsec1 over the entries as Java's reader wrote them out (files on disk
  // only: the entries' Unix modes are not the document's).
  auto peer = [&](const std::string& f) {
    RunResult u = testing::Run({unzip, "-tqq", f});
    if (u.ExitCode != 0) {
      peerWhy = "unzip: " + std::string(base::TrimSpace(u.Stdout + u.Stderr));
      return false;
    }
    testing::RunOptions o;
    // ZipJudge writes this folder, not this lambda, so a file has to go through the Java run
    // before `peer` may be called on it.
    o.Dir = f + ".tree";
    RunResult v = testing::Run({xmlsec1, "--verify", "--trusted-pem", tmp.File("ca.pem"), "--enabled-reference-uris",
                                "empty,same-doc,local,remote", "META-INF/documentsignatures.xml"},
                               o);
    std::smatch m;
    // The exit code does not say how much was checked, so the count of references is read too: 4/4
    // passes, while 3/4 and 0/0 are refused. A mutant that made a reference disappear altogether
    // would otherwise look fine.
    bool ok = v.ExitCode == 0 &&
              std::regex_search(v.Stderr, m, std::regex("SignedInfo References \\(ok/all\\): (\\d+)/(\\d+)")) &&
              m[1] == m[2] && m[1] != "0";
    peerWhy = ok ? "" : "xmlsec1 refuses";
    return ok;
  };
  base::Bytes orig = *base::ReadFile(doc);

  // Java's ZIP readers judge the archive too: the central directory's and the
  // stream's, which reads each local header and data descriptor. The program
  // starts slowly, so it reads every mutant in one run.
  std::string javac = testing::RequireProgram("javac", "default-jdk-headless");
  std::string java = testing::RequireProgram("java", "default-jdk-headless");
  testing::WriteText(tmp.File("ZipJudge.java"), kZipJudge);
  ASSERT_EQ(testing::Run({javac, "-d", tmp.path(), tmp.File("ZipJudge.java")}).ExitCode, 0);
  const int count = 200;
  // Four words of command come first, so the signed file is at index 4 and the mutants start at
  // index 5.
  std::vector<std::string> judgeArgs = {java, "-cp", tmp.path(), "ZipJudge", doc};
  // The same size and count as in the mutate() call below give the same changes in the same order.
  // If either differed, Java's verdicts would be matched to the wrong mutants.
  for (const auto& [at, mask] : mutations(orig.size(), count)) {
    base::Bytes m = orig;
    m[at] ^= mask;
    judgeArgs.push_back(tmp.File("odf-mutant-" + std::to_string(judgeArgs.size()) + ".odt"));
    ASSERT_TRUE(base::WriteFile(judgeArgs.back(), m));
  }
  RunResult judged = testing::Run(judgeArgs);
  ASSERT_EQ(judged.ExitCode, 0) << judged.Stderr;
  std::vector<std::string> javaSays = base::Split(judged.Stdout, "\n");
  // One line for the signed file and one for each mutant, so 201 here. More is allowed, since
  // splitting after the last newline can leave an empty piece.
  ASSERT_GE(javaSays.size(), static_cast<size_t>(count + 1));
  ASSERT_EQ(javaSays[0], "ok") << "the signed file";
  ASSERT_TRUE(peer(doc));
  size_t next = 1;
  // The mutants in the order mutate() makes them, each judged as written
  // above (the same bytes as its scratch copy).
  auto judge = [&](const std::string&) {
    // The scratch path is ignored. On the first call `next` is 1, which pairs javaSays[1] with
    // judgeArgs[5], the first mutant, and then moves on. mutate() must therefore call this exactly
    // once per mutant, in order.
    const std::string& java = javaSays[next];
    const std::string& file = judgeArgs[4 + next++];
    peerWhy = java == "ok" ? "" : "java: " + java;
    // xmlsec1 is not asked when Java refused the archive, since the tree may then be incomplete.
    // When Java accepts, peer() sets `peerWhy` anew.
    return java == "ok" && peer(file);
  };

  // The ZIP field a byte lies in: a local header's or a central directory
  // record's (by entry), an entry's data, the end record.
  auto u16 = [&](size_t at) { return static_cast<size_t>(orig[at] | (orig[at + 1] << 8)); };
  std::vector<std::pair<size_t, std::string>> fields;
  std::string_view text(reinterpret_cast<const char*>(orig.data()), orig.size());
  auto record = [&](std::string_view sig, size_t nameAt, size_t fixed, std::vector<std::pair<size_t, const char*>> names,
                    const char* kind) {
    // The bound makes sure that the fixed part of a record lies within the file before its length
    // fields are read. The next search starts 4 bytes on, past the signature just found.
    for (size_t at = text.find(sig); at != std::string_view::npos && at + fixed <= orig.size();
         at = text.find(sig, at + 4)) {
      std::string entry(text.substr(at + fixed, u16(at + nameAt)));
      for (const auto& [off, name] : names) fields.push_back({at + off, entry + " " + kind + " " + name});
      fields.push_back({at + fixed, entry + " " + kind + " name"});
      if (std::string_view(kind) == "local header") {
        // The data follows the fixed part, the name and the extra field. A local header at 0 with
        // an 8-byte name and no extra field puts it at 0 + 30 + 8 + 0 = 38.
        fields.push_back({at + fixed + u16(at + nameAt) + u16(at + nameAt + 2), entry + " data"});
      } else {
        fields.push_back({at + fixed + u16(at + nameAt) + u16(at + nameAt + 2), entry + " central extra/comment"});
      }
    }
  };
  // In a local header the name's length is at 26 and the fixed part is 30 bytes long; in a central
  // directory record, below, they are 28 and 46. The numbers in the list are offsets from the
  // start of the record.
  record("PK\x03\x04", 26, 30,
         {{0, "signature"}, {4, "version"}, {6, "flags"}, {8, "method"}, {10, "time/date"}, {14, "CRC-32"},
          {18, "compressed size"}, {22, "size"}, {26, "name/extra lengths"}},
         "local header");
  record("PK\x01\x02", 28, 46,
         {{0, "signature"}, {4, "versions"}, {8, "flags"}, {10, "method"}, {12, "time/date"}, {16, "CRC-32"},
          {20, "compressed size"}, {24, "size"}, {28, "name/extra/comment lengths"}, {34, "disk"}, {36, "internal attributes"}, {38, "external attributes"},
          {42, "local header offset"}},
         "central record");
  if (size_t end = text.rfind("PK\x05\x06"); end != std::string_view::npos) fields.push_back({end, "end record"});
  // The lookup below keeps the last field that starts at or before an offset, which is the right
  // one only in ascending order. Records were added by kind, not by position.
  std::sort(fields.begin(), fields.end());
  std::string why;
  Tally t = mutate(
      doc, tmp.File("mutant.odt"), count, judge,
      [&](const std::string& f) {
        auto v = signer.Verify(base::Context::Background(), f, {});
        why = !v ? v.error().Message() : v->Error + (v->Notes.empty() ? "" : " [" + v->Notes.front() + "]");
        // mutate() has just asked the judge about this same mutant, so `peerWhy` is about the file
        // being verified here. It is empty when the peer accepted.
        if (!peerWhy.empty()) why = peerWhy + "; tolvane: " + why;
        return verdictOf(v);
      },
      [&](const base::Bytes&, size_t at) -> std::string {
        std::string where = "?";
        // For a header at 0, byte 16 passes the fields at 0, 4, 6, 8, 10 and 14 but not the one at
        // 18, and so is named CRC-32.
        for (const auto& [from, name] : fields) {
          if (from <= at) where = name;
        }
        return where;
      },
      &why);
  // A disagreement is moved out only if three things hold: the byte lies in one of four central
  // directory fields, the peer accepts while tolvane refuses, and tolvane's own message speaks of
  // a contradiction. A refusal for another reason stays a failure, as does a mutant that only
  // tolvane accepts.
  std::erase_if(t.disagreements, [&](const std::string& d) {
    static const std::regex field(R"(\(\S+ central record (CRC-32|size|compressed size|flags)\) \S+: peer valid, tolvane not valid)");
    if (!std::regex_search(d, field) || d.find("contradict the") == std::string::npos) return false;
    t.refusedContradiction.push_back(d);
    return true;
  });
  report("odf", t);
  EXPECT_TRUE(t.disagreements.empty());
  EXPECT_EQ(t.mutants, count);
}

}  // namespace
}  // namespace tolvane
