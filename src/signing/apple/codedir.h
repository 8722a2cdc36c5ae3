// The code directory (SHA-256 hashes of an image's 4096-byte pages and of the
// bundle files bound to it), the superblob that holds it with the requirements,
// entitlements and CMS signature, the cdhash, and the check of page hashes.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "signing/apple/macho.h"

namespace tolvane::signing::apple {

struct CodeDirOpts {
  bool Adhoc = false;
  std::optional<base::Bytes> InfoPlist;  // special slot 1
  std::optional<base::Bytes> CodeRes;    // special slot 3
  uint64_t ExecSegBase = 0;
  uint64_t ExecSegLimit = 0;
  uint64_t ExecSegFlags = 0;
  std::string TeamID;
  uint32_t Flags = 0;
  uint32_t Runtime = 0;  // non-zero: version 0x20500
  std::optional<base::Bytes> Entitlements;     // special slot 5, superblob slot 5
  std::optional<base::Bytes> EntitlementsDER;  // special slot 7, superblob slot 7
};

// The code directory over the first `codeSize` bytes of `data`; pages are hashed
// in parallel. Same options and size always give the same length.
base::Bytes BuildCodeDirectory(base::ByteSpan data, uint32_t codeSize, std::string_view identifier,
                               const CodeDirOpts& opts = {});
// The embedded signature: code directory, empty requirements, the entitlements of
// `opts`, and `cmsSignature` (the wrapper blob, possibly zero-padded; empty: none).
base::Bytes buildSuperBlob(base::ByteSpan codeDir, base::ByteSpan cmsSignature, const CodeDirOpts& opts);
base::Bytes makeEmptyRequirements();
// The 20-byte cdhash of a signed image.
[[nodiscard]] base::Result<std::array<uint8_t, 20>> cdhash(const MachOFile& f);
// Every code page of `codeData` against the code directory `cdBytes`.
[[nodiscard]] base::Status verifyCodeDirectory(base::ByteSpan cdBytes, base::ByteSpan codeData);
// The bytes [off, off+len) of the code, valid until the next call.
using codeReader = std::function<base::Result<base::ByteSpan>(uint64_t off, size_t len)>;
// The same over code of `codeLen` bytes read through `read`, a few MiB at a
// time; its failure is returned as it is.
[[nodiscard]] base::Status verifyCodeDirectory(base::ByteSpan cdBytes, uint64_t codeLen, const codeReader& read);
// SHA-256 of `n` pages, spread over the worker threads: page(i) gives the
// bytes of page i and the 32 bytes its hash goes to.
void hashPages(size_t n, const std::function<std::pair<base::ByteSpan, uint8_t*>(size_t)>& page);

}  // namespace tolvane::signing::apple
