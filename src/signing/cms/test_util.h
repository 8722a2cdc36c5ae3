// Keys and certificates for the package's tests.
#pragma once

#include <memory>
#include <string_view>

#include "base/encoding.h"
#include "crypto/der/der.h"
#include "crypto/memsigner.h"
#include "crypto/selfsigned.h"
#include "crypto/x509.h"
#include "support/testkeys.h"

namespace tolvane::signing::cms::testutil {

// A signer and its certificate. With `ski` the certificate is made by OpenSSL
// and carries a subject key identifier; otherwise it is our throw-away form
// (which has none).
struct Identity {
  std::unique_ptr<crypto::DigestSigner> signer;
  crypto::X509Ptr cert;
};

inline Identity makeIdentity(std::string_view kind, bool ski = false, std::string_view cn = "cms test") {
  Identity id;
  crypto::PKeyPtr key = tolvane::testing::GenerateKey(kind);
  if (ski) {
    id.cert = tolvane::testing::MakeCert(key.get(), {.Serial = 4242,
                                                     .CommonName = cn,
                                                     .IssuerCommonName = "cms test CA",
                                                     .NotAfter = 1900000000,
                                                     .SubjectKeyID = true});
    id.signer = crypto::NewMemorySigner(std::move(key));
    return id;
  }
  id.signer = crypto::NewMemorySigner(std::move(key));
  auto der = crypto::SelfSignedCert(*id.signer, cn);
  if (der) {
    auto c = crypto::ParseCertificate(*der);
    if (c) id.cert = std::move(*c);
  }
  return id;
}

// Every constructed element re-encoded with an indefinite length, as streaming
// encoders do.
inline base::Bytes toIndefinite(base::ByteSpan in) {
  base::Bytes out;
  crypto::der::Reader r(in);
  while (!r.empty()) {
    auto e = r.Read();
    if (!e) break;
    if (e->constructed()) {
      out.push_back(e->tag);
      out.push_back(0x80);
      base::Bytes inner = toIndefinite(e->content);
      out.insert(out.end(), inner.begin(), inner.end());
      out.push_back(0);
      out.push_back(0);
    } else {
      out.insert(out.end(), e->full.begin(), e->full.end());
    }
  }
  return out;
}

inline std::string hex(base::ByteSpan b) { return base::HexEncode(b); }
inline base::Bytes unhex(std::string_view s) { return base::HexDecode(s).value_or(base::Bytes{}); }

// Finds `needle` in `hay`, or npos.
inline size_t find(base::ByteSpan hay, base::ByteSpan needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  return it == hay.end() ? std::string::npos : static_cast<size_t>(it - hay.begin());
}

}  // namespace tolvane::signing::cms::testutil
