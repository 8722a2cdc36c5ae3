// The zlib functions the archive and document formats call, loaded on first
// call: most runs sign no archive.

#include <zlib.h>

#include "platform/lazylib/forward.h"

namespace {
constexpr auto kZ = ::tolvane::platform::lazylib::Library::Z;
}  // namespace

extern "C" {

TOLVANE_LAZY(kZ, int, deflateInit2_,
             (z_streamp strm, int level, int method, int windowBits, int memLevel, int strategy, const char* version,
              int stream_size),
             (strm, level, method, windowBits, memLevel, strategy, version, stream_size), Z_VERSION_ERROR)
TOLVANE_LAZY(kZ, int, deflate, (z_streamp strm, int flush), (strm, flush), Z_STREAM_ERROR)
TOLVANE_LAZY(kZ, int, deflateEnd, (z_streamp strm), (strm), Z_STREAM_ERROR)
TOLVANE_LAZY(kZ, uLong, deflateBound, (z_streamp strm, uLong sourceLen), (strm, sourceLen), 0)
TOLVANE_LAZY(kZ, int, inflateInit_, (z_streamp strm, const char* version, int stream_size),
             (strm, version, stream_size), Z_VERSION_ERROR)
TOLVANE_LAZY(kZ, int, inflateInit2_, (z_streamp strm, int windowBits, const char* version, int stream_size),
             (strm, windowBits, version, stream_size), Z_VERSION_ERROR)
TOLVANE_LAZY(kZ, int, inflate, (z_streamp strm, int flush), (strm, flush), Z_STREAM_ERROR)
TOLVANE_LAZY(kZ, int, inflateEnd, (z_streamp strm), (strm), Z_STREAM_ERROR)

// A stored entry needs only its checksum, and a wrong one would go into the
// archive unnoticed: without the library it is computed here, bit by bit.
uLong crc32_z(uLong crc, const Bytef* buf, z_size_t len) {
  static const auto real = ::tolvane::platform::lazylib::lookup<uLong (*)(uLong, const Bytef*, z_size_t)>(
      kZ, "crc32_z");
  if (real) return real(crc, buf, len);
  if (!buf) return 0;
  uint32_t c = ~static_cast<uint32_t>(crc);
  for (z_size_t i = 0; i < len; ++i) {
    c ^= buf[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

}  // extern "C"
