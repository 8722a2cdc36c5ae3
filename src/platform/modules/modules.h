// The libraries that most runs never need (libcurl with its ~30 dependencies,
// libsecret with GLib, libxml2 with ICU) stay out of start-up: each sits behind a
// module of ours (libtolvane-http.so, ...) linked normally against it, loaded on
// first use and reached through the C table of abi.h. The interfaces over them
// are http.h, secret.h and xml.h.
#pragma once

#include <string>

#include "base/error.h"

namespace tolvane::platform::modules {

enum class Module { HTTP, Secret, XML };

// A module, or a library it needs, that could not be loaded.
inline const base::Error ErrUnavailable("module unavailable");

// The module's file name ("libtolvane-http.so", ...).
std::string SharedObject(Module m);

// Loads `m` if that has not been tried yet and returns its table (abi.h). The
// module is looked for beside the program, then in the folder it was built
// in. When it or a library it needs cannot be loaded, the error Is
// ErrUnavailable and names the file and the loader's reason.
base::Result<const void*> Load(Module m);

// Whether `m` has been loaded in this process.
bool Loaded(Module m);

// Tests only: load `m` from `file` instead, before its first use.
void setSharedObjectForTest(Module m, std::string file);

template <typename Table>
base::Result<const Table*> LoadTable(Module m) {
  auto t = Load(m);
  if (!t) return base::Fail(t.error());
  return static_cast<const Table*>(*t);
}

}  // namespace tolvane::platform::modules
