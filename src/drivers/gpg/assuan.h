// Assuan framing as the daemon speaks it: lines of at most 1,000 bytes plus
// their ending, percent-escaped CR, LF and "%" in the texts it sends, and data
// cut into lines of 200 bytes. Internal to the package.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "drivers/gpg/gpg.h"

namespace tolvane::drivers::gpg {

// Assuan's line limit: 1,000 bytes of text and the CR LF that ends it.
inline constexpr size_t kMaxLineLength = 1002;
// The bytes of data one D line carries before escaping.
inline constexpr size_t kDataChunk = 200;

// CR as "%0D", LF as "%0A", "%" as "%25"; every other byte as it is.
std::string escapeAssuan(std::string_view s);
inline std::string escapeAssuan(base::ByteSpan b) { return escapeAssuan(base::AsText(b)); }

// The "D " lines of `data`, without their line feeds; none for empty data.
std::vector<std::string> dataLines(base::ByteSpan data);

// One line as read: its text without the line ending, or the mark that it did
// not fit the line limit (its text is dropped).
struct Line {
  std::string Text;
  bool TooLong = false;
};

// Reads lines through a 4096-byte buffer. A line longer than the limit is
// reported once and skipped up to its line feed without being kept.
class LineReader {
 public:
  explicit LineReader(ReadFunc in) : in_(std::move(in)) {}

  // The next line; nothing at the end of the input (a last line without a line
  // feed is dropped); the read error otherwise.
  [[nodiscard]] base::Result<std::optional<Line>> Next();

 private:
  [[nodiscard]] base::Result<bool> fill();

  ReadFunc in_;
  std::array<uint8_t, 4096> buf_{};
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace tolvane::drivers::gpg
