// A PKCS#11 keyring whose token goes away and comes back, as a long-lived
// keyring (the daemon's) meets it: while the token is gone its calls say so
// (a missing thing, never an empty token), and once it is back the same
// keyring serves it again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/context.h"
#include "base/file.h"
#include "keyring/pkcs11/pkcs11.h"
#include "support/softhsm.h"
#include "support/status_matchers.h"

namespace tolvane::keyring::pkcs11 {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tolvane::testing::IsOk;

TEST(PKCS11Reopen, ATokenMovedAwayAndBackIsServedAgain) {
  tolvane::testing::SoftHSM hsm;
  ASSERT_TRUE(hsm.InitToken("moving", "1234"));
  ASSERT_TRUE(hsm.GenerateKeyPair("moving", "1234", "EC:prime256v1", "01", "ec"));
  Config c;
  c.LibraryPath = hsm.Module();
  c.TokenLabel = "moving";
  c.PIN = "1234";
  auto p = New(c);
  ASSERT_THAT(p, IsOk());
  auto ctx = base::Context::Background();
  ASSERT_EQ((*p)->ListObjects(ctx)->size(), 1u);
  CryptokiObjectRef ref;
  ref.ID = "01";
  const SignOpts opts = DefaultSignOpts("ECDSA P-256");
  const base::Bytes digest(32, 1);

  // The token's folder is its whole state for SoftHSM2.
  fs::path dir;
  for (const auto& e : fs::directory_iterator(fs::path(hsm.Dir()) / "tokens")) dir = e.path();
  ASSERT_FALSE(dir.empty());
  const fs::path away = fs::path(hsm.Dir()) / "away";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    fs::rename(dir, away);
    // A sign with the key already looked up, then a listing: the token is gone.
    auto sig = (*p)->Sign(ctx, ref, digest, opts);
    ASSERT_FALSE(sig);
    EXPECT_TRUE(sig.error().Is(base::ErrNotExist)) << sig.error().Message();
    EXPECT_THAT(sig.error().Message(), HasSubstr("token \"moving\" (serial "));
    EXPECT_THAT(sig.error().Message(), HasSubstr("is gone"));
    auto gone = (*p)->ListObjects(ctx);
    ASSERT_FALSE(gone) << "an absent token is not an empty one";
    EXPECT_TRUE(gone.error().Is(base::ErrNotExist)) << gone.error().Message();

    fs::rename(away, dir);
    auto back = (*p)->ListObjects(ctx);
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(back->size(), 1u);
    EXPECT_THAT((*p)->Sign(ctx, ref, digest, opts), IsOk());
  }
}

}  // namespace
}  // namespace tolvane::keyring::pkcs11
