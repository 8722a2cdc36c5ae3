// tui/terminal.h (private to the package)
//
// The terminal while a program runs: raw mode on the input, the cursor hidden,
// optionally the alternate screen, and the signal handlers that put all of it
// back before the process dies or stops, and take it up again on SIGCONT.
#pragma once

#include <termios.h>

#include <memory>
#include <string_view>

#include "base/error.h"

namespace tolvane::tui::internal {

// One per process at a time; the destructor restores everything it changed.
class TerminalSession {
 public:
  // `wakeFd`: the loop's pipe, told 'W' on a window change and 'C' after the
  // process was continued.
  [[nodiscard]] static base::Result<std::unique_ptr<TerminalSession>> Begin(int inFd, int outFd, bool altScreen, int wakeFd);
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Whether keys can be read (the input is a terminal in raw mode).
  bool raw() const { return raw_; }
  // What erases the screen drawn so far, for a signal that ends the process.
  void setEraseSequence(std::string_view seq);
  // Whether a signal erased the screen since the last call (it is drawn anew).
  bool takeErased();

 private:
  TerminalSession() = default;
  bool raw_ = false;
};

// Writes all of `s` to `fd`, retrying short writes and interruptions.
void writeAll(int fd, std::string_view s);

}  // namespace tolvane::tui::internal
