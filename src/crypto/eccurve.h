// The NIST prime curves that keys are read and made on from their numbers
// (OpenSSL 3.0 sets up its decoders anew for every key it reads, which costs a
// signing run more than its signature): one table of their OpenSSL group
// names, OIDs and coordinate sizes, and the key made from the numbers.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/bytes.h"
#include "crypto/der/der.h"
#include "crypto/ossl.h"

namespace tolvane::crypto {

struct NISTCurve {
  std::string_view Group;  // OpenSSL's group name
  der::OID OID;
  size_t CoordBytes;
};

// The curve with this OID or OpenSSL group name, or null.
const NISTCurve* NISTCurveByOID(const der::OID& oid);
const NISTCurve* NISTCurveByGroup(std::string_view group);

// The key on `c` with the uncompressed public point `point` (0x04 | x | y) and,
// when `scalar` is not empty, the private scalar: the key OpenSSL's reader
// would make of a named-curve key. Null for a point of another form or size, or
// numbers OpenSSL refuses; OpenSSL's error queue is left as it was.
PKeyPtr ECKeyFromNumbers(const NISTCurve& c, base::ByteSpan point, base::ByteSpan scalar = {});

}  // namespace tolvane::crypto
