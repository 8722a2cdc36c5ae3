// OpenPGP keys and detached signatures judged by real GnuPG.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/file.h"
#include "crypto/memsigner.h"
#include "signing/openpgp/openpgp.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/testkeys.h"

using tolvane::testing::IsOk;

namespace tolvane::signing::openpgp {
namespace {

using tolvane::testing::GenerateSigner;
using tolvane::testing::RequireProgram;
using tolvane::testing::Run;
using tolvane::testing::RunResult;
using tolvane::testing::TempDir;

// Each call is a separate gpg process, and the `gnupg` directory under `home` carries the imported
// key from one to the next. That directory must exist before the first call. Importing a public
// key and verifying need no secret key, so they work without the agent.
RunResult gpg(const TempDir& home, std::vector<std::string> args) {
  std::vector<std::string> argv = {"gpg", "--batch", "--no-autostart", "--homedir", home.File("gnupg")};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv);
}

// GOODSIG names the key by its long ID in uppercase hex, most significant byte first. For
// 0x0123456789ABCDEF, i = 0 shifts by 56 and gives 01, and i = 7 shifts by 0 and gives EF. Leading
// zeros stay, since eight bytes are always written.
std::string hexUpper(uint64_t id) {
  base::Bytes b(8);
  for (int i = 0; i < 8; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(id >> (56 - 8 * i));
  return base::HexEncodeUpper(b);
}

TEST(OpenPGPWithGnuPG, KeyImportsAndSignaturesVerify) {
  if (RequireProgram("gpg", "gnupg").empty()) return;
  for (const std::string kind : {"RSA", "EC:P-256", "ED25519"}) {
    SCOPED_TRACE(kind);
    TempDir dir;
    // A new home for each kind, so a signature can only be matched with the key imported in the
    // same pass.
    ASSERT_TRUE(base::MkdirAll(dir.File("gnupg"), 0700));
    auto signer = GenerateSigner(kind);
    ASSERT_TRUE(signer);

    uint8_t flags = 0x03;
    auto tpk = BuildTransferablePublicKey(*signer, "Test Key <test@example.invalid>", KeyEpoch,
                                          base::ByteSpan(&flags, 1));
    ASSERT_THAT(tpk, IsOk());
    ASSERT_TRUE(base::WriteFile(dir.File("key.gpg"), tpk->Data));
    // `--status-fd 1` sends the machine-readable `[GNUPG:]` lines to stdout, where the checks look
    // for them.
    RunResult imp = gpg(dir, {"--status-fd", "1", "--import", dir.File("key.gpg")});
    ASSERT_EQ(imp.ExitCode, 0) << imp.Stdout << imp.Stderr;
    EXPECT_NE(imp.Stdout.find("[GNUPG:] IMPORT_OK"), std::string::npos) << imp.Stdout;
    EXPECT_EQ(imp.Stdout.find("IMPORT_PROBLEM"), std::string::npos) << imp.Stdout;

    std::string data = "The data that was signed.\n";
    ASSERT_TRUE(base::WriteFile(dir.File("data.txt"), data));
    base::Bytes sig;
    // The signature comes back through the callback. `assign` replaces the buffer, so `sig` holds
    // what the last call delivered.
    auto st = CreateDetachedSignature(
        [&](base::ByteSpan b) -> base::Status {
          sig.assign(b.begin(), b.end());
          return {};
        },
        base::AsBytes(data), *signer, 0);
    ASSERT_THAT(st, IsOk());
    ASSERT_TRUE(base::WriteFile(dir.File("data.sig"), sig));
    ASSERT_TRUE(base::WriteFile(dir.File("data.asc"), ArmorSignature(sig)));

    for (const std::string sigFile : {"data.sig", "data.asc"}) {
      RunResult v = gpg(dir, {"--status-fd", "1", "--verify", dir.File(sigFile), dir.File("data.txt")});
      EXPECT_EQ(v.ExitCode, 0) << sigFile << "\n" << v.Stdout << v.Stderr;
      // Matching the ID as well shows that `KeyID` from the built key is the one GnuPG computes
      // for itself.
      EXPECT_NE(v.Stdout.find("[GNUPG:] GOODSIG " + hexUpper(tpk->KeyID)), std::string::npos) << v.Stdout;
      EXPECT_NE(v.Stdout.find("[GNUPG:] VALIDSIG "), std::string::npos) << v.Stdout;
    }

    // Empty data: the signature covers the trailer alone.
    base::Bytes emptySig;
    ASSERT_TRUE(CreateDetachedSignature(
        [&](base::ByteSpan b) -> base::Status {
          emptySig.assign(b.begin(), b.end());
          return {};
        },
        {}, *signer, 0));
    ASSERT_TRUE(base::WriteFile(dir.File("empty"), ""));
    ASSERT_TRUE(base::WriteFile(dir.File("empty.sig"), emptySig));
    RunResult ev = gpg(dir, {"--status-fd", "1", "--verify", dir.File("empty.sig"), dir.File("empty")});
    EXPECT_NE(ev.Stdout.find("[GNUPG:] GOODSIG "), std::string::npos) << ev.Stdout << ev.Stderr;

    // A changed file must not verify.
    ASSERT_TRUE(base::WriteFile(dir.File("data.txt"), data + "x"));
    // `data.sig` still covers the text without the `x`. BADSIG tells a wrong digest from other
    // failures, such as a missing key, which also exit nonzero.
    RunResult bad = gpg(dir, {"--status-fd", "1", "--verify", dir.File("data.sig"), dir.File("data.txt")});
    EXPECT_NE(bad.ExitCode, 0);
    EXPECT_NE(bad.Stdout.find("[GNUPG:] BADSIG"), std::string::npos) << bad.Stdout;
  }
}

}  // namespace
}  // namespace tolvane::signing::openpgp
