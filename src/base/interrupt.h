// Ending a command line run on SIGINT, SIGTERM or SIGHUP without leaving files
// behind: the temporary files of AtomicFile are known here, so an interrupted
// run removes them, puts the terminal's modes back and exits with the code the
// program gives. A replacement that has already landed is not undone: the run
// then finishes on its own and reports what it did.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace tolvane::base {

inline const Error ErrInterrupted("interrupted by a signal");

// Installs the handlers (a signal the process ignores stays ignored). Without
// `onInterrupt` the handler acts itself and no thread is started; with it, a
// thread acts, and `onInterrupt` runs on that thread after the temporaries
// are gone and before the process exits with `exitCode`; it may print. A later
// call only adds the thread, if the first had none.
void InstallInterruptHandlers(int exitCode, std::function<void()> onInterrupt);

// True once a signal has been taken; commits fail from then on.
bool Interrupted();

namespace interrupt {

// A temporary file that an interrupted run removes. The path must stay
// unchanged until Unregister.
int RegisterTemp(const std::string* path);
void UnregisterTemp(int slot);

// Held around the step that makes a replacement final (the rename) and the
// bookkeeping after it, so a signal either comes before it (the temporary is
// removed and the commit refused) or after it (the run is let finish).
class CommitSection {
 public:
  CommitSection();
  ~CommitSection();
  CommitSection(const CommitSection&) = delete;
  CommitSection& operator=(const CommitSection&) = delete;
  // A signal arrived first: do not commit.
  bool Refused() const { return refused_; }
  // The replacement landed, and the run is to finish and report it.
  void Landed();
  // UnregisterTemp from inside the section.
  void Forget(int slot);
  // RegisterTemp from inside the section: a temporary made in the section is
  // known before a signal can be acted on.
  int Register(const std::string* path);

 private:
  bool refused_ = false;
};

}  // namespace interrupt
}  // namespace tolvane::base
