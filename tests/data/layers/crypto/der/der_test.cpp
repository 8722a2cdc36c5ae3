// A test may use its parent folder: no cycle, nothing is built on a test.
#include "crypto/der/der.h"
#include "crypto/x509.h"
