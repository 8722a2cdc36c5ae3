// The libraries that most runs never need (libcurl with libssl and its ~30
// dependencies, libsecret with GLib, libxml2 with ICU, expat, zlib) stay out of
// start-up: each sits behind a module of ours (libtolvane-http.so, ...) linked
// normally against it, loaded on first use and reached through a C table of
// entry points. The interfaces over them are platform/modules/{http,secret,xml}.h
// and base/zip/flate.h.
#pragma once

#include <string>

#include "base/error.h"

namespace tolvane::base {

enum class Module { HTTP, Secret, XML, XMLTokens, Flate };

// A module, or a library it needs, that could not be loaded.
inline const Error ErrModuleUnavailable("module unavailable");

// The module's file name ("libtolvane-http.so", ...).
std::string ModuleFile(Module m);

// Loads `m` if that has not been tried yet and returns its table (abi.h). The
// module is looked for beside the program, then in the folder it was built
// in. When it or a library it needs cannot be loaded, the error Is
// ErrModuleUnavailable and names the file and the loader's reason.
Result<const void*> LoadModule(Module m);

// Whether `m` has been loaded in this process.
bool ModuleLoaded(Module m);

// Tests only: load `m` from `file` instead, before its first use.
void setModuleFileForTest(Module m, std::string file);

template <typename Table>
Result<const Table*> LoadModuleTable(Module m) {
  auto t = LoadModule(m);
  if (!t) return Fail(t.error());
  return static_cast<const Table*>(*t);
}

}  // namespace tolvane::base
