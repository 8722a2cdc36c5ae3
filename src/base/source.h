// Random access to bytes that a reader walks at will: an open file read with
// pread, or a caller's buffer. The file and container readers share it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace tolvane::base {

// ReadAt is safe to call from several threads at once.
class Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t Size() const = 0;
  // Fills `out` with the bytes at `offset`; a range past the end is an error.
  [[nodiscard]] virtual Status ReadAt(uint64_t offset, std::span<uint8_t> out) const = 0;
  // The open file behind the source, or -1.
  virtual int fd() const { return -1; }
};

// `what` names the input in range errors: "<prefix>: read of N bytes at O past
// the end of the <what>".
struct SourceNames {
  std::string_view prefix;  // "pe", "cab", ...
  std::string_view what;    // "image", "cabinet", ...
};

// The caller's buffer, which must outlive the source.
std::shared_ptr<const Source> MemorySource(ByteSpan data, SourceNames names);
// The file at `path`, opened for reading; its size is taken once, and a file
// that shrinks meanwhile makes reads fail.
[[nodiscard]] Result<std::shared_ptr<const Source>> OpenFileSource(const std::string& path, SourceNames names);

}  // namespace tolvane::base
