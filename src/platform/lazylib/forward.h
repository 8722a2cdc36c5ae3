// The forwarder pattern shared by the library files of this package.
#pragma once

#include "platform/lazylib/lazylib.h"

namespace tolvane::platform::lazylib {

template <typename Fn>
Fn lookup(Library lib, const char* name) {
  return reinterpret_cast<Fn>(resolve(lib, name));
}

// The load error of `lib` as a text that lives as long as the process.
const char* missingText(Library lib);

}  // namespace tolvane::platform::lazylib

// Defines `name` with the parameter list `params` as a call of the real function
// with `args`; `fallback` is returned when the library is missing.
#define TOLVANE_LAZY(lib, ret, name, params, args, fallback)                                            \
  ret name params {                                                                                    \
    static const auto real = ::tolvane::platform::lazylib::lookup<ret(*) params>(lib, #name);         \
    if (!real) return fallback;                                                                        \
    return real args;                                                                                  \
  }

#define TOLVANE_LAZY_VOID(lib, name, params, args)                                                    \
  void name params {                                                                                   \
    static const auto real = ::tolvane::platform::lazylib::lookup<void(*) params>(lib, #name);        \
    if (real) real args;                                                                               \
  }
