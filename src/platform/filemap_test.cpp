/*
 * Checks the line matcher on fixed text and the whole search against a real child process. The
 * child maps a file and reports through a pipe before the parent searches, so the result does not
 * depend on timing.
 */
#include "platform/filemap.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/support.h"

namespace tolvane::platform {
namespace {

TEST(MapsLine, MatchesDeviceAndInode) {
  dev_t dev = makedev(0xfd, 0x01);
  struct Case {
    const char* line;
    bool want;
  };
  // The near misses differ in one field: minor 2 instead of 1, or inode 12345, of which 1234 is
  // only a prefix. The "(deleted)" line matches because the path is not read.
  for (const Case& c : std::initializer_list<Case>{
           {"7f00-7f10 r--p 00000000 fd:01 1234   /usr/lib/tolvane/libtlksp.so", true},
           {"7f00-7f10 r-xp 00001000 fd:01 1234 /x (deleted)", true},
           {"7f00-7f10 r--p 00000000 fd:02 1234 /usr/lib/tolvane/libtlksp.so", false},
           {"7f00-7f10 r--p 00000000 fd:01 12345 /usr/lib/tolvane/libtlksp.so", false},
           {"7f00-7f10 rw-p 00000000 00:00 0", false},
           {"garbage", false},
           {"", false},
           {"a b c fd:zz 1234", false},
       }) {
    EXPECT_EQ(mapsLineMaps(c.line, dev, 1234), c.want) << c.line;
  }
}

TEST(ProcessesMappingFile, ListsAChildThatMappedTheFileAndNotOneThatOpenedAnother) {
  testing::TempDir tmp;
  std::string path = tmp.File("lib.so"), other = tmp.File("other.so");
  testing::WriteText(path, std::string(8192, 'x'));
  testing::WriteText(other, std::string(8192, 'y'));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = open(path.c_str(), O_RDONLY);
    void* p = fd >= 0 ? mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    // The mapping outlives the descriptor, so the child is found by its mapping alone.
    if (fd >= 0) close(fd);
    char c = p == MAP_FAILED ? 'n' : 'y';
    (void)!write(ready[1], &c, 1);
    // Keeps the mapping in place until the parent kills the child.
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  auto users = ProcessesMappingFile(path);
  auto none = ProcessesMappingFile(other);
  // The child is ended and reaped before the results are asserted, so a failing ASSERT below
  // cannot leave it waiting in pause.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  ASSERT_TRUE(users.has_value());
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].Pid, child);
  EXPECT_FALSE((*users)[0].Name.empty());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(ProcessesMappingFile(tmp.File("missing")).has_value());
}

}  // namespace
}  // namespace tolvane::platform
