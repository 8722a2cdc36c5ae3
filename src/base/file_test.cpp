#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::StatusIs;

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

// Lists the folder's entries, so a test can see that no temporary file is left.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::string n = e->d_name; n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicFile, UncommittedLeavesTargetAndNoTemporary) {
  testing::TempDir dir;
  std::string p = dir.File("t");
  ASSERT_TRUE(WriteFile(p, "old"));
  {
    auto f = AtomicFile::Create(p);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write(AsBytes(std::string_view("new"))));
  }
  EXPECT_EQ(*ReadFileString(p), "old");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"t"});
}

// A temporary that a killed run left (nobody holds it) goes at the next
// replacement of its target; one that a running writer holds stays, and so do
// other files of the folder.
TEST(AtomicFile, AReplacementRemovesStaleTemporariesOfItsTarget) {
  testing::TempDir dir;
  const std::string target = dir.File("pkg.rpm");
  ASSERT_TRUE(WriteFile(target, "old"));
  const std::string stale = dir.File(".pkg.rpm.tmpabcdefghij"), other = dir.File(".other.tmpabcdefghij"),
                    odd = dir.File(".pkg.rpm.tmpshort");
  for (const std::string& p : {stale, other, odd}) ASSERT_TRUE(WriteFile(p, "left"));
  auto running = AtomicFile::Create(target);
  ASSERT_TRUE(running);
  {
    AtomicOptions replace;
    replace.Replace = ReplacePlan{};
    auto f = AtomicFile::Create(target, replace);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write(AsBytes(std::string_view("new"))));
    ASSERT_TRUE(f->Commit());
  }
  EXPECT_FALSE(PathExists(stale));
  EXPECT_TRUE(PathExists(other));
  EXPECT_TRUE(PathExists(odd));
  EXPECT_TRUE(PathExists(running->TempPath())) << "a temporary in use was removed";
  EXPECT_EQ(*ReadFileString(target), "new");
}

// A commit under a plan whose input changed fails, leaving the target as it is.
TEST(AtomicFile, ACommitWhoseInputChangedFails) {
  testing::TempDir dir;
  const std::string in = dir.File("in"), target = dir.File("out");
  ASSERT_TRUE(WriteFile(in, "input"));
  struct stat st {};
  ASSERT_EQ(::stat(in.c_str(), &st), 0);
  AtomicOptions replace;
  replace.Replace = ReplacePlan{std::nullopt, std::nullopt, std::make_pair(in, FileStamp::Of(st))};
  auto f = AtomicFile::Create(target, replace);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Write(AsBytes(std::string_view("signed"))));
  ASSERT_TRUE(WriteFile(in, "input, and more"));
  EXPECT_THAT(f->Commit(), StatusIs(ErrFileChanged));
  EXPECT_FALSE(PathExists(target));
  EXPECT_EQ(*ReadFileString(in), "input, and more");
}

// In place: the new file is exchanged with the input and the input looked at
// after that, so a write that reached it at any time before is seen; the
// input goes back, the very file the other writer holds open.
TEST(AtomicFile, AnInPlaceCommitWhoseInputChangedPutsTheInputBack) {
  testing::TempDir dir;
  const std::string p = dir.File("f");
  ASSERT_TRUE(WriteFile(p, "input"));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  {
    AtomicOptions plan;
    plan.Replace = ReplacePlan{std::nullopt, std::nullopt, std::make_pair(p, FileStamp::Of(st))};
    auto writer = File::Open(p, O_WRONLY | O_APPEND);
    ASSERT_TRUE(writer);
    auto f = AtomicFile::Create(p, plan);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write(AsBytes(std::string_view("signed"))));
    ASSERT_TRUE(writer->WriteAll(AsBytes(std::string_view(", and more"))));
    EXPECT_THAT(f->Commit(), StatusIs(ErrFileChanged));
    ASSERT_TRUE(writer->WriteAll(AsBytes(std::string_view(", and the rest"))));
  }
  EXPECT_EQ(*ReadFileString(p), "input, and more, and the rest");
  struct stat now {};
  ASSERT_EQ(::stat(p.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, st.st_ino);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"f"});

  // A folder in the target's place is not exchanged away.
  ASSERT_TRUE(MkdirAll(dir.File("d"), 0755));
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  {
    AtomicOptions toDir;
    toDir.Replace = ReplacePlan{std::nullopt, std::nullopt, std::make_pair(p, FileStamp::Of(st))};
    EXPECT_FALSE(WriteFileAtomic(dir.File("d"), AsBytes(std::string_view("signed")), toDir));
  }
  EXPECT_TRUE(IsDir(dir.File("d")));
  ASSERT_TRUE(RemoveAll(dir.File("d")));

  // Unchanged, it is replaced and nothing is left beside it.
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  AtomicOptions again;
  again.Replace = ReplacePlan{std::nullopt, std::nullopt, std::make_pair(p, FileStamp::Of(st))};
  ASSERT_TRUE(WriteFileAtomic(p, AsBytes(std::string_view("signed")), again));
  EXPECT_EQ(*ReadFileString(p), "signed");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"f"});
}

// Another process cutting a mapped file short: the pages past the new end
// read as zeros instead of ending the process, and Intact reports the change.
TEST(MappedFile, AFileCutShortWhileReadIsAChangeNotASignal) {
  testing::TempDir dir;
  const std::string p = dir.File("in");
  const std::string content(5 * 4096 + 100, 'm');
  for (off_t cut : {off_t(0), off_t(2 * 4096 + 10)}) {
    SCOPED_TRACE(cut);
    ASSERT_TRUE(WriteFile(p, content));
    auto m = MappedFile::Open(p);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->Intact());
    ASSERT_EQ(::truncate(p.c_str(), cut), 0);
    size_t ms = 0;
    for (uint8_t b : m->bytes()) ms += b == 'm';
    EXPECT_LE(ms, size_t(cut + 4096));
    EXPECT_THAT(m->Intact(), StatusIs(ErrFileChanged));
  }
  // A file grown, or written in place, while mapped is a change too.
  ASSERT_TRUE(WriteFile(p, content));
  auto m = MappedFile::Open(p);
  ASSERT_TRUE(m);
  auto f = File::Open(p, O_WRONLY | O_APPEND);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->WriteAll(AsBytes(std::string_view("more"))));
  EXPECT_THAT(m->Intact(), StatusIs(ErrFileChanged));
}

// A fault outside every watched mapping still ends the process with SIGBUS.
TEST(MappedFileDeathTest, AFaultElsewhereStillEndsTheProcess) {
  testing::TempDir dir;
  const std::string p = dir.File("in");
  ASSERT_TRUE(WriteFile(p, std::string(3 * 4096, 'x')));
  auto watched = MappedFile::Open(p);  // the handler is installed
  ASSERT_TRUE(watched);
  // The handler that was there before takes it: the default one ends the
  // process by the signal, a sanitizer's reports it and exits with 1.
  auto endedByTheFault = [](int status) {
    return (WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) || (WIFEXITED(status) && WEXITSTATUS(status) == 1);
  };
  EXPECT_EXIT(
      {
        int fd = ::open(p.c_str(), O_RDONLY);
        auto* raw = static_cast<volatile const uint8_t*>(::mmap(nullptr, 3 * 4096, PROT_READ, MAP_PRIVATE, fd, 0));
        if (::truncate(p.c_str(), 0) != 0) ::_exit(3);
        (void)raw[2 * 4096];
        ::_exit(0);
      },
      endedByTheFault, "");
}

TEST(AtomicFile, CommitReplacesWithModeAndNoReplaceRefuses) {
  testing::TempDir dir;
  std::string p = dir.File("t");
  ASSERT_TRUE(WriteFile(p, "old", 0600));
  AtomicOptions mode;
  mode.Mode = 0640;
  auto f = AtomicFile::Create(p, mode);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Write(AsBytes(std::string_view("new"))));
  ASSERT_TRUE(f->Commit());
  EXPECT_FALSE(f->Commit());
  EXPECT_EQ(*ReadFileString(p), "new");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  AtomicOptions noReplace;
  noReplace.NoReplace = true;
  auto again = WriteFileAtomic(p, AsBytes(std::string_view("x")), noReplace);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrExist));
  EXPECT_EQ(*ReadFileString(p), "new");
  ASSERT_TRUE(WriteFileAtomic(dir.File("fresh"), AsBytes(std::string_view("y")), noReplace));
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"fresh", "t"}));
}

TEST(Files, PathHelpers) {
  EXPECT_EQ(JoinPath("a/", "/b"), "a/b");
  EXPECT_EQ(JoinPath("/", "b"), "/b");
  EXPECT_EQ(BaseName("/x/y.json/"), "y.json");
  EXPECT_EQ(DirName("/x/y"), "/x");
  EXPECT_EQ(DirName("y"), ".");
  EXPECT_EQ(Ext("/x/y.tar.gz"), ".gz");
}

TEST(ReplacePlan, KeepsModeAndOwnerFollowsLinksAndRefusesHardLinks) {
  testing::TempDir dir;
  ASSERT_TRUE(MkdirAll(dir.File("real"), 0755));
  const std::string real = dir.File("real/f"), link = dir.File("link");
  ASSERT_TRUE(WriteFile(real, std::string_view("old"), 0600));
  ASSERT_EQ(::symlink("real/f", link.c_str()), 0);
  {
    AtomicOptions replace;
    replace.Replace = ReplacePlan{mode_t(0640), std::nullopt};
    ASSERT_TRUE(WriteFileAtomic(link, AsBytes(std::string_view("new")), replace));
  }
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(*ReadFileString(real), "new");
  // Without a plan nothing changes: the link is replaced, as before.
  ASSERT_EQ(::link(real.c_str(), dir.File("second").c_str()), 0);
  {
    AtomicOptions replace;
    replace.Replace = ReplacePlan{};
    auto st2 = WriteFileAtomic(real, AsBytes(std::string_view("newer")), replace);
    ASSERT_FALSE(st2);
    EXPECT_THAT(st2, StatusIs(ErrMultiplyLinked));
  }
  EXPECT_EQ(*ReadFileString(dir.File("second")), "new");
  std::vector<std::string> names;
  for (const std::string& sub : {dir.path(), dir.File("real")}) {
    DIR* d = ::opendir(sub.c_str());
    while (dirent* e = ::readdir(d)) names.push_back(e->d_name);
    ::closedir(d);
  }
  for (const std::string& n : names) EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;
}

TEST(FollowLinks, ChainsRelativeAbsoluteAndDangling) {
  testing::TempDir dir;
  ASSERT_EQ(::symlink("b", dir.File("a").c_str()), 0);
  ASSERT_EQ(::symlink(dir.File("c").c_str(), dir.File("b").c_str()), 0);
  EXPECT_EQ(*FollowLinks(dir.File("a")), dir.File("c"));  // c does not exist
  ASSERT_EQ(::symlink("loop", dir.File("loop").c_str()), 0);
  EXPECT_FALSE(FollowLinks(dir.File("loop")));
  EXPECT_EQ(*FollowLinks(dir.File("plain")), dir.File("plain"));
}

}  // namespace
}  // namespace tolvane::base
