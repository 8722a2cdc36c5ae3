// The pieces of a signed script: its encoding, the text that is digested, the
// signature block and the indirect data that carries the digest.
#pragma once

#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/hash.h"

namespace tolvane::signing::powershell {

enum class scriptEncoding { UTF8 = 0, UTF16LE = 1 };

// The encoding of a script, or why it cannot be signed.
base::Result<scriptEncoding> detectEncoding(base::ByteSpan data);
// The bytes that are digested: UTF-16LE content as it is, UTF-8 content
// re-encoded as UTF-16LE (a UTF-8 byte order mark becoming FF FE).
base::Bytes hashInput(scriptEncoding enc, base::ByteSpan content);
// "\r\n# SIG # Begin signature block\r\n", "# " lines of 64 base64 characters,
// "# SIG # End signature block\r\n", in the script's encoding.
base::Bytes signatureBlock(scriptEncoding enc, base::ByteSpan pkcs7);

struct Split {
  base::ByteSpan Content;  // the script before its block (all of it without one)
  bool Found = false;      // a block is there
  base::Bytes Signature;   // its decoded bytes (possibly empty)
  // Why the block's base64 does not decode: a damaged signature.
  std::optional<base::Error> DecodeError;
};
Split splitSignature(scriptEncoding enc, base::ByteSpan data);

// The 107-byte SpcIndirectDataContent of a script digest (SpcSipInfo of the
// PowerShell subject interface package, SHA-256).
base::Result<base::Bytes> marshalIndirectData(base::ByteSpan digest);

}  // namespace tolvane::signing::powershell
