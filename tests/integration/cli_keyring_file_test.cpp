// Keyring management over the built program in a file-mode home: a user's
// first session with a file keyring, key generation judged by openssl (and our
// own SubjectPublicKeyInfo reader for ML-DSA), imports of PKCS#12 and PEM files
// made by openssl, key removal, the keyring in use, keyring removal, the checks
// of keyring add, and a PKCS#11 keyring over SoftHSM2 against pkcs11-tool.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/file.h"
#include "base/strings.h"
#include "cli_keyring_fixtures.h"
#include "drivers/git/git.h"
#include "keyring/file/file.h"
#include "keyring/objexport/objexport.h"
#include "support/softhsm.h"
#include "support/status_matchers.h"
#include "xverify/xverify.h"

using tolvane::testing::IsOk;

namespace tolvane::clitest {
namespace {

using tolvane::testing::RequireProgram;

// Each argument is its own element, so paths and subjects such as "/CN=Imported" are written
// without quoting. The helper asserts nothing: callers check ExitCode themselves, so a failure is
// reported at the line of the test that made the call.
RunResult openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return tolvane::testing::Run(argv);
}

// The exported public key (the export record's PEM) of one key of a file keyring folder.
std::string exportedPublicKey(const std::string& dir, const std::string& id) {
  // The folder is opened in the test process, not through the built program, so the check of a
  // generated key does not rest on the program's own output. ASSERT macros need a void function,
  // so each failure here is recorded with ADD_FAILURE and answered with "", which the caller turns
  // into a stop by asserting that the PEM is not empty.
  auto p = keyring::file::Provider::New(dir, "");
  if (!p) {
    ADD_FAILURE() << p.error().Message();
    return "";
  }
  keyring::CryptokiObjectRef ref;
  ref.ID = id;
  // The result is held until the provider is closed and only then checked, so the close happens on
  // the failing path as well as the good one.
  auto obj = (*p)->GetObject(base::Context::Background(), ref);
  (void)(*p)->Close();
  if (!obj) {
    ADD_FAILURE() << id << ": " << obj.error().Message();
    return "";
  }
  auto pk = keyring::objexport::PublicKey(*obj);
  if (!pk) ADD_FAILURE() << id << ": " << pk.error().Message();
  return pk ? pk->PEM : "";
}

// One home carries the whole session and the steps build on each other: the empty listing has to
// come before the add, the four generated keys feed the export checks, and the later listings
// count on exactly those four keys being there.
TEST(CliKeyringFile, FirstSessionAddGenerateListAndExport) {
  RequireProgram("openssl", "openssl");
  Home h;
  RunResult r = h.Run({"keyring"});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, "No keyrings configured. Run 'tolvane keyring add' to add one.\n");

  std::string dir = h.File("keys");
  // The name is given here as a bare argument at the end, where most other tests pass it with
  // --name.
  r = h.Run({"keyring", "add", "--type", "file", "--path", dir, "release"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  // A keyring without keys yet: every integration is unavailable.
  EXPECT_EQ(r.Stdout,
            "\n  ✓ Added keyring \"release\"\n"
            "\nSet up integrations to use this keyring:\n"
            "  (unavailable) Git commit & tag signing — this keyring has no signing key\n"
            "  (unavailable) Windows crypto provider — CryptoAPI CSP + CNG KSP (signtool, jarsigner) — needs a signing "
            "certificate for Authenticode\n"
            "  (unavailable) GPG smartcard daemon (gpg, rpm, yum) — this keyring has no signing key\n");

  base::Json env = h.RunJSON({"keyring"});
  ASSERT_TRUE(env["data"].is_array());
  ASSERT_EQ(env["data"].size(), 1u);
  EXPECT_EQ(env["data"][0]["name"], "release");
  EXPECT_EQ(env["data"][0]["type"], "file");
  EXPECT_EQ(env["data"][0]["path"], dir);
  EXPECT_EQ(env["data"][0]["inUse"], true) << "the first keyring becomes the one in use";

  // The algo text goes to generate and must come back unchanged as keyParam. The label also names
  // the PEM file written for openssl. An empty pkeyText is a switch: it sends the key to the
  // asn1parse branch instead of openssl pkey.
  struct Gen {
    std::string algo, label, pkeyText;
  };
  const std::vector<Gen> gens{{"RSA 2048", "rsa", "Public-Key: (2048 bit)"},
                              {"ECDSA P-256", "p256", "ASN1 OID: prime256v1"},
                              {"ed25519", "ed", "ED25519 Public-Key:"},
                              {"ML-DSA65", "mldsa", ""}};
  for (const Gen& g : gens) {
    // --encipherment and --derivation are dropped where the algorithm has no use for them.
    base::Json j = h.RunJSON({"generate", "-a", g.algo, "-l", g.label, "--encipherment", "--derivation"}, &r);
    ASSERT_EQ(r.ExitCode, 0) << g.algo << r.Stderr;
    EXPECT_EQ(j["data"]["label"], g.label);
    EXPECT_EQ(j["data"]["keyParam"], g.algo);
    EXPECT_EQ(j["data"]["type"], "keypair");
  }
  // IDs as a fresh listing gives them (a file keyring numbers its keys as it reads the folder).
  std::map<std::string, std::string> ids;
  base::Json listed = h.RunJSON({"keys"});
  // The map is keyed by label, which works because the four labels differ; with two equal labels
  // the later row would replace the earlier one.
  for (const auto& o : listed["data"]) ids[o["label"]] = o["id"];
  for (const Gen& g : gens) {
    // Indexing the map with a label the listing lacked gives an empty ID, not an exception, so a
    // missing key has to be caught by the checks on the export that follow.
    std::string pem = exportedPublicKey(dir, ids[g.label]);
    ASSERT_FALSE(pem.empty()) << g.algo;
    std::string pemFile = h.File(g.label + ".pub.pem");
    tolvane::testing::WriteText(pemFile, pem);
    // For "rsa" openssl must print "Public-Key: (2048 bit)", which proves the size as well as the
    // type. "mldsa" has no expected text and takes the other branch.
    if (!g.pkeyText.empty()) {
      RunResult o = openssl({"pkey", "-pubin", "-in", pemFile, "-text", "-noout"});
      EXPECT_EQ(o.ExitCode, 0) << g.algo << o.Stderr;
      EXPECT_TRUE(contains(o.Stdout, g.pkeyText)) << g.algo << o.Stdout;
    } else {
      // OpenSSL 3.0 has no ML-DSA: it parses the structure, our reader the key.
      std::string der = h.File("mldsa.der");
      // One call does two jobs: the printed structure shows the algorithm identifier, and -out
      // writes the decoded DER, without the PEM armour, which the reader below takes as input.
      RunResult o = openssl({"asn1parse", "-inform", "PEM", "-in", pemFile, "-out", der});
      EXPECT_EQ(o.ExitCode, 0) << o.Stderr;
      EXPECT_TRUE(contains(o.Stdout, "2.16.840.1.101.3.4.3.18")) << "the ML-DSA-65 OID:\n" << o.Stdout;
      auto bytes = base::ReadFile(der);
      ASSERT_TRUE(bytes);
      auto pub = keyring::xverify::PublicKeyFromSPKI(*bytes);
      ASSERT_THAT(pub, IsOk());
      EXPECT_EQ(pub->kind(), crypto::PublicKey::Kind::MLDSA);
      // The size follows from the parameter set: a 32-byte seed and 6 polynomials of 256
      // coefficients at 10 bits, 320 bytes each, so 32 + 6 * 320 = 1952.
      EXPECT_EQ(pub->Raw().size(), 1952u) << "an ML-DSA-65 public key";
    }
  }

  // The text listing and the plain detail.
  r = h.Run({"keys"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_TRUE(contains(r.Stdout, "  Keys in keyring release\n\n")) << r.Stdout;
  EXPECT_TRUE(contains(r.Stdout, "  · rsa  key+cert · RSA 2048 · CN=")) << r.Stdout;
  // The vectors are compared in order, so this also pins the sorting: the keys were made as rsa,
  // p256, ed, mldsa and are expected back by label.
  EXPECT_EQ(labels(h.RunJSON({"keys"})), (std::vector<std::string>{"ed", "mldsa", "p256", "rsa"}));

  r = h.Run({"keys", "show", "p256"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  // The IDs collected earlier still hold here because no key has been added or removed since that
  // listing.
  EXPECT_TRUE(contains(r.Stdout, "Object Details\n\nLabel:           p256\nID:              " + ids["p256"] + "\n"))
      << r.Stdout;
  EXPECT_TRUE(contains(r.Stdout, "Type:            Public Key, Private Key, Certificate\n")) << r.Stdout;
  EXPECT_TRUE(contains(r.Stdout, "tolvane sign --keyring release --key \"p256\" <file>")) << r.Stdout;
  // keys --key X is keys show X; by ID too.
  RunResult viaKey = h.Run({"keys", "--key", ids["p256"]});
  EXPECT_EQ(viaKey.ExitCode, 0) << viaKey.Stderr;
  // The whole output is compared with r, so r must still hold the run of keys show p256; a command
  // put in between must not reuse it.
  EXPECT_EQ(viaKey.Stdout, r.Stdout);
  // With --keyring and no subcommand, keyring lists the keys of that keyring. Adding --key narrows
  // it to one, and data is then a single object, where the listing below gives an array.
  base::Json one = h.RunJSON({"keyring", "--keyring", "release", "--key", "ed"});
  EXPECT_EQ(one["data"]["label"], "ed");
  // The key was generated with --encipherment on the command line, so false here shows that the
  // flag was dropped for ed25519 and not merely accepted.
  EXPECT_EQ(one["data"]["usage"]["encipherment"], false);
  base::Json all = h.RunJSON({"keyring", "--keyring", "release"});
  EXPECT_EQ(all["data"].size(), 4u);

  r = h.Run({"keys", "show", "nosuch"});
  // The two failures are told apart by exit code: 4 for a name that matches no key, 2 for a
  // command that lacks its argument.
  EXPECT_EQ(r.ExitCode, 4);
  EXPECT_TRUE(contains(r.Stderr, "object \"nosuch\" not found in keyring \"release\"")) << r.Stderr;
  r = h.Run({"keys", "show"});
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_TRUE(contains(r.Stderr, "name a key to show")) << r.Stderr;
}

// All imports go into one keyring, good and failing alike, and the label list near the end is the
// final account of which of them left a key behind. A new import step has to be added to that list
// if it succeeds.
TEST(CliKeyringFile, ImportsPKCS12ModernLegacyAndPEM) {
  RequireProgram("openssl", "openssl");
  Home h;
  // A PKCS#12 file is kept as it is, so it must use the keyring's password.
  ASSERT_EQ(h.Run({"keyring", "add", "--type", "file", "--path", h.File("keys"), "--name", "imp", "--password-stdin"},
                  "s3cret\n")
                .ExitCode,
            0);
  // One key and certificate feed both PKCS#12 files, so the two imports differ only in how the
  // container is protected. The -nodes option leaves the key unencrypted, which lets the exports
  // below read it without a password.
  std::string key = h.File("src.key"), cert = h.File("src.crt");
  ASSERT_EQ(openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-subj",
                     "/CN=Imported", "-days", "30"})
                .ExitCode,
            0);
  std::string modern = h.File("modern.p12"), legacy = h.File("legacy.p12");
  ASSERT_EQ(openssl({"pkcs12", "-export", "-inkey", key, "-in", cert, "-out", modern, "-passout", "pass:s3cret"})
                .ExitCode,
            0);
  // The -legacy option makes openssl use the older PKCS#12 algorithms, so the import has to cope
  // with both generations of the format.
  ASSERT_EQ(openssl({"pkcs12", "-export", "-legacy", "-inkey", key, "-in", cert, "-out", legacy, "-passout",
                     "pass:s3cret"})
                .ExitCode,
            0);
  std::string pem = h.File("plain.pem");
  // This bare P-384 key has no certificate and no password. It is also the source of the old-form
  // and the compressed-point files further down, so changing its curve changes those cases too.
  ASSERT_EQ(openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-out", pem}).ExitCode, 0);

  RunResult r;
  base::Json j = h.RunJSON({"keyring", "import", "-f", modern, "-l", "modern", "--password-stdin"}, &r, "s3cret\n");
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(j["data"]["label"], "modern");
  EXPECT_FALSE(contains(r.Stdout + r.Stderr, "s3cret"));

  r = h.Run({"keyring", "import", "-f", legacy, "-l", "legacy", "--password", "s3cret"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_TRUE(contains(r.Stdout, "  ✓ Imported key \"legacy\" into keyring \"imp\"\n")) << r.Stdout;
  EXPECT_TRUE(contains(r.Stdout, "Subject:         CN=Imported\n")) << r.Stdout;
  // A password on the command line is refused nothing, but warned about, and never echoed.
  EXPECT_TRUE(contains(r.Stderr, "--password puts the password on the command line")) << r.Stderr;
  EXPECT_TRUE(contains(r.Stderr, "use --password-stdin instead")) << r.Stderr;
  EXPECT_FALSE(contains(r.Stderr, "s3cret")) << r.Stderr;

  // No label and no password are given: the file is not encrypted, and plain.pem yields the label
  // "plain". The curve files and packed.pem below rely on the same naming rule.
  r = h.Run({"keyring", "import", "-f", pem});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_TRUE(contains(r.Stdout, "Imported key \"plain\"")) << "the label defaults to the file name:\n" << r.Stdout;

  // An encrypted key in the old PEM form is a layout the keyring does not read: UNSUPPORTED.
  std::string oldForm = h.File("old.pem");
  // The password sent with the import is the right one for this file, so exit code 9 can only come
  // from the layout and not from a failed decryption.
  ASSERT_EQ(openssl({"ec", "-in", pem, "-aes128", "-passout", "pass:s3cret", "-out", oldForm})
                .ExitCode,
            0);
  r = h.Run({"keyring", "import", "-f", oldForm, "-l", "old", "--password-stdin"}, "s3cret\n");
  EXPECT_EQ(r.ExitCode, 9) << r.Stderr;
  EXPECT_TRUE(contains(r.Stderr, "pem decode: encrypted EC PRIVATE KEY blocks are not supported")) << r.Stderr;

  // A password the file refuses is an authentication failure.
  r = h.Run({"keyring", "import", "-f", modern, "-l", "wrong", "--password-stdin"}, "bad\n");
  // A wrong password gives 3, where the unreadable layout above gave 9, so a script can tell
  // whether trying another password makes sense.
  EXPECT_EQ(r.ExitCode, 3) << r.Stderr;
  EXPECT_TRUE(contains(r.Stderr, "mac verify failure")) << r.Stderr;
  EXPECT_FALSE(contains(r.Stderr, "bad\n")) << r.Stderr;

  // PKCS#12 files of keys on the non-standard curves, with their certificates.
  for (const std::string curve : {"brainpoolP256r1", "secp256k1"}) {
    SCOPED_TRACE(curve);
    std::string k = h.File(curve + ".key"), c = h.File(curve + ".crt"), p12 = h.File(curve + ".p12");
    // The curve name is used four ways: as the openssl parameter, as the file names, as the
    // certificate subject checked below, and through the file name as the label. No -l is passed,
    // so brainpoolP256r1.p12 becomes "brainpoolP256r1".
    ASSERT_EQ(openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:" + curve, "-nodes", "-keyout",
                       k, "-out", c, "-subj", "/CN=" + curve, "-days", "30"})
                  .ExitCode,
              0);
    ASSERT_EQ(openssl({"pkcs12", "-export", "-inkey", k, "-in", c, "-out", p12, "-passout", "pass:s3cret"}).ExitCode, 0);
    r = h.Run({"keyring", "import", "-f", p12, "--password-stdin"}, "s3cret\n");
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_TRUE(contains(r.Stdout, "Subject:         CN=" + curve + "\n")) << r.Stdout;
  }

  // A key file with its point compressed: the fingerprint hashes the
  // uncompressed form, so a key has one fingerprint whatever its file.
  std::string packed = h.File("packed.pem");
  // This is the same key as plain.pem in another encoding. On P-384 a compressed point takes 1 +
  // 48 = 49 bytes and an uncompressed one 1 + 2 * 48 = 97, so hashing the file's own form would
  // give a different fingerprint.
  ASSERT_EQ(openssl({"ec", "-in", pem, "-conv_form", "compressed", "-out", packed}).ExitCode, 0);
  base::Json imported = h.RunJSON({"keyring", "import", "-f", packed}, &r);
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  // The expected value is computed apart from the program: SHA-256 over the DER public key with
  // its point uncompressed. The argument "sh" fills $0 and the path arrives as $1, so the path is
  // never spliced into the script text.
  RunResult spki = h.RunProgram({"/bin/sh", "-c", "openssl pkey -in \"$1\" -pubout -outform DER -ec_conv_form uncompressed | sha256sum", "sh", packed});
  ASSERT_EQ(spki.ExitCode, 0) << spki.Stderr;
  // The output of sha256sum is the digest followed by a file name column. A SHA-256 digest is 32
  // bytes, 64 hex digits, so the first 64 characters are the digest alone.
  EXPECT_EQ(imported["data"]["fingerprint"], spki.Stdout.substr(0, 64)) << imported.dump();

  base::Json keys = h.RunJSON({"keys"});
  std::vector<std::string> got = labels(keys);
  std::sort(got.begin(), got.end());
  // Six labels are expected, and "old" and "wrong" are not among them, so the refused imports left
  // nothing behind. One key under several labels is kept each time: "legacy" and "modern" share a
  // key, and so do "packed" and "plain".
  EXPECT_EQ(got, (std::vector<std::string>{"brainpoolP256r1", "legacy", "modern", "packed", "plain", "secp256k1"}));

  r = h.Run({"keyring", "import"});
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_TRUE(contains(r.Stderr, "missing required flag(s): File")) << r.Stderr;
}

// The four keys are used up in order: "a" by label, "b" by ID, "c" by fingerprint, and "keep"
// stays for the ambiguous case. Each step relies on the ones before it having removed exactly one
// key.
TEST(CliKeyringFile, RemovesByLabelIDAndFingerprintAndRefusesAmbiguousLabels) {
  RequireProgram("openssl", "openssl");
  Home h;
  std::string dir = h.File("keys");
  ASSERT_EQ(h.Run({"keyring", "add", "--type", "file", "--path", dir, "--name", "rm"}).ExitCode, 0);
  for (const char* label : {"a", "b", "c", "keep"}) {
    ASSERT_EQ(h.Run({"generate", "-a", "ECDSA P-256", "-l", label}).ExitCode, 0);
  }
  // The whole record of each key is kept under its label, because the steps below need the ID of
  // one key and the fingerprint of another.
  std::map<std::string, base::Json> made;
  base::Json listed = h.RunJSON({"keys"});
  for (const auto& o : listed["data"]) made[o["label"]] = o;

  // Not confirmed: nothing changes.
  RunResult r = h.Run({"remove", "--key", "a"});
  EXPECT_EQ(r.ExitCode, 8) << r.Stderr;
  EXPECT_TRUE(contains(r.Stderr, "this removes state and cannot be undone; pass --yes to confirm")) << r.Stderr;
  base::Json j = h.RunJSON({"remove", "--key", "a"}, &r);
  EXPECT_EQ(r.ExitCode, 8);
  // Exit code 8 goes with the code NOTHING_DONE: the command was understood but changed nothing.
  // The listing after it confirms that all four keys are still there.
  EXPECT_EQ(j["error"]["code"], "NOTHING_DONE");
  EXPECT_EQ(labels(h.RunJSON({"keys"})).size(), 4u);

  r = h.Run({"remove", "--key", "a", "--yes"});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, "\n  ✓ Removed key \"a\" from keyring \"rm\"\n");
  // The file keyring numbers its keys as it reads the folder: IDs from a fresh listing.
  made.clear();
  listed = h.RunJSON({"keys"});
  for (const auto& o : listed["data"]) made[o["label"]] = o;
  j = h.RunJSON({"remove", "--keyring", "rm", "--key", made["b"]["id"], "--yes"}, &r);
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(j["data"]["keyring"], "rm");
  EXPECT_EQ(j["data"]["removed"], made["b"]["id"]);
  // No new listing is needed after "b" is gone. An ID may shift when the folder is read again, but
  // the fingerprint is a hash of the public key and stays the same.
  r = h.Run({"remove", "--key", made["c"]["fingerprint"], "--yes"});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(labels(h.RunJSON({"keys"})), (std::vector<std::string>{"keep"}));

  r = h.Run({"remove", "--key", "gone", "--yes"});
  // The removal was confirmed with --yes, so 4 stands for the missing key and cannot be mistaken
  // for the unconfirmed case.
  EXPECT_EQ(r.ExitCode, 4) << r.Stderr;

  // Two files with one label: the label names no single key.
  std::string keyFile;
  // This finds out under which extension generate stored the key. It also proves that the file is
  // named after the label, which is what makes a second file called keep.pem share that label.
  for (std::string f : {"keep.p12", "keep.pem", "keep.key"}) {
    if (base::PathExists(dir + "/" + f)) keyFile = dir + "/" + f;
  }
  ASSERT_FALSE(keyFile.empty());
  ASSERT_EQ(openssl({"genpkey", "-algorithm", "ED25519", "-out", dir + "/keep.pem"}).ExitCode, 0);
  base::Json keys = h.RunJSON({"keys"});
  // Two rows show that the openssl key landed beside the generated one. Had it overwritten the
  // same file, there would be one row and no ambiguity to test.
  ASSERT_EQ(keys["data"].size(), 2u);
  r = h.Run({"remove", "--key", "keep", "--yes"});
  EXPECT_EQ(r.ExitCode, 2) << r.Stderr;
  EXPECT_TRUE(contains(r.Stderr, "2 keys in keyring \"rm\" have the label \"keep\"; name one by ID: ")) << r.Stderr;
  EXPECT_TRUE(contains(r.Stderr, keys["data"][0]["id"].get<std::string>())) << r.Stderr;
  EXPECT_EQ(h.RunJSON({"keys"})["data"].size(), 2u) << "nothing was removed";
  // The second row is removed on purpose. Picking the first match by label would take the other
  // key, and since IDs are numbered as the folder is read, the key listed first can be expected to
  // keep its number for the comparison below.
  r = h.Run({"remove", "--key", keys["data"][1]["id"], "--yes"});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  base::Json left = h.RunJSON({"keys"});
  ASSERT_EQ(left["data"].size(), 1u);
  EXPECT_EQ(left["data"][0]["id"], keys["data"][0]["id"]) << "the key of that ID went, not the first with the label";
}

TEST(CliKeyringFile, RemovingAKeyDropsTheGitSigningThatUsedIt) {
  RequireProgram("git", "git");
  Home h;
  ASSERT_EQ(h.Run({"keyring", "add", "--type", "file", "--path", h.File("keys"), "--name", "g"}).ExitCode, 0);
  ASSERT_EQ(h.Run({"generate", "-a", "ECDSA P-256", "-l", "signer"}).ExitCode, 0);
  ASSERT_EQ(h.Run({"generate", "-a", "ECDSA P-256", "-l", "other"}).ExitCode, 0);
  std::string repo = h.File("repo");
  ASSERT_EQ(h.RunProgram({"git", "init", "-q", repo}).ExitCode, 0);
  // Records written as the git integration writes them, in this home.
  tolvane::testing::ScopedEnv env("TOLVANE_HOME", h.ConfigHome());
  // SaveInstance and ListInstances run inside the test process, while the removal runs in the
  // program. The environment variable set above must stay in force for both calls, so that they
  // reach the same records as the program does.
  drivers::git::Instance used;
  used.Repo = repo;
  used.Keyring = "g";
  used.Key = "signer";
  used.Format = "x509";
  ASSERT_TRUE(drivers::git::SaveInstance(used));
  // The setting is written by hand so that there is something to unset; without it the last check
  // of this test would pass even if the removal left the repository alone.
  ASSERT_EQ(h.RunProgram({"git", "-C", repo, "config", "gpg.format", "x509"}).ExitCode, 0);

  // This is the control: another key of the same keyring goes first and the signing record must
  // survive. It has to run before "signer" is removed, since after that there is no record left to
  // spare.
  RunResult r = h.Run({"remove", "--key", "other", "--yes"});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_FALSE(contains(r.Stdout, "Removed git signing")) << r.Stdout;
  r = h.Run({"remove", "--key", "signer", "--yes"});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_TRUE(contains(r.Stdout, "  ✓ Removed git signing for " + repo + " (used deleted key)\n")) << r.Stdout;
  auto left = drivers::git::ListInstances();
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  // Asked for a single name, git config exits non-zero when that name is not set, so a failing
  // exit here is the wanted result.
  EXPECT_NE(h.RunProgram({"git", "-C", repo, "config", "gpg.format"}).ExitCode, 0) << "its signing settings unset";
}

// A record names its key by whichever text was typed at setup; removing the
// key by another of its names drops it all the same.
TEST(CliKeyringFile, RemovingAKeyByAnyNameDropsTheGitSigningThatNamedIt) {
  RequireProgram("git", "git");
  struct Case {
    std::string recorded, removedBy;  // "label", "id" or "fingerprint"
  };
  // Each pair uses two different names for one key, so a removal that only compared the typed text
  // with the recorded text would miss the record in all four cases.
  for (const Case& c : std::initializer_list<Case>{
           {"label", "id"}, {"id", "label"}, {"fingerprint", "id"}, {"label", "fingerprint"}}) {
    SCOPED_TRACE(c.recorded + " recorded, removed by " + c.removedBy);
    Home h;
    ASSERT_EQ(h.Run({"keyring", "add", "--type", "file", "--path", h.File("keys"), "--name", "g"}).ExitCode, 0);
    base::Json made = h.RunJSON({"generate", "-a", "ECDSA P-256", "-l", "signer"});
    ASSERT_TRUE(made["data"].is_object()) << made.dump();
    // "label" gives the fixed text "signer"; the other two words are field names looked up in
    // generate's answer. No fresh listing is taken, as the home holds one key and nothing is added
    // or removed before its ID is used.
    auto text = [&](const std::string& which) -> std::string {
      return which == "label" ? "signer" : made["data"][which].get<std::string>();
    };
    std::string repo = h.File("repo");
    ASSERT_EQ(h.RunProgram({"git", "init", "-q", repo}).ExitCode, 0);
    // Home and environment are made anew in each pass, so no record leaks into the next pair. The
    // override is declared after the home and is therefore undone before the home itself is
    // destroyed.
    tolvane::testing::ScopedEnv env("TOLVANE_HOME", h.ConfigHome());
    drivers::git::Instance used;
    used.Repo = repo;
    used.Keyring = "g";
    used.Key = text(c.recorded);
    used.Format = "x509";
    ASSERT_TRUE(drivers::git::SaveInstance(used));

    RunResult r = h.Run({"remove", "--key", text(c.removedBy), "--yes"});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_TRUE(contains(r.Stdout, "Removed git signing for " + repo + " (used deleted key)")) << r.Stdout;
    auto left = drivers::git::ListInstances();
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());
  }
}

TEST(CliKeyringFile, KeyringInUseMessagesAndTheEnvironmentOverride) {
  Home h;
  // Adding "b" before "a" separates the order of adding from the alphabetical order; with "a"
  // first, the check below could not tell which of them decides.
  for (const char* n : {"b", "a"}) {
    ASSERT_EQ(h.Run({"keyring", "add", "--type", "file", "--path", h.File(n), "--name", n}).ExitCode, 0);
  }
  RunResult r = h.Run({"keyring", "use"});
  EXPECT_EQ(r.Stdout, "  b\n") << "the first keyring added is in use";
  r = h.Run({"keyring"});
  EXPECT_TRUE(contains(r.Stdout, "  → b  file · ")) << r.Stdout;
  EXPECT_TRUE(contains(r.Stdout, "  → b is in use. Change it with `tolvane keyring use <name>`.\n\n")) << r.Stdout;

  r = h.Run({"keyring", "use", "a"});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, "\n  ✓ a is now used when no --keyring is given.\n");
  r = h.Run({"keyring", "use", "a"});
  // Choosing the keyring already in use counts as nothing done: exit code 8, standard output
  // empty, and the message on standard error.
  EXPECT_EQ(r.ExitCode, 8);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_TRUE(contains(r.Stderr, "a is already in use")) << r.Stderr;
  r = h.Run({"keyring", "use", "a"}, "", {{"TOLVANE_KEYRING", "b"}});
  EXPECT_TRUE(contains(r.Stderr, "  ⚠ TOLVANE_KEYRING is set to b, so commands use that until it is unset.\n"))
      << r.Stderr;
  r = h.Run({"keyring", "use", "a"}, "", {{"TOLVANE_KEYRING", "A"}});
  EXPECT_FALSE(contains(r.Stderr, "TOLVANE_KEYRING is set")) << "the same keyring in other letter case";
  // Without a name the command reports the keyring that would take effect, so the variable wins
  // over the saved choice "a". The JSON query further down, run without the variable, shows that
  // the saved choice was neither changed by this nor by the unknown name.
  r = h.Run({"keyring", "use"}, "", {{"TOLVANE_KEYRING", "b"}});
  EXPECT_EQ(r.Stdout, "  b\n");
  r = h.Run({"keyring", "use", "nosuch"});
  EXPECT_EQ(r.ExitCode, 4);
  EXPECT_TRUE(contains(r.Stderr, "no keyring named \"nosuch\"")) << r.Stderr;
  EXPECT_EQ(h.RunJSON({"keyring", "use"})["data"]["keyring"], "a");

  r = h.Run({"keyring", "use", "--none"});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, "\n  ✓ No keyring is in use; commands need --keyring.\n");
  // The variable names "b", yet the answer is still that nothing was in use: --none deals with the
  // saved choice, and the environment does not count as one.
  r = h.Run({"keyring", "use", "--none"}, "", {{"TOLVANE_KEYRING", "b"}});
  EXPECT_EQ(r.ExitCode, 8);
  EXPECT_TRUE(contains(r.Stderr, "no keyring was in use")) << r.Stderr;
  RunResult jr;
  base::Json j = h.RunJSON({"keyring", "use"}, &jr);
  EXPECT_EQ(jr.ExitCode, 8);
  EXPECT_EQ(j["error"]["message"], "no keyring is in use");
  EXPECT_FALSE(contains(jr.Stderr, "Usage:")) << "no usage text under --json";
  r = h.Run({"keys"});
  EXPECT_EQ(r.ExitCode, 2);
  // The message offers the configured names in alphabetical order, "a, b", although "b" was added
  // first.
  EXPECT_TRUE(contains(r.Stderr, "no keyring is in use; name one with --keyring, or choose one of: a, b")) << r.Stderr;
  r = h.Run({"keyring"});
  EXPECT_TRUE(contains(r.Stdout, "No keyring is in use; commands need --keyring.")) << r.Stdout;
}

// "one" is added first and so is the keyring in use, which is what gives its removal a choice to
// pass on. The unconfirmed attempts come first, in text and in JSON, and must leave its file in
// place.
TEST(CliKeyringFile, KeyringRmConfirmsThenPassesTheChoiceOn) {
  Home h;
  for (const char* n : {"one", "two"}) {
    ASSERT_EQ(h.Run({"keyring", "add", "--type", "file", "--path", h.File(n), "--name", n}).ExitCode, 0);
  }
  RunResult r = h.Run({"keyring", "rm", "one"});
  EXPECT_EQ(r.ExitCode, 8) << r.Stderr;
  EXPECT_TRUE(base::PathExists(h.KeyringFile("one")));
  RunResult jr;
  base::Json j = h.RunJSON({"keyring", "rm", "one"}, &jr);
  EXPECT_EQ(j["error"]["code"], "NOTHING_DONE");
  EXPECT_TRUE(base::PathExists(h.KeyringFile("one")));

  // A --keyring flag and a bare name are given together: the keyring named by the flag is the one
  // removed. The keyring left over then takes its place as the one in use.
  r = h.Run({"keyring", "rm", "--keyring", "one", "two", "--yes"});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, "\n  ✓ Removed keyring \"one\"\n\n  ✓ two is now in use.\n");
  EXPECT_FALSE(base::PathExists(h.KeyringFile("one")));
  j = h.RunJSON({"keyring", "rm", "two", "--yes"}, &jr);
  EXPECT_EQ(jr.ExitCode, 0) << jr.Stderr;
  // A successful removal under --json has no data member at all, so a reader of the output must go
  // by the exit code and not expect an object there.
  EXPECT_FALSE(j.contains("data"));
  r = h.Run({"keyring", "rm", "two", "--yes"});
  EXPECT_EQ(r.ExitCode, 4);
  EXPECT_TRUE(contains(r.Stderr, "keyring \"two\" not found")) << r.Stderr;
  r = h.Run({"keyring", "rm", "--yes"});
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_TRUE(contains(r.Stderr, "missing required flag(s): Keyring")) << r.Stderr;
}

TEST(CliKeyringFile, AddChecksBeforeSavingAndNeverReplacesSilently) {
  Home h;
  // The args are appended to "keyring add", exit is the exact code wanted, and err is a part of
  // the message. A type the program does not know gives 2, while keychain, which it knows but
  // cannot offer here, gives 9.
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string err;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{"--type", "bogus", "--name", "x"}, 2, "unknown keyring type \"bogus\"; one of: file, zolhsm, pkcs11"},
           {{"--type", "file", "--name", "x"}, 2, "--path is required for a file keyring"},
           {{"--type", "pkcs11", "--name", "x"}, 2, "--library is required for a pkcs11 keyring"},
           {{"--type", "zolhsm", "--name", "x", "--token", "t"}, 2, "--host is required for a zolhsm keyring"},
           {{"--type", "keychain", "--name", "x"}, 9, "keychain keyrings are not available on this platform"},
           {{"--name", "x"}, 2, "--type is required in non-interactive mode"},
       }) {
    std::vector<std::string> args{"keyring", "add"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = h.Run(args);
    EXPECT_EQ(r.ExitCode, c.exit) << ::testing::PrintToString(c.args) << r.Stderr;
    EXPECT_TRUE(contains(r.Stderr, c.err)) << r.Stderr;
    // Every row uses the name "x", so this one path covers them all, and a row that saved a
    // keyring by mistake fails in its own pass.
    EXPECT_FALSE(base::PathExists(h.KeyringFile("x"))) << "nothing saved";
  }

  // The default names.
  RunResult r = h.Run({"keyring", "add", "--type", "file", "--path", "~/my.keys"});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(h.RunJSON({"keyring"})["data"][0]["path"], h.path() + "/my.keys") << "~ expanded";
  // With no --name the keyring is called after the last part of the path without its extension, so
  // ~/my.keys becomes "my". The replacement steps below depend on that name.
  EXPECT_TRUE(base::PathExists(h.KeyringFile("my")));

  // An existing name outside an interactive run needs --yes.
  r = h.Run({"keyring", "add", "--type", "file", "--path", h.File("other"), "--name", "my", "--password", "pw1"});
  EXPECT_EQ(r.ExitCode, 8) << r.Stderr;
  EXPECT_TRUE(contains(r.Stderr, "keyring \"my\" already exists; pass --yes to replace it")) << r.Stderr;
  EXPECT_TRUE(contains(r.Stderr, "tolvane keyring add ... --yes")) << r.Stderr;
  EXPECT_TRUE(contains(r.Stderr, "--password puts the password on the command line")) << r.Stderr;
  EXPECT_TRUE(contains(r.Stderr, "--password-stdin or TOLVANE_PASSWORD")) << r.Stderr;
  EXPECT_FALSE(contains(r.Stderr, "pw1"));
  // The refused command carried a different path, so finding the old one proves that the existing
  // entry was not touched.
  EXPECT_EQ(h.RunJSON({"keyring"})["data"][0]["path"], h.path() + "/my.keys") << "unchanged";

  RunResult jr;
  base::Json j = h.RunJSON({"keyring", "add", "--type", "file", "--path", h.File("other"), "--name", "my", "--yes",
                            "--password-stdin"},
                           &jr, "pw2\n");
  EXPECT_EQ(jr.ExitCode, 0) << jr.Stderr;
  // The whole object is compared, so a field added to this output breaks the test until it is
  // listed here. The path is pasted into the JSON text as it stands, which works only while it has
  // no quotes or backslashes.
  EXPECT_EQ(j["data"], base::Json::parse(R"({"added":"my","host":"","path":")" + h.File("other") +
                                         R"(","populated":false,"type":"file"})"));
  // Listings name the secret, never show it.
  base::Json list = h.RunJSON({"keyring"}, &jr);
  EXPECT_EQ(list["data"][0]["secretsSet"], base::Json::parse(R"(["password"])"));
  EXPECT_FALSE(contains(jr.Stdout + jr.Stderr, "pw2"));
  RunResult text = h.Run({"keyring"});
  EXPECT_FALSE(contains(text.Stdout + text.Stderr, "pw2"));
  std::string trace = tolvane::testing::ReadText(h.ConfigHome() + "/trace.jsonl");
  EXPECT_FALSE(contains(trace, "pw2")) << "the trace never holds the secret";

  // A module that is not there is refused at add, nothing saved.
  j = h.RunJSON({"keyring", "add", "--type", "pkcs11", "--library", "/x/libsofthsm2.so", "--name", "gone"}, &jr);
  EXPECT_EQ(jr.ExitCode, 4) << jr.Stderr;
  EXPECT_FALSE(base::PathExists(h.KeyringFile("gone")));
  // A name with characters a file name cannot carry is saved in its safe form.
  tolvane::testing::SoftHSM hsm;
  ASSERT_TRUE(hsm.InitToken("t", "1234"));
  j = h.RunJSON({"keyring", "add", "--type", "pkcs11", "--library", hsm.Module(), "--populate", "--name",
                 "my team/ci", "--password-stdin"},
                &jr, "1234\n");
  EXPECT_EQ(jr.ExitCode, 0) << jr.Stderr;
  // The space and the slash each become a hyphen, and the answer reports the saved name, not the
  // typed one. That matters to callers, who need the returned name for later commands.
  EXPECT_EQ(j["data"]["added"], "my-team-ci");
  // --populate was passed, yet the answer says false: the token keyring was added without test
  // keys.
  EXPECT_EQ(j["data"]["populated"], false);
  j = h.RunJSON({"keyring", "add", "--type", "pkcs11", "--library", hsm.Module(), "--password-stdin"}, &jr, "1234\n");
  EXPECT_EQ(j["data"]["added"], "softhsm2");
}

TEST(CliKeyringFile, PopulateFillsANewFileKeyring) {
  Home h;
  RunResult r = h.Run({"keyring", "add", "--type", "file", "--path", h.File("t"), "--name", "t", "--populate"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_TRUE(contains(r.Stdout, "✓ Generated test keys for all supported key types")) << r.Stdout;
  // A lower bound is used, not an exact count, so a newly supported key type does not break the
  // test.
  EXPECT_GT(h.RunJSON({"keys"})["data"].size(), 10u);
}

// The token and its two key pairs are made before the keyring is added, so the program only has to
// read them. The listing is then compared with that of an independent tool on the same token.
TEST(CliKeyringFile, Pkcs11KeyringListsWhatPkcs11ToolLists) {
  tolvane::testing::SoftHSM hsm;
  auto slot = hsm.InitToken("cli", "1234");
  ASSERT_TRUE(slot);
  ASSERT_TRUE(hsm.GenerateKeyPair("cli", "1234", "rsa:2048", "01", "signer-rsa"));
  ASSERT_TRUE(hsm.GenerateKeyPair("cli", "1234", "EC:prime256v1", "02", "signer-ec"));
  Home h;
  RunResult r = h.Run({"keyring", "add", "--type", "pkcs11", "--library", hsm.Module(), "--token-label", "cli",
                       "--name", "token", "--password-stdin"},
                      "1234\n");
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_FALSE(contains(r.Stderr, "command line")) << "no warning for a PIN from standard input";

  base::Json env = h.RunJSON({"keys"});
  // Sets are used because the tool prints a line for each object: the public and the private half
  // of a pair carry the same label, so "signer-rsa" may show up more than once there but stands
  // for one key in our listing.
  std::set<std::string> ours;
  for (const std::string& l : labels(env)) ours.insert(l);
  RunResult tool = hsm.Tool("cli", "1234", {"--list-objects"});
  ASSERT_EQ(tool.ExitCode, 0) << tool.Stderr;
  std::set<std::string> theirs;
  for (const std::string& line : base::Split(tool.Stdout, "\n")) {
    auto at = line.find("label:");
    if (at == std::string::npos) continue;
    // The 6 is the length of "label:", so a line such as "  label:      signer-ec" is cut after
    // the colon and trimmed to "signer-ec". Lines without that word are skipped.
    theirs.insert(std::string(base::TrimSpace(line.substr(at + 6))));
  }
  // Two empty sets would compare equal, so this makes sure the tool's output was really parsed
  // before the comparison counts for anything.
  EXPECT_FALSE(theirs.empty()) << tool.Stdout;
  EXPECT_EQ(ours, theirs) << tool.Stdout;

  r = h.Run({"remove", "--key", "signer-ec", "--yes"});
  EXPECT_EQ(r.ExitCode, 9) << "a token's keys are not deleted through the keyring\n" << r.Stderr;
  r = h.Run({"generate", "-a", "ECDSA P-256", "-l", "x"});
  // Only a failure is required here, without a fixed exit code: generating through this token
  // keyring must not succeed.
  EXPECT_NE(r.ExitCode, 0);
}

}  // namespace
}  // namespace tolvane::clitest
