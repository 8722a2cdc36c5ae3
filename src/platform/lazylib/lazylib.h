// The property-list reader's library (expat) and the archive formats' (zlib)
// are loaded on their first call, not at start-up: this package defines the
// functions of theirs the project calls as forwarders that dlopen the library
// and resolve the real function with dlsym. Callers include the libraries' own
// headers and call them as usual; they link this package instead.
#pragma once

#include <string>

#include "base/error.h"

namespace tolvane::platform::lazylib {

enum class Library { Expat, Z };

// The shared object a library is loaded from ("libz.so.1", ...).
std::string SharedObject(Library lib);

// Loads the library if that has not been tried yet. When it cannot be loaded the
// error names it and the loader's reason; the forwarders then fail the way each
// function reports failure (null, an error code), never crash.
[[nodiscard]] base::Status Require(Library lib);

// Whether the library has been loaded in this process.
bool Loaded(Library lib);

// Tests only: load `lib` from `file` instead, before its first use.
void setSharedObjectForTest(Library lib, std::string file);

// The address of `symbol` in `lib` (loading it first), or null. For the forwarders.
void* resolve(Library lib, const char* symbol);

}  // namespace tolvane::platform::lazylib
