/*
 * Marks commands to start without a console window and detaches the program from its own console.
 */
#include "internal/childproc/childproc.h"

#include "platform/console.h"

namespace tolvane::internal::childproc {

void Hide(platform::Command& cmd) {
  if (!cmd.Attrs) cmd.Attrs.emplace();
  cmd.Attrs->HideWindow = true;
  cmd.Attrs->CreationFlags |= platform::kCreateNoWindow;
}

void HideOwnConsole() { platform::DetachConsole(); }

}  // namespace tolvane::internal::childproc
