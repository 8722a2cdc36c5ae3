/*
 * Exercises locked reading and whole-file replacement on real files in a temporary folder: first
 * from one thread, then between threads, then between forked processes. The simple cases check the
 * result with plain reads and stat, so they judge what is on disk. The concurrent cases use
 * contents that reveal damage: a counter that falls short when two updates overlap, or values of
 * very different lengths that match neither version when cut or mixed. Forked children report
 * through their exit status or are killed, since a gtest failure recorded in a child never reaches
 * the parent.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "config/config.h"
#include "support/support.h"

namespace tolvane::config {
namespace {

using tolvane::testing::ReadText;
using tolvane::testing::ScopedEnv;
using tolvane::testing::TempDir;

mode_t modeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(LockedFile, CreatesPrivateAndReplacesWhole) {
  TempDir tmp;
  std::string p = tmp.File("k.json");
  ASSERT_TRUE(writeFileLocked(p, std::string(1000, 'x')));
  EXPECT_EQ(modeOf(p), 0600u);
  // Far shorter than the first write: overwriting in place without truncation would leave 995 old
  // bytes after "short".
  ASSERT_TRUE(writeFileLocked(p, "short"));
  auto got = readFileLocked(p);
  ASSERT_TRUE(got);
  EXPECT_EQ(base::AsText(*got), "short");
  // A replacement keeps the file's mode, and leaves no temporary file behind.
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  ASSERT_TRUE(writeFileLocked(p, "again"));
  EXPECT_EQ(modeOf(p), 0640u);
  EXPECT_EQ(ReadText(p), "again");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"k.json"});
}

TEST(LockedFile, ReplacingThroughALinkKeepsTheLink) {
  TempDir tmp;
  std::string real = tmp.File("real.json"), link = tmp.File("link.json");
  ASSERT_TRUE(writeFileLocked(real, "old"));
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  ASSERT_TRUE(writeFileLocked(link, "new"));
  struct stat st;
  // lstat describes the link itself; stat would follow it and report the regular file behind it.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadText(real), "new");
}

TEST(LockedFile, MissingFileAndExclusiveCreate) {
  TempDir tmp;
  std::string p = tmp.File("m");
  auto r = readFileLocked(p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrNotExist));
  // Neither reading nor locking creates the file, as both open it without O_CREAT; otherwise the
  // exclusive create below would fail.
  EXPECT_TRUE(lockFile(p).error().Is(base::ErrNotExist));
  ASSERT_TRUE(createFileExclusive(p, base::AsBytes("first")));
  auto again = createFileExclusive(p, base::AsBytes("second"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(base::ErrExist));
  EXPECT_EQ(ReadText(p), "first");
}

// A reader that opened the file and waits for the lock while a writer replaces
// it must read the new file, not the one it first opened.
TEST(LockedFile, WaitingReaderFollowsTheReplacement) {
  TempDir tmp;
  std::string p = tmp.File("k.json");
  ASSERT_TRUE(writeFileLocked(p, "old"));
  auto held = lockFile(p);
  ASSERT_TRUE(held);
  // Open also succeeds without a lock, and then the reader below would not wait at all.
  ASSERT_TRUE(held->locked());
  auto reader = std::async(std::launch::async, [&] { return readFileLocked(p); });
  // Timing out is the expected result. Reader and holder share one process, so the lock must
  // exclude other descriptors of the same process, which classic POSIX record locks do not.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
  ASSERT_TRUE(held->Replace(base::AsBytes("new")));
  held = base::Fail("released");  // drops the lock on the replaced file
  // Without the release above this would wait forever, because Replace keeps the lock until its
  // object is gone.
  auto got = reader.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(base::AsText(*got), "new");
}

// Read-modify-write under one lock stays serialised across replacements.
TEST(LockedFile, ReadModifyWriteCountsEveryIncrement) {
  TempDir tmp;
  std::string p = tmp.File("counter");
  ASSERT_TRUE(writeFileLocked(p, "0"));
  constexpr int kRounds = 200;
  auto bump = [&] {
    for (int i = 0; i < kRounds; ++i) {
      // Declared inside the loop, so each round holds one lock across the read, the increment and
      // the replacement, and drops it at the end.
      auto lf = lockFile(p);
      ASSERT_TRUE(lf);
      auto data = lf->ReadAll();
      ASSERT_TRUE(data);
      int n = std::stoi(std::string(base::AsText(*data)));
      ASSERT_TRUE(lf->Replace(base::AsBytes(std::to_string(n + 1))));
    }
  };
  std::thread a(bump), b(bump);
  a.join();
  b.join();
  EXPECT_EQ(ReadText(p), std::to_string(2 * kRounds));
}

// Two processes save and load one keyring file at once, hundreds of rounds each;
// every load must give one of the two complete versions.
TEST(LockedFile, TwoProcessesSaveAndLoadOneKeyring) {
  TempDir tmp;
  ScopedEnv env("TOLVANE_HOME", tmp.path());
  for (const char* v : {"TOLVANE_PASSWORD", "TOLVANE_TOKEN"}) env.Set(v, std::nullopt);
  const std::string big(40000, 'b');
  const std::string small = "s";
  {
    // This first version has no password. A child never loads it, because each load follows that
    // child's own save, so the check for "pw" holds.
    KeyringConfig kr;
    kr.Name = "shared";
    kr.Type = "file";
    kr.Path = small;
    ASSERT_TRUE(DefaultStore().SaveKeyring(kr));
  }
  constexpr int kRounds = 400;
  auto child = [&](int id) -> int {
    Store s = DefaultStore();
    for (int i = 0; i < kRounds; ++i) {
      KeyringConfig kr;
      kr.Name = "shared";
      kr.Type = "file";
      // The children run out of phase: in round 0, child 0 saves the small value and child 1 the
      // big one.
      kr.Path = ((i + id) % 2) ? big : small;
      kr.Password = "pw";
      if (!s.SaveKeyring(kr)) return 2;
      auto got = s.LoadKeyring("shared");
      if (!got) return 3;  // a partial file fails to parse
      if (got->Path != big && got->Path != small) return 4;
      if (got->Name != "shared" || got->Password != "pw") return 5;
    }
    return 0;
  };
  pid_t pids[2];
  for (int id = 0; id < 2; ++id) {
    pids[id] = fork();
    ASSERT_GE(pids[id], 0);
    // _exit leaves without unwinding the test or flushing buffers copied from the parent, so only
    // the parent finishes the test.
    if (pids[id] == 0) _exit(child(id));
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2 save failed, 3 unreadable or partial file, 4/5 mixed content";
  }
  auto final = DefaultStore().LoadKeyring("shared");
  ASSERT_TRUE(final);
  EXPECT_TRUE(final->Path == big || final->Path == small);
}

// A writer killed at any moment leaves one complete version, never a part.
TEST(LockedFile, KilledWriterLeavesACompleteFile) {
  TempDir tmp;
  std::string p = tmp.File("k.json");
  const std::string a(4 << 20, 'a'), b(1 << 20, 'b');
  ASSERT_TRUE(writeFileLocked(p, a));
  for (int round = 0; round < 20; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Ends only by SIGKILL, which cannot be caught, so the child gets no chance to clean up.
      for (int i = 0;; ++i) (void)writeFileLocked(p, i % 2 ? a : b);
    }
    // The delay grows from 2000 microseconds in round 0 to 30500 in round 19, so the kill lands at
    // different points of the write.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + 1500 * round));
    ::kill(pid, SIGKILL);
    int status = 0;
    // Once the child is reaped its descriptors are closed and its lock is gone, so the read below
    // cannot wait on it.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    auto got = readFileLocked(p);
    ASSERT_TRUE(got);
    std::string_view text = base::AsText(*got);
    ASSERT_TRUE(text == a || text == b) << "round " << round << ": " << text.size() << " bytes";
  }
}

}  // namespace
}  // namespace tolvane::config
