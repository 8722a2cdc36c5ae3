/*
 * Checks the SID texts for fixed ids and for the current user, then the entries read from a real
 * file with a different set of rights in each mode class.
 */
#include "platform/security.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "support/support.h"

namespace tolvane::platform {
namespace {

TEST(SID, UnixMapping) {
  EXPECT_EQ(UserSID(0), "S-1-22-1-0");
  EXPECT_EQ(UserSID(65534), "S-1-22-1-65534");
  EXPECT_EQ(GroupSID(100), "S-1-22-2-100");
  EXPECT_EQ(CurrentUserSID(), "S-1-22-1-" + std::to_string(geteuid()));
  EXPECT_FALSE(CurrentUserName().empty());
}

TEST(ReadFileSecurity, OwnerAndOneEntryPerModeClass) {
  testing::TempDir dir;
  std::string p = dir.File("f");
  ASSERT_TRUE(base::WriteFile(p, "x", 0600));
  // chmod is not subject to the umask, so the mode is exactly 0754. Its three digits differ, which
  // would expose swapped classes.
  ASSERT_EQ(::chmod(p.c_str(), 0754), 0);
  auto info = ReadFileSecurity(p);
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->Owner);
  EXPECT_EQ(*info->Owner, CurrentUserSID());
  EXPECT_EQ(info->Dacl, DaclState::Present);
  ASSERT_EQ(info->Entries.size(), 3u);
  struct stat st {};
  // The group is taken from the file because a new file can inherit its folder's group instead of
  // the process's.
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  struct Want {
    std::string account;
    uint32_t mask;
  };
  const Want want[] = {
      {std::string(kOwnerRightsSID), 0x1 | 0x8 | 0x80 | 0x2 | 0x4 | 0x40 | 0x20},  // rwx
      {GroupSID(st.st_gid), 0x1 | 0x8 | 0x80 | 0x20},                            // r-x
      {std::string(kEveryoneSID), 0x1 | 0x8 | 0x80},                             // r--
  };
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(info->Entries[i]);
    EXPECT_EQ(info->Entries[i]->Account, want[i].account) << i;
    EXPECT_EQ(info->Entries[i]->Mask, want[i].mask) << i;
    EXPECT_EQ(info->Entries[i]->Type, kAccessAllowedType) << i;
  }
  // Read-only access is 0x89, which shares no bit with kWriteRights but shares 0x1 with
  // kReadRights.
  EXPECT_EQ(info->Entries[2]->Mask & kWriteRights, 0u);
  EXPECT_NE(info->Entries[2]->Mask & kReadRights, 0u);

  auto missing = ReadFileSecurity(dir.File("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist));
}

}  // namespace
}  // namespace tolvane::platform
