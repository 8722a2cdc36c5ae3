// The error values of signing that its lower packages (cms, spc, timestamp)
// return too, apart from signing.h so that they need nothing above them.
#pragma once

#include "base/error.h"

namespace tolvane::signing {

inline const base::Error ErrAlreadySigned("file is already signed");
inline const base::Error ErrNotSigned("file is not signed");
inline const base::Error ErrFormatUnknown("unable to detect file format");
inline const base::Error ErrFormatMismatch("file format does not match requested format");
inline const base::Error ErrUnsupportedInput("input not supported");

}  // namespace tolvane::signing
