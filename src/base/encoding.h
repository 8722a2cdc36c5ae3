// Hexadecimal and base64 texts.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace tolvane::base {

// Lower-case hexadecimal without separators.
std::string HexEncode(ByteSpan b);
std::string HexEncodeUpper(ByteSpan b);
// Accepts either case; an odd length or a non-hex character is an error.
Result<Bytes> HexDecode(std::string_view s);

enum class Base64Alphabet { Standard, URL };

std::string Base64Encode(ByteSpan b, Base64Alphabet a = Base64Alphabet::Standard, bool pad = true);
inline std::string Base64URLEncode(ByteSpan b) { return Base64Encode(b, Base64Alphabet::URL, false); }
// Decodes with or without padding; characters of the other alphabet, bad padding
// or trailing bits that are not zero are errors. Line breaks are not accepted.
Result<Bytes> Base64Decode(std::string_view s, Base64Alphabet a = Base64Alphabet::Standard);
inline Result<Bytes> Base64URLDecode(std::string_view s) { return Base64Decode(s, Base64Alphabet::URL); }

}  // namespace tolvane::base
