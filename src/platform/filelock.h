// The exclusive lock on a file's first byte that processes sharing a configuration
// file take. On Linux it is an open-file-description lock (F_OFD_SETLKW on byte 0,
// length 1): unlike classic POSIX locks it also excludes two threads of one process.
#pragma once

#include "base/error.h"

namespace tolvane::platform {

// Held until destroyed (or Release). Waits for the lock; the descriptor must stay
// open while the lock is held.
class FirstByteLock {
 public:
  static base::Result<FirstByteLock> Acquire(int fd);
  // Tries once without waiting; ErrLockBusy when another holder has it.
  static base::Result<FirstByteLock> TryAcquire(int fd);

  FirstByteLock(FirstByteLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FirstByteLock& operator=(FirstByteLock&& o) noexcept;
  FirstByteLock(const FirstByteLock&) = delete;
  FirstByteLock& operator=(const FirstByteLock&) = delete;
  ~FirstByteLock() { Release(); }

  void Release();

 private:
  explicit FirstByteLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

inline const base::Error ErrLockBusy("file lock is held by another process");

}  // namespace tolvane::platform
