// The debug log: one line appended per call to the file TLKSP_DEBUG names. The
// variable is read in every host that loads the library, so the file is made
// private to the user and only a regular file of the user's own is appended to.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "drivers/ksp/dll/dll.h"

namespace tolvane::drivers::ksp::dll {

namespace {

const char* debugPath() {
  const char* p = std::getenv("TLKSP_DEBUG");
  return (p && *p) ? p : nullptr;
}

}  // namespace

bool debugEnabled() { return debugPath() != nullptr; }

void dbgLine(const std::string& line) {
  const char* path = debugPath();
  if (!path) return;
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return;
  }
  std::string out = line + "\n";
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace tolvane::drivers::ksp::dll
