/*
 * Wipes a buffer with explicit_bzero; a null pointer or zero length does nothing.
 */
#include "base/bytes.h"

#include <string.h>

namespace tolvane::base {

void Cleanse(void* p, size_t n) {
  if (p && n) explicit_bzero(p, n);
}

}  // namespace tolvane::base
