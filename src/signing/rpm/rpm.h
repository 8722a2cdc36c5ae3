// RPM packages: the lead, the signature header, the main header and the payload,
// and the `Signer` of the "rpm" format, which replaces the signature header's
// OpenPGP signatures (header-only and header-plus-payload) and copies every other
// byte of the package as it stands.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/file.h"
#include "crypto/hash.h"
#include "signing/signing.h"

namespace tolvane::signing::rpm {

// Index entry of a header: tag, type, offset of the value in the data store, count.
struct indexEntry {
  uint32_t Tag = 0;
  uint32_t Type = 0;
  int32_t Offset = 0;
  uint32_t Count = 0;
};

// A header structure: intro 8E AD E8 01 | reserved(4) | index count(4) | data size(4),
// then the index entries and the data store.
struct header {
  uint32_t NIndex = 0;
  uint32_t HSize = 0;
  std::vector<indexEntry> Entries;
  base::Bytes Data;

  // The value bytes of `e`, sized by its type and checked against the data store.
  [[nodiscard]] base::Result<base::Bytes> entryData(const indexEntry& e) const;
  // Bytes of the whole structure as it stood in the file.
  uint64_t StoredSize() const { return 16 + 16 * uint64_t(NIndex) + HSize; }
};

// One entry of a header being built.
struct headerEntry {
  uint32_t tag = 0;
  uint32_t typ = 0;
  uint32_t count = 0;
  base::Bytes data;
};

// Where written bytes go; called once per piece.
using Writer = std::function<base::Status(base::ByteSpan)>;

// What CheckDigests found.
struct DigestCheck {
  std::string Failure;         // the first check that does not hold ("": all that apply hold)
  bool PayloadDigest = false;  // the main header names a digest of the payload
  // ErrUnsupportedInput when the failure is a digest that is not checked (an
  // algorithm outside the list), not one that does not hold.
  std::optional<base::Error> Cause = std::nullopt;
};

// The digest of the payload that the main header holds.
struct PayloadDigest {
  crypto::Hash Hash;
  std::string Name;  // "SHA256"
  base::Bytes Want;
  // "" when `got` is the digest held, else the failure as CheckDigests names it.
  std::string Compare(base::ByteSpan got) const;
};

// A parsed package. MainHeader and Payload point into the file's bytes, which the
// value keeps alive; they follow each other there, so HeaderPayloadBytes is one span.
struct RPM {
  base::Bytes Lead;
  header SigHeader;
  base::ByteSpan MainHeader;
  base::ByteSpan Payload;
  std::shared_ptr<const base::Bytes> file;
  // Or, read from a path, the file mapped (its pages are not the process's memory).
  std::shared_ptr<const base::MappedFile> mapped;

  // A signature-header entry carries one of the signature tags.
  bool HasSignature() const;
  // The value of the first entry with `tag` of type BIN that lies within the data store.
  std::optional<base::Bytes> GetSignatureTag(uint32_t tag) const;
  base::ByteSpan HeaderBytes() const { return MainHeader; }
  base::ByteSpan HeaderPayloadBytes() const;
  // The package manager's integrity checks that need no key: the payload digest
  // of the main header, and the signature header's header SHA-256 and SHA-1 and
  // header+payload MD5 digests, each where present.
  [[nodiscard]] DigestCheck CheckDigests() const;
  // The signature header's digests alone: of the main header, and with
  // `withPayload` also of header and payload (which needs Payload).
  [[nodiscard]] DigestCheck CheckHeaderDigests(bool withPayload, DigestCheck r = {}) const;
  // The payload digest the main header names (none: it names none); a digest
  // that cannot be checked (no algorithm, an unknown one, no hex) fails.
  [[nodiscard]] base::Result<std::optional<PayloadDigest>> PayloadDigestOf() const;
  // Writes the whole package with a new signature header holding the two signatures.
  [[nodiscard]] base::Status RebuildWithSignatures(const Writer& w, base::ByteSpan headerSig,
                                                   base::ByteSpan headerPayloadSig, bool isRSA) const;
};

// Maps the package at `path` whole; the open error is returned as it is.
[[nodiscard]] base::Result<RPM> Parse(const std::string& path);
// Reads a package from its bytes (the whole stream).
[[nodiscard]] base::Result<RPM> ParseReader(std::shared_ptr<const base::Bytes> data);

// A package read up to its payload, which stays in the file: `Package` holds the
// lead and both headers (its Payload is empty), the payload is the file's bytes
// from PayloadOffset to its end. A malformed package fails as Parse fails.
struct Head {
  RPM Package;
  base::File File;
  uint64_t PayloadOffset = 0;
  uint64_t PayloadSize = 0;
};
[[nodiscard]] base::Result<Head> ParseHead(const std::string& path);

// Header structure bytes for `entries`, with the region entry and trailer when asked.
base::Bytes marshalHeader(const std::vector<headerEntry>& entries, bool withRegion);
uint32_t typeAlign(uint32_t type);
void appendIndexEntry(base::Bytes& b, const indexEntry& e);

class Signer final : public signing::Signer {
 public:
  std::optional<Format> DetectFormat(base::ByteSpan header, std::string_view path) const override;
  std::vector<Format> Formats() const override;
  base::Result<InspectResult> Inspect(const base::Context& ctx, const std::string& path,
                                      const InspectOpts& opts) const override;
  base::Result<SignResult> Sign(const base::Context& ctx, const SignRequest& req, const KeyFunc& key,
                                const SignOpts& opts) const override;
  base::Result<VerifyResult> Verify(const base::Context& ctx, const std::string& path,
                                    const VerifyOpts& opts) const override;
};

}  // namespace tolvane::signing::rpm
