/*
 * Locks byte 0 of an open file with an exclusive open-file-description lock, either waiting for it
 * or failing at once. The holder keeps the descriptor number and unlocks through it, so the
 * descriptor must stay open while the lock is held.
 */
#include "platform/filelock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace tolvane::platform {

namespace {

int lockCmd(int fd, int cmd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;  // required for OFD locks
  int rc;
  do {
    // A signal can interrupt the waiting call, which is then repeated.
    rc = fcntl(fd, cmd, &fl);
  } while (rc != 0 && errno == EINTR && cmd == F_OFD_SETLKW);
  return rc;
}

}  // namespace

base::Result<FirstByteLock> FirstByteLock::Acquire(int fd) {
  if (lockCmd(fd, F_OFD_SETLKW, F_WRLCK) != 0) return base::Errorf("lock file: %s", std::strerror(errno));
  return FirstByteLock(fd);
}

base::Result<FirstByteLock> FirstByteLock::TryAcquire(int fd) {
  if (lockCmd(fd, F_OFD_SETLK, F_WRLCK) != 0) {
    // Either errno value means that another holder has the lock.
    if (errno == EAGAIN || errno == EACCES) return base::Fail(ErrLockBusy);
    return base::Errorf("lock file: %s", std::strerror(errno));
  }
  return FirstByteLock(fd);
}

FirstByteLock& FirstByteLock::operator=(FirstByteLock&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    // Leaves o with nothing to unlock.
    o.fd_ = -1;
  }
  return *this;
}

void FirstByteLock::Release() {
  if (fd_ >= 0) lockCmd(fd_, F_OFD_SETLK, F_UNLCK);
  fd_ = -1;
}

}  // namespace tolvane::platform
