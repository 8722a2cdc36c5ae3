// The text format shared by JAR manifests and signature files, and the helpers
// of the JAR signer that its tests reach.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/zip/zip.h"
#include "crypto/hash.h"
#include "crypto/ossl.h"

namespace tolvane::signing::jar {

// One header: name and value (continuation lines joined).
struct attribute {
  std::string name;
  std::string value;
};

// Headers in the order read or added. Names compare ignoring case.
struct section {
  std::vector<attribute> attrs;

  // The first matching attribute's value, or "" (present-but-empty and missing
  // look alike).
  std::string get(std::string_view name) const;
  // Replaces the first matching attribute's value in place, keeping its name's
  // spelling, or appends a new attribute.
  void set(std::string_view name, std::string value);
};

struct manifest {
  section main;
  std::vector<section> entries;  // each begins with "Name"

  // Every section, each ended by a blank line; CR LF line ends, 72-byte lines.
  base::Bytes marshal() const;
};

[[nodiscard]] base::Result<manifest> parseManifest(base::ByteSpan data);
// Appends "name: value" with continuation lines: at most 72 bytes a line, never
// splitting a UTF-8 sequence.
void writeHeader(base::Bytes& out, std::string_view name, std::string_view value);
// The exact bytes of each entry section, its ending blank line included.
std::vector<base::Bytes> splitManifestSections(base::ByteSpan manifestBytes);
// The "Name" of one section's bytes, or "".
std::string extractSectionName(base::ByteSpan sectionBytes);

// The hash a digest header names: "SHA-256-Digest" (or Mozilla's
// "SHA256-Digest"), the other SHA-2 and the SHA-3 digests alike, with `suffix`
// "-Digest" or "-Digest-Manifest"; nothing for SHA-1, MD5 and names that are no
// digest.
std::optional<crypto::Hash> digestHash(std::string_view attrName, std::string_view suffix);
// A manifest's main section: up to and including its first blank line.
base::ByteSpan mainSection(base::ByteSpan mf);

// Base64 digests of every entry in `which` under each hash of `hashes[k]` (one
// list per entry), hashed on a bounded pool in one read of each entry.
std::vector<base::Result<std::vector<std::string>>> digestEntriesWith(
    const base::zip::Reader& r, const std::vector<size_t>& which, const std::vector<std::vector<crypto::Hash>>& hashes,
    unsigned workers = 0);

bool isManifest(std::string_view name);
// A signature-related file directly in META-INF: *.SF, *.RSA, *.DSA, *.EC, SIG-*.
bool isSignatureFile(std::string_view name);
// A signature block name: META-INF/...(.RSA|.EC|.DSA), at any depth.
bool isSignatureBlock(std::string_view name);
// Would BuildManifest digest this entry?
bool isDigested(const base::zip::Entry& e);

// The entry's whole content.
[[nodiscard]] base::Result<base::Bytes> readEntry(const base::zip::Reader& r, const base::zip::Entry& e);

// Base64 SHA-256 of every entry in `which` (indices into r.Entries()), hashed on
// a bounded pool while streaming each entry. Errors are those of readEntry; the
// result for an index is its digest or its error, and entries after the first
// failure (in the order given) may be left unhashed.
std::vector<base::Result<std::string>> digestEntries(const base::zip::Reader& r, const std::vector<size_t>& which,
                                                     unsigned workers = 0);

// BuildManifest with digests on at most `workers` threads (0: the default pool).
[[nodiscard]] base::Result<base::Bytes> buildManifest(const base::zip::Reader& archive, unsigned workers);

// An Android package: an APK signing block ends just before the central
// directory, or AndroidManifest.xml sits beside classes.dex or resources.arsc.
bool isAPK(const base::zip::Reader& r);

std::string jarCertKeyType(const X509* cert);

}  // namespace tolvane::signing::jar
