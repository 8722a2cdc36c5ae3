// The parsed shapes that the readers share. Every span points into the input.
#pragma once

#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/der/der.h"

namespace tolvane::signing::cms {

// The issuer Name and serial INTEGER content of a certificate, as encoded in it.
struct CertFields {
  base::ByteSpan issuer;  // complete Name element
  base::ByteSpan serial;  // INTEGER content octets
};
base::Result<CertFields> certFields(base::ByteSpan certDER);
// The key identifier of the certificate's subject key identifier extension (the
// inner OCTET STRING's content), or nothing when it has none or does not parse.
std::optional<base::ByteSpan> certSubjectKeyID(base::ByteSpan certDER);

struct SignerInfo {
  int64_t version = 0;
  // The signer's identifier: issuer and serial (version 1), or the subject key
  // identifier (version 3), whose [0] content octets keyID holds.
  base::ByteSpan issuer;  // complete Name element
  base::ByteSpan serial;  // INTEGER content octets
  std::optional<base::ByteSpan> keyID;
  crypto::der::OID digestAlg;
  std::optional<base::ByteSpan> signedAttrs;    // complete [0] element
  crypto::der::OID sigAlg;
  std::optional<base::ByteSpan> sigAlgParams;   // what follows the OID (RSASSA-PSS parameters)
  base::ByteSpan signature;
  std::optional<base::ByteSpan> unsignedAttrs;  // complete [1] element
};

// The certificate `si` names, by issuer and serial or by subject key identifier.
bool identifies(const SignerInfo& si, base::ByteSpan certDER);

struct ParsedSignedData {
  std::vector<crypto::der::OID> digestAlgs;
  crypto::der::OID eContentType;
  std::optional<base::ByteSpan> eContent;  // content of the [0] EXPLICIT
  std::optional<base::ByteSpan> certs;     // content of the [0] IMPLICIT
  std::vector<SignerInfo> signers;
};

// The content of the ContentInfo's [0]; bytes after the ContentInfo are ignored.
base::Result<base::ByteSpan> parseContentInfo(base::ByteSpan der);
base::Result<ParsedSignedData> parseSignedData(base::ByteSpan der);
// As berToDER for the first element of `ber`; what follows it (a signature
// slot's zero padding) is ignored, as parseContentInfo ignores it.
base::Result<base::Bytes> berPrefixToDER(base::ByteSpan ber);

}  // namespace tolvane::signing::cms
