#include "platform/browser.h"

#include <sys/wait.h>

#include <cerrno>

#include <thread>

#include "base/format.h"
#include "platform/proc.h"

namespace tolvane::platform {

base::Status OpenURL(const std::string& url) {
  // xdg-open would take a leading "-" as one of its options.
  if (url.empty() || url.front() == '-') return base::Errorf("open browser: invalid address");
  Command cmd;
  cmd.Path = "xdg-open";
  cmd.Args = {"xdg-open", url};
  cmd.Attrs = StartAttrs{};
  cmd.Attrs->CreationFlags = kDetachedProcess;
  auto child = Start(cmd);
  if (!child) return base::Errorf("open browser: %w", child.error());
  // Nobody waits for the handler; a thread of its own reaps it so that it does
  // not linger as a zombie while the program runs on.
  pid_t pid = child->Release();
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace tolvane::platform
