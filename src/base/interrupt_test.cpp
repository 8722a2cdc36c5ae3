/*
 * Checks how a process ends on a signal by running each scenario in a forked child and reading
 * what it left behind: its exit code, whether the registered temporary still exists and whether a
 * marker file was made. The parent installs no handlers and registers no files, so each child
 * starts from untouched interrupt state. Codes 7 and 9 are those given to
 * InstallInterruptHandlers, 3 means a wrong thread count, and 0 means the body returned.
 */
#include "base/interrupt.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/support.h"

namespace tolvane::base {
namespace {

// Counts the entries of /proc/self/task, one per thread; the dot test skips "." and "..". The -1
// matches neither count the tests expect, so an unreadable directory shows up as exit code 3.
int threadsOfThisProcess() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

void touch(const std::string& path) { ::close(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)); }

// Runs `body` in a child of its own (one thread, handlers of its own) and
// returns its exit code, or -1 if a signal ended it.
int inChild(const std::function<void()>& body) {
  pid_t pid = ::fork();
  // The child leaves by _exit, so it never returns into the test runner and does not flush stdio
  // buffers copied from the parent.
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Interrupt, WithoutACallbackTheHandlerActsAloneAndAsLateAsALandingAllows) {
  testing::TempDir dir;
  const std::string temp = dir.path() + "/.out.tmp1";
  const std::string marker = dir.path() + "/marker";
  struct Case {
    const char* name;
    int want;        // the child's exit code
    bool tempGone;   // the registered temporary removed
    bool markerSet;  // the child went on past the signal
    std::function<void(int slot)> body;
  };
  const Case cases[] = {
      {"a signal outside any section ends the run at once, on its own thread", 7, true, false,
       [&](int) {
         if (threadsOfThisProcess() != 1) ::_exit(3);
         ::raise(SIGTERM);
         touch(marker);
       }},
      {"a signal inside a commit section waits for its end", 7, true, true,
       [&](int) {
         interrupt::CommitSection section;
         ::raise(SIGINT);
         touch(marker);
       }},
      {"a landed replacement lets the run go on and report", 0, false, true,
       [&](int slot) {
         {
           interrupt::CommitSection section;
           section.Forget(slot);
           ::raise(SIGHUP);
           section.Landed();
         }
         touch(marker);
       }},
      {"a second signal ends a landed run", 7, false, false,
       [&](int slot) {
         {
           // Forget empties the slot but leaves the file on disk. The first signal is let pass
           // because the file landed; the second finds no path to unlink, so the run ends with 7
           // and the temporary stays.
           interrupt::CommitSection section;
           section.Forget(slot);
           section.Landed();
         }
         ::raise(SIGTERM);
         ::raise(SIGTERM);
         touch(marker);
       }},
      {"a signal while another thread lands waits for that thread", 7, true, true,
       [&](int) {
         std::atomic<bool> inside{false}, release{false};
         std::thread lander([&] {
           interrupt::CommitSection section;
           // Set only after the constructor has returned, so the busy count is already up when the
           // signal is raised. Otherwise the handler could act at once and the marker would be
           // missing.
           inside = true;
           while (!release) std::this_thread::yield();
         });
         while (!inside) std::this_thread::yield();
         ::raise(SIGTERM);
         touch(marker);
         release = true;
         lander.join();
         ::_exit(5);  // the lander's leaving ends the process first
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    touch(temp);
    ::unlink(marker.c_str());
    int code = inChild([&] {
      std::string path = temp;
      int slot = interrupt::RegisterTemp(&path);
      InstallInterruptHandlers(7, {});
      c.body(slot);
    });
    EXPECT_EQ(code, c.want);
    EXPECT_EQ(!exists(temp), c.tempGone);
    EXPECT_EQ(exists(marker), c.markerSet);
    ::unlink(temp.c_str());
  }
}

TEST(Interrupt, WithACallbackAThreadActsAndRunsIt) {
  testing::TempDir dir;
  const std::string temp = dir.path() + "/.out.tmp1";
  const std::string said = dir.path() + "/said";
  touch(temp);
  int code = inChild([&] {
    std::string path = temp;
    interrupt::RegisterTemp(&path);
    InstallInterruptHandlers(9, [&] {
      // The temporary is gone before the callback speaks.
      if (!exists(temp)) touch(said);
    });
    // This thread and the one started for the callback.
    if (threadsOfThisProcess() != 2) ::_exit(3);
    ::raise(SIGINT);
    // The thread ends the process; this thread only waits for it.
    for (;;) ::pause();
  });
  EXPECT_EQ(code, 9);
  EXPECT_FALSE(exists(temp));
  EXPECT_TRUE(exists(said));
}

}  // namespace
}  // namespace tolvane::base
