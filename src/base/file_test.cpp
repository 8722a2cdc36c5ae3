#include "base/file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/support.h"

namespace tolvane::base {
namespace {

TEST(Files, ReadLimitedAndAtomicWrite) {
  testing::TempDir dir;
  std::string p = dir.File("f");
  ASSERT_TRUE(WriteFileAtomic(p, std::string(100, 'x'), 0600));
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFileLimited(p, 100)->size(), 100u);
  auto big = ReadFileLimited(p, 99);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(ErrTooLarge));
  auto missing = ReadFile(dir.File("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotExist));
  EXPECT_EQ(missing.error().Message(), "open " + dir.File("none") + ": No such file or directory");
}

TEST(Files, PathHelpers) {
  EXPECT_EQ(JoinPath("a/", "/b"), "a/b");
  EXPECT_EQ(JoinPath("/", "b"), "/b");
  EXPECT_EQ(BaseName("/x/y.json/"), "y.json");
  EXPECT_EQ(DirName("/x/y"), "/x");
  EXPECT_EQ(DirName("y"), ".");
  EXPECT_EQ(Ext("/x/y.tar.gz"), ".gz");
}

}  // namespace
}  // namespace tolvane::base
