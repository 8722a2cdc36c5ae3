/*
 * Keeps one slot per library and tries to load it at most once, on whichever of Require, resolve
 * or missingText comes first. Slots are used under mu, which is held across dlopen, so a second
 * caller waits for the outcome of the first. A failure is kept and returned again rather than
 * retried. Nothing here closes a handle, so the addresses that forwarders cache stay valid.
 */
#include "platform/lazylib/lazylib.h"

#include <dlfcn.h>

#include <array>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "platform/lazylib/forward.h"

namespace tolvane::platform::lazylib {

namespace {

struct Slot {
  std::string file;
  bool tried = false;
  void* handle = nullptr;
  std::optional<base::Error> err;
  std::string missing;  // what forwarders report; set once, then never changed
};

std::mutex mu;

// The enum value is the index: a further library needs a file name here and a larger array.
std::array<Slot, 2>& slots() {
  static std::array<Slot, 2> s = [] {
    std::array<Slot, 2> a;
    a[static_cast<size_t>(Library::Expat)].file = "libexpat.so.1";
    a[static_cast<size_t>(Library::Z)].file = "libz.so.1";
    return a;
  }();
  return s;
}

Slot& slotOf(Library lib) { return slots()[static_cast<size_t>(lib)]; }

// Under mu.
void load(Slot& s) {
  if (s.tried) return;
  s.tried = true;
  // RTLD_LOCAL: the library's symbols serve only those who ask dlsym.
  s.handle = dlopen(s.file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!s.handle) {
    // Reading dlerror clears it, so it is read once and its text copied into the error.
    const char* why = dlerror();
    s.err = base::Error(base::Sprintf("%s could not be loaded: %s", s.file, why ? why : "unknown reason"));
    s.missing = s.err->Message();
  } else {
    s.missing = s.file + " lacks a function this program needs";
  }
}

}  // namespace

std::string SharedObject(Library lib) {
  std::lock_guard lk(mu);
  return slotOf(lib).file;
}

base::Status Require(Library lib) {
  std::lock_guard lk(mu);
  Slot& s = slotOf(lib);
  load(s);
  if (s.err) return base::Fail(*s.err);
  return {};
}

bool Loaded(Library lib) {
  std::lock_guard lk(mu);
  return slotOf(lib).handle != nullptr;
}

void setSharedObjectForTest(Library lib, std::string file) {
  std::lock_guard lk(mu);
  Slot& s = slotOf(lib);
  // Ignored after the first attempt, when the handle or error already belongs to the old name.
  if (!s.tried) s.file = std::move(file);
}

void* resolve(Library lib, const char* symbol) {
  std::lock_guard lk(mu);
  Slot& s = slotOf(lib);
  load(s);
  if (!s.handle) return nullptr;
  return dlsym(s.handle, symbol);
}

const char* missingText(Library lib) {
  std::lock_guard lk(mu);
  Slot& s = slotOf(lib);
  // Loading first makes sure the text is set. The pointer stays good because the slots are static
  // and the text is not changed again.
  load(s);
  return s.missing.c_str();
}

}  // namespace tolvane::platform::lazylib
