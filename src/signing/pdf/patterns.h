// Where the signature patterns match, for Verify's checks of what the ranges cover.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "signing/pdf/pdf.h"

namespace tolvane::signing::pdf {

struct ByteRangeMatch {
  size_t at = 0, end = 0;  // "/ByteRange" .. past "]"
  ByteRange range;
  bool overflow = false;  // a number past 64 bits
  std::string subFilter;  // the signature dictionary's /SubFilter, when read from the form
};
struct ContentsMatch {
  size_t at = 0;     // "/Contents"
  size_t open = 0;   // "<"
  size_t close = 0;  // ">"
};

std::optional<ByteRangeMatch> lastByteRange(base::ByteSpan data);
// Every "/ByteRange [a b c d]" of the file, in file order.
std::vector<ByteRangeMatch> allByteRanges(base::ByteSpan data);
std::optional<ContentsMatch> lastContents(base::ByteSpan data);
[[nodiscard]] base::Result<base::Bytes> decodeContents(base::ByteSpan data, const ContentsMatch& m);

}  // namespace tolvane::signing::pdf
