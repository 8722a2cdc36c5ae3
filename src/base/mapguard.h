// Mappings of outside files that survive the file being cut short: a read of a
// page past the file's new end raises SIGBUS, which for a watched range is
// taken here, the pages from there on read as zeros and the fault is
// remembered, so the reader finishes and its owner reports the change.
#pragma once

#include <cstddef>

namespace tolvane::base::mapguard {

// Watches the page-aligned mapping [addr, addr+len); the slot to ask and to
// give back, or -1 when every slot is taken (a fault then ends the process as
// it would unwatched). Faults outside every watched range go to the handler
// that was installed before.
int Watch(const void* addr, size_t len);
// Whether a read of the slot's range faulted since it was watched.
bool Faulted(int slot);
// Stops watching; before the range is unmapped.
void Unwatch(int slot);

}  // namespace tolvane::base::mapguard
