// Deflate streams and CRC-32, in libtolvane-flate.so (over zlib), loaded by the
// first archive or document that needs them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

struct tolvane_flate_v1;

namespace tolvane::base::zip {

class Flate {
 public:
  enum class Kind { RawInflate, ZlibInflate, RawDeflate };
  enum class Code { Ok, End, NoProgress, Error };
  struct Step {
    Code code = Code::Ok;
    size_t read = 0, written = 0;
    std::string message;  // the library's text of an error, or ""
  };

  // Fails when the library cannot be loaded (the error Is ErrModuleUnavailable)
  // or the stream cannot start.
  static Result<Flate> Open(Kind k);
  Flate(Flate&& o) noexcept : t_(o.t_), s_(o.s_) { o.s_ = nullptr; }
  Flate& operator=(Flate&&) = delete;
  Flate(const Flate&) = delete;
  ~Flate();

  // Takes what it can from `in` into `out`; `finish` ends a deflate stream.
  Step Run(ByteSpan in, std::span<uint8_t> out, bool finish = false);

  // The most a raw deflate stream of `n` bytes can take.
  static Result<size_t> Bound(size_t n);

 private:
  Flate(const tolvane_flate_v1* t, void* s) : t_(t), s_(s) {}
  const tolvane_flate_v1* t_;
  void* s_;
};

// The CRC-32 of `data` continuing `crc` (0 to start).
Result<uint32_t> CRC32(uint32_t crc, ByteSpan data);

}  // namespace tolvane::base::zip
