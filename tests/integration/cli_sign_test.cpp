// sign, verify and inspect as a user runs them: the built program in a
// temporary home with a file keyring, its streams and exit codes, its --json
// envelopes, and the outside peers (osslsigncode, openssl, gpg) judging what it
// signs and signing what it verifies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "crypto/hash.h"
#include "keyring/file/file.h"
#include "pe_fixtures.h"
#include "support/pki.h"
#include "support/signerfixtures.h"
#include "support/softhsm.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/testkeys.h"
#include "support/tsa.h"

using tolvane::testing::IsOk;

namespace tolvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunResult;

// The copied-program test also takes the parent folder of this path to find the module it has to
// put beside its copy.
std::string program() { return testing::BuiltProgram("src/cmd/tolvane/tolvane"); }

// GoogleTest builds a new fixture for each test, so every test starts with its own temporary home,
// keyring, certificates and time-stamp authority, and may sign, overwrite or damage its files
// without touching another test. The keyring "k" starts with four labels: "rsa" and "ec" carry a
// certificate chain, "ed" and "bare" are keys alone.
class CliSign : public ::testing::Test {
 protected:
  // Order matters here: the folders come before the files in them, and the root certificate comes
  // before the leaves, because leaf() signs with the member ca.
  void SetUp() override {
    osslsigncode = testing::RequireProgram("osslsigncode", "osslsigncode");
    openssl = testing::RequireProgram("openssl", "openssl");
    home = tmp.File("home");
    keys = tmp.File("keys");
    ASSERT_TRUE(base::MkdirAll(home + "/keyrings", 0700));
    ASSERT_TRUE(base::MkdirAll(keys, 0700));
    // The keyring is one JSON file whose path points at the keys folder. A PEM file written there
    // becomes a key selected by its file name, so a test can add "peerkey.pem" later and pass
    // --key peerkey at once.
    testing::WriteText(home + "/keyrings/k.json",
                       "{\n  \"name\": \"k\",\n  \"type\": \"file\",\n  \"path\": \"" + keys + "\"\n}", 0600);

    testing::IssueOptions o;
    o.cn = "CLI Test Root";
    o.ca = true;
    ca = testing::IssueCert(o);
    // Written out because the outside programs need the root as a file: osslsigncode to judge the
    // signer's chain, openssl to issue a second certificate.
    testing::WriteText(tmp.File("ca.pem"), testing::CertPEM(ca.cert.get()));
    rsa = leaf("RSA", "CLI RSA Signer");
    ec = leaf("P-256", "CLI EC Signer");
    // The peer is issued here but not put in the keyring. Tests sign with it through osslsigncode
    // or openssl first and add it to the keyring when they want a match.
    peer = leaf("RSA", "CLI Peer Signer");
    addKey("rsa", rsa, true);
    addKey("ec", ec, true);
    // Keys without a certificate.
    ed = testing::GenerateKey("ED25519");
    // Having no certificate, this key makes sign create a throw-away one, and makes verify compare
    // public keys because there is no certificate to go by.
    bare = testing::GenerateKey("P-256");
    testing::WriteText(keys + "/ed.pem", testing::KeyPEM(ed.get()), 0600);
    testing::WriteText(keys + "/bare.pem", testing::KeyPEM(bare.get()), 0600);
  }

  // Issues a code-signing certificate under the fixture's root. The kind is the key type as
  // IssueCert takes it, "RSA" or "P-256" here, and the validity stays at the defaults of
  // IssueOptions.
  testing::KeyCert leaf(const std::string& kind, const std::string& cn) {
    testing::IssueOptions o;
    o.cn = cn;
    o.eku = "codeSigning";
    o.keyKind = kind;
    return testing::IssueCert(o, &ca);
  }
  // Puts everything in one PEM file, in the order private key, leaf, root. The label becomes the
  // file name and with it the value for --key; using a label again replaces the key stored under
  // it.
  void addKey(const std::string& label, const testing::KeyCert& kc, bool withCert) {
    std::string pem = testing::KeyPEM(kc.key.get());
    if (withCert) pem += testing::CertPEM(kc.cert.get()) + testing::CertPEM(ca.cert.get());
    testing::WriteText(keys + "/" + label + ".pem", pem, 0600);
  }

  // Runs the built program closed off from the machine's own settings. The caller's env is taken
  // first and the fixture's values are assigned over it, so a test can add a variable such as
  // LD_DEBUG but cannot replace TOLVANE_HOME or HOME.
  RunResult tolvane(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    args.insert(args.begin(), program());
    testing::RunOptions o;
    o.Env = std::move(env);
    // A run that waits for input or for a peer that does not answer is bounded by this limit
    // instead of holding up the whole suite.
    o.Timeout = std::chrono::seconds(30);
    o.Env["TOLVANE_HOME"] = home;
    o.Env["HOME"] = tmp.path();
    o.Env["XDG_CONFIG_HOME"] = tmp.File("xdg");
    o.Env["TOLVANE_REGISTRY_HKCU"] = tmp.File("hkcu.json");
    o.Env["NO_COLOR"] = "1";
    // These could change the result from outside: a default keyring, other certificate stores, or
    // a proxy standing between the program and the local time-stamp authority. They get nullopt,
    // which is distinct from an empty string.
    for (const char* v : {"TOLVANE_KEYRING", "TOLVANE_INTERACTIVE", "SSL_CERT_FILE", "SSL_CERT_DIR", "HTTPS_PROXY",
                          "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      o.Env[v] = std::nullopt;
    }
    return testing::Run(args, o);
  }

  // The envelope of a --json run; its data, or null.
  base::Json envelope(const RunResult& r) {
    // Returns the whole parsed object, so callers pick "data", "error" or "warnings" themselves.
    // Failed commands are read the same way, since their envelope is on standard output too. The
    // checks are EXPECT because ASSERT macros cannot be used in a function that returns a value.
    auto j = base::ParseJSON(r.Stdout);
    EXPECT_TRUE(j) << r.Stdout << r.Stderr;
    if (!j) return base::Json();
    EXPECT_EQ((*j)["schemaVersion"], 1);
    return *j;
  }

  // Writes a fresh unsigned image and returns its path. Calling it again with the same name
  // replaces the file, which is how a test gets back to an unsigned input after signing in place.
  std::string writePE(const std::string& name) {
    std::string p = tmp.File(name);
    testing::PELayout l;
    l.length = 0x1000;
    EXPECT_TRUE(base::WriteFile(p, testing::MakePE(l)));
    return p;
  }

  // Ghostscript renders a real one-page document from a line of PostScript, so the PDF under test
  // comes from an outside producer.
  std::string writePDF(const std::string& name) {
    std::string gs = testing::RequireProgram("gs", "ghostscript");
    std::string p = tmp.File(name);
    auto r = testing::Run({gs, "-q", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pdfwrite", "-sOutputFile=" + p, "-c",
                           "/Helvetica findfont 20 scalefont setfont 72 720 moveto (One page) show showpage"});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    return p;
  }

  // XOR with 1 changes exactly one bit, so the byte is sure to differ: 'x' (0x78) becomes 'y'
  // (0x79). The file must exist and be longer than the offset. A second call with the same offset
  // would restore the original content.
  void flipByte(const std::string& path, size_t at) {
    base::Bytes b = *base::ReadFile(path);
    b[at] ^= 0x01;
    ASSERT_TRUE(base::WriteFile(path, b));
  }

  // A PEM file of the key's public half.
  std::string publicPEM(const std::string& keyFile, const std::string& out) {
    // The input may hold certificates after the key, as rsa.pem and ec.pem do; openssl takes the
    // private key from it and writes the public half. The output path is returned so that the call
    // can stand where the path is needed.
    auto r = testing::Run({openssl, "pkey", "-in", keyFile, "-pubout", "-out", out});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    return out;
  }

  // This must stay declared before tsa: members are initialised in declaration order and tsa is
  // built from tmp.path(). They are destroyed in reverse, so the authority is gone before its
  // folder's owner.
  testing::TempDir tmp;
  testing::TimestampAuthority tsa{tmp.path()};
  std::string osslsigncode, openssl, home, keys;
  testing::KeyCert ca, rsa, ec, peer;
  crypto::PKeyPtr ed, bare;
};

// Crosses both certified key types with and without a time-stamp. Each signed file is judged three
// times: by verify with the key, by verify without a key, and by osslsigncode against the test
// roots.
TEST_F(CliSign, PESignedWithFileKeyringKeysVerifiesHereAndWithOsslsigncode) {
  struct Case {
    std::string key;
    bool stamp;
  };
  for (const Case& c : {Case{"rsa", false}, Case{"rsa", true}, Case{"ec", false}, Case{"ec", true}}) {
    std::string name = c.key + (c.stamp ? "-stamped" : "");
    SCOPED_TRACE(name);
    std::string in = writePE(name + ".exe");
    // A separate output keeps the input unsigned, and the case name in it, such as "rsa-stamped",
    // keeps the four rounds from sharing files.
    std::string out = tmp.File(name + "-signed.exe");
    std::vector<std::string> args{"sign", in, "--keyring", "k", "--key", c.key, "--output", out};
    if (c.stamp) {
      args.push_back("--timestamp");
      args.push_back(tsa.URL());
    }
    RunResult s = tolvane(args);
    // ASSERT rather than EXPECT, because everything below reads the file this run was to write.
    ASSERT_EQ(s.ExitCode, 0) << s.Stdout << s.Stderr;
    // The lines are matched as one block, so their order and indentation are part of what is
    // checked.
    EXPECT_THAT(s.Stdout, HasSubstr("Signed successfully\n  File: " + out + "\n  Format: authenticode\n  Verified\n"));
    EXPECT_THAT(s.Stdout, HasSubstr("  Signature cryptographically verified against selected key\n"));
    // Compared as two booleans, so the check works both ways: a stamped run must print the line
    // and an unstamped one must not.
    EXPECT_EQ(s.Stdout.find("Timestamp:") != std::string::npos, c.stamp) << s.Stdout;

    RunResult v = tolvane({"verify", out, "--keyring", "k", "--key", c.key});
    EXPECT_EQ(v.ExitCode, 0) << v.Stdout << v.Stderr;
    // The signer is matched up to "CLI " because the rest of the name differs between the RSA and
    // the EC certificate.
    EXPECT_THAT(v.Stdout, HasSubstr("Signature Valid\n  Format: authenticode\n  Signer: CLI "));
    EXPECT_THAT(v.Stdout, HasSubstr("  Issuer: CLI Test Root\n"));
    EXPECT_THAT(v.Stdout, HasSubstr(c.key == "rsa" ? "  Key: RSA 2048\n" : "  Key: ECDSA P-256\n"));
    EXPECT_THAT(v.Stdout, HasSubstr("  Signature matches selected key\n"));
    // A matched key says who signed; without one the text says what was not checked.
    EXPECT_THAT(v.Stdout, Not(HasSubstr("trust anchor")));
    // Without a selected key the signature can still be shown intact, so the exit code is 0, but
    // the text has to say that nobody vouched for the signer.
    RunResult plain = tolvane({"verify", out});
    EXPECT_EQ(plain.ExitCode, 0) << plain.Stderr;
    EXPECT_THAT(plain.Stdout, HasSubstr("  Trust: signer not checked against a trust anchor\n"));

    // The signer's chain and the time-stamp's chain end in different roots, hence two CA files.
    // Both are passed in the unstamped rounds as well, where the second has nothing to judge.
    RunResult peerCheck = testing::Run(
        {osslsigncode, "verify", "-CAfile", tmp.File("ca.pem"), "-TSA-CAfile", tsa.CAFile(), "-in", out});
    // The streams are joined so that the checks do not depend on which of them osslsigncode uses
    // for a given message.
    std::string said = peerCheck.Stdout + peerCheck.Stderr;
    EXPECT_EQ(peerCheck.ExitCode, 0) << said;
    EXPECT_THAT(said, HasSubstr("Signature verification: ok"));
    if (c.stamp) {
      EXPECT_THAT(said, HasSubstr("Timestamp Server Signature verification: ok")) << said;
    } else {
      EXPECT_THAT(said, HasSubstr("Timestamp is not available"));
    }
  }
}

// The libraries for requests, archives and XML are loaded by the run that uses
// them, not by every start: the loader's own record of what it loaded tells.
TEST_F(CliSign, ARunLoadsOnlyTheLibrariesItUses) {
  // Collects library names from the loader's log on standard error. From a line holding
  // "file=libssl.so.3 [0]" it skips the five characters of "file=" and cuts at the first space or
  // bracket, leaving "libssl.so.3". Lines without the marker are passed over, and the set absorbs
  // the repeats for one library.
  auto loaded = [](const RunResult& r) {
    std::set<std::string> names;
    for (const std::string& line : base::Split(r.Stderr, "\n")) {
      size_t at = line.find("file=");
      if (at == std::string::npos) continue;
      std::string name = line.substr(at + 5);
      names.insert(name.substr(0, name.find_first_of(" [")));
    }
    return names;
  };
  // These are the exact names the loader prints, version suffix included. A name that no longer
  // fits the installed library would pass the absence check below without proving anything, so
  // keep them in step with the libraries the program is built against.
  const std::vector<std::string> lazy{"libssl.so.3", "libz.so.1", "libexpat.so.1", "libcurl.so.4", "libxml2.so.2",
                                      "libsecret-1.so.0"};
  std::string in = writePE("lazy.exe");
  // With LD_DEBUG=files the glibc loader reports each object it handles on standard error,
  // libraries opened at run time among them.
  RunResult plain = tolvane({"sign", in, "--keyring", "k", "--key", "ec", "--output", tmp.File("lazy-signed.exe")},
                            {{"LD_DEBUG", "files"}});
  ASSERT_EQ(plain.ExitCode, 0) << plain.Stderr;
  std::set<std::string> got = loaded(plain);
  // A library that must be there proves the log was captured and parsed. With an empty log all the
  // absence checks after it would pass.
  EXPECT_TRUE(got.contains("libcrypto.so.3")) << plain.Stderr;
  for (const std::string& lib : lazy) EXPECT_FALSE(got.contains(lib)) << lib;

  // A time-stamp is a request: the HTTP client comes in with it, and with it libssl.
  RunResult stamped = tolvane({"sign", in, "--keyring", "k", "--key", "ec", "--timestamp", tsa.URL(), "--output",
                               tmp.File("lazy-stamped.exe")},
                              {{"LD_DEBUG", "files"}});
  ASSERT_EQ(stamped.ExitCode, 0) << stamped.Stderr;
  got = loaded(stamped);
  // This also confirms that two of the names in the lazy list are spelt the way the loader prints
  // them.
  EXPECT_TRUE(got.contains("libcurl.so.4") && got.contains("libssl.so.3")) << stamped.Stderr;
}

// A copy of the program outside the build folder loads its modules from beside
// itself only, never from the folder it was built in.
TEST_F(CliSign, AProgramCopiedElsewhereLoadsModulesFromBesideItself) {
  // Starts with the executable alone in an otherwise empty folder; its modules stay behind in the
  // build folder.
  std::string lone = tmp.File("lone");
  std::filesystem::create_directories(lone);
  std::filesystem::copy_file(program(), lone + "/tolvane");
  // Signs with a time-stamp, the step that needs the HTTP module. The run is set up by hand
  // because tolvane() starts the program in the build folder. The input is written afresh on each
  // call, so both runs differ in the output name and in what lies beside the program.
  auto signWith = [&](const std::string& out) {
    std::vector<std::string> args{lone + "/tolvane", "sign", writePE("lone.exe"), "--keyring", "k", "--key", "ec",
                                  "--timestamp", tsa.URL(), "--output", out};
    testing::RunOptions o;
    o.Timeout = std::chrono::seconds(30);
    o.Env["TOLVANE_HOME"] = home;
    o.Env["HOME"] = tmp.path();
    o.Env["XDG_CONFIG_HOME"] = tmp.File("xdg");
    o.Env["NO_COLOR"] = "1";
    return testing::Run(args, o);
  };
  RunResult without = signWith(tmp.File("lone-1.exe"));
  EXPECT_NE(without.ExitCode, 0) << without.Stdout;
  // The message has to give the full path that was tried, which shows the search went to the
  // copy's own folder; the next check makes sure the build folder is not named.
  EXPECT_THAT(without.Stderr, HasSubstr("libtolvane-http.so could not be loaded: no " + lone + "/libtolvane-http.so"));
  EXPECT_THAT(without.Stderr, Not(HasSubstr("/src/cmd/tolvane/"))) << without.Stderr;
  // A failed time-stamp must not leave a signed or half-written output behind.
  EXPECT_FALSE(std::filesystem::exists(tmp.File("lone-1.exe")));

  std::string built = std::filesystem::path(program()).parent_path();
  // Adding this one file is the only change before the same command is run again, so its success
  // ties the first failure to the module.
  std::filesystem::copy_file(built + "/libtolvane-http.so", lone + "/libtolvane-http.so");
  RunResult with = signWith(tmp.File("lone-2.exe"));
  EXPECT_EQ(with.ExitCode, 0) << with.Stdout << with.Stderr;
  EXPECT_THAT(with.Stdout, HasSubstr("Timestamp:"));
}

TEST_F(CliSign, JSONEnvelopesOfSignVerifyAndInspect) {
  std::string in = writePE("json.exe");
  // No --output is given, so the file is signed in place. The verify, inspect and damage steps
  // below all work on this same signed file.
  RunResult s = tolvane({"--json", "sign", in, "--keyring", "k", "--key", "rsa", "--timestamp", tsa.URL()});
  ASSERT_EQ(s.ExitCode, 0) << s.Stdout << s.Stderr;
  base::Json env = envelope(s);
  EXPECT_EQ(env["command"], "tolvane sign");
  // Comparing the dumped text checks the key order as well as the values, and an additional key
  // would fail too. The path goes into the JSON literal unescaped, so it must hold no quotes or
  // backslashes.
  EXPECT_EQ(env["data"].dump(), base::Json::parse(R"({"format":"authenticode","file":")" + in +
                                                   R"(","signed":true,"timestamp":true})")
                                    .dump());
  EXPECT_FALSE(env.contains("error"));

  RunResult v = tolvane({"--json", "verify", in, "--keyring", "k", "--key", "rsa"});
  ASSERT_EQ(v.ExitCode, 0) << v.Stderr;
  base::Json d = envelope(v)["data"];
  EXPECT_EQ(d["valid"], true);
  EXPECT_EQ(d["format"], "authenticode");
  EXPECT_EQ(d["signer"], "CLI RSA Signer");
  EXPECT_EQ(d["certificate"]["issuer"], "CLI Test Root");
  EXPECT_EQ(d["certificate"]["keyType"], "RSA 2048");
  EXPECT_TRUE(d["certificate"].contains("notAfter"));
  // In the data of verify this is a string, whereas the data of sign has a plain true under the
  // same name.
  EXPECT_FALSE(d["timestamp"].get<std::string>().empty());
  EXPECT_EQ(d["keyMatch"], "Signature matches selected key");
  EXPECT_EQ(d["matchesKey"], true);
  // Keys come sorted.
  std::vector<std::string> keys;
  // Iteration follows the order of the parsed text, so this checks what the program printed and
  // not an order made by the parser.
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << d.dump();

  RunResult i = tolvane({"--json", "inspect", in});
  ASSERT_EQ(i.ExitCode, 0) << i.Stderr;
  base::Json id = envelope(i)["data"];
  EXPECT_EQ(id["signed"], true);
  EXPECT_EQ(id["format"], "authenticode");
  EXPECT_EQ(id["details"]["winCertRevision"], "0x0200");

  // A failed check: the envelope carries the data and the error.
  flipByte(in, 0x300);
  RunResult bad = tolvane({"--json", "verify", in});
  // Exit code 6 is the one these tests expect whenever a signature does not hold or belongs to
  // another key.
  EXPECT_EQ(bad.ExitCode, 6);
  base::Json be = envelope(bad);
  // The result is reported in two places: the data says what was found about the file, and the
  // error gives a fixed code for scripts with a message for people.
  EXPECT_EQ(be["data"]["valid"], false);
  EXPECT_FALSE(be["data"]["error"].get<std::string>().empty());
  EXPECT_EQ(be["error"]["code"], "INVALID_SIGNATURE");
  EXPECT_THAT(be["error"]["message"].get<std::string>(), HasSubstr("verification failed: "));
}

// The formats whose signatures carry no time-stamp refuse a request for one
// before any work: exit 9 naming the format, the file as it was, nothing beside it.
TEST_F(CliSign, TimestampIsRefusedForNuGetAndOpenDocument) {
  // The name sets the extension, bytes is the whole package, and says is the wording the refusal
  // must use for that format.
  struct Case {
    std::string name;
    base::Bytes bytes;
    std::string says;
  };
  // Small archives with just the entries that mark their format. The OpenDocument one begins with
  // its mimetype entry, stored uncompressed as that format expects.
  for (const Case& c : std::vector<Case>{
           {"p.nupkg", testing::MakeZip({{"p.nuspec", "<package/>"}, {"lib/a.dll", "MZ"}}), "NuGet packages"},
           {"d.odt",
            testing::MakeZip({{"mimetype", "application/vnd.oasis.opendocument.text", base::zip::kStore},
                              {"content.xml", "<a/>"}}),
            "OpenDocument files"},
       }) {
    SCOPED_TRACE(c.name);
    // Each package gets a folder of its own, so that counting the entries afterwards reveals any
    // temporary or output file left there.
    std::string dir = tmp.File("ts-" + c.name);
    ASSERT_TRUE(base::MkdirAll(dir, 0700));
    std::string p = dir + "/" + c.name;
    ASSERT_TRUE(base::WriteFile(p, c.bytes));
    // The URL points at a local port where no authority is set up. Had the program gone on to the
    // request, it would have ended with a connection error and not with this refusal.
    RunResult r = tolvane({"sign", p, "--keyring", "k", "--key", "rsa", "--timestamp", "http://127.0.0.1:1/"});
    EXPECT_EQ(r.ExitCode, 9) << r.Stdout << r.Stderr;
    EXPECT_THAT(r.Stderr, HasSubstr("--timestamp is not supported for " + c.says));
    EXPECT_THAT(r.Stdout, Not(HasSubstr("Signed successfully")));
    EXPECT_EQ(*base::ReadFile(p), c.bytes);
    size_t entries = 0;
    // Each entry that exists adds one, so the untouched package alone gives a count of 1.
    for (const auto& e : std::filesystem::directory_iterator(dir)) entries += e.exists();
    EXPECT_EQ(entries, 1u) << "nothing written beside it";
  }
}

// After signing a script, as after a PE, sign says whether the selected key
// made the signature.
TEST_F(CliSign, SignSaysWhetherTheSelectedKeyVerifiedAScript) {
  std::string p = tmp.File("s.ps1");
  testing::WriteText(p, "Get-Date\r\n");
  RunResult s = tolvane({"sign", p, "--keyring", "k", "--key", "rsa"});
  EXPECT_EQ(s.ExitCode, 0) << s.Stdout << s.Stderr;
  EXPECT_THAT(s.Stdout, HasSubstr("  Signature cryptographically verified against selected key\n"));
  // Signing would succeed even if the check after it could not be made, so the message for that
  // outcome is ruled out separately.
  EXPECT_THAT(s.Stdout, Not(HasSubstr("Could not compare")));
  // A bare key signs under a throw-away certificate: its own public key decides.
  std::string q = tmp.File("b.ps1");
  testing::WriteText(q, "Get-Date\r\n");
  RunResult b = tolvane({"sign", q, "--keyring", "k", "--key", "bare"});
  EXPECT_EQ(b.ExitCode, 0) << b.Stdout << b.Stderr;
  EXPECT_THAT(b.Stdout, HasSubstr("  Signature cryptographically verified against selected key\n"));
}

// A bare key's throw-away certificate of a cabinet lasts an hour: sign says so
// in text and among the --json envelope's "warnings"; a PE's lasts for years.
TEST_F(CliSign, AShortLivedThrowAwayCertificateIsSaidInTextAndJSON) {
  std::string gcab = testing::RequireProgram("gcab", "gcab");
  ASSERT_TRUE(base::MkdirAll(tmp.File("payload"), 0700));
  testing::WriteText(tmp.File("payload/readme.txt"), "readme");
  // The text stops at the opening bracket because what follows varies from run to run.
  const std::string says = "the throw-away certificate made for this key expires within a day (";
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    // Each mode gets its own cabinet, since the file is signed in place and the second round must
    // start from an unsigned one.
    std::string cab = tmp.File(json ? "j.cab" : "t.cab");
    testing::RunOptions in;
    // Running gcab inside the payload folder lets the file be named without a path; the cabinet
    // itself is given by its full path.
    in.Dir = tmp.File("payload");
    ASSERT_EQ(testing::Run({gcab, "-c", cab, "readme.txt"}, in).ExitCode, 0);
    std::vector<std::string> args = {"sign", cab, "--keyring", "k", "--key", "bare"};
    if (json) args.push_back("--json");
    RunResult r = tolvane(args);
    EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
    // This is checked in both modes: under --json the warning still goes to standard error and is
    // in the envelope as well.
    EXPECT_THAT(r.Stderr, HasSubstr(says));
    if (json) {
      base::Json env = envelope(r);
      ASSERT_TRUE(env.contains("warnings")) << r.Stdout;
      // The array is searched as dumped text, so the warning may stand anywhere among others.
      EXPECT_THAT(env["warnings"].dump(), HasSubstr(says));
    }
    // The counter-check: the same key signs a PE, where no such warning may appear. Both streams
    // are searched, since under --json a warning would show up in either.
    args = {"sign", writePE(json ? "j.exe" : "t.exe"), "--keyring", "k", "--key", "bare"};
    if (json) args.push_back("--json");
    RunResult pe = tolvane(args);
    EXPECT_EQ(pe.ExitCode, 0) << pe.Stdout << pe.Stderr;
    EXPECT_THAT(pe.Stdout + pe.Stderr, Not(HasSubstr("expires within a day")));
  }
}

// A file signed under an earlier certificate of the same key is the selected
// key's: the public keys are compared, not the certificates.
TEST_F(CliSign, ARenewedCertificateOfTheSameKeyMatches) {
  // The root's private key is written out so that openssl can issue another certificate under the
  // same root.
  testing::WriteText(tmp.File("ca.key"), testing::KeyPEM(ca.key.get()), 0600);
  testing::WriteText(tmp.File("rsa.key"), testing::KeyPEM(rsa.key.get()), 0600);
  // The request uses the key and subject of the "rsa" entry, so the new certificate differs from
  // the keyring's in its serial and dates but not in its public key.
  RunResult csr = testing::Run({openssl, "req", "-new", "-key", tmp.File("rsa.key"), "-subj", "/CN=CLI RSA Signer",
                                "-out", tmp.File("old.csr")});
  ASSERT_EQ(csr.ExitCode, 0) << csr.Stderr;
  // The fixed serial is a marker: seeing 4242 in the output of verify shows that the signature
  // carries this certificate and not the one in the keyring.
  RunResult crt = testing::Run({openssl, "x509", "-req", "-in", tmp.File("old.csr"), "-CA", tmp.File("ca.pem"), "-CAkey",
                                tmp.File("ca.key"), "-set_serial", "4242", "-days", "20", "-out", tmp.File("old.pem")});
  ASSERT_EQ(crt.ExitCode, 0) << crt.Stderr;
  // Leaf first, then the root, so that osslsigncode can embed the whole chain.
  testing::WriteText(tmp.File("old-chain.pem"), testing::ReadText(tmp.File("old.pem")) + testing::CertPEM(ca.cert.get()));
  std::string in = writePE("renewed.exe"), out = tmp.File("renewed-signed.exe");
  RunResult s = testing::Run({osslsigncode, "sign", "-h", "sha256", "-certs", tmp.File("old-chain.pem"), "-key",
                              tmp.File("rsa.key"), "-in", in, "-out", out});
  ASSERT_EQ(s.ExitCode, 0) << s.Stdout << s.Stderr;
  RunResult v = tolvane({"verify", out, "--keyring", "k", "--key", "rsa"});
  EXPECT_EQ(v.ExitCode, 0) << v.Stdout << v.Stderr;
  EXPECT_THAT(v.Stdout, HasSubstr("  Serial: 4242\n"));
  EXPECT_THAT(v.Stdout, HasSubstr("  Signature matches selected key\n"));
  // The counter-check: a key that did not sign is still refused, so the match above is not just a
  // matter of sharing an issuer.
  RunResult other = tolvane({"verify", out, "--keyring", "k", "--key", "ec"});
  EXPECT_EQ(other.ExitCode, 6) << other.Stdout;
}

// Signing under an expired or not yet valid certificate is done, and said: in
// text on standard error, under --json among the envelope's "warnings".
TEST_F(CliSign, SignWarnsOfACertificateOutsideItsValidity) {
  // The two times are offsets in seconds from now, negative ones lying in the past. One day is
  // 86400, so "expired" ran from ten days ago until yesterday, and "early" runs from tomorrow
  // until ten days from now.
  struct Case {
    std::string label;
    long notBefore, notAfter;
    std::string says;
  };
  for (const Case& c : std::vector<Case>{{"expired", -86400 * 10, -86400, "the signing certificate expired on "},
                                         {"early", 86400, 86400 * 10, "the signing certificate is not valid until "}}) {
    SCOPED_TRACE(c.label);
    testing::IssueOptions o;
    o.cn = "CLI " + c.label;
    o.eku = "codeSigning";
    o.keyKind = "P-256";
    o.notBeforeSecs = c.notBefore;
    o.notAfterSecs = c.notAfter;
    // Stored under the case's label, which also names the files below.
    addKey(c.label, testing::IssueCert(o, &ca), true);
    RunResult text = tolvane({"sign", writePE(c.label + ".exe"), "--keyring", "k", "--key", c.label});
    // The warning must not turn into a failure: the exit code stays 0 in both modes.
    EXPECT_EQ(text.ExitCode, 0) << text.Stdout << text.Stderr;
    EXPECT_THAT(text.Stderr, HasSubstr(c.says));
    // A second file is needed because the first was signed in place, and signing it again would be
    // refused without --force.
    RunResult json = tolvane({"sign", writePE(c.label + "-j.exe"), "--keyring", "k", "--key", c.label, "--json"});
    EXPECT_EQ(json.ExitCode, 0) << json.Stdout << json.Stderr;
    base::Json env = envelope(json);
    ASSERT_TRUE(env.contains("warnings")) << json.Stdout;
    EXPECT_THAT(env["warnings"].dump(), HasSubstr(c.says));
  }
}

// The other direction of the exchange: osslsigncode makes the signature, and verify must tell its
// key from others, whether or not the keyring entry has a certificate.
TEST_F(CliSign, PESignedByOsslsigncodeMatchesTheImportedKey) {
  addKey("peer", peer, true);
  // osslsigncode takes the certificates and the key from separate files, unlike the keyring, which
  // holds both in one PEM.
  testing::WriteText(tmp.File("peer-certs.pem"), testing::CertPEM(peer.cert.get()) + testing::CertPEM(ca.cert.get()));
  testing::WriteText(tmp.File("peer.key"), testing::KeyPEM(peer.key.get()), 0600);
  std::string in = writePE("peer.exe"), out = tmp.File("peer-signed.exe");
  RunResult s = testing::Run({osslsigncode, "sign", "-h", "sha256", "-certs", tmp.File("peer-certs.pem"), "-key",
                              tmp.File("peer.key"), "-in", in, "-out", out});
  ASSERT_EQ(s.ExitCode, 0) << s.Stdout << s.Stderr;

  RunResult v = tolvane({"verify", out, "--keyring", "k", "--key", "peer"});
  EXPECT_EQ(v.ExitCode, 0) << v.Stdout << v.Stderr;
  EXPECT_THAT(v.Stdout, HasSubstr("  Signer: CLI Peer Signer\n"));
  EXPECT_THAT(v.Stdout, HasSubstr("  Signature matches selected key\n"));

  // Another key with a certificate: a different key, exit 6.
  RunResult other = tolvane({"verify", out, "--keyring", "k", "--key", "rsa"});
  // The signature itself is intact here; the exit code comes from the selected key not being the
  // signer's. The name in brackets is the signer's, not that of the selected key.
  EXPECT_EQ(other.ExitCode, 6) << other.Stdout << other.Stderr;
  EXPECT_THAT(other.Stdout, HasSubstr("  Signature was made by a different key (CLI Peer Signer)\n"));
  EXPECT_THAT(other.Stderr, HasSubstr("Error: Signature was made by a different key (CLI Peer Signer)"));
  // A key without a certificate is compared with the key that verified.
  RunResult noCert = tolvane({"verify", out, "--keyring", "k", "--key", "bare"});
  EXPECT_EQ(noCert.ExitCode, 6) << noCert.Stdout;
  EXPECT_THAT(noCert.Stdout, HasSubstr("  Signature was made by a different key (CLI Peer Signer)\n"));
  // The same private key is stored again under a new label without its certificate. It must match
  // too, but with the other wording, because the public key was compared and there was no
  // certificate to match.
  testing::WriteText(keys + "/peerkey.pem", testing::KeyPEM(peer.key.get()), 0600);
  RunResult sameKey = tolvane({"verify", out, "--keyring", "k", "--key", "peerkey"});
  EXPECT_EQ(sameKey.ExitCode, 0) << sameKey.Stdout << sameKey.Stderr;
  EXPECT_THAT(sameKey.Stdout, HasSubstr("  Signature cryptographically verified against selected key\n"));
}

TEST_F(CliSign, DetachedCMSFromOpensslVerifiesAndAFlippedByteFails) {
  testing::WriteText(tmp.File("peer.pem"), testing::CertPEM(peer.cert.get()));
  testing::WriteText(tmp.File("peer.key"), testing::KeyPEM(peer.key.get()), 0600);
  std::string data = tmp.File("data.bin");
  // The 3000 equal bytes put offset 100, flipped at the end of the test, well inside the content.
  testing::WriteText(data, std::string(3000, 'x') + "release artefact\n");
  for (std::string form : {"DER", "PEM"}) {
    SCOPED_TRACE(form);
    std::string sig = tmp.File("data." + form);
    // The cms command leaves the content out of its output by default, which makes the signature
    // detached. With -binary the data is signed byte for byte instead of being converted to MIME
    // text first.
    RunResult s = testing::Run({openssl, "cms", "-sign", "-binary", "-in", data, "-signer", tmp.File("peer.pem"),
                                "-inkey", tmp.File("peer.key"), "-outform", form, "-out", sig});
    ASSERT_EQ(s.ExitCode, 0) << s.Stderr;
    // Neither the format nor the encoding is named on the command line, so verify has to recognise
    // both DER and PEM from the signature file.
    RunResult v = tolvane({"verify", data, "--signature", sig});
    EXPECT_EQ(v.ExitCode, 0) << v.Stdout << v.Stderr;
    EXPECT_THAT(v.Stdout, HasSubstr("Signature Valid\n  Format: cms\n  Signer: CLI Peer Signer\n  Issuer: CLI Test Root\n"
                                    "  Key: RSA 2048\n"));
    EXPECT_THAT(v.Stdout, HasSubstr("  Trust: signer not checked against a trust anchor\n"));
  }
  // The DER file made in the loop serves for the rest of the test.
  std::string sig = tmp.File("data.DER");

  // The key match: by certificate, and by public key for a key without one.
  addKey("peer", peer, true);
  testing::WriteText(keys + "/peerkey.pem", testing::KeyPEM(peer.key.get()), 0600);
  RunResult byCert = tolvane({"verify", data, "--signature", sig, "--keyring", "k", "--key", "peer"});
  EXPECT_EQ(byCert.ExitCode, 0) << byCert.Stdout << byCert.Stderr;
  EXPECT_THAT(byCert.Stdout, HasSubstr("  Signature matches selected key\n"));
  RunResult byKey = tolvane({"verify", data, "--signature", sig, "--keyring", "k", "--key", "peerkey"});
  EXPECT_EQ(byKey.ExitCode, 0) << byKey.Stdout << byKey.Stderr;
  EXPECT_THAT(byKey.Stdout, HasSubstr("  Signature cryptographically verified against selected key\n"));
  EXPECT_THAT(byKey.Stdout, Not(HasSubstr("trust anchor")));
  RunResult otherKey = tolvane({"verify", data, "--signature", sig, "--keyring", "k", "--key", "bare"});
  EXPECT_EQ(otherKey.ExitCode, 6) << otherKey.Stdout << otherKey.Stderr;
  EXPECT_THAT(otherKey.Stdout, HasSubstr("  Signature was made by a different key (CLI Peer Signer)\n"));
  RunResult json = tolvane({"--json", "verify", data, "--signature", sig, "--keyring", "k", "--key", "bare"});
  // A mismatch appears in the data as matchesKey false and also makes the command fail with the
  // same code as a broken signature.
  EXPECT_EQ(envelope(json)["data"]["matchesKey"], false);
  EXPECT_EQ(envelope(json)["error"]["code"], "INVALID_SIGNATURE");

  // This changes the signed data for good, so any check that needs the intact file has to come
  // before it.
  flipByte(data, 100);
  RunResult bad = tolvane({"verify", data, "--signature", sig});
  EXPECT_EQ(bad.ExitCode, 6) << bad.Stdout << bad.Stderr;
  // The verdict goes to standard output and its cause to standard error.
  EXPECT_THAT(bad.Stdout, HasSubstr("Verification Failed\n"));
  EXPECT_THAT(bad.Stderr, HasSubstr("Error: verification failed: "));
}

TEST_F(CliSign, DetachedOpenPGPSignatureIsCheckedByGpg) {
  std::string gpg = testing::RequireProgram("gpg", "gnupg");
  std::string gdir = tmp.File("gnupg");
  // gpg complains about a home folder that others can read, hence the owner-only mode.
  ASSERT_TRUE(base::MkdirAll(gdir, 0700));
  // Opens the same keys folder in this process, without running the program, to export the "ec"
  // key in the OpenPGP form that gpg can import.
  auto p = keyring::file::Provider::New(keys, "");
  ASSERT_TRUE(p);
  keyring::CryptokiObjectRef ref;
  ref.Label = "ec";
  auto pub = (*p)->GPGPublicKey(base::Context::Background(), ref);
  ASSERT_THAT(pub, IsOk());
  ASSERT_TRUE(base::WriteFile(tmp.File("ec.gpg"), *pub));
  // Runs gpg on a key store of its own, away from the user's. --batch rules out prompts, and
  // --status-fd 1 puts the machine-readable status lines on standard output, where the GOODSIG
  // check looks for them.
  auto g = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{gpg, "--batch", "--homedir", gdir, "--status-fd", "1"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::Run(argv);
  };
  // The import has to come first, because an OpenPGP signature names its key without containing it
  // and gpg could not check it otherwise.
  ASSERT_EQ(g({"--import", tmp.File("ec.gpg")}).ExitCode, 0);

  std::string data = tmp.File("notes.txt");
  testing::WriteText(data, "release notes\n");
  // The signature is written beside the data with ".sig" added, so this gives notes.txt.sig.
  RunResult s = tolvane({"sign", data, "--format", "gpg", "--keyring", "k", "--key", "ec"});
  ASSERT_EQ(s.ExitCode, 0) << s.Stdout << s.Stderr;
  EXPECT_THAT(s.Stdout, HasSubstr("  Format: gpg\n  Verified\n"));
  EXPECT_THAT(s.Stdout, HasSubstr("  Signature cryptographically verified against selected key\n"));
  EXPECT_THAT(s.Stderr, Not(HasSubstr("does not verify")));
  RunResult peer = g({"--verify", data + ".sig", data});
  EXPECT_EQ(peer.ExitCode, 0) << peer.Stdout << peer.Stderr;
  // The status line is meant for programs and does not change with the user's language, unlike
  // gpg's ordinary messages.
  EXPECT_THAT(peer.Stdout, HasSubstr("[GNUPG:] GOODSIG "));

  RunResult v = tolvane({"verify", data, "--signature", data + ".sig", "--keyring", "k", "--key", "ec"});
  EXPECT_EQ(v.ExitCode, 0) << v.Stdout << v.Stderr;
  // With no certificate in the signature to supply a name, the signer shown is the key's label.
  EXPECT_THAT(v.Stdout, HasSubstr("Signature Valid\n  Format: gpg\n  Signer: ec\n"));
  RunResult wrong = tolvane({"verify", data, "--signature", data + ".sig", "--keyring", "k", "--key", "rsa"});
  EXPECT_EQ(wrong.ExitCode, 6) << wrong.Stdout;
  // Without a keyring there is no key to check against.
  RunResult none = tolvane({"verify", data, "--signature", data + ".sig"});
  // Exit code 1, not 6: the signature was not found wrong, there was just nothing to check it
  // with.
  EXPECT_EQ(none.ExitCode, 1);
  EXPECT_THAT(none.Stderr,
              HasSubstr("Error: --keyring (and --key) is required to verify an OpenPGP detached signature\n"));
  // gpg may have started an agent for this home folder, which would outlive the test. It is told
  // to stop while the folder still exists; the result is ignored because there may be no agent.
  testing::Run({"gpgconf", "--homedir", gdir, "--kill", "gpg-agent"});
}

TEST_F(CliSign, DebianPackageSignatureIsCheckedAgainstTheChosenKey) {
  std::string dpkgDeb = testing::RequireProgram("dpkg-deb", "dpkg");
  std::string root = tmp.File("pkg");
  // dpkg-deb rejects a control folder with tighter permissions than 0755, so the 0700 used
  // elsewhere would not do.
  ASSERT_TRUE(base::MkdirAll(root + "/DEBIAN", 0755));
  ASSERT_TRUE(base::MkdirAll(root + "/usr/share/doc/demo", 0755));
  testing::WriteText(root + "/DEBIAN/control",
                     "Package: demo\nVersion: 1.0\nArchitecture: all\nMaintainer: Test <t@example.org>\n"
                     "Description: demo package\n");
  testing::WriteText(root + "/usr/share/doc/demo/README", "hello\n");
  std::string deb = tmp.File("demo.deb");
  // --root-owner-group records root as the owner of the packed files, so the test needs neither
  // root rights nor fakeroot.
  RunResult b = testing::Run({dpkgDeb, "--root-owner-group", "--build", root, deb});
  ASSERT_EQ(b.ExitCode, 0) << b.Stdout << b.Stderr;

  RunResult s = tolvane({"sign", deb, "--keyring", "k", "--key", "ec"});
  ASSERT_EQ(s.ExitCode, 0) << s.Stdout << s.Stderr;
  EXPECT_THAT(s.Stdout, HasSubstr("  Format: deb\n  Verified\n"));
  EXPECT_THAT(s.Stdout, HasSubstr("  Signature cryptographically verified against selected key\n"));

  RunResult v = tolvane({"verify", deb, "--keyring", "k", "--key", "ec"});
  EXPECT_EQ(v.ExitCode, 0) << v.Stdout << v.Stderr;
  EXPECT_THAT(v.Stdout, HasSubstr("  Signature cryptographically verified against selected key\n"));
  EXPECT_THAT(v.Stdout, Not(HasSubstr("trust anchor")));
  // Another key, or none: the signature is not shown to be valid.
  RunResult other = tolvane({"verify", deb, "--keyring", "k", "--key", "rsa"});
  EXPECT_EQ(other.ExitCode, 6) << other.Stdout;
  RunResult none = tolvane({"verify", deb});
  // Unlike the detached OpenPGP case, which ends with 1, a package checked without a key ends with
  // 6, and the text says what is needed.
  EXPECT_EQ(none.ExitCode, 6);
  EXPECT_THAT(none.Stdout, HasSubstr("requires the signer's public key"));
}

// Each of the three key types goes both ways: openssl checks what the program signs, then the
// program checks what openssl signs.
TEST_F(CliSign, RawSignaturesRoundTripAndAgreeWithOpenssl) {
  std::string data = "74686520646174612074686174206973207369676e6564";  // "the data that is signed"
  base::Bytes raw = *base::HexDecode(data);
  ASSERT_TRUE(base::WriteFile(tmp.File("data.bin"), raw));
  // Raw signing works on the SHA-256 digest of the data. openssl dgst does that hashing itself for
  // RSA and ECDSA, but for Ed25519 the digest has to be handed over as the message, hence this
  // file.
  ASSERT_TRUE(base::WriteFile(tmp.File("digest.bin"), *crypto::Digest(crypto::Hash::SHA256, raw)));
  for (std::string key : {"rsa", "ec", "ed"}) {
    SCOPED_TRACE(key);
    RunResult s = tolvane({"sign", "--format", "raw", "--keyring", "k", "--key", key, "--data", data});
    ASSERT_EQ(s.ExitCode, 0) << s.Stderr;
    // The signature is the first line of standard output, in hex; anything after the line break is
    // dropped.
    std::string hex = s.Stdout.substr(0, s.Stdout.find('\n'));
    auto sig = base::HexDecode(hex);
    ASSERT_TRUE(sig) << s.Stdout;
    if (key == "ec") {
      // 0x30 is the tag of a DER SEQUENCE, the wrapper around the two integers of an ECDSA
      // signature.
      EXPECT_EQ((*sig)[0], 0x30) << "ECDSA comes as DER";
    }

    RunResult v = tolvane({"verify", "--keyring", "k", "--key", key, "--data", data, "--sig", hex});
    EXPECT_EQ(v.ExitCode, 0) << v.Stdout << v.Stderr;
    EXPECT_THAT(v.Stdout, HasSubstr("Signature Valid\n  Format: raw\n  Signer: " + key + "\n"));

    ASSERT_TRUE(base::WriteFile(tmp.File("sig.bin"), *sig));
    std::string pub = publicPEM(keys + "/" + key + ".pem", tmp.File(key + "-pub.pem"));
    // Ed25519 goes through pkeyutl with -rawin, which signs or checks the given bytes as the
    // message itself, so it gets the digest file. The other two keys get the data file. The
    // signing step below makes the same choice.
    RunResult peer = key == "ed"
                         ? testing::Run({openssl, "pkeyutl", "-verify", "-pubin", "-inkey", pub, "-rawin", "-in",
                                         tmp.File("digest.bin"), "-sigfile", tmp.File("sig.bin")})
                         : testing::Run({openssl, "dgst", "-sha256", "-verify", pub, "-signature",
                                         tmp.File("sig.bin"), tmp.File("data.bin")});
    EXPECT_EQ(peer.ExitCode, 0) << peer.Stdout << peer.Stderr;

    // What openssl signs verifies here.
    RunResult made = key == "ed" ? testing::Run({openssl, "pkeyutl", "-sign", "-inkey", keys + "/" + key + ".pem",
                                                 "-rawin", "-in", tmp.File("digest.bin"), "-out", tmp.File("o.bin")})
                                 : testing::Run({openssl, "dgst", "-sha256", "-sign", keys + "/" + key + ".pem",
                                                 "-out", tmp.File("o.bin"), tmp.File("data.bin")});
    ASSERT_EQ(made.ExitCode, 0) << made.Stderr;
    RunResult ov = tolvane({"--json", "verify", "--keyring", "k", "--key", key, "--data", data, "--sig",
                            base::HexEncode(*base::ReadFile(tmp.File("o.bin")))});
    EXPECT_EQ(ov.ExitCode, 0) << ov.Stdout << ov.Stderr;
    // The exact text is expected: on success "error" is present but empty, and no signer is given.
    EXPECT_EQ(envelope(ov)["data"].dump(), R"({"valid":true,"format":"raw","error":""})");
  }

  RunResult js = tolvane({"--json", "sign", "--format", "raw", "--keyring", "k", "--key", "ec", "--data", data});
  ASSERT_EQ(js.ExitCode, 0);
  base::Json d = envelope(js)["data"];
  // The data holds the signature and nothing else.
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d["signature"].get<std::string>().substr(0, 2), "30");

  // r||s is not what raw ECDSA signatures are.
  RunResult fixed = tolvane({"verify", "--keyring", "k", "--key", "ec", "--data", data, "--sig", std::string(128, 'a')});
  EXPECT_EQ(fixed.ExitCode, 6);
  EXPECT_THAT(fixed.Stdout, HasSubstr("an ECDSA signature must be DER"));
  // A script that forgets --key signs with no key at all.
  RunResult noKey = tolvane({"sign", "--format", "raw", "--keyring", "k", "--data", data});
  EXPECT_EQ(noKey.ExitCode, 2);
  EXPECT_THAT(noKey.Stderr, HasSubstr("Error: --key is required for raw signing"));
  // Standard output stays empty, so a script that captures it gets no text it could take for a
  // signature.
  EXPECT_EQ(noKey.Stdout, "");
}

// Repeats the raw round trip with a private key held in a SoftHSM token and reached through
// PKCS#11.
TEST_F(CliSign, RawSignaturesOfATokenKeyVerifyThoughTheTokenDoesNotVerify) {
  testing::SoftHSM hsm;
  ASSERT_TRUE(hsm.InitToken("raw", "4321"));
  ASSERT_TRUE(hsm.GenerateKeyPair("raw", "4321", "EC:prime256v1", "0c", "tokenkey"));
  // A second keyring beside "k" in the same home. The PIN is in its file, so the runs need no
  // prompt; the token label must be the one given to InitToken.
  testing::WriteText(home + "/keyrings/p.json",
                     "{\"name\": \"p\", \"type\": \"pkcs11\", \"libraryPath\": \"" + hsm.Module() +
                         "\", \"tokenLabel\": \"raw\", \"password\": \"4321\"}",
                     0600);
  std::string data = "00112233";
  RunResult s = tolvane({"sign", "--format", "raw", "--keyring", "p", "--key", "tokenkey", "--data", data});
  ASSERT_EQ(s.ExitCode, 0) << s.Stdout << s.Stderr;
  std::string hex = s.Stdout.substr(0, s.Stdout.find('\n'));
  // PKCS#11 defines ECDSA signatures as the two integers side by side, so a leading 30 shows they
  // were repacked as DER, the form a file key gives.
  EXPECT_EQ(hex.substr(0, 2), "30") << "DER from the token too";
  RunResult v = tolvane({"verify", "--keyring", "p", "--key", "tokenkey", "--data", data, "--sig", hex});
  EXPECT_EQ(v.ExitCode, 0) << v.Stdout << v.Stderr;
  // Only the last byte of the data differs, 33 becoming 34, which shows that the success above
  // depended on the data.
  RunResult bad = tolvane({"verify", "--keyring", "p", "--key", "tokenkey", "--data", "00112234", "--sig", hex});
  EXPECT_EQ(bad.ExitCode, 6) << bad.Stdout << bad.Stderr;
}

TEST_F(CliSign, InspectSignedAndUnsignedFiles) {
  std::string in = writePE("inspect.exe");
  RunResult u = tolvane({"inspect", in});
  // Being unsigned is a finding for inspect, not a failure, so the exit code is 0.
  EXPECT_EQ(u.ExitCode, 0) << u.Stderr;
  EXPECT_THAT(u.Stdout, HasSubstr("Not Signed\n  Format: authenticode\n  File: " + in + "\n"));
  RunResult uj = tolvane({"--json", "inspect", in});
  EXPECT_EQ(uj.ExitCode, 0);
  EXPECT_EQ(envelope(uj)["data"]["signed"], false);

  // Signed in place, so from here on the same path is a signed file.
  ASSERT_EQ(tolvane({"sign", in, "--keyring", "k", "--key", "ec"}).ExitCode, 0);
  RunResult s = tolvane({"inspect", in});
  EXPECT_EQ(s.ExitCode, 0) << s.Stderr;
  EXPECT_THAT(s.Stdout, HasSubstr("Signed\n  Format: authenticode\n"));
  // Detail lines in key order, as in the JSON; what lists and records hold sits
  // on deeper lines of its own, never as one "map[...]" text.
  std::vector<std::string> labels;
  for (const std::string& line : base::Split(s.Stdout, "\n")) {
    // Accepts lines indented by exactly two spaces that contain a colon, which leaves out the
    // deeper lines. For "  Format: authenticode" the colon is at index 8, so six characters from
    // index 2 give "Format".
    if (line.starts_with("  ") && line.size() > 2 && line[2] != ' ' && line.find(':') != std::string::npos) {
      labels.push_back(line.substr(2, line.find(':') - 2));
    }
  }
  // Stops here if there are too few labels, since the next line steps past the first two and needs
  // some left over to compare.
  ASSERT_GT(labels.size(), 4u) << s.Stdout;
  // The first two labels belong to the heading, which has its own order; the sorting applies to
  // the details after it.
  EXPECT_TRUE(std::is_sorted(labels.begin() + 2, labels.end())) << s.Stdout;
  EXPECT_THAT(s.Stdout, Not(HasSubstr("map["))) << s.Stdout;
  EXPECT_THAT(s.Stdout, HasSubstr("\n  signatures:\n    [1]\n      ")) << s.Stdout;

  // Signing it again needs --force.
  RunResult again = tolvane({"sign", in, "--keyring", "k", "--key", "ec"});
  // With no terminal the program must not ask about replacing the signature; it fails and names
  // the flag that allows it.
  EXPECT_EQ(again.ExitCode, 2);
  EXPECT_THAT(again.Stderr, HasSubstr("Error: already signed — pass --force to replace the signature"));
  EXPECT_THAT(again.Stderr, Not(HasSubstr("Replace existing signature")));
  EXPECT_EQ(tolvane({"sign", in, "--keyring", "k", "--key", "ec", "--force"}).ExitCode, 0);

  // The nine bytes are a SEQUENCE of length 6 (30 06) with two INTEGERs of value 1 (02 01 01
  // twice), eight bytes together, and one more byte, ff. The reported length of 9 therefore counts
  // the whole input, the last byte included.
  RunResult raw = tolvane({"--json", "inspect", "--sig", "3006020101020101ff"});
  EXPECT_EQ(raw.ExitCode, 0);
  EXPECT_EQ(envelope(raw)["data"].dump(),
            R"({"format":"raw","file":"","signed":true,"details":{"encoding":"DER","signatureLength":9}})");
}

TEST_F(CliSign, EveryExitClassOfVerify) {
  std::string pe = writePE("ladder.exe");
  ASSERT_EQ(tolvane({"sign", pe, "--keyring", "k", "--key", "rsa"}).ExitCode, 0);
  std::string pdf = writePDF("ladder.pdf");
  ASSERT_EQ(tolvane({"sign", pdf, "--keyring", "k", "--key", "rsa"}).ExitCode, 0);
  testing::WriteText(tmp.File("junk.sig"), "not a signature");
  // The damage is done to a copy, because most cases below need the signed original intact.
  std::string tampered = tmp.File("tampered.exe");
  ASSERT_TRUE(base::WriteFile(tampered, *base::ReadFile(pe)));
  flipByte(tampered, 0x300);

  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string text;  // on standard error, or standard output for exit 0
  };
  // The codes fall into groups: 0 for a good signature, 1 for input that cannot be checked as
  // given, 2 for wrong or absent flags, 4 for a file, key or keyring that is not found, 6 for a
  // bad signature or another key. The data file ladder.txt is deliberately not created, which
  // gives the read error.
  for (const Case& c : std::initializer_list<Case>{
           {{"verify", pe}, 0, "Signature Valid\n"},
           // The keyring that holds the key is found by the key's name.
           {{"verify", pe, "--key", "rsa"}, 0, "  Signature matches selected key\n"},
           // The key that verified the PDF is compared with the bare key: another one.
           {{"verify", pdf, "--keyring", "k", "--key", "bare"}, 6, "Signature was made by a different key (CLI RSA Signer)"},
           {{"verify", tmp.File("ladder.txt"), "--signature", tmp.File("junk.sig")}, 4, "Error: read data file: "},
           {{"verify", pe, "--signature", tmp.File("junk.sig")}, 1,
            "Error: unrecognized detached signature format in " + tmp.File("junk.sig") +
                " (expected OpenPGP or CMS/PKCS#7)\n"},
           {{"verify", "--sig", "00"}, 1, "Error: --data is required for raw verification\n"},
           {{"verify"}, 2, "Error: missing required flag(s): File (run in a terminal, or pass them as flags)\n"},
           {{"verify", pe, "--format", "bogus"}, 2, "Error: unknown format \"bogus\" (accepted: "},
           {{"verify", pe, "--key", "nosuch"}, 4, "Error: no key \"nosuch\" in any keyring; name one with --keyring\n"},
           {{"verify", pe, "--keyring", "k", "--key", "nosuch"}, 4, "Error: couldn't compare with the selected key: "},
           {{"verify", "--data", "00", "--sig", "00"}, 4, "Error: open keyring: keyring \"\" not found\n"},
           {{"verify", tampered}, 6, "Error: verification failed: "},
           {{"verify", pe, "--keyring", "k", "--key", "ec"}, 6, "Error: Signature was made by a different key (CLI RSA Signer)\n"},
       }) {
    // The arguments are printed with each failure, since the cases have no names of their own.
    std::string shown = ::testing::PrintToString(c.args);
    RunResult r = tolvane(c.args);
    EXPECT_EQ(r.ExitCode, c.exit) << shown << "\n" << r.Stdout << r.Stderr;
    EXPECT_THAT(c.exit == 0 ? r.Stdout : r.Stderr, HasSubstr(c.text)) << shown;
  }
}

}  // namespace
}  // namespace tolvane
