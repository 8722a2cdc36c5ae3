// The pieces of the NuGet signer that its tests reach: the end record, the
// appended entry, the signature and its ESS attributes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/zip/zip.h"
#include "crypto/der/der.h"
#include "crypto/ossl.h"
#include "crypto/pubkey.h"

namespace tolvane::signing::nuget {

inline constexpr std::string_view kSignatureName = ".signature.p7s";
// "2.16.840.1.101.3.4.2.1": SHA-256, as text in the signature content.
inline constexpr std::string_view sha256OID = "2.16.840.1.101.3.4.2.1";

inline constexpr crypto::der::OID oidCommitmentTypeIndication{1, 2, 840, 113549, 1, 9, 16, 2, 16};
inline constexpr crypto::der::OID oidProofOfOrigin{1, 2, 840, 113549, 1, 9, 16, 6, 1};
inline constexpr crypto::der::OID oidSigningCertificateV2{1, 2, 840, 113549, 1, 9, 16, 2, 47};

struct endOfCentralDir {
  uint16_t entries = 0;
  uint32_t cdSize = 0;
  uint32_t cdOffset = 0;
  base::Bytes comment;
};

// The offset of the last end record whose comment fits the file.
[[nodiscard]] base::Result<size_t> findEOCD(base::ByteSpan data);
// The end record; a zip64 package or one with 65534 records or more is refused
// (ErrUnsupportedInput).
[[nodiscard]] base::Result<endOfCentralDir> readEndOfCentralDir(base::ByteSpan data);
// No error when the bytes up to the new end record stay below 4 GiB - 1.
[[nodiscard]] base::Status fitsZip32(uint64_t cdOffset, uint64_t cdSize, uint64_t added);
// The package with `name` appended as a stored entry: the old bytes before the
// central directory, the new local entry, the old central directory, the new
// record and a new end record with the old comment.
[[nodiscard]] base::Result<base::Bytes> appendZipEntry(base::ByteSpan unsignedPkg, std::string_view name,
                                                       base::ByteSpan data);

void writeU16(base::Bytes& out, uint16_t v);
void writeU32(base::Bytes& out, uint32_t v);

// "Version:1", LF LF, "<sha256OID>-Hash:<base64>", LF LF.
std::string signatureContent(base::ByteSpan packageHash);

struct essAlgID {
  crypto::der::OID Algorithm;
};
struct essIssuerSerial {
  base::Bytes Issuer;  // the Name's DER, as it stands in the certificate
  base::Bytes Serial;  // INTEGER content octets
};
struct essCertIDv2 {
  essAlgID HashAlgorithm;
  base::Bytes CertHash;
  essIssuerSerial IssuerSerial;
};
[[nodiscard]] base::Result<essCertIDv2> essCertIDForCert(const X509* cert);
// SEQUENCE { SEQUENCE { OID }, OCTET STRING, SEQUENCE { SEQUENCE { [4] Name }, INTEGER } }
[[nodiscard]] base::Result<base::Bytes> marshalESSCertIDv2(const essCertIDv2& id);

// The DER of the CMS SignedData over the signature content of `packageHash`,
// with the commitment-type and signing-certificate-v2 attributes.
[[nodiscard]] base::Result<base::Bytes> buildNuGetSignature(base::ByteSpan packageHash, crypto::DigestSigner* key,
                                                            const X509* cert,
                                                            const std::vector<crypto::X509Ptr>& chain);

bool hasSig(const base::zip::Reader& r);
// The data of the first signature entry, or empty.
base::Bytes extractSig(const base::zip::Reader& r);
// The package without signature entries, rewritten with every other entry copied raw.
[[nodiscard]] base::Result<base::Bytes> stripSignature(const base::zip::Reader& r);

// Why a signed package is not the exact inverse of appendZipEntry, or the
// unsigned package it was made from.
[[nodiscard]] base::Result<base::Bytes> rebuildUnsigned(base::ByteSpan signedPkg, const base::zip::Reader& r);

std::string certKeyType(const X509* cert);

}  // namespace tolvane::signing::nuget
