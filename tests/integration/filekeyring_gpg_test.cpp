// The file keyring's OpenPGP public keys and signatures made through the
// provider, judged by real GnuPG.
#include <gtest/gtest.h>

#include "base/file.h"
#include "keyring/file/file.h"
#include "signing/openpgp/openpgp.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::IsOk;

namespace tolvane::keyring::file {
namespace {

// Trace events go to a throw-away configuration home, not the user's.
const tolvane::testing::ScopedHome kHome;

using tolvane::testing::RequireProgram;
using tolvane::testing::Run;
using tolvane::testing::RunResult;
using tolvane::testing::TempDir;

// Takes each key type through the whole path from keyring to GnuPG: generate a signing key, export
// its OpenPGP public key, import that into a GnuPG home in a temporary folder, sign through the
// provider and let gpg verify. The import must come before the verification, as gpg knows no other
// source for the key. All rounds share that home and overwrite the same key, data and signature
// files.
TEST(FileKeyringWithGnuPG, ExportedKeyImportsAndSignaturesVerify) {
  if (RequireProgram("gpg", "gnupg").empty()) return;
  TempDir dir;
  auto p = Provider::New(dir.File("keys"), "");
  ASSERT_TRUE(p);
  ASSERT_TRUE(base::MkdirAll(dir.File("gnupg"), 0700));
  // Status lines go to descriptor 1, so the "[GNUPG:]" records arrive in Stdout and can be checked
  // without depending on gpg's translated messages. No agent is started, since importing and
  // verifying need no secret key.
  auto gpg = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"gpg", "--batch", "--no-autostart", "--homedir", dir.File("gnupg"),
                                     "--status-fd", "1"};
    argv.insert(argv.end(), args.begin(), args.end());
    return tolvane::testing::Run(argv);
  };
  for (std::string kp : {"RSA 3072", "ECDSA P-256", "ECDSA P-521", "ed25519"}) {
    SCOPED_TRACE(kp);
    GenerateKeyOpts o;
    o.Label = "Signer " + kp;
    o.KeyParam = kp;
    o.Usage.Signing = true;
    auto obj = (*p)->GenerateKey(base::Context::Background(), o);
    ASSERT_THAT(obj, IsOk());
    CryptokiObjectRef ref;
    ref.ID = obj->ID;
    auto key = (*p)->GPGPublicKey(base::Context::Background(), ref);
    ASSERT_THAT(key, IsOk());
    ASSERT_TRUE(base::WriteFile(dir.File("key.gpg"), *key));
    RunResult imp = gpg({"--import", dir.File("key.gpg")});
    ASSERT_EQ(imp.ExitCode, 0) << imp.Stdout << imp.Stderr;
    EXPECT_NE(imp.Stdout.find("[GNUPG:] IMPORT_OK"), std::string::npos) << imp.Stdout;

    std::string data = "signed by " + kp + "\n";
    ASSERT_TRUE(base::WriteFile(dir.File("data"), data));
    // The signer finds its key by ID alone; the signing options follow from the key's own
    // parameters, so each type gets a fitting mechanism and hash.
    ProviderSigner signer(base::Context::Background(), **p, CryptokiObjectRef{obj->ID, "", ""},
                          DefaultSignOpts(obj->KeyParam));
    base::Bytes sig;
    auto st = signing::openpgp::CreateDetachedSignature(
        [&](base::ByteSpan b) -> base::Status {
          // The bytes are copied out of the span, and a further call would replace them, not
          // append.
          sig.assign(b.begin(), b.end());
          return {};
        },
        base::AsBytes(data), signer, 0);
    ASSERT_THAT(st, IsOk());
    ASSERT_TRUE(base::WriteFile(dir.File("data.asc"), signing::openpgp::ArmorSignature(sig)));
    RunResult v = gpg({"--verify", dir.File("data.asc"), dir.File("data")});
    EXPECT_EQ(v.ExitCode, 0) << v.Stdout << v.Stderr;
    EXPECT_NE(v.Stdout.find("[GNUPG:] GOODSIG "), std::string::npos) << v.Stdout;
    EXPECT_NE(v.Stdout.find("[GNUPG:] VALIDSIG "), std::string::npos) << v.Stdout;
  }
}

}  // namespace
}  // namespace tolvane::keyring::file
