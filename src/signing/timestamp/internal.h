// The steps of the time-stamp client that its tests reach: the TSTInfo reader
// and the request encoder.
#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "crypto/der/der.h"

namespace tolvane::signing::timestamp {

struct TSTInfo {
  crypto::der::OID Policy;
  crypto::der::OID ImprintHash;
  base::Bytes ImprintDigest;
  base::Bytes Nonce;  // INTEGER content octets; empty when absent
  base::Time GenTime;
};
base::Result<TSTInfo> parseTSTInfo(base::ByteSpan der);
base::Result<base::Bytes> marshalRequest(const crypto::der::OID& hashOID, base::ByteSpan digest, base::ByteSpan nonce);

}  // namespace tolvane::signing::timestamp
